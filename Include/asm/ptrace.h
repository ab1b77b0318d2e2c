// The register frame of the system-call gate and the interrupt entry.
#pragma once
#include "linux/types.h"

namespace tavro {

struct pt_regs {
  u32 ebx, ecx, edx, esi, edi, ebp, eax;
  u32 xds, xes;
  s32 orig_eax;
  u32 eip, xcs, eflags, esp, xss;
} __packed;
static_assert(sizeof(pt_regs) == 60);
static_assert(__builtin_offsetof(pt_regs, eax) == 24);
static_assert(__builtin_offsetof(pt_regs, orig_eax) == 36);
static_assert(__builtin_offsetof(pt_regs, eflags) == 48);

constexpr u32 X86_EFLAGS_VM = 0x20000;

// Whether the frame interrupted user code: virtual-8086 mode or a code selector of privilege
// above 0. Every interrupt frame of the host says so.
inline bool user_mode(const pt_regs* regs) { return (regs->eflags & X86_EFLAGS_VM) || (regs->xcs & 3); }

}  // namespace tavro
