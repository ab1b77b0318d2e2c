// panic in a task, a second panic, and a panic at interrupt level: the hard-interrupt handler
// and a softirq on the service thread. After any of them OS/2 goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"
#include "sim/os2/events.h"
#include "sim/cpu/interrupts.h"

#include "tests/mm/counting_shrinker.h"
#include "dev32/qvstrat.h"
#include "linux/completion.h"
#include "linux/hardirq.h"
#include "linux/interrupt.h"
#include "linux/irq.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "os2/devhlp.h"
#include "os2/qvinit.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

constexpr u32 kPanicked = QV_SYS_FAILED | QV_SYS_PANIC;

// The fast clock: the wait for stable memory statistics of a panic during INIT takes about
// 20 s of machine time.
class Panics : public LinuxTasks {
 protected:
  Panics() : LinuxTasks(200.0) {
    init_count = 0;
    P_INIT_COUNT = &init_count;
    on_flat([] { counting_shrinker::install(); });
  }
  static u16 init_count;
};
u16 Panics::init_count;

struct Panicker {
  volatile u32 returned;
};

void panic_now(void* a) {
  panic("VFS: Unable to mount root fs on %s", "qvda1");
  static_cast<Panicker*>(a)->returned = 1;
}

completion go;

struct Other {
  volatile u32 ran;
};

TEST_F(Panics, FirstPanicInATaskReportsLetsStartUpGoOnAndKeepsTheOthersRunning) {
  init_completion(&go);
  boot();
  init_count = 0xFF;  // OS/2 still waits for the INIT request
  static Other other = {0};
  task_struct* o = start_task(+[](void* a) {
    wait_for_completion(&go);
    static_cast<Other*>(a)->ran = 1;
  }, &other, "other");
  ASSERT_TRUE(wait_until([&] { return o->array == nullptr && blocked(o); }));
  static Panicker p = {0};
  start_task(panic_now, &p, "panicker");
  ASSERT_TRUE(wait_until([] { return init_count == 0; }, 5000));
  EXPECT_EQ(qv_sysstate & kPanicked, kPanicked);
  std::string text = printk_text();
  size_t banner = text.find("**** PANIC! ****\n");
  size_t message = text.find("VFS: Unable to mount root fs on qvda1");
  size_t startup = text.find("\nTrying to continue system startup\n");
  ASSERT_NE(banner, std::string::npos) << text;
  ASSERT_NE(message, std::string::npos) << text;
  ASSERT_NE(startup, std::string::npos) << text;
  EXPECT_LT(banner, message);
  EXPECT_LT(message, startup);
  on_flat([] { complete(&go); });
  EXPECT_TRUE(wait_until([] { return other.ran != 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(p.returned, 0u);
}

// The task of a first panic sleeps for good, off the run queue: left runnable it would take its
// turn on the processor for ever, and every other task and OS/2 caller would wait out its time
// slices. A stray wake-up only puts it to sleep again.
TEST_F(Panics, FirstPanicPutsItsTaskToSleepOffTheRunQueueForGood) {
  boot();
  static Panicker p = {0};
  task_struct* t = start_task(panic_now, &p, "panicker");
  auto asleep = [&] { return t->state == TASK_UNINTERRUPTIBLE && t->array == nullptr && blocked(t); };
  ASSERT_TRUE(wait_until([] { return (qv_sysstate & kPanicked) == kPanicked; }));
  ASSERT_TRUE(wait_until(asleep));
  unsigned long switches = t->nvcsw;
  on_flat([t] { wake_up_process(t); });
  ASSERT_TRUE(wait_until([&] { return t->nvcsw > switches && asleep(); }));
  EXPECT_EQ(p.returned, 0u);
}

// After a first panic a second one parks its thread in timed blocks instead of scheduling: no
// self-blocks of the scheduler (they would run the shrinkers), and it never returns.
TEST_F(Panics, SecondPanicParksItsThreadInTimedBlocks) {
  boot();
  qv_current_available = 1;
  QV_set_sysstate(QV_SYS_PANIC, 0);
  static Panicker p = {0};
  task_struct* t = start_task(panic_now, &p, "second");
  ASSERT_TRUE(wait_until([] { return qv_current_available == 0; }));
  ASSERT_TRUE(wait_until([&] { return blocked(t); }));
  u32 shrinks = counting_shrinker::shrinks.calls;
  // One ProcRun ends a block; the thread blocks again.
  on_flat([t] { DevHlp_ProcRunWake(reinterpret_cast<u32>(t)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // 30 s of machine time
  EXPECT_TRUE(blocked(t));
  EXPECT_EQ(counting_shrinker::shrinks.calls, shrinks);
  EXPECT_EQ(p.returned, 0u);
  EXPECT_EQ(qv_sysstate & kPanicked, kPanicked);
  EXPECT_EQ(init_count, 0u);
}

// ---- at interrupt level ----

volatile u32 handler_runs;
irqreturn_t panic_in_handler(int, void*, pt_regs*) {
  handler_runs = handler_runs + 1;
  panic("Aiee, killing interrupt handler!");
}

constexpr int kVector = 7;  // a softirq nothing else uses
volatile u32 softirq_runs;
volatile bool softirq_panics;
void panic_in_softirq(softirq_action*) {
  softirq_runs = softirq_runs + 1;
  if (softirq_panics) panic("softirq");
}

volatile u32 blocks_done;
void timed_blocker() {
  devhlp_regs r = {};
  r.fn = DevHlp_ProcBlock;
  r.ebx = reinterpret_cast<u32>(&blocks_done);
  r.edi = 50;
  ZAV_StackThunkDevHlp(&r);
  blocks_done = 1;
}

class DeadLinux : public Panics {
 protected:
  void SetUp() override {
    boot();
    init_count = 0xFF;
    int r = -1;
    on_flat([&] {
      init_IRQ();
      softirq_init();
      open_softirq(kVector, panic_in_softirq, nullptr);
      r = request_irq(5, panic_in_handler, 0, "panics", nullptr);
    });
    ASSERT_EQ(r, 0);
    tm_.ring0([] { ASSERT_EQ(QV_RequestIrq(0, 0), 0); });
  }

  // What must hold once the Linux side is dead: OS/2's start-up went on, the machine ticks,
  // programs and timed blocks go on, no Linux handler, softirq or task runs, and OS/2 callers
  // are refused.
  void check_os2_goes_on() {
    sim::Interrupts& irqs = tm_.machine().interrupts();
    ASSERT_TRUE(wait_until([] { return qv_linux_dead != 0; }));
    EXPECT_EQ(init_count, 0u);
    EXPECT_EQ(qv_sysstate & kPanicked, kPanicked);
    EXPECT_EQ(qv_current_available, 0u);

    uint64_t ticks = irqs.taken(0);
    EXPECT_TRUE(wait_until([&] { return irqs.taken(0) > ticks + 2; }));

    bool program_ran = false;
    tm_.ring3([&] { program_ran = true; });
    EXPECT_TRUE(program_ran);

    blocks_done = 0;
    start_thread(timed_blocker);
    EXPECT_TRUE(wait_until([] { return blocks_done != 0; }));

    u32 runs = handler_runs, eois = irqs.eoi_count(5);
    uint64_t taken = irqs.taken(5);
    tm_.raise_irq(5);
    ASSERT_TRUE(wait_until([&] { return irqs.taken(5) > taken; }));
    EXPECT_EQ(handler_runs, runs);
    EXPECT_EQ(irqs.eoi_count(5), eois);  // unclaimed

    u32 softirqs = softirq_runs;
    on_flat([] {
      raise_softirq(kVector);
      QV_wakeup_softirq();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(softirq_runs, softirqs);

    u32 status = 0;
    on_flat([&] {
      QV_RP rp{};
      rp.Length = sizeof rp;
      rp.Command = CMDOpen;
      status = QV_Strategy(&rp);
    });
    EXPECT_EQ(status, (u32)RPERR_GENFAIL);
  }
};

// The handler's interrupt ends at the entry with one end of interrupt.
TEST_F(DeadLinux, PanicInAnInterruptHandlerEndsTheInterruptAndOs2GoesOn) {
  sim::Interrupts& irqs = tm_.machine().interrupts();
  tm_.raise_irq(5);
  check_os2_goes_on();
  EXPECT_EQ(handler_runs, 1u);
  EXPECT_EQ(irqs.eoi_count(5), 1u);
}

// The service thread that ran the softirq stays parked for good.
TEST_F(DeadLinux, PanicInASoftirqOnTheServiceThreadParksItAndOs2GoesOn) {
  softirq_panics = true;
  on_flat([] {
    raise_softirq(kVector);
    QV_wakeup_softirq();
  });
  check_os2_goes_on();
  EXPECT_EQ(softirq_runs, 1u);
  EXPECT_EQ(handler_runs, 0u);
}

// A task that comes to a host wait or a switch after the Linux side died stops there.
TEST_F(DeadLinux, TaskThreadsParkAtTheirNextSwitchOrHostWait) {
  struct Late {
    bool wait;
    volatile u32 go, passed;
  };
  static Late late[2] = {{true, 0, 0}, {false, 0, 0}};
  task_struct* t[2];
  for (int i = 0; i < 2; i++) {
    t[i] = start_task(+[](void* a) {
      auto* l = static_cast<Late*>(a);
      while (!l->go) DevHlp_ProcBlockWait(reinterpret_cast<u32>(&l->go), 1, 0);
      if (l->wait) {
        QV_WaitOn(reinterpret_cast<u32>(l), 10, 0);
      } else {
        set_current_state(TASK_INTERRUPTIBLE);
        schedule();
      }
      l->passed = 1;
    }, &late[i], "late");
  }
  tm_.raise_irq(5);
  ASSERT_TRUE(wait_until([] { return qv_linux_dead != 0; }));
  for (Late& l : late) l.go = 1;
  // Each parks on its thread information and stays there.
  for (int i = 0; i < 2; i++)
    EXPECT_TRUE(wait_until([&] { return blocked(t[i]->thread_info); })) << i;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(late[i].passed, 0u) << i;
    EXPECT_TRUE(blocked(t[i]->thread_info)) << i;
  }
}

}  // namespace
