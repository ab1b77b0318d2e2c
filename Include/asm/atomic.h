// Atomic counters. Every read-modify-write is one out-of-line call whose body is a single
// locked instruction, so a counter stays exact against interrupt-time code.
#pragma once
#include "linux/types.h"

namespace tavro {

struct atomic_t {
  volatile s32 counter;
} __packed;
static_assert(sizeof(atomic_t) == 4);

#define ATOMIC_INIT(i) { (i) }

inline s32 atomic_read(const atomic_t* v) { return v->counter; }
inline void atomic_set(atomic_t* v, s32 i) { v->counter = i; }

// The amount comes first, then the counter.
void atomic_add(int i, atomic_t* v);
void atomic_sub(int i, atomic_t* v);
int atomic_sub_and_test(int i, atomic_t* v);  // 1 when the result is 0
void atomic_inc(atomic_t* v);
void atomic_dec(atomic_t* v);
int atomic_dec_and_test(atomic_t* v);         // 1 when the result is 0
int atomic_inc_and_test(atomic_t* v);         // 1 when the result is 0
int atomic_add_negative(int i, atomic_t* v);  // 1 when the result is negative

struct spinlock_t;
// Decrements; when the count reaches 0 answers 1 with the lock held, else 0 without it.
int atomic_dec_and_lock(atomic_t* atomic, spinlock_t* lock);

}  // namespace tavro
