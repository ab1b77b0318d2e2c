// The page cache: the pages of every file, block device and in-memory file system, found by
// index in the radix tree of their address_space. A page is in the cache exactly while its
// `mapping` is set, and the cache holds one reference on it. Every path that slept checks
// `mapping` again before it trusts the page.
#pragma once
#include "asm/atomic.h"
#include "linux/fs.h"
#include "linux/gfp.h"
#include "linux/mm.h"
#include "linux/percpu.h"
#include "linux/types.h"
#include "linux/wait.h"

namespace tavro {

struct vm_area_struct;

constexpr u32 PAGE_CACHE_SHIFT = PAGE_SHIFT;
constexpr u32 PAGE_CACHE_SIZE = PAGE_SIZE;
constexpr u32 PAGE_CACHE_MASK = PAGE_MASK;

// Radix-tree tags of a mapping's pages.
constexpr int PAGECACHE_TAG_DIRTY = 0;
constexpr int PAGECACHE_TAG_WRITEBACK = 1;

// Bits of a mapping's flags above its allocation mask: a write-back error to report once.
constexpr u32 AS_EIO = 16;
constexpr u32 AS_ENOSPC = 17;
constexpr u32 AS_GFP_MASK = 0xFFFF;

inline int mapping_gfp_mask(const address_space* mapping) {
  return (int)(mapping->flags & AS_GFP_MASK);
}
inline void mapping_set_gfp_mask(address_space* mapping, int mask) {
  mapping->flags = (mapping->flags & ~AS_GFP_MASK) | ((u32)mask & AS_GFP_MASK);
}

inline page* page_cache_alloc(address_space* mapping) {
  return alloc_page((unsigned int)mapping_gfp_mask(mapping));
}
inline page* page_cache_alloc_cold(address_space* mapping) {
  return alloc_page((unsigned int)(mapping_gfp_mask(mapping) | __GFP_COLD));
}

inline void page_cache_get(page* page) { get_page(page); }
inline void page_cache_release(page* page) { put_page(page); }

// The population of the cache: the global count and this CPU's delta, which moves into the
// count beyond 16 either way.
extern atomic_t nr_pagecache;
DECLARE_PER_CPU(long, nr_pagecache_local);
constexpr long PAGECACHE_ACCT_THRESHOLD = 16;

// ---- insertion, removal, look-up ----

// Inserts a page at index, locked, with a reference for the cache: 0, -EEXIST or -ENOMEM.
int add_to_page_cache(page* page, address_space* mapping, u32 index, int gfp_mask);
// The same, then onto the LRU lists.
int add_to_page_cache_lru(page* page, address_space* mapping, u32 index, int gfp_mask);
// Takes a locked page out of its mapping (the caller drops the cache's reference).
void remove_from_page_cache(page* page);
// The same for a caller that holds the mapping's tree_lock.
void __remove_from_page_cache(page* page);

// The page at index with a reference, or null.
page* find_get_page(address_space* mapping, u32 index);
// The page at index if its lock could be taken at once (no reference), or null.
page* find_trylock_page(address_space* mapping, u32 index);
// The page at index, locked, with a reference, or null; may sleep for the lock.
page* find_lock_page(address_space* mapping, u32 index);
// find_lock_page, creating the page with gfp_mask when absent; null without memory.
page* find_or_create_page(address_space* mapping, u32 index, int gfp_mask);
// The page at index, locked, if that needs no waiting and no file-system call; else null.
page* grab_cache_page_nowait(address_space* mapping, u32 index);
// Up to nr_pages pages from start in index order, each with a reference: how many.
u32 find_get_pages(address_space* mapping, u32 start, u32 nr_pages, page** pages);
// The same for pages carrying tag, from *index; *index moves behind the last page found.
u32 find_get_pages_tag(address_space* mapping, u32* index, int tag, u32 nr_pages, page** pages);

inline page* grab_cache_page(address_space* mapping, u32 index) {
  return find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
}

// ---- the page lock and the page waits ----

// The wait queue head of the page (shared with other pages).
wait_queue_head_t* page_waitqueue(page* page);
// Sleeps uninterruptibly while the bit (PG_locked, PG_writeback) is set.
void wait_on_page_bit(page* page, int bit_nr);
// Takes the page lock, sleeping while another task holds it.
void lock_page(page* page);
// The waiting part of lock_page.
void __lock_page(page* page);
// Gives the page lock back and wakes the page's waiters; the lock must be held.
void unlock_page(page* page);
// Ends a page's write-back (rotating a page marked for reclaim) and wakes its waiters.
void end_page_writeback(page* page);

inline void wait_on_page_locked(page* page) {
  if (PageLocked(page)) wait_on_page_bit(page, PG_locked);
}
inline void wait_on_page_writeback(page* page) {
  if (PageWriteback(page)) wait_on_page_bit(page, PG_writeback);
}

// An up-to-date page at index, read through filler(data, page) when it is not, or an error
// pointer.
page* read_cache_page(address_space* mapping, u32 index, int (*filler)(void* data, page* page),
                      void* data);

// ---- sync of a mapping ----

int filemap_fdatawrite(address_space* mapping);  // writes every dirty page, waiting writer
int filemap_flush(address_space* mapping);       // starts the writes, waits for nothing
int filemap_fdatawait(address_space* mapping);   // waits for every page under write-back
int filemap_write_and_wait(address_space* mapping);
// Waits for the pages of [start, end] under write-back: 0, -EIO (a page's error or the
// mapping's recorded one) or -ENOSPC; the recorded errors are cleared.
int wait_on_page_writeback_range(address_space* mapping, u32 start, u32 end);

// ---- file mappings ----

extern vm_operations_struct generic_file_vm_ops;
int generic_file_mmap(file* file, vm_area_struct* vma);
int generic_file_readonly_mmap(file* file, vm_area_struct* vma);
page* filemap_nopage(vm_area_struct* area, unsigned long address, int* type);
int filemap_populate(vm_area_struct* vma, unsigned long addr, unsigned long len, pgprot_t prot,
                     unsigned long pgoff, int nonblock);

}  // namespace tavro
