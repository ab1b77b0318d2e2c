// The cost of a task's life: kernel-thread fork, exit and reap cycles (each child a new OS/2
// ring-0 thread, started by the service thread, run through ret_from_fork and ended at its
// last switch), and the enter and leave of an OS/2 caller's task (the fork of the init task
// and the exit that every uncaptured door call pays). Reports; never fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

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

int g_cycles = 2000;
int g_requests = 20000;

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

void wait_for(volatile u32* done) {
  while (!*done) {
    ::timespec pause{0, 200 * 1000};
    nanosleep(&pause, nullptr);
  }
}

double per_second(Clock::duration d, int n) {
  return n / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_cycles = std::atoi(argv[1]);
  if (argc > 2) g_requests = std::atoi(argv[2]);
  if (g_cycles <= 0) g_cycles = 2000;
  if (g_requests <= 0) g_requests = 20000;
  sim::TestMachine tm;
  host_threads::prepare_host_threads(tm);
  linux_tasks::allocate(tm);
  if (!linux_tasks::boot(tm)) {
    std::printf("task: the scheduler did not boot\n");
    return 0;
  }

  g_cycle_run = {g_cycles, 0, 0};
  Clock::time_point start = Clock::now();
  if (!linux_tasks::start_task(tm, fork_exit_reap, &g_cycle_run, "forker")) std::abort();
  wait_for(&g_cycle_run.done);
  double cycles = per_second(Clock::now() - start, g_cycles);

  g_request_run = {g_requests, 0};
  uint32_t tid = 0;
  start = Clock::now();
  if (!tm.machine().threads().create_ring0(&tid, os2_caller)) std::abort();
  wait_for(&g_request_run.done);
  double requests = per_second(Clock::now() - start, g_requests);

  std::printf("task-fork-exit-reap: %.0f cycles/s (%d failed)\n", cycles, g_cycle_run.failed);
  std::printf("task-os2-caller-enter-leave: %.0f requests/s\n", requests);
  return 0;
}
