// Page directories and page tables of the i386 two-level paging. OS/2 owns paging: a
// directory is bookkeeping only (user half zero, kernel half copied from swapper_pg_dir) and
// the page-table allocations are never called.
#pragma once
#include "asm/pgtable.h"
#include "asm/spinlock.h"

namespace tavro {

struct kmem_cache_s;
struct page;

// The slab cache "pgd": 4096-byte directories, aligned to 4096.
extern kmem_cache_s* pgd_cache;
// Every constructed directory, through the `index` (next) and `private` (address of the
// previous `index` word, or of pgd_list) words of its page; under pgd_lock, taken with
// interrupts disabled. A directory stays on it while its slab lives, in use or not.
extern page* pgd_list;
extern spinlock_t pgd_lock;

// Constructor and destructor of the cache's objects (once per object and slab).
void pgd_ctor(void* pgd, kmem_cache_s* cache, unsigned long flags);
void pgd_dtor(void* pgd, kmem_cache_s* cache, unsigned long flags);
// Clears one middle-level entry.
void pmd_ctor(void* pmd, kmem_cache_s* cache, unsigned long flags);

// One zeroed page for a page table, as a kernel address or as its descriptor; null when
// there is no memory.
pte_t* pte_alloc_one_kernel(mm_struct* mm, unsigned long address);
page* pte_alloc_one(mm_struct* mm, unsigned long address);

}  // namespace tavro
