// Dirty-page write-back over the test file: the limits from the page statistics, the dirty and
// write-back states of pages with their tags and counters, the write of one page, and, as
// Linux tasks, the throttling of a writer and its rate limit.
#include "tests/mm/page_cache_fixture.h"

#include <cstring>
#include <string>

#include "asm/errno.h"
#include "linux/backing-dev.h"
#include "linux/blkdev.h"
#include "linux/pagemap.h"
#include "linux/radix-tree.h"
#include "linux/writeback.h"

// Runs the dirty-page accounting and write-back code against a small test file and checks what it
// leaves in the page counters, the mapping's tags and the file's call records. Each test prepares
// the file's operations and the counters, makes kernel calls through run, or in a started task
// where the code has to sleep or spin, and then compares results. The tests share the file f,
// which the base fixture's constructor initialises again each time. The throttling tests start a
// writer task and poll a flag it sets on return, because the writer may block for as long as the
// counters stay above the limit.
DECLARE_PER_CPU(int, ratelimits);

namespace page_cache {
namespace {

using test_mapping::Write;

TestFile f;

// Returns a reference, so a test can overwrite a counter to stage a situation as well as read it.
page_state& stats() { return per_cpu__page_states; }

class Writeback : public PageCache {
 protected:
  explicit Writeback(bool with_tick = false) : PageCache(with_tick) {
    // Sixty-four pages are enough for the highest index used below, 49.
    test_mapping::init(&f, 64 * PAGE_SIZE);
    attach(&f);
    test_mapping::record_writeback_requests();
    // 120 is an ordinary, not a real-time, priority, so the limits get no extra quarter unless a
    // test changes the task.
    task_.prio = task_.static_prio = 120;
  }
  // n cached pages of file from index 0, marked dirty through the mapping.
  void dirty_pages(u32 n, TestFile* file = &f) {
    run([n, file] {
      for (u32 i = 0; i < n; i++) set_page_dirty(test_mapping::cached_page(file, i, true));
    });
  }
  // Whether the page at index carries the tag.
  bool tagged(u32 index, int tag, TestFile* file = &f) {
    bool found = false;
    run([&] {
      u32 at = index;
      page* p = nullptr;
      // The lookup returns the first tagged page at or after the index, which may be a later one:
      // asked for 3 when only 5 is tagged, it gives page 5. The index comparison rejects that
      // page, and the reference taken by the lookup is dropped either way.
      if (find_get_pages_tag(&file->ino.i_data, &at, tag, 1, &p)) {
        found = p->index == index;
        page_cache_release(p);
      }
    });
    return found;
  }
};

// ---- limits ----

struct Limits {
  const char* name;
  // Number of mapped pages, which is also a percentage because the test insists on 100 pages in
  // total.
  u32 mapped;
  int background_ratio;
  s32 prio;
  u32 flags;
  // The expected limits, in pages.
  long background, dirty;
};
// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const Limits& c, std::ostream* os) { *os << c.name; }

class LimitsTest : public Writeback, public ::testing::WithParamInterface<Limits> {};

TEST_P(LimitsTest, ComeFromTheRatiosOfOneHundredPages) {
  const Limits& c = GetParam();
  // With 100 pages, a ratio in percent and a limit in pages are the same number; any other total
  // would make the whole table wrong.
  ASSERT_EQ(total_pages, 100);
  stats().nr_mapped = c.mapped;
  dirty_background_ratio = c.background_ratio;
  task_.prio = c.prio;
  task_.flags = c.flags;
  long background = -1, dirty = -1;
  run([&] {
    page_state ps;
    get_dirty_limits(&ps, &background, &dirty);
  });
  EXPECT_EQ(background, c.background);
  EXPECT_EQ(dirty, c.dirty);
}

// The dirty ratio is 40, cut to half the unmapped share when that is smaller. Ten mapped pages
// leave 90, and half of it, 45, cuts nothing; ninety leave 10, so dirty falls to 5. A background
// ratio not below the dirty one becomes half of it: 5 gives 2, and 50 against 40 gives 20. The
// extra quarter is added last, in whole pages: 10 + 2 = 12 and 40 + 10 = 50.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimitsTest,
    ::testing::Values(Limits{"NoMappedPages", 0, 10, 120, 0, 10, 40},
                      Limits{"TenMappedKeepTheRatio", 10, 10, 120, 0, 10, 40},
                      Limits{"NinetyMappedCutItToFive", 90, 10, 120, 0, 2, 5},
                      Limits{"BackgroundAboveDirtyIsHalved", 0, 50, 120, 0, 20, 40},
                      Limits{"RealTimeTaskGetsAQuarterMore", 0, 10, 99, 0, 12, 50},
                      Limits{"LessThrottledTaskGetsAQuarterMore", 0, 10, 120, 0x100000, 12, 50}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- page states ----

TEST_F(Writeback, APageWithoutAMappingOnlyGetsItsBit) {
  int answer = -1;
  page* p = nullptr;
  u32 dirty_before = stats().nr_dirty;
  run([&] {
    p = alloc_page(GFP_KERNEL);
    answer = set_page_dirty(p);
  });
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(PageDirty(p));
  // The count of dirty pages moves only for a page that belongs to a mapping.
  EXPECT_EQ(stats().nr_dirty, dirty_before);
}

TEST_F(Writeback, TheMappingsSlotMarksThePage) {
  dirty_pages(1);
  // The call count proves that set_page_dirty went through the file's own operation and not the
  // fallback.
  EXPECT_EQ(f.set_page_dirty_calls, 1u);
  page* p = nullptr;
  run([&] {
    p = find_get_page(&f.ino.i_data, 0);
    page_cache_release(p);
  });
  EXPECT_TRUE(PageDirty(p));
  EXPECT_TRUE(tagged(0, PAGECACHE_TAG_DIRTY));
}

// Without a slot the buffer layer dirties the page: its buffers (none here), the page, its tag
// and the inode, silently.
TEST_F(Writeback, WithoutASlotTheBufferLayerMarksThePageSilently) {
  f.ops.set_page_dirty = nullptr;
  int answer = -1;
  page* p = nullptr;
  run([&] {
    p = test_mapping::cached_page(&f, 0, true);
    answer = set_page_dirty(p);
  });
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(PageDirty(p));
  EXPECT_TRUE(tagged(0, PAGECACHE_TAG_DIRTY));
  // INODE_DIRTY is a mask of several bits; comparing the masked state for equality also shows that
  // no other dirty bit was set.
  EXPECT_EQ(f.ino.i_state & INODE_DIRTY, INODE_DIRTY_PAGES);
  EXPECT_EQ(printed().find("Not Implemented"), std::string::npos) << printed();
  run([] { truncate_inode_pages(&f.ino.i_data, 0); });
}

TEST_F(Writeback, DirtyingWithoutBuffersCountsTagsAndDirtiesTheHost) {
  static TestFile memory;
  test_mapping::init(&memory, 64 * PAGE_SIZE);
  attach(&memory);
  // Pages of a memory-backed device are left out of nr_dirty, as they cannot be cleaned by
  // writing; their tag and the inode's state are still kept.
  memory.bdi.memory_backed = 1;
  for (TestFile* file : {&f, &memory}) {
    bool counted = file == &f;
    u32 before = stats().nr_dirty;
    dirty_pages(3, file);
    EXPECT_EQ(stats().nr_dirty - before, counted ? 3u : 0u) << counted;
    EXPECT_TRUE(tagged(2, PAGECACHE_TAG_DIRTY, file));
    EXPECT_EQ(file->ino.i_state & INODE_DIRTY, INODE_DIRTY_PAGES);
    EXPECT_EQ(file->sb->s_dirty.next, &file->ino.i_list);
    // Dirty again: nothing counts twice.
    run([file] {
      for (u32 i = 0; i < 3; i++) {
        page* p = find_get_page(&file->ino.i_data, i);
        set_page_dirty(p);
        page_cache_release(p);
      }
    });
    EXPECT_EQ(stats().nr_dirty - before, counted ? 3u : 0u);
    run([file] { truncate_inode_pages(&file->ino.i_data, 0); });
    // Truncating dirty pages takes them off the counter again: three for f, and none for the
    // memory-backed file, which never added any.
    EXPECT_EQ(stats().nr_dirty, before);
  }
}

class WritebackTicking : public Writeback {
 protected:
  WritebackTicking() : Writeback(true) {}
};

// The host holds tree_lock while the dirtying task spins on it, moves the page to another
// mapping and lets go. The task sleeps until the host holds the lock: a task spinning with
// interrupts off holds the processor for good, and could do so before the host had finished
// starting it.
TEST_F(WritebackTicking, APageThatChangedItsMappingUnderTheLockIsAConsistencyFailure) {
  static TestFile other;
  test_mapping::init(&other, PAGE_SIZE);
  static page* p;
  // Static because the lambdas without captures below need them, and volatile because the host and
  // the task poll each other's writes.
  static volatile u32 go, done;
  run([] { p = test_mapping::cached_page(&f, 0, true); });
  boot();
  // Whatever happens, the lock is let go.
  struct Release {
    ~Release() { f.ino.i_data.tree_lock.lock = 1; }
  } release;
  start_task(+[](void*) {
    while (!go) {
      // The state must be set before schedule_timeout; a task still marked running would not
      // sleep.
      set_current_state(TASK_UNINTERRUPTIBLE);
      schedule_timeout(1);
    }
    __set_page_dirty_nobuffers(p);
    done = 1;
  }, nullptr, "dirtier");
  // A lock value of 0 means held and 1 means free. The lock is taken before go is set, so the task
  // cannot get through first.
  f.ino.i_data.tree_lock.lock = 0;
  go = 1;
  // The dirty bit is set before tree_lock is taken, so seeing it means the task has already
  // entered the function and is at the lock or about to reach it.
  ASSERT_TRUE(wait_until([] { return PageDirty(p); }, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Still not done after the pause: the task is held up by the lock.
  EXPECT_EQ(done, 0u);
  address_space* mine = p->mapping;
  // The mapping has to change while the lock is still held, so that the task finds a different one
  // when it looks again under the lock.
  p->mapping = &other.ino.i_data;
  f.ino.i_data.tree_lock.lock = 1;
  ASSERT_TRUE(wait_until([] { return done != 0; }, 20000));
  EXPECT_TRUE(reported_bug("lm_page_writeback"));
  EXPECT_FALSE(tagged(0, PAGECACHE_TAG_DIRTY));
  EXPECT_EQ(f.ino.i_state, 0u);
  // The page still sits in f's tree, so its own mapping is put back.
  p->mapping = mine;
}

// Both calls return the old state of the bit, so only the call that changes it may touch counter
// and tag: setting answers 0 then 1, clearing 1 then 0, and the counter moves by one each way.
TEST_F(Writeback, TheWritebackPairKeepsCounterTagAndBitInStep) {
  page* p = nullptr;
  int first = -1, second = -1, cleared = -1, again = -1;
  u32 before = stats().nr_writeback;
  run([&] {
    p = test_mapping::cached_page(&f, 5, true);
    first = test_set_page_writeback(p);
    second = test_set_page_writeback(p);
  });
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(PageWriteback(p));
  EXPECT_TRUE(tagged(5, PAGECACHE_TAG_WRITEBACK));
  EXPECT_EQ(stats().nr_writeback - before, 1u);
  run([&] {
    cleared = test_clear_page_writeback(p);
    again = test_clear_page_writeback(p);
  });
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(again, 0);
  EXPECT_FALSE(PageWriteback(p));
  EXPECT_FALSE(tagged(5, PAGECACHE_TAG_WRITEBACK));
  EXPECT_EQ(stats().nr_writeback, before);
}

TEST_F(Writeback, WritebackOfACleanPageDropsItsDirtyTagAndIoKeepsIt) {
  dirty_pages(2);
  u32 before = stats().nr_dirty;
  int io = -1, cleared = -1;
  run([&] {
    page* p0 = find_get_page(&f.ino.i_data, 0);
    page* p1 = find_get_page(&f.ino.i_data, 1);
    io = clear_page_dirty_for_io(p0);
    cleared = test_clear_page_dirty(p1);
    // Page 0 is already clean here, which is why starting write-back drops its dirty tag. Page 1
    // lost its tag at once in test_clear_page_dirty.
    test_set_page_writeback(p0);
    page_cache_release(p0);
    page_cache_release(p1);
  });
  EXPECT_EQ(io, 1);
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(before - stats().nr_dirty, 2u);
  // The writer saw the tag after clear_page_dirty_for_io; starting write-back removed it.
  EXPECT_FALSE(tagged(0, PAGECACHE_TAG_DIRTY));
  EXPECT_FALSE(tagged(1, PAGECACHE_TAG_DIRTY));
}

TEST_F(Writeback, ClearingForIoLeavesTheTagForTheWriter) {
  dirty_pages(1);
  run([] {
    page* p = find_get_page(&f.ino.i_data, 0);
    clear_page_dirty_for_io(p);
    page_cache_release(p);
  });
  EXPECT_TRUE(tagged(0, PAGECACHE_TAG_DIRTY));
  int any = -1;
  // Asks about the tree as a whole, without naming a page.
  run([&] { any = mapping_tagged(&f.ino.i_data, PAGECACHE_TAG_DIRTY); });
  EXPECT_EQ(any, 1);
}

TEST_F(Writeback, DoWritepagesWithNoBudgetCallsNothing) {
  dirty_pages(2);
  int answer = -1;
  run([&] {
    writeback_control wbc = {};
    // A budget of zero returns before the file's writepages is looked at, so the call count must
    // stay at zero.
    wbc.nr_to_write = 0;
    answer = do_writepages(&f.ino.i_data, &wbc);
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(f.writepages_calls, 0u);
  run([] {
    writeback_control wbc = {};
    wbc.nr_to_write = 5;
    do_writepages(&f.ino.i_data, &wbc);
  });
  EXPECT_EQ(f.writepages_calls, 1u);
  EXPECT_EQ(f.last_wbc.nr_to_write, 5);
}

TEST_F(Writeback, WithoutWritepagesTheGenericLoopWritesTheDirtyPagesWithinTheBudget) {
  // A null writepages makes do_writepages fall back to the generic loop, which calls writepage for
  // each page.
  f.ops.writepages = nullptr;
  dirty_pages(5);
  s32 left = -1;
  run([&] {
    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = 3;
    do_writepages(&f.ino.i_data, &wbc);
    left = wbc.nr_to_write;
  });
  EXPECT_EQ(f.writepage_calls, 3u);
  EXPECT_EQ(left, 0);
  // The next pass is to start after the last page written: pages 0 to 2 used up the budget of 3,
  // so the index is 3.
  EXPECT_EQ(f.ino.i_data.writeback_index, 3u);
  EXPECT_FALSE(tagged(2, PAGECACHE_TAG_DIRTY));
  EXPECT_TRUE(tagged(3, PAGECACHE_TAG_DIRTY));
}

TEST_F(Writeback, APassFromTheMiddleGoesOnFromTheStartUpToWhereItBegan) {
  // In the first row, a budget of 5 from index 3 covers 3, 4 and 5, wraps to 0 and 1, and leaves
  // page 2 dirty with the index at 2. With a budget of 2 the pass ends at page 4, without
  // wrapping, and the index is 5.
  struct Case {
    u32 from;             // writeback_index before the pass
    s32 budget;
    const char* dirty;    // which of pages 0-5 are dirty afterwards
    u32 written, index;
  } const cases[] = {
      {3, 5, "..D...", 5, 2},  // 3, 4, 5, then 0 and 1
      {3, 10, "......", 6, 3},  // every page once; the second pass ends where the first began
      {3, 2, "DDD..D", 2, 5},
      {6, 2, "..DDDD", 2, 2},  // past the last dirty page: from the start
      {0, 3, "...DDD", 3, 3},
  };
  f.ops.writepages = nullptr;
  dirty_pages(6);
  for (const Case& c : cases) {
    // The previous case cleaned some pages, so all six are dirtied again; the counter and the
    // starting index are set only after that.
    run([] {
      for (u32 i = 0; i < 6; i++) {
        page* p = find_get_page(&f.ino.i_data, i);
        set_page_dirty(p);
        page_cache_release(p);
      }
    });
    f.writepage_calls = 0;
    f.ino.i_data.writeback_index = c.from;
    run([&] {
      writeback_control wbc = {};
      wbc.sync_mode = WB_SYNC_NONE;
      wbc.nr_to_write = c.budget;
      do_writepages(&f.ino.i_data, &wbc);
    });
    std::string dirty;
    for (u32 i = 0; i < 6; i++) dirty += tagged(i, PAGECACHE_TAG_DIRTY) ? 'D' : '.';
    EXPECT_EQ(dirty, c.dirty) << "from " << c.from << " budget " << c.budget;
    EXPECT_EQ(f.writepage_calls, c.written) << "from " << c.from << " budget " << c.budget;
    EXPECT_EQ(f.ino.i_data.writeback_index, c.index) << "from " << c.from << " budget " << c.budget;
  }
}

// ---- write_one_page ----

TEST_F(Writeback, WriteOnePageOfAnUnlockedPageIsAConsistencyFailure) {
  dirty_pages(1);
  // Starts at 0 so that the check below can tell that an error really came back.
  int answer = 0;
  run([&] {
    page* p = find_get_page(&f.ino.i_data, 0);
    answer = write_one_page(p, 1);
    page_cache_release(p);
  });
  EXPECT_TRUE(reported_bug("lm_page_writeback"));
  EXPECT_EQ(f.writepage_calls, 0u);
  EXPECT_NE(answer, 0);
}

struct OnePage {
  const char* name;
  bool dirty;
  Write write;
  int wait;
  int answer;
  // Expected number of writepage calls; the control block is checked only when there was one.
  u32 writepages;
};
void PrintTo(const OnePage& c, std::ostream* os) { *os << c.name; }

class WriteOnePage : public Writeback, public ::testing::WithParamInterface<OnePage> {};

TEST_P(WriteOnePage, WritesADirtyPageInModeAllWithABudgetOfOne) {
  const OnePage& c = GetParam();
  f.write = c.write;
  page* p = nullptr;
  int answer = 99;
  u32 refs = 0;
  run([&] {
    p = test_mapping::cached_page(&f, 0, true);
    if (c.dirty) set_page_dirty(p);
    // Our own reference keeps the page countable after the call, whatever write_one_page does with
    // the one it takes.
    page_cache_get(p);
    // write_one_page must be given a locked page, and the page comes back unlocked even when it
    // was clean and nothing was written.
    lock_page(p);
    answer = write_one_page(p, c.wait);
    refs = (u32)atomic_read(&p->count);
    page_cache_release(p);
  });
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(f.writepage_calls, c.writepages);
  EXPECT_FALSE(PageLocked(p));
  EXPECT_EQ(refs, 2u);  // the cache's and ours: write_one_page gave its own back
  if (c.writepages) {
    EXPECT_EQ(f.writepage_wbc.sync_mode, (u32)WB_SYNC_ALL);
    EXPECT_EQ(f.writepage_wbc.nr_to_write, 1);
  }
}

// The error bit is looked at only after waiting for the write, so the same failed write answers
// -EIO with wait and 0 without. An error returned by writepage itself is passed on in both modes;
// here it is tried without waiting.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteOnePage,
    ::testing::Values(OnePage{"Written", true, Write::Now, 1, 0, 1},
                      OnePage{"ErrorBitWithWaitIsEio", true, Write::Error, 1, -EIO, 1},
                      OnePage{"ErrorBitWithoutWaitIsNotSeen", true, Write::Error, 0, 0, 1},
                      OnePage{"WritepageErrorPassesOn", true, Write::Fail, 0, -EIO, 1},
                      OnePage{"CleanPageIsOnlyUnlocked", false, Write::Now, 1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- throttling, as Linux tasks ----

// What a writer's throttling left.
struct Throttle {
  // Set by the writer task and polled by the host, hence volatile.
  volatile u32 done;
};

void balance(void* arg) {
  balance_dirty_pages(&f.ino.i_data);
  // Reached only when balance_dirty_pages returns, so zero means the writer is still being
  // throttled.
  static_cast<Throttle*>(arg)->done = 1;
}

class Throttling : public Writeback {
 protected:
  Throttling() {
    f.ops.writepages = nullptr;  // the generic loop writes through writepage
    ratelimit_pages = 16;        // as start-up sets it for 100 pages
  }
  void throttle(Throttle* t) {
    boot();
    start_task(balance, t, "writer");
    // A failed assertion leaves only this helper; the calling test still goes on to its own
    // checks.
    ASSERT_TRUE(wait_until([t] { return t->done != 0; }));
  }
};

// Forty is exactly the dirty limit for 100 pages, and only a count above it throttles.
TEST_F(Throttling, FortyDirtyPagesLetAWriterThrough) {
  dirty_pages(40);
  static Throttle t;
  throttle(&t);
  EXPECT_EQ(test_mapping::writeback_requests.calls, 0u);
  EXPECT_EQ(f.writepage_calls, 0u);
  EXPECT_EQ(dirty_exceeded, 0);
}

TEST_F(Throttling, FortyOneCountingWritebackAndUnstableMakeItWriteUntilUnderTheLimit) {
  dirty_pages(30);
  f.write = Write::Later;
  run([] {
    // Indexes 40 to 49 stay clear of the dirty pages 0 to 29, so no page is counted twice: 30
    // dirty, 10 under write-back and 1 unstable make 41.
    for (u32 i = 40; i < 50; i++) {
      page* p = test_mapping::cached_page(&f, i, true);
      test_set_page_writeback(p);
    }
  });
  stats().nr_unstable = 1;
  f.write = Write::Now;
  static Throttle t;
  throttle(&t);
  ASSERT_EQ(test_mapping::writeback_requests.calls, 1u);
  const writeback_control& wbc = test_mapping::writeback_requests.first;
  EXPECT_EQ(wbc.bdi, &f.bdi);
  EXPECT_EQ(wbc.sync_mode, (u32)WB_SYNC_NONE);
  EXPECT_EQ(wbc.older_than_this, nullptr);
  // A writer's chunk is one and a half times ratelimit_pages: 16 + 8 = 24.
  EXPECT_EQ(wbc.nr_to_write, 24);
  // 24 pages written: 6 dirty, 10 under write-back and 1 unstable are under the limit.
  EXPECT_EQ(f.writepage_calls, 24u);
  // The flag was up while pages were being written, and is down again once the total has fallen to
  // 17.
  EXPECT_EQ(f.exceeded_in_writepage, 1);
  EXPECT_EQ(dirty_exceeded, 0);
  EXPECT_FALSE(waitqueue_active(&congestion_wqh[WRITE]));
}

TEST_F(Throttling, AWriterStopsOnceItWroteAChunkEvenAboveTheLimit) {
  dirty_pages(41);
  f.write = Write::Later;  // written pages stay under write-back: still 41
  static Throttle t;
  throttle(&t);
  EXPECT_EQ(test_mapping::writeback_requests.calls, 1u);
  EXPECT_EQ(f.writepage_calls, 24u);
  // 17 dirty and 24 under write-back still make 41, so the writer leaves because its chunk is
  // complete and the flag stays up for the next caller.
  EXPECT_EQ(dirty_exceeded, 1);
  EXPECT_FALSE(waitqueue_active(&congestion_wqh[WRITE]));
}

TEST_F(Throttling, NothingWrittenWaitsForCongestionBetweenRounds) {
  stats().nr_unstable = 41;  // reclaimable, but no page of any file is dirty
  static Throttle t;
  boot();
  start_task(balance, &t, "writer");
  // Between rounds the writer sleeps on the write head; a queue leaving congestion wakes it
  // for the next round.
  ASSERT_TRUE(wait_until([] { return waitqueue_active(&congestion_wqh[WRITE]); }));
  static u32 rounds;
  // Read while the writer sleeps, so a higher count later can only come from a new round.
  rounds = test_mapping::writeback_requests.calls;
  run([] { wake_up(&congestion_wqh[WRITE]); });
  // Both conditions are needed: the count shows that another round ran, and the active queue that
  // it ended in sleep again and not in a return.
  ASSERT_TRUE(wait_until(
      [] { return test_mapping::writeback_requests.calls > rounds && waitqueue_active(&congestion_wqh[WRITE]); }));
  EXPECT_FALSE(waitqueue_active(&congestion_wqh[READ]));
  EXPECT_EQ(dirty_exceeded, 1);
  EXPECT_EQ(t.done, 0u);
  // The writer notices the lower count only when it reads the counters again in a later round.
  stats().nr_unstable = 0;
  ASSERT_TRUE(wait_until([] { return t.done != 0; }));
  EXPECT_GE(test_mapping::writeback_requests.calls, 2u);
  EXPECT_FALSE(waitqueue_active(&congestion_wqh[WRITE]));
  EXPECT_EQ(dirty_exceeded, 0);
}

struct Rate {
  const char* name;
  int exceeded;
  u32 free_calls;  // calls that pass before one throttles
};
void PrintTo(const Rate& c, std::ostream* os) { *os << c.name; }

class RateLimit : public Throttling, public ::testing::WithParamInterface<Rate> {};

TEST_P(RateLimit, ComparesBeforeItCounts) {
  const Rate& c = GetParam();
  // One page over the limit, so that the first call to reach balance_dirty_pages leaves a request
  // to count.
  dirty_pages(41);
  dirty_exceeded = c.exceeded;
  static u32 free_calls;
  free_calls = c.free_calls;
  static Throttle t;
  static u32 passed;
  passed = 0;
  boot();
  start_task(+[](void* arg) {
    for (u32 i = 0; i < free_calls; i++) {
      balance_dirty_pages_ratelimited(&f.ino.i_data);
      // Counts a call only if no request has been made by then, so throttling too early shows up
      // as a smaller number.
      if (test_mapping::writeback_requests.calls == 0) passed++;
    }
    balance_dirty_pages_ratelimited(&f.ino.i_data);
    static_cast<Throttle*>(arg)->done = 1;
  }, &t, "writer");
  ASSERT_TRUE(wait_until([] { return t.done != 0; }));
  EXPECT_EQ(passed, c.free_calls);
  EXPECT_EQ(test_mapping::writeback_requests.calls, 1u);
  // The call that throttles also resets the counter, so the next calls pass freely again.
  EXPECT_EQ(per_cpu__ratelimits, 0);
}

// The counter is compared before it is raised: sixteen calls see 0 to 15 and pass, and the
// seventeenth sees 16 and throttles. While the limit is exceeded the threshold is 8, so calls
// seeing 0 to 7 pass and the ninth throttles.
INSTANTIATE_TEST_SUITE_P(Cases, RateLimit,
                         ::testing::Values(Rate{"SixteenPassTheSeventeenthThrottles", 0, 16},
                                           Rate{"WhileExceededTheNinthThrottles", 1, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace page_cache
