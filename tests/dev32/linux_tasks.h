// Linux tasks on a machine with the scheduler running and tasks made by fork: the service
// thread, and the boot task running the start-up steps fork needs (the pid hashes and bitmap,
// the slab allocator, the page-directory and task caches, the signal queue cache), then
// sched_init and init_idle, forking the long-lived pid 1 (the init task the host forks OS/2 callers' tasks from; its
// exit would panic) and ending in cpu_idle. Test tasks are kernel threads: kernel_thread
// forks them from their parent, the host starts each one's ring-0 thread, and its first code
// runs through ret_from_fork to the body; when the body returns the task exits with do_exit.
// Without the test framework, so that benchmarks use it too
// (tests/dev32/linux_tasks_fixture.cpp).
//
// Bodies are driver code: they run on the task's 8 KB stack and must not call the C library;
// they record what their caller checks afterwards, from its own thread.
#pragma once
// The machine's headers first: the Linux headers define `current`.
#include <string>

#include "sim/harness.h"

#include "linux/sched.h"

namespace linux_tasks {

using namespace tavro;

using Body = void (*)(void* arg);

constexpr int kMaxTasks = 256;
// The memory fork_init sizes the task limit by: 64 MB.
constexpr u32 kMemPages = 16384;
// What spawn and start_task fork with: the exit signal SIGCHLD, so that a parent can collect
// its children; kernel_thread adds CLONE_VM.
constexpr u32 kSpawnFlags = 17;

// Resets the record of tasks; before boot.
void allocate(sim::TestMachine& tm);
// Between allocate and boot: the boot task also builds the file system's caches after
// proc_caches_init, as start_kernel does (unnamed_dev_init, vfs_caches_init(kMemPages), and
// the page cache's radix_tree_init behind them).
// Without it a machine keeps the memory it had before those caches existed.
void with_vfs_caches();
// Starts the service thread and the boot task, and answers once pid 1 sleeps and the boot
// task waits in its idle routine (false when they do not come there). child_reaper is pid 1.
// With `tick`, the boot task also sets up the interrupt descriptors, the softirqs and the clock
// tick (time_init) as start_kernel does, so that timers fire and timed sleeps end.
bool boot(sim::TestMachine& tm, bool tick = false);
// What a caller may change in a child before it is queued.
using Prepare = void (*)(task_struct* child, void* arg);
// From a task: a child of the current task running body(arg), queued and started. Null when
// the fork fails or the record of tasks is full.
task_struct* spawn(Body body, void* arg, const char* name = "task", Prepare prepare = nullptr,
                   u32 flags = kSpawnFlags);
// The same fork's pid, or its error.
int spawn_pid(Body body, void* arg, const char* name = "task", Prepare prepare = nullptr,
              u32 flags = kSpawnFlags);
// From the caller's thread: a task forked by the idle task, its identity lent to a ring-0
// thread for the fork. After boot.
task_struct* start_task(sim::TestMachine& tm, Body body, void* arg, const char* name = "task",
                        Prepare prepare = nullptr, u32 flags = kSpawnFlags);
// From the caller's thread: the idle task collects its child of that pid (-1: any) with wait4
// (WNOHANG), the status at *status when given: the child's pid, 0 while it runs, or the error.
long collect(sim::TestMachine& tm, int pid, u32* status = nullptr);
// From the caller's thread: body(arg) on a task start_task makes, waited for and then collected
// by the idle task, so that no zombie of it holds its memory. False when it could not be
// started, did not return or was not collected within 20 s.
bool run_task(sim::TestMachine& tm, Body body, void* arg, const char* name = "task", Prepare prepare = nullptr);
// do_exit(0), as a body's return; never returns.
[[noreturn]] void exit_task();
// Whether the task's body has returned.
bool finished(const task_struct* p);
// Whether boot() has started pid 1 (tasks can be forked and collected).
bool pid1_started();
// Whether the boot task came back from cpu_idle.
bool idle_returned();
// Pid 1, after boot.
task_struct* init_process();
// Has pid 1 run body(arg) once, as the init task starts the init program; after boot.
void run_as_pid1(sim::TestMachine& tm, Body body, void* arg);
// The tasks as far as the test can tell (name, pid, state, whether on the runqueue and whether
// a thread waits to be switched to), the runqueue, then the machine's state with the tasks
// named where threads block on them: the report of a hang.
std::string describe(sim::TestMachine& tm);

}  // namespace linux_tasks
