// Buffer I/O: one buffer as a one-vector bio, many buffers locked and sent, the completions of
// synchronous buffers and of the buffers of a page (the last one completes the page), and the
// per-inode lists of metadata buffers that fsync writes.
#include "asm/errno.h"
#include "asm/page.h"
#include "linux/bio.h"
#include "linux/blkdev.h"
#include "linux/buffer_head.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/spinlock.h"
#include "linux/writeback.h"
#include "os2/cpu.h"

namespace tavro {

namespace {

// Buffers go out as block-layer bios, and results return through each buffer's b_end_io. The
// synchronous paths lock the buffer, take a reference and call submit_bh; the completion records
// the result, unlocks and drops that reference. Buffers marked async are counted off by page
// instead: a completion clears its own flag, then scans the ring of siblings for others still
// pending. An inode's metadata buffers hang on a list through b_assoc_buffers, guarded by the
// private_lock of the mapping that holds their pages, not of the inode's own.
constexpr const char* kModule = "of_buffer_io";

// Makes clearing one's own async flag and scanning the siblings one step. Without it, two buffers
// finishing together could both find nothing pending and complete the page twice.
spinlock_t read_page_lock = SPIN_LOCK_UNLOCKED;   // completing a page read
spinlock_t write_page_lock = SPIN_LOCK_UNLOCKED;  // ending a page's write-back

void buffer_io_error(buffer_head* bh) {
  char name[32];
  printk("<3>Buffer I/O error on device %s, logical block %Lu\n", bdevname(bh->b_bdev, name),
         (unsigned long long)bh->b_blocknr);
}

void lost_write(buffer_head* bh) {
  char name[32];
  buffer_io_error(bh);
  printk("<4>lost page write due to I/O error on %s\n", bdevname(bh->b_bdev, name));
}

int end_bio_bh_io_sync(bio* b, unsigned int, int) {
  // Bytes remain, so this is a partial completion: b and its buffer stay untouched until the call
  // that finds bi_size at zero.
  if (b->bi_size) return 1;
  auto* bh = static_cast<buffer_head*>(b->bi_private);
  bh->b_end_io(bh, bio_flagged(b, BIO_UPTODATE));
  bio_put(b);
  return 0;
}

void end_buffer_async_read(buffer_head* bh, int uptodate) {
  if (!buffer_async_read(bh)) QV_BUG(kModule, __LINE__);
  page* p = bh->b_page;
  if (uptodate) {
    set_buffer_uptodate(bh);
  } else {
    clear_buffer_uptodate(bh);
    buffer_io_error(bh);
    SetPageError(p);
  }
  unsigned long flags;
  spin_lock_irqsave(&read_page_lock, flags);
  clear_buffer_async_read(bh);
  unlock_buffer(bh);
  bool page_uptodate = true;
  buffer_head* tmp = bh;
  // Starts at bh itself so that its own failure counts too. With four buffers in flight, three
  // completions return early at a sibling still flagged and the fourth reaches the end of the
  // ring.
  do {
    if (!buffer_uptodate(tmp)) page_uptodate = false;
    if (buffer_async_read(tmp)) {
      if (!buffer_locked(tmp)) QV_BUG(kModule, __LINE__);
      spin_unlock_irqrestore(&read_page_lock, flags);
      return;
    }
    tmp = tmp->b_this_page;
  } while (tmp != bh);
  spin_unlock_irqrestore(&read_page_lock, flags);
  // The page is unlocked even after an error, or its waiters would sleep on; they learn of the
  // failure from the missing uptodate flag.
  if (page_uptodate && !PageError(p)) SetPageUptodate(p);
  unlock_page(p);
}

// Takes buffers off the head of the list that reach past the lock: each wait drops it.
buffer_head* first_on(list_head* list) { return list_entry(list->next, buffer_head, b_assoc_buffers); }
buffer_head* last_on(list_head* list) { return list_entry(list->prev, buffer_head, b_assoc_buffers); }

int osync_buffers_list(spinlock_t* lock, list_head* list) {
  int err = 0;
  spin_lock(lock);
repeat:
  // Starts no writes, only waits. The list can change while the lock is dropped, so p may be stale
  // and the walk restarts from the tail; it ends after a pass that meets no locked buffer.
  for (list_head* p = list->prev; p != list; p = p->prev) {
    buffer_head* bh = list_entry(p, buffer_head, b_assoc_buffers);
    if (buffer_locked(bh)) {
      get_bh(bh);
      spin_unlock(lock);
      wait_on_buffer(bh);
      if (!buffer_uptodate(bh)) err = -EIO;
      brelse(bh);
      spin_lock(lock);
      goto repeat;
    }
  }
  spin_unlock(lock);
  return err;
}

}  // namespace

// ---- submission ----

void submit_bh(int rw, buffer_head* bh) {
  if (!buffer_locked(bh) || !buffer_mapped(bh) || !bh->b_end_io) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  // The request flag is set for reads too, as the test runs first; only a repeated submission that
  // writes drops the old write error.
  if (test_set_buffer_req(bh) && rw == WRITE) clear_buffer_write_io_error(bh);
  bio* b = bio_alloc(0x10, 1);
  // Block numbers count in units of b_size, sectors in 512 bytes: block 10 of 4096 bytes starts at
  // sector 10 * 8 = 80.
  b->bi_sector = bh->b_blocknr * (bh->b_size >> 9);
  b->bi_bdev = bh->b_bdev;
  b->bi_io_vec[0].bv_page = bh->b_page;
  b->bi_io_vec[0].bv_len = bh->b_size;
  b->bi_io_vec[0].bv_offset = reinterpret_cast<u32>(bh->b_data) & (PAGE_SIZE - 1);
  b->bi_vcnt = 1;
  b->bi_idx = 0;
  b->bi_size = bh->b_size;
  b->bi_end_io = end_bio_bh_io_sync;
  b->bi_private = bh;
  submit_bio(rw, b);
}
EXPORT_SYMBOL(submit_bh);

// Starts I/O without waiting. A buffer somebody else has locked is skipped, so a caller that needs
// its current contents written must wait for it first.
void ll_rw_block(int rw, int nr, buffer_head* bhs[]) {
  for (int i = 0; i < nr; i++) {
    buffer_head* bh = bhs[i];
    if (test_set_buffer_locked(bh)) continue;
    get_bh(bh);
    if (rw == WRITE) {
      bh->b_end_io = end_buffer_write_sync;
      // Dirty is cleared before the write starts, so a change made during the write marks the
      // buffer dirty again and is not lost.
      if (test_clear_buffer_dirty(bh)) {
        submit_bh(WRITE, bh);
        continue;
      }
    } else {
      bh->b_end_io = end_buffer_read_sync;
      if (!buffer_uptodate(bh)) {
        submit_bh(rw, bh);
        continue;
      }
    }
    unlock_buffer(bh);
    put_bh(bh);
  }
}
EXPORT_SYMBOL(ll_rw_block);

// Unlike ll_rw_block, this sleeps for the buffer lock and then for the write. It returns no
// result: the caller reads the buffer's flags, and needs a reference of its own to do so.
void sync_dirty_buffer(buffer_head* bh) {
  if (atomic_read(&bh->b_count) < 1) QV_WARN("sync_dirty_buffer", kModule, __LINE__);
  lock_buffer(bh);
  if (test_clear_buffer_dirty(bh)) {
    get_bh(bh);
    bh->b_end_io = end_buffer_write_sync;
    submit_bh(WRITE, bh);
    wait_on_buffer(bh);
  } else {
    unlock_buffer(bh);
  }
}
EXPORT_SYMBOL(sync_dirty_buffer);

void write_boundary_block(block_device* bdev, u32 bblock, unsigned blocksize) {
  buffer_head* bh = __find_get_block(bdev, bblock + 1, blocksize);
  if (!bh) return;
  if (buffer_dirty(bh)) ll_rw_block(WRITE, 1, &bh);
  brelse(bh);
}

// ---- completions ----

void end_buffer_read_sync(buffer_head* bh, int uptodate) {
  if (uptodate)
    set_buffer_uptodate(bh);
  else
    clear_buffer_uptodate(bh);
  unlock_buffer(bh);
  put_bh(bh);
}
EXPORT_SYMBOL(end_buffer_read_sync);

void end_buffer_write_sync(buffer_head* bh, int uptodate) {
  if (uptodate) {
    set_buffer_uptodate(bh);
  } else {
    if (printk_ratelimit()) lost_write(bh);
    set_buffer_write_io_error(bh);
    // The fsync code below tests uptodate after its waits, so clearing it here is how a failed
    // write becomes -EIO there.
    clear_buffer_uptodate(bh);
  }
  unlock_buffer(bh);
  put_bh(bh);
}
EXPORT_SYMBOL(end_buffer_write_sync);

void end_buffer_async_write(buffer_head* bh, int uptodate) {
  if (!buffer_async_write(bh)) QV_BUG(kModule, __LINE__);
  page* p = bh->b_page;
  if (uptodate) {
    set_buffer_uptodate(bh);
  } else {
    if (printk_ratelimit()) lost_write(bh);
    if (p->mapping) set_bit(AS_EIO, &p->mapping->flags);
    clear_buffer_uptodate(bh);
    SetPageError(p);
  }
  unsigned long flags;
  spin_lock_irqsave(&write_page_lock, flags);
  clear_buffer_async_write(bh);
  unlock_buffer(bh);
  // Write-back ends whatever the siblings' results, so only pending flags matter. A page with a
  // single buffer links to itself and skips the loop.
  for (buffer_head* tmp = bh->b_this_page; tmp != bh; tmp = tmp->b_this_page) {
    if (buffer_async_write(tmp)) {
      if (!buffer_locked(tmp)) QV_BUG(kModule, __LINE__);
      spin_unlock_irqrestore(&write_page_lock, flags);
      return;
    }
  }
  spin_unlock_irqrestore(&write_page_lock, flags);
  end_page_writeback(p);
}
EXPORT_SYMBOL(end_buffer_async_write);

// Mark all buffers of a page that will be read before submitting the first; otherwise an early
// completion finds no sibling pending and unlocks the page too soon.
void mark_buffer_async_read(buffer_head* bh) {
  bh->b_end_io = end_buffer_async_read;
  set_buffer_async_read(bh);
}
EXPORT_SYMBOL(mark_buffer_async_read);

void mark_buffer_async_write(buffer_head* bh) {
  bh->b_end_io = end_buffer_async_write;
  set_buffer_async_write(bh);
}
EXPORT_SYMBOL(mark_buffer_async_write);

// ---- associated buffers ----

void buffer_insert_list(spinlock_t* lock, buffer_head* bh, list_head* list) {
  spin_lock(lock);
  list_move_tail(&bh->b_assoc_buffers, list);
  spin_unlock(lock);
}
EXPORT_SYMBOL(buffer_insert_list);

void mark_buffer_dirty_inode(buffer_head* bh, inode* ino) {
  address_space* mapping = ino->i_mapping;
  address_space* buffer_mapping = bh->b_page->mapping;
  mark_buffer_dirty(bh);
  // The first buffer ties the inode to one buffer mapping. Later ones must match it, because a
  // single private_lock guards the whole list.
  if (!mapping->assoc_mapping) {
    mapping->assoc_mapping = buffer_mapping;
  } else if (mapping->assoc_mapping != buffer_mapping) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  if (list_empty(&bh->b_assoc_buffers)) buffer_insert_list(&buffer_mapping->private_lock, bh, &mapping->private_list);
}
EXPORT_SYMBOL(mark_buffer_dirty_inode);

int inode_has_buffers(inode* ino) { return !list_empty(&ino->i_data.private_list); }

int sync_mapping_buffers(address_space* mapping) {
  address_space* buffer_mapping = mapping->assoc_mapping;
  if (!buffer_mapping || list_empty(&mapping->private_list)) return 0;
  return fsync_buffers_list(&buffer_mapping->private_lock, &mapping->private_list);
}
EXPORT_SYMBOL(sync_mapping_buffers);

// Starts all the writes in a first pass and waits in a second, so the writes can overlap. An error
// does not stop the waiting; it is returned at the end.
int fsync_buffers_list(spinlock_t* lock, list_head* list) {
  list_head tmp;
  INIT_LIST_HEAD(&tmp);
  int err = 0;
  spin_lock(lock);
  while (!list_empty(list)) {
    buffer_head* bh = first_on(list);
    list_del_init(&bh->b_assoc_buffers);
    if (buffer_dirty(bh) || buffer_locked(bh)) {
      list_add(&bh->b_assoc_buffers, &tmp);
      if (buffer_dirty(bh)) {
        get_bh(bh);
        spin_unlock(lock);
        // A write of older contents still in flight finishes first.
        wait_on_buffer(bh);
        ll_rw_block(WRITE, 1, &bh);
        brelse(bh);
        spin_lock(lock);
      }
    }
  }
  while (!list_empty(&tmp)) {
    // list_add put new entries at the head, so the tail holds the earliest write, the likeliest to
    // be done.
    buffer_head* bh = last_on(&tmp);
    list_del_init(&bh->b_assoc_buffers);
    get_bh(bh);
    spin_unlock(lock);
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) err = -EIO;
    brelse(bh);
    spin_lock(lock);
  }
  spin_unlock(lock);
  // Buffers may have joined the list again while the lock was dropped; those with I/O in flight
  // are waited for as well.
  int err2 = osync_buffers_list(lock, list);
  return err ? err : err2;
}
EXPORT_SYMBOL(fsync_buffers_list);

void invalidate_inode_buffers(inode* ino) {
  if (!inode_has_buffers(ino)) return;
  address_space* mapping = &ino->i_data;
  list_head* list = &mapping->private_list;
  address_space* buffer_mapping = mapping->assoc_mapping;
  spin_lock(&buffer_mapping->private_lock);
  while (!list_empty(list)) list_del_init(list->next);
  spin_unlock(&buffer_mapping->private_lock);
}

// Returns 1 once the list is empty, 0 at the first dirty buffer. For clean, dirty, clean, the
// first is unlinked and two stay.
int remove_inode_buffers(inode* ino) {
  if (!inode_has_buffers(ino)) return 1;
  address_space* mapping = &ino->i_data;
  list_head* list = &mapping->private_list;
  address_space* buffer_mapping = mapping->assoc_mapping;
  int ret = 1;
  spin_lock(&buffer_mapping->private_lock);
  while (!list_empty(list)) {
    buffer_head* bh = first_on(list);
    if (buffer_dirty(bh)) {
      ret = 0;
      break;
    }
    list_del_init(&bh->b_assoc_buffers);
  }
  spin_unlock(&buffer_mapping->private_lock);
  return ret;
}

}  // namespace tavro
