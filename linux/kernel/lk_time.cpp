// The wall clock and its NTP discipline, and the time-of-day system calls. xtime is set from
// OS/2 once, by time_init, and then advanced only by the tick: tick_nsec per jiffy, with the
// adjtime slew and the phase and frequency corrections. OS/2 owns the time of day and offers no
// way to set it, so the calls that set a time answer -EPERM.
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/kernel.h"
#include "linux/syscalls.h"
#include "linux/time.h"
#include "linux/timex.h"
#include "linux/module.h"
#include "os2/cpu.h"

namespace tavro {

// Keeps wall time in xtime and serves it to readers. update_wall_time adds one tick at a time:
// base length, adjtime slew, then whole nanoseconds from time_phase. When a second fills,
// second_overflow handles leap seconds and works out time_adj, the correction the following ticks
// apply. do_adjtimex changes the same variables under xtime_lock, while current_kernel_time copies
// xtime without blocking writers. update_wall_time takes no lock itself, so its caller must hold
// xtime_lock for writing.
timespec xtime;
EXPORT_SYMBOL(xtime);
timespec wall_to_monotonic;
seqlock_t xtime_lock = SEQLOCK_UNLOCKED;
EXPORT_SYMBOL(xtime_lock);
timezone sys_tz;
EXPORT_SYMBOL(sys_tz);
s32 qv_tz_warp;
u32 tick_usec = 10000;
u32 tick_nsec = 3225847;
s32 tickadj = 1;

s32 time_state = TIME_OK;
// While STA_UNSYNC is set, do_adjtimex reports TIME_ERROR. Clearing the bit alone does not last:
// time_maxerror starts at its limit, so the next second_overflow sets it again unless ADJ_MAXERROR
// has lowered the error.
s32 time_status = STA_UNSYNC;
s32 time_offset;
s32 time_constant = 2;
s32 time_tolerance = MAXFREQ;
s32 time_precision = 1;
s32 time_maxerror = NTP_PHASE_LIMIT;
s32 time_esterror = NTP_PHASE_LIMIT;
s32 time_freq = 9175;
// time_adj is the correction per tick in 1/4096 ns; time_phase carries the fraction not yet put
// into xtime.
s32 time_adj, time_phase, time_reftime;
// Microseconds still to slew, and a replacement that the next tick puts in their place.
s32 time_adjust, time_next_adjust;
s32 pps_jitter = 800, pps_stabil = MAXFREQ, pps_valid = 120, pps_shift = 2;
s32 pps_freq, pps_offset, pps_calcnt, pps_jitcnt, pps_errcnt, pps_stbcnt;

namespace {

int firsttime = 1;

// Status bits adjtimex keeps from the old status.
constexpr s32 kStatusReadOnly = STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR | STA_CLOCKERR;
constexpr s32 SHIFT_UPDATE = 12;  // time_offset is scaled by 2^12
constexpr s32 FINENSEC = 1 << 12;  // time_phase units per nanosecond
constexpr s32 kMaxPhaseStep = 0x7D00000;
constexpr s32 kSecondsPerDay = 86400;
constexpr s32 kMaxErrorPerSecond = MAXFREQ >> 16;

// The magnitude shifted, the sign kept.
s32 shift_signed(s32 v, int n) { return v < 0 ? -(-v >> n) : v >> n; }

// Interrupts go off before the lock is taken; an interrupt handler on this CPU that wanted the
// lock would otherwise spin on its own holder. The flags are saved first, so that the caller's
// interrupt state can be put back.
void write_seqlock_irqsave(u32* flags) {
  *flags = cpu_save_flags();
  cpu_cli();
  write_seqlock(&xtime_lock);
}

void write_sequnlock_irqrestore(u32 flags) {
  write_sequnlock(&xtime_lock);
  cpu_restore_flags(flags);
}

void update_wall_time_one_tick(void) {
  s32 step = 0;
  if (time_adjust) {
    // At most tickadj microseconds go into a tick. With tickadj 1 and time_adjust -5, five ticks
    // are each shortened by 1000 ns.
    step = time_adjust > tickadj ? tickadj : time_adjust < -tickadj ? -tickadj : time_adjust;
    time_adjust -= step;
  }
  s32 delta = (s32)tick_nsec + step * 1000;
  time_phase += time_adj;
  // Only whole nanoseconds move into delta and the rest waits: a time_phase of 9000 gives 2 ns and
  // leaves 808.
  if (time_phase <= -FINENSEC) {
    s32 l = -time_phase >> 12;
    time_phase += l << 12;
    delta -= l;
  } else if (time_phase >= FINENSEC) {
    s32 l = time_phase >> 12;
    time_phase -= l << 12;
    delta += l;
  }
  xtime.tv_nsec += delta;
  // Taken up after this tick's step, so the new slew starts with the next tick and replaces what
  // was left of the old one.
  if (time_next_adjust) {
    time_adjust = time_next_adjust;
    time_next_adjust = 0;
  }
}

// The zone's first setting moves the clock by it (OS/2 keeps local time): xtime here, and
// every later reading of OS/2's clock through qv_tz_warp.
void warp_clock(void) {
  u32 flags;
  write_seqlock_irqsave(&flags);
  // A zone 300 minutes west adds 18000 seconds to xtime. wall_to_monotonic drops by the same
  // amount, so the sum of the two, the monotonic time, does not jump.
  s32 shift = sys_tz.tz_minuteswest * 60;
  wall_to_monotonic.tv_sec -= shift;
  xtime.tv_sec += shift;
  qv_tz_warp += shift;
  write_sequnlock_irqrestore(flags);
  clock_was_set();
}

}  // namespace

// A tick step adds about 3.2 ms, so tv_nsec is normalised after each: a long gap between
// ticks (the first one after start-up among them) cannot push it past a second or overflow it,
// and each second passed gets its second_overflow.
void update_wall_time(unsigned long ticks) {
  for (; ticks; ticks--) {
    update_wall_time_one_tick();
    if (xtime.tv_nsec >= NSEC_PER_SEC) {
      xtime.tv_nsec -= NSEC_PER_SEC;
      xtime.tv_sec++;
      second_overflow();
    }
  }
}

void second_overflow(void) {
  time_maxerror += kMaxErrorPerSecond;
  if (time_maxerror > NTP_PHASE_LIMIT) {
    time_maxerror = NTP_PHASE_LIMIT;
    time_status |= STA_UNSYNC;
  }

  // One transition per second. A leap requested during the day's last second is only armed at that
  // midnight, and the step waits for the next one.
  switch (time_state) {
    case TIME_OK:
      if (time_status & STA_INS)
        time_state = TIME_INS;
      else if (time_status & STA_DEL)
        time_state = TIME_DEL;
      break;
    case TIME_INS:
      // Midnight has just been reached; stepping back repeats the last second of the day.
      // wall_to_monotonic moves the other way to keep monotonic time steady.
      if (xtime.tv_sec % kSecondsPerDay == 0) {
        xtime.tv_sec--;
        wall_to_monotonic.tv_sec++;
        time_state = TIME_OOP;
        clock_was_set();
        printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
      }
      break;
    case TIME_DEL:
      if ((xtime.tv_sec + 1) % kSecondsPerDay == 0) {
        xtime.tv_sec++;
        wall_to_monotonic.tv_sec--;
        time_state = TIME_WAIT;
        clock_was_set();
        printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
      }
      break;
    case TIME_OOP:
      time_state = TIME_WAIT;
      break;
    case TIME_WAIT:
      // The request bits must be cleared before another leap can be armed, so one request cannot
      // act twice.
      if (!(time_status & (STA_INS | STA_DEL))) time_state = TIME_OK;
      break;
  }

  s32 l = time_offset < 0 ? -time_offset : time_offset;
  // Outside STA_FLL a fraction of the remaining offset is used per second, so the correction
  // decays: with time_constant 2 it is 1/256, and 4096000 yields 16000. The cap below keeps l << 2
  // within 32 bits.
  if (!(time_status & STA_FLL)) l >>= 6 + time_constant;
  if (l > kMaxPhaseStep) l = kMaxPhaseStep;
  if (time_offset < 0) {
    time_offset += l;
    time_adj = -(l << 2);
  } else {
    time_offset -= l;
    time_adj = l << 2;
  }

  pps_valid++;
  // Tested for equality, so the reset happens as the count reaches 120 and not in the seconds
  // after.
  if (pps_valid == 120) {
    pps_jitter = 800;
    pps_stabil = MAXFREQ;
    time_status &= ~(STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR);
  }

  // Must follow the phase step, which assigns time_adj afresh. The starting time_freq of 9175 adds
  // 2293.
  time_adj += shift_signed(time_freq + pps_freq, 2);
}

timespec current_kernel_time(void) {
  timespec now;
  u32 seq;
  // Retried if a writer was active, so seconds and nanoseconds belong to the same update.
  do {
    seq = read_seqbegin(&xtime_lock);
    now = xtime;
  } while (read_seqretry(&xtime_lock, seq));
  return now;
}
EXPORT_SYMBOL(current_kernel_time);

int do_sys_settimeofday(timespec* tv, timezone* tz) {
  if (!capable(CAP_SYS_TIME)) return -EPERM;
  if (tz) {
    // The zone is stored before the time is tried, so it stays even if do_settimeofday fails.
    sys_tz = *tz;
    if (firsttime) {
      // Used up by the first zone setting even when a time comes with it; then no later call warps
      // the clock.
      firsttime = 0;
      if (!tv) warp_clock();
    }
  }
  if (tv) return do_settimeofday(tv);
  return 0;
}

int do_adjtimex(timex* txc) {
  // With modes zero the call only reads, and needs no capability.
  if (txc->modes && !capable(CAP_SYS_TIME)) return -EPERM;
  u32 modes = txc->modes;
  if ((modes & ADJ_OFFSET_SINGLESHOT) == ADJ_OFFSET_SINGLESHOT && modes != ADJ_OFFSET_SINGLESHOT)
    return -EINVAL;
  if (modes != ADJ_OFFSET_SINGLESHOT && (modes & ADJ_OFFSET) &&
      (txc->offset <= -MAXPHASE || txc->offset >= MAXPHASE))
    return -EINVAL;
  if ((modes & ADJ_TICK) && (txc->tick < 9000 || txc->tick > 11000)) return -EINVAL;

  u32 flags;
  write_seqlock_irqsave(&flags);
  int result = time_state;
  // Saved before the modes are applied: a single-shot call returns the slew that was outstanding,
  // a queued one first.
  s32 save_adjust = time_next_adjust ? time_next_adjust : time_adjust;

  // Each mode in turn; a value out of range ends the list there.
  do {
    if (!modes) break;
    // Modes applied before a bad value is met stay applied.
    if (modes & ADJ_STATUS) time_status = (txc->status & ~kStatusReadOnly) | (time_status & kStatusReadOnly);
    if (modes & ADJ_FREQUENCY) {
      if (txc->freq > MAXFREQ || txc->freq < -MAXFREQ) {
        result = -EINVAL;
        break;
      }
      // Stored without pps_freq, which is added back when the frequency is reported.
      time_freq = txc->freq - pps_freq;
    }
    if (modes & ADJ_MAXERROR) {
      if (txc->maxerror < 0 || txc->maxerror >= NTP_PHASE_LIMIT) {
        result = -EINVAL;
        break;
      }
      time_maxerror = txc->maxerror;
    }
    if (modes & ADJ_ESTERROR) {
      if (txc->esterror < 0 || txc->esterror >= NTP_PHASE_LIMIT) {
        result = -EINVAL;
        break;
      }
      time_esterror = txc->esterror;
    }
    if (modes & ADJ_TIMECONST) {
      if (txc->constant < 0) {
        result = -EINVAL;
        break;
      }
      time_constant = txc->constant;
    }
    if (modes & ADJ_OFFSET) {
      if (modes == ADJ_OFFSET_SINGLESHOT) {
        time_next_adjust = txc->offset;
        // A zero offset cancels the running slew at once, since a zero time_next_adjust is never
        // picked up.
        if (!txc->offset) time_adjust = 0;
      } else if (time_status & (STA_PLL | STA_PPSTIME)) {
        s32 value = (time_status & (STA_PPSTIME | STA_PPSSIGNAL)) == (STA_PPSTIME | STA_PPSSIGNAL)
                        ? pps_offset
                        : txc->offset;
        if (value > MAXPHASE) value = MAXPHASE;
        if (value < -MAXPHASE) value = -MAXPHASE;
        time_offset = value << SHIFT_UPDATE;
        // Makes m zero below, so the phase-locked branch leaves time_freq alone.
        if ((time_status & STA_FREQHOLD) || time_reftime == 0) time_reftime = xtime.tv_sec;
        s32 m = xtime.tv_sec - time_reftime;
        time_reftime = xtime.tv_sec;
        // Frequency-locked mode divides by the interval, so short ones, zero included, are refused
        // first. Phase-locked mode multiplies, so long ones are refused: 1000 us over 64 s with
        // time_constant 2 adds 64000 >> 4, or 4000.
        if (time_status & STA_FLL) {
          if (m < MINSEC)
            result = TIME_ERROR;
          else
            time_freq += shift_signed((time_offset / m) << (16 - SHIFT_UPDATE), 2);
        } else {
          if (m >= MAXSEC)
            result = TIME_ERROR;
          else
            time_freq += shift_signed(value * m, 2 * time_constant);
        }
        if (time_freq > time_tolerance) time_freq = time_tolerance;
        if (time_freq < -time_tolerance) time_freq = -time_tolerance;
      }
    }
    if (modes & ADJ_TICK) {
      // 79359 is 256 times the tick rate the microsecond count stands for.
      u32 us = (u32)txc->tick * 100000;
      tick_usec = (u32)txc->tick;
      // Quotient and remainder are scaled apart because us << 8 would overflow 32 bits. Tick 10000
      // gives 12600 and 76600, so 3225600 + 247 = 3225847, the starting tick_nsec.
      tick_nsec = ((us / 79359) << 8) + (((us % 79359) << 8) + 39679) / 79359;
    }
  } while (false);

  if ((time_status & (STA_UNSYNC | STA_CLOCKERR)) ||
      ((time_status & (STA_PPSFREQ | STA_PPSTIME)) && !(time_status & STA_PPSSIGNAL)) ||
      ((time_status & (STA_PPSTIME | STA_PPSJITTER)) == (STA_PPSTIME | STA_PPSJITTER)) ||
      ((time_status & STA_PPSFREQ) && (time_status & (STA_PPSWANDER | STA_PPSERROR))))
    result = TIME_ERROR;

  txc->offset = modes == ADJ_OFFSET_SINGLESHOT ? save_adjust : shift_signed(time_offset, SHIFT_UPDATE);
  txc->freq = time_freq + pps_freq;
  txc->maxerror = time_maxerror;
  txc->esterror = time_esterror;
  txc->status = time_status;
  txc->constant = time_constant;
  txc->precision = time_precision;
  txc->tolerance = time_tolerance;
  txc->tick = (s32)tick_usec;
  txc->ppsfreq = pps_freq;
  txc->jitter = pps_jitter >> 2;
  txc->shift = pps_shift;
  txc->stabil = pps_stabil;
  txc->jitcnt = pps_jitcnt;
  txc->calcnt = pps_calcnt;
  txc->errcnt = pps_errcnt;
  txc->stbcnt = pps_stbcnt;
  write_sequnlock_irqrestore(flags);
  // Read after the lock is released: a seqlock reader inside the write section would retry for
  // ever.
  do_gettimeofday(&txc->time);
  return result;
}

// ---- system calls ----

// The store follows the check with nothing between that could block, so the range checked is
// the range written.
long sys_time(int* tloc) {
  timeval now;
  do_gettimeofday(&now);
  int seconds = now.tv_sec;
  if (tloc) {
    if (!QV_access_ok(VERIFY_WRITE, tloc, sizeof *tloc)) return -EFAULT;
    *tloc = seconds;
  }
  return seconds;
}

long sys_stime(time_t* tptr) {
  if (!capable(CAP_SYS_TIME)) return -EPERM;
  s32 value;
  if (get_user(value, reinterpret_cast<s32*>(tptr))) return -EFAULT;
  timespec tv = {value, 0};
  return do_settimeofday(&tv);
}

long sys_gettimeofday(struct timeval* tv, struct timezone* tz) {
  if (tv) {
    timeval now;
    do_gettimeofday(&now);
    if (copy_to_user(tv, &now, sizeof now)) return -EFAULT;
  }
  if (tz && copy_to_user(tz, &sys_tz, sizeof sys_tz)) return -EFAULT;
  return 0;
}

long sys_settimeofday(struct timeval* tv, struct timezone* tz) {
  timespec new_ts;
  timezone new_tz;
  if (tv) {
    timeval user_tv;
    // Both structures are copied in before anything is set, so a fault on either leaves clock and
    // zone unchanged.
    if (copy_from_user(&user_tv, tv, sizeof user_tv)) return -EFAULT;
    new_ts.tv_sec = user_tv.tv_sec;
    new_ts.tv_nsec = user_tv.tv_usec * 1000;
  }
  if (tz && copy_from_user(&new_tz, tz, sizeof new_tz)) return -EFAULT;
  return do_sys_settimeofday(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

long sys_adjtimex(struct timex* txc_p) {
  timex txc;
  if (copy_from_user(&txc, txc_p, sizeof txc)) return -EFAULT;
  int ret = do_adjtimex(&txc);
  // The values are copied back even when do_adjtimex fails, and a fault here hides its result
  // though the changes stand.
  return copy_to_user(txc_p, &txc, sizeof txc) ? -EFAULT : ret;
}

}  // namespace tavro
