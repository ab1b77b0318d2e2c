// The timer wheel and the per-tick work. The wheel's own rules (placement, cascades, order, the
// answers of its operations) are driven directly with jiffies set by the test and no line
// registered; sleeps, the synchronous delete, the slab reaper and the read of the tick count
// run as Linux tasks on a machine whose clock ticks, sped up.
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <thread>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"
#include "sim/cpu/clock.h"
#include "sim/cpu/interrupts.h"
#include "sim/memory/vm.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/interrupt.h"
#include "linux/irq.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "linux/time.h"
#include "linux/timer.h"
#include "os2/cpu.h"
#include "os2/devhlp.h"
#include "os2/kernel/ok_sched.h"
#include "os2/mm/om_slab.h"
#include "os2/qv_host_services.h"
#include "os2/qvioctl.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

tvec_t_base_s& wheel() { return per_cpu__tvec_bases; }

// Calls the softirq's handler directly, so the wheel turns exactly when a test asks. init_timers
// must have registered the handler before.
void run_wheel() { softirq_vec[TIMER_SOFTIRQ].action(&softirq_vec[TIMER_SOFTIRQ]); }

void set_jiffies(u64 value) { jiffies_64 = value; }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Callbacks note the order they ran in.
constexpr int kTimers = 20;
// Room for kTimers runs: note_run stores without a bound check, so a test must not let more
// callbacks than that run.
u32 ran_order[kTimers];
volatile u32 ran_count;
void note_run(u32 data) {
  ran_order[ran_count] = data;
  ran_count = ran_count + 1;
}

// ---- the wheel by itself ----

class Wheel : public host_threads::HostThreads {
 protected:
  // The log is cleared after init_timers, so that the tests that compare printed text see just
  // what their own calls wrote.
  Wheel() {
    on_flat([] { init_timers(); });
    qv_printk_clear();
    for (timer_list& t : timers_) {
      // Zeroed first, then initialised: init_timer sets the magic and the lock that the arming
      // calls look at, and the callback is left to the next line.
      t = {};
      init_timer(&t);
      t.function = note_run;
    }
  }
  // The wheel at `timer_jiffies`, with jiffies there too.
  void start_at(u32 timer_jiffies) {
    // The wheel handles the ticks from timer_jiffies up to and including jiffies. Setting both to
    // one value leaves exactly that tick due, with no backlog from an earlier position.
    wheel().timer_jiffies = timer_jiffies;
    set_jiffies(timer_jiffies);
  }
  void run_until(u64 now) {
    // The value is 64 bits wide so that a test can go past the 32-bit wrap. The handler then
    // catches up through all ticks to this one in a single call.
    set_jiffies(now);
    on_flat([] { run_wheel(); });
  }
  // The slot list the timer is linked into (null when none of the wheel's).
  const list_head* slot_of(const timer_list& t) {
    // A timer is recognised by its entry.prev being the slot's head, which holds for the first one
    // in a slot. A second timer in the same slot would give null, so the tests that use this keep
    // one timer per slot.
    const tvec_t_base_s& b = wheel();
    for (const list_head& h : b.tv1.vec)
      if (t.entry.prev == &h) return &h;
    for (const tvec_s* tv : {&b.tv2, &b.tv3, &b.tv4, &b.tv5})
      for (const list_head& h : tv->vec)
        if (t.entry.prev == &h) return &h;
    return nullptr;
  }
  timer_list timers_[kTimers];
};

struct Placement {
  const char* name;
  // Unsigned, so an expiry before timer_jiffies becomes a huge distance: 0xFFFFFFFF stands for one
  // tick ago.
  u32 idx;    // expiry - timer_jiffies
  int level;  // 1..5
  u32 slot;
};
void PrintTo(const Placement& p, std::ostream* os) { *os << p.name; }

class PlacementTest : public Wheel, public ::testing::WithParamInterface<Placement> {};

// timer_jiffies 0x0ABCDE12.
const Placement kPlacements[] = {
    {"Now", 0, 1, 0x12},
    {"LastOfLevel1", 255, 1, 0x11},
    {"FirstOfLevel2", 256, 2, 31},
    {"LastOfLevel2", (1u << 14) - 1, 2, 30},
    {"FirstOfLevel3", 1u << 14, 3, 52},
    {"FirstOfLevel4", 1u << 20, 4, 44},
    {"LastOfLevel4", (1u << 26) - 1, 4, 43},
    {"FirstOfLevel5", 1u << 26, 5, 3},
    {"AlreadyPast", 0xFFFFFFFF, 1, 0x12},
};

// The distance picks the level, but the bits of the expiry itself pick the slot. 256 ticks ahead
// gives 0x0ABCDF12, and 0xDF & 63 is slot 31 of level 2; 1 << 14 ahead gives 0x0ABD1E12, whose
// bits from 14 up, & 63, are 52 in level 3. A past expiry goes into the slot of timer_jiffies, as
// its own slot would come round much later.
TEST_P(PlacementTest, ExpiryPicksLevelAndSlot) {
  const Placement& p = GetParam();
  constexpr u32 kAt = 0x0ABCDE12;
  start_at(kAt);
  timer_list* t = &timers_[0];
  t->expires = kAt + p.idx;
  on_flat([t] { add_timer(t); });
  tvec_t_base_s& b = wheel();
  const list_head* levels[] = {nullptr, b.tv1.vec, b.tv2.vec, b.tv3.vec, b.tv4.vec, b.tv5.vec};
  EXPECT_EQ(slot_of(*t), levels[p.level] + p.slot);
  EXPECT_EQ(t->base, &b);
}

INSTANTIATE_TEST_SUITE_P(Idx, PlacementTest, ::testing::ValuesIn(kPlacements),
                         [](const auto& info) { return std::string(info.param.name); });

// 400 is 600 ticks behind the wheel. Filed by its own low byte it would wait for that slot to come
// round; instead it goes into slot 1000 & 255 = 232, which the single tick run here handles.
TEST_F(Wheel, PastExpiryRunsAtTheNextProcessedJiffy) {
  start_at(1000);
  timers_[0].expires = 400;
  on_flat([this] { add_timer(&timers_[0]); });
  run_until(1000);
  EXPECT_EQ(ran_count, 1u);
}

// a is 0x105 ticks ahead, beyond the 256 of level 1, and b exactly 0x4000, the first distance of
// level 3. A level is cascaded when the index of the level below it returns to 0.
TEST_F(Wheel, CrossingALevel1BoundaryCascadesLevel2AndLevel3OnlyAtItsOwnBoundary) {
  start_at(0x0A00);
  timer_list* a = &timers_[0];  // level 2, slot 0x0B
  timer_list* b = &timers_[1];  // level 3, slot 1
  a->expires = 0x0B05;
  a->data = 1;
  b->expires = 0x4A00;
  b->data = 2;
  on_flat([a, b] {
    add_timer(a);
    add_timer(b);
  });
  ASSERT_EQ(slot_of(*a), &wheel().tv2.vec[0x0B]);
  ASSERT_EQ(slot_of(*b), &wheel().tv3.vec[1]);

  // Once cascaded, a has 5 ticks left and is filed again by the low byte of its expiry.
  run_until(0x0B00);  // 0x0B00: level 2 slot 0x0B is cascaded, level 3 is not
  EXPECT_EQ(slot_of(*a), &wheel().tv1.vec[0x05]);
  EXPECT_EQ(slot_of(*b), &wheel().tv3.vec[1]);
  EXPECT_EQ(ran_count, 0u);

  // 0x4000 >> 8 is 0x40, and & 63 gives 0, so the cascade goes on to level 3. b still has 0xA00
  // ticks to go, too many for level 1, and lands in level 2.
  run_until(0x4000);  // level 2 slot 0: now level 3 slot 1 comes down
  EXPECT_EQ(ran_count, 1u);
  EXPECT_EQ(slot_of(*b), &wheel().tv2.vec[0x4A & 63]);
  run_until(0x4A00);
  EXPECT_EQ(ran_count, 2u);
  EXPECT_EQ(ran_order[1], 2u);
}

TEST_F(Wheel, OneSlotRunsInInsertionOrder) {
  start_at(50);
  for (u32 i = 0; i < 5; i++) {
    timers_[i].expires = 60;
    // The data falls while the timers are added in rising order, so a run sorted by data would not
    // pass for one in insertion order.
    timers_[i].data = 4 - i;  // added last to first
  }
  on_flat([this] {
    for (int i = 0; i < 5; i++) add_timer(&timers_[i]);
  });
  run_until(70);
  ASSERT_EQ(ran_count, 5u);
  for (u32 i = 0; i < 5; i++) EXPECT_EQ(ran_order[i], 4 - i);
}

timer_list* g_rearmed;
volatile u32 rearm_runs;
void rearm_once(u32) {
  rearm_runs = rearm_runs + 1;
  // jiffies is the value set by the test, not the tick being processed. The timer of tick 110 runs
  // while jiffies is already 120, so its new expiry is 125 and the same catch-up does not reach
  // it.
  if (rearm_runs == 1) mod_timer(g_rearmed, jiffies + 5);
}

TEST_F(Wheel, CallbackReArmsItsOwnTimer) {
  start_at(100);
  g_rearmed = &timers_[0];
  timers_[0].function = rearm_once;
  timers_[0].expires = 110;
  on_flat([this] { add_timer(&timers_[0]); });
  run_until(120);
  EXPECT_EQ(rearm_runs, 1u);
  EXPECT_TRUE(timer_pending(&timers_[0]));
  EXPECT_EQ(timers_[0].expires, 125u);
  run_until(125);
  EXPECT_EQ(rearm_runs, 2u);
  EXPECT_FALSE(timer_pending(&timers_[0]));
  // The wheel must forget the timer after its callback; a pointer left here would make a
  // synchronous delete wait for a callback that has ended.
  EXPECT_EQ(wheel().running_timer, nullptr);
}

// Seen from 0xFFFFFF00 the expiries are 240, 272, 128 and 261 ticks ahead, so the order of
// distance differs from both the numeric order and the order of adding. The two past the wrap
// start in level 2 and come down at tick 0, where the indexes of all upper levels are 0 as well.
TEST_F(Wheel, TimersAcrossTheWrapRunInExpiryOrder) {
  start_at(0xFFFFFF00);
  const u32 expiries[] = {0xFFFFFFF0, 0x10, 0xFFFFFF80, 0x5};
  for (u32 i = 0; i < 4; i++) {
    timers_[i].expires = expiries[i];
    timers_[i].data = expiries[i];
  }
  on_flat([this] {
    for (int i = 0; i < 4; i++) add_timer(&timers_[i]);
  });
  run_until(0x100000020ull);
  ASSERT_EQ(ran_count, 4u);
  const u32 order[] = {0xFFFFFF80, 0xFFFFFFF0, 0x5, 0x10};
  for (int i = 0; i < 4; i++) EXPECT_EQ(ran_order[i], order[i]) << i;
}

struct Answers {
  int mod_same, mod_idle, mod_pending, del_pending, del_idle;
  list_head links_before, links_after_same;
};

// 1 means that the timer was pending before the call, 0 that it was idle. mod_timer to the expiry
// already set still answers 1 and must leave the links as they are.
TEST_F(Wheel, OperationsAnswerWhetherTheTimerWasPending) {
  start_at(500);
  static Answers a;
  timer_list* t = &timers_[0];
  t->expires = 600;
  on_flat([t] {
    a.mod_idle = __mod_timer(t, 600);
    a.links_before = t->entry;
    a.mod_same = mod_timer(t, 600);
    a.links_after_same = t->entry;
    a.mod_pending = __mod_timer(t, 700);
    a.del_pending = del_timer(t);
    a.del_idle = del_timer(t);
  });
  EXPECT_EQ(a.mod_idle, 0);
  EXPECT_EQ(a.mod_same, 1);
  EXPECT_EQ(a.links_after_same.next, a.links_before.next);
  EXPECT_EQ(a.links_after_same.prev, a.links_before.prev);
  EXPECT_EQ(a.mod_pending, 1);
  EXPECT_EQ(a.del_pending, 1);
  EXPECT_EQ(a.del_idle, 0);
  // Being pending is told by base, so a delete has to clear it. The poison in the links makes a
  // later use of them stand out.
  EXPECT_EQ(t->base, nullptr);
  EXPECT_EQ(reinterpret_cast<u32>(t->entry.next), TIMER_POISON_NEXT);
  EXPECT_EQ(reinterpret_cast<u32>(t->entry.prev), TIMER_POISON_PREV);
}

// Seventeen timers against a limit of sixteen reports: the one with data 0xf is the last reported,
// and the one with 0x10 is repaired silently. A lock word of 0 means held, so without the repair
// arming would spin on it.
TEST_F(Wheel, UninitialisedTimersAreReportedSixteenTimesAndRepaired) {
  start_at(10);
  for (u32 i = 0; i < 17; i++) {
    timers_[i].magic = 0;
    timers_[i].lock.lock = 0;
    timers_[i].expires = 20;
    timers_[i].data = i;
  }
  on_flat([this] {
    for (int i = 0; i < 17; i++) add_timer(&timers_[i]);
  });
  std::string text = qv_printk_text();
  EXPECT_EQ(count(text, "Uninitialised timer!\n"), 16u);
  EXPECT_EQ(count(text, "This is just a warning.  Your computer is OK\n"), 16u);
  EXPECT_EQ(count(text, "data=0xf\n"), 1u);
  EXPECT_EQ(count(text, "data=0x10\n"), 0u);
  for (int i = 0; i < 17; i++) {
    EXPECT_EQ(timers_[i].magic, TIMER_MAGIC);
    EXPECT_EQ((u32)timers_[i].lock.lock, 1u);
  }
  // The repaired timers must also work, the unreported one included.
  run_until(20);
  EXPECT_EQ(ran_count, 17u);
}

TEST_F(Wheel, ArmingWithoutACallbackIsRefused) {
  start_at(10);
  timers_[0].function = nullptr;
  int mod = -1;
  on_flat([&] { mod = mod_timer(&timers_[0], 30); });
  EXPECT_EQ(mod, 0);
  EXPECT_FALSE(timer_pending(&timers_[0]));
  // The whole log is compared, so nothing else may be printed. The text holds the source position
  // of the check and changes when that check moves.
  EXPECT_EQ(std::string(qv_printk_text()), "<0>kernel BUG at ok_timer:260!\n");
}

// ---- per-tick work ----

struct Charge {
  const char* name;
  u32 steps[3];  // jiffies passed before each do_timer
  u32 charged;
};

struct ChargeRun {
  u32 charged;
  u32 wall_advanced;
};

class Ticks : public LinuxTasks {
 protected:
  // body as a task, with interrupts off and the wall clock where jiffies is.
  template <typename Fn>
  void as_task(Fn body) {
    // The thread's entry is a captureless lambda, so the body is passed through statics. They
    // exist once per Fn, hence once per calling lambda. body itself stays on the caller's stack,
    // which the wait below keeps alive until the thread is done with it.
    static Fn* fn;
    static volatile u32 done;
    fn = &body;
    done = 0;
    start_task(+[](void*) {
      cpu_cli();
      // do_timer works with the jiffies passed since the wall clock was last brought up. If the
      // two differed here, the first tick would also count time from before the test.
      wall_jiffies = jiffies;
      (*fn)();
      cpu_sti();
      done = 1;
    }, nullptr, "ticked");
    ASSERT_TRUE(wait_until([] { return done != 0; }));
  }
  // One tick of the timer interrupt after `ticks` jiffies passed, as the current task sees it.
  static void tick(u32 ticks) {
    // The count moves before do_timer, which finds out from it how many jiffies have passed; with
    // 0 added nothing is charged.
    jiffies_64 += ticks;
    pt_regs frame = {};
    // Either value marks the interrupted code as user mode, so the ticks count as user time.
    frame.xcs = 3;
    frame.eflags = X86_EFLAGS_VM;
    // Raises the count as interrupt entry does, so that code called from do_timer sees itself in a
    // hard interrupt. It must come down by the same amount, or the task would seem to stay in one.
    current_thread_info()->preempt_count += HARDIRQ_OFFSET;
    write_seqlock(&xtime_lock);
    do_timer(&frame);
    write_sequnlock(&xtime_lock);
    current_thread_info()->preempt_count -= HARDIRQ_OFFSET;
  }
};

TEST_F(Ticks, EveryJiffyPassedIsOneTickOfProcessTime) {
  boot();
  const Charge cases[] = {
      {"OneOs2Tick", {10, 0, 0}, 10},
      {"SingleJiffies", {1, 1, 1}, 3},
      {"NothingPassed", {0, 0, 0}, 0},
  };
  for (const Charge& c : cases) {
    SCOPED_TRACE(c.name);
    static const Charge* cur;
    static u32 charged;
    cur = &c;
    as_task([] {
      task_struct* me = current;
      // User and system time are added up, so the result does not depend on which of them the tick
      // went to. The difference leaves out what the task used before.
      u32 before = me->utime + me->stime;
      for (u32 s : cur->steps) tick(s);
      charged = me->utime + me->stime - before;
    });
    EXPECT_EQ(charged, c.charged);
  }
}

struct Slice {
  u32 left_after_30;
  bool resched_after_30, resched_after_31;
  u32 new_slice;
};

TEST_F(Ticks, NiceZeroSliceEndsAfterThirtyOneJiffies) {
  boot();
  static Slice s;
  as_task([] {
    task_struct* me = current;
    // A full slice and a clear flag make the counting exact: 31 less three ticks of 10 leaves 1,
    // and the next jiffy uses it up. That one both asks for a switch and refills the slice, which
    // is why 31 is read at the end. Interrupts are off, so no other tick gets in between.
    me->time_slice = (u32)task_timeslice(me);
    clear_tsk_need_resched(me);
    tick(10);
    tick(10);
    tick(10);
    s.left_after_30 = me->time_slice;
    s.resched_after_30 = need_resched();
    tick(1);
    s.resched_after_31 = need_resched();
    s.new_slice = me->time_slice;
  });
  EXPECT_EQ(s.left_after_30, 1u);
  EXPECT_FALSE(s.resched_after_30);
  EXPECT_TRUE(s.resched_after_31);
  EXPECT_EQ(s.new_slice, 31u);
}

struct Limit {
  const char* name;
  u32 soft, hard;
  u32 steps[3];
  bool xcpu, kill;
};

// Signal n is bit n - 1, so SIGKILL, 9, is bit 8 of the first word. Just the task's own queue is
// looked at, not one shared by a thread group.
bool pending(const task_struct* t, int sig) { return t->pending.signal.sig[(sig - 1) / 32] >> ((sig - 1) % 32) & 1; }

// A limit counts as passed when the whole seconds exceed it. With a soft limit of 1, 619 / 310 is
// still 1 and 620 / 310 is 2. The 700 case jumps over 620 without stopping on it and must still
// signal; 930 / 310 is 3, above the hard limit of 2.
TEST_F(Ticks, CpuLimitSignalsAtWholeSeconds) {
  boot();
  const Limit cases[] = {
      {"BelowTheSecondPastTheSoftLimit", 1, 0xFFFFFFFF, {619, 0, 0}, false, false},
      {"AtIt", 1, 0xFFFFFFFF, {619, 1, 0}, true, false},
      {"PassedInOneOs2Tick", 1, 0xFFFFFFFF, {700, 0, 0}, true, false},
      {"PastTheHardLimit", 1, 2, {930, 0, 0}, true, true},
  };
  for (const Limit& c : cases) {
    SCOPED_TRACE(c.name);
    static const Limit* cur;
    static bool xcpu, kill;
    cur = &c;
    as_task([] {
      task_struct* me = current;
      // Starting from zero makes the sums of the steps the exact totals, and clearing the signal
      // word leaves just the signals that these ticks raise.
      me->utime = me->stime = 0;
      me->rlim[0].rlim_cur = cur->soft;
      me->rlim[0].rlim_max = cur->hard;
      me->pending.signal.sig[0] = 0;
      for (u32 s : cur->steps) tick(s);
      xcpu = pending(me, SIGXCPU);
      kill = pending(me, SIGKILL);
    });
    EXPECT_EQ(xcpu, c.xcpu);
    EXPECT_EQ(kill, c.kill);
  }
}

struct Itimers {
  bool vtalrm, prof;
  u32 virt_after, prof_after;
};

TEST_F(Ticks, IntervalTimersOfOneTickFireOnTheNextJiffy) {
  boot();
  static Itimers r;
  as_task([] {
    task_struct* me = current;
    me->pending.signal.sig[0] = 0;
    // A value of 1 runs out on the first jiffy and is reloaded from its increment. The virtual
    // timer counts user time alone, which the frame made by tick provides.
    me->it_virt_value = 1;
    me->it_virt_incr = 7;
    me->it_prof_value = 1;
    me->it_prof_incr = 9;
    tick(1);
    r.vtalrm = pending(me, SIGVTALRM);
    r.prof = pending(me, SIGPROF);
    r.virt_after = me->it_virt_value;
    r.prof_after = me->it_prof_value;
  });
  EXPECT_TRUE(r.vtalrm);
  EXPECT_TRUE(r.prof);
  EXPECT_EQ(r.virt_after, 7u);
  EXPECT_EQ(r.prof_after, 9u);
}

// No OS/2 tick registered (as before time_init, or after SHUTDOWN stops its delivery): the
// service thread turns the wheel, so a timed sleep still ends.
struct Untimed {
  long result;
  u32 jiffies_slept;
  volatile u32 done;
};

TEST_F(Ticks, TimedSleepWithoutTheTickStillEnds) {
  boot();
  static Untimed u;
  start_task(+[](void*) {
    u32 j0 = jiffies;
    set_current_state(TASK_INTERRUPTIBLE);
    u.result = schedule_timeout(31);
    u.jiffies_slept = jiffies - j0;
    u.done = 1;
  }, nullptr, "sleeper");
  ASSERT_TRUE(wait_until([] { return u.done != 0; }));
  EXPECT_EQ(u.result, 0);
  EXPECT_GE(u.jiffies_slept, 31u);
  // Confirms the premise: the sleep ended although no tick had been started.
  EXPECT_EQ(QV_timer_started(), 0u);
}

// ---- with the clock ticking ----

// Timed sleeps go the Linux way once the init program's task exists; these tasks stand in.
class Ticking : public LinuxTasks {
 protected:
  Ticking() : LinuxTasks(10.0, true) { qv_current_available = 1; }
  uint64_t machine_ms() { return tm_.machine().clock().now_ms(); }
  // A zeroed record in fixed machine memory, which the user-memory routines can reach.
  template <typename T>
  T* in_machine_memory() {
    // The address has to fit the 32-bit pointers of the calls under test, so the record comes from
    // the machine's own memory and not from the host's heap.
    uint32_t block = 0;
    EXPECT_EQ(tm_.machine().vm().alloc(VMDHA_FIXED, sizeof(T), 0xFFFFFFFF, &block), 0);
    return new (reinterpret_cast<void*>(block)) T{};
  }
};

struct Busy {
  u32 jiffies_passed, charged;
  volatile u32 done;
};

TEST_F(Ticking, BusyTaskIsChargedOneTickPerJiffy) {
  static Busy b;
  boot(+[](void*) {
    task_struct* me = current;
    // The two counts must belong to the same moment. A tick between reading jiffies and reading
    // the times would put the comparison off by one, here and at the second reading.
    cpu_cli();
    u32 j0 = jiffies, t0 = me->utime + me->stime;
    cpu_sti();
    while (jiffies - j0 < 200) __builtin_ia32_pause();
    cpu_cli();
    b.jiffies_passed = jiffies - j0;
    b.charged = me->utime + me->stime - t0;
    cpu_sti();
    b.done = 1;
  }, nullptr, "busy");
  ASSERT_TRUE(wait_until([] { return b.done != 0; }));
  EXPECT_GE(b.jiffies_passed, 200u);
  EXPECT_EQ(b.charged, b.jiffies_passed);
}

struct Sleep {
  task_struct* task;
  long timeout;
  volatile u32 asleep;
  long result;
  s32 state_after;
  u32 jiffies_before, jiffies_after;
  volatile u32 done;
};

void sleeper(void* arg) {
  auto* s = static_cast<Sleep*>(arg);
  s->task = current;
  s->jiffies_before = jiffies;
  set_current_state(TASK_INTERRUPTIBLE);
  // Set after the task pointer and the state, since waker follows the pointer once it sees this. A
  // wake-up sent before the state was set would be lost, and the sleep without end would not
  // return.
  s->asleep = 1;
  s->result = schedule_timeout(s->timeout);
  s->state_after = current->state;
  s->jiffies_after = jiffies;
  s->done = 1;
}

void waker(void* arg) {
  // The flag is tested before the task pointer is followed, as that is null until the sleeper has
  // run. The record must therefore start zeroed.
  auto* s = static_cast<Sleep*>(arg);
  while (!s->asleep || s->task->state != TASK_INTERRUPTIBLE) yield();
  wake_up_process(s->task);
}

TEST_F(Ticking, TimeoutsAnswerWhatIsLeft) {
  struct Case {
    const char* name;
    long timeout;
    bool woken;
  } const cases[] = {
      {"ForEverUntilWoken", MAX_SCHEDULE_TIMEOUT, true},
      {"ZeroUntilTheNextTimerSoftirq", 0, false},
      {"WokenEarly", 100, true},
      {"Expires", 20, false},
  };
  boot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static Sleep s;
    // The record is reused between cases; a done left over from the last one would end the wait at
    // once.
    s = {};
    s.timeout = c.timeout;
    start_task(sleeper, &s, "sleeper");
    if (c.woken) start_task(waker, &s, "waker");
    ASSERT_TRUE(wait_until([] { return s.done != 0; }));
    EXPECT_EQ(s.state_after, TASK_RUNNING);
    if (c.timeout == MAX_SCHEDULE_TIMEOUT) {
      EXPECT_EQ(s.result, MAX_SCHEDULE_TIMEOUT);
    } else if (c.woken) {
      EXPECT_GT(s.result, 0);
      // A wake-up within the first tick leaves the full timeout, so equality is allowed.
      EXPECT_LE(s.result, c.timeout);
    } else {
      EXPECT_EQ(s.result, 0);
      EXPECT_GE(s.jiffies_after - s.jiffies_before, (u32)c.timeout);
    }
  }
}

TEST_F(Ticking, NegativeTimeoutIsReportedAndReturnsRunning) {
  boot();
  qv_printk_clear();
  static Sleep s;
  s.timeout = -1;
  start_task(sleeper, &s, "sleeper");
  ASSERT_TRUE(wait_until([] { return s.done != 0; }));
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.state_after, TASK_RUNNING);
  // Compares the beginning alone, because what follows "from" is an address that can change with
  // each build. ffffffff is the timeout of -1 in 32 bits.
  EXPECT_EQ(std::string(qv_printk_text()).rfind("<3>schedule_timeout: wrong timeout value ffffffff from ", 0), 0u)
      << qv_printk_text();
}

TEST_F(Ticking, BeforeLinuxTasksATimeoutBlocksTheThreadForItsMilliseconds) {
  // Undoes what the fixture's constructor set. No scheduler is booted here either, so the call has
  // to block the calling thread itself.
  qv_current_available = 0;
  static task_struct caller;
  caller.state = TASK_INTERRUPTIBLE;
  long result = -1;
  uint64_t start = machine_ms();
  on_flat([&] { result = schedule_timeout(50); }, &caller);
  uint64_t took = machine_ms() - start;
  // On this path the answer is that of the block, not a number of ticks left.
  EXPECT_EQ(result, PB_TIMEOUT);
  EXPECT_GE(took, 162u);  // 50 ticks, rounded up to milliseconds
  EXPECT_EQ((s32)caller.state, TASK_RUNNING);
  // The machine's clock runs on while the host keeps its threads waiting: the bound only
  // tells a block of its milliseconds from one that never ends, far above any real lag.
  EXPECT_LT(took, 5000u);
}

// ---- nanosleep ----

struct Nap {
  tavro::timespec request, rest;
  u32 limit;
  long result;
  u32 jiffies_slept;
  uint64_t ms_slept;
  restart_block restart;
  u32 jiffies_at_return;
  task_struct* task;
  volatile u32 asleep, done;
};

void napper(void* arg) {
  auto* n = static_cast<Nap*>(arg);
  n->task = current;
  // KERNEL_DS lets the record's own address through the user-memory checks. A case that sets a
  // limit gets that limit and another request address, which the call is expected to refuse.
  current_thread_info()->addr_limit = n->limit ? n->limit : KERNEL_DS;
  // Two clocks are read because they are checked separately: jiffies for the ticks slept, the
  // millisecond count for the real length of the sleep.
  u32 j0 = jiffies, ms0 = qv_InfoSegGDTPtr->SIS_MsCount;
  n->asleep = 1;
  tavro::timespec* request = n->limit ? reinterpret_cast<tavro::timespec*>(0x30000000) : &n->request;
  n->result = sys_nanosleep(request, &n->rest);
  n->jiffies_at_return = jiffies;
  n->jiffies_slept = jiffies - j0;
  n->ms_slept = qv_InfoSegGDTPtr->SIS_MsCount - ms0;
  // Copied out because the block belongs to the thread's own data, which goes away with the task.
  n->restart = current_thread_info()->restart_block;
  n->done = 1;
}

void nap_waker(void* arg) {
  auto* n = static_cast<Nap*>(arg);
  while (!n->asleep || n->task->state != TASK_INTERRUPTIBLE) yield();
  wake_up_process(n->task);
}

// The cases put a tick at 3225847 ns: that much is one tick, and one nanosecond more begins a
// second. A second is 1000000000 / 3225847 = 309.996, rounded up to 310. 7000000 s gives the same
// as 6927453 s, since longer requests are cut to that.
TEST(TimespecToJiffies, RoundsUpAndClampsAtEightyDays) {
  struct {
    s32 sec, nsec;
    u32 want;
  } const cases[] = {
      {0, 0, 0}, {0, 1, 1}, {0, 3225847, 1}, {0, 3225848, 2}, {1, 0, 310}, {7000000, 0, 2147483436},
  };
  for (auto& c : cases) {
    tavro::timespec t = {c.sec, c.nsec};
    EXPECT_EQ(timespec_to_jiffies(&t), c.want) << c.sec << "." << c.nsec;
  }
  tavro::timespec at_clamp = {6927453, 0};
  EXPECT_EQ(timespec_to_jiffies(&at_clamp), 2147483436u);
}

TEST_F(Ticking, NanosleepSleepsTheTicksItAsksFor) {
  boot();
  struct {
    s32 sec, nsec;
    // A sleep that is not zero gets one tick more than the conversion gives, because the current
    // tick is already partly over: 1 ns is 1 + 1, and a second 310 + 1.
    u32 at_least;
  } const cases[] = {{0, 0, 0}, {0, 1, 2}, {1, 0, 311}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sec << "." << c.nsec);
    // The machine's clock runs on while the host keeps its threads waiting: a sleep that
    // overshoots is tried again, a few times, before the bound counts.
    constexpr uint64_t kLatest = 1004u + 2 * sim::Clock::kTickMs;
    for (int attempt = 0; attempt < 3; attempt++) {
      // A fresh record for each attempt, so that done and the results start from zero.
      Nap& n = *in_machine_memory<Nap>();
      n.request = {c.sec, c.nsec};
      start_task(napper, &n, "napper");
      ASSERT_TRUE(wait_until([&] { return n.done != 0; }));
      EXPECT_EQ(n.result, 0);
      EXPECT_GE(n.jiffies_slept, c.at_least);
      if (c.sec != 1) break;
      // A second of machine time, within one OS/2 tick (and the run that follows it).
      EXPECT_GE(n.ms_slept, 1000u - sim::Clock::kTickMs);
      // 311 ticks are 1003.2 ms, which gives the 1004 in the bound. A late attempt is repeated,
      // and the third one is judged whatever it took.
      if (n.ms_slept <= kLatest || attempt == 2) {
        EXPECT_LE(n.ms_slept, kLatest);
        break;
      }
    }
  }
}

// Nanoseconds run from 0 to 999999999, so 1000000000 is the first value refused. The -EINVAL cases
// have a readable request and the -EFAULT case a valid time, so each error has one possible cause.
TEST_F(Ticking, NanosleepRefusesBadRequests) {
  boot();
  struct {
    const char* name;
    s32 sec, nsec;
    u32 limit;
    long want;
  } const cases[] = {
      {"WholeSecondOfNanoseconds", 0, 1000000000, 0, -EINVAL},
      {"NegativeSeconds", -1, 0, 0, -EINVAL},
      {"NegativeNanoseconds", 0, -1, 0, -EINVAL},
      {"RequestNotMapped", 0, 0, USER_DS, -EFAULT},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Nap& n = *in_machine_memory<Nap>();
    n.request = {c.sec, c.nsec};
    n.limit = c.limit;
    start_task(napper, &n, "napper");
    ASSERT_TRUE(wait_until([&] { return n.done != 0; }));
    EXPECT_EQ(n.result, c.want);
  }
}

// Starts at 1 so that the expected 0 can come only from the call.
long g_restart_answer = 1;
volatile u32 g_restarted;
TEST_F(Ticking, NanosleepWokenEarlyLeavesTheRestAndARestartThatEndsLate) {
  boot();
  Nap& n = *in_machine_memory<Nap>();
  n.request = {7000000, 0};  // clamped: about 80 days
  start_task(napper, &n, "napper");
  start_task(nap_waker, &n, "waker");
  ASSERT_TRUE(wait_until([&] { return n.done != 0; }));
  EXPECT_EQ(n.result, -ERESTART_RESTARTBLOCK);
  EXPECT_GE(n.rest.tv_sec, 6927452);  // the clamped 2147483437 ticks, less what passed
  EXPECT_LE(n.rest.tv_sec, 6927453);
  EXPECT_LT(n.rest.tv_nsec, 1000000000);
  EXPECT_NE(n.restart.fn, nullptr);
  EXPECT_EQ(n.restart.arg1, reinterpret_cast<u32>(&n.rest));
  // arg0 holds the absolute expiry in jiffies, and the unsigned difference is right across the
  // wrap as well. The full wait is 2147483436 + 1 ticks; the lower bound allows for almost 1000
  // that pass before the wake-up.
  u32 left = n.restart.arg0 - n.jiffies_at_return;
  EXPECT_GT(left, 2147483436u - 1000);
  EXPECT_LE(left, 2147483437u);

  // Restarted after its expiry: nothing left to sleep.
  static restart_block late;
  late = n.restart;
  // An expiry one tick back makes the restarted call return without sleeping.
  late.arg0 = jiffies - 1;
  start_task(+[](void*) {
    g_restart_answer = late.fn(&late);
    g_restarted = 1;
  }, nullptr, "restarter");
  ASSERT_TRUE(wait_until([] { return g_restarted != 0; }));
  EXPECT_EQ(g_restart_answer, 0);
}

// ---- the ids of the same rows ----

struct Ids {
  long pid, tid, ppid, uid, gid, euid, egid;
  s32 want_tgid, want_pid, want_ppid;
  volatile u32 done;
};

TEST_F(Ticking, IdRowsAnswerTheCallersIds) {
  boot();
  static Ids ids;
  start_task(+[](void*) {
    task_struct* me = current;
    // Four different values, so that a row answering with the wrong id is noticed.
    me->uid = 501;
    me->euid = 502;
    me->gid = 601;
    me->egid = 602;
    ids.want_tgid = me->tgid;
    ids.want_pid = me->pid;
    ids.want_ppid = me->group_leader->real_parent->tgid;
    ids.pid = QV_SYSCALL0(20);
    ids.ppid = QV_SYSCALL0(64);
    ids.uid = QV_SYSCALL0(199);
    ids.gid = QV_SYSCALL0(200);
    ids.euid = QV_SYSCALL0(201);
    ids.egid = QV_SYSCALL0(202);
    ids.tid = QV_SYSCALL0(224);
    ids.done = 1;
  }, nullptr, "ids");
  ASSERT_TRUE(wait_until([] { return ids.done != 0; }));
  EXPECT_EQ(ids.pid, ids.want_tgid);
  EXPECT_EQ(ids.tid, ids.want_pid);
  EXPECT_EQ(ids.ppid, ids.want_ppid);
  EXPECT_EQ(ids.uid, 501);
  EXPECT_EQ(ids.euid, 502);
  EXPECT_EQ(ids.gid, 601);
  EXPECT_EQ(ids.egid, 602);
}

// ---- the synchronous delete ----

struct SyncDelete {
  timer_list timer;
  volatile u32 callback_started, callback_done;
  u32 done_at_return;
  int removed;
  volatile u32 returned;
};
// Global because the callback has to reach it, and its address also serves as the id that the
// callback blocks on.
SyncDelete blocked_callback;

void blocks_fifty_ms(u32) {
  blocked_callback.callback_started = 1;
  // Nothing here wakes this id, so the block lasts until its timeout. Other threads run meanwhile,
  // and the deleter meets a callback that has started but not ended.
  DevHlp_ProcBlockWait(reinterpret_cast<u32>(&blocked_callback), 50, 0);
  blocked_callback.callback_done = 1;
}

TEST_F(Ticking, SyncDeleteWaitsForACallbackBlockedInOs2) {
  boot(+[](void*) {
    SyncDelete& d = blocked_callback;
    init_timer(&d.timer);
    d.timer.function = blocks_fifty_ms;
    mod_timer(&d.timer, jiffies);
    while (!d.callback_started) DevHlp_ProcBlockWait(reinterpret_cast<u32>(current), 1, 0);
    // The callback is running by now, so the timer has already left the wheel: the delete has
    // nothing to remove and answers 0, but must not return before the callback ends.
    d.removed = del_timer_sync(&d.timer);
    // Read directly after the delete; any later reading could find the callback done without the
    // delete having waited.
    d.done_at_return = d.callback_done;
    d.returned = 1;
  }, nullptr, "deleter");
  ASSERT_TRUE(wait_until([] { return blocked_callback.returned != 0; }));
  EXPECT_EQ(blocked_callback.done_at_return, 1u);
  EXPECT_EQ(blocked_callback.removed, 0);
}

SyncDelete self_delete;
void deletes_itself(u32) {
  // Waiting for the running callback here would be waiting for itself, so the call has to return,
  // with 0 because the timer is no longer pending.
  self_delete.removed = del_timer_sync(&self_delete.timer);
  self_delete.returned = 1;
}

TEST_F(Ticking, CallbackDeletingItsOwnTimerReturns) {
  boot(+[](void*) {
    init_timer(&self_delete.timer);
    self_delete.timer.function = deletes_itself;
    // The arming thread ends right away. The timer stays valid because its record is global.
    mod_timer(&self_delete.timer, jiffies + 3);
  }, nullptr, "armer");
  ASSERT_TRUE(wait_until([] { return self_delete.returned != 0; }));
  EXPECT_EQ(self_delete.removed, 0);
}

// ---- timers of other layers ----

TEST_F(Ticking, SlabReapTimerFiresAndReArms) {
  static volatile u32 expires_at_start, armed;
  boot(+[](void*) {
    kmem_cache_init();
    cpucache_init();
    // Taken before armed is set, so that the second wait below compares with a real expiry and not
    // with the initial 0.
    expires_at_start = per_cpu__reap_timers[0].expires;
    armed = 1;
  }, nullptr, "slab");
  ASSERT_TRUE(wait_until([] { return armed != 0; }));
  // Its first run comes a second of ticks later; each run re-arms it two seconds on.
  ASSERT_TRUE(wait_until([] { return per_cpu__reap_timers[0].expires != expires_at_start; }));
  EXPECT_TRUE(timer_pending(&per_cpu__reap_timers[0]));
  // The new expiry counts from the run, which comes no earlier than the old expiry, so the
  // distance is at least 2 * 310.
  EXPECT_GE(per_cpu__reap_timers[0].expires - expires_at_start, 620u);
}

// ---- the tick count read whole ----

struct Reads {
  volatile u32 go, stop, running;
  u64 reads, odd_whole, odd_clock, odd_naive;
};
Reads reads;

// The values a whole read can give: a freshly updated small count or either side of the carry.
// High word 1 joined with low word 0xFFFFFFFF is 0x1FFFFFFFF, which is none of them.
bool allowed(u64 v) { return v < (1ull << 31) || v == 0xFFFFFFFFull || v == 0x100000000ull; }

// Each interrupt takes the count across the 2^32 carry and back, as the scaled OS/2 counter
// does at the carry: the entry refreshes it small, the handler stores one side of the carry.
volatile u32 carry_side, carries;
irqreturn_t cross_carry(int, void*, pt_regs*) {
  carry_side = carry_side ^ 1;
  carries = carries + 1;
  jiffies_64 = carry_side ? 0xFFFFFFFFull : 0x100000000ull;
  return IRQ_HANDLED;
}

void reader(void*) {
  // Ring 0 is not preempted: a spin that began before the fork returned to its parent would
  // keep the parent, and so the test, from going on.
  while (!reads.go) DevHlp_ProcBlockWait(reinterpret_cast<u32>(&reads.go), 1, 0);
  cpu_sti();
  reads.running = 1;
  // volatile forces two separate loads with a gap an interrupt can fall into. On this
  // little-endian machine w[1] is the high word.
  const volatile u32* w = reinterpret_cast<const volatile u32*>(&jiffies_64);
  u32 looked = 0;
  while (!reads.stop) {
    // get_jiffies_64 brings the count up to date, small again: once in eight interrupts, so
    // that between the others the handler's values stay for the plain loads.
    u32 n = carries;
    if (n % 8 == 0 && n != looked) {
      looked = n;
      if (!allowed(get_jiffies_64())) reads.odd_whole++;
    }
    // A tick is 1000000000 / 310 = 3225806 whole nanoseconds, so the division gives back the tick
    // count that the clock was made from.
    if (!allowed(sched_clock() / 3225806)) reads.odd_clock++;
    u32 high = w[1];
    u32 low = w[0];
    if (!allowed((u64)high << 32 | low)) reads.odd_naive++;
    reads.reads++;
  }
}

TEST_F(Ticks, ReadersParkedAcrossTheCarryNeverSeeItHalfDone) {
  int dev;
  int r = -1;
  on_flat([&] {
    init_IRQ();
    r = request_irq(9, cross_carry, 0, "carry", &dev);
  });
  ASSERT_EQ(r, 0);
  boot(reader, nullptr, "reader");
  // Set after boot has returned, since the reader starts spinning as soon as it sees it.
  reads.go = 1;
  ASSERT_TRUE(wait_until([] { return reads.running != 0; }));
  sim::Interrupts& irqs = tm_.machine().interrupts();
  for (int i = 0; i < 3000; i++) {
    // Read before the interrupt is raised, so the loop below waits for this very one. Raising the
    // next before it was taken could merge the two into one.
    uint64_t taken = irqs.taken(9);
    tm_.raise_irq(9);
    while (irqs.taken(9) == taken) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  reads.stop = 1;
  // Without any reads the zero counts below would prove nothing.
  EXPECT_GT(reads.reads, 0u);
  EXPECT_EQ(reads.odd_whole, 0u);
  EXPECT_EQ(reads.odd_clock, 0u);
  // The same two loads without the second look at the high word do tear.
  EXPECT_GT(reads.odd_naive, 0u);
}

}  // namespace
