// Direct I/O through the in-test RAM disk: from harness tasks with kernel buffers (through a
// device node and through the engine with a mapping of the test's), and from captured
// programs with their own memory on a node of the disk. Every case reads the device side
// back from the disk's memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "sim/memory/vm.h"
#include "tests/linux/fs/disks_fixture.h"
#include "tests/linux/drivers/block/ramdisk.h"
#include "tests/linux/fs/aio_ring.h"

#include "asm/errno.h"
#include "linux/aio.h"
#include "linux/bio.h"
#include "linux/blkdev.h"
#include "linux/buffer_head.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/kdev_t.h"
#include "linux/mm.h"
#include "linux/namei.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/uio.h"
#include "os2/qvvars.h"

extern "C" int QVRX_INITCALL_6aio_setup(void);

namespace {

using namespace disks;
using names::KernelNames;
using tmrd::rd;

constexpr u32 kPage = 4096;
constexpr u32 kCapacity = 256;  // sectors: 128 KB, 4096-byte blocks
constexpr long kNrOpen = 5, kNrClose = 6;

u8 pattern(u32 at) { return (u8)(at * 7 + (at >> 9) + 1); }

class DirectToDisk : public Disks {
 protected:
  void SetUp() override {
    Disks::SetUp();
    long made = 1;
    run([&] {
      if (tmrd::setup(kCapacity)) return;
      for (u32 i = 0; i < kCapacity * 512; i++) rd.data[i] = pattern(i);
      KernelNames k;
      made = make_node(k("/tmrd"), S_IFBLK | 0600, MKDEV((u32)rd.major, 0));
    });
    ASSERT_EQ(made, 0);
  }
  void TearDown() override { run([] { tmrd::teardown(); }); }

  // Whether the disk holds the bytes at byte offset `at`.
  static bool disk_holds(u32 at, const u8* bytes, u32 len) { return std::memcmp(rd.data + at, bytes, len) == 0; }
  static bool disk_is_pattern(u32 at, u32 len) {
    for (u32 i = 0; i < len; i++)
      if (rd.data[at + i] != pattern(at + i)) return false;
    return true;
  }

  door::Held held() { return door::held(tm_.machine()); }
};


// ---- harness tasks, kernel buffers ----

TEST_F(DirectToDisk, AKernelTaskReadsAndWritesTheDeviceThroughItsNodeWithPageAllocatorMemory) {
  struct {
    long opened, read, misaligned, written, odd_length;
    u8 got[3 * 512];
  } r = {};
  static u8 written[kPage];
  run([&] {
    KernelNames k;
    file* f = filp_open(k("/tmrd"), FILE_FL_RDWR | FILE_FL_DIRECT, 0);
    if (IS_ERR(f)) {
      r.opened = PTR_ERR(f);
      return;
    }
    page* pg = alloc_pages(GFP_KERNEL, 0);
    char* buf = static_cast<char*>(page_address(pg));
    loff_t pos = 512;
    r.read = vfs_read(f, buf + 512, 3 * 512, &pos);  // 512-byte units of a 4096-byte block
    tavro::memcpy(r.got, buf + 512, sizeof r.got);
    pos = 100;
    r.misaligned = vfs_read(f, buf, 512, &pos);
    pos = 512;
    r.odd_length = vfs_read(f, buf, 100, &pos);
    for (u32 i = 0; i < kPage; i++) buf[i] = (char)(0xA0 ^ i);
    tavro::memcpy(written, buf, kPage);
    pos = 8192;
    r.written = vfs_write(f, buf, kPage, &pos);
    __free_pages(pg, 0);
    filp_close(f, nullptr);
  });
  ASSERT_EQ(r.opened, 0);
  EXPECT_EQ(r.read, 3 * 512);
  EXPECT_TRUE(disk_holds(512, r.got, sizeof r.got));
  EXPECT_EQ(r.misaligned, -EINVAL);
  EXPECT_EQ(r.odd_length, -EINVAL);
  EXPECT_EQ(r.written, (long)kPage);
  EXPECT_TRUE(disk_holds(8192, written, kPage));
  EXPECT_TRUE(disk_is_pattern(8192 + kPage, kPage)) << "nothing past the write";
}

// The engine on the disk with a mapping of the test's: every 4096-byte block its own run.
struct Mapper {
  bool fresh;        // runs are newly allocated
  u32 spread;        // file block b lies at device block b * spread + offset
  u32 offset;
  int unplug_at;     // file block at which the queue is run, so that earlier bios end
  int look_at;       // file block at which the page below is looked at
  page* watched;
  int watched_count;
};
Mapper g_map;

int test_get_blocks(inode* inode, u32 iblock, unsigned long max_blocks, buffer_head* bh, int) {
  if ((int)iblock == g_map.unplug_at) blk_run_queue(rd.q);
  if ((int)iblock == g_map.look_at) g_map.watched_count = page_count(g_map.watched);
  bh->b_bdev = inode->i_bdev;
  bh->b_blocknr = iblock * g_map.spread + g_map.offset;
  bh->b_size = (g_map.spread == 1 ? (u32)max_blocks : 1u) << inode->i_blkbits;
  bh->b_state |= 1u << BH_Mapped;
  if (g_map.fresh) bh->b_state |= 1u << BH_New;
  return 0;
}

// body(bdev inode, buffer of n pages) on the open disk.
void with_engine(u32 pages, const std::function<void(inode*, char*)>& body) {
  block_device* bdev = bdget(MKDEV((u32)rd.major, 0));
  if (blkdev_get(bdev, FILE_MODE_READ | FILE_MODE_WRITE, 0)) return;
  page* first = QV_alloc_num_pages(GFP_KERNEL, pages);
  if (first) {
    body(bdev->bd_inode, static_cast<char*>(page_address(first)));
    for (u32 i = 0; i < pages; i++) __free_pages(first + i, 0);
  }
  blkdev_put(bdev);
}

ssize_t engine(int rw, inode* inode, const iovec* iov, u32 nr_segs, loff_t offset) {
  kiocb iocb;
  init_sync_kiocb(&iocb, nullptr);
  return __blockdev_direct_IO(rw, &iocb, inode, inode->i_bdev, iov, offset, nr_segs, test_get_blocks, nullptr, 0);
}
ssize_t engine(int rw, inode* inode, char* buf, u32 len, loff_t offset) {
  iovec iov = {buf, len};
  return engine(rw, inode, &iov, 1, offset);
}

TEST_F(DirectToDisk, ANewFileSystemBlockWrittenInSectorsGetsZerosAroundTheData) {
  g_map = {true, 1, 2, -1, -1, nullptr, 0};
  long wrote = 0;
  static u8 data[1024];
  run([&] {
    with_engine(1, [&](inode* inode, char* buf) {
      for (u32 i = 0; i < 1024; i++) buf[i] = (char)(0x5A + i);
      tavro::memcpy(data, buf, sizeof data);
      // 1024 bytes at 512 into file block 1: sectors 1 and 2 of device block 3.
      wrote = engine(WRITE, inode, buf, 1024, kPage + 512);
    });
  });
  EXPECT_EQ(wrote, 1024);
  const u32 block = 3 * kPage;
  static const u8 zeros[kPage] = {};
  EXPECT_TRUE(disk_holds(block, zeros, 512)) << "before the data";
  EXPECT_TRUE(disk_holds(block + 512, data, 1024));
  EXPECT_TRUE(disk_holds(block + 1536, zeros, kPage - 1536)) << "after it";
  EXPECT_TRUE(disk_is_pattern(2 * kPage, kPage));
  EXPECT_TRUE(disk_is_pattern(4 * kPage, kPage));
}

TEST_F(DirectToDisk, EndedBiosAreReapedBeforeEverySixtyFifthNewOne) {
  // 512-byte blocks two apart: every block its own bio. The queue runs before the 65th bio is
  // made; by block 67 the bios of the first ones have given back their pages.
  constexpr u32 kBlocks = 80;
  g_map = {false, 2, 0, 65, 67, nullptr, 0};
  long read = 0;
  static u8 got[kBlocks][16];
  run([&] {
    with_engine(kBlocks * 512 / kPage, [&](inode* inode, char* buf) {
      if (set_blocksize(inode->i_bdev, 512)) return;
      g_map.watched = virt_to_page(buf + kPage);
      read = engine(READ, inode, buf, kBlocks * 512, 0);
      for (u32 b = 0; b < kBlocks; b++) tavro::memcpy(got[b], buf + b * 512, 16);
    });
  });
  EXPECT_EQ(read, (long)(kBlocks * 512));
  EXPECT_EQ(g_map.watched_count, 1) << "the bios of blocks 8 to 15 were reaped";
  for (u32 b = 0; b < kBlocks; b++) EXPECT_TRUE(disk_holds(2 * b * 512, got[b], 16)) << b;
}

alignas(4096) u8 g_not_allocated[4096];

// A write whose second segment cannot be pinned while the block mapped for the first still
// has sectors left: the next sector is written with zeros, and the pinning error comes after.
TEST_F(DirectToDisk, APinningErrorWithMappedBlocksLeftWritesZerosThereAndAnswersTheError) {
  g_map = {false, 1, 0, -1, -1, nullptr, 0};
  long wrote = 0;
  static u8 data[512];
  run([&] {
    with_engine(1, [&](inode* inode, char* buf) {
      for (u32 i = 0; i < 512; i++) buf[i] = (char)(0x6B ^ i);
      tavro::memcpy(data, buf, sizeof data);
      // In sectors from the second of block 8: one mapping gives the whole 4096-byte block.
      // Memory the page allocator does not own cannot be pinned.
      iovec iov[2] = {{buf, 512}, {g_not_allocated, 512}};
      wrote = engine(WRITE, inode, iov, 2, 8 * kPage + 512);
    });
  });
  EXPECT_EQ(wrote, -EFAULT);
  EXPECT_TRUE(disk_is_pattern(8 * kPage, 512));
  EXPECT_TRUE(disk_holds(8 * kPage + 512, data, 512));
  static const u8 zeros[512] = {};
  EXPECT_TRUE(disk_holds(8 * kPage + 1024, zeros, 512)) << "the mapped sector took the zero page";
  EXPECT_TRUE(disk_is_pattern(8 * kPage + 1536, kPage - 1536)) << "nothing past it";
}

// An asynchronous request needs a context, which no program can make here: the test builds one.
TEST_F(DirectToDisk, AnAsynchronousReadCompletesThroughItsContext) {
  num_physpages = linux_tasks::kMemPages;  // the commitment the ring's mapping is allowed by
  qv_totavail_pages = linux_tasks::kMemPages;
  run([] { init_workqueues(); });
  ASSERT_EQ(initcall(QVRX_INITCALL_6aio_setup), 0);
  struct {
    long setup, fd, submitted, got, bad_submitted, bad_got;
    s64 res, bad_res;
    u8 bytes[kPage];
  } r = {};
  run([&] {
    struct Mem {
      iocb cb;
      iocb* list[1];
      io_event ev[1];
      aio_context_t id;
    };
    auto* m = static_cast<Mem*>(kmalloc(sizeof(Mem), GFP_KERNEL));
    tavro::memset(m, 0, sizeof *m);
    r.setup = aio_ring::setup(1, &m->id);
    KernelNames k;
    r.fd = sys_open(k("/tmrd"), (int)(FILE_FL_RDWR | FILE_FL_DIRECT), 0);
    page* buf = alloc_page(GFP_KERNEL);
    if (r.setup == 0 && r.fd >= 0) {
      m->cb.aio_lio_opcode = IOCB_CMD_PREAD;
      m->cb.aio_fildes = (u32)r.fd;
      m->cb.aio_buf = reinterpret_cast<u32>(page_address(buf));
      m->cb.aio_nbytes = kPage;
      m->cb.aio_offset = 2 * kPage;
      m->list[0] = &m->cb;
      r.submitted = sys_io_submit(m->id, 1, m->list);
      r.got = sys_io_getevents(m->id, 1, 1, m->ev, nullptr);
      r.res = m->ev[0].res;
      tavro::memcpy(r.bytes, page_address(buf), kPage);
      // Memory the page allocator does not own cannot be referenced: the error comes once,
      // through the context.
      m->cb.aio_buf = reinterpret_cast<u32>(g_not_allocated);
      r.bad_submitted = sys_io_submit(m->id, 1, m->list);
      r.bad_got = sys_io_getevents(m->id, 1, 1, m->ev, nullptr);
      r.bad_res = m->ev[0].res;
    }
    __free_page(buf);
    if (r.fd >= 0) sys_close((unsigned int)r.fd);
    if (r.setup == 0) aio_ring::destroy(m->id);
    kfree(m);
  });
  ASSERT_EQ(r.setup, 0);
  ASSERT_GE(r.fd, 0);
  EXPECT_EQ(r.submitted, 1);
  EXPECT_EQ(r.got, 1);
  EXPECT_EQ(r.res, (s64)kPage);
  EXPECT_TRUE(disk_holds(2 * kPage, r.bytes, kPage));
  EXPECT_EQ(r.bad_submitted, 1);
  EXPECT_EQ(r.bad_got, 1);
  EXPECT_EQ(r.bad_res, -EFAULT);
}

// ---- captured programs ----

TEST_F(DirectToDisk, AProgramsOwnMemoryReadsAndWritesTheNodeAndEveryPinGoesBack) {
  long fd = -1, read = 0, inside = 0, misaligned = 0, wrote = 0, closed = 1;
  static u8 got[2 * kPage], put[kPage];
  door::Held before{}, after{};
  run_captured([&](sim::ProgramContext& ctx) {
    door::Door d(ctx);
    void* mem = nullptr;
    if (ctx.api->DosAllocMem(&mem, 4 * kPage)) return 1;
    auto* buf = static_cast<u8*>(mem);
    fd = d.call(kNrOpen, {names::addr(names::put(ctx, "/tmrd")), FILE_FL_RDWR | FILE_FL_DIRECT, 0});
    if (fd < 0) return 0;
    door::pread64(d, (u32)fd, buf, 512, 0);  // the first pin of the run makes what pins keep
    before = held();
    read = door::pread64(d, (u32)fd, buf, 2 * kPage, 4096);
    std::memcpy(got, buf, sizeof got);
    inside = door::pread64(d, (u32)fd, buf + 512, 1024, 512);  // 512 bytes into a page
    misaligned = door::pread64(d, (u32)fd, buf, 512, 100);
    for (u32 i = 0; i < kPage; i++) buf[2 * kPage + i] = put[i] = (u8)(i ^ 0x3C);
    wrote = door::pwrite64(d, (u32)fd, buf + 2 * kPage, kPage, 3 * kPage);
    after = held();
    closed = d.call(kNrClose, {(u32)fd});
    ctx.api->DosFreeMem(mem);
    return 0;
  });
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read, (long)(2 * kPage));
  EXPECT_TRUE(disk_holds(4096, got, sizeof got));
  EXPECT_EQ(inside, 1024);
  EXPECT_EQ(misaligned, -EINVAL);
  EXPECT_EQ(wrote, (long)kPage);
  EXPECT_TRUE(disk_holds(3 * kPage, put, kPage));
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(after, before);
}

TEST_F(DirectToDisk, BadBuffersAreRefusedWithNothingPinned) {
  door::BadPointers bad(tm_.machine());
  std::vector<std::string> wrong_read, wrong_write;
  door::Held before{}, after{};
  bool untouched = false;
  run_captured([&](sim::ProgramContext& ctx) {
    bad.map_into(ctx);
    door::Door d(ctx);
    void* mem = nullptr;
    if (ctx.api->DosAllocMem(&mem, kPage)) return 1;
    long fd = d.call(kNrOpen, {names::addr(names::put(ctx, "/tmrd")), FILE_FL_RDWR | FILE_FL_DIRECT, 0});
    if (fd < 0) return 0;
    door::pread64(d, (u32)fd, mem, 512, 0);
    before = held();
    wrong_read = bad.refused(kPage, [&](u32 p) { return door::pread64(d, (u32)fd, (void*)p, kPage, 0); });
    wrong_write = bad.refused(kPage, [&](u32 p) { return door::pwrite64(d, (u32)fd, (void*)p, kPage, 0); }, false);
    after = held();
    untouched = bad.untouched();
    d.call(kNrClose, {(u32)fd});
    return 0;
  });
  EXPECT_TRUE(wrong_read.empty()) << ::testing::PrintToString(wrong_read);
  EXPECT_TRUE(wrong_write.empty()) << ::testing::PrintToString(wrong_write);
  EXPECT_TRUE(untouched);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(disk_is_pattern(0, kPage)) << "no write reached the disk";
}

// A second thread frees the buffer while the read waits on its held request: the pin keeps
// the frames, the read completes, and the frames go once it has.
TEST_F(DirectToDisk, FreeingTheBufferWhileTheReadWaitsFaultsNothing) {
  long read = 0;
  std::atomic<bool> freed{false};
  door::Held before{}, after{};
  u16 pid = start_program(
      [&](sim::ProgramContext& ctx) {
        door::Door d(ctx);
        void* mem = nullptr;
        if (ctx.api->DosAllocMem(&mem, 2 * kPage)) return 1;
        long fd = d.call(kNrOpen, {names::addr(names::put(ctx, "/tmrd")), FILE_FL_RDWR | FILE_FL_DIRECT, 0});
        if (fd < 0) return 0;
        door::pread64(d, (u32)fd, mem, 512, 0);
        before = held();
        rd.mode = tmrd::Mode::Hold;
        uint32_t freeing = 0;
        ctx.api->DosCreateThread(&freeing, [&] {
          while (rd.nheld == 0) ctx.api->DosSleep(1);
          ctx.api->DosFreeMem(mem);
          freed = true;
        });
        read = door::pread64(d, (u32)fd, mem, 2 * kPage, 0);
        ctx.api->DosWaitThread(freeing);
        d.call(kNrClose, {(u32)fd});
        after = held();
        return 0;
      },
      true);
  ASSERT_TRUE(wait_until([&] { return freed.load(); }, 60000));
  run([] {
    rd.mode = tmrd::Mode::Copy;
    tmrd::complete_held();
  });
  EXPECT_EQ(wait_program(pid), 0u);
  EXPECT_EQ(read, (long)(2 * kPage));
  EXPECT_EQ(after.locks, before.locks);
  EXPECT_EQ(after.counts.locks, before.counts.locks);
}

}  // namespace
