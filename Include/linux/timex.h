// The NTP discipline of the wall clock: adjtime slewing, phase and frequency correction and
// leap seconds, and adjtimex's record. All of it is guarded by xtime_lock.
#pragma once
#include "linux/time.h"
#include "linux/types.h"

// The modes, status bits and clock states are macros, as the C library's of the same names and
// values may already be.
#ifndef ADJ_OFFSET
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TICK 0x4000
#define ADJ_OFFSET_SINGLESHOT 0x8001  // adjtime
#endif

#ifndef STA_PLL
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#endif

// adjtimex's result.
#ifndef TIME_OK
#define TIME_OK 0
#define TIME_INS 1    // a leap second is to be inserted
#define TIME_DEL 2    // deleted
#define TIME_OOP 3    // in progress
#define TIME_WAIT 4   // over
#define TIME_ERROR 5  // the clock is not synchronised
#endif

namespace tavro {

constexpr s32 MAXPHASE = 512000;          // µs
constexpr s32 MAXFREQ = 0x2000000;        // scaled by 2^16
constexpr s32 NTP_PHASE_LIMIT = 16384000;  // µs
constexpr s32 MINSEC = 16;
constexpr s32 MAXSEC = 1200;

struct timex {
  u32 modes;
  s32 offset, freq, maxerror, esterror, status, constant, precision, tolerance;
  timeval time;
  s32 tick;
  s32 ppsfreq, jitter, shift, stabil, jitcnt, calcnt, errcnt, stbcnt;
  s32 reserved[12];
} __packed;
static_assert(sizeof(timex) == 128);
static_assert(__builtin_offsetof(timex, time) == 36);
static_assert(__builtin_offsetof(timex, tick) == 44);

extern s32 tickadj;
extern s32 time_state, time_status;
extern s32 time_offset, time_constant, time_tolerance, time_precision;
extern s32 time_maxerror, time_esterror;
extern s32 time_freq, time_adj, time_phase, time_reftime;
extern s32 time_adjust, time_next_adjust;
extern s32 pps_jitter, pps_stabil, pps_valid, pps_shift;
extern s32 pps_freq, pps_offset, pps_calcnt, pps_jitcnt, pps_errcnt, pps_stbcnt;

// Once per wall second, with xtime_lock held for writing.
void second_overflow(void);
// The clock state (0-5) or a negative errno.
int do_adjtimex(timex* txc);

}  // namespace tavro
