// The per-process interval timers: ITIMER_REAL on the task's real_timer, ITIMER_VIRTUAL and
// ITIMER_PROF counted down by the tick in charged jiffies (every tick is user time here, so
// the two count alike).
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/jiffies.h"
#include "linux/posix-timers.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/syscalls.h"
#include "linux/time.h"
#include "linux/timer.h"

namespace tavro {

namespace {

constexpr u32 kMaxArm = 0x7FFFFFFF;

// Ticks of a time value, rounded up, clamped as timespec_to_jiffies is.
u32 timeval_to_jiffies(const timeval* value) {
  u64 sec = (u32)value->tv_sec;
  u64 usec = (u32)value->tv_usec;
  if (value->tv_sec >= QV_MAX_SEC_IN_JIFFIES) {
    sec = QV_MAX_SEC_IN_JIFFIES;
    usec = 0;
  }
  return (u32)((sec * 0x9AFF8051ull + ((usec * 0x51437C81ull + 0x3FFFFFFFFFFull) >> 19)) >> 23);
}

void jiffies_to_timeval(u32 j, timeval* value) {
  timespec ts;
  jiffies_to_timespec(j, &ts);
  value->tv_sec = ts.tv_sec;
  value->tv_usec = ts.tv_nsec / 1000;
}

// A negative second or an out-of-range fraction would convert to nonsense.
bool valid(const timeval* v) { return v->tv_sec >= 0 && v->tv_usec >= 0 && v->tv_usec < USEC_PER_SEC; }

}  // namespace

int do_getitimer(int which, itimerval* value) {
  task_struct* me = current;
  u32 interval, val;
  switch (which) {
    case ITIMER_REAL:
      interval = me->it_real_incr;
      val = 0;
      if (timer_pending(&me->real_timer)) {
        // Without the jiffy running now, which arming adds: what is left at the least.
        val = me->real_timer.expires - qv_jiffies_now() - 1;
        if ((s32)val <= 0) val = 1;  // due: reported as one jiffy
      }
      break;
    case ITIMER_VIRTUAL:
      val = me->it_virt_value;
      interval = me->it_virt_incr;
      break;
    case ITIMER_PROF:
      val = me->it_prof_value;
      interval = me->it_prof_incr;
      break;
    default:
      return -EINVAL;
  }
  jiffies_to_timeval(val, &value->it_value);
  jiffies_to_timeval(interval, &value->it_interval);
  return 0;
}

void it_real_fn(u32 data) {
  auto* p = reinterpret_cast<task_struct*>(data);
  send_group_sig_info(SIGALRM, SEND_SIG_PRIV, p);
  u32 incr = p->it_real_incr;
  if (!incr) return;
  // The next period counts from the last expiry, not from the callback's lateness.
  u32 next = p->real_timer.expires + incr;
  while (time_before_eq(next, jiffies)) next += incr;
  mod_timer(&p->real_timer, next);
}

int do_setitimer(int which, itimerval* value, itimerval* ovalue) {
  if (!valid(&value->it_value) || !valid(&value->it_interval)) return -EINVAL;
  u32 i = timeval_to_jiffies(&value->it_interval);
  u32 j = timeval_to_jiffies(&value->it_value);
  if (ovalue) {
    int k = do_getitimer(which, ovalue);
    if (k < 0) return k;
  }
  task_struct* me = current;
  switch (which) {
    case ITIMER_REAL:
      del_timer_sync(&me->real_timer);
      me->it_real_value = j;
      me->it_real_incr = i;
      if (!j) break;
      me->real_timer.function = it_real_fn;
      me->real_timer.data = reinterpret_cast<u32>(me);
      // One more for the jiffy running now, part of which has passed: the first expiry never
      // comes before the whole value has.
      mod_timer(&me->real_timer, qv_jiffies_now() + (j >= kMaxArm ? kMaxArm : j + 1));
      break;
    case ITIMER_VIRTUAL:
      // The partial tick running now does not count.
      me->it_virt_value = j ? j + 1 : 0;
      me->it_virt_incr = i;
      break;
    case ITIMER_PROF:
      me->it_prof_value = j ? j + 1 : 0;
      me->it_prof_incr = i;
      break;
    default:
      return -EINVAL;
  }
  return 0;
}

long sys_getitimer(int which, itimerval* value) {
  if (!value) return -EFAULT;
  itimerval get;
  int error = do_getitimer(which, &get);
  if (!error && copy_to_user(value, &get, sizeof get)) error = -EFAULT;
  return error;
}

long sys_setitimer(int which, itimerval* value, itimerval* ovalue) {
  itimerval set = {}, get;
  if (value && copy_from_user(&set, value, sizeof set)) return -EFAULT;
  int error = do_setitimer(which, &set, ovalue ? &get : nullptr);
  if (error || !ovalue) return error;
  return copy_to_user(ovalue, &get, sizeof get) ? -EFAULT : 0;
}

}  // namespace tavro
