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
  // A slow clock: a tick that comes a little late on a busy host moves the search less.
  Calibration() : LinuxTasks(2.0, true) {}
};

// A delay source that counts the loops it runs.
volatile u32 loops_run;
void counting_delay(unsigned long loops) {
  for (unsigned long i = 0; i < loops; i++) {
    asm volatile("pause" ::: "memory");
    loops_run = loops_run + 1;
  }
}
void no_mark(void) {}
unsigned long no_offset(void) { return 0; }
unsigned long long no_clock(void) { return 0; }
int no_init(char*) { return 0; }
timer_opts counting = {"counting", no_init, no_mark, no_offset, no_clock, counting_delay};

struct Attempt {
  u64 loops, jiffies;           // over the ticks measured by hand
  unsigned long lpj;            // what calibrate_delay found
  unsigned long delay_jiffies;  // how long 31 jiffies' loops took
};

// The loops of a tick depend on the host CPU the machine gets: on a busy host a measurement
// is taken again, up to three times.
constexpr int kAttempts = 3;
struct Measured {
  volatile u32 done;
  Attempt attempts[kAttempts];
};

unsigned long tick_edge() {
  unsigned long j = jiffies;
  while (jiffies == j) asm volatile("pause" ::: "memory");
  return jiffies;
}

bool close_to(const Attempt& a) {
  double per_jiffy = (double)a.loops / (double)a.jiffies;
  return (double)a.lpj > per_jiffy * 0.85 && (double)a.lpj < per_jiffy * 1.15 && a.delay_jiffies >= 19 &&
         a.delay_jiffies <= 50;
}

TEST_F(Calibration, CountsTheLoopsOfAJiffyNotOfAnOs2Tick) {
  boot();
  static Measured m;
  start_task(+[](void* arg) {
    Measured* m = static_cast<Measured*>(arg);
    timer_opts* saved = cur_timer;
    cur_timer = &counting;
    for (Attempt& a : m->attempts) {
      // By hand: the loops that fill whole ticks, in small slices, and the jiffies they cover.
      for (int i = 0; i < 8; i++) {
        unsigned long start = tick_edge();
        u32 before = loops_run;
        while (jiffies == start) counting_delay(64);
        a.loops += loops_run - before;
        a.jiffies += jiffies - start;
      }
      qv_printk_clear();
      calibrate_delay();
      a.lpj = loops_per_jiffy;
      // jiffies moves at ticks only: 31 jiffies are three ticks and a bit.
      unsigned long start = tick_edge();
      __delay(31 * loops_per_jiffy);
      a.delay_jiffies = jiffies - start;
      if (close_to(a)) break;
    }
    cur_timer = saved;
    m->done = 1;
  }, &m, "calibrate");
  ASSERT_TRUE(wait_until([] { return m.done != 0; }, 60000));
  std::string tries;
  bool close = false;
  const Attempt* last = nullptr;
  for (const Attempt& a : m.attempts) {
    if (!a.jiffies) break;
    last = &a;
    char t[120];
    std::snprintf(t, sizeof t, "[%llu loops in %llu jiffies, loops_per_jiffy %lu, 31 jiffies' loops took %lu] ",
                  (unsigned long long)a.loops, (unsigned long long)a.jiffies, a.lpj, a.delay_jiffies);
    tries += t;
    close = close || close_to(a);
  }
  ASSERT_NE(last, nullptr);
  EXPECT_GT(last->jiffies, 8u * 5) << "jiffies moves by several at each OS/2 tick";
  EXPECT_TRUE(close) << tries;
  // The Part's format: loops_per_jiffy / 1612, and the remainder of loops_per_jiffy / 16.
  char line[64];
  std::snprintf(line, sizeof line, "Calibrating delay loop... %lu.%02lu BogoMIPS\n", last->lpj / 1612,
                (last->lpj / 16) % 100);
  EXPECT_EQ(std::string(qv_printk_text()), line);
}

}  // namespace
