// Stand-ins for the buffer layer's page services, until buffer heads exist. No page carries
// buffers yet (only tests set PG_private), so releasing them is only dropping the mark, and a
// page of a mapping with buffers cannot be marked dirty. No block reaches a device either: a
// page read or the preparation of a write fails at once with -EIO, a page written is reported
// lost (nothing is stored), and nothing ever waits for a device.
#include "asm/errno.h"
#include "linux/backing-dev.h"
#include "linux/buffer_head.h"
#include "linux/fs.h"
#include "linux/fs/lf_interim.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/pagemap.h"
#include "linux/writeback.h"
#include "linux/module.h"
#include "os2/qv_host_services.h"

namespace tavro {

namespace {
constexpr const char* kModule = "lf_buffer";
}  // namespace

qv_fs_interim_trace qv_fs_interim;
qv_page_io_interim_trace qv_page_io_interim;

int block_read_full_page(page* page, get_block_t*) {
  qv_page_io_interim.read_full_page++;
  SetPageError(page);
  unlock_page(page);
  return -EIO;
}
EXPORT_SYMBOL(block_read_full_page);

int block_write_full_page(page* page, get_block_t*, writeback_control*) {
  qv_page_io_interim.write_full_page++;
  SetPageError(page);
  if (page->mapping) set_bit(AS_EIO, &page->mapping->flags);
  unlock_page(page);
  return 0;
}
EXPORT_SYMBOL(block_write_full_page);

int block_prepare_write(page*, unsigned int, unsigned int, get_block_t*) {
  qv_page_io_interim.prepare_write++;
  return -EIO;
}
EXPORT_SYMBOL(block_prepare_write);

int block_commit_write(page* page, unsigned int, unsigned int) {
  qv_page_io_interim.commit_write++;
  SetPageUptodate(page);
  __set_page_dirty_nobuffers(page);
  return 0;
}
EXPORT_SYMBOL(block_commit_write);

// Starts what the device has queued: nothing, without a queue.
int block_sync_page(page* page) {
  qv_page_io_interim.sync_page++;
  address_space* mapping = page->mapping;
  if (mapping && mapping->backing_dev_info->unplug_io_fn)
    mapping->backing_dev_info->unplug_io_fn(mapping->backing_dev_info);
  return 0;
}
EXPORT_SYMBOL(block_sync_page);

int try_to_release_page(page* page, int gfp_mask) {
  if (!PageLocked(page)) {
    QV_BUG(kModule, __LINE__);
    return 0;
  }
  if (PageWriteback(page)) return 0;
  address_space* mapping = page->mapping;
  if (mapping && mapping->a_ops && mapping->a_ops->releasepage)
    return mapping->a_ops->releasepage(page, gfp_mask);
  ClearPagePrivate(page);
  page->private_ = 0;
  return 1;
}
EXPORT_SYMBOL(try_to_release_page);

int block_invalidatepage(page* page, unsigned long offset) {
  if (!PagePrivate(page)) return 1;
  qv_fs_interim.block_invalidatepage++;
  qv_fs_interim.invalidated = page;
  qv_fs_interim.invalidated_from = offset;
  return offset == 0 ? try_to_release_page(page, 0) : 1;
}
EXPORT_SYMBOL(block_invalidatepage);

// No buffer heads yet: a mapping that would need them gets nothing marked.
int __set_page_dirty_buffers(page*) {
  QV_not_implemented("__set_page_dirty_buffers", kModule);
  return 0;
}
EXPORT_SYMBOL(__set_page_dirty_buffers);

// No buffer is ever dirtied on behalf of a mapping yet.
int sync_mapping_buffers(address_space*) { return 0; }
EXPORT_SYMBOL(sync_mapping_buffers);

// No inode has buffers of its own yet.
int inode_has_buffers(inode*) { return 0; }
void invalidate_inode_buffers(inode*) {}
int remove_inode_buffers(inode*) { return 1; }
void invalidate_bdev(block_device*, int) {}
EXPORT_SYMBOL(invalidate_bdev);

}  // namespace tavro
