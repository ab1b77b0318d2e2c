// Allocation rates of the memory layers on the machine: kmalloc/kfree pairs of 64 bytes (the
// per-CPU array's fast path), order-0 page allocations with their free (two OS/2 memory
// objects each way), 64 KB areas of vmalloc next to 64 KB blocks of kmalloc, and memory-pool
// pairs over a slab cache (the allocator serving, and the reserve serving) next to the same
// cache's own pairs.
#include <chrono>
#include <cstdio>

#include "sim/harness.h"

#include "linux/mempool.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/vmalloc.h"
#include "os2/mm/om_slab.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;

task_struct g_task;
constexpr int kPairs = 2000000;
constexpr int kPages = 5000;
constexpr int kAreas = 3000;
constexpr int kLarge = 20000;
constexpr int kPoolPairs = 2000000;

kmem_cache_t* g_cache;
mempool_t* g_pool;

void init(void*) {
  kmem_cache_init();
  g_cache = kmem_cache_create("bench objects", 256, 0, 0, nullptr, nullptr);
  g_pool = mempool_create(16, mempool_alloc_slab, mempool_free_slab, g_cache);
}

void kmalloc_pairs(void*) {
  for (int i = 0; i < kPairs; i++) kfree(kmalloc(64, GFP_KERNEL));
}

void page_pairs(void*) {
  for (int i = 0; i < kPages; i++) free_pages(__get_free_pages(GFP_KERNEL, 0), 0);
}

void vmalloc_pairs(void*) {
  for (int i = 0; i < kAreas; i++) vfree(vmalloc(65536));
}

void kmalloc_large_pairs(void*) {
  for (int i = 0; i < kLarge; i++) kfree(kmalloc(65536, GFP_KERNEL));
}

void cache_pairs(void*) {
  for (int i = 0; i < kPoolPairs; i++) kmem_cache_free(g_cache, kmem_cache_alloc(g_cache, GFP_KERNEL));
}

void pool_pairs(void*) {
  for (int i = 0; i < kPoolPairs; i++) mempool_free(mempool_alloc(g_pool, GFP_KERNEL), g_pool);
}

// The cache refuses every object, so each element comes from the reserve and goes back there.
void reserve_pairs(void*) {
  qv_slab_fail_cache = g_cache;
  qv_slab_fail_after = 0;
  for (int i = 0; i < kPoolPairs; i++) mempool_free(mempool_alloc(g_pool, GFP_ATOMIC), g_pool);
  qv_slab_fail_cache = nullptr;
}

double rate(sim::TestMachine& tm, void (*fn)(void*), int count) {
  auto start = std::chrono::steady_clock::now();
  tm.on_flat_stack(fn, nullptr, &g_task);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return count / took.count();
}

}  // namespace

int main() {
  sim::TestMachine tm;
  num_physpages = tm.machine().phys().size() >> 12;
  tm.on_flat_stack(init, nullptr, &g_task);
  std::printf("kmalloc/kfree pairs of 64 bytes: %.0f per second\n", rate(tm, kmalloc_pairs, kPairs));
  std::printf("order-0 page allocations and frees: %.0f per second\n", rate(tm, page_pairs, kPages));
  std::printf("vmalloc/vfree pairs of 64 KB: %.0f per second\n", rate(tm, vmalloc_pairs, kAreas));
  std::printf("kmalloc/kfree pairs of 64 KB: %.0f per second\n",
              rate(tm, kmalloc_large_pairs, kLarge));
  std::printf("kmem_cache_alloc/kmem_cache_free pairs of 256 bytes: %.0f per second\n",
              rate(tm, cache_pairs, kPoolPairs));
  std::printf("mempool_alloc/mempool_free pairs, the allocator serving: %.0f per second\n",
              rate(tm, pool_pairs, kPoolPairs));
  std::printf("mempool_alloc/mempool_free pairs, the reserve serving: %.0f per second\n",
              rate(tm, reserve_pairs, kPoolPairs));
  return 0;
}
