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

// The registry: 0, -EINVAL for null, -EBUSY for a format already listed (or still linked).
int register_binfmt(linux_binfmt* fmt);
int unregister_binfmt(linux_binfmt* fmt);
// The formats in turn; a result of 0 or more is the accepting format's.
int search_binary_handler(linux_binprm* bprm, pt_regs* regs);
// An executable opened for reading with writing to it denied, or an error pointer.
file* open_exec(const char* name);
// Bytes read at offset into a kernel buffer, or -errno.
int kernel_read(file* f, unsigned long offset, char* addr, unsigned long count);
// The credentials the program will run with, and the file's first 128 bytes in buf.
int prepare_binprm(linux_binprm* bprm);
// Kernel strings pushed in front of the argument area's strings.
int copy_strings_kernel(int n, char** argv, linux_binprm* bprm);
void remove_arg_zero(linux_binprm* bprm);
// Frees the argument pages present and clears their pointers.
void free_arg_pages(linux_binprm* bprm);
// The point of no return: the task alone in its group, its table and handlers its own.
int flush_old_exec(linux_binprm* bprm);
void compute_creds(linux_binprm* bprm);
int set_binfmt(linux_binfmt* fmt);
int setup_arg_pages(linux_binprm* bprm);
// Writes a core file for a fatal signal: the format's result, or 0.
int do_coredump(long signr, int exit_code, pt_regs* regs);
// The core file's name from pattern into corename (65 bytes, always terminated).
void format_corename(char* corename, const char* pattern, long signr);

// The OS/2 program format: its core dump writes nothing and answers -ENOMEM.
extern linux_binfmt qvexe_format;

// What a load answers when it has freed the execution's file name (a names_cachep buffer)
// before a hand-over that came back: sys_execve, do_execve's only caller, must not free it.
constexpr int QV_EXEC_NAME_TAKEN = 1;

// The name of core files (at most 64 characters and a NUL), and whether the pid is added.
extern char core_pattern[65];
extern int core_uses_pid;

}  // namespace tavro
