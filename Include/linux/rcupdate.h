// Read-copy-update: callbacks deferred until every CPU has passed a quiescent state. The
// scheduler counts a quiescent state at every switch, the tick one in user mode or on the idle
// task; the per-CPU work is a tasklet, so callbacks run in softirq context on the host's
// service thread and must not sleep.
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
static_assert(sizeof(rcu_head) == 16);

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
static_assert(sizeof(rcu_data) == 28);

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

inline void rcu_qsctr_inc(int cpu) {
  rcu_data& r = per_cpu(rcu_data, cpu);
  r.qsctr = (s32)((u32)r.qsctr + 1);
}

// The per-tick entry, called by scheduler_tick when rcu_pending: counts a quiescent state for
// a tick in user mode or on the idle task outside softirqs, and schedules the tasklet.
void rcu_check_callbacks(int cpu, int user);

// Queues func(arg) to run after a grace period; callable with interrupts disabled.
void call_rcu(rcu_head* head, void (*func)(void* arg), void* arg);
// Returns after a full grace period; sleeps.
void synchronize_kernel(void);
// Sets up this CPU's records and the CPU notifier; a start-up step.
void rcu_init(void);
// The CPU notifier: CPU_UP_PREPARE sets up that CPU's records. NOTIFY_OK.
int rcu_cpu_notify(struct notifier_block* self, unsigned long action, void* hcpu);

}  // namespace tavro
