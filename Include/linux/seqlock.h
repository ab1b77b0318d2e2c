// Sequence counters: a writer raises the count before and after its change, so a reader that
// sees it odd, or changed across its read, reads again. Writers serialise among themselves.
#pragma once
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

}  // namespace tavro
