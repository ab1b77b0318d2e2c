// Page directories, page tables and the kernel page-table setters of the i386 two-level
// paging. OS/2 owns paging and no table of this system is ever loaded into the processor: a
// directory records an address space and the kernel half it would share, nothing more; the
// page-table allocations and the setters exist for their callers and are not called.
#include "asm/fixmap.h"
#include "asm/pgalloc.h"
#include "asm/tlbflush.h"
#include "linux/gfp.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "os2/mm/om_slab.h"
#include "os2/qvmemobj.h"

namespace tavro {

kmem_cache_t* pgd_cache;
page* pgd_list;
spinlock_t pgd_lock __qv_aligned(4) = SPIN_LOCK_UNLOCKED;

namespace {

constexpr const char* kModule = "oam_pgtable";
constexpr u32 kPmdSize = PGDIR_SIZE;  // the middle level is folded: one directory entry

void pgd_list_add(pgd_t* pgd) {
  page* p = virt_to_page(pgd);
  p->index = (u32)pgd_list;
  if (pgd_list) pgd_list->private_ = (u32)&p->index;
  pgd_list = p;
  p->private_ = (u32)&pgd_list;
}

void pgd_list_del(pgd_t* pgd) {
  page* p = virt_to_page(pgd);
  auto* next = reinterpret_cast<page*>(p->index);
  auto** pprev = reinterpret_cast<page**>(p->private_);
  *pprev = next;
  if (next) next->private_ = (u32)pprev;
}

}  // namespace

void pgd_ctor(void* pgd, kmem_cache_t*, unsigned long) {
  auto* dir = static_cast<pgd_t*>(pgd);
  u32 flags;
  spin_lock_irqsave(&pgd_lock, flags);
  memcpy(dir + USER_PTRS_PER_PGD, swapper_pg_dir + USER_PTRS_PER_PGD,
         (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(pgd_t));
  pgd_list_add(dir);
  spin_unlock_irqrestore(&pgd_lock, flags);
  memset(dir, 0, USER_PTRS_PER_PGD * sizeof(pgd_t));
}

// Runs when the directory's slab is destroyed, possibly at interrupt time.
void pgd_dtor(void* pgd, kmem_cache_t*, unsigned long) {
  u32 flags;
  spin_lock_irqsave(&pgd_lock, flags);
  pgd_list_del(static_cast<pgd_t*>(pgd));
  spin_unlock_irqrestore(&pgd_lock, flags);
}

pgd_t* pgd_alloc(mm_struct*) { return static_cast<pgd_t*>(kmem_cache_alloc(pgd_cache, GFP_KERNEL)); }

void pgd_free(pgd_t* pgd) { kmem_cache_free(pgd_cache, pgd); }

void pmd_ctor(void* pmd, kmem_cache_t*, unsigned long) { memset(pmd, 0, sizeof(pmd_t)); }

pte_t* pte_alloc_one_kernel(mm_struct*, unsigned long) {
  auto* pte = reinterpret_cast<pte_t*>(__get_free_page(GFP_KERNEL | __GFP_REPEAT));
  if (pte) memset(pte, 0, PAGE_SIZE);
  return pte;
}

page* pte_alloc_one(mm_struct*, unsigned long) {
  page* pte = alloc_pages(GFP_KERNEL | __GFP_REPEAT, 0);
  if (pte) memset(page_address(pte), 0, PAGE_SIZE);
  return pte;
}

void set_pte_pfn(unsigned long vaddr, unsigned long pfn, pgprot_t flags) {
  pgd_t* pgd = swapper_pg_dir + pgd_index((u32)vaddr);
  if (!pgd->pgd) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  // The table is reached through its physical address like any table the processor walks.
  auto* table = static_cast<pte_t*>(QV__va(pgd->pgd & PAGE_MASK));
  if (!table) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  // Stored as given, so that a zero frame and flags clear the entry.
  table[(vaddr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)].pte_low = (u32)(pfn << PAGE_SHIFT) | flags.pgprot;
  __flush_tlb_one(vaddr);
}

void set_pmd_pfn(unsigned long vaddr, unsigned long pfn, pgprot_t flags) {
  if (vaddr & (kPmdSize - 1)) {
    printk("set_pmd_pfn: vaddr misaligned\n");
    return;
  }
  if (pfn & (PTRS_PER_PTE - 1)) {
    printk("set_pmd_pfn: pfn misaligned\n");
    return;
  }
  swapper_pg_dir[pgd_index((u32)vaddr)].pgd = (u32)(pfn << PAGE_SHIFT) | flags.pgprot;
  __flush_tlb_one(vaddr);
}

void __set_fixmap(u32 idx, unsigned long phys, pgprot_t flags) {
  if (idx >= __end_of_fixed_addresses) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  set_pte_pfn(__fix_to_virt(idx), phys >> PAGE_SHIFT, flags);
}

// There are no memory nodes to walk and no swap: every count is 0.
void show_mem(void) {
  int total = 0, highmem = 0, reserved = 0, shared = 0, cached = 0;
  printk("Mem-info:\n");
  show_free_areas();
  printk("Free swap:       %6dkB\n", 0);
  printk("%d pages of RAM\n", total);
  printk("%d pages of HIGHMEM\n", highmem);
  printk("%d reserved pages\n", reserved);
  printk("%d pages shared\n", shared);
  printk("%d pages swap cached\n", cached);
}

}  // namespace tavro
