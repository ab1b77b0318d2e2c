// Counting semaphores: the fast paths are out-of-line locked operations on `count`; when
// they see contention they hand the semaphore to the slow paths in %eax.
#pragma once
#include "asm/atomic.h"
#include "linux/wait.h"

namespace tavro {

struct semaphore {
  atomic_t count;  // free units; negative while tasks wait
  s32 sleepers;    // slow-path bookkeeping: 0 or 1 outside it
  wait_queue_head_t wait;  // the tasks waiting for a unit, exclusive entries
} __packed;
static_assert(sizeof(semaphore) == 20);
static_assert(__builtin_offsetof(semaphore, count) == 0, "the fast paths address the count at %eax");
static_assert(__builtin_offsetof(semaphore, sleepers) == 4);
static_assert(__builtin_offsetof(semaphore, wait) == 8);

inline void sema_init(semaphore* sem, int val) {
  atomic_set(&sem->count, val);
  sem->sleepers = 0;
  init_waitqueue_head(&sem->wait);
}
inline void init_MUTEX(semaphore* sem) { sema_init(sem, 1); }
inline void init_MUTEX_LOCKED(semaphore* sem) { sema_init(sem, 0); }

#define __SEMAPHORE_INITIALIZER(name, n) {ATOMIC_INIT(n), 0, __WAIT_QUEUE_HEAD_INITIALIZER((name).wait)}
#define DECLARE_MUTEX(name) ::tavro::semaphore name = __SEMAPHORE_INITIALIZER(name, 1)
#define DECLARE_MUTEX_LOCKED(name) ::tavro::semaphore name = __SEMAPHORE_INITIALIZER(name, 0)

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
