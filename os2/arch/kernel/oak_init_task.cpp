// The kernel's own address space, the one every task without its own borrows.
#include "linux/module.h"
#include "linux/sched.h"

namespace tavro {

// The records below name only what is not zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

mm_struct init_mm = {
    .mmap = nullptr,
    .mm_rb = {nullptr},
    .mmap_cache = nullptr,
    .free_area_cache = 0,
    .pgd = nullptr,
    .mm_users = ATOMIC_INIT(2),
    .mm_count = ATOMIC_INIT(1),
    .map_count = 0,
    .mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
    .page_table_lock = SPIN_LOCK_UNLOCKED,
    .mmlist = LIST_HEAD_INIT(init_mm.mmlist),
    .ioctx_list_lock = RW_LOCK_UNLOCKED,
};
EXPORT_SYMBOL(init_mm);

}  // namespace tavro
