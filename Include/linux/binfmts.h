// Program formats.
#pragma once
#include "linux/types.h"

namespace tavro {

struct module;
struct linux_binprm;
struct pt_regs;
struct file;

struct linux_binfmt {
  linux_binfmt* next;
  struct module* module;
  int (*load_binary)(linux_binprm* bprm, pt_regs* regs);
  int (*load_shlib)(file* file);
  int (*core_dump)(long signr, pt_regs* regs, file* file);
  u32 min_coredump;  // the smallest core-file limit, in bytes, worth a dump
} __packed;
static_assert(sizeof(linux_binfmt) == 24);

}  // namespace tavro
