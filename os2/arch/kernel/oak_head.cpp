// The kernel page directory of the boot code. OS/2 owns paging and nothing fills it, so every
// walk of it finds empty entries.
#include "asm/pgtable.h"

namespace tavro {

pgd_t swapper_pg_dir[PTRS_PER_PGD] __attribute__((aligned(PAGE_SIZE)));

}  // namespace tavro
