// The host's one blocking wait on an event id: OS/2's ProcBlock until Linux tasks exist for
// OS/2 threads, the sleeper's own Linux wait queue from then on; and the moving of sleepers
// from the first kind to the second.
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/time.h"
#include "os2/devhlp.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace tavro {

LIST_HEAD(qv_wait_list);
spinlock_t qv_wait_list_lock = SPIN_LOCK_UNLOCKED;

namespace {

constexpr u32 kReschedPollMs = 100;

list_head* const kPoison1 = reinterpret_cast<list_head*>(0x100100);
list_head* const kPoison2 = reinterpret_cast<list_head*>(0x200200);

// Without memory for its task the thread goes on waiting the OS/2 way; the next move of
// sleepers tries again.
void go_linux(qv_waitid* w) {
  QV_enter_current();
  if (current_thread_info()->task) w->flags |= QV_WAIT_LINUX;
}

}  // namespace

u32 QV_WaitOn(u32 id, s32 timeout, u32 blckflags) {
  if (__atomic_load_n(&qv_linux_dead, __ATOMIC_SEQ_CST)) QV_park_dead_thread();
  const bool linux_at_entry = qv_current_available != 0;
  qv_waitid w;
  w.id = id;
  w.timeout = timeout;
  w.blckflags = blckflags;
  w.flags = 0;
  init_waitqueue_head(&w.wq);
  if (linux_at_entry) go_linux(&w);

  // Interrupts stay off from the test of the woken mark to the block, so that a QV_RunOn
  // after the registration is either seen in the mark or finds the sleeper blocked.
  u32 irq;
  spin_lock_irqsave(&qv_wait_list_lock, irq);
  list_add(&w.list, &qv_wait_list);
  spin_unlock_irqrestore(&qv_wait_list_lock, irq);

  u32 result = 0;
  do {
    u32 saved = cpu_save_flags();
    cpu_cli();
    _raw_spin_lock(&qv_wait_list_lock);
    bool woken = w.flags & QV_WAIT_WOKEN;
    w.flags &= ~(QV_WAIT_AGAIN | QV_WAIT_WOKEN);
    _raw_spin_unlock(&qv_wait_list_lock);
    if (woken) {
      cpu_restore_flags(saved);
      result = 0;
      break;
    }
    if (w.flags & QV_WAIT_LINUX) {
      current->state = TASK_INTERRUPTIBLE;
      if (timeout >= 0) {
        result = sleep_on_timeout(&w.wq, (long)msecs_to_jiffies((u32)timeout)) == 0 ? 1 : 0;
      } else {
        sleep_on(&w.wq);
        result = 0;
      }
      cpu_restore_flags(saved);
    } else {
      result = DevHlp_ProcBlockWait(id, timeout < 0 ? 0xFFFFFFFFu : (u32)timeout, blckflags & 0xFF);
      cpu_restore_flags(saved);
      if (!linux_at_entry && qv_current_available) go_linux(&w);
    }
  } while (w.flags & QV_WAIT_AGAIN);

  spin_lock_irqsave(&qv_wait_list_lock, irq);
  list_del(&w.list);
  w.list.next = kPoison1;
  w.list.prev = kPoison2;
  spin_unlock_irqrestore(&qv_wait_list_lock, irq);
  return result;
}

u32 QV_RunOn(u32 id) {
  u32 result = 0, irq;
  spin_lock_irqsave(&qv_wait_list_lock, irq);
  list_head* pos;
  list_for_each(pos, &qv_wait_list) {
    qv_waitid* w = list_entry(pos, qv_waitid, list);
    if (w->id != id) continue;
    w->flags |= QV_WAIT_WOKEN;
    if (w->flags & QV_WAIT_LINUX)
      __wake_up(&w->wq, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 0);
    else
      result = DevHlp_ProcRunWake(id);
  }
  spin_unlock_irqrestore(&qv_wait_list_lock, irq);
  return result;
}

void QV_ReschedWaitOn(void) {
  while (qv_current_available) {
    u32 moved = 0, irq;
    spin_lock_irqsave(&qv_wait_list_lock, irq);
    list_head* pos;
    list_for_each(pos, &qv_wait_list) {
      qv_waitid* w = list_entry(pos, qv_waitid, list);
      if (w->flags & QV_WAIT_LINUX) continue;
      // Not a wake-up of the sleeper's event: it waits again, the Linux way.
      w->flags |= QV_WAIT_AGAIN;
      DevHlp_ProcRunWake(w->id);
      moved++;
    }
    spin_unlock_irqrestore(&qv_wait_list_lock, irq);
    if (!moved) return;
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout((long)msecs_to_jiffies(kReschedPollMs));
    current->state = TASK_RUNNING;
  }
}

}  // namespace tavro
