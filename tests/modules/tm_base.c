/* The module other test modules link against: a counter, a block it keeps, plain and
   GPL-only exports, a per-CPU variable, an exception table and init code in the init area.
   Its variants (by define) change one thing each:
     TM_NAME            the module's name ("tm_base")
     TM_NO_INIT, TM_NO_EXIT     no init, no exit function
     TM_INIT_RESULT     what init answers (0)
     TM_UNSAFE          init marks the module unsafe to unload
     TM_NO_VERMAGIC, TM_VERMAGIC_TEXT   no version magic, or another one
     TM_PERCPU_BYTES, TM_PERCPU_ALIGN   the per-CPU variable's size and alignment
     TM_PRINT_SELF      init prints its own address through __print_symbol
     TM_GOT_WEAK        (built -fPIC) the GOT symbol is weak, so that linking reaches the
                        relocations */
#include "tm_module.h"

#ifndef TM_NAME
#define TM_NAME "tm_base"
#endif
#ifndef TM_INIT_RESULT
#define TM_INIT_RESULT 0
#endif
#ifndef TM_PERCPU_BYTES
#define TM_PERCPU_BYTES 4
#endif
#ifndef TM_PERCPU_ALIGN
#define TM_PERCPU_ALIGN 4
#endif

#ifdef TM_GOT_WEAK
__asm__(".weak _GLOBAL_OFFSET_TABLE_");
#endif

extern struct module __this_module;

int tm_counter;
void *tm_block;
int tm_data = 7;
const int tm_table[4] = {1, 2, 3, 4};
int tm_percpu_seen;

struct tm_percpu_block {
  int first;
  char rest[TM_PERCPU_BYTES - sizeof(int)];
} __attribute__((aligned(TM_PERCPU_ALIGN)));
DEFINE_PER_CPU(struct tm_percpu_block, tm_percpu) = {.first = 5};

int tm_add(int n) {
  tm_counter += n;
  return tm_counter;
}
EXPORT_SYMBOL(tm_add);
EXPORT_SYMBOL(tm_data);

int tm_gpl_add(int n) { return tm_add(n); }
EXPORT_SYMBOL_GPL(tm_gpl_add);

/* Where a fault in tm_add would go on: three rows, not in address order. */
void tm_fixup_a(void) {}
void tm_fixup_b(void) {}
void tm_fixup_c(void) {}
static const struct exception_table_entry tm_extable[] __attribute__((section("__ex_table"), used)) = {
    {(unsigned long)tm_add + 5, (unsigned long)tm_fixup_a},
    {(unsigned long)tm_add + 1, (unsigned long)tm_fixup_b},
    {(unsigned long)tm_add + 3, (unsigned long)tm_fixup_c},
};

#ifndef TM_NO_INIT
static int __init tm_base_init(void) {
#ifdef TM_PRINT_SELF
  __print_symbol("self: %s\n", (unsigned long)tm_base_init + 1);
#endif
  tm_percpu_seen = per_cpu__tm_percpu.first;
  tm_counter = 1000;
  tm_block = __kmalloc(64, TM_GFP_KERNEL);
  if (!tm_block) return -12;
#ifdef TM_UNSAFE
  __this_module.unsafe = 1;
#endif
  if (TM_INIT_RESULT) kfree(tm_block);
  return TM_INIT_RESULT;
}
#define TM_INIT tm_base_init
#else
#define TM_INIT 0
#endif

#ifndef TM_NO_EXIT
static void tm_base_exit(void) { kfree(tm_block); }
#define TM_EXIT tm_base_exit
#else
#define TM_EXIT 0
#endif

TM_THIS_MODULE(TM_NAME, TM_INIT, TM_EXIT);
MODULE_LICENSE("GPL");
#ifndef TM_NO_VERMAGIC
#ifdef TM_VERMAGIC_TEXT
MODULE_VERMAGIC(TM_VERMAGIC_TEXT);
#else
MODULE_VERMAGIC(TM_VERMAGIC);
#endif
#endif
