// The LRU lists and page vectors: pages join the lists in batches of 16 through per-CPU
// vectors, age from inactive to active as they are used, and leave them when their last
// reference goes, on their way back to the page allocator. Also the committed-memory count,
// the per-CPU batched counter and the swap cluster size.
//
// A page is first referenced and queued, becomes an LRU page (PG_lru) only when its vector is
// processed, and loses the queueing reference in the release that ends the processing.
#include "linux/swap.h"

#include "asm/errno.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/mm.h"
#include "linux/mmzone.h"
#include "linux/pagemap.h"
#include "linux/pagevec.h"
#include "linux/percpu_counter.h"
#include "linux/smp.h"
#include "linux/spinlock.h"
#include "linux/writeback.h"
#include "os2/mm/om_slab.h"
#include "os2/qvvars.h"

namespace tavro {

atomic_t vm_committed_space;
EXPORT_SYMBOL(vm_committed_space);
int page_cluster;
long nr_swap_pages;
int vm_swappiness = 60;

namespace {

constexpr const char* kModule = "lm_swap";
constexpr long kAcctThreshold = 16;
// What an unlinked LRU link points to, so that a stale walk faults at once.
constexpr u32 kListPoison1 = 0x00100100;
constexpr u32 kListPoison2 = 0x00200200;

// One CPU: the per-CPU vectors and the committed delta are single objects.
pagevec lru_add_pvecs;
pagevec lru_add_active_pvecs;
long committed_space;

// The caller holds the zone's lru_lock for these.
void add_page_to_inactive_list(zone* z, page* p) {
  list_add(&p->lru, &z->inactive_list);
  z->nr_inactive++;
}

void add_page_to_active_list(zone* z, page* p) {
  list_add(&p->lru, &z->active_list);
  z->nr_active++;
}

void unlink_lru(page* p) {
  list_del(&p->lru);
  p->lru.next = reinterpret_cast<list_head*>(kListPoison1);
  p->lru.prev = reinterpret_cast<list_head*>(kListPoison2);
}

// A page whose PG_lru was just cleared leaves whichever list it is on.
void del_page_from_lru(zone* z, page* p) {
  unlink_lru(p);
  if (TestClearPageActive(p))
    z->nr_active--;
  else
    z->nr_inactive--;
}

// Moves the vector's pages onto a list of their zones, holding one zone's lock across a run of
// its pages, then drops the references the vector held.
void pagevec_lru_add_to(pagevec* pvec, bool active) {
  zone* locked = nullptr;
  for (u32 i = 0; i < pagevec_count(pvec); i++) {
    page* p = pvec->pages[i];
    zone* z = page_zone(p);
    if (z != locked) {
      if (locked) spin_unlock_irq(&locked->lru_lock);
      locked = z;
      spin_lock_irq(&locked->lru_lock);
    }
    if (TestSetPageLRU(p)) {
      QV_BUG(kModule, __LINE__);  // queued twice: it is on a list already
      continue;
    }
    if (!active) {
      add_page_to_inactive_list(z, p);
    } else if (TestSetPageActive(p)) {
      ClearPageLRU(p);
      QV_BUG(kModule, __LINE__);
    } else {
      add_page_to_active_list(z, p);
    }
  }
  if (locked) spin_unlock_irq(&locked->lru_lock);
  release_pages(pagevec_pages(pvec), (int)pvec->nr, (int)pvec->cold);
  pagevec_reinit(pvec);
}

// Drops a reference the caller counted on; true when it was the last. A page without
// references has none to drop.
bool put_page_testzero(page* p) {
  if (page_count(p) == 0) {
    QV_BUG(kModule, __LINE__);
    return false;
  }
  return atomic_dec_and_test(&p->count);
}

}  // namespace

void lru_cache_add(page* page) {
  page_cache_get(page);
  if (!pagevec_add(&lru_add_pvecs, page)) __pagevec_lru_add(&lru_add_pvecs);
}

void lru_cache_add_active(page* page) {
  page_cache_get(page);
  if (!pagevec_add(&lru_add_active_pvecs, page)) __pagevec_lru_add_active(&lru_add_active_pvecs);
}

void lru_add_drain(void) {
  if (pagevec_count(&lru_add_pvecs)) __pagevec_lru_add(&lru_add_pvecs);
  if (pagevec_count(&lru_add_active_pvecs)) __pagevec_lru_add_active(&lru_add_active_pvecs);
}

void __pagevec_lru_add(pagevec* pvec) { pagevec_lru_add_to(pvec, false); }
EXPORT_SYMBOL(__pagevec_lru_add);
void __pagevec_lru_add_active(pagevec* pvec) { pagevec_lru_add_to(pvec, true); }

void activate_page(page* page) {
  zone* z = page_zone(page);
  spin_lock_irq(&z->lru_lock);
  if (PageLRU(page) && !PageActive(page)) {
    unlink_lru(page);
    z->nr_inactive--;
    SetPageActive(page);
    add_page_to_active_list(z, page);
    inc_page_state(pgactivate);
  }
  spin_unlock_irq(&z->lru_lock);
}

void mark_page_accessed(page* page) {
  if (!PageActive(page) && PageReferenced(page) && PageLRU(page)) {
    activate_page(page);
    ClearPageReferenced(page);
  } else if (!PageReferenced(page)) {
    SetPageReferenced(page);
  }
}
EXPORT_SYMBOL(mark_page_accessed);

int rotate_reclaimable_page(page* page) {
  if (PageLocked(page) || PageDirty(page) || PageActive(page) || !PageLRU(page)) return 1;
  zone* z = page_zone(page);
  u32 flags;
  spin_lock_irqsave(&z->lru_lock, flags);
  if (PageLRU(page) && !PageActive(page)) {
    list_del(&page->lru);
    list_add_tail(&page->lru, &z->inactive_list);
    inc_page_state(pgrotated);
  }
  int was_writeback = test_clear_page_writeback(page);
  spin_unlock_irqrestore(&z->lru_lock, flags);
  if (!was_writeback) QV_BUG(kModule, __LINE__);
  return 0;
}

void __page_cache_release(page* page) {
  zone* z = page_zone(page);
  u32 flags;
  spin_lock_irqsave(&z->lru_lock, flags);
  if (TestClearPageLRU(page)) del_page_from_lru(z, page);
  // Looked up again meanwhile (reclaim finds pages by their lists): not ours to free.
  bool unused = page_count(page) == 0;
  spin_unlock_irqrestore(&z->lru_lock, flags);
  if (unused) free_hot_page(page);
}
EXPORT_SYMBOL(__page_cache_release);

void release_pages(page** pages, int nr, int cold) {
  pagevec pages_to_free;
  pagevec_init(&pages_to_free, cold);
  zone* locked = nullptr;
  for (int i = 0; i < nr; i++) {
    page* p = pages[i];
    if (PageReserved(p) || !put_page_testzero(p)) continue;
    zone* z = page_zone(p);
    if (z != locked) {
      if (locked) spin_unlock_irq(&locked->lru_lock);
      locked = z;
      spin_lock_irq(&locked->lru_lock);
    }
    if (TestClearPageLRU(p)) del_page_from_lru(z, p);
    if (page_count(p) == 0 && !pagevec_add(&pages_to_free, p)) {
      spin_unlock_irq(&locked->lru_lock);
      locked = nullptr;
      __pagevec_free(&pages_to_free);
      pagevec_reinit(&pages_to_free);
    }
  }
  if (locked) spin_unlock_irq(&locked->lru_lock);
  pagevec_free(&pages_to_free);
}

void __pagevec_release(pagevec* pvec) {
  lru_add_drain();
  release_pages(pagevec_pages(pvec), (int)pagevec_count(pvec), (int)pvec->cold);
  pagevec_reinit(pvec);
}

void __pagevec_release_nonlru(pagevec* pvec) {
  pagevec pages_to_free;
  pagevec_init(&pages_to_free, (int)pvec->cold);
  for (u32 i = 0; i < pagevec_count(pvec); i++) {
    page* p = pvec->pages[i];
    if (PageLRU(p)) {
      QV_BUG(kModule, __LINE__);
      continue;
    }
    if (put_page_testzero(p)) pagevec_add(&pages_to_free, p);
  }
  pagevec_free(&pages_to_free);
  pagevec_reinit(pvec);
}

void pagevec_strip(pagevec* pvec) {
  for (u32 i = 0; i < pagevec_count(pvec); i++) {
    page* p = pvec->pages[i];
    if (PagePrivate(p) && !TestSetPageLocked(p)) {
      try_to_release_page(p, 0);
      unlock_page(p);
    }
  }
}

u32 pagevec_lookup(pagevec* pvec, address_space* mapping, u32 start, u32 nr_pages) {
  pvec->nr = find_get_pages(mapping, start, nr_pages, pagevec_pages(pvec));
  return pagevec_count(pvec);
}

u32 pagevec_lookup_tag(pagevec* pvec, address_space* mapping, u32* index, int tag,
                       u32 nr_pages) {
  pvec->nr = find_get_pages_tag(mapping, index, tag, nr_pages, pagevec_pages(pvec));
  return pagevec_count(pvec);
}

void vm_acct_memory(long pages) {
  committed_space += pages;
  if (committed_space > kAcctThreshold || committed_space < -kAcctThreshold) {
    atomic_add((int)committed_space, &vm_committed_space);
    committed_space = 0;
  }
}
EXPORT_SYMBOL(vm_acct_memory);

int percpu_counter_init(percpu_counter* fbc) {
  spin_lock_init(&fbc->lock);
  fbc->count = 0;
  fbc->counters = static_cast<s32*>(__alloc_percpu(sizeof(s32), sizeof(s32)));
  return fbc->counters ? 0 : -ENOMEM;
}

void percpu_counter_destroy(percpu_counter* fbc) {
  free_percpu(fbc->counters);
  fbc->counters = nullptr;
}

void percpu_counter_mod(percpu_counter* fbc, long amount) {
  s32* delta = static_cast<s32*>(per_cpu_ptr(fbc->counters, smp_processor_id()));
  s32 count = *delta + (s32)amount;
  if (count >= FBC_BATCH || count <= -FBC_BATCH) {
    spin_lock(&fbc->lock);
    fbc->count += count;
    spin_unlock(&fbc->lock);
    count = 0;
  }
  *delta = count;
}
EXPORT_SYMBOL(percpu_counter_mod);

void swap_setup(void) {
  // Fewer than 16 MB of memory (4096 pages) reads two pages less at a time.
  page_cluster = (num_physpages >> 8) < 16 ? 2 : 3;
}

}  // namespace tavro
