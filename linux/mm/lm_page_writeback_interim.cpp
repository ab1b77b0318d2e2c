// Stand-ins for dirty-page write-back until it exists.
#include "asm/bitops.h"
#include "linux/mm.h"
#include "linux/mm/lm_interim.h"
#include "linux/module.h"
#include "linux/writeback.h"

namespace tavro {

// Only the page's own mark: no mapping keeps dirty pages before the page cache exists.
int set_page_dirty(page* page) { return !test_and_set_bit(PG_dirty, page); }
EXPORT_SYMBOL(set_page_dirty);

// No write-back thread runs yet.
int wakeup_bdflush(long) {
  qv_mm_interim.wakeup_bdflush++;
  return -1;
}

}  // namespace tavro
