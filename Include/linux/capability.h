// Capabilities: a task holds capability n when bit n of its cap_effective is set. Using one
// marks the task as having used a privilege.
#pragma once
#include "linux/sched.h"

namespace tavro {

constexpr int CAP_CHOWN = 0;
constexpr int CAP_FSETID = 4;
constexpr int CAP_KILL = 5;
constexpr int CAP_SETGID = 6;
constexpr int CAP_SETUID = 7;
constexpr int CAP_SETPCAP = 8;
constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_SYS_MODULE = 16;
constexpr int CAP_SYS_PTRACE = 19;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_BOOT = 22;
constexpr int CAP_SYS_NICE = 23;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYS_TIME = 25;

// Whether the current task has the capability; when it has, PF_SUPERPRIV is set.
inline int capable(int cap) {
  task_struct* t = current;
  if (!(t->cap_effective >> cap & 1)) return 0;
  t->flags |= PF_SUPERPRIV;
  return 1;
}

// The capability rules the task code calls: a kernel thread given to init gets the init
// task's sets; address-space growth and fork ask whether pages may be committed (0 or
// -ENOMEM).
void cap_task_reparent_to_init(task_struct* p);
int cap_vm_enough_memory(long pages);
// A tracer may attach when the child's permitted set lies within its own, or with
// CAP_SYS_PTRACE: 0 or -EPERM.
int cap_ptrace(task_struct* parent, task_struct* child);

}  // namespace tavro
