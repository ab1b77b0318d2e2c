// The slab allocator: named caches of equal-sized objects carved out of page blocks, per-CPU
// arrays of free objects in front of them, the general caches behind kmalloc, the reaper that
// gives idle memory back, and per-CPU data.
#pragma once
#include "asm/semaphore.h"
#include "asm/spinlock.h"
#include "linux/gfp.h"
#include "linux/list.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/types.h"
#include "linux/hardirq.h"
#include "linux/notifier.h"
#include "linux/smp.h"

namespace tavro {

// Creation flags; these five are all kmem_cache_create accepts.
constexpr u32 SLAB_NO_REAP = 0x1000;
constexpr u32 SLAB_HWCACHE_ALIGN = 0x2000;
constexpr u32 SLAB_CACHE_DMA = 0x4000;
constexpr u32 SLAB_MUST_HWCACHE_ALIGN = 0x8000;
constexpr u32 SLAB_RECLAIM_ACCOUNT = 0x20000;
// Debugging flags, dropped when an alignment is given.
constexpr u32 SLAB_RED_ZONE = 0x400;
constexpr u32 SLAB_STORE_USER = 0x10000;

// Allocation flags of the cache calls.
constexpr int SLAB_ATOMIC = GFP_ATOMIC;
constexpr int SLAB_KERNEL = GFP_KERNEL;
constexpr int SLAB_DMA = GFP_DMA;
constexpr int SLAB_NO_GROW = __GFP_NO_GROW;

// Constructor flags.
constexpr unsigned long SLAB_CTOR_CONSTRUCTOR = 1;
constexpr unsigned long SLAB_CTOR_ATOMIC = 2;  // the caller may not sleep

// A stack of free objects: the last one freed is handed out first.
struct array_cache {
  u32 avail;
  u32 limit;
  u32 batchcount;
  u32 touched;
  // limit object pointers follow
} __packed;
static_assert(sizeof(array_cache) == 16);
inline void** ac_entry(array_cache* ac) { return reinterpret_cast<void**>(ac + 1); }

// An array with room for one object: the bootstrap arrays.
struct arraycache_init {
  array_cache cache;
  void* entries[1];
} __packed;
static_assert(sizeof(arraycache_init) == 20);

struct kmem_list3 {
  list_head slabs_partial;
  list_head slabs_full;
  list_head slabs_free;
  u32 free_objects;
  s32 free_touched;
  u32 next_reap;        // a tick count
  array_cache* shared;  // used by every CPU
} __packed;
static_assert(sizeof(kmem_list3) == 40);

struct kmem_cache_s;
typedef kmem_cache_s kmem_cache_t;
typedef void (*kmem_ctor_t)(void* object, kmem_cache_t* cache, unsigned long flags);

struct kmem_cache_s {
  array_cache* array[NR_CPUS];
  u32 batchcount;
  u32 limit;
  kmem_list3 lists;
  u32 objsize;
  u32 flags;            // creation flags and CFLGS_OFF_SLAB
  u32 num;              // objects per slab
  u32 free_limit;
  spinlock_t spinlock;  // guards lists
  u32 gfporder;
  u32 gfpflags;
  u32 colour;
  u32 colour_off;
  u32 colour_next;
  kmem_cache_t* slabp_cache;
  u32 slab_size;
  u32 dflags;
  kmem_ctor_t ctor;
  kmem_ctor_t dtor;
  const char* name;     // the caller's; not copied
  list_head next;       // on cache_chain
} __packed;
static_assert(sizeof(kmem_cache_s) == 124);
static_assert(__builtin_offsetof(kmem_cache_s, lists) == 12);
static_assert(__builtin_offsetof(kmem_cache_s, objsize) == 52);
// The lock is a locked word: word-aligned inside the record, and records are at least
// word-aligned, so it never straddles a cache line.
static_assert(__builtin_offsetof(kmem_cache_s, spinlock) == 68);
static_assert(__builtin_offsetof(kmem_cache_s, spinlock) % 4 == 0);
static_assert(__builtin_offsetof(kmem_cache_s, next) == 116);

constexpr u32 CFLGS_OFF_SLAB = 0x80000000;

// Management of one slab; its index array (one word per object, the index of the next free
// one) follows it.
struct slab {
  list_head list;
  u32 colouroff;
  void* s_mem;  // first object
  u32 inuse;
  u32 free;     // first free object
} __packed;
static_assert(sizeof(slab) == 24);
constexpr u32 BUFCTL_END = 0xFFFFFFFF;

struct cache_sizes {
  u32 cs_size;
  kmem_cache_t* cs_cachep;
  kmem_cache_t* cs_dmacachep;
} __packed;
extern cache_sizes malloc_sizes[];

// Start-up state of the per-CPU arrays: 0 none, 1 partial (the first cache exists), 2 full.
extern u32 g_cpucache_up;

extern list_head cache_chain;
extern semaphore cache_chain_sem;
extern kmem_cache_t cache_cache;
extern u32 offslab_limit;
extern u32 slab_break_gfp_order;
extern atomic_t slab_reclaim_pages;
extern timer_list per_cpu__reap_timers[NR_CPUS];
extern notifier_block cpucache_notifier;

// Test switch for the failure paths of the allocators' users: allocations from this cache
// answer null once qv_slab_fail_after more have succeeded. Null (the default) fails nothing.
extern kmem_cache_t* qv_slab_fail_cache;
extern u32 qv_slab_fail_after;

kmem_cache_t* kmem_cache_create(const char* name, size_t size, size_t align, unsigned long flags,
                                kmem_ctor_t ctor, kmem_ctor_t dtor);
// 0 when destroyed, 1 when objects are still in use (the cache stays).
int kmem_cache_destroy(kmem_cache_t* cachep);
// 1 when slabs with objects in use remain.
int kmem_cache_shrink(kmem_cache_t* cachep);
void* kmem_cache_alloc(kmem_cache_t* cachep, int flags);
void kmem_cache_free(kmem_cache_t* cachep, void* objp);
unsigned int kmem_cache_size(kmem_cache_t* cachep);
// The general cache (its DMA twin for GFP_DMA) of the first class that holds size, or null.
kmem_cache_t* kmem_find_general_cachep(size_t size, int gfpflags);

void* __kmalloc(size_t size, int flags);
// The object size of the cache holding objp; 0 for null and for memory not in a slab.
unsigned int ksize(const void* objp);
// 1 when ptr can be an object of cachep.
int kmem_ptr_validate(kmem_cache_t* cachep, const void* ptr);

// Per-CPU copies of size bytes, zeroed, behind an inverted handle; null on failure.
void* __alloc_percpu(size_t size, size_t align);
void free_percpu(const void* objp);
struct percpu_data {
  void* ptrs[NR_CPUS];
  void* blkp;
} __packed;
static_assert(sizeof(percpu_data) == 8);
#define per_cpu_ptr(ptr, cpu) \
  (reinterpret_cast<::tavro::percpu_data*>(~reinterpret_cast<unsigned long>(ptr))->ptrs[(cpu)])

// Start-up: the cache of caches and the general caches.
void kmem_cache_init(void);
// Starts the reap timer of every online CPU; 0.
int cpucache_init(void);
int cpuup_callback(notifier_block* nfb, unsigned long action, void* hcpu);
// One reaper pass of a CPU, as its timer runs it.
void reap_timer_fnc(u32 cpu);

}  // namespace tavro
