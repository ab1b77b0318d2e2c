// Stand-ins for capabilities, until their code exists. The system calls answer -ENOSYS, so that
// their rows of the system-call table fail as unserved numbers do; the rules fork and exit ask
// do the least they rely on. The user cache is not set up either (-ENOSYS). The code that
// builds each replaces its definition here.
#include "asm/errno.h"
#include "linux/module.h"
#include "linux/capability.h"
#include "linux/init.h"
#include "linux/security.h"
#include "linux/swap.h"
#include "linux/syscalls.h"

namespace tavro {

long sys_capget(cap_user_header_t, cap_user_data_t) { return -ENOSYS; }
long sys_capset(cap_user_header_t, const cap_user_data_t) { return -ENOSYS; }

namespace {
int uid_cache_init(void) { return -ENOSYS; }
}  // namespace
__initcall(uid_cache_init);

void cap_task_reparent_to_init(task_struct* p) {
  p->cap_effective = 0xFFFFFEFF;
  p->cap_inheritable = 0;
  p->cap_permitted = 0xFFFFFFFF;
  p->keep_capabilities = 0;
}
EXPORT_SYMBOL(cap_task_reparent_to_init);

int cap_ptrace(task_struct* parent, task_struct* child) {
  if ((child->cap_permitted & ~parent->cap_permitted) && !capable(CAP_SYS_PTRACE)) return -EPERM;
  return 0;
}
EXPORT_SYMBOL(cap_ptrace);

// Accounts and allows; the policies of sysctl_overcommit_memory come with the capability rules.
int cap_vm_enough_memory(long pages) {
  vm_acct_memory(pages);
  return 0;
}
EXPORT_SYMBOL(cap_vm_enough_memory);

}  // namespace tavro
