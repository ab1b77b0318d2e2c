// The host's waits on event ids: OS/2's ProcBlock before Linux tasks exist for OS/2 threads,
// the sleeper's own wait queue after, and the move of sleepers from one to the other.
#include <gtest/gtest.h>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"

#include <chrono>

#include "linux/sched.h"
#include "os2/devhlp.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"
#include "sim/cpu/clock.h"
#include "sim/os2/events.h"

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

constexpr u32 kEvent = 0x5EED0000;

struct Sleeper {
  s32 timeout;
  volatile u32 done;
  u32 result;
};
Sleeper sleepers[2];

void sleep_body(Sleeper* s) {
  s->result = QV_WaitOn(kEvent, s->timeout, 0);
  s->done = 1;
}
// OS/2 threads leave as the thread of a request leaves the driver: a task the wait forked for
// one ends with it, or it would stay queued with no thread to run it.
void os2_sleep_body(Sleeper* s) {
  s->result = QV_WaitOn(kEvent, s->timeout, 0);
  QV_leave_current();
  s->done = 1;
}
void sleeper0() {
  qv_run_on_pool_stack([] { os2_sleep_body(&sleepers[0]); });
}
void sleeper1() {
  qv_run_on_pool_stack([] { os2_sleep_body(&sleepers[1]); });
}

// Host waits the Linux way sleep in the scheduler: those tests boot it, and their sleepers
// are Linux tasks whose time-outs the clock tick ends.
class Waits : public LinuxTasks {
 protected:
  Waits() : LinuxTasks(10.0, true) {}
  // OS/2 threads that are not Linux tasks.
  void start_sleepers(int n, s32 timeout) {
    for (int i = 0; i < n; i++) {
      sleepers[i] = {timeout, 0, 0xFF};
      start_thread(i ? sleeper1 : sleeper0);
    }
  }
  void start_task_sleepers(int n, s32 timeout) {
    for (int i = 0; i < n; i++) {
      sleepers[i] = {timeout, 0, 0xFF};
      start_task([](void* s) { sleep_body(static_cast<Sleeper*>(s)); }, &sleepers[i], "sleeper");
    }
  }
  // Sleepers registered and blocked, whichever way.
  u32 registered() {
    u32 n = 0;
    list_head* pos;
    list_for_each(pos, &qv_wait_list) n++;
    return n;
  }
  u32 run_on(u32 id) {
    u32 r = 0;
    on_flat([&] { r = QV_RunOn(id); });
    return r;
  }
  // With pid 1 asleep and no test task left, a task still queued is one a sleeper left behind:
  // the next switch to it would wait for ever for a thread that is gone.
  static bool nothing_queued() {
    return wait_until([] { return nr_running() == 0; });
  }
};

TEST_F(Waits, Os2WayTimesOutWithProcBlocksStatus) {
  sim::Clock& clock = tm_.machine().clock();
  uint64_t start = clock.now_ms();
  start_sleepers(1, 100);
  ASSERT_TRUE(wait_until([] { return sleepers[0].done != 0; }));
  EXPECT_EQ(sleepers[0].result, PB_TIMEOUT);
  EXPECT_GE(clock.now_ms() - start, 100u);
  EXPECT_LT(clock.now_ms() - start, 1000u);
  EXPECT_EQ(registered(), 0u);
}

TEST_F(Waits, LinuxWayAnswersOneOnTimeOutAndZeroWhenWoken) {
  boot();
  qv_current_available = 1;
  struct {
    s32 timeout;
    bool wake;
    u32 result;
  } cases[] = {{1000, false, 1}, {1000, true, 0}, {-1, true, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.timeout << (c.wake ? " woken" : ""));
    start_task_sleepers(1, c.timeout);
    ASSERT_TRUE(wait_until([&] { return registered() == 1; }));
    if (c.wake) {
      // Once it is on the list a wake-up reaches it, blocked yet or not.
      run_on(kEvent);
    }
    ASSERT_TRUE(wait_until([] { return sleepers[0].done != 0; }));
    EXPECT_EQ(sleepers[0].result, c.result);
  }
}

TEST_F(Waits, OneRunOnWakesBothSleepersEitherWay) {
  boot();
  for (u32 available : {0u, 1u}) {
    SCOPED_TRACE(available ? "Linux way" : "OS/2 way");
    qv_current_available = available;
    if (available)
      start_task_sleepers(2, 5000);
    else
      start_sleepers(2, 5000);
    ASSERT_TRUE(wait_until([&] { return registered() == 2; }));
    if (!available) {
      ASSERT_TRUE(wait_until([&] { return tm_.machine().events().blocked_on(kEvent) == 2; }));
    }
    run_on(kEvent);
    ASSERT_TRUE(wait_until([] { return sleepers[0].done && sleepers[1].done; }, 10000));
    EXPECT_EQ(sleepers[0].result, 0u);
    EXPECT_EQ(sleepers[1].result, 0u);
  }
}

// The moved sleepers get Linux tasks forked from the init task, as OS/2 callers do once it
// exists.
TEST_F(Waits, ReschedReturnsOnlyWhenEveryOs2SleeperHasMoved) {
  boot();
  // The sleepers start the OS/2 way, before the init program's thread registers.
  qv_current_available = 0;
  start_sleepers(2, 20000);
  ASSERT_TRUE(wait_until([&] { return tm_.machine().events().blocked_on(kEvent) == 2; }));
  qv_init_task = &init_task;
  qv_current_available = 1;
  // As the first kernel thread does: its polls between the moves are timed sleeps.
  static volatile u32 moved;
  start_task(+[](void*) {
    QV_ReschedWaitOn();
    moved = 1;
  }, nullptr, "first");
  ASSERT_TRUE(wait_until([] { return moved != 0; }));
  u32 linux_way = 0;
  list_head* pos;
  list_for_each(pos, &qv_wait_list) {
    if (list_entry(pos, qv_waitid, list)->flags & QV_WAIT_LINUX) linux_way++;
  }
  EXPECT_EQ(linux_way, 2u);
  EXPECT_EQ(tm_.machine().events().blocked_on(kEvent), 0u);
  run_on(kEvent);
  ASSERT_TRUE(wait_until([] { return sleepers[0].done && sleepers[1].done; }, 10000));
  EXPECT_EQ(sleepers[0].result, 0u);
  EXPECT_EQ(sleepers[1].result, 0u);
  EXPECT_TRUE(nothing_queued());
}

// The move's ProcRun has made the sleeper ready, and before it runs again to wait the Linux
// way its event comes: that wake-up must not wait for the sleeper to reach its wait queue.
TEST_F(Waits, WakeBetweenTheMoveAndTheNextBlockIsNotLost) {
  boot();
  // The sleepers start the OS/2 way, before the init program's thread registers.
  qv_current_available = 0;
  start_sleepers(1, 20000);
  ASSERT_TRUE(wait_until([&] { return tm_.machine().events().blocked_on(kEvent) == 1; }));
  qv_init_task = &init_task;
  qv_current_available = 1;
  static task_struct first_kernel_thread;
  on_flat(
      [] {
        qv_waitid* w = list_entry(qv_wait_list.next, qv_waitid, list);
        w->flags |= QV_WAIT_AGAIN;  // as QV_ReschedWaitOn moves it
        DevHlp_ProcRunWake(kEvent);
        QV_RunOn(kEvent);  // the sleeper has not run since
      },
      &first_kernel_thread);
  ASSERT_TRUE(wait_until([] { return sleepers[0].done != 0; }, 10000));
  EXPECT_EQ(sleepers[0].result, 0u);
  EXPECT_TRUE(nothing_queued());
}

}  // namespace
