// Timed sleeps of OS/2 programs through the door, against the machine's clock as a program
// reads it: each begun late in an OS/2 tick while the clock is moved on by hand, and many at
// once in a storm of programs sleeping and calling. None may end before its time has passed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "sim/cpu/clock.h"
#include "sim/cpu/interrupts.h"
#include "tests/dev32/door_fixture.h"

#include "asm/errno.h"
#include "linux/futex.h"
#include "linux/jiffies.h"
#include "linux/posix-timers.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/time.h"
#include "linux/timer.h"

extern "C" int QVRX_INITCALL_6init(void);
extern "C" int QVRX_INITCALL_6init_posix_timers(void);

namespace {

using namespace tavro;
using door::Door;

constexpr u32 kSetitimer = 104, kNanosleep = 162, kSigprocmask = 175, kSigtimedwait = 177;
constexpr u32 kFutex = 240, kTimerCreate = 259, kTimerSettime = 260, kTimerDelete = 263;
constexpr u32 kClockGettime = 265, kClockNanosleep = 267, kGetpid = 20;
constexpr u32 kSigBlock = 0, kSigsetBytes = 8;
constexpr u32 kMsCount = 14;  // DosQuerySysInfo: the millisecond counter

u32 word(const void* p) { return reinterpret_cast<u32>(p); }

// The machine's clock, as a program reads it.
u32 ms_now(sim::ProgramContext& ctx) {
  u32 ms = 0;
  ctx.api->DosQuerySysInfo(kMsCount, kMsCount, &ms, sizeof ms);
  return ms;
}

// What a program's timed calls need in its own memory, with a door of their own.
struct Kit {
  explicit Kit(sim::ProgramContext& ctx)
      : door(ctx),
        ts(static_cast<tavro::timespec*>(ctx.alloc(sizeof(tavro::timespec)))),
        word_(static_cast<u32*>(ctx.alloc(4))),
        set(static_cast<u32*>(ctx.alloc(kSigsetBytes))),
        itv(static_cast<tavro::itimerval*>(ctx.alloc(sizeof(tavro::itimerval)))),
        its(static_cast<tavro::itimerspec*>(ctx.alloc(sizeof(tavro::itimerspec)))),
        id(static_cast<tavro::timer_t*>(ctx.alloc(sizeof(tavro::timer_t)))) {
    *word_ = 0;
  }
  void set_ms(u32 ms) { *ts = {static_cast<s32>(ms / 1000), static_cast<s32>(ms % 1000) * 1000000}; }
  void only(int sig) {
    set[0] = 1u << (sig - 1);
    set[1] = 0;
  }
  // Waits for SIGUSR2, which nobody sends, or for `ms`.
  long sigtimedwait_ms(u32 ms) {
    only(SIGUSR2);
    set_ms(ms);
    return door.call(kSigtimedwait, {word(set), 0, word(ts), kSigsetBytes});
  }
  long futex_ms(u32 ms) {
    set_ms(ms);
    return door.call(kFutex, {word(word_), FUTEX_WAIT, 0, word(ts), 0});
  }
  long nanosleep_ms(u32 ms) {
    set_ms(ms);
    return door.call(kNanosleep, {word(ts), 0});
  }
  long clock_nanosleep_ms(u32 ms) {
    set_ms(ms);
    return door.call(kClockNanosleep, {CLOCK_MONOTONIC, 0, word(ts), 0});
  }
  // Until the monotonic clock, read first, has moved on by `ms`.
  long clock_nanosleep_until_ms(u32 ms) {
    door.call(kClockGettime, {CLOCK_MONOTONIC, word(ts)});
    u64 ns = (u64)(u32)ts->tv_sec * 1000000000ull + (u32)ts->tv_nsec + (u64)ms * 1000000;
    *ts = {static_cast<s32>(ns / 1000000000), static_cast<s32>(ns % 1000000000)};
    return door.call(kClockNanosleep, {CLOCK_MONOTONIC, TIMER_ABSTIME, word(ts), 0});
  }
  // SIGALRM stays blocked, so that the waits below take it.
  void block_alarm() {
    only(SIGALRM);
    door.call(kSigprocmask, {kSigBlock, word(set), 0, kSigsetBytes});
  }
  long take_alarm() {
    only(SIGALRM);
    return door.call(kSigtimedwait, {word(set), 0, 0, kSigsetBytes});
  }
  long arm_itimer_ms(u32 ms) {
    *itv = {{0, 0}, {static_cast<s32>(ms / 1000), static_cast<s32>(ms % 1000) * 1000}};
    return door.call(kSetitimer, {static_cast<u32>(tavro::ITIMER_REAL), word(itv), 0});
  }
  long arm_posix_timer_ms(u32 ms) {
    long made = door.call(kTimerCreate, {CLOCK_MONOTONIC, 0, word(id)});
    if (made) return made;
    *its = {{0, 0}, {static_cast<s32>(ms / 1000), static_cast<s32>(ms % 1000) * 1000000}};
    return door.call(kTimerSettime, {static_cast<u32>(*id), 0, word(its), 0});
  }
  long take_posix_alarm() {
    long taken = take_alarm();
    door.call(kTimerDelete, {static_cast<u32>(*id)});
    return taken;
  }

  Door door;
  tavro::timespec* ts;
  u32* word_;
  u32* set;
  tavro::itimerval* itv;
  tavro::itimerspec* its;
  tavro::timer_t* id;
};

// A timed call, or a timer armed by one call and waited for by the next.
struct Sleeper {
  const char* name;
  long (*sleep)(Kit&, u32 ms);
  long answer;
  long (*arm)(Kit&, u32 ms) = nullptr;
  // The armed timer's expiry, read from the task.
  u32 (*expiry)(task_struct*) = nullptr;
};

u32 itimer_expiry(task_struct* t) { return t->real_timer.expires; }
u32 posix_timer_expiry(task_struct* t) {
  list_head* first = t->signal->posix_timers.next;
  return first == &t->signal->posix_timers ? 0 : list_entry(first, k_itimer, list)->it_timer.expires;
}

const Sleeper kSleepers[] = {
    {"nanosleep", [](Kit& k, u32 ms) { return k.nanosleep_ms(ms); }, 0},
    {"relative clock_nanosleep", [](Kit& k, u32 ms) { return k.clock_nanosleep_ms(ms); }, 0},
    {"absolute clock_nanosleep", [](Kit& k, u32 ms) { return k.clock_nanosleep_until_ms(ms); }, 0},
    {"futex wait", [](Kit& k, u32 ms) { return k.futex_ms(ms); }, -ETIMEDOUT},
    {"rt_sigtimedwait", [](Kit& k, u32 ms) { return k.sigtimedwait_ms(ms); }, -EAGAIN},
    {"ITIMER_REAL", [](Kit& k, u32) { return k.take_alarm(); }, SIGALRM,
     [](Kit& k, u32 ms) { return k.arm_itimer_ms(ms); }, itimer_expiry},
    {"POSIX timer", [](Kit& k, u32) { return k.take_posix_alarm(); }, SIGALRM,
     [](Kit& k, u32 ms) { return k.arm_posix_timer_ms(ms); }, posix_timer_expiry},
};
constexpr int kSleeperCount = sizeof kSleepers / sizeof kSleepers[0];

class DoorSleeps : public door::DoorMachine {
 protected:
  explicit DoorSleeps(double clock_factor) : DoorMachine(clock_factor, true) {}
  void boot_all() {
    boot();
    on_flat([] {
      QVRX_INITCALL_6init();
      QVRX_INITCALL_6init_posix_timers();
    }, &init_task);
  }
};

// ---- begun late in an OS/2 tick ----

// So slow (a millisecond is 20 ms of host time) that the clock moves, and its ticks come, by
// hand; what it moves besides is the system's own timed waits.
constexpr double kSlowClock = 0.05;
constexpr u32 kAsked = 18;      // ms
constexpr u32 kIntoTick = 20;   // ms after a tick that the sleep begins
constexpr u32 kToNextTick = 14; // on to just past the next tick, 14 ms into the sleep

// A timer due at the jiffy a tick brings: when it has run, so has every timer due before.
timer_list g_witness;
volatile u32 g_witness_ran;
void witness_ran(u32) { g_witness_ran = 1; }

class LateInATick : public DoorSleeps {
 protected:
  LateInATick() : DoorSleeps(kSlowClock) {}
  sim::Machine& m() { return tm_.machine(); }
  // Moves the clock on by ms and waits for the tick it passes.
  void tick_after(u32 ms) {
    uint64_t ticks = m().interrupts().ticks();
    m().advance_clock(ms);
    ASSERT_TRUE(wait_until([&] { return m().interrupts().ticks() > ticks; }));
  }
  void arm_witness(u32 at) {
    g_witness_ran = 0;
    on_flat([at] {
      init_timer(&g_witness);
      g_witness.function = witness_ran;
      mod_timer(&g_witness, at);
    }, &init_task);
  }
};

struct Taken {
  u32 start = 0, end = 0, expiry = 0;
  long armed = 0, answer = 0;
};

// Each sleep begins 20 ms into an OS/2 tick; the next tick comes 14 ms into it. Counted from
// the tick's time, an 18 ms sleep would end there; a timer armed then would expire before
// its time is up.
TEST_F(LateInATick, NoTimedSleepOrTimerEndsBeforeItsTime) {
  boot_all();
  std::atomic<int> go{-1}, calling{-1}, done{-1};
  Taken taken[kSleeperCount];
  uint16_t pid = start_program(
      [&](sim::ProgramContext& ctx) {
        Kit kit(ctx);
        kit.block_alarm();
        for (int i = 0; i < kSleeperCount; i++) {
          const Sleeper& sl = kSleepers[i];
          while (go.load() != i) ctx.api->DosSleep(1);
          taken[i].start = ms_now(ctx);
          if (sl.arm) taken[i].armed = sl.arm(kit, kAsked);
          calling = i;
          taken[i].answer = sl.sleep(kit, kAsked);
          taken[i].end = ms_now(ctx);
          done = i;
        }
        return 0;
      },
      true);
  task_struct* task = captured_task();
  ASSERT_NE(task, nullptr);
  auto asleep = [&] { return task->state == TASK_INTERRUPTIBLE && blocked(task); };
  for (int i = 0; i < kSleeperCount; i++) {
    const Sleeper& sl = kSleepers[i];
    SCOPED_TRACE(sl.name);
    tick_after(sim::Clock::kTickMs);
    m().advance_clock(kIntoTick);
    go = i;
    // A timer is looked at once armed; a sleep, once the task sleeps in it.
    ASSERT_TRUE(wait_until([&] { return calling.load() == i && (sl.arm || asleep()); }, 20000));
    if (sl.expiry) taken[i].expiry = sl.expiry(task);
    u32 next_tick_jiffy = static_cast<u32>((m().clock().now_ms() + kToNextTick) * HZ / 1000);
    arm_witness(next_tick_jiffy);
    tick_after(kToNextTick);
    ASSERT_TRUE(wait_until([] { return g_witness_ran != 0; }, 20000));
    // Woken at that tick, a sleep has its end read before the clock moves again.
    ASSERT_TRUE(wait_until([&] { return done.load() == i || asleep(); }, 20000));
    if (done.load() != i) tick_after(2 * sim::Clock::kTickMs);
    ASSERT_TRUE(wait_until([&] { return done.load() == i; }, 20000));
    EXPECT_EQ(taken[i].armed, 0);
    EXPECT_EQ(taken[i].answer, sl.answer);
    EXPECT_GE(taken[i].end - taken[i].start, kAsked);
    if (sl.expiry) {
      // Counted from no earlier than the call, with the jiffy running then on top.
      u32 asked_jiffies = (kAsked * HZ + 999) / 1000;
      u32 from = static_cast<u32>(static_cast<u64>(taken[i].start) * HZ / 1000);
      EXPECT_GE(static_cast<s32>(taken[i].expiry - from), static_cast<s32>(asked_jiffies + 1));
    }
  }
  EXPECT_EQ(wait_program(pid), 0u);
}

// ---- a storm of programs sleeping and calling at once ----

constexpr int kPrograms = 8;
constexpr int kThreads = 2;
constexpr int kCalls = 300;
constexpr u32 kLongestMs = 40;
// Those of the table above that a program's task of one request can make: the timers' signals
// would come to a task that has gone by then.
constexpr int kOneCallSleepers = 5;

struct Storm {
  std::mutex lock;
  std::vector<std::string> early, wrong;
  int sleeps = 0;
};

void storm_thread(sim::ProgramContext& ctx, Kit& kit, u32 seed, Storm& s) {
  std::mt19937 rng(seed);
  for (int c = 0; c < kCalls; c++) {
    u32 pick = rng() % (kOneCallSleepers + 2);
    if (pick >= kOneCallSleepers) {
      // Untimed calls between the sleeps.
      long got = pick == kOneCallSleepers ? kit.door.call(kGetpid, {})
                                          : kit.door.call(kClockGettime, {CLOCK_MONOTONIC, word(kit.ts)});
      if (got < 0) {
        std::lock_guard g(s.lock);
        s.wrong.push_back("untimed call answered " + std::to_string(got));
      }
      continue;
    }
    const Sleeper& sl = kSleepers[pick];
    u32 ms = rng() % kLongestMs;
    u32 start = ms_now(ctx);
    long answer = sl.sleep(kit, ms);
    u32 took = ms_now(ctx) - start;
    std::lock_guard g(s.lock);
    s.sleeps++;
    if (took < ms)
      s.early.push_back(std::string(sl.name) + ": " + std::to_string(ms) + " ms answered after " +
                        std::to_string(took) + " ms");
    if (answer != sl.answer)
      s.wrong.push_back(std::string(sl.name) + " answered " + std::to_string(answer));
  }
}

class SleepStorm : public DoorSleeps {
 protected:
  SleepStorm() : DoorSleeps(10.0) {}
};

TEST_F(SleepStorm, ProgramsSleepingAndCallingAtOnceNeverWakeEarly) {
  const char* env = std::getenv("TAVRO_STORM_SEED");
  const uint32_t seed = env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 0)) : 0x51EE9;
  SCOPED_TRACE("storm seed " + std::to_string(seed) + " (TAVRO_STORM_SEED repeats it)");
  boot_all();
  Storm s;
  std::vector<uint16_t> pids;
  for (int p = 0; p < kPrograms; p++) {
    pids.push_back(start_program(
        [&s, p, seed](sim::ProgramContext& ctx) {
          std::vector<std::unique_ptr<Kit>> kits;
          for (int t = 0; t < kThreads; t++) kits.push_back(std::make_unique<Kit>(ctx));
          std::vector<uint32_t> tids(kThreads);
          for (int t = 0; t < kThreads; t++) {
            Kit& kit = *kits[t];
            u32 mine = seed ^ static_cast<u32>(p * kThreads + t) * 0x9E3779B9u;
            ctx.api->DosCreateThread(&tids[t], [&ctx, &kit, mine, &s] { storm_thread(ctx, kit, mine, s); });
          }
          for (uint32_t tid : tids) ctx.api->DosWaitThread(tid);
          return 0;
        },
        false));
  }
  for (uint16_t pid : pids) EXPECT_EQ(wait_program(pid), 0u);
  std::lock_guard g(s.lock);
  EXPECT_GT(s.sleeps, kPrograms * kThreads * kCalls / 2);
  for (size_t i = 0; i < s.early.size() && i < 10; i++) ADD_FAILURE() << s.early[i];
  EXPECT_TRUE(s.early.empty()) << s.early.size() << " of " << s.sleeps << " sleeps ended early";
  for (size_t i = 0; i < s.wrong.size() && i < 10; i++) ADD_FAILURE() << s.wrong[i];
}

}  // namespace
