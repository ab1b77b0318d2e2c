// Reserved element pools over a test allocator that fails on demand: filling and its undoing,
// the masks each try gives the allocator, the reserve as a stack, returns, destruction; and,
// as Linux tasks, a caller that sleeps until an element comes back from a task or from an
// interrupt handler.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "dev32/qvstrat.h"
#include "sim/harness.h"
#include "tests/dev32/linux_tasks_fixture.h"

#include "linux/gfp.h"
#include "linux/irq.h"
#include "linux/kernel.h"
#include "linux/mempool.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "os2/mm/om_slab.h"
#include "os2/qvthread.h"

namespace {

using namespace tavro;

// ---- the test allocator ----

constexpr int kMaxMasks = 16;

struct Allocator {
  int elements[64];
  int handed_out;
  int calls;
  int fail_call;      // this call (1-based) fails; 0: none
  bool fail_nowarn;   // tries with __GFP_NOWARN fail
  bool fail_all;
  int masks[kMaxMasks];
  int nmasks;
  void* freed[64];
  int nfreed;
};
Allocator g_alloc;

void* test_alloc(int gfp, void* data) {
  auto* a = static_cast<Allocator*>(data);
  a->calls++;
  if (a->nmasks < kMaxMasks) a->masks[a->nmasks++] = gfp;
  if (a->fail_all || a->calls == a->fail_call || (a->fail_nowarn && (gfp & __GFP_NOWARN)))
    return nullptr;
  return &a->elements[a->handed_out++];
}

void test_free(void* element, void* data) {
  auto* a = static_cast<Allocator*>(data);
  a->freed[a->nfreed++] = element;
}

task_struct g_task;

class Pools : public ::testing::Test {
 protected:
  Pools() {
    g_alloc = {};
    qv_printk_clear();
  }
  void kernel(const std::function<void()>& body) {
    tm_.on_flat(body, &g_task);
  }
  mempool_t* create(int min_nr) {
    mempool_t* pool = nullptr;
    kernel([&] { pool = mempool_create(min_nr, test_alloc, test_free, &g_alloc); });
    return pool;
  }
  sim::TestMachine tm_;
};

TEST_F(Pools, CreationFillsTheReserveFromTheAllocator) {
  mempool_t* pool = create(2);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->min_nr, 2);
  EXPECT_EQ(pool->curr_nr, 2);
  EXPECT_EQ(pool->elements[0], &g_alloc.elements[0]);
  EXPECT_EQ(pool->elements[1], &g_alloc.elements[1]);
  ASSERT_EQ(g_alloc.nmasks, 2);
  EXPECT_EQ(g_alloc.masks[0], GFP_KERNEL);
  EXPECT_EQ(g_alloc.masks[1], GFP_KERNEL);
  EXPECT_EQ(g_alloc.nfreed, 0);
}

TEST_F(Pools, AFailedFillGivesBackWhatItGatheredAndNoPool) {
  g_alloc.fail_call = 2;
  mempool_t* pool = create(2);
  EXPECT_EQ(pool, nullptr);
  ASSERT_EQ(g_alloc.nfreed, 1);
  EXPECT_EQ(g_alloc.freed[0], &g_alloc.elements[0]);
}

// A reserve whose size in bytes would wrap is refused before anything is allocated.
TEST_F(Pools, AReserveSizeThatCannotBeHeldIsRefused) {
  for (int min_nr : {-1, 0x40000000, 0x7FFFFFFF}) {
    EXPECT_EQ(create(min_nr), nullptr) << min_nr;
  }
  EXPECT_EQ(g_alloc.calls, 0);
}

TEST_F(Pools, WithoutWaitingTheReserveComesOutLastInFirstThenNull) {
  mempool_t* pool = create(3);
  ASSERT_NE(pool, nullptr);
  g_alloc.fail_all = true;
  void* got[4] = {};
  kernel([&] {
    for (void*& g : got) g = mempool_alloc(pool, GFP_ATOMIC);
  });
  EXPECT_EQ(got[0], &g_alloc.elements[2]);
  EXPECT_EQ(got[1], &g_alloc.elements[1]);
  EXPECT_EQ(got[2], &g_alloc.elements[0]);
  EXPECT_EQ(got[3], nullptr);
  EXPECT_EQ(pool->curr_nr, 0);
}

struct Masks {
  const char* name;
  int gfp;
  int reserve;            // elements left in a pool of 4 when the call is made
  std::vector<int> seen;  // masks given to the allocator, in order
  const char* from;       // "allocator", "reserve" or "none"
};

class MaskTest : public Pools, public ::testing::WithParamInterface<Masks> {};

// The allocator refuses every try marked __GFP_NOWARN and grants the others.
TEST_P(MaskTest, EachTryHasItsMask) {
  const Masks& c = GetParam();
  mempool_t* pool = create(4);
  ASSERT_NE(pool, nullptr);
  void* taken[4] = {};
  void* got = nullptr;
  g_alloc.fail_all = true;
  kernel([&] {
    for (int i = 0; i < 4 - c.reserve; i++) taken[i] = mempool_alloc(pool, GFP_ATOMIC);
  });
  g_alloc.fail_all = false;
  g_alloc.fail_nowarn = true;
  g_alloc.nmasks = 0;
  kernel([&] { got = mempool_alloc(pool, c.gfp); });
  EXPECT_EQ(std::vector<int>(g_alloc.masks, g_alloc.masks + g_alloc.nmasks), c.seen);
  std::string from = got == nullptr                          ? "none"
                     : got == &g_alloc.elements[4]           ? "allocator"
                     : pool->curr_nr == c.reserve - 1        ? "reserve"
                                                             : "?";
  EXPECT_EQ(from, c.from);
}

INSTANTIATE_TEST_SUITE_P(
    Tries, MaskTest,
    ::testing::Values(
        Masks{"KernelFullReserve", GFP_KERNEL, 4, {0x280}, "reserve"},
        Masks{"KernelHalfReserveTriesHarder", GFP_KERNEL, 2, {0x280, 0xD0}, "allocator"},
        Masks{"KernelEmptyReserveTriesHarder", GFP_KERNEL, 0, {0x280, 0xD0}, "allocator"},
        Masks{"NoFileSystemNeverTriesHarder", GFP_NOFS, 1, {0x200}, "reserve"},
        Masks{"FsWithoutWaitOrIoIsNotAHarderMask", __GFP_FS, 0, {0x280}, "none"},
        Masks{"FsAndIoWithoutWaitTriesHarder", __GFP_FS | __GFP_IO, 2, {0x280, 0xC0}, "allocator"},
        Masks{"AtomicEmptyReserveGivesNull", GFP_ATOMIC, 0, {0x220}, "none"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pools, AReturnRefillsAShortReserveAndOtherwiseGoesToFree) {
  mempool_t* pool = create(2);
  ASSERT_NE(pool, nullptr);
  void *a = nullptr, *b = nullptr;
  int after_first = -1;
  kernel([&] {
    a = mempool_alloc(pool, GFP_KERNEL);  // from the allocator: the reserve stays full
    b = mempool_alloc(pool, GFP_KERNEL);
    g_alloc.fail_all = true;
    void* r = mempool_alloc(pool, GFP_ATOMIC);  // from the reserve
    mempool_free(r, pool);
    after_first = pool->curr_nr;
    mempool_free(a, pool);
    mempool_free(b, pool);
  });
  EXPECT_EQ(after_first, 2);
  EXPECT_EQ(pool->curr_nr, 2);
  ASSERT_EQ(g_alloc.nfreed, 2);
  EXPECT_EQ(g_alloc.freed[0], a);
  EXPECT_EQ(g_alloc.freed[1], b);
}

TEST_F(Pools, DestroyWithAnElementOutIsAConsistencyFailureAndThePoolStillWorks) {
  mempool_t* pool = create(2);
  ASSERT_NE(pool, nullptr);
  g_alloc.fail_all = true;
  void* out = nullptr;
  void* again = nullptr;
  kernel([&] {
    out = mempool_alloc(pool, GFP_ATOMIC);
    mempool_destroy(pool);
  });
  EXPECT_NE(std::string(qv_printk_text()).find("kernel BUG at lm_mempool:"), std::string::npos)
      << qv_printk_text();
  EXPECT_EQ(g_alloc.nfreed, 0);
  kernel([&] {
    mempool_free(out, pool);
    again = mempool_alloc(pool, GFP_ATOMIC);
    mempool_free(again, pool);
    mempool_destroy(pool);
  });
  EXPECT_EQ(again, out);
  EXPECT_EQ(g_alloc.nfreed, 2);  // the whole reserve at the real destruction
}

TEST_F(Pools, TheSlabPairServesObjectsOfTheCache) {
  kmem_cache_t* cache = nullptr;
  mempool_t* pool = nullptr;
  void* obj = nullptr;
  kmem_cache_t* owner = nullptr;
  int destroyed = -1;
  kernel([&] {
    kmem_cache_init();
    cache = kmem_cache_create("pool objects", 200, 0, 0, nullptr, nullptr);
    pool = mempool_create(3, mempool_alloc_slab, mempool_free_slab, cache);
    obj = mempool_alloc(pool, GFP_KERNEL);
    page* p = QV_virt_to_page(obj);
    owner = p ? reinterpret_cast<kmem_cache_t*>(p->lru.next) : nullptr;
    mempool_free(obj, pool);
    mempool_destroy(pool);
    destroyed = kmem_cache_destroy(cache);
  });
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(owner, cache);
  EXPECT_EQ(destroyed, 0);  // every object went back
}

// ---- sleeping for a returned element ----

class PoolTasks : public linux_tasks::LinuxTasks {};

struct Sleeper {
  mempool_t* pool;
  void* held;        // the element taken first, given back by the other side
  void* got;
  task_struct* task;
  volatile u32 done;
};

// An allocator with one element, for the pool's reserve; never anything after.
void* once_alloc(int, void*) {
  static int element;
  static bool given;
  if (given) return nullptr;
  given = true;
  return &element;
}
void no_free(void*, void*) {}

// The pool's one element is taken; the second mempool_alloc sleeps until it comes back.
void take_and_wait(void* arg) {
  auto* s = static_cast<Sleeper*>(arg);
  s->pool = mempool_create(1, once_alloc, no_free, nullptr);
  if (!s->pool) return;
  s->task = current;
  s->held = mempool_alloc(s->pool, GFP_KERNEL);
  s->got = mempool_alloc(s->pool, GFP_KERNEL);
  s->done = 1;
}

bool asleep_on_pool(const Sleeper& s) {
  return s.task && s.pool && s.task->state == TASK_UNINTERRUPTIBLE &&
         !list_empty(&s.pool->wait.task_list);
}

TEST_F(PoolTasks, AnEmptyReserveSleepsUntilAnotherTaskFrees) {
  static Sleeper s;
  boot(take_and_wait, &s, "sleeper");
  ASSERT_TRUE(wait_until([] { return asleep_on_pool(s); }));
  EXPECT_EQ(s.done, 0u);
  start_task(+[](void* a) {
    auto* s = static_cast<Sleeper*>(a);
    mempool_free(s->held, s->pool);
  }, &s, "freer");
  ASSERT_TRUE(wait_until([] { return s.done != 0; }));
  EXPECT_NE(s.got, nullptr);
  EXPECT_EQ(s.got, s.held);
  EXPECT_EQ(s.pool->curr_nr, 0);
}

Sleeper* g_irq_sleeper;
irqreturn_t free_in_interrupt(int, void*, pt_regs*) {
  if (g_irq_sleeper && g_irq_sleeper->held) mempool_free(g_irq_sleeper->held, g_irq_sleeper->pool);
  return IRQ_HANDLED;
}

TEST_F(PoolTasks, AnEmptyReserveSleepsUntilAnInterruptHandlerFrees) {
  static Sleeper s;
  boot(take_and_wait, &s, "sleeper");
  ASSERT_TRUE(wait_until([] { return asleep_on_pool(s); }));
  g_irq_sleeper = &s;
  int r = -1;
  on_flat([&] {
    init_IRQ();
    r = request_irq(5, free_in_interrupt, 0, "pool", nullptr);
  });
  ASSERT_EQ(r, 0);
  tm_.raise_irq(5);
  ASSERT_TRUE(wait_until([] { return s.done != 0; }));
  EXPECT_EQ(s.got, s.held);
}

}  // namespace
