// Multi-page I/O on tbfs over the in-test RAM disk: cold reads through readpages, and
// write-back through the bio path, seen in the disk's request log and on the device.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/tbfs_fixture.h"

#include "asm/errno.h"
#include "linux/buffer_head.h"
#include "linux/err.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/mm.h"
#include "linux/pagemap.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/writeback.h"

namespace {

using namespace disks;
using names::KernelNames;
using tbfs_tests::pattern;
using tbfs_tests::Tbfs;
using tbfs_tests::write_file;
using tmrd::rd;

constexpr u32 kPage = 4096;

// ---- driver code ----

long mount_tbfs(KernelNames& k) { return sys_mount(k("/tmrd"), k("/t"), k("tbfs"), 0, nullptr); }

// Unmounts and mounts again, so that no page of the files stays cached: 0 or the error.
long remount(KernelNames& k) {
  long err = sys_umount(k("/t"), 0);
  return err ? err : mount_tbfs(k);
}

// The device block of the file's block.
u32 device_block(file* f, u32 block) { return f->f_mapping->a_ops->bmap(f->f_mapping, block); }

// The disk's request log, copied from the driver side.
struct Log {
  tmrd::Entry entries[64];
  int n;
};
void copy_log(Log* log) {
  log->n = rd.logged;
  tavro::memcpy(log->entries, rd.log, sizeof log->entries);
}
// The reads in it, on the test's thread.
std::vector<tmrd::Entry> reads(const Log& log) {
  std::vector<tmrd::Entry> seen;
  for (int i = 0; i < log.n; i++)
    if (log.entries[i].dir == READ) seen.push_back(log.entries[i]);
  return seen;
}

// Page index of f: waited for while locked, then whether it is up to date, holds the bytes
// of pattern(seed) up to `data` and zeros after, and has buffers.
struct PageSeen {
  bool cached, uptodate, bytes, buffers;
};
PageSeen look_at_page(file* f, u32 index, u8 seed, u32 data = kPage) {
  PageSeen s = {};
  page* pg = find_get_page(f->f_mapping, index);
  if (!pg) return s;
  s.cached = true;
  lock_page(pg);
  s.uptodate = PageUptodate(pg);
  const u8* bytes = static_cast<const u8*>(page_address(pg));
  s.bytes = true;
  for (u32 i = 0; i < kPage; i++) s.bytes = s.bytes && bytes[i] == (i < data ? pattern(index * kPage + i, seed) : 0);
  s.buffers = page_has_buffers(pg);
  unlock_page(pg);
  page_cache_release(pg);
  return s;
}

bool page_dirty(file* f, u32 index) {
  page* pg = find_get_page(f->f_mapping, index);
  if (!pg) return false;
  bool dirty = PageDirty(pg);
  page_cache_release(pg);
  return dirty;
}

// ---- reads ----

// Pages 0 to 2 of a file lie on three device blocks in a row, page 3 after another file's
// block: read ahead cold, the first three go in one bio, the fourth starts its own.
TEST_F(Tbfs, ThreeContiguousPagesAreOneRequestAndAFourthNotAdjacentStartsANewBio) {
  make_disk(4096);
  struct {
    long mounted, remounted;
    u32 blocks[4];
    Log log;
    PageSeen pages[4];
  } r = {};
  run([&] {
    KernelNames k;
    r.mounted = mount_tbfs(k);
    if (r.mounted) return;
    write_file(k, "/t/a", 3 * kPage, 1);
    write_file(k, "/t/b", kPage, 2);
    write_file(k, "/t/a", kPage, 1, nullptr, 3 * kPage);
    r.remounted = remount(k);
    if (r.remounted) return;
    file* f = filp_open(k("/t/a"), FILE_FL_RDONLY, 0);
    if (IS_ERR(f)) return;
    for (u32 b = 0; b < 4; b++) r.blocks[b] = device_block(f, b);
    rd.logged = 0;
    do_page_cache_readahead(f->f_mapping, f, 0, 4);
    for (u32 i = 0; i < 4; i++) r.pages[i] = look_at_page(f, i, 1);
    copy_log(&r.log);
    filp_close(f, nullptr);
    sys_umount(k("/t"), 0);
  });
  ASSERT_EQ(r.mounted, 0);
  ASSERT_EQ(r.remounted, 0);
  ASSERT_EQ(r.blocks[1], r.blocks[0] + 1);
  ASSERT_EQ(r.blocks[2], r.blocks[0] + 2);
  ASSERT_EQ(r.blocks[3], r.blocks[0] + 4) << "file b's block lies between";
  std::vector<tmrd::Entry> seen = reads(r.log);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].sector, r.blocks[0] * 8);
  EXPECT_EQ(seen[0].nr_sectors, 24u);
  EXPECT_EQ(seen[0].bios, 1);
  EXPECT_EQ(seen[1].sector, r.blocks[3] * 8);
  EXPECT_EQ(seen[1].nr_sectors, 8u);
  EXPECT_EQ(seen[1].bios, 1);
  for (const PageSeen& p : r.pages) {
    EXPECT_TRUE(p.cached && p.uptodate && p.bytes);
    EXPECT_FALSE(p.buffers) << "the bio path attaches no buffers";
  }
  const tbfs::File a = on_device("a");
  ASSERT_EQ(a.size, 4u * kPage);
  for (u32 i = 0; i < a.size; i++) ASSERT_EQ(a.bytes[i], pattern(i, 1)) << "byte " << i;
  EXPECT_EQ(on_device("b").size, kPage);
}

// 512-byte blocks: what a cold read of a page sends depends on where its holes are.
struct HoleCase {
  const char* name;
  u32 from, to;  // the bytes written, the rest of the page's 4096 a hole
  u32 sectors;   // read from the file's first mapped block
  int bios;      // summed over the requests
  bool buffers;  // the page was read through its buffers
};

void PrintTo(const HoleCase& c, std::ostream* os) { *os << c.name; }

class TbfsHoles : public Tbfs, public ::testing::WithParamInterface<HoleCase> {};

TEST_P(TbfsHoles, AColdReadOfAPageWithHoles) {
  const HoleCase& c = GetParam();
  make_disk(512);
  struct {
    long mounted, wrote, grown, remounted;
    u32 first;
    Log log;
    PageSeen page;
    u8 bytes[kPage];
  } r = {};
  run([&] {
    KernelNames k;
    r.mounted = mount_tbfs(k);
    if (r.mounted) return;
    int fd = -1;
    r.wrote = write_file(k, "/t/h", c.to - c.from, 3, &fd, c.from);
    r.grown = sys_ftruncate((unsigned)fd, kPage);
    sys_close((unsigned)fd);
    r.remounted = remount(k);
    if (r.remounted) return;
    file* f = filp_open(k("/t/h"), FILE_FL_RDONLY, 0);
    if (IS_ERR(f)) return;
    r.first = device_block(f, c.from / 512);
    rd.logged = 0;
    loff_t pos = 0;
    char* buf = static_cast<char*>(kmalloc(kPage, GFP_KERNEL));
    if (vfs_read(f, buf, kPage, &pos) == (long)kPage) tavro::memcpy(r.bytes, buf, kPage);
    kfree(buf);
    copy_log(&r.log);
    r.page = look_at_page(f, 0, 3, c.to);
    filp_close(f, nullptr);
    sys_umount(k("/t"), 0);
  });
  ASSERT_EQ(r.mounted, 0);
  EXPECT_EQ(r.wrote, (long)(c.to - c.from));
  EXPECT_EQ(r.grown, 0);
  ASSERT_EQ(r.remounted, 0);
  std::vector<tmrd::Entry> reads_seen = reads(r.log);
  ASSERT_FALSE(reads_seen.empty());
  EXPECT_EQ(reads_seen[0].sector, r.first);
  u32 sectors = 0;
  int bios = 0;
  for (const tmrd::Entry& e : reads_seen) {
    sectors += e.nr_sectors;
    bios += e.bios;
  }
  EXPECT_EQ(sectors, c.sectors);
  EXPECT_EQ(bios, c.bios);
  EXPECT_EQ(r.page.buffers, c.buffers);
  for (u32 i = 0; i < kPage; i++)
    ASSERT_EQ(r.bytes[i], i >= c.from && i < c.to ? pattern(i, 3) : 0) << "byte " << i;
  // The device holds what was read: the written blocks, and no block for the holes.
  const tbfs::File h = on_device("h");
  ASSERT_EQ(h.size, kPage);
  EXPECT_EQ(std::memcmp(h.bytes.data(), r.bytes, kPage), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Holes, TbfsHoles,
    ::testing::Values(
        // One bio of 2048 bytes, sent at once, the second half zeroed; no buffers.
        HoleCase{"BlocksZeroToThreeMappedFourToSevenHoles", 0, 2048, 4, 1, false},
        // A hole before mapped blocks: block_read_full_page, a bio for each buffer.
        HoleCase{"AMappedBlockAfterAHole", 512, kPage, 7, 7, true}),
    [](const ::testing::TestParamInfo<HoleCase>& i) { return std::string(i.param.name); });

// ---- write-back ----

TEST_F(Tbfs, WriteBackOfOnePageWritesOnlyItAndStoresTheNextIndex) {
  make_disk(4096);
  struct {
    long mounted, wrote, ret;
    bool dirty_before[3], dirty_after[3];
    u32 index, blocks[3];
    s32 left;
  } r = {};
  static u8 blocks_seen[3][kPage];
  run([&] {
    KernelNames k;
    r.mounted = mount_tbfs(k);
    if (r.mounted) return;
    int fd = -1;
    r.wrote = write_file(k, "/t/w", 3 * kPage, 4, &fd);
    file* f = fget((unsigned)fd);
    for (u32 i = 0; i < 3; i++) {
      r.dirty_before[i] = page_dirty(f, i);
      r.blocks[i] = device_block(f, i);
    }
    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = 1;
    r.ret = do_writepages(f->f_mapping, &wbc);
    r.left = wbc.nr_to_write;
    r.index = f->f_mapping->writeback_index;
    filemap_fdatawait(f->f_mapping);
    for (u32 i = 0; i < 3; i++) {
      r.dirty_after[i] = page_dirty(f, i);
      tavro::memcpy(blocks_seen[i], rd.data + (size_t)r.blocks[i] * kPage, kPage);
    }
    fput(f);
    sys_close((unsigned)fd);
    sys_umount(k("/t"), 0);
  });
  ASSERT_EQ(r.mounted, 0);
  ASSERT_EQ(r.wrote, (long)(3 * kPage));
  for (bool d : r.dirty_before) ASSERT_TRUE(d);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.index, 1u);
  EXPECT_FALSE(r.dirty_after[0]);
  EXPECT_TRUE(r.dirty_after[1]);
  EXPECT_TRUE(r.dirty_after[2]);
  for (u32 i = 0; i < kPage; i++) ASSERT_EQ(blocks_seen[0][i], pattern(i, 4)) << "page 0 is on the device, byte " << i;
  static const u8 zeros[kPage] = {};
  EXPECT_EQ(std::memcmp(blocks_seen[1], zeros, kPage), 0) << "page 1 is not";
  EXPECT_EQ(std::memcmp(blocks_seen[2], zeros, kPage), 0) << "page 2 is not";
  // The unmount wrote the rest.
  const tbfs::File w = on_device("w");
  ASSERT_EQ(w.size, 3u * kPage);
  for (u32 i = 0; i < w.size; i++) ASSERT_EQ(w.bytes[i], pattern(i, 4)) << "byte " << i;
}

// Three dirty pages over holes and no block left to give: the first page's writepage
// answers -ENOSPC, which marks the mapping and ends the pass.
TEST_F(Tbfs, AWritepageWithoutSpaceMarksTheMappingAndEndsTheLoop) {
  make_disk(4096);
  struct {
    long mounted, grown, ret;
    bool filled, enospc, eio, dirty_after[3];
    u32 index, free_before, free_after;
  } r = {};
  run([&] {
    KernelNames k;
    r.mounted = mount_tbfs(k);
    if (r.mounted) return;
    int fd = (int)sys_open(k("/t/s"), FILE_FL_CREAT | FILE_FL_RDWR, 0644);
    r.grown = sys_ftruncate((unsigned)fd, 3 * kPage);
    file* f = fget((unsigned)fd);
    address_space* mapping = f->f_mapping;
    r.filled = true;
    for (u32 i = 0; i < 3; i++) {
      // Filled whole as a program's mapping would: up to date, dirty, no buffers.
      page* pg = grab_cache_page(mapping, i);
      if (!pg) {
        r.filled = false;
        continue;
      }
      u8* bytes = static_cast<u8*>(page_address(pg));
      for (u32 b = 0; b < kPage; b++) bytes[b] = pattern(i * kPage + b, 6);
      SetPageUptodate(pg);
      r.filled = r.filled && set_page_dirty(pg) == 0 && PageDirty(pg);
      unlock_page(pg);
      page_cache_release(pg);
    }
    tbfs::switches.enospc_after = tbfs::switches.allocations;
    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = 16;
    r.ret = do_writepages(mapping, &wbc);
    r.enospc = test_bit(AS_ENOSPC, &mapping->flags);
    r.eio = test_bit(AS_EIO, &mapping->flags);
    r.index = mapping->writeback_index;
    filemap_fdatawait(mapping);
    for (u32 i = 0; i < 3; i++) r.dirty_after[i] = page_dirty(f, i);
    tbfs::reset_switches();
    fput(f);
    sys_close((unsigned)fd);
    sys_umount(k("/t"), 0);
  });
  ASSERT_EQ(r.mounted, 0);
  ASSERT_EQ(r.grown, 0);
  ASSERT_TRUE(r.filled);
  EXPECT_EQ(r.ret, -ENOSPC);
  EXPECT_TRUE(r.enospc) << "bit 17";
  EXPECT_FALSE(r.eio);
  EXPECT_EQ(r.index, 1u);
  EXPECT_FALSE(r.dirty_after[0]);
  EXPECT_TRUE(r.dirty_after[1]) << "the loop ended at the first page";
  EXPECT_TRUE(r.dirty_after[2]);
  // The unmount, with space again, wrote the pages the loop left; the first one's write was
  // lost with the error.
  const tbfs::File s = on_device("s");
  ASSERT_EQ(s.size, 3u * kPage);
  for (u32 i = 0; i < kPage; i++) ASSERT_EQ(s.bytes[i], 0) << "byte " << i;
  for (u32 i = kPage; i < s.size; i++) ASSERT_EQ(s.bytes[i], pattern(i, 6)) << "byte " << i;
}

// 4096-byte blocks: file block 9, the last direct one, is a boundary, and the indirect
// block allocated after it follows it on the device. The data's write-back writes it right
// after the boundary block, before any sync of the inode's metadata.
TEST_F(Tbfs, TheIndirectBlockFollowsItsBoundaryBlockAndIsWrittenAfterIt) {
  make_disk(4096);
  constexpr u32 kPages = 12;
  struct {
    long mounted, wrote, written, waited, unmounted;
    u32 blocks[kPages];
    bool indirect_clean;
  } r = {};
  static u8 indirect_after_writeback[kPage];
  static u32 indirect_block;
  run([&] {
    KernelNames k;
    r.mounted = mount_tbfs(k);
    if (r.mounted) return;
    int fd = -1;
    r.wrote = write_file(k, "/t/i", kPages * kPage, 7, &fd);
    file* f = fget((unsigned)fd);
    for (u32 i = 0; i < kPages; i++) r.blocks[i] = device_block(f, i);
    indirect_block = r.blocks[9] + 1;
    r.written = filemap_fdatawrite(f->f_mapping);
    r.waited = filemap_fdatawait(f->f_mapping);
    buffer_head* bh = __find_get_block(f->f_dentry->d_inode->i_sb->s_bdev, indirect_block, kPage);
    if (bh) {
      wait_on_buffer(bh);
      r.indirect_clean = !buffer_dirty(bh);
      brelse(bh);
    }
    tavro::memcpy(indirect_after_writeback, rd.data + (size_t)indirect_block * kPage, kPage);
    fput(f);
    sys_close((unsigned)fd);
    r.unmounted = sys_umount(k("/t"), 0);
  });
  ASSERT_EQ(r.mounted, 0);
  ASSERT_EQ(r.wrote, (long)(kPages * kPage));
  EXPECT_EQ(r.written, 0);
  EXPECT_EQ(r.waited, 0);
  EXPECT_EQ(r.unmounted, 0);
  EXPECT_EQ(r.blocks[10], r.blocks[9] + 2) << "the indirect block lies between";
  EXPECT_TRUE(r.indirect_clean);
  const u32* map = reinterpret_cast<const u32*>(indirect_after_writeback);
  EXPECT_EQ(map[0], r.blocks[10]) << "the indirect block was on the device after the data's write-back";
  EXPECT_EQ(map[1], r.blocks[11]);
  const tbfs::File i = on_device("i");
  tbfs::Inode di = inode_on_device(4096, i.ino);
  EXPECT_EQ(di.direct[9], r.blocks[9]);
  EXPECT_EQ(di.indirect, r.blocks[9] + 1);
  ASSERT_EQ(i.size, kPages * kPage);
  for (u32 b = 0; b < i.size; b++) ASSERT_EQ(i.bytes[b], pattern(b, 7)) << "byte " << b;
}

}  // namespace
