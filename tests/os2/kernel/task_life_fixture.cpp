#include "tests/os2/kernel/task_life_fixture.h"

#include "linux/jiffies.h"
#include "linux/pid.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"

namespace task_life {

namespace {

struct Scenario {
  linux_tasks::Body body;
  void* arg;
  volatile u32 done;
};

}  // namespace

bool TaskLife::run_task(linux_tasks::Body body, void* arg, int ms) {
  static Scenario run;
  run = {body, arg, 0};
  if (!start_task(
          [](void* r) {
            auto* run = static_cast<Scenario*>(r);
            run->body(run->arg);
            run->done = 1;
          },
          &run, "scenario"))
    return false;
  return wait_until([] { return run.done != 0; }, ms);
}

bool wait_for(bool (*done)(void*), void* arg) {
  // jiffies runs at 310 per machine second.
  u32 until = jiffies + 620;
  while (!done(arg)) {
    if ((s32)(jiffies - until) > 0) return false;
    yield();
  }
  return true;
}

bool sleeps_in_wait(const task_struct* p) {
  return p->state == TASK_INTERRUPTIBLE && !list_empty(&p->wait_chldexit.task_list);
}

task_struct* task_of(int pid) {
  read_lock(&tasklist_lock);
  task_struct* p = find_task_by_pid(pid);
  read_unlock(&tasklist_lock);
  return p;
}

long reap(int pid) { return sys_wait4(pid, nullptr, (int)__WALL, nullptr); }

}  // namespace task_life
