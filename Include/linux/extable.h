// Exception tables: {instruction that may fault on a user address, where execution goes on
// instead} pairs, one table for the kernel and one per loaded module.
#pragma once
#include "linux/types.h"

namespace tavro {

struct exception_table_entry {
  u32 insn;
  u32 fixup;
} __packed;
static_assert(sizeof(exception_table_entry) == 8);

// Sorts [start, finish) by instruction address, ascending and unsigned; equal addresses keep
// their order.
void sort_extable(exception_table_entry* start, exception_table_entry* finish);
// The entry of value in the sorted closed range [first, last], or null; last before first is an
// empty range.
const exception_table_entry* search_extable(const exception_table_entry* first,
                                            const exception_table_entry* last, unsigned long value);

// Sorts the kernel's own table (one row of zeros: user memory needs no fixups here).
void sort_main_extable(void);
// The row of a faulting instruction: the kernel's table, then the loaded modules'; or null.
const exception_table_entry* search_exception_tables(unsigned long addr);
const exception_table_entry* search_module_extables(unsigned long addr);
// 1 for the kernel's code (both ends included) and the init and core code of loaded modules.
int kernel_text_address(unsigned long addr);

}  // namespace tavro
