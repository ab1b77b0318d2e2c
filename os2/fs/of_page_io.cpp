// The page I/O of block-mapped files and devices through the buffers of a page: reading a page,
// writing it back, preparing and committing a write, files without holes, writes without
// buffer heads, truncation of a page's tail, block mapping and the device kick.
//
// Two paths differ from the classic ones so that no data is lost: a block whose mapping failed
// on a read is zeroed in the page but not marked up to date (a later partial write reads it
// rather than writing zeros back over it); a nobh write whose read failed leaves the page not up
// to date and zeroes and dirties only the blocks it allocated itself.
#include "asm/errno.h"
#include "asm/page.h"
#include "asm/resource.h"
#include "linux/backing-dev.h"
#include "linux/buffer_head.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/string.h"
#include "linux/writeback.h"

namespace tavro {

namespace {

constexpr const char* kModule = "of_page_io";
constexpr int kMaxBufPerPage = 8;

u32 blocksize_of(const inode* ino) { return 1u << ino->i_blkbits; }
u32 first_block(const page* p, const inode* ino) { return p->index << (PAGE_SHIFT - ino->i_blkbits); }

void zero_page_range(page* p, unsigned from, unsigned to) {
  if (to > from) memset(static_cast<char*>(page_address(p)) + from, 0, to - from);
}

void attach_buffers_if_missing(page* p, const inode* ino, unsigned long b_state) {
  if (!page_has_buffers(p)) create_empty_buffers(p, blocksize_of(ino), b_state);
}

// Every buffer overlapping [from, to) up to date and dirty; the page up to date when the
// others are too.
int __block_commit_write(inode* ino, page* p, unsigned from, unsigned to) {
  unsigned blocksize = blocksize_of(ino);
  bool partial = false;
  unsigned block_start = 0;
  buffer_head* head = page_buffers(p);
  buffer_head* bh = head;
  do {
    unsigned block_end = block_start + blocksize;
    if (block_end <= from || block_start >= to) {
      if (!buffer_uptodate(bh)) partial = true;
    } else {
      set_buffer_uptodate(bh);
      mark_buffer_dirty(bh);
    }
    block_start = block_end;
    bh = bh->b_this_page;
  } while (bh != head);
  if (!partial) SetPageUptodate(p);
  return 0;
}

int __block_prepare_write(inode* ino, page* p, unsigned from, unsigned to, get_block_t* get_block) {
  if (!PageLocked(p) || from > PAGE_SIZE || to > PAGE_SIZE || from > to) QV_BUG(kModule, __LINE__);
  unsigned blocksize = blocksize_of(ino);
  attach_buffers_if_missing(p, ino, 0);
  buffer_head* head = page_buffers(p);
  u32 block = first_block(p, ino);
  buffer_head* wait[2];
  int nwait = 0;
  int err = 0;
  unsigned block_start = 0;
  buffer_head* bh = head;
  do {
    unsigned block_end = block_start + blocksize;
    if (block_end <= from || block_start >= to) {
      if (PageUptodate(p)) set_buffer_uptodate(bh);
      goto next;
    }
    clear_buffer_new(bh);
    if (!buffer_mapped(bh)) {
      err = get_block(ino, block, bh, 1);
      if (err) break;
      if (buffer_new(bh)) {
        clear_buffer_new(bh);
        unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
        if (PageUptodate(p)) {
          set_buffer_uptodate(bh);
        } else {
          if (block_end > to) zero_page_range(p, to, block_end);
          if (block_start < from) zero_page_range(p, block_start, from);
        }
        goto next;
      }
    }
    if (PageUptodate(p)) {
      set_buffer_uptodate(bh);
      goto next;
    }
    if (!buffer_uptodate(bh) && !buffer_delay(bh) && (block_start < from || block_end > to)) {
      ll_rw_block(READ, 1, &bh);
      wait[nwait++] = bh;
    }
  next:
    block_start = block_end;
    block++;
    bh = bh->b_this_page;
  } while (bh != head);
  if (!err) {
    // The last block's read was sent last: wait for it first.
    while (nwait > 0) {
      buffer_head* w = wait[--nwait];
      wait_on_buffer(w);
      if (!buffer_uptodate(w)) err = -EIO;
    }
    if (!err) return 0;
    // A read failure leaves no new block behind: nothing to zero.
    return err;
  }
  // get_block failed: blocks this call allocated hold no data yet and must not show old bytes.
  block_start = 0;
  bh = head;
  do {
    unsigned block_end = block_start + blocksize;
    if (block_end > from && block_start < to && buffer_new(bh)) {
      clear_buffer_new(bh);
      zero_page_range(p, block_start, block_end);
      set_buffer_uptodate(bh);
      mark_buffer_dirty(bh);
    }
    if (block_start >= to) break;
    block_start = block_end;
    bh = bh->b_this_page;
  } while (bh != head);
  return err;
}

// The page goes under write-back and is unlocked; each buffer marked for an asynchronous
// write is sent (cleaned first) and loses the reference the marking pass took: how many went.
int send_marked_buffers(page* p, buffer_head* head) {
  if (PageWriteback(p)) QV_BUG(kModule, __LINE__);
  test_set_page_writeback(p);
  unlock_page(p);
  int sent = 0;
  buffer_head* bh = head;
  do {
    buffer_head* next = bh->b_this_page;
    if (buffer_async_write(bh)) {
      clear_buffer_dirty(bh);
      submit_bh(WRITE, bh);
      sent++;
    }
    put_bh(bh);
    bh = next;
  } while (bh != head);
  return sent;
}

int __block_write_full_page(inode* ino, page* p, get_block_t* get_block, writeback_control* wbc) {
  if (!PageLocked(p)) QV_BUG(kModule, __LINE__);
  // From here the error flag tells of this write alone: one a failed read left would make the
  // wait for this write report it, and an earlier write's error is kept by the mapping.
  ClearPageError(p);
  u32 last_block = (u32)((ino->i_size - 1) >> ino->i_blkbits);
  attach_buffers_if_missing(p, ino, (1u << BH_Dirty) | (1u << BH_Uptodate));
  u32 block = first_block(p, ino);
  buffer_head* head = page_buffers(p);
  buffer_head* bh = head;
  int err = 0;
  int nr_underway = 0;
  // First pass: map the dirty blocks; those past the end are not written.
  do {
    if (block > last_block) {
      clear_buffer_dirty(bh);
      set_buffer_uptodate(bh);
    } else if (!buffer_mapped(bh) && buffer_dirty(bh)) {
      err = get_block(ino, block, bh, 1);
      if (err) goto recover;
      if (buffer_new(bh)) {
        clear_buffer_new(bh);
        unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
      }
    }
    bh = bh->b_this_page;
    block++;
  } while (bh != head);
  // Second pass: lock and mark every buffer to write before the first goes.
  do {
    get_bh(bh);
    if (buffer_mapped(bh)) {
      if (wbc->sync_mode != WB_SYNC_NONE || !wbc->nonblocking) {
        lock_buffer(bh);
      } else if (test_set_buffer_locked(bh)) {
        redirty_page_for_writepage(wbc, p);
        goto skip;
      }
      if (test_clear_buffer_dirty(bh))
        mark_buffer_async_write(bh);
      else
        unlock_buffer(bh);
    }
  skip:
    bh = bh->b_this_page;
  } while (bh != head);
  // Third pass: send them.
  nr_underway = send_marked_buffers(p, head);
  err = 0;
done:
  if (nr_underway == 0) {
    bool uptodate = true;
    do {
      if (!buffer_uptodate(bh)) {
        uptodate = false;
        break;
      }
      bh = bh->b_this_page;
    } while (bh != head);
    if (uptodate) SetPageUptodate(p);
    end_page_writeback(p);
    wbc->pages_skipped++;
  }
  return err;

recover:
  // What get_block mapped before it failed is still written; the rest is given up.
  bh = head;
  do {
    get_bh(bh);
    if (buffer_mapped(bh) && buffer_dirty(bh)) {
      lock_buffer(bh);
      mark_buffer_async_write(bh);
    } else {
      clear_buffer_dirty(bh);
    }
    bh = bh->b_this_page;
  } while (bh != head);
  SetPageError(p);
  nr_underway = send_marked_buffers(p, head);
  goto done;
}

}  // namespace

// ---- reading ----

int block_read_full_page(page* p, get_block_t* get_block) {
  if (!PageLocked(p)) QV_BUG(kModule, __LINE__);
  inode* ino = p->mapping->host;
  unsigned blocksize = blocksize_of(ino);
  attach_buffers_if_missing(p, ino, 0);
  if (!page_has_buffers(p)) QV_BUG(kModule, __LINE__);
  buffer_head* head = page_buffers(p);
  u32 iblock = first_block(p, ino);
  u32 lblock = (u32)((ino->i_size + blocksize - 1) >> ino->i_blkbits);
  buffer_head* arr[kMaxBufPerPage];
  int nr = 0;
  bool fully_mapped = true;
  buffer_head* bh = head;
  int i = 0;
  do {
    if (buffer_uptodate(bh)) goto next;
    if (!buffer_mapped(bh)) {
      bool failed = false;
      fully_mapped = false;
      if (iblock < lblock && get_block(ino, iblock, bh, 0)) {
        SetPageError(p);
        failed = true;
      }
      if (!buffer_mapped(bh)) {
        zero_page_range(p, i * blocksize, (i + 1) * blocksize);
        // A hole reads as zeros; a block whose mapping failed is not known to be one.
        if (!failed) set_buffer_uptodate(bh);
        goto next;
      }
      if (buffer_uptodate(bh)) goto next;
    }
    arr[nr++] = bh;
  next:
    i++;
    iblock++;
    bh = bh->b_this_page;
  } while (bh != head);
  if (fully_mapped) SetPageMappedToDisk(p);
  if (!nr) {
    if (!PageError(p)) SetPageUptodate(p);
    unlock_page(p);
    return 0;
  }
  for (i = 0; i < nr; i++) {
    lock_buffer(arr[i]);
    mark_buffer_async_read(arr[i]);
  }
  for (i = 0; i < nr; i++) {
    bh = arr[i];
    if (buffer_uptodate(bh))
      bh->b_end_io(bh, 1);
    else
      submit_bh(READ, bh);
  }
  return 0;
}
EXPORT_SYMBOL(block_read_full_page);

// ---- writing back ----

int block_write_full_page(page* p, get_block_t* get_block, writeback_control* wbc) {
  inode* ino = p->mapping->host;
  loff_t i_size = ino->i_size;
  u32 end_index = (u32)(i_size >> PAGE_SHIFT);
  if (p->index < end_index) return __block_write_full_page(ino, p, get_block, wbc);
  unsigned offset = (unsigned)(i_size & (PAGE_SIZE - 1));
  if (p->index >= end_index + 1 || !offset) {
    // Wholly past the end: truncation is on its way.
    block_invalidatepage(p, 0);
    unlock_page(p);
    return 0;
  }
  zero_page_range(p, offset, PAGE_SIZE);
  return __block_write_full_page(ino, p, get_block, wbc);
}
EXPORT_SYMBOL(block_write_full_page);

// ---- writes into a page ----

int block_prepare_write(page* p, unsigned from, unsigned to, get_block_t* get_block) {
  int err = __block_prepare_write(p->mapping->host, p, from, to, get_block);
  if (err) ClearPageUptodate(p);
  return err;
}
EXPORT_SYMBOL(block_prepare_write);

int block_commit_write(page* p, unsigned from, unsigned to) {
  __block_commit_write(p->mapping->host, p, from, to);
  return 0;
}
EXPORT_SYMBOL(block_commit_write);

namespace {

void grow_size(inode* ino, page* p, unsigned to) {
  loff_t pos = ((loff_t)p->index << PAGE_SHIFT) + to;
  if (pos > ino->i_size) {
    i_size_write(ino, pos);
    __mark_inode_dirty(ino, INODE_DIRTY_SYNC | INODE_DIRTY_DATASYNC | INODE_DIRTY_PAGES);
  }
}

}  // namespace

int generic_commit_write(file*, page* p, unsigned from, unsigned to) {
  inode* ino = p->mapping->host;
  __block_commit_write(ino, p, from, to);
  grow_size(ino, p, to);
  return 0;
}
EXPORT_SYMBOL(generic_commit_write);

int cont_prepare_write(page* p, unsigned offset, unsigned to, get_block_t* get_block, loff_t* bytes) {
  address_space* mapping = p->mapping;
  inode* ino = mapping->host;
  unsigned blocksize = blocksize_of(ino);
  int err;
  unsigned zerofrom;
  while (p->index > (u32)(*bytes >> PAGE_SHIFT)) {
    loff_t seen = *bytes;
    page* new_page = find_or_create_page(mapping, (u32)(seen >> PAGE_SHIFT), mapping_gfp_mask(mapping));
    if (!new_page) return -ENOMEM;
    // Another writer may have moved the end while this one waited for the page.
    if (*bytes != seen) {
      unlock_page(new_page);
      page_cache_release(new_page);
      continue;
    }
    zerofrom = (unsigned)(*bytes & (PAGE_SIZE - 1));
    if (zerofrom & (blocksize - 1)) {
      *bytes |= (blocksize - 1);
      (*bytes)++;
    }
    err = __block_prepare_write(ino, new_page, zerofrom, PAGE_SIZE, get_block);
    if (err) {
      ClearPageUptodate(new_page);
      unlock_page(new_page);
      page_cache_release(new_page);
      return err;
    }
    zero_page_range(new_page, zerofrom, PAGE_SIZE);
    __block_commit_write(ino, new_page, zerofrom, PAGE_SIZE);
    unlock_page(new_page);
    page_cache_release(new_page);
  }
  if (p->index < (u32)(*bytes >> PAGE_SHIFT)) {
    zerofrom = offset;
  } else {
    zerofrom = (unsigned)(*bytes & (PAGE_SIZE - 1));
    if (to > zerofrom && (zerofrom & (blocksize - 1))) {
      *bytes |= (blocksize - 1);
      (*bytes)++;
    }
    if (offset <= zerofrom) zerofrom = offset;
  }
  err = __block_prepare_write(ino, p, zerofrom, to, get_block);
  if (err) {
    ClearPageUptodate(p);
    return err;
  }
  if (zerofrom < offset) {
    zero_page_range(p, zerofrom, offset);
    __block_commit_write(ino, p, zerofrom, offset);
  }
  return 0;
}
EXPORT_SYMBOL(cont_prepare_write);

int generic_cont_expand(inode* ino, loff_t size) {
  address_space* mapping = ino->i_mapping;
  unsigned long limit = current->rlim[RLIMIT_FSIZE].rlim_cur;
  if (limit != RLIM_INFINITY && size > (loff_t)limit) {
    send_sig(SIGXFSZ, current, 0);
    return -EFBIG;
  }
  if (size > ino->i_sb->s_maxbytes) return -EFBIG;
  unsigned offset = (unsigned)(size & (PAGE_SIZE - 1));
  // An empty range at a block start would be nothing to prepare: take one byte.
  if (!(offset & (ino->i_sb->s_blocksize - 1))) offset++;
  page* p = find_or_create_page(mapping, (u32)(size >> PAGE_SHIFT), mapping_gfp_mask(mapping));
  if (!p) return -ENOMEM;
  int err = mapping->a_ops->prepare_write(nullptr, p, offset, offset);
  if (!err) err = mapping->a_ops->commit_write(nullptr, p, offset, offset);
  unlock_page(p);
  page_cache_release(p);
  return err > 0 ? 0 : err;
}
EXPORT_SYMBOL(generic_cont_expand);

// ---- writes without buffer heads ----

namespace {

void end_buffer_read_nobh(buffer_head* bh, int uptodate) {
  if (uptodate)
    set_buffer_uptodate(bh);
  else
    clear_buffer_uptodate(bh);
  unlock_buffer(bh);
}

// After a failed nobh prepare: the blocks this call allocated (bit i of fresh) hold nothing on
// the device yet, so they are zeroed and dirtied through buffers on the page; everything else
// is left as the device has it.
void settle_fresh_blocks(page* p, inode* ino, u32 fresh, const u32* blocknrs, block_device* bdev) {
  if (!fresh) return;
  unsigned blocksize = blocksize_of(ino);
  attach_buffers_if_missing(p, ino, 0);
  buffer_head* head = page_buffers(p);
  buffer_head* bh = head;
  int i = 0;
  do {
    if (fresh & (1u << i)) {
      zero_page_range(p, i * blocksize, (i + 1) * blocksize);
      bh->b_bdev = bdev;
      bh->b_blocknr = blocknrs[i];
      set_buffer_mapped(bh);
      set_buffer_uptodate(bh);
      mark_buffer_dirty(bh);
    }
    i++;
    bh = bh->b_this_page;
  } while (bh != head);
}

}  // namespace

int nobh_prepare_write(page* p, unsigned from, unsigned to, get_block_t* get_block) {
  inode* ino = p->mapping->host;
  unsigned blocksize = blocksize_of(ino);
  if (PageMappedToDisk(p)) return 0;
  buffer_head* read_bh[kMaxBufPerPage];
  int nr_reads = 0;
  bool dirtied = false, fully_mapped = true;
  u32 fresh = 0;
  u32 blocknrs[kMaxBufPerPage] = {};
  block_device* bdev = nullptr;
  u32 block = first_block(p, ino);
  int ret = 0;
  int i = 0;
  for (unsigned block_start = 0; block_start < PAGE_SIZE; block_start += blocksize, block++, i++) {
    unsigned block_end = block_start + blocksize;
    buffer_head map_bh;
    memset(&map_bh, 0, sizeof map_bh);
    map_bh.b_page = p;
    int create = block_start < to;
    ret = get_block(ino, block, &map_bh, create);
    if (ret) goto failed;
    if (!buffer_mapped(&map_bh)) fully_mapped = false;
    if (buffer_new(&map_bh)) {
      unmap_underlying_metadata(map_bh.b_bdev, map_bh.b_blocknr);
      fresh |= 1u << i;
      blocknrs[i] = map_bh.b_blocknr;
      bdev = map_bh.b_bdev;
    }
    if (PageUptodate(p)) continue;
    if (buffer_new(&map_bh) || !buffer_mapped(&map_bh)) {
      if (block_start < from) {
        zero_page_range(p, block_start, from < block_end ? from : block_end);
        dirtied = true;
      }
      if (block_end > to) {
        zero_page_range(p, to > block_start ? to : block_start, block_end);
        dirtied = true;
      }
      continue;
    }
    if (buffer_uptodate(&map_bh)) continue;
    if (block_start < from || block_end > to) {
      buffer_head* bh = alloc_buffer_head(0x50);
      if (!bh) {
        ret = -ENOMEM;
        goto failed;
      }
      bh->b_state = map_bh.b_state;
      atomic_set(&bh->b_count, 0);
      bh->b_this_page = nullptr;
      bh->b_page = p;
      bh->b_blocknr = map_bh.b_blocknr;
      bh->b_size = blocksize;
      bh->b_data = reinterpret_cast<char*>(block_start);
      bh->b_bdev = map_bh.b_bdev;
      bh->b_private = nullptr;
      read_bh[nr_reads++] = bh;
    }
  }
  if (nr_reads) {
    for (i = 0; i < nr_reads; i++) {
      buffer_head* bh = read_bh[i];
      lock_buffer(bh);
      bh->b_end_io = end_buffer_read_nobh;
      submit_bh(READ, bh);
    }
    for (i = 0; i < nr_reads; i++) {
      buffer_head* bh = read_bh[i];
      wait_on_buffer(bh);
      if (!buffer_uptodate(bh)) ret = -EIO;
      free_buffer_head(bh);
      read_bh[i] = nullptr;
    }
    if (ret) goto failed;
  }
  if (fully_mapped) SetPageMappedToDisk(p);
  SetPageUptodate(p);
  if (dirtied) set_page_dirty(p);
  return 0;

failed:
  for (i = 0; i < nr_reads; i++)
    if (read_bh[i]) free_buffer_head(read_bh[i]);
  // The page stays not up to date: its old blocks are read again by the next reader.
  settle_fresh_blocks(p, ino, fresh, blocknrs, bdev);
  return ret;
}
EXPORT_SYMBOL(nobh_prepare_write);

int nobh_commit_write(file*, page* p, unsigned, unsigned to) {
  inode* ino = p->mapping->host;
  set_page_dirty(p);
  grow_size(ino, p, to);
  return 0;
}
EXPORT_SYMBOL(nobh_commit_write);

int nobh_truncate_page(address_space* mapping, loff_t from) {
  inode* ino = mapping->host;
  unsigned blocksize = blocksize_of(ino);
  unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
  if (!(offset & (blocksize - 1))) return 0;
  unsigned length = blocksize - (offset & (blocksize - 1));
  page* p = grab_cache_page(mapping, (u32)(from >> PAGE_SHIFT));
  if (!p) return -ENOMEM;
  int ret = mapping->a_ops->prepare_write(nullptr, p, offset, offset + length);
  if (!ret) {
    zero_page_range(p, offset, PAGE_SIZE);
    set_page_dirty(p);
  }
  unlock_page(p);
  page_cache_release(p);
  return ret;
}
EXPORT_SYMBOL(nobh_truncate_page);

// ---- truncation and mapping ----

int block_truncate_page(address_space* mapping, loff_t from, get_block_t* get_block) {
  inode* ino = mapping->host;
  unsigned blocksize = blocksize_of(ino);
  unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
  unsigned length = offset & (blocksize - 1);
  if (!length) return 0;
  length = blocksize - length;
  u32 iblock = (u32)(from >> PAGE_SHIFT) << (PAGE_SHIFT - ino->i_blkbits);
  page* p = grab_cache_page(mapping, (u32)(from >> PAGE_SHIFT));
  if (!p) return -ENOMEM;
  int err = 0;
  attach_buffers_if_missing(p, ino, 0);
  if (!page_has_buffers(p)) QV_BUG(kModule, __LINE__);
  buffer_head* bh = page_buffers(p);
  for (unsigned pos = blocksize; offset >= pos; pos += blocksize) {
    bh = bh->b_this_page;
    iblock++;
  }
  if (!buffer_mapped(bh)) {
    err = get_block(ino, iblock, bh, 0);
    if (err || !buffer_mapped(bh)) goto unlock;  // an error, or a hole: nothing to zero
  }
  if (PageUptodate(p)) set_buffer_uptodate(bh);
  if (!buffer_uptodate(bh) && !buffer_delay(bh)) {
    ll_rw_block(READ, 1, &bh);
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) {
      err = -EIO;
      goto unlock;
    }
  }
  zero_page_range(p, offset, offset + length);
  mark_buffer_dirty(bh);
unlock:
  unlock_page(p);
  page_cache_release(p);
  return err;
}
EXPORT_SYMBOL(block_truncate_page);

u32 generic_block_bmap(address_space* mapping, u32 block, get_block_t* get_block) {
  buffer_head tmp;
  memset(&tmp, 0, sizeof tmp);
  get_block(mapping->host, block, &tmp, 0);
  return tmp.b_blocknr;
}
EXPORT_SYMBOL(generic_block_bmap);

int block_sync_page(page* p) {
  __sync_synchronize();
  address_space* mapping = p->mapping;
  if (mapping && mapping->backing_dev_info && mapping->backing_dev_info->unplug_io_fn)
    mapping->backing_dev_info->unplug_io_fn(mapping->backing_dev_info);
  return 0;
}
EXPORT_SYMBOL(block_sync_page);

}  // namespace tavro
