// The cost of a Linux system call from an OS/2 program: a round trip of row 17 (no service)
// through the utility device from a captured program (its IOCTL through OS/2's request path,
// the 16-bit stub, the flat-stack entry, the door and the gate), the gate alone from a kernel
// task, and a native Linux getpid of the host for scale.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "sim/os2/os2api.h"
#include "sim/programs/programs.h"
#include "tests/dev32/door_fixture.h"

#include "asm/uaccess.h"
#include "os2/qvioctl.h"

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;

constexpr u32 kRow = 17;
constexpr int kDoorCalls = 20000;
constexpr int kGateCalls = 1000000;
constexpr int kNativeCalls = 2000000;

double ns_per(Clock::duration d, int n) {
  return std::chrono::duration<double, std::nano>(d).count() / n;
}

class DoorBench : public door::DoorMachine {
 public:
  DoorBench() : DoorMachine(1.0) {}
  void TestBody() override {}

  void run() {
    boot();
    double door = 0;
    run_captured([&](sim::ProgramContext& ctx) {
      door::Door d(ctx);
      d.call(kRow, {});  // the capture happens on the first request
      Clock::time_point start = Clock::now();
      for (int i = 0; i < kDoorCalls; i++) d.call(kRow, {});
      door = ns_per(Clock::now() - start, kDoorCalls);
      return 0;
    });

    task_struct task{};
    Clock::time_point start = Clock::now();
    on_flat(
        [] {
          current_thread_info()->addr_limit = KERNEL_DS;
          for (int i = 0; i < kGateCalls; i++) QV_SYSCALL0(kRow);
        },
        &task);
    double gate = ns_per(Clock::now() - start, kGateCalls);

    start = Clock::now();
    for (int i = 0; i < kNativeCalls; i++) syscall(SYS_getpid);
    double native = ns_per(Clock::now() - start, kNativeCalls);

    // Row 17 through the door from a captured program, and through the gate from a kernel task.
    std::printf("door-round-trip: %.0f ns\n", door);
    std::printf("gate-alone: %.0f ns\n", gate);
    std::printf("native-getpid: %.0f ns\n", native);
    std::printf("ratio door-gate: %.1f\n", door / gate);
    std::printf("ratio door-native: %.1f\n", door / native);
    std::printf("ratio gate-native: %.2f\n", gate / native);
  }
};

}  // namespace

int main() {
  DoorBench bench;
  bench.run();
  return 0;
}
