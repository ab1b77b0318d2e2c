/*
 * Raises interrupt lines and timer ticks on a Rig and checks which simulated thread runs, when it
 * runs and what it sees. The test body is a program thread. Ring-0 threads and stub callbacks run
 * beside it, reach the machine through g_rig, and report through the globals or captured locals.
 * No test resets g_handled or g_done, so the expected counts hold when those still have their
 * initial values. The body reads plain results only after an atomic or the line's taken count
 * shows that they were written.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <vector>

#include "tests/sim/cpu/rig.h"

namespace sim::test {
namespace {

constexpr uint32_t kStub = 0x00480010;
constexpr int kLine = 5;

Rig* g_rig;
std::atomic<int> g_handled{0};
std::atomic<bool> g_done{false};

// The whole wait goes into the nanosecond field, which must stay below one second, so ms has to be
// under 1000.
void sleep_ms(int ms) {
  timespec t{0, ms * 1000 * 1000};
  nanosleep(&t, nullptr);
}

bool count_and_claim(uint32_t, int) {
  g_handled.fetch_add(1);
  return true;
}

// The interrupt waits while IF is clear and is taken inside the sti that sets it.
int g_seen_under_cli = -1, g_seen_after_sti = -1;
void raise_under_cli() {
  g_rig->cpu.cli();
  g_rig->interrupts.raise(kLine);
  {
    MachineCode machine;
    sleep_ms(50);
  }
  // Sampled after a 50 ms wait with IF clear, so a handler that ignored IF would have had time to
  // count.
  g_seen_under_cli = g_handled.load();
  g_rig->cpu.sti();
  // Read straight after sti with no wait, so a value of 1 means the handler ran before sti
  // returned.
  g_seen_after_sti = g_handled.load();
  // Set last, because the test thread reads the two plain ints once it sees this atomic flag.
  g_done = true;
}

TEST(SimInterrupts, RaisedIrqWaitsWhileIfIsClearAndRunsAtSti) {
  Rig rig(1.0, count_and_claim);
  g_rig = &rig;
  ASSERT_TRUE(rig.interrupts.set_irq(kLine, kStub, false));
  ASSERT_NE(rig.threads.create_ring0(nullptr, raise_under_cli), 0u);
  ASSERT_TRUE(eventually([] { return g_done.load(); }));
  EXPECT_EQ(g_seen_under_cli, 0);
  EXPECT_EQ(g_seen_after_sti, 1);
}

// A ring-0 thread spinning on a counter only the handler advances sees it move, and makes no
// progress while the handler runs.
std::atomic<uint32_t> g_progress{0};
// These start at the opposite of what is expected (0 and 1 differ, IF is on), so a handler that
// never ran fails the checks.
uint32_t g_progress_entry = 0, g_progress_exit = 1;
bool g_handler_if = true, g_handler_on_interrupt_thread = false;
bool g_handler_preempted_spinner = false;

bool watch_spinner(uint32_t, int) {
  g_handler_if = g_rig->cpu.interrupts_enabled();
  ThreadContext* me = current_thread();
  g_handler_on_interrupt_thread = me && me->ring == Ring::interrupt;
  // When a running thread is preempted, the holder is still that kernel thread, although the
  // current thread is the interrupt one. On an idle processor the interrupt thread is itself the
  // holder, as the idle test expects.
  ThreadContext* holder = g_rig->cpu.holder();
  g_handler_preempted_spinner = holder && holder->ring == Ring::kernel;
  g_progress_entry = g_progress.load();
  // Gives a spinner that was still running 30 ms to move the counter, so equal samples show that
  // it stood still.
  sleep_ms(30);
  g_progress_exit = g_progress.load();
  // Comes after the second sample, since this count is what lets the spinner leave its loop.
  g_handled.fetch_add(1);
  return true;
}

// The loop makes no call into the simulator, so the interrupt has to stop the thread from outside.
void spin_until_handled() {
  while (g_handled.load(std::memory_order_relaxed) == 0)
    g_progress.fetch_add(1, std::memory_order_relaxed);
  g_done = true;
}

TEST(SimInterrupts, IrqPreemptsARingZeroThreadSpinningOnTheHandlersCounter) {
  Rig rig(1.0, watch_spinner);
  g_rig = &rig;
  ASSERT_TRUE(rig.interrupts.set_irq(kLine, kStub, false));
  ASSERT_NE(rig.threads.create_ring0(nullptr, spin_until_handled), 0u);
  // Past 1000 the spinner is surely inside its loop, so the interrupt meets a running thread and
  // not an idle processor.
  ASSERT_TRUE(eventually([] { return g_progress.load() > 1000; }));
  rig.interrupts.raise(kLine);
  ASSERT_TRUE(eventually([] { return g_done.load(); }));
  EXPECT_EQ(g_handled.load(), 1);
  EXPECT_TRUE(g_handler_on_interrupt_thread);
  EXPECT_TRUE(g_handler_preempted_spinner);
  EXPECT_FALSE(g_handler_if);
  EXPECT_EQ(g_progress_entry, g_progress_exit);
  EXPECT_TRUE(rig.cpu.interrupts_enabled());
}

TEST(SimInterrupts, IrqTakesTheIdleProcessorAndGivesItBack) {
  // Declared before the rig so that it outlives the callback that writes to it.
  bool held_by_interrupt = false;
  Rig rig(1.0, [&](uint32_t, int) {
    ThreadContext* h = g_rig->cpu.holder();
    held_by_interrupt = h && h->ring == Ring::interrupt;
    g_handled.fetch_add(1);
    return true;
  });
  g_rig = &rig;
  ASSERT_TRUE(rig.interrupts.set_irq(kLine, kStub, false));
  rig.interrupts.raise(kLine);
  ASSERT_TRUE(eventually([&] { return rig.interrupts.taken(kLine) == 1; }));
  EXPECT_TRUE(held_by_interrupt);
  // Entering ring 0 needs the processor, so this would not succeed if the interrupt thread had
  // kept it.
  KernelEntry ring0(rig.cpu);
  EXPECT_TRUE(rig.cpu.holds_token());
}

TEST(SimInterrupts, SharedLineOffersTheNextHandlerUntilOneClaims) {
  std::vector<uint32_t> offered;
  constexpr uint32_t kFirst = 0x00500000, kSecond = 0x00510000, kThird = 0x00520000;
  Rig rig(1.0, [&](uint32_t stub, int line) {
    EXPECT_EQ(line, 7);
    offered.push_back(stub);
    // One callback stands for all three handlers and tells them apart by stub address. Claiming
    // the second must keep the third from being offered.
    return stub == kSecond;
  });
  // The last argument is the owner. The three differ because a second registration by the same
  // owner is refused.
  ASSERT_TRUE(rig.interrupts.set_irq(7, kFirst, true, 1));
  ASSERT_TRUE(rig.interrupts.set_irq(7, kSecond, true, 2));
  ASSERT_TRUE(rig.interrupts.set_irq(7, kThird, true, 3));
  rig.interrupts.raise(7);
  ASSERT_TRUE(eventually([&] { return rig.interrupts.taken(7) == 1; }));
  EXPECT_EQ(offered, (std::vector<uint32_t>{kFirst, kSecond}));
}

TEST(SimInterrupts, SetIrqRefusesWhatCannotBeShared) {
  struct Case {
    int line;
    bool first_shared, second_shared;
    uint32_t second_owner;
    bool second_taken;
  } cases[] = {
      {3, true, true, 2, true},    // both share
      {3, false, true, 2, false},  // owned alone
      {3, true, false, 2, false},  // asks to be alone on a shared line
      {3, true, true, 1, false},   // same owner twice
  };
  Rig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_shared << c.second_shared << c.second_owner);
    ASSERT_TRUE(rig.interrupts.set_irq(c.line, 0x10, c.first_shared, 1));
    EXPECT_EQ(rig.interrupts.set_irq(c.line, 0x20, c.second_shared, c.second_owner),
              c.second_taken);
    rig.interrupts.unset_irq(c.line, 1);
    rig.interrupts.unset_irq(c.line, 2);
  }
}

TEST(SimInterrupts, LinesOutsideOneToFifteenAreRefused) {
  Rig rig;
  for (int line : {0, 16, -1}) {
    EXPECT_FALSE(rig.interrupts.set_irq(line, 0x10, true)) << line;
    EXPECT_FALSE(rig.interrupts.unset_irq(line)) << line;
  }
  EXPECT_FALSE(rig.interrupts.unset_irq(4));
  EXPECT_TRUE(rig.interrupts.set_irq(4, 0x10, false));
  EXPECT_TRUE(rig.interrupts.unset_irq(4));
  // An exclusive request succeeds here only if the unset before it really freed the line.
  EXPECT_TRUE(rig.interrupts.set_irq(4, 0x20, false));
}

TEST(SimInterrupts, EoiIsCountedPerLine) {
  Rig rig;
  rig.interrupts.eoi(3);
  rig.interrupts.eoi(3);
  rig.interrupts.eoi(9);
  EXPECT_EQ(rig.interrupts.eoi_count(3), 2u);
  EXPECT_EQ(rig.interrupts.eoi_count(9), 1u);
  EXPECT_EQ(rig.interrupts.eoi_count(4), 0u);
}

// Ticks: the timer stub sees the millisecond counter advance, and the time of day agrees.
struct TickSample {
  // One tick's copy of the time fields, so that the later checks compare values from the same
  // moment.
  uint32_t ms, big;
  uint8_t hrs, min, sec, hun, day, mon, dow;
  uint16_t year;
};

TEST(SimInterrupts, TimerTicksAdvanceTheMillisecondCounterAndTheTimeOfDayAgrees) {
  std::vector<TickSample> samples;
  std::atomic<size_t> count{0};
  Rig rig(25.0, nullptr, [&](uint32_t stub) {
    EXPECT_EQ(stub, kStub);
    const tavro::os2_gis& g = g_rig->gis;
    // Sampling stops at 40, so the vector no longer changes while the test thread reads it, even
    // though ticks go on.
    if (count.load() < 40)
      samples.push_back({g.SIS_MsCount, g.SIS_BigTime, g.SIS_HrsTime, g.SIS_MinTime,
                         g.SIS_SecTime, g.SIS_HunTime, g.SIS_DayDate, g.SIS_MonDate,
                         g.SIS_DOWDate, g.SIS_YrsDate});
    // Counted after the push, so a count of 40 means that 40 samples are complete.
    count.fetch_add(1);
  });
  g_rig = &rig;
  const uint32_t start_big = rig.gis.SIS_BigTime;
  ASSERT_TRUE(rig.interrupts.set_timer(kStub));
  EXPECT_FALSE(rig.interrupts.set_timer(kStub));
  ASSERT_TRUE(eventually([&] { return count.load() >= 40; }));
  ASSERT_GE(samples.size(), 40u);

  const TickSample& last = samples.back();
  // Forty samples span 39 intervals, which is the least the counter can have advanced.
  EXPECT_GE(last.ms, 39u * Clock::kTickMs);
  for (size_t i = 1; i < samples.size(); ++i) EXPECT_GT(samples[i].ms, samples[i - 1].ms);
  for (const TickSample& s : samples) {
    time_t big = s.big;
    tm t{};
    gmtime_r(&big, &t);
    EXPECT_EQ(s.hrs, t.tm_hour);
    EXPECT_EQ(s.min, t.tm_min);
    EXPECT_EQ(s.sec, t.tm_sec);
    EXPECT_EQ(s.day, t.tm_mday);
    EXPECT_EQ(s.mon, t.tm_mon + 1);
    EXPECT_EQ(s.year, t.tm_year + 1900);
    EXPECT_EQ(s.dow, t.tm_wday);
    EXPECT_LT(s.hun, 100);
  }
  // The time of day moved with machine time, not with the host's.
  int64_t wall_advance_ms = (int64_t(last.big) - start_big) * 1000;
  // SIS_BigTime holds whole seconds, so its advance can differ from the millisecond count by a
  // fraction; two seconds of slack covers that.
  EXPECT_NEAR(double(wall_advance_ms), double(last.ms), 2000.0);
  EXPECT_EQ(rig.gis.SIS_ClkIntrvl, Clock::kTickMs * 10);
}

bool g_hlt_returned = false;
// No timer stub is registered in this test, so the tick alone has to end the hlt.
void halt_once() {
  g_rig->cpu.hlt();
  g_hlt_returned = true;
  g_done = true;
}

TEST(SimInterrupts, HltReturnsAtTheNextTick) {
  Rig rig(10.0);
  g_rig = &rig;
  ASSERT_NE(rig.threads.create_ring0(nullptr, halt_once), 0u);
  ASSERT_TRUE(eventually([] { return g_done.load(); }));
  EXPECT_TRUE(g_hlt_returned);
}

}  // namespace
}  // namespace sim::test
