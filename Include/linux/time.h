// Time values, the wall clock, and the conversions between times and ticks. Every conversion
// uses HZ 310: a tick is 3,225,847 ns.
#pragma once
#include "asm/param.h"
#include "linux/seqlock.h"
#include "linux/types.h"

namespace tavro {

struct timespec {
  s32 tv_sec;
  s32 tv_nsec;
} __packed;
static_assert(sizeof(timespec) == 8);

struct timeval {
  s32 tv_sec;
  s32 tv_usec;
} __packed;
static_assert(sizeof(timeval) == 8);

struct timezone {
  s32 tz_minuteswest;
  s32 tz_dsttime;
} __packed;
static_assert(sizeof(timezone) == 8);

constexpr s32 NSEC_PER_SEC = 1000000000;
constexpr s32 USEC_PER_SEC = 1000000;

constexpr unsigned long MAX_JIFFY_OFFSET = (~0UL >> 1) - 1;

// Both round up, so that a wait is never shorter than asked.
inline unsigned long msecs_to_jiffies(unsigned long m) {
  if (m > (MAX_JIFFY_OFFSET / HZ) * 1000) return MAX_JIFFY_OFFSET;
  return (u32)(((u64)m * HZ + 999) / 1000);
}

inline unsigned long jiffies_to_msecs(unsigned long j) {
  return (u32)(((u64)j * 1000 + HZ - 1) / HZ);
}

// Ticks of a time, rounded up: one second is 310, one nanosecond 1. Times beyond about 80 days
// are clamped, so that the result stays a positive tick count.
constexpr s32 QV_MAX_SEC_IN_JIFFIES = 6927453;
inline unsigned long timespec_to_jiffies(const timespec* value) {
  u64 sec = (u32)value->tv_sec;
  u64 nsec = (u64)(u32)value->tv_nsec + 3225846;
  if (value->tv_sec >= QV_MAX_SEC_IN_JIFFIES) {
    sec = QV_MAX_SEC_IN_JIFFIES;
    nsec = 0;
  }
  return (u32)((sec * 0x9AFF8051ull + ((nsec * 0x5336C520ull) >> 29)) >> 23);
}

inline void jiffies_to_timespec(unsigned long jiffies, timespec* value) {
  u64 ns = (u64)jiffies * 3225847;
  u64 sec = ns / NSEC_PER_SEC;
  value->tv_sec = (s32)sec;
  value->tv_nsec = (s32)(ns - sec * NSEC_PER_SEC);
}

// ---- the wall clock ----

// Set from OS/2 by time_init and advanced by the tick only; guarded by xtime_lock (writers
// with interrupts off, readers retry).
extern timespec xtime;
extern timespec wall_to_monotonic;
extern seqlock_t xtime_lock;
extern timezone sys_tz;
extern u32 tick_usec;  // tick length for adjtimex, in microseconds (USER_HZ 100)
extern u32 tick_nsec;  // nanoseconds added to xtime per jiffy

// Seconds added to OS/2's clock by every reader of the time of day: the zone warp of the first
// zone-only settimeofday, which moved xtime by as much.
extern s32 qv_tz_warp;

// The time of day from OS/2 (plus the warp).
void do_gettimeofday(timeval* tv);
// OS/2 offers no service to set its clock: -EPERM.
int do_settimeofday(timespec* tv);
// Either may be null; 0 or -EPERM.
int do_sys_settimeofday(timespec* tv, timezone* tz);
timespec current_kernel_time(void);
// Advances xtime by `ticks` jiffies, one tick at a time; with xtime_lock held for writing.
void update_wall_time(unsigned long ticks);
// The wall clock jumped: wake the sleepers on absolute clock times.
void clock_was_set(void);

}  // namespace tavro
