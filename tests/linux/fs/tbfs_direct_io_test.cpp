// Direct I/O on tbfs (4096-byte blocks over the RAM disk's 512-byte sectors): from captured
// programs with their own memory, through the door, and from harness tasks through an
// asynchronous context the test builds. Every case reads the device side back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "sim/memory/vm.h"
#include "tests/linux/fs/aio_ring.h"
#include "tests/linux/fs/tbfs_fixture.h"

#include "asm/errno.h"
#include "linux/aio.h"
#include "linux/err.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/mm.h"
#include "linux/pagemap.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/time.h"
#include "linux/uio.h"
#include "os2/qvvars.h"

extern "C" int QVRX_INITCALL_6aio_setup(void);

namespace {

using namespace disks;
using names::KernelNames;
using tbfs_tests::pattern;
using tbfs_tests::Tbfs;
using tbfs_tests::write_file;
using tmrd::rd;

constexpr u32 kPage = 4096;
constexpr u32 kBig = 1024 * 1024;  // four refills of 64 pinned pages
constexpr u32 kCapacity = 2 * kBig / 512;
constexpr long kNrOpen = 5, kNrClose = 6, kNrFsync = 118;

class TbfsDirect : public Tbfs {
 protected:
  // A disk of 4096-byte blocks, tbfs mounted on /t, and body's files made there.
  void mount_with(const std::function<void(KernelNames&)>& body) {
    make_disk(kPage, kCapacity);
    long mounted = 1;
    run([&] {
      KernelNames k;
      mounted = sys_mount(k("/tmrd"), k("/t"), k("tbfs"), 0, nullptr);
      if (!mounted) body(k);
    });
    ASSERT_EQ(mounted, 0);
  }
  void unmount() {
    long err = 1;
    run([&] {
      KernelNames k;
      err = sys_umount(k("/t"), 0);
    });
    ASSERT_EQ(err, 0);
  }
  door::Held held() { return door::held(tm_.machine()); }

};

long open_in(door::Door& d, sim::ProgramContext& ctx, const char* path, u32 flags) {
  return d.call(kNrOpen, {names::addr(names::put(ctx, path)), flags, 0});
}

bool is_pattern(const u8* bytes, u32 at, u32 len, u8 seed) {
  for (u32 i = 0; i < len; i++)
    if (bytes[i] != pattern(at + i, seed)) return false;
  return true;
}

// What each call answered, and the machine's memory and locks after it.
struct Call {
  long got;
  door::Held after;
};

// Where a call goes through the cache too, the cache's memory may grow or shrink: what it
// must give back are its pins and locks.
void expect_locks_as_before(const Call& c, const door::Held& before) {
  EXPECT_EQ(c.after.locks, before.locks);
  EXPECT_EQ(c.after.counts.locks, before.counts.locks);
  EXPECT_EQ(c.after.counts.phys_blocks, before.counts.phys_blocks);
}

TEST_F(TbfsDirect, AProgramReadsAFileDirectlyAsItsBufferedReadsDo) {
  constexpr u32 kSmall = 3 * kPage + 100;
  mount_with([](KernelNames& k) {
    write_file(k, "/t/f", kSmall, 1);
    write_file(k, "/t/big", kBig, 2);
  });
  Call aligned{}, misaligned{}, across_end{}, inside{}, big{};
  door::Held before{};
  long buffered = 0;
  bool aligned_bytes = false, end_bytes = false, inside_bytes = false, big_same = false, big_bytes = false;
  run_captured([&](sim::ProgramContext& ctx) {
    door::Door d(ctx);
    void* mem = nullptr;
    void* copy = nullptr;
    if (ctx.api->DosAllocMem(&mem, kBig) || ctx.api->DosAllocMem(&copy, kBig)) return 1;
    auto* buf = static_cast<u8*>(mem);
    long fd = open_in(d, ctx, "/t/f", FILE_FL_RDONLY | FILE_FL_DIRECT);
    long bigd = open_in(d, ctx, "/t/big", FILE_FL_RDONLY | FILE_FL_DIRECT);
    long bigb = open_in(d, ctx, "/t/big", FILE_FL_RDONLY);
    if (fd < 0 || bigd < 0 || bigb < 0) return 2;
    buffered = door::pread64(d, (u32)bigb, copy, kBig, 0);
    // The first pins of the run, and the first bios of each size, make what they keep.
    door::pread64(d, (u32)fd, buf, 512, 0);
    door::pread64(d, (u32)bigd, buf, kBig, 0);
    before = held();
    auto call = [&](long got) { return Call{got, held()}; };
    aligned = call(door::pread64(d, (u32)fd, buf, 1024, 512));
    aligned_bytes = is_pattern(buf, 512, 1024, 1);
    misaligned = call(door::pread64(d, (u32)fd, buf, 512, 100));
    across_end = call(door::pread64(d, (u32)fd, buf, 2 * kPage, 2 * kPage));
    end_bytes = is_pattern(buf, 2 * kPage, kSmall - 2 * kPage, 1);
    inside = call(door::pread64(d, (u32)fd, buf + 512, 1024, 0));  // 512 bytes into a page
    inside_bytes = is_pattern(buf + 512, 0, 1024, 1);
    big = call(door::pread64(d, (u32)bigd, buf, kBig, 0));
    big_same = std::memcmp(buf, copy, kBig) == 0;
    big_bytes = is_pattern(buf, 0, kBig, 2);
    for (long f : {fd, bigd, bigb}) d.call(kNrClose, {(u32)f});
    ctx.api->DosFreeMem(mem);
    ctx.api->DosFreeMem(copy);
    return 0;
  });
  EXPECT_EQ(buffered, (long)kBig);
  EXPECT_EQ(aligned.got, 1024);
  EXPECT_TRUE(aligned_bytes);
  EXPECT_EQ(misaligned.got, -EINVAL);
  EXPECT_EQ(across_end.got, (long)(kSmall - 2 * kPage)) << "stops at the end of the file";
  EXPECT_TRUE(end_bytes);
  EXPECT_EQ(inside.got, 1024);
  EXPECT_TRUE(inside_bytes);
  EXPECT_EQ(big.got, (long)kBig);
  EXPECT_TRUE(big_same) << "the direct read equals the buffered one";
  EXPECT_TRUE(big_bytes);
  for (const Call* c : {&aligned, &misaligned, &across_end, &inside, &big}) EXPECT_EQ(c->after, before);
  unmount();
  tbfs::File f = on_device("f");
  EXPECT_EQ(f.size, kSmall);
  EXPECT_TRUE(f.bytes.size() == kSmall && is_pattern(f.bytes.data(), 0, kSmall, 1));
}

TEST_F(TbfsDirect, BadBuffersAreRefusedWithNothingPinned) {
  mount_with([](KernelNames& k) { write_file(k, "/t/f", 2 * kPage, 3); });
  door::BadPointers bad(tm_.machine());
  std::vector<std::string> wrong_read, wrong_write;
  bool untouched = false, still_reads = false;
  door::Held before{}, after{};
  run_captured([&](sim::ProgramContext& ctx) {
    bad.map_into(ctx);
    door::Door d(ctx);
    void* mem = nullptr;
    if (ctx.api->DosAllocMem(&mem, kPage)) return 1;
    long fd = open_in(d, ctx, "/t/f", FILE_FL_RDWR | FILE_FL_DIRECT);
    if (fd < 0) return 2;
    door::pread64(d, (u32)fd, mem, 512, 0);
    before = held();
    wrong_read = bad.refused(kPage, [&](u32 p) { return door::pread64(d, (u32)fd, (void*)p, kPage, 0); });
    wrong_write = bad.refused(kPage, [&](u32 p) { return door::pwrite64(d, (u32)fd, (void*)p, kPage, 0); }, false);
    after = held();
    untouched = bad.untouched();
    // Every lock the refused calls took is free again.
    still_reads = door::pread64(d, (u32)fd, mem, kPage, kPage) == (long)kPage &&
                  is_pattern(static_cast<u8*>(mem), kPage, kPage, 3);
    d.call(kNrClose, {(u32)fd});
    ctx.api->DosFreeMem(mem);
    return 0;
  });
  EXPECT_TRUE(wrong_read.empty()) << ::testing::PrintToString(wrong_read);
  EXPECT_TRUE(wrong_write.empty()) << ::testing::PrintToString(wrong_write);
  EXPECT_TRUE(untouched);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(still_reads);
  unmount();
  tbfs::File f = on_device("f");
  EXPECT_EQ(f.size, 2 * kPage);
  EXPECT_TRUE(f.bytes.size() == 2 * kPage && is_pattern(f.bytes.data(), 0, 2 * kPage, 3)) << "no write reached the file";
}

// Blocks 0 and 1 written, 2 and 3 a hole inside the file.
int file_with_a_hole(KernelNames& k, const char* path) {
  int fd = -1;
  write_file(k, path, 2 * kPage, 4, &fd);
  sys_fsync((unsigned)fd);
  sys_ftruncate((unsigned)fd, 4 * kPage);
  return fd;
}

// A direct write of three blocks over the hole writes the first two to the device itself and
// answers them; the buffered path writes the third.
TEST_F(TbfsDirect, AWriteIntoAHoleGoesOnThroughTheCache) {
  long engine = 0;
  mount_with([&](KernelNames& k) {
    sys_close((unsigned)file_with_a_hole(k, "/t/h"));
    // The file system's own answer, on a twin file, as the write path would ask it.
    int fd = file_with_a_hole(k, "/t/e");
    file* f = fget((unsigned)fd);
    page* pages = QV_alloc_num_pages(GFP_KERNEL, 3);
    if (pages) {
      u8* bytes = static_cast<u8*>(page_address(pages));
      for (u32 i = 0; i < 3 * kPage; i++) bytes[i] = pattern(i, 5);
      kiocb iocb;
      init_sync_kiocb(&iocb, f);
      iovec iov = {bytes, 3 * kPage};
      inode* ino = f->f_mapping->host;
      down(&ino->i_sem);
      engine = f->f_mapping->a_ops->direct_IO(WRITE, &iocb, &iov, 0, 1);
      up(&ino->i_sem);
      for (u32 i = 0; i < 3; i++) __free_pages(pages + i, 0);
    }
    fput(f);
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(engine, (long)(2 * kPage)) << "the bytes before the hole";
  Call wrote{};
  door::Held before{};
  long synced = 1;
  std::vector<tmrd::Entry> during;
  run_captured([&](sim::ProgramContext& ctx) {
    door::Door d(ctx);
    void* mem = nullptr;
    if (ctx.api->DosAllocMem(&mem, 3 * kPage)) return 1;
    auto* buf = static_cast<u8*>(mem);
    for (u32 i = 0; i < 3 * kPage; i++) buf[i] = pattern(i, 5);
    long fd = open_in(d, ctx, "/t/h", FILE_FL_RDWR | FILE_FL_DIRECT);
    if (fd < 0) return 2;
    door::pread64(d, (u32)fd, buf + 2 * kPage, 512, 0);
    for (u32 i = 0; i < 512; i++) buf[2 * kPage + i] = pattern(2 * kPage + i, 5);
    before = held();
    rd.logged = 0;
    long got = door::pwrite64(d, (u32)fd, buf, 3 * kPage, 0);
    during.assign(rd.log, rd.log + rd.logged);
    wrote = {got, held()};
    synced = d.call(kNrFsync, {(u32)fd});
    d.call(kNrClose, {(u32)fd});
    ctx.api->DosFreeMem(mem);
    return 0;
  });
  EXPECT_EQ(wrote.got, (long)(3 * kPage));
  expect_locks_as_before(wrote, before);
  EXPECT_EQ(synced, 0);
  // The direct part: one write of the two mapped blocks, nothing for the hole yet.
  std::vector<tmrd::Entry> writes;
  for (const tmrd::Entry& e : during)
    if (e.dir == WRITE) writes.push_back(e);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes[0].nr_sectors, 16u);
  unmount();
  tbfs::File h = on_device("h");
  ASSERT_EQ(h.size, 4 * kPage);
  EXPECT_TRUE(is_pattern(h.bytes.data(), 0, 3 * kPage, 5));
  for (u32 i = 3 * kPage; i < 4 * kPage; i++) ASSERT_EQ(h.bytes[i], 0) << "byte " << i;
  tbfs::Inode i = inode_on_device(kPage, h.ino);
  EXPECT_EQ(writes[0].sector, i.direct[0] * 8);
  EXPECT_NE(i.direct[2], 0u) << "the buffered path gave the hole a block";
  EXPECT_EQ(i.direct[3], 0u);
  tbfs::File e = on_device("e");
  ASSERT_EQ(e.size, 4 * kPage);
  EXPECT_TRUE(is_pattern(e.bytes.data(), 0, 2 * kPage, 5));
  for (u32 i = 2 * kPage; i < 4 * kPage; i++) ASSERT_EQ(e.bytes[i], 0) << "byte " << i << " of the twin";
}

// On the disk's own node (no file system) the two paths see each other's writes: a direct
// write replaces what the cache held, and a direct read finds a buffered write.
TEST_F(TbfsDirect, OnTheDiskNodeDirectAndBufferedIOAgreeBothWays) {
  make_disk(kPage);
  constexpr u32 kLen = 2 * kPage, kDirectAt = 16 * kPage, kBufferedAt = 32 * kPage;
  Call direct_write{}, buffered_read{}, buffered_write{}, direct_read{};
  door::Held before{};
  bool first_same = false, second_same = false;
  run_captured([&](sim::ProgramContext& ctx) {
    door::Door d(ctx);
    void* mem = nullptr;
    if (ctx.api->DosAllocMem(&mem, 2 * kLen)) return 1;
    auto* put = static_cast<u8*>(mem);
    auto* got = put + kLen;
    long direct = open_in(d, ctx, "/tmrd", FILE_FL_RDWR | FILE_FL_DIRECT);
    long cached = open_in(d, ctx, "/tmrd", FILE_FL_RDWR);
    if (direct < 0 || cached < 0) return 2;
    door::pread64(d, (u32)direct, got, 512, 0);
    door::pread64(d, (u32)cached, got, kLen, kDirectAt);  // the cache holds the old bytes
    before = held();
    auto call = [&](long n) { return Call{n, held()}; };
    for (u32 i = 0; i < kLen; i++) put[i] = pattern(i, 6);
    direct_write = call(door::pwrite64(d, (u32)direct, put, kLen, kDirectAt));
    buffered_read = call(door::pread64(d, (u32)cached, got, kLen, kDirectAt));
    first_same = std::memcmp(put, got, kLen) == 0;
    for (u32 i = 0; i < kLen; i++) put[i] = pattern(i, 7);
    buffered_write = call(door::pwrite64(d, (u32)cached, put, kLen, kBufferedAt));
    direct_read = call(door::pread64(d, (u32)direct, got, kLen, kBufferedAt));
    second_same = std::memcmp(put, got, kLen) == 0;
    d.call(kNrClose, {(u32)direct});
    d.call(kNrClose, {(u32)cached});
    ctx.api->DosFreeMem(mem);
    return 0;
  });
  EXPECT_EQ(direct_write.got, (long)kLen);
  EXPECT_EQ(buffered_read.got, (long)kLen);
  EXPECT_TRUE(first_same) << "the buffered read sees the direct write";
  EXPECT_EQ(buffered_write.got, (long)kLen);
  EXPECT_EQ(direct_read.got, (long)kLen);
  EXPECT_TRUE(second_same) << "the direct read sees the buffered write";
  for (const Call* c : {&direct_write, &buffered_read, &buffered_write, &direct_read}) expect_locks_as_before(*c, before);
  EXPECT_TRUE(is_pattern(rd.data + kDirectAt, 0, kLen, 6));
  EXPECT_TRUE(is_pattern(rd.data + kBufferedAt, 0, kLen, 7)) << "the direct read wrote the cached bytes first";
}

// ---- harness tasks ----

// A write that ends past the end of the file is not left to the bios' completion: it is done
// when io_submit returns, and its event is there at once.
TEST_F(TbfsDirect, AnAsynchronousWritePastTheEndCompletesAtOnceAndThroughItsContext) {
  constexpr u32 kOld = 2 * kPage;
  mount_with([](KernelNames& k) { write_file(k, "/t/g", kOld, 8); });
  num_physpages = linux_tasks::kMemPages;  // the commitment the ring's mapping is allowed by
  qv_totavail_pages = linux_tasks::kMemPages;
  run([] { init_workqueues(); });
  ASSERT_EQ(initcall(QVRX_INITCALL_6aio_setup), 0);
  struct {
    long setup, fd, submitted, at_once, later;
    s64 res;
    u64 data;
    loff_t size;
  } r = {};
  run([&] {
    struct Mem {
      iocb cb;
      iocb* list[1];
      io_event ev[2];
      tavro::timespec none;
      aio_context_t id;
    };
    auto* m = static_cast<Mem*>(kmalloc(sizeof(Mem), GFP_KERNEL));
    tavro::memset(m, 0, sizeof *m);
    r.setup = aio_ring::setup(2, &m->id);  // no program can make one here
    KernelNames k;
    r.fd = sys_open(k("/t/g"), (int)(FILE_FL_RDWR | FILE_FL_DIRECT), 0);
    page* buf = alloc_page(GFP_KERNEL);
    u8* bytes = static_cast<u8*>(page_address(buf));
    for (u32 i = 0; i < kPage; i++) bytes[i] = pattern(kOld + i, 8);
    if (r.setup == 0 && r.fd >= 0) {
      m->cb.aio_lio_opcode = IOCB_CMD_PWRITE;
      m->cb.aio_fildes = (u32)r.fd;
      m->cb.aio_buf = reinterpret_cast<u32>(bytes);
      m->cb.aio_nbytes = kPage;
      m->cb.aio_offset = kOld;
      m->cb.aio_data = 0x1234;
      m->list[0] = &m->cb;
      r.submitted = sys_io_submit(m->id, 1, m->list);
      r.at_once = sys_io_getevents(m->id, 0, 2, m->ev, &m->none);
      r.res = m->ev[0].res;
      r.data = m->ev[0].data;
      r.later = sys_io_getevents(m->id, 0, 2, m->ev, &m->none);  // answered once
      file* f = fget((unsigned)r.fd);
      r.size = i_size_read(f->f_dentry->d_inode);
      fput(f);
    }
    __free_page(buf);
    if (r.fd >= 0) sys_close((unsigned int)r.fd);
    if (r.setup == 0) aio_ring::destroy(m->id);
    kfree(m);
  });
  ASSERT_EQ(r.setup, 0);
  ASSERT_GE(r.fd, 0);
  EXPECT_EQ(r.submitted, 1);
  EXPECT_EQ(r.at_once, 1);
  EXPECT_EQ(r.res, (s64)kPage);
  EXPECT_EQ(r.data, 0x1234u) << "its own event";
  EXPECT_EQ(r.later, 0);
  EXPECT_EQ(r.size, (loff_t)(kOld + kPage));
  unmount();
  tbfs::File g = on_device("g");
  ASSERT_EQ(g.size, kOld + kPage);
  EXPECT_TRUE(is_pattern(g.bytes.data(), 0, kOld + kPage, 8));
}

}  // namespace
