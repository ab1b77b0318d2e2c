// Reclaim through the shrinkers. Memory comes back only by asking the registered cache
// shrinkers (the dentry and inode caches) to free objects: from the scheduler after each
// 10 ms self-block, from the host's wait for stable memory statistics, and from the utility
// device's initialisation-finished request.
//
// The page-LRU reclaim of Linux works per memory node, and this system has none (the node
// list is never filled): no kswapd thread starts, the node pass of shrink_all_memory frees
// nothing, and direct reclaim has nothing to scan. It is not built.
#include "linux/swap.h"

#include "asm/semaphore.h"
#include "linux/gfp.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/slab.h"

namespace tavro {

// The memory size reclaim's ratios would use.
unsigned long total_memory;

namespace {

// Objects handed to a shrinker per call.
constexpr long kShrinkBatch = 128;
constexpr u32 kPoisonNext = 0x00100100;
constexpr u32 kPoisonPrev = 0x00200200;

// Newest first. Registration and removal wait for the semaphore; shrinking only tries it, so
// a shrink never waits for another.
LIST_HEAD(shrinker_list);
DECLARE_MUTEX(shrinker_sem);

shrinker* shrinker_of(list_head* l) { return list_entry(l, shrinker, list); }

int kswapd_init(void) {
  swap_setup();
  total_memory = nr_free_pagecache_pages();
  return 0;
}

}  // namespace

__initcall(kswapd_init);

shrinker* set_shrinker(int seeks, shrinker_t theshrinker) {
  auto* s = static_cast<shrinker*>(kmalloc(sizeof(shrinker), GFP_KERNEL));
  if (!s) return nullptr;
  s->shrinker = theshrinker;
  s->seeks = seeks;
  s->nr = 0;
  down(&shrinker_sem);
  list_add(&s->list, &shrinker_list);
  up(&shrinker_sem);
  return s;
}
EXPORT_SYMBOL(set_shrinker);

void remove_shrinker(shrinker* s) {
  down(&shrinker_sem);
  list_del(&s->list);
  s->list.next = reinterpret_cast<list_head*>(kPoisonNext);
  s->list.prev = reinterpret_cast<list_head*>(kPoisonPrev);
  up(&shrinker_sem);
  kfree(s);
}
EXPORT_SYMBOL(remove_shrinker);

// Each cache is asked for 4 / seeks objects per page scanned, in proportion to its share of
// the used pages. Without memory zones that share is the cache's whole count over 1, so one
// call empties any cache of 7 objects or more.
int shrink_slab(unsigned long scanned, unsigned int gfp_mask) {
  if (down_trylock(&shrinker_sem)) return 0;
  u64 pages = nr_used_zone_pages();
  for (list_head* l = shrinker_list.next; l != &shrinker_list; l = l->next) {
    shrinker* s = shrinker_of(l);
    // A cost of 0 would divide by zero at ring 0: it counts as 1. The record keeps the value
    // it was registered with.
    u32 seeks = s->seeks ? (u32)s->seeks : 1;
    u64 delta = (u64)((u32)(4 * scanned) / seeks) * (u64)(s64)s->shrinker(0, gfp_mask);
    delta /= pages + 1;
    s->nr = (s32)((u32)s->nr + (u32)delta);
    if (s->nr <= kShrinkBatch) continue;
    long nr_to_scan = s->nr;
    s->nr = 0;
    mod_page_state(slabs_scanned, nr_to_scan);
    while (nr_to_scan) {
      long this_scan = nr_to_scan < kShrinkBatch ? nr_to_scan : kShrinkBatch;
      s->shrinker((int)this_scan, gfp_mask);
      nr_to_scan -= this_scan;
      if (nr_to_scan) cond_resched();
    }
  }
  up(&shrinker_sem);
  return 0;
}

int QV_call_shrinkers(int n) {
  shrink_slab((unsigned long)n, GFP_KERNEL);
  if (down_trylock(&shrinker_sem)) return 0;
  for (list_head* l = shrinker_list.next; l != &shrinker_list; l = l->next)
    shrinker_of(l)->shrinker(n, GFP_KERNEL);
  up(&shrinker_sem);
  return 0;
}

// The node pass runs with the task's reclaim state pointing at a record of its own, so that
// the slab allocator can report the pages it gave back; there is no node, so it frees nothing.
int shrink_all_memory(int nr_pages) {
  reclaim_state state = {0};
  int freed = 0;
  current->reclaim_state = &state;
  current->reclaim_state = nullptr;
  QV_call_shrinkers(nr_pages);
  return freed;
}

int try_to_free_pages(zone**, unsigned int, unsigned int) { return 0; }

void wakeup_kswapd(zone*) {}

}  // namespace tavro
