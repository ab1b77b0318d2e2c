// Making and removing names at the kernel level, on ramfs mounted on /t: the sticky rule, a
// removed working directory, append-only and immutable victims, the events directory watchers
// hear, a file system that moves renamed names itself, and the console node of the start-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/names_fixture.h"

#include "asm/errno.h"
#include "linux/capability.h"
#include "linux/dcache.h"
#include "linux/dnotify.h"
#include "linux/err.h"
#include "linux/fs_struct.h"
#include "linux/mount.h"
#include "linux/namei.h"
#include "linux/sched.h"
#include "linux/string.h"
#include "linux/syscalls.h"

namespace {

using namespace tavro;
using names::found;
using names::KernelNames;
using names::missing;

class NameOps : public names::Names {
 protected:
  // Names::SetUp must come first, since it registers the ramfs mounted here; it also takes the
  // baseline before /t exists. Only the mount's answer is checked: had the mkdir failed, the mount
  // would find no directory.
  void SetUp() override {
    Names::SetUp();
    ASSERT_EQ(kernel([] {
                KernelNames k;
                sys_mkdir(k("/t"), 0755);
                return sys_mount(k("none"), k("/t"), k("ramfs"), 0, nullptr);
              }),
              0);
  }
};

// Driver code: the inode of a name, or null.
inode* inode_of(const char* path) {
  nameidata nd;
  if (path_lookup(path, 0, &nd)) return nullptr;
  inode* i = nd.dentry->d_inode;
  // The reference goes before the return, so the inode is good only while its name keeps it in
  // memory. Callers use it at once, on names they have just made.
  path_release(&nd);
  return i;
}

TEST_F(NameOps, InAStickyDirectoryOnlyAnOwnerRemovesAName) {
  // Each start value is one the checks below reject, so a body that did not run cannot pass.
  long stranger = 0, owner = 1, dir_owner = 1, privileged = 1;
  kernel([&] {
    KernelNames k;
    task_struct* t = current;
    // With a umask of 022 the directory would come out 01755, and a refusal could then come from
    // its missing write permission instead of the sticky bit.
    t->fs->umask = 0;
    sys_mkdir(k("/t/s"), 01777);
    // Three parties: the directory belongs to 3, the files to 5, which makes them next, and 7 owns
    // neither.
    inode_of("/t/s")->i_uid = 3;
    t->fsuid = 5;
    for (const char* f : {"/t/s/a", "/t/s/b", "/t/s/c"}) sys_mknod(k(f), S_IFREG | 0644, 0);
    // CAP_FOWNER overrides the sticky rule, so it has to be off for uid 7 to be refused; it is
    // turned on again for the last unlink.
    t->cap_effective &= ~(1u << CAP_FOWNER);
    t->fsuid = 7;
    stranger = sys_unlink(k("/t/s/a"));
    t->fsuid = 5;
    owner = sys_unlink(k("/t/s/a"));
    t->fsuid = 3;
    dir_owner = sys_unlink(k("/t/s/b"));
    t->fsuid = 7;
    t->cap_effective |= 1u << CAP_FOWNER;
    privileged = sys_unlink(k("/t/s/c"));
    return 0L;
  });
  EXPECT_EQ(stranger, -EPERM);
  EXPECT_EQ(owner, 0);
  EXPECT_EQ(dir_owner, 0);
  EXPECT_EQ(privileged, 0);
}

TEST_F(NameOps, NothingIsMadeInARemovedWorkingDirectory) {
  long removed = 1, dir = 0, node = 0, link = 0;
  kernel([&] {
    KernelNames k;
    sys_mkdir(k("/t/gone"), 0755);
    nameidata nd;
    path_lookup("/t/gone", 0, &nd);
    // The working directory takes references of its own, so the dentry outlives both the
    // path_release and the rmdir, and the relative names below start in a directory that is gone.
    set_fs_pwd(current->fs, nd.mnt, nd.dentry);
    path_release(&nd);
    removed = sys_rmdir(k("/t/gone"));
    dir = sys_mkdir(k("x"), 0755);
    node = sys_mknod(k("y"), S_IFIFO | 0644, 0);
    link = sys_symlink(k("/t"), k("z"));
    set_fs_pwd(current->fs, current->fs->rootmnt, current->fs->root);
    return 0L;
  });
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(dir, -ENOENT);
  EXPECT_EQ(node, -ENOENT);
  EXPECT_EQ(link, -ENOENT);
  EXPECT_EQ(find("/t/gone"), missing());
}

TEST_F(NameOps, AppendOnlyAndImmutableNamesStay) {
  long results[6] = {};
  kernel([&] {
    KernelNames k;
    sys_mknod(k("/t/app"), S_IFREG | 0644, 0);
    sys_mknod(k("/t/imm"), S_IFREG | 0644, 0);
    sys_mkdir(k("/t/adir"), 0755);
    sys_mknod(k("/t/adir/f"), S_IFREG | 0644, 0);
    inode_of("/t/app")->i_flags |= INODE_FL_APPEND;
    inode_of("/t/imm")->i_flags |= INODE_FL_IMMUTABLE;
    // The flag is set after f is made. f carries no flag itself: its unlink is refused because of
    // the directory, and works once the directory's flag is cleared.
    inode_of("/t/adir")->i_flags |= INODE_FL_APPEND;
    results[0] = sys_unlink(k("/t/app"));
    results[1] = sys_unlink(k("/t/imm"));
    results[2] = sys_rename(k("/t/imm"), k("/t/moved"));
    results[3] = sys_link(k("/t/imm"), k("/t/second"));
    results[4] = sys_unlink(k("/t/adir/f"));
    inode_of("/t/adir")->i_flags &= ~INODE_FL_APPEND;
    results[5] = sys_unlink(k("/t/adir/f"));
    return 0L;
  });
  EXPECT_EQ(std::vector<long>(results, results + 6), (std::vector<long>{-EPERM, -EPERM, -EPERM, -EPERM, -EPERM, 0}));
  EXPECT_EQ(find("/t/app"), found(S_IFREG | 0644, 1, "ramfs"));
  // The link count of 1 also shows that the refused sys_link added nothing.
  EXPECT_EQ(find("/t/imm"), found(S_IFREG | 0644, 1, "ramfs"));
  EXPECT_EQ(find("/t/moved"), missing());
}

TEST_F(NameOps, WatchersHearOnlyOfSuccessesTheyAskedFor) {
  use_notify_caches();
  int seq[16] = {};
  u32 n = 0;
  kernel([&] {
    KernelNames k;
    sys_mkdir(k("/t/one"), 0755);
    sys_mkdir(k("/t/two"), 0755);
    sys_mkdir(k("/t/quiet"), 0755);
    nameidata one, two;
    path_lookup("/t/one", ND_FOLLOW, &one);
    path_lookup("/t/two", ND_FOLLOW, &two);
    {
      // The block ends both watches before path_release gives up the dentries they were set on.
      vfs::DirWatch w1(one.dentry, one.mnt, DN_CREATE | DN_DELETE | DN_RENAME, 100);
      vfs::DirWatch w2(two.dentry, two.mnt, DN_CREATE, 200);  // asked for creations only
      sys_mknod(k("/t/one/f"), S_IFREG | 0644, 0);       // create
      sys_mkdir(k("/t/one/f"), 0755);                    // exists: nothing
      sys_rename(k("/t/one/f"), k("/t/one/g"));          // rename within
      sys_rename(k("/t/one/missing"), k("/t/one/h"));    // fails: nothing
      // w1 hears of its lost name as 100 + 3 = 103 and w2 of its new one as 200 + 2 = 202; neither
      // gets a rename report, unlike the move within one directory above.
      sys_rename(k("/t/one/g"), k("/t/two/g"));          // delete here, create there
      sys_unlink(k("/t/two/g"));                         // not asked for
      sys_mkdir(k("/t/quiet/d"), 0755);                  // nobody watches
      sys_symlink(k("x"), k("/t/one/l"));                // create
      sys_unlink(k("/t/one/l"));                         // delete
      n = vfs::DirWatch::sequence(seq, 16);
    }
    path_release(&one);
    path_release(&two);
    return 0L;
  });
  // A watch reports bit i as its base + i: create 2, delete 3, rename 4.
  EXPECT_EQ(std::vector<int>(seq, seq + std::min<u32>(n, 16)), (std::vector<int>{102, 104, 103, 202, 102, 103}));
}

TEST_F(NameOps, AFileSystemThatMovesNamesItselfKeepsTheDentryInPlace) {
  // Static, because register_filesystem links this very object into the kernel's list, where it
  // stays after the test body ends.
  static file_system_type odd;
  const char *old_name = nullptr, *answer_name = nullptr;
  long renamed = 1;
  kernel([&] {
    KernelNames k;
    file_system_type* ramfs = get_fs_type("ramfs");
    // With ramfs's own get_sb and kill_sb, the flag is what sets the behaviour apart: the rename
    // leaves moving the dentry to the file system.
    odd = {"oddfs", FSTYPE_ODD_RENAME, ramfs->get_sb, ramfs->kill_sb, nullptr, nullptr, {nullptr, nullptr}};
    put_filesystem(ramfs);
    register_filesystem(&odd);
    sys_mkdir(k("/t/odd"), 0755);
    sys_mount(k("none"), k("/t/odd"), k("oddfs"), 0, nullptr);
    sys_mknod(k("/t/odd/a"), S_IFREG | 0644, 0);
    nameidata nd;
    path_lookup("/t/odd/a", 0, &nd);
    dentry* a = nd.dentry;
    renamed = sys_rename(k("/t/odd/a"), k("/t/odd/b"));
    old_name = reinterpret_cast<const char*>(a->d_name.name);
    answer_name = d_unhashed(a) ? "unhashed" : "hashed";
    path_release(&nd);
    return 0L;
  });
  EXPECT_EQ(renamed, 0);
  EXPECT_STREQ(old_name, "a");
  EXPECT_STREQ(answer_name, "hashed");
  EXPECT_EQ(find("/t/odd/a"), found(S_IFREG | 0644, 1, "oddfs")) << "the dentry is the file system's to move";
  // ramfs keeps its names in the dentry cache alone, so with the dentry unmoved nothing answers to
  // b.
  EXPECT_EQ(find("/t/odd/b"), missing());
  // On ramfs the same rename moves it.
  kernel([] {
    KernelNames k;
    sys_mknod(k("/t/a"), S_IFREG | 0644, 0);
    return sys_rename(k("/t/a"), k("/t/b"));
  });
  EXPECT_EQ(find("/t/a"), missing());
  EXPECT_EQ(find("/t/b"), found(S_IFREG | 0644, 1, "ramfs"));
}

TEST_F(NameOps, TheStartUpsConsoleNodeIsACharacterDeviceFiveOne) {
  long made = 1;
  kernel([&] {
    KernelNames k;
    sys_mkdir(k("/dev"), 0755);
    // The number packs minor and major into a byte each: 0x0501 is major 5, minor 1, which reads
    // back as MKDEV(5, 1).
    made = sys_mknod(k("/dev/console"), S_IFCHR | 0600, 0x0501);
    return 0L;
  });
  EXPECT_EQ(made, 0);
  EXPECT_EQ(find("/dev/console"), found(S_IFCHR | 0600, 1, "rootfs", MKDEV(5, 1)));
}

}  // namespace
