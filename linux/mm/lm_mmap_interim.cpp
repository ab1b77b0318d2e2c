// Stand-ins for memory areas, until their code exists. The system calls answer -ENOSYS, so that
// their rows of the system-call table fail as unserved numbers do; the services fork and exit
// call do the least their callers rely on. The code that builds each replaces its definition
// here.
#include "asm/errno.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/syscalls.h"
#include "os2/qv_host_services.h"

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

void __vma_link_rb(mm_struct* mm, vm_area_struct* vma, rb_node** rb_link, rb_node* rb_parent) {
  rb_link_node(&vma->vm_rb, rb_parent, rb_link);
  rb_insert_color(&vma->vm_rb, &mm->mm_rb);
}

// No area has a file before files can be mapped.
void vma_copy_file_part(vm_area_struct* orig, vm_area_struct*) {
  if (orig->vm_file) QV_not_implemented("vma_copy_file_part", "lm_mmap");
}

// Nothing maps an area into a page table here, so an address space has no areas to release
// before areas can be made.
void exit_mmap(mm_struct* mm) {
  if (mm->mmap) QV_not_implemented("exit_mmap", "lm_mmap");
}

}  // namespace tavro
