// The block page-I/O routines on tbfs files over the in-test RAM disk, as harness tasks: pages
// read, written back, prepared, extended and truncated; a failed block mapping and a failed
// nobh read that leave the device's old bytes; device write failures reported by fsync. Every
// case reads the device side back with the host-side reader or looks at its blocks directly.
#include <gtest/gtest.h>

#include <functional>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/tbfs_fixture.h"

#include "asm/errno.h"
#include "asm/resource.h"
#include "linux/buffer_head.h"
#include "linux/err.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/mm.h"
#include "linux/mpage.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/writeback.h"

namespace {

using namespace tbfs_tests;
using names::KernelNames;
using tmrd::rd;

bool bytes_are(const void* at, u8 value, u32 n) {
  const u8* b = static_cast<const u8*>(at);
  for (u32 i = 0; i < n; i++)
    if (b[i] != value) return false;
  return true;
}

// ---- driver code ----

// The inode of the open file fd.
inode* inode_of(int fd) {
  file* filp = fget((unsigned)fd);
  inode* ino = filp->f_dentry->d_inode;
  fput(filp);
  return ino;
}

// The device block of the file's block iblock, 0 for a hole.
u32 device_block(inode* ino, u32 iblock) { return ino->i_mapping->a_ops->bmap(ino->i_mapping, iblock); }

// n bytes of value written at pos of the open file fd: the answer.
long write_at(int fd, loff_t pos, char value, u32 n) {
  char* buf = static_cast<char*>(kmalloc(n, GFP_KERNEL));
  tavro::memset(buf, value, n);
  file* filp = fget((unsigned)fd);
  long wrote = vfs_write(filp, buf, n, &pos);
  fput(filp);
  kfree(buf);
  return wrote;
}

// The device's bytes of the file's block iblock (bs bytes) into out: false for a hole.
bool block_on_device(inode* ino, u32 iblock, u32 bs, u8* out) {
  u32 b = device_block(ino, iblock);
  if (b) tavro::memcpy(out, rd.data + (size_t)b * bs, bs);
  return b != 0;
}

// /t/f written whole with 4096 bytes of pattern(1) and the disk remounted, so that nothing of
// it is cached: the file open again, or the first failure's answer.
long cold_file(KernelNames& k) {
  long err = mount_t(k);
  if (err) return err;
  long wrote = write_file(k, "/t/f", 4096, 1);
  if (wrote != 4096) return wrote < 0 ? wrote : -EIO;
  err = remount_t(k);
  return err ? err : sys_open(k("/t/f"), FILE_FL_RDWR, 0);
}

// The first 4096 bytes of the open file fd read into buf (kernel memory), the page through
// readpage and not the read-ahead's readpages: the answer.
long read_first_page(int fd, char* buf) {
  file* filp = fget((unsigned)fd);
  filp->f_ra.ra_pages = 0;
  loff_t pos = 0;
  long n = vfs_read(filp, buf, 4096, &pos);
  fput(filp);
  return n;
}

// ---- the page-I/O table ----

// What a case's action saw; failed names the first of its own checks that did not hold.
struct Seen {
  long answer;
  int requests;  // of the action, -1 when it does not count them
  const char* failed;
};

struct PageCase {
  const char* name;
  u32 bs;
  const char* options;
  u32 file_len;  // of pattern(1) written and synced first
  bool cold;     // remounted before the action: nothing of the file cached
  Seen (*act)(inode* ino, const PageCase& c);
  unsigned from, to;  // of a prepare
  long answer;
  int requests;
  u64 size_after;  // on the device, after the unmount; the bytes past file_len are zeros
};
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

Seen read_past_the_end(inode* ino, const PageCase&) {
  Seen s = {0, 0, nullptr};
  page* p = grab_cache_page(ino->i_mapping, 5);
  tavro::memset(page_address(p), 'z', 4096);
  int before = rd.logged;
  s.answer = ino->i_mapping->a_ops->readpage(nullptr, p);
  s.requests = rd.logged - before;
  if (!bytes_are(page_address(p), 0, 4096)) s.failed = "the page is zeroed";
  else if (!PageUptodate(p)) s.failed = "the page is up to date";
  else if (PageLocked(p)) s.failed = "the page is unlocked";
  page_cache_release(p);
  return s;
}

Seen write_back_clean(inode* ino, const PageCase&) {
  Seen s = {0, 0, nullptr};
  page* p = find_lock_page(ino->i_mapping, 0);
  if (!p || PageDirty(p) || !page_has_buffers(p)) {
    s.failed = "page 0 is cached clean, with buffers, after the sync";
    if (p) {
      unlock_page(p);
      page_cache_release(p);
    }
    return s;
  }
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_ALL;
  int before = rd.logged;
  s.answer = ino->i_mapping->a_ops->writepage(p, &wbc);
  s.requests = rd.logged - before;
  if (wbc.pages_skipped != 1) s.failed = "one page is counted skipped";
  else if (PageWriteback(p)) s.failed = "the write-back is over";
  else if (!PageUptodate(p)) s.failed = "the page stays up to date";
  page_cache_release(p);
  return s;
}

Seen prepare(inode* ino, const PageCase& c) {
  Seen s = {0, 0, nullptr};
  page* p = grab_cache_page(ino->i_mapping, 0);
  int before = rd.logged;
  s.answer = ino->i_mapping->a_ops->prepare_write(nullptr, p, c.from, c.to);
  s.requests = rd.logged - before;
  u32 block0 = device_block(ino, 0);
  if (s.requests == 1 && (rd.log[before].sector != block0 * (c.bs / 512) || rd.log[before].nr_sectors != c.bs / 512))
    s.failed = "the one read is of the file's block 0";
  ClearPageUptodate(p);
  unlock_page(p);
  page_cache_release(p);
  return s;
}

Seen cont_expand(inode* ino, const PageCase&) {
  Seen s = {0, -1, nullptr};
  s.answer = generic_cont_expand(ino, 8192);
  // The commit of the one byte prepared on page 2 ends the file there.
  if (ino->i_size != 8193) s.failed = "the commit at offset 1 of page 2 makes the size 8193";
  else if (!device_block(ino, 2)) s.failed = "page 2's block is allocated";
  return s;
}

Seen cont_expand_past_the_limit(inode* ino, const PageCase&) {
  Seen s = {0, 0, nullptr};
  current->rlim[RLIMIT_FSIZE].rlim_cur = 4096;
  int before = rd.logged;
  s.answer = generic_cont_expand(ino, 8192);
  s.requests = rd.logged - before;
  current->rlim[RLIMIT_FSIZE].rlim_cur = RLIM_INFINITY;
  page* p = find_get_page(ino->i_mapping, 2);
  if (p) page_cache_release(p);
  if (!sigismember(&current->pending.signal, SIGXFSZ)) s.failed = "SIGXFSZ is pending";
  else if (ino->i_size != 100 || p || device_block(ino, 1)) s.failed = "the file is as it was";
  sigdelset(&current->pending.signal, SIGXFSZ);
  recalc_sigpending();
  return s;
}

Seen truncate_at_a_page(inode* ino, const PageCase&) {
  Seen s = {0, 0, nullptr};
  int before = rd.logged;
  s.answer = block_truncate_page(ino->i_mapping, 8192, tbfs::get_block);
  s.requests = rd.logged - before;
  if (ino->i_mapping->nrpages) s.failed = "no page is taken";
  return s;
}

class TbfsPageIo : public Tbfs, public ::testing::WithParamInterface<PageCase> {};

TEST_P(TbfsPageIo, OnAFile) {
  const PageCase& c = GetParam();
  make_disk(c.bs);
  struct {
    long mounted, wrote, synced, remounted, unmounted;
    Seen seen;
  } r = {};
  run([&] {
    KernelNames k;
    r.mounted = mount_t(k, c.options);
    if (r.mounted) return;
    int fd = -1;
    r.wrote = write_file(k, "/t/f", c.file_len, 1, &fd);
    r.synced = sys_fsync((unsigned)fd);
    if (c.cold) {
      sys_close((unsigned)fd);
      r.remounted = remount_t(k, c.options);
      if (r.remounted) return;
      fd = (int)sys_open(k("/t/f"), FILE_FL_RDWR, 0);
    }
    r.seen = c.act(inode_of(fd), c);
    sys_close((unsigned)fd);
    r.unmounted = sys_umount(k("/t"), 0);
  });
  ASSERT_EQ(r.mounted, 0);
  EXPECT_EQ(r.wrote, (long)c.file_len);
  EXPECT_EQ(r.synced, 0);
  ASSERT_EQ(r.remounted, 0);
  EXPECT_EQ(r.seen.answer, c.answer);
  if (c.requests >= 0) EXPECT_EQ(r.seen.requests, c.requests);
  EXPECT_EQ(r.seen.failed, nullptr) << r.seen.failed;
  EXPECT_EQ(r.unmounted, 0);

  const tbfs::File* f = file_on_device("f");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size, c.size_after);
  for (u32 i = 0; i < f->size; i++)
    ASSERT_EQ(f->bytes[i], i < c.file_len ? pattern(i, 1) : 0) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TbfsPageIo,
    ::testing::Values(
        PageCase{"APagePastTheEndIsZeroedWithoutARequest", 1024, nullptr, 100, true, read_past_the_end, 0, 0, 0, 0,
                 100},
        PageCase{"ACleanWriteBackSendsNothingAndCountsASkippedPage", 1024, nullptr, 4096, false, write_back_clean, 0,
                 0, 0, 0, 4096},
        PageCase{"PreparingBytes100To200ReadsBlock0Only", 1024, nullptr, 4096, true, prepare, 100, 200, 0, 1, 4096},
        PageCase{"PreparingAWholeBlockReadsNothing", 1024, nullptr, 4096, true, prepare, 0, 1024, 0, 0, 4096},
        PageCase{"ContExpandTo8192PreparesOffset1OnPage2", 4096, "cont", 100, false, cont_expand, 0, 0, 0, -1,
                 8193},
        PageCase{"ContExpandPastTheFileSizeLimitSignalsAndAnswersEfbig", 4096, "cont", 100, false,
                 cont_expand_past_the_limit, 0, 0, -EFBIG, 0, 100},
        PageCase{"TruncatingAtAPageBoundaryDoesNothing", 1024, nullptr, 3 * 4096, true, truncate_at_a_page, 0, 0, 0,
                 0, 3 * 4096}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a failed block mapping and a failed nobh read ----

// Block 2 of four cannot be mapped once: the read answers -EIO. 10-byte writes into blocks 0
// and 2 then read block 2 from the device: its old bytes stay there beside the new ones, and
// reads give both.
TEST_F(Tbfs, AFailedMappingFailsTheReadAndLaterWritesKeepTheBlocksOldBytes) {
  constexpr u32 bs = 1024;
  make_disk(bs);
  struct {
    long opened, read, w0, w2, synced, reread, unmounted;
    bool reads_expected;
  } r = {};
  static u8 expected[4096], on_device[4096];
  for (u32 i = 0; i < 4096; i++) expected[i] = pattern(i, 1);
  tavro::memset(expected, 'a', 10);
  tavro::memset(expected + 2048, 'b', 10);
  run([&] {
    KernelNames k;
    r.opened = cold_file(k);
    if (r.opened < 0) return;
    int fd = (int)r.opened;
    char* got = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    tbfs::switches.eio_block = 2;
    r.read = read_first_page(fd, got);
    r.w0 = write_at(fd, 0, 'a', 10);
    r.w2 = write_at(fd, 2048, 'b', 10);
    r.synced = sys_fsync((unsigned)fd);
    inode* ino = inode_of(fd);
    for (u32 b = 0; b < 4; b++) block_on_device(ino, b, bs, on_device + b * bs);
    r.reread = read_first_page(fd, got);
    r.reads_expected = !tavro::memcmp(got, expected, 4096);
    kfree(got);
    sys_close((unsigned)fd);
    r.unmounted = sys_umount(k("/t"), 0);
  });
  ASSERT_GE(r.opened, 0);
  EXPECT_EQ(r.read, -EIO);
  EXPECT_EQ(r.w0, 10);
  EXPECT_EQ(r.w2, 10);
  EXPECT_EQ(r.synced, 0);
  for (u32 i = 0; i < 4096; i++) ASSERT_EQ(on_device[i], expected[i]) << "device byte " << i << " after the fsync";
  EXPECT_EQ(r.reread, 4096);
  EXPECT_TRUE(r.reads_expected);
  EXPECT_EQ(r.unmounted, 0);
  const tbfs::File* f = file_on_device("f");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size, 4096u);
  for (u32 i = 0; i < 4096; i++) ASSERT_EQ(f->bytes[i], expected[i]) << "byte " << i;
}

// The error flag a failed read leaves on a page is no write's: the wait for a later write the
// device takes answers 0 when it finds the page still under write-back (as fsync's and an
// O_SYNC write's waits do when the device is slower than the file system's own step).
TEST_F(Tbfs, AReadErrorIsNotReportedAsTheFailureOfALaterWrite) {
  constexpr u32 bs = 1024;
  make_disk(bs);
  struct {
    long opened, read, w0;
    bool error_flag;
  } r = {};
  static volatile long synced;
  static volatile int done;
  synced = 1;
  done = 0;
  run([&] {
    KernelNames k;
    r.opened = cold_file(k);
    if (r.opened < 0) return;
    int fd = (int)r.opened;
    char* got = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    tbfs::switches.eio_block = 2;
    r.read = read_first_page(fd, got);
    kfree(got);
    r.w0 = write_at(fd, 0, 'a', 10);
    page* p = find_get_page(inode_of(fd)->i_mapping, 0);
    r.error_flag = p && PageError(p);
    if (p) page_cache_release(p);
    sys_close((unsigned)fd);
    rd.mode = tmrd::Mode::Hold;
  });
  ASSERT_GE(r.opened, 0);
  EXPECT_EQ(r.read, -EIO);
  EXPECT_EQ(r.w0, 10);
  EXPECT_TRUE(r.error_flag) << "the failed read flagged the page";
  // The data's write and wait, as fsync makes them around the file system's own step.
  std::function<void()> syncer = [] {
    KernelNames k;
    int fd = (int)sys_open(k("/t/f"), FILE_FL_RDWR, 0);
    address_space* mapping = inode_of(fd)->i_mapping;
    synced = filemap_fdatawrite(mapping);
    if (!synced) synced = filemap_fdatawait(mapping);
    sys_close((unsigned)fd);
    done = 1;
  };
  task_struct* t = start(&syncer, "syncer");
  ASSERT_TRUE(wait_until([&] { return t->state == TASK_UNINTERRUPTIBLE && rd.nheld >= 1; }, 20000));
  run([] {
    rd.mode = tmrd::Mode::Copy;
    tmrd::complete_held();
  });
  ASSERT_TRUE(wait_until([] { return done == 1; }, 20000));
  EXPECT_EQ(synced, 0);
  long unmounted = -1;
  run([&] {
    KernelNames k;
    unmounted = sys_umount(k("/t"), 0);
  });
  EXPECT_EQ(unmounted, 0);
  const tbfs::File* f = file_on_device("f");
  ASSERT_TRUE(f);
  for (u32 i = 0; i < 4096; i++) ASSERT_EQ(f->bytes[i], i < 10 ? 'a' : pattern(i, 1)) << "byte " << i;
}

// A nobh write from 100 to 1500 over mapped block 0 and the hole of block 1, whose read of
// block 0 fails: the write answers -EIO, the page is not up to date, the device keeps block 0
// as it was and the block allocated for the hole holds zeros.
TEST_F(Tbfs, AFailedNobhReadLeavesTheOldBlocksAndZeroesTheAllocatedOne) {
  constexpr u32 bs = 1024;
  make_disk(bs);
  struct {
    long mounted, wrote0, synced_first, grown, remounted, wrote, synced, unmounted;
    bool uptodate, cached;
    u32 hole_before, hole_after;
  } r = {};
  run([&] {
    KernelNames k;
    r.mounted = mount_t(k, "nobh");
    if (r.mounted) return;
    int fd = -1;
    r.wrote0 = write_file(k, "/t/n", bs, 1, &fd);
    // Synced before the file grows: a dirty page's write-back would fill its holes.
    r.synced_first = sys_fsync((unsigned)fd);
    r.grown = sys_ftruncate((unsigned)fd, 3 * bs);
    sys_close((unsigned)fd);
    r.remounted = remount_t(k, "nobh");
    if (r.remounted) return;
    fd = (int)sys_open(k("/t/n"), FILE_FL_RDWR, 0);
    inode* ino = inode_of(fd);
    r.hole_before = device_block(ino, 1);
    u32 b0 = device_block(ino, 0);
    rd.failure = {READ, b0 * (bs / 512), bs / 512, false};
    r.wrote = write_at(fd, 100, 'w', 1400);
    rd.failure = {};
    page* p = find_get_page(ino->i_mapping, 0);
    r.cached = p != nullptr;
    if (p) {
      r.uptodate = PageUptodate(p);
      page_cache_release(p);
    }
    r.hole_after = device_block(ino, 1);
    r.synced = sys_fsync((unsigned)fd);
    sys_close((unsigned)fd);
    r.unmounted = sys_umount(k("/t"), 0);
  });
  ASSERT_EQ(r.mounted, 0);
  EXPECT_EQ(r.wrote0, (long)bs);
  EXPECT_EQ(r.synced_first, 0);
  EXPECT_EQ(r.grown, 0);
  ASSERT_EQ(r.remounted, 0);
  EXPECT_EQ(r.hole_before, 0u);
  EXPECT_EQ(r.wrote, -EIO);
  EXPECT_TRUE(r.cached);
  EXPECT_FALSE(r.uptodate);
  EXPECT_NE(r.hole_after, 0u) << "the write allocated the hole's block";
  EXPECT_EQ(r.synced, 0);
  EXPECT_EQ(r.unmounted, 0);
  const tbfs::File* n = file_on_device("n");
  ASSERT_TRUE(n);
  ASSERT_EQ(n->size, 3u * bs);
  for (u32 i = 0; i < bs; i++) ASSERT_EQ(n->bytes[i], pattern(i, 1)) << "block 0's byte " << i;
  EXPECT_TRUE(bytes_are(&n->bytes[bs], 0, bs)) << "the allocated block holds zeros";
  EXPECT_TRUE(bytes_are(&n->bytes[2 * bs], 0, bs));
  tbfs::Inode on_device = inode_on_device(bs, n->ino);
  EXPECT_EQ(on_device.direct[1], r.hole_after);
  EXPECT_EQ(on_device.direct[2], 0u) << "block 2, past the write, stays a hole";
}

// A nobh write is on the device once fsync answers: the inode's size and its blocks' bytes,
// zeros past the end of the last one, before any unmount.
TEST_F(Tbfs, ANobhWriteIsOnTheDeviceAfterFsync) {
  constexpr u32 bs = 1024;
  make_disk(bs);
  struct {
    long mounted, wrote, synced, unmounted;
    u32 ino;
    u32 blocks[5];
  } r = {};
  static u8 on_device[5 * bs];
  run([&] {
    KernelNames k;
    r.mounted = mount_t(k, "nobh");
    if (r.mounted) return;
    int fd = -1;
    r.wrote = write_file(k, "/t/n", 5000, 6, &fd);
    r.synced = sys_fsync((unsigned)fd);
    inode* ino = inode_of(fd);
    r.ino = (u32)ino->i_ino;
    for (u32 b = 0; b < 5; b++) block_on_device(ino, b, bs, on_device + b * bs);
    sys_close((unsigned)fd);
    r.unmounted = sys_umount(k("/t"), 0);
  });
  ASSERT_EQ(r.mounted, 0);
  EXPECT_EQ(r.wrote, 5000);
  EXPECT_EQ(r.synced, 0);
  EXPECT_EQ(r.unmounted, 0);
  for (u32 i = 0; i < 5 * bs; i++)
    ASSERT_EQ(on_device[i], i < 5000 ? pattern(i, 6) : 0) << "device byte " << i << " after the fsync";
  const tbfs::File* n = file_on_device("n");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->size, 5000u);
}

// ---- device write failures ----

struct WriteFailure {
  const char* name;
  bool background;  // a background pass on the bio path writes before the fsyncs
  bool overwrite;   // the file is synced first and 10 bytes of block 2 rewritten
  u32 first_block, blocks;  // the file's blocks whose writes fail
  u32 request_sectors;      // of the failing write
};
void PrintTo(const WriteFailure& c, std::ostream* os) { *os << c.name; }

class TbfsWriteFailure : public Tbfs, public ::testing::WithParamInterface<WriteFailure> {};

// The device refuses the data's write: the first fsync answers -EIO, the second 0; the
// device keeps what it held before and the inode block is written.
TEST_P(TbfsWriteFailure, IsReportedByOneFsync) {
  const WriteFailure& c = GetParam();
  constexpr u32 bs = 1024;
  make_disk(bs);
  struct {
    long mounted, wrote, overwrote, first, second, unmounted;
    int failing;  // requests touching the failure range
    u32 sector, sectors;
    u32 failed_from;
  } r = {};
  run([&] {
    KernelNames k;
    r.mounted = mount_t(k);
    if (r.mounted) return;
    int fd = -1;
    r.wrote = write_file(k, "/t/w", 4096, 7, &fd);
    if (c.overwrite) {
      sys_fsync((unsigned)fd);
      r.overwrote = write_at(fd, 2 * bs, 'o', 10);
    }
    inode* ino = inode_of(fd);
    r.failed_from = device_block(ino, c.first_block) * (bs / 512);
    rd.failure = {WRITE, r.failed_from, c.blocks * (bs / 512), false};
    int before = rd.logged;
    if (c.background) {
      writeback_control wbc = {};
      wbc.sync_mode = WB_SYNC_NONE;
      wbc.nr_to_write = 16;
      ino->i_mapping->a_ops->writepages(ino->i_mapping, &wbc);
      generic_unplug_device(rd.q);
      page* p = find_get_page(ino->i_mapping, 0);
      if (p) {
        wait_on_page_writeback(p);
        page_cache_release(p);
      }
    }
    r.first = sys_fsync((unsigned)fd);
    r.second = sys_fsync((unsigned)fd);
    for (int i = before; i < rd.logged; i++) {
      const tmrd::Entry& e = rd.log[i];
      if (e.dir == WRITE && e.sector < r.failed_from + rd.failure.count && e.sector + e.nr_sectors > r.failed_from) {
        r.failing++;
        r.sector = e.sector;
        r.sectors = e.nr_sectors;
      }
    }
    rd.failure = {};
    sys_close((unsigned)fd);
    r.unmounted = sys_umount(k("/t"), 0);
  });
  ASSERT_EQ(r.mounted, 0);
  EXPECT_EQ(r.wrote, 4096);
  if (c.overwrite) EXPECT_EQ(r.overwrote, 10);
  EXPECT_EQ(r.first, -EIO);
  EXPECT_EQ(r.second, 0);
  EXPECT_EQ(r.failing, 1);
  EXPECT_EQ(r.sector, r.failed_from);
  EXPECT_EQ(r.sectors, c.request_sectors);
  EXPECT_EQ(r.unmounted, 0);
  const tbfs::File* w = file_on_device("w");
  ASSERT_TRUE(w);
  ASSERT_EQ(w->size, 4096u) << "the inode block is written";
  // The refused blocks hold what the device had: the first write's bytes, or nothing yet.
  for (u32 i = 0; i < 4096; i++) {
    bool refused = i >= c.first_block * bs && i < (c.first_block + c.blocks) * bs;
    ASSERT_EQ(w->bytes[i], refused && !c.overwrite ? 0 : pattern(i, 7)) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TbfsWriteFailure,
    ::testing::Values(WriteFailure{"ABlockRewrittenByWritepage", false, true, 2, 1, 2},
                      WriteFailure{"ABackgroundPassOnTheBioPath", true, false, 0, 4, 8}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
