// The records of timers and work items, which records that hold them (tasks, address spaces,
// contexts) embed; the timer wheel (linux/timer.h) and the work queues (linux/workqueue.h)
// act on them.
#pragma once
#include "asm/spinlock.h"
#include "linux/list.h"
#include "linux/types.h"

namespace tavro {

struct tvec_t_base_s;

struct timer_list {
  list_head entry;
  u32 expires;
  spinlock_t lock;
  u32 magic;
  void (*function)(u32);
  u32 data;
  tvec_t_base_s* base;
} __packed;
static_assert(sizeof(timer_list) == 32);

struct work_struct {
  u32 pending;  // bit 0: queued, or waiting for its timer
  list_head entry;
  void (*func)(void* data);
  void* data;
  // The part it was last queued on; the queue itself while a delayed item waits for its timer.
  void* wq_data;
  timer_list timer;  // delayed work
} __packed;
static_assert(sizeof(work_struct) == 56);
static_assert(__builtin_offsetof(work_struct, wq_data) == 20);
static_assert(__builtin_offsetof(work_struct, timer) == 24);

}  // namespace tavro
