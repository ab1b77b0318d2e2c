// The memory layers on the machine against the host's own allocator: kmalloc/kfree pairs of 64
// bytes (the per-CPU array's fast path), the same with a thousand page blocks live (every
// look-up by address must stay as cheap), and order-0 page pairs against the four calls of
// the memory-object layer each pair makes (a block is a header object and a pages object,
// both allocated and freed), so that the ratio shows what the allocator adds to them; and
// 64-byte DMA pool pairs against the kmalloc pairs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench.h"
#include "sim/cpu/cpu.h"
#include "sim/harness.h"

#include "linux/dmapool.h"
#include "linux/gfp.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "os2/mm/om_slab.h"
#include "os2/qvmemobj.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;

task_struct g_task;
const int kPairs = bench::pick(2000000, 4000);
const int kPagePairs = bench::pick(20000, 1000);
constexpr int kLiveBlocks = 1000;
constexpr int kRuns = 5;

page* g_live[kLiveBlocks];
int g_failed;  // allocations that answered nothing

// Code on the flat stack cannot call the C library; the clock is read around it.
void init(void*) { kmem_cache_init(); }

void kmalloc_pairs(void*) {
  for (int i = 0; i < kPairs; i++) {
    void* p = kmalloc(64, GFP_KERNEL);
    if (!p) g_failed++;
    kfree(p);
  }
}

dma_block_pool* g_pool;
void make_pool(void*) { g_pool = dma_pool_create("bench", nullptr, 64, 8, 0); }
void destroy_pool(void*) { dma_pool_destroy(g_pool); }

void dmapool_pairs(void*) {
  for (int i = 0; i < kPairs; i++) {
    dma_addr_t bus;
    void* p = dma_pool_alloc(g_pool, GFP_KERNEL, &bus);
    if (!p) {
      g_failed++;
      continue;
    }
    dma_pool_free(g_pool, p, bus);
  }
}

void page_pairs(void*) {
  for (int i = 0; i < kPagePairs; i++) {
    page* p = alloc_pages(GFP_KERNEL, 0);
    if (p)
      __free_pages(p, 0);
    else
      g_failed++;
  }
}

// What a page pair asks of the memory objects: the header with one descriptor and one page.
void memobj_calls(void*) {
  for (int i = 0; i < kPagePairs; i++) {
    void* header = __QV_malloc(sizeof(qv_pg_entry) + sizeof(page), qv_default_malloc_flags);
    void* pages = __QV_malloc_gfp(PAGE_SIZE, GFP_KERNEL);
    if (!header || !pages) g_failed++;
    if (pages) __QV_free(pages);
    if (header) __QV_free(header);
  }
}

void hold_blocks(void*) {
  for (page*& p : g_live)
    if (!(p = alloc_pages(GFP_KERNEL, 0))) g_failed++;
}

void release_blocks(void*) {
  for (page* p : g_live)
    if (p) __free_pages(p, 0);
}

// The best of a few runs, in ns per pair: other work on the host only ever adds.
double machine_ns(sim::TestMachine& tm, void (*fn)(void*), int pairs, int runs = kRuns) {
  double best = 1e30;
  for (int run = 0; run < runs; run++) {
    int64_t start = sim::monotonic_ns();
    tm.on_flat_stack(fn, nullptr, &g_task);
    double ns = double(sim::monotonic_ns() - start) / pairs;
    bench::check(g_failed == 0, "%d of %d allocations failed", g_failed, pairs);
    if (ns < best) best = ns;
  }
  return best;
}

// The best of a few runs of each, taken in turn, so that the host's load weighs on both alike.
void machine_ns_in_turn(sim::TestMachine& tm, void (*a)(void*), void (*b)(void*), int pairs,
                        double* a_ns, double* b_ns) {
  *a_ns = *b_ns = 1e30;
  for (int run = 0; run < kRuns; run++) {
    *a_ns = std::min(*a_ns, machine_ns(tm, a, pairs, 1));
    *b_ns = std::min(*b_ns, machine_ns(tm, b, pairs, 1));
  }
}

template <typename Pair>
double host_ns(Pair pair, int pairs) {
  double best = 1e30;
  for (int run = 0; run < kRuns; run++) {
    int64_t start = sim::monotonic_ns();
    for (int i = 0; i < pairs; i++) pair();
    double ns = double(sim::monotonic_ns() - start) / pairs;
    if (ns < best) best = ns;
  }
  return best;
}

void host_malloc_pair() {
  void* p = std::malloc(64);
  asm volatile("" : : "r"(p) : "memory");
  std::free(p);
}

void host_page_pair() {
  void* p = std::malloc(4096);
  std::memset(p, 0, 4096);
  asm volatile("" : : "r"(p) : "memory");
  std::free(p);
}

}  // namespace

int main() {
  sim::TestMachine tm;
  tm.on_flat_stack(init, nullptr, &g_task);

  double kmalloc = machine_ns(tm, kmalloc_pairs, kPairs);
  double host_malloc = host_ns(host_malloc_pair, kPairs);
  double page, memobj;
  machine_ns_in_turn(tm, page_pairs, memobj_calls, kPagePairs, &page, &memobj);
  double host_page = host_ns(host_page_pair, kPagePairs);
  tm.on_flat_stack(hold_blocks, nullptr, &g_task);
  bench::check(g_failed == 0, "%d of the %d live blocks were not allocated", g_failed, kLiveBlocks);
  double kmalloc_live = machine_ns(tm, kmalloc_pairs, kPairs);
  tm.on_flat_stack(release_blocks, nullptr, &g_task);
  tm.on_flat_stack(make_pool, nullptr, &g_task);
  bench::check(g_pool != nullptr, "no DMA pool");
  double dmapool, kmalloc_beside;
  machine_ns_in_turn(tm, dmapool_pairs, kmalloc_pairs, kPairs, &dmapool, &kmalloc_beside);
  tm.on_flat_stack(destroy_pool, nullptr, &g_task);

  std::printf("kmalloc-pair: %.1f ns\n", kmalloc);
  std::printf("host-malloc-pair: %.1f ns\n", host_malloc);
  std::printf("ratio kmalloc: %.2f\n", kmalloc / host_malloc);
  std::printf("page-pair: %.0f ns\n", page);
  std::printf("host-page-pair: %.0f ns\n", host_page);
  std::printf("memobj-calls-of-a-page-pair: %.0f ns\n", memobj);
  std::printf("ratio page/memobj: %.2f\n", page / memobj);
  std::printf("kmalloc-pair-live-blocks: %.1f ns\n", kmalloc_live);
  std::printf("ratio kfree-1000: %.2f\n", kmalloc_live / kmalloc);
  std::printf("dmapool-pair: %.1f ns\n", dmapool);
  std::printf("ratio dmapool: %.2f\n", dmapool / kmalloc_beside);
  return 0;
}
