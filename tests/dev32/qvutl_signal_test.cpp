// Signals acted on at the exit of an OS/2 program's calls: a fatal one ends a captured
// program's task (its parent collects the signal as the status) while the program goes on;
// ignored, stop and handled signals are dropped; a blocked one waits; pid 1 and uncaptured
// callers go on; a kernel task's gate call keeps its signal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/door_fixture.h"

#include "asm/uaccess.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/time.h"
#include "linux/syscalls.h"
#include "linux/posix-timers.h"
#include "linux/string.h"
#include "os2/mm/om_slab.h"
#include "os2/qvcurrent.h"
#include "tests/os2/arch/probe_row.h"

extern "C" int QVRX_INITCALL_6init_posix_timers(void);

namespace {

using namespace tavro;
using door::Door;
using probe_rows::count;
using probe_rows::entry_of;
using probe_rows::ProbeRow;

constexpr u32 kPause = 29;
constexpr u32 kKill = 37;
constexpr u32 kSigaction = 174;
constexpr u32 kSigprocmask = 175;
constexpr u32 kSigtimedwait = 177;
constexpr u32 kRow = 17;       // a probe: the caller's pid
constexpr u32 kSleepRow = 31;  // a probe: pause, telling the test which task sleeps
constexpr u32 kHandler = 0x00012340;
constexpr const char* kDropped = "dropped: its handler is program code";

std::atomic<task_struct*> g_caller;
long probe_getpid(void) {
  g_caller = current;
  return current->tgid;
}

std::atomic<task_struct*> g_sleeper;
long probe_pause(void) {
  g_sleeper = current;
  return sys_pause();
}

class DoorSignals : public door::DoorMachine {
 protected:
  // Timers and sleeps end at the timer softirq the OS/2 tick brings.
  DoorSignals() : DoorMachine(10.0, true) { qv_printk_clear(); }
  void boot_timers() {
    boot();
    on_flat([] { QVRX_INITCALL_6init_posix_timers(); }, &init_task);
  }
  // Objects of the cache its users hold.
  u32 in_use(const char* name) {
    u32 n = 0;
    on_flat([&] {
      for (list_head* l = cache_chain.next; l != &cache_chain; l = l->next) {
        kmem_cache_t* c = list_entry(l, kmem_cache_t, next);
        if (tavro::strcmp(c->name, name) != 0) continue;
        for (list_head* head : {&c->lists.slabs_full, &c->lists.slabs_partial})
          for (list_head* s = head->next; s != head; s = s->next) n += list_entry(s, slab, list)->inuse;
        for (u32 cpu = 0; cpu < NR_CPUS; cpu++) n -= c->array[cpu]->avail;
        if (c->lists.shared) n -= c->lists.shared->avail;
      }
    });
    return n;
  }
  ProbeRow pid_row_{kRow, entry_of(probe_getpid)};
  ProbeRow sleep_row_{kSleepRow, entry_of(probe_pause)};
};

bool wait_asleep(task_struct* t) {
  for (int i = 0; i < 3000; i++) {
    if (t && t->state == TASK_INTERRUPTIBLE) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Another thread of the program sends the signal through the door once the task sleeps, as
// another program would. Its door was opened by the captured thread: none of its requests
// but the kill runs while the captured task is outside the driver (a captured task between
// requests is still on the runqueue, and a switch to it would wait for a thread at ring 3).
std::atomic<bool> g_kill_answered;
void send_from_another_thread(sim::ProgramContext& ctx, Door& d2, int pid, int sig,
                              task_struct* wait_for, uint32_t* tid) {
  g_kill_answered = false;
  ctx.api->DosCreateThread(tid, [&d2, pid, sig, wait_for] {
    wait_asleep(wait_for);
    d2.call(kKill, {static_cast<u32>(pid), static_cast<u32>(sig)});
    g_kill_answered = true;
  });
}

// Between the program's requests the test's own thread sends, as the kernel would.
std::atomic<long> g_ready, g_sent;

// The sender's task may still wait for the processor, which a captured task back at ring 3
// does not give up: short sleeps through the door hand it over until the sender's call has
// answered (however late the sender got to it), then the sender's thread is waited for.
// Answers whether the call answered.
bool join_sender(sim::ProgramContext& ctx, Door& d, uint32_t tid) {
  auto* ts = static_cast<tavro::timespec*>(ctx.alloc(sizeof(tavro::timespec)));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!g_kill_answered && std::chrono::steady_clock::now() < end) {
    *ts = {0, 20000000};
    d.call(162, {reinterpret_cast<u32>(ts), 0});
  }
  if (!g_kill_answered) return false;
  ctx.api->DosWaitThread(tid);
  return true;
}

enum class Disposition { dfl, ign, handler, blocked };
enum class When { in_pause, before_call };
constexpr long kOwnPid = 0x7FFF0000;  // the call answers the program's own pid

struct Case {
  const char* name;
  int sig;
  Disposition disposition;
  When when;
  u32 call;    // what the signal meets
  long first;  // its answer
  bool killed;
  size_t dropped_lines;
};

const Case cases[] = {
    {"AFatalSignalInAPause", SIGUSR1, Disposition::dfl, When::in_pause, kPause, -EINTR, true, 0},
    {"ACoreDumpingSignal", SIGQUIT, Disposition::dfl, When::in_pause, kPause, -EINTR, true, 0},
    {"AHandledSignal", SIGUSR1, Disposition::handler, When::in_pause, kPause, -EINTR, false, 1},
    {"AStopSignal", SIGSTOP, Disposition::dfl, When::in_pause, kPause, -EINTR, false, 0},
    {"AnIgnoredSignal", SIGUSR1, Disposition::ign, When::before_call, kRow, kOwnPid, false, 0},
    {"SigchldByDefault", SIGCHLD, Disposition::dfl, When::before_call, kRow, kOwnPid, false, 0},
    {"AFatalSignalBetweenCallsMakesNoCall", SIGTERM, Disposition::dfl, When::before_call, kRow,
     -EINTR, true, 0},
    {"ABlockedSignalWaitsForSigtimedwait", SIGUSR1, Disposition::blocked, When::before_call,
     kSigtimedwait, SIGUSR1, false, 0},
    {"SigactionWithAHandledSignalPending", SIGUSR1, Disposition::handler, When::before_call,
     kSigaction, 0, false, 1},
};

class Delivery : public DoorSignals, public ::testing::WithParamInterface<Case> {};

TEST_P(Delivery, ThroughTheDoor) {
  const Case& c = GetParam();
  g_ready = 0;
  g_sent = 0;
  boot();
  long own = 0, first = 0x7EEEEEEE, after = 0;
  bool joined = true;
  task_struct* task = nullptr;
  uint16_t pid = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        auto* act = static_cast<tavro::sigaction*>(ctx.alloc(sizeof(tavro::sigaction)));
        auto* set = static_cast<tavro::sigset_t*>(ctx.alloc(sizeof(tavro::sigset_t)));
        auto* info = static_cast<tavro::siginfo*>(ctx.alloc(sizeof(tavro::siginfo)));
        auto* zero = static_cast<tavro::timespec*>(ctx.alloc(sizeof(tavro::timespec)));
        *act = {};
        *set = {{sigmask(c.sig), 0}};
        *zero = {0, 0};
        u32 sig = static_cast<u32>(c.sig);
        if (c.disposition == Disposition::handler || c.disposition == Disposition::ign) {
          act->sa_handler_ = c.disposition == Disposition::ign ? SIGH_IGN : kHandler;
          d.call(kSigaction, {sig, reinterpret_cast<u32>(act), 0, 8});
        }
        if (c.disposition == Disposition::blocked)
          d.call(kSigprocmask, {static_cast<u32>(SIG_BLOCK), reinterpret_cast<u32>(set), 0, 8});
        Door d2(ctx);
        own = d.call(kRow, {});
        uint32_t tid = 0;
        if (c.when == When::in_pause) {
          send_from_another_thread(ctx, d2, static_cast<int>(own), c.sig, g_caller.load(), &tid);
        } else {
          g_ready = own;
          while (!g_sent.load()) ctx.api->DosSleep(1);
        }
        switch (c.call) {
          case kPause: first = d.call(kPause, {}); break;
          case kRow: first = d.call(kRow, {}); break;
          case kSigtimedwait:
            first = d.call(kSigtimedwait, {reinterpret_cast<u32>(set), reinterpret_cast<u32>(info),
                                           reinterpret_cast<u32>(zero), 8});
            break;
          case kSigaction:
            first = d.call(kSigaction, {static_cast<u32>(SIGUSR2), reinterpret_cast<u32>(act), 0, 8});
            break;
        }
        if (tid) joined = join_sender(ctx, d, tid);
        after = d.call(kRow, {});
        return 0;
      },
      true, &task);
  if (c.when == When::before_call) {
    ASSERT_TRUE(wait_until([] { return g_ready.load() != 0; }));
    int target = static_cast<int>(g_ready.load());
    int sig = c.sig;
    on_flat([target, sig] { kill_proc(target, sig, 0); }, &init_task);
    g_sent = 1;
  }
  EXPECT_EQ(wait_program(pid), 0u);  // the program went on to its end
  EXPECT_TRUE(joined);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(first, c.first == kOwnPid ? own : c.first);
  u32 status = 0;
  if (c.killed) {
    EXPECT_NE(after, own);  // served uncaptured from then on
    EXPECT_GT(after, 1);
    EXPECT_EQ(collect(static_cast<int>(own), &status), own);
    EXPECT_EQ(status, static_cast<u32>(c.sig));
  } else {
    EXPECT_EQ(after, own);
    // It lived to the program's end, whose CLOSE ended it as killed: it never exited.
    EXPECT_EQ(collect(static_cast<int>(own), &status), own);
    EXPECT_EQ(status, static_cast<u32>(SIGKILL));
  }
  EXPECT_EQ(count(qv_printk_text(), kDropped), c.dropped_lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, Delivery, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST_F(DoorSignals, TheInitProgramGoesOnAfterSigtermAndSigkill) {
  boot();
  long own = 0, term = 0, kill = 0, after = 0;
  bool joined = false;
  uint16_t pid = start_init_program([&](sim::ProgramContext& ctx) {
    Door d(ctx), d2(ctx);
    own = d.call(kRow, {});
    task_struct* me = linux_tasks::init_process();
    uint32_t tid = 0;
    send_from_another_thread(ctx, d2, 1, SIGTERM, me, &tid);
    term = d.call(kPause, {});
    joined = join_sender(ctx, d, tid);
    send_from_another_thread(ctx, d2, 1, SIGKILL, me, &tid);
    kill = d.call(kPause, {});
    joined = join_sender(ctx, d, tid) && joined;
    after = d.call(kRow, {});
    return 0;
  });
  EXPECT_EQ(wait_program(pid), 0u);
  EXPECT_TRUE(joined);
  EXPECT_EQ(own, 1);
  EXPECT_EQ(term, -EINTR);
  EXPECT_EQ(kill, -EINTR);
  EXPECT_EQ(after, 1);  // still pid 1's program
}

TEST_F(DoorSignals, AnUncapturedCallerInAPauseGetsEintrFromSigkillAndGoesOn) {
  boot();
  g_sleeper = nullptr;
  long paused = 0, after = 0;
  int code = run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    uint32_t tid = 0;
    ctx.api->DosCreateThread(&tid, [&ctx] {
      Door d2(ctx);
      while (!g_sleeper.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      wait_asleep(g_sleeper);
      d2.call(kKill, {static_cast<u32>(g_sleeper.load()->pid), static_cast<u32>(SIGKILL)});
    });
    paused = d.call(kSleepRow, {});
    ctx.api->DosWaitThread(tid);
    after = d.call(kRow, {});
    return 5;
  });
  EXPECT_EQ(code, 5);
  EXPECT_EQ(paused, -EINTR);
  EXPECT_GT(after, 1);
}

// The tasks of OS/2 callers are forked from pid 1, which acts on a signal only at its own
// door exits: a SIGKILL sent to it and still pending does not refuse them their tasks.
TEST_F(DoorSignals, ASigkillPendingForPid1LeavesOtherCallersTheirTasks) {
  boot();
  on_flat([] { sigaddset(&linux_tasks::init_process()->pending.signal, SIGKILL); }, &init_task);
  long pid = 0;
  int code = run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    pid = d.call(kRow, {});
    return 0;
  });
  on_flat([] { sigdelset(&linux_tasks::init_process()->pending.signal, SIGKILL); }, &init_task);
  EXPECT_EQ(code, 0);
  EXPECT_GT(pid, 1);
}

// A kernel caller gets no delivery: its signal stays pending and nothing is printed; the
// exec mark is cleared without a line.
struct KernelCall {
  long result;
  u32 flags_after;
  int still_pending;
  volatile u32 done;
};

TEST_F(DoorSignals, AKernelTasksGateCallKeepsItsSignalSilently) {
  boot();
  static KernelCall k;
  k = {};
  start_task(
      [](void* a) {
        auto* k = static_cast<KernelCall*>(a);
        task_struct* me = current;
        me->sighand->action[SIGUSR1 - 1].sa_handler_ = kHandler;
        send_sig(SIGUSR1, me, 1);
        set_thread_flag(TIF_IRET);
        k->result = QV_SYSCALL0(kRow);
        k->flags_after = current_thread_info()->flags;
        k->still_pending = sigismember(&me->pending.signal, SIGUSR1) ? 1 : 0;
        flush_signals(me);
        k->done = 1;
      },
      &k, "kernel");
  ASSERT_TRUE(wait_until([] { return k.done != 0; }));
  EXPECT_GT(k.result, 1);
  EXPECT_NE(k.flags_after & (1u << TIF_SIGPENDING), 0u);
  EXPECT_EQ(k.flags_after & (1u << TIF_IRET), 0u);
  EXPECT_EQ(k.still_pending, 1);
  EXPECT_EQ(count(qv_printk_text(), "do_notify_resume"), 0u);
  EXPECT_EQ(count(qv_printk_text(), kDropped), 0u);
}

constexpr u32 kNanosleep = 162;
constexpr u32 kTimerCreate = 259, kTimerSettime = 260;

TEST_F(DoorSignals, ADefaultPosixTimerEndsTheTaskWithSigalrm) {
  boot_timers();
  long own = 0, created = 1, set = 1, paused = 0, after = 0;
  uint16_t pid = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        auto* id = static_cast<tavro::timer_t*>(ctx.alloc(sizeof(tavro::timer_t)));
        auto* v = static_cast<tavro::itimerspec*>(ctx.alloc(sizeof(tavro::itimerspec)));
        *v = {{0, 0}, {0, 30000000}};
        own = d.call(kRow, {});
        created = d.call(kTimerCreate, {CLOCK_REALTIME, 0, reinterpret_cast<u32>(id)});
        set = d.call(kTimerSettime, {static_cast<u32>(*id), 0, reinterpret_cast<u32>(v), 0});
        paused = d.call(kPause, {});
        after = d.call(kRow, {});
        return 0;
      },
      true);
  EXPECT_EQ(wait_program(pid), 0u);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(set, 0);
  EXPECT_EQ(paused, -EINTR);
  EXPECT_NE(after, own);
  u32 status = 0;
  EXPECT_EQ(collect(static_cast<int>(own), &status), own);
  EXPECT_EQ(status, static_cast<u32>(SIGALRM));
}

TEST_F(DoorSignals, AfterAHandledSignalTheNextSleepRunsFull) {
  boot();
  long paused = 0, slept = 1;
  u32 took = 0;
  bool joined = false;
  uint16_t pid = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx), d2(ctx);
        auto* act = static_cast<tavro::sigaction*>(ctx.alloc(sizeof(tavro::sigaction)));
        auto* ts = static_cast<tavro::timespec*>(ctx.alloc(sizeof(tavro::timespec)));
        *act = {};
        act->sa_handler_ = kHandler;
        d.call(kSigaction, {static_cast<u32>(SIGUSR1), reinterpret_cast<u32>(act), 0, 8});
        long own = d.call(kRow, {});
        uint32_t tid = 0;
        send_from_another_thread(ctx, d2, static_cast<int>(own), SIGUSR1, g_caller.load(), &tid);
        paused = d.call(kPause, {});
        *ts = {0, 50000000};
        u32 start = jiffies;
        slept = d.call(kNanosleep, {reinterpret_cast<u32>(ts), 0});
        took = jiffies - start;
        joined = join_sender(ctx, d, tid);
        return 0;
      },
      true);
  EXPECT_EQ(wait_program(pid), 0u);
  EXPECT_TRUE(joined);
  EXPECT_EQ(paused, -EINTR);
  EXPECT_EQ(slept, 0);
  EXPECT_GE(took, 16u);  // 50 ms: 16 jiffies
  EXPECT_EQ(count(qv_printk_text(), kDropped), 1u);
}

TEST_F(DoorSignals, AnUncapturedCallersTimersGoWithItsTask) {
  boot_timers();
  const u32 timers = in_use("posix_timers_cache"), queued = in_use("sigqueue");
  long created = 1, set = 0;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* id = static_cast<tavro::timer_t*>(ctx.alloc(sizeof(tavro::timer_t)));
    auto* v = static_cast<tavro::itimerspec*>(ctx.alloc(sizeof(tavro::itimerspec)));
    *v = {{0, 0}, {5, 0}};
    created = d.call(kTimerCreate, {CLOCK_REALTIME, 0, reinterpret_cast<u32>(id)});
    // The next call is another task's: the timer went with the first one.
    set = d.call(kTimerSettime, {static_cast<u32>(*id), 0, reinterpret_cast<u32>(v), 0});
    return 0;
  });
  EXPECT_EQ(created, 0);
  EXPECT_EQ(set, -EINVAL);
  EXPECT_EQ(in_use("posix_timers_cache"), timers);
  EXPECT_EQ(in_use("sigqueue"), queued);
}

}  // namespace
