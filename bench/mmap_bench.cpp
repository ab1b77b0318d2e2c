// Rates of the address-space bookkeeping on the machine: find_vma over 1000 areas, for one
// address again and again (answered by the look-up cache) and for random addresses (through
// the tree); anonymous one-page mappings and their removal; and growth of the break by a page
// at a time.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/bench.h"
#include "sim/harness.h"

#include "asm/pgalloc.h"
#include "asm/resource.h"
#include "linux/mm.h"
#include "linux/mman.h"
#include "linux/sched.h"
#include "os2/mm/om_slab.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;

constexpr int kAreas = 1000;
const int kLookups = bench::pick(2000000, 4000);
const int kPairs = bench::pick(200000, 2000);
const int kBrkSteps = bench::pick(50000, 2000);
constexpr u32 kPage = PAGE_SIZE;
constexpr u32 kBrkBase = 0x08048000;

task_struct g_task;
std::vector<u32> g_addresses(4096);
// Free memory as a booted system reports it, so that the commit policy allows the areas.
constexpr u32 kFreePages = 16384;
volatile u32 g_sink;
// Calls that did not do what they are timed for; the host reports them after the run.
int g_failed;

void init(void*) {
  kmem_cache_init();
  pgtable_cache_init();
  proc_caches_init();
  mm_struct* mm = mm_alloc();
  current->mm = current->active_mm = mm;
  // Areas two pages apart with a hole between, so that none merges.
  for (int i = 0; i < kAreas; i++) {
    u32 at = TASK_UNMAPPED_BASE + (u32)i * 2 * kPage;
    if (do_mmap_pgoff(nullptr, at, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, 0) != at) g_failed++;
  }
  if (mm->map_count != kAreas) g_failed++;
}

// The area holding `at`; a miss counts as a failure (and reads as address 0).
u32 start_of(mm_struct* mm, u32 at) {
  vm_area_struct* v = find_vma(mm, at);
  if (!v || v->vm_start > at) {
    g_failed++;
    return 0;
  }
  return v->vm_start;
}

void cached_lookups(void*) {
  mm_struct* mm = current->mm;
  u32 at = TASK_UNMAPPED_BASE + 500 * 2 * kPage + 8;
  for (int i = 0; i < kLookups; i++) g_sink = start_of(mm, at);
}

void tree_lookups(void*) {
  mm_struct* mm = current->mm;
  for (int i = 0; i < kLookups; i++) g_sink = start_of(mm, g_addresses[(u32)i & 4095]);
}

void map_unmap_pairs(void*) {
  mm_struct* mm = current->mm;
  for (int i = 0; i < kPairs; i++) {
    unsigned long at = do_mmap_pgoff(nullptr, 0, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
    if ((at & ~PAGE_MASK) || do_munmap(mm, at, kPage) != 0) g_failed++;  // an error is not page-aligned
  }
}

void brk_steps(void*) {
  for (int i = 0; i < kBrkSteps; i++) {
    u32 at = kBrkBase + (u32)i * kPage;
    if (do_brk(at, kPage) != at) g_failed++;
  }
}

double rate(sim::TestMachine& tm, void (*fn)(void*), double count, const char* what) {
  auto start = std::chrono::steady_clock::now();
  tm.on_flat_stack(fn, nullptr, &g_task);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bench::check(g_failed == 0, "%d %s failed", g_failed, what);
  return count / took;
}

}  // namespace

int main() {
  std::mt19937 rng(0x5EEDA7EA);
  for (u32& a : g_addresses) a = TASK_UNMAPPED_BASE + (rng() % kAreas) * 2 * kPage + rng() % kPage;
  for (rlimit& r : g_task.rlim) r = {RLIM_INFINITY, RLIM_INFINITY};

  sim::TestMachine tm;
  qv_totavail_pages = kFreePages;
  tm.on_flat_stack(init, nullptr, &g_task);
  bench::check(g_failed == 0, "the %d areas to look up were not made", kAreas);
  std::printf("find-vma-cached: %.0f per-second\n", rate(tm, cached_lookups, kLookups, "cached look-ups"));
  std::printf("find-vma-tree: %.0f per-second\n", rate(tm, tree_lookups, kLookups, "look-ups in the tree"));
  std::printf("mmap-munmap-pairs: %.0f per-second\n", rate(tm, map_unmap_pairs, kPairs, "mmap-munmap pairs"));
  std::printf("brk-steps: %.0f per-second\n", rate(tm, brk_steps, kBrkSteps, "break steps"));
  return 0;
}
