// Buffer heads over the in-test RAM disk's device mapping, as harness tasks: the buffer-head
// limit, device blocks made, refused and read (one failing sector, completion from the disk's
// interrupt, the kick a waiter gives the device), the per-CPU cache of lookups, the hashed wait
// queues, the states that keep buffers on a page, buffer I/O and page completions, the page
// I/O of the device mapping with get_block routines of the tests' own, write errors reported
// by fsync, and reads and write-back in bios of several pages.
#include <cstring>
#include <string>

#include "tests/linux/fs/disks_fixture.h"
#include "tests/linux/drivers/block/ramdisk.h"

#include "asm/errno.h"
#include "linux/bio.h"
#include "linux/blkdev.h"
#include "linux/buffer_head.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/kdev_t.h"
#include "linux/mm.h"
#include "linux/mpage.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/smp.h"
#include "linux/string.h"
#include "linux/writeback.h"

namespace {

using namespace disks;
using tmrd::rd;

block_device* bdev;  // the RAM disk, open whole

address_space* dev_mapping() { return bdev->bd_inode->i_mapping; }

// Fills the device's sectors with a pattern of their byte offsets.
u8 pattern(u32 offset) { return (u8)(offset * 7 + (offset >> 9)); }
// The sector term in the pattern tells sectors apart. offset * 7 alone repeats every 256 bytes, so
// each sector would look the same; with it, sector 0 starts with 0 and sector 1 with 1 (512 * 7 is
// 0 in a byte, plus 1). Data read from the wrong sector of the 128-sector disk therefore fails a
// comparison.
void fill_device() {
  for (u32 i = 0; i < rd.capacity * 512; i++) rd.data[i] = pattern(i);
}
// Whether the device's bytes [from, to) still hold the pattern.
bool device_holds_pattern(u32 from, u32 to) {
  // The range is half open, so neighbouring checks can share a bound without testing a byte twice.
  // An empty range holds trivially.
  for (u32 i = from; i < to; i++)
    if (rd.data[i] != pattern(i)) return false;
  return true;
}
bool bytes_are(const void* at, u8 value, u32 n) {
  const u8* b = static_cast<const u8*>(at);
  for (u32 i = 0; i < n; i++)
    if (b[i] != value) return false;
  return true;
}

// Starts the requests the queue holds back.
void kick() { generic_unplug_device(rd.q); }

class BufferCache : public Disks {
 protected:
  void TearDown() override {
    // Some tests work on bare buffer heads and open no disk. open_ is set only after the open
    // succeeded, so a failed one is not closed either.
    if (open_) close_disk();
    Disks::TearDown();
  }
  // The RAM disk of capacity sectors, open whole with the block size; the lookups' cache empty.
  void open_disk(int blocksize, u32 capacity = 128, const tmrd::Limits& limits = {}) {
    // The initial -1 makes the assertion fail if the task ends without having stored a result.
    int err = -1;
    run([&] {
      err = tmrd::setup(capacity, limits);
      if (err) return;
      bdev = bdget(MKDEV((u32)rd.major, 0));
      err = blkdev_get(bdev, FILE_MODE_READ | FILE_MODE_WRITE, 0);
      if (!err) err = set_blocksize(bdev, blocksize);
      // The lookup cache holds a reference on each buffer in it. Emptying it lets the tests that
      // check counts and evictions start from a known state.
      invalidate_bh_lrus();
    });
    ASSERT_EQ(err, 0);
    open_ = true;
  }
  void close_disk() {
    run([] {
      // A test may leave the disk failing or holding requests. Closing the device writes back its
      // dirty pages and waits for them, so the disk must serve again and the held requests must
      // end before blkdev_put.
      rd.mode = tmrd::Mode::Copy;
      tmrd::complete_held();
      blkdev_put(bdev);
      tmrd::teardown();
    });
    open_ = false;
  }
  bool asleep(const task_struct* p) {
    // A task marks itself uninterruptible before it gives up the processor, so the state alone
    // would be true too early. The second condition asks the machine whether the task is really
    // blocked on the event named by its own address.
    return p && p->state == TASK_UNINTERRUPTIBLE && tm_.machine().events().blocked_on(reinterpret_cast<u32>(p)) != 0;
  }
  static constexpr int kWait = 20000;  // ms: far above any real wait
  bool open_ = false;
};

// ---- the buffer-head limit ----

TEST_F(BufferCache, TheHeadsOfAllCpusPastTheLimitSetTheFlagAtARecount) {
  // The flag is brought up to date at a recount and not at each allocation, so going past the
  // limit of 8 is not enough by itself. 4100 allocations reach a recount, and so do the 4100 frees
  // after them. The array is static to keep it off the task's stack.
  static buffer_head* heads[4100];
  int over_after_alloc = -1, over_after_free = -1;
  run([&] {
    // The limit and the CPU map are global to the kernel under test, so both are saved here and
    // put back before the task ends.
    u32 keep = max_buffer_heads;
    unsigned long keep_map = cpu_callout_map;
    cpu_callout_map = 1;  // the boot processor, as the boot marks it
    max_buffer_heads = 8;
    for (auto& bh : heads) bh = alloc_buffer_head(GFP_KERNEL);
    over_after_alloc = buffer_heads_over_limit;
    for (auto& bh : heads) free_buffer_head(bh);
    over_after_free = buffer_heads_over_limit;
    max_buffer_heads = keep;
    cpu_callout_map = keep_map;
  });
  EXPECT_EQ(over_after_alloc, 1);
  EXPECT_EQ(over_after_free, 0);
}

// ---- device blocks ----

TEST_F(BufferCache, GetblkMakesTheDevicePageWithEveryBlockMapped) {
  open_disk(1024);
  struct {
    u32 blocknr, index, blocknrs[4], states[4];
    bool locked, has_buffers;
  } r = {};
  run([&] {
    // Four 1024-byte blocks fit a page, so block 7 is the last one on page 1 (7 / 4), which also
    // holds blocks 4, 5 and 6. Asking for one block must set up all four.
    buffer_head* bh = __getblk(bdev, 7, 1024);
    if (!bh) return;
    r.blocknr = bh->b_blocknr;
    r.index = bh->b_page->index;
    r.locked = PageLocked(bh->b_page);
    r.has_buffers = page_has_buffers(bh->b_page);
    buffer_head* b = page_buffers(bh->b_page);
    // The buffers of a page form a ring through b_this_page, starting with the one at the page's
    // lowest offset. Four steps go once round.
    for (int i = 0; i < 4; i++, b = b->b_this_page) {
      r.blocknrs[i] = b->b_blocknr;
      r.states[i] = b->b_state;
    }
    brelse(bh);
  });
  EXPECT_EQ(r.blocknr, 7u);
  EXPECT_EQ(r.index, 1u);
  EXPECT_FALSE(r.locked);
  ASSERT_TRUE(r.has_buffers);
  for (u32 i = 0; i < 4; i++) {
    EXPECT_EQ(r.blocknrs[i], 4 + i);
    // The whole state word is compared, so a buffer that was also up to date, locked or dirty
    // would fail.
    EXPECT_EQ(r.states[i], 1u << BH_Mapped) << i;
  }
  EXPECT_EQ(rd.logged, 0) << "nothing is read";
}

// Each case gives __getblk a size that does not fit the device's sector size, its block size or
// the buffers already on the page. The last case is the exception: the mismatched buffers are idle
// and can be replaced.
struct Refusal {
  const char* name;
  u16 hardsect;
  int blocksize, size;
  int old_size;  // buffers of this size on page 0 first (0: none)
  bool held;     // one of them in use
  bool refused;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class GetblkRefusals : public BufferCache, public ::testing::WithParamInterface<Refusal> {};

TEST_P(GetblkRefusals, ReportOnceAndAnswerNull) {
  const Refusal& c = GetParam();
  tmrd::Limits limits = {};
  limits.hardsect_size = c.hardsect;
  open_disk(c.blocksize, 128, limits);
  struct {
    bool got;
    u32 blocknr, size;
  } r = {};
  run([&] {
    buffer_head* old = nullptr;
    if (c.old_size) {
      page* p = find_or_create_page(dev_mapping(), 0, GFP_KERNEL);
      // Page 0 gets 1024-byte buffers on a device with 2048-byte blocks. The lookup for 2048 bytes
      // then finds a page cut up in the wrong size and has to free those buffers before it can
      // make its own.
      create_empty_buffers(p, c.old_size, 0);
      old = page_buffers(p);
      if (c.held) get_bh(old);
      // The page lock has to go before __getblk, which locks the same page to put buffers on it.
      // Keeping it would make this task wait for itself.
      unlock_page(p);
      page_cache_release(p);
    }
    buffer_head* bh = __getblk(bdev, 0, c.size);
    r.got = bh != nullptr;
    if (bh) {
      r.blocknr = bh->b_blocknr;
      r.size = bh->b_size;
      brelse(bh);
    }
    // The old buffer is touched again only when it was held, because that reference is what kept
    // it from being freed. In the idle case it has been replaced and the pointer is stale. A held
    // case needs an old_size, or old would be null here.
    if (c.held) put_bh(old);
  });
  // Exactly one report is expected for a refusal, so a lookup that kept retrying the impossible
  // size would fail here as well.
  EXPECT_EQ(count_of("kernel BUG at of_buffer:"), c.refused ? 1u : 0u) << printk_text();
  EXPECT_EQ(r.got, !c.refused);
  if (!c.refused) {
    EXPECT_EQ(r.blocknr, 0u);
    EXPECT_EQ(r.size, (u32)c.size);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, GetblkRefusals,
    ::testing::Values(Refusal{"Size256", 0, 1024, 256, 0, false, true},
                      Refusal{"Size8192", 0, 1024, 8192, 0, false, true},
                      Refusal{"Size512On1024ByteSectors", 1024, 1024, 512, 0, false, true},
                      Refusal{"Size2048On1024ByteBlocks", 0, 1024, 2048, 0, false, true},
                      Refusal{"BusyBuffersOfAnotherSize", 0, 2048, 2048, 1024, true, true},
                      Refusal{"IdleBuffersOfAnotherSizeAreReplaced", 0, 2048, 2048, 1024, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A write of one block leaves the page's other buffers unmapped; reading one of them then
// maps it, without a miss reported and without looping.
TEST_F(BufferCache, BreadOfABlockAPageWriteLeftUnmappedReadsTheDevice) {
  open_disk(512);
  run([] { fill_device(); });
  struct {
    int prepared;
    bool got, same;
  } r = {};
  run([&] {
    page* p = grab_cache_page(dev_mapping(), 0);
    // Only bytes 0 to 511 are prepared, so get_block is asked for block 0 alone and the other
    // seven buffers of the page stay unmapped. Block 0 is overwritten whole and needs no read
    // first.
    r.prepared = block_prepare_write(p, 0, 512, blkdev_get_block);
    tavro::memset(page_address(p), 'w', 512);
    block_commit_write(p, 0, 512);
    unlock_page(p);
    page_cache_release(p);
    buffer_head* bh = __bread(bdev, 3, 512);
    r.got = bh != nullptr;
    if (!bh) return;
    // Comparing with the device alone would also pass if both sides had been overwritten alike, so
    // the device's block is checked against the pattern too.
    r.same = !tavro::memcmp(bh->b_data, rd.data + 3 * 512, 512) && device_holds_pattern(3 * 512, 4 * 512);
    brelse(bh);
  });
  EXPECT_EQ(r.prepared, 0);
  ASSERT_TRUE(r.got);
  EXPECT_TRUE(r.same);
  EXPECT_FALSE(printed("__find_get_block_slow() failed")) << printk_text();
  EXPECT_FALSE(printed("kernel BUG")) << printk_text();
}

// ---- the lookups' cache ----

// Blocks 0-7 fill the eight entries (7 first); a hit on block 2 (entry 5) moves it to the front,
// so three more blocks evict 0, 1 and 3, whose counts drop back to 0.
TEST_F(BufferCache, AHitMovesToTheFrontAndAnInstallReleasesTheEvictee) {
  open_disk(1024);
  static buffer_head* bhs[11];
  int counts[11] = {};
  bool hit_same = false;
  run([&] {
    for (u32 b = 0; b < 8; b++) {
      // The reference from __getblk is dropped at once. Whatever count remains at the end is the
      // one the lookup cache holds: 1 for a cached block, 0 for an evicted one.
      bhs[b] = __getblk(bdev, b, 1024);
      brelse(bhs[b]);
    }
    // The cache goes from 7 6 5 4 3 2 1 0 to 2 7 6 5 4 3 1 0. Installing 8, 9 and 10 then pushes
    // out 0, 1 and 3 from the end. Without the move, block 2 would have gone and 3 would have
    // stayed.
    buffer_head* hit = __find_get_block(bdev, 2, 1024);
    hit_same = hit == bhs[2];
    brelse(hit);
    for (u32 b = 8; b < 11; b++) {
      bhs[b] = __getblk(bdev, b, 1024);
      brelse(bhs[b]);
    }
    // Reading the count of an evicted buffer is valid because it is still attached to its page;
    // the cache gave up its reference and not the buffer.
    for (int b = 0; b < 11; b++) counts[b] = atomic_read(&bhs[b]->b_count);
  });
  EXPECT_TRUE(hit_same);
  const int want[11] = {0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1};
  for (int b = 0; b < 11; b++) EXPECT_EQ(counts[b], want[b]) << "block " << b;
}

// Two buffers whose waiters share a hashed queue: the unlock of the other wakes the waiter,
// which finds its own buffer still locked and sleeps on.
TEST_F(BufferCache, AWaiterWokenForAnotherBufferOnItsQueueSleepsOn) {
  static buffer_head* pair[2];
  static buffer_head* made[256];
  static volatile int done;
  done = 0;
  bool found = false;
  run([&] {
    int n = 0;
    // Which queue a buffer hashes to depends on its address, so the test allocates heads until two
    // of them share one. Entries of made past the match stay null, hence the check before they are
    // freed.
    for (; n < 256 && !found; n++) {
      made[n] = alloc_buffer_head(GFP_KERNEL);
      for (int i = 0; i < n && !found; i++) {
        if (bh_waitq_head(made[i]) == bh_waitq_head(made[n])) {
          pair[0] = made[i];
          pair[1] = made[n];
          found = true;
        }
      }
    }
    set_buffer_locked(pair[0]);
    set_buffer_locked(pair[1]);
  });
  ASSERT_TRUE(found);
  // The tasks get the address of this function object, so it has to live until the waiter has
  // finished.
  std::function<void()> waiter = [] {
    __wait_on_buffer(pair[0]);
    done = 1;
  };
  task_struct* t = start(&waiter, "waiter");
  // The waiter has to be asleep before its switches are counted. Otherwise the switch that first
  // puts it to sleep would pass for the wake-up looked for below.
  ASSERT_TRUE(wait_until([&] { return asleep(t); }, kWait));
  u32 switches = t->nvcsw + t->nivcsw;
  run([] { unlock_buffer(pair[1]); });
  // Asleep again with a higher switch count means that the waiter ran and went back to sleep.
  // Without the count, a waiter that was never woken would look the same.
  ASSERT_TRUE(wait_until([&] { return asleep(t) && t->nvcsw + t->nivcsw != switches; }, kWait));
  EXPECT_EQ(done, 0);
  run([] { unlock_buffer(pair[0]); });
  ASSERT_TRUE(wait_until([] { return done == 1; }, kWait));
  run([] {
    for (buffer_head* bh : made)
      if (bh) free_buffer_head(bh);
  });
}

// Two tasks read one block: one request; both get the buffer when it completes.
TEST_F(BufferCache, TwoReadersOfOneBlockMakeOneRequest) {
  open_disk(1024);
  static buffer_head* got[2];
  static int finished;
  got[0] = got[1] = nullptr;
  finished = 0;
  run([] {
    fill_device();
    rd.mode = tmrd::Mode::Hold;
  });
  std::function<void()> reader = [] {
    buffer_head* bh = __bread(bdev, 5, 1024);
    got[finished++] = bh;
  };
  task_struct* a = start(&reader, "reader1");
  task_struct* b = start(&reader, "reader2");
  // Both tasks asleep with one request held shows that the second reader found the buffer locked
  // by the first and waited for it. The disk must hold the request, or the first read could end
  // before the second began.
  ASSERT_TRUE(wait_until([&] { return asleep(a) && asleep(b) && rd.nheld == 1; }, kWait));
  run([] { tmrd::complete_held(); });
  ASSERT_TRUE(wait_until([] { return __atomic_load_n(&finished, __ATOMIC_SEQ_CST) == 2; }, kWait));
  EXPECT_EQ(rd.logged, 1);
  ASSERT_NE(got[0], nullptr);
  // Both readers get the same buffer head, each with a reference of its own, which is why it is
  // released twice below.
  EXPECT_EQ(got[0], got[1]);
  bool same = false;
  run([&] {
    same = !tavro::memcmp(got[0]->b_data, rd.data + 5 * 1024, 1024);
    brelse(got[0]);
    brelse(got[1]);
  });
  EXPECT_TRUE(same);
}

TEST_F(BufferCache, AFailedReadGivesNull) {
  open_disk(1024);
  bool got = true;
  int uptodate = 1;
  run([&] {
    rd.mode = tmrd::Mode::Fail;
    buffer_head* bh = __bread(bdev, 9, 1024);
    got = bh != nullptr;
    // The failed block is still found by a lookup, since only the reader's reference was dropped.
    // It must not be marked up to date, or the next reader would take its contents as data.
    buffer_head* again = __find_get_block(bdev, 9, 1024);
    uptodate = again && buffer_uptodate(again);
    brelse(again);
  });
  EXPECT_FALSE(got);
  EXPECT_EQ(uptodate, 0);
  EXPECT_EQ(rd.logged, 1);
}

// One failing sector inside block 9 (a failure range, the rest of the disk serving): its
// read gives NULL, and block 10 beside it on the same page reads.
TEST_F(BufferCache, AFailedSectorGivesNullAndItsNeighbourReads) {
  open_disk(1024);
  struct {
    bool failed_null, neighbour_read;
    int logged;
  } r = {};
  run([&] {
    fill_device();
    // Block 9 covers sectors 18 and 19, and the range starts at 9 * 2 + 1 = 19 for one sector, so
    // only the block's second half fails. Block 10 starts at sector 20, just outside the range.
    rd.failure = {READ, 9 * 2 + 1, 1, false};
    buffer_head* bad = __bread(bdev, 9, 1024);
    r.failed_null = bad == nullptr;
    brelse(bad);
    buffer_head* good = __bread(bdev, 10, 1024);
    r.neighbour_read = good && buffer_uptodate(good) && !tavro::memcmp(good->b_data, rd.data + 10 * 1024, 1024);
    brelse(good);
    rd.failure = {};
    r.logged = rd.logged;
  });
  EXPECT_TRUE(r.failed_null);
  EXPECT_TRUE(r.neighbour_read);
  // Two requests: each __bread reads just its own block, although both blocks lie on page 2.
  EXPECT_EQ(r.logged, 2);
}

// __bread sleeps on a request the disk holds until the disk's interrupt handler ends it.
TEST_F(BufferCache, BreadIsWokenByTheDisksInterrupt) {
  constexpr int kLine = 10;
  open_disk(1024);
  static buffer_head* got;
  static volatile int finished;
  // Statics keep their values when the test is repeated in one process, so they are reset before
  // the reader starts.
  got = nullptr;
  finished = 0;
  int registered = -1;
  run([&] {
    fill_device();
    rd.mode = tmrd::Mode::Hold;
    registered = tmrd::use_irq(kLine);
  });
  ASSERT_EQ(registered, 0);
  std::function<void()> reader = [] {
    got = __bread(bdev, 6, 1024);
    finished = 1;
  };
  task_struct* t = start(&reader, "reader");
  // The request has to be in the disk's hands before the line is raised, or the handler would find
  // nothing to complete and the reader would sleep on.
  ASSERT_TRUE(wait_until([&] { return asleep(t) && rd.nheld == 1; }, kWait));
  EXPECT_EQ(finished, 0);
  tm_.raise_irq(kLine);
  ASSERT_TRUE(wait_until([] { return finished == 1; }, kWait));
  bool same = false;
  run([&] {
    same = got && !tavro::memcmp(got->b_data, rd.data + 6 * 1024, 1024);
    brelse(got);
  });
  EXPECT_TRUE(same);
  // The disk counts what its handler completed, so this shows that the interrupt ended the request
  // and no other path did.
  EXPECT_EQ(rd.irq_completed, 1);
}

// A reader waiting on its buffer kicks the device through its unplug_io_fn: the plugged
// request goes at once, from the reader itself and not the plug timer's kblockd, with one kick.
TEST_F(BufferCache, AWaitOnABufferKicksTheDevice) {
  open_disk(1024);
  struct {
    int unplugs, logged;
    bool read, by_reader;
  } r = {-1, -1, false, false};
  run([&] {
    fill_device();
    // Only the kicks made during the read are of interest, so the count from before it is
    // subtracted.
    int before = rd.unplugs;
    buffer_head* bh = __bread(bdev, 3, 1024);
    r.unplugs = rd.unplugs - before;
    r.logged = rd.logged;
    // The log records the name of the thread in which the request reached the disk. Had the plug
    // timer started it, another thread's name would stand there and not the name of the task that
    // called __bread.
    r.by_reader = r.logged == 1 && !tavro::memcmp(rd.log[0].thread, current->comm, sizeof rd.log[0].thread);
    r.read = bh && !tavro::memcmp(bh->b_data, rd.data + 3 * 1024, 1024);
    brelse(bh);
  });
  EXPECT_EQ(r.unplugs, 1);
  EXPECT_EQ(r.logged, 1);
  EXPECT_TRUE(r.by_reader);
  EXPECT_TRUE(r.read);
}

// ---- states that keep buffers ----

TEST_F(BufferCache, ReleasingAFreeBufferWarnsAndLeavesTheCountAtZero) {
  int count = -1;
  run([&] {
    buffer_head* bh = alloc_buffer_head(GFP_KERNEL);
    // The count is already 0 on a fresh head. Taking it down to -1 would make the buffer look
    // busy, so the release has to warn and leave it alone.
    __brelse(bh);
    count = atomic_read(&bh->b_count);
    free_buffer_head(bh);
  });
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(printed("<3>VFS: brelse: Trying to free free buffer\n"));
  EXPECT_TRUE(printed("Badness in __brelse at of_buffer:"));
}

struct Keep {
  const char* name;
  void (*state)(buffer_head* bh);
  int freed;
  bool io_error;  // the mapping's bit 16 afterwards
};
void PrintTo(const Keep& c, std::ostream* os) { *os << c.name; }

class FreeBuffers : public BufferCache, public ::testing::WithParamInterface<Keep> {};

TEST_P(FreeBuffers, FreeOnlyIdleBuffersAndCleanThePage) {
  const Keep& c = GetParam();
  open_disk(1024);
  struct {
    int freed;
    bool has_buffers, dirty, io_error;
  } r = {};
  run([&] {
    buffer_head* bh = __getblk(bdev, 2, 1024);
    page* p = bh->b_page;
    // The page is kept by a reference of the test's own, because the buffer is released next and
    // the page is still used after its buffers are gone.
    page_cache_get(p);
    brelse(bh);
    // The lookup cache still has a reference on the buffer from __getblk, and a referenced buffer
    // cannot be freed. With the cache emptied, only the state chosen by the case can stand in the
    // way.
    invalidate_bh_lrus();
    // This marks the page alone and leaves the buffers clean, so that the idle case can show the
    // page's own dirty mark being cleared when its buffers go.
    __set_page_dirty_nobuffers(p);
    // The state is put on the second buffer of the ring, so a check that looked at the first alone
    // would fail the test.
    buffer_head* second = page_buffers(p)->b_this_page;
    c.state(second);
    lock_page(p);
    r.freed = try_to_free_buffers(p);
    r.has_buffers = page_has_buffers(p);
    r.dirty = PageDirty(p);
    unlock_page(p);
    // When the buffers were freed, second points to a freed head and must not be touched. When
    // they were kept, the lock, the dirty mark and the reference are taken back so that the page
    // can be dropped at the close.
    if (r.has_buffers) {
      atomic_set(&second->b_count, 0);
      second->b_state &= ~((1u << BH_Dirty) | (1u << BH_Lock));
    }
    // The write error was recorded on a buffer that is now gone, so it has to be passed on to the
    // mapping, where a later fsync can find it. The bit is cleared as it is read, so it cannot
    // affect the close.
    r.io_error = test_and_clear_bit(AS_EIO, &dev_mapping()->flags);
    page_cache_release(p);
  });
  EXPECT_EQ(r.freed, c.freed);
  EXPECT_EQ(r.has_buffers, !c.freed);
  EXPECT_EQ(r.dirty, !c.freed) << "a freed page is clean";
  EXPECT_EQ(r.io_error, c.io_error);
}

INSTANTIATE_TEST_SUITE_P(
    States, FreeBuffers,
    ::testing::Values(Keep{"Idle", [](buffer_head*) {}, 1, false},
                      Keep{"Dirty", [](buffer_head* bh) { set_buffer_dirty(bh); }, 0, false},
                      Keep{"Locked", [](buffer_head* bh) { set_buffer_locked(bh); }, 0, false},
                      Keep{"Referenced", [](buffer_head* bh) { get_bh(bh); }, 0, false},
                      Keep{"WriteErrorMarksTheMapping", [](buffer_head* bh) { set_buffer_write_io_error(bh); },
                           1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The device mapping has no set_page_dirty of its own: the buffer layer's marks the page's
// buffers, the page, its tag and the inode, silently.
TEST_F(BufferCache, SetPageDirtyOfADevicePageDirtiesItsBuffers) {
  open_disk(1024);
  struct {
    int answer, dirty_buffers;
    bool page_dirty, tagged, inode_dirty;
  } r = {};
  run([&] {
    buffer_head* bh = __getblk(bdev, 4, 1024);
    page* p = bh->b_page;
    brelse(bh);
    r.answer = set_page_dirty(p);
    buffer_head* b = page_buffers(p);
    // All four buffers must become dirty although a single block was looked up: the page was
    // dirtied as a whole, and write-back goes by the marks on the buffers.
    for (int i = 0; i < 4; i++, b = b->b_this_page) r.dirty_buffers += buffer_dirty(b);
    r.page_dirty = PageDirty(p);
    r.tagged = mapping_tagged(dev_mapping(), PAGECACHE_TAG_DIRTY);
    r.inode_dirty = bdev->bd_inode->i_state & INODE_DIRTY_PAGES;
  });
  EXPECT_EQ(r.answer, 0);
  EXPECT_EQ(r.dirty_buffers, 4);
  EXPECT_TRUE(r.page_dirty);
  EXPECT_TRUE(r.tagged);
  EXPECT_TRUE(r.inode_dirty);
  EXPECT_FALSE(printed("__set_page_dirty_buffers")) << printk_text();
}

// ---- buffer I/O ----

struct Submit {
  // In all three cases the reference count must come out unchanged: where a write is sent, the
  // reference taken for it is dropped again at its completion.
  const char* name;
  bool locked, dirty;
  int requests;
  int count_change;
  bool locked_after;
};
void PrintTo(const Submit& c, std::ostream* os) { *os << c.name; }

class LlRwBlock : public BufferCache, public ::testing::WithParamInterface<Submit> {};

TEST_P(LlRwBlock, WritesOnlyWhatIsDirtyAndUnheld) {
  const Submit& c = GetParam();
  open_disk(1024);
  struct {
    int count_before, count_after;
    bool locked_after, dirty_after;
  } r = {};
  run([&] {
    buffer_head* bh = __getblk(bdev, 3, 1024);
    set_buffer_uptodate(bh);
    if (c.dirty) set_buffer_dirty(bh);
    if (c.locked) set_buffer_locked(bh);
    r.count_before = atomic_read(&bh->b_count);
    ll_rw_block(WRITE, 1, &bh);
    // The locked and clean cases must send nothing. The kick makes sure that a request wrongly
    // queued for them would reach the disk's log instead of staying plugged.
    kick();
    // In the locked case this task holds the lock itself, so waiting for it would never end.
    if (!c.locked) wait_on_buffer(bh);
    r.count_after = atomic_read(&bh->b_count);
    r.locked_after = buffer_locked(bh);
    r.dirty_after = buffer_dirty(bh);
    if (c.locked) unlock_buffer(bh);
    brelse(bh);
  });
  EXPECT_EQ(rd.logged, c.requests);
  EXPECT_EQ(r.count_after - r.count_before, c.count_change);
  EXPECT_EQ(r.locked_after, c.locked_after);
  // The dirty mark survives only on the buffer that was skipped because it was locked. The written
  // one lost it, and the clean one never had it.
  EXPECT_EQ(r.dirty_after, c.dirty && c.locked);
}

INSTANTIATE_TEST_SUITE_P(Buffers, LlRwBlock,
                         ::testing::Values(Submit{"CleanIsLeftAlone", false, false, 0, 0, false},
                                           Submit{"LockedIsUntouched", true, true, 0, 0, true},
                                           Submit{"DirtyIsWrittenOnce", false, true, 1, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BufferCache, AFailedWriteMarksTheBufferAndItsRewriteClearsTheMark) {
  open_disk(1024);
  struct {
    bool error_after_fail, uptodate_after_fail, error_after_rewrite, uptodate_after_rewrite;
  } r = {};
  run([&] {
    buffer_head* bh = __getblk(bdev, 3, 1024);
    tavro::memset(bh->b_data, 'x', 1024);
    set_buffer_uptodate(bh);
    mark_buffer_dirty(bh);
    rd.mode = tmrd::Mode::Fail;
    // sync_dirty_buffer waits for the write to end, so the error and up-to-date marks can be read
    // straight after it.
    sync_dirty_buffer(bh);
    r.error_after_fail = buffer_write_io_error(bh);
    r.uptodate_after_fail = buffer_uptodate(bh);
    rd.mode = tmrd::Mode::Copy;
    // The failed write took the up-to-date mark away although memory still holds the good data.
    // The mark is set again before the buffer is dirtied for the second attempt.
    set_buffer_uptodate(bh);
    mark_buffer_dirty(bh);
    sync_dirty_buffer(bh);
    r.error_after_rewrite = buffer_write_io_error(bh);
    r.uptodate_after_rewrite = buffer_uptodate(bh);
    brelse(bh);
  });
  EXPECT_TRUE(r.error_after_fail);
  EXPECT_FALSE(r.uptodate_after_fail);
  EXPECT_TRUE(printed("<3>Buffer I/O error on device tmrd, logical block 3\n")) << printk_text();
  EXPECT_TRUE(printed("<4>lost page write due to I/O error on tmrd\n"));
  EXPECT_FALSE(r.error_after_rewrite);
  EXPECT_TRUE(r.uptodate_after_rewrite);
  EXPECT_EQ(rd.logged, 2);
  // The variable is reused here: it now says whether the block on the device holds the rewritten
  // bytes. The comparison runs in a task of its own, after the rewrite.
  run([&] { r.error_after_fail = bytes_are(rd.data + 3 * 1024, 'x', 1024); });
  EXPECT_TRUE(r.error_after_fail) << "the rewrite reached the device";
}

struct PageRead {
  const char* name;
  int failing;  // the buffer whose part of the request fails, -1 none
};
void PrintTo(const PageRead& c, std::ostream* os) { *os << c.name; }

class AsyncPageRead : public BufferCache, public ::testing::WithParamInterface<PageRead> {};

// The four buffers of page 1 go in one request, completed a buffer at a time.
TEST_P(AsyncPageRead, ThePageIsCompleteOnlyAfterItsLastBuffer) {
  const PageRead& c = GetParam();
  open_disk(1024);
  struct {
    bool locked_before_last, uptodate_before_last, locked, uptodate, error;
    int held;
  } r = {};
  static page* p;
  run([&] {
    rd.mode = tmrd::Mode::Hold;
    p = grab_cache_page(dev_mapping(), 1);
    block_read_full_page(p, blkdev_get_block);
    kick();
    r.held = rd.nheld;
    if (rd.nheld != 1) return;
    // The disk holds the request, so the test can complete it piece by piece and look at the page
    // in between, which the disk's own completion would not allow.
    request* rq = rd.held[0];
    unsigned long flags;
    // The request completion functions are called under the queue's lock with interrupts off, as a
    // driver's handler would call them.
    spin_lock_irqsave(&rd.lock, flags);
    // Three of the page's four buffers end here, 1024 bytes at a time. The second argument is the
    // up-to-date flag, so it is 0 for just the buffer chosen to fail.
    for (int i = 0; i < 3; i++) end_that_request_chunk(rq, i != c.failing, 1024);
    r.locked_before_last = PageLocked(p);
    r.uptodate_before_last = PageUptodate(p);
    // This call counts in sectors, so 2 stands for the last 1024 bytes. It answers 0 when nothing
    // of the request is left, and only then may the request itself be ended.
    if (!end_that_request_first(rq, c.failing != 3, 2)) end_that_request_last(rq);
    spin_unlock_irqrestore(&rd.lock, flags);
    // The request has been finished by hand, so it is taken off the held list. Otherwise
    // complete_held in close_disk would complete it a second time.
    rd.nheld = 0;
    r.locked = PageLocked(p);
    r.uptodate = PageUptodate(p);
    r.error = PageError(p);
    page_cache_release(p);
  });
  ASSERT_EQ(r.held, 1);
  EXPECT_TRUE(r.locked_before_last);
  EXPECT_FALSE(r.uptodate_before_last);
  EXPECT_FALSE(r.locked);
  // One failed buffer is enough to keep the whole page from being up to date, whether it ends in
  // the middle or last.
  EXPECT_EQ(r.uptodate, c.failing < 0);
  EXPECT_EQ(r.error, c.failing >= 0);
}

INSTANTIATE_TEST_SUITE_P(Buffers, AsyncPageRead,
                         ::testing::Values(PageRead{"AllGood", -1}, PageRead{"TheSecondFails", 1},
                                           PageRead{"TheLastFails", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- page I/O of the device mapping ----

TEST_F(BufferCache, APagePastTheEndIsZeroedWithoutARequest) {
  open_disk(1024);
  struct {
    bool zero, uptodate, locked;
  } r = {};
  run([&] {
    page* p = grab_cache_page(dev_mapping(), 20);  // the disk ends with page 15
    // Filling the page first makes sure that the zeros found later were written by the read and
    // were not there from the allocation.
    tavro::memset(page_address(p), 'z', 4096);
    block_read_full_page(p, blkdev_get_block);
    r.zero = bytes_are(page_address(p), 0, 4096);
    r.uptodate = PageUptodate(p);
    // grab_cache_page returned the page locked. With no request there is no completion to unlock
    // it, so block_read_full_page has to do that itself.
    r.locked = PageLocked(p);
    page_cache_release(p);
  });
  EXPECT_TRUE(r.zero);
  EXPECT_TRUE(r.uptodate);
  EXPECT_FALSE(r.locked);
  EXPECT_EQ(rd.logged, 0);
}

TEST_F(BufferCache, WritingBackACleanPageSendsNothingAndCountsASkip) {
  open_disk(1024);
  struct {
    int answer, skipped;
    bool writeback, uptodate;
  } r = {};
  run([&] {
    page* p = grab_cache_page(dev_mapping(), 2);
    // The buffers are made up to date and clean, so there is nothing to send, and the page may be
    // marked up to date because all its buffers are.
    create_empty_buffers(p, 1024, 1u << BH_Uptodate);
    writeback_control wbc = {};
    // In this mode the write-back waits for a locked buffer and does not pass over it, so the skip
    // counted below comes from clean buffers alone.
    wbc.sync_mode = WB_SYNC_ALL;
    r.answer = block_write_full_page(p, blkdev_get_block, &wbc);
    r.skipped = wbc.pages_skipped;
    r.writeback = PageWriteback(p);
    r.uptodate = PageUptodate(p);
    page_cache_release(p);
  });
  EXPECT_EQ(r.answer, 0);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_FALSE(r.writeback);
  EXPECT_TRUE(r.uptodate);
  EXPECT_EQ(rd.logged, 0);
}

struct Prepare {
  const char* name;
  unsigned from, to;
  int requests;
};
void PrintTo(const Prepare& c, std::ostream* os) { *os << c.name; }

class PrepareWrite : public BufferCache, public ::testing::WithParamInterface<Prepare> {};

TEST_P(PrepareWrite, ReadsOnlyThePartlyWrittenBlocks) {
  const Prepare& c = GetParam();
  open_disk(1024);
  int answer = -1;
  run([&] {
    fill_device();
    page* p = grab_cache_page(dev_mapping(), 0);
    // Bytes 100 to 199 cover part of block 0, so the rest of that block has to be read first:
    // sectors 0 and 1. A write of bytes 0 to 1023 replaces the block whole, and the other blocks
    // are outside either range, so nothing is read.
    answer = block_prepare_write(p, c.from, c.to, blkdev_get_block);
    // The test prepares a write but copies nothing in, so the page must not stay in the cache as
    // valid data.
    ClearPageUptodate(p);
    unlock_page(p);
    page_cache_release(p);
  });
  EXPECT_EQ(answer, 0);
  ASSERT_EQ(rd.logged, c.requests);
  if (c.requests) {
    EXPECT_EQ(rd.log[0].sector, 0u);
    EXPECT_EQ(rd.log[0].nr_sectors, 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, PrepareWrite,
                         ::testing::Values(Prepare{"InsideBlockZero", 100, 200, 1},
                                           Prepare{"AWholeBlock", 0, 1024, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BufferCache, TruncatingAPageAtItsStartDoesNothing) {
  open_disk(1024);
  int answer = -1;
  u32 pages = 9;
  run([&] {
    // 8192 is a multiple of the 1024-byte block, so there is no tail to zero. The call has to
    // return before it brings a page into the cache, hence the 0 pages; the initial 9 shows that
    // the count was really taken.
    answer = block_truncate_page(dev_mapping(), 8192, blkdev_get_block);
    pages = dev_mapping()->nrpages;
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(pages, 0u);
}

// get_block routines of the tests over the device's own.
int fail_once_at;  // the block whose first mapping fails with -EIO, -1 none
// The error is given once: the marker is set to -1 before returning, so a later mapping of the
// same block succeeds. A test sets fail_once_at before using this, because its initial 0 names a
// real block.
int failing_get_block(inode* ino, u32 iblock, buffer_head* bh, int create) {
  if ((int)iblock == fail_once_at) {
    fail_once_at = -1;
    return -EIO;
  }
  return blkdev_get_block(ino, iblock, bh, create);
}
u32 new_block;  // the block this one reports as just allocated
int allocating_get_block(inode* ino, u32 iblock, buffer_head* bh, int create) {
  int err = blkdev_get_block(ino, iblock, bh, create);
  // The mark tells the caller that the block has no contents worth reading, so the parts it does
  // not write must be zeroed. It is set only on a mapping made for writing.
  if (!err && create && iblock == new_block) set_buffer_new(bh);
  return err;
}

// A block whose mapping failed is zeroed in the page but not taken as read: later writes
// elsewhere in the page do not write its zeros back over the device's bytes.
TEST_F(BufferCache, AFailedMappingIsNotReadAsAHole) {
  open_disk(1024);
  struct {
    bool uptodate, error, zeroed, buffer2_uptodate;
    int w0, w2;
    bool kept, written, reads_back;
  } r = {};
  run([&] {
    fill_device();
    // Block 2 covers bytes 2048 to 3071 of page 0. Its mapping fails during the read, while blocks
    // 0, 1 and 3 are read as usual.
    fail_once_at = 2;
    page* p = grab_cache_page(dev_mapping(), 0);
    block_read_full_page(p, failing_get_block);
    wait_on_page_locked(p);
    r.uptodate = PageUptodate(p);
    r.error = PageError(p);
    r.zeroed = bytes_are(static_cast<u8*>(page_address(p)) + 2048, 0, 1024);
    r.buffer2_uptodate = buffer_uptodate(page_buffers(p)->b_this_page->b_this_page);
    ClearPageError(p);
    lock_page(p);
    u8* mem = static_cast<u8*>(page_address(p));
    r.w0 = block_prepare_write(p, 0, 10, blkdev_get_block);
    tavro::memset(mem, 'a', 10);
    block_commit_write(p, 0, 10);
    // Buffer 2 is not up to date, so preparing a partial write has to read the block from the
    // device over the zeros. Had the failed mapping left it marked up to date, the read would be
    // skipped and bytes 2058 to 3071 would go out as zeros.
    r.w2 = block_prepare_write(p, 2048, 2058, blkdev_get_block);
    tavro::memset(mem + 2048, 'b', 10);
    block_commit_write(p, 2048, 2058);
    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    // The caller of block_write_full_page clears the page's dirty mark first, with the page
    // locked. The call sends the dirty buffers and unlocks the page.
    clear_page_dirty_for_io(p);
    block_write_full_page(p, blkdev_get_block, &wbc);
    wait_on_page_writeback(p);
    r.written = bytes_are(rd.data, 'a', 10) && bytes_are(rd.data + 2048, 'b', 10);
    // The two ranges leave out just the ten bytes written at 0 and the ten at 2048, so every other
    // byte of the page must still have its old value on the device.
    r.kept = device_holds_pattern(10, 2048) && device_holds_pattern(2058, 4096);
    r.reads_back = !tavro::memcmp(mem, rd.data, 4096);
    page_cache_release(p);
  });
  EXPECT_FALSE(r.uptodate);
  EXPECT_TRUE(r.error);
  EXPECT_TRUE(r.zeroed);
  EXPECT_FALSE(r.buffer2_uptodate);
  EXPECT_EQ(r.w0, 0);
  EXPECT_EQ(r.w2, 0);
  EXPECT_TRUE(r.written);
  EXPECT_TRUE(r.kept) << "block 2's old bytes stay on the device";
  EXPECT_TRUE(r.reads_back);
}

// A nobh write whose read fails: the page stays not up to date, the device's old blocks
// unchanged; only the block this call allocated is zeroed and written.
TEST_F(BufferCache, AFailedNobhReadLeavesOldBlocksAndZeroesOnlyTheNewOne) {
  open_disk(1024);
  struct {
    int answer;
    bool uptodate, new_zero_in_page;
    bool old_kept, new_zero_on_device;
  } r = {};
  run([&] {
    fill_device();
    // Page 2 holds blocks 8 to 11, and bytes 100 to 1499 touch part of block 8 and part of block
    // 9. Block 8 exists and must be read, which fails; block 9 counts as new and is zeroed without
    // a read.
    new_block = 9;  // the second block of page 2
    page* p = grab_cache_page(dev_mapping(), 2);
    rd.mode = tmrd::Mode::Fail;
    r.answer = nobh_prepare_write(p, 100, 1500, allocating_get_block);
    r.uptodate = PageUptodate(p);
    r.new_zero_in_page = bytes_are(static_cast<u8*>(page_address(p)) + 1024, 0, 1024);
    // The disk serves again before the write-back, so what reaches it is decided by the dirty
    // buffers alone. If the failed call had marked block 8 dirty, its unread contents would now
    // overwrite the device.
    rd.mode = tmrd::Mode::Copy;
    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    clear_page_dirty_for_io(p);
    block_write_full_page(p, blkdev_get_block, &wbc);
    wait_on_page_writeback(p);
    // The ranges are block 8 and blocks 10 to 11. Block 9, bytes 9216 to 10239, is left out
    // because it must now be zero.
    r.old_kept = device_holds_pattern(8192, 9216) && device_holds_pattern(10240, 12288);
    r.new_zero_on_device = bytes_are(rd.data + 9216, 0, 1024);
    page_cache_release(p);
  });
  EXPECT_EQ(r.answer, -EIO);
  EXPECT_FALSE(r.uptodate);
  EXPECT_TRUE(r.new_zero_in_page);
  EXPECT_TRUE(r.old_kept);
  EXPECT_TRUE(r.new_zero_on_device);
}

// ---- write errors through the device node ----

struct NodeWrite {
  long made, wrote, first, second;
};

// Writes a page through the disk's node, then lets background (the bio path when bio_path) or
// fsync write it while the disk fails writes; the two fsyncs' answers after.
void write_then_fail(bool bio_path, NodeWrite* r) {
  names::KernelNames k;
  r->made = make_node(k("/tmrd"), S_IFBLK | 0600, MKDEV((u32)rd.major, 0));
  // A failure to make or open the node is reported through made, which the tests assert to be 0
  // before they look at the other answers.
  if (r->made) return;
  file* f = filp_open(k("/tmrd"), FILE_FL_RDWR, 0);
  if (IS_ERR(f)) {
    r->made = PTR_ERR(f);
    return;
  }
  char* buf = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
  tavro::memset(buf, 'q', 4096);
  // Offset 4096 is the start of page 1, which is sector 8 on the device.
  loff_t pos = 4096;
  r->wrote = vfs_write(f, buf, 4096, &pos);
  // The disk starts failing only after vfs_write, which leaves the data in the page cache. The
  // error therefore arises in write-back, when the writer has already been told of success.
  rd.mode = tmrd::Mode::Fail;
  if (bio_path) {
    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = 16;
    mpage_writepages(f->f_mapping, &wbc, blkdev_get_block);
    kick();
    page* p = find_get_page(f->f_mapping, 1);
    if (p) {
      // The error is recorded when the write completes, so the page's write-back has to end before
      // fsync is asked. The kick above sends the request, since a background pass does not wait
      // for it.
      wait_on_page_writeback(p);
      page_cache_release(p);
    }
  }
  r->first = f->f_op->fsync(f, f->f_dentry, 0);
  // The disk still fails writes at this point. The 0 expected here therefore means that the first
  // fsync took the recorded error with it and that no dirty page was left to try again.
  r->second = f->f_op->fsync(f, f->f_dentry, 0);
  rd.mode = tmrd::Mode::Copy;
  kfree(buf);
  filp_close(f, nullptr);
}

TEST_F(BufferCache, AFailedDeviceWriteIsReportedByOneFsync) {
  open_disk(1024);
  NodeWrite r = {};
  // Here fsync does the failing write itself, whereas the bio-path test has the error recorded by
  // an earlier pass and merely collected by fsync.
  run([&] { write_then_fail(false, &r); });
  ASSERT_EQ(r.made, 0);
  EXPECT_EQ(r.wrote, 4096);
  EXPECT_EQ(r.first, -EIO);
  EXPECT_EQ(r.second, 0);
}

TEST_F(BufferCache, AFailedBackgroundPassOnTheBioPathIsReportedByFsync) {
  open_disk(1024);
  NodeWrite r = {};
  run([&] { write_then_fail(true, &r); });
  ASSERT_EQ(r.made, 0);
  EXPECT_EQ(r.wrote, 4096);
  EXPECT_EQ(r.first, -EIO);
  EXPECT_EQ(r.second, 0);
  EXPECT_GE(rd.logged, 1);
  EXPECT_EQ(rd.log[0].sector, 8u);
  EXPECT_EQ(rd.log[0].nr_sectors, 8u) << "one bio for the page";
}

// ---- bios of several pages ----

TEST_F(BufferCache, ContiguousPagesAreReadInOneBioAndAGapStartsAnother) {
  open_disk(1024);
  struct {
    bool all_read;
  } r = {};
  run([&] {
    fill_device();
    list_head pages;
    INIT_LIST_HEAD(&pages);
    for (u32 index : {0u, 1u, 2u, 5u}) {
      page* p = page_cache_alloc(dev_mapping());
      p->index = index;
      // list_add puts each page at the head, so the list ends up in descending order.
      // mpage_readpages takes pages from the tail and so sees them ascending, which lets
      // neighbours share a bio.
      list_add(&p->lru, &pages);
    }
    mpage_readpages(dev_mapping(), &pages, 4, blkdev_get_block);
    kick();
    r.all_read = true;
    for (u32 index : {0u, 1u, 2u, 5u}) {
      // mpage_readpages took over the pages and put them in the mapping, so they are looked up
      // again there, each with a new reference.
      page* p = find_get_page(dev_mapping(), index);
      if (!p) {
        r.all_read = false;
        continue;
      }
      wait_on_page_locked(p);
      r.all_read &= PageUptodate(p) && !page_has_buffers(p) &&
                    !tavro::memcmp(page_address(p), rd.data + index * 4096, 4096);
      page_cache_release(p);
    }
  });
  EXPECT_TRUE(r.all_read);
  // Pages 0 to 2 make one request of 3 * 8 = 24 sectors. Page 5 starts at sector 5 * 8 = 40 and
  // cannot join it because of the gap.
  ASSERT_EQ(rd.logged, 2);
  EXPECT_EQ(rd.log[0].sector, 0u);
  EXPECT_EQ(rd.log[0].nr_sectors, 24u);
  EXPECT_EQ(rd.log[1].sector, 40u);
  EXPECT_EQ(rd.log[1].nr_sectors, 8u);
}

// Blocks 4-7 of each page are holes (512-byte blocks).
int half_holes_get_block(inode* ino, u32 iblock, buffer_head* bh, int create) {
  // Returning 0 with the buffer left unmapped is how a get_block routine reports a hole: success,
  // but no block on the device.
  if (iblock % 8 >= 4) return 0;
  return blkdev_get_block(ino, iblock, bh, create);
}
// Block 1 of each page is a hole (1024-byte blocks).
int second_hole_get_block(inode* ino, u32 iblock, buffer_head* bh, int create) {
  if (iblock % 4 == 1) return 0;
  return blkdev_get_block(ino, iblock, bh, create);
}

TEST_F(BufferCache, APageEndingInHolesIsReadInOneShortBio) {
  open_disk(512);
  struct {
    bool uptodate, data, zero, buffers;
  } r = {};
  run([&] {
    fill_device();
    page* p = grab_cache_page(dev_mapping(), 0);
    tavro::memset(page_address(p), 'z', 4096);
    // The page was locked by grab_cache_page, and the read unlocks it when done, so waiting for
    // the lock to go is waiting for the data.
    mpage_readpage(p, half_holes_get_block);
    kick();
    wait_on_page_locked(p);
    r.uptodate = PageUptodate(p);
    r.data = !tavro::memcmp(page_address(p), rd.data, 2048);
    r.zero = bytes_are(static_cast<u8*>(page_address(p)) + 2048, 0, 2048);
    r.buffers = page_has_buffers(p);
    page_cache_release(p);
  });
  EXPECT_TRUE(r.uptodate);
  EXPECT_TRUE(r.data);
  EXPECT_TRUE(r.zero);
  EXPECT_FALSE(r.buffers);
  ASSERT_EQ(rd.logged, 1);
  // Blocks 0 to 3 of 512 bytes make 4 sectors. The holes after them need no transfer and are
  // zeroed in memory, which the 'z' filling proves.
  EXPECT_EQ(rd.log[0].nr_sectors, 4u);
}

TEST_F(BufferCache, AMappedBlockAfterAHoleIsReadBlockByBlock) {
  open_disk(1024);
  struct {
    bool uptodate, buffers, data, zero;
  } r = {};
  run([&] {
    fill_device();
    page* p = grab_cache_page(dev_mapping(), 0);
    // Blocks 2 and 3 are mapped again after the hole at block 1, so one bio cannot cover the page.
    // The read falls back to separate buffers, and their presence on the page afterwards is the
    // sign of it.
    mpage_readpage(p, second_hole_get_block);
    kick();
    wait_on_page_locked(p);
    u8* mem = static_cast<u8*>(page_address(p));
    r.uptodate = PageUptodate(p);
    r.buffers = page_has_buffers(p);
    r.data = !tavro::memcmp(mem, rd.data, 1024) && !tavro::memcmp(mem + 2048, rd.data + 2048, 2048);
    r.zero = bytes_are(mem + 1024, 0, 1024);
    page_cache_release(p);
  });
  EXPECT_TRUE(r.uptodate);
  EXPECT_TRUE(r.buffers);
  EXPECT_TRUE(r.data);
  EXPECT_TRUE(r.zero);
}

// Block 3 carries the boundary bit: its successor is metadata the file system wants next.
int boundary_get_block(inode* ino, u32 iblock, buffer_head* bh, int create) {
  int err = blkdev_get_block(ino, iblock, bh, create);
  if (!err && iblock == 3) set_buffer_boundary(bh);
  return err;
}

// Pages 0-2 dirty, a budget of one page: page 0 alone is written, the next index is kept;
// block 4, dirty behind the boundary block 3, is written right after it.
TEST_F(BufferCache, ABudgetOfOnePageWritesOnePageAndTheBoundarysSuccessor) {
  open_disk(1024);
  struct {
    u32 index;
    bool dirty[3], block4_dirty, buffers0;
    u32 sectors;
  } r = {};
  run([&] {
    page* p0 = grab_cache_page(dev_mapping(), 0);  // no buffers: the bio path asks get_block
    tavro::memset(page_address(p0), 'p', 4096);
    SetPageUptodate(p0);
    set_page_dirty(p0);
    unlock_page(p0);
    page_cache_release(p0);
    buffer_head* b4 = __getblk(bdev, 4, 1024);  // page 1, with buffers
    tavro::memset(b4->b_data, '4', 1024);
    set_buffer_uptodate(b4);
    // Dirtying the buffer also dirties page 1, so three dirty pages wait when the pass begins, and
    // the budget of one decides how far it gets.
    mark_buffer_dirty(b4);
    page* p2 = grab_cache_page(dev_mapping(), 2);
    SetPageUptodate(p2);
    set_page_dirty(p2);
    unlock_page(p2);
    page_cache_release(p2);
    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = 1;
    // The pass starts at this index, so it is set to 0 to make page 0 the one page the budget pays
    // for.
    dev_mapping()->writeback_index = 0;
    // Block 3 is the last of page 0, so its boundary mark ends the bio there and the code looks up
    // block 4. That block is in the cache and dirty, so it is written at once, outside the page
    // budget.
    mpage_writepages(dev_mapping(), &wbc, boundary_get_block);
    kick();
    r.index = dev_mapping()->writeback_index;
    for (u32 i = 0; i < 3; i++) {
      page* p = find_get_page(dev_mapping(), i);
      wait_on_page_writeback(p);
      // Read only after write-back has ended. Page 1 stays marked although its one dirty block was
      // written, because that write went through the buffer and not through the page.
      r.dirty[i] = PageDirty(p);
      if (i == 0) r.buffers0 = page_has_buffers(p);
      page_cache_release(p);
    }
    wait_on_buffer(b4);
    r.block4_dirty = buffer_dirty(b4);
    brelse(b4);
    // Page 0 is 8 sectors and block 4 is 2. They adjoin on the disk and may be merged into one
    // request, so the test adds up sectors and does not fix the number of requests.
    for (int i = 0; i < rd.logged; i++) r.sectors += rd.log[i].nr_sectors;
  });
  EXPECT_EQ(r.index, 1u);
  EXPECT_FALSE(r.dirty[0]);
  EXPECT_FALSE(r.buffers0) << "written as one bio";
  EXPECT_TRUE(r.dirty[1]) << "the page keeps its mark; its block went with the boundary";
  EXPECT_TRUE(r.dirty[2]);
  EXPECT_FALSE(r.block4_dirty);
  ASSERT_GE(rd.logged, 1);
  EXPECT_EQ(rd.log[0].sector, 0u);
  EXPECT_EQ(rd.log[0].dir, WRITE);
  EXPECT_EQ(r.sectors, 10u) << "page 0, then block 4";
  bool stored = false;
  run([&] { stored = bytes_are(rd.data, 'p', 4096) && bytes_are(rd.data + 4096, '4', 1024); });
  EXPECT_TRUE(stored);
}

}  // namespace
