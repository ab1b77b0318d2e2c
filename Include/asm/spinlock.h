// Spin locks and read-write spin locks. Only the acquiring side is out of line; the releases
// of a read-write lock are single locked instructions expanded here. None of these touches
// the interrupt flag: code that meets interrupt-time code on a lock disables interrupts
// itself (linux/spinlock.h).
#pragma once
#include "linux/types.h"

namespace tavro {

// Only the lowest byte takes part: positive (1) is free, zero or negative is held.
struct spinlock_t {
  volatile u32 lock;
} __packed;
static_assert(sizeof(spinlock_t) == 4);

#define SPIN_LOCK_UNLOCKED ::tavro::spinlock_t{1}
inline void spin_lock_init(spinlock_t* l) { l->lock = 1; }
inline bool spin_is_locked(const spinlock_t* l) {
  return *reinterpret_cast<const volatile s8*>(&l->lock) <= 0;
}

// Free at the bias; each reader takes 1 off, a writer the whole bias (0 while it holds).
constexpr u32 RW_LOCK_BIAS = 0x01000000;

struct rwlock_t {
  volatile u32 lock;
} __packed;
static_assert(sizeof(rwlock_t) == 4);

#define RW_LOCK_UNLOCKED ::tavro::rwlock_t{::tavro::RW_LOCK_BIAS}
inline void rwlock_init(rwlock_t* rw) { rw->lock = RW_LOCK_BIAS; }

void _raw_spin_lock(spinlock_t* lock);
void _raw_spin_unlock(spinlock_t* lock);
int _raw_spin_trylock(spinlock_t* lock);  // 1 when taken
void _raw_read_lock(rwlock_t* rw);
void _raw_write_lock(rwlock_t* rw);
int _raw_write_trylock(rwlock_t* rw);     // 1 when taken

inline void _raw_read_unlock(rwlock_t* rw) {
  asm volatile("lock; incl %0" : "+m"(rw->lock) : : "memory", "cc");
}

inline void _raw_write_unlock(rwlock_t* rw) {
  asm volatile("lock; addl %1, %0" : "+m"(rw->lock) : "i"(RW_LOCK_BIAS) : "memory", "cc");
}

}  // namespace tavro

// Entered from the read-write fast paths with the lock word's address in %eax; they keep
// every register of the caller but the flags.
extern "C" void __read_lock_failed(void);
extern "C" void __write_lock_failed(void);
