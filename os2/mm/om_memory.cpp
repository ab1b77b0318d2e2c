// The page-table operations of the memory layer. OS/2 owns paging and this system builds no
// page table for a task or for the kernel, so each operation answers at once that nothing is
// there, nothing was copied and nothing was done; none of them prints.
#include "linux/mm.h"

#include "os2/qvmmap.h"

namespace tavro {

mmu_gather per_cpu__mmu_gathers;
void (*qv_zap_page_range_hook)(vm_area_struct*, unsigned long, unsigned long, zap_details*);

void clear_page_tables(mmu_gather*, unsigned long, int) {}

pte_t* pte_alloc_map(mm_struct*, pmd_t*, unsigned long) { return nullptr; }
pte_t* pte_alloc_kernel(mm_struct*, pmd_t*, unsigned long) { return nullptr; }
pmd_t* __pmd_alloc(mm_struct*, pgd_t*, unsigned long) { return nullptr; }

int copy_page_range(mm_struct*, mm_struct*, vm_area_struct*) { return 0; }

int unmap_vmas(mmu_gather**, mm_struct*, vm_area_struct*, unsigned long, unsigned long,
               unsigned long*, zap_details*) {
  return 0;
}

void zap_page_range(vm_area_struct* vma, unsigned long address, unsigned long size,
                    zap_details* details) {
  if (qv_zap_page_range_hook) qv_zap_page_range_hook(vma, address, size, details);
}

page* follow_page(mm_struct*, unsigned long, int) { return nullptr; }

int get_user_pages(task_struct*, mm_struct*, unsigned long, int, int, int, page**,
                   vm_area_struct**) {
  return 0;
}

int zeromap_page_range(vm_area_struct*, unsigned long, unsigned long, pgprot_t) { return 0; }

int remap_page_range(vm_area_struct* vma, unsigned long from, unsigned long to,
                     unsigned long size, pgprot_t) {
  if (vma) return 0;
  return QV_remap_page_range(nullptr, from, reinterpret_cast<void*>(to), size);
}

void swapin_readahead(swp_entry_t, unsigned long, vm_area_struct*) {}

int handle_mm_fault(mm_struct*, vm_area_struct*, unsigned long, int) { return 0; }

int make_pages_present(unsigned long, unsigned long) { return 0; }

page* vmalloc_to_page(void*) { return nullptr; }

vm_area_struct* get_gate_vma(task_struct*) { return nullptr; }

int in_gate_area(task_struct*, unsigned long) { return 0; }

}  // namespace tavro
