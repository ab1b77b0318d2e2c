// The slab allocator over the page allocator's blocks. A slab page records its cache in the
// next link of its lru field and its slab in the previous one.
//
// Lock order: cache_chain_sem, then a cache's spinlock, then qv_pages_lock. The per-CPU arrays
// are touched only with interrupts disabled; lists, counters and the shared array only under
// the cache's lock.
#include "os2/mm/om_slab.h"

#include "asm/errno.h"
#include "linux/cpu.h"
#include "linux/init.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/swap.h"
#include "linux/timer.h"
#include "os2/qvmemobj.h"
#include "os2/qvvars.h"

namespace tavro {

namespace {

// Hands out fixed-size objects cut from page blocks called slabs. An allocation pops from the
// current CPU's array; an empty array is refilled from the cache's shared array, else from partial
// and then free slabs, and cache_grow adds a slab when those run out. Frees go the other way: into
// the array, and when it is full, a batch moves to the shared array or back to the slabs. kmalloc
// and kfree sit on top, with a cache per size class. Start-up is staged: kmem_cache_init works
// from static arrays until real ones can be allocated. Afterwards a timer on each CPU trims arrays
// and free slabs.
constexpr const char* kModule = "om_slab";
constexpr u32 kCacheLine = 128;
constexpr u32 kWord = 4;
constexpr u32 kMaxObjSize = 131072;
constexpr u32 kMaxGfpOrder = 5;
constexpr u32 kBatchRefillLimit = 16;
// In jiffies: a CPU's timer comes round every 620 plus its number, while the shared array and free
// slabs of one cache are looked at once per 1240 at most.
constexpr u32 kReapTimeoutCpuc = 620;
constexpr u32 kReapTimeoutList3 = 1240;
constexpr u32 kHz = 310;
constexpr u32 kSlabLimit = 0xFFFFFFFD;
constexpr u32 kCreateMask =
    SLAB_NO_REAP | SLAB_HWCACHE_ALIGN | SLAB_CACHE_DMA | SLAB_MUST_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT;
// What cache_grow accepts: DMA, the level bits and no-grow.
constexpr u32 kGrowMask = 0x7FF1;
// Stages of start-up: kNone until the first created cache takes initarray_generic, kPartial while
// later ones get one-entry arrays, kFull once enable_cpucache can size arrays at creation.
constexpr u32 kNone = 0, kPartial = 1, kFull = 2;

// a must be a power of two, since the mask relies on it: align_up(130, 128) is 257 & ~127 = 256.
constexpr u32 align_up(u32 x, u32 a) { return (x + a - 1) & ~(a - 1); }

struct cache_names_row {
  const char* name;
  const char* name_dma;
};

// Rows run parallel to malloc_sizes: kmem_cache_init steps through both together, so a class added
// to one needs its row in the other.
const cache_names_row cache_names[] = {
    {"size-32", "size-32(DMA)"},         {"size-64", "size-64(DMA)"},
    {"size-128", "size-128(DMA)"},       {"size-256", "size-256(DMA)"},
    {"size-512", "size-512(DMA)"},       {"size-1024", "size-1024(DMA)"},
    {"size-2048", "size-2048(DMA)"},     {"size-4096", "size-4096(DMA)"},
    {"size-8192", "size-8192(DMA)"},     {"size-16384", "size-16384(DMA)"},
    {"size-32768", "size-32768(DMA)"},   {"size-65536", "size-65536(DMA)"},
    {"size-131072", "size-131072(DMA)"}, {nullptr, nullptr},
};

// One-entry arrays that let the first caches work before kmalloc does. They are static, so
// kmem_cache_destroy leaves them out of its kfree calls.
arraycache_init initarray_cache = {{0, 1, 1, 0}, {nullptr}};
arraycache_init initarray_generic = {{0, 1, 1, 0}, {nullptr}};

array_cache* ac_data(kmem_cache_t* c) { return c->array[smp_processor_id()]; }
// One word per object directly behind the descriptor: the index of the next free object, with
// BUFCTL_END closing the chain. A new slab of 4 objects holds 1, 2, 3, BUFCTL_END and has free =
// 0.
u32* slab_bufctl(slab* s) { return reinterpret_cast<u32*>(s + 1); }

// Meaningful only once cache_grow has filled the links. A page fresh from the page allocator has
// an lru that points at itself, so callers test PageSlab first.
kmem_cache_t* page_cache_of(const page* p) { return reinterpret_cast<kmem_cache_t*>(p->lru.next); }
slab* page_slab_of(const page* p) { return reinterpret_cast<slab*>(p->lru.prev); }

void local_irq_disable() { cpu_cli(); }
void local_irq_enable() { cpu_sti(); }

void bug(int line) { QV_BUG(kModule, line); }

// Tells that somebody holds the lock, not that it is this CPU.
void check_spinlock_acquired(kmem_cache_t* c, int line) {
  if (!spin_is_locked(&c->spinlock)) bug(line);
}

void slab_error(kmem_cache_t* c, const char* function, const char* msg) {
  printk(KERN_ERR "slab error in %s(): cache `%s': %s\n", function, c->name, msg);
  dump_stack();
}

// Number of objects and the bytes left over in a slab of 4096 << order bytes.
void cache_estimate(u32 order, u32 size, u32 align, u32 flags, u32* left_over, u32* num) {
  u32 wastage = PAGE_SIZE << order;
  u32 base = 0, extra = 0;
  // A descriptor inside the slab costs its own size plus one index word per object; outside, the
  // whole slab is left for objects.
  if (!(flags & CFLGS_OFF_SLAB)) {
    base = sizeof(slab);
    extra = sizeof(u32);
  }
  // Adds objects while they still fit; the 64-bit product cannot wrap. With the descriptor
  // outside, size 700 at order 0 gives 5 objects (3500 bytes) and 596 bytes left over.
  u32 i = 0;
  while ((u64)(i + 1) * size + align_up(base + (i + 1) * extra, align) <= wastage && i < kSlabLimit) i++;
  *num = i;
  wastage -= i * size;
  wastage -= align_up(base + i * extra, align);
  *left_over = wastage;
}

// The entries lie directly behind the header. Zero entries is valid and gives an array with limit
// 0, which never has room, so frees pass it by and go to the slabs.
array_cache* alloc_arraycache(u32 entries, u32 batchcount) {
  auto* nc = static_cast<array_cache*>(kmalloc(sizeof(array_cache) + entries * sizeof(void*), GFP_KERNEL));
  if (nc) {
    nc->avail = 0;
    nc->limit = entries;
    nc->batchcount = batchcount;
    nc->touched = 0;
  }
  return nc;
}

// Runs func here with interrupts disabled and on every other CPU.
void smp_call_function_all_cpus(void (*func)(void*), void* arg) {
  // Interrupts are switched on again without looking at their former state, so callers must come
  // with them enabled.
  local_irq_disable();
  func(arg);
  local_irq_enable();
  // The last argument waits for the other CPUs to finish; do_tune_cpucache needs that, because its
  // arg lives on its own stack.
  if (smp_call_function(func, arg, 1, 1)) bug(__LINE__);
}

void* kmem_getpages(kmem_cache_t* c, int flags) {
  unsigned long addr = __get_free_pages((u32)flags | c->gfpflags, c->gfporder);
  if (!addr) return nullptr;
  u32 n = 1u << c->gfporder;
  page* p = virt_to_page(addr);
  // Each page is marked, not just the first: kfree looks at the page its object lies in, which may
  // be any of the block. The descriptors are adjacent because a request is one block.
  for (u32 i = 0; i < n; i++) SetPageSlab(&p[i]);
  add_page_state(nr_slab, n);
  if (c->flags & SLAB_RECLAIM_ACCOUNT) atomic_add((int)n, &slab_reclaim_pages);
  return reinterpret_cast<void*>(addr);
}

void kmem_freepages(kmem_cache_t* c, void* addr) {
  u32 n = 1u << c->gfporder;
  page* p = virt_to_page(addr);
  for (u32 i = 0; i < n; i++) {
    if (!PageSlab(&p[i])) bug(__LINE__);
    ClearPageSlab(&p[i]);
  }
  sub_page_state(nr_slab, n);
  // A task that is reclaiming memory carries a reclaim_state, and the pages are credited to it.
  if (reclaim_state* rs = current->reclaim_state) rs->reclaimed_slab += n;
  free_pages((unsigned long)addr, c->gfporder);
  if (c->flags & SLAB_RECLAIM_ACCOUNT) atomic_sub((int)n, &slab_reclaim_pages);
}

// The slab must already be off its list and its objects out of free_objects; nothing here touches
// either.
void slab_destroy(kmem_cache_t* c, slab* s) {
  // colouroff is the whole distance from the block's start to the first object. With a colour
  // shift of 128 and an inside descriptor of 256 bytes it is 384, so this gives back the block's
  // address.
  void* addr = static_cast<u8*>(s->s_mem) - s->colouroff;
  if (c->dtor)
    for (u32 i = 0; i < c->num; i++) c->dtor(static_cast<u8*>(s->s_mem) + c->objsize * i, c, 0);
  // An inside descriptor goes with these pages, so s must not be read after this; an outside one
  // is a separate object and is freed below.
  kmem_freepages(c, addr);
  if (c->flags & CFLGS_OFF_SLAB) kmem_cache_free(c->slabp_cache, s);
}

// Gives objects back to their slabs; the cache lock is held.
void free_block(kmem_cache_t* c, void** objpp, u32 nr) {
  check_spinlock_acquired(c, __LINE__);
  // The whole batch is counted first, so the limit test below already sees objects that are still
  // to be returned in this loop.
  c->lists.free_objects += nr;
  for (u32 i = 0; i < nr; i++) {
    void* objp = objpp[i];
    slab* s = page_slab_of(virt_to_page(objp));
    // The slab may be on the full or the partial list; it is taken off either way and put where
    // its new count belongs.
    list_del(&s->list);
    u32 objnr = (u32)(static_cast<u8*>(objp) - static_cast<u8*>(s->s_mem)) / c->objsize;
    // Pushes the object on the front of the slab's free chain. With free = 5 and object 3 coming
    // back, word 3 becomes 5 and free becomes 3, so object 3 is the next one handed out.
    slab_bufctl(s)[objnr] = s->free;
    s->free = objnr;
    s->inuse--;
    if (s->inuse == 0) {
      // An empty slab is kept while the cache has no more than free_limit free objects; beyond
      // that its objects leave the count and its pages go back.
      if (c->lists.free_objects > c->free_limit) {
        c->lists.free_objects -= c->num;
        slab_destroy(c, s);
      } else {
        list_add(&s->list, &c->lists.slabs_free);
      }
    } else {
      // Refilling takes from the head of this list, so a slab that just got an object back is used
      // last and has time to become empty.
      list_add_tail(&s->list, &c->lists.slabs_partial);
    }
  }
}

// Frees some objects of an array (all when forced); a touched array is only unmarked.
void drain_array_locked(kmem_cache_t* c, array_cache* ac, int force) {
  check_spinlock_acquired(c, __LINE__);
  if (ac->touched && !force) {
    ac->touched = 0;
  } else if (ac->avail) {
    // A fifth of the limit, rounded up, or half of what is there if that is less: limit 120 gives
    // 24, but with only 10 entries 5 are freed.
    u32 tofree = force ? ac->avail : (ac->limit + 4) / 5;
    if (tofree > ac->avail) tofree = (ac->avail + 1) / 2;
    free_block(c, ac_entry(ac), tofree);
    ac->avail -= tofree;
    // The oldest entries, at the front, were freed; the rest moves down, because allocation and
    // free both work at the end.
    memmove(ac_entry(ac), ac_entry(ac) + tofree, ac->avail * sizeof(void*));
  }
}

void do_drain(void* arg) {
  auto* c = static_cast<kmem_cache_t*>(arg);
  array_cache* ac = ac_data(c);
  spin_lock(&c->spinlock);
  free_block(c, ac_entry(ac), ac->avail);
  spin_unlock(&c->spinlock);
  // Clearing the count after the unlock is fine: the array is this CPU's own and interrupts are
  // off.
  ac->avail = 0;
}

void drain_cpu_caches(kmem_cache_t* c) {
  smp_call_function_all_cpus(do_drain, c);
  spin_lock_irq(&c->spinlock);
  if (c->lists.shared) drain_array_locked(c, c->lists.shared, 1);
  spin_unlock_irq(&c->spinlock);
}

// Destroys the free slab linked at `p` (a link of the free list, or its head when the list
// is empty); called and returning with the cache lock held, dropped around the destruction.
// False when there was none, or it was in use after all.
static bool destroy_free_slab(kmem_cache_t* c, list_head* p) {
  if (p == &c->lists.slabs_free) return false;
  slab* s = list_entry(p, slab, list);
  if (s->inuse) {
    bug(__LINE__);
    return false;
  }
  // Off the list and out of the count before the lock is dropped, so that nobody else can take the
  // slab. The list may change meanwhile, so callers must read the link afresh for their next call.
  list_del(&s->list);
  c->lists.free_objects -= c->num;
  spin_unlock_irq(&c->spinlock);
  slab_destroy(c, s);
  spin_lock_irq(&c->spinlock);
  return true;
}

// Answers nonzero when objects are still out. The arrays are drained first because objects parked
// in them count as in use in their slabs, which would keep those slabs from being freed.
int __cache_shrink(kmem_cache_t* c) {
  drain_cpu_caches(c);
  spin_lock_irq(&c->spinlock);
  while (destroy_free_slab(c, c->lists.slabs_free.prev)) {
  }
  int ret = !list_empty(&c->lists.slabs_full) || !list_empty(&c->lists.slabs_partial);
  spin_unlock_irq(&c->spinlock);
  return ret;
}

// Carries the new arrays to the CPUs and the old ones back: each CPU swaps its own slot.
struct ccupdate_struct {
  kmem_cache_t* cachep;
  array_cache* new_[NR_CPUS];
};

// The swap runs on the CPU that owns the array, with interrupts off, so no allocation there can be
// halfway through the old one.
void do_ccupdate_local(void* info) {
  auto* n = static_cast<ccupdate_struct*>(info);
  int cpu = smp_processor_id();
  array_cache* old = n->cachep->array[cpu];
  n->cachep->array[cpu] = n->new_[cpu];
  n->new_[cpu] = old;
}

int do_tune_cpucache(kmem_cache_t* c, u32 limit, u32 batchcount, u32 shared) {
  ccupdate_struct n;
  memset(&n, 0, sizeof n);
  // All arrays are allocated before the cache is touched, so a failure here leaves it as it was.
  for (int i = 0; i < num_online_cpus(); i++) {
    n.new_[i] = alloc_arraycache(limit, batchcount);
    if (!n.new_[i]) {
      for (i--; i >= 0; i--) kfree(n.new_[i]);
      return -ENOMEM;
    }
  }
  n.cachep = c;
  smp_call_function_all_cpus(do_ccupdate_local, &n);

  spin_lock_irq(&c->spinlock);
  c->batchcount = batchcount;
  c->limit = limit;
  // One batch per online CPU and one more, plus a slab's worth: batch 60, one CPU and 30 objects
  // per slab give 2 * 60 + 30 = 150.
  c->free_limit = (1 + num_online_cpus()) * c->batchcount + c->num;
  spin_unlock_irq(&c->spinlock);

  for (int i = 0; i < num_online_cpus(); i++) {
    array_cache* old = n.new_[i];
    // A cache just being created had no array on this CPU.
    if (!old) continue;
    spin_lock_irq(&c->spinlock);
    free_block(c, ac_entry(old), old->avail);
    spin_unlock_irq(&c->spinlock);
    // Must stay outside the cache's lock: when c is the size class the array itself came from,
    // kfree may take that same lock.
    kfree(old);
  }

  // Nothing reads a shared array's batch count.
  array_cache* new_shared = alloc_arraycache(batchcount * shared, 0xBAADF00D);
  // Without memory the cache keeps the shared array it has, and the call still succeeds.
  if (new_shared) {
    spin_lock_irq(&c->spinlock);
    array_cache* old = c->lists.shared;
    c->lists.shared = new_shared;
    if (old) free_block(c, ac_entry(old), old->avail);
    spin_unlock_irq(&c->spinlock);
    kfree(old);
  }
  return 0;
}

void enable_cpucache(kmem_cache_t* c) {
  u32 limit;
  if (c->objsize > kMaxObjSize)
    limit = 1;
  else if (c->objsize > PAGE_SIZE)
    limit = 8;
  else if (c->objsize > 1024)
    limit = 24;
  else if (c->objsize > 256)
    limit = 54;
  else
    limit = 120;
  // The shared array holds this many batches: limit 120 gives batch 60 and 480 shared entries.
  // Objects larger than a page get one with no room.
  u32 shared = c->objsize <= PAGE_SIZE ? 8 : 0;
  int err = do_tune_cpucache(c, limit, (limit + 1) / 2, shared);
  if (err) printk(KERN_ERR "enable_cpucache failed for %s, error %d.\n", c->name, -err);
}

// Adds one slab to the free list and answers 1, or 0 when it cannot. Called with interrupts off
// and the cache's lock free, and returns the same way, though interrupts may have been on in
// between.
int cache_grow(kmem_cache_t* c, int flags) {
  if ((u32)flags & ~kGrowMask) {
    bug(__LINE__);
    return 0;
  }
  if (flags & SLAB_NO_GROW) return 0;
  // Only the cache of caches before kmem_cache_init has no layout; a slab of it would be empty.
  if (!c->num) {
    bug(__LINE__);
    return 0;
  }
  unsigned long ctor_flags = SLAB_CTOR_CONSTRUCTOR;
  if (!(flags & __GFP_WAIT)) ctor_flags |= SLAB_CTOR_ATOMIC;

  spin_lock(&c->spinlock);
  // Shifts the start of successive slabs so that their objects fall on different cache lines. With
  // colour 3 and colour_off 128 the offsets run 0, 128, 256, 0; with colour 0 or 1 the offset
  // stays 0.
  u32 offset = c->colour_next;
  c->colour_next++;
  if (c->colour_next >= c->colour) c->colour_next = 0;
  offset *= c->colour_off;
  spin_unlock(&c->spinlock);

  // A request that may wait can sleep in the allocations below, which must not happen with
  // interrupts off.
  if (flags & __GFP_WAIT) local_irq_enable();
  int ok = 0;
  // A DMA request must go to a DMA cache and an ordinary one to an ordinary cache, because a slab
  // serves all later callers of its cache.
  if (((flags & SLAB_DMA) != 0) != ((c->gfpflags & GFP_DMA) != 0)) {
    bug(__LINE__);
  } else if (void* objp = kmem_getpages(c, flags)) {
    slab* s;
    if (c->flags & CFLGS_OFF_SLAB) {
      s = static_cast<slab*>(kmem_cache_alloc(c->slabp_cache, flags));
    } else {
      s = reinterpret_cast<slab*>(static_cast<u8*>(objp) + offset);
      // From here offset covers the descriptor too; slab_destroy relies on that to find the
      // block's start.
      offset += c->slab_size;
    }
    if (!s) {
      kmem_freepages(c, objp);
    } else {
      s->inuse = 0;
      s->colouroff = offset;
      s->s_mem = static_cast<u8*>(objp) + offset;
      page* p = virt_to_page(objp);
      // An object may begin in any page of the block, and kfree and free_block look up just that
      // page.
      for (u32 i = 0; i < (1u << c->gfporder); i++) {
        p[i].lru.next = reinterpret_cast<list_head*>(c);
        p[i].lru.prev = reinterpret_cast<list_head*>(s);
      }
      for (u32 i = 0; i < c->num; i++) {
        if (c->ctor) c->ctor(static_cast<u8*>(s->s_mem) + c->objsize * i, c, ctor_flags);
        slab_bufctl(s)[i] = i + 1;
      }
      slab_bufctl(s)[c->num - 1] = BUFCTL_END;
      s->free = 0;
      ok = 1;
      // Interrupts go off again before the lock is taken: the lock is also taken on the allocation
      // path, which runs with them off.
      if (flags & __GFP_WAIT) local_irq_disable();
      spin_lock(&c->spinlock);
      list_add_tail(&s->list, &c->lists.slabs_free);
      c->lists.free_objects += c->num;
      spin_unlock(&c->spinlock);
      return ok;
    }
  }
  if (flags & __GFP_WAIT) local_irq_disable();
  return ok;
}

// Interrupts are disabled.
void* cache_alloc_refill(kmem_cache_t* c, int flags) {
  for (;;) {
    array_cache* ac = ac_data(c);
    if (ac->avail) {
      // Only an empty array is refilled.
      bug(__LINE__);
      ac->touched = 1;
      return ac_entry(ac)[--ac->avail];
    }
    u32 batchcount = ac->batchcount;
    // An array not used since the last reap gets a small refill: a batch of 60 is cut to 16.
    if (!ac->touched && batchcount > kBatchRefillLimit) batchcount = kBatchRefillLimit;
    kmem_list3* l3 = &c->lists;
    spin_lock(&c->spinlock);
    array_cache* sh = l3->shared;
    if (sh && sh->avail) {
      if (batchcount > sh->avail) batchcount = sh->avail;
      sh->avail -= batchcount;
      ac->avail = batchcount;
      // Takes the top of the shared array: with 100 entries and a batch of 60, entries 40 to 99
      // move and 40 stay.
      memcpy(ac_entry(ac), ac_entry(sh) + sh->avail, batchcount * sizeof(void*));
      sh->touched = 1;
    } else {
      while (batchcount > 0) {
        list_head* entry = l3->slabs_partial.next;
        if (entry == &l3->slabs_partial) {
          // Tells cache_reap that partial slabs did not suffice, so that it spares the free ones
          // for a round.
          l3->free_touched = 1;
          entry = l3->slabs_free.next;
          if (entry == &l3->slabs_free) break;
        }
        slab* s = list_entry(entry, slab, list);
        while (s->inuse < c->num && batchcount > 0) {
          batchcount--;
          // Pops the slab's free chain; the word of the object taken names the next one.
          u32 next = slab_bufctl(s)[s->free];
          ac_entry(ac)[ac->avail++] = static_cast<u8*>(s->s_mem) + s->free * c->objsize;
          s->inuse++;
          s->free = next;
        }
        list_del(&s->list);
        list_add(&s->list, s->free == BUFCTL_END ? &l3->slabs_full : &l3->slabs_partial);
      }
      // free_objects counts objects in slabs, not those in arrays, so the shared branch leaves it
      // alone. The array was empty on entry, so avail is just what was taken.
      l3->free_objects -= ac->avail;
    }
    spin_unlock(&c->spinlock);

    if (!ac->avail) {
      int grown = cache_grow(c, flags);
      // Growing may have enabled interrupts: the array may have changed meanwhile.
      ac = ac_data(c);
      if (!grown && !ac->avail) return nullptr;
      // The new slab is on the free list, not in the array: go round again, as another CPU may
      // even have emptied it first.
      if (!ac->avail) continue;
    }
    ac->touched = 1;
    return ac_entry(ac)[--ac->avail];
  }
}

void* __cache_alloc(kmem_cache_t* c, int flags) {
  // Forced failure: the chosen cache lets qv_slab_fail_after more allocations through and then
  // answers null. With 2, the third one fails.
  if (c == qv_slab_fail_cache) {
    if (!qv_slab_fail_after) return nullptr;
    qv_slab_fail_after--;
  }
  // Callers may already have interrupts off, so the former state is saved and restored rather than
  // simply enabled.
  u32 save = cpu_save_flags();
  local_irq_disable();
  array_cache* ac = ac_data(c);
  void* objp;
  if (ac->avail) {
    ac->touched = 1;
    objp = ac_entry(ac)[--ac->avail];
  } else {
    objp = cache_alloc_refill(c, flags);
  }
  cpu_restore_flags(save);
  return objp;
}

void cache_flusharray(kmem_cache_t* c, array_cache* ac) {
  // Moves the oldest batch, from the front, out of a full array. If the shared array has some
  // room, only what fits goes there: batch 60 with room for 20 moves 20. The slabs take the batch
  // when there is no room at all.
  u32 batchcount = ac->batchcount;
  spin_lock(&c->spinlock);
  array_cache* sh = c->lists.shared;
  u32 room = sh ? sh->limit - sh->avail : 0;
  if (room) {
    if (batchcount > room) batchcount = room;
    memcpy(ac_entry(sh) + sh->avail, ac_entry(ac), batchcount * sizeof(void*));
    sh->avail += batchcount;
  } else {
    free_block(c, ac_entry(ac), batchcount);
  }
  spin_unlock(&c->spinlock);
  ac->avail -= batchcount;
  memmove(ac_entry(ac), ac_entry(ac) + batchcount, ac->avail * sizeof(void*));
}

// Interrupts are disabled.
void __cache_free(kmem_cache_t* c, void* objp) {
  array_cache* ac = ac_data(c);
  // The flush moves at least one entry, so the slot written next exists.
  if (ac->avail >= ac->limit) cache_flusharray(c, ac);
  ac_entry(ac)[ac->avail++] = objp;
}

void start_cpu_timer(int cpu) {
  timer_list* t = &per_cpu__reap_timers[cpu];
  // A set function marks a timer already started; both cpucache_init and the CPU_ONLINE notice may
  // come here for the same CPU.
  if (t->function) return;
  t->base = nullptr;
  t->magic = 0x4B87AD6E;
  t->lock.lock = 1;
  t->expires = qv_jiffies_now() + kHz + 3 * cpu;
  t->data = (u32)cpu;
  t->function = reap_timer_fnc;
  add_timer(t);
}

void cache_reap() {
  // Runs from a timer and must not sleep; if the chain is busy this round is skipped, and the
  // timer comes again.
  if (down_trylock(&cache_chain_sem)) return;
  list_head* walk;
  list_for_each(walk, &cache_chain) {
    kmem_cache_t* c = list_entry(walk, kmem_cache_t, next);
    if (c->flags & SLAB_NO_REAP) continue;
    spin_lock_irq(&c->spinlock);
    drain_array_locked(c, ac_data(c), 0);
    // The signed difference survives a wrap of jiffies: next_reap 5 against jiffies 0xFFFFFFF0
    // gives 21, still to come.
    if ((s32)(c->lists.next_reap - jiffies) > 0) {
      spin_unlock_irq(&c->spinlock);
      continue;
    }
    c->lists.next_reap = jiffies + kReapTimeoutList3;
    if (c->lists.shared) drain_array_locked(c, c->lists.shared, 0);
    if (c->lists.free_touched) {
      c->lists.free_touched = 0;
      spin_unlock_irq(&c->spinlock);
      continue;
    }
    // About a fifth of free_limit, in slabs and rounded up: limit 510 with 30 objects per slab
    // gives 659 / 150 = 4. The loop below destroys at most that many.
    u32 tofree = (c->free_limit + 5 * c->num - 1) / (5 * c->num);
    while (destroy_free_slab(c, c->lists.slabs_free.next) && --tofree > 0) {
    }
    spin_unlock_irq(&c->spinlock);
  }
  up(&cache_chain_sem);
}

}  // namespace

// Must ascend, since look-ups take the first class that fits, and end with size 0. The cache
// pointers stay null until kmem_cache_init fills them.
cache_sizes malloc_sizes[] = {
    {32, nullptr, nullptr},    {64, nullptr, nullptr},     {128, nullptr, nullptr},
    {256, nullptr, nullptr},   {512, nullptr, nullptr},    {1024, nullptr, nullptr},
    {2048, nullptr, nullptr},  {4096, nullptr, nullptr},   {8192, nullptr, nullptr},
    {16384, nullptr, nullptr}, {32768, nullptr, nullptr},  {65536, nullptr, nullptr},
    {131072, nullptr, nullptr}, {0, nullptr, nullptr},
};
EXPORT_SYMBOL(malloc_sizes);

u32 g_cpucache_up = kNone;
LIST_HEAD(cache_chain);
// Packed types align to a byte; the locked words inside these must not straddle a line.
semaphore cache_chain_sem __qv_aligned(4);
// The most objects a slab may have with its descriptor outside: as many index words as fit in the
// largest general class that keeps its own descriptors inside. Growing such a cache thus needs no
// further outside descriptor.
u32 offslab_limit;
// From this order on, kmem_cache_create accepts a layout however much of it is left over.
u32 slab_break_gfp_order;
atomic_t slab_reclaim_pages __qv_aligned(4);
EXPORT_SYMBOL(slab_reclaim_pages);
timer_list per_cpu__reap_timers[NR_CPUS] __qv_aligned(4);
kmem_cache_t* qv_slab_fail_cache;
u32 qv_slab_fail_after;
notifier_block cpucache_notifier = {cpuup_callback, nullptr, 0};

// Cache records are taken from here; the record itself is placed on a cache line.
kmem_cache_t cache_cache __qv_aligned(kCacheLine) = {
    {&initarray_cache.cache},
    1,
    1,
    {LIST_HEAD_INIT(cache_cache.lists.slabs_partial), LIST_HEAD_INIT(cache_cache.lists.slabs_full),
     LIST_HEAD_INIT(cache_cache.lists.slabs_free), 0, 0, 0, nullptr},
    sizeof(kmem_cache_t),
    SLAB_NO_REAP,
    0,
    0,
    SPIN_LOCK_UNLOCKED,
    0,
    0,
    0,
    kCacheLine,
    0,
    nullptr,
    0,
    0,
    nullptr,
    nullptr,
    "kmem_cache",
    {nullptr, nullptr},
};

// Works out the slab layout, fills a record from cache_cache, gives it arrays and links it to the
// chain last, so that the timer never meets a half-built cache. May sleep, hence not from
// interrupts; null means refused or out of memory.
kmem_cache_t* kmem_cache_create(const char* name, size_t size, size_t align, unsigned long flags,
                                kmem_ctor_t ctor, kmem_ctor_t dtor) {
  if (!name || in_interrupt() || size < kWord || size > kMaxObjSize || (dtor && !ctor)) {
    printk(KERN_ERR "%s: Early error in slab %s\n", "kmem_cache_create", name);
    bug(__LINE__);
    return nullptr;
  }
  if (flags & ~(unsigned long)kCreateMask) {
    bug(__LINE__);
    return nullptr;
  }
  if (align) {
    flags &= ~(unsigned long)(SLAB_RED_ZONE | SLAB_STORE_USER);
  } else if (flags & SLAB_HWCACHE_ALIGN) {
    // Small objects share a line: size 20 takes the alignment from 128 to 64 to 32, where it stops
    // because 20 is more than 16.
    align = kCacheLine;
    while (size <= align / 2) align /= 2;
  } else {
    align = kWord;
  }

  auto* c = static_cast<kmem_cache_t*>(kmem_cache_alloc(&cache_cache, SLAB_KERNEL));
  if (!c) return nullptr;
  memset(c, 0, sizeof *c);
  if ((u32)c % kWord) bug(__LINE__);  // its lock would be a misaligned locked word

  size = align_up((u32)size, kWord);
  // From 512 bytes on, the layout is first tried with the descriptor outside the slab; it may
  // still move in below.
  if (size >= (PAGE_SIZE >> 3)) flags |= CFLGS_OFF_SLAB;
  size = align_up((u32)size, (u32)align);

  u32 left_over = 0, num = 0, order = 0;
  if ((flags & SLAB_RECLAIM_ACCOUNT) && size <= PAGE_SIZE) {
    cache_estimate(0, (u32)size, (u32)align, (u32)flags, &left_over, &num);
  } else {
    // Looks for the smallest order that wastes an eighth or less. Size 700 leaves 596 of 4096
    // bytes, too much; order 1 holds 11 objects and leaves 492 of 8192, which will do.
    // slab_break_gfp_order can end the search sooner.
    for (;; order++) {
      cache_estimate(order, (u32)size, (u32)align, (u32)flags, &left_over, &num);
      if (order == kMaxGfpOrder) break;
      if (!num) continue;
      if ((flags & CFLGS_OFF_SLAB) && num > offslab_limit) {
        // Never below order 0: a slab too full at order 0 simply keeps it.
        if (order > 0) {
          order--;
          cache_estimate(order, (u32)size, (u32)align, (u32)flags, &left_over, &num);
        }
        break;
      }
      if (order >= slab_break_gfp_order) break;
      if (left_over * 8 <= (PAGE_SIZE << order)) break;
    }
  }
  if (!num) {
    printk("kmem_cache_create: couldn't create cache %s.\n", name);
    kmem_cache_free(&cache_cache, c);
    return nullptr;
  }

  u32 slab_size = align_up(num * sizeof(u32) + sizeof(slab), (u32)align);
  // If the left-over space can hold the descriptor after all, it moves into the slab and saves a
  // separate allocation.
  if ((flags & CFLGS_OFF_SLAB) && left_over >= slab_size) {
    flags &= ~(unsigned long)CFLGS_OFF_SLAB;
    left_over -= slab_size;
  }
  if (flags & CFLGS_OFF_SLAB) slab_size = num * sizeof(u32) + sizeof(slab);

  // A shift must keep objects aligned, so an alignment above the cache line sets the step. With
  // 300 bytes left and a step of 128 there are 2 colours.
  c->colour_off = align > kCacheLine ? (u32)align : kCacheLine;
  c->colour = left_over / c->colour_off;
  c->slab_size = slab_size;
  c->flags = (u32)flags;
  c->gfporder = order;
  if (flags & SLAB_CACHE_DMA) c->gfpflags |= GFP_DMA;
  spin_lock_init(&c->spinlock);
  c->objsize = (u32)size;
  c->num = num;
  INIT_LIST_HEAD(&c->lists.slabs_full);
  INIT_LIST_HEAD(&c->lists.slabs_partial);
  INIT_LIST_HEAD(&c->lists.slabs_free);
  if (flags & CFLGS_OFF_SLAB) c->slabp_cache = kmem_find_general_cachep(slab_size, 0);
  c->ctor = ctor;
  c->dtor = dtor;
  // The pointer is kept, not the text: the name must live as long as the cache.
  c->name = name;

  if (g_cpucache_up == kFull) {
    enable_cpucache(c);
  } else {
    // The first cache cannot use kmalloc for its array, so it borrows the static one; those after
    // it can.
    if (g_cpucache_up == kNone) {
      c->array[smp_processor_id()] = &initarray_generic.cache;
      g_cpucache_up = kPartial;
    } else {
      c->array[smp_processor_id()] = static_cast<array_cache*>(kmalloc(sizeof(arraycache_init), GFP_KERNEL));
    }
    array_cache* ac = ac_data(c);
    if (!ac) {
      bug(__LINE__);
      kmem_cache_free(&cache_cache, c);
      return nullptr;
    }
    ac->avail = 0;
    ac->limit = 1;
    ac->batchcount = 1;
    ac->touched = 0;
    c->batchcount = 1;
    c->limit = 1;
    c->free_limit = (1 + num_online_cpus()) * c->batchcount + c->num;
  }
  if (!ac_data(c)) {
    // enable_cpucache reported it; a cache without an array cannot hand out anything.
    kmem_cache_free(&cache_cache, c);
    return nullptr;
  }

  // The record's address spreads the first reaps, so that the caches do not all fall due together.
  c->lists.next_reap = jiffies + kReapTimeoutList3 + ((u32)c % kReapTimeoutList3);

  down(&cache_chain_sem);
  list_head* p;
  list_for_each(p, &cache_chain) {
    kmem_cache_t* pc = list_entry(p, kmem_cache_t, next);
    if (!strcmp(pc->name, name)) {
      printk("kmem_cache_create: duplicate cache %s\n", name);
      up(&cache_chain_sem);
      bug(__LINE__);
      // Nothing of the refused cache stays behind.
      if (ac_data(c) != &initarray_generic.cache) kfree(ac_data(c));
      kfree(c->lists.shared);
      kmem_cache_free(&cache_cache, c);
      return nullptr;
    }
  }
  list_add(&c->next, &cache_chain);
  up(&cache_chain_sem);
  return c;
}
EXPORT_SYMBOL(kmem_cache_create);

int kmem_cache_shrink(kmem_cache_t* c) {
  if (!c || in_interrupt()) {
    bug(__LINE__);
    return 0;
  }
  return __cache_shrink(c);
}
EXPORT_SYMBOL(kmem_cache_shrink);

// Answers 0 when the cache is gone and 1 when it stays. It leaves the chain first, so that neither
// the reap timer nor a CPU coming up finds it while it is emptied; if objects are still out, it is
// linked again.
int kmem_cache_destroy(kmem_cache_t* c) {
  if (!c || in_interrupt()) {
    bug(__LINE__);
    return 1;
  }
  down(&cache_chain_sem);
  list_del(&c->next);
  up(&cache_chain_sem);
  if (__cache_shrink(c)) {
    slab_error(c, "kmem_cache_destroy", "Can't free all objects");
    down(&cache_chain_sem);
    list_add(&c->next, &cache_chain);
    up(&cache_chain_sem);
    return 1;
  }
  for (u32 i = 0; i < NR_CPUS; i++)
    if (c->array[i] != &initarray_generic.cache && c->array[i] != &initarray_cache.cache)
      kfree(c->array[i]);
  kfree(c->lists.shared);
  kmem_cache_free(&cache_cache, c);
  return 0;
}
EXPORT_SYMBOL(kmem_cache_destroy);

void* kmem_cache_alloc(kmem_cache_t* c, int flags) { return __cache_alloc(c, flags); }
EXPORT_SYMBOL(kmem_cache_alloc);

void kmem_cache_free(kmem_cache_t* c, void* objp) {
  u32 save = cpu_save_flags();
  local_irq_disable();
  // objp must have come from c: it lands in c's array and will be handed out again as one of its
  // objects.
  __cache_free(c, objp);
  cpu_restore_flags(save);
}
EXPORT_SYMBOL(kmem_cache_free);

unsigned int kmem_cache_size(kmem_cache_t* c) { return c->objsize; }
EXPORT_SYMBOL(kmem_cache_size);

// Smallest class that fits: 100 gives size-128. Null above 131072, or while the class has no cache
// yet.
kmem_cache_t* kmem_find_general_cachep(size_t size, int gfpflags) {
  for (cache_sizes* cs = malloc_sizes; cs->cs_size; cs++) {
    if (size > cs->cs_size) continue;
    return (gfpflags & GFP_DMA) ? cs->cs_dmacachep : cs->cs_cachep;
  }
  return nullptr;
}
EXPORT_SYMBOL(kmem_find_general_cachep);

void* __kmalloc(size_t size, int flags) {
  for (cache_sizes* cs = malloc_sizes; cs->cs_size; cs++) {
    if (size > cs->cs_size) continue;
    kmem_cache_t* c = (flags & GFP_DMA) ? cs->cs_dmacachep : cs->cs_cachep;
    // Before its class has a cache, early start-up is served by the host.
    if (!c) return __QV_malloc_gfp((u32)size, flags);
    return __cache_alloc(c, flags);
  }
  return nullptr;
}
EXPORT_SYMBOL(__kmalloc);

// Finds the cache through the object's page, so callers need no size or cache. Null is ignored.
void kfree(const void* objp) {
  if (!objp) return;
  u32 save = cpu_save_flags();
  local_irq_disable();
  page* p = virt_to_page(objp);
  if (!p) {
    // Taken from the host before the caches existed.
    cpu_restore_flags(save);
    __QV_free(objp);
    return;
  }
  if (!PageSlab(p)) {
    bug(__LINE__);  // pages of the page allocator, not an object
  } else {
    __cache_free(page_cache_of(p), const_cast<void*>(objp));
  }
  cpu_restore_flags(save);
}
EXPORT_SYMBOL(kfree);

// The size of the class, not of the request: 100 bytes from kmalloc report 128. Memory that came
// from the host reports 0.
unsigned int ksize(const void* objp) {
  if (!objp) return 0;
  page* p = virt_to_page(objp);
  if (!p || !PageSlab(p)) return 0;
  return page_cache_of(p)->objsize;
}

// A 1 means the address is aligned and lies in a slab page of c; it does not tell whether an
// object starts there or is in use.
int kmem_ptr_validate(kmem_cache_t* c, const void* ptr) {
  u32 addr = (u32)ptr;
  u32 size = c->objsize;
  if (addr < PAGE_OFFSET) return 0;
  if (addr > (u32)high_memory - size) return 0;
  if (addr & (kWord - 1)) return 0;
  page* p = virt_to_page(ptr);
  if (!p) return 0;
  if (!PageSlab(p)) return 0;
  if (page_cache_of(p) != c) return 0;
  return 1;
}

void* __alloc_percpu(size_t size, size_t) {
  auto* pdata = static_cast<percpu_data*>(kmalloc(sizeof(percpu_data), GFP_KERNEL));
  if (!pdata) return nullptr;
  // One zeroed copy for each possible CPU, not just those online, so a CPU coming up later needs
  // nothing more.
  for (u32 i = 0; i < NR_CPUS; i++) {
    pdata->ptrs[i] = kmalloc(size, GFP_KERNEL);
    if (!pdata->ptrs[i]) {
      while (i-- > 0) kfree(pdata->ptrs[i]);
      kfree(pdata);
      return nullptr;
    }
    memset(pdata->ptrs[i], 0, size);
  }
  // The result is the complement of the table's address (0x00001000 becomes 0xFFFFEFFF), so it
  // cannot be used as a pointer directly; free_percpu inverts it back.
  return reinterpret_cast<void*>(~reinterpret_cast<unsigned long>(pdata));
}
EXPORT_SYMBOL(__alloc_percpu);

void free_percpu(const void* objp) {
  // An inverted null would be an address near the top of memory.
  if (!objp) return;
  auto* p = reinterpret_cast<percpu_data*>(~reinterpret_cast<unsigned long>(objp));
  for (u32 i = 0; i < NR_CPUS; i++) kfree(p->ptrs[i]);
  kfree(p);
}
EXPORT_SYMBOL(free_percpu);

// Must run before any kmem_cache_create. cache_cache is laid out by hand because creating a cache
// takes its record from there; then come the size classes, the replacement of the static arrays,
// and full-size arrays for all.
void kmem_cache_init(void) {
  // 32 MB is 8192 pages; above that, caches may go to order 1 in search of less waste.
  if (num_physpages > (32u << 20) >> PAGE_SHIFT) slab_break_gfp_order = 1;
  sema_init(&cache_chain_sem, 1);
  INIT_LIST_HEAD(&cache_chain);
  list_add(&cache_cache.next, &cache_chain);
  cache_cache.array[smp_processor_id()] = &initarray_cache.cache;
  cache_cache.colour_off = kCacheLine;
  cache_cache.objsize = align_up(cache_cache.objsize, kCacheLine);
  u32 left_over, num;
  cache_estimate(0, cache_cache.objsize, kCacheLine, 0, &left_over, &num);
  cache_cache.num = num;
  if (!cache_cache.num) bug(__LINE__);
  cache_cache.colour = left_over / cache_cache.colour_off;
  cache_cache.colour_next = 0;
  cache_cache.slab_size = align_up(cache_cache.num * sizeof(u32) + sizeof(slab), kCacheLine);

  const cache_names_row* names = cache_names;
  // Ascending order matters: each class with inside descriptors raises offslab_limit, and the
  // larger classes then find a smaller one for their outside descriptors. The first one made is
  // also the one that borrows initarray_generic, as boots expects.
  for (cache_sizes* cs = malloc_sizes; cs->cs_size; cs++, names++) {
    cs->cs_cachep = kmem_cache_create(names->name, cs->cs_size, 0, 0, nullptr, nullptr);
    if (!cs->cs_cachep) bug(__LINE__);
    else if (!(cs->cs_cachep->flags & CFLGS_OFF_SLAB))
      offslab_limit = (cs->cs_size - sizeof(slab)) / sizeof(u32);
    cs->cs_dmacachep = kmem_cache_create(names->name_dma, cs->cs_size, 0, SLAB_CACHE_DMA, nullptr, nullptr);
    if (!cs->cs_dmacachep) bug(__LINE__);
  }

  // The bootstrap arrays give way to kmalloc copies.
  struct {
    kmem_cache_t* cache;
    arraycache_init* boot;
  } const boots[] = {{&cache_cache, &initarray_cache}, {malloc_sizes[0].cs_cachep, &initarray_generic}};
  for (const auto& b : boots) {
    if (!b.cache) continue;
    // enable_cpucache frees the arrays it replaces, so the static ones must be gone before it
    // runs.
    void* ptr = kmalloc(sizeof(arraycache_init), GFP_KERNEL);
    local_irq_disable();
    if (ac_data(b.cache) != &b.boot->cache) {
      bug(__LINE__);
    } else if (ptr) {
      // The copy takes along the count and any object in the array; with interrupts off, neither
      // can change between the copy and the switch.
      memcpy(ptr, ac_data(b.cache), sizeof(arraycache_init));
      b.cache->array[smp_processor_id()] = static_cast<array_cache*>(ptr);
      ptr = nullptr;
    }
    local_irq_enable();
    // Frees the copy only if it was not installed; otherwise ptr is null.
    kfree(ptr);
  }

  down(&cache_chain_sem);
  list_head* p;
  list_for_each(p, &cache_chain) enable_cpucache(list_entry(p, kmem_cache_t, next));
  up(&cache_chain_sem);
  // Set after the loop, so that from now on kmem_cache_create sizes the arrays itself.
  g_cpucache_up = kFull;
  register_cpu_notifier(&cpucache_notifier);
}

int cpucache_init(void) {
  for (int cpu = 0; cpu < num_online_cpus(); cpu++) start_cpu_timer(cpu);
  return 0;
}
__initcall(cpucache_init);

int cpuup_callback(notifier_block*, unsigned long action, void* hcpu) {
  u32 cpu = (u32)hcpu;
  if (cpu >= NR_CPUS) return NOTIFY_BAD;
  switch (action) {
    case CPU_UP_PREPARE: {
      // Arrays must be in place before the CPU runs its first allocation. If memory runs out the
      // CPU is refused; arrays already placed stay and serve a later attempt.
      down(&cache_chain_sem);
      list_head* p;
      list_for_each(p, &cache_chain) {
        kmem_cache_t* c = list_entry(p, kmem_cache_t, next);
        // A CPU that already has an array keeps it, with the objects in it.
        if (c->array[cpu]) continue;
        array_cache* nc = alloc_arraycache(c->limit, c->batchcount);
        if (!nc) {
          up(&cache_chain_sem);
          return NOTIFY_BAD;
        }
        spin_lock_irq(&c->spinlock);
        c->array[cpu] = nc;
        c->free_limit = (1 + num_online_cpus()) * c->batchcount + c->num;
        spin_unlock_irq(&c->spinlock);
      }
      up(&cache_chain_sem);
      break;
    }
    case CPU_ONLINE:
      start_cpu_timer((int)cpu);
      break;
  }
  return NOTIFY_OK;
}

void reap_timer_fnc(u32 cpu) {
  cache_reap();
  // Rearmed even when the reap was skipped. Adding the CPU number gives each CPU a slightly
  // different period, so their timers drift apart.
  mod_timer(&per_cpu__reap_timers[cpu], qv_jiffies_now() + kReapTimeoutCpuc + cpu);
}

}  // namespace tavro
