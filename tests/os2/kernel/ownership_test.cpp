// Who frees a task: a zombie outlives its thread until it is reaped, and every task (reaped,
// detached, an OS/2 caller's, one whose parent died before its first code) is freed exactly
// once. Many lives of tasks leave every counter as it was.
#include <gtest/gtest.h>

#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/os2/kernel/task_life_fixture.h"

#include "linux/kernel.h"
#include "linux/pid.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/syscalls.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"

namespace {

using namespace tavro;
using task_life::Counters;
using task_life::TaskLife;

int return_9(void*) { return 9; }

bool no_badness() { return std::string(qv_printk_text()).find("Badness") == std::string::npos; }

struct Zombie {
  int pid;
  bool found;
  s32 exit_code, usage, state;
  Counters before_reap, after_reap;
  long reaped;
};

TEST_F(TaskLife, AZombieOutlivesItsThreadUntilItIsReapedAndIsFreedOnce) {
  qv_printk_clear();
  static Zombie z;
  z = {};
  ASSERT_TRUE(run_task(
      [](void* a) {
        auto* z = static_cast<Zombie*>(a);
        z->pid = kernel_thread(return_9, nullptr, SIGCHLD);
        task_struct* p = task_life::task_of(z->pid);
        task_life::wait_for([](void* p) { return static_cast<task_struct*>(p)->state == TASK_ZOMBIE; }, p);
        // Its thread has ended and the host has let go of it.
        z->before_reap = task_life::settle_and_read_counters();
        p = task_life::task_of(z->pid);
        z->found = p != nullptr;
        if (p) {
          z->exit_code = p->exit_code;
          z->usage = atomic_read(&p->usage);
          z->state = p->state;
        }
        z->reaped = task_life::reap(z->pid);
        z->after_reap = task_life::settle_and_read_counters();
      },
      &z));
  EXPECT_TRUE(z.before_reap.exit_list_empty);
  EXPECT_TRUE(z.found);
  EXPECT_EQ(z.exit_code, 9);
  EXPECT_EQ(z.state, TASK_ZOMBIE);
  // The reaping reference and those of its own pid records: its id and its thread group's
  // (the process group and session are the init task's, 0).
  EXPECT_EQ(z.usage, 3);
  EXPECT_EQ(z.reaped, z.pid);
  EXPECT_EQ(z.after_reap.task, z.before_reap.task - 1);
  EXPECT_EQ(z.after_reap.stack, z.before_reap.stack - 1);
  EXPECT_EQ(z.after_reap.threads, z.before_reap.threads - 1);
  EXPECT_TRUE(no_badness());
}

struct Once {
  Counters before, after;
  int pid;
  s32 usage_before, usage_after;
};

TEST_F(TaskLife, ADetachedTaskIsFreedOnceAfterItsThreadEnds) {
  qv_printk_clear();
  static Once o;
  o = {};
  ASSERT_TRUE(run_task(
      [](void* a) {
        auto* o = static_cast<Once*>(a);
        o->before = task_life::settle_and_read_counters();
        o->pid = kernel_thread(return_9, nullptr, CLONE_THREAD | CLONE_SIGHAND);
        task_life::wait_for([](void* o) { return task_life::task_of(static_cast<Once*>(o)->pid) == nullptr; }, o);
        o->after = task_life::settle_and_read_counters();
      },
      &o));
  EXPECT_GT(o.pid, 0);
  EXPECT_EQ(task_life::differences(o.before, o.after, true), "");
  EXPECT_TRUE(no_badness());
}

// The task that started a new one died before the new one's first code: that code does not
// drop the dead task's reference, which belongs to its ended thread and goes with its record.
TEST_F(TaskLife, ATaskThatDiesBeforeItsChildsFirstCodeIsFreedOnce) {
  qv_printk_clear();
  static Once o;
  o = {};
  ASSERT_TRUE(run_task(
      [](void* a) {
        auto* o = static_cast<Once*>(a);
        o->before = task_life::settle_and_read_counters();
        o->pid = kernel_thread(return_9, nullptr, SIGCHLD);
        task_struct* dead = task_life::task_of(o->pid);
        task_life::wait_for([](void* p) { return static_cast<task_struct*>(p)->state == TASK_ZOMBIE; }, dead);
        task_life::settle_and_read_counters();
        o->usage_before = atomic_read(&dead->usage);
        // As the first code of a task this dead one had started.
        schedule_tail(dead);
        o->usage_after = atomic_read(&dead->usage);
        task_life::reap(o->pid);
        o->after = task_life::settle_and_read_counters();
      },
      &o));
  EXPECT_EQ(o.usage_after, o.usage_before);
  EXPECT_EQ(task_life::differences(o.before, o.after, true), "");
  EXPECT_TRUE(no_badness());
}

// ---- OS/2 callers ----

struct Requests {
  int count;
  volatile int done;
  int failed;
} requests;

// An OS/2 thread making requests one after another, each on a stack of the generic pool, as
// strategy requests run.
void os2_caller_thread() {
  for (int i = 0; i < requests.count; i++) {
    qv_run_on_pool_stack([] {
      QV_enter_current();
      if (current->pid <= 1) requests.failed++;
      QV_leave_current();
    });
  }
  requests.done = 1;
}

// One task reads the counters before and after what the test runs meanwhile: its own kernel
// threads, and the OS/2 callers' requests of the test's thread.
struct Observer {
  int cycles;
  volatile u32 ready, requests_done;
  int made, reaped, failed;
  Counters before, after;
};

void observe(void* a) {
  auto* o = static_cast<Observer*>(a);
  o->before = task_life::settle_and_read_counters();
  for (int i = 0; i < o->cycles; i++) {
    int pid = kernel_thread(return_9, nullptr, i % 2 ? SIGCHLD : CLONE_THREAD | CLONE_SIGHAND);
    if (pid <= 0) {
      o->failed++;
      continue;
    }
    o->made++;
    if (i % 2 && task_life::reap(pid) == pid) o->reaped++;
  }
  // The detached ones end on their own.
  task_life::wait_for([](void* o) { return nr_threads <= static_cast<Observer*>(o)->before.threads; }, o);
  o->ready = 1;
  while (!o->requests_done) yield();
  o->after = task_life::settle_and_read_counters();
}

class Lives : public TaskLife {
 protected:
  void run(int cycles, int os2_requests) {
    static Observer o;
    o = {};
    o.cycles = cycles;
    qv_printk_clear();
    requests = {os2_requests, 0, 0};
    task_struct* p = start_task(observe, &o, "observer");
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(wait_until([] { return o.ready != 0; }, 20000));
    start_thread(os2_caller_thread);
    ASSERT_TRUE(wait_until([] { return requests.done != 0; }, 20000));
    o.requests_done = 1;
    ASSERT_TRUE(wait_until([p] { return finished(p); }));
    EXPECT_EQ(o.failed, 0);
    EXPECT_EQ(o.made, cycles);
    EXPECT_EQ(o.reaped, cycles / 2);
    EXPECT_EQ(requests.failed, 0);
    EXPECT_EQ(o.after.forks, o.before.forks + (u32)(cycles + os2_requests));
    EXPECT_EQ(task_life::differences(o.before, o.after, true), "");
    EXPECT_TRUE(no_badness());
  }
};

TEST_F(Lives, AnOs2CallersTaskIsFreedOnce) { run(0, 1); }

TEST_F(Lives, ManyLivesLeaveEveryCounterAsItWas) { run(200, 200); }

}  // namespace
