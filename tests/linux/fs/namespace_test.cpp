// The mount tree at the kernel level: the start-up's rootfs, one instance mounted on its own
// root, stacked mounts, umount (busy, detached, the task's root, a mount under a mount),
// pivot_root, the copy of a name space on clone, the root mount's sequence, the listing, and
// the option pages of mount.
#include <gtest/gtest.h>

#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/names_fixture.h"

#include "asm/errno.h"
#include "asm/page.h"
#include "linux/capability.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs_struct.h"
#include "linux/gfp.h"
#include "linux/mm.h"
#include "linux/mount.h"
#include "linux/namespace.h"
#include "linux/sched.h"
#include "linux/seq_file.h"
#include "linux/smp_lock.h"
#include "linux/string.h"
#include "linux/syscalls.h"

namespace {

using namespace tavro;
using names::found;
using names::KernelNames;
using names::missing;

// Each helper call runs in a kernel task of its own, which starts from pid 1's root and working
// directory. A root or directory that a test changes for its task in one kernel() body is
// therefore not seen by the next call.
class Mounts : public names::Names {
 protected:
  // A kernel task's mount of type (its data none) on dir, made first.
  long mount(const char* type, const char* dir, unsigned long flags = 0) {
    return kernel([&] {
      KernelNames k;
      // The answer is ignored: on a second mount at the same place the mkdir finds the directory
      // there and the mount still goes ahead, which is how the tests stack mounts.
      sys_mkdir(k(dir), 0755);
      return sys_mount(k("none"), k(dir), k(type), flags, nullptr);
    });
  }
  long umount(const char* dir, int flags = 0) {
    return kernel([&] {
      KernelNames k;
      return sys_umount(k(dir), flags);
    });
  }
};

TEST_F(Mounts, TheStartUpMakesRootfsEveryTasksRootAndWorkingDirectory) {
  // One page of 4096 bytes holds 512 list heads of 8 bytes, two 32-bit pointers each.
  EXPECT_TRUE(printed("Mount-cache hash table entries: 512 (order: 0, 4096 bytes)\n"));
  bool same = false, pid1_same = false, ns_shared = false;
  const char* type = nullptr;
  kernel([&] {
    namespace_* ns = current->namespace_;
    vfsmount* root = ns->root;
    type = root->mnt_sb->s_type->name;
    fs_struct* fs = current->fs;
    same = fs->rootmnt == root && fs->root == root->mnt_root && fs->pwdmnt == root && fs->pwd == root->mnt_root;
    fs_struct* pid1 = init_process()->fs;
    pid1_same = pid1->rootmnt == root && pid1->pwd == root->mnt_root;
    ns_shared = init_process()->namespace_ == ns && init_task.namespace_ == ns;
    return 0L;
  });
  EXPECT_STREQ(type, "rootfs");
  EXPECT_TRUE(same);
  EXPECT_TRUE(pid1_same);
  EXPECT_TRUE(ns_shared);
  EXPECT_EQ(find("/"), found(S_IFDIR | 0755, 2, "rootfs"));
}

TEST_F(Mounts, TheOneInstanceOfATypeCannotBeMountedOnItsOwnRoot) {
  kernel([] { return (long)register_filesystem(&vfs::test_single_type); });
  EXPECT_EQ(mount("testsingle", "/s"), 0);
  // The walk to /s now ends at the root of the mounted instance, and mounting that same instance
  // there would put it on itself. At /s2 the walk ends in rootfs, so the same instance is
  // accepted.
  EXPECT_EQ(mount("testsingle", "/s"), -EBUSY);
  EXPECT_EQ(mount("testsingle", "/s2"), 0) << "elsewhere it mounts again";
  EXPECT_EQ(umount("/s2"), 0);
  EXPECT_EQ(umount("/s"), 0);
  EXPECT_EQ(find("/s"), found(S_IFDIR | 0755, 2, "rootfs"));
}

TEST_F(Mounts, StackedMountsShowTheNewestAndRevealTheOneBelowAtItsUmount) {
  ASSERT_EQ(mount("ramfs", "/t"), 0);
  ASSERT_EQ(kernel([] {
              KernelNames k;
              return sys_mknod(k("/t/lower"), S_IFREG | 0644, 0);
            }),
            0);
  ASSERT_EQ(mount("ramfs", "/t"), 0);
  // The second ramfs is an instance of its own and covers the first, whose file is hidden but not
  // lost: it is found again after one umount.
  EXPECT_EQ(find("/t/lower"), missing());
  ASSERT_EQ(kernel([] {
              KernelNames k;
              return sys_mknod(k("/t/upper"), S_IFREG | 0644, 0);
            }),
            0);
  EXPECT_EQ(find("/t/upper"), found(S_IFREG | 0644, 1, "ramfs"));
  EXPECT_EQ(umount("/t"), 0);
  EXPECT_EQ(find("/t/upper"), missing());
  EXPECT_EQ(find("/t/lower"), found(S_IFREG | 0644, 1, "ramfs"));
  remove_t();
  EXPECT_EQ(in_use(), baseline_);
}

TEST_F(Mounts, AHeldMountIsBusyUnlessDetachedAndGoesWithItsLastReference) {
  ASSERT_EQ(mount("ramfs", "/t"), 0);
  long busy = 0, detached = 1;
  u32 mounts_held = 0, mounts_after = 0;
  const char* while_held = nullptr;
  kmem_cache_s* mounts = cache_named("mnt_cache");
  kernel([&] {
    KernelNames k;
    nameidata held;
    // The reference this lookup takes is what makes the plain umount busy. It also keeps the mount
    // alive after the detach.
    path_lookup("/t", ND_FOLLOW, &held);
    busy = sys_umount(k("/t"), 0);
    detached = sys_umount(k("/t"), MNT_DETACH);
    nameidata t;
    if (!path_lookup("/t", ND_FOLLOW, &t)) {
      while_held = t.mnt->mnt_sb->s_type->name;
      path_release(&t);
    }
    // Counted while the detached mount is still held: the baseline was taken before /t was
    // mounted, so this mount is the 1 over it.
    mounts_held = objects_in_use(mounts);
    path_release(&held);
    mounts_after = objects_in_use(mounts);
    return 0L;
  });
  EXPECT_EQ(busy, -EBUSY);
  EXPECT_EQ(detached, 0);
  EXPECT_STREQ(while_held, "rootfs") << "detached at once";
  EXPECT_EQ(mounts_held, baseline_.mounts + 1);
  EXPECT_EQ(mounts_after, baseline_.mounts);
  remove_t();
  EXPECT_EQ(in_use(), baseline_);
}

TEST_F(Mounts, UmountOfTheTasksRootOnlyMakesItReadOnly) {
  ASSERT_EQ(mount("ramfs", "/t"), 0);
  long answer = 1, made = 0;
  bool rdonly = false, still_mounted = false;
  kernel([&] {
    KernelNames k;
    nameidata t;
    path_lookup("/t", ND_FOLLOW, &t);
    // From here "/" names the ramfs for this task, so the umount below meets the task's own root.
    set_fs_root(current->fs, t.mnt, t.dentry);
    answer = sys_umount(k("/"), 0);
    rdonly = t.mnt->mnt_sb->s_flags & MS_RDONLY;
    made = sys_mkdir(k("/d"), 0755);
    path_release(&t);
    return 0L;
  });
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(rdonly);
  EXPECT_EQ(made, -EROFS);
  EXPECT_EQ(find("/t"), found(S_IFDIR | 0755, 2, "ramfs")) << "still mounted";
}

TEST_F(Mounts, AMountWithAMountBelowItIsBusyUntilThatOneGoes) {
  ASSERT_EQ(mount("ramfs", "/t"), 0);
  ASSERT_EQ(mount("ramfs", "/t/d"), 0);
  // The mount on /t/d hangs from the one on /t and keeps it in use, so the two have to come off
  // from the inside out.
  EXPECT_EQ(umount("/t"), -EBUSY);
  EXPECT_EQ(umount("/t/d"), 0);
  EXPECT_EQ(umount("/t"), 0);
  remove_t();
  EXPECT_EQ(in_use(), baseline_);
}

TEST_F(Mounts, AForcedUmountTellsTheInstanceFirstUnderTheBigLock) {
  // Static, so that the lambda can write them without a capture and still convert to a plain
  // function pointer. They are reset because statics keep their values if the test is repeated.
  static bool called, locked;
  called = locked = false;
  vfs::test_sops.umount_begin = [](super_block*) {
    called = true;
    // lock_depth is -1 in a task that does not hold the big kernel lock and 0 or more in one that
    // does.
    locked = current->lock_depth >= 0;
  };
  kernel([] { return (long)register_filesystem(&vfs::test_type); });
  ASSERT_EQ(mount("testfs", "/t"), 0);
  EXPECT_EQ(umount("/t", MNT_FORCE), 0);
  vfs::test_sops.umount_begin = nullptr;
  EXPECT_TRUE(called);
  EXPECT_TRUE(locked);
}

TEST_F(Mounts, PivotRootMovesEveryTaskOnRootfsToTheNewRoot) {
  ASSERT_EQ(mount("ramfs", "/new"), 0);
  ASSERT_EQ(mount("ramfs", "/other"), 0);
  long outside = 0, own = 0, pivoted = 1, again = 0;
  bool task_moved = false, pid1_moved = false, ns_root_moved = false;
  const char* at_old = nullptr;
  kernel([&] {
    KernelNames k;
    sys_mkdir(k("/new/old"), 0755);
    sys_mkdir(k("/plain"), 0755);
    outside = sys_pivot_root(k("/new"), k("/other"));
    // /plain is a mere directory of rootfs, not a mount of its own, so it has nothing that could
    // trade places with the root.
    own = sys_pivot_root(k("/plain"), k("/new/old"));
    nameidata new_root;
    // Taken before the pivot, since "/new" no longer leads here afterwards; the checks compare
    // pointers with it.
    path_lookup("/new", ND_FOLLOW, &new_root);
    pivoted = sys_pivot_root(k("/new"), k("/new/old"));
    task_moved = current->fs->rootmnt == new_root.mnt && current->fs->root == new_root.dentry;
    fs_struct* pid1 = init_process()->fs;
    pid1_moved = pid1->rootmnt == new_root.mnt && pid1->pwdmnt == new_root.mnt;
    ns_root_moved = current->namespace_->root == new_root.mnt;
    nameidata old;
    if (!path_lookup("/old", ND_FOLLOW, &old)) {
      at_old = old.mnt->mnt_sb->s_type->name;
      path_release(&old);
    }
    // The tree is whole: another mount under the new root works, and the walk finds it.
    again = sys_mount(k("none"), k("/old/plain"), k("ramfs"), 0, nullptr);
    path_release(&new_root);
    return 0L;
  });
  EXPECT_EQ(outside, -EINVAL) << "put_old outside the new root";
  EXPECT_EQ(own, -EBUSY) << "the new root on the current root's mount";
  EXPECT_EQ(pivoted, 0);
  EXPECT_TRUE(task_moved);
  EXPECT_TRUE(pid1_moved);
  EXPECT_TRUE(ns_root_moved) << "the new root is the name space's";
  EXPECT_STREQ(at_old, "rootfs");
  EXPECT_EQ(again, 0);
  // A new task copies pid 1's root, which the pivot moved, so this path starts in the new tree;
  // /old/plain is the directory made as /plain.
  EXPECT_EQ(find("/old/plain"), found(S_IFDIR | 0755, 2, "ramfs"));
  // The 3 links are the 2 of an empty directory and one for its subdirectory old.
  EXPECT_EQ(find("/.."), found(S_IFDIR | 0755, 3, "ramfs")) << "rootfs is no longer above the root";
}

TEST_F(Mounts, TheNameSpacesRootNeverLeavesItsTree) {
  ASSERT_EQ(mount("ramfs", "/t"), 0);
  ASSERT_EQ(mount("ramfs", "/u"), 0);
  long detached = 0, pivoted = 0;
  bool still_root = false;
  kernel([&] {
    KernelNames k;
    vfsmount* rootfs = current->namespace_->root;
    // MNT_DETACH keeps this from being the read-only case of a task's own root, so the request
    // reaches the name space's root itself and is refused.
    detached = sys_umount(k("/"), MNT_DETACH);
    // Rooted in /t, working in rootfs's root: "." names the name space's own root.
    nameidata t;
    path_lookup("/t", ND_FOLLOW, &t);
    set_fs_root(current->fs, t.mnt, t.dentry);
    path_release(&t);
    // u is relative because the task's root is now the ramfs on /t, which holds no u; the working
    // directory is still rootfs's root.
    pivoted = sys_pivot_root(k("."), k("u"));
    // The root of the tree is its own parent and heads the name space's list, so a half-done move
    // would show in one of these even if the root pointer had stayed.
    still_root = current->namespace_->root == rootfs && rootfs->mnt_parent == rootfs &&
                 current->namespace_->list.next == &rootfs->mnt_list;
    return 0L;
  });
  EXPECT_EQ(detached, -EINVAL);
  EXPECT_EQ(pivoted, -EINVAL);
  EXPECT_TRUE(still_root);
  EXPECT_EQ(umount("/u"), 0);
  // Left in place, /u would keep a dentry and an inode more than the baseline has.
  kernel([] {
    KernelNames k;
    return (long)sys_rmdir(k("/u"));
  });
  remove_t();
  EXPECT_EQ(in_use(), baseline_);
}

// ---- name spaces ----

struct Child {
  long mounted;
  const char* seen;
};

void mount_in_own_namespace(void* arg) {
  auto* c = static_cast<Child*>(arg);
  KernelNames k;
  c->mounted = sys_mount(k("none"), k("/t"), k("ramfs"), 0, nullptr);
  nameidata nd;
  if (!path_lookup("/t", ND_FOLLOW, &nd)) {
    c->seen = nd.mnt->mnt_sb->s_type->name;
    path_release(&nd);
  }
}

TEST_F(Mounts, ACloneWithItsOwnNameSpaceMountsUnseenAndItsCopyGoesAtItsExit) {
  static Child child;
  child = {1, nullptr};
  long pid = 0, reaped = 0, refused = 0;
  const char* parent_sees = nullptr;
  kernel([&] {
    KernelNames k;
    sys_mkdir(k("/t"), 0755);
    pid = linux_tasks::spawn_pid(mount_in_own_namespace, &child, "newns", nullptr,
                                 linux_tasks::kSpawnFlags | CLONE_NEWNS);
    // Waiting first means the child has mounted and gone before the parent looks, so rootfs at /t
    // shows separate trees and not an early look.
    if (pid > 0) reaped = sys_wait4((pid_t)pid, nullptr, 0, nullptr);
    nameidata nd;
    if (!path_lookup("/t", ND_FOLLOW, &nd)) {
      parent_sees = nd.mnt->mnt_sb->s_type->name;
      path_release(&nd);
    }
    // A new name space takes CAP_SYS_ADMIN. It is dropped after the first spawn, and the refused
    // child does not run, so the record keeps the first child's results.
    current->cap_effective &= ~(1u << CAP_SYS_ADMIN);
    refused = linux_tasks::spawn_pid(mount_in_own_namespace, &child, "newns", nullptr,
                                     linux_tasks::kSpawnFlags | CLONE_NEWNS);
    return 0L;
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(reaped, pid);
  EXPECT_EQ(child.mounted, 0);
  EXPECT_STREQ(child.seen, "ramfs");
  EXPECT_STREQ(parent_sees, "rootfs");
  EXPECT_EQ(refused, -EPERM);
  remove_t();
  EXPECT_EQ(in_use(), baseline_) << "the copy of the tree went with its task";
}

TEST_F(Mounts, TheRootMountsSequenceLeavesTheNewTreeAsRootAndRootfsOutOfReach) {
  long mounted = 1, moved = 1;
  bool root_is_it = false, dotdot_stays = false;
  kernel([&] {
    KernelNames k;
    // Mode 0700 tells this directory from the ramfs root mounted on it, which is 0755; the last
    // check uses the difference.
    sys_mkdir(k("/root"), 0700);
    mounted = sys_mount(k("none"), k("/root"), k("ramfs"), 0, nullptr);
    nameidata nd;
    path_lookup("/root", ND_FOLLOW, &nd);
    set_fs_pwd(current->fs, nd.mnt, nd.dentry);
    path_release(&nd);
    // The move takes the mount that "." is the root of, so the working directory had to enter it
    // first.
    moved = sys_mount(k("."), k("/"), nullptr, MS_MOVE, nullptr);
    fs_struct* fs = current->fs;
    // Moving the mount does not move the task's root, which is still rootfs's. Without this step
    // /made would be made in rootfs.
    set_fs_root(fs, fs->pwdmnt, fs->pwd);
    sys_mkdir(k("/made"), 0755);
    nameidata root;
    path_lookup("/", 0, &root);
    root_is_it = root.mnt->mnt_sb->s_type == fs->pwdmnt->mnt_sb->s_type && root.dentry == fs->pwd;
    nameidata up;
    path_lookup("/../..", 0, &up);
    dotdot_stays = up.dentry == root.dentry && up.mnt == root.mnt;
    path_release(&up);
    path_release(&root);
    return 0L;
  });
  EXPECT_EQ(mounted, 0);
  EXPECT_EQ(moved, 0);
  EXPECT_TRUE(root_is_it);
  EXPECT_TRUE(dotdot_stays);
  // A task still rooted at rootfs's root does not start its walks inside what is mounted there,
  // only enters it by "..".
  EXPECT_EQ(find("/made"), missing());
  EXPECT_EQ(find("/../made"), found(S_IFDIR | 0755, 2, "ramfs")) << "made in the moved tree";
  EXPECT_EQ(find("/root"), found(S_IFDIR | 0700, 2, "rootfs")) << "the old mount point";
}

// ---- the listing ----

TEST_F(Mounts, TheListingEscapesNamesAndNamesTheFlags) {
  ASSERT_EQ(mount("ramfs", "/a b", MS_RDONLY | MS_NOSUID), 0);
  static char text[512];
  kernel([&] {
    seq_file m = {};
    m.buf = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    m.size = PAGE_SIZE;
    m.private_ = current->namespace_;
    loff_t pos = 0;
    void* v = mounts_op.start(&m, &pos);
    // The steps of a seq_file reader: start, then show and next until null or an error, then stop,
    // which pairs with start even if nothing was shown.
    while (v && !IS_ERR(v)) {
      mounts_op.show(&m, v);
      v = mounts_op.next(&m, v, &pos);
    }
    mounts_op.stop(&m, v);
    // At most 511 bytes are copied, which leaves the last place in text for the NUL.
    u32 n = m.count < sizeof text - 1 ? m.count : sizeof text - 1;
    tavro::memcpy(text, m.buf, n);
    text[n] = 0;
    free_page(reinterpret_cast<unsigned long>(m.buf));
    return 0L;
  });
  // The space in the name is written as a backslash and its octal code, 040 (32), since spaces
  // part the fields of a line.
  EXPECT_EQ(std::string(text), "rootfs / rootfs rw 0 0\nnone /a\\040b ramfs ro,nosuid 0 0\n");
}

// ---- option pages ----

TEST_F(Mounts, AKernelArgumentCopiesAWholePageAndNothingBeyond) {
  static char copied[PAGE_SIZE];
  // Static, so the last body, which captures nothing, can free the page after the checks.
  static unsigned long where;
  long answer = 1;
  kernel([&] {
    char* from = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    tavro::memset(from, 'k', PAGE_SIZE);
    answer = copy_mount_options(from, &where);
    if (where) tavro::memcpy(copied, reinterpret_cast<void*>(where), PAGE_SIZE);
    free_page(reinterpret_cast<unsigned long>(from));
    return 0L;
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(std::string(copied, PAGE_SIZE), std::string(PAGE_SIZE, 'k'));
  // The machine leaves the page after a one-page block unmapped: a write past the copy's page
  // would have trapped.
  u32 flags = 0;
  EXPECT_FALSE(tm_.machine().vm().flags_of((u32)where + PAGE_SIZE, &flags));
  kernel([] {
    free_page(where);
    return 0L;
  });
}

}  // namespace
