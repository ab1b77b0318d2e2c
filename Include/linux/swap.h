// Reclaim through the shrinkers, the LRU lists, and the accounting of committed memory.
#pragma once
#include "asm/atomic.h"
#include "linux/list.h"
#include "linux/types.h"

namespace tavro {

struct page;
struct zone;

// ---- reclaim ----

// What a task in reclaim learns of the pages the slab allocator gave back.
struct reclaim_state {
  u32 reclaimed_slab;
} __packed;
static_assert(sizeof(reclaim_state) == 4);

// A cache's shrinker: called with a number of objects to scan and an allocation mask, it
// frees up to that many and answers how many freeable objects are left (with 0 it only
// counts).
typedef int (*shrinker_t)(int nr_to_scan, unsigned int gfp_mask);

struct shrinker {
  shrinker_t shrinker;
  list_head list;   // on shrinker_list, newest first
  s32 seeks;        // cost of re-creating an object
  s32 nr;           // objects owed to it by earlier scans
} __packed;
static_assert(sizeof(shrinker) == 20);

// The seeks of the system's own shrinkers.
constexpr int DEFAULT_SEEKS = 2;

// Registers a shrinker at the head of the list: its record, or null without memory.
shrinker* set_shrinker(int seeks, shrinker_t theshrinker);
// Takes it off the list and frees the record.
void remove_shrinker(shrinker* s);
// Asks every shrinker for objects in proportion to scanned; 0. A shrink already running
// makes it return at once.
int shrink_slab(unsigned long scanned, unsigned int gfp_mask);
// shrink_slab(n), then every shrinker once with n objects: what the host's idle waits and
// memory statistics call. Always 0.
int QV_call_shrinkers(int n);

// Asks the memory nodes and then the shrinkers for up to nr_pages pages; answers the pages
// the nodes freed (no node exists: always 0).
int shrink_all_memory(int nr_pages);
// Direct reclaim over the zones' LRU lists: 1 when 32 pages or more came back. No memory
// node exists, so nothing scans: 0.
int try_to_free_pages(zone** zones, unsigned int gfp_mask, unsigned int order);
// Wakes the node's page-out thread; no node has one.
void wakeup_kswapd(zone* zone);

// ---- the LRU lists ----

// Takes a reference and queues the page on this CPU's vector for the inactive (active) list;
// the 16th page moves the whole vector onto the list.
void lru_cache_add(page* page);
void lru_cache_add_active(page* page);
// Moves what waits in this CPU's vectors onto the lists.
void lru_add_drain(void);
// An inactive LRU page moves to the head of the active list.
void activate_page(page* page);
// Marks a use: a referenced inactive LRU page is activated and loses the mark, an unmarked
// page gets it.
void mark_page_accessed(page* page);
// After write-back with the reclaim bit: a clean, unlocked inactive LRU page goes to the
// inactive tail and its write-back ends here (0); otherwise 1 and nothing changes.
int rotate_reclaimable_page(page* page);
// Drops one reference of each of the nr pages; those reaching 0 leave their lists and go back
// to the page allocator.
void release_pages(page** pages, int nr, int cold);

// log2 of the swap read cluster: 2 below 16 MB of memory, else 3.
extern int page_cluster;
// How readily reclaim takes mapped pages (0..100, sysctl vm "swappiness").
extern int vm_swappiness;
void swap_setup(void);

// ---- committed memory ----

// Free pages of the swap devices: none exists, so 0.
extern long nr_swap_pages;

// The pages address spaces have committed, batched per CPU by 16.
extern atomic_t vm_committed_space;
void vm_acct_memory(long pages);
inline void vm_unacct_memory(long pages) { vm_acct_memory(-pages); }

}  // namespace tavro
