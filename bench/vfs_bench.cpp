// The VFS core's caches on the machine, each against the host's own hash map doing the same
// work: a name looked up among 1,000 children of ten parents (its hash computed each time, the
// reference dropped), an inode found again by number and released, and a dentry made, hashed,
// unhashed and dropped. Each ratio is the time per operation over the host's.
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench.h"
#include "bench/task_timing.h"
#include "tests/dev32/host_threads_prep.h"
#include "tests/dev32/linux_tasks.h"

#include "linux/dcache.h"
#include "linux/fs.h"
#include "linux/rcupdate.h"
#include "linux/sched.h"
#include "linux/string.h"

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;

constexpr int kParents = 10, kChildren = 1000;
const int kLookups = bench::pick(2000000, 4000);
const int kCreates = bench::pick(100000, 4000);

struct Names {
  char child[kChildren][8];  // "c0" .. "c999": the cached names
  char fresh[kChildren][8];  // "x0" .. "x999": names made and dropped
};
Names g_names;
super_block g_sb;
const super_operations g_sops = {};
dentry* g_parents[kParents];
int g_failed;

qstr name(const char* s) {
  qstr q;
  q.name = reinterpret_cast<const unsigned char*>(s);
  q.len = (u32)tavro::strlen(s);
  q.hash = full_name_hash(q.name, q.len);
  return q;
}

dentry* parent_of(int k) { return g_parents[k / (kChildren / kParents)]; }

dentry* hashed_child(dentry* parent, const char* n, unsigned long ino, umode_t mode) {
  qstr q = name(n);
  dentry* d = d_alloc(parent, &q);
  inode* i = iget_locked(&g_sb, ino);
  if (!d || !i) return nullptr;
  i->i_mode = mode;
  unlock_new_inode(i);
  d_instantiate(d, i);
  d_rehash(d);
  return d;
}

// The tree: ten parents under a root, a hundred children each, every one held.
void build(void*) {
  INIT_LIST_HEAD(&g_sb.s_dirty);
  INIT_LIST_HEAD(&g_sb.s_io);
  INIT_LIST_HEAD(&g_sb.s_files);
  INIT_HLIST_HEAD(&g_sb.s_anon);
  g_sb.s_op = &g_sops;
  g_sb.s_flags = SB_ACTIVE;
  inode* root_inode = iget_locked(&g_sb, 1);
  if (!root_inode) {
    g_failed++;
    return;
  }
  root_inode->i_mode = S_IFDIR | 0755;
  unlock_new_inode(root_inode);
  dentry* root = d_alloc_root(root_inode);
  char p[8];
  for (int i = 0; i < kParents; i++) {
    tavro::snprintf(p, sizeof p, "p%d", i);
    if (!(g_parents[i] = hashed_child(root, p, 10 + (unsigned long)i, S_IFDIR | 0755))) g_failed++;
  }
  for (int k = 0; k < kChildren; k++)
    if (!g_failed && !hashed_child(parent_of(k), g_names.child[k], 1000 + (unsigned long)k, S_IFREG | 0644))
      g_failed++;
}

void dcache_lookups(void*) {
  for (int i = 0; i < kLookups; i++) {
    int k = i % kChildren;
    qstr q = name(g_names.child[k]);
    dentry* d = d_lookup(parent_of(k), &q);
    if (d)
      dput(d);
    else
      g_failed++;
  }
}

void icache_lookups(void*) {
  for (int i = 0; i < kLookups; i++) {
    inode* found = ilookup(&g_sb, 1000 + (unsigned long)(i % kChildren));
    if (found)
      iput(found);
    else
      g_failed++;
  }
}

void dcache_creates(void*) {
  for (int i = 0; i < kCreates; i++) {
    int k = i % kChildren;
    qstr q = name(g_names.fresh[k]);
    dentry* d = d_alloc(parent_of(k), &q);
    if (!d) {
      g_failed++;
      continue;
    }
    d_rehash(d);
    d_drop(d);
    dput(d);
  }
}

// A dropped dentry's memory goes back to its cache only after a grace period, which the timed
// loop never passes: the cache is grown beforehand to hold every dentry it makes, as a running
// system's would be after its first ticks.
void grow_cache(void*) {
  static dentry* made[100000];
  for (int i = 0; i < kCreates; i++) {
    qstr q = name(g_names.fresh[i % kChildren]);
    if (!(made[i] = d_alloc(g_parents[0], &q))) g_failed++;
  }
  for (int i = 0; i < kCreates; i++) dput(made[i]);
  synchronize_kernel();
}

void grace_period(void*) { synchronize_kernel(); }

double run_ns(sim::TestMachine& tm, void (*body)(void*), int count, const char* what) {
  return bench::task_ns(tm, body, count, what, &g_failed);
}

}  // namespace

int main() {
  for (int k = 0; k < kChildren; k++) {
    std::snprintf(g_names.child[k], sizeof g_names.child[k], "c%d", k);
    std::snprintf(g_names.fresh[k], sizeof g_names.fresh[k], "x%d", k);
  }
  sim::TestMachine tm;
  host_threads::prepare_host_threads(tm);
  linux_tasks::allocate(tm);
  linux_tasks::with_vfs_caches();
  bench::check(linux_tasks::boot(tm, true), "the scheduler did not boot");
  run_ns(tm, build, 1, "set-up of the tree");

  double dlookup = run_ns(tm, dcache_lookups, kLookups, "dentry look-ups");
  double ilookup_ns = run_ns(tm, icache_lookups, kLookups, "inode look-ups");
  run_ns(tm, grow_cache, 1, "growth of the dentry cache");
  double dcreate = run_ns(tm, dcache_creates, kCreates, "dentry creations");
  run_ns(tm, grace_period, 1, "grace period");

  std::vector<std::string> keys, fresh;
  std::unordered_map<std::string, int> names;
  std::unordered_map<u32, int> numbers;
  for (int k = 0; k < kChildren; k++) {
    keys.push_back(g_names.child[k]);
    fresh.push_back(g_names.fresh[k]);
    names[keys.back()] = k;
    numbers[1000 + (u32)k] = k;
  }
  long hits = 0;
  double host_find = bench::host_ns(kLookups, [&] {
    for (int i = 0; i < kLookups; i++) hits += names.find(keys[(size_t)(i % kChildren)]) != names.end();
  });
  double host_number = bench::host_ns(kLookups, [&] {
    for (int i = 0; i < kLookups; i++) hits += numbers.find(1000 + (u32)(i % kChildren)) != numbers.end();
  });
  double host_insert = bench::host_ns(kCreates, [&] {
    for (int i = 0; i < kCreates; i++) names.erase(names.emplace(fresh[(size_t)(i % kChildren)], i).first);
  });
  bench::check(hits == 2L * kLookups, "the host's maps missed keys");

  std::printf("dcache-lookup: %.1f ns/op\n", dlookup);
  std::printf("icache-lookup: %.1f ns/op\n", ilookup_ns);
  std::printf("dcache-create: %.1f ns/op\n", dcreate);
  std::printf("host-name-find: %.1f ns/op\n", host_find);
  std::printf("host-number-find: %.1f ns/op\n", host_number);
  std::printf("host-name-insert-erase: %.1f ns/op\n", host_insert);
  std::printf("ratio dcache-lookup: %.2f\n", dlookup / host_find);
  std::printf("ratio icache-lookup: %.2f\n", ilookup_ns / host_number);
  std::printf("ratio dcache-create: %.2f\n", dcreate / host_insert);
  return 0;
}
