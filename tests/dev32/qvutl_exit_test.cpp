// Exit through the door: an OS/2 program's exit ends its Linux task, and the call returns to
// the program, which goes on; a captured program leaves a zombie for its parent and is served
// uncaptured from then on; nothing of an uncaptured caller's task is left behind.
#include <gtest/gtest.h>

#include <atomic>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/door_fixture.h"
#include "tests/os2/kernel/task_life_fixture.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"
#include "tests/os2/arch/probe_row.h"

namespace {

using namespace tavro;
using door::Door;
using probe_rows::entry_of;
using probe_rows::ProbeRow;

constexpr u32 kExit = 1;
constexpr u32 kExitGroup = 252;
constexpr u32 kRow = 17;  // any row will do for a probe

long probe_getpid(void) { return current->tgid; }

class DoorExit : public door::DoorMachine {
 protected:
  DoorExit() { qv_printk_clear(); }
  // The counters, read as kernel code.
  task_life::Counters counters() {
    task_life::Counters c;
    on_flat([&] { c = task_life::read_counters(); });
    return c;
  }
};

TEST_F(DoorExit, ACapturedProgramsExitReturnsToItAndLeavesItsStatusForTheParent) {
  ProbeRow row(kRow, entry_of(probe_getpid));
  boot();
  const task_life::Counters start = counters();
  long exited = -1, own = 0, after = 0;
  task_struct* task = nullptr;
  int code = run_captured(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        own = d.call(kRow, {});
        exited = d.call(kExit, {7});
        after = d.call(kRow, {});
        return 3;
      },
      &task);
  ASSERT_NE(task, nullptr);
  int pid = task->pid;
  EXPECT_EQ(code, 3);  // the program went on after its exit call
  EXPECT_EQ(exited, 0);
  EXPECT_EQ(own, pid);
  // Served as an uncaptured caller: a task of its own for the call.
  EXPECT_GT(after, 1);
  EXPECT_NE(after, pid);
  u32 status = 0;
  EXPECT_EQ(collect(pid, &status), pid);
  EXPECT_EQ(status, 0x700u);
  // The entry goes once the program's thread has left the stack, and the task with it: the
  // service thread is woken for it, with no tick and no softirq.
  ASSERT_TRUE(wait_until([] { return __atomic_load_n(&qv_UtlStackRoot, __ATOMIC_SEQ_CST) == nullptr; }, 100000));
  const task_life::Counters freed = counters();
  EXPECT_EQ(task_life::differences(start, freed, false), "");
  EXPECT_EQ(atomic_read(&qv_softirq_wakes), 0);
  EXPECT_EQ(std::string(qv_printk_text()).find("Badness"), std::string::npos);
}

// A captured program's task collected by its parent leaves nothing that names it: tasks forked
// after it (into its freed structure, as the cache hands out the last one freed) get threads
// and run, and so does the next program's capture.
TEST_F(DoorExit, ACollectedProgramsTaskLeavesNothingThatNamesIt) {
  ProbeRow row(kRow, entry_of(probe_getpid));
  boot();
  for (int round = 0; round < 2; round++) {
    task_struct* task = nullptr;
    long own = 0;
    int code = run_captured(
        [&](sim::ProgramContext& ctx) {
          Door d(ctx);
          own = d.call(kRow, {});
          d.call(kExit, {5});
          return 0;
        },
        &task);
    ASSERT_NE(task, nullptr) << round;
    EXPECT_EQ(code, 0) << round;
    ASSERT_TRUE(wait_until([] { return __atomic_load_n(&qv_UtlStackRoot, __ATOMIC_SEQ_CST) == nullptr; }, 100000));
    u32 status = 0;
    EXPECT_EQ(collect((int)own, &status), own) << round;
    EXPECT_EQ(status, 0x500u) << round;
    static std::atomic<int> ran;
    ran = 0;
    task_struct* after = start_task([](void*) { ran.store(1); }, nullptr, "after");
    ASSERT_NE(after, nullptr) << round;
    EXPECT_TRUE(wait_until([] { return ran.load() != 0; })) << round << describe();
  }
  EXPECT_EQ(std::string(qv_printk_text()).find("Badness"), std::string::npos);
}

TEST_F(DoorExit, AnUncapturedCallersExitGroupReturnsAndLeavesNoTask) {
  ProbeRow row(kRow, entry_of(probe_getpid));
  boot();
  const task_life::Counters before = counters();
  long exited = -1, after = 0;
  int code = run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    exited = d.call(kExitGroup, {1});
    after = d.call(kRow, {});
    return 4;
  });
  EXPECT_EQ(code, 4);
  EXPECT_EQ(exited, 0);
  EXPECT_GT(after, 1);
  const task_life::Counters now = counters();
  EXPECT_EQ(task_life::differences(before, now, false), "");
  // A task was forked for every request (the open and close as well) and none is left.
  EXPECT_GE(now.forks, before.forks + 2);
  EXPECT_EQ(std::string(qv_printk_text()).find("Badness"), std::string::npos);
}

// A kernel thread keeps the exit that ends its thread: the status reaches its parent, and
// nothing after the call runs.
struct KernelExit {
  int pid;
  volatile u32 after_exit;
  u32 status;
  long reaped;
};

TEST_F(DoorExit, AKernelThreadsExitEndsItsThread) {
  boot();
  static KernelExit k;
  k = {};
  task_struct* p = start_task(
      [](void* a) {
        auto* k = static_cast<KernelExit*>(a);
        k->pid = kernel_thread(
            [](void* a) {
              QV_SYSCALL1(kExit, 9);
              static_cast<KernelExit*>(a)->after_exit = 1;
              return 0;
            },
            k, SIGCHLD);
        k->reaped = sys_wait4(k->pid, &k->status, 0, nullptr);
      },
      &k, "parent");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(wait_until([p] { return finished(p); }));
  EXPECT_EQ(k.reaped, k.pid);
  EXPECT_EQ(k.status, 0x900u);
  EXPECT_EQ(k.after_exit, 0u);
}

// Tasks that end leave the machine's memory as it was once their parents collect them: the
// harness's tasks and the loaders of its captured programs are the idle task's children, which
// the harness collects (run_task at the body's end, start_program and held_at_rest() for the loaders
// that ended), and an uncaptured caller's tasks go with each call. A first round makes the
// caches they take from; the programs' statuses stay for collect() after held_at_rest() took them.
TEST_F(DoorExit, EndedTasksAndProgramsLeaveTheMachinesMemoryAsItWas) {
  ProbeRow row(kRow, entry_of(probe_getpid));
  boot();
  static long own;
  auto round = [&](int tasks) {
    for (int i = 0; i < tasks; i++) ASSERT_TRUE(run_task([](void*) {}, nullptr, "ended")) << i;
    for (int i = 0; i < tasks; i++) {
      EXPECT_EQ(run_captured([](sim::ProgramContext& ctx) {
                  Door d(ctx);
                  own = d.call(kRow, {});
                  return 0;
                }),
                0)
          << i;
      EXPECT_EQ(run_program([](sim::ProgramContext& ctx) {
                  Door d(ctx);
                  return d.call(kRow, {}) > 1 ? 0 : 1;
                }),
                0)
          << i;
    }
  };
  round(1);
  const door::Held before = held_at_rest();
  round(40);
  // The last one ended by its exit: its status is the parent's.
  EXPECT_EQ(run_captured([](sim::ProgramContext& ctx) {
              Door d(ctx);
              own = d.call(kRow, {});
              d.call(kExit, {6});
              return 0;
            }),
            0);
  EXPECT_EQ(held_at_rest(), before);
  u32 status = 0;
  EXPECT_EQ(collect((int)own, &status), own);
  EXPECT_EQ(status, 0x600u);
  EXPECT_EQ(collect((int)own, &status), -ECHILD);
}

}  // namespace
