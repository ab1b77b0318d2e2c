// Stand-in for page-cache truncation until the page cache exists.
#include "linux/mm.h"
#include "linux/mm/lm_interim.h"
#include "linux/module.h"

namespace tavro {

qv_mm_interim_trace qv_mm_interim;

// No page can enter a page cache before the page cache exists: there is nothing to remove.
void truncate_inode_pages(address_space* mapping, loff_t lstart) {
  qv_mm_interim.truncate_inode_pages++;
  qv_mm_interim.truncated = mapping;
  qv_mm_interim.truncated_from = lstart;
}
EXPORT_SYMBOL(truncate_inode_pages);

}  // namespace tavro
