// The register image with which OS/2 enters the driver's 16-bit routines (strategy, IDC,
// interrupt and timer stubs) and in which they answer. A routine of the 16-bit code object
// is `void routine(stub16_regs*)`, reached through a 16:16 address.
#pragma once
#include "linux/types.h"

namespace tavro {

struct stub16_regs {
  u32 eax, ebx, ecx, edx, esi, edi;
  u16 es, ds;
  u32 flags;  // out: bit 0 carry
} __packed;
static_assert(sizeof(stub16_regs) == 32);

}  // namespace tavro
