// Hostile programs against the main and daemon devices while the machine's daemon serves a
// requester: no host fault, only the three statuses, the channel unharmed, and every open
// and all memory back where they started. Each program runs two threads that share its opens
// and write over each other's packets; half the programs end while their other thread is
// still in a request.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "os2/qvdaemon.h"
#include "os2/qvdevlist.h"
#include "os2/qvioctl.h"
#include "os2/qvmemobj.h"
#include "sim/cpu/cpu.h"
#include "sim/memory/physmem.h"
#include "sim/programs/programs.h"
#include "storm.h"

namespace {

using namespace tavro;

constexpr int kPrograms = 6;
constexpr int kThreads = 2;
constexpr int kRequests = 600;  // per thread

struct Snapshot {
  daemon_test::Holdings held;
  s32 opens = 0;
  int listed = 0;
  bool operator==(const Snapshot& o) const {
    return held == o.held && opens == o.opens && listed == o.listed;
  }
};
void PrintTo(const Snapshot& s, std::ostream* os) {
  daemon_test::PrintTo(s.held, os);
  *os << " opens " << s.opens << " listed " << s.listed;
}

Snapshot snapshot(daemon_test::DaemonMachine& dm) {
  Snapshot s;
  dm.tm.ring0([&] {
    QV_get_memstat(&s.held.stat);
    s.opens = numOS2Opens;
    for (_TAVRO_DEVICE* d = tavro_root_device; d; d = d->next) s.listed++;
  });
  s.held.vm = dm.tm.machine().vm().counts();
  s.held.free_phys = dm.tm.machine().phys().free_bytes();
  return s;
}

// A kernel requester throughout the storm: each command must come back answered and right.
std::atomic<bool> g_storm_over{false};
std::atomic<int> g_answered{0}, g_wrong{0};

int requester(sim::ProgramContext&) {
  sim::Cpu& cpu = sim::Machine::current()->cpu();
  while (!g_storm_over) {
    u32 disk = 0, map = 0;
    int rc;
    {
      sim::KernelEntry k(cpu);
      rc = QV_DOSQUERYCURRENTDISK(&disk, &map);
    }
    if (rc == 0 && disk == 3 && (map & 4)) g_answered++;
    else g_wrong++;
  }
  return 0;
}

class Storm : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Storm, HostileProgramsNeitherCrashTheSystemNorKeepMemory) {
  const uint32_t s = GetParam();
  SCOPED_TRACE("storm seed " + std::to_string(s) + " (TAVRO_STORM_SEED repeats it)");
  daemon_test::DaemonMachine dm;
  dm.start_machine_daemon();
  uint16_t daemon = qv_daemon_pid;
  const Snapshot start = snapshot(dm);

  storm::reset({s, kRequests, nullptr, {"TAVRO32$", "TAVROD$"}, "", kThreads});
  g_storm_over = false;
  g_answered = g_wrong = 0;
  uint16_t req = dm.start("requester", requester);
  std::vector<uint16_t> pids;
  for (int i = 0; i < kPrograms; i++) pids.push_back(dm.start_with_args("storm", storm::storm_main, std::to_string(i)));
  for (uint16_t pid : pids) dm.wait_program(pid);
  EXPECT_TRUE(storm::wait_for_threads());
  g_storm_over = true;
  dm.wait_program(req);

  {
    std::lock_guard g(storm::g_outcome.lock);
    EXPECT_EQ(storm::g_outcome.ended, kPrograms);
    EXPECT_GT(storm::g_outcome.reached, 2000u);
    EXPECT_GT(storm::g_outcome.granted, 100u) << "well-formed memory requests carried out";
    for (const auto& [status, n] : storm::g_outcome.statuses)
      EXPECT_TRUE(storm::allowed_status(status)) << std::hex << status << " " << std::dec << n << " times";
    for (const std::string& o : storm::g_outcome.odd) ADD_FAILURE() << o;
  }
  EXPECT_GT(g_answered.load(), 0);
  EXPECT_EQ(g_wrong.load(), 0);
  EXPECT_EQ(qv_daemon_pid, daemon) << "the daemon stays attached";

  storm::g_after = {};
  dm.wait_program(dm.start("checker", storm::checker_main));
  storm::expect_right_answers();

  EXPECT_EQ(snapshot(dm), start);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Storm, ::testing::ValuesIn(storm::seeds({0x7A5C0111, 0x7A5C0112, 0x7A5C0113})),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return storm::seed_name(i.param); });

}  // namespace
