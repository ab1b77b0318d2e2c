// The cost of a Linux system call from an OS/2 program: a round trip of row 17 (no service)
// through the utility device from a captured program (its IOCTL through OS/2's request path,
// the 16-bit stub, the flat-stack entry, the door and the gate), the gate alone from a kernel
// task, and a native Linux getpid of the host for scale.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "bench/bench.h"
#include "sim/os2/os2api.h"
#include "sim/programs/programs.h"
#include "tests/dev32/door_fixture.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "os2/qvioctl.h"

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;

constexpr u32 kRow = 17;
const int kDoorCalls = bench::pick(20000, 2000);
const int kGateCalls = bench::pick(1000000, 4000);
const int kNativeCalls = bench::pick(2000000, 4000);
int g_failed;  // calls of the row that did not answer -ENOSYS

double ns_per(Clock::duration d, int n) {
  return std::chrono::duration<double, std::nano>(d).count() / n;
}

class DoorBench : public door::DoorMachine {
 public:
  DoorBench() : DoorMachine(1.0) {}
  void TestBody() override {}

  void run() {
    boot();
    bench::check(!HasFailure(), "the machine did not boot");
    double door = 0;
    int code = run_captured([&](sim::ProgramContext& ctx) {
      door::Door d(ctx);
      if (!d.opened()) return 1;
      if (d.call(kRow, {}) != -ENOSYS) return 2;  // the capture happens on the first request
      Clock::time_point start = Clock::now();
      for (int i = 0; i < kDoorCalls; i++)
        if (d.call(kRow, {}) != -ENOSYS) g_failed++;
      door = ns_per(Clock::now() - start, kDoorCalls);
      return 0;
    });
    bench::check(code == 0, "the program's door did not open or answer (%d)", code);
    bench::check(g_failed == 0, "%d of %d calls through the door failed", g_failed, kDoorCalls);

    task_struct task{};
    Clock::time_point start = Clock::now();
    on_flat(
        [] {
          current_thread_info()->addr_limit = KERNEL_DS;
          for (int i = 0; i < kGateCalls; i++)
            if (QV_SYSCALL0(kRow) != -ENOSYS) g_failed++;
        },
        &task);
    double gate = ns_per(Clock::now() - start, kGateCalls);
    bench::check(g_failed == 0, "%d of %d calls through the gate failed", g_failed, kGateCalls);

    start = Clock::now();
    for (int i = 0; i < kNativeCalls; i++) syscall(SYS_getpid);
    double native = ns_per(Clock::now() - start, kNativeCalls);

    // Row 17 through the door from a captured program, and through the gate from a kernel task.
    std::printf("door-round-trip: %.0f ns\n", door);
    std::printf("gate-alone: %.0f ns\n", gate);
    std::printf("native-getpid: %.0f ns\n", native);
    std::printf("ratio door-gate: %.1f\n", door / gate);
    std::printf("ratio door-native: %.1f\n", door / native);
    std::printf("ratio gate-native: %.3f\n", gate / native);
  }
};

}  // namespace

int main() {
  DoorBench bench;
  bench.run();
  return 0;
}
