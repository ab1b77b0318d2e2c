// The pdflush threads and the write-back they run, as Linux tasks of a booted scheduler with
// the timer wheel: the pool at start-up, work handed to the newest idle thread, the pool
// growing while work finds nobody idle and shrinking while threads sit idle, a wake-up without
// work; background write-out from throttling and from a memory pool that gives nothing; the
// start-up of write-back with its periodic timer, the age of what the periodic pass writes,
// the period set to 0, and laptop mode.
#include "tests/mm/page_cache_fixture.h"

#include <cstring>
#include <string>

#include "asm/param.h"
#include "linux/fs.h"
#include "linux/backing-dev.h"
#include "linux/completion.h"
#include "linux/jiffies.h"
#include "linux/mempool.h"
#include "linux/pagemap.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/timer.h"
#include "linux/writeback.h"
#include "os2/qvvars.h"

extern "C" int QVRX_INITCALL_6pdflush_init(void);

namespace page_cache {
namespace {

TestFile f;

// The tick counts, brought up to date, just before and just after a call that arms a timer
// from now: the count it armed from lies between them.
struct Around {
  u32 before, after;
  bool holds(u32 from) const { return (s32)(from - before) >= 0 && (s32)(after - from) >= 0; }
};

constexpr int kMaxThreads = 8;
constexpr int kBlockers = 16;

// Functions handed to the threads: each records its thread, and a blocker sleeps until the
// test completes its gate.
struct Work {
  completion gate[kBlockers];
  task_struct* ran_on[kBlockers];
  volatile u32 started, finished;
};
Work work;

void blocker(unsigned long i) {
  work.ran_on[i] = current;
  work.started++;
  wait_for_completion(&work.gate[i]);
  work.finished++;
}

void quick(unsigned long i) {
  work.ran_on[i] = current;
  work.started++;
  work.finished++;
}

// One helper task runs what the test asks, one request at a time, so that the test does not
// use up the fixture's tasks.
struct Mail {
  completion ready;
  void (*body)(void* arg);
  void* arg;
  volatile u32 done;
};
Mail mail;

void serve(void*) {
  for (;;) {
    wait_for_completion(&mail.ready);
    mail.body(mail.arg);
    mail.done = 1;
  }
}

class Pdflush : public PageCache {
 protected:
  Pdflush() : PageCache(true) {
    qv_current_available = 1;
    test_mapping::init(&f, 64 * PAGE_SIZE);
    f.ops.writepages = nullptr;
    attach(&f);
    // Its instance stays dirty: every periodic pass shows as one write_super.
    f.sb->s_dirt = 1;
    test_mapping::record_writeback_requests();
    run([] {
      for (completion& c : work.gate) init_completion(&c);
      init_completion(&mail.ready);
    });
    boot();
    start_task(serve, nullptr, "helper");
  }
  // body(arg) on the helper task, until it returns.
  void in_task(void (*body)(void*), void* arg = nullptr) {
    mail.body = body;
    mail.arg = arg;
    mail.done = 0;
    on_flat([] { complete(&mail.ready); });
    EXPECT_TRUE(wait_until([] { return mail.done != 0; })) << "the helper did not come back";
  }
  void start_pool() {
    in_task(+[](void*) { QVRX_INITCALL_6pdflush_init(); });
    ASSERT_TRUE(wait_until([this] { return nr_pdflush_threads == 2 && idle() == 2; }));
  }
  // What pdflush_operation answered for fn(arg).
  int hand(void (*fn)(unsigned long), unsigned long arg) {
    static struct {
      void (*fn)(unsigned long);
      unsigned long arg;
      int answer;
    } h;
    h = {fn, arg, 0};
    in_task(+[](void*) { h.answer = pdflush_operation(h.fn, h.arg); });
    return h.answer;
  }
  // pdflush threads asleep in their idle wait, counted by the helper under tasklist_lock.
  int idle() {
    static int n;
    n = 0;
    in_task(+[](void*) {
      read_lock(&tasklist_lock);
      for (task_struct* p = next_task(&init_task); p != &init_task; p = next_task(p))
        if (!tavro::strcmp(p->comm, "pdflush") && p->state == TASK_INTERRUPTIBLE &&
            !(p->flags & PF_EXITING))
          n++;
      read_unlock(&tasklist_lock);
    });
    return n;
  }
  static bool machine_ticks_passed(u32 since, u32 ticks) { return (s32)(jiffies - since) > (s32)ticks; }
  void release(int i) {
    on_flat([i] { complete(&work.gate[i]); });
  }
};

TEST_F(Pdflush, StartUpLeavesTwoIdleThreadsAtNiceZero) {
  start_pool();
  EXPECT_EQ(hand(quick, 0), 0);
  ASSERT_TRUE(wait_until([] { return work.finished == 1; }));
  task_struct* t = work.ran_on[0];
  EXPECT_STREQ(t->comm, "pdflush");
  EXPECT_EQ(t->static_prio, 120);
  EXPECT_NE(t->flags & 0x2000, 0u);  // a flusher
  EXPECT_EQ(nr_pdflush_threads, 2);
}

TEST_F(Pdflush, WorkGoesToTheThreadThatWentIdleLast) {
  start_pool();
  hand(quick, 0);
  ASSERT_TRUE(wait_until([this] { return work.finished == 1 && idle() == 2; }));
  hand(quick, 1);
  ASSERT_TRUE(wait_until([this] { return work.finished == 2 && idle() == 2; }));
  EXPECT_EQ(work.ran_on[1], work.ran_on[0]);
  // Busy, it leaves the other one to take the next.
  hand(blocker, 2);
  ASSERT_TRUE(wait_until([] { return work.started == 3; }));
  hand(quick, 3);
  ASSERT_TRUE(wait_until([] { return work.finished == 3; }));
  EXPECT_EQ(work.ran_on[2], work.ran_on[0]);
  EXPECT_NE(work.ran_on[3], work.ran_on[2]);
  release(2);
}

TEST_F(Pdflush, WithEveryThreadBusyWorkIsRefusedAndNoWorkIsAConsistencyFailure) {
  start_pool();
  EXPECT_EQ(hand(blocker, 0), 0);
  EXPECT_EQ(hand(blocker, 1), 0);
  ASSERT_TRUE(wait_until([] { return work.started == 2; }));
  EXPECT_EQ(hand(quick, 2), -1);
  EXPECT_EQ(hand(nullptr, 0), -1);
  EXPECT_TRUE(reported_bug("lm_pdflush"));
  release(0);
  release(1);
  ASSERT_TRUE(wait_until([] { return work.finished == 2; }));
  EXPECT_EQ(work.started, 2u);
}

// Each round: every idle thread takes a blocker, the idle list stays empty for more than 310
// ticks, and one blocker ends: its thread starts one more.
TEST_F(Pdflush, ThePoolGrowsByOneWhileWorkFindsNobodyIdleButNeverBeyondEight) {
  start_pool();
  int next = 0;
  for (int round = 0; round < kMaxThreads - 1; round++) {
    while (hand(blocker, (unsigned long)next) == 0) next++;
    ASSERT_TRUE(wait_until([next] { return work.started == (u32)next; }));
    u32 emptied = jiffies;
    ASSERT_TRUE(wait_until([emptied] { return machine_ticks_passed(emptied, 330); }));
    int threads = nr_pdflush_threads;
    release(next - 1);
    // The thread that finished, and the one it started while below eight.
    int want = threads < kMaxThreads ? threads + 1 : kMaxThreads;
    int want_idle = threads < kMaxThreads ? 2 : 1;
    ASSERT_TRUE(wait_until([&] { return nr_pdflush_threads == want && idle() == want_idle; }))
        << "round " << round;
  }
  EXPECT_EQ(nr_pdflush_threads, kMaxThreads);
  for (int i = 0; i < next; i++) release(i);
}

TEST_F(Pdflush, AboveTwoAThreadEndsWhenTheLongestIdleHasSleptOverASecond) {
  start_pool();
  // Grow to three.
  hand(blocker, 0);
  hand(blocker, 1);
  ASSERT_TRUE(wait_until([] { return work.started == 2; }));
  u32 emptied = jiffies;
  ASSERT_TRUE(wait_until([emptied] { return machine_ticks_passed(emptied, 330); }));
  release(1);
  ASSERT_TRUE(wait_until([this] { return nr_pdflush_threads == 3 && idle() == 2; }));
  // Both idle ones sleep for more than a second; the busy one finishes and leaves.
  u32 slept = jiffies;
  ASSERT_TRUE(wait_until([slept] { return machine_ticks_passed(slept, 330); }));
  task_struct* leaving = work.ran_on[0];
  release(0);
  ASSERT_TRUE(wait_until([] { return nr_pdflush_threads == 2; }));
  ASSERT_TRUE(wait_until([leaving] { return leaving->state & (TASK_ZOMBIE | TASK_DEAD); }));
  EXPECT_EQ(idle(), 2);
}

TEST_F(Pdflush, AWakeUpWithoutWorkIsBogus) {
  start_pool();
  hand(quick, 0);
  ASSERT_TRUE(wait_until([this] { return work.finished == 1 && idle() == 2; }));
  static task_struct* t;
  t = work.ran_on[0];
  in_task(+[](void*) { wake_up_process(t); });
  ASSERT_TRUE(wait_until([] { return printed().find("pdflush: bogus wakeup!\n") != std::string::npos; }));
  ASSERT_TRUE(wait_until([this] { return idle() == 2; }));
  // It still takes work.
  EXPECT_EQ(hand(quick, 1), 0);
  ASSERT_TRUE(wait_until([] { return work.finished == 2; }));
}

// ---- background write-out ----

void dirty(TestFile* file, u32 n) {
  for (u32 i = 0; i < n; i++) set_page_dirty(test_mapping::cached_page(file, i, true));
}

TEST_F(Pdflush, AWriterAboveTheBackgroundThresholdHandsWriteOutToPdflush) {
  start_pool();
  run([] { dirty(&f, 15); });
  in_task(+[](void*) { balance_dirty_pages(&f.ino.i_data); });
  ASSERT_TRUE(wait_until([] { return f.writepage_calls == 15; }));
  const writeback_control& wbc = test_mapping::writeback_requests.first;
  EXPECT_EQ(wbc.bdi, nullptr);
  EXPECT_EQ(wbc.nonblocking, 1);
  EXPECT_EQ(wbc.nr_to_write, 1024);
  EXPECT_EQ(per_cpu__page_states.nr_dirty, 0u);
}

TEST_F(Pdflush, NoHandOffWhileTheDeviceIsBeingWrittenOrInLaptopModeWithoutWrites) {
  start_pool();
  run([] { dirty(&f, 15); });
  f.bdi.state = 1u << BDI_pdflush;
  in_task(+[](void*) { balance_dirty_pages(&f.ino.i_data); });
  f.bdi.state = 0;
  laptop_mode = 5;
  in_task(+[](void*) { balance_dirty_pages(&f.ino.i_data); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // 0.5 s of machine time
  EXPECT_EQ(test_mapping::writeback_requests.calls, 0u);
  EXPECT_EQ(f.writepage_calls, 0u);
}

// A pool that has nothing to give wakes write-back of every dirty page.
TEST_F(Pdflush, AMemoryPoolThatGivesNothingWakesWriteBack) {
  start_pool();
  run([] { dirty(&f, 5); });
  static void* got;
  got = reinterpret_cast<void*>(1);
  in_task(+[](void*) {
    mempool_t* pool = mempool_create(
        0, +[](int, void*) -> void* { return nullptr; }, +[](void*, void*) {}, nullptr);
    got = mempool_alloc(pool, GFP_ATOMIC);
    mempool_destroy(pool);
  });
  EXPECT_EQ(got, nullptr);
  ASSERT_TRUE(wait_until([] { return f.writepage_calls == 5; }));
  EXPECT_EQ(test_mapping::writeback_requests.first.nonblocking, 1);
}

TEST_F(Pdflush, WakeupBdflushWithoutThreadsIsRefused) {
  static int answer;
  answer = 0;
  in_task(+[](void*) { answer = wakeup_bdflush(0); });
  EXPECT_EQ(answer, -1);
}

// ---- the periodic write-back ----

struct Correction {
  const char* name;
  u32 free_pages;
  int background, dirty;
};
void PrintTo(const Correction& c, std::ostream* os) { *os << c.name; }

class StartUp : public Pdflush, public ::testing::WithParamInterface<Correction> {};

TEST_P(StartUp, ArmsTheTimerSetsTheRateLimitAndCorrectsSmallMemories) {
  const Correction& c = GetParam();
  u32 saved = qv_totavail_pages;
  qv_totavail_pages = c.free_pages;
  static Around at;
  in_task(+[](void*) {
    at.before = qv_jiffies_now();
    page_writeback_init();
    at.after = qv_jiffies_now();
  });
  qv_totavail_pages = saved;
  EXPECT_EQ(total_pages, 100);
  EXPECT_EQ(ratelimit_pages, 16);
  EXPECT_EQ(dirty_background_ratio, c.background);
  EXPECT_EQ(vm_dirty_ratio, c.dirty);
  EXPECT_TRUE(timer_pending(&wb_timer));
  EXPECT_TRUE(at.holds(wb_timer.expires - 1550));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartUp,
                         ::testing::Values(Correction{"EnoughMemoryKeepsTheRatios", 10000, 10, 40},
                                           Correction{"SmallMemoryScalesThem", 60, 6, 24}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pdflush, TheTimerRunsThePeriodicPassAfterFiveSeconds) {
  start_pool();
  static u32 at;
  in_task(+[](void*) {
    at = jiffies;
    page_writeback_init();
  });
  ASSERT_TRUE(wait_until([] { return f.write_super_calls != 0; }));
  u32 fired = jiffies;
  EXPECT_GE(fired - at, 1550u);
  EXPECT_LT(fired - at, 1550u + 310u);
  // Re-armed for the next period.
  ASSERT_TRUE(wait_until([] { return timer_pending(&wb_timer); }));
  EXPECT_GE((s32)(wb_timer.expires - fired), 1550 - 31);
}

TEST_F(Pdflush, ThePeriodicPassWritesOnlyDataOlderThanThirtySeconds) {
  static TestFile young;
  test_mapping::init(&young, 8 * PAGE_SIZE);
  young.ops.writepages = nullptr;
  attach(&young);
  run([] {
    dirty(&f, 3);
    dirty(&young, 2);
  });
  // The first file was dirtied 9301 ticks ago.
  f.ino.dirtied_when = jiffies - 9301;
  young.ino.dirtied_when = jiffies - 9000;
  in_task(+[](void*) { wb_kupdate(0); });
  EXPECT_EQ(f.writepage_calls, 3u);
  EXPECT_EQ(young.writepage_calls, 0u);
  EXPECT_EQ(f.write_super_calls, 1u);
  const writeback_control& wbc = test_mapping::writeback_requests.first;
  EXPECT_EQ(wbc.for_kupdate, 1);
  EXPECT_EQ(wbc.nonblocking, 1);
  EXPECT_EQ(wbc.nr_to_write, 1024);
  EXPECT_TRUE(timer_pending(&wb_timer));
}

TEST_F(Pdflush, APeriodOfZeroRunsOnceMoreAndANewPeriodDoesNotRestartIt) {
  start_pool();
  in_task(+[](void*) { page_writeback_init(); });
  dirty_writeback_centisecs = 0;  // as the binary sysctl stores it
  ASSERT_TRUE(wait_until([] { return f.write_super_calls == 1; }));
  ASSERT_TRUE(wait_until([this] { return idle() == 2; }));
  EXPECT_FALSE(timer_pending(&wb_timer));
  dirty_writeback_centisecs = 500;
  u32 now = jiffies;
  ASSERT_TRUE(wait_until([now] { return machine_ticks_passed(now, 1600); }));
  EXPECT_EQ(f.write_super_calls, 1u);
  EXPECT_FALSE(timer_pending(&wb_timer));
}

TEST_F(Pdflush, WithNoThreadIdleTheTimerTriesAgainASecondLater) {
  static Around at;
  in_task(+[](void*) {
    at.before = qv_jiffies_now();
    wb_timer_fn(0);
    at.after = qv_jiffies_now();
  });
  EXPECT_TRUE(timer_pending(&wb_timer));
  EXPECT_TRUE(at.holds(wb_timer.expires - 310));
  EXPECT_EQ(f.write_super_calls, 0u);
}

TEST_F(Pdflush, LaptopModeSyncsAfterItsSecondsWithoutDiskRequests) {
  start_pool();
  laptop_mode = 1;
  static Around at;
  in_task(+[](void*) {
    at.before = qv_jiffies_now();
    laptop_io_completion();
    at.after = qv_jiffies_now();
  });
  EXPECT_TRUE(timer_pending(&laptop_mode_wb_timer));
  EXPECT_TRUE(at.holds(laptop_mode_wb_timer.expires - 310));
  u32 syncs = qv_do_sync_calls;
  ASSERT_TRUE(wait_until([syncs] { return qv_do_sync_calls == syncs + 1; }));
  EXPECT_GE(jiffies - at.before, 310u);
  // A finished sync cancels the next one.
  in_task(+[](void*) {
    laptop_io_completion();
    laptop_sync_completion();
  });
  EXPECT_FALSE(timer_pending(&laptop_mode_wb_timer));
}

}  // namespace
}  // namespace page_cache
