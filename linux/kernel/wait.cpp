// Wait queues and completions: the kernel's sleeping primitives over the scheduler. A woken
// task's OS/2 thread is made ready by try_to_wake_up itself, so a wake-up from interrupt code
// resumes the sleeper directly.
#include "linux/completion.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/wait.h"

namespace tavro {

namespace {

// Keeps the next entry before each call, so that an entry may unlink itself. Exclusive
// entries count down nr_exclusive; 0 wakes every entry.
void __wake_up_common(wait_queue_head_t* q, unsigned int mode, int nr_exclusive, int sync) {
  list_head* pos = q->task_list.next;
  while (pos != &q->task_list) {
    list_head* next = pos->next;
    wait_queue_t* curr = list_entry(pos, wait_queue_t, task_list);
    // Read before the call: once func has woken the sleeper, the entry, which may lie on that
    // task's stack, can be gone.
    u32 flags = curr->flags;
    // Only an exclusive entry that func really woke counts. With nr_exclusive 1 the walk stops
    // after the first such entry; with 0 the count goes to -1 and below, so it never stops early.
    if (curr->func(curr, mode, sync) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive) break;
    pos = next;
  }
}

bool linked(const wait_queue_t* wait) {
  // An unqueued entry points to itself both ways. Both links are tested because finish_wait asks
  // without the lock: a waker half-way through INIT_LIST_HEAD must still look linked, or the
  // sleeper could drop the entry while it is being written.
  return wait->task_list.next != &wait->task_list || wait->task_list.prev != &wait->task_list;
}

// A null left means sleep without limit; otherwise it receives what schedule_timeout returns. The
// condition is not tested here, so a wake-up sent before the entry is queued does not end this
// sleep.
void sleep_on_common(wait_queue_head_t* q, int state, long timeout, long* left) {
  wait_queue_t wait;
  init_waitqueue_entry(&wait, current);
  current->state = state;
  u32 flags;
  spin_lock_irqsave(&q->lock, flags);
  __add_wait_queue(q, &wait);
  // Interrupts stay off into schedule, which enables them: no wake-up slips in before it.
  spin_unlock(&q->lock);
  if (left)
    *left = schedule_timeout(timeout);
  else
    schedule();
  // Plain irq locking, because flags still holds the caller's interrupt state from before the
  // sleep; the final unlock restores it.
  spin_lock_irq(&q->lock);
  __remove_wait_queue(q, &wait);
  spin_unlock_irqrestore(&q->lock, flags);
}

}  // namespace

void __wake_up(wait_queue_head_t* q, unsigned int mode, int nr_exclusive) {
  u32 flags;
  spin_lock_irqsave(&q->lock, flags);
  __wake_up_common(q, mode, nr_exclusive, 0);
  spin_unlock_irqrestore(&q->lock, flags);
}
EXPORT_SYMBOL(__wake_up);

// For callers that already hold q->lock; taking it again here would deadlock. At most one
// exclusive entry is woken.
void __wake_up_locked(wait_queue_head_t* q, unsigned int mode) { __wake_up_common(q, mode, 1, 0); }

void __wake_up_sync(wait_queue_head_t* q, unsigned int mode, int nr_exclusive) {
  if (!q) return;
  u32 flags;
  spin_lock_irqsave(&q->lock, flags);
  // The sync hint reaches the wake functions only when the number of exclusive wake-ups is
  // limited.
  __wake_up_common(q, mode, nr_exclusive, nr_exclusive ? 1 : 0);
  spin_unlock_irqrestore(&q->lock, flags);
}
EXPORT_SYMBOL(__wake_up_sync);

int autoremove_wake_function(wait_queue_t* wait, unsigned int mode, int sync) {
  int woke = default_wake_function(wait, mode, sync);
  // A task that was not woken, for instance because its state is not in mode, stays queued for a
  // later wake-up.
  if (woke) {
    list_del(&wait->task_list);
    // Pointing the entry at itself lets finish_wait skip the lock and lets prepare_to_wait queue
    // it again.
    INIT_LIST_HEAD(&wait->task_list);
  }
  return woke;
}
EXPORT_SYMBOL(autoremove_wake_function);

void add_wait_queue(wait_queue_head_t* q, wait_queue_t* wait) {
  u32 flags;
  // Shared entries go to the head and exclusive ones to the tail, so a walk reaches the shared
  // ones before the exclusive count can stop it.
  wait->flags &= ~WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&q->lock, flags);
  __add_wait_queue(q, wait);
  spin_unlock_irqrestore(&q->lock, flags);
}
EXPORT_SYMBOL(add_wait_queue);

void add_wait_queue_exclusive(wait_queue_head_t* q, wait_queue_t* wait) {
  u32 flags;
  wait->flags |= WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&q->lock, flags);
  __add_wait_queue_tail(q, wait);
  spin_unlock_irqrestore(&q->lock, flags);
}
EXPORT_SYMBOL(add_wait_queue_exclusive);

void remove_wait_queue(wait_queue_head_t* q, wait_queue_t* wait) {
  u32 flags;
  // The entry must still be on q. For one that its wake function may have unlinked, finish_wait is
  // the call to use.
  spin_lock_irqsave(&q->lock, flags);
  __remove_wait_queue(q, wait);
  spin_unlock_irqrestore(&q->lock, flags);
}
EXPORT_SYMBOL(remove_wait_queue);

// The state is set after the entry is queued, so that a wake-up between here and schedule
// puts the task back to running instead of being lost.
void prepare_to_wait(wait_queue_head_t* q, wait_queue_t* wait, int state) {
  u32 flags;
  wait->flags &= ~WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&q->lock, flags);
  // Callers loop over this call, and an entry that no wake-up removed is still queued; adding it
  // twice would corrupt the list.
  if (list_empty(&wait->task_list)) __add_wait_queue(q, wait);
  set_current_state(state);
  spin_unlock_irqrestore(&q->lock, flags);
}
EXPORT_SYMBOL(prepare_to_wait);

void prepare_to_wait_exclusive(wait_queue_head_t* q, wait_queue_t* wait, int state) {
  u32 flags;
  wait->flags |= WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&q->lock, flags);
  if (list_empty(&wait->task_list)) __add_wait_queue_tail(q, wait);
  set_current_state(state);
  spin_unlock_irqrestore(&q->lock, flags);
}
EXPORT_SYMBOL(prepare_to_wait_exclusive);

// An entry an auto-removing wake-up already unlinked needs no lock.
void finish_wait(wait_queue_head_t* q, wait_queue_t* wait) {
  __set_current_state(TASK_RUNNING);
  if (!linked(wait)) return;
  u32 flags;
  // Still linked, so neighbouring entries change too, and a waker may be walking the list.
  spin_lock_irqsave(&q->lock, flags);
  list_del(&wait->task_list);
  INIT_LIST_HEAD(&wait->task_list);
  spin_unlock_irqrestore(&q->lock, flags);
}
EXPORT_SYMBOL(finish_wait);

void complete(completion* x) {
  u32 flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  // done counts completions not yet consumed. It is raised under the lock before the wake-up, so a
  // completion that comes before its waiter is kept.
  x->done++;
  __wake_up_common(&x->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 1, 0);
  spin_unlock_irqrestore(&x->wait.lock, flags);
}
EXPORT_SYMBOL(complete);

void complete_all(completion* x) {
  u32 flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  // Large enough that present and later waiters each take one off without running out: from 0,
  // 2147483647 waits pass. The 0 below wakes all sleepers.
  x->done += 0x7FFFFFFF;
  __wake_up_common(&x->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 0, 0);
  spin_unlock_irqrestore(&x->wait.lock, flags);
}
EXPORT_SYMBOL(complete_all);

void wait_for_completion(completion* x) {
  // Interrupts are enabled on return whatever they were before, so call this only with them on,
  // where sleeping is allowed.
  spin_lock_irq(&x->wait.lock);
  if (!x->done) {
    DECLARE_WAITQUEUE(wait, current);
    // Exclusive, so that one complete wakes one waiter, in order of arrival.
    wait.flags |= WQ_FLAG_EXCLUSIVE;
    __add_wait_queue_tail(&x->wait, &wait);
    do {
      // Set while the lock is held: a complete that runs between the unlock and schedule makes the
      // task running again, and schedule does not strand it.
      __set_current_state(TASK_UNINTERRUPTIBLE);
      spin_unlock_irq(&x->wait.lock);
      schedule();
      spin_lock_irq(&x->wait.lock);
    } while (!x->done);
    __remove_wait_queue(&x->wait, &wait);
  }
  // Consumes one completion, whether it was already there or was slept for.
  x->done--;
  spin_unlock_irq(&x->wait.lock);
}
EXPORT_SYMBOL(wait_for_completion);

void sleep_on(wait_queue_head_t* q) { sleep_on_common(q, TASK_UNINTERRUPTIBLE, 0, nullptr); }
EXPORT_SYMBOL(sleep_on);

void interruptible_sleep_on(wait_queue_head_t* q) {
  sleep_on_common(q, TASK_INTERRUPTIBLE, 0, nullptr);
}
EXPORT_SYMBOL(interruptible_sleep_on);

long sleep_on_timeout(wait_queue_head_t* q, long timeout) {
  long left = 0;
  // left comes back as the ticks that remained, 0 when the whole timeout passed.
  sleep_on_common(q, TASK_UNINTERRUPTIBLE, timeout, &left);
  return left;
}
EXPORT_SYMBOL(sleep_on_timeout);

long interruptible_sleep_on_timeout(wait_queue_head_t* q, long timeout) {
  long left = 0;
  sleep_on_common(q, TASK_INTERRUPTIBLE, timeout, &left);
  return left;
}
EXPORT_SYMBOL(interruptible_sleep_on_timeout);

}  // namespace tavro
