// Tasks made and ended for real on a booted scheduler: a test's scenario runs as a kernel
// thread (the parent), forks its children with kernel_thread or the fork calls, and records
// what it sees; the test checks the record afterwards. child_reaper can be a scenario task.
#pragma once
#include "tests/dev32/linux_tasks_fixture.h"

#include "linux/sched.h"

namespace task_life {

using namespace tavro;

class TaskLife : public linux_tasks::LinuxTasks {
 protected:
  TaskLife() { boot(); }
  // Runs body(arg) as a kernel thread forked by the idle task and waits until it has returned
  // (or `ms` have passed: false).
  bool run_task(linux_tasks::Body body, void* arg, int ms = 3000);
};

// From a task: yields until done() holds or about 2 s of machine time have passed.
bool wait_for(bool (*done)(void*), void* arg);
// From a task: whether p waits in wait4 (asleep on its wait_chldexit).
bool sleeps_in_wait(const task_struct* p);
// From a task: the task of the pid, or null.
task_struct* task_of(int pid);
// From a task: a wait for exactly that child with __WALL, its status discarded: the pid.
long reap(int pid);

}  // namespace task_life
