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

}  // namespace tavro
