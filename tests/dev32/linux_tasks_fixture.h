// A machine with the scheduler running: the service thread, and the boot task running
// sched_init, init_idle and cpu_idle on the boot stack. Test tasks are built as fork will
// build them: from their parent as template, each on an 8 KB stack of its own, queued with
// sched_fork and wake_up_forked_process, whose host hook starts the task's ring-0 thread
// through the service thread. A task's first code calls schedule_tail and then its body, and
// ends as do_exit does.
//
// Bodies are driver code: they run on the task's 8 KB stack and must not call the C library;
// they record what the test checks afterwards, from the test's own thread.
#pragma once
#include "tests/dev32/host_threads_fixture.h"

#include "linux/sched.h"

namespace linux_tasks {

using namespace tavro;

using Body = void (*)(void* arg);

constexpr int kMaxTasks = 24;

class LinuxTasks : public host_threads::HostThreads {
 protected:
  explicit LinuxTasks(double clock_factor = 10.0);

  // Starts the service thread and the boot task, and returns once the boot task waits in its
  // idle routine; then `first` (if any) is started as start_task does.
  void boot(Body first = nullptr, void* arg = nullptr, const char* name = "first");
  // From the test: a task forked by the idle task, its identity lent to a ring-0 thread of the
  // test for the fork. After boot().
  task_struct* start_task(Body body, void* arg, const char* name = "task");

 public:
  // From a task: a child of the current task running body(arg), queued and started. Null when
  // the fixture's tasks are used up.
  static task_struct* spawn(Body body, void* arg, const char* name = "task");
  // As do_exit: the regular-exit mark, TASK_ZOMBIE, schedule; never returns.
  [[noreturn]] static void exit_task();
  // Whether the task's body has returned.
  static bool finished(const task_struct* p);
  // Whether the boot task came back from cpu_idle.
  static bool idle_returned();
  // The boot task, after boot().
  static task_struct* boot_task() { return &init_task; }
};

}  // namespace linux_tasks
