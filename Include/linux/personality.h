// Execution domains: the personalities a task's system calls follow.
#pragma once
#include "linux/types.h"

namespace tavro {

struct module;
struct pt_regs;

struct exec_domain {
  const char* name;
  void (*handler)(int segment, pt_regs* regs);
  u8 pers_low, pers_high;  // the personalities it serves
  u32* signal_map;
  u32* signal_invmap;
  void* err_map;
  void* socktype_map;
  void* sockopt_map;
  void* af_map;
  struct module* module;
  exec_domain* next;
} __packed;
static_assert(sizeof(exec_domain) == 42);

// The domain of plain Linux programs: personality 0, the identity signal maps.
extern exec_domain default_exec_domain;

// The system-call gate of a foreign personality (segment 7 or 0x27).
void default_handler(int segment, pt_regs* regp);
// The domain serving the personality's low byte, pinned; the default domain when none does,
// after a module request.
exec_domain* lookup_exec_domain(u32 personality);
// 0, -EINVAL (null) or -EBUSY (listed already). New domains go to the head of the list.
int register_exec_domain(exec_domain* ep);
// 0, or -EINVAL when it is not listed.
int unregister_exec_domain(exec_domain* ep);
// The current task's personality and its domain: 0, or -ENOMEM.
int __set_personality(u32 personality);
// One line per domain ("%d-%d\t%-16s\t[%s]\n") into a page; the length.
int get_exec_domain_list(char* page);

// The abi sysctl tunables (sysctl abi, 9).
extern u32 abi_defhandler_coff, abi_defhandler_elf, abi_defhandler_lcall7, abi_defhandler_libcso;
extern int abi_traceflg, abi_fake_utsname;

}  // namespace tavro
