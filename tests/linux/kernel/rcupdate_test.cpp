// Read-copy-update: its state machine, driven by calling the tick's entry and running the
// softirqs (whose tasklet is the per-CPU work) on a flat stack without a clock; then end to
// end, as Linux tasks of a booted scheduler with the clock ticking.
#include <gtest/gtest.h>

#include <functional>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/host_threads_fixture.h"
#include "tests/dev32/linux_tasks_fixture.h"

#include "linux/hardirq.h"
#include "linux/jiffies.h"
#include "linux/interrupt.h"
#include "linux/rcupdate.h"
#include "linux/sched.h"
#include "os2/infoseg.h"
#include "os2/kernel/ok_sched.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;

task_struct worker, idle_task;

// What the callbacks saw: their order, and the tasklet run each ran in.
struct Trace {
  int order[8];
  int run_of[8];
  int n;
  int runs;  // tasklet runs so far
} trace;

void record(void* arg) {
  int id = (int)reinterpret_cast<uintptr_t>(arg);
  trace.order[trace.n] = id;
  trace.run_of[trace.n] = trace.runs;
  trace.n++;
}

rcu_head heads[8];

void queue(int id) { call_rcu(&heads[id], record, reinterpret_cast<void*>((uintptr_t)id)); }

// One tick that asks for the per-CPU work, and the softirq run that follows it. A user tick
// is a quiescent state; a kernel tick of a task that is not the idle task is none.
void tick(int user) {
  trace.runs++;
  rcu_check_callbacks(0, user);
  do_softirq();
}

class Rcu : public host_threads::HostThreads {
 protected:
  Rcu() {
    trace = {};
    as_task([] {
      softirq_init();
      rcu_init();
      runqueues[0].curr = &worker;
      runqueues[0].idle = &idle_task;
    });
  }
  // On a flat stack whose thread_info names `worker`.
  void as_task(const std::function<void()>& body) { on_flat(body, &worker); }
};

TEST_F(Rcu, StartsWithBatchOneAndNothingPending) {
  EXPECT_EQ(rcu_ctrlblk.curbatch, 1);
  EXPECT_EQ(rcu_ctrlblk.maxbatch, 1);
  EXPECT_EQ(rcu_ctrlblk.rcu_cpu_mask, 0u);
  EXPECT_EQ(rcu_pending(0), 0);
}

// Each tick schedules the tasklet; only some count a quiescent state.
TEST_F(Rcu, TickCountsAQuiescentStateInUserModeOrOnTheIdleTaskOutsideInterruptWork) {
  struct Case {
    const char* name;
    int user;
    bool on_idle;
    s32 preempt;
    bool counted;
  } cases[] = {
      {"user tick", 1, false, HARDIRQ_OFFSET, true},
      {"kernel tick of a task", 0, false, HARDIRQ_OFFSET, false},
      {"idle task in its interrupt", 0, true, HARDIRQ_OFFSET, true},
      {"idle task outside interrupts", 0, true, 0, true},
      {"idle task in a nested interrupt", 0, true, 2 * HARDIRQ_OFFSET, false},
      {"idle task in softirq work", 0, true, HARDIRQ_OFFSET + SOFTIRQ_OFFSET, false},
      {"user tick in a nested interrupt", 1, false, 2 * HARDIRQ_OFFSET, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s32 gain = -1;
    u32 scheduled = 0;
    as_task([&] {
      runqueues[0].curr = c.on_idle ? &idle_task : &worker;
      s32 before = per_cpu__rcu_data.qsctr;
      current_thread_info()->preempt_count = c.preempt;
      rcu_check_callbacks(0, c.user);
      current_thread_info()->preempt_count = 0;
      gain = per_cpu__rcu_data.qsctr - before;
      scheduled = local_softirq_pending() & (1u << TASKLET_SOFTIRQ);
      do_softirq();
      runqueues[0].curr = &worker;
    });
    EXPECT_EQ(gain, c.counted ? 1 : 0);
    EXPECT_NE(scheduled, 0u);
  }
}

// The queued callback waits in the batch after the one in progress: two ended batches, each a
// tasklet run that sees the counter changed since an earlier run sampled it, then one more
// run to take the finished list.
TEST_F(Rcu, CallbackWaitsForTwoBatchesAndNeverRunsWithoutAQuiescentState) {
  s32 first_batch = 0, pending_before = 0;
  int runs_after_quiet = 0;
  as_task([&] {
    first_batch = rcu_ctrlblk.curbatch;
    queue(0);
    pending_before = rcu_pending(0);
    for (int i = 0; i < 100; i++) tick(0);
    runs_after_quiet = trace.n;
    while (trace.n == 0 && trace.runs < 120) tick(1);
  });
  EXPECT_EQ(pending_before, 1);
  EXPECT_EQ(runs_after_quiet, 0);
  ASSERT_EQ(trace.n, 1);
  EXPECT_EQ(trace.run_of[0], 100 + 5);
  EXPECT_EQ(rcu_ctrlblk.curbatch - first_batch, 2);
  EXPECT_EQ(rcu_pending(0), 0);
}

// Callbacks queued before the same tick share a batch and run in queue order; one queued
// after the hand-over waits for the batch after.
TEST_F(Rcu, CallbacksQueuedBeforeOneTickRunInOrderInOneBatch) {
  as_task([] {
    queue(1);
    queue(2);
    tick(1);
    queue(3);
    while (trace.n < 3 && trace.runs < 40) tick(1);
  });
  ASSERT_EQ(trace.n, 3);
  EXPECT_EQ(trace.order[0], 1);
  EXPECT_EQ(trace.order[1], 2);
  EXPECT_EQ(trace.order[2], 3);
  EXPECT_EQ(trace.run_of[0], trace.run_of[1]);
  EXPECT_GT(trace.run_of[2], trace.run_of[1]);
}

// Batch numbers are compared by signed difference, so the order holds where they pass
// 0x7FFFFFFF and 0xFFFFFFFF.
TEST_F(Rcu, BatchOrderHoldsAcrossTheWrapOfTheBatchNumbers) {
  for (u32 start : {0x7FFFFFFEu, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(start);
    trace = {};
    as_task([start] {
      rcu_ctrlblk.curbatch = rcu_ctrlblk.maxbatch = (s32)start;
      queue(4);
      tick(1);
      tick(1);
      queue(5);
      while (trace.n < 2 && trace.runs < 40) tick(1);
    });
    ASSERT_EQ(trace.n, 2);
    EXPECT_EQ(trace.order[0], 4);
    EXPECT_EQ(trace.order[1], 5);
    EXPECT_EQ(trace.run_of[0], 5);
    EXPECT_GT(trace.run_of[1], trace.run_of[0]);
    EXPECT_EQ(rcu_ctrlblk.rcu_cpu_mask, 0u);
  }
}

// ---- end to end ----

class RcuTasks : public linux_tasks::LinuxTasks {
 protected:
  RcuTasks() : LinuxTasks(10.0, true) {}
};

struct EndToEnd {
  rcu_head head;
  u32 queued_at, ran_at;  // jiffies
  u32 tid;                // the OS/2 thread the callback ran on
  s32 preempt;            // and its preemption count
  volatile u32 ran, stop, synced;
} e2e;

void note_run(void* arg) {
  auto* e = static_cast<EndToEnd*>(arg);
  e->ran_at = jiffies;
  e->tid = qv_InfoSegLDTPtr->LIS_CurThrdID;
  e->preempt = current_thread_info()->preempt_count;
  e->ran = 1;
}

// A task that sleeps and wakes in short timed sleeps until told to stop.
void naps(void* arg) {
  auto* e = static_cast<EndToEnd*>(arg);
  while (!e->stop) {
    set_current_state(TASK_INTERRUPTIBLE);
    schedule_timeout(3);
  }
}

TEST_F(RcuTasks, CallbackRunsOnTheServiceThreadInSoftirqContextWithinAFewTicks) {
  boot();
  start_task(naps, &e2e, "napper");
  start_task(+[](void* arg) {
    auto* e = static_cast<EndToEnd*>(arg);
    rcu_init();
    e->queued_at = jiffies;
    call_rcu(&e->head, note_run, e);
  }, &e2e, "caller");
  ASSERT_TRUE(wait_until([] { return e2e.ran != 0; }));
  e2e.stop = 1;
  EXPECT_EQ(e2e.tid, zav_service_thread_id);
  EXPECT_NE(e2e.preempt & SOFTIRQ_MASK, 0);
  // One OS/2 tick is 32 ms, about 10 jiffies; the callback needs five tasklet runs.
  EXPECT_LE(e2e.ran_at - e2e.queued_at, 10u * 10u);
}

TEST_F(RcuTasks, SynchronizeKernelReturnsAfterAGracePeriod) {
  static s32 batches_before, batches_after;
  boot();
  start_task(naps, &e2e, "napper");
  start_task(+[](void* arg) {
    auto* e = static_cast<EndToEnd*>(arg);
    rcu_init();
    batches_before = rcu_ctrlblk.curbatch;
    synchronize_kernel();
    batches_after = rcu_ctrlblk.curbatch;
    e->synced = 1;
  }, &e2e, "syncer");
  ASSERT_TRUE(wait_until([] { return e2e.synced != 0; }));
  e2e.stop = 1;
  EXPECT_GE(batches_after - batches_before, 2);
}

}  // namespace
