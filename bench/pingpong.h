// The two round trips a task switch is measured against: a raw futex ping-pong of two host
// threads on one host CPU (the machine's threads all run on one), and the machine's bare
// ProcRun/ProcBlock hand-off between two ring-0 threads.
#pragma once
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "bench/bench.h"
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
  // A wait past the bound fails the run, naming what it waited for.
  void wait(const char* what) {
    int64_t give_up = sim::monotonic_ns() + kWaitBoundNs;
    while (!word.load(std::memory_order_acquire))
      if (!sim::futex_wait(word, 0, give_up)) no_end(what);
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
inline std::atomic<int> failed;  // hand-offs that found no one blocked, or blocks not ended by a run

inline void pong() {
  for (int i = 0; i < rounds; ++i) {
    if (events->proc_block(kPong, sim::Events::kForever, false) != sim::BlockResult::woken) failed++;
    if (events->proc_run(kPing) != 1) failed++;
  }
}

inline void ping() {
  int64_t start = sim::monotonic_ns();
  for (int i = 0; i < rounds; ++i) {
    if (events->proc_run(kPong) != 1) failed++;
    if (events->proc_block(kPing, sim::Events::kForever, false) != sim::BlockResult::woken) failed++;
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
  handoff::failed = 0;
  uint32_t tid;
  check(threads.create_ring0(&tid, handoff::pong) != 0, "no thread for the hand-off's pong");
  // pong blocks before ping starts: ping's first ProcRun must find it.
  wait_for([&] { return events.blocked_on(handoff::kPong) != 0; }, "the hand-off's pong to block");
  check(threads.create_ring0(&tid, handoff::ping) != 0, "no thread for the hand-off's ping");
  handoff::done.wait("the hand-off's rounds");
  check(handoff::failed == 0, "%d of the hand-off's calls failed", handoff::failed.load());
  return static_cast<double>(handoff::elapsed_ns) / rounds;
}

}  // namespace bench
