// Direct I/O: data between a caller's buffer and the device past the page cache. The buffer's
// pages are pinned (a program's through the host's pinning service, a kernel caller's page-
// allocator memory by reference) and put into bios at the blocks get_blocks maps; holes read
// as zeros, a write into one stops short for the buffered path to finish. Synchronous requests
// wait for their bios here; asynchronous ones complete their kiocb from the last bio's end.
#include "asm/errno.h"
#include "asm/pgtable.h"
#include "asm/uaccess.h"
#include "linux/aio.h"
#include "linux/backing-dev.h"
#include "linux/bio.h"
#include "linux/blkdev.h"
#include "linux/buffer_head.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/rwsem.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/uio.h"
#include "os2/qvcurrent.h"
#include "os2/qvmemobj.h"

namespace tavro {

namespace {

// Carries out one transfer around a dio record that __blockdev_direct_IO allocates and
// direct_io_worker fills. do_direct_IO walks the request block by block, pairing pinned pages with
// mapped device blocks; submit_page_section joins neighbouring pieces, and dio_send_cur_page moves
// each finished fragment into the bio being built. Submitter and bio ends share the record through
// bio_lock, and bio_count decides who finishes: the submitter keeps a count of its own until
// everything is sent, so the request cannot complete early. Once that count is given up, an
// asynchronous record may already be freed.
constexpr const char* kModule = "lf_direct_io";
constexpr int kPinnedPages = 64;  // at most this many pages of the buffer pinned at once
constexpr int kReapEvery = 64;    // ended bios reaped before every 64th new one

}  // namespace

// The record comes from kmalloc uncleared, so a new field must be set in direct_io_worker or
// before its first use. A page passes through up to three holders, the pinned array, the current
// fragment and the bio, and the last two take references of their own.
struct dio {
  struct bio* bio;  // being built
  struct inode* inode;
  int rw;
  int needs_locking;  // i_alloc_sem held for reading, and i_sem for a read
  u32 blkbits;        // of the I/O block
  // A shift between the two block sizes: 4096-byte file-system blocks and 512-byte I/O blocks give
  // 12 - 9 = 3, eight I/O blocks to each; 0 when the sizes are equal.
  u32 blkfactor;      // i_blkbits - blkbits
  u32 start_zero_done;
  int pages_in_io;  // estimate of the pages still to add, sizes new bios
  u32 size;
  u32 block_in_file;  // in I/O blocks
  // I/O blocks left of the last mapping. The rest carries over to the next page or segment, and
  // get_blocks is asked again once it reaches 0.
  u32 blocks_available;
  u32 final_block_in_request;
  u32 first_block_in_page;
  int boundary;
  int reap_counter;
  get_blocks_t* get_blocks;
  dio_iodone_t* end_io;
  // One past the last device block in the bio, so a fragment that starts at any other block needs
  // a new bio.
  u32 final_block_in_bio;
  u32 next_block_for_io;
  buffer_head map_bh;  // the last get_blocks answer
  struct page* cur_page;
  u32 cur_page_offset;
  u32 cur_page_len;
  u32 cur_page_block;
  int curr_page;
  int total_pages;
  u32 curr_user_address;
  struct page* pages[kPinnedPages];
  // pages[head] up to but not including pages[tail] are pinned and not yet handed out; head equal
  // to tail calls for a refill.
  u32 head;
  u32 tail;
  int page_errors;
  // Completion fields: touched by bio ends only under bio_lock with interrupts disabled.
  spinlock_t bio_lock;
  int bio_count;  // bios not yet completed, plus the submitter's own
  // For a synchronous request this falls as soon as a bio ends, while bio_count falls only when
  // the bio has been processed.
  int bios_in_flight;
  struct bio* bio_list;  // ended, not yet reaped; linked through bi_private
  task_struct* waiter;
  kiocb* iocb;
  int is_async;
  int result;  // bytes transferred, or -EIO
} __packed;
// Packing leaves no gaps, so the offsets add up: pages at 152 plus 64 pointers of 4 bytes puts
// head at 408. A changed field moves all that follow it.
static_assert(sizeof(dio) == 452);
static_assert(__builtin_offsetof(dio, next_block_for_io) == 72);
static_assert(__builtin_offsetof(dio, map_bh) == 76);
static_assert(__builtin_offsetof(dio, cur_page) == 124);
static_assert(__builtin_offsetof(dio, pages) == 152);
static_assert(__builtin_offsetof(dio, head) == 408);
static_assert(__builtin_offsetof(dio, bio_lock) == 420);
static_assert(__builtin_offsetof(dio, iocb) == 440);
static_assert(__builtin_offsetof(dio, result) == 448);

namespace {

page* zero_page() { return virt_to_page(empty_zero_page); }

// A submitter about to sleep unplugs the queue first, or it could wait for requests the queue is
// still holding back.
void kick_device(dio* d) {
  backing_dev_info* bdi = d->inode->i_mapping->backing_dev_info;
  if (bdi && bdi->unplug_io_fn) bdi->unplug_io_fn(bdi);
}

// ---- the buffer's pages ----

// A kernel caller's buffer: page-allocator memory, each page held by a reference.
int reference_kernel_pages(u32 address, int n, page** pages) {
  for (int i = 0; i < n; i++) {
    page* p = virt_to_page(reinterpret_cast<void*>(address + (u32)i * PAGE_SIZE));
    // A failure leaves nothing held: the references already taken on earlier pages are dropped
    // before returning.
    if (!p) {
      while (i--) page_cache_release(pages[i]);
      return -EFAULT;
    }
    get_page(p);
    pages[i] = p;
  }
  return n;
}

// The record is packed, but its page array lies on a 4-byte boundary (asserted above).
page** pinned_array(dio* d) {
  return reinterpret_cast<page**>(reinterpret_cast<u8*>(d) + __builtin_offsetof(dio, pages));
}

int pin_pages(dio* d, int n) {
  // A read from the device writes into the buffer, so its pages must be writable; for a write they
  // need only be readable.
  const int write_memory = d->rw == READ;
  task_struct* me = current;
  if (QV_is_os2_caller(me)) return QV_pin_program_pages(d->curr_user_address, n, write_memory, pinned_array(d));
  if (current_thread_info()->addr_limit == KERNEL_DS)
    return reference_kernel_pages(d->curr_user_address, n, pinned_array(d));
  if (!me->mm) return -EFAULT;
  down_read(&me->mm->mmap_sem);
  int got = get_user_pages(me, me->mm, d->curr_user_address, n, write_memory, 0, pinned_array(d), nullptr);
  up_read(&me->mm->mmap_sem);
  // No page at all becomes an error, since dio_get_page treats a refill that succeeds without
  // pages as a bug.
  return got == 0 ? -EFAULT : got;
}

int dio_refill_pages(dio* d) {
  int n = d->total_pages - d->curr_page;
  if (n > kPinnedPages) n = kPinnedPages;
  int got = pin_pages(d, n);
  if (got < 0 && d->blocks_available && d->rw == WRITE) {
    // The blocks already mapped are written all the same, with zeros; the error comes once
    // they are used up.
    if (d->page_errors == 0) d->page_errors = got;
    d->pages[0] = zero_page();
    // The zero page is released like a pinned one, so it needs its own reference. curr_page and
    // curr_user_address stay as they are.
    get_page(d->pages[0]);
    d->head = 0;
    d->tail = 1;
    return 0;
  }
  if (got < 0) return got;
  d->curr_user_address += (u32)got * PAGE_SIZE;
  d->curr_page += got;
  d->head = 0;
  d->tail = (u32)got;
  return 0;
}

// The caller takes over the page's reference and must release it, on error paths too.
page* dio_get_page(dio* d) {
  if (d->head == d->tail) {
    int ret = dio_refill_pages(d);
    if (ret) return static_cast<page*>(ERR_PTR(ret));
    if (d->head == d->tail) {
      QV_BUG(kModule, __LINE__);
      return static_cast<page*>(ERR_PTR(-EFAULT));
    }
  }
  return d->pages[d->head++];
}

// Releases the pages that were pinned but never handed out, as when a segment stops early. With
// nothing left over it does nothing, so a second call is harmless.
void dio_cleanup(dio* d) {
  while (d->head < d->tail) page_cache_release(d->pages[d->head++]);
}

// ---- completion ----

void dio_complete(dio* d, loff_t offset, ssize_t bytes) {
  if (d->end_io && d->result) d->end_io(d->inode, offset, bytes, d->map_bh.b_private);
  if (d->needs_locking) up_read(&d->inode->i_alloc_sem);
}

// Gives up one count, either a bio's or the submitter's own. An asynchronous request that is down
// to its last count is completed here, and d may be gone on return.
void finished_one_bio(dio* d) {
  u32 flags;
  spin_lock_irqsave(&d->bio_lock, flags);
  // The lock is dropped before completing, because end_io and aio_complete are not to run under
  // it. A synchronous request just counts down, and its submitter does the completing.
  if (d->bio_count == 1 && d->is_async) {
    spin_unlock_irqrestore(&d->bio_lock, flags);
    ssize_t transferred = d->result;
    dio_complete(d, (loff_t)d->block_in_file << d->blkbits, transferred);
    if ((u32)d->result == d->size || d->rw == READ) {
      aio_complete(d->iocb, transferred, 0);
      kfree(d);
      return;
    }
    // A short write: its submitter waits to fall back to the buffered path.
    spin_lock_irqsave(&d->bio_lock, flags);
    d->bio_count--;
    if (d->waiter) wake_up_process(d->waiter);
    spin_unlock_irqrestore(&d->bio_lock, flags);
    return;
  }
  d->bio_count--;
  spin_unlock_irqrestore(&d->bio_lock, flags);
}

// Runs in the submitter's own context for a synchronous request, but from the bio's end for an
// asynchronous one. Calls finished_one_bio last, as d may be freed there.
int dio_bio_complete(dio* d, bio* b) {
  const bool uptodate = test_bit(BIO_UPTODATE, &b->bi_flags);
  if (!uptodate) d->result = -EIO;
  // set_page_dirty_lock may sleep, which a bio's end must not do, so an asynchronous read hands
  // its bio and pages to bio_check_pages_dirty; they must not be released again here.
  if (d->is_async && d->rw == READ) {
    bio_check_pages_dirty(b);
  } else {
    for (int i = 0; i < b->bi_vcnt; i++) {
      page* p = b->bi_io_vec[i].bv_page;
      if (d->rw == READ) set_page_dirty_lock(p);
      page_cache_release(p);
    }
    bio_put(b);
  }
  finished_one_bio(d);
  return uptodate ? 0 : -EIO;
}

int dio_bio_end_io(bio* b, unsigned int, int) {
  // Bytes are still outstanding, so this is only a partial completion; the bio is left alone until
  // the last one.
  if (b->bi_size) return 1;
  auto* d = static_cast<dio*>(b->bi_private);
  u32 flags;
  spin_lock_irqsave(&d->bio_lock, flags);
  // bi_private has just given up d and is free to serve as the list link. Processing waits for the
  // submitter, which may sleep.
  b->bi_private = d->bio_list;
  d->bio_list = b;
  d->bios_in_flight--;
  if (d->waiter && d->bios_in_flight == 0) wake_up_process(d->waiter);
  spin_unlock_irqrestore(&d->bio_lock, flags);
  return 0;
}

int dio_bio_end_aio(bio* b, unsigned int, int) {
  if (b->bi_size) return 1;
  dio_bio_complete(static_cast<dio*>(b->bi_private), b);
  return 0;
}

// Takes one ended bio off the list, sleeping until there is one. The end handler wakes the sleeper
// only when no bio is in flight, so one wakeup can leave several bios to reap.
bio* dio_await_one(dio* d) {
  u32 flags;
  spin_lock_irqsave(&d->bio_lock, flags);
  while (!d->bio_list) {
    // The state is set before the list is looked at again and the lock dropped, so a wakeup that
    // arrives before io_schedule is not lost.
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!d->bio_list) {
      d->waiter = current;
      spin_unlock_irqrestore(&d->bio_lock, flags);
      kick_device(d);
      io_schedule();
      spin_lock_irqsave(&d->bio_lock, flags);
      d->waiter = nullptr;
    }
    set_current_state(TASK_RUNNING);
  }
  bio* b = d->bio_list;
  d->bio_list = static_cast<bio*>(b->bi_private);
  spin_unlock_irqrestore(&d->bio_lock, flags);
  return b;
}

void dio_bio_submit(dio* d) {
  bio* b = d->bio;
  b->bi_private = d;
  u32 flags;
  spin_lock_irqsave(&d->bio_lock, flags);
  // Both counts go up before submit_bio, since the bio may end before that call returns.
  d->bio_count++;
  d->bios_in_flight++;
  spin_unlock_irqrestore(&d->bio_lock, flags);
  // Pages of an asynchronous read are dirtied now, in task context; bio_check_pages_dirty looks at
  // them again at the end.
  if (d->is_async && d->rw == READ) bio_set_pages_dirty(b);
  d->bio = nullptr;
  d->boundary = 0;
  submit_bio(d->rw, b);
}

// Reaps until bio_count is 0, so the submitter's own count must already have been given up. The
// first error is kept, but the remaining bios are still waited for.
int dio_await_completion(dio* d) {
  int ret = 0;
  if (d->bio) dio_bio_submit(d);
  while (d->bio_count) {
    int err = dio_bio_complete(d, dio_await_one(d));
    if (ret == 0) ret = err;
  }
  return ret;
}

// So that pinned pages do not pile up behind a long request.
int dio_bio_reap(dio* d) {
  int ret = 0;
  // Only synchronous bios are put on bio_list, so for an asynchronous request the loop finds
  // nothing and just resets the counter.
  if (d->reap_counter++ >= kReapEvery) {
    for (;;) {
      u32 flags;
      spin_lock_irqsave(&d->bio_lock, flags);
      bio* b = d->bio_list;
      if (b) d->bio_list = static_cast<bio*>(b->bi_private);
      spin_unlock_irqrestore(&d->bio_lock, flags);
      if (!b) break;
      int err = dio_bio_complete(d, b);
      if (ret == 0) ret = err;
    }
    d->reap_counter = 0;
  }
  return ret;
}

// ---- bios ----

int dio_new_bio(dio* d, u32 blocknr) {
  int ret = dio_bio_reap(d);
  if (ret) return ret;
  int nr = bio_get_nr_vecs(d->map_bh.b_bdev);
  if (d->pages_in_io < nr) nr = d->pages_in_io;
  if (nr <= 0) {
    QV_BUG(kModule, __LINE__);
    return -EIO;
  }
  bio* b = bio_alloc(GFP_KERNEL, nr);
  if (!b) return -ENOMEM;
  b->bi_bdev = d->map_bh.b_bdev;
  // Device blocks become 512-byte sectors: with blkbits 12, block 100 starts at sector 100 << 3 =
  // 800.
  b->bi_sector = blocknr << (d->blkbits - 9);
  b->bi_end_io = d->is_async ? dio_bio_end_aio : dio_bio_end_io;
  d->bio = b;
  d->boundary = 0;
  return 0;
}

// 0 when the whole fragment went into the bio, which then holds a reference on its page.
int dio_bio_add_page(dio* d) {
  if (bio_add_page(d->bio, d->cur_page, d->cur_page_len, d->cur_page_offset) != (int)d->cur_page_len)
    return 1;
  d->pages_in_io--;
  get_page(d->cur_page);
  // Eight 512-byte blocks from block 100 on, 4096 bytes, make this 108, the block at which the
  // next fragment can join.
  d->final_block_in_bio = d->cur_page_block + (d->cur_page_len >> d->blkbits);
  return 0;
}

int dio_send_cur_page(dio* d) {
  // A bio covers consecutive device blocks only, so a gap sends it off. So does a boundary mark
  // from get_blocks.
  if (d->bio && (d->final_block_in_bio != d->cur_page_block || d->boundary)) dio_bio_submit(d);
  if (!d->bio) {
    int ret = dio_new_bio(d, d->cur_page_block);
    if (ret) return ret;
  }
  // The bio is full: it is sent and the fragment tried once more in an empty one, where a refusal
  // counts as a bug.
  if (dio_bio_add_page(d)) {
    dio_bio_submit(d);
    int ret = dio_new_bio(d, d->cur_page_block);
    if (ret) return ret;
    if (dio_bio_add_page(d)) {
      QV_BUG(kModule, __LINE__);
      return -EIO;
    }
  }
  return 0;
}

void drop_cur_page(dio* d) {
  page_cache_release(d->cur_page);
  d->cur_page = nullptr;
}

// Adjacent pieces of one page grow one fragment before it goes into a bio.
int submit_page_section(dio* d, page* p, u32 offset, u32 len, u32 blocknr) {
  // Merging needs the same page, adjoining bytes and adjoining device blocks. Bytes 0 to 1023 at
  // block 40, with 512-byte blocks, are continued by offset 1024 at block 42.
  if (d->cur_page == p && d->cur_page_offset + d->cur_page_len == offset &&
      d->cur_page_block + (d->cur_page_len >> d->blkbits) == blocknr) {
    d->cur_page_len += len;
    if (!d->boundary) return 0;
    int ret = dio_send_cur_page(d);
    drop_cur_page(d);
    return ret;
  }
  if (d->cur_page) {
    int ret = dio_send_cur_page(d);
    drop_cur_page(d);
    if (ret) return ret;
  }
  // The fragment outlives do_direct_IO's use of the page, so it holds a reference until
  // drop_cur_page.
  get_page(p);
  d->cur_page = p;
  d->cur_page_offset = offset;
  d->cur_page_len = len;
  d->cur_page_block = blocknr;
  return 0;
}

// Zeros the part of a newly allocated file-system block before the request (or, with end,
// after it).
void dio_zero_block(dio* d, int end) {
  d->start_zero_done = 1;
  if (!d->blkfactor || !buffer_new(&d->map_bh)) return;
  const u32 per_fs_block = 1u << d->blkfactor;
  // With eight I/O blocks to a file-system block, a request starting at block 21 has 21 & 7 = 5
  // blocks to zero before it; one ending at 21 has 8 - 5 = 3 after it.
  u32 n = d->block_in_file & (per_fs_block - 1);
  if (!n) return;
  if (end) n = per_fs_block - n;
  if (submit_page_section(d, zero_page(), 0, n << d->blkbits, d->next_block_for_io)) return;
  d->next_block_for_io += n;
}

// ---- mapping and transfer ----

int get_more_blocks(dio* d) {
  if (d->page_errors) return d->page_errors;
  d->map_bh.b_state = 0;
  d->map_bh.b_size = 0;
  if (d->block_in_file >= d->final_block_in_request) {
    QV_BUG(kModule, __LINE__);
    return -EIO;
  }
  const u32 first = d->block_in_file >> d->blkfactor;
  const u32 left = d->final_block_in_request - d->block_in_file;
  // Rounded up to whole file-system blocks: 10 I/O blocks at a blkfactor of 3 ask for 2.
  u32 count = left >> d->blkfactor;
  if (left & ((1u << d->blkfactor) - 1)) count++;
  // Blocks are allocated only for a locked write at or past the end of the file. A hole inside it
  // stays unmapped, which do_direct_IO turns into -ENOTBLK.
  const int create = d->rw == WRITE && d->needs_locking &&
                     (loff_t)d->block_in_file >= (i_size_read(d->inode) >> d->blkbits);
  return d->get_blocks(d->inode, first, count, &d->map_bh, create);
}

// Forgets what the device's cache holds of freshly allocated blocks: their old contents must
// not be written back over the new.
void clean_new_blocks(dio* d) {
  const u32 n = d->map_bh.b_size >> d->inode->i_blkbits;
  for (u32 i = 0; i < n; i++) unmap_underlying_metadata(d->map_bh.b_bdev, d->map_bh.b_blocknr + i);
}

// Moves block_in_file towards final_block_in_request for one segment. Where it stops tells
// direct_io_worker how much was done, so it may advance only over blocks that were handed on or
// zeroed.
int do_direct_IO(dio* d) {
  const u32 blocks_per_page = PAGE_SIZE >> d->blkbits;
  u32 block_in_page = d->first_block_in_page;
  while (d->block_in_file < d->final_block_in_request) {
    page* p = dio_get_page(d);
    if (IS_ERR(p)) return (int)PTR_ERR(p);
    while (block_in_page < blocks_per_page) {
      const u32 offset_in_page = block_in_page << d->blkbits;
      if (d->blocks_available == 0) {
        int ret = get_more_blocks(d);
        if (ret) {
          page_cache_release(p);
          return ret;
        }
        if (buffer_mapped(&d->map_bh)) {
          d->blocks_available = d->map_bh.b_size >> d->blkbits;
          d->next_block_for_io = d->map_bh.b_blocknr << d->blkfactor;
          if (buffer_new(&d->map_bh)) clean_new_blocks(d);
          if (d->blkfactor) {
            const u32 before = d->block_in_file & ((1u << d->blkfactor) - 1);
            d->blocks_available -= before;
            // For a new mapping next_block_for_io stays at the start of the file-system block,
            // because dio_zero_block writes the leading zeros there and moves it on by the same
            // amount.
            if (!buffer_new(&d->map_bh)) d->next_block_for_io += before;
          }
        }
      }
      if (!buffer_mapped(&d->map_bh)) {
        if (d->rw == WRITE) {
          page_cache_release(p);
          return -ENOTBLK;
        }
        if ((loff_t)d->block_in_file >= (i_size_read(d->inode) >> d->blkbits)) {
          page_cache_release(p);
          return 0;
        }
        memset(static_cast<char*>(page_address(p)) + offset_in_page, 0, 1u << d->blkbits);
        d->block_in_file++;
        block_in_page++;
      } else {
        if (d->blkfactor && !d->start_zero_done) dio_zero_block(d, 0);
        u32 chunk = d->blocks_available;
        // The smallest of three limits wins. With 512-byte blocks, 16 mapped, page offset 1024 and
        // 4 left in the request, the page has room for 6 and the chunk is 4.
        if (chunk > (PAGE_SIZE - offset_in_page) >> d->blkbits) chunk = (PAGE_SIZE - offset_in_page) >> d->blkbits;
        if (chunk > d->final_block_in_request - d->block_in_file) chunk = d->final_block_in_request - d->block_in_file;
        if (chunk == 0) {
          QV_BUG(kModule, __LINE__);
          page_cache_release(p);
          return -EIO;
        }
        d->boundary = buffer_boundary(&d->map_bh);
        int ret = submit_page_section(d, p, offset_in_page, chunk << d->blkbits, d->next_block_for_io);
        if (ret) {
          page_cache_release(p);
          return ret;
        }
        d->next_block_for_io += chunk;
        d->block_in_file += chunk;
        block_in_page += chunk;
        d->blocks_available -= chunk;
      }
      if (d->block_in_file > d->final_block_in_request) {
        QV_BUG(kModule, __LINE__);
        page_cache_release(p);
        return -EIO;
      }
      if (d->block_in_file == d->final_block_in_request) break;
    }
    page_cache_release(p);
    // Only the first page of a segment can start part way in.
    block_in_page = 0;
  }
  return 0;
}

ssize_t direct_io_worker(int rw, kiocb* iocb, inode* inode, const iovec* iov, loff_t offset,
                         unsigned long nr_segs, u32 blkbits, get_blocks_t* get_blocks, dio_iodone_t* end_io,
                         dio* d) {
  d->bio = nullptr;
  d->inode = inode;
  d->rw = rw;
  d->blkbits = blkbits;
  d->blkfactor = inode->i_blkbits - blkbits;
  d->start_zero_done = 0;
  d->size = 0;
  d->block_in_file = (u32)(offset >> blkbits);
  d->blocks_available = 0;
  d->cur_page = nullptr;
  d->boundary = 0;
  d->reap_counter = 0;
  d->get_blocks = get_blocks;
  d->end_io = end_io;
  d->map_bh.b_private = nullptr;
  d->final_block_in_bio = ~0u;
  d->next_block_for_io = ~0u;
  d->page_errors = 0;
  d->result = 0;
  d->iocb = iocb;
  spin_lock_init(&d->bio_lock);
  // The submitter's own count, which keeps early bio ends from completing the request while more
  // bios are being built.
  d->bio_count = 1;
  d->bios_in_flight = 0;
  d->bio_list = nullptr;
  d->waiter = nullptr;
  d->pages_in_io = 0;
  // Counts blocks rather than pages, with two spare per segment, so it tends to be generous:
  // 16,384 bytes in 4096-byte blocks give 4 + 2 = 6.
  for (unsigned long seg = 0; seg < nr_segs; seg++) d->pages_in_io += (int)(iov[seg].iov_len >> blkbits) + 2;

  int ret = 0;
  for (unsigned long seg = 0; seg < nr_segs; seg++) {
    const u32 address = reinterpret_cast<u32>(iov[seg].iov_base);
    const u32 length = (u32)iov[seg].iov_len;
    d->size += length;
    d->first_block_in_page = (address & (PAGE_SIZE - 1)) >> blkbits;
    d->final_block_in_request = d->block_in_file + (length >> blkbits);
    d->head = d->tail = 0;
    d->curr_page = 0;
    d->total_pages = 0;
    long left = length;
    if (address & (PAGE_SIZE - 1)) {
      d->total_pages++;
      // The first page may hold only part of the data: 8192 bytes from page offset 512 leave 8192
      // - 3584 = 4608 bytes, two more pages, three in all.
      left -= PAGE_SIZE - (address & (PAGE_SIZE - 1));
    }
    if (left > 0) d->total_pages += (int)((left + PAGE_SIZE - 1) / PAGE_SIZE);
    d->curr_user_address = address;
    ret = do_direct_IO(d);
    // Counts only what was reached: 16,384 bytes in 4096-byte blocks that stopped one block short
    // add 12,288.
    d->result += (int)(length - ((d->final_block_in_request - d->block_in_file) << blkbits));
    if (ret) {
      dio_cleanup(d);
      break;
    }
  }
  // A write that met a hole is not an error; the short count tells the caller where to go on.
  if (ret == -ENOTBLK && rw == WRITE) ret = 0;
  dio_zero_block(d, 1);
  if (d->cur_page) {
    int err = dio_send_cur_page(d);
    if (ret == 0) ret = err;
    drop_cur_page(d);
  }
  if (d->bio) dio_bio_submit(d);
  dio_cleanup(d);
  // All blocks have been looked up by now, which is what a read needed i_sem for; i_alloc_sem
  // stays held until dio_complete.
  if (rw == READ && d->needs_locking) up(&inode->i_sem);

  if (d->is_async) {
    // Worked out before finished_one_bio, after which d can be read only if this is true. The
    // waiter is set early too, so that the last completion finds it.
    const bool must_wait = (u32)d->result < d->size && rw == WRITE;
    if (must_wait) d->waiter = current;
    if (ret == 0) {
      ret = d->result;
    } else if (ret < 0 && rw == READ) {
      // The last completion answers the kiocb with the error; answering it here too would
      // complete the request twice.
      d->result = ret;
      ret = -EIOCBQUEUED;
    }
    backing_dev_info* bdi = inode->i_mapping->backing_dev_info;
    finished_one_bio(d);  // may complete the request and free d, unless it must wait
    if (bdi && bdi->unplug_io_fn) bdi->unplug_io_fn(bdi);
    if (must_wait) {
      u32 flags;
      spin_lock_irqsave(&d->bio_lock, flags);
      // The pages must be done with before the caller repeats the rest through the page cache. The
      // state is set before each look at bio_count, so no wakeup is missed.
      set_current_state(TASK_UNINTERRUPTIBLE);
      while (d->bio_count) {
        spin_unlock_irqrestore(&d->bio_lock, flags);
        io_schedule();
        spin_lock_irqsave(&d->bio_lock, flags);
        set_current_state(TASK_UNINTERRUPTIBLE);
      }
      spin_unlock_irqrestore(&d->bio_lock, flags);
      set_current_state(TASK_RUNNING);
      kfree(d);
    }
    return ret;
  }

  finished_one_bio(d);
  int err = dio_await_completion(d);
  if (ret == 0) ret = err;
  // A pinning failure that zeros stood in for is reported here if nothing else went wrong.
  if (ret == 0) ret = d->page_errors;
  ssize_t transferred = ret == 0 ? d->result : ret;
  if (rw == READ && transferred > 0) {
    const loff_t isize = i_size_read(inode);
    // Whole blocks were read, so the count is cut at the end of the file: 4096 bytes from offset
    // 4096 in a 6000-byte file count as 1904.
    if (offset + transferred > isize) transferred = offset < isize ? (ssize_t)(isize - offset) : 0;
  }
  dio_complete(d, offset, transferred);
  // An asynchronous caller's extending write was carried out synchronously, so its kiocb is
  // answered here.
  if (!is_sync_kiocb(iocb) && rw == WRITE && transferred >= 0 && (u32)d->result == d->size)
    aio_complete(iocb, transferred, 0);
  kfree(d);
  return transferred;
}

}  // namespace

ssize_t __blockdev_direct_IO(int rw, kiocb* iocb, inode* inode, block_device* bdev, const iovec* iov,
                             loff_t offset, unsigned long nr_segs, get_blocks_t* get_blocks,
                             dio_iodone_t* end_io, int needs_special_locking) {
  u32 blkbits = inode->i_blkbits;
  u32 bdev_blkbits = 0;
  if (bdev) bdev_blkbits = (u32)(__builtin_ctz((u32)bdev_hardsect_size(bdev)));
  // Misaligned for the file system's blocks: the device's sectors may still do.
  auto misaligned = [&](u64 value) {
    // Once a value fails, blkbits stays at the sector size for later values and for the worker. At
    // 12 bits 4608 is misaligned, but at 9 it passes. Without a device there is no second try.
    if (!(value & ((1u << blkbits) - 1))) return false;
    if (bdev) blkbits = bdev_blkbits;
    return (value & ((1u << blkbits) - 1)) != 0;
  };
  if (misaligned((u64)offset)) return -EINVAL;
  loff_t end = offset;
  for (unsigned long seg = 0; seg < nr_segs; seg++) {
    end += (loff_t)iov[seg].iov_len;
    if (misaligned(reinterpret_cast<u32>(iov[seg].iov_base)) || misaligned(iov[seg].iov_len)) return -EINVAL;
  }
  auto* d = static_cast<dio*>(kmalloc(sizeof(dio), GFP_KERNEL));
  if (!d) return -ENOMEM;
  d->needs_locking = S_ISREG(inode->i_mode) && needs_special_locking;
  if (d->needs_locking) {
    if (rw == READ) {
      down(&inode->i_sem);
      // Dirty cached pages are written out first, or the read would fetch older data from the
      // device.
      int ret = filemap_write_and_wait(inode->i_mapping);
      if (ret) {
        up(&inode->i_sem);
        kfree(d);
        return ret;
      }
    }
    down_read(&inode->i_alloc_sem);
  }
  // A write past the end of the file is waited for even for an asynchronous caller.
  d->is_async = !is_sync_kiocb(iocb) && !(rw == WRITE && end > i_size_read(inode));
  return direct_io_worker(rw, iocb, inode, iov, offset, nr_segs, blkbits, get_blocks, end_io, d);
}
EXPORT_SYMBOL(__blockdev_direct_IO);

}  // namespace tavro
