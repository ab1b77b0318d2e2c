// Read-copy-update: callbacks deferred until every CPU has passed a quiescent state. The
// scheduler counts a quiescent state at every switch and asks for the per-CPU work from the
// tick.
#pragma once
#include "linux/list.h"
#include "linux/percpu.h"
#include "linux/spinlock.h"

namespace tavro {

struct rcu_head {
  list_head list;
  void (*func)(void* arg);
  void* arg;
} __packed;

struct rcu_ctrlblk {
  spinlock_t mutex;
  s32 curbatch;      // the batch in progress
  s32 maxbatch;      // the highest batch requested
  u32 rcu_cpu_mask;  // CPUs that still have to pass a quiescent state for curbatch
} __packed;

struct rcu_data {
  s32 qsctr;       // quiescent states passed
  s32 last_qsctr;  // qsctr when the CPU was asked for one; 0: not sampled yet
  s32 batch;       // the batch the callbacks of curlist wait for
  list_head nxtlist;
  list_head curlist;
} __packed;

extern struct rcu_ctrlblk rcu_ctrlblk;
DECLARE_PER_CPU(rcu_data, rcu_data);

// a is before b, modulo 2^32.
inline bool rcu_batch_before(s32 a, s32 b) { return (s32)((u32)a - (u32)b) < 0; }
inline bool rcu_batch_after(s32 a, s32 b) { return (s32)((u32)a - (u32)b) > 0; }

// Whether the CPU has read-copy-update work to do at this tick.
inline int rcu_pending(int cpu) {
  rcu_data* r = &per_cpu(rcu_data, cpu);
  if (!list_empty(&r->curlist) && rcu_batch_before(r->batch, rcu_ctrlblk.curbatch)) return 1;
  if (list_empty(&r->curlist) && !list_empty(&r->nxtlist)) return 1;
  return (rcu_ctrlblk.rcu_cpu_mask >> cpu) & 1;
}

inline void rcu_qsctr_inc(int cpu) { per_cpu(rcu_data, cpu).qsctr++; }

// The per-tick entry, called by scheduler_tick when rcu_pending.
void rcu_check_callbacks(int cpu, int user);

// Waits until every CPU has passed a quiescent state.
void synchronize_kernel(void);

}  // namespace tavro
