// The machine's clock moved by hand, and the millisecond count a thread finds when it comes to
// the processor: never older than its arrival, though no tick came since.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/sim/cpu/rig.h"

namespace sim::test {
namespace {

// Slow enough that no tick comes of itself during a test (one every 32 s of host time): the
// ticks here are the hand's.
constexpr double kSlow = 0.001;
constexpr uint32_t kStub = 0x00480010;
constexpr int kLine = 6;

Rig* g_rig;
std::atomic<int64_t> g_seen{-1};
std::atomic<int> g_handled{0};

TEST(SimClock, AHandOnTheClockBringsTheTickItPassesWithItsCount) {
  std::atomic<int64_t> at_tick{-1};
  Rig rig(kSlow, nullptr, [&](uint32_t) { at_tick = g_rig->gis.SIS_MsCount; });
  g_rig = &rig;
  ASSERT_TRUE(rig.interrupts.set_timer(kStub));
  uint64_t start = rig.clock.now_ms();
  rig.clock.advance(Clock::kTickMs);
  rig.cpu.notify_work();
  ASSERT_TRUE(eventually([&] { return at_tick.load() >= 0; }));
  EXPECT_GE(at_tick.load(), static_cast<int64_t>(start + Clock::kTickMs));
  EXPECT_EQ(rig.interrupts.ticks(), 1u);
}

void note_count() { g_seen = g_rig->gis.SIS_MsCount; }

TEST(SimClock, AThreadGivenTheProcessorFindsTheCountOfItsArrival) {
  Rig rig(kSlow);
  g_rig = &rig;
  g_seen = -1;
  rig.clock.advance(20);
  uint64_t due = rig.clock.now_ms();
  ASSERT_NE(rig.threads.create_ring0(nullptr, note_count), 0u);
  ASSERT_TRUE(eventually([] { return g_seen.load() >= 0; }));
  EXPECT_GE(g_seen.load(), static_cast<int64_t>(due));
  EXPECT_EQ(rig.interrupts.ticks(), 0u);
}

bool count_and_claim(uint32_t, int) {
  g_handled.fetch_add(1);
  return true;
}

// Spins at ring 0 until an interrupt has stopped it and let it go on.
void spin_through_an_interrupt() {
  while (g_handled.load(std::memory_order_relaxed) == 0) {
  }
  g_seen = g_rig->gis.SIS_MsCount;
}

TEST(SimClock, AHolderResumedAfterAnInterruptFindsTheCountOfItsResumption) {
  Rig rig(kSlow, count_and_claim);
  g_rig = &rig;
  g_seen = -1;
  g_handled = 0;
  ASSERT_TRUE(rig.interrupts.set_irq(kLine, kStub, false));
  ASSERT_NE(rig.threads.create_ring0(nullptr, spin_through_an_interrupt), 0u);
  ASSERT_TRUE(eventually([&] { return rig.cpu.holder() != nullptr; }));
  rig.clock.advance(20);
  uint64_t due = rig.clock.now_ms();
  rig.interrupts.raise(kLine);
  ASSERT_TRUE(eventually([] { return g_seen.load() >= 0; }));
  EXPECT_GE(g_seen.load(), static_cast<int64_t>(due));
  EXPECT_EQ(rig.interrupts.ticks(), 0u);
}

}  // namespace
}  // namespace sim::test
