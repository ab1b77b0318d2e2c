// Rates of the page cache on the machine: cached look-ups with their release on a mapping of
// 256 pages, uncontended page-lock pairs, pages through insertion and truncation (each block
// going back to OS/2 as its page goes), and the page allocator's own order-0 pairs, which
// every other rate is shown against.
#include <chrono>
#include <cstdio>

#include "bench/bench.h"
#include "sim/harness.h"
#include "tests/mm/test_mapping.h"

#include "linux/mm.h"
#include "linux/pagemap.h"
#include "linux/radix-tree.h"
#include "linux/sched.h"
#include "linux/swap.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;

task_struct g_task;
test_mapping::TestFile g_file;
page* g_locked;

constexpr u32 kPages = 256;
const int kLookups = bench::pick(4000000, 4000);
const int kLocks = bench::pick(10000000, 4000);
const int kCycles = bench::pick(20, 2);  // of kPages inserted and truncated
const int kAllocs = bench::pick(5000, 500);
int g_failed;  // calls that did not do what they are timed for

address_space* mapping() { return &g_file.ino.i_data; }

void init(void*) {
  kmem_cache_init();
  radix_tree_init();
}

void fill(void*) {
  for (u32 i = 0; i < kPages; i++)
    if (!test_mapping::cached_page(&g_file, i, false)) g_failed++;
  g_locked = find_get_page(mapping(), 0);
}

void lookups(void*) {
  for (int i = 0; i < kLookups; i++) {
    page* p = find_get_page(mapping(), (u32)i % kPages);
    if (p)
      page_cache_release(p);
    else
      g_failed++;
  }
}

void locks(void*) {
  for (int i = 0; i < kLocks; i++) {
    lock_page(g_locked);
    unlock_page(g_locked);
  }
}

void insert_and_truncate(void*) {
  for (int c = 0; c < kCycles; c++) {
    for (u32 i = 0; i < kPages; i++) {
      page* p = alloc_page(GFP_KERNEL);
      if (!p || add_to_page_cache_lru(p, mapping(), i, GFP_KERNEL) != 0) {
        g_failed++;
        if (p) __free_page(p);
        continue;
      }
      unlock_page(p);
      page_cache_release(p);
    }
    truncate_inode_pages(mapping(), 0);
    if (mapping()->nrpages != 0) g_failed++;
  }
  lru_add_drain();
}

void page_pairs(void*) {
  for (int i = 0; i < kAllocs; i++) {
    page* p = alloc_page(GFP_KERNEL);
    if (p)
      __free_pages(p, 0);
    else
      g_failed++;
  }
}

double rate(sim::TestMachine& tm, void (*fn)(void*), double count, const char* what) {
  auto start = std::chrono::steady_clock::now();
  tm.on_flat_stack(fn, nullptr, &g_task);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  bench::check(g_failed == 0, "%d %s failed", g_failed, what);
  return count / took.count();
}

}  // namespace

int main() {
  sim::TestMachine tm;
  tm.on_flat_stack(init, nullptr, &g_task);
  test_mapping::init(&g_file, (loff_t)kPages * PAGE_SIZE);
  tm.on_flat_stack(fill, nullptr, &g_task);
  bench::check(g_failed == 0 && g_locked, "the %u pages to look up were not cached", kPages);

  const double lookup = rate(tm, lookups, kLookups, "look-ups");
  const double lock = rate(tm, locks, kLocks, "lock pairs");
  // The pages of the look-ups go before pages cycle through the cache.
  tm.on_flat_stack([](void*) { truncate_inode_pages(mapping(), 0); }, nullptr, &g_task);
  const double cycle = rate(tm, insert_and_truncate, (double)kCycles * kPages, "inserts or truncations");
  const double alloc = rate(tm, page_pairs, kAllocs, "page allocations");

  std::printf("page-cache-lookup-pair: %.0f per-second\n", lookup);
  std::printf("page-lock-pair: %.0f per-second\n", lock);
  std::printf("page-cache-insert-truncate: %.0f per-second\n", cycle);
  std::printf("page-alloc-pair: %.0f per-second\n", alloc);
  std::printf("ratio lookup/page-alloc: %.1f\n", lookup / alloc);
  std::printf("ratio lock/page-alloc: %.1f\n", lock / alloc);
  std::printf("ratio insert-truncate/page-alloc: %.2f\n", cycle / alloc);
  return 0;
}
