// The slow paths of the counting semaphores, entered from the fast paths (through the
// register entries) when the count showed contention. A waiter queues an exclusive entry and
// sleeps in the scheduler; `sleepers` carries the units the sleepers took off the count.
#include "asm/errno.h"
#include "asm/semaphore.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/wait.h"

namespace tavro {
namespace {

constexpr unsigned int kAnySleeper = TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE;

// Waits for a unit in `state`; -EINTR when interruptible and a signal is pending.
int down_common(semaphore* sem, int state) {
  task_struct* tsk = current;
  DECLARE_WAITQUEUE(wait, tsk);
  wait.flags = WQ_FLAG_EXCLUSIVE;
  int result = 0;
  u32 flags;
  tsk->state = state;
  spin_lock_irqsave(&sem->wait.lock, flags);
  __add_wait_queue_tail(&sem->wait, &wait);
  sem->sleepers++;
  for (;;) {
    int sleepers = sem->sleepers;
    if (state == TASK_INTERRUPTIBLE && signal_pending(tsk)) {
      // What this task and the other sleepers took off goes back.
      result = -EINTR;
      sem->sleepers = 0;
      atomic_add(sleepers, &sem->count);
      break;
    }
    if (!atomic_add_negative(sleepers - 1, &sem->count)) {
      sem->sleepers = 0;
      break;
    }
    sem->sleepers = 1;
    spin_unlock_irqrestore(&sem->wait.lock, flags);
    schedule();
    spin_lock_irqsave(&sem->wait.lock, flags);
    tsk->state = state;
  }
  __remove_wait_queue(&sem->wait, &wait);
  // The next waiter looks at the count again.
  __wake_up_locked(&sem->wait, kAnySleeper);
  spin_unlock_irqrestore(&sem->wait.lock, flags);
  tsk->state = TASK_RUNNING;
  return result;
}

}  // namespace
}  // namespace tavro

using namespace tavro;

extern "C" void __down(semaphore* sem) { down_common(sem, TASK_UNINTERRUPTIBLE); }

extern "C" int __down_interruptible(semaphore* sem) { return down_common(sem, TASK_INTERRUPTIBLE); }

// Gives back this attempt's unit and any left over by sleepers; a waiter that can now have a
// unit is woken to take it.
extern "C" int __down_trylock(semaphore* sem) {
  u32 flags;
  spin_lock_irqsave(&sem->wait.lock, flags);
  int sleepers = sem->sleepers + 1;
  sem->sleepers = 0;
  if (!atomic_add_negative(sleepers, &sem->count)) __wake_up_locked(&sem->wait, kAnySleeper);
  spin_unlock_irqrestore(&sem->wait.lock, flags);
  return 1;
}

extern "C" void __up(semaphore* sem) { __wake_up(&sem->wait, kAnySleeper, 1); }
