// What every benchmark shares: its short mode, and the end of a run whose set-up or measured
// call failed (a figure of a failing call measures nothing). The suite runs each benchmark once
// in its short mode through bench/check_run.cmake, which checks every figure it prints.
#pragma once
#include <errno.h>
#include <time.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/cpu/cpu.h"

namespace bench {

// A short run (the environment variable TAVRO_BENCH_SHORT set, and not to 0) measures a few
// thousand iterations of each figure: enough to show that every figure is measured, in well
// under a second. Read from the environment so that counts can be plain constants, set before
// main runs.
inline bool short_run() {
  const char* v = std::getenv("TAVRO_BENCH_SHORT");
  return v && *v && std::strcmp(v, "0") != 0;
}

// A count of iterations: `full`, or `quick` in a short run.
inline int pick(int full, int quick) { return short_run() ? quick : full; }

// Ends the run with status 1 and says why, under the benchmark's name. The machine's threads
// may still run: nothing is torn down under them.
[[noreturn]] inline void vfail(const char* format, va_list args) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", program_invocation_short_name);
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  std::_Exit(1);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) inline void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfail(format, args);
}

// A set-up or measured call's result: the run ends unless it held.
__attribute__((format(printf, 2, 3))) inline void check(bool held, const char* format, ...) {
  if (held) return;
  va_list args;
  va_start(args, format);
  vfail(format, args);
}

// A bound on every wait of a benchmark, far above what any of its runs takes.
constexpr int64_t kWaitBoundNs = 100'000'000'000;

[[noreturn]] inline void no_end(const char* what) {
  fail("no end in %lld s: %s", (long long)(kWaitBoundNs / 1'000'000'000), what);
}

// Waits, polling every 0.2 ms, until done() holds; a wait past the bound fails the run,
// naming what it waited for.
template <typename Done>
void wait_for(Done done, const char* what) {
  int64_t give_up = sim::monotonic_ns() + kWaitBoundNs;
  while (!done()) {
    if (sim::monotonic_ns() > give_up) no_end(what);
    timespec pause{0, 200 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace bench
