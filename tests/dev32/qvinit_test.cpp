// The phase handler driven through the linked driver: a phase that cannot lock the driver's
// memory reports it on the screen whatever the options, and lets OS/2 go on; the processor
// count as OS/2 gives it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dev32/qventry.h"
#include "os2/qvinit.h"
#include "os2/qvscrio.h"
#include "os2/qvvars.h"
#include "sim/harness.h"

// A data object the machine never handed out: VMLock refuses it.
asm(".data\n.globl __qv_data32_start\n__qv_data32_start:\n.space 8192\n.globl __qv_data32_end\n__qv_data32_end:\n"
    ".text\n");

namespace {

using namespace tavro;

void in_request(sim::TestMachine& tm, const std::function<void()>& body) {
  tm.ring0([] { GetTKSSBase(); });
  fInitStack = 1;
  tm.on_flat(body);
}

TEST(Phases, LockFailureIsShownWithItsErrorAndSegmentAndOs2GoesOn) {
  sim::TestMachine tm;
  u16 count = 2;
  P_INIT_COUNT = &count;
  qv_verbose = 0;
  QV_RP rp{};
  rp.Length = sizeof rp;
  rp.Command = CMDInit;
  u32 status = 0;
  int opened = -1;
  in_request(tm, [&] {
    opened = QV_open_screen();
    status = QV_StratInit(&rp);
  });
  P_INIT_COUNT = nullptr;
  ASSERT_EQ(opened, 0);
  EXPECT_EQ(status, 0x0100u);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(numDSLock, 0u);
  std::string screen = tm.screen();
  size_t at = screen.find("ERROR: ");
  ASSERT_NE(at, std::string::npos) << screen;
  std::string line = screen.substr(at, screen.find('\n', at) - at);
  EXPECT_NE(line.find(" Unable to lock segment DATA32. Exiting..."), std::string::npos) << line;
  EXPECT_NE(line.substr(7, 1).find_first_of("123456789"), std::string::npos) << line;
  EXPECT_EQ(screen.find("Initializing global variables"), std::string::npos);
}

struct CpuCase {
  const char* name;
  bool smp;
  uint32_t processors;
  u32 is_smp, num_cpus;
};

class Processors : public ::testing::TestWithParam<CpuCase> {};

TEST_P(Processors, AreCountedOnlyWhenOs2RunsSmp) {
  const CpuCase& c = GetParam();
  sim::MachineConfig mc;
  mc.smp = c.smp;
  mc.processors = c.processors;
  sim::TestMachine tm(mc);
  qv_num_cpus = 1;
  qv_InfoSegGDTPtr = nullptr;
  int rc = -1;
  in_request(tm, [&] { rc = QV_InitVars(); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(qv_is_smp, c.is_smp);
  EXPECT_EQ(qv_num_cpus, c.num_cpus);
  EXPECT_NE(qv_InfoSegGDTPtr, nullptr);
  EXPECT_NE(qv_InfoSegLDTPtr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Counts, Processors,
                         ::testing::Values(CpuCase{"Uniprocessor", false, 4, 0, 1}, CpuCase{"FourCpus", true, 4, 1, 4},
                                           CpuCase{"MoreThan64CountAsOne", true, 65, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
