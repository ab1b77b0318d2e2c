// Buffer heads and the buffer cache: the record's slab and its count against the limit, rings
// of buffers on pages, buffer locks and the hashed queues their waiters sleep on, the per-CPU
// cache of recent lookups, device blocks found, made and read, and the buffers of a page freed
// or invalidated.
//
// __getblk answers NULL where growing a device page cannot succeed (a bad or foreign size,
// busy buffers of another size) instead of retrying for ever, and between rounds after a
// shortage it has the shrinkers run and waits a moment, as there is no memory node to reclaim.
// Growing a page that has buffers of the asked size maps those a file's page I/O left
// unmapped, so that the lookup after it finds the block. set_page_dirty of a mapping without
// a slot of its own marks the page's buffers and the page dirty.
#include "asm/errno.h"
#include "asm/page.h"
#include "linux/backing-dev.h"
#include "linux/blkdev.h"
#include "linux/buffer_head.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/percpu.h"
#include "linux/sched.h"
#include "linux/smp.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/swap.h"
#include "linux/wait.h"
#include "linux/writeback.h"
#include "os2/cpu.h"
#include "os2/mm/om_slab.h"
#include "os2/qv_host_services.h"

namespace tavro {

// Keeps device blocks as buffer heads, each describing a piece of a page-cache page. A lookup
// tries this CPU's array of eight recent buffers, then the device's page cache; __getblk grows a
// page on a miss and looks again, and __bread also reads the block. The buffers of a page form a
// ring that holds one reference on the page, and the mapping's private_lock, where there is a
// mapping, is held to attach or drop it. A nonzero b_count, to which the lookup arrays add, keeps
// a ring from being freed. buffer_init must run before heads are allocated or waited on.
struct bh_lru {
  buffer_head* bhs[8];
} __packed;
static_assert(sizeof(bh_lru) == 32);

// One CPU's nr can go below zero, since a head may be allocated on one CPU and freed on another;
// only the sum over the CPUs has a meaning.
struct bh_accounting {
  s32 nr;         // heads allocated on this CPU minus those freed
  s32 ratelimit;  // calls since the last recount
} __packed;
static_assert(sizeof(bh_accounting) == 8);

DEFINE_PER_CPU(bh_lru, bh_lrus);
DEFINE_PER_CPU(bh_accounting, bh_accounting);

u32 max_buffer_heads;
// Renewed only by the periodic recount in recalc_bh_state, so it can trail the true number of
// heads.
int buffer_heads_over_limit;

namespace {

constexpr const char* kModule = "of_buffer";
constexpr int kLruSize = 8;
constexpr int kBufferGfp = 0x50;  // may sleep and do I/O, no file-system recursion

struct bh_wait_queue_head {
  wait_queue_head_t wqh;
} __packed;
static_assert(sizeof(bh_wait_queue_head) == 12);

kmem_cache_t* bh_cachep;
// The size is tied to bh_waitq_head, whose shift leaves a 7-bit index, 0 to 127.
bh_wait_queue_head bh_wait_queue_heads[128];

// Sets a head up when the slab constructs it, not at each allocation. A freed head must therefore
// go back with b_assoc_buffers empty, which free_buffer_head checks.
void init_buffer_head(void* object, kmem_cache_t*, unsigned long flags) {
  if (!(flags & SLAB_CTOR_CONSTRUCTOR)) return;
  auto* bh = static_cast<buffer_head*>(object);
  memset(bh, 0, sizeof *bh);
  INIT_LIST_HEAD(&bh->b_assoc_buffers);
}

void recalc_bh_state() {
  bh_accounting& acct = __get_cpu_var(bh_accounting);
  // 4096 calls pass with only the increment, and the next one recounts, so the walk over the CPUs
  // stays rare.
  if (acct.ratelimit++ < 4096) return;
  acct.ratelimit = 0;
  s32 total = 0;
  for (int cpu = 0; cpu < 32; cpu++)
    if (cpu_callout_map & (1ul << cpu)) total += per_cpu(bh_accounting, cpu).nr;
  // A negative sum is taken as 0; cast to u32 it would look like a huge count and report the limit
  // as exceeded.
  buffer_heads_over_limit = (u32)(total < 0 ? 0 : total) > max_buffer_heads;
}

// The ring's page reference is taken here and given back by __clear_page_buffers, so the two calls
// must pair.
void __set_page_buffers(page* p, buffer_head* head) {
  page_cache_get(p);
  SetPagePrivate(p);
  p->private_ = reinterpret_cast<u32>(head);
}

void __clear_page_buffers(page* p) {
  ClearPagePrivate(p);
  p->private_ = 0;
  page_cache_release(p);
}

// The chain of buffers for a page from offset 0, NULL-ended; NULL when memory ran out and
// retry is off.
buffer_head* create_buffers(page* p, unsigned long size, bool retry) {
  for (;;) {
    buffer_head* head = nullptr;
    bool failed = false;
    // Works from the end of the page down, so that the last head made is the one for offset 0.
    // With size 1024 the offsets are 3072, 2048, 1024 and 0; the next is -1024, which ends the
    // loop because offset is signed.
    for (long offset = PAGE_SIZE - size; offset >= 0; offset -= size) {
      buffer_head* bh = alloc_buffer_head(kBufferGfp);
      if (!bh) {
        failed = true;
        break;
      }
      bh->b_bdev = nullptr;
      bh->b_blocknr = ~0u;
      bh->b_this_page = head;
      bh->b_state = 0;
      atomic_set(&bh->b_count, 0);
      bh->b_size = size;
      set_bh_page(bh, p, offset);
      bh->b_end_io = nullptr;
      head = bh;
    }
    if (!failed) return head;
    // A partial chain is given back before waiting or returning. The link is read first, as the
    // head is gone after the call.
    while (head) {
      buffer_head* next = head->b_this_page;
      free_buffer_head(head);
      head = next;
    }
    if (!retry) return nullptr;
    wakeup_bdflush(1024);
    yield();
    QV_call_shrinkers(1024);
  }
}

// Closes the NULL-ended chain. This comes before __set_page_buffers because walks over a page's
// buffers stop on meeting the head again, not on NULL.
void link_ring(buffer_head* head) {
  buffer_head* tail = head;
  while (tail->b_this_page) tail = tail->b_this_page;
  tail->b_this_page = head;
}

bool lru_entry_matches(const buffer_head* bh, block_device* bdev, u32 block, int size) {
  return bh && bh->b_bdev == bdev && bh->b_blocknr == block && bh->b_size == (u32)size;
}

// A hit moves to the front and returns with a reference for the caller besides the one the array
// holds. Callers must have interrupts enabled.
buffer_head* lookup_bh_lru(block_device* bdev, u32 block, int size) {
  if (cpu_irqs_disabled()) QV_BUG(kModule, __LINE__);
  buffer_head* found = nullptr;
  unsigned long flags = cpu_save_flags();
  // invalidate_bh_lru reaches other CPUs through smp_call_function, so interrupts stay off while
  // the array is read and shifted.
  cpu_cli();
  bh_lru& lru = __get_cpu_var(bh_lrus);
  for (int i = 0; i < kLruSize; i++) {
    buffer_head* bh = lru.bhs[i];
    if (!lru_entry_matches(bh, bdev, block, size)) continue;
    // A hit at index 3 moves entries 0 to 2 up to 1 to 3 and then takes slot 0.
    for (; i > 0; i--) lru.bhs[i] = lru.bhs[i - 1];
    lru.bhs[0] = bh;
    get_bh(bh);
    found = bh;
    break;
  }
  cpu_restore_flags(flags);
  return found;
}

// Puts bh at the front with a reference of the array's own. The new order is built in a local
// array, and an older entry for the same buffer is dropped, so bh appears once and the array keeps
// one reference to it.
void bh_lru_install(buffer_head* bh) {
  if (cpu_irqs_disabled()) QV_BUG(kModule, __LINE__);
  buffer_head* evictee = nullptr;
  unsigned long flags = cpu_save_flags();
  cpu_cli();
  bh_lru& lru = __get_cpu_var(bh_lrus);
  if (lru.bhs[0] != bh) {
    buffer_head* bhs[kLruSize];
    int out = 0;
    get_bh(bh);
    bhs[out++] = bh;
    for (int in = 0; in < kLruSize; in++) {
      buffer_head* old = lru.bhs[in];
      if (old == bh) {
        __brelse(old);
        continue;
      }
      // One new entry and eight old ones leave at most one over, so a second evictee means the
      // array is inconsistent. The evictee is released after interrupts are restored.
      if (out >= kLruSize) {
        if (evictee) QV_BUG(kModule, __LINE__);
        evictee = old;
        continue;
      }
      bhs[out++] = old;
    }
    while (out < kLruSize) bhs[out++] = nullptr;
    memcpy(lru.bhs, bhs, sizeof bhs);
  }
  cpu_restore_flags(flags);
  if (evictee) __brelse(evictee);
}

void invalidate_bh_lru(void*) {
  bh_lru& lru = __get_cpu_var(bh_lrus);
  for (int i = 0; i < kLruSize; i++) {
    brelse(lru.bhs[i]);
    lru.bhs[i] = nullptr;
  }
}

inode* device_inode(block_device* bdev) { return bdev->bd_inode; }

// The device block's buffer through the page cache; the size is not compared.
buffer_head* __find_get_block_slow(block_device* bdev, u32 block) {
  inode* bd_inode = device_inode(bdev);
  address_space* mapping = bd_inode->i_mapping;
  // Turns a block number into a page index: with 1024-byte blocks the shift is 2, so block 13 is
  // on page 3.
  u32 index = block >> (PAGE_SHIFT - bd_inode->i_blkbits);
  page* p = find_get_page(mapping, index);
  if (!p) return nullptr;
  buffer_head* ret = nullptr;
  spin_lock(&mapping->private_lock);
  if (page_has_buffers(p)) {
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    bool all_mapped = true;
    do {
      if (bh->b_blocknr == block) {
        ret = bh;
        // The reference is taken under private_lock, the lock under which try_to_free_buffers
        // checks the counts, so the buffer cannot be freed between being found and being counted.
        get_bh(bh);
        break;
      }
      if (!buffer_mapped(bh)) all_mapped = false;
      bh = bh->b_this_page;
    } while (bh != head);
    // Buffers a file's page I/O left unmapped explain a miss; only a fully mapped page that
    // lacks the block is inconsistent.
    if (!ret && all_mapped) {
      printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu\n", (unsigned long long)block,
             (unsigned long long)bh->b_blocknr);
      printk("b_state=0x%08lx, b_size=%u\n", (unsigned long)bh->b_state, bh->b_size);
      printk("device blocksize: %d\n", 1 << bd_inode->i_blkbits);
    }
  }
  spin_unlock(&mapping->private_lock);
  page_cache_release(p);
  return ret;
}

// Both callers hold private_lock. Buffers already mapped keep their state.
void init_page_buffers(page* p, block_device* bdev, u32 block) {
  if (!page_has_buffers(p)) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  buffer_head* head = page_buffers(p);
  buffer_head* bh = head;
  int uptodate = PageUptodate(p);
  do {
    if (!buffer_mapped(bh)) {
      init_buffer(bh, nullptr, nullptr);
      bh->b_bdev = bdev;
      bh->b_blocknr = block;
      bh->b_state = 1u << BH_Mapped;
      if (uptodate) set_buffer_uptodate(bh);
    }
    // Counts for mapped buffers as well, so that each number follows from the buffer's place in
    // the page.
    block++;
    bh = bh->b_this_page;
  } while (bh != head);
}

// Tells __getblk how to go on: Page means look again, Shortage means wait and retry, Failed means
// give up.
enum class Grown { Page, Shortage, Failed };

// The device page of index with buffers of size mapped from block, locked and counted in *out.
Grown grow_dev_page(block_device* bdev, u32 block, u32 index, int size, page** out) {
  address_space* mapping = device_inode(bdev)->i_mapping;
  page* p = find_or_create_page(mapping, index, kBufferGfp);
  if (!p) return Grown::Shortage;
  if (!PageLocked(p)) QV_BUG(kModule, __LINE__);
  if (page_has_buffers(p)) {
    if (page_buffers(p)->b_size == (u32)size) {
      // Buffers a file's page I/O left unmapped get their device blocks, or lookups of them
      // would miss for ever.
      spin_lock(&mapping->private_lock);
      init_page_buffers(p, bdev, block);
      spin_unlock(&mapping->private_lock);
      *out = p;
      return Grown::Page;
    }
    // Buffers of another size must go before new ones are attached; a busy one among them makes
    // this fail.
    if (!try_to_free_buffers(p)) {
      QV_BUG(kModule, __LINE__);
      unlock_page(p);
      page_cache_release(p);
      return Grown::Failed;
    }
  }
  // Retry is off, so a shortage goes back to __getblk, which waits without holding the page lock.
  buffer_head* bh = create_buffers(p, size, false);
  if (!bh) {
    unlock_page(p);
    page_cache_release(p);
    return Grown::Shortage;
  }
  // The ring is closed, attached and mapped in one hold of the lock, so a lookup does not meet it
  // half mapped.
  spin_lock(&mapping->private_lock);
  link_ring(bh);
  __set_page_buffers(p, bh);
  init_page_buffers(p, bdev, block);
  spin_unlock(&mapping->private_lock);
  *out = p;
  return Grown::Page;
}

// Falls back to 512 if the device has no queue or the queue gives no sector size.
int hardsect_of(block_device* bdev) {
  request_queue* q = bdev_get_queue(bdev);
  return q && q->hardsect_size ? q->hardsect_size : 512;
}

// Whether a device page can be grown with size-byte buffers: a size the device's lookups find.
bool growable_size(block_device* bdev, int size) {
  // The mask test needs a sector size that is a power of two: 1024-byte buffers on 2048-byte
  // sectors leave a remainder and are refused.
  if (size < 512 || size > (int)PAGE_SIZE || (size & (hardsect_of(bdev) - 1))) return false;
  // __find_get_block_slow computes the page index from i_blkbits. With another size it could
  // search a different page from the one grown, and __getblk would keep looping.
  return size == 1 << device_inode(bdev)->i_blkbits;
}

}  // namespace

// ---- start-up and accounting ----

void buffer_init(void) {
  bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0, 0, init_buffer_head, nullptr);
  for (auto& q : bh_wait_queue_heads) init_waitqueue_head(&q.wqh);
  // Allows heads to fill 5 percent of the free buffer pages: 10000 pages give 500 pages' worth of
  // heads.
  max_buffer_heads = ((nr_free_buffer_pages() * 5u) / 100u) * (PAGE_SIZE / sizeof(buffer_head));
}

buffer_head* alloc_buffer_head(int gfp_flags) {
  auto* bh = static_cast<buffer_head*>(kmem_cache_alloc(bh_cachep, gfp_flags));
  if (bh) {
    __get_cpu_var(bh_accounting).nr++;
    recalc_bh_state();
  }
  return bh;
}
EXPORT_SYMBOL(alloc_buffer_head);

void free_buffer_head(buffer_head* bh) {
  // A head still on a list is not freed, since the list would be left pointing into freed memory.
  if (!list_empty(&bh->b_assoc_buffers)) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  kmem_cache_free(bh_cachep, bh);
  __get_cpu_var(bh_accounting).nr--;
  recalc_bh_state();
}
EXPORT_SYMBOL(free_buffer_head);

// ---- locks and waits ----

wait_queue_head_t* bh_waitq_head(buffer_head* bh) {
  u32 hash = (reinterpret_cast<u32>(bh) * 0x9E370001u) >> 25;
  return &bh_wait_queue_heads[hash].wqh;
}
EXPORT_SYMBOL(bh_waitq_head);

void wake_up_buffer(buffer_head* bh) {
  wait_queue_head_t* wq = bh_waitq_head(bh);
  // The cleared lock bit must be visible before the queue is looked at. Otherwise a waiter could
  // still see the lock while this side sees an empty queue, and the wakeup would be lost.
  __sync_synchronize();
  if (waitqueue_active(wq)) __wake_up(wq, 3, 0);
}
EXPORT_SYMBOL(wake_up_buffer);

void unlock_buffer(buffer_head* bh) {
  clear_buffer_locked(bh);
  wake_up_buffer(bh);
}
EXPORT_SYMBOL(unlock_buffer);

void __wait_on_buffer(buffer_head* bh) {
  wait_queue_head_t* wqh = bh_waitq_head(bh);
  DEFINE_WAIT(wait);
  do {
    // Queues the task before the lock bit is tested, so that an unlock between the test and the
    // sleep still wakes it.
    prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
    if (buffer_locked(bh)) {
      __sync_synchronize();
      block_device* bd = bh->b_bdev;
      if (bd && bd->bd_inode) {
        backing_dev_info* bdi = bd->bd_inode->i_mapping->backing_dev_info;
        // Starts requests the device queue may be holding back; the sleeper could be waiting for
        // one of them.
        if (bdi && bdi->unplug_io_fn) bdi->unplug_io_fn(bdi);
      }
      io_schedule();
    }
  } while (buffer_locked(bh));
  finish_wait(wqh, &wait);
}
EXPORT_SYMBOL(__wait_on_buffer);

// ---- buffers on pages ----

void set_bh_page(buffer_head* bh, page* p, unsigned long offset) {
  bh->b_page = p;
  if (offset >= PAGE_SIZE) QV_BUG(kModule, __LINE__);
  bh->b_data = static_cast<char*>(page_address(p)) + offset;
}
EXPORT_SYMBOL(set_bh_page);

void init_buffer(buffer_head* bh, bh_end_io_t* handler, void* private_) {
  bh->b_end_io = handler;
  bh->b_private = private_;
}
EXPORT_SYMBOL(init_buffer);

// create_buffers runs with retry on and so does not return NULL. b_state is added while the chain
// is still NULL-ended, which is why that loop ends on null and the next one on head.
void create_empty_buffers(page* p, unsigned long blocksize, unsigned long b_state) {
  buffer_head* head = create_buffers(p, blocksize, true);
  buffer_head* bh = head;
  do {
    bh->b_state |= b_state;
    bh = bh->b_this_page;
  } while (bh);
  link_ring(head);
  address_space* mapping = p->mapping;
  if (mapping) spin_lock(&mapping->private_lock);
  // The page's dirty and uptodate bits are copied to the buffers, and the ring attached, under the
  // lock __set_page_dirty_buffers takes, so a page dirtied meanwhile does not end up with clean
  // buffers.
  bool dirty = PageDirty(p), uptodate = PageUptodate(p);
  bh = head;
  do {
    if (dirty) set_buffer_dirty(bh);
    if (uptodate) set_buffer_uptodate(bh);
    bh = bh->b_this_page;
  } while (bh != head);
  __set_page_buffers(p, head);
  if (mapping) spin_unlock(&mapping->private_lock);
}
EXPORT_SYMBOL(create_empty_buffers);

// ---- device blocks ----

buffer_head* __find_get_block(block_device* bdev, u32 block, int size) {
  buffer_head* bh = lookup_bh_lru(bdev, block, size);
  if (!bh) {
    bh = __find_get_block_slow(bdev, block);
    if (bh) bh_lru_install(bh);
  }
  if (bh) mark_page_accessed(bh->b_page);
  return bh;
}
EXPORT_SYMBOL(__find_get_block);

buffer_head* __getblk(block_device* bdev, u32 block, int size) {
  buffer_head* bh = __find_get_block(bdev, block, size);
  if (bh) return bh;
  if (!growable_size(bdev, size)) {
    QV_BUG(kModule, __LINE__);
    return nullptr;
  }
  for (;;) {
    bh = __find_get_block(bdev, block, size);
    if (bh) return bh;
    int sizebits = 0;
    while ((size << sizebits) < (int)PAGE_SIZE) sizebits++;
    // For 1024-byte buffers sizebits is 2, so block 13 gives index 3, and the page is mapped from
    // block 12.
    u32 index = block >> sizebits;
    page* p = nullptr;
    switch (grow_dev_page(bdev, index << sizebits, index, size, &p)) {
      case Grown::Page:
        // The page is let go before the next lookup, which can miss again if the buffers were
        // freed meanwhile; hence the loop.
        unlock_page(p);
        page_cache_release(p);
        break;
      case Grown::Failed:
        return nullptr;
      case Grown::Shortage:
        wakeup_bdflush(1024);
        QV_call_shrinkers(1024);
        blk_congestion_wait(WRITE, HZ / 50);
        break;
    }
  }
}
EXPORT_SYMBOL(__getblk);

// Returns a counted, up-to-date buffer, or NULL if the block could not be had or read.
buffer_head* __bread(block_device* bdev, u32 block, int size) {
  buffer_head* bh = __getblk(bdev, block, size);
  if (!bh || buffer_uptodate(bh)) return bh;
  lock_buffer(bh);
  // Another reader may have finished the block while this one waited for the lock, so the test is
  // made again to save a second read.
  if (buffer_uptodate(bh)) {
    unlock_buffer(bh);
    return bh;
  }
  // This reference belongs to the read and is dropped by end_buffer_read_sync, which also unlocks
  // the buffer. The caller's own reference lasts through the wait.
  get_bh(bh);
  bh->b_end_io = end_buffer_read_sync;
  submit_bh(READ, bh);
  wait_on_buffer(bh);
  if (buffer_uptodate(bh)) return bh;
  brelse(bh);
  return nullptr;
}
EXPORT_SYMBOL(__bread);

// Starts a read without waiting for it and keeps no reference, so the caller has nothing to
// release and learns of no error.
void __breadahead(block_device* bdev, u32 block, int size) {
  buffer_head* bh = __getblk(bdev, block, size);
  if (!bh) return;
  ll_rw_block(READA, 1, &bh);
  brelse(bh);
}
EXPORT_SYMBOL(__breadahead);

void invalidate_bh_lrus(void) {
  // smp_call_function leaves out the calling CPU, so the direct call below empties this CPU's
  // array.
  smp_call_function(invalidate_bh_lru, nullptr, 1, 1);
  invalidate_bh_lru(nullptr);
}

// ---- releasing ----

void __brelse(buffer_head* bh) {
  if (atomic_read(&bh->b_count)) {
    put_bh(bh);
    return;
  }
  printk("<3>VFS: brelse: Trying to free free buffer\n");
  QV_WARN("__brelse", kModule, __LINE__);
}
EXPORT_SYMBOL(__brelse);

// Gives up the caller's reference and the need to write the buffer. It is also taken off its list,
// under the private_lock of the mapping its page belongs to.
void __bforget(buffer_head* bh) {
  clear_buffer_dirty(bh);
  if (!list_empty(&bh->b_assoc_buffers)) {
    address_space* buffer_mapping = bh->b_page->mapping;
    spin_lock(&buffer_mapping->private_lock);
    list_del_init(&bh->b_assoc_buffers);
    spin_unlock(&buffer_mapping->private_lock);
  }
  __brelse(bh);
}
EXPORT_SYMBOL(__bforget);

void mark_buffer_dirty(buffer_head* bh) {
  // The plain test spares the atomic operation when the buffer is already dirty. Of several
  // callers racing here, just the one that sets the bit goes on to dirty the page.
  if (!buffer_dirty(bh) && !test_set_buffer_dirty(bh)) __set_page_dirty_nobuffers(bh->b_page);
}
EXPORT_SYMBOL(mark_buffer_dirty);

void unmap_underlying_metadata(block_device* bdev, u32 block) {
  buffer_head* old = __find_get_block_slow(bdev, block);
  if (!old) return;
  // The dirty bit goes first so that no new write starts from it, then a write already under way
  // is waited for. Otherwise the old contents could reach the block after newer data.
  clear_buffer_dirty(old);
  wait_on_buffer(old);
  clear_buffer_req(old);
  __brelse(old);
}
EXPORT_SYMBOL(unmap_underlying_metadata);

// The buffers are dirtied before the page. Dirty buffers count as busy, so the ring cannot be
// dropped between the unlock and the call that marks the page.
int __set_page_dirty_buffers(page* p) {
  address_space* mapping = p->mapping;
  if (mapping) spin_lock(&mapping->private_lock);
  if (page_has_buffers(p)) {
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    do {
      set_buffer_dirty(bh);
      bh = bh->b_this_page;
    } while (bh != head);
  }
  if (mapping) spin_unlock(&mapping->private_lock);
  __set_page_dirty_nobuffers(p);
  return 0;
}
EXPORT_SYMBOL(__set_page_dirty_buffers);

// ---- freeing the buffers of a page ----

namespace {

// Entries in the per-CPU lookup arrays hold references, so a recently used buffer is busy even
// when nobody else has it.
bool buffer_busy(const buffer_head* bh) {
  return atomic_read(&bh->b_count) || (bh->b_state & ((1u << BH_Dirty) | (1u << BH_Lock)));
}

// Gives up the whole ring or nothing: the first walk only checks, and one busy buffer returns 0
// with the ring intact. On 1 the ring is detached, and the caller frees it through *to_free.
int drop_buffers(page* p, buffer_head** to_free) {
  if (!page_has_buffers(p)) {
    QV_BUG(kModule, __LINE__);
    return 0;
  }
  buffer_head* head = page_buffers(p);
  buffer_head* bh = head;
  int idle = 1;
  do {
    // Keeps a write error in the mapping, as the buffer's own flag disappears with the buffer.
    if (buffer_write_io_error(bh) && p->mapping) set_bit(AS_EIO, &p->mapping->flags);
    if (buffer_busy(bh)) idle = 0;
    bh = bh->b_this_page;
  } while (bh != head);
  if (!idle) return 0;
  do {
    buffer_head* next = bh->b_this_page;
    if (!list_empty(&bh->b_assoc_buffers)) list_del_init(&bh->b_assoc_buffers);
    bh = next;
  } while (bh != head);
  *to_free = head;
  __clear_page_buffers(p);
  return 1;
}

}  // namespace

int try_to_free_buffers(page* p) {
  if (!PageLocked(p)) QV_BUG(kModule, __LINE__);
  if (PageWriteback(p)) return 0;
  address_space* mapping = p->mapping;
  buffer_head* to_free = nullptr;
  int ret;
  if (!mapping) {
    ret = drop_buffers(p, &to_free);
  } else {
    spin_lock(&mapping->private_lock);
    ret = drop_buffers(p, &to_free);
    // All buffers were clean, so the page has nothing left to write. The bit is cleared under the
    // lock so that __set_page_dirty_buffers cannot dirty buffers in between and lose its mark.
    if (ret) test_clear_page_dirty(p);
    spin_unlock(&mapping->private_lock);
  }
  if (to_free) {
    buffer_head* bh = to_free;
    do {
      buffer_head* next = bh->b_this_page;
      free_buffer_head(bh);
      bh = next;
    } while (bh != to_free);
  }
  return ret;
}
EXPORT_SYMBOL(try_to_free_buffers);

int try_to_release_page(page* p, int gfp_mask) {
  if (!PageLocked(p)) {
    QV_BUG(kModule, __LINE__);
    return 0;
  }
  if (PageWriteback(p)) return 0;
  address_space* mapping = p->mapping;
  // A mapping's own releasepage decides where there is one, since it may keep data tied to the
  // buffers.
  if (mapping && mapping->a_ops && mapping->a_ops->releasepage) return mapping->a_ops->releasepage(p, gfp_mask);
  return try_to_free_buffers(p);
}
EXPORT_SYMBOL(try_to_release_page);

// Discards buffers that start at or after offset. With 1024-byte buffers and offset 1500, those at
// 0 and 1024 stay and those at 2048 and 3072 go. Only offset 0 also tries to release the ring.
int block_invalidatepage(page* p, unsigned long offset) {
  if (!PageLocked(p)) QV_BUG(kModule, __LINE__);
  if (!page_has_buffers(p)) return 1;
  buffer_head* head = page_buffers(p);
  buffer_head* bh = head;
  unsigned long start = 0;
  do {
    buffer_head* next = bh->b_this_page;
    if (start >= offset) {
      // Waits for I/O that holds the buffer before its mapping is taken away.
      lock_buffer(bh);
      clear_buffer_dirty(bh);
      bh->b_bdev = nullptr;
      bh->b_state &= ~((1u << BH_Mapped) | (1u << BH_Req) | (1u << BH_New) | (1u << BH_Delay));
      unlock_buffer(bh);
    }
    start += bh->b_size;
    bh = next;
  } while (bh != head);
  return offset == 0 ? try_to_release_page(p, 0) : 1;
}
EXPORT_SYMBOL(block_invalidatepage);

void invalidate_bdev(block_device* bdev, int) {
  // Must come first: references left in the lookup arrays would make buffers busy and keep their
  // pages from being dropped.
  invalidate_bh_lrus();
  invalidate_inode_pages(bdev->bd_inode->i_mapping);
}
EXPORT_SYMBOL(invalidate_bdev);

}  // namespace tavro
