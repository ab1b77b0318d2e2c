// The OS/2 kernel services the driver imports. As OS/2 fixes up a driver's imports by module
// and ordinal at load, the machine's loader fills the address (or value) of every entry of
// the section "os2imports" before the driver runs. Nothing else links the driver to its host.
#pragma once
#include "linux/types.h"

namespace tavro {

enum : u8 {
  OS2_IMPORT_FUNCTION = 0,  // address: entry point of the service (plain stack call)
  OS2_IMPORT_VALUE = 1,     // address: the imported value itself (a selector, a variable's address)
};

struct os2_import {
  char module[9];  // "DOSCALLS", "MVDM", "CPU": NUL-padded
  u8 kind;
  u16 ordinal;
  u32 address;  // 0 until the loader resolves it
} __packed;
static_assert(sizeof(os2_import) == 16);

// Imported services by module and ordinal.
enum : u16 {
  DOSCALLS_DosClose16 = 59,
  DOSCALLS_DosOpen16 = 70,
  DOSCALLS_DosExecPgm16 = 144,
  DOSCALLS_FlatDS = 370,       // value: the flat data selector
  DOSCALLS_IODelayCount = 427, // value: address of the 32-bit I/O delay count
  MVDM_VDHCreateThread = 150,
  MVDM_VDHExitThread = 151,
};

#define QV_IMPORT_SECTION __attribute__((section("os2imports"), used, aligned(4)))

}  // namespace tavro
