// The scheduler's own records: the runqueue with its two priority arrays, and the queue
// operations the policy calls share with the scheduler core.
#pragma once
#include "linux/completion.h"
#include "linux/sched.h"
#include "linux/smp.h"

namespace tavro {

// One FIFO list of tasks per priority; bit k of the bitmap is set while queue k is not empty,
// and bit 140 always, so that a search of an empty array stops there.
struct prio_array {
  s32 nr_active;
  u32 bitmap[5];
  list_head queue[MAX_PRIO];
} __packed;
static_assert(sizeof(prio_array) == 1144);

struct runqueue {
  spinlock_t lock;  // taken with interrupts disabled
  u64 nr_switches;
  u32 nr_running;
  u32 expired_timestamp;  // jiffies when the first task of this cycle expired; 0 none
  u32 nr_uninterruptible;
  u32 timestamp_last_tick;
  task_struct* curr;
  task_struct* idle;
  mm_struct* prev_mm;  // the borrowed address space the next task to resume must drop
  prio_array* active;
  prio_array* expired;
  prio_array arrays[2];
  s32 best_expired_prio;
  u32 prev_cpu_load[NR_CPUS];
  task_struct* migration_thread;
  list_head migration_queue;
  atomic_t nr_iowait;
} __packed;
static_assert(__builtin_offsetof(runqueue, arrays) % 4 == 0);
static_assert(__builtin_offsetof(runqueue, nr_iowait) % 4 == 0);

struct migration_req_t {
  list_head list;
  task_struct* task;
  completion done;
} __packed;

extern runqueue runqueues[NR_CPUS];

inline runqueue* cpu_rq(u32 cpu) { return &runqueues[cpu]; }
inline runqueue* this_rq(void) { return cpu_rq(smp_processor_id()); }
inline runqueue* task_rq(const task_struct* p) { return cpu_rq(task_cpu(p)); }
inline bool task_running(const runqueue* rq, const task_struct* p) { return rq->curr == p; }

// The runqueue of the task, locked with the interrupt flag saved in *flags.
runqueue* task_rq_lock(task_struct* p, u32* flags);
void task_rq_unlock(runqueue* rq, u32* flags);

void enqueue_task(task_struct* p, prio_array* array);
void dequeue_task(task_struct* p, prio_array* array);
void deactivate_task(task_struct* p, runqueue* rq);
// Plain activation: onto the active array.
void __activate_task(task_struct* p, runqueue* rq);
void resched_task(task_struct* p);
// Drops the reference of the borrowed address space a switch left in rq->prev_mm, where a
// thread comes back from a block of the scheduler or the idle loop.
void finish_prev_mm(runqueue* rq);
int task_timeslice(const task_struct* p);
// Whether p should run before the runqueue's current task.
inline bool TASK_PREEMPTS_CURR(const task_struct* p, const runqueue* rq) {
  return p->prio < rq->curr->prio;
}
// Whether the caller may act on p without CAP_SYS_NICE: same effective or real user.
bool qv_same_user(const task_struct* p);

// Where the scheduler's consistency failures name their source.
constexpr const char* kSchedModule = "ok_sched";

}  // namespace tavro
