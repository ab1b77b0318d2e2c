// Pools of reserved elements, so that their users always make progress: a pool keeps at least
// min_nr elements and hands them out when the underlying allocator fails, and a caller that
// may sleep waits for one to come back.
#pragma once
#include "asm/spinlock.h"
#include "linux/types.h"
#include "linux/wait.h"

namespace tavro {

typedef void* mempool_alloc_t(int gfp_mask, void* pool_data);
typedef void mempool_free_t(void* element, void* pool_data);

struct mempool_s {
  spinlock_t lock;      // over curr_nr and elements, taken with interrupts disabled
  s32 min_nr;           // the capacity of the reserve
  s32 curr_nr;          // elements held
  void** elements;      // the reserve, a stack
  void* pool_data;
  mempool_alloc_t* alloc;
  mempool_free_t* free;
  wait_queue_head_t wait;  // callers waiting for an element to come back
} __packed;
typedef mempool_s mempool_t;
static_assert(sizeof(mempool_t) == 40);
static_assert(__builtin_offsetof(mempool_t, wait) == 28);

// A pool filled with min_nr elements of alloc(GFP_KERNEL), or null (anything gathered goes to
// free).
mempool_t* mempool_create(int min_nr, mempool_alloc_t* alloc_fn, mempool_free_t* free_fn,
                          void* pool_data);
// Every element must be back; a pool with one out stays (a consistency failure).
void mempool_destroy(mempool_t* pool);
// An element, or null only when gfp_mask does not allow sleeping. May sleep.
void* mempool_alloc(mempool_t* pool, int gfp_mask);
// Refills the reserve while it is short, else frees; callable from interrupt handlers.
void mempool_free(void* element, mempool_t* pool);

// The pair for a pool over a slab cache (pool_data is the cache).
void* mempool_alloc_slab(int gfp_mask, void* pool_data);
void mempool_free_slab(void* element, void* pool_data);

}  // namespace tavro
