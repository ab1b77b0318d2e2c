// Program execution through the door: a chain of programs, each making one door call as the
// task it was handed and then executing the program again, against a chain of programs that
// each make one door call and start the next with a plain DosExecPgm.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench.h"
#include "tests/os2/fs/exec_fixture.h"

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;

constexpr u32 NR_execve = 11, NR_getpid = 20;
const int kChain = bench::pick(400, 40);

// From the program: execve of the chain's program file, with its name as the only argument.
void exec_again(sim::ProgramContext& ctx, door::Door& d) {
  u32 name = names::addr(names::put(ctx, "/DOORXC.EXE"));
  auto* argv = static_cast<u32*>(ctx.alloc(8));
  argv[0] = name;
  argv[1] = 0;
  d.call(NR_execve, {name, names::addr(argv), 0});
}

class ExecBench : public exec_test::ExecMachine {
 public:
  // The door machines' clock, ten times the host's, as the other door benchmarks run.
  ExecBench() : ExecMachine(10.0) {}
  void TestBody() override {}

  void run() {
    SetUp();
    bench::check(!HasFailure(), "the machine did not boot");
    make_file("/DOORXC.EXE", "MZ tavro-program DOORXC\r\n", 0755);
    bench::check(!HasFailure(), "no program file");

    // The chain of execs: each run is one more program of the same task.
    std::atomic<int> runs{0}, wrong{0};
    program("DOORXC", [&](sim::ProgramContext& ctx) {
      door::Door d(ctx);
      if (d.call(NR_getpid, {}) <= 1) wrong++;
      if (++runs < kChain) exec_again(ctx, d);
      return 0;
    });
    Clock::time_point start = Clock::now();
    uint16_t first = start_program(
        [&](sim::ProgramContext& ctx) {
          door::Door d(ctx);
          exec_again(ctx, d);
          return 0;
        },
        true);
    bench::wait_for([&] { return runs.load() == kChain; }, "the chain of execs");
    double execs = kChain / std::chrono::duration<double>(Clock::now() - start).count();
    wait_program(first);
    bench::check(wrong.load() == 0, "%d programs were not the task", wrong.load());

    // The chain of plain starts: each program's first request, then the next started.
    write_host("DOORXB.EXE", "MZ tavro-program DOORXB\r\n");
    std::atomic<int> started{0};
    program("DOORXB", [&](sim::ProgramContext& ctx) {
      door::Door d(ctx);
      if (d.call(NR_getpid, {}) <= 1) wrong++;
      if (++started < kChain) {
        sim::ResultCodes rc;
        if (ctx.api->DosExecPgm(nullptr, 0, 1, nullptr, nullptr, &rc, "C:\\TAVRO\\DOORXB.EXE")) wrong++;
      }
      return 0;
    });
    start = Clock::now();
    sim::ResultCodes rc;
    bench::check(sim::Os2Api(os2_, sim::Threads::kSystemPid).DosExecPgm(nullptr, 0, 1, nullptr, nullptr, &rc,
                                                                       "C:\\TAVRO\\DOORXB.EXE") == 0,
                 "no plain start");
    bench::wait_for([&] { return started.load() == kChain; }, "the chain of plain starts");
    double plain = kChain / std::chrono::duration<double>(Clock::now() - start).count();
    bench::check(wrong.load() == 0, "%d plain programs failed", wrong.load());

    std::printf("exec-to-first-call: %.0f per s\n", execs);
    std::printf("dosexecpgm-to-first-request: %.0f per s\n", plain);
    std::printf("ratio exec-against-dosexecpgm: %.2f\n", execs / plain);
    while (!os2_.programs().live().empty() && os2_.programs().live().size() > 1) os2_.programs().sleep(10);
    TearDown();
  }
};

}  // namespace

int main() {
  ExecBench bench;
  bench.run();
  return 0;
}
