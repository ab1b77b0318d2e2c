// Reserved element pools. The unlocked looks at curr_nr are hints only: each is taken again
// under the pool lock, or closed by the sleep protocol (a waiter queues itself before it looks
// at the reserve, and a free wakes after it pushes).
#include "linux/mempool.h"

#include "linux/gfp.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/writeback.h"
#include "os2/mm/om_slab.h"

namespace tavro {

namespace {

constexpr const char* kModule = "lm_mempool";

inline void barrier() { asm volatile("lock; addl $0, 0(%%esp)" ::: "memory", "cc"); }

// The reserve as a stack; the caller holds the lock or owns the pool alone.
bool add_element(mempool_t* pool, void* element) {
  if (pool->curr_nr >= pool->min_nr) {
    QV_BUG(kModule, __LINE__);
    return false;
  }
  pool->elements[pool->curr_nr++] = element;
  return true;
}

void* remove_element(mempool_t* pool) {
  if (pool->curr_nr <= 0) {
    QV_BUG(kModule, __LINE__);
    return nullptr;
  }
  return pool->elements[--pool->curr_nr];
}

void free_pool(mempool_t* pool) {
  while (pool->curr_nr) pool->free(remove_element(pool), pool->pool_data);
  kfree(pool->elements);
  kfree(pool);
}

}  // namespace

mempool_t* mempool_create(int min_nr, mempool_alloc_t* alloc_fn, mempool_free_t* free_fn,
                          void* pool_data) {
  // The reserve's size must not wrap.
  if (min_nr < 0 || (u32)min_nr > 0xFFFFFFFFu / sizeof(void*)) return nullptr;
  auto* pool = static_cast<mempool_t*>(kmalloc(sizeof(mempool_t), GFP_KERNEL));
  if (!pool) return nullptr;
  memset(pool, 0, sizeof *pool);
  pool->elements = static_cast<void**>(kmalloc(min_nr * sizeof(void*), GFP_KERNEL));
  if (!pool->elements) {
    kfree(pool);
    return nullptr;
  }
  spin_lock_init(&pool->lock);
  pool->min_nr = min_nr;
  pool->pool_data = pool_data;
  init_waitqueue_head(&pool->wait);
  pool->alloc = alloc_fn;
  pool->free = free_fn;
  while (pool->curr_nr < pool->min_nr) {
    void* element = pool->alloc(GFP_KERNEL, pool->pool_data);
    if (!element) {
      free_pool(pool);
      return nullptr;
    }
    add_element(pool, element);
  }
  return pool;
}
EXPORT_SYMBOL(mempool_create);

void mempool_destroy(mempool_t* pool) {
  if (pool->curr_nr != pool->min_nr) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  free_pool(pool);
}
EXPORT_SYMBOL(mempool_destroy);

void* mempool_alloc(mempool_t* pool, int gfp_mask) {
  const int gfp_nowait = gfp_mask & ~(__GFP_WAIT | __GFP_IO);
  for (;;) {
    void* element = pool->alloc(gfp_nowait | __GFP_NOWARN, pool->pool_data);
    if (element) return element;

    // A pool at most half full is worth effective reclaim, when the caller allows it.
    barrier();
    if ((gfp_mask & __GFP_FS) && gfp_mask != gfp_nowait && pool->curr_nr <= pool->min_nr / 2) {
      element = pool->alloc(gfp_mask, pool->pool_data);
      if (element) return element;
    }

    wakeup_bdflush(0);

    u32 flags;
    spin_lock_irqsave(&pool->lock, flags);
    if (pool->curr_nr) {
      element = remove_element(pool);
      spin_unlock_irqrestore(&pool->lock, flags);
      return element;
    }
    spin_unlock_irqrestore(&pool->lock, flags);

    if (!(gfp_mask & __GFP_WAIT)) return nullptr;

    DEFINE_WAIT(wait);
    prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
    barrier();
    if (!pool->curr_nr) io_schedule();
    finish_wait(&pool->wait, &wait);
  }
}
EXPORT_SYMBOL(mempool_alloc);

void mempool_free(void* element, mempool_t* pool) {
  barrier();
  if (pool->curr_nr < pool->min_nr) {
    u32 flags;
    spin_lock_irqsave(&pool->lock, flags);
    if (pool->curr_nr < pool->min_nr) {
      add_element(pool, element);
      spin_unlock_irqrestore(&pool->lock, flags);
      wake_up(&pool->wait);
      return;
    }
    spin_unlock_irqrestore(&pool->lock, flags);
  }
  pool->free(element, pool->pool_data);
}
EXPORT_SYMBOL(mempool_free);

void* mempool_alloc_slab(int gfp_mask, void* pool_data) {
  return kmem_cache_alloc(static_cast<kmem_cache_t*>(pool_data), gfp_mask);
}
EXPORT_SYMBOL(mempool_alloc_slab);

void mempool_free_slab(void* element, void* pool_data) {
  kmem_cache_free(static_cast<kmem_cache_t*>(pool_data), element);
}
EXPORT_SYMBOL(mempool_free_slab);

}  // namespace tavro
