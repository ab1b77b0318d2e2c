// Reclaim, the LRU lists it scans, and the accounting of committed memory.
#pragma once
#include "asm/atomic.h"
#include "linux/types.h"

namespace tavro {

struct page;

// Asks the memory nodes and then the shrinkers for up to nr_pages pages; answers the pages
// the nodes freed.
int shrink_all_memory(int nr_pages);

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
