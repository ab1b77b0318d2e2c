// The two round trips a task switch is measured against: a raw futex ping-pong of two host
// threads on one host CPU (the machine's threads all run on one), and the machine's bare
// ProcRun/ProcBlock hand-off between two ring-0 threads.
#pragma once
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "sim/cpu/cpu.h"
#include "sim/cpu/futex.h"
#include "sim/os2/events.h"
#include "sim/os2/threads.h"

namespace bench {

inline void pin_to(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
}

// A word a thread sleeps on until another one sets it.
struct Signal {
  std::atomic<uint32_t> word{0};
  void set() {
    word.store(1, std::memory_order_release);
    sim::futex_wake(word);
  }
  void wait() {
    while (!word.load(std::memory_order_acquire)) sim::futex_wait(word, 0);
  }
};

inline double futex_round_trip_ns(int host_cpu, int rounds) {
  std::atomic<uint32_t> turn{0};
  int64_t elapsed = 0;
  auto side = [&](uint32_t mine, uint32_t theirs, bool timed) {
    pin_to(host_cpu);
    int64_t start = sim::monotonic_ns();
    for (int i = 0; i < rounds; ++i) {
      while (turn.load() != mine) sim::futex_wait(turn, theirs);
      turn.store(theirs);
      sim::futex_wake(turn);
    }
    if (timed) elapsed = sim::monotonic_ns() - start;
  };
  std::thread a(side, 1, 0, false);
  std::thread b(side, 0, 1, true);
  a.join();
  b.join();
  return static_cast<double>(elapsed) / rounds;
}

namespace handoff {
constexpr uint32_t kPing = 0x1000, kPong = 0x2000;
inline sim::Events* events;
inline int rounds;
inline int64_t elapsed_ns;
inline Signal done;

inline void pong() {
  for (int i = 0; i < rounds; ++i) {
    events->proc_block(kPong, sim::Events::kForever, false);
    events->proc_run(kPing);
  }
}

inline void ping() {
  int64_t start = sim::monotonic_ns();
  for (int i = 0; i < rounds; ++i) {
    events->proc_run(kPong);
    events->proc_block(kPing, sim::Events::kForever, false);
  }
  elapsed_ns = sim::monotonic_ns() - start;
  done.set();
}
}  // namespace handoff

// Pong waits for ping, ping for pong, each a ring-0 thread of the machine.
inline double machine_round_trip_ns(sim::Events& events, sim::Threads& threads, int rounds) {
  handoff::events = &events;
  handoff::rounds = rounds;
  handoff::done.word = 0;
  uint32_t tid;
  if (!threads.create_ring0(&tid, handoff::pong)) std::abort();
  // pong blocks before ping starts: ping's first ProcRun must find it.
  while (events.blocked_on(handoff::kPong) == 0) {
    timespec pause{0, 100 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (!threads.create_ring0(&tid, handoff::ping)) std::abort();
  handoff::done.wait();
  return static_cast<double>(handoff::elapsed_ns) / rounds;
}

}  // namespace bench
