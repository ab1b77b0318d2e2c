// tbfs over the in-test RAM disk, formatted by the host-side formatter: files made, written
// and read through harness tasks, and every case reads the device side back with the
// host-side reader (files, sizes, bytes, bitmap) or looks at its blocks directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/tbfs_fixture.h"

#include "asm/errno.h"
#include "linux/fs.h"
#include "linux/file.h"
#include "linux/mm.h"
#include "linux/pagemap.h"
#include "linux/string.h"
#include "linux/syscalls.h"

namespace {

using namespace tbfs_tests;
using names::KernelNames;
using tmrd::rd;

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
// device refuses that write, fsync answers -EIO and the device keeps the inode it had.
TEST_F(Tbfs, FsyncWritesTheInodeBlockAndAnswersEioWhenTheDeviceRefusesIt) {
  constexpr u32 bs = 1024;
  make_disk(bs);
  struct {
    long mounted, wrote, synced, failed, unmounted;
    u64 size_after_sync;
    u32 ino;
    tbfs::Inode after_failure;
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
    r.after_failure = inode_on_device(bs, r.ino);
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
  // The refused write left the inode of the last fsync on the device, its data intact.
  EXPECT_EQ(r.after_failure.size, 3000u);
  EXPECT_EQ(r.after_failure.direct[4], 0u) << "the block of byte 5000 is not on the device yet";
  // The block's newer bytes stayed in memory, not read again over: the unmount wrote them.
  const tbfs::File* f = file_on_device("f");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size, 5001u);
  for (u32 i = 0; i < 3000; i++) ASSERT_EQ(f->bytes[i], pattern(i, 3)) << "byte " << i;
  for (u32 i = 3000; i < 5000; i++) ASSERT_EQ(f->bytes[i], 0) << "byte " << i;
  EXPECT_EQ(f->bytes[5000], 'x');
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
