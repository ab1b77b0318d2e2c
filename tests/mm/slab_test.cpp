// The slab allocator and kmalloc: size classes, early memory from the host, cache layout,
// refused creations, destruction with live objects, the reaper, per-CPU data and pointer
// validation. Driver code runs on a flat stack with a Linux current; it records what it sees
// and the test checks afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// The machine's headers come before the driver's, whose `current` is a macro.
#include "sim/harness.h"
#include "sim/memory/physmem.h"
#include "sim/memory/vm.h"

#include "linux/cpu.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/timer.h"
#include "os2/mm/om_slab.h"
#include "os2/qvmemobj.h"

namespace {

using namespace tavro;

task_struct g_task;

// Runs fn(arg) as kernel code with a current.
template <typename T>
void run_kernel(sim::TestMachine& tm, void (*fn)(T*), T* arg) {
  // on_flat_stack takes a plain function with one pointer, so each run's struct carries the inputs
  // in and the results out. Expectations are checked after the return, outside kernel code.
  tm.on_flat_stack(reinterpret_cast<void (*)(void*)>(fn), arg, &g_task);
}

// For a page that belongs to a slab, lru.next holds the cache and lru.prev the slab record instead
// of list links. Memory with no page, such as a host block, gives null. For a page outside any
// slab the field is no cache pointer, so callers must not pass one.
kmem_cache_t* cache_of(const void* obj) {
  page* p = QV_virt_to_page(obj);
  return p ? reinterpret_cast<kmem_cache_t*>(p->lru.next) : nullptr;
}

size_t count_list(const list_head* head) {
  size_t n = 0;
  for (const list_head* l = head->next; l != head; l = l->next) n++;
  return n;
}

// ---- size classes ----

struct SizeClass {
  const char* name;
  size_t size;
  int flags;
  const char* cache;  // null: no object
  unsigned int objsize;
};

struct SizeRun {
  size_t size;
  int flags;
  void* obj;
  kmem_cache_t* cache;
  unsigned int ksize;
};

// Every case boots its own machine, so the general caches are set up here before the one
// allocation.
void kmalloc_one(SizeRun* r) {
  kmem_cache_init();
  r->obj = kmalloc(r->size, r->flags);
  r->cache = r->obj ? cache_of(r->obj) : nullptr;
  r->ksize = ksize(r->obj);
}

class SizeClassTest : public ::testing::TestWithParam<SizeClass> {};

TEST_P(SizeClassTest, KmallocTakesTheFirstClassThatHoldsTheSize) {
  const SizeClass& s = GetParam();
  sim::TestMachine tm;
  SizeRun r = {s.size, s.flags, nullptr, nullptr, 0};
  run_kernel(tm, kmalloc_one, &r);
  if (!s.cache) {
    EXPECT_EQ(r.obj, nullptr);
    return;
  }
  ASSERT_NE(r.obj, nullptr);
  ASSERT_NE(r.cache, nullptr);
  EXPECT_STREQ(r.cache->name, s.cache);
  EXPECT_EQ(r.ksize, s.objsize);
  EXPECT_EQ(reinterpret_cast<uint32_t>(r.obj) % 4, 0u);
  uint32_t phys = 0;
  ASSERT_TRUE(tm.machine().vm().translate(reinterpret_cast<uint32_t>(r.obj), &phys));
  // An equality, so it works both ways: DMA memory must lie below 16 MB, and ordinary memory must
  // not use up that range.
  EXPECT_EQ(phys < sim::k16MB, (s.flags & __GFP_DMA) != 0);
}

// Sizes sit at the edges of classes: 32 still fits size-32, 33 moves to size-64, 131072 is the
// last that fits, and one byte more gets no object. The DMA twins have the same classes under
// their own names.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SizeClassTest,
    ::testing::Values(SizeClass{"Zero", 0, GFP_KERNEL, "size-32", 32},
                      SizeClass{"ThirtyTwo", 32, GFP_KERNEL, "size-32", 32},
                      SizeClass{"ThirtyThree", 33, GFP_KERNEL, "size-64", 64},
                      SizeClass{"OddSizeIsWordAligned", 77, GFP_KERNEL, "size-128", 128},
                      SizeClass{"Largest", 131072, GFP_KERNEL, "size-131072", 131072},
                      SizeClass{"BeyondTheLargest", 131073, GFP_KERNEL, nullptr, 0},
                      SizeClass{"DmaTwin", 100, GFP_KERNEL | __GFP_DMA, "size-128(DMA)", 128},
                      SizeClass{"LargestDmaTwin", 131072, GFP_ATOMIC | __GFP_DMA,
                                "size-131072(DMA)", 131072}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- early memory ----

struct EarlyRun {
  void* early;
  unsigned int early_ksize;
  page* early_page;
  void* later;
};

void early_then_init(EarlyRun* r) {
  // No cache exists yet, so the host serves this block. It has no page behind it that
  // QV_virt_to_page knows, which is why ksize answers 0.
  r->early = kmalloc(100, GFP_KERNEL);
  r->early_ksize = ksize(r->early);
  r->early_page = QV_virt_to_page(r->early);
  kmem_cache_init();
  r->later = kmalloc(100, GFP_KERNEL);
}

// A run of its own, so that the test can look at memobjs between the allocation and the free. The
// free comes after kmem_cache_init and still has to recognise the block as the host's.
void free_early(EarlyRun* r) { kfree(r->early); }

TEST(EarlyKmalloc, ServedByTheHostAndGivenBackThere) {
  sim::TestMachine tm;
  EarlyRun r = {};
  run_kernel(tm, early_then_init, &r);
  ASSERT_NE(r.early, nullptr);
  EXPECT_EQ(r.early_ksize, 0u);
  EXPECT_EQ(r.early_page, nullptr);
  EXPECT_EQ(cache_of(r.early), nullptr);
  ASSERT_NE(r.later, nullptr);
  EXPECT_STREQ(cache_of(r.later)->name, "size-128");
  bool recorded = false;
  for (list_head* l = memobjs.next; l != &memobjs; l = l->next)
    recorded |= list_entry(l, qv_memobj, list)->virtAddr == reinterpret_cast<uint32_t>(r.early);
  EXPECT_TRUE(recorded);

  run_kernel(tm, free_early, &r);
  for (list_head* l = memobjs.next; l != &memobjs; l = l->next)
    EXPECT_NE(list_entry(l, qv_memobj, list)->virtAddr, reinterpret_cast<uint32_t>(r.early));
  uint32_t phys;
  // The host unmaps the block on the free, so r.early is from here on a number to compare and not
  // a pointer to follow.
  EXPECT_FALSE(tm.machine().vm().translate(reinterpret_cast<uint32_t>(r.early), &phys));
}

// ---- cache layout ----

struct Layout {
  const char* name;
  size_t size;
  unsigned long flags;
  bool off_slab;
  u32 num;
  // How many starting offsets the slab's left-over bytes allow, 0 when they hold no full step.
  u32 colour;
  // Room for the slab record: 24 bytes plus 4 per object, then rounded up to the alignment. Six
  // objects need 48, and 39 need 180; with cache-line alignment 48 becomes 128.
  u32 slab_size;
  const char* slabp_cache;
};

struct LayoutRun {
  size_t size;
  unsigned long flags;
  kmem_cache_t* cache;
  void* obj;
  slab* obj_slab;
};

// Needs one object besides the cache, because a slab, and with it a record to inspect, exists
// after the first allocation.
void create_and_allocate(LayoutRun* r) {
  kmem_cache_init();
  r->cache = kmem_cache_create("layout", r->size, 0, r->flags, nullptr, nullptr);
  if (!r->cache) return;
  r->obj = kmem_cache_alloc(r->cache, GFP_KERNEL);
  if (r->obj) r->obj_slab = reinterpret_cast<slab*>(QV_virt_to_page(r->obj)->lru.prev);
}

class LayoutTest : public ::testing::TestWithParam<Layout> {};

TEST_P(LayoutTest, ManagementIsOffSlabUnlessTheLeftOverHoldsIt) {
  const Layout& l = GetParam();
  sim::TestMachine tm;
  LayoutRun r = {l.size, l.flags, nullptr, nullptr, nullptr};
  run_kernel(tm, create_and_allocate, &r);
  ASSERT_NE(r.cache, nullptr);
  kmem_cache_t* c = r.cache;
  EXPECT_EQ((c->flags & CFLGS_OFF_SLAB) != 0, l.off_slab);
  EXPECT_EQ(c->gfporder, 0u);
  EXPECT_EQ(c->num, l.num);
  // Left-over bytes behind an on-slab record divided by the 128-byte step: 600-byte objects leave
  // 496 - 48 = 448, which gives 3; the 640-byte ones leave 256 - 128 = 128, which gives 1;
  // 100-byte ones leave 196 - 180 = 16, which gives 0.
  EXPECT_EQ(c->colour, l.colour);
  EXPECT_EQ(c->colour_off, 128u);
  EXPECT_EQ(c->slab_size, l.slab_size);
  if (l.slabp_cache) {
    ASSERT_NE(c->slabp_cache, nullptr);
    EXPECT_STREQ(c->slabp_cache->name, l.slabp_cache);
  } else {
    EXPECT_EQ(c->slabp_cache, nullptr);
  }
  ASSERT_NE(r.obj, nullptr);
  ASSERT_NE(r.obj_slab, nullptr);
  // Order 0 means a slab is one page, so rounding the object's address down to 4096 finds the
  // slab's start.
  uint32_t first_page = reinterpret_cast<uint32_t>(r.obj) & ~4095u;
  uint32_t slab_at = reinterpret_cast<uint32_t>(r.obj_slab);
  if (l.off_slab) {
    EXPECT_STREQ(cache_of(r.obj_slab)->name, l.slabp_cache);
    EXPECT_EQ(reinterpret_cast<uint32_t>(r.obj_slab->s_mem), first_page);  // first colour
  } else {
    // The first slab has colour offset 0: the record opens the page and the objects follow right
    // behind it.
    EXPECT_EQ(slab_at, first_page);
    EXPECT_EQ(reinterpret_cast<uint32_t>(r.obj_slab->s_mem), first_page + l.slab_size);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Caches, LayoutTest,
    ::testing::Values(
        // Six objects leave 496 bytes: room for the 48-byte record, which comes back on-slab.
        Layout{"SixHundredBytesOnSlab", 600, 0, false, 6, 3, 48, nullptr},
        // Six objects leave 16 bytes: the record lives in size-64.
        Layout{"SixHundredEightyBytesOffSlab", 680, 0, true, 6, 0, 48, "size-64"},
        Layout{"SmallObjectsOnSlab", 100, 0, false, 39, 0, 180, nullptr},
        // Aligned to 128 and rounded up to 640: the record rounds to 128 and fits the rest.
        Layout{"CacheAlignedSixHundred", 600, SLAB_HWCACHE_ALIGN, false, 6, 1, 128, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- refused creations ----

struct Refusal {
  const char* name;
  const char* cache_name;
  size_t size;
  unsigned long flags;
  // Passes a destructor with no constructor, a pair the cache creation refuses.
  bool dtor_only;
  const char* message;
};

struct RefusalRun {
  const Refusal* r;
  kmem_cache_t* result;
  size_t chain_before, chain_after;
};

// Never called: creation is refused, and its address alone matters.
void dtor(void*, kmem_cache_t*, unsigned long) {}

void create_refused(RefusalRun* run) {
  kmem_cache_init();
  // Supplies the name for the duplicate case. It is counted in chain_before, and any output it
  // makes is cleared, so both the count and the log cover the refused call alone.
  kmem_cache_create("dup", 64, 0, 0, nullptr, nullptr);
  run->chain_before = count_list(&cache_chain);
  qv_printk_clear();
  run->result = kmem_cache_create(run->r->cache_name, run->r->size, 0, run->r->flags, nullptr,
                                  run->r->dtor_only ? dtor : nullptr);
  run->chain_after = count_list(&cache_chain);
}

class RefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, CreationRefusedWithItsMessage) {
  const Refusal& r = GetParam();
  sim::TestMachine tm;
  // result starts as a non-null pointer, so the null expected later must have come from the call.
  RefusalRun run = {&r, reinterpret_cast<kmem_cache_t*>(1), 0, 0};
  run_kernel(tm, create_refused, &run);
  EXPECT_EQ(run.result, nullptr);
  EXPECT_EQ(run.chain_after, run.chain_before);
  std::string text = qv_printk_text();
  EXPECT_EQ(text.rfind(r.message, 0), 0u) << text;
  EXPECT_NE(text.find("BUG at om_slab:"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Creations, RefusalTest,
    ::testing::Values(
        Refusal{"DuplicateName", "dup", 128, 0, false, "kmem_cache_create: duplicate cache dup\n"},
        Refusal{"ObjectOfThreeBytes", "tiny", 3, 0, false,
                "<3>kmem_cache_create: Early error in slab tiny\n"},
        Refusal{"ObjectBeyondTheLargest", "huge", 131073, 0, false,
                "<3>kmem_cache_create: Early error in slab huge\n"},
        Refusal{"DestructorWithoutConstructor", "dtor", 64, 0, true,
                "<3>kmem_cache_create: Early error in slab dtor\n"},
        Refusal{"UnknownFlag", "flags", 64, 0x100, false, "\0"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- destruction ----

struct DestroyRun {
  kmem_cache_t* cache;
  int with_live;
  bool on_chain_after_refusal;
  void* second;
  int after_free;
  bool on_chain_after_destroy;
};

// Compares addresses and does not look into c, so it can be asked about a cache that has been
// destroyed.
bool chain_has(kmem_cache_t* c) {
  list_head* l;
  list_for_each(l, &cache_chain) if (list_entry(l, kmem_cache_t, next) == c) return true;
  return false;
}

// Walks one cache through a refused and a successful destruction. The first try meets obj still in
// use, answers 1 and must leave the cache on the chain and able to serve second. After both
// objects are freed the next try answers 0 and takes it off.
void destroy_with_live_object(DestroyRun* r) {
  kmem_cache_init();
  r->cache = kmem_cache_create("live", 200, 0, 0, nullptr, nullptr);
  void* obj = kmem_cache_alloc(r->cache, GFP_KERNEL);
  qv_printk_clear();
  r->with_live = kmem_cache_destroy(r->cache);
  r->on_chain_after_refusal = chain_has(r->cache);
  r->second = kmem_cache_alloc(r->cache, GFP_KERNEL);
  kmem_cache_free(r->cache, obj);
  kmem_cache_free(r->cache, r->second);
  r->after_free = kmem_cache_destroy(r->cache);
  r->on_chain_after_destroy = chain_has(r->cache);
}

TEST(Destroy, LiveObjectPrintsTheSlabErrorAndKeepsTheCacheUsable) {
  sim::TestMachine tm;
  DestroyRun r = {};
  run_kernel(tm, destroy_with_live_object, &r);
  EXPECT_EQ(r.with_live, 1);
  EXPECT_TRUE(r.on_chain_after_refusal);
  EXPECT_NE(r.second, nullptr);
  EXPECT_EQ(r.after_free, 0);
  EXPECT_FALSE(r.on_chain_after_destroy);
  std::string text = qv_printk_text();
  EXPECT_EQ(text.rfind("<3>slab error in kmem_cache_destroy(): cache `live': Can't free all objects\n", 0), 0u)
      << text;
}

// ---- the reaper ----

constexpr int kPasses = 7;

struct ReapRun {
  kmem_cache_t* cache;
  u32 avail[kPasses];
  u32 free_slabs[kPasses];
  u32 nr_slab[kPasses];
  u32 timer_expires;
  u32 busy_avail;
};

u32 nr_slab_now() {
  page_state ps;
  get_page_state(&ps);
  return ps.nr_slab;
}

// Fills the per-CPU array through 30 allocations and frees, then calls the timer function by hand
// and notes what is left after each call. init_timers comes first because cpucache_init starts the
// reap timer.
void reap_steps(ReapRun* r) {
  init_timers();
  kmem_cache_init();
  cpucache_init();  // the passes below run as the reap timer would
  kmem_cache_t* c = r->cache = kmem_cache_create("reaped", 100, 0, 0, nullptr, nullptr);
  void* objs[30];
  for (void*& o : objs) o = kmem_cache_alloc(c, GFP_KERNEL);
  for (void* o : objs) kmem_cache_free(c, o);
  auto note = [&](int i) {
    r->avail[i] = c->array[0]->avail;
    r->free_slabs[i] = count_list(&c->lists.slabs_free);
    r->nr_slab[i] = nr_slab_now();
  };
  note(0);
  // A busy chain skips the pass.
  down(&cache_chain_sem);
  // This thread holds the semaphore itself, so a pass that waited for it would never return; it
  // has to try once and give up.
  reap_timer_fnc(0);
  r->busy_avail = c->array[0]->avail;
  up(&cache_chain_sem);
  for (int i = 1; i < kPasses; i++) {
    c->lists.next_reap = jiffies;  // the free slabs are due on every pass
    reap_timer_fnc(0);
    note(i);
  }
  r->timer_expires = per_cpu__reap_timers[0].expires;
}

TEST(Reaper, DrainsIdleArraysAndThenIdleFreeSlabs) {
  sim::TestMachine tm;
  ReapRun r = {};
  run_kernel(tm, reap_steps, &r);
  EXPECT_EQ(r.cache->limit, 120u);
  EXPECT_EQ(r.cache->num, 39u);
  // The refills moved 16 and then the slab's other 23 objects into the array; all 30 handed
  // out came back to it.
  EXPECT_EQ(r.avail[0], 39u);
  // The skipped pass leaves the touched mark in place too. Had it cleared the mark, pass 1 would
  // already have taken 24 objects away.
  EXPECT_EQ(r.busy_avail, 39u);
  // Each pass: a touched array only loses the mark; an idle one gives (limit + 4) / 5 = 24
  // objects back, or half of what it holds (rounded up) when that is fewer.
  const u32 avail[kPasses] = {39, 39, 15, 7, 3, 1, 0};
  // Pass 1 clears the mark. Then 39 - 24 = 15; 15 gives up 8 and keeps 7, 7 gives 4, 3 gives 2,
  // and the last 1 goes.
  for (int i = 1; i < kPasses; i++) EXPECT_EQ(r.avail[i], avail[i]) << "pass " << i;
  // The slab has objects in use until the array lets go of the last one; then, free and
  // untouched, it is destroyed in the same pass.
  for (int i = 1; i < kPasses - 1; i++) {
    EXPECT_EQ(r.free_slabs[i], 0u) << "pass " << i;
    EXPECT_EQ(r.nr_slab[i], r.nr_slab[0]) << "pass " << i;
  }
  EXPECT_EQ(r.free_slabs[kPasses - 1], 0u);
  // One slab held all 39 objects, so emptying the array lowers the system's slab count by exactly
  // one.
  EXPECT_EQ(r.nr_slab[kPasses - 1], r.nr_slab[0] - 1);
  EXPECT_EQ(r.timer_expires, jiffies + 620);
}

// ---- per-CPU data and pointer validation ----

struct PercpuRun {
  void* handle;
  percpu_data* record;
  u8* object;
  bool zeroed;
  unsigned int record_size, object_size;
  // The two after values are how many objects free_percpu added to each array, not the fill
  // levels.
  u32 avail32_before, avail64_before, avail32_after, avail64_after;
};

void percpu_round_trip(PercpuRun* r) {
  kmem_cache_init();
  r->avail32_before = malloc_sizes[0].cs_cachep->array[0]->avail;
  r->avail64_before = malloc_sizes[1].cs_cachep->array[0]->avail;
  r->handle = __alloc_percpu(40, 4);
  // The handle is the bitwise complement of the record's address, so using it directly as a
  // pointer goes wrong; per_cpu_ptr turns it back and picks the processor's object.
  r->record = reinterpret_cast<percpu_data*>(~reinterpret_cast<unsigned long>(r->handle));
  r->object = static_cast<u8*>(per_cpu_ptr(r->handle, 0));
  r->zeroed = true;
  for (int i = 0; i < 40; i++) r->zeroed = r->zeroed && r->object[i] == 0;
  r->record_size = ksize(r->record);
  r->object_size = ksize(r->object);
  // Read right before the free, so that the difference counts nothing but the two blocks: the
  // record from size-32 and the 40-byte object from size-64.
  u32 a32 = malloc_sizes[0].cs_cachep->array[0]->avail;
  u32 a64 = malloc_sizes[1].cs_cachep->array[0]->avail;
  free_percpu(r->handle);
  r->avail32_after = malloc_sizes[0].cs_cachep->array[0]->avail - a32;
  r->avail64_after = malloc_sizes[1].cs_cachep->array[0]->avail - a64;
}

TEST(Percpu, HandleIsTheInvertedRecordAndFreeGivesBothBack) {
  sim::TestMachine tm;
  PercpuRun r = {};
  run_kernel(tm, percpu_round_trip, &r);
  ASSERT_NE(r.handle, nullptr);
  EXPECT_EQ(r.record->ptrs[0], r.object);
  EXPECT_TRUE(r.zeroed);
  EXPECT_EQ(r.record_size, 32u);
  EXPECT_EQ(r.object_size, 64u);
  EXPECT_EQ(r.avail32_after, 1u);
  EXPECT_EQ(r.avail64_after, 1u);
}

struct Validate {
  const char* name;
  int which;
  int expected;
};

struct ValidateRun {
  int which;
  int result;
};

void validate_one(ValidateRun* r) {
  kmem_cache_init();
  kmem_cache_t* c = kmem_cache_create("valid", 48, 0, 0, nullptr, nullptr);
  u8* obj = static_cast<u8*>(kmem_cache_alloc(c, GFP_KERNEL));
  const void* ptr = obj;
  switch (r->which) {
    case 1: ptr = obj + 2; break;
    case 2: ptr = reinterpret_cast<void*>(0x10000000); break;
    case 3: ptr = __QV_malloc(64, 0x802); break;
    // 48 bytes come from size-64, so this is a live object with a valid slab page but a different
    // cache.
    case 4: ptr = kmalloc(48, GFP_KERNEL); break;
    // A page with no slab behind it: the page exists, yet it carries no cache to compare.
    case 5: ptr = reinterpret_cast<void*>(__get_free_pages(GFP_KERNEL, 0)); break;
    // Adding the object size wraps: 0xFFFFFFFC + 48 is 0x2C in 32 bits, so a plain end-of-range
    // comparison would let it pass.
    case 6: ptr = reinterpret_cast<void*>(0xFFFFFFFC); break;
  }
  r->result = kmem_ptr_validate(c, ptr);
}

class ValidateTest : public ::testing::TestWithParam<Validate> {};

TEST_P(ValidateTest, AcceptsOnlyObjectsOfTheCache) {
  sim::TestMachine tm;
  ValidateRun r = {GetParam().which, -1};
  run_kernel(tm, validate_one, &r);
  EXPECT_EQ(r.result, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pointers, ValidateTest,
    ::testing::Values(Validate{"ObjectOfTheCache", 0, 1}, Validate{"Unaligned", 1, 0},
                      Validate{"BelowKernelMemory", 2, 0}, Validate{"HostBlock", 3, 0},
                      Validate{"ObjectOfAnotherCache", 4, 0}, Validate{"PagesNotInASlab", 5, 0},
                      Validate{"LastBytesOfTheAddressSpace", 6, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- many objects ----

struct ChurnRun {
  bool distinct;
  bool in_class;
  int shrink;
  u32 slabs_left;
};

constexpr int kChurn = 600;
void* g_objs[kChurn];

void churn(ChurnRun* r) {
  kmem_cache_init();
  // The allocator's own arrays and records all fit in 2048 bytes: size-4096 holds only ours.
  kmem_cache_t* c = malloc_sizes[7].cs_cachep;
  for (int i = 0; i < kChurn; i++) {
    // i stays below 600, so sizes run from 2049 to 2648: too big for size-2048, all served by
    // size-4096.
    g_objs[i] = kmalloc(2049 + i % 2047, GFP_KERNEL);
    for (int b = 0; b < 2049; b++) static_cast<u8*>(g_objs[i])[b] = (u8)i;
  }
  r->distinct = true;
  r->in_class = true;
  for (int i = 0; i < kChurn; i++) {
    // Checked after all objects are filled: had two objects with different tags shared memory, the
    // later fill would show in the earlier one.
    for (int b = 0; b < 2049; b++) r->distinct = r->distinct && static_cast<u8*>(g_objs[i])[b] == (u8)i;
    r->in_class = r->in_class && ksize(g_objs[i]) == 4096;
  }
  for (int i = 0; i < kChurn; i += 2) kfree(g_objs[i]);
  for (int i = 1; i < kChurn; i += 2) kfree(g_objs[i]);
  // Shrink answers 0 when no slab of the cache is left, which needs the objects parked in the
  // arrays to be returned to their slabs as well.
  r->shrink = kmem_cache_shrink(c);
  r->slabs_left = count_list(&c->lists.slabs_free) + count_list(&c->lists.slabs_partial) +
                  count_list(&c->lists.slabs_full);
}

TEST(Churn, ManyObjectsStayApartAndAllGoBackOnShrink) {
  sim::TestMachine tm;
  ChurnRun r = {};
  run_kernel(tm, churn, &r);
  EXPECT_TRUE(r.distinct);
  EXPECT_TRUE(r.in_class);
  EXPECT_EQ(r.shrink, 0);
  EXPECT_EQ(r.slabs_left, 0u);
}

// ---- record placement ----

void init_only(int*) { kmem_cache_init(); }

TEST(CacheRecords, NoLockStraddlesACacheLine) {
  sim::TestMachine tm;
  int unused = 0;
  run_kernel(tm, init_only, &unused);
  EXPECT_EQ(reinterpret_cast<uint32_t>(&cache_cache) % 128, 0u);
  size_t caches = 0;
  for (list_head* l = cache_chain.next; l != &cache_chain; l = l->next, caches++) {
    kmem_cache_t* c = list_entry(l, kmem_cache_t, next);
    uint32_t at = reinterpret_cast<uint32_t>(&c->spinlock);
    // A 4-byte word stays in one 64-byte line when its first and last byte do: at 60 both give 0,
    // while at 62 the last byte is 65 and gives 1.
    EXPECT_EQ(at / 64, (at + 3) / 64) << c->name;
  }
  EXPECT_EQ(caches, 27u);  // the cache of caches and 13 classes with their twins
  for (const void* word : {static_cast<const void*>(&qv_pages_lock),
                           static_cast<const void*>(&cache_chain_sem.count),
                           static_cast<const void*>(&cache_chain_sem.wait.lock),
                           static_cast<const void*>(&slab_reclaim_pages),
                           static_cast<const void*>(&per_cpu__reap_timers[0].lock)}) {
    uint32_t at = reinterpret_cast<uint32_t>(word);
    EXPECT_EQ(at / 64, (at + 3) / 64) << word;
  }
}

}  // namespace

namespace {

// ---- per-CPU array sizes ----

struct Tuning {
  const char* name;
  int index;  // of malloc_sizes
  u32 limit;
  u32 batchcount;
  // Entries in the array shared between processors: 8 times batchcount in the rows below, such as
  // 8 * 60 = 480, and 0 for 8192-byte objects.
  u32 shared;
};

class TuningTest : public ::testing::TestWithParam<Tuning> {};

TEST_P(TuningTest, ArraysAreSizedByObjectSize) {
  const Tuning& t = GetParam();
  sim::TestMachine tm;
  int unused = 0;
  run_kernel(tm, init_only, &unused);
  kmem_cache_t* c = malloc_sizes[t.index].cs_cachep;
  EXPECT_EQ(c->limit, t.limit);
  EXPECT_EQ(c->batchcount, t.batchcount);
  EXPECT_EQ(c->array[0]->limit, t.limit);
  EXPECT_EQ(c->array[0]->batchcount, t.batchcount);
  ASSERT_NE(c->lists.shared, nullptr);
  EXPECT_EQ(c->lists.shared->limit, t.shared);
  // Free objects the cache may keep before it gives slabs back: for size-32 that is 2 * 60 plus
  // one slab's objects.
  EXPECT_EQ(c->free_limit, 2 * t.batchcount + c->num);
  // The cache of caches, too, ends with an array of 120 from kmalloc: 16 + 4 * 120 bytes.
  EXPECT_EQ(cache_cache.limit, 120u);
  // The sum is 496 bytes, so the block comes from size-512.
  EXPECT_EQ(ksize(cache_cache.array[0]), 512u);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, TuningTest,
    ::testing::Values(Tuning{"Size32", 0, 120, 60, 480}, Tuning{"Size512", 4, 54, 27, 216},
                      Tuning{"Size2048", 6, 24, 12, 96}, Tuning{"Size4096", 7, 24, 12, 96},
                      Tuning{"Size8192HasNoSharedRoom", 8, 8, 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- constructors and destructors ----

struct CtorRun {
  kmem_cache_t* cache;
  u32 ctor_calls;
  u32 dtor_calls;
  unsigned long first_flags;
  // Overwritten on each call, so it ends with the flags of the last constructed object, which
  // comes from the GFP_ATOMIC growth.
  unsigned long atomic_flags;
  int destroyed;
};

// The constructor signature has no argument for test data, so the callbacks find their counters
// here. It must be set before the first allocation.
CtorRun* g_ctor_run;

void count_ctor(void*, kmem_cache_t*, unsigned long flags) {
  if (!g_ctor_run->ctor_calls++) g_ctor_run->first_flags = flags;
  g_ctor_run->atomic_flags = flags;
}

void count_dtor(void*, kmem_cache_t*, unsigned long) { g_ctor_run->dtor_calls++; }

void ctor_dtor(CtorRun* r) {
  g_ctor_run = r;
  kmem_cache_init();
  // Four 1000-byte objects fill 4000 of 4096 bytes and the record fits in the rest, so a and the
  // four in more need five places and with them a second slab.
  r->cache = kmem_cache_create("built", 1000, 0, 0, count_ctor, count_dtor);
  void* a = kmem_cache_alloc(r->cache, GFP_KERNEL);
  // The first slab is used up: the next object needs a slab grown without sleeping.
  void* more[4];
  for (void*& m : more) m = kmem_cache_alloc(r->cache, GFP_ATOMIC);
  kmem_cache_free(r->cache, a);
  for (void* m : more) kmem_cache_free(r->cache, m);
  r->destroyed = kmem_cache_destroy(r->cache);
}

TEST(Constructors, RunForEveryObjectOfANewSlabAndDestructorsWhenItGoes) {
  sim::TestMachine tm;
  CtorRun r = {};
  run_kernel(tm, ctor_dtor, &r);
  ASSERT_NE(r.cache, nullptr);
  EXPECT_EQ(r.cache->num, 4u);
  EXPECT_EQ(r.ctor_calls, 8u);  // two slabs of four
  EXPECT_EQ(r.first_flags, SLAB_CTOR_CONSTRUCTOR);
  EXPECT_EQ(r.atomic_flags, SLAB_CTOR_CONSTRUCTOR | SLAB_CTOR_ATOMIC);
  EXPECT_EQ(r.destroyed, 0);
  // Destructors, like constructors, run per object in a slab and not per allocation: 8 calls for 5
  // allocations.
  EXPECT_EQ(r.dtor_calls, 8u);
}

// ---- timers and the CPU notifier ----

struct CpuRun {
  u32 jiffies_at_init;
  timer_list timer;
  int prepare, online, other_cpu;
  array_cache* array_before;
  array_cache* array_after;
};

void cpu_events(CpuRun* r) {
  init_timers();
  kmem_cache_init();
  r->jiffies_at_init = jiffies;
  cpucache_init();
  // A copy from before the notifier calls, so the checks see what cpucache_init set up.
  r->timer = per_cpu__reap_timers[0];
  r->array_before = malloc_sizes[0].cs_cachep->array[0];
  // The notifier takes the processor number in its pointer argument, so the null here means
  // processor 0.
  r->prepare = cpuup_callback(&cpucache_notifier, CPU_UP_PREPARE, reinterpret_cast<void*>(0));
  r->array_after = malloc_sizes[0].cs_cachep->array[0];
  r->online = cpuup_callback(&cpucache_notifier, CPU_ONLINE, reinterpret_cast<void*>(0));
  r->other_cpu = cpuup_callback(&cpucache_notifier, CPU_UP_PREPARE, reinterpret_cast<void*>(1));
}

TEST(CpuEvents, ReapTimerStartsOnceAndAPreparedCpuKeepsItsArrays) {
  sim::TestMachine tm;
  CpuRun r = {};
  run_kernel(tm, cpu_events, &r);
  EXPECT_EQ(r.timer.function, reap_timer_fnc);
  EXPECT_EQ(r.timer.data, 0u);
  EXPECT_EQ(r.timer.expires, r.jiffies_at_init + 310);
  EXPECT_EQ(r.timer.magic, 0x4B87AD6Eu);
  EXPECT_NE(r.timer.base, nullptr);  // pending
  EXPECT_EQ(r.prepare, NOTIFY_OK);
  // Processor 0 already has its arrays; replacing them would lose the objects they hold.
  EXPECT_EQ(r.array_after, r.array_before);
  EXPECT_EQ(r.online, NOTIFY_OK);
  EXPECT_EQ(r.other_cpu, NOTIFY_BAD);  // the build has one processor
}

// ---- misuse ----

struct SlabMisuse {
  const char* name;
  int what;
};

struct SlabMisuseRun {
  int what;
  long result;
  u32 avail_before, avail_after;
};

// Each case makes one wrong call on a working allocator and records the answer as a number, with
// pointers cast so that null becomes 0.
void misuse(SlabMisuseRun* r) {
  kmem_cache_init();
  kmem_cache_t* c = kmem_cache_create("plain", 64, 0, 0, nullptr, nullptr);
  qv_printk_clear();
  switch (r->what) {
    case 0:  // a DMA request to a cache of normal memory
      r->result = (long)kmem_cache_alloc(c, GFP_KERNEL | __GFP_DMA);
      break;
    case 1: {  // pages of the page allocator are not an object
      unsigned long pages = __get_free_pages(GFP_KERNEL, 0);
      r->avail_before = malloc_sizes[0].cs_cachep->array[0]->avail;
      kfree(reinterpret_cast<void*>(pages));
      r->avail_after = malloc_sizes[0].cs_cachep->array[0]->avail;
      r->result = QV_virt_to_page(reinterpret_cast<void*>(pages)) != nullptr;
      break;
    }
    case 2:
      r->result = kmem_cache_destroy(nullptr);
      break;
    case 3:
      // The count is faked for the one call and set back to 0, so that later code does not run as
      // if inside an interrupt.
      current_thread_info()->preempt_count = 0x10000;  // inside a hardware interrupt
      r->result = kmem_cache_destroy(c);
      current_thread_info()->preempt_count = 0;
      break;
    case 4:
      current_thread_info()->preempt_count = 0x100;  // inside a softirq
      r->result = (long)kmem_cache_create("irq", 64, 0, 0, nullptr, nullptr);
      current_thread_info()->preempt_count = 0;
      break;
    case 5:  // growing with flags outside what a page request may carry
      // c has no slab yet, so this first allocation is certain to need one and reach the check on
      // the flags.
      r->result = (long)kmem_cache_alloc(c, 0x8000 | GFP_KERNEL);
      break;
  }
}

class SlabMisuseTest : public ::testing::TestWithParam<SlabMisuse> {};

TEST_P(SlabMisuseTest, IsAConsistencyFailureThatGoesNoFurther) {
  const SlabMisuse& m = GetParam();
  sim::TestMachine tm;
  // -1 is neither 0 nor 1, so a case that records nothing cannot pass.
  SlabMisuseRun r = {m.what, -1, 0, 0};
  run_kernel(tm, misuse, &r);
  std::string text = qv_printk_text();
  EXPECT_NE(text.find("BUG at om_slab:"), std::string::npos) << text;
  switch (m.what) {
    case 1:
      EXPECT_EQ(r.result, 1);  // the pages are still the allocator's
      EXPECT_EQ(r.avail_after, r.avail_before);
      break;
    case 2:
    case 3:
      EXPECT_EQ(r.result, 1);  // not destroyed
      break;
    case 4:
      EXPECT_EQ(text.rfind("<3>kmem_cache_create: Early error in slab irq\n", 0), 0u) << text;
      [[fallthrough]];
    default:
      EXPECT_EQ(r.result, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SlabMisuseTest,
    ::testing::Values(SlabMisuse{"DmaRequestToANormalCache", 0},
                      SlabMisuse{"KfreeOfPagesNotInASlab", 1},
                      SlabMisuse{"DestroyOfNoCache", 2},
                      SlabMisuse{"DestroyInInterrupt", 3},
                      SlabMisuse{"CreateInSoftirq", 4},
                      SlabMisuse{"GrowWithForeignFlags", 5}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ---- colouring and the general-cache lookup ----

struct ColourRun {
  u32 offsets[8];
  u32 slabs;
  kmem_cache_t* general[4];
};

void colour_slabs(ColourRun* r) {
  kmem_cache_init();
  kmem_cache_t* c = kmem_cache_create("coloured", 600, 0, 0, nullptr, nullptr);
  // 24 objects at six per slab make four slabs. None is freed, so each slab stays around to be
  // looked at.
  for (int i = 0; i < 4 * 6; i++) kmem_cache_alloc(c, GFP_KERNEL);
  // A slab may be on any of the three lists; the bound of 8 keeps the writes inside offsets.
  for (list_head* head : {&c->lists.slabs_full, &c->lists.slabs_partial, &c->lists.slabs_free})
    for (list_head* l = head->next; l != head && r->slabs < 8; l = l->next)
      r->offsets[r->slabs++] = list_entry(l, slab, list)->colouroff;
  r->general[0] = kmem_find_general_cachep(0, GFP_KERNEL);
  r->general[1] = kmem_find_general_cachep(4097, GFP_KERNEL);
  r->general[2] = kmem_find_general_cachep(4097, GFP_ATOMIC | __GFP_DMA);
  r->general[3] = kmem_find_general_cachep(131073, GFP_KERNEL);
}

TEST(Colouring, SuccessiveSlabsStartTheirObjectsOneColourFurther) {
  sim::TestMachine tm;
  ColourRun r = {};
  run_kernel(tm, colour_slabs, &r);
  ASSERT_EQ(r.slabs, 4u);
  // Three colours of 128 bytes in the left-over, behind the 48-byte record; the fourth slab
  // wraps to the first colour.
  std::vector<u32> offsets(r.offsets, r.offsets + 4);
  // The lists need not keep the order in which slabs were made, so the offsets are sorted first.
  std::sort(offsets.begin(), offsets.end());
  // 48, 48 + 128 = 176, 48 + 256 = 304, and then 48 again.
  EXPECT_EQ(offsets, (std::vector<u32>{48, 48, 176, 304}));
  ASSERT_NE(r.general[0], nullptr);
  EXPECT_STREQ(r.general[0]->name, "size-32");
  ASSERT_NE(r.general[1], nullptr);
  EXPECT_STREQ(r.general[1]->name, "size-8192");
  EXPECT_EQ(kmem_cache_size(r.general[1]), 8192u);
  ASSERT_NE(r.general[2], nullptr);
  EXPECT_STREQ(r.general[2]->name, "size-8192(DMA)");
  EXPECT_EQ(r.general[3], nullptr);
}

}  // namespace
