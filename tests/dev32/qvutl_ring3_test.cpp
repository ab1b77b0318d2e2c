// A captured program back at ring 3 between its requests gives up the processor: its task is
// off the runqueue, so that the scheduler never picks a task whose thread runs no kernel code,
// and the tasks it woke, or a timer woke meanwhile, run. At its next request the task takes
// its turn again.
#include <gtest/gtest.h>

#include <atomic>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/door_fixture.h"

#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "os2/kernel/ok_sched.h"
#include "tests/os2/arch/probe_row.h"

namespace {

using namespace tavro;
using door::Door;
using probe_rows::entry_of;
using probe_rows::ProbeRow;

constexpr u32 kRow = 17;  // a probe: where the caller's task stands while its call runs
constexpr int kRing3Polls = 100000;  // DosSleep(1) rounds at ring 3: far above any real wait

// What the probe saw of its own task: 1 when it was the runqueue's current task, on the queue.
long probe_holds_processor(void) {
  task_struct* me = current;
  return this_rq()->curr == me && me->array ? 1 : 0;
}

bool off_the_runqueue(const task_struct* t) { return t->array == nullptr && this_rq()->curr != t; }

struct Waker {
  std::atomic<int> ran;
  long slept;
};
Waker g_waker;

// Sleeps on a timer; once woken it gives way once, so that its turn after the wake comes from
// the scheduler's pick, then marks that it ran.
void timer_sleeper(void* arg) {
  auto* w = static_cast<Waker*>(arg);
  set_current_state(TASK_INTERRUPTIBLE);
  w->slept = schedule_timeout(3);
  yield();
  w->ran.store(1);
}

class Ring3 : public door::DoorMachine {
 protected:
  // The clock ticks: timers fire.
  Ring3() : DoorMachine(10.0, true) {
    qv_printk_clear();
    g_waker.ran = 0;
    g_waker.slept = -1;
  }
  ProbeRow row_{kRow, entry_of(probe_holds_processor)};
};

TEST_F(Ring3, AKernelThreadWokenByATimerRunsWhileACapturedProgramSitsAtRing3) {
  boot();
  std::atomic<int> at_ring3{0}, resume{0};
  long during = 0, again = 0;
  task_struct* task = nullptr;
  bool off = false;
  uint16_t pid = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        during = d.call(kRow, {});
        at_ring3 = 1;
        for (int i = 0; i < kRing3Polls && !resume.load(); i++) ctx.api->DosSleep(1);
        again = d.call(kRow, {});
        return 0;
      },
      true, &task);
  ASSERT_TRUE(wait_until([&] { return at_ring3.load() != 0; })) << describe();
  ASSERT_NE(task, nullptr);
  on_flat([&] { off = off_the_runqueue(task); });
  EXPECT_TRUE(off) << "the program's task at ring 3";
  task_struct* sleeper = start_task(timer_sleeper, &g_waker, "sleeper");
  ASSERT_NE(sleeper, nullptr);
  // The program is still at ring 3 until the sleeper has run.
  EXPECT_TRUE(wait_until([] { return g_waker.ran.load() != 0; })) << describe();
  resume = 1;
  EXPECT_EQ(wait_program(pid), 0u);
  EXPECT_EQ(g_waker.slept, 0) << "woken by its timer";
  EXPECT_EQ(during, 1) << "a request holds the processor";
  EXPECT_EQ(again, 1) << "and takes it again at the next one";
}

// The init program's CLOSE does not end pid 1: its task stays, threadless, and off the runqueue,
// where a schedule that picked it would block for good. A task that gives way after it runs on.
TEST_F(Ring3, TheInitProgramsEarlyCloseLeavesPid1OffTheRunqueue) {
  boot();
  std::atomic<int> closed{0}, resume{0};
  uint16_t pid = start_init_program([&](sim::ProgramContext& ctx) {
    {
      Door d(ctx);
      d.call(kRow, {});
    }
    closed = 1;
    for (int i = 0; i < kRing3Polls && !resume.load(); i++) ctx.api->DosSleep(1);
    return 0;
  });
  ASSERT_TRUE(wait_until([&] { return closed.load() != 0; })) << describe();
  task_struct* init = init_process();
  bool off = false;
  on_flat([&] { off = off_the_runqueue(init); });
  EXPECT_TRUE(off);
  EXPECT_EQ((s32)init->state, TASK_RUNNING) << "pid 1 is not ended";
  static std::atomic<int> gave_way;
  gave_way = 0;
  task_struct* t = start_task(
      [](void*) {
        yield();
        gave_way.store(1);
      },
      nullptr, "yielder");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(wait_until([] { return gave_way.load() != 0; })) << describe();
  resume = 1;
  EXPECT_EQ(wait_program(pid), 0u);
  EXPECT_EQ(std::string(qv_printk_text()).find("PANIC"), std::string::npos);
}

}  // namespace
