// The delay-loop calibration on the machine's clock tick: jiffies moves by about ten at each
// OS/2 tick, and loops_per_jiffy is the loops of one tick divided by the jiffies of that tick,
// so that a delay of n jiffies' loops lasts about n jiffies.
#include <gtest/gtest.h>

#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"

#include "asm/timer.h"
#include "linux/delay.h"
#include "linux/init.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

class Calibration : public LinuxTasks {
 protected:
  // A slow clock, a tick every 64 ms of the host's: a tick that a busy host brings a few
  // milliseconds late (and the next one early) moves the search little.
  Calibration() : LinuxTasks(0.5, true) {}
};

// A delay source whose loops are lengths of the host's constant-rate time-stamp counter, as
// the machine's clock follows the host's time: however much of the host CPU the machine gets,
// and however fast that CPU runs meanwhile, a delay of n loops ends n loops' time after it
// began, and the loops of a jiffy stay the same.
constexpr u64 kCyclesPerLoop = 256;
u64 loops_now() { return __builtin_ia32_rdtsc() / kCyclesPerLoop; }
void counting_delay(unsigned long loops) {
  u64 end = loops_now() + loops;
  while (loops_now() < end) asm volatile("pause" ::: "memory");
}
void no_mark(void) {}
unsigned long no_offset(void) { return 0; }
unsigned long long no_clock(void) { return 0; }
int no_init(char*) { return 0; }
timer_opts counting = {"counting", no_init, no_mark, no_offset, no_clock, counting_delay};

struct Measured {
  u64 loops, jiffies;           // over the ticks measured by hand
  unsigned long lpj;            // what calibrate_delay found
  unsigned long delay_jiffies;  // how long 31 jiffies' loops took
  volatile u32 done;
};

unsigned long tick_edge() {
  unsigned long j = jiffies;
  while (jiffies == j) asm volatile("pause" ::: "memory");
  return jiffies;
}

TEST_F(Calibration, CountsTheLoopsOfAJiffyNotOfAnOs2Tick) {
  boot();
  static Measured m;
  start_task(+[](void* arg) {
    Measured* m = static_cast<Measured*>(arg);
    timer_opts* saved = cur_timer;
    cur_timer = &counting;
    // By hand: the loops of whole ticks, from edge to edge, and the jiffies they cover.
    for (int i = 0; i < 8; i++) {
      unsigned long start = tick_edge();
      u64 before = loops_now();
      unsigned long end = tick_edge();
      m->loops += loops_now() - before;
      m->jiffies += end - start;
    }
    qv_printk_clear();
    calibrate_delay();
    m->lpj = loops_per_jiffy;
    // jiffies moves at ticks only: 31 jiffies are three ticks and a bit.
    unsigned long start = tick_edge();
    __delay(31 * loops_per_jiffy);
    m->delay_jiffies = jiffies - start;
    cur_timer = saved;
    m->done = 1;
  }, &m, "calibrate");
  ASSERT_TRUE(wait_until([] { return m.done != 0; }, 60000));
  char seen[120];
  std::snprintf(seen, sizeof seen, "%llu loops in %llu jiffies, loops_per_jiffy %lu, 31 jiffies' loops took %lu",
                (unsigned long long)m.loops, (unsigned long long)m.jiffies, m.lpj, m.delay_jiffies);
  EXPECT_GT(m.jiffies, 8u * 5) << "jiffies moves by several at each OS/2 tick";
  // The loops of an OS/2 tick would be ten times those of a jiffy: within a factor of four
  // tells them apart, whatever a loaded host does to the search (a spin that the host stops
  // right after a tick begins its delay late, and the search finds a shorter tick).
  double per_jiffy = (double)m.loops / (double)m.jiffies;
  EXPECT_GT((double)m.lpj, per_jiffy / 4) << seen;
  EXPECT_LT((double)m.lpj, per_jiffy * 4) << seen;
  // And so 31 jiffies' loops last past a tick, and not thirty ticks.
  EXPECT_GT(m.delay_jiffies, 0u) << seen;
  EXPECT_LE(m.delay_jiffies, 100u) << seen;
  // The boot line: loops_per_jiffy / 1612, and the remainder of loops_per_jiffy / 16.
  char line[64];
  std::snprintf(line, sizeof line, "Calibrating delay loop... %lu.%02lu BogoMIPS\n", m.lpj / 1612,
                (m.lpj / 16) % 100);
  EXPECT_EQ(std::string(qv_printk_text()), line);
}

}  // namespace
