// Stand-ins for the local descriptor table call, until their code exists. Each answers -ENOSYS, so
// that its row of the system-call table fails as an unserved number does; the code that builds the
// call replaces its definition here.
#include "asm/errno.h"
#include "asm/mmu_context.h"
#include "linux/syscalls.h"

namespace tavro {

int sys_modify_ldt(int, void*, unsigned long) { return -ENOSYS; }

// No address space has a table of its own before the call exists: a new one starts with the
// default table and there is nothing to free.
int init_new_context(task_struct*, mm_struct* mm) {
  mm->context.size = 0;
  mm->context.ldt = nullptr;
  sema_init(&mm->context.sem, 1);
  return 0;
}
void destroy_context(mm_struct*) {}

}  // namespace tavro
