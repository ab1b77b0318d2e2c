// Counting semaphores: the fast paths are out-of-line locked operations on `count`; when
// they see contention they hand the semaphore to the slow paths in %eax.
#pragma once
#include "asm/atomic.h"
#include "asm/spinlock.h"

namespace tavro {

// The wait-queue head {lock, task_list} of the semaphore's waiters. Until the wait queues
// exist the list is two bare links; it keeps the place and size of the real head.
struct __semaphore_wait {
  spinlock_t lock;
  struct {
    void* next;
    void* prev;
  } __packed task_list;
} __packed;
static_assert(sizeof(__semaphore_wait) == 12);

struct semaphore {
  atomic_t count;  // free units; negative while tasks wait
  s32 sleepers;    // slow-path bookkeeping: 0 or 1 outside it
  __semaphore_wait wait;
} __packed;
static_assert(sizeof(semaphore) == 20);
static_assert(__builtin_offsetof(semaphore, count) == 0, "the fast paths address the count at %eax");
static_assert(__builtin_offsetof(semaphore, sleepers) == 4);
static_assert(__builtin_offsetof(semaphore, wait) == 8);

inline void sema_init(semaphore* sem, int val) {
  atomic_set(&sem->count, val);
  sem->sleepers = 0;
  spin_lock_init(&sem->wait.lock);
  sem->wait.task_list.next = sem->wait.task_list.prev = &sem->wait.task_list;
}

void down(semaphore* sem);
int down_interruptible(semaphore* sem);  // 0, or -EINTR
int down_trylock(semaphore* sem);        // 0 when taken, 1 when not
void up(semaphore* sem);

}  // namespace tavro

extern "C" {
// The slow paths proper: plain calls with the semaphore as the argument.
void __down(tavro::semaphore* sem);
int __down_interruptible(tavro::semaphore* sem);
int __down_trylock(tavro::semaphore* sem);
void __up(tavro::semaphore* sem);

// Their entries from the fast paths: the semaphore in %eax, every other register kept (the
// flags excepted); the interruptible and trylock entries answer in %eax.
void __down_failed(void);
void __down_failed_interruptible(void);
void __down_failed_trylock(void);
void __up_wakeup(void);
}
