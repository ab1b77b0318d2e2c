// The scheduler, run as Linux tasks of a booted scheduler.
#include <gtest/gtest.h>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"
#include "sim/clock.h"
#include "sim/events.h"

#include "linux/sched.h"

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

class Sched : public LinuxTasks {};

struct Wake {
  task_struct* sleeper;
  volatile u32 asleep, resumed, done;
  int result;
};

TEST_F(Sched, SleepingTaskIsWokenWithOneAndResumes) {
  static Wake w;
  boot(+[](void* a) {
    auto* w = static_cast<Wake*>(a);
    w->sleeper = current;
    LinuxTasks::spawn(+[](void* a) {
      auto* w = static_cast<Wake*>(a);
      while (!w->asleep) yield();
      w->result = wake_up_process(w->sleeper);
      w->done = 1;
    }, w, "waker");
    set_current_state(TASK_INTERRUPTIBLE);
    w->asleep = 1;
    schedule();
    w->resumed = 1;
  }, &w);
  ASSERT_TRUE(wait_until([] { return w.done && w.resumed; }));
  EXPECT_EQ(w.result, 1);
}

}  // namespace
