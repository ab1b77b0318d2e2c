// Wait queues: a head with a list of entries, each naming a sleeping task and the function
// that wakes it. Sleepers queue an entry, set a sleep state and call schedule; wakers walk
// the list under the head's lock with interrupts disabled.
#pragma once
#include "asm/spinlock.h"
#include "linux/list.h"

namespace tavro {

struct task_struct;
struct __wait_queue;

typedef int (*wait_queue_func_t)(__wait_queue* wait, unsigned int mode, int sync);

constexpr u32 WQ_FLAG_EXCLUSIVE = 0x01;

struct __wait_queue {
  u32 flags;  // WQ_FLAG_EXCLUSIVE
  task_struct* task;
  wait_queue_func_t func;
  list_head task_list;  // unlinked: points to itself
} __packed;
typedef __wait_queue wait_queue_t;
static_assert(sizeof(wait_queue_t) == 20);

struct __wait_queue_head {
  spinlock_t lock;
  list_head task_list;
} __packed;
typedef __wait_queue_head wait_queue_head_t;
static_assert(sizeof(wait_queue_head_t) == 12);

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {SPIN_LOCK_UNLOCKED, LIST_HEAD_INIT((name).task_list)}
#define DECLARE_WAIT_QUEUE_HEAD(name) \
  ::tavro::wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

inline void init_waitqueue_head(wait_queue_head_t* q) {
  spin_lock_init(&q->lock);
  INIT_LIST_HEAD(&q->task_list);
}

int default_wake_function(wait_queue_t* wait, unsigned int mode, int sync);
int autoremove_wake_function(wait_queue_t* wait, unsigned int mode, int sync);

inline void init_waitqueue_entry(wait_queue_t* wait, task_struct* task) {
  wait->flags = 0;
  wait->task = task;
  wait->func = default_wake_function;
  INIT_LIST_HEAD(&wait->task_list);
}

// An entry of the current task that unlinks itself when it wakes the task.
#define DEFINE_WAIT(name)                                                            \
  ::tavro::wait_queue_t name = {0, current, ::tavro::autoremove_wake_function,       \
                                {&(name).task_list, &(name).task_list}}
#define DECLARE_WAITQUEUE(name, tsk)                                                 \
  ::tavro::wait_queue_t name = {0, tsk, ::tavro::default_wake_function,              \
                                {&(name).task_list, &(name).task_list}}

inline int waitqueue_active(const wait_queue_head_t* q) { return !list_empty(&q->task_list); }

// List changes for callers that hold the head's lock.
inline void __add_wait_queue(wait_queue_head_t* head, wait_queue_t* entry) {
  list_add(&entry->task_list, &head->task_list);
}
inline void __add_wait_queue_tail(wait_queue_head_t* head, wait_queue_t* entry) {
  list_add_tail(&entry->task_list, &head->task_list);
}
inline void __remove_wait_queue(wait_queue_head_t*, wait_queue_t* entry) {
  list_del(&entry->task_list);
}

void add_wait_queue(wait_queue_head_t* q, wait_queue_t* wait);
void add_wait_queue_exclusive(wait_queue_head_t* q, wait_queue_t* wait);
void remove_wait_queue(wait_queue_head_t* q, wait_queue_t* wait);
void prepare_to_wait(wait_queue_head_t* q, wait_queue_t* wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t* q, wait_queue_t* wait, int state);
void finish_wait(wait_queue_head_t* q, wait_queue_t* wait);

// Wake-up modes are task-state masks: 1 interruptible sleepers, 2 uninterruptible, 3 both.
// nr_exclusive: exclusive entries to wake before the walk stops; 0 wakes every entry.
void __wake_up(wait_queue_head_t* q, unsigned int mode, int nr_exclusive);
// One exclusive waiter; the caller holds the head's lock.
void __wake_up_locked(wait_queue_head_t* q, unsigned int mode);
// As __wake_up, telling the woken tasks the waker goes to sleep soon; a null head does nothing.
void __wake_up_sync(wait_queue_head_t* q, unsigned int mode, int nr_exclusive);

#define wake_up(q) ::tavro::__wake_up(q, 3, 1)
#define wake_up_nr(q, nr) ::tavro::__wake_up(q, 3, nr)
#define wake_up_all(q) ::tavro::__wake_up(q, 3, 0)
#define wake_up_locked(q) ::tavro::__wake_up_locked(q, 3)
#define wake_up_interruptible(q) ::tavro::__wake_up(q, 1, 1)
#define wake_up_interruptible_nr(q, nr) ::tavro::__wake_up(q, 1, nr)
#define wake_up_interruptible_all(q) ::tavro::__wake_up(q, 1, 0)
#define wake_up_interruptible_sync(q) ::tavro::__wake_up_sync(q, 1, 1)

// The older one-call sleeps: queue, sleep, unqueue. The _timeout forms answer the ticks left.
void sleep_on(wait_queue_head_t* q);
void interruptible_sleep_on(wait_queue_head_t* q);
long sleep_on_timeout(wait_queue_head_t* q, long timeout);
long interruptible_sleep_on_timeout(wait_queue_head_t* q, long timeout);

}  // namespace tavro
