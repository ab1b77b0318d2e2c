// The register records of core dumps: the user record a dump starts with and the ELF
// register set.
#pragma once
#include "linux/types.h"

namespace tavro {

// The registers in the order of core files, segment words as 32-bit values.
struct user_regs_struct {
  u32 ebx, ecx, edx, esi, edi, ebp, eax;
  u32 ds, es, fs, gs;
  u32 orig_eax, eip, cs, eflags, esp, ss;
} __packed;
static_assert(sizeof(user_regs_struct) == 68);

// The FPU state as a core file holds it.
struct user_i387_struct {
  u32 cwd, swd, twd, fip, fcs, foo, fos;
  u32 st_space[20];
} __packed;
static_assert(sizeof(user_i387_struct) == 108);

constexpr u32 CORE_MAGIC = 273;

struct user {
  user_regs_struct regs;
  s32 u_fpvalid;            // the FPU part is valid
  user_i387_struct i387;
  u32 u_tsize, u_dsize, u_ssize;  // text, data and stack sizes in pages
  u32 start_code, start_stack;
  s32 signal;
  s32 reserved;
  user_regs_struct* u_ar0;
  user_i387_struct* u_fpstate;
  u32 magic;
  char u_comm[32];
  u32 u_debugreg[8];
} __packed;

// The ELF register set: the same order as user_regs_struct.
typedef u32 elf_gregset_t[17];

}  // namespace tavro
