// Softirqs and tasklets on a booted scheduler with the clock ticking: what a handler raises
// runs on the service thread after the interrupt, a run stops after ten passes and leaves the
// rest to ksoftirqd/0, and tasklets that are disabled, rescheduled or killed.
#include <gtest/gtest.h>

#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"
#include "sim/cpu/interrupts.h"

#include "linux/hardirq.h"
#include "linux/interrupt.h"
#include "linux/irq.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "os2/cpu.h"
#include "os2/devhlp.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

constexpr int kVector = 8;  // a vector nothing else uses
// Only its address is used, as the device cookie that request_irq is given.
int g_dev;

// Lets an action tell whether it runs on ksoftirqd/0, by comparing its own thread_info with this
// one.
thread_info* g_ksoftirqd_stack;

// In its loop (it has set PF_NOFREEZE), off the runqueue, with nothing pending.
bool ksoftirqd_asleep() {
  // The pointer is null until the thread has been spawned. The state alone is not enough, since a
  // task marks itself interruptible before it leaves the runqueue.
  task_struct* k = per_cpu__ksoftirqd;
  return k && (k->flags & PF_NOFREEZE) && k->state == TASK_INTERRUPTIBLE && !k->array &&
         !local_softirq_pending();
}

class Softirqs : public LinuxTasks {
 protected:
  // The log outlives a test, so it is emptied here for the checks on printed text.
  Softirqs() : LinuxTasks(10.0, true) { qv_printk_clear(); }
  int request(unsigned int irq, irq_handler_t handler) {
    // Starts at a value other than 0, so a call that did not run cannot pass for success.
    int r = 1;
    on_flat([&] { r = request_irq(irq, handler, 0, "test", &g_dev); });
    return r;
  }
  void interrupt(int line) { tm_.raise_irq(line); }
  // The real ksoftirqd/0, asleep in its loop; its own stack noted.
  void start_ksoftirqd() {
    start_task(+[](void*) { spawn_ksoftirqd(); }, nullptr, "spawner");
    // A failed ASSERT here leaves this helper only; the calling test carries on.
    ASSERT_TRUE(wait_until(ksoftirqd_asleep));
    g_ksoftirqd_stack = per_cpu__ksoftirqd->thread_info;
  }
  // Text printed at interrupt time reaches the log with the next task's printk.
  std::string printed() {
    on_flat([] { printk("|"); });
    return qv_printk_text();
  }
};

// ---- from a handler ----

struct Deferred {
  // One counter shared by the handler, the action and the tasklet. Numbers start at 1, so 0 in a
  // field means that its owner has not run yet.
  volatile u32 sequence;
  u32 handler_done;    // sequence when the handler returned
  s32 ksoftirqd_state; // right after the raise in the handler
  volatile u32 action_seq, tasklet_seq;
  s32 action_hardirq, tasklet_hardirq, tasklet_softirq;
  u16 action_tid, tasklet_tid;
};
Deferred deferred;

u32 next_in_sequence() {
  deferred.sequence = deferred.sequence + 1;
  return deferred.sequence;
}

void deferred_action(softirq_action*) {
  deferred.action_hardirq = hardirq_count();
  deferred.action_tid = qv_caller_tid();
  // Written last: the test waits for this number and then reads the fields stored before it. The
  // tasklet below keeps the same order.
  deferred.action_seq = next_in_sequence();
}

void deferred_tasklet(u32) {
  deferred.tasklet_hardirq = hardirq_count();
  deferred.tasklet_softirq = softirq_count();
  deferred.tasklet_tid = qv_caller_tid();
  deferred.tasklet_seq = next_in_sequence();
}
DECLARE_TASKLET(handler_tasklet, deferred_tasklet, 0);

irqreturn_t raising_handler(int, void*, pt_regs*) {
  raise_softirq(kVector);
  tasklet_schedule(&handler_tasklet);
  // Read inside the interrupt, before anything deferred can run, to see whether the raise itself
  // woke the thread.
  deferred.ksoftirqd_state = per_cpu__ksoftirqd->state;
  deferred.handler_done = next_in_sequence();
  return IRQ_HANDLED;
}

// The handler should take number 1, and the action and the tasklet 2 and 3 in either order. Had
// one of them run inside the handler, its number would be below handler_done.
TEST_F(Softirqs, WhatAHandlerRaisesRunsOnTheServiceThreadAfterTheInterrupt) {
  boot();
  start_ksoftirqd();
  on_flat([] { open_softirq(kVector, deferred_action, nullptr); });
  ASSERT_EQ(request(5, raising_handler), 0);
  interrupt(5);
  ASSERT_TRUE(wait_until([] { return deferred.action_seq && deferred.tasklet_seq; }));

  EXPECT_EQ(deferred.ksoftirqd_state, TASK_INTERRUPTIBLE);  // not woken from the interrupt
  EXPECT_GT(deferred.action_seq, deferred.handler_done);
  EXPECT_GT(deferred.tasklet_seq, deferred.handler_done);
  EXPECT_EQ(deferred.action_hardirq, 0);
  EXPECT_EQ(deferred.tasklet_hardirq, 0);
  // Exactly one level of softirq nesting while the tasklet runs.
  EXPECT_EQ(deferred.tasklet_softirq, SOFTIRQ_OFFSET);
  EXPECT_EQ(deferred.action_tid, zav_service_thread_id);
  EXPECT_EQ(deferred.tasklet_tid, zav_service_thread_id);
  // Neither the scheduled nor the running bit is left behind.
  EXPECT_EQ((u32)handler_tasklet.state, 0u);
}

// ---- ten passes, then ksoftirqd ----

struct SelfRaise {
  volatile u32 runs, on_ksoftirqd;
  u32 runs_at_return;
  s32 ksoftirqd_state_at_return;
  volatile u32 returned;
};
SelfRaise self_raise;

// Raises itself every time until ksoftirqd/0 has run it three times.
void raises_itself(softirq_action*) {
  self_raise.runs = self_raise.runs + 1;
  // Counted before the check below, so the third run on ksoftirqd/0 no longer raises the vector,
  // and the thread can go back to sleep.
  if (current_thread_info() == g_ksoftirqd_stack) self_raise.on_ksoftirqd = self_raise.on_ksoftirqd + 1;
  if (self_raise.on_ksoftirqd < 3) raise_softirq(kVector);
}

// Enabling bottom halves runs the pending softirq on the raising task itself. Each pass finds the
// vector raised again; after the tenth the loop gives up and wakes ksoftirqd/0, which is why the
// state read next is TASK_RUNNING.
TEST_F(Softirqs, SelfRaisingActionRunsTenPassesThenKsoftirqdKeepsRunningIt) {
  boot();
  start_ksoftirqd();
  start_task(+[](void*) {
    open_softirq(kVector, raises_itself, nullptr);
    // Raised with bottom halves off: nothing wakes ksoftirqd until the run gives up.
    local_bh_disable();
    raise_softirq(kVector);
    local_bh_enable();
    // Copied straight away, because ksoftirqd/0 goes on raising the live counter.
    self_raise.runs_at_return = self_raise.runs;
    self_raise.ksoftirqd_state_at_return = per_cpu__ksoftirqd->state;
    self_raise.returned = 1;
  }, nullptr, "raiser");
  ASSERT_TRUE(wait_until([] { return self_raise.returned != 0; }));
  EXPECT_EQ(self_raise.runs_at_return, 10u);
  EXPECT_EQ(self_raise.ksoftirqd_state_at_return, TASK_RUNNING);
  EXPECT_TRUE(wait_until([] { return self_raise.on_ksoftirqd == 3; }));
  EXPECT_TRUE(wait_until(ksoftirqd_asleep));
}

// ---- tasklets ----

volatile u32 disabled_runs;
void count_disabled(u32) { disabled_runs = disabled_runs + 1; }
// Begins with a disable count of 1, so a single tasklet_enable lets it run.
DECLARE_TASKLET_DISABLED(disabled_tasklet, count_disabled, 0);

TEST_F(Softirqs, DisabledTaskletStaysQueuedAndRunsOnceEnabled) {
  boot();
  start_task(+[](void*) { tasklet_schedule(&disabled_tasklet); }, nullptr, "scheduler");
  // Several runs of the tasklet softirq go by: each puts it back.
  uint64_t ticks = tm_.machine().interrupts().ticks();
  ASSERT_TRUE(wait_until([&] { return tm_.machine().interrupts().ticks() >= ticks + 5; }));
  EXPECT_EQ(disabled_runs, 0u);
  EXPECT_EQ((u32)disabled_tasklet.state, 1u << TASKLET_STATE_SCHED);
  // A disabled tasklet is put back and its softirq raised again, so the pending bit stays set.
  EXPECT_TRUE(local_softirq_pending() & (1u << TASKLET_SOFTIRQ));

  // Nothing schedules it a second time: the run that follows comes from the first request, still
  // queued.
  tasklet_enable(&disabled_tasklet);
  ASSERT_TRUE(wait_until([] { return disabled_runs == 1; }));
  EXPECT_TRUE(wait_until([] { return disabled_tasklet.state == 0; }));
  ticks = tm_.machine().interrupts().ticks();
  // Three more ticks give a wrong second run the chance to show itself.
  ASSERT_TRUE(wait_until([&] { return tm_.machine().interrupts().ticks() >= ticks + 3; }));
  EXPECT_EQ(disabled_runs, 1u);
}

volatile u32 again_runs;
tasklet_struct again_tasklet;
void schedules_itself_once(u32) {
  again_runs = again_runs + 1;
  // The scheduled bit is cleared before the function is called, so this request is accepted and
  // queues one more run. The second run makes no request, which ends the chain at 2.
  if (again_runs == 1) tasklet_schedule(&again_tasklet);
}

TEST_F(Softirqs, TaskletScheduledWhileItRunsRunsOnceMore) {
  boot();
  start_task(+[](void*) {
    tasklet_init(&again_tasklet, schedules_itself_once, 0);
    tasklet_schedule(&again_tasklet);
  }, nullptr, "scheduler");
  ASSERT_TRUE(wait_until([] { return again_runs == 2; }));
  uint64_t ticks = tm_.machine().interrupts().ticks();
  ASSERT_TRUE(wait_until([&] { return tm_.machine().interrupts().ticks() >= ticks + 3; }));
  EXPECT_EQ(again_runs, 2u);
  EXPECT_EQ((u32)again_tasklet.state, 0u);
}

// The tasklet's data word carries the address of its own Kill, so one function serves both
// instances. The cast to u32 relies on 32-bit addresses.
struct Kill {
  tasklet_struct tasklet;
  volatile u32 ran;
  u32 ran_at_return, state_at_return;
  volatile u32 returned;
};
Kill idle_kill, queued_kill;
void note_kill_run(u32 data) {
  auto* k = reinterpret_cast<Kill*>(data);
  k->ran = k->ran + 1;
}

// Killing the idle tasklet finds nothing to wait for and does not run it. For the queued one,
// tasklet_kill waits until the run is over, so ran is already 1 when it returns.
TEST_F(Softirqs, KillReturnsAtOnceForAnIdleTaskletAndAfterTheRunOfAQueuedOne) {
  boot();
  start_task(+[](void*) {
    for (Kill* k : {&idle_kill, &queued_kill}) tasklet_init(&k->tasklet, note_kill_run, reinterpret_cast<u32>(k));
    tasklet_kill(&idle_kill.tasklet);
    idle_kill.state_at_return = idle_kill.tasklet.state;
    idle_kill.returned = 1;
    tasklet_schedule(&queued_kill.tasklet);
    tasklet_kill(&queued_kill.tasklet);
    // Saved at the moment of return; a run that came later would change ran and hide a kill that
    // did not wait.
    queued_kill.ran_at_return = queued_kill.ran;
    queued_kill.state_at_return = queued_kill.tasklet.state;
    queued_kill.returned = 1;
  }, nullptr, "killer");
  ASSERT_TRUE(wait_until([] { return queued_kill.returned != 0; }));
  EXPECT_EQ(idle_kill.state_at_return, 0u);
  EXPECT_EQ(idle_kill.ran, 0u);
  EXPECT_EQ(queued_kill.ran_at_return, 1u);
  EXPECT_EQ(queued_kill.state_at_return, 0u);
}

tasklet_struct irq_killed;
volatile u32 irq_kill_returned;
irqreturn_t kills_in_interrupt(int, void*, pt_regs*) {
  tasklet_kill(&irq_killed);
  irq_kill_returned = 1;
  return IRQ_HANDLED;
}

TEST_F(Softirqs, KillInInterruptContextSaysSoAndReturnsAtOnce) {
  boot();
  ASSERT_EQ(request(6, kills_in_interrupt), 0);
  // Queued and disabled: a wait for it would never end.
  start_task(+[](void*) {
    tasklet_init(&irq_killed, count_disabled, 0);
    // Disabled before it is scheduled, so that it cannot run in between.
    tasklet_disable_nosync(&irq_killed);
    tasklet_schedule(&irq_killed);
  }, nullptr, "scheduler");
  // The interrupt must find the tasklet already queued, or the kill would have nothing to wait
  // for.
  ASSERT_TRUE(wait_until([] { return irq_killed.state != 0; }));
  interrupt(6);
  ASSERT_TRUE(wait_until([] { return irq_kill_returned != 0; }));
  EXPECT_NE(printed().find("Attempt to kill tasklet from interrupt\n"), std::string::npos);
  // The refused kill leaves the tasklet queued.
  EXPECT_TRUE((u32)irq_killed.state & (1u << TASKLET_STATE_SCHED));
}

// Needs no booted scheduler. The call still does its work despite the complaint: the preempt count
// is back at 0, and the log holds that one line and nothing else.
TEST_F(Softirqs, BottomHalvesEnabledWithInterruptsOffIsReported) {
  s32 count_after = -1;
  on_flat([&] {
    local_bh_disable();
    cpu_cli();
    local_bh_enable();
    cpu_sti();
    count_after = current_thread_info()->preempt_count;
  });
  EXPECT_EQ(count_after, 0);
  EXPECT_EQ(std::string(qv_printk_text()), "Badness in local_bh_enable at lk_softirq:146\n");
}

struct Spawn {
  int result;
  // The handshake: the task sets running and done, the test sets go.
  volatile u32 running, go, done;
};

// Spawns once the test says so.
void spawn_it(void* arg) {
  auto* s = static_cast<Spawn*>(arg);
  s->running = 1;
  while (!s->go) DevHlp_ProcBlockWait(reinterpret_cast<u32>(s), 1, 0);
  s->result = spawn_ksoftirqd();
  s->done = 1;
}

TEST_F(Softirqs, SpawnMakesKsoftirqdAtNiceNineteenAsleep) {
  boot();
  static Spawn s;
  // Set before the task starts, so it spawns without waiting.
  s.go = 1;
  start_task(spawn_it, &s, "spawner");
  ASSERT_TRUE(wait_until([] { return s.done != 0; }));
  EXPECT_EQ(s.result, 0);
  task_struct* k = per_cpu__ksoftirqd;
  ASSERT_NE(k, nullptr);
  EXPECT_STREQ(k->comm, "ksoftirqd/0");
  // Nice 19 is static priority 120 + 19 = 139. It is polled because the new thread may not have
  // reached its loop yet.
  EXPECT_TRUE(wait_until([k] { return k->state == TASK_INTERRUPTIBLE && k->static_prio == 139; }));
  EXPECT_TRUE(k->flags & PF_NOFREEZE);
  // Bit 0 alone: the thread is bound to CPU 0.
  EXPECT_EQ(k->cpus_allowed, 1u);
}

TEST_F(Softirqs, NoKsoftirqdWhenItsThreadCannotBeMade) {
  boot();
  qv_printk_clear();
  static Spawn s;
  start_task(spawn_it, &s, "spawner");
  // The spawner's own thread must exist before the refusal is armed, or the refusal would hit that
  // thread instead of ksoftirqd/0. For the same reason go is set afterwards.
  ASSERT_TRUE(wait_until([] { return s.running != 0; }));
  tm_.machine().refuse_thread_create(1);
  s.go = 1;
  ASSERT_TRUE(wait_until([] { return s.done != 0; }));
  // The spawn reports success even so; the failure shows in the null pointer and the log.
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(per_cpu__ksoftirqd, nullptr);
  EXPECT_NE(std::string(qv_printk_text()).find("ksoftirqd for 0 failed\n"), std::string::npos) << qv_printk_text();
}

}  // namespace
