// The header at the load address of the driver image. The machine's loader reads it to find
// the 16-bit objects (the device header chain starts the 16-bit data object) and the import
// table; the driver's own linker script puts it first.
#pragma once
#include "linux/types.h"

namespace tavro {

constexpr u32 QV_IMAGE_BASE = 0xC0100000;  // in the kernel half, above the machine's own pages
constexpr char QV_IMAGE_MAGIC[8] = {'T', 'A', 'V', 'R', 'O', '3', '2', 0};

struct qv_image_header {
  char magic[8];
  u32 header_size;
  u32 data16_start, data16_end;  // 16-bit data object: the four device headers come first
  u32 text16_start, text16_end;  // 16-bit code object: strategy, IDC, interrupt and timer stubs
  u32 imports_start, imports_end;  // os2_import entries
  u32 fixups_start, fixups_end;  // qv_selector_fixup entries
  u32 image_end;                 // end of everything the image occupies (bss included)
} __packed;
static_assert(sizeof(qv_image_header) == 48);

// A 16-bit word of the image that receives the selector the loader makes for one of the
// 16-bit objects, as OS/2's loader fixes up segment references of a driver.
enum : u32 { QV_FIXUP_CODE16 = 0, QV_FIXUP_DATA16 = 1 };
struct qv_selector_fixup {
  u32 address;  // of the selector word
  u32 object;   // QV_FIXUP_CODE16 or QV_FIXUP_DATA16
} __packed;
static_assert(sizeof(qv_selector_fixup) == 8);

}  // namespace tavro
