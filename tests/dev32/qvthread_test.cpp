// Ring-0 task threads started through the service thread, one at a time, and the service
// thread's softirq rounds.
#include <gtest/gtest.h>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/host_threads_fixture.h"

#include "os2/qvinit.h"
#include "linux/interrupt.h"
#include "linux/sched.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"
#include "sim/os2/events.h"
#include "sim/os2/threads.h"

namespace {

using namespace tavro;
using host_threads::HostThreads;
using host_threads::here_base;

// What each started task saw when its first code ran.
struct Seen {
  volatile u32 ran;
  u32 order;
  u32 prev;
  u32 stack_base;
  u16 tid;
  u32 record_words;  // words of the hand-over record still set
};
Seen seen[2];
volatile u32 runs;

void task_code(u32 prev) {
  Seen& s = seen[prev - 1];
  runs = runs + 1;
  s.order = runs;
  s.prev = prev;
  s.stack_base = here_base();
  s.tid = qv_caller_tid();
  s.record_words = qv_started_task.esp | qv_started_task.eip | qv_started_task.prev;
  s.ran = 1;
}

class Tasks : public HostThreads {
 protected:
  // A task with its own stack; its thread starts 64 bytes below the top.
  u32 task_stack(int n) {
    thread_info* ti = new_stack();
    ti->task = &tasks_[n];
    tasks_[n].thread_info = ti;
    return reinterpret_cast<u32>(ti) + THREAD_SIZE - 64;
  }
  task_struct tasks_[2] = {};
};

class TaskStarts : public Tasks {
 protected:
  TaskStarts() {
    tm_.ring0([] { ASSERT_NE(ZAV_start_service_thread(&zav_service_thread_id), 0u); });
  }
};
using NoServiceThread = Tasks;

TEST_F(TaskStarts, WaitingCallerGetsTheIdOfTheCreatedThread) {
  u32 esp = task_stack(0);
  s32 tid = 0;
  on_flat([&] { tid = QV_StartNewTask(esp, reinterpret_cast<u32>(task_code), 1, QV_START_WAIT); });
  ASSERT_GT(tid, 0);
  ASSERT_TRUE(wait_until([] { return seen[0].ran != 0; }));
  EXPECT_EQ(seen[0].tid, (u16)tid);
  EXPECT_EQ(seen[0].stack_base, esp & ~8191u);  // on the task's own stack
  EXPECT_EQ(seen[0].prev, 1u);
}

// The waiting caller's start lies on its own stack: with no memory to be had the thread is
// still made, and once it runs its starter has nothing of it left to free.
TEST_F(TaskStarts, AWaitingStartNeedsNoMemory) {
  u32 esp = task_stack(0);
  s32 tid = 0;
  tm_.machine().refuse_vmalloc(1, 2);  // what makes an allocation fail
  on_flat([&] { tid = QV_StartNewTask(esp, reinterpret_cast<u32>(task_code), 1, QV_START_WAIT); });
  tm_.machine().refuse_vmalloc(1, 0);
  ASSERT_GT(tid, 0);
  ASSERT_TRUE(wait_until([] { return seen[0].ran != 0; }));
  EXPECT_EQ(seen[0].tid, (u16)tid);
}

TEST_F(TaskStarts, FromInterruptContextAnswersZeroAndStillStarts) {
  u32 esp = task_stack(0);
  s32 r = -1;
  on_flat([&] {
    current_thread_info()->preempt_count = 0x10000;  // inside a hard interrupt
    r = QV_StartNewTask(esp, reinterpret_cast<u32>(task_code), 1, QV_START_WAIT);
    current_thread_info()->preempt_count = 0;
  });
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(wait_until([] { return seen[0].ran != 0; }));
}

TEST_F(TaskStarts, TwoStartsAreCreatedOneAfterTheOther) {
  u32 esp0 = task_stack(0), esp1 = task_stack(1);
  s32 r0 = -1, r1 = -1;
  on_flat([&] {
    r0 = QV_StartNewTask(esp0, reinterpret_cast<u32>(task_code), 1, 0);
    r1 = QV_StartNewTask(esp1, reinterpret_cast<u32>(task_code), 2, 0);
  });
  EXPECT_EQ(r0, 0);
  EXPECT_EQ(r1, 0);
  ASSERT_TRUE(wait_until([] { return seen[0].ran && seen[1].ran; }));
  EXPECT_EQ(seen[0].order, 1u);
  EXPECT_EQ(seen[1].order, 2u);
  EXPECT_EQ(seen[0].record_words, 0u);  // each took its whole record before the next began
  EXPECT_EQ(seen[1].record_words, 0u);
  EXPECT_NE(seen[0].tid, seen[1].tid);
  EXPECT_TRUE(list_empty(&qv_task_to_start_list));
}

// Ring-0 threads that hold the machine's thread stacks until their own event is run.
constexpr int kMaxBlockers = 1024;
u32 blocker_events[kMaxBlockers];
volatile u32 blockers_started, blockers_ended;
void blocker() {
  u32 me = __atomic_fetch_add(&blockers_started, 1, __ATOMIC_SEQ_CST);
  devhlp_regs r = {};
  r.fn = DevHlp_ProcBlock;
  r.ebx = reinterpret_cast<u32>(&blocker_events[me]);
  r.edi = 0xFFFFFFFF;
  ZAV_StackThunkDevHlp(&r);
  __atomic_fetch_add(&blockers_ended, 1, __ATOMIC_SEQ_CST);
}

TEST_F(TaskStarts, FailedCreationAnswersZeroAndHoldsNoLaterStart) {
  sim::Machine& m = tm_.machine();
  int n = 0;
  for (uint32_t tid; n < kMaxBlockers && m.threads().create_ring0(&tid, blocker); n++) {
  }
  ASSERT_LT(n, kMaxBlockers);
  ASSERT_TRUE(wait_until([&] { return blockers_started == (u32)n; }, 10000));
  auto release = [&](int i) {
    while (m.events().proc_run(reinterpret_cast<u32>(&blocker_events[i])) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  release(0);  // room for the requester's own thread only
  ASSERT_TRUE(wait_until([] { return blockers_ended == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  u32 esp0 = task_stack(0), esp1 = task_stack(1);
  s32 failed = -1;
  on_flat([&] { failed = QV_StartNewTask(esp0, reinterpret_cast<u32>(task_code), 1, QV_START_WAIT); });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(qv_started_task.esp | qv_started_task.eip | qv_started_task.prev, 0u);

  release(1);
  release(2);
  ASSERT_TRUE(wait_until([] { return blockers_ended == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s32 tid = 0;
  on_flat([&] { tid = QV_StartNewTask(esp1, reinterpret_cast<u32>(task_code), 2, QV_START_WAIT); });
  EXPECT_GT(tid, 0);
  EXPECT_TRUE(wait_until([] { return seen[1].ran != 0; }));
  EXPECT_EQ(seen[0].ran, 0u);
}

Seen forked;
void forked_code(u32 prev) {
  forked.prev = prev;
  forked.stack_base = here_base();
  forked.ran = 1;
}

TEST_F(TaskStarts, ForkedTaskGetsAThreadAtItsSavedStackAndCode) {
  static task_struct parent;
  tasks_[0].thread.esp = task_stack(0);
  tasks_[0].thread.eip = reinterpret_cast<u32>(forked_code);
  on_flat([&] { QV_wake_up_forked_process(&tasks_[0]); }, &parent);
  ASSERT_TRUE(wait_until([] { return forked.ran != 0; }));
  EXPECT_EQ(forked.stack_base, tasks_[0].thread.esp & ~8191u);
  EXPECT_EQ(forked.prev, reinterpret_cast<u32>(&parent));
}

TEST_F(TaskStarts, KernelStarterRunsOnAPoolStackAndEnds) {
  QV_init_init_task();  // as the phases do before the init thread starts
  start_thread(ZAV_kernel_starter);
  // The boot task has entered start_kernel: the kernel is marked as started.
  EXPECT_TRUE(wait_until([] { return (qv_sysstate & QV_SYS_KERNEL_START) != 0; }));
  // The boot goes on to its idle wait before the machine goes: cut off in the middle, the boot
  // task could be spinning on the clock tick, where no stop of the machine reaches it.
  EXPECT_TRUE(wait_until(
      [&] { return qv_idle_task && tm_.machine().events().blocked_on(reinterpret_cast<u32>(&init_task)) != 0; },
      20000));
}

TEST_F(NoServiceThread, WaitingCallerGivesUpAndTakesItsStartBack) {
  u32 esp = task_stack(0);
  s32 r = -1;
  on_flat([&] { r = QV_StartNewTask(esp, reinterpret_cast<u32>(task_code), 1, QV_START_WAIT); });
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(list_empty(&qv_task_to_start_list));
}

// ---- softirqs ----

constexpr int kTestVector = 7;  // a vector nothing else uses
volatile u32 softirq_runs;

void count_run(softirq_action*) { softirq_runs = softirq_runs + 1; }

// Raises itself for the ten passes of a round, so that the round ends with the vector still
// pending, and asks for another round during its first pass.
void raise_through_a_round(softirq_action*) {
  u32 n = softirq_runs = softirq_runs + 1;
  if (n == 1) QV_wakeup_softirq();
  if (n <= 10) raise_softirq(kTestVector);
}

class ServiceThread : public HostThreads {
 protected:
  ServiceThread() {
    tm_.ring0([] { ASSERT_NE(ZAV_start_service_thread(&zav_service_thread_id), 0u); });
    // Idle: nothing queued, so its next block is the long one.
    EXPECT_TRUE(wait_until([] { return zav_service_thread_block_time == 10000; }));
  }
  void pend(void (*action)(softirq_action*)) {
    on_flat([action] {
      open_softirq(kTestVector, action, nullptr);
      raise_softirq(kTestVector);
    });
  }
  void raise() {
    tm_.ring0([] { QV_wakeup_softirq(); });
  }
};

TEST_F(ServiceThread, SoftirqRaisedWhileIdleRunsAtOnce) {
  pend(count_run);
  raise();
  EXPECT_TRUE(wait_until([] { return softirq_runs == 1; }, 2000));
}

TEST_F(ServiceThread, SoftirqRaisedDuringARoundRunsAtOnce) {
  pend(raise_through_a_round);
  raise();
  EXPECT_TRUE(wait_until([] { return softirq_runs == 11; }, 2000));
}

TEST_F(ServiceThread, ReleasesUtilEntriesMarkedFreeMe) {
  thread_info* ti = new_stack();
  on_flat([&] {
    QV_set_ti_for_pidtid(ti, 40, 1);
    QV_set_ti_for_pidtid(ti, 41, 1);
  });
  ASSERT_NE(qv_UtlStackRoot, nullptr);
  qv_UtlStackRoot->flags |= PDDSTACK_FREEME;  // pid 41's program closed the device
  raise();
  ASSERT_TRUE(wait_until([] { return qv_UtlStackRoot && qv_UtlStackRoot->next == nullptr; }));
  EXPECT_EQ(qv_UtlStackRoot->pid, 40);
}

}  // namespace
