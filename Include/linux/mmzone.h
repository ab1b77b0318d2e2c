// The zone of every page. The page allocator keeps no zones (zone_table stays empty and the
// zone bits of every page are 0), but the LRU lists and the page wait queues need a record
// behind each page: one record serves them all.
#pragma once
#include "asm/spinlock.h"
#include "linux/list.h"
#include "linux/types.h"
#include "linux/wait.h"

namespace tavro {

struct page;

// The page wait table: 2^8 heads. Pages share heads, so every waiter re-checks its own bit.
constexpr u32 PAGE_WAIT_TABLE_BITS = 8;
constexpr u32 PAGE_WAIT_TABLE_SIZE = 1u << PAGE_WAIT_TABLE_BITS;

struct zone {
  spinlock_t lru_lock;          // over both lists, their counts and the LRU bits of the pages
  list_head active_list;        // new pages at the head, reclaim scans from the tail
  list_head inactive_list;
  u32 nr_scan_active;           // reclaim's scan state (reclaim is dormant)
  u32 nr_scan_inactive;
  u32 nr_active;
  u32 nr_inactive;
  s32 prev_priority;
  s32 temp_priority;
  wait_queue_head_t* wait_table;
  u32 wait_table_size;
  u32 wait_table_bits;
} __packed;

extern zone qv_zone;

inline zone* page_zone(const page*) { return &qv_zone; }

// Reserves of the page allocator's zones, as sysctl vm sets them; the allocator over OS/2's
// memory objects keeps no reserve, so nothing reads them.
extern int sysctl_lower_zone_protection;
extern int min_free_kbytes;

}  // namespace tavro
