// Sequence counters: a writer raises the count before and after its change, so a reader that
// sees it odd, or changed across its read, reads again. Writers of a bare counter serialise
// among themselves; a sequence lock adds the spin lock that does it.
#pragma once
#include "asm/spinlock.h"
#include "linux/types.h"

namespace tavro {

struct seqcount_t {
  volatile u32 sequence;
} __packed;
static_assert(sizeof(seqcount_t) == 4);

inline void seqcount_init(seqcount_t* s) { s->sequence = 0; }

inline void write_seqcount_begin(seqcount_t* s) {
  s->sequence = s->sequence + 1;
  asm volatile("" ::: "memory");
}

inline void write_seqcount_end(seqcount_t* s) {
  asm volatile("" ::: "memory");
  s->sequence = s->sequence + 1;
}

inline u32 read_seqcount_begin(const seqcount_t* s) {
  u32 v = s->sequence;
  asm volatile("" ::: "memory");
  return v;
}

// Non-zero when the read that began with `start` must be made again.
inline int read_seqcount_retry(const seqcount_t* s, u32 start) {
  asm volatile("" ::: "memory");
  return (start & 1) | (s->sequence ^ start);
}

// A sequence word followed by the writers' spin lock. Writers that share it with interrupt
// code (xtime_lock) take it with interrupts disabled.
struct seqlock_t {
  volatile u32 sequence;
  spinlock_t lock;
} __packed;
static_assert(sizeof(seqlock_t) == 8);

#define SEQLOCK_UNLOCKED {0, SPIN_LOCK_UNLOCKED}

inline void write_seqlock(seqlock_t* sl) {
  _raw_spin_lock(&sl->lock);
  sl->sequence = sl->sequence + 1;
  asm volatile("" ::: "memory");
}

inline void write_sequnlock(seqlock_t* sl) {
  asm volatile("" ::: "memory");
  sl->sequence = sl->sequence + 1;
  _raw_spin_unlock(&sl->lock);
}

inline u32 read_seqbegin(const seqlock_t* sl) {
  u32 v = sl->sequence;
  asm volatile("" ::: "memory");
  return v;
}

// Non-zero when the read that began with `start` must be made again.
inline int read_seqretry(const seqlock_t* sl, u32 start) {
  asm volatile("" ::: "memory");
  return (start & 1) | (sl->sequence ^ start);
}

}  // namespace tavro
