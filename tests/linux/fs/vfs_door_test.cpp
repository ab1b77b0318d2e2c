// The system calls of the VFS core as OS/2 programs make them through the door: getcwd from
// process 1's working directory, sysfs over the registered types, ustat of a mounted instance.
// Every pointer a call writes through or reads from is also tried the way a hostile program
// passes it: -EFAULT, nothing written, no host fault; and nothing reaches the drive.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/vfs_fixture.h"
#include "tests/dev32/syscall_numbers.h"

#include "asm/errno.h"
#include "linux/err.h"
#include "linux/fs_struct.h"
#include "linux/mount.h"
#include "linux/sched.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;
using door::BadPointers;
using door::Door;

// The calls take 32-bit arguments, so the cast drops the upper half of a host address; the result
// is right only for memory below 4 GiB.
u32 addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// The fixture compares the drive before and after each test. SetUp boots first and then takes the
// snapshot, so what the boot writes is not counted as a change. A test that uses refused must
// first call bad_.map_into in the same program.
class VfsDoor : public vfs::VfsMachine {
 protected:
  VfsDoor() : bad_(tm_.machine()) {}
  void SetUp() override {
    boot();
    drive_before_ = drive_state();
    // register_filesystem refuses a type whose next link is set, so the links are cleared before a
    // test registers any of them.
    for (file_system_type* t : {&vfs::test_type, &vfs::test_single_type, &vfs::test_bdev_type}) t->next = nullptr;
  }
  void TearDown() override { EXPECT_EQ(drive_state(), drive_before_) << "the calls changed the drive"; }

  // Each bad pointer for a record of len bytes in place of the pointer argument: every call
  // answers -EFAULT. From the program, after map_into.
  std::vector<std::string> refused(u32 len, const std::function<long(u32)>& call, bool written = true) {
    return bad_.refused(len, call, written);
  }

  BadPointers bad_;
  std::string drive_before_;
};

// The directory is two levels below the root, so the expected answer is "/a/bb": five characters
// and the terminating zero, 6 in all.
TEST_F(VfsDoor, GetcwdGivesProcessOnesWorkingDirectoryWithinItsSize) {
  vfsmount* mnt = nullptr;
  dentry* pwd = nullptr;
  run([&] {
    register_filesystem(&vfs::test_type);
    mnt = kern_mount(&vfs::test_type);
    dentry* a = vfs::add_child(mnt->mnt_root, "a", 2, S_IFDIR | 0755);
    pwd = vfs::add_child(a, "bb", 3, S_IFDIR | 0755);
    fs_struct* fs = qv_init_task->fs;
    write_lock(&fs->lock);
    // getcwd climbs from pwd until it meets root on rootmnt, so all four fields must name the same
    // mount for the path to begin at this tree's root. The dget and mntget references belong to
    // the fs_struct from here on.
    fs->root = dget(mnt->mnt_root);
    fs->rootmnt = mntget(mnt);
    fs->pwd = dget(pwd);
    fs->pwdmnt = mntget(mnt);
    write_unlock(&fs->lock);
  });
  ASSERT_FALSE(IS_ERR(mnt));
  long whole = 0, exact = 0, short_by_one = 0;
  std::string path;
  std::vector<std::string> wrong;
  run_program([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    char* buf = static_cast<char*>(ctx.alloc(4096));
    std::memset(buf, 'x', 4096);
    whole = d.call(nr::sys_getcwd, {addr(buf), 4096});
    path.assign(buf);
    // Six bytes just hold "/a/bb" with its zero; with five the zero has no room and the call
    // answers -ERANGE.
    exact = d.call(nr::sys_getcwd, {addr(buf), 6});
    short_by_one = d.call(nr::sys_getcwd, {addr(buf), 5});
    // The size stays 4096, so the pointer is the sole reason to refuse; 6 is the number of bytes
    // the call would write there.
    wrong = refused(6, [&](u32 p) { return d.call(nr::sys_getcwd, {p, 4096}); });
    return 0;
  });
  EXPECT_EQ(whole, 6) << "the length counts the terminating zero";
  EXPECT_EQ(path, "/a/bb");
  EXPECT_EQ(exact, 6);
  EXPECT_EQ(short_by_one, -ERANGE);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);

  // Dropping the dentry takes it out of the hash, as removing the directory would. The references
  // held by the fs_struct keep it alive, and getcwd answers -ENOENT for an unhashed working
  // directory.
  run([&] { d_drop(pwd); });
  long removed = 0;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    char* buf = static_cast<char*>(ctx.alloc(64));
    removed = d.call(nr::sys_getcwd, {addr(buf), 64});
    return 0;
  });
  EXPECT_EQ(removed, -ENOENT);
}

TEST_F(VfsDoor, GetcwdAtStartIsTheRootOfRootfs) {
  long answer = 0;
  std::string path;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    char* buf = static_cast<char*>(ctx.alloc(64));
    answer = d.call(nr::sys_getcwd, {addr(buf), 64});
    path.assign(buf);
    return 0;
  });
  // The length is 2: the slash and the terminating zero.
  EXPECT_EQ(answer, 2);
  EXPECT_EQ(path, "/");
}

TEST_F(VfsDoor, SysfsCountsAndNamesTheTypesInOrder) {
  run([] {
    for (file_system_type* t : {&vfs::test_type, &vfs::test_single_type, &vfs::test_bdev_type})
      register_filesystem(t);
  });
  long count = 0, at_count = 0, other = 0, by_name = 0;
  std::vector<long> named;
  std::vector<std::string> names, wrong, wrong_name;
  run_program([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    // Option 3 counts the types, option 2 writes the name at an index, and option 1 finds the
    // index of a name.
    count = d.call(nr::sys_sysfs, {3, 0, 0});
    char* buf = static_cast<char*>(ctx.alloc(64));
    for (u32 i = 0; i < 6; i++) {
      // Refilled with 'x' each round, so a terminating zero left by a longer name cannot end the
      // next one.
      std::memset(buf, 'x', 64);
      named.push_back(d.call(nr::sys_sysfs, {2, i, addr(buf)}));
      names.push_back(buf);
    }
    // With six types the last index is 5, so 6 is the first one past the end.
    at_count = d.call(nr::sys_sysfs, {2, 6, addr(buf)});
    other = d.call(nr::sys_sysfs, {9, 0, 0});
    std::strcpy(buf, "testfs");
    by_name = d.call(nr::sys_sysfs, {1, addr(buf), 0});
    wrong = refused(7, [&](u32 p) { return d.call(nr::sys_sysfs, {2, 0, p}); });
    // Here the pointer is read from and not written through, hence the false.
    wrong_name = refused(1, [&](u32 p) { return d.call(nr::sys_sysfs, {1, p, 0}); }, false);
    return 0;
  });
  // sysfs, rootfs and bdev, registered by the start-up, come first.
  EXPECT_EQ(count, 6);
  EXPECT_EQ(named, (std::vector<long>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(names, (std::vector<std::string>{"sysfs", "rootfs", "bdev", "testfs", "testsingle", "testbdev"}));
  EXPECT_EQ(at_count, -EINVAL);
  EXPECT_EQ(other, -EINVAL);
  // Indexes start at 0 and three types come before "testfs", so its index is 3.
  EXPECT_EQ(by_name, 3);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  EXPECT_TRUE(wrong_name.empty()) << ::testing::PrintToString(wrong_name);
}

TEST_F(VfsDoor, UstatReportsAMountedInstanceByItsNumber) {
  vfsmount *mnt = nullptr, *on_device = nullptr;
  // Must come before the mount, because "testbdev" opens the disk's node by path.
  use_test_device();
  run([&] {
    register_filesystem(&vfs::test_type);
    register_filesystem(&vfs::test_bdev_type);
    mnt = kern_mount(&vfs::test_type);
    on_device = kern_mount(&vfs::test_bdev_type);
  });
  ASSERT_FALSE(IS_ERR(mnt));
  ASSERT_FALSE(IS_ERR(on_device));
  u32 dev = MINOR(mnt->mnt_sb->s_dev);  // major 0: the user's encoding is the minor
  // Under 256 the minor sits whole in the low eight bits; higher minor bits would move above the
  // major and dev would name another device.
  ASSERT_LT(dev, 256u);
  long answer = 1, unknown = 0, device = 1;
  ustat got{};
  std::vector<std::string> wrong;
  run_program([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    auto* rec = static_cast<ustat*>(ctx.alloc(sizeof(ustat)));
    // The 0x55 fill makes the zeros expected in f_fname and f_fpack prove that the call wrote
    // them.
    std::memset(rec, 0x55, sizeof *rec);
    answer = d.call(nr::sys_ustat, {dev, addr(rec)});
    got = *rec;
    // 0x0811 is major 8, minor 17, where nothing is mounted.
    unknown = d.call(nr::sys_ustat, {0x0811, addr(rec)});
    device = d.call(nr::sys_ustat, {0x0801, addr(rec)});  // 8:1, major in bits 8-19
    wrong = refused(sizeof(ustat), [&](u32 p) { return d.call(nr::sys_ustat, {dev, p}); });
    return 0;
  });
  EXPECT_EQ(answer, 0);
  // The 100 blocks and 50 inodes are the figures the test types' statfs fills in.
  EXPECT_EQ(got.f_tfree, 100);
  EXPECT_EQ(got.f_tinode, 50u);
  EXPECT_EQ(std::string(got.f_fname, 6), std::string(6, '\0'));
  EXPECT_EQ(std::string(got.f_fpack, 6), std::string(6, '\0'));
  EXPECT_EQ(unknown, -EINVAL);
  EXPECT_EQ(device, 0);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

}  // namespace
