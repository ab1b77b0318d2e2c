// The cost of a task's life: kernel-thread fork, exit and reap cycles (each child a new OS/2
// ring-0 thread, started by the service thread, run through ret_from_fork and ended at its
// last switch), and the enter and leave of an OS/2 caller's task (the fork of the init task
// and the exit that every uncaptured door call pays).
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/bench.h"
#include "tests/dev32/host_threads_prep.h"
#include "tests/dev32/linux_tasks.h"

#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/syscalls.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"
#include "sim/os2/threads.h"

namespace {

using tavro::u32;
using tavro::task_struct;
using Clock = std::chrono::steady_clock;

int g_cycles = bench::pick(2000, 200);
int g_requests = bench::pick(20000, 2000);

int nothing(void*) { return 0; }

struct Cycles {
  int count, failed;
  volatile u32 done;
} g_cycle_run;

void fork_exit_reap(void* arg) {
  auto* c = static_cast<Cycles*>(arg);
  for (int i = 0; i < c->count; i++) {
    int pid = tavro::kernel_thread(nothing, nullptr, SIGCHLD);
    if (pid <= 0 || tavro::sys_wait4(pid, nullptr, 0, nullptr) != pid) c->failed++;
  }
  c->done = 1;
}

struct Requests {
  int count;
  volatile u32 done;
} g_request_run;

// An OS/2 thread's requests, each on a stack of the generic pool as a strategy request runs.
void os2_caller() {
  for (int i = 0; i < g_request_run.count; i++)
    tavro::qv_run_on_pool_stack([] {
      tavro::QV_enter_current();
      tavro::QV_leave_current();
    });
  g_request_run.done = 1;
}

double per_second(Clock::duration d, int n) {
  return n / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::atoi(argv[1]) > 0) g_cycles = std::atoi(argv[1]);
  if (argc > 2 && std::atoi(argv[2]) > 0) g_requests = std::atoi(argv[2]);
  sim::TestMachine tm;
  host_threads::prepare_host_threads(tm);
  linux_tasks::allocate(tm);
  bench::check(linux_tasks::boot(tm), "the scheduler did not boot");

  g_cycle_run = {g_cycles, 0, 0};
  Clock::time_point start = Clock::now();
  bench::check(linux_tasks::start_task(tm, fork_exit_reap, &g_cycle_run, "forker"), "the forking task was not started");
  bench::wait_for([] { return g_cycle_run.done != 0; }, "the fork, exit and reap cycles");
  double cycles = per_second(Clock::now() - start, g_cycles);
  bench::check(g_cycle_run.failed == 0, "%d of %d fork, exit and reap cycles failed", g_cycle_run.failed, g_cycles);

  g_request_run = {g_requests, 0};
  uint32_t tid = 0;
  start = Clock::now();
  bench::check(tm.machine().threads().create_ring0(&tid, os2_caller) != 0, "no thread for the OS/2 caller");
  bench::wait_for([] { return g_request_run.done != 0; }, "the OS/2 caller's requests");
  double requests = per_second(Clock::now() - start, g_requests);

  std::printf("task-fork-exit-reap: %.0f cycles/s\n", cycles);
  std::printf("task-os2-caller-enter-leave: %.0f requests/s\n", requests);
  return 0;
}
