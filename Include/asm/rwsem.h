// Read-write semaphores. The count packs the active holders in its low 16 bits (readers, or
// 1 for a writer) and -0x10000 for every waiting task and for a writer that holds it: free is
// 0, one writer -0xFFFF. The fast paths are expanded inline in every caller, each one locked
// instruction on the count; only contention reaches the slow paths, which queue the task and
// let it sleep in the scheduler.
#pragma once
#include "asm/spinlock.h"
#include "linux/list.h"

namespace tavro {

constexpr s32 RWSEM_UNLOCKED_VALUE = 0;
constexpr s32 RWSEM_ACTIVE_BIAS = 1;
constexpr s32 RWSEM_ACTIVE_MASK = 0x0000FFFF;
constexpr s32 RWSEM_WAITING_BIAS = -0x10000;
constexpr s32 RWSEM_ACTIVE_READ_BIAS = RWSEM_ACTIVE_BIAS;
constexpr s32 RWSEM_ACTIVE_WRITE_BIAS = RWSEM_WAITING_BIAS + RWSEM_ACTIVE_BIAS;

struct rw_semaphore {
  volatile s32 count;
  spinlock_t wait_lock;  // taken without disabling interrupts: never used at interrupt time
  list_head wait_list;   // rwsem_waiter records, in arrival order
} __packed;
static_assert(sizeof(rw_semaphore) == 16);
static_assert(__builtin_offsetof(rw_semaphore, count) == 0);

#define __RWSEM_INITIALIZER(name) {0, SPIN_LOCK_UNLOCKED, LIST_HEAD_INIT((name).wait_list)}
#define DECLARE_RWSEM(name) ::tavro::rw_semaphore name = __RWSEM_INITIALIZER(name)

inline void init_rwsem(rw_semaphore* sem) {
  sem->count = RWSEM_UNLOCKED_VALUE;
  spin_lock_init(&sem->wait_lock);
  INIT_LIST_HEAD(&sem->wait_list);
}

}  // namespace tavro

// The slow paths: the semaphore in %eax, answered in %eax.
extern "C" {
__attribute__((regparm(1))) tavro::rw_semaphore* rwsem_down_read_failed(tavro::rw_semaphore* sem);
__attribute__((regparm(1))) tavro::rw_semaphore* rwsem_down_write_failed(tavro::rw_semaphore* sem);
__attribute__((regparm(1))) tavro::rw_semaphore* rwsem_wake(tavro::rw_semaphore* sem);
__attribute__((regparm(1))) tavro::rw_semaphore* rwsem_downgrade_wake(tavro::rw_semaphore* sem);
}

namespace tavro {

// The old value of the count, after a locked add of delta.
inline s32 rwsem_xadd(s32 delta, rw_semaphore* sem) {
  asm volatile("lock; xaddl %0, %1" : "+r"(delta), "+m"(sem->count) : : "memory", "cc");
  return delta;
}

inline void down_read(rw_semaphore* sem) {
  bool negative;
  asm volatile("lock; incl %0" : "+m"(sem->count), "=@ccs"(negative) : : "memory");
  if (negative) rwsem_down_read_failed(sem);
}

inline void down_write(rw_semaphore* sem) {
  if (rwsem_xadd(RWSEM_ACTIVE_WRITE_BIAS, sem) != 0) rwsem_down_write_failed(sem);
}

// The last active holder leaving while tasks wait wakes them.
inline void up_read(rw_semaphore* sem) {
  s32 now = rwsem_xadd(-RWSEM_ACTIVE_READ_BIAS, sem) - RWSEM_ACTIVE_READ_BIAS;
  if (now < 0 && (now & RWSEM_ACTIVE_MASK) == 0) rwsem_wake(sem);
}

inline void up_write(rw_semaphore* sem) {
  s32 now = rwsem_xadd(-RWSEM_ACTIVE_WRITE_BIAS, sem) - RWSEM_ACTIVE_WRITE_BIAS;
  if (now != 0 && (now & RWSEM_ACTIVE_MASK) == 0) rwsem_wake(sem);
}

// The writer keeps the lock as one reader; readers queued at the front join it.
inline void downgrade_write(rw_semaphore* sem) {
  bool negative;
  asm volatile("lock; addl %2, %0"
               : "+m"(sem->count), "=@ccs"(negative)
               : "i"(-RWSEM_WAITING_BIAS)
               : "memory");
  if (negative) rwsem_downgrade_wake(sem);
}

// Takes it for reading only when nobody holds it for writing and nobody waits: 1 when taken,
// 0 (nothing changed) otherwise. It never sleeps.
inline int down_read_trylock(rw_semaphore* sem) {
  s32 old = sem->count;
  while (old >= 0) {
    s32 seen;
    asm volatile("lock; cmpxchgl %2, %1"
                 : "=a"(seen), "+m"(sem->count)
                 : "r"(old + RWSEM_ACTIVE_READ_BIAS), "0"(old)
                 : "memory", "cc");
    if (seen == old) return 1;
    old = seen;
  }
  return 0;
}

}  // namespace tavro
