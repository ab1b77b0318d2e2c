// Work queues: deferred work run in process context by kernel threads of the queue's own, so
// that a work function may sleep. The shared queue `events` (thread events/0) serves
// schedule_work, and is also where kthread_create makes its threads.
#pragma once
#include "linux/list.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/timer.h"
#include "linux/wait.h"
#include "linux/work_struct.h"

namespace tavro {

struct cpu_workqueue_struct;
struct workqueue_struct;


// One CPU's part of a queue, served by that CPU's thread.
struct cpu_workqueue_struct {
  spinlock_t lock;          // taken with interrupts disabled: items are queued from interrupts
  s32 remove_sequence;      // items finished
  s32 insert_sequence;      // items queued
  list_head worklist;
  wait_queue_head_t more_work;  // the worker waits here
  wait_queue_head_t work_done;  // flushers wait here
  workqueue_struct* wq;
  task_struct* thread;
  s32 run_depth;            // nesting of the run loop
} __packed;
static_assert(sizeof(cpu_workqueue_struct) == 56);

struct workqueue_struct {
  cpu_workqueue_struct cpu_wq[NR_CPUS];
  const char* name;  // the caller's text, not copied: it must outlive the queue
  // On `workqueues` for a multi-threaded queue; pointing to itself for a single-threaded one.
  list_head list;
} __packed;
static_assert(sizeof(workqueue_struct) == 68);

// The multi-threaded queues, under workqueue_lock.
extern list_head workqueues;
extern spinlock_t workqueue_lock;

// The item's timer starts idle (no base) and initialised (lock free, the timer magic).
#define __WORK_INITIALIZER(n, f, d)                                                      \
  {0, LIST_HEAD_INIT((n).entry), (f), (d), nullptr,                                      \
   {{nullptr, nullptr}, 0, SPIN_LOCK_UNLOCKED, ::tavro::TIMER_MAGIC, nullptr, 0, nullptr}}
#define DECLARE_WORK(n, f, d) ::tavro::work_struct n = __WORK_INITIALIZER(n, f, d)

inline void PREPARE_WORK(work_struct* work, void (*func)(void*), void* data) {
  work->func = func;
  work->data = data;
}
inline void INIT_WORK(work_struct* work, void (*func)(void*), void* data) {
  work->pending = 0;
  INIT_LIST_HEAD(&work->entry);
  PREPARE_WORK(work, func, data);
  work->wq_data = nullptr;
  init_timer(&work->timer);
}

// A queue whose threads are named name/<cpu>, or name alone when single-threaded; NULL when
// memory or a thread cannot be had. A name over 10 characters is refused.
workqueue_struct* __create_workqueue(const char* name, int singlethread);
inline workqueue_struct* create_workqueue(const char* name) { return __create_workqueue(name, 0); }
inline workqueue_struct* create_singlethread_workqueue(const char* name) {
  return __create_workqueue(name, 1);
}
// Runs what is queued, stops the threads and frees the queue.
void destroy_workqueue(workqueue_struct* wq);

// 1 when queued, 0 when the item was pending already (it then runs once). Callable from
// interrupt context.
int queue_work(workqueue_struct* wq, work_struct* work);
// The same after `delay` jiffies.
int queue_delayed_work(workqueue_struct* wq, work_struct* work, unsigned long delay);
// Returns once every item queued before the call has run; on the queue's own thread it runs
// them itself.
void flush_workqueue(workqueue_struct* wq);

// The same on the shared `events` queue.
int schedule_work(work_struct* work);
int schedule_delayed_work(work_struct* work, unsigned long delay);
void flush_scheduled_work(void);

// 1 once `events` exists.
int keventd_up(void);
// 1 on this CPU's `events` thread.
int current_is_keventd(void);
// Creates `events`; a start-up step.
void init_workqueues(void);

}  // namespace tavro
