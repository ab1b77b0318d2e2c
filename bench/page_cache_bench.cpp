// Rates of the page cache on the machine: cached look-ups with their release on a mapping of
// 256 pages, uncontended page-lock pairs, pages through insertion and truncation (each block
// going back to OS/2 as its page goes), and the page allocator's own order-0 pairs, which
// every other rate is shown against.
#include <chrono>
#include <cstdio>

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
constexpr int kLookups = 4000000;
constexpr int kLocks = 10000000;
constexpr int kCycles = 20;  // of kPages inserted and truncated
constexpr int kAllocs = 5000;

address_space* mapping() { return &g_file.ino.i_data; }

void init(void*) {
  kmem_cache_init();
  radix_tree_init();
}

void fill(void*) {
  for (u32 i = 0; i < kPages; i++) test_mapping::cached_page(&g_file, i, false);
  g_locked = find_get_page(mapping(), 0);
}

void lookups(void*) {
  for (int i = 0; i < kLookups; i++) page_cache_release(find_get_page(mapping(), (u32)i % kPages));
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
      add_to_page_cache_lru(p, mapping(), i, GFP_KERNEL);
      unlock_page(p);
      page_cache_release(p);
    }
    truncate_inode_pages(mapping(), 0);
  }
  lru_add_drain();
}

void page_pairs(void*) {
  for (int i = 0; i < kAllocs; i++) __free_pages(alloc_page(GFP_KERNEL), 0);
}

double rate(sim::TestMachine& tm, void (*fn)(void*), double count) {
  auto start = std::chrono::steady_clock::now();
  tm.on_flat_stack(fn, nullptr, &g_task);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return count / took.count();
}

}  // namespace

int main() {
  sim::TestMachine tm;
  tm.on_flat_stack(init, nullptr, &g_task);
  test_mapping::init(&g_file, (loff_t)kPages * PAGE_SIZE);
  tm.on_flat_stack(fill, nullptr, &g_task);

  const double lookup = rate(tm, lookups, kLookups);
  const double lock = rate(tm, locks, kLocks);
  // The pages of the look-ups go before pages cycle through the cache.
  tm.on_flat_stack([](void*) { truncate_inode_pages(mapping(), 0); }, nullptr, &g_task);
  const double cycle = rate(tm, insert_and_truncate, (double)kCycles * kPages);
  const double alloc = rate(tm, page_pairs, kAllocs);

  std::printf("page-cache-lookup-pair: %.0f per-second\n", lookup);
  std::printf("page-lock-pair: %.0f per-second\n", lock);
  std::printf("page-cache-insert-truncate: %.0f per-second\n", cycle);
  std::printf("page-alloc-pair: %.0f per-second\n", alloc);
  std::printf("ratio lookup/page-alloc: %.1f\n", lookup / alloc);
  std::printf("ratio lock/page-alloc: %.1f\n", lock / alloc);
  std::printf("ratio insert-truncate/page-alloc: %.2f\n", cycle / alloc);
  return 0;
}
