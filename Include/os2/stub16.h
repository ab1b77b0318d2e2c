// The register image with which OS/2 enters the driver's 16-bit routines and in which they
// answer. A routine of the 16-bit code object is `void routine(stub16_regs*)`, reached through
// a 16:16 address whose selector describes the code object; OS/2 loads DS with the driver's
// 16-bit data selector before every call.
//
//   strategy routine   in: es:bx packet (es = selector, bx = offset)
//   IDC entry          in: eax function code, ebx high half and ecx low half of the record's
//                      linear address; out: eax low half and edx high half of the result
//   interrupt stub     in: nothing (each stub knows its line); out: carry set = not claimed
//   timer stub         in: nothing
#pragma once
#include "linux/types.h"

namespace tavro {

struct stub16_regs {
  u32 eax, ebx, ecx, edx, esi, edi;
  u16 es, ds;
  u32 flags;  // out: bit 0 carry
} __packed;
static_assert(sizeof(stub16_regs) == 32);

// What AttachDD fills in for a device with an inter-driver entry.
struct os2_idc_table {
  u16 reserved[3];
  u16 ProtIDCEntry;  // offset of the entry in the code object
  u16 ProtIDC_CS;    // code selector
  u16 ProtIDC_DS;    // data selector to load before the call
} __packed;
static_assert(sizeof(os2_idc_table) == 12);

}  // namespace tavro
