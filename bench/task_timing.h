// Time per operation of a body run as a Linux task of a booted machine (tests/dev32/
// linux_tasks.h), and of the host's own loop doing the same work, for a benchmark's ratios.
#pragma once
#include <chrono>

#include "bench/bench.h"
#include "tests/dev32/linux_tasks.h"

namespace bench {

// body on a task of its own: nanoseconds per one of its count operations, from its start to
// its end. The run ends when the task cannot be had, or when *failed counts failures.
inline double task_ns(sim::TestMachine& tm, void (*body)(void*), int count, const char* what, const int* failed) {
  auto start = std::chrono::steady_clock::now();
  tavro::task_struct* t = linux_tasks::start_task(tm, body, nullptr, what);
  check(t != nullptr, "no task for %s", what);
  wait_for([t] { return linux_tasks::finished(t); }, what);
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / count;
  check(*failed == 0, "%d of the %s failed", *failed, what);
  return ns;
}

// The host's loop: nanoseconds per one of its count operations.
template <typename Body>
double host_ns(int count, Body body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / count;
}

}  // namespace bench
