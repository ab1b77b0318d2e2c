// The guard every test program carries (stack_guard.cpp): the C library or a gtest check on a
// driver stack stops the test and names it; host code, and the machine's code the driver calls
// into from its stacks, allocate as they like.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os2/devhlp.h"
#include "sim/harness.h"
#include "tests/dev32/linux_tasks_fixture.h"

namespace {

using namespace tavro;

const char* const kReport = "stack guard: %s called on a driver stack \\(the 8 KB stack at 0x[0-9a-f]+, at "
                            "0x[0-9a-f]+\\) in test StackGuardDeathTest\\.%s\n";

std::string report(const char* call, const char* test) {
  char text[512];
  std::snprintf(text, sizeof text, kReport, call, test);
  return text;
}

volatile int g_sink;
volatile int g_done;

TEST(StackGuardDeathTest, AllocationsPrintsAndChecksOnAFlatStackStopTheTest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* const test = "AllocationsPrintsAndChecksOnAFlatStackStopTheTest";
  EXPECT_DEATH(
      {
        sim::TestMachine tm;
        tm.on_flat([] {
          auto* p = new std::vector<int>(100);
          g_sink = (*p)[0];
        });
      },
      report("malloc", test) + ".*addr2line.*");
  EXPECT_DEATH(
      {
        sim::TestMachine tm;
        tm.on_flat([] {
          char text[16];
          g_sink = std::snprintf(text, sizeof text, "%d", 42);
        });
      },
      report("snprintf", test));
  EXPECT_DEATH(
      {
        sim::TestMachine tm;
        int answer = 42;
        tm.on_flat([&] { EXPECT_EQ(answer, 42); });
      },
      report("a gtest check \\(EXPECT_\\*, ASSERT_\\*\\)", test));
  EXPECT_DEATH(
      {
        sim::TestMachine tm;
        const char* name = "disk0";
        tm.on_flat([&] { EXPECT_STREQ(name, "disk0"); });
      },
      report("a gtest check \\(EXPECT_\\*, ASSERT_\\*\\)", test));
}

// A Linux task's stack is a driver stack as well.
class StackGuardTasks : public linux_tasks::LinuxTasks {};
using StackGuardTasksDeathTest = StackGuardTasks;

TEST_F(StackGuardTasksDeathTest, ATaskBodyThatAllocatesStopsTheTest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        boot();
        start_task(
            [](void*) {
              g_sink = static_cast<int>(std::string(40, 'x').size());
              g_done = 1;
            },
            nullptr);
        wait_until([] { return g_done != 0; });
      },
      "stack guard: malloc called on a driver stack .* in test "
      "StackGuardTasksDeathTest\\.ATaskBodyThatAllocatesStopsTheTest\n");
}

// The machine's code that a flat stack's body reaches through DevHlp runs back on the thread's
// native stack (VMAlloc records its block in host containers), as does a ring-0 body.
TEST(StackGuard, TheMachinesCodeAndRing0BodiesAllocateFreely) {
  sim::TestMachine tm;
  u16 alloc_rc = 1, free_rc = 1;
  u32 linear = 0;
  tm.on_flat([&] {
    alloc_rc = DevHlp_VMAllocate(VMDHA_FIXED, 3 * 4096, 0xFFFFFFFF, &linear);
    if (alloc_rc == 0) free_rc = DevHlp_VMFreeBlock(linear);
  });
  EXPECT_EQ(alloc_rc, 0);
  EXPECT_EQ(free_rc, 0);
  std::string text;
  tm.ring0([&] { text = std::string(100, 'r'); });
  EXPECT_EQ(text.size(), 100u);
}

}  // namespace
