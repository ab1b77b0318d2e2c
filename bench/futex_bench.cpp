// A futex ping-pong between two threads of one OS/2 program through the door (the captured
// first thread and an uncaptured second one, whose every request has a task of its own),
// against the same ping-pong of two host threads on a host futex, on the host CPU the
// machine's threads share.
#include <atomic>
#include <chrono>
#include <cstdio>

#include "bench/pingpong.h"
#include "sim/os2/os2api.h"
#include "sim/programs/programs.h"
#include "tests/dev32/door_fixture.h"

#include "asm/uaccess.h"
#include "linux/futex.h"
#include "linux/time.h"

extern "C" int QVRX_INITCALL_6init(void);

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;

constexpr u32 kFutex = 240, kNanosleep = 162;
constexpr int kRounds = 2000;
constexpr int kHostRounds = 200000;

class FutexBench : public door::DoorMachine {
 public:
  FutexBench() : DoorMachine(1.0, true) {}
  void TestBody() override {}

  void run() {
    boot();
    on_flat([] { QVRX_INITCALL_6init(); }, &init_task);
    double door_ns = 0;
    run_captured([&](sim::ProgramContext& ctx) {
      auto* turn = static_cast<u32*>(ctx.alloc(4));
      auto* rest = static_cast<tavro::timespec*>(ctx.alloc(sizeof(tavro::timespec)));
      *turn = 0;
      door::Door a(ctx), b(ctx);
      u32 at = reinterpret_cast<u32>(turn);
      // Each side waits while the word shows the other's turn, then hands the turn over.
      auto side = [at, turn](door::Door& d, u32 mine, u32 theirs) {
        for (int i = 0; i < kRounds; i++) {
          while (__atomic_load_n(turn, __ATOMIC_ACQUIRE) != mine) d.call(kFutex, {at, FUTEX_WAIT, theirs, 0, 0});
          __atomic_store_n(turn, theirs, __ATOMIC_RELEASE);
          d.call(kFutex, {at, FUTEX_WAKE, 1, 0, 0});
        }
      };
      uint32_t tid = 0;
      Clock::time_point start = Clock::now();
      ctx.api->DosCreateThread(&tid, [&] { side(b, 1, 0); });
      side(a, 0, 1);
      door_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
      // The other thread's last task may wait for the processor, which this captured task
      // back at ring 3 does not give up: a short sleep hands it over.
      *rest = {0, 10000000};
      a.call(kNanosleep, {reinterpret_cast<u32>(rest), 0});
      ctx.api->DosWaitThread(tid);
      return 0;
    });
    double host_ns = bench::futex_round_trip_ns(tm_.machine().cpu().host_cpu(), kHostRounds);
    std::printf("futex-door-round-trip: %.0f ns\n", door_ns);
    std::printf("futex-door-round-trips: %.0f /s\n", 1e9 / door_ns);
    std::printf("futex-host-round-trip: %.0f ns\n", host_ns);
    std::printf("futex-host-round-trips: %.0f /s\n", 1e9 / host_ns);
    std::printf("ratio futex-door-host: %.1f\n", door_ns / host_ns);
  }
};

}  // namespace

int main() {
  FutexBench bench;
  bench.run();
  return 0;
}
