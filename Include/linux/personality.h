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

extern exec_domain default_exec_domain;

}  // namespace tavro
