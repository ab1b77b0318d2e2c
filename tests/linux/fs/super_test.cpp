// Super blocks and file-system types: the registry, instances per mount, per type and per
// device, anonymous numbers, remounting, syncing, the last active reference, an instance torn
// down under a held inode, and the module reference of a type across failed mounts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/vfs_fixture.h"

#include "asm/errno.h"
#include "linux/genhd.h"
#include "linux/err.h"
#include "linux/idr.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/sched.h"
#include "os2/mm/om_slab.h"

// The emergency remount test runs this initcall first, because the remount is carried out later on
// a writeback thread.
extern "C" int QVRX_INITCALL_6pdflush_init(void);

namespace {

using namespace tavro;
using vfs::sb_calls;
using vfs::test_bdev_type;
using vfs::test_single_type;
using vfs::test_type;
using vfs::type_calls;

// Boots a machine for each test and registers the three test types in it. Kernel calls go through
// run(), so results come back in captured variables and are checked on the host side afterwards.
class Supers : public vfs::VfsMachine {
 protected:
  void SetUp() override {
    boot();
    // The type records are globals that outlive a single test, while the registry belongs to the
    // machine just booted. A leftover next would make register_filesystem answer -EBUSY, and a
    // leftover owner would tie the type to another test's module.
    for (file_system_type* t : {&test_type, &test_single_type, &test_bdev_type}) {
      t->next = nullptr;
      t->owner = nullptr;
    }
    run([] {
      // The order here is the order of the registry: testfs, testsingle, testbdev. The registry
      // test needs testbdev last, with its next still null.
      for (file_system_type* t : {&test_type, &test_single_type, &test_bdev_type}) register_filesystem(t);
    });
  }
  // A mount of the type with these flags, or its error.
  vfsmount* mount(file_system_type* type, int flags = 0) {
    vfsmount* m = nullptr;
    // An error comes back encoded in the pointer, so callers check IS_ERR before they read the
    // mount or put it.
    run([&] { m = do_kern_mount(type->name, flags, "dev", nullptr); });
    return m;
  }
  void unmount(vfsmount* m) {
    run([m] { mntput(m); });
  }
};

// The steps run in order on one registry and lean on each other. A type can be refused for being
// linked already or because its name is taken, and the steps tell the two apart.
TEST_F(Supers, TheRegistryRefusesNullAndTwiceAndTakesATypeBackAfterItWentAway) {
  struct Step {
    const char* what;
    int answer;
  };
  Step got[7];
  static file_system_type same_name = {"testfs", 0, nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}};
  run([&] {
    got[0] = {"null", register_filesystem(nullptr)};
    got[1] = {"linked (its next is set)", register_filesystem(&test_type)};
    // As the last entry its next is null, so the check for a linked record lets it through and
    // only the comparison of names can refuse it.
    got[2] = {"the last one again, by name", register_filesystem(&test_bdev_type)};
    got[3] = {"another record of a registered name", register_filesystem(&same_name)};
    got[4] = {"unregistered", unregister_filesystem(&test_single_type)};
    got[5] = {"unregistered twice", unregister_filesystem(&test_single_type)};
    // Success here also shows that unregistering cleared next, since a record that still looked
    // linked would get -EBUSY.
    got[6] = {"registered again", register_filesystem(&test_single_type)};
  });
  const int expected[] = {-EINVAL, -EBUSY, -EBUSY, -EBUSY, 0, -EINVAL, 0};
  static_assert(std::size(got) == std::size(expected));
  for (size_t i = 0; i < std::size(got); i++) EXPECT_EQ(got[i].answer, expected[i]) << got[i].what;
}

TEST_F(Supers, TheListKeepsRegistrationOrderAndMarksTypesWithoutADevice) {
  static char page[4096];
  int len = 0;
  run([&] {
    // Taking testfs out and registering it again moves it from before testsingle to the end, which
    // is where the expected text has it.
    unregister_filesystem(&test_type);
    register_filesystem(&test_type);
    len = get_filesystem_list(page);
  });
  // The start-up registered sysfs, rootfs and bdev before the test's types.
  EXPECT_EQ(std::string(page, len), "nodev\tsysfs\nnodev\trootfs\nnodev\tbdev\nnodev\ttestsingle\n\ttestbdev\nnodev\ttestfs\n");
}

TEST_F(Supers, AnUnknownTypeAsksForItsModuleOnce) {
  file_system_type *unknown = nullptr, *known = nullptr;
  int saved = max_threads;
  run([&] {
    // With no room for a helper every request is refused with its line, so each one shows.
    max_threads = 1;
    unknown = get_fs_type("nosuchfs");
    // Looked up under the same limit, so a needless module request for a registered type would
    // leave a line in the log too.
    known = get_fs_type("testfs");
    // The limit is global to the machine, so it goes back before the task ends and anything else
    // has to start a thread.
    max_threads = saved;
  });
  EXPECT_EQ(unknown, nullptr);
  EXPECT_EQ(known, &test_type);
  EXPECT_EQ(count_of("request_module: runaway loop modprobe nosuchfs\n"), 1u);
  EXPECT_EQ(count_of("modprobe testfs"), 0u);
}

// The second mount finds the first one's super block: fill_super runs once, while the active count
// rises to 2, one for each mount.
TEST_F(Supers, OneSharedInstanceForAllMountsOfASingleType) {
  vfsmount* a = mount(&test_single_type);
  vfsmount* b = mount(&test_single_type);
  ASSERT_FALSE(IS_ERR(a));
  ASSERT_FALSE(IS_ERR(b));
  EXPECT_EQ(a->mnt_sb, b->mnt_sb);
  EXPECT_EQ(atomic_read(&a->mnt_sb->s_active), 2);
  EXPECT_EQ(type_calls.fill_super, 1u);
  EXPECT_EQ(sb_calls.remount_fs, 2u) << "each mount remounts, the new and the found";
  EXPECT_EQ(a->mnt_root, a->mnt_sb->s_root);
  // A mount that is not attached anywhere is its own parent.
  EXPECT_EQ(a->mnt_parent, a);
  EXPECT_STREQ(a->mnt_devname, "dev");
}

// If the first mount gets minor n, the failing one takes n+1 and returns it, so the third gets n+1
// again. A leaked number would make it n+2.
TEST_F(Supers, EveryMountOfANodevTypeIsANewNumberAndAFailedOneGivesItsNumberBack) {
  vfsmount* a = mount(&test_type);
  type_calls.fill_error = -EIO;
  vfsmount* failed = mount(&test_type);
  type_calls.fill_error = 0;
  bool none_left_by_failure = false;
  // The first entry's next is the list head again, so no second instance is on the type's list.
  // This has to be read before the third mount adds one.
  run([&] { none_left_by_failure = test_type.fs_supers.next->next == &test_type.fs_supers; });
  vfsmount* b = mount(&test_type);
  ASSERT_FALSE(IS_ERR(a));
  ASSERT_FALSE(IS_ERR(b));
  EXPECT_EQ(PTR_ERR(failed), -EIO);
  EXPECT_TRUE(none_left_by_failure);
  EXPECT_NE(a->mnt_sb, b->mnt_sb);
  EXPECT_EQ(MAJOR(a->mnt_sb->s_dev), 0u);
  EXPECT_EQ(MINOR(b->mnt_sb->s_dev), MINOR(a->mnt_sb->s_dev) + 1) << "the failed mount's number came back";
  // Both good mounts are still alive, so the one kill belongs to the mount whose fill failed.
  EXPECT_EQ(type_calls.kill_sb, 1u);
  EXPECT_EQ(a->mnt_sb->s_magic, vfs::kTestMagic);
  EXPECT_TRUE(a->mnt_sb->s_flags & SB_ACTIVE);
  EXPECT_EQ(a->mnt_sb->s_count, SUPER_BIAS);
}

// Instances of a device type are keyed by the block device, so a second mount shares the first
// one's super block. A read-only request against the writable instance is refused with -EBUSY
// instead of changing it for the other mounts.
TEST_F(Supers, AnInstanceOnADeviceIsFoundAgainUnlessItsReadOnlySettingDiffers) {
  vfsmount* none = mount(&test_bdev_type);
  EXPECT_EQ(PTR_ERR(none), -ENOENT) << "no node for the device yet";
  use_test_device();
  vfsmount* a = mount(&test_bdev_type);
  vfsmount* b = mount(&test_bdev_type);
  vfsmount* ro = mount(&test_bdev_type, MS_RDONLY);
  ASSERT_FALSE(IS_ERR(a));
  ASSERT_FALSE(IS_ERR(b));
  EXPECT_EQ(a->mnt_sb, b->mnt_sb);
  EXPECT_EQ(PTR_ERR(ro), -EBUSY);
  super_block* sb = a->mnt_sb;
  EXPECT_EQ(atomic_read(&sb->s_active), 2) << "the refused mount left the instance as it was";
  ASSERT_NE(sb->s_bdev, nullptr);
  EXPECT_EQ(sb->s_bdev->bd_dev, MKDEV(8, 1));
  EXPECT_EQ(sb->s_bdev->bd_disk, vfs::test_disk.disk);
  // The instance carries the device's own number, not an anonymous one with major 0.
  EXPECT_EQ(sb->s_dev, MKDEV(8, 1));
  EXPECT_STREQ(sb->s_id, "tda");
  EXPECT_EQ(sb->s_blocksize, 4096u) << "the block size of a 1 MiB device";
  EXPECT_EQ(sb->s_root->d_inode->i_mapping->backing_dev_info, sb->s_bdev->bd_inode->i_mapping->backing_dev_info);
  // The first opening stays with the instance; the later ones were closed.
  EXPECT_EQ(sb->s_bdev->bd_openers, 1);
  EXPECT_EQ(sb->s_bdev->bd_holder, &test_bdev_type);
}

// One record is reused for every call, so each number overwrites the one before and none is given
// back. The loop ends after 1048573 successes, which with the three from start-up makes 1048576.
TEST_F(Supers, AnonymousNumbersRunOutAt2To20) {
  int answer = 0;
  u32 taken = 0;
  run([&] {
    static super_block s;
    for (;;) {
      answer = set_anon_super(&s, nullptr);
      if (answer) break;
      taken++;
    }
  });
  EXPECT_EQ(answer, -EMFILE);
  EXPECT_EQ(taken + 3, 1u << 20) << "the first three are the start-up's sysfs, rootfs and bdev";
}

struct Remount {
  const char* label;
  bool writer;
  int force;
  bool device_ro;
  u32 flags;
  int answer;
  bool writer_left;  // the file still writes afterwards
};

class Remounts : public Supers, public ::testing::WithParamInterface<Remount> {};

// Each case mounts the device type writable, sets up a writer or a read-only disk, remounts once
// and compares the flags before and after.
TEST_P(Remounts, FollowTheFilesTheDeviceAndTheMask) {
  const Remount& c = GetParam();
  use_test_device();
  vfsmount* m = mount(&test_bdev_type);
  ASSERT_FALSE(IS_ERR(m));
  super_block* sb = m->mnt_sb;
  file* f = nullptr;
  // Starts at a value no case expects, so a remount that never ran cannot pass for success.
  int answer = 1;
  u32 before = 0, after = 0;
  run([&] {
    if (c.writer) {
      // A file made by hand stands in for a real open: a dentry, a writable mode and a place on
      // the instance's s_files list, where the remount finds its writers.
      f = get_empty_filp();
      f->f_dentry = vfs::add_child(sb->s_root, "w", 2);
      f->f_mode = FILE_MODE_READ | FILE_MODE_WRITE;
      file_move(f, &sb->s_files);
    }
    sb->s_flags |= MS_NOSUID;  // outside the mask: stays
    // Set only after the mount, so the mount itself sees a writable disk and the remount alone
    // meets the read-only one.
    set_disk_ro(vfs::test_disk.disk, c.device_ro);
    before = sb->s_flags;
    answer = do_remount_sb(sb, (int)c.flags, nullptr, c.force);
    after = sb->s_flags;
    set_disk_ro(vfs::test_disk.disk, 0);
  });
  EXPECT_EQ(answer, c.answer);
  // On success the bits inside the mask come from the request and the others from before, so
  // MS_NOSUID survives although no case asks for it. On failure nothing may change.
  if (c.answer == 0)
    EXPECT_EQ(after, (before & ~MS_RMT_MASK) | (c.flags & MS_RMT_MASK));
  else
    EXPECT_EQ(after, before);
  // Without a writer f stays null, so writer_left is not looked at in those cases.
  if (f) EXPECT_EQ((f->f_mode & FILE_MODE_WRITE) != 0, c.writer_left);
}

// The first two cases differ only in force: the same writer blocks the remount with -EBUSY or
// loses its write mode. The device case passes flags 0, which asks for read-write and so gets
// -EACCES.
INSTANTIATE_TEST_SUITE_P(
    Cases, Remounts,
    ::testing::Values(Remount{"ReadOnlyWithAWriterIsBusy", true, 0, false, MS_RDONLY, -EBUSY, true},
                      Remount{"ForcedTakesWritingAway", true, 1, false, MS_RDONLY, 0, false},
                      Remount{"ReadOnlyWithoutWriters", false, 0, false, MS_RDONLY, 0, false},
                      Remount{"ReadWriteOnAReadOnlyDevice", false, 0, true, 0, -EACCES, false},
                      Remount{"OnlyTheMaskChanges", false, 0, false,
                              MS_SYNCHRONOUS | MS_MANDLOCK | MS_NOATIME | MS_NODIRATIME | MS_NODEV | MS_NOEXEC |
                                  MS_DIRSYNC,
                              0, false}),
    [](const auto& info) { return std::string(info.param.label); });

// A refusal from the file system's own remount must leave s_flags alone. A success must keep bits
// the file system adds itself, here MS_NODIRATIME, which the caller did not request.
TEST_F(Supers, TheFileSystemsRemountAnswerAndItsFlagsCount) {
  vfsmount* m = mount(&test_type);
  ASSERT_FALSE(IS_ERR(m));
  super_block* sb = m->mnt_sb;
  int refused = 0, changed = 1;
  u32 after_refusal = 0, after_change = 0;
  run([&] {
    sb_calls.remount_answer = -EINVAL;
    refused = do_remount_sb(sb, (int)MS_NOATIME, nullptr, 0);
    after_refusal = sb->s_flags;
    sb_calls.remount_answer = 0;
    sb_calls.remount_sets = (int)MS_NODIRATIME;
    changed = do_remount_sb(sb, (int)MS_NOATIME, nullptr, 0);
    after_change = sb->s_flags;
  });
  EXPECT_EQ(refused, -EINVAL);
  EXPECT_FALSE(after_refusal & MS_NOATIME);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(sb_calls.remount_flags, (int)MS_NOATIME);
  EXPECT_TRUE(after_change & MS_NOATIME);
  EXPECT_TRUE(after_change & MS_NODIRATIME);
}

TEST_F(Supers, TheLastActiveReferenceKillsTheInstanceOnceAndFreesTheRecord) {
  vfsmount* m = mount(&test_type);
  ASSERT_FALSE(IS_ERR(m));
  super_block* sb = m->mnt_sb;
  // The record is the only block of its size class the teardown frees.
  kmem_cache_s* records = kmem_find_general_cachep(sizeof(super_block) + 96, GFP_KERNEL);
  u32 before = 0, after = 0;
  bool listed = true;
  run([&] {
    // Both counts are taken right around the mntput in the same task, so the difference of one is
    // what this teardown freed.
    before = objects_in_use(records);
    mntput(m);
    after = objects_in_use(records);
    // The record is gone by now, so sb serves only as an address to compare and must not be
    // dereferenced.
    listed = false;
    for (list_head* l = super_blocks.next; l != &super_blocks; l = l->next)
      if (list_entry(l, super_block, s_list) == sb) listed = true;
  });
  EXPECT_EQ(type_calls.kill_sb, 1u);
  EXPECT_EQ(type_calls.last_killed, sb);
  EXPECT_EQ(sb_calls.put_super, 1u);
  EXPECT_FALSE(listed);
  EXPECT_EQ(after, before - 1);
}

// The inode still points at its super block after the unmount, so the teardown has to leave the
// record usable for the inode's last iput.
TEST_F(Supers, AnInodeHeldAcrossTeardownKeepsTheRecordAndItsNumber) {
  vfsmount* m = mount(&test_type);
  ASSERT_FALSE(IS_ERR(m));
  super_block* sb = m->mnt_sb;
  tavro::dev_t dev = sb->s_dev;
  inode* held = nullptr;
  run([&] {
    held = iget_locked(sb, 5);
    // iget_locked returns a new inode locked, and anyone who waits for it would sleep until this
    // unlock. The reference itself is kept across the mntput.
    unlock_new_inode(held);
    mntput(m);
  });
  EXPECT_EQ(count_of("VFS: Busy inodes after unmount. Self-destruct in 5 seconds.  Have a nice day...\n"), 1u);
  EXPECT_EQ(sb->s_op, &vfs::test_sops) << "the record is intact";
  EXPECT_EQ(sb->s_count, 1);
  u32 written_before = sb_calls.write_inode, cleared_before = sb_calls.clear_inode;
  run([&] {
    // Dirtying the inode gives the last iput something to write, which sends it through the
    // operations of the kept super block.
    mark_inode_dirty_sync(held);
    iput(held);
  });
  EXPECT_EQ(sb_calls.write_inode, written_before + 1) << "its last iput wrote it through the kept record";
  EXPECT_EQ(sb_calls.clear_inode, cleared_before + 1);
  // This mount comes after the last iput, so a different address and number mean that neither was
  // handed out again even then.
  vfsmount* next = mount(&test_type);
  ASSERT_FALSE(IS_ERR(next));
  EXPECT_NE(next->mnt_sb, sb);
  EXPECT_NE(next->mnt_sb->s_dev, dev);
  EXPECT_EQ(count_of("VFS: Busy inodes"), 1u);
}

// Two mounts fail at different depths, one while filling the super block and one while allocating
// the mount record. After each the module count must be back at its starting 1.
TEST_F(Supers, ATypeOfALiveModuleKeepsItsCountAcrossFailedMounts) {
  static module owner;
  memset(&owner, 0, sizeof owner);
  atomic_set(&owner.ref[0], 1);
  test_type.owner = &owner;
  u32 after_fill = 0, after_alloc = 0, while_mounted = 0, after_unmount = 0;
  long fill_answer = 0, alloc_answer = 0;
  run([&] {
    type_calls.fill_error = -EIO;
    fill_answer = PTR_ERR(do_kern_mount("testfs", 0, "x", nullptr));
    type_calls.fill_error = 0;
    after_fill = module_refcount(&owner);
    // Makes the next allocation from the mount record cache fail. It is switched off again before
    // the third mount, which has to succeed.
    qv_slab_fail_cache = cache_named("mnt_cache");
    qv_slab_fail_after = 0;
    alloc_answer = PTR_ERR(do_kern_mount("testfs", 0, "x", nullptr));
    qv_slab_fail_cache = nullptr;
    after_alloc = module_refcount(&owner);
    vfsmount* m = do_kern_mount("testfs", 0, "x", nullptr);
    while_mounted = module_refcount(&owner);
    mntput(m);
    after_unmount = module_refcount(&owner);
  });
  // Cleared only after the last mntput, which still needs the owner to drop the module reference.
  test_type.owner = nullptr;
  EXPECT_EQ(fill_answer, -EIO);
  EXPECT_EQ(after_fill, 1u);
  EXPECT_EQ(alloc_answer, -ENOMEM);
  EXPECT_EQ(after_alloc, 1u);
  EXPECT_EQ(while_mounted, 2u) << "the instance holds the type";
  EXPECT_EQ(after_unmount, 1u);
}

// Of the two instances only the writable one is synced, so the count is 1 after a waiting pass.
// The pass without wait adds nothing until s_dirt is set by hand.
TEST_F(Supers, SyncingPassesReadOnlyInstancesBy) {
  vfsmount* rw = mount(&test_type);
  vfsmount* ro = mount(&test_type, MS_RDONLY);
  ASSERT_FALSE(IS_ERR(rw));
  ASSERT_FALSE(IS_ERR(ro));
  run([] { sync_filesystems(1); });
  EXPECT_EQ(sb_calls.sync_fs, 1u);
  EXPECT_EQ(sb_calls.sync_wait, 1);
  run([] { sync_filesystems(0); });
  EXPECT_EQ(sb_calls.sync_fs, 1u) << "without wait only a dirty instance is synced";
  rw->mnt_sb->s_dirt = 1;
  run([] { sync_filesystems(0); });
  EXPECT_EQ(sb_calls.sync_fs, 2u);
}

TEST_F(Supers, AnEmergencyRemountMakesDeviceInstancesReadOnlyOnAWritebackThread) {
  ASSERT_EQ(initcall(QVRX_INITCALL_6pdflush_init), 0);
  use_test_device();
  vfsmount* m = mount(&test_bdev_type);
  ASSERT_FALSE(IS_ERR(m));
  // This only starts the work, so the flags are read after the completion line has been printed.
  run([] { emergency_remount(); });
  ASSERT_TRUE(wait_until([&] { return printed("Emergency Remount complete\n"); }, 20000));
  EXPECT_TRUE(m->mnt_sb->s_flags & MS_RDONLY);
}

// Twenty instances are kept alive together so that the check covers many different addresses.
TEST_F(Supers, NoLockedWordOfARealSuperBlockStraddlesALine) {
  std::vector<vfsmount*> made;
  for (int i = 0; i < 20; i++) made.push_back(mount(&test_type));
  for (vfsmount* m : made) {
    ASSERT_FALSE(IS_ERR(m));
    super_block* s = m->mnt_sb;
    EXPECT_EQ(reinterpret_cast<u32>(s) % 64, QV_SUPER_PLACEMENT);
    // A four-byte word fits a 64-byte line up to offset 60, as 60 + 4 = 64; from 61 on it would
    // cross into the next line.
    EXPECT_LE(reinterpret_cast<u32>(&s->s_umount) % 64, 60u);
  }
}

}  // namespace

// ---- freezing ----

struct Freeze {
  // Also the name of the generated test, so it has to be a plain identifier.
  const char* label;
  bool mounted;
  int flags;       // of the mount
  bool want_sb;    // freeze_bdev answers the instance
  s32 frozen;      // s_frozen while frozen
  u32 sync_fs;     // sync_fs calls the freeze made
};

// gtest finds this through the argument's type and shows the label in place of the raw bytes of
// the struct.
void PrintTo(const Freeze& c, std::ostream* os) { *os << c.label; }

class Freezes : public Supers, public ::testing::WithParamInterface<Freeze> {};

TEST_P(Freezes, BlockAWritableInstanceAndOnlySyncTheRest) {
  const Freeze& c = GetParam();
  use_test_device();
  vfsmount* m = nullptr;
  if (c.mounted) {
    m = mount(&test_bdev_type, c.flags);
    ASSERT_FALSE(IS_ERR(m));
  }
  super_block* got = nullptr;
  // Neither value can be mistaken for a real state, as the cases expect 0 or 2 while frozen and 0
  // after the thaw.
  s32 frozen = -1, thawed = -1;
  u32 syncs = 0;
  run([&] {
    block_device* bdev = bdget(MKDEV(8, 1));
    u32 before = vfs::sb_calls.sync_fs;
    got = freeze_bdev(bdev);
    syncs = vfs::sb_calls.sync_fs - before;
    if (got) frozen = got->s_frozen;
    // Called even when got is null, because a freeze of an unmounted device still holds the device
    // until it is thawed.
    thaw_bdev(bdev, got);
    if (got) thawed = got->s_frozen;
    bdput(bdev);
  });
  EXPECT_EQ(got != nullptr, c.want_sb);
  if (got) {
    EXPECT_EQ(got, m->mnt_sb);
    EXPECT_EQ(frozen, c.frozen);
    EXPECT_EQ(thawed, 0);
  }
  EXPECT_EQ(syncs, c.sync_fs);
  if (m) unmount(m);
}

// Only the writable instance reaches state 2 and gets a sync_fs call. The read-only one is
// returned but stays at 0, and an unmounted device has no instance to return.
INSTANTIATE_TEST_SUITE_P(Cases, Freezes,
                         ::testing::Values(Freeze{"Unmounted", false, 0, false, 0, 0},
                                           Freeze{"ReadOnly", true, MS_RDONLY, true, 0, 0},
                                           Freeze{"Writable", true, 0, true, 2, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Supers, ASecondFreezeWaitsForTheThawAndAThawOfNothingReleasesTheDevice) {
  use_test_device();
  // Static, so that the lambdas on both tasks reach the same device and flag without captures.
  static block_device* bdev;
  static volatile bool second_done;
  second_done = false;
  run([] {
    bdev = bdget(MKDEV(8, 1));
    freeze_bdev(bdev);
  });
  // The new task gets only a pointer to this function, so it must outlive the task.
  static const std::function<void()> second = [] {
    super_block* sb = freeze_bdev(bdev);
    second_done = true;
    thaw_bdev(bdev, sb);
  };
  task_struct* t = start(&second, "freezer");
  ASSERT_NE(t, nullptr);
  // The sleeping state shows that the task has reached its wait, so the flag checked next is false
  // because it is blocked and not because it has yet to run.
  ASSERT_TRUE(wait_until([t] { return t->state == TASK_UNINTERRUPTIBLE; }, 20000));
  EXPECT_FALSE(second_done) << "the device stays frozen";
  // Nothing is mounted, so the first freeze had no super block to hand back and the thaw gets
  // null. It must still let the second freeze in.
  run([] { thaw_bdev(bdev, nullptr); });
  ASSERT_TRUE(wait_until([t] { return finished(t); }, 20000));
  EXPECT_TRUE(second_done);
  run([] { bdput(bdev); });
}
