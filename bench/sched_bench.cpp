// A Linux task switch as this system makes it: two Linux tasks that wake each other and sleep
// in turn, each switch a pick by the scheduler and an OS/2 thread switch. Timed beside a raw
// futex ping-pong of two host threads on the machine's host CPU and the machine's bare
// hand-off, whose round trips are its floor. The goal is reported, never enforced.
#include <cstdio>
#include <cstdlib>

#include "bench/pingpong.h"
#include "tests/dev32/host_threads_prep.h"
#include "tests/dev32/linux_tasks.h"

#include "linux/sched.h"
#include "os2/devhlp.h"

namespace {

using namespace tavro;

int g_rounds = bench::pick(20000, 2000);
constexpr double kGoal = 1.5;  // a task round trip within this many futex round trips

struct PingPong {
  task_struct* players[2];
  volatile u32 go, turn, finished;
  int rounds;
};
PingPong g_game;

// Player n's turn comes when `turn` is n; it gives the turn away, wakes the other player and
// sleeps until its turn comes back.
template <int n>
void player(void*) {
  PingPong& g = g_game;
  while (!g.go) DevHlp_ProcBlockWait(reinterpret_cast<u32>(&g.go), 1, 0);
  for (int i = 0; i < g.rounds; i++) {
    for (;;) {
      set_current_state(TASK_INTERRUPTIBLE);
      if (g.turn == n) break;
      schedule();
    }
    __set_current_state(TASK_RUNNING);
    g.turn = 1 - n;
    wake_up_process(g.players[1 - n]);
  }
  __atomic_add_fetch(&g.finished, 1u, __ATOMIC_SEQ_CST);
}

double task_round_trip_ns(sim::TestMachine& tm) {
  g_game.rounds = g_rounds;
  g_game.players[0] = linux_tasks::start_task(tm, player<0>, nullptr, "ping");
  g_game.players[1] = linux_tasks::start_task(tm, player<1>, nullptr, "pong");
  bench::check(g_game.players[0] && g_game.players[1], "the two players were not started");
  int64_t start = sim::monotonic_ns();
  g_game.go = 1;
  bench::wait_for([] { return g_game.finished == 2; }, "the players' rounds");
  return static_cast<double>(sim::monotonic_ns() - start) / g_rounds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::atoi(argv[1]) > 0) g_rounds = std::atoi(argv[1]);
  sim::TestMachine tm;
  host_threads::prepare_host_threads(tm);
  linux_tasks::allocate(tm);
  bench::check(linux_tasks::boot(tm), "the scheduler did not boot");
  double tasks = task_round_trip_ns(tm);
  double handoff = bench::machine_round_trip_ns(tm.machine().events(), tm.machine().threads(), g_rounds);
  double futex = bench::futex_round_trip_ns(tm.machine().cpu().host_cpu(), g_rounds);
  std::printf("sched-task-round-trip: %.0f ns (%.0f round trips/s)\n", tasks, 1e9 / tasks);
  std::printf("sched-machine-handoff: %.0f ns (%.0f round trips/s)\n", handoff, 1e9 / handoff);
  std::printf("sched-raw-futex: %.0f ns (%.0f round trips/s)\n", futex, 1e9 / futex);
  std::printf("ratio tasks/handoff: %.2f\n", tasks / handoff);
  std::printf("ratio tasks/futex: %.2f (goal %.1f: %s)\n", tasks / futex, kGoal,
              tasks / futex <= kGoal ? "met" : "not met");
  std::printf("ratio handoff/futex: %.2f\n", handoff / futex);
  return 0;
}
