// Hand-off cost of the machine: two ring-0 threads ping-pong through ProcRun/ProcBlock, against
// two host threads ping-ponging on a raw futex word in the same run.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "os2/infoseg.h"
#include "sim/clock.h"
#include "sim/cpu.h"
#include "sim/events.h"
#include "sim/futex.h"
#include "sim/threads.h"

namespace {

constexpr uint32_t kPing = 0x1000, kPong = 0x2000;

int g_rounds = 20000;
sim::Events* g_events;
std::atomic<int64_t> g_machine_ns{0};
std::atomic<bool> g_machine_done{false};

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
  g_machine_done = true;
}

double machine_round_trip_ns() {
  tavro::os2_gis gis{};
  tavro::os2_lis lis{};
  sim::Clock clock(1.0, &gis);
  sim::Cpu cpu(&lis);
  sim::Events events(cpu, clock);
  sim::Threads threads(cpu, events);
  g_events = &events;
  uint32_t tid;
  if (!threads.create_ring0(&tid, pong)) std::abort();
  while (events.blocked_on(kPong) == 0) std::this_thread::yield();
  if (!threads.create_ring0(&tid, ping)) std::abort();
  while (!g_machine_done) std::this_thread::yield();
  return static_cast<double>(g_machine_ns) / g_rounds;
}

double futex_round_trip_ns() {
  std::atomic<uint32_t> turn{0};
  std::thread other([&] {
    for (int i = 0; i < g_rounds; ++i) {
      while (turn.load() == 0) sim::futex_wait(turn, 0);
      turn.store(0);
      sim::futex_wake(turn);
    }
  });
  int64_t start = sim::monotonic_ns();
  for (int i = 0; i < g_rounds; ++i) {
    turn.store(1);
    sim::futex_wake(turn);
    while (turn.load() == 1) sim::futex_wait(turn, 1);
  }
  int64_t elapsed = sim::monotonic_ns() - start;
  other.join();
  return static_cast<double>(elapsed) / g_rounds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_rounds = std::atoi(argv[1]);
  if (g_rounds <= 0) g_rounds = 20000;
  double raw = futex_round_trip_ns();
  double machine = machine_round_trip_ns();
  std::printf("hand-off, %d round trips\n", g_rounds);
  std::printf("  machine ProcRun/ProcBlock: %10.0f ns per round trip\n", machine);
  std::printf("  raw futex ping-pong:       %10.0f ns per round trip\n", raw);
  std::printf("  ratio machine / raw:       %10.2f\n", machine / raw);
  return 0;
}
