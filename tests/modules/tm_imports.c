/* A module that imports forty kernel exports spread over the export table, whose linear
   search the loader makes for each: their addresses are all it keeps. */
#include "tm_module.h"

#define TM_IMPORTS(X)                                                                                  \
  X(_QV_find_modparm) X(__module_put_and_exit) X(__vmalloc) X(_raw_write_lock) X(atomic_add)          \
  X(atomic_sub_and_test) X(bitmap_or) X(call_usermodehelper) X(console_conditional_schedule)          \
  X(default_wake_function) X(do_mmap_pgoff) X(enable_hlt) X(filemap_flush) X(find_trylock_page)      \
  X(free_pages) X(get_unmapped_area) X(idr_find) X(interruptible_sleep_on) X(kmem_cache_alloc)                \
  X(kmem_cache_shrink) X(kobject_init) X(kset_register) X(match_octal) X(mempool_create)             \
  X(notifier_call_chain) X(param_get_uint)X(param_set_bool) X(param_set_uint) X(ptrace_notify)       \
  X(radix_tree_insert) X(rb_insert_color) X(recalc_sigpending) X(remove_wait_queue)                  \
  X(schedule_delayed_work) X(set_user_nice) X(sleep_on_timeout) X(strsep) X(symbol_put_addr)         \
  X(sysfs_create_file) X(truncate_inode_pages)

#define TM_DECLARE(name) void name(void);
TM_IMPORTS(TM_DECLARE)
#define TM_ADDRESS(name) (void *)name,
void *const tm_imports[] = {TM_IMPORTS(TM_ADDRESS)};

TM_THIS_MODULE(TM_NAME, 0, 0);
MODULE_LICENSE("GPL");
MODULE_VERMAGIC(TM_VERMAGIC);
