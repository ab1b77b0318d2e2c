// Rates of the kernel library's trees on the machine: radix-tree inserts, look-ups and deletes
// over page-cache-like indices (files of consecutive pages at scattered offsets), and
// red-black inserts and erases of records keyed like memory areas.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/bench.h"
#include "sim/harness.h"

#include "linux/gfp.h"
#include "linux/radix-tree.h"
#include "linux/rbtree.h"
#include "linux/sched.h"
#include "os2/mm/om_slab.h"

// Inserting walks to a child pointer inside a packed node; nodes lie word-aligned here.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace {

using namespace tavro;

task_struct g_task;
constexpr int kFiles = 256;
const int kPagesPerFile = bench::pick(2048, 8);
const int kRounds = bench::pick(20, 2);
const int kAreas = bench::pick(20000, 2000);
int g_failed;  // tree operations that did not answer what was put in

radix_tree_root g_trees[kFiles];
std::vector<unsigned long> g_base(kFiles);

void init(void*) {
  kmem_cache_init();
  radix_tree_init();
  for (radix_tree_root& r : g_trees) INIT_RADIX_TREE(&r, GFP_KERNEL);
}

void* page_of(int file, int page) {
  return reinterpret_cast<void*>(uintptr_t{0xD0000000u + (uint32_t)(file * kPagesPerFile + page) * 4});
}

void radix_inserts(void*) {
  for (int f = 0; f < kFiles; f++)
    for (int p = 0; p < kPagesPerFile; p++)
      if (radix_tree_insert(&g_trees[f], g_base[f] + p, page_of(f, p)) != 0) g_failed++;
}

void radix_lookups(void*) {
  for (int round = 0; round < kRounds; round++)
    for (int f = 0; f < kFiles; f++)
      for (int p = 0; p < kPagesPerFile; p++)
        if (radix_tree_lookup(&g_trees[f], g_base[f] + p) != page_of(f, p)) g_failed++;
}

void radix_deletes(void*) {
  for (int f = 0; f < kFiles; f++)
    for (int p = 0; p < kPagesPerFile; p++)
      if (radix_tree_delete(&g_trees[f], g_base[f] + p) != page_of(f, p)) g_failed++;
}

struct Area {
  unsigned long start;
  rb_node node;
};
std::vector<Area> g_areas(kAreas);
rb_root g_area_root = RB_ROOT;

void rb_inserts() {
  for (Area& a : g_areas) {
    rb_node** link = &g_area_root.rb_node;
    rb_node* parent = nullptr;
    while (*link) {
      parent = *link;
      link = a.start < rb_entry(parent, Area, node)->start ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&a.node, parent, link);
    rb_insert_color(&a.node, &g_area_root);
  }
}

void rb_erases() {
  for (Area& a : g_areas) rb_erase(&a.node, &g_area_root);
}

double seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double rate(sim::TestMachine& tm, void (*fn)(void*), double count) {
  auto start = std::chrono::steady_clock::now();
  tm.on_flat_stack(fn, nullptr, &g_task);
  double took = seconds(start);
  bench::check(g_failed == 0, "%d of %.0f tree operations failed", g_failed, count);
  return count / took;
}

}  // namespace

int main() {
  std::mt19937 rng(0x5EEDBE7C);
  for (unsigned long& b : g_base) b = (rng() % 4096) * 4096;  // files up to 64 MB in
  for (Area& a : g_areas) a.start = (rng() & 0xFFFFF) << 12;

  sim::TestMachine tm;
  tm.on_flat_stack(init, nullptr, &g_task);
  const double pages = double(kFiles) * kPagesPerFile;
  std::printf("radix-tree-inserts: %.0f per-second\n", rate(tm, radix_inserts, pages));
  std::printf("radix-tree-lookups: %.0f per-second\n", rate(tm, radix_lookups, pages * kRounds));
  std::printf("radix-tree-deletes: %.0f per-second\n", rate(tm, radix_deletes, pages));

  // The red-black tree allocates nothing and needs no machine service.
  double total = 0;
  for (int round = 0; round < kRounds; round++) {
    auto start = std::chrono::steady_clock::now();
    rb_inserts();
    bool filled = g_area_root.rb_node != nullptr;
    rb_erases();
    total += seconds(start);
    bench::check(filled && !g_area_root.rb_node, "the red-black tree did not take its areas and give them back");
  }
  std::printf("rbtree-inserts-and-erases: %.0f per-second\n", 2.0 * kAreas * kRounds / total);
  return 0;
}
