// The wall clock: its advance per jiffy with the NTP discipline, leap seconds, adjtimex, the
// time-of-day calls, and the clock against OS/2's over machine time, sped up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"
#include "sim/memory/address_space.h"
#include "sim/cpu/clock.h"
#include "sim/memory/vm.h"

#include "asm/errno.h"
#include "asm/timer.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/interrupt.h"
#include "linux/irq.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/kernel_stat.h"
#include "linux/sched.h"
#include "linux/syscalls.h"
#include "linux/time.h"
#include "linux/timer.h"
#include "linux/timex.h"
#include "os2/cpu.h"
#include "os2/devhlp.h"
#include "os2/infoseg.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

// Drives the kernel's wall clock from host tests and compares it with sums worked out by hand or
// with the OS/2 clock. The first group runs the time calls and update_wall_time directly on a flat
// stack, with no tick running, so a test sets xtime and the NTP globals and then advances the
// clock by a chosen number of jiffies. The second group boots tasks under a live tick; these take
// paired clock readings, and the host checks them after a volatile field says they are complete.
// The NTP variables are shared globals, so the fixture puts them into a neutral state before each
// test.
constexpr u64 kTickNs = 3225847;
constexpr u32 kCapSysTime = 1u << CAP_SYS_TIME;

// Counts overlapping matches too, because the search resumes one character after the last hit.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The NTP state that adds nothing of its own: no slew, no phase, no frequency correction.
void quiet_ntp() {
  // With these at zero, a jiffy adds exactly tick_nsec to xtime, which lets the tests predict the
  // clock with plain multiplication. STA_UNSYNC makes adjtimex answer TIME_ERROR until a test
  // clears it. tick_usec is not reset here.
  time_adj = time_phase = time_freq = time_offset = 0;
  time_adjust = time_next_adjust = 0;
  time_state = TIME_OK;
  time_status = STA_UNSYNC;
  tick_nsec = 3225847;
}

class Clock : public host_threads::HostThreads {
 protected:
  Clock() : HostThreads(10.0) {
    quiet_ntp();
    qv_printk_clear();
  }
  // body as a task with (or without) CAP_SYS_TIME, with the limit of a program or the kernel.
  void as_task(const std::function<void()>& body, u32 caps = kCapSysTime, u32 limit = KERNEL_DS) {
    // Starts from a blank task each time, so no state carries over from an earlier call in the
    // same test. The address limit is set inside the lambda because current_thread_info() must be
    // that of the context on_flat runs.
    task_ = {};
    task_.cap_effective = caps;
    on_flat(
        [&] {
          current_thread_info()->addr_limit = limit;
          body();
        },
        &task_);
  }
  template <typename T>
  T* in_machine_memory() {
    // The block's 32-bit machine address is used directly as a host pointer, so the test and the
    // kernel code see the same object. T{} zeroes the plain structs used here, leaving fields a
    // test does not set at 0. Nothing frees the block, and each call takes a new one.
    uint32_t block = 0;
    EXPECT_EQ(tm_.machine().vm().alloc(VMDHA_FIXED, sizeof(T), 0xFFFFFFFF, &block), 0);
    return new (reinterpret_cast<void*>(block)) T{};
  }
  os2_gis* gis() { return tm_.machine().gis(); }
  task_struct task_{};
};

// ---- advance per jiffy ----

struct Advance {
  const char* name;
  u32 ticks;
};

TEST_F(Clock, LongGapsKeepNanosecondsInRangeAndCountEverySecond) {
  const Advance cases[] = {{"OneTick", 1}, {"OneSecond", 310}, {"SeveralSeconds", 700}, {"FiveMinutes", 100000}};
  for (const Advance& c : cases) {
    SCOPED_TRACE(c.name);
    // One millisecond short of a second, so even a single tick must carry: 999000000 + 3225847 =
    // 1002225847 gives second 1001 and 2225847 ns. For 700 ticks the sum is 3257092900, three
    // seconds on and 257092900 ns.
    xtime = {1000, 999000000};
    time_maxerror = 0;  // grows by 512 at each second_overflow
    on_flat([&] { update_wall_time(c.ticks); });
    u64 total = 999000000ull + c.ticks * kTickNs;
    EXPECT_EQ(xtime.tv_sec, (s32)(1000 + total / 1000000000));
    EXPECT_EQ(xtime.tv_nsec, (s32)(total % 1000000000));
    // Dividing the growth by 512 gives the number of second_overflow calls. It must equal the
    // seconds crossed, 323 in the longest case, so a long gap may not fold several seconds into
    // one call.
    EXPECT_EQ((u64)time_maxerror / 512, total / 1000000000);
  }
}

TEST_F(Clock, AdjtimeSlewsOneMicrosecondPerJiffy) {
  tavro::timex* t = in_machine_memory<tavro::timex>();
  t->modes = ADJ_OFFSET_SINGLESHOT;
  t->offset = 1000;
  long r = 0;
  as_task([&] { r = sys_adjtimex(t); });
  EXPECT_EQ(r, TIME_ERROR);  // still unsynchronised
  xtime = {50, 0};
  on_flat([] { update_wall_time(1); });  // the new slew takes over at the end of this tick
  EXPECT_EQ(xtime.tv_nsec, (s32)kTickNs);
  EXPECT_EQ(time_adjust, 1000);
  on_flat([] { update_wall_time(1000); });
  // 1001 ticks of normal length plus 1000 slews of 1000 ns each: 3229072847 + 1000000 = 3230072847
  // ns, so the clock must read 53 s and 230072847 ns. The first tick is counted without a slew.
  u64 want = 1001 * kTickNs + 1000 * 1000;
  EXPECT_EQ(xtime.tv_sec, (s32)(50 + want / 1000000000));
  EXPECT_EQ(xtime.tv_nsec, (s32)(want % 1000000000));
  EXPECT_EQ(time_adjust, 0);
  // With the adjustment used up, a further tick must be back to its plain length.
  on_flat([] { update_wall_time(1); });
  want += kTickNs;
  EXPECT_EQ(xtime.tv_nsec, (s32)(want % 1000000000));
}

TEST_F(Clock, InsertedLeapSecondRepeatsTheLastSecondOfTheDayOnce) {
  // A multiple of 86400, so it is the first second of a UTC day, and at 1728000000 it still fits
  // s32.
  constexpr s32 kMidnight = 86400 * 20000;
  time_status |= STA_INS;
  // Two seconds early, because the first second to end only arms the insertion. The next one
  // reaches midnight and is put back to -1, and from then on the clock counts normally.
  xtime = {kMidnight - 2, 0};
  s32 seen[5];
  for (s32& s : seen) {
    // 310 * 3225847 = 1000012570 ns, so the surplus is 12570 ns a round. After five rounds it is
    // 62850 ns, far too little to cross an extra second, so each round crosses exactly one.
    on_flat([] { update_wall_time(310); });  // a little over a second each
    s = xtime.tv_sec - kMidnight;
  }
  const s32 want[] = {-1, -1, 0, 1, 2};
  for (int i = 0; i < 5; i++) EXPECT_EQ(seen[i], want[i]) << i;
  EXPECT_EQ(count(qv_printk_text(), "<5>Clock: inserting leap second 23:59:60 UTC\n"), 1u);
  EXPECT_EQ(time_state, TIME_WAIT);  // until the insert bit is cleared
}

// ---- adjtimex ----

struct Adjust {
  const char* name;
  u32 modes;
  s32 offset, freq, tick, status;
  bool cap;
  bool synchronised;  // the unsynchronised bit cleared first
  int want;
};

TEST_F(Clock, AdjtimexAnswers) {
  // The limits are tested one step outside: 8999 and 11001 for the tick, 0x2000001 for the
  // frequency, whose limit 0x2000000 is itself accepted. An excessive frequency yields TIME_ERROR
  // while unsynchronised and -EINVAL otherwise, so the unsynchronised state hides that range
  // error. The status row starts synchronised and shows that the answer reflects the state after
  // the change.
  const Adjust cases[] = {
      {"ReadOnlyWhileUnsynchronised", 0, 0, 0, 0, 0, true, false, TIME_ERROR},
      {"ReadOnlyWithoutTheCapability", 0, 0, 0, 0, 0, false, false, TIME_ERROR},
      {"ReadOnlySynchronised", 0, 0, 0, 0, 0, true, true, TIME_OK},
      {"SettingWithoutTheCapability", ADJ_FREQUENCY, 0, 5, 0, 0, false, true, -EPERM},
      {"SingleShotWithAnotherMode", 0x8003, 10, 0, 0, 0, true, true, -EINVAL},
      {"TickTooShort", ADJ_TICK, 0, 0, 8999, 0, true, true, -EINVAL},
      {"TickTooLong", ADJ_TICK, 0, 0, 11001, 0, true, true, -EINVAL},
      {"OffsetOutOfRange", ADJ_OFFSET, 512000, 0, 0, 0, true, true, -EINVAL},
      {"FrequencyTooLargeUnsynchronised", ADJ_FREQUENCY, 0, 0x2000001, 0, 0, true, false, TIME_ERROR},
      {"FrequencyTooLargeSynchronised", ADJ_FREQUENCY, 0, -0x2000001, 0, 0, true, true, -EINVAL},
      {"FrequencyInRange", ADJ_FREQUENCY, 0, 0x2000000, 0, 0, true, true, TIME_OK},
      {"StatusSetsUnsynchronised", ADJ_STATUS, 0, 0, 0, STA_UNSYNC, true, true, TIME_ERROR},
  };
  for (const Adjust& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows change the frequency and the status, so each starts again from the neutral state.
    quiet_ntp();
    if (c.synchronised) time_status = 0;
    tavro::timex* t = in_machine_memory<tavro::timex>();
    t->modes = c.modes;
    t->offset = c.offset;
    t->freq = c.freq;
    t->tick = c.tick;
    t->status = c.status;
    long r = 1;
    s32 before = (s32)gis()->SIS_BigTime;
    as_task([&] { r = sys_adjtimex(t); }, c.cap ? kCapSysTime : 0);
    s32 after = (s32)gis()->SIS_BigTime;
    EXPECT_EQ(r, c.want);
    // The structure is checked only when the call answers with a clock state; after an error its
    // contents are not relied on. The reported tick stays 10000 because no row that gets here asks
    // for ADJ_TICK, so the zero put into t->tick is ignored.
    if (r >= 0) {
      EXPECT_EQ(t->status, time_status);
      EXPECT_EQ(t->tick, 10000);
      // OS/2's second may turn while the call runs.
      EXPECT_GE(t->time.tv_sec, before);
      EXPECT_LE(t->time.tv_sec, after);
    }
  }
}

TEST_F(Clock, AdjtimexSingleShotZeroStopsTheSlewAndTickSetsTheTickLength) {
  tavro::timex* t = in_machine_memory<tavro::timex>();
  // Both halves of a slew are pending: the part in progress and the one waiting for the next tick.
  // A single shot of zero must clear both, or the waiting 200 would start at the next tick.
  time_adjust = 300;
  time_next_adjust = 200;
  t->modes = ADJ_OFFSET_SINGLESHOT;
  t->offset = 0;
  as_task([&] { sys_adjtimex(t); });
  EXPECT_EQ(time_adjust, 0);
  EXPECT_EQ(time_next_adjust, 0);
  EXPECT_EQ(t->offset, 200);  // what was still to come

  struct {
    s32 tick;
    u32 nsec;
  } const ticks[] = {{9000, 2903262}, {11000, 3548432}, {10000, 3225847}};
  // The nanosecond length scales with the tick: nine tenths of 3225847 is 2903262 and eleven
  // tenths is 3548432, rounded. The two outer values are the limits and must be accepted. 10000
  // comes last so that tick_usec, which quiet_ntp leaves alone, ends at its normal value.
  for (auto& c : ticks) {
    t->modes = ADJ_TICK;
    t->tick = c.tick;
    as_task([&] { sys_adjtimex(t); });
    EXPECT_EQ(tick_nsec, c.nsec) << c.tick;
    EXPECT_EQ(tick_usec, (u32)c.tick);
  }
}

TEST_F(Clock, AdjtimexOfUnreadableMemoryIsAFault) {
  long r = 0;
  // USER_DS makes the pointer count as a program's, so the failed copy must come back as -EFAULT.
  as_task([&] { r = sys_adjtimex(reinterpret_cast<tavro::timex*>(0x30000000)); }, kCapSysTime, USER_DS);
  EXPECT_EQ(r, -EFAULT);
}

// ---- the time-of-day calls ----

TEST_F(Clock, TimeRefusesATargetTheCallerCannotWrite) {
  // The last page below the user limit is mapped, so a target at kUserLimit - 2 begins in valid
  // memory. Its four bytes then cross the limit with two to go, and the fault must come from the
  // limit check, not from an absent page.
  constexpr u32 kPage = sim::kUserLimit - 4096;
  ASSERT_TRUE(tm_.machine().vm().map_program(kPage, 4096));
  struct {
    const char* name;
    u32 tloc;
    bool fault;
  } const cases[] = {
      {"NoTarget", 0, false},
      {"ProgramMemory", kPage + 100, false},
      {"NeverMapped", 0x30000000, true},
      {"KernelHalf", sim::kUserLimit, true},
      {"RunsOffTheUserHalf", sim::kUserLimit - 2, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    long r = 0;
    as_task([&] { r = sys_time(reinterpret_cast<int*>(c.tloc)); }, 0, USER_DS);
    if (c.fault) {
      EXPECT_EQ(r, -EFAULT);
    } else {
      // The comparison reads the clock after the call, and the second may have turned in between.
      EXPECT_NEAR(r, (long)gis()->SIS_BigTime, 1);
      if (c.tloc) {
        EXPECT_EQ(*reinterpret_cast<int*>(c.tloc), r);
      }
    }
  }
}

TEST_F(Clock, SettingTheTimeIsRefusedWithOrWithoutTheCapability) {
  auto* tv = in_machine_memory<tavro::timeval>();
  auto* seconds = in_machine_memory<time_t>();
  *tv = {12345, 0};
  *seconds = 12345;
  // Run with both capability sets to show that the refusal does not depend on CAP_SYS_TIME.
  for (u32 caps : {0u, kCapSysTime}) {
    SCOPED_TRACE(caps ? "with CAP_SYS_TIME" : "without");
    long stime = 0, settime = 0;
    u32 before = gis()->SIS_BigTime;
    as_task([&] {
      stime = sys_stime(seconds);
      settime = sys_settimeofday(tv, nullptr);
    }, caps);
    EXPECT_EQ(stime, -EPERM);
    EXPECT_EQ(settime, -EPERM);
    EXPECT_GE(gis()->SIS_BigTime, before);  // OS/2's clock went on by itself
    EXPECT_LT(gis()->SIS_BigTime - before, 2u);
  }
}

TEST_F(Clock, FirstZoneOnlySettingShiftsBothClocksOnceAndLeavesOs2s) {
  auto* tz = in_machine_memory<tavro::timezone>();
  auto* got = in_machine_memory<tavro::timeval>();
  *tz = {-120, 0};  // two hours east
  // Puts xtime at the OS/2 second, so both clocks start together and the same shift can be
  // expected of each.
  xtime = {(s32)gis()->SIS_BigTime, 0};
  s32 xtime_before = xtime.tv_sec;
  long first = 1, second = 1;
  s32 after_first = 0, os2_after = 0, xtime_after_first = 0;
  as_task([&] {
    first = sys_settimeofday(nullptr, tz);
    xtime_after_first = xtime.tv_sec;
    sys_gettimeofday(got, nullptr);
    after_first = got->tv_sec;
    os2_after = (s32)qv_InfoSegGDTPtr->SIS_BigTime;
    second = sys_settimeofday(nullptr, tz);
  });
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  // The shift is minutes west times 60: -120 * 60 = -7200 s. wall_to_monotonic takes the opposite,
  // +7200, so the sum of the two, the monotonic time, does not jump.
  EXPECT_EQ(xtime_after_first - xtime_before, -7200);
  EXPECT_EQ(after_first - os2_after, -7200);
  EXPECT_EQ(xtime.tv_sec, xtime_after_first);  // the second call moved nothing
  EXPECT_EQ(sys_tz.tz_minuteswest, -120);
  EXPECT_EQ(wall_to_monotonic.tv_sec, 7200);
}

TEST_F(Clock, ZoneWithATimeIsKeptAndTheTimeRefused) {
  auto* tz = in_machine_memory<tavro::timezone>();
  auto* tv = in_machine_memory<tavro::timeval>();
  *tz = {60, 0};
  *tv = {1, 0};
  xtime = {5000, 0};
  long r = 0;
  as_task([&] { r = sys_settimeofday(tv, tz); });
  EXPECT_EQ(r, -EPERM);
  EXPECT_EQ(sys_tz.tz_minuteswest, 60);
  EXPECT_EQ(xtime.tv_sec, 5000);  // no warp with a time given, and none later
  // The refused call still used up the one-time shift. Were it still due, this zone of 60 minutes
  // west would move xtime from 5000 to 8600.
  as_task([&] { r = sys_settimeofday(nullptr, tz); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(xtime.tv_sec, 5000);
}

TEST_F(Clock, TimeOfDayReportsHundredthsAsMicrosecondsAcrossSecondBoundaries) {
  struct Scan {
    u32 readings, seconds_seen, bad_usec, backwards;
  };
  auto* s = in_machine_memory<Scan>();
  as_task([&] {
    tavro::timeval last = {0, 0};
    u32 start = qv_InfoSegGDTPtr->SIS_BigTime;
    // Polls until the OS/2 second has moved on by three, so at least three distinct seconds are
    // seen. The first reading counts as one, since last starts at zero. The unsigned difference
    // does not depend on the starting value.
    while (qv_InfoSegGDTPtr->SIS_BigTime - start < 3) {
      tavro::timeval now;
      do_gettimeofday(&now);
      if (now.tv_usec < 0 || now.tv_usec >= 1000000) s->bad_usec++;
      if (now.tv_sec < last.tv_sec || (now.tv_sec == last.tv_sec && now.tv_usec < last.tv_usec)) s->backwards++;
      if (now.tv_sec != last.tv_sec) s->seconds_seen++;
      last = now;
      s->readings++;
    }
  });
  EXPECT_GT(s->readings, 0u);
  EXPECT_GE(s->seconds_seen, 3u);
  EXPECT_EQ(s->bad_usec, 0u);
  EXPECT_EQ(s->backwards, 0u);
}

// ---- against OS/2's clock, with the tick ----

struct Reading {
  s64 xtime_ns;
  u32 ms;
  s64 os2_ns;  // the time of day, with the hundredths
};

Reading read_clocks() {
  // Interrupts stay off across all the reads, so no tick can advance xtime between them and the
  // values belong to one moment. Restoring the saved flags, rather than enabling interrupts, keeps
  // the caller's state.
  u32 flags = cpu_save_flags();
  cpu_cli();
  Reading r;
  r.xtime_ns = (s64)xtime.tv_sec * 1000000000 + xtime.tv_nsec;
  r.ms = qv_InfoSegGDTPtr->SIS_MsCount;
  tavro::timeval tv;
  do_gettimeofday(&tv);
  r.os2_ns = (s64)tv.tv_sec * 1000000000 + (s64)tv.tv_usec * 1000;
  cpu_restore_flags(flags);
  return r;
}

struct FirstTick {
  Reading at_init, after;
  volatile u32 done;
};

sim::MachineConfig up_for_ten_minutes() {
  sim::MachineConfig c;
  c.clock_factor = 4.0;
  c.uptime_ms = 10 * 60 * 1000;
  return c;
}

class UpForTenMinutes : public LinuxTasks {
 protected:
  UpForTenMinutes() : LinuxTasks(up_for_ten_minutes(), false) {}
};

TEST_F(UpForTenMinutes, FirstTickMovesTheWallClockByWhatPassedNotByTheUptime) {
  // Static because the task body is a lambda without captures, turned into a function pointer by
  // the unary plus.
  static FirstTick f;
  boot(+[](void*) {
    // No tick may arrive before the first reading and the count of interrupt 0 are both taken. The
    // wait after cpu_sti() then ends at the first tick that follows them.
    cpu_cli();
    init_IRQ();
    softirq_init();
    time_init();
    f.at_init = read_clocks();
    u32 ticks = kstat_this_cpu.irqs[0];
    cpu_sti();
    while (kstat_this_cpu.irqs[0] == ticks) __builtin_ia32_pause();
    f.after = read_clocks();
    f.done = 1;
  }, nullptr, "start");
  ASSERT_TRUE(wait_until([] { return f.done != 0; }));
  EXPECT_GE(f.at_init.ms, 600000u);
  // The first tick adds what passed since time_init, not the ten minutes OS/2 was up before.
  // How long the host kept this task from either reading after the clock moved is the
  // host's: the bound only tells the two apart, a second, far above any real lag.
  s64 moved = f.after.xtime_ns - f.at_init.xtime_ns;
  s64 passed = (s64)(f.after.ms - f.at_init.ms) * 1000000;
  EXPECT_GE(moved, 0);  // nothing when the tick came within time_init's jiffy
  EXPECT_LE(passed, 1000000000ll);
  // Adding the uptime by mistake would move the clock by some 600 s, far beyond this bound.
  EXPECT_LE(std::llabs(moved - passed), 1000000000ll);
  // xtime starts at OS/2's second; nothing of the uptime is added to it.
  EXPECT_LT(std::llabs(f.after.xtime_ns - f.after.os2_ns), 1000000000ll);
}

struct Span {
  Reading start, end;
  volatile u32 phase;  // 1: started, 2: ask for the end, 3: done
};

// Right after a tick, when xtime and the millisecond counter were last brought up together.
Reading read_after_tick() {
  // Waits for the interrupt count to change, not for a given value, so it returns just after the
  // next tick whenever it is called.
  u32 ticks = kstat_this_cpu.irqs[0];
  while (kstat_this_cpu.irqs[0] == ticks) __builtin_ia32_pause();
  return read_clocks();
}

void span_task(void* arg) {
  // The phase is written only after the reading it announces, so the host never looks at half a
  // reading. While waiting for phase 2 the task blocks with a timeout, because the host just
  // stores the value and wakes nobody.
  auto* s = static_cast<Span*>(arg);
  s->start = read_after_tick();
  s->phase = 1;
  while (s->phase != 2) DevHlp_ProcBlockWait(reinterpret_cast<u32>(s), 5, 0);
  s->end = read_after_tick();
  s->phase = 3;
}

class FastClock : public LinuxTasks {
 protected:
  FastClock() : LinuxTasks(60.0, true) {}
};

TEST_F(FastClock, SixtySecondsOfMachineTimeAdvanceTheWallClockSixtySeconds) {
  static Span s;
  boot(span_task, &s, "span");
  ASSERT_TRUE(wait_until([] { return s.phase == 1; }));
  sim::Clock& clock = tm_.machine().clock();
  // The deadline is taken after the start reading, and the end is asked for only once it has
  // passed, so the readings lie at least 60000 ms apart. The loop ends on machine time; the host
  // sleep only spaces the polls.
  uint64_t until = clock.now_ms() + 60000;
  while (clock.now_ms() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.phase = 2;
  ASSERT_TRUE(wait_until([] { return s.phase == 3; }));
  s64 wall = s.end.xtime_ns - s.start.xtime_ns;
  s64 machine = (s64)(s.end.ms - s.start.ms) * 1000000;
  EXPECT_GE(machine, 60000ll * 1000000);
  // The millisecond counter moves in steps of kTickMs and xtime in whole jiffies, so their spans
  // may differ by up to one step of each without any drift.
  EXPECT_LT(std::llabs(wall - machine), (s64)sim::Clock::kTickMs * 1000000 + (s64)kTickNs);
}

class RealTimeClock : public LinuxTasks {
 protected:
  RealTimeClock() : LinuxTasks(1.0, true) {}
};

TEST_F(RealTimeClock, WallClockStaysWithinASecondOfOs2s) {
  static Span s;
  boot(span_task, &s, "span");
  ASSERT_TRUE(wait_until([] { return s.phase == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  s.phase = 2;
  ASSERT_TRUE(wait_until([] { return s.phase == 3; }));
  // A full second is allowed because xtime starts from a whole OS/2 second and lacks the
  // hundredths that os2_ns includes.
  EXPECT_LT(std::llabs(s.start.xtime_ns - s.start.os2_ns), 1000000000ll);
  EXPECT_LT(std::llabs(s.end.xtime_ns - s.end.os2_ns), 1000000000ll);
  EXPECT_GT(s.end.xtime_ns, s.start.xtime_ns);
}

}  // namespace
