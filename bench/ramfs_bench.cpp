// ramfs and inode write-back on the machine, each against the host doing the same bookkeeping:
// a file made and removed in a ramfs directory (d_alloc, create, unlink, dput) against a hash
// map's insert and erase; a directory of 1,000 files listed by dcache_readdir against a walk of
// a vector calling the same callback; and sync_inodes_sb over 1,000 dirty inodes whose
// write_inode only counts, against a list walk calling a function. Each ratio is the time per
// operation (per file, per entry, per inode) over the host's.
#include <chrono>
#include <cstdio>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench.h"
#include "bench/task_timing.h"
#include "tests/dev32/host_threads_prep.h"
#include "tests/dev32/linux_tasks.h"

#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/init.h"
#include "linux/mount.h"
#include "linux/rcupdate.h"
#include "linux/sched.h"
#include "linux/string.h"

extern "C" int QVRX_INITCALL_6init_ramfs_fs(void);

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 1000;
const int kCreates = bench::pick(100000, 3000);
const int kListings = bench::pick(2000, 3);
const int kSyncs = bench::pick(1000, 3);

char g_names[kEntries][8];  // "f0" .. "f999"
dentry* g_root;             // of the ramfs instance
dentry* g_dir;              // holds the 1,000 listed files
file g_listing;
super_block g_sb;           // the write-back instance, by hand
inode* g_dirty[kEntries];
volatile u32 g_written;
int g_failed;

qstr name(const char* s) {
  qstr q;
  q.name = reinterpret_cast<const unsigned char*>(s);
  q.len = (u32)tavro::strlen(s);
  q.hash = full_name_hash(q.name, q.len);
  return q;
}

void count_write(inode*, int) { g_written++; }
const super_operations g_sops = {.alloc_inode = nullptr, .destroy_inode = nullptr, .read_inode = nullptr,
                                 .dirty_inode = nullptr, .write_inode = count_write};

int count_entry(void* buf, const char*, int, loff_t, tavro::ino_t, unsigned int) {
  ++*static_cast<u32*>(buf);
  return 0;
}

// A directory of 1,000 files under a fresh ramfs root, opened for listing; 1,000 hashed
// inodes of a hand-made instance for write-back.
void set_up(void*) {
  if (QVRX_INITCALL_6init_ramfs_fs()) g_failed++;
  vfsmount* m = do_kern_mount("ramfs", 0, "ramfs", nullptr);
  if (IS_ERR(m)) {
    g_failed++;
    return;
  }
  g_root = m->mnt_root;
  inode* dir = g_root->d_inode;
  qstr d = name("dir");
  g_dir = d_alloc(g_root, &d);
  if (!g_dir || dir->i_op->mkdir(dir, g_dir, 0755)) {
    g_failed++;
    return;
  }
  for (int k = 0; k < kEntries; k++) {
    qstr q = name(g_names[k]);
    dentry* f = d_alloc(g_dir, &q);
    // Hashed as a look-up leaves a new name, then made.
    if (!f || g_dir->d_inode->i_op->lookup(g_dir->d_inode, f, nullptr) ||
        g_dir->d_inode->i_op->create(g_dir->d_inode, f, 0644, nullptr))
      g_failed++;
    else
      dput(f);
  }
  if (open_private_file(&g_listing, g_dir, 0)) g_failed++;

  INIT_LIST_HEAD(&g_sb.s_dirty);
  INIT_LIST_HEAD(&g_sb.s_io);
  INIT_LIST_HEAD(&g_sb.s_files);
  INIT_HLIST_HEAD(&g_sb.s_anon);
  g_sb.s_op = &g_sops;
  g_sb.s_flags = SB_ACTIVE;
  for (int k = 0; k < kEntries; k++) {
    inode* i = iget_locked(&g_sb, 100 + (unsigned long)k);
    if (!i) {
      g_failed++;
      return;
    }
    i->i_mode = S_IFREG | 0644;
    unlock_new_inode(i);
    g_dirty[k] = i;
  }
}

void creates(void*) {
  inode* dir = g_root->d_inode;
  for (int i = 0; i < kCreates; i++) {
    qstr q = name(g_names[i % kEntries]);
    dentry* d = d_alloc(g_root, &q);
    if (!d || dir->i_op->create(dir, d, 0644, nullptr) || dir->i_op->unlink(dir, d)) {
      g_failed++;
      if (d) dput(d);
      continue;
    }
    dput(d);
  }
}

// A dropped dentry's memory goes back to its cache only after a grace period, which the timed
// loop never passes: the cache is grown beforehand to hold every dentry it makes.
void grow_cache(void*) {
  static dentry* made[100000];
  for (int i = 0; i < kCreates; i++) {
    qstr q = name(g_names[i % kEntries]);
    if (!(made[i] = d_alloc(g_root, &q))) g_failed++;
  }
  for (int i = 0; i < kCreates; i++) dput(made[i]);
  synchronize_kernel();
}

void grace_period(void*) { synchronize_kernel(); }

void listings(void*) {
  for (int n = 0; n < kListings; n++) {
    u32 seen = 0;
    g_listing.f_op->llseek(&g_listing, 0, 0);
    g_listing.f_op->readdir(&g_listing, &seen, count_entry);
    if (seen != kEntries + 2) g_failed++;
  }
}

// The processor's cycle counter: a task's stack cannot call the host's clock.
inline u64 cycles() {
  u32 lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (u64)hi << 32 | lo;
}

// The inodes are dirtied between two timed syncs; only the syncs count.
u64 g_sync_cycles;
void syncs(void*) {
  for (int n = 0; n < kSyncs; n++) {
    for (inode* i : g_dirty) mark_inode_dirty_sync(i);
    u32 before = g_written;
    u64 start = cycles();
    sync_inodes_sb(&g_sb, 1);
    g_sync_cycles += cycles() - start;
    if (g_written - before != (u32)kEntries) g_failed++;
  }
}

// Cycles per nanosecond, over 20 ms of the host's clock.
double cycles_per_ns() {
  Clock::time_point start = Clock::now();
  u64 c0 = cycles();
  while (Clock::now() - start < std::chrono::milliseconds(20)) {
  }
  u64 c1 = cycles();
  return (double)(c1 - c0) / std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double run_ns(sim::TestMachine& tm, void (*body)(void*), int count, const char* what) {
  return bench::task_ns(tm, body, count, what, &g_failed);
}

// What the host's walks call: as the machine's callback and write_inode, it only counts.
int host_entry(void* buf, const char*, int, loff_t, unsigned, unsigned) {
  ++*static_cast<u32*>(buf);
  return 0;
}
__attribute__((noinline)) void host_write(u32* n) { ++*n; }

}  // namespace

int main() {
  for (int k = 0; k < kEntries; k++) std::snprintf(g_names[k], sizeof g_names[k], "f%d", k);
  sim::TestMachine tm;
  host_threads::prepare_host_threads(tm);
  linux_tasks::allocate(tm);
  linux_tasks::with_vfs_caches();
  bench::check(linux_tasks::boot(tm, true), "the scheduler did not boot");
  run_ns(tm, set_up, 1, "set-up of the instances");

  run_ns(tm, grow_cache, 1, "growth of the dentry cache");
  double create = run_ns(tm, creates, kCreates, "file creations");
  run_ns(tm, grace_period, 1, "grace period");
  double entry = run_ns(tm, listings, kListings * (kEntries + 2), "listings");
  run_ns(tm, syncs, 1, "syncs");
  double writeback = (double)g_sync_cycles / cycles_per_ns() / ((double)kSyncs * kEntries);

  std::unordered_map<std::string, int> names;
  std::vector<std::string> keys;
  for (int k = 0; k < kEntries; k++) keys.push_back(g_names[k]);
  double host_create = bench::host_ns(kCreates, [&] {
    for (int i = 0; i < kCreates; i++) names.erase(names.emplace(keys[(size_t)(i % kEntries)], i).first);
  });
  int (*volatile callback)(void*, const char*, int, loff_t, unsigned, unsigned) = host_entry;
  u32 seen = 0;
  double host_entry_ns = bench::host_ns(kListings * kEntries, [&] {
    for (int n = 0; n < kListings; n++)
      for (const std::string& k : keys) callback(&seen, k.data(), (int)k.size(), 0, 0, 8);
  });
  std::list<int> dirty(kEntries);
  u32 written = 0;
  double host_walk = bench::host_ns(kSyncs * kEntries, [&] {
    for (int n = 0; n < kSyncs; n++)
      for (int& i : dirty) {
        (void)i;
        host_write(&written);
      }
  });
  bench::check(seen == (u32)(kListings * kEntries) && written == (u32)(kSyncs * kEntries),
               "the host's walks missed entries");

  std::printf("ramfs-create: %.1f ns/op\n", create);
  std::printf("readdir-entry: %.1f ns/op\n", entry);
  std::printf("writeback-inode: %.1f ns/op\n", writeback);
  std::printf("host-insert-erase: %.1f ns/op\n", host_create);
  std::printf("host-vector-entry: %.1f ns/op\n", host_entry_ns);
  std::printf("host-list-call: %.1f ns/op\n", host_walk);
  std::printf("ratio ramfs-create: %.2f\n", create / host_create);
  std::printf("ratio readdir: %.2f\n", entry / host_entry_ns);
  std::printf("ratio writeback: %.2f\n", writeback / host_walk);
  return 0;
}
