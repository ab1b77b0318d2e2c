// ll_extable: sorting and searching of exception tables. Both work on indices, so that an
// empty range never forms a pointer before the table.
#include "linux/extable.h"

namespace tavro {

void sort_extable(exception_table_entry* start, exception_table_entry* finish) {
  if (finish <= start) return;
  size_t n = (size_t)(finish - start);
  for (size_t i = 1; i < n; i++) {
    exception_table_entry moving = start[i];
    size_t j = i;
    while (j > 0 && start[j - 1].insn > moving.insn) {
      start[j] = start[j - 1];
      j--;
    }
    start[j] = moving;
  }
}

const exception_table_entry* search_extable(const exception_table_entry* first,
                                            const exception_table_entry* last, unsigned long value) {
  ptrdiff_t lo = 0;
  ptrdiff_t hi = last - first;
  while (lo <= hi) {
    ptrdiff_t mid = lo + (hi - lo) / 2;
    u32 insn = first[mid].insn;
    if (insn == value) return &first[mid];
    if (insn < value)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return nullptr;
}

}  // namespace tavro
