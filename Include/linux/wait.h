// Wait queue heads. The sleeping and waking of tasks on them comes with the scheduler; until
// then `__wake_up` finds nobody to wake.
#pragma once
#include "asm/spinlock.h"
#include "linux/list.h"

namespace tavro {

struct __wait_queue_head {
  spinlock_t lock;
  list_head task_list;
} __packed;
typedef __wait_queue_head wait_queue_head_t;
static_assert(sizeof(wait_queue_head_t) == 12);

inline void init_waitqueue_head(wait_queue_head_t* q) {
  spin_lock_init(&q->lock);
  INIT_LIST_HEAD(&q->task_list);
}

// Wake-up modes: TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE = 3 wakes every kind of sleeper.
void __wake_up(wait_queue_head_t* q, unsigned int mode, int nr_exclusive);
#define wake_up_all(q) ::tavro::__wake_up(q, 3, 0)

}  // namespace tavro
