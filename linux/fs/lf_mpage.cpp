// Multi-page I/O: pages whose blocks follow each other on the device are read and written in
// bios that span several pages; any page that is not that simple goes through the per-buffer
// routines. mpage_writepages is also the write-back loop over a mapping's dirty pages.
//
// A write bio that fails marks the mapping's I/O error as well as each page's error bit, so
// that an fsync after a failed background pass reports it as the per-buffer path does.
#include "asm/errno.h"
#include "asm/page.h"
#include "linux/backing-dev.h"
#include "linux/bio.h"
#include "linux/blkdev.h"
#include "linux/buffer_head.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/mpage.h"
#include "linux/pagemap.h"
#include "linux/pagevec.h"
#include "linux/sched.h"
#include "linux/string.h"
#include "linux/writeback.h"

namespace tavro {

namespace {

// Pages are gathered into one growing bio that is handed from call to call: a page routine takes
// the bio so far and returns the one to go on with, or null once it has been sent.
// last_block_in_bio travels beside it and tells whether the next page continues the run on the
// device. A page that breaks the run sends the pending bio first, and the outer loops send
// whatever is left at their end. From then on the completion handlers own the bio and settle each
// page's flags.
constexpr const char* kModule = "lf_mpage";
// One slot per block of a page in the blocks arrays below, so PAGE_SIZE >> i_blkbits must not
// exceed it; 4096-byte pages of 512-byte blocks just fit.
constexpr int kMaxBufPerPage = 8;

int mpage_end_io_read(bio* b, unsigned int, int) {
  // Bytes still outstanding mean a partial completion; the pages are settled once, when the count
  // reaches zero.
  if (b->bi_size) return 1;
  bool uptodate = bio_flagged(b, BIO_UPTODATE);
  for (int i = b->bi_vcnt - 1; i >= 0; i--) {
    page* p = b->bi_io_vec[i].bv_page;
    if (uptodate) {
      SetPageUptodate(p);
    } else {
      ClearPageUptodate(p);
      SetPageError(p);
    }
    // The state bits are set before the unlock, because a reader sleeping on the page lock tests
    // them as soon as it wakes.
    unlock_page(p);
  }
  bio_put(b);
  return 0;
}

int mpage_end_io_write(bio* b, unsigned int, int) {
  if (b->bi_size) return 1;
  bool uptodate = bio_flagged(b, BIO_UPTODATE);
  for (int i = b->bi_vcnt - 1; i >= 0; i--) {
    page* p = b->bi_io_vec[i].bv_page;
    if (!uptodate) {
      SetPageError(p);
      // The mapping is tested because a page may have lost it by the time the write completes.
      // Both error marks come before end_page_writeback, so whoever waits for the write finds
      // them.
      if (p->mapping) set_bit(AS_EIO, &p->mapping->flags);
    }
    end_page_writeback(p);
  }
  bio_put(b);
  return 0;
}

// The null result lets callers write b = mpage_bio_submit(...) and so drop a bio that its
// completion may already have freed.
bio* mpage_bio_submit(int rw, bio* b) {
  b->bi_end_io = rw == WRITE ? mpage_end_io_write : mpage_end_io_read;
  submit_bio(rw, b);
  return nullptr;
}

bio* mpage_alloc(block_device* bdev, u32 first_sector, int nr_vecs, int gfp) {
  bio* b = bio_alloc(gfp, nr_vecs);
  // A task in memory reclaim settles for a smaller bio: a request for 16 vectors tries 8, 4, 2 and
  // 1 before giving up. A short bio only fills sooner; a null one sends the page down the
  // per-buffer path.
  if (!b && (current->flags & PF_MEMALLOC)) {
    while (!b && (nr_vecs /= 2)) b = bio_alloc(gfp, nr_vecs);
  }
  if (b) {
    b->bi_bdev = bdev;
    b->bi_sector = first_sector;
  }
  return b;
}

// A block the bio path found already read: the page takes it into its buffers.
void map_buffer_to_page(page* p, buffer_head* bh, int page_block) {
  inode* ino = p->mapping->host;
  if (!page_has_buffers(p)) {
    // A page of one block needs no buffer to know it is up to date.
    if (ino->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
      // The caller's confused path sees this bit and merely unlocks the page, so no read is
      // issued.
      SetPageUptodate(p);
      return;
    }
    create_empty_buffers(p, 1u << ino->i_blkbits, 0);
  }
  buffer_head* page_bh = page_buffers(p);
  for (int i = 0; i < page_block; i++) page_bh = page_bh->b_this_page;
  // The copied state carries the up-to-date bit, so the per-buffer read that follows need not
  // fetch this block again.
  page_bh->b_state = bh->b_state;
  page_bh->b_bdev = bh->b_bdev;
  page_bh->b_blocknr = bh->b_blocknr;
}

// Expects p locked; the unlock comes from the bio's completion, the per-buffer read or this
// routine itself. nr_pages only sizes a new bio for the pages still to come.
bio* do_mpage_readpage(bio* b, page* p, unsigned nr_pages, u32* last_block_in_bio, get_block_t* get_block) {
  inode* ino = p->mapping->host;
  const unsigned blkbits = ino->i_blkbits;
  const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
  const unsigned blocksize = 1u << blkbits;
  u32 blocks[kMaxBufPerPage];
  unsigned first_hole = blocks_per_page;
  block_device* bdev = nullptr;
  bool fully_mapped = true;
  buffer_head bh;
  unsigned page_block = 0;
  unsigned length;
  if (page_has_buffers(p)) goto confused;
  {
    u32 block_in_file = p->index << (PAGE_SHIFT - blkbits);
    // Rounded up, so it is the first block past the end of the file: a size of 5000 with 1024-byte
    // blocks gives 5, and blocks 0 to 4 are looked up. Later ones skip get_block and count as
    // holes.
    u32 last_block = (u32)((ino->i_size + blocksize - 1) >> blkbits);
    for (; page_block < blocks_per_page; page_block++, block_in_file++) {
      // Cleared for each block, so that one past the end of the file stays unmapped. After the
      // loop bh still describes the page's last block, which the boundary test below relies on.
      memset(&bh, 0, sizeof bh);
      bh.b_page = p;
      if (block_in_file < last_block && get_block(ino, block_in_file, &bh, 0)) goto confused;
      if (!buffer_mapped(&bh)) {
        fully_mapped = false;
        if (first_hole == blocks_per_page) first_hole = page_block;
        continue;
      }
      if (buffer_uptodate(&bh)) {
        map_buffer_to_page(p, &bh, page_block);
        goto confused;
      }
      if (first_hole != blocks_per_page) goto confused;  // a block after a hole
      if (page_block && blocks[page_block - 1] != bh.b_blocknr - 1) goto confused;  // a gap
      blocks[page_block] = bh.b_blocknr;
      bdev = bh.b_bdev;
    }
  }
  if (first_hole != blocks_per_page) {
    // Only the mapped head is read, so the tail is zeroed here. In the 5000-byte file above with
    // 4096-byte pages, page 1 has first_hole 1: 1024 bytes are read and 3072 cleared.
    memset(static_cast<char*>(page_address(p)) + (first_hole << blkbits), 0, PAGE_SIZE - (first_hole << blkbits));
    // A page that is all hole needs no I/O. The pending bio is returned untouched, so the page
    // after it may still join the run.
    if (first_hole == 0) {
      SetPageUptodate(p);
      unlock_page(p);
      return b;
    }
  } else if (fully_mapped) {
    SetPageMappedToDisk(p);
  }
  // A bio covers one contiguous stretch of the device, so this page may join only if its first
  // block directly follows the last one added.
  if (b && *last_block_in_bio != blocks[0] - 1) b = mpage_bio_submit(READ, b);
  length = first_hole << blkbits;
  for (;;) {
    if (!b) {
      b = mpage_alloc(bdev, blocks[0] << (blkbits - 9), (int)nr_pages, 0xd0);
      if (!b) goto confused;
    }
    // A full bio refuses the page; it is sent, and the next turn starts a new one at this page's
    // first block.
    if (bio_add_page(b, p, length, 0) >= (int)length) break;
    b = mpage_bio_submit(READ, b);
  }
  // A boundary block's successor is metadata to read first; a hole ends the run.
  if (buffer_boundary(&bh) || first_hole != blocks_per_page)
    b = mpage_bio_submit(READ, b);
  else
    *last_block_in_bio = blocks[blocks_per_page - 1];
  return b;

confused:
  if (b) b = mpage_bio_submit(READ, b);
  if (!PageUptodate(p))
    block_read_full_page(p, get_block);
  else
    unlock_page(p);
  return b;
}

void note_write_error(address_space* mapping, int err) {
  set_bit(err == -ENOSPC ? AS_ENOSPC : AS_EIO, &mapping->flags);
}

// Takes p locked with its dirty bit already cleared by the caller, and gives it up to the bio or
// to writepage. *ret is written only on the confused path; a bio's own failure shows up later, in
// mpage_end_io_write.
bio* mpage_writepage(bio* b, page* p, get_block_t* get_block, u32* last_block_in_bio, int* ret,
                     writeback_control* wbc) {
  address_space* mapping = p->mapping;
  inode* ino = mapping->host;
  const unsigned blkbits = ino->i_blkbits;
  const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
  const unsigned blocksize = 1u << blkbits;
  u32 blocks[kMaxBufPerPage];
  unsigned first_unmapped = blocks_per_page;
  block_device* bdev = nullptr;
  bool boundary = false;
  u32 boundary_block = 0;
  block_device* boundary_bdev = nullptr;
  unsigned page_block = 0;
  u32 end_index;
  unsigned length;
  if (page_has_buffers(p)) {
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    do {
      if (buffer_locked(bh)) QV_BUG(kModule, __LINE__);
      if (!buffer_mapped(bh)) {
        // A dirty buffer without a block still needs one allocated, which is left to the mapping's
        // writepage.
        if (buffer_dirty(bh)) goto confused;
        if (first_unmapped == blocks_per_page) first_unmapped = page_block;
        // In a do-while this jumps to the condition, which steps bh on. page_block is not raised,
        // so it counts mapped blocks alone.
        continue;
      }
      if (first_unmapped != blocks_per_page) goto confused;  // mapped after unmapped
      // The bio writes the mapped run as a whole, so a clean buffer would be written needlessly
      // and one not up to date would put stale memory on the device.
      if (!buffer_dirty(bh) || !buffer_uptodate(bh)) goto confused;
      if (page_block && blocks[page_block - 1] != bh->b_blocknr - 1) goto confused;
      blocks[page_block++] = bh->b_blocknr;
      boundary = buffer_boundary(bh);
      if (boundary) {
        boundary_block = bh->b_blocknr;
        boundary_bdev = bh->b_bdev;
      }
      bdev = bh->b_bdev;
    } while ((bh = bh->b_this_page) != head);
    if (first_unmapped == 0) goto confused;  // nothing mapped at all
    if (first_unmapped == blocks_per_page) first_unmapped = page_block;
  } else {
    if (!PageUptodate(p)) QV_BUG(kModule, __LINE__);
    u32 block_in_file = p->index << (PAGE_SHIFT - blkbits);
    // The last block inside the file, inclusive here: a size of 5000 with 1024-byte blocks gives
    // 4, and the loop stops after mapping it.
    u32 last_block = (u32)((ino->i_size - 1) >> blkbits);
    for (; page_block < blocks_per_page;) {
      buffer_head map_bh;
      memset(&map_bh, 0, sizeof map_bh);
      map_bh.b_page = p;
      if (get_block(ino, block_in_file, &map_bh, 1)) goto confused;
      // A block just allocated may still have an old dirty buffer in the device's cache, whose
      // later write would land on top of this data.
      if (buffer_new(&map_bh)) unmap_underlying_metadata(map_bh.b_bdev, map_bh.b_blocknr);
      if (buffer_boundary(&map_bh)) {
        boundary_block = map_bh.b_blocknr;
        boundary_bdev = map_bh.b_bdev;
      }
      if (page_block && blocks[page_block - 1] != map_bh.b_blocknr - 1) goto confused;
      blocks[page_block++] = map_bh.b_blocknr;
      boundary = buffer_boundary(&map_bh);
      bdev = map_bh.b_bdev;
      if (block_in_file == last_block) break;
      block_in_file++;
    }
    if (!page_block) QV_BUG(kModule, __LINE__);
    first_unmapped = page_block;
  }
  end_index = (u32)(ino->i_size >> PAGE_SHIFT);
  // The page holding the end of the file has its tail zeroed, since a memory mapping can leave
  // bytes there. With 4096-byte pages, size 5000 gives end_index 1 and offset 904, so 3192 bytes
  // are cleared. Pages wholly past the end go to writepage.
  if (p->index >= end_index) {
    unsigned offset = (unsigned)(ino->i_size & (PAGE_SIZE - 1));
    if (p->index > end_index || !offset) goto confused;
    memset(static_cast<char*>(page_address(p)) + offset, 0, PAGE_SIZE - offset);
  }
  if (b && *last_block_in_bio != blocks[0] - 1) b = mpage_bio_submit(WRITE, b);
  length = first_unmapped << blkbits;
  for (;;) {
    if (!b) {
      b = mpage_alloc(bdev, blocks[0] << (blkbits - 9), bio_get_nr_vecs(bdev), 0x70);
      if (!b) goto confused;
    }
    if (bio_add_page(b, p, length, 0) >= (int)length) break;
    b = mpage_bio_submit(WRITE, b);
  }
  // The buffers stay dirty until the bio has accepted the page; cleared earlier, a jump to
  // confused would leave writepage nothing to write.
  if (page_has_buffers(p)) {
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    for (unsigned i = 0; i < first_unmapped; i++, bh = bh->b_this_page) clear_buffer_dirty(bh);
    if (buffer_heads_over_limit) try_to_free_buffers(p);
  }
  if (PageWriteback(p)) QV_BUG(kModule, __LINE__);
  // The error flag tells of this write alone (as the per-buffer write-back has it).
  ClearPageError(p);
  // Set while the page is still locked, so nobody finds it neither dirty nor under write-back, and
  // before the bio is sent, because completion clears it.
  test_set_page_writeback(p);
  unlock_page(p);
  // A partly mapped page or a boundary ends the run. The metadata block behind the boundary is
  // then started right after the data it follows on the device.
  if (boundary || first_unmapped != blocks_per_page) {
    b = mpage_bio_submit(WRITE, b);
    if (boundary_block) write_boundary_block(boundary_bdev, boundary_block, blocksize);
  } else {
    *last_block_in_bio = blocks[blocks_per_page - 1];
  }
  return b;

confused:
  if (b) b = mpage_bio_submit(WRITE, b);
  *ret = mapping->a_ops->writepage(p, wbc);
  if (*ret) note_write_error(mapping, *ret);
  return b;
}

}  // namespace

// Pages are taken from the tail of the list, so they merge well only if the lowest index stands
// last. nr_pages must equal the list's length. Read errors appear in the page flags, not in the
// result.
int mpage_readpages(address_space* mapping, list_head* pages, unsigned nr_pages, get_block_t* get_block) {
  bio* b = nullptr;
  u32 last_block_in_bio = 0;
  pagevec lru_pvec;
  pagevec_init(&lru_pvec, 0);
  for (unsigned page_idx = 0; page_idx < nr_pages; page_idx++) {
    page* p = list_entry(pages->prev, page, lru);
    list_del(&p->lru);
    if (!add_to_page_cache(p, mapping, p->index, 0xd0)) {
      b = do_mpage_readpage(b, p, nr_pages - page_idx, &last_block_in_bio, get_block);
      // pagevec_add returns the room left; zero means the vector is full and must be drained to
      // the LRU before the next page.
      if (!pagevec_add(&lru_pvec, p)) __pagevec_lru_add(&lru_pvec);
    } else {
      page_cache_release(p);
    }
  }
  if (!list_empty(pages)) QV_BUG(kModule, __LINE__);
  if (b) mpage_bio_submit(READ, b);
  if (pagevec_count(&lru_pvec)) __pagevec_lru_add(&lru_pvec);
  return 0;
}
EXPORT_SYMBOL(mpage_readpages);

int mpage_readpage(page* p, get_block_t* get_block) {
  u32 last_block_in_bio = 0;
  bio* b = do_mpage_readpage(nullptr, p, 1, &last_block_in_bio, get_block);
  if (b) mpage_bio_submit(READ, b);
  return 0;
}
EXPORT_SYMBOL(mpage_readpage);

int mpage_writepages(address_space* mapping, writeback_control* wbc, get_block_t* get_block) {
  backing_dev_info* bdi = mapping->backing_dev_info;
  if (wbc->nonblocking && bdi_write_congested(bdi)) {
    wbc->encountered_congestion = 1;
    return 0;
  }
  int (*writepage)(page*, writeback_control*) = get_block ? nullptr : mapping->a_ops->writepage;
  bio* b = nullptr;
  u32 last_block_in_bio = 0;
  int ret = 0;
  bool done = false;
  // A pass from writeback_index that reaches the end of the file with budget left goes on
  // from the start up to where it began: a writer throttled near the end of its file must get
  // its chunk written, or it sleeps out a congestion wait that nothing ends early.
  u32 start = wbc->sync_mode == WB_SYNC_NONE ? mapping->writeback_index : 0;
  // An end of ~0 also marks the first pass. Starting at 100, the walk goes from 100 to the end of
  // the file, then from 0 to 99 with end set to 100.
  u32 index = start, end = ~0u;
  pagevec pvec;
  pagevec_init(&pvec, 0);
  for (;;) {
    while (!done && pagevec_lookup_tag(&pvec, mapping, &index, PAGECACHE_TAG_DIRTY, PAGEVEC_SIZE)) {
      for (u32 i = 0; i < pagevec_count(&pvec); i++) {
        page* p = pvec.pages[i];
        if (p->index >= end) {
          done = true;
          index = end;
          break;
        }
        lock_page(p);
        // An integrity pass waits out a write already under way, as the page may have been dirtied
        // again since that write began.
        if (wbc->sync_mode != WB_SYNC_NONE) wait_on_page_bit(p, PG_writeback);
        // The lookup held no page lock, so everything is tested again under it: the page may have
        // been truncated, be in write-back, or have been cleaned by another task.
        if (p->mapping == mapping && !PageWriteback(p) && clear_page_dirty_for_io(p)) {
          if (writepage) {
            ret = writepage(p, wbc);
            if (ret) note_write_error(mapping, ret);
          } else {
            b = mpage_writepage(b, p, get_block, &last_block_in_bio, &ret, wbc);
          }
          if (ret || --wbc->nr_to_write <= 0) done = true;
          if (wbc->nonblocking && bdi_write_congested(bdi)) {
            wbc->encountered_congestion = 1;
            done = true;
          }
        } else {
          unlock_page(p);
        }
        if (done) {
          // The pages behind it in the vector stay dirty for the next pass.
          index = p->index + 1;
          break;
        }
      }
      __pagevec_release(&pvec);
      cond_resched();
    }
    if (done || start == 0 || end != ~0u) break;
    end = start;
    index = 0;
  }
  // The next background pass resumes here: one that stopped after page 57 stores 58.
  mapping->writeback_index = index;
  if (b) mpage_bio_submit(WRITE, b);
  return ret;
}
EXPORT_SYMBOL(mpage_writepages);

}  // namespace tavro
