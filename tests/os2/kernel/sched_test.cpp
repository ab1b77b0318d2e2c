// The scheduler, run as Linux tasks of a booted scheduler: slices at fork and exit, wake-ups,
// a task that picks itself again, the tick, the diagnostics and the borrowed address space.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"
#include "sim/cpu/clock.h"
#include "sim/os2/events.h"
#include "sim/cpu/interrupts.h"

#include "tests/mm/counting_shrinker.h"
#include "asm/mmu_context.h"
#include "linux/capability.h"
#include "linux/kernel_stat.h"
#include "linux/rcupdate.h"
#include "linux/smp_lock.h"
#include "linux/spinlock.h"
#include "linux/hardirq.h"
#include "os2/cpu.h"
#include "linux/kernel.h"
#include "linux/irq.h"
#include "linux/sched.h"
#include "linux/wait.h"
#include "os2/devhlp.h"
#include "os2/kernel/ok_sched.h"
#include "linux/syscalls.h"
#include "os2/qv_host_services.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

class Sched : public LinuxTasks {
 protected:
  static sim::Events* events;
  Sched() {
    events = &tm_.machine().events();
    on_flat([] { counting_shrinker::install(); });
  }
  static bool blocked(const void* event) {
    return events->blocked_on(reinterpret_cast<u32>(event)) != 0;
  }
  // A ProcRun from a ring-0 thread of the test.
  void proc_run(const void* event) {
    on_flat([event] { DevHlp_ProcRunWake(reinterpret_cast<u32>(event)); });
  }
};
sim::Events* Sched::events;

runqueue* rq() { return &runqueues[0]; }

// One tick as the timer gives it: with interrupts disabled.
void tick(int user, int sys) {
  cpu_cli();
  scheduler_tick(user, sys);
  cpu_sti();
}

// Puts a queued task at priority prio with the given sleep average, in the same array.
void requeue_at(task_struct* p, int prio, u32 sleep_avg) {
  u32 f;
  runqueue* r = task_rq_lock(p, &f);
  prio_array* array = p->array;
  dequeue_task(p, array);
  p->prio = prio;
  p->sleep_avg = sleep_avg;
  p->activated = 0;
  enqueue_task(p, array);
  task_rq_unlock(r, &f);
}

bool needs_resched(task_struct* p) { return test_tsk_thread_flag(p, TIF_NEED_RESCHED); }

void nothing(void*) {}

// ---- slices ----

struct Slices {
  int nice[3];
  u32 slice[3];
  volatile u32 done;
};

// A slice used up at a tick is refilled with the task's slice for its nice value.
TEST_F(Sched, NiceValuesGiveSlicesOf62And31And3Ticks) {
  static Slices s = {{-20, 0, 19}, {}, 0};
  boot(+[](void* a) {
    auto* s = static_cast<Slices*>(a);
    current->cap_effective |= 1u << CAP_SYS_NICE;
    for (int i = 0; i < 3; i++) {
      set_user_nice(current, s->nice[i]);
      current->time_slice = 1;
      tick(0, 1);
      s->slice[i] = current->time_slice;
      schedule();  // back from the expired array
    }
    s->done = 1;
  }, &s);
  ASSERT_TRUE(wait_until([] { return s.done != 0; }));
  EXPECT_EQ(s.slice[0], 62u);
  EXPECT_EQ(s.slice[1], 31u);
  EXPECT_EQ(s.slice[2], 3u);
}

struct Fork {
  u32 parent_slice;
  u32 sleep_avg;
  task_struct* child;
  u32 child_slice, child_first, parent_after;
  bool expired, resched;
  volatile u32 done;
};

// The child waits outside the scheduler until the parent has looked, so that its exit cannot
// swap the arrays first.
void child_waits_for_parent(void* a) {
  auto* f = static_cast<Fork*>(a);
  while (!f->done) DevHlp_ProcBlockWait(reinterpret_cast<u32>(&f->done), 1, 0);
}

void fork_with_slice(void* a) {
  auto* f = static_cast<Fork*>(a);
  requeue_at(current, current->static_prio + 5, f->sleep_avg);
  clear_tsk_need_resched(current);
  current->time_slice = f->parent_slice;
  f->child = LinuxTasks::spawn(child_waits_for_parent, f, "child");
  f->child_slice = f->child->time_slice;
  f->child_first = f->child->first_time_slice;
  f->parent_after = current->time_slice;
  f->expired = current->array == rq()->expired;
  f->resched = needs_resched(current);
  f->done = 1;
}

TEST_F(Sched, ForkSplitsTheParentsSliceRoundingForTheChild) {
  static Fork f = {5, 0, nullptr, 0, 0, 0, false, false, 0};
  boot(fork_with_slice, &f);
  ASSERT_TRUE(wait_until([] { return f.done != 0; }));
  EXPECT_EQ(f.child_slice, 3u);
  EXPECT_EQ(f.child_first, 1u);
  EXPECT_EQ(f.parent_after, 2u);
  EXPECT_FALSE(f.expired);
}

// The parent's last tick goes to the child; the tick that follows the fork ends the parent's
// slice: a fresh one, in the expired array unless it is interactive, and a reschedule.
TEST_F(Sched, ForkWithASliceOfOneEndsTheParentsSlice) {
  struct Case {
    const char* name;
    u32 sleep_avg;
    bool expired;
  } cases[] = {{"not interactive", 0, true}, {"interactive", 999999860, false}};
  boot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static Fork f;
    f = {1, c.sleep_avg, nullptr, 0, 0, 0, false, false, 0};
    start_task(fork_with_slice, &f, "parent");
    ASSERT_TRUE(wait_until([] { return f.done != 0 && LinuxTasks::finished(f.child); }));
    EXPECT_EQ(f.child_slice, 1u);
    EXPECT_EQ(f.parent_after, 31u);
    EXPECT_EQ(f.expired, c.expired);
    EXPECT_TRUE(f.resched);
  }
}

struct Exit {
  u32 slice_at_fork;
  u32 slice_before_exit;  // 0: as the fork left it
  u32 parent_sleep, child_sleep;
  u32 slice_after, sleep_after;
  volatile u32 done;
};

// The reaper's sched_exit of a child still in its first slice.
void exit_in_first_slice(void* a) {
  auto* e = static_cast<Exit*>(a);
  current->time_slice = e->slice_at_fork;
  task_struct* child = LinuxTasks::spawn(nothing, nullptr, "child");
  while (!LinuxTasks::finished(child)) yield();
  if (e->slice_before_exit) current->time_slice = e->slice_before_exit;
  current->sleep_avg = e->parent_sleep;
  child->sleep_avg = e->child_sleep;
  sched_exit(child);
  e->slice_after = current->time_slice;
  e->sleep_after = current->sleep_avg;
  e->done = 1;
}

TEST_F(Sched, ChildExitingInItsFirstSliceGivesItsTicksBackUpTo62) {
  struct Case {
    Exit e;
    u32 slice, sleep;
  } cases[] = {
      {{40, 0, 1000, 1000, 0, 0, 0}, 40, 1000},                   // 20 + 20
      {{61, 50, 1000, 1000, 0, 0, 0}, 62, 1000},                  // 50 + 31, capped
      {{10, 0, 400000000, 100000000, 0, 0, 0}, 10, 325000000},    // a sleepier parent keeps 3/4
  };
  boot();
  for (Case& c : cases) {
    SCOPED_TRACE(c.e.slice_at_fork);
    static Exit e;
    e = c.e;
    start_task(exit_in_first_slice, &e, "parent");
    ASSERT_TRUE(wait_until([] { return e.done != 0; }));
    EXPECT_EQ(e.slice_after, c.slice);
    EXPECT_EQ(e.sleep_after, c.sleep);
  }
}

// ---- wake-ups ----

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

// A task that set a sleep state but is still on the runqueue, its thread blocked on its own
// address the way OS/2 blocks it, but outside the scheduler.
struct Queued {
  s32 state;
  u32 block_ms;
  volatile u32 blocking, done;
  u8 block_result;
  s32 state_after;
  bool queued_after;
  u32 running_after;
};

void block_queued(void* a) {
  auto* q = static_cast<Queued*>(a);
  set_current_state(q->state);
  q->blocking = 1;
  q->block_result = DevHlp_ProcBlockWait(reinterpret_cast<u32>(current), q->block_ms, 0);
  q->state_after = current->state;
  q->queued_after = current->array != nullptr;
  q->running_after = runqueues[0].nr_running;
  current->state = TASK_RUNNING;
  q->done = 1;
}

TEST_F(Sched, WakingAQueuedTaskAnswersZeroButRunsItAndItsAddress) {
  static Queued q = {TASK_INTERRUPTIBLE, 5000, 0, 0, 0xFF, -1, false, 0};
  boot();
  task_struct* p = start_task(block_queued, &q, "queued");
  ASSERT_TRUE(wait_until([p] { return q.blocking && blocked(p); }));
  u32 running = rq()->nr_running;
  int result = -1;
  on_flat([&] { result = wake_up_process(p); });
  ASSERT_TRUE(wait_until([] { return q.done != 0; }));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(q.block_result, PB_WOKEN);  // the wake-up's ProcRun on the task's address
  EXPECT_EQ(q.state_after, TASK_RUNNING);
  EXPECT_TRUE(q.queued_after);
  EXPECT_EQ(q.running_after, running);
}

struct Sleeper {
  s32 state;
  volatile u32 asleep, resumed;
  s32 activated_at_wake;
  int result;
};

void sleep_in(void* a) {
  auto* s = static_cast<Sleeper*>(a);
  set_current_state(s->state);
  s->asleep = 1;
  schedule();
  s->resumed = 1;
}

TEST_F(Sched, StateOutsideTheMaskIsNotWokenAndNothingChanges) {
  static Sleeper s = {TASK_UNINTERRUPTIBLE, 0, 0, 0, -1};
  boot();
  task_struct* p = start_task(sleep_in, &s, "sleeper");
  ASSERT_TRUE(wait_until([p] { return s.asleep && p->array == nullptr && blocked(p); }));
  u32 running = rq()->nr_running, uninterruptible = rq()->nr_uninterruptible;
  on_flat([&] { s.result = wake_up_state(p, TASK_INTERRUPTIBLE); });
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s32{p->state}, TASK_UNINTERRUPTIBLE);
  EXPECT_EQ(p->array, nullptr);
  EXPECT_EQ(rq()->nr_running, running);
  EXPECT_EQ(rq()->nr_uninterruptible, uninterruptible);
  EXPECT_TRUE(blocked(p));
  EXPECT_EQ(s.resumed, 0u);
  // Its links were poisoned when it left the queue.
  EXPECT_EQ(p->run_list.next, reinterpret_cast<list_head*>(0x100100));
  EXPECT_EQ(p->run_list.prev, reinterpret_cast<list_head*>(0x200200));
  on_flat([&] { s.result = wake_up_process(p); });
  EXPECT_EQ(s.result, 1);
  EXPECT_TRUE(wait_until([] { return s.resumed != 0; }));
  EXPECT_EQ(rq()->nr_uninterruptible, uninterruptible - 1);
}

// The interrupt handler of line 5: wakes the sleeper at hard-interrupt level, as do_IRQ runs
// handlers, and notes what the wake-up made of it.
Sleeper* irq_sleeper;
task_struct* irq_task;
irqreturn_t wake_from_interrupt(int, void*, pt_regs*) {
  if (!irq_task) return IRQ_NONE;
  irq_sleeper->result = wake_up_process(irq_task);
  irq_sleeper->activated_at_wake = irq_task->activated;
  irq_task = nullptr;
  return IRQ_HANDLED;
}

// An ordinary wake-up marks the sleeper 1; one from an interrupt 2, unless it slept
// uninterruptibly (-1).
TEST_F(Sched, WakeUpMarksTheKindOfSleepTheTaskLeft) {
  struct Case {
    s32 state;
    bool from_interrupt;
    s32 activated;
  } cases[] = {{TASK_INTERRUPTIBLE, false, 1},
               {TASK_INTERRUPTIBLE, true, 2},
               {TASK_UNINTERRUPTIBLE, true, -1}};
  boot();
  int r = -1;
  on_flat([&] {
    init_IRQ();
    r = request_irq(5, wake_from_interrupt, 0, "waker", nullptr);
  });
  ASSERT_EQ(r, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << (c.from_interrupt ? " from an interrupt" : ""));
    static Sleeper s;
    s = {c.state, 0, 0, 99, -1};
    task_struct* p = start_task(sleep_in, &s, "sleeper");
    ASSERT_TRUE(wait_until([p] { return s.asleep && p->array == nullptr && blocked(p); }));
    if (c.from_interrupt) {
      irq_sleeper = &s;
      irq_task = p;
      tm_.raise_irq(5);
    } else {
      on_flat([p] {
        s.result = wake_up_process(p);
        s.activated_at_wake = p->activated;
      });
    }
    ASSERT_TRUE(wait_until([] { return s.resumed != 0; }));
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.activated_at_wake, c.activated);
  }
}

// Between prepare_to_wait and schedule the sleeper is held outside the scheduler; the
// wake-up that comes then leaves it running, so schedule returns.
struct Early {
  wait_queue_head_t q;
  u32 hold;  // the event the sleeper is held on
  volatile u32 prepared, done;
  s32 state_before_schedule;
};

TEST_F(Sched, WakeUpBeforeTheSleeperReachesScheduleIsNotLost) {
  static Early e;
  init_waitqueue_head(&e.q);
  boot();
  start_task(+[](void* a) {
    auto* e = static_cast<Early*>(a);
    DEFINE_WAIT(wait);
    prepare_to_wait(&e->q, &wait, TASK_INTERRUPTIBLE);
    e->prepared = 1;
    DevHlp_ProcBlockWait(reinterpret_cast<u32>(&e->hold), 0xFFFFFFFF, 0);
    e->state_before_schedule = current->state;
    schedule();
    finish_wait(&e->q, &wait);
    e->done = 1;
  }, &e, "sleeper");
  ASSERT_TRUE(wait_until([] { return e.prepared && blocked(&e.hold); }));
  on_flat([] { wake_up(&e.q); });
  proc_run(&e.hold);
  ASSERT_TRUE(wait_until([] { return e.done != 0; }));
  EXPECT_EQ(e.state_before_schedule, TASK_RUNNING);
  EXPECT_TRUE(list_empty(&e.q.task_list));
}

TEST_F(Sched, InterruptibleTaskWithASignalPendingStaysQueued) {
  struct Seen {
    s32 state;
    bool queued;
    volatile u32 done;
  };
  static Seen seen = {-1, false, 0};
  boot(+[](void* a) {
    auto* s = static_cast<Seen*>(a);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
    s->state = current->state;
    s->queued = current->array != nullptr;
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    s->done = 1;
  }, &seen);
  ASSERT_TRUE(wait_until([] { return seen.done != 0; }));
  EXPECT_EQ(seen.state, TASK_RUNNING);
  EXPECT_TRUE(seen.queued);
}

// ---- picking the caller again ----

struct Again {
  u32 rounds;
  u64 switches_before, switches_after;
  volatile u32 started, done;
};

TEST_F(Sched, CallerPickedAgainBlocks10msOnItsAddressThenRunsTheShrinkers) {
  static Again g = {20, 0, 0, 0, 0};
  boot();
  u32 shrinks = counting_shrinker::shrinks.calls;
  u64 start_ms = tm_.machine().clock().now_ms();
  start_task(+[](void* a) {
    auto* g = static_cast<Again*>(a);
    g->switches_before = rq()->nr_switches;
    g->started = 1;
    for (u32 i = 0; i < g->rounds; i++) schedule();
    g->switches_after = rq()->nr_switches;
    g->done = 1;
  }, &g, "alone");
  ASSERT_TRUE(wait_until([] { return g.done != 0; }));
  u64 elapsed = tm_.machine().clock().now_ms() - start_ms;
  EXPECT_GE(elapsed, 10u * g.rounds);
  EXPECT_LT(elapsed, 10u * g.rounds + 2000);
  EXPECT_EQ(g.switches_after, g.switches_before);
  EXPECT_GE(counting_shrinker::shrinks.calls - shrinks, g.rounds);
  EXPECT_EQ(counting_shrinker::shrinks.last_n, 10);
}

// Whoever ran while the task was blocked recorded itself as the task that runs: the task
// records itself again once its block ends, or the ticks it spends would go to the other.
TEST_F(Sched, CallerPickedAgainIsTheRunningTaskAgainAfterItsBlock) {
  struct Again {
    volatile u32 other_ran, done;
    task_struct* running;
  };
  static Again a = {0, 0, nullptr};
  boot();
  task_struct* p = start_task(+[](void* arg) {
    auto* a = static_cast<Again*>(arg);
    while (!a->other_ran) schedule();
    a->running = qv_current_task;
    a->done = 1;
  }, &a, "alone");
  // The task holds the processor except in its self-block: this runs while it is blocked.
  on_flat([] {
    QV_set_current_task(&init_task);
    a.other_ran = 1;
  });
  ASSERT_TRUE(wait_until([] { return a.done != 0; }));
  EXPECT_EQ(a.running, p);
}

// With the machine's clock slowed, a 10 ms block takes 100 ms of the test's time: long enough
// to be seen beginning and cut short.
class SlowSched : public LinuxTasks {
 protected:
  SlowSched() : LinuxTasks(0.1) {}
};

TEST_F(SlowSched, ProcRunOnItsAddressEndsTheSelfBlockEarly) {
  struct Loop {
    volatile u32 blocks, stop, done;
  };
  static Loop l = {0, 0, 0};
  boot();
  task_struct* p = start_task(+[](void* a) {
    auto* l = static_cast<Loop*>(a);
    while (!l->stop) {
      l->blocks = l->blocks + 1;
      schedule();
    }
    l->done = 1;
  }, &l, "alone");
  sim::Events& events = tm_.machine().events();
  u32 seen = l.blocks;
  ASSERT_TRUE(wait_until([&] { return l.blocks > seen && events.blocked_on(reinterpret_cast<u32>(p)); }));
  l.stop = 1;
  on_flat([p] { DevHlp_ProcRunWake(reinterpret_cast<u32>(p)); });
  EXPECT_TRUE(wait_until([] { return l.done != 0; }, 50));  // the block would last 100 ms
}

TEST_F(Sched, IdleTaskWithNothingToRunPicksItselfAndRunsTheShrinkers) {
  boot();
  u32 idle_blocks_before = counting_shrinker::shrinks.calls;
  // In its idle routine the idle task runs no shrinkers.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(counting_shrinker::shrinks.calls, idle_blocks_before);
  u64 switches = rq()->nr_switches;
  u32 shrinks = counting_shrinker::shrinks.calls;
  on_flat([] { set_tsk_need_resched(&init_task); });
  ASSERT_TRUE(wait_until([shrinks] { return counting_shrinker::shrinks.calls > shrinks; }));
  EXPECT_EQ(counting_shrinker::shrinks.last_n, 10);
  EXPECT_EQ(rq()->nr_switches, switches);
  EXPECT_EQ(rq()->curr, &init_task);
  EXPECT_FALSE(needs_resched(&init_task));
}

struct Yield {
  volatile u32 order, other_ran, mine, other_waiting;
  u32 shrinks_before, shrinks_after;
  u64 switches_before, switches_after;
  volatile u32 done;
};

TEST_F(Sched, YieldOfTheOnlyRunnableTaskCostsOneSelfBlock) {
  static Yield y = {};
  boot(+[](void* a) {
    auto* y = static_cast<Yield*>(a);
    y->shrinks_before = counting_shrinker::shrinks.calls;
    y->switches_before = rq()->nr_switches;
    yield();
    y->shrinks_after = counting_shrinker::shrinks.calls;
    y->switches_after = rq()->nr_switches;
    y->done = 1;
  }, &y);
  ASSERT_TRUE(wait_until([] { return y.done != 0; }));
  EXPECT_EQ(y.shrinks_after - y.shrinks_before, 1u);
  EXPECT_EQ(y.switches_after, y.switches_before);
}

TEST_F(Sched, YieldLetsAnEqualRunnableTaskRunFirst) {
  static Yield y = {};
  boot(+[](void* a) {
    auto* y = static_cast<Yield*>(a);
    // The other task, at the same priority, goes to wait on the runqueue before this one.
    requeue_at(current, 120, 0);
    LinuxTasks::spawn(+[](void* a) {
      auto* y = static_cast<Yield*>(a);
      requeue_at(current, 120, 0);
      y->other_waiting = 1;
      yield();
      y->other_ran = ++y->order;
    }, y, "other");
    while (!y->other_waiting) DevHlp_ProcBlockWait(reinterpret_cast<u32>(&y->other_waiting), 1, 0);
    yield();
    y->mine = ++y->order;
    y->done = 1;
  }, &y);
  ASSERT_TRUE(wait_until([] { return y.done != 0; }));
  EXPECT_EQ(y.other_ran, 1u);
  EXPECT_EQ(y.mine, 2u);
}

// ---- the tick ----

struct Tick {
  u32 policy;
  bool interactive, starving;
  // seen
  u32 slice_after;
  bool resched, in_active, behind_peer;
  volatile u32 done;
};

// A task with a slice of one and a peer of the same priority behind it: the tick that ends the
// slice.
void tick_at_slice_end(void* a) {
  auto* t = static_cast<Tick*>(a);
  task_struct* me = current;
  me->cap_effective |= 1u << CAP_SYS_NICE;
  if (t->policy != SCHED_NORMAL) {
    tavro::sched_param param = {10};
    sys_sched_setscheduler(0, (int)t->policy, &param);
  } else {
    // At the priority its sleep average gives: 5 better or 5 worse than its static one.
    if (t->interactive)
      requeue_at(me, me->static_prio - 5, 999999860);
    else
      requeue_at(me, me->static_prio + 5, 0);
  }
  // The peer: the same priority, queued behind this task and waiting there.
  task_struct* peer = LinuxTasks::spawn(+[](void*) {}, nullptr, "peer");
  u32 f;
  runqueue* r = task_rq_lock(me, &f);
  dequeue_task(peer, peer->array);
  peer->prio = me->prio;
  list_del(&me->run_list);
  enqueue_task(me, me->array == nullptr ? r->active : me->array);
  enqueue_task(peer, me->array);
  if (t->starving) r->best_expired_prio = MAX_RT_PRIO;  // something better waits expired
  task_rq_unlock(r, &f);
  clear_tsk_need_resched(me);
  me->time_slice = 1;
  tick(0, 1);
  t->slice_after = me->time_slice;
  t->resched = needs_resched(me);
  t->in_active = me->array == rq()->active;
  t->behind_peer = me->run_list.prev == &peer->run_list;
  t->done = 1;
}

TEST_F(Sched, TickAtTheEndOfASlice) {
  struct Case {
    const char* name;
    Tick t;
    u32 slice;
    bool resched, in_active, behind_peer;
  } cases[] = {
      {"round robin: refilled, to the tail", {SCHED_RR, false, false}, 31, true, true, true},
      {"FIFO: untouched", {SCHED_FIFO, false, false}, 1, false, true, false},
      {"interactive: again in the active array", {SCHED_NORMAL, true, false}, 31, true, true, true},
      {"interactive on a starving runqueue: expired", {SCHED_NORMAL, true, true}, 31, true, false, false},
  };
  boot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static Tick t;
    t = c.t;
    rq()->best_expired_prio = MAX_PRIO;
    start_task(tick_at_slice_end, &t, "ticked");
    ASSERT_TRUE(wait_until([] { return t.done != 0; }));
    EXPECT_EQ(t.slice_after, c.slice);
    EXPECT_EQ(t.resched, c.resched);
    EXPECT_EQ(t.in_active, c.in_active);
    EXPECT_EQ(t.behind_peer, c.behind_peer);
  }
}

// ---- diagnostics ----

TEST_F(Sched, ShowTaskPrintsStateLetterPcPidsAndRelatives) {
  static task_struct parent, older, me, younger, child;
  static u32 frame[4] = {0, 0, 0, 0xC0123456};
  struct Case {
    s32 state;
    const char* line;
  } cases[] = {
      {TASK_RUNNING, "me            R running     0     3      1     5       4     2 (L-TLB)\n"},
      {TASK_INTERRUPTIBLE, "me            S C0123456     0     3      1     5       4     2 (L-TLB)\n"
                            "show_stack() called!\n"},
      {TASK_UNINTERRUPTIBLE, "me            D C0123456     0     3      1     5       4     2 (L-TLB)\n"
                            "show_stack() called!\n"},
      {TASK_ZOMBIE, "me            Z C0123456     0     3      1     5       4     2 (L-TLB)\n"
                            "show_stack() called!\n"},
      {32, "me            ? C0123456     0     3      1     5       4     2 (L-TLB)\n"
                            "show_stack() called!\n"},
  };
  task_struct* family[] = {&parent, &older, &me, &younger, &child};
  s32 pids[] = {1, 2, 3, 4, 5};
  for (int i = 0; i < 5; i++) {
    family[i]->pid = pids[i];
    INIT_LIST_HEAD(&family[i]->children);
  }
  for (task_struct* t : {&older, &me, &younger}) {
    t->parent = &parent;
    list_add_tail(&t->sibling, &parent.children);
  }
  child.parent = &me;
  list_add_tail(&child.sibling, &me.children);
  std::strcpy(me.comm, "me");
  me.thread.esp = reinterpret_cast<u32>(frame);
  for (const Case& c : cases) {
    me.state = c.state;
    std::string text;
    on_flat([&] {
      qv_printk_clear();
      show_task(&me);
    });
    text = qv_printk_text();
    EXPECT_EQ(text, c.line);
  }
  // No relatives: blanks in their columns; an address space of its own.
  static task_struct alone;
  alone.pid = 9;
  alone.parent = &alone;
  INIT_LIST_HEAD(&alone.children);
  INIT_LIST_HEAD(&alone.sibling);
  std::strcpy(alone.comm, "a-long-task-name");
  alone.mm = &init_mm;
  std::string text;
  on_flat([&] {
    qv_printk_clear();
    show_task(&alone);
  });
  text = qv_printk_text();
  EXPECT_EQ(text, "a-long-task-n R running     0     9      9                     (NOTLB)\n");
}

// ---- the borrowed address space ----

mm_struct lent_mm;

// A kernel thread shares init_mm; these tasks give it up, as daemonize does, and keep it
// only as the address space in use.
void give_up_mm() { exit_mm(current); }

struct Borrow {
  volatile u32 stop, asleep, blocks;
  task_struct* next;  // the task the borrower's sleep switches to
  s32 count_at_switch;
};

// A task without an address space of its own, borrowing lent_mm as the switch that last ran it
// would have made it, goes to sleep.
void sleep_with_borrowed_mm(void* a) {
  auto* b = static_cast<Borrow*>(a);
  give_up_mm();
  mmdrop(current->active_mm);
  current->active_mm = &lent_mm;
  atomic_inc(&lent_mm.mm_count);
  // After the switch the next task holds one reference and the borrower none; a next task
  // that held lent_mm already (the idle task, from an earlier switch to it) keeps its one.
  b->count_at_switch = atomic_read(&lent_mm.mm_count) - (b->next->active_mm == &lent_mm ? 1 : 0);
  set_current_state(TASK_INTERRUPTIBLE);
  b->asleep = 1;
  schedule();
}

// The next task resumes where it blocked: in step 12's self-block, or the idle task in its idle
// routine; either way the reference the switch left for it to drop is dropped.
TEST_F(Sched, BorrowedAddressSpaceIsDroppedWhereTheNextTaskResumes) {
  atomic_set(&lent_mm.mm_count, 1);
  boot();
  static Borrow rounds[2];
  for (bool to_idle : {false, true}) {
    SCOPED_TRACE(to_idle ? "to the idle task" : "to a task in its self-block");
    static Borrow* pb;
    pb = &rounds[to_idle];
    Borrow& b = *pb;
    task_struct* best = nullptr;
    if (!to_idle) {
      best = start_task(+[](void* a) {
        auto* b = static_cast<Borrow*>(a);
        give_up_mm();
        requeue_at(current, MAX_RT_PRIO, 0);
        while (!b->stop) {
          b->blocks = b->blocks + 1;
          schedule();
        }
      }, &b, "best");
      ASSERT_TRUE(wait_until([&] { return b.blocks > 0 && blocked(best); }));
    }
    b.next = to_idle ? &init_task : best;
    start_task(sleep_with_borrowed_mm, &b, "borrower");
    ASSERT_TRUE(wait_until([] { return pb->asleep && runqueues[0].prev_mm == nullptr; }));
    ASSERT_TRUE(wait_until([] { return atomic_read(&lent_mm.mm_count) == pb->count_at_switch; }));
    EXPECT_EQ(rq()->curr, to_idle ? &init_task : best);
    EXPECT_EQ(rq()->curr->active_mm, &lent_mm);
    b.stop = 1;
    if (best) ASSERT_TRUE(wait_until([best] { return LinuxTasks::finished(best); }));
  }
}

// ---- start-up, the tick's accounting, and the fork and exit hooks ----

TEST_F(Sched, BootTaskBecomesTheIdleTaskOffTheQueueWithTheDelimiterBitSet) {
  boot();
  EXPECT_EQ(rq()->curr, &init_task);
  EXPECT_EQ(rq()->idle, &init_task);
  EXPECT_EQ(init_task.prio, MAX_PRIO);
  EXPECT_EQ(init_task.array, nullptr);
  EXPECT_EQ(rq()->nr_running, 0u);
  for (const prio_array& a : rq()->arrays) {
    EXPECT_EQ(a.nr_active, 0);
    for (int w = 0; w < 4; w++) EXPECT_EQ(a.bitmap[w], 0u) << w;
    EXPECT_EQ(a.bitmap[4], 1u << (140 - 128));
  }
}

struct Account {
  bool idle;
  int nice;
  s32 count;  // the preemption count the tick meets
  int user, sys;
  u32 iowait;
  u64 delta[7];  // user, nice, system, softirq, irq, idle, iowait
  volatile u32 done;
};

void account_tick(Account* a) {
  cpu_usage_stat before = per_cpu__kstat.cpustat;
  s32 saved = current_thread_info()->preempt_count;
  current_thread_info()->preempt_count = a->count;
  atomic_set(&rq()->nr_iowait, (int)a->iowait);
  tick(a->user, a->sys);
  atomic_set(&rq()->nr_iowait, 0);
  current_thread_info()->preempt_count = saved;
  const cpu_usage_stat& after = per_cpu__kstat.cpustat;
  a->delta[0] = after.user - before.user;
  a->delta[1] = after.nice - before.nice;
  a->delta[2] = after.system - before.system;
  a->delta[3] = after.softirq - before.softirq;
  a->delta[4] = after.irq - before.irq;
  a->delta[5] = after.idle - before.idle;
  a->delta[6] = after.iowait - before.iowait;
}

TEST_F(Sched, TickCountsItsTicksWhereTheyWereSpent) {
  struct Case {
    const char* name;
    Account a;
    int counter;  // the one that grows
  } cases[] = {
      {"user time at nice 0", {false, 0, HARDIRQ_OFFSET, 1, 0, 0, {}, 0}, 0},
      {"user time at nice 5", {false, 5, HARDIRQ_OFFSET, 1, 0, 0, {}, 0}, 1},
      {"system time", {false, 0, HARDIRQ_OFFSET, 0, 1, 0, {}, 0}, 2},
      {"in a softirq", {false, 0, HARDIRQ_OFFSET + SOFTIRQ_OFFSET, 0, 1, 0, {}, 0}, 3},
      {"outside the timer's interrupt", {false, 0, 0, 0, 1, 0, {}, 0}, 4},
      {"idle", {true, 0, HARDIRQ_OFFSET, 0, 1, 0, {}, 0}, 5},
      {"idle waiting for I/O", {true, 0, HARDIRQ_OFFSET, 0, 1, 1, {}, 0}, 6},
  };
  boot();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    static Account a;
    a = c.a;
    if (a.idle) {
      on_flat([] { account_tick(&a); }, &init_task);
    } else {
      start_task(+[](void* p) {
        auto* a = static_cast<Account*>(p);
        current->time_slice = 20;
        set_user_nice(current, a->nice);
        account_tick(a);
        a->done = 1;
      }, &a, "ticked");
      ASSERT_TRUE(wait_until([] { return a.done != 0; }));
    }
    for (int k = 0; k < 7; k++) EXPECT_EQ(a.delta[k], k == c.counter ? 1u : 0u) << k;
  }
}

// The tick asks read-copy-update for its work only while some is pending for the CPU.
TEST_F(Sched, TickRunsTheReadCopyUpdateWorkOnlyWhenItIsPending) {
  struct Rcu {
    s32 pending_gain, idle_gain;
    volatile u32 done;
  };
  static Rcu r = {-1, -1, 0};
  boot();
  start_task(+[](void* p) {
    auto* r = static_cast<Rcu*>(p);
    current_thread_info()->preempt_count = HARDIRQ_OFFSET;
    rcu_data* d = &per_cpu__rcu_data;
    s32 before = d->qsctr;
    tick(1, 0);
    r->idle_gain = d->qsctr - before;
    static rcu_head callback;
    list_add_tail(&callback.list, &d->nxtlist);
    before = d->qsctr;
    tick(1, 0);
    r->pending_gain = d->qsctr - before;
    list_del(&callback.list);
    current_thread_info()->preempt_count = 0;
    r->done = 1;
  }, &r, "ticked");
  ASSERT_TRUE(wait_until([] { return r.done != 0; }));
  EXPECT_EQ(r.idle_gain, 0);
  EXPECT_EQ(r.pending_gain, 1);  // a user tick is a quiescent state
}

// A long sleep of a task with no sleep average, without an address space: the sleep times
// (10 - bonus) is a 32-bit product, and its high bits are lost.
TEST_F(Sched, SleepCreditIsAThirtyTwoBitProduct) {
  boot();
  static Sleeper s = {TASK_INTERRUPTIBLE, 0, 0, 0, -1};
  task_struct* p = start_task(sleep_in, &s, "sleeper");
  ASSERT_TRUE(wait_until([p] { return s.asleep && p->array == nullptr && blocked(p); }));
  u32 sleep_avg = 0;
  on_flat([&] {
    p->sleep_avg = 0;
    p->interactive_credit = 0;
    p->activated = 0;
    p->timestamp = sched_clock() - 134ull * 3225806;  // 134 ticks ago
    wake_up_process(p);
    sleep_avg = p->sleep_avg;
  });
  // 432,258,004 ns x 10 = 4,322,580,040, less 2^32.
  EXPECT_EQ(sleep_avg, 27612744u);
  ASSERT_TRUE(wait_until([] { return s.resumed != 0; }));
}

struct Tid {
  u32 limit;
  s32* where;
  s32 word;
};

// schedule_tail writes the new task's pid where set_child_tid points, once the address is
// good for writing 4 bytes under the task's limit.
TEST_F(Sched, FirstCodeOfANewTaskWritesItsPidWhereAskedWhenTheAddressIsGood) {
  boot();
  struct Case {
    const char* name;
    Tid t;
    bool written;
  } cases[] = {
      {"a kernel word", {0xFFFFFFFF, nullptr, -1}, true},
      {"nothing mapped there", {0xC0000000, reinterpret_cast<s32*>(0x1000), -1}, false},
      {"beyond the user limit", {0xC0000000, nullptr, -1}, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    static Tid t;
    t = c.t;
    if (!t.where) t.where = &t.word;
    task_struct* p = start_task(nothing, &t, "child", [](task_struct* child, void* a) {
      auto* t = static_cast<Tid*>(a);
      child->thread_info->addr_limit = t->limit;
      child->set_child_tid = t->where;
    });
    ASSERT_TRUE(wait_until([p] { return LinuxTasks::finished(p); }));
    EXPECT_EQ(t.word, c.written ? p->pid : -1);
  }
}

TEST_F(Sched, ShowStatePrintsTheHeaderAndEveryTask) {
  boot();
  static Sleeper s[2];
  task_struct* t[2];
  for (int i = 0; i < 2; i++) {
    s[i] = {TASK_INTERRUPTIBLE, 0, 0, 0, -1};
    t[i] = start_task(sleep_in, &s[i], i ? "second" : "first");
    ASSERT_TRUE(wait_until([&] { return s[i].asleep && t[i]->array == nullptr && blocked(t[i]); }));
  }
  std::string text;
  on_flat([&] {
    qv_printk_clear();
    show_state();
  });
  text = qv_printk_text();
  const std::string header =
      "\n                                               sibling\n"
      "  task             PC      pid father child younger older\n";
  ASSERT_EQ(text.compare(0, header.size(), header), 0) << text;
  size_t first = text.find("\nfirst         S ");
  size_t second = text.find("\nsecond        S ");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_EQ(text.find("swapper"), std::string::npos);  // the list starts after init_task
}

// ---- handing the address space over ----

mm_struct mm_a, mm_b;
u32 ldt_table[6];

TEST_F(Sched, SwitchMmKeepsTheMasksAndWritesTheLdtDescriptorAsDataOnly) {
  std::string text;
  desc_struct* ldt = &cpu_gdt_table[0][GDT_ENTRY_LDT];
  on_flat([&] {
    cpu_tlbstate[0] = {&mm_a, TLBSTATE_LAZY};
    mm_a.cpu_vm_mask = 1;
    mm_b.context.size = 3;
    mm_b.context.ldt = ldt_table;
    switch_mm(&mm_a, &mm_b, nullptr);
  });
  EXPECT_EQ(mm_a.cpu_vm_mask, 0u);
  EXPECT_EQ(mm_b.cpu_vm_mask, 1u);
  EXPECT_EQ(cpu_tlbstate[0].active_mm, &mm_b);
  EXPECT_EQ(cpu_tlbstate[0].state, TLBSTATE_OK);
  u32 base = reinterpret_cast<u32>(ldt_table);
  EXPECT_EQ(ldt->a, (base & 0xFFFF) << 16 | 23);
  EXPECT_EQ(ldt->b, (base & 0xFF000000) | (base >> 16 & 0xFF) | 0x8200);

  // Back to a space without a table: the default one of 5 entries.
  on_flat([] { switch_mm(&mm_b, &mm_a, nullptr); });
  u32 def = reinterpret_cast<u32>(default_ldt);
  EXPECT_EQ(ldt->a, (def & 0xFFFF) << 16 | 39);

  // The same space: only a CPU that held it lazily and lost its bit writes the table again.
  *ldt = {0, 0};
  on_flat([] { switch_mm(&mm_a, &mm_a, nullptr); });
  EXPECT_EQ(ldt->a, 0u);
  on_flat([] {
    mm_a.cpu_vm_mask = 0;
    switch_mm(&mm_a, &mm_a, nullptr);
  });
  EXPECT_EQ(mm_a.cpu_vm_mask, 1u);
  EXPECT_EQ(ldt->a, (def & 0xFFFF) << 16 | 39);

  // The same space while the CPU records another one: a consistency failure, nothing done.
  on_flat([&] {
    cpu_tlbstate[0].active_mm = &mm_b;
    mm_a.cpu_vm_mask = 0;
    qv_printk_clear();
    switch_mm(&mm_a, &mm_a, nullptr);
  });
  text = qv_printk_text();
  EXPECT_NE(text.find("Include/asm/mmu_context:53"), std::string::npos) << text;
  EXPECT_EQ(mm_a.cpu_vm_mask, 0u);
}

// ---- the big kernel lock and a dying task ----

struct Bkl {
  task_struct* holder;
  volatile u32 asleep, other_took, back;
  bool held_after, locked_after;
  s32 depth_after;
};

// The lock is released while its holder sleeps, so another task can take it, and the holder
// has it again when it comes back.
TEST_F(Sched, BigKernelLockIsReleasedAcrossScheduleAndTakenAgain) {
  static Bkl b = {};
  boot();
  b.holder = start_task(+[](void* a) {
    auto* b = static_cast<Bkl*>(a);
    lock_kernel();
    set_current_state(TASK_INTERRUPTIBLE);
    b->asleep = 1;
    schedule();
    b->held_after = spin_is_locked(&kernel_flag);
    b->depth_after = current->lock_depth;
    unlock_kernel();
    b->locked_after = spin_is_locked(&kernel_flag);
    b->back = 1;
  }, &b, "holder");
  ASSERT_TRUE(wait_until([] { return b.asleep && b.holder->array == nullptr; }));
  start_task(+[](void* a) {
    auto* b = static_cast<Bkl*>(a);
    lock_kernel();
    b->other_took = 1;
    unlock_kernel();
    wake_up_process(b->holder);
  }, &b, "other");
  ASSERT_TRUE(wait_until([] { return b.other_took && b.back; }));
  EXPECT_TRUE(b.held_after);
  EXPECT_EQ(b.depth_after, 0);
  EXPECT_FALSE(b.locked_after);
}

// A task that dies without the regular-exit mark (as a host-made task is ended) comes back
// from schedule at once, off the queue, its thread not blocked.
TEST_F(Sched, DyingTaskComesBackFromScheduleAtOnce) {
  struct Dying {
    volatile u32 returned;
    bool queued;
  };
  static Dying d = {0, true};
  boot();
  start_task(+[](void* a) {
    auto* d = static_cast<Dying*>(a);
    current->state = TASK_ZOMBIE;
    schedule();
    d->queued = current->array != nullptr;
    d->returned = 1;
    // Nothing of the exit path exists to take it further: the thread stays here.
    for (;;) DevHlp_ProcBlockWait(reinterpret_cast<u32>(d), 0xFFFFFFFF, 0);
  }, &d, "dying");
  ASSERT_TRUE(wait_until([] { return d.returned != 0; }));
  EXPECT_FALSE(d.queued);
  EXPECT_EQ(rq()->curr, &init_task);
  EXPECT_EQ(rq()->nr_running, 0u);
}

}  // namespace
