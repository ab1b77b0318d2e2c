// The idle loop of the boot task: the routine "idle=" chooses, its blocks in OS/2, and the
// exit flag that ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"
#include "sim/cpu/clock.h"
#include "sim/os2/events.h"

#include "linux/kernel.h"
#include "linux/interrupt.h"
#include "linux/sched.h"
#include "os2/devhlp.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

class Idle : public LinuxTasks {
 protected:
  explicit Idle(double factor = 10.0) : LinuxTasks(factor) {}
  bool idle_blocked() { return blocked(&init_task); }
};

// The default routine, counted.
volatile u32 idle_calls;
void counted_default_idle() {
  idle_calls = idle_calls + 1;
  default_idle();
}

TEST_F(Idle, DefaultIdleBlocks10msAtATime) {
  pm_idle = counted_default_idle;
  boot();
  sim::Clock& clock = tm_.machine().clock();
  u32 calls = idle_calls;
  u64 start = clock.now_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  u32 made = idle_calls - calls;
  u64 elapsed = clock.now_ms() - start;
  EXPECT_LE(made, elapsed / 10 + 1);
  EXPECT_GE(made, 2u);
}

// With the machine's clock slowed a 10 ms block lasts 100 ms of the test's time.
class SlowIdle : public Idle {
 protected:
  SlowIdle() : Idle(0.1) {}
};

TEST_F(SlowIdle, ProcRunOnTheIdleTaskEndsADefaultIdleBlockEarly) {
  pm_idle = counted_default_idle;
  boot();
  u32 calls = idle_calls;
  ASSERT_TRUE(wait_until([&] { return idle_calls > calls && idle_blocked(); }));
  calls = idle_calls;
  on_flat([] { DevHlp_ProcRunWake(reinterpret_cast<u32>(&init_task)); });
  EXPECT_TRUE(wait_until([&] { return idle_calls > calls; }, 50));
}

TEST(IdleOption, PollAndHaltChooseTheRoutineAnythingElseChangesNothing) {
  struct Case {
    const char* value;
    void (*routine)(void);
    const char* message;
  } cases[] = {
      {"poll", poll_idle, "using polling idle threads.\n"},
      {"halt", default_idle, "using halt in idle threads.\n"},
      {"pollen", poll_idle, "using polling idle threads.\n"},  // the first four characters
      {"mwait", nullptr, ""},
      {"", nullptr, ""},
  };
  sim::TestMachine tm;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    pm_idle = nullptr;
    int result = 0;
    std::string text;
    char value[16];
    std::strcpy(value, c.value);
    tm.on_flat_stack(
        [](void* a) {
          auto* v = static_cast<char*>(a);
          qv_printk_clear();
          v[15] = (char)idle_setup(v);
        },
        value);
    result = value[15];
    text = qv_printk_text();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(pm_idle, c.routine);
    EXPECT_EQ(text, c.message);
  }
}

// Polling gives the processor to OS/2 between looks at the rescheduling bit: OS/2 callers,
// the service thread and a woken task all run, with no device interrupt at all.
TEST_F(Idle, PollingIdleLetsEveryOtherThreadRun) {
  pm_idle = poll_idle;
  boot();
  ASSERT_TRUE(wait_until([] { return test_ti_thread_flag(init_task.thread_info, TIF_POLLING_NRFLAG); }));

  bool caller_ran = false;
  tm_.ring0([&] { caller_ran = true; });
  EXPECT_TRUE(caller_ran);

  static volatile u32 softirqs;
  on_flat([] {
    open_softirq(7, +[](softirq_action*) { softirqs = softirqs + 1; }, nullptr);
    raise_softirq(7);
    QV_wakeup_softirq();
  });
  EXPECT_TRUE(wait_until([&] { return softirqs > 0; }));

  struct Woken {
    volatile u32 asleep, ran;
  };
  static Woken w = {0, 0};
  task_struct* p = start_task(+[](void* a) {
    auto* w = static_cast<Woken*>(a);
    set_current_state(TASK_INTERRUPTIBLE);
    w->asleep = 1;
    schedule();
    w->ran = 1;
  }, &w, "woken");
  ASSERT_TRUE(wait_until([&] {
    return w.asleep && p->array == nullptr && blocked(p);
  }));
  on_flat([p] { wake_up_process(p); });
  EXPECT_TRUE(wait_until([] { return w.ran != 0; }));
  // Back to polling once nothing is runnable.
  EXPECT_TRUE(wait_until([] { return test_ti_thread_flag(init_task.thread_info, TIF_POLLING_NRFLAG); }));
}

TEST_F(Idle, IdleLoopReturnsWhenTheKernelExits) {
  boot();
  EXPECT_FALSE(idle_returned());
  qv_exit_kernel = 1;
  EXPECT_TRUE(wait_until([] { return LinuxTasks::idle_returned(); }));
}

}  // namespace
