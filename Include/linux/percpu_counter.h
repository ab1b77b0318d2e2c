// A counter batched per CPU: each CPU adds to its own delta, which joins the shared count only
// when it reaches the batch size, so that the shared lock is rarely taken.
#pragma once
#include "asm/spinlock.h"
#include "linux/types.h"

namespace tavro {

constexpr s32 FBC_BATCH = 4;

struct percpu_counter {
  spinlock_t lock;  // over count
  s32 count;
  s32* counters;    // __alloc_percpu's handle of the per-CPU deltas
} __packed;
static_assert(sizeof(percpu_counter) == 12);

// 0, or -ENOMEM when the deltas cannot be had.
int percpu_counter_init(percpu_counter* fbc);
void percpu_counter_destroy(percpu_counter* fbc);
// Adds amount to this CPU's delta; a delta of 4 or -4 moves into count.
void percpu_counter_mod(percpu_counter* fbc, long amount);
// The shared count, without the deltas not moved yet.
inline s32 percpu_counter_read(const percpu_counter* fbc) { return fbc->count; }

}  // namespace tavro
