// Rates of the address-space bookkeeping on the machine: find_vma over 1000 areas, for one
// address again and again (answered by the look-up cache) and for random addresses (through
// the tree); anonymous one-page mappings and their removal; and growth of the break by a page
// at a time.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "sim/harness.h"

#include "asm/pgalloc.h"
#include "asm/resource.h"
#include "linux/mm.h"
#include "linux/mman.h"
#include "linux/sched.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;

constexpr int kAreas = 1000;
constexpr int kLookups = 2000000;
constexpr int kPairs = 200000;
constexpr int kBrkSteps = 50000;
constexpr u32 kPage = PAGE_SIZE;
constexpr u32 kBrkBase = 0x08048000;

task_struct g_task;
std::vector<u32> g_addresses(4096);
volatile u32 g_sink;

void init(void*) {
  kmem_cache_init();
  pgtable_cache_init();
  proc_caches_init();
  mm_struct* mm = mm_alloc();
  current->mm = current->active_mm = mm;
  // Areas two pages apart with a hole between, so that none merges.
  for (int i = 0; i < kAreas; i++)
    do_mmap_pgoff(nullptr, TASK_UNMAPPED_BASE + (u32)i * 2 * kPage, kPage, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_FIXED, 0);
}

void cached_lookups(void*) {
  mm_struct* mm = current->mm;
  u32 at = TASK_UNMAPPED_BASE + 500 * 2 * kPage + 8;
  for (int i = 0; i < kLookups; i++) g_sink = find_vma(mm, at)->vm_start;
}

void tree_lookups(void*) {
  mm_struct* mm = current->mm;
  for (int i = 0; i < kLookups; i++) g_sink = find_vma(mm, g_addresses[(u32)i & 4095])->vm_start;
}

void map_unmap_pairs(void*) {
  mm_struct* mm = current->mm;
  for (int i = 0; i < kPairs; i++) {
    unsigned long at = do_mmap_pgoff(nullptr, 0, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
    do_munmap(mm, at, kPage);
  }
}

void brk_steps(void*) {
  for (int i = 0; i < kBrkSteps; i++) do_brk(kBrkBase + (u32)i * kPage, kPage);
}

double rate(sim::TestMachine& tm, void (*fn)(void*), double count) {
  auto start = std::chrono::steady_clock::now();
  tm.on_flat_stack(fn, nullptr, &g_task);
  return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::mt19937 rng(0x5EEDA7EA);
  for (u32& a : g_addresses) a = TASK_UNMAPPED_BASE + (rng() % kAreas) * 2 * kPage + rng() % kPage;
  for (rlimit& r : g_task.rlim) r = {RLIM_INFINITY, RLIM_INFINITY};

  sim::TestMachine tm;
  tm.on_flat_stack(init, nullptr, &g_task);
  std::printf("find-vma-cached: %.0f per-second\n", rate(tm, cached_lookups, kLookups));
  std::printf("find-vma-tree: %.0f per-second\n", rate(tm, tree_lookups, kLookups));
  std::printf("mmap-munmap-pairs: %.0f per-second\n", rate(tm, map_unmap_pairs, kPairs));
  std::printf("brk-steps: %.0f per-second\n", rate(tm, brk_steps, kBrkSteps));
  return 0;
}
