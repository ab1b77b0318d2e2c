// Allocation rates of the memory layers on the machine: kmalloc/kfree pairs of 64 bytes (the
// per-CPU array's fast path) and order-0 page allocations with their free (two OS/2 memory
// objects each way).
#include <chrono>
#include <cstdio>

#include "sim/harness.h"

#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;

task_struct g_task;
constexpr int kPairs = 2000000;
constexpr int kPages = 5000;

void init(void*) { kmem_cache_init(); }

void kmalloc_pairs(void*) {
  for (int i = 0; i < kPairs; i++) kfree(kmalloc(64, GFP_KERNEL));
}

void page_pairs(void*) {
  for (int i = 0; i < kPages; i++) free_pages(__get_free_pages(GFP_KERNEL, 0), 0);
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
  tm.on_flat_stack(init, nullptr, &g_task);
  std::printf("kmalloc/kfree pairs of 64 bytes: %.0f per second\n", rate(tm, kmalloc_pairs, kPairs));
  std::printf("order-0 page allocations and frees: %.0f per second\n", rate(tm, page_pairs, kPages));
  return 0;
}
