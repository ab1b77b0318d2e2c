// Stand-ins for memory areas, until their code exists. Each answers -ENOSYS, so that its row of the
// system-call table fails as an unserved number does; the code that builds the call replaces its
// definition here.
#include "asm/errno.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/syscalls.h"

namespace tavro {

unsigned long sys_brk(unsigned long) { return -ENOSYS; }
long sys_munmap(unsigned long, size_t) { return -ENOSYS; }

// The areas are on mm's list by address; the tree and the look-up cache come with the area
// bookkeeping.
vm_area_struct* find_vma(mm_struct* mm, unsigned long addr) {
  for (vm_area_struct* v = mm->mmap; v; v = v->vm_next)
    if (v->vm_end > addr) return v;
  return nullptr;
}
EXPORT_SYMBOL(find_vma);

}  // namespace tavro
