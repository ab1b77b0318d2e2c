// The processor's own costs: the ProcRun/ProcBlock hand-off between two ring-0 threads against
// a raw futex ping-pong of two host threads on the same host CPU, and how long an interrupt
// takes from being raised to its handler's first instruction, with the token holder blocked
// and with the holder spinning in driver code.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "os2/infoseg.h"
#include "sim/clock.h"
#include "sim/cpu.h"
#include "sim/events.h"
#include "sim/futex.h"
#include "sim/interrupts.h"
#include "sim/threads.h"

namespace {

constexpr uint32_t kPing = 0x1000, kPong = 0x2000, kIdle = 0x3000;
constexpr int kLine = 5;
constexpr uint32_t kStub = 0x00480010;

int g_rounds = 20000;
constexpr int kParkSamples = 400;

// A word the bench's main thread sleeps on until a machine thread sets it.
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

void pin_to(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
}

// The execution side of a machine (no memory): what a hand-off and an interrupt need.
struct Processor {
  tavro::os2_gis gis{};
  tavro::os2_lis lis{};
  sim::Clock clock{1.0, &gis};
  sim::Cpu cpu{&lis};
  sim::Events events{cpu, clock};
  sim::Threads threads{cpu, events};
  sim::Interrupts interrupts;

  explicit Processor(sim::IrqStubCall irq)
      : interrupts(cpu, clock, std::move(irq), [](uint32_t) {}) {}
};

// Hand-off: pong waits for ping, ping for pong.
sim::Events* g_events;
int64_t g_machine_ns;
Signal g_machine_done;

void pong() {
  for (int i = 0; i < g_rounds; ++i) {
    g_events->proc_block(kPong, sim::Events::kForever, false);
    g_events->proc_run(kPing);
  }
}

void ping() {
  int64_t start = sim::monotonic_ns();
  for (int i = 0; i < g_rounds; ++i) {
    g_events->proc_run(kPong);
    g_events->proc_block(kPing, sim::Events::kForever, false);
  }
  g_machine_ns = sim::monotonic_ns() - start;
  g_machine_done.set();
}

double machine_round_trip_ns(int* host_cpu) {
  Processor p([](uint32_t, int) { return false; });
  g_events = &p.events;
  *host_cpu = p.cpu.host_cpu();
  uint32_t tid;
  if (!p.threads.create_ring0(&tid, pong)) std::abort();
  // pong blocks before ping starts: ping's first ProcRun must find it.
  while (p.events.blocked_on(kPong) == 0) {
    timespec pause{0, 100 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (!p.threads.create_ring0(&tid, ping)) std::abort();
  g_machine_done.wait();
  return static_cast<double>(g_machine_ns) / g_rounds;
}

double futex_round_trip_ns(int host_cpu) {
  std::atomic<uint32_t> turn{0};
  int64_t elapsed = 0;
  auto side = [&](uint32_t mine, uint32_t theirs, bool timed) {
    pin_to(host_cpu);
    int64_t start = sim::monotonic_ns();
    for (int i = 0; i < g_rounds; ++i) {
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
  return static_cast<double>(elapsed) / g_rounds;
}

// Park latency: the bench's main thread raises a line at t0; the handler notes when it starts.
std::atomic<int64_t> g_raised_at{0};
std::vector<int64_t> g_latencies;
Signal* g_handled;
std::atomic<bool> g_spin{true};

bool note_latency(uint32_t, int) {
  int64_t now = sim::monotonic_ns();
  g_latencies.push_back(now - g_raised_at.load());
  g_handled->set();
  return true;
}

void spin_in_driver_code() {
  sim::DriverCode driver;
  while (g_spin.load(std::memory_order_relaxed)) asm volatile("pause" ::: "memory");
}

void block_in_driver_code() { g_events->proc_block(kIdle, sim::Events::kForever, false); }

struct Latency {
  int64_t median, p99, max;
};

Latency park_latency(bool spinning) {
  Processor p(note_latency);
  g_events = &p.events;
  g_latencies.clear();
  g_latencies.reserve(kParkSamples);
  g_spin = true;
  p.interrupts.set_irq(kLine, kStub, false);
  uint32_t tid;
  if (!p.threads.create_ring0(&tid, spinning ? spin_in_driver_code : block_in_driver_code))
    std::abort();
  unsigned seed = 12345;
  for (int i = 0; i < kParkSamples; ++i) {
    // Irregular gaps, so the raise does not fall into step with the timer tick.
    timespec gap{0, static_cast<long>(200000 + rand_r(&seed) % 800000)};
    nanosleep(&gap, nullptr);
    Signal handled;
    g_handled = &handled;
    g_raised_at = sim::monotonic_ns();
    p.interrupts.raise(kLine);
    handled.wait();
  }
  // The blocked thread leaves with the machine.
  g_spin = false;
  std::sort(g_latencies.begin(), g_latencies.end());
  size_t n = g_latencies.size();
  return {g_latencies[n / 2], g_latencies[std::min(n - 1, n * 99 / 100)], g_latencies[n - 1]};
}

void print_latency(const char* name, const Latency& l) {
  std::printf("park-%s-median: %.1f us\n", name, l.median / 1000.0);
  std::printf("park-%s-p99: %.1f us\n", name, l.p99 / 1000.0);
  std::printf("park-%s-max: %.1f us\n", name, l.max / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_rounds = std::atoi(argv[1]);
  if (g_rounds <= 0) g_rounds = 20000;
  int host_cpu = 0;
  double machine = machine_round_trip_ns(&host_cpu);
  double raw = futex_round_trip_ns(host_cpu);
  std::printf("handoff-machine: %.0f ns\n", machine);
  std::printf("handoff-raw-futex: %.0f ns\n", raw);
  std::printf("ratio handoff: %.2f\n", machine / raw);
  print_latency("blocked", park_latency(false));
  print_latency("spinning", park_latency(true));
  return 0;
}
