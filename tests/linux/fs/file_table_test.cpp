// Open files: the limit and its messages, the last release in its order, descriptors turned
// into references (also the light way, and not for the table door callers share), the
// read-only test of an instance, and caller-owned files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/vfs_fixture.h"

#include "asm/errno.h"
#include "linux/capability.h"
#include "linux/file.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/sched.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;
using vfs::name_of;

// Builds a small file system instance by hand and follows open files through it. SetUp resets the
// globals, boots, and makes the root directory and its mount in a task; open_file then gives a
// case a file that holds references on its dentry, mount and module. The operations in g_fops note
// what they see in g_seen, so a case can tell the state during release from the state after it.
// Bodies run as kernel tasks, and their results are judged from outside afterwards.
super_block g_sb;
dentry* g_root;
vfsmount* g_mnt;

// What the test file's operations saw, in order.
struct Seen {
  u32 opens, releases;
  s32 writecount_at_release;  // the inode's count while release runs
  bool listed_at_release;     // still on its super block's list then
  bool dentry_at_release;
  file* released;
};
Seen g_seen;

int test_open(inode*, file*) {
  g_seen.opens++;
  return 0;
}

// Takes its notes while the inode and the file can still be read; the file pointer it keeps is
// only compared later, not followed.
int test_release(inode* i, file* f) {
  g_seen.releases++;
  g_seen.writecount_at_release = atomic_read(&i->i_writecount);
  g_seen.listed_at_release = !list_empty(&f->f_list);
  g_seen.dentry_at_release = f->f_dentry != nullptr;
  g_seen.released = f;
  return 0;
}

module g_owner;
file_operations g_fops;

// A file open on a new regular file of the instance, through its mount, on its list.
file* open_file(u16 mode, u32 nlink = 1) {
  file* f = get_empty_filp();
  if (!f) return nullptr;
  qstr q = name_of("f");
  dentry* d = d_alloc(g_root, &q);
  inode* i = new_inode(&g_sb);
  i->i_mode = S_IFREG | 0644;
  // A count of 0 makes an open file that is already deleted, as the read-only case needs.
  i->i_nlink = nlink;
  i->i_fop = &g_fops;
  d_instantiate(d, i);
  d_rehash(d);
  f->f_dentry = d;
  f->f_vfsmnt = mntget(g_mnt);
  f->f_op = &g_fops;
  f->f_mode = mode;
  // The last fput of a file with write mode takes this count back, so it is raised here to end at
  // 0.
  if (mode & FILE_MODE_WRITE) atomic_inc(&i->i_writecount);
  try_module_get(g_fops.owner);
  file_move(f, &g_sb.s_files);
  return f;
}

class Files : public vfs::VfsMachine {
 protected:
  void SetUp() override {
    memset(&g_sb, 0, sizeof g_sb);
    // A zeroed list head is not an empty list, since its pointers must lead to itself, so this has
    // to follow the memset.
    INIT_LIST_HEAD(&g_sb.s_files);
    INIT_LIST_HEAD(&g_sb.s_dirty);
    INIT_LIST_HEAD(&g_sb.s_io);
    g_sb.s_flags = SB_ACTIVE;
    g_seen = {};
    memset(&g_owner, 0, sizeof g_owner);
    atomic_set(&g_owner.ref[0], 1);
    // Replaces the whole struct, so release and owner must be set after it.
    g_fops = fops_with_open(test_open);
    g_fops.release = test_release;
    g_fops.owner = &g_owner;
    boot();
    run([] {
      inode* i = new_inode(&g_sb);
      i->i_mode = S_IFDIR | 0755;
      g_root = d_alloc_root(i);
      g_mnt = alloc_vfsmnt("test");
      g_mnt->mnt_root = dget(g_root);
      g_mnt->mnt_mountpoint = g_root;
      g_mnt->mnt_parent = g_mnt;
    });
  }
  // Counts matches that do not overlap in the whole log. The text must not be empty, because the
  // search advances by its length.
  size_t count_of(const std::string& text) {
    std::string all = printk_text();
    size_t n = 0;
    for (size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size()) n++;
    return n;
  }
};

TEST_F(Files, TheLimitIsATenthOfMemoryInKilobytesAndNeverBelow8192) {
  // With pages of 4 KB, 40960 pages are 163840 KB and a tenth is 16384; 20480 pages give exactly
  // the floor of 8192. The last row comes to 17179869180 KB, which does not fit in 32 bits, so a
  // 32-bit product would give a wrong limit.
  const std::pair<unsigned long, s32> cases[] = {{4096, 8192}, {1, 8192}, {20480, 8192}, {40960, 16384},
                                                 {0xFFFFFFFF, 1717986918}};
  for (auto [pages, limit] : cases) {
    s32 got = 0;
    run([&] {
      files_init(pages);
      got = files_stat.max_files;
    });
    EXPECT_EQ(got, limit) << pages;
  }
}

TEST_F(Files, AtTheLimitOnlyTheAdministratorGetsAFileAndTheLimitIsReportedOncePerHigherLimit) {
  struct Got {
    file* f;
    size_t limit_lines, failed_lines;
  };
  Got got[6]{};
  size_t attempts = 0;
  u32 privileged_flag = 0;
  auto attempt = [&](bool admin) {
    current->cap_effective = admin ? 1u << CAP_SYS_ADMIN : 0;
    // Cleared before each attempt, so that finding it set afterwards shows that this very attempt
    // used the privilege.
    current->flags &= ~PF_SUPERPRIV;
    file* f = get_empty_filp();
    if (admin) privileged_flag = current->flags & PF_SUPERPRIV;
    if (attempts < 6) got[attempts] = {f, 0, 0};
    attempts++;
  };
  std::vector<std::pair<size_t, size_t>> lines;
  auto note = [&] {
    lines.push_back({count_of("<6>VFS: file-max limit "), count_of("<4>VFS: filp allocation failed\n")});
  };
  s32 limit = 0;
  run([&] {
    // The cache makes its first objects; they count as files from then on.
    put_filp(get_empty_filp());
    limit = files_stat.nr_files;
    // Making the limit equal to the current count means it is reached without opening thousands of
    // files.
    files_stat.max_files = limit;
    attempt(false);
  });
  note();
  run([&] { attempt(false); });
  note();
  run([&] { attempt(true); });
  note();
  run([&] {
    // Raised, still reached (as if ten more files had been made): reported again.
    files_stat.nr_files += 10;
    // The limit equals the raised count, so there is still no room, yet it is higher than the one
    // last reported.
    files_stat.max_files = files_stat.nr_files;
    attempt(false);
  });
  note();
  run([&] {
    // Lowered below the last report: each refusal says so.
    files_stat.max_files = files_stat.nr_files - 1;
    attempt(false);
    attempt(false);
    files_stat.nr_files -= 10;
  });
  note();
  ASSERT_EQ(attempts, 6u);
  EXPECT_EQ(got[0].f, nullptr);
  EXPECT_EQ(got[1].f, nullptr);
  EXPECT_NE(got[2].f, nullptr);
  EXPECT_TRUE(privileged_flag);
  EXPECT_EQ(got[3].f, nullptr);
  EXPECT_EQ(got[4].f, nullptr);
  EXPECT_EQ(got[5].f, nullptr);
  // Running totals, row by row: the first refusal reports the limit; a second one and the
  // administrator's success add nothing; the raised limit is reported; the two refusals under the
  // lowered limit add a failure line each.
  const std::vector<std::pair<size_t, size_t>> expected = {{1, 0}, {1, 0}, {1, 0}, {2, 0}, {2, 2}};
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(printed("<6>VFS: file-max limit " + std::to_string(limit) + " reached\n")) << printk_text();
}

TEST_F(Files, TheLastReferenceOfAWriterReleasesEverythingInOrder) {
  struct Snap {
    s32 writecount, dentry_count, mnt_count;
    u32 module_refs;
    bool listed;
  } before{}, middle{}, after{};
  auto snap = [](file* f, dentry* d) {
    return Snap{atomic_read(&d->d_inode->i_writecount), atomic_read(&d->d_count),
                atomic_read(&g_mnt->mnt_count), module_refcount(&g_owner), !list_empty(&f->f_list)};
  };
  file* opened = nullptr;
  run([&] {
    file* f = open_file(FILE_MODE_READ | FILE_MODE_WRITE);
    opened = f;
    dentry* d = f->f_dentry;
    dget(d);  // to look at it afterwards
    get_file(f);
    before = snap(f, d);
    fput(f);
    middle = snap(f, d);
    fput(f);
    // f must not be touched after the last fput, so these values come from the dentry kept by
    // dget, the mount, the module and the head of the super block's list.
    after.writecount = atomic_read(&d->d_inode->i_writecount);
    after.dentry_count = atomic_read(&d->d_count);
    after.mnt_count = atomic_read(&g_mnt->mnt_count);
    after.module_refs = module_refcount(&g_owner);
    after.listed = !list_empty(&g_sb.s_files);
  });
  EXPECT_EQ(middle.writecount, before.writecount);
  EXPECT_EQ(middle.module_refs, before.module_refs);
  EXPECT_EQ(g_seen.releases, 1u);
  EXPECT_EQ(g_seen.released, opened);
  EXPECT_EQ(g_seen.writecount_at_release, 1) << "release comes before the write count goes";
  EXPECT_TRUE(g_seen.listed_at_release);
  EXPECT_TRUE(g_seen.dentry_at_release);
  EXPECT_EQ(after.writecount, 0);
  EXPECT_EQ(after.module_refs, before.module_refs - 1);
  EXPECT_FALSE(after.listed);
  EXPECT_EQ(after.dentry_count, before.dentry_count - 1);
  EXPECT_EQ(after.mnt_count, before.mnt_count - 1);
}

TEST_F(Files, ADescriptorBeyondTheTableGivesNoFile) {
  file *got0 = nullptr, *minus1 = nullptr, *past = nullptr, *empty = nullptr;
  s32 count = 0;
  run([&] {
    file* f = open_file(FILE_MODE_READ);
    files_struct* files = current->files;
    spin_lock(&files->file_lock);
    // The table takes over the reference from open_file, so together with the one fget takes the
    // count is 2.
    files->fd[0] = f;
    spin_unlock(&files->file_lock);
    got0 = fget(0);
    count = atomic_read(&f->f_count);
    // As a signed number this is -1, which would pass a signed comparison with max_fds; the check
    // has to be unsigned.
    minus1 = fget(0xFFFFFFFF);
    past = fget((unsigned int)files->max_fds);
    empty = fget(1);
    spin_lock(&files->file_lock);
    files->fd[0] = nullptr;
    spin_unlock(&files->file_lock);
  });
  EXPECT_NE(got0, nullptr);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(minus1, nullptr);
  EXPECT_EQ(past, nullptr);
  EXPECT_EQ(empty, nullptr);
}

TEST_F(Files, AnInstanceMayGoReadOnlyUnlessAFileWritesOrADeletedFileIsOpen) {
  struct Case {
    u16 mode;
    u32 nlink;
    int may;
  };
  const Case cases[] = {{FILE_MODE_READ, 1, 1}, {FILE_MODE_WRITE, 1, 0}, {FILE_MODE_READ, 0, 0}};
  for (const Case& c : cases) {
    int may = -1;
    run([&] {
      file* f = open_file(c.mode, c.nlink);
      may = fs_may_remount_ro(&g_sb);
      // Takes the file off the instance's list, or the next round would be judged by this file as
      // well.
      file_kill(f);
    });
    EXPECT_EQ(may, c.may) << c.mode << " " << c.nlink;
  }
}

TEST_F(Files, APrivateFileTakesItsModeFromTheFlagsAndIsOpened) {
  // The modes follow (flags + 1) & 3: 0 gives 1 (read), 1 gives 2 (write), 2 gives 3 (both) and 3
  // gives 0. Octal 0101 is 65, and 66 & 3 is 2, so the higher bits do not matter.
  const std::pair<int, u16> cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0101, 2}};
  for (auto [flags, mode] : cases) {
    // The test owns the storage, so the fields can be read after the close. Being static, it
    // enters each round with the last round's contents, which the open has to replace.
    static file f;
    int answer = 1;
    u32 opens_before = g_seen.opens;
    run([&] {
      qstr q = name_of("p");
      dentry* d = d_alloc(g_root, &q);
      inode* i = new_inode(&g_sb);
      // Only the inode is given the operations, so the open counted below shows that
      // open_private_file takes them from there.
      i->i_fop = &g_fops;
      d_instantiate(d, i);
      answer = open_private_file(&f, d, flags);
      close_private_file(&f);
    });
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(f.f_mode, mode) << flags;
    EXPECT_EQ(f.f_flags, (u32)flags);
    EXPECT_EQ(atomic_read(&f.f_count), 1);
    EXPECT_EQ(g_seen.opens, opens_before + 1);
    EXPECT_TRUE(list_empty(&f.f_list));
  }
}

// Process 1 holds a file the light way while a task that shares its table (as every uncaptured
// door caller does) closes the descriptor: the file lives on until process 1 lets it go.
struct Shared {
  file* f;
  volatile u32 got, closed, done;
  int fput_needed;
  s32 count_after_close;
  u32 releases_after_close;
  completion go;
};
Shared g_shared;

void close_from_sharer(void*) {
  files_struct* files = current->files;
  spin_lock(&files->file_lock);
  file* f = files->fd[3];
  files->fd[3] = nullptr;
  spin_unlock(&files->file_lock);
  // Drops the table's reference. If the reader had none of its own, this would be the last one and
  // the file would be released while still in use.
  fput(f);
  g_shared.count_after_close = atomic_read(&g_shared.f->f_count);
  g_shared.releases_after_close = g_seen.releases;
  g_shared.closed = 1;
  // Comes last, so that the numbers above are taken before process 1 lets go of the file.
  complete(&g_shared.go);
}

void pid1_light_read(void*) {
  files_struct* files = current->files;
  file* f = open_file(FILE_MODE_READ);
  g_shared.f = f;
  spin_lock(&files->file_lock);
  files->fd[3] = f;
  spin_unlock(&files->file_lock);
  // The sharer is not spawned yet, so a reference is taken here only if the table already counts
  // as shared.
  file* got = fget_light(3, &g_shared.fput_needed);
  g_shared.got = got == f;
  // CLONE_FILES makes the new task use this very table; with a copy, its close would leave slot 3
  // here untouched.
  linux_tasks::spawn(close_from_sharer, nullptr, "sharer", nullptr, linux_tasks::kSpawnFlags | CLONE_FILES);
  wait_for_completion(&g_shared.go);
  // Gives back the last reference, so the single release expected by the test runs here.
  fput_light(got, g_shared.fput_needed);
  g_shared.done = 1;
}

TEST_F(Files, ALightLookUpInTheTableDoorCallersShareStillTakesAReference) {
  g_shared = {};
  init_completion(&g_shared.go);
  ASSERT_EQ(qv_init_task, init_process());
  linux_tasks::run_as_pid1(tm_, pid1_light_read, nullptr);
  ASSERT_TRUE(wait_until([] { return g_shared.done != 0; }));
  EXPECT_TRUE(g_shared.got);
  EXPECT_EQ(g_shared.fput_needed, 1);
  EXPECT_EQ(g_shared.count_after_close, 1);
  EXPECT_EQ(g_shared.releases_after_close, 0u);
  EXPECT_EQ(g_seen.releases, 1u);
}

TEST_F(Files, ALightLookUpInATableOfItsOwnTakesNoReference) {
  file *f = nullptr, *got = nullptr;
  int fput_needed = -1;
  s32 count = 0;
  run([&] {
    f = open_file(FILE_MODE_READ);
    files_struct* files = current->files;
    spin_lock(&files->file_lock);
    files->fd[2] = f;
    spin_unlock(&files->file_lock);
    // An fput_needed of 0 tells the caller that there is nothing to put; the count stays at the 1
    // from open_file.
    got = fget_light(2, &fput_needed);
    count = atomic_read(&f->f_count);
    files->fd[2] = nullptr;
  });
  EXPECT_EQ(got, f);
  EXPECT_EQ(fput_needed, 0);
  EXPECT_EQ(count, 1);
}

}  // namespace
