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

#include "bench/pingpong.h"
#include "os2/infoseg.h"
#include "sim/cpu/clock.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/futex.h"
#include "sim/cpu/interrupts.h"
#include "sim/os2/events.h"
#include "sim/os2/threads.h"

namespace {

constexpr uint32_t kIdle = 0x3000;
constexpr int kLine = 5;
constexpr uint32_t kStub = 0x00480010;

int g_rounds = bench::pick(20000, 2000);
const int kParkSamples = bench::pick(400, 50);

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

double machine_round_trip_ns(int* host_cpu) {
  Processor p([](uint32_t, int) { return false; });
  *host_cpu = p.cpu.host_cpu();
  return bench::machine_round_trip_ns(p.events, p.threads, g_rounds);
}

// Park latency: the bench's main thread raises a line at t0; the handler notes when it starts.
std::atomic<int64_t> g_raised_at{0};
std::vector<int64_t> g_latencies;
bench::Signal* g_handled;
sim::Events* g_events;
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
  bench::check(p.interrupts.set_irq(kLine, kStub, false), "the line's handler was not set");
  uint32_t tid;
  bench::check(p.threads.create_ring0(&tid, spinning ? spin_in_driver_code : block_in_driver_code) != 0,
               "no thread to hold the processor");
  unsigned seed = 12345;
  for (int i = 0; i < kParkSamples; ++i) {
    // Irregular gaps, so the raise does not fall into step with the timer tick.
    timespec gap{0, static_cast<long>(200000 + rand_r(&seed) % 800000)};
    nanosleep(&gap, nullptr);
    bench::Signal handled;
    g_handled = &handled;
    g_raised_at = sim::monotonic_ns();
    p.interrupts.raise(kLine);
    handled.wait("the interrupt's handler");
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
  if (argc > 1 && std::atoi(argv[1]) > 0) g_rounds = std::atoi(argv[1]);
  int host_cpu = 0;
  double machine = machine_round_trip_ns(&host_cpu);
  double raw = bench::futex_round_trip_ns(host_cpu, g_rounds);
  std::printf("handoff-machine: %.0f ns\n", machine);
  std::printf("handoff-raw-futex: %.0f ns\n", raw);
  std::printf("ratio handoff: %.2f\n", machine / raw);
  print_latency("blocked", park_latency(false));
  print_latency("spinning", park_latency(true));
  return 0;
}
