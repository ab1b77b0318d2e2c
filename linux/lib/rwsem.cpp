// The slow paths of the read-write semaphores. A waiter sits on its own stack in the wait list
// in arrival order; a waker grants a writer at the head alone, or every reader from the head
// up to the first writer, and clears each granted waiter's flags before waking it.
#include "asm/rwsem.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/spinlock.h"

namespace tavro {
namespace {

constexpr u32 RWSEM_WAITING_FOR_READ = 1;
constexpr u32 RWSEM_WAITING_FOR_WRITE = 2;

struct rwsem_waiter {
  list_head list;
  task_struct* task;
  volatile u32 flags;  // RWSEM_WAITING_FOR_*, 0 once granted
} __packed;

rwsem_waiter* first_waiter(rw_semaphore* sem) {
  return list_entry(sem->wait_list.next, rwsem_waiter, list);
}

void grant(rwsem_waiter* waiter) {
  task_struct* tsk = waiter->task;  // the waiter's record is gone once it runs
  __atomic_store_n(&waiter->flags, 0u, __ATOMIC_SEQ_CST);
  wake_up_process(tsk);
}

// Grants the readers at the front of the list. `unit_taken`: the caller made itself active
// with one unit that the grant takes over.
void wake_readers(rw_semaphore* sem, bool unit_taken) {
  s32 n = 0;
  for (list_head* pos = sem->wait_list.next; pos != &sem->wait_list; pos = pos->next) {
    if (list_entry(pos, rwsem_waiter, list)->flags & RWSEM_WAITING_FOR_WRITE) break;
    n++;
  }
  // n active units in, n waiting units out.
  s32 delta = n * (RWSEM_ACTIVE_BIAS - RWSEM_WAITING_BIAS);
  if (unit_taken) delta -= RWSEM_ACTIVE_BIAS;
  rwsem_xadd(delta, sem);
  list_head* pos = sem->wait_list.next;
  for (s32 i = 0; i < n; i++) {
    list_head* next = pos->next;
    grant(list_entry(pos, rwsem_waiter, list));
    pos = next;
  }
  sem->wait_list.next = pos;
  pos->prev = &sem->wait_list;
}

// The wake, with wait_lock held and the list not empty: only when the active part of the
// count can go from 0 to 1 does anybody get the lock.
void do_wake(rw_semaphore* sem) {
  for (;;) {
    s32 old = rwsem_xadd(RWSEM_ACTIVE_BIAS, sem);
    if (!(old & RWSEM_ACTIVE_MASK)) break;
    // Somebody is active; give the unit back, and try again if that left the lock free.
    if (rwsem_xadd(-RWSEM_ACTIVE_BIAS, sem) - RWSEM_ACTIVE_BIAS != 0) return;
  }
  rwsem_waiter* waiter = first_waiter(sem);
  if (waiter->flags & RWSEM_WAITING_FOR_WRITE) {
    // The unit taken and the writer's waiting unit make its -0xFFFF.
    list_del(&waiter->list);
    grant(waiter);
    return;
  }
  wake_readers(sem, true);
}

rw_semaphore* down_failed_common(rw_semaphore* sem, rwsem_waiter* waiter, s32 adjustment) {
  task_struct* tsk = current;
  set_task_state(tsk, TASK_UNINTERRUPTIBLE);
  spin_lock(&sem->wait_lock);
  waiter->task = tsk;
  list_add_tail(&waiter->list, &sem->wait_list);
  // The caller's active unit becomes a waiting one.
  s32 count = rwsem_xadd(adjustment, sem) + adjustment;
  if (!(count & RWSEM_ACTIVE_MASK)) do_wake(sem);
  spin_unlock(&sem->wait_lock);
  while (waiter->flags) {
    schedule();
    set_task_state(tsk, TASK_UNINTERRUPTIBLE);
  }
  tsk->state = TASK_RUNNING;
  return sem;
}

}  // namespace
}  // namespace tavro

using namespace tavro;

extern "C" __attribute__((regparm(1))) rw_semaphore* rwsem_down_read_failed(rw_semaphore* sem) {
  rwsem_waiter waiter;
  waiter.flags = RWSEM_WAITING_FOR_READ;
  return down_failed_common(sem, &waiter, RWSEM_WAITING_BIAS - RWSEM_ACTIVE_BIAS);
}
EXPORT_SYMBOL(rwsem_down_read_failed);

extern "C" __attribute__((regparm(1))) rw_semaphore* rwsem_down_write_failed(rw_semaphore* sem) {
  rwsem_waiter waiter;
  waiter.flags = RWSEM_WAITING_FOR_WRITE;
  return down_failed_common(sem, &waiter, -RWSEM_ACTIVE_BIAS);
}
EXPORT_SYMBOL(rwsem_down_write_failed);

extern "C" __attribute__((regparm(1))) rw_semaphore* rwsem_wake(rw_semaphore* sem) {
  spin_lock(&sem->wait_lock);
  if (!list_empty(&sem->wait_list)) do_wake(sem);
  spin_unlock(&sem->wait_lock);
  return sem;
}
EXPORT_SYMBOL(rwsem_wake);

// The downgrading writer already holds its read unit: the readers granted here add only
// their own.
extern "C" __attribute__((regparm(1))) rw_semaphore* rwsem_downgrade_wake(rw_semaphore* sem) {
  spin_lock(&sem->wait_lock);
  if (!list_empty(&sem->wait_list) && !(first_waiter(sem)->flags & RWSEM_WAITING_FOR_WRITE))
    wake_readers(sem, false);
  spin_unlock(&sem->wait_lock);
  return sem;
}
EXPORT_SYMBOL(rwsem_downgrade_wake);
