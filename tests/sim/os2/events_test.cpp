/*
 * Checks how ring-0 threads block on an event id and are woken or time out, on a rig with its own
 * clock, CPU, threads and events. A test fills slots of g_outcomes, start_blockers starts one
 * thread per slot, and block_once blocks as its slot says and records the result there. Wake-ups
 * are sent from the test thread inside a KernelEntry scope.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "tests/sim/cpu/rig.h"

namespace sim::test {
namespace {

// The thread function takes no arguments, so a test must set this before it starts blockers.
Rig* g_rig;

struct BlockOutcome {
  uint32_t id = 0;
  uint32_t timeout_ms = 0;
  BlockResult result = BlockResult::refused;
  uint64_t machine_ms = 0;
  bool holds_token_after = false;
  std::atomic<bool> done{false};
};
BlockOutcome g_outcomes[8];
std::atomic<int> g_next{0};

// Claims the next slot, blocks, and sets done last, so a reader that sees done also sees the other
// fields.
void block_once() {
  BlockOutcome& o = g_outcomes[g_next.fetch_add(1)];
  uint64_t start = g_rig->clock.now_ms();
  o.result = g_rig->events.proc_block(o.id, o.timeout_ms, true);
  o.machine_ms = g_rig->clock.now_ms() - start;
  o.holds_token_after = g_rig->cpu.holds_token();
  o.done = true;
}

// Starts threads one by one and waits until each has claimed its slot, so thread i uses slot i. A
// claimed slot does not mean the thread is blocked yet.
void start_blockers(int first, int count) {
  for (int i = first; i < first + count; ++i) {
    g_next = i;
    ASSERT_NE(g_rig->threads.create_ring0(nullptr, block_once), 0u);
    ASSERT_TRUE(eventually([&] { return g_next.load() == i + 1; }));
  }
}

TEST(SimEvents, ProcBlockTimesOutAfterTheMachineTimeAsked) {
  struct Case {
    uint32_t timeout_ms;
  } cases[] = {{10000}, {5000}, {0}};
  Rig rig(100.0);
  g_rig = &rig;
  for (int i = 0; i < 3; ++i) {
    g_outcomes[i].id = 0x5000 + i;
    g_outcomes[i].timeout_ms = cases[i].timeout_ms;
  }
  start_blockers(0, 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].timeout_ms);
    ASSERT_TRUE(eventually([&] { return g_outcomes[i].done.load(); }));
    EXPECT_EQ(g_outcomes[i].result, BlockResult::timed_out);
    EXPECT_GE(g_outcomes[i].machine_ms, cases[i].timeout_ms);
    // At a clock rate of 100, the 100000 ms of slack is one second on the host.
    EXPECT_LT(g_outcomes[i].machine_ms, cases[i].timeout_ms + 100000);  // generous: 1 s of host time
    EXPECT_TRUE(g_outcomes[i].holds_token_after);
  }
}

// A wake-up is not stored: it returns 0, and a later block on the same id still runs into its
// timeout.
TEST(SimEvents, ProcRunWithNobodyBlockedIsLost) {
  Rig rig(100.0);
  g_rig = &rig;
  {
    KernelEntry ring0(rig.cpu);
    EXPECT_EQ(rig.events.proc_run(0x6000), 0u);
  }
  g_outcomes[0].id = 0x6000;
  g_outcomes[0].timeout_ms = 1000;
  start_blockers(0, 1);
  ASSERT_TRUE(eventually([&] { return g_outcomes[0].done.load(); }));
  EXPECT_EQ(g_outcomes[0].result, BlockResult::timed_out);
}

TEST(SimEvents, ProcRunWakesEveryThreadBlockedOnTheIdAndNoOther) {
  Rig rig;
  g_rig = &rig;
  constexpr uint32_t kA = 0x7000, kB = 0x7100;
  for (int i = 0; i < 5; ++i) {
    g_outcomes[i].id = i < 3 ? kA : kB;
    g_outcomes[i].timeout_ms = Events::kForever;
  }
  start_blockers(0, 5);
  // A wake-up sent before a thread blocks would be lost, so all five must be counted as blocked
  // first.
  ASSERT_TRUE(eventually(
      [&] { return rig.events.blocked_on(kA) == 3 && rig.events.blocked_on(kB) == 2; }));
  {
    KernelEntry ring0(rig.cpu);
    EXPECT_EQ(rig.events.proc_run(kA), 3u);
    EXPECT_TRUE(rig.cpu.holds_token());
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] { return g_outcomes[i].done.load(); }));
    EXPECT_EQ(g_outcomes[i].result, BlockResult::woken);
    EXPECT_TRUE(g_outcomes[i].holds_token_after);
  }
  EXPECT_EQ(rig.events.blocked_on(kB), 2u);
  EXPECT_FALSE(g_outcomes[3].done.load());
  {
    KernelEntry ring0(rig.cpu);
    EXPECT_EQ(rig.events.proc_run(kB), 2u);
  }
  ASSERT_TRUE(eventually([&] { return g_outcomes[3].done && g_outcomes[4].done; }));
  EXPECT_EQ(g_outcomes[4].result, BlockResult::woken);
}

// The test thread never entered the kernel, so the call must return at once instead of waiting.
TEST(SimEvents, ProcBlockRefusedWithoutTheToken) {
  Rig rig;
  EXPECT_EQ(rig.events.proc_block(0x8000, 10, false), BlockResult::refused);
}

}  // namespace
}  // namespace sim::test
