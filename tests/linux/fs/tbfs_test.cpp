// tbfs over the in-test RAM disk, formatted by the host-side formatter: files made, written
// and read through harness tasks, and every case reads the device side back with the
// host-side reader (files, sizes, bytes, bitmap) or looks at its blocks directly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/disks_fixture.h"
#include "tests/linux/drivers/block/ramdisk.h"
#include "tests/linux/fs/tbfs.h"
#include "tests/linux/fs/tbfs_image.h"

#include "asm/errno.h"
#include "linux/fs.h"
#include "linux/err.h"
#include "linux/file.h"
#include "linux/kdev_t.h"
#include "linux/mm.h"
#include "linux/pagemap.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/slab.h"

namespace {

using namespace disks;
using names::KernelNames;
using tmrd::rd;

constexpr u32 kCapacity = 512;  // sectors: 256 KB

u8 pattern(u32 at, u8 seed) { return (u8)(at * 7 + (at >> 9) + seed); }

class Tbfs : public Disks {
 protected:
  void SetUp() override {
    Disks::SetUp();
    tbfs::reset_switches();
  }
  void TearDown() override {
    run([] {
      unregister_filesystem(&tbfs::type);
      tmrd::teardown();
    });
  }
  // A fresh image of block size bs on the disk, its node /tmrd and the mount point /t.
  void make_disk(u32 bs) {
    std::vector<uint8_t> image = tbfs::format(kCapacity * 512 / bs, bs);
    long made = 1;
    run([&] {
      if (tmrd::setup(kCapacity)) return;
      tavro::memcpy(rd.data, image.data(), image.size());
      KernelNames k;
      register_filesystem(&tbfs::type);
      made = make_node(k("/tmrd"), S_IFBLK | 0600, MKDEV((u32)rd.major, 0));
      if (!made) made = sys_mkdir(k("/t"), 0755);
    });
    ASSERT_EQ(made, 0);
  }
  static std::vector<uint8_t> device() { return std::vector<uint8_t>(rd.data, rd.data + kCapacity * 512); }
  static const tbfs::File* find(const tbfs::Reading& r, const std::string& name) {
    for (const auto& f : r.files)
      if (f.name == name) return &f;
    return nullptr;
  }
  // The inode ino as the device holds it.
  static tbfs::Inode inode_on_device(u32 bs, u32 ino) {
    tbfs::Inode i;
    std::memcpy(&i, rd.data + (size_t)tbfs::kInodeTable * bs + ino * sizeof i, sizeof i);
    return i;
  }
};

// Writes len bytes of pattern(seed) to the file at path (made when missing) from offset 0 in
// one call: the answer. The file stays open as *fd unless fd is null.
long write_file(KernelNames& k, const char* path, u32 len, u8 seed, int* fd = nullptr) {
  int f = (int)sys_open(k(path), FILE_FL_CREAT | FILE_FL_RDWR, 0644);
  if (f < 0) return f;
  char* buf = static_cast<char*>(kmalloc(len, GFP_KERNEL));
  for (u32 i = 0; i < len; i++) buf[i] = (char)pattern(i, seed);
  file* filp = fget((unsigned)f);
  loff_t pos = 0;
  long n = vfs_write(filp, buf, len, &pos);
  fput(filp);
  kfree(buf);
  if (fd) {
    *fd = f;
  } else {
    sys_close((unsigned)f);
  }
  return n;
}

// Whether the file at path reads back as len bytes of pattern(seed).
bool reads_back(KernelNames& k, const char* path, u32 len, u8 seed) {
  file* filp = filp_open(k(path), FILE_FL_RDONLY, 0);
  if (IS_ERR(filp)) return false;
  char* buf = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
  loff_t pos = 0;
  long n = vfs_read(filp, buf, len + 1, &pos);
  bool same = n == (long)len;
  for (u32 i = 0; same && i < len; i++) same = (u8)buf[i] == pattern(i, seed);
  kfree(buf);
  filp_close(filp, nullptr);
  return same;
}

class TbfsSizes : public Tbfs, public ::testing::WithParamInterface<u32> {};

TEST_P(TbfsSizes, FilesWrittenAndSyncedAreOnTheDeviceAfterTheUnmountWithTheirSizesBytesAndBitmap) {
  const u32 bs = GetParam();
  make_disk(bs);
  struct {
    long mounted, wrote_a, wrote_b, synced, unmounted;
    bool read_a, read_b;
  } r = {};
  run([&] {
    KernelNames k;
    r.mounted = sys_mount(k("/tmrd"), k("/t"), k("tbfs"), 0, nullptr);
    if (r.mounted) return;
    int fd = -1;
    r.wrote_a = write_file(k, "/t/a", 3 * 4096 + 100, 1, &fd);
    r.synced = sys_fsync((unsigned)fd);
    sys_close((unsigned)fd);
    r.wrote_b = write_file(k, "/t/b", 5000, 2);
    r.read_a = reads_back(k, "/t/a", 3 * 4096 + 100, 1);
    r.read_b = reads_back(k, "/t/b", 5000, 2);
    r.unmounted = sys_umount(k("/t"), 0);
  });
  ASSERT_EQ(r.mounted, 0);
  EXPECT_EQ(r.wrote_a, 3 * 4096 + 100);
  EXPECT_EQ(r.synced, 0);
  EXPECT_EQ(r.wrote_b, 5000);
  EXPECT_TRUE(r.read_a);
  EXPECT_TRUE(r.read_b);
  EXPECT_EQ(r.unmounted, 0);

  tbfs::Reading seen = tbfs::read(device());
  ASSERT_EQ(seen.error, "");
  EXPECT_TRUE(seen.bitmap_matches);
  EXPECT_EQ(seen.free_blocks, kCapacity * 512 / bs - seen.used.size()) << "the super block counts the free blocks";
  ASSERT_EQ(seen.files.size(), 2u);
  const tbfs::File* a = find(seen, "a");
  const tbfs::File* b = find(seen, "b");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size, 3u * 4096 + 100);
  for (u32 i = 0; i < a->size; i++) ASSERT_EQ(a->bytes[i], pattern(i, 1)) << "byte " << i;
  ASSERT_EQ(b->size, 5000u);
  for (u32 i = 0; i < b->size; i++) ASSERT_EQ(b->bytes[i], pattern(i, 2)) << "byte " << i;
  // The block holding byte 5000 holds zeros from there to its end.
  tbfs::Inode bi = inode_on_device(bs, b->ino);
  const u32 n = 5000 / bs, end = (n + 1) * bs;
  ASSERT_LT(n, tbfs::kDirect);
  ASSERT_NE(bi.direct[n], 0u);
  const u8* block = rd.data + (size_t)bi.direct[n] * bs;
  for (u32 at = 5000; at < end; at++) ASSERT_EQ(block[at - n * bs], 0) << "byte " << at << " of the file's block";
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, TbfsSizes, ::testing::Values(512u, 1024u, 2048u, 4096u));

// fsync writes the file's inode block (its size on the device before any unmount); when the
// device refuses that write, fsync answers -EIO.
TEST_F(Tbfs, FsyncWritesTheInodeBlockAndAnswersEioWhenTheDeviceRefusesIt) {
  constexpr u32 bs = 1024;
  make_disk(bs);
  struct {
    long mounted, wrote, synced, failed, unmounted;
    u64 size_after_sync;
    u32 ino;
  } r = {};
  run([&] {
    KernelNames k;
    r.mounted = sys_mount(k("/tmrd"), k("/t"), k("tbfs"), 0, nullptr);
    if (r.mounted) return;
    int fd = -1;
    r.wrote = write_file(k, "/t/f", 3000, 3, &fd);
    file* filp = fget((unsigned)fd);
    r.ino = (u32)filp->f_dentry->d_inode->i_ino;
    fput(filp);
    r.synced = sys_fsync((unsigned)fd);
    r.size_after_sync = inode_on_device(bs, r.ino).size;
    // The inode table's blocks fail to write; the file grows, so its inode block is dirty.
    rd.failure = {WRITE, tbfs::kInodeTable * (bs / 512), tbfs::inode_blocks(bs) * (bs / 512), false};
    filp = fget((unsigned)fd);
    char byte = 'x';
    loff_t pos = 5000;
    vfs_write(filp, &byte, 1, &pos);
    fput(filp);
    r.failed = sys_fsync((unsigned)fd);
    rd.failure = {};
    sys_close((unsigned)fd);
    r.unmounted = sys_umount(k("/t"), 0);
  });
  ASSERT_EQ(r.mounted, 0);
  EXPECT_EQ(r.wrote, 3000);
  EXPECT_EQ(r.synced, 0);
  EXPECT_EQ(r.size_after_sync, 3000u) << "the inode block is on the device after fsync";
  EXPECT_EQ(r.failed, -EIO);
  EXPECT_EQ(r.unmounted, 0);
}

// A nobh file grown over a hole, its page dirtied whole as a program's mapping would: the
// write-back finds no block for the hole (allocations refused), still writes the blocks mapped
// before it, and fsync answers -ENOSPC.
TEST_F(Tbfs, NoSpaceInANobhWriteBackStillWritesTheMappedBlocksAndFsyncAnswersEnospc) {
  constexpr u32 bs = 1024;
  make_disk(bs);
  struct {
    long mounted, wrote, grown, synced, unmounted;
    bool dirtied;
    u32 ino;
    tbfs::Inode on_device;
  } r = {};
  static u8 first[2 * bs];
  run([&] {
    KernelNames k;
    r.mounted = sys_mount(k("/tmrd"), k("/t"), k("tbfs"), 0, k("nobh"));
    if (r.mounted) return;
    int fd = -1;
    r.wrote = write_file(k, "/t/n", 2 * bs, 4, &fd);
    r.grown = sys_ftruncate((unsigned)fd, 4096);
    file* filp = fget((unsigned)fd);
    inode* ino = filp->f_dentry->d_inode;
    r.ino = (u32)ino->i_ino;
    page* pg = find_lock_page(ino->i_mapping, 0);
    if (pg) {
      u8* bytes = static_cast<u8*>(page_address(pg));
      for (u32 i = 0; i < 4096; i++) bytes[i] = pattern(i, 5);
      r.dirtied = set_page_dirty(pg) == 0 && PageDirty(pg);
      unlock_page(pg);
      page_cache_release(pg);
    }
    fput(filp);
    tbfs::switches.enospc_after = tbfs::switches.allocations;
    r.synced = sys_fsync((unsigned)fd);
    r.on_device = inode_on_device(bs, r.ino);
    if (r.on_device.direct[0] && r.on_device.direct[1]) {
      tavro::memcpy(first, rd.data + (size_t)r.on_device.direct[0] * bs, bs);
      tavro::memcpy(first + bs, rd.data + (size_t)r.on_device.direct[1] * bs, bs);
    }
    tbfs::reset_switches();
    sys_close((unsigned)fd);
    r.unmounted = sys_umount(k("/t"), 0);
  });
  ASSERT_EQ(r.mounted, 0);
  EXPECT_EQ(r.wrote, 2 * bs);
  EXPECT_EQ(r.grown, 0);
  EXPECT_TRUE(r.dirtied);
  EXPECT_EQ(r.synced, -ENOSPC);
  EXPECT_EQ(r.on_device.size, 4096u) << "the inode block is written all the same";
  ASSERT_NE(r.on_device.direct[0], 0u);
  ASSERT_NE(r.on_device.direct[1], 0u);
  EXPECT_EQ(r.on_device.direct[2], 0u) << "no block for the hole";
  for (u32 i = 0; i < 2 * bs; i++) ASSERT_EQ(first[i], pattern(i, 5)) << "the mapped blocks are written, byte " << i;
  EXPECT_EQ(r.unmounted, 0);
  tbfs::Reading seen = tbfs::read(device());
  ASSERT_EQ(seen.error, "");
  EXPECT_TRUE(seen.bitmap_matches);
  const tbfs::File* n = find(seen, "n");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->size, 4096u);
}

}  // namespace
