// Program formats.
#pragma once
#include "linux/types.h"

namespace tavro {

struct module;
struct pt_regs;
struct file;
struct mm_struct;
struct page;

constexpr u32 MAX_ARG_PAGES = 32;

// The record of one program execution: the file's head, the argument pages, and the ids and
// capability sets the program will run with.
struct linux_binprm {
  char buf[128];
  struct page* page[MAX_ARG_PAGES];
  mm_struct* mm;
  u32 p;  // where the strings end in the argument area
  s32 sh_bang;
  struct file* file;
  s32 e_uid, e_gid;
  u32 cap_inheritable, cap_permitted, cap_effective;
  void* security;
  s32 argc, envc;
  char* filename;
  char* interp;
  u32 loader, exec;
} __packed;
static_assert(sizeof(linux_binprm) == 320);
static_assert(__builtin_offsetof(linux_binprm, e_uid) == 272);

struct linux_binfmt {
  linux_binfmt* next;
  struct module* module;
  int (*load_binary)(linux_binprm* bprm, pt_regs* regs);
  int (*load_shlib)(file* file);
  int (*core_dump)(long signr, pt_regs* regs, file* file);
  u32 min_coredump;  // the smallest core-file limit, in bytes, worth a dump
} __packed;
static_assert(sizeof(linux_binfmt) == 24);

// The name of core files (at most 64 characters and a NUL), and whether the pid is added.
extern char core_pattern[65];
extern int core_uses_pid;

}  // namespace tavro
