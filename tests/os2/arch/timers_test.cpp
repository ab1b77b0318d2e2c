// Timer sources and delays: the "clock=" choice, and delays counted in loops of the current
// source in proportion to the time asked and to the calibrated loops per tick.
#include <gtest/gtest.h>

#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/host_threads_fixture.h"

#include "asm/processor.h"
#include "asm/timer.h"
#include "linux/delay.h"
#include "linux/irq.h"
#include "linux/kernel.h"
#include "os2/cpu.h"
#include "os2/qvinit.h"

namespace {

using namespace tavro;

class Sources : public host_threads::HostThreads {
 protected:
  // As at INIT, the init task is set up before the clock starts: a tick lends the interrupt
  // its identity while no task runs.
  Sources() {
    on_flat([] {
      QV_init_init_task();
      init_IRQ();
    });
    qv_printk_clear();
  }
  std::string start_with(const char* option) {
    static char text[32];
    text[0] = 0;
    if (option) strncpy(text, option, sizeof text - 1);
    on_flat([] {
      if (text[0]) clock_setup(text);
      cpu_cli();
      time_init();
      cpu_sti();
    });
    return qv_printk_text();
  }
};

TEST_F(Sources, ClockOptionOtherThanPitWarnsAndPitIsUsed) {
  struct {
    const char* option;
    bool warns;
  } const cases[] = {{nullptr, false}, {"pit", false}, {"pit2", false}, {"tsc", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.option ? c.option : "none");
    qv_printk_clear();
    std::string text = start_with(c.option);
    std::string want = std::string(c.warns ? "<3>Warning: clock= override failed. Defaulting to PIT\n" : "") +
                       "<6>Using pit for high-res timesource\n";
    EXPECT_EQ(text, want);
    EXPECT_EQ(cur_timer, &timer_pit);
    EXPECT_EQ(timer_pit_count, 3849);
  }
}

TEST_F(Sources, ClockOptionKeepsNineCharacters) {
  static char option[] = "abcdefghijkl";
  int r = 0;
  on_flat([&] { r = clock_setup(option); });
  EXPECT_EQ(r, 1);
  EXPECT_STREQ(timer_clock_option, "abcdefghi");
}

// A source that counts what it is asked to wait.
unsigned long counted;
void count_loops(unsigned long loops) { counted = loops; }

TEST_F(Sources, DelaysCountInProportionToTimeAndLoopsPerTick) {
  static timer_opts counting = timer_none;
  counting.delay = count_loops;
  timer_opts* saved = cur_timer;
  cur_timer = &counting;
  ASSERT_EQ(cpu_data[0].loops_per_jiffy, 0u);  // nothing fills the per-CPU record
  struct {
    bool nano;
    unsigned long amount, lpj, loops;
  } const cases[] = {
      {false, 0, 4096, 0},          {false, 1000, 4096, 1240},    {false, 1000, 8192, 2480},
      {false, 2000, 4096, 2480},    {false, 1000, 1000000, 309690}, {true, 1000000, 4096, 1240},
      {true, 0, 4096, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.amount << (c.nano ? " ns" : " us") << " at " << c.lpj);
    loops_per_jiffy = c.lpj;
    counted = 12345;
    on_flat([&] {
      if (c.nano)
        __ndelay(c.amount);
      else
        __udelay(c.amount);
    });
    EXPECT_EQ(counted, c.loops);
  }
  cur_timer = saved;
  loops_per_jiffy = 4096;
}

TEST_F(Sources, PitDelayLoopRunsAndReturns) {
  bool done = false;
  on_flat([&] {
    __udelay(0);
    __udelay(500);
    __delay(0);
    __delay(0x80000000ul);  // a count that is negative as a signed one returns at once
    done = true;
  });
  EXPECT_TRUE(done);
}

}  // namespace
