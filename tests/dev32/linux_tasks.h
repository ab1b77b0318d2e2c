// Linux tasks on a machine with the scheduler running: the service thread, and the boot task
// running sched_init, init_idle and cpu_idle on the boot stack. Tasks are built as fork will
// build them: from their parent as template, each on an 8 KB stack of its own, queued with
// sched_fork and wake_up_forked_process, whose host hook starts the task's ring-0 thread
// through the service thread. A task's first code calls schedule_tail and then its body, and
// ends as do_exit does. Without the test framework, so that benchmarks use it too
// (tests/dev32/linux_tasks_fixture.cpp).
//
// Bodies are driver code: they run on the task's 8 KB stack and must not call the C library;
// they record what their caller checks afterwards, from its own thread.
#pragma once
// The machine's headers first: the Linux headers define `current`.
#include "sim/harness.h"

#include "linux/sched.h"

namespace linux_tasks {

using namespace tavro;

using Body = void (*)(void* arg);

constexpr int kMaxTasks = 24;

// The tasks' stacks and records, in the machine's memory; before boot.
void allocate(sim::TestMachine& tm);
// Starts the service thread and the boot task, and answers once the boot task waits in its
// idle routine (false when it does not come there).
bool boot(sim::TestMachine& tm);
// What a caller may change in a child before it is queued.
using Prepare = void (*)(task_struct* child, void* arg);
// From a task: a child of the current task running body(arg), queued and started. Null when
// the tasks are used up.
task_struct* spawn(Body body, void* arg, const char* name = "task", Prepare prepare = nullptr);
// From the caller's thread: a task forked by the idle task, its identity lent to a ring-0
// thread for the fork. After boot.
task_struct* start_task(sim::TestMachine& tm, Body body, void* arg, const char* name = "task",
                        Prepare prepare = nullptr);
// As do_exit: the regular-exit mark, TASK_ZOMBIE, schedule; never returns.
[[noreturn]] void exit_task();
// Whether the task's body has returned.
bool finished(const task_struct* p);
// Whether the boot task came back from cpu_idle.
bool idle_returned();

}  // namespace linux_tasks
