// Tasks made and ended for real on a booted scheduler: a test's scenario runs as a kernel
// thread (the parent), forks its children with kernel_thread or the fork calls, and records
// what it sees; the test checks the record afterwards. child_reaper can be a scenario task.
#pragma once
#include "tests/dev32/linux_tasks_fixture.h"

#include <string>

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

// What a task's life takes and must give back.
struct Counters {
  u32 task, signal, sighand, files, fs, mm, stack, os2_task;  // objects in use per cache
  u32 host_objects, host_bytes, free_pages;                    // after a shrink of the caches
  int threads, processes;
  u32 free_ids;
  s32 root_count, root_processes;
  s32 init_mm_users, init_mm_count;
  u32 forks;
  bool exit_list_empty;
};
// From a task: the counters as they are.
Counters read_counters();
// From a task: lets the host free what ended threads left (the exit list is drained by task
// switches), shrinks the caches, then reads the counters.
Counters settle_and_read_counters();
// The counters that a fork that failed, or a task that came and went, leaves as they were
// (the forks counted aside); a text naming each difference, empty when none.
std::string differences(const Counters& before, const Counters& after, bool with_memory);

}  // namespace task_life
