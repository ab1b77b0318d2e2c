// The page-table operations of the memory layer. OS/2 owns paging and this system builds no
// page table for a task or for the kernel, so each operation answers at once that nothing is
// there, nothing was copied and nothing was done; none of them prints. What is real here works
// on the bookkeeping of file mappings: taking a file range out of the areas that map it, and
// setting a file's size.
#include "linux/mm.h"

#include "asm/errno.h"
#include "asm/resource.h"
#include "linux/fs.h"
#include "linux/init.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "os2/qvmmap.h"

namespace tavro {

DEFINE_PER_CPU(mmu_gather, mmu_gathers);
vm_area_struct gate_vma;
page* mem_map;
EXPORT_SYMBOL(mem_map);
u32 max_mapnr;
EXPORT_SYMBOL(max_mapnr);
void (*qv_zap_page_range_hook)(vm_area_struct*, unsigned long, unsigned long, zap_details*);

void clear_page_tables(mmu_gather*, unsigned long, int) {}

pte_t* pte_alloc_map(mm_struct*, pmd_t*, unsigned long) { return nullptr; }
pte_t* pte_alloc_kernel(mm_struct*, pmd_t*, unsigned long) { return nullptr; }
pmd_t* __pmd_alloc(mm_struct*, pgd_t*, unsigned long) { return nullptr; }

int copy_page_range(mm_struct*, mm_struct*, vm_area_struct*) { return 0; }

// No page table is touched: the count is what the callers settle the descriptor and the
// committed memory by.
int unmap_vmas(mmu_gather**, mm_struct*, vm_area_struct* vma, unsigned long start_addr,
               unsigned long end_addr, unsigned long* nr_accounted, zap_details*) {
  int areas = 0;
  for (; vma && vma->vm_start < end_addr; vma = vma->vm_next) {
    unsigned long start = vma->vm_start > start_addr ? vma->vm_start : start_addr;
    if (start >= vma->vm_end) continue;
    unsigned long end = vma->vm_end < end_addr ? vma->vm_end : end_addr;
    if (vma->vm_flags & VM_ACCOUNT) *nr_accounted += (end - start) >> PAGE_SHIFT;
    areas++;
  }
  return areas;
}

void zap_page_range(vm_area_struct* vma, unsigned long address, unsigned long size,
                    zap_details* details) {
  if (qv_zap_page_range_hook) qv_zap_page_range_hook(vma, address, size, details);
}

page* follow_page(mm_struct*, unsigned long, int) { return nullptr; }

int (*qv_get_user_pages_hook)(task_struct*, mm_struct*, unsigned long, int, int, int, page**,
                              vm_area_struct**);

// No page table to walk: nothing is pinned, unless a test stands in.
int get_user_pages(task_struct* tsk, mm_struct* mm, unsigned long start, int len, int write, int force,
                   page** pages, vm_area_struct** vmas) {
  if (qv_get_user_pages_hook) return qv_get_user_pages_hook(tsk, mm, start, len, write, force, pages, vmas);
  return 0;
}
EXPORT_SYMBOL(get_user_pages);

int zeromap_page_range(vm_area_struct*, unsigned long, unsigned long, pgprot_t) { return 0; }

int remap_page_range(vm_area_struct* vma, unsigned long from, unsigned long to,
                     unsigned long size, pgprot_t) {
  if (vma) return 0;
  return QV_remap_page_range(nullptr, from, reinterpret_cast<void*>(to), size);
}
EXPORT_SYMBOL(remap_page_range);

void swapin_readahead(swp_entry_t, unsigned long, vm_area_struct*) {}

int handle_mm_fault(mm_struct*, vm_area_struct*, unsigned long, int) { return 0; }

int make_pages_present(unsigned long, unsigned long) { return 0; }

page* vmalloc_to_page(void*) { return nullptr; }
EXPORT_SYMBOL(vmalloc_to_page);

vm_area_struct* get_gate_vma(task_struct*) { return nullptr; }

int in_gate_area(task_struct*, unsigned long) { return 0; }

// ---- file mappings ----

namespace {

// Zaps, in every area of the list, the part that maps file pages of [first_index, last_index];
// a nonlinear area can map any page anywhere, so it goes whole.
void unmap_mapping_range_list(list_head* head, zap_details* details) {
  list_head* l;
  list_for_each(l, head) {
    vm_area_struct* vma = list_entry(l, vm_area_struct, shared);
    if (vma->vm_flags & VM_NONLINEAR) {
      details->nonlinear_vma = vma;
      zap_page_range(vma, vma->vm_start, vma->vm_end - vma->vm_start, details);
      details->nonlinear_vma = nullptr;
      continue;
    }
    u64 first = vma->vm_pgoff;
    u64 last = first + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT) - 1;
    if (first > details->last_index || last < details->first_index) continue;
    u64 from = first < details->first_index ? details->first_index : first;
    u64 to = last > details->last_index ? details->last_index : last;
    zap_page_range(vma, vma->vm_start + (u32)((from - first) << PAGE_SHIFT),
                   (u32)((to - from + 1) << PAGE_SHIFT), details);
  }
}

}  // namespace

void unmap_mapping_range(address_space* mapping, loff_t holebegin, loff_t holelen,
                         int even_cows) {
  u64 begin = (u64)holebegin, length = (u64)holelen;
  u32 first = (u32)(begin >> PAGE_SHIFT);
  u32 count = (u32)((length + PAGE_SIZE - 1) >> PAGE_SHIFT);
  if ((begin + length + PAGE_SIZE - 1) >> PAGE_SHIFT > 0xFFFFFFFFull) count = 0u - first;

  zap_details details;
  details.nonlinear_vma = nullptr;
  details.check_mapping = even_cows ? nullptr : mapping;
  details.first_index = first;
  details.last_index = first + count - 1;
  if (details.last_index < details.first_index) details.last_index = 0xFFFFFFFF;

  down(&mapping->i_shared_sem);
  atomic_inc(&mapping->truncate_count);
  if (!list_empty(&mapping->i_mmap)) unmap_mapping_range_list(&mapping->i_mmap, &details);
  // A shared mapping has no private copies to spare.
  details.check_mapping = nullptr;
  if (!list_empty(&mapping->i_mmap_shared))
    unmap_mapping_range_list(&mapping->i_mmap_shared, &details);
  up(&mapping->i_shared_sem);
}
EXPORT_SYMBOL(unmap_mapping_range);

int vmtruncate(inode* inode, loff_t offset) {
  address_space* mapping = inode->i_mapping;
  if (i_size_read(inode) >= offset) {
    i_size_write(inode, offset);
    unmap_mapping_range(mapping, offset + PAGE_SIZE - 1, 0, 1);
    truncate_inode_pages(mapping, offset);
  } else {
    u32 limit = current->rlim[RLIMIT_FSIZE].rlim_cur;
    if (limit != RLIM_INFINITY && offset > (loff_t)limit) {
      send_sig(SIGXFSZ, current, 0);
      return -EFBIG;
    }
    if (offset > inode->i_sb->s_maxbytes) return -EFBIG;
    i_size_write(inode, offset);
  }
  if (inode->i_op && inode->i_op->truncate) inode->i_op->truncate(inode);
  return 0;
}
EXPORT_SYMBOL(vmtruncate);

// ---- the gate area ----

int gate_vma_init(void) {
  gate_vma.vm_mm = nullptr;
  gate_vma.vm_start = 0xFFFFE000;
  gate_vma.vm_end = 0xFFFFF000;
  gate_vma.vm_page_prot = PAGE_READONLY;
  gate_vma.vm_flags = 0;
  return 0;
}
__initcall(gate_vma_init);

}  // namespace tavro
