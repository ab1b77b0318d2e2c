// A futex ping-pong between two threads of one OS/2 program through the door (the captured
// first thread and an uncaptured second one, whose every request has a task of its own),
// against the same ping-pong of two host threads on a host futex, on the host CPU the
// machine's threads share.
#include <atomic>
#include <chrono>
#include <cstdio>

#include "bench/bench.h"
#include "bench/pingpong.h"
#include "sim/os2/os2api.h"
#include "sim/programs/programs.h"
#include "tests/dev32/door_fixture.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/futex.h"
#include "linux/time.h"

extern "C" int QVRX_INITCALL_6init(void);

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;

constexpr u32 kFutex = 240, kNanosleep = 162;
const int kRounds = bench::pick(2000, 500);
const int kHostRounds = bench::pick(200000, 4000);
std::atomic<int> g_failed;  // futex calls that answered an error a ping-pong cannot meet

class FutexBench : public door::DoorMachine {
 public:
  FutexBench() : DoorMachine(1.0, true) {}
  void TestBody() override {}

  void run() {
    boot();
    bench::check(!HasFailure(), "the machine did not boot");
    int initcall = -1;
    on_flat([&] { initcall = QVRX_INITCALL_6init(); }, &init_task);
    bench::check(initcall == 0, "the futex set-up failed (%d)", initcall);
    double door_ns = 0;
    int code = run_captured([&](sim::ProgramContext& ctx) {
      auto* turn = static_cast<u32*>(ctx.alloc(4));
      auto* rest = static_cast<tavro::timespec*>(ctx.alloc(sizeof(tavro::timespec)));
      *turn = 0;
      door::Door a(ctx), b(ctx);
      if (!a.opened() || !b.opened()) return 1;
      u32 at = reinterpret_cast<u32>(turn);
      // Each side waits while the word shows the other's turn, then hands the turn over. A
      // wait may find the turn already changed (-EAGAIN); no other error can come.
      auto side = [at, turn](door::Door& d, u32 mine, u32 theirs) {
        for (int i = 0; i < kRounds; i++) {
          while (__atomic_load_n(turn, __ATOMIC_ACQUIRE) != mine) {
            long r = d.call(kFutex, {at, FUTEX_WAIT, theirs, 0, 0});
            if (r != 0 && r != -EAGAIN) g_failed++;
          }
          __atomic_store_n(turn, theirs, __ATOMIC_RELEASE);
          if (d.call(kFutex, {at, FUTEX_WAKE, 1, 0, 0}) < 0) g_failed++;
        }
      };
      uint32_t tid = 0;
      Clock::time_point start = Clock::now();
      if (ctx.api->DosCreateThread(&tid, [&] { side(b, 1, 0); }) != 0) return 2;
      side(a, 0, 1);
      door_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
      // The other thread's last task may wait for the processor, which this captured task
      // back at ring 3 does not give up: a short sleep hands it over.
      *rest = {0, 10000000};
      a.call(kNanosleep, {reinterpret_cast<u32>(rest), 0});
      ctx.api->DosWaitThread(tid);
      return 0;
    });
    bench::check(code == 0, "the program's doors did not open or its thread did not start (%d)", code);
    bench::check(g_failed == 0, "%d futex calls through the door failed", g_failed.load());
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
