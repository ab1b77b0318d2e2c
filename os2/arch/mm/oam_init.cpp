// The start-up steps of the architecture's memory: the cache of page directories and the
// zero page. The init code and data stay where they are: nothing releases them.
#include "asm/pgalloc.h"
#include "linux/gfp.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "os2/mm/om_slab.h"

namespace tavro {

void* empty_zero_page;

void pgtable_cache_init(void) {
  pgd_cache = kmem_cache_create("pgd", PTRS_PER_PGD * sizeof(pgd_t), PAGE_SIZE, 0, pgd_ctor,
                                pgd_dtor);
  if (!pgd_cache) panic("pgtable_cache_init(): Cannot create pgd cache");
  // From the page allocator, so that its descriptor is found like any other page's.
  empty_zero_page = reinterpret_cast<void*>(get_zeroed_page(GFP_KERNEL));
  if (!empty_zero_page) panic("pgtable_cache_init(): Cannot allocate the zero page");
}

void free_initmem(void) {}

}  // namespace tavro
