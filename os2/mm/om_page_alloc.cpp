// The page allocator: every request is one block of two OS/2 memory objects (header with the
// descriptors, and the pages), on one list. A block goes back to OS/2 only as a whole, once
// every page in it is unused; nothing is cached for reuse. Look-ups by address go through an
// index of every page of every block, so that their cost does not grow with the blocks. Pages
// of the page cache come back here too, once their last reference is gone.
#include "linux/mm.h"
#include "linux/mmzone.h"

#include "dev32/qventry.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/pagevec.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "os2/devhlp.h"
#include "linux/hardirq.h"
#include "linux/notifier.h"
#include "linux/sched.h"
#include "linux/smp.h"
#include "linux/fs.h"
#include "os2/qv_host_services.h"
#include "os2/qvmemobj.h"
#include "os2/qvvars.h"

namespace tavro {

int sysctl_lower_zone_protection;
int min_free_kbytes = 1024;

LIST_HEAD(qv_pages);
// Packed types align to a byte; a locked word must not straddle a cache line.
spinlock_t qv_pages_lock __qv_aligned(4) = SPIN_LOCK_UNLOCKED;
void* high_memory = nullptr;
EXPORT_SYMBOL(high_memory);
DEFINE_PER_CPU(page_state, page_states);

namespace {

constexpr const char* kModule = "om_page_alloc";
constexpr u32 kHeader = sizeof(qv_pg_entry);
constexpr u32 kDesc = sizeof(page);
// Unlinked headers point here, so that a stale walk faults instead of wandering.
constexpr u32 kPoison1 = 0x00100100;
constexpr u32 kPoison2 = 0x00200200;

// The index, under qv_pages_lock: the word of each page of a block's pages is its header; that
// of each page of the header object is the header with kHeaderMark set. Two levels of 1024
// words over the whole address space; a leaf lives while any page of its 4 MB is indexed.
constexpr u32 kLeafWords = 1024;
constexpr u32 kHeaderMark = 1;
u32* page_index[1024];
u32 page_index_used[1024];

u32 index_word(u32 addr) {
  const u32* leaf = page_index[addr >> 22];
  return leaf ? leaf[(addr >> 12) & (kLeafWords - 1)] : 0;
}

void drop_leaf_if_unused(u32 dir) {
  if (!page_index[dir] || page_index_used[dir]) return;
  DevHlp_VMFreeBlock((u32)page_index[dir]);
  page_index[dir] = nullptr;
}

// Sets the words of the pages of [start, start + bytes) to value; false, with nothing set,
// when OS/2 has no memory for a leaf.
bool index_pages(u32 start, u32 bytes, u32 value) {
  u32 first = start >> 12, last = (start + bytes - 1) >> 12;
  for (u32 dir = first >> 10; dir <= last >> 10; dir++) {
    if (page_index[dir]) continue;
    page_index[dir] = reinterpret_cast<u32*>(ZAV_VMAllocHelper(VMDHA_FIXED, 4096));
    if (!page_index[dir]) {
      for (u32 d = first >> 10; d < dir; d++) drop_leaf_if_unused(d);
      return false;
    }
  }
  for (u32 pg = first; pg <= last; pg++) {
    page_index[pg >> 10][pg & (kLeafWords - 1)] = value;
    page_index_used[pg >> 10]++;
  }
  return true;
}

void unindex_pages(u32 start, u32 bytes) {
  u32 first = start >> 12, last = (start + bytes - 1) >> 12;
  for (u32 pg = first; pg <= last; pg++) {
    page_index[pg >> 10][pg & (kLeafWords - 1)] = 0;
    page_index_used[pg >> 10]--;
  }
  for (u32 dir = first >> 10; dir <= last >> 10; dir++) drop_leaf_if_unused(dir);
}

u32 header_bytes(const qv_pg_entry* qpe) { return kHeader + qpe->num_pages * kDesc; }

// Both objects of the block into the index; false, with neither, when a leaf is missing.
bool index_block(qv_pg_entry* qpe) {
  if (!index_pages((u32)qpe, header_bytes(qpe), (u32)qpe | kHeaderMark)) return false;
  if (index_pages(qpe->start, qpe->num_pages * PAGE_SIZE, (u32)qpe)) return true;
  unindex_pages((u32)qpe, header_bytes(qpe));
  return false;
}

void unindex_block(qv_pg_entry* qpe) {
  unindex_pages(qpe->start, qpe->num_pages * PAGE_SIZE);
  unindex_pages((u32)qpe, header_bytes(qpe));
}

// Takes the block off the list and out of the index when none of its pages is in use any more;
// the caller holds qv_pages_lock and gives the block back to OS/2 after releasing it.
bool unlink_if_unused(qv_pg_entry* qpe) {
  for (u32 i = 0; i < qpe->num_pages; i++)
    if (atomic_read(&qpe->pages[i].count) != 0) return false;
  unindex_block(qpe);
  qpe->list.next->prev = qpe->list.prev;
  qpe->list.prev->next = qpe->list.next;
  qpe->list.next = reinterpret_cast<list_head*>(kPoison1);
  qpe->list.prev = reinterpret_cast<list_head*>(kPoison2);
  return true;
}

void give_back(qv_pg_entry* gone) {
  __QV_free(reinterpret_cast<void*>(gone->start));
  __QV_free(gone);
}

}  // namespace

page* QV_alloc_num_pages(unsigned int gfp, u32 n) {
  // Either size would wrap: no such block can exist.
  if (n == 0 || n > (0xFFFFFFFFu - kHeader) / kDesc || n > 0xFFFFFFFFu / PAGE_SIZE) return nullptr;
  auto* qpe = static_cast<qv_pg_entry*>(__QV_malloc(n * kDesc + kHeader, qv_default_malloc_flags));
  if (!qpe) return nullptr;
  void* pages = __QV_malloc_gfp(n * PAGE_SIZE, (int)gfp);
  if (!pages) {
    __QV_free(qpe);
    return nullptr;
  }
  qpe->start = (u32)pages;
  qpe->pages = reinterpret_cast<page*>(reinterpret_cast<u8*>(qpe) + kHeader);
  memset(qpe->pages, 0, n * kDesc);
  qpe->num_pages = n;
  qpe->gfp_mask = gfp;
  for (u32 i = 0; i < n; i++) {
    page* p = &qpe->pages[i];
    INIT_LIST_HEAD(&p->lru);
    atomic_set(&p->count, 1);
    p->virtual_ = reinterpret_cast<void*>(qpe->start + i * PAGE_SIZE);
  }
  u32 irq;
  spin_lock_irqsave(&qv_pages_lock, irq);
  bool indexed = index_block(qpe);
  if (indexed) list_add(&qpe->list, &qv_pages);
  spin_unlock_irqrestore(&qv_pages_lock, irq);
  if (!indexed) {
    __QV_free(pages);
    __QV_free(qpe);
    return nullptr;
  }
  return qpe->pages;
}

page* __alloc_pages(unsigned int gfp, unsigned int order, zonelist*) {
  if (order >= 32) return nullptr;
  return QV_alloc_num_pages(gfp, 1u << order);
}

unsigned long __get_free_pages(unsigned int gfp, unsigned int order) {
  page* p = __alloc_pages(gfp, order, nullptr);
  if (!p) return 0;
  u32 irq, index;
  spin_lock_irqsave(&qv_pages_lock, irq);
  qv_pg_entry* qpe = QV_get_qpe_from_page(p, &index);
  u32 start = qpe ? qpe->start : 0;
  spin_unlock_irqrestore(&qv_pages_lock, irq);
  return start;
}

unsigned long get_zeroed_page(unsigned int gfp) {
  if (gfp & __GFP_HIGHMEM) {
    QV_BUG(kModule, __LINE__);
    return 0;
  }
  unsigned long addr = __get_free_pages(gfp, 0);
  if (addr) memset(reinterpret_cast<void*>(addr), 0, PAGE_SIZE);
  return addr;
}
EXPORT_SYMBOL(get_zeroed_page);

void __free_pages(page* p, unsigned int order) {
  u32 irq, index;
  qv_pg_entry* gone = nullptr;
  spin_lock_irqsave(&qv_pages_lock, irq);
  if (qv_pg_entry* qpe = QV_get_qpe_from_page(p, &index)) {
    // Never past the block's end, whatever order the caller claims.
    u32 n = order < 32 ? 1u << order : qpe->num_pages;
    for (u32 i = index; i < qpe->num_pages && i - index < n; i++) atomic_dec(&qpe->pages[i].count);
    if (unlink_if_unused(qpe)) gone = qpe;
  }
  spin_unlock_irqrestore(&qv_pages_lock, irq);
  if (gone) give_back(gone);
}
EXPORT_SYMBOL(__free_pages);

// The pages of a vector may share blocks: every page is looked at before any block goes back
// to OS/2, and a page whose block already left the list in this batch has nothing left to do.
void __pagevec_free(pagevec* pvec) {
  const u32 n = pagevec_count(pvec);
  bool skip[PAGEVEC_SIZE];
  for (u32 i = 0; i < n; i++) {
    page* p = pvec->pages[i];
    // A program's page pinned for I/O is the host's to give back, whatever state I/O left.
    if (PagePinned(p)) {
      skip[i] = true;
      QV_release_pinned_page(p);
      continue;
    }
    // Whoever still holds such a page would find it gone.
    skip[i] = PageLocked(p) || PageLRU(p) || PageWriteback(p) || PagePrivate(p) || p->mapping;
    if (skip[i]) QV_BUG(kModule, __LINE__);
  }
  u32 irq, index, counted = 0, ngone = 0;
  qv_pg_entry* gone[PAGEVEC_SIZE];
  spin_lock_irqsave(&qv_pages_lock, irq);
  for (u32 i = 0; i < n; i++) {
    qv_pg_entry* qpe = skip[i] ? nullptr : QV_get_qpe_from_page(pvec->pages[i], &index);
    if (!qpe) continue;
    if (page_count(pvec->pages[i]) != 0)
      counted++;
    else if (unlink_if_unused(qpe))
      gone[ngone++] = qpe;
  }
  spin_unlock_irqrestore(&qv_pages_lock, irq);
  while (counted--) QV_BUG(kModule, __LINE__);
  for (u32 i = 0; i < ngone; i++) give_back(gone[i]);
}

void QV_free_released_page(page* p) {
  pagevec one;
  pagevec_init(&one, 0);
  pagevec_add(&one, p);
  __pagevec_free(&one);
}

void free_hot_page(page* p) { QV_free_released_page(p); }
void free_cold_page(page* p) { QV_free_released_page(p); }

void free_pages(unsigned long addr, unsigned int order) {
  if (addr == 0) return;
  page* p = QV_virt_to_page(reinterpret_cast<void*>(addr));
  if (!p) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  __free_pages(p, order);
}
EXPORT_SYMBOL(free_pages);

qv_pg_entry* QV_get_qpe_from_page(const page* p, u32* index) {
  u32 word = index_word((u32)p);
  if (!(word & kHeaderMark)) return nullptr;
  auto* qpe = reinterpret_cast<qv_pg_entry*>(word & ~kHeaderMark);
  if (p < qpe->pages || p >= qpe->pages + qpe->num_pages) return nullptr;
  u32 byte = (u32)((const u8*)p - (const u8*)qpe->pages);
  // Inside the array but not on a descriptor: not one of ours.
  if (byte % kDesc) return nullptr;
  *index = byte / kDesc;
  return qpe;
}

qv_pg_entry* QV_get_qpe_from_addr(u32 addr, u32* index) {
  u32 word = index_word(addr);
  if (!word || (word & kHeaderMark)) return nullptr;
  auto* qpe = reinterpret_cast<qv_pg_entry*>(word);
  *index = (addr - qpe->start) / PAGE_SIZE;
  return qpe;
}

page* QV_virt_to_page(const void* addr) {
  u32 irq, index;
  spin_lock_irqsave(&qv_pages_lock, irq);
  qv_pg_entry* qpe = QV_get_qpe_from_addr((u32)addr, &index);
  page* p = qpe ? &qpe->pages[index] : nullptr;
  spin_unlock_irqrestore(&qv_pages_lock, irq);
  return p;
}

int QV_virt_addr_valid(const void* addr) { return QV_virt_to_page(addr) != nullptr; }

unsigned int nr_free_pages(void) { return qv_totavail_pages; }
unsigned int nr_free_buffer_pages(void) { return qv_totavail_pages >> 2; }
unsigned int nr_free_pagecache_pages(void) { return 100; }
unsigned int nr_used_zone_pages(void) { return 0; }

void __get_page_state(page_state* ps, int nr) {
  memset(ps, 0, sizeof *ps);
  if (nr < 0) return;
  u32 count = (u32)nr < sizeof *ps / 4 ? (u32)nr : sizeof *ps / 4;
  // One processor is online.
  u8* out = reinterpret_cast<u8*>(ps);
  const u8* in = reinterpret_cast<const u8*>(&per_cpu__page_states);
  for (u32 i = 0; i < count * 4; i += 4) {
    u32 sum, add;
    memcpy(&sum, out + i, 4);
    memcpy(&add, in + i, 4);
    sum += add;
    memcpy(out + i, &sum, 4);
  }
}

void get_page_state(page_state* ps) {
  __get_page_state(ps, __builtin_offsetof(page_state, nr_slab) / 4 + 1);
}

void get_full_page_state(page_state* ps) { __get_page_state(ps, sizeof *ps / 4); }

void __mod_page_state(u32 offset, long delta) {
  u8* at = reinterpret_cast<u8*>(&per_cpu__page_states) + offset;
  u32 flags = cpu_save_flags();
  cpu_cli();
  u32 v;
  memcpy(&v, at, 4);
  v += (u32)delta;
  memcpy(at, &v, 4);
  cpu_restore_flags(flags);
}

void si_meminfo(sysinfo* info) {
  info->totalram = totalram_pages;
  info->sharedram = 0;
  info->freeram = nr_free_pages();
  info->bufferram = nr_blockdev_pages();
  info->totalhigh = 0;
  info->freehigh = 0;
  info->mem_unit = PAGE_SIZE;
}
EXPORT_SYMBOL(si_meminfo);

void get_zone_counts(unsigned long* active, unsigned long* inactive, unsigned long* free) {
  QV_not_implemented("get_zone_counts", kModule);
  *active = *inactive = *free = 0;
}

void show_free_areas(void) {
  // There are no zones, so no per-zone lines.
  page_state ps;
  get_page_state(&ps);
  unsigned long active, inactive, free;
  get_zone_counts(&active, &inactive, &free);
  printk("\nFree pages: %11ukB (%ukB HighMem)\n", nr_free_pages() * 4, 0u);
  printk("Active:%lu inactive:%lu dirty:%lu writeback:%lu unstable:%lu free:%u slab:%lu "
         "mapped:%lu pagetables:%lu\n",
         active, inactive, (unsigned long)ps.nr_dirty, (unsigned long)ps.nr_writeback,
         (unsigned long)ps.nr_unstable, nr_free_pages(), (unsigned long)ps.nr_slab,
         (unsigned long)ps.nr_mapped, (unsigned long)ps.nr_page_table_pages);
}

}  // namespace tavro
