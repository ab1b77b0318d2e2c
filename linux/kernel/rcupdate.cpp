// Read-copy-update. A callback waits on nxtlist until the tasklet hands it to curlist with the
// number of the batch after the one in progress; it runs once curbatch has passed that number.
// A batch ends when every CPU of its mask has passed a quiescent state since the tasklet
// sampled its counter. With one CPU a callback therefore needs two ended batches.
#include "linux/cpu.h"
#include "linux/rcupdate.h"

#include "linux/completion.h"
#include "linux/interrupt.h"
#include "linux/module.h"
#include "linux/smp.h"
#include "linux/string.h"
#include "os2/cpu.h"
#include "linux/hardirq.h"
#include "linux/notifier.h"
#include "linux/sched.h"

namespace tavro {

struct rcu_ctrlblk rcu_ctrlblk = {SPIN_LOCK_UNLOCKED, 1, 1, 0};
DEFINE_PER_CPU(rcu_data, rcu_data, 0, 0, 0, LIST_HEAD_INIT(per_cpu__rcu_data.nxtlist),
               LIST_HEAD_INIT(per_cpu__rcu_data.curlist));

namespace {

void rcu_process_callbacks(u32);

// Batch numbers wrap: they are counted in unsigned arithmetic and compared by difference.
inline s32 batch_next(s32 batch) { return (s32)((u32)batch + 1); }

// Not sampled yet.
constexpr s32 kQsctrInvalid = 0;

// Set up as rcu_online_cpu leaves it, so that a tick before rcu_init schedules a sound tasklet.
tasklet_struct rcu_tasklet[NR_CPUS] = {{nullptr, 0, ATOMIC_INIT(0), rcu_process_callbacks, 0}};
// CPUs left out of new batches: none in this system.
u32 rcu_idle_cpu_mask;

// rcu_ctrlblk.mutex is held.
void rcu_start_batch(s32 newbatch) {
  if (rcu_batch_before(rcu_ctrlblk.maxbatch, newbatch)) rcu_ctrlblk.maxbatch = newbatch;
  if (rcu_batch_before(rcu_ctrlblk.maxbatch, rcu_ctrlblk.curbatch) || rcu_ctrlblk.rcu_cpu_mask)
    return;
  rcu_ctrlblk.rcu_cpu_mask = (u32)cpu_online_map & ~rcu_idle_cpu_mask;
}

void rcu_check_quiescent_state(void) {
  int cpu = smp_processor_id();
  rcu_data* r = &per_cpu(rcu_data, cpu);
  if (!cpu_isset((u32)cpu, rcu_ctrlblk.rcu_cpu_mask)) return;
  if (r->last_qsctr == kQsctrInvalid) {
    r->last_qsctr = r->qsctr;
    return;
  }
  if (r->qsctr == r->last_qsctr) return;

  spin_lock(&rcu_ctrlblk.mutex);
  if (cpu_isset((u32)cpu, rcu_ctrlblk.rcu_cpu_mask)) {
    rcu_ctrlblk.rcu_cpu_mask &= ~(1u << cpu);
    r->last_qsctr = kQsctrInvalid;
    if (!rcu_ctrlblk.rcu_cpu_mask) {
      rcu_ctrlblk.curbatch = batch_next(rcu_ctrlblk.curbatch);
      rcu_start_batch(rcu_ctrlblk.maxbatch);
    }
  }
  spin_unlock(&rcu_ctrlblk.mutex);
}

void rcu_do_batch(list_head* list) {
  while (!list_empty(list)) {
    list_head* entry = list->next;
    list_del(entry);
    rcu_head* head = list_entry(entry, rcu_head, list);
    head->func(head->arg);
  }
}

// The tasklet body. The finished list is taken before the quiescent check, so a batch that
// ends in this run lets its callbacks run only in the next one.
void rcu_process_callbacks(u32) {
  int cpu = smp_processor_id();
  rcu_data* r = &per_cpu(rcu_data, cpu);
  LIST_HEAD(done);
  if (!list_empty(&r->curlist) && rcu_batch_after(rcu_ctrlblk.curbatch, r->batch)) {
    list_splice(&r->curlist, &done);
    INIT_LIST_HEAD(&r->curlist);
  }

  cpu_cli();
  if (!list_empty(&r->nxtlist) && list_empty(&r->curlist)) {
    list_splice(&r->nxtlist, &r->curlist);
    INIT_LIST_HEAD(&r->nxtlist);
    cpu_sti();
    spin_lock(&rcu_ctrlblk.mutex);
    r->batch = batch_next(rcu_ctrlblk.curbatch);
    rcu_start_batch(r->batch);
    spin_unlock(&rcu_ctrlblk.mutex);
  } else {
    cpu_sti();
  }

  rcu_check_quiescent_state();
  rcu_do_batch(&done);
}

void rcu_online_cpu(int cpu) {
  rcu_data* r = &per_cpu(rcu_data, cpu);
  memset(r, 0, sizeof *r);
  tasklet_init(&rcu_tasklet[cpu], rcu_process_callbacks, 0);
  INIT_LIST_HEAD(&r->nxtlist);
  INIT_LIST_HEAD(&r->curlist);
}

notifier_block rcu_nb = {rcu_cpu_notify, nullptr, 0};

void wakeme_after_rcu(void* arg) { complete(static_cast<completion*>(arg)); }

}  // namespace

void call_rcu(rcu_head* head, void (*func)(void*), void* arg) {
  head->func = func;
  head->arg = arg;
  u32 flags = cpu_save_flags();
  cpu_cli();
  list_add_tail(&head->list, &per_cpu(rcu_data, smp_processor_id()).nxtlist);
  cpu_restore_flags(flags);
}
EXPORT_SYMBOL(call_rcu);

void rcu_check_callbacks(int cpu, int user) {
  if (user || (idle_cpu(cpu) && !softirq_count() && hardirq_count() <= HARDIRQ_OFFSET))
    rcu_qsctr_inc(cpu);
  tasklet_schedule(&rcu_tasklet[cpu]);
}

int rcu_cpu_notify(notifier_block*, unsigned long action, void* hcpu) {
  if (action == CPU_UP_PREPARE) rcu_online_cpu((int)reinterpret_cast<uintptr_t>(hcpu));
  return NOTIFY_OK;
}

void rcu_init(void) {
  rcu_cpu_notify(&rcu_nb, CPU_UP_PREPARE, reinterpret_cast<void*>((uintptr_t)smp_processor_id()));
  register_cpu_notifier(&rcu_nb);
}

void synchronize_kernel(void) {
  rcu_head rcu;
  completion done;
  init_completion(&done);
  call_rcu(&rcu, wakeme_after_rcu, &done);
  wait_for_completion(&done);
}
EXPORT_SYMBOL(synchronize_kernel);

}  // namespace tavro
