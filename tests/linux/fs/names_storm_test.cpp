// A seeded storm of programs making, removing, renaming, linking and mounting names under /t at
// once through the door: random calls on a small tree of names, link targets that loop, mounts
// on any of its directories, and now and then a name where a hostile program puts it. Every
// call answers 0 or an error a name-space call may give, nothing is reported inconsistent, and
// once the tree is taken down the caches hold what they held before. TAVRO_STORM_SEED runs that
// seed alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/names_fixture.h"

#include "asm/errno.h"
#include "linux/dcache.h"
#include "linux/mount.h"
#include "linux/namespace.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"
#include "tests/dev32/storm.h"

namespace {

using namespace tavro;
using door::BadPointers;
using door::Door;
using names::addr;
using names::KernelNames;
using names::put;
using namespace names::calls;

constexpr int kPrograms = 3;  // the last one captured
constexpr int kCalls = 300;   // per program

// Names under /t only, and link targets that stay below it, so that the storm's tree comes
// down with /t.
const char* const kNames[] = {"/t/a", "/t/b", "/t/l", "/t/a/b", "/t/a/l", "/t/b/a", "/t/b/c", "/t/l/a",
                              "/t/a/b/c", "/t/l/l", "/t/a/", "/t/b/.", "t/a", "t/b/c", "/t/a/b/c/d"};
const char* const kTargets[] = {".", "a", "b", "a/b", "l", "b/c", "l/l"};

const std::set<long> kAnswers = {0,       -ENOENT, -EEXIST, -ENOTDIR,     -EISDIR, -ENOTEMPTY, -EBUSY, -EINVAL,
                                 -EXDEV,  -EPERM,  -ELOOP,  -ENAMETOOLONG, -EFAULT, -EACCES,   -EROFS};

// Driver code: every name below dir removed, children first. The caller holds dir's i_sem.
void remove_below(dentry* dir) {
  for (;;) {
    dentry* victim = nullptr;
    spin_lock(&dcache_lock);
    list_head* l;
    list_for_each(l, &dir->d_subdirs) {
      dentry* c = list_entry(l, dentry, d_child);
      if (c->d_inode && !d_unhashed(c)) {
        victim = dget_locked(c);
        break;
      }
    }
    spin_unlock(&dcache_lock);
    if (!victim) return;
    if (S_ISDIR(victim->d_inode->i_mode)) {
      down(&victim->d_inode->i_sem);
      remove_below(victim);
      up(&victim->d_inode->i_sem);
      vfs_rmdir(dir->d_inode, victim);
    } else {
      vfs_unlink(dir->d_inode, victim);
    }
    dput(victim);
  }
}

// Driver code: every mount but the name space's root taken down, then everything left in
// rootfs's /t (a program may have unmounted /t and gone on making names there), then /t.
void take_the_tree_down() {
  namespace_* ns = current->namespace_;
  vfsmount* root = ns->root;
  down_write(&ns->sem);
  spin_lock(&vfsmount_lock);
  while (!list_empty(&root->mnt_mounts)) umount_tree(list_entry(root->mnt_mounts.next, vfsmount, mnt_child));
  spin_unlock(&vfsmount_lock);
  up_write(&ns->sem);
  nameidata t;
  if (path_lookup("/t", 0, &t)) return;
  down(&t.dentry->d_inode->i_sem);
  remove_below(t.dentry);
  up(&t.dentry->d_inode->i_sem);
  path_release(&t);
  KernelNames k;
  sys_rmdir(k("/t"));
}

class NamesStorm : public names::Names, public ::testing::WithParamInterface<uint32_t> {
 protected:
  NamesStorm() : bad_(tm_.machine()) {}

  // One program's calls: their answers that no name-space call may give.
  // The first maps the pages around the fixture's hole: to the others they are another
  // program's.
  int storm(sim::ProgramContext& ctx, int number, uint32_t seed, std::vector<std::string>* odd) {
    if (number == 0) bad_.map_into(ctx);
    Door d(ctx);
    storm::Picks pick(seed, bad_.list(4, false));
    // The program's names, placed once in its memory.
    std::vector<u32> names, targets;
    for (const char* n : kNames) names.push_back(addr(put(ctx, n)));
    for (const char* t : kTargets) targets.push_back(addr(put(ctx, t)));
    u32 too_long = addr(put(ctx, std::string(4096, 'n')));
    // A name: one of the tree's, or now and then one no program may pass.
    auto name = [&]() -> u32 {
      if (pick.below(20) == 0) return pick.bad();
      if (pick.below(40) == 0) return too_long;
      return names[pick.below(static_cast<u32>(names.size()))];
    };
    u32 ramfs = addr(put(ctx, "ramfs"));
    for (int i = 0; i < kCalls; i++) {
      u32 nr = 0;
      long r = 0;
      switch (pick.below(10)) {
        case 0:
          nr = nr::sys_mkdir;
          r = d.call(nr, {name(), 0755});
          break;
        case 1: {
          nr = nr::sys_mknod;
          const u32 modes[] = {S_IFREG | 0644, S_IFIFO | 0600, S_IFCHR | 0600, 0644};
          r = d.call(nr, {name(), modes[pick.below(4)], 0x0501});
          break;
        }
        case 2:
          nr = nr::sys_symlink;
          r = d.call(nr, {targets[pick.below(static_cast<u32>(targets.size()))], name()});
          break;
        case 3:
          nr = nr::sys_link;
          r = d.call(nr, {name(), name()});
          break;
        case 4:
          nr = nr::sys_unlink;
          r = d.call(nr, {name()});
          break;
        case 5:
          nr = nr::sys_rmdir;
          r = d.call(nr, {name()});
          break;
        case 6:
        case 7:
          nr = nr::sys_rename;
          r = d.call(nr, {name(), name()});
          break;
        case 8:
          nr = nr::sys_mount;
          r = d.call(nr, {0, name(), ramfs, pick.below(2) ? 0u : (u32)MS_RDONLY, 0});
          break;
        default:
          nr = nr::sys_umount;
          r = d.call(nr, {name(), pick.below(2) ? 0u : (u32)MNT_DETACH});
          break;
      }
      if (!kAnswers.count(r) && odd->size() < 8) odd->push_back("call " + std::to_string(nr) + ": " + std::to_string(r));
      if (r == 0) made_++;
    }
    return 0;
  }

  BadPointers bad_;
  std::atomic<int> made_{0};  // calls that did what they asked
};

TEST_P(NamesStorm, AnswersPlainlyAndLeavesNothingOnceTheTreeIsDown) {
  uint32_t seed = GetParam();
  SCOPED_TRACE("names storm seed " + std::to_string(seed) + " (TAVRO_STORM_SEED repeats it)");
  ASSERT_EQ(kernel([] {
              KernelNames k;
              sys_mkdir(k("/t"), 0755);
              return sys_mount(k("none"), k("/t"), k("ramfs"), 0, nullptr);
            }),
            0);
  std::vector<std::string> odd[kPrograms];
  uint16_t pids[kPrograms];
  for (int p = 0; p < kPrograms; p++)
    pids[p] = start_program([&, p](sim::ProgramContext& ctx) { return storm(ctx, p, seed * 31 + p, &odd[p]); },
                            p == kPrograms - 1);
  for (int p = 0; p < kPrograms; p++) {
    EXPECT_EQ(wait_program(pids[p]), 0u) << "program " << p;
    EXPECT_TRUE(odd[p].empty()) << "program " << p << ": " << ::testing::PrintToString(odd[p]);
  }
  std::printf("names storm seed %u: %d of %d calls did what they asked\n", seed, made_.load(), kPrograms * kCalls);
  EXPECT_GT(made_.load(), 0);
  EXPECT_FALSE(printed("BUG")) << printk_text();
  EXPECT_FALSE(printed("Badness")) << printk_text();
  kernel([] {
    take_the_tree_down();
    return 0L;
  });
  EXPECT_EQ(find("/t"), names::missing());
  EXPECT_EQ(in_use(), baseline_);
}

INSTANTIATE_TEST_SUITE_P(Seeds, NamesStorm, ::testing::ValuesIn(storm::seeds({0x7A5C0E01, 0x7A5C0E02, 0x7A5C0E03})),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return storm::seed_name(i.param); });

}  // namespace
