// The asynchronous-I/O context record an address space embeds as its default context. The
// ring and its work item come with asynchronous I/O; until then they keep their place.
#pragma once
#include "asm/atomic.h"
#include "linux/list.h"
#include "linux/types.h"
#include "linux/wait.h"

namespace tavro {

struct mm_struct;

struct kioctx {
  atomic_t users;
  s32 dead;           // 1 once destroyed or cancelled
  mm_struct* mm;
  u32 user_id;
  kioctx* next;       // on the address space's list
  wait_queue_head_t wait;
  spinlock_t ctx_lock;
  s32 reqs_active;
  list_head active_reqs;
  list_head run_list;
  u32 max_reqs;
  u8 ring_and_work[116];  // the ring and the kick work item
} __packed;
static_assert(sizeof(kioctx) == 176);
static_assert(__builtin_offsetof(kioctx, max_reqs) == 56);

// Cancels and drops every context of the address space.
void exit_aio(mm_struct* mm);

// Events of all contexts, and their limit.
extern atomic_t aio_nr;
extern u32 aio_max_nr;

}  // namespace tavro
