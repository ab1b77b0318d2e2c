// The generic write path over the test file: the limits of a write, the buffered loop with the
// file system's prepare_write and commit_write, its failures, synchronous files, i_sem, the
// removal of set-id bits, direct I/O, and, as Linux tasks under the user limit, writers whose
// program memory goes away while they sleep in prepare_write.
#include "tests/mm/page_cache_fixture.h"

#include <cstring>
#include <string>

#include "asm/errno.h"
#include "asm/resource.h"
#include "asm/uaccess.h"
#include "linux/aio.h"
#include "linux/capability.h"
#include "linux/completion.h"
#include "linux/genhd.h"
#include "linux/pagemap.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/uio.h"

namespace page_cache {
namespace {

using test_mapping::Direct;
using test_mapping::pattern;

// Drives the generic read and write calls against one shared test file, whose callbacks count
// their calls and can be told to fail, sleep or transfer short. Plain cases call the write inside
// run with kernel buffers, while cases that need a pending signal, a sleeping writer or the user
// address limit boot the machine, start a task and poll its done flag with wait_until. The fixture
// constructor resets the file, so a case sets fields and hooks after that and before its first
// write. Sleeping cases hand over control through two globals: the prepare hook raises in_prepare
// and waits on resume, which the test completes.
TestFile f;

// Differs from zero, from the '?' that bytes() gives for an absent page and from the 0xAB that
// sleep_in_prepare leaves, so wrong bytes show where they came from.
constexpr u8 kData = 0x5A;

class FileWrite : public PageCache {
 protected:
  // The write checks compare the position with the current task's file size limit, so it is lifted
  // here for writes made through run. Tasks from start_task have limits of their own and set them
  // themselves.
  FileWrite() {
    test_mapping::init(&f, 0);
    attach(&f);
    task_.rlim[RLIMIT_FSIZE].rlim_cur = RLIM_INFINITY;
  }
  // Machine memory holding n bytes of kData.
  u8* source(u32 n) {
    u8* buf = nullptr;
    run([&] { buf = static_cast<u8*>(kmalloc(n, GFP_KERNEL)); });
    std::memset(buf, kData, n);
    return buf;
  }
  // The buffer is kernel memory, which passes as a user pointer because the address limit is
  // raised first. The position is advanced in place: a second call goes on where the first ended
  // unless the test resets it.
  ssize_t write(const u8* buf, size_t count, loff_t* pos) {
    ssize_t answer = 0;
    run([&] {
      current_thread_info()->addr_limit = KERNEL_DS;
      answer = generic_file_write(&f.filp, reinterpret_cast<const char*>(buf), count, pos);
    });
    return answer;
  }
  // Fills the cache without a write, so the prepare and commit counters stay untouched. The pages
  // hold the bytes that file_pattern computes.
  void cache(u32 first, u32 n) {
    run([first, n] {
      for (u32 i = first; i < first + n; i++) test_mapping::cached_page(&f, i, true);
    });
  }
  // The file's bytes [pos, pos + n) as the cache holds them.
  std::string bytes(loff_t pos, u32 n) {
    std::string out(n, '\0');
    run([&] {
      for (u32 i = 0; i < n; i++) {
        loff_t at = pos + i;
        // Position 4100, for example, is byte 4 of page 1. The look-up takes a reference, which
        // must be dropped again for each byte or the page would outlive its removal from the
        // cache.
        page* p = find_get_page(&f.ino.i_data, (u32)(at >> PAGE_SHIFT));
        out[i] = p ? static_cast<char*>(page_address(p))[at & (PAGE_SIZE - 1)] : '?';
        if (p) page_cache_release(p);
      }
    });
    return out;
  }
  static std::string repeat(u8 c, u32 n) { return std::string(n, (char)c); }
  // The expected content of untouched cached pages: the byte at position 4100 is pattern(1, 4).
  static std::string file_pattern(loff_t pos, u32 n) {
    std::string s;
    for (u32 i = 0; i < n; i++) s.push_back((char)pattern((u32)((pos + i) >> PAGE_SHIFT), (u32)(pos + i) & (PAGE_SIZE - 1)));
    return s;
  }
};

// ---- limits, checked by a Linux task ----

struct Limit {
  const char* name;
  loff_t pos;
  size_t count;
  u32 f_flags;
  loff_t maxbytes;
  // Set on the writing task itself; kInf switches this limit off.
  u32 fsize_limit;
  // block_device also becomes the last argument of generic_write_checks, and read_only matters
  // just for device rows, where it is the disk's policy.
  bool block_device, read_only;
  loff_t i_size;
  int answer;
  // Compared, like count_after, when the answer is 0. Refused rows leave both at 0 without
  // meaning.
  loff_t pos_after;
  size_t count_after;
  bool sigxfsz;
};
void PrintTo(const Limit& c, std::ostream* os) { *os << c.name; }

// Carries the results from the writer task to the test. The call changes pos and count in place,
// so they are copies of the row's values; done is set last, since the test reads the others once
// it sees it.
struct Checked {
  const Limit* c;
  int answer;
  loff_t pos;
  size_t count;
  bool sigxfsz;
  volatile u32 done;
};

// 2 GB - 1, the largest signed 32-bit offset. It serves both as a file system's s_maxbytes and as
// the ceiling for a file opened without FILE_FL_LARGEFILE.
constexpr loff_t kMax = 0x7FFFFFFF;
constexpr loff_t kBig = 0x10000000000LL;  // a file system with large files
constexpr u32 kInf = RLIM_INFINITY;

class WriteLimits : public FileWrite, public ::testing::WithParamInterface<Limit> {};

// The checks run in a task of their own because a write at a limit leaves SIGXFSZ pending on the
// current task, where it can be looked up afterwards.
TEST_P(WriteLimits, CutOrRefuseTheWrite) {
  const Limit& c = GetParam();
  f.sb->s_maxbytes = c.maxbytes;
  f.ino.i_size = c.i_size;
  f.filp.f_flags = c.f_flags;
  // A device node's file writes to its device's mapping, whose host is the device's own inode:
  // a whole disk, on a disk whose policy is the row's.
  static bdev_inode device;
  // Both are static, so they keep the previous row's values until they are cleared below.
  static gendisk disk;
  if (c.block_device) {
    tavro::memset(&device, 0, sizeof device);
    tavro::memset(&disk, 0, sizeof disk);
    disk.policy = c.read_only;
    device.bdev.bd_contains = &device.bdev;
    device.bdev.bd_disk = &disk;
    device.bdev.bd_inode = &device.vfs_inode;
    // In octal, 060000 is the block device type and 0644 the permissions.
    device.vfs_inode.i_mode = 060644;
    device.vfs_inode.i_size = c.i_size;
    device.vfs_inode.i_data.host = &device.vfs_inode;
    // From here the size that bounds the write is the device inode's, reached through the
    // mapping's host, and not that of f.ino.
    f.filp.f_mapping = &device.vfs_inode.i_data;
  }
  static Checked r;
  r = {&c, 0, 0, 0, false, 0};
  boot();
  start_task(+[](void* arg) {
    auto* r = static_cast<Checked*>(arg);
    current->rlim[RLIMIT_FSIZE].rlim_cur = r->c->fsize_limit;
    r->pos = r->c->pos;
    r->count = r->c->count;
    r->answer = generic_write_checks(&f.filp, &r->pos, &r->count, r->c->block_device);
    // Read right after the call, in the same task, because the pending set belongs to current.
    r->sigxfsz = sigismember(&current->pending.signal, SIGXFSZ);
    r->done = 1;
  }, &r, "writer");
  ASSERT_TRUE(wait_until([] { return r.done != 0; }));
  EXPECT_EQ(r.answer, c.answer);
  if (!c.answer) {
    EXPECT_EQ(r.pos, c.pos_after);
    EXPECT_EQ(r.count, c.count_after);
  }
  EXPECT_EQ(r.sigxfsz, c.sigxfsz);
}

// A cut leaves the distance to the nearest limit: 1000 - 995 = 5 bytes at the size limit, 8192 -
// 8000 = 192 on the device. At a limit a count of 0 still passes, while one byte is refused. The
// -EFBIG rows raise SIGXFSZ, but a full device answers -ENOSPC without a signal. In the append row
// the given position 10 is replaced by the size, 700.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteLimits,
    ::testing::Values(
        Limit{"NothingAtMaxbytesIsAllowed", kMax, 0, FILE_FL_LARGEFILE, kMax, kInf, false, false, 0, 0, kMax, 0, false},
        Limit{"OneByteAtMaxbytesIsEfbig", kMax, 1, FILE_FL_LARGEFILE, kMax, kInf, false, false, 0, -EFBIG, 0, 0, true},
        Limit{"AcrossMaxbytesIsCut", kMax - 3, 10, FILE_FL_LARGEFILE, kMax, kInf, false, false, 0, 0, kMax - 3, 3, false},
        Limit{"WithoutLargeFilesTheWriteIsCutBelow2G", kMax - 5, 10, 0, kBig, kInf, false, false, 0, 0, kMax - 5, 5, false},
        Limit{"WithoutLargeFilesAt2GIsEfbig", kMax, 1, 0, kBig, kInf, false, false, 0, -EFBIG, 0, 0, true},
        Limit{"WithLargeFilesBeyond2G", kMax, 10, FILE_FL_LARGEFILE, kBig, kInf, false, false, 0, 0, kMax, 10, false},
        Limit{"AtTheSizeLimitIsEfbig", 1000, 10, 0, kMax, 1000, false, false, 0, -EFBIG, 0, 0, true},
        Limit{"AcrossTheSizeLimitIsCut", 995, 10, 0, kMax, 1000, false, false, 0, 0, 995, 5, false},
        Limit{"AppendStartsAtTheSize", 10, 5, FILE_FL_APPEND, kMax, kInf, false, false, 700, 0, 700, 5, false},
        Limit{"NegativeCountIsEinval", 0, (size_t)-1, 0, kMax, kInf, false, false, 0, -EINVAL, 0, 0, false},
        Limit{"ReadOnlyBlockDeviceIsEperm", 0, 10, 0, kMax, kInf, true, true, 8192, -EPERM, 0, 0, false},
        Limit{"AtTheDeviceSizeIsEnospc", 8192, 1, 0, kMax, kInf, true, false, 8192, -ENOSPC, 0, 0, false},
        Limit{"NothingAtTheDeviceSizeIsAllowed", 8192, 0, 0, kMax, kInf, true, false, 8192, 0, 8192, 0, false},
        Limit{"AcrossTheDeviceSizeIsCut", 8000, 500, 0, kMax, kInf, true, false, 8192, 0, 8000, 192, false},
        Limit{"ADeviceIgnoresTheSizeLimit", 5000, 10, 0, kMax, 1000, true, false, 8192, 0, 5000, 10, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The first write takes the error off the file and moves nothing, so the second starts at 0 and
// ends at 10.
TEST_F(FileWrite, APendingFileErrorIsAnsweredOnce) {
  f.filp.f_error = -EIO;
  u8* buf = source(10);
  loff_t pos = 0;
  EXPECT_EQ(write(buf, 10, &pos), -EIO);
  EXPECT_EQ(write(buf, 10, &pos), 10);
  EXPECT_EQ(pos, 10);
}

TEST_F(FileWrite, AppendsLandOneAfterTheOther) {
  f.filp.f_flags = FILE_FL_APPEND;
  u8* buf = source(300);
  loff_t pos = 0;
  EXPECT_EQ(write(buf, 300, &pos), 300);
  // Going back to 0 shows that the start comes from the file size: 300 bytes are there, so the
  // next 200 end at 500.
  pos = 0;
  EXPECT_EQ(write(buf, 200, &pos), 200);
  EXPECT_EQ(pos, 500);
  EXPECT_EQ(f.ino.i_size, 500);
  EXPECT_EQ(bytes(0, 500), repeat(kData, 500));
}

// ---- the buffered loop ----

TEST_F(FileWrite, EachPageIsPreparedAndCommittedOverItsPiece) {
  // The range 4000 to 9000 touches three pages: 96 bytes at the end of page 0, all 4096 of page 1
  // and 808 of page 2, together 5000.
  u8* buf = source(5000);
  loff_t pos = 4000;
  EXPECT_EQ(write(buf, 5000, &pos), 5000);
  EXPECT_EQ(pos, 9000);
  EXPECT_EQ(f.ino.i_size, 9000);
  ASSERT_EQ(f.prepare_calls, 3u);
  ASSERT_EQ(f.commit_calls, 3u);
  const u32 from[] = {4000, 0, 0}, to[] = {4096, 4096, 808};
  for (u32 i = 0; i < 3; i++) {
    EXPECT_EQ(f.prepare_index[i], i);
    EXPECT_EQ(f.prepare_from[i], from[i]) << i;
    EXPECT_EQ(f.prepare_to[i], to[i]) << i;
    EXPECT_EQ(f.commit_from[i], from[i]) << i;
    EXPECT_EQ(f.commit_to[i], to[i]) << i;
  }
  EXPECT_EQ(bytes(4000, 5000), repeat(kData, 5000));
  // The written pages are dirty, joined the LRU lists, and the inode has its times and pages.
  EXPECT_EQ(f.set_page_dirty_calls, 3u);
  bool lru = false, dirty = false;
  run([&] {
    page* p = find_get_page(&f.ino.i_data, 1);
    lru = PageLRU(p);
    dirty = PageDirty(p);
    page_cache_release(p);
  });
  EXPECT_TRUE(lru);
  EXPECT_TRUE(dirty);
  // Equality under the full mask also catches a dirty bit too many, not just a missing one.
  EXPECT_EQ(f.ino.i_state & INODE_DIRTY, INODE_DIRTY_SYNC | INODE_DIRTY_PAGES);
  EXPECT_NE(f.ino.i_mtime.tv_sec, 1);
  EXPECT_EQ(f.ino.i_ctime.tv_sec, f.ino.i_mtime.tv_sec);
  EXPECT_EQ(f.ino.i_ctime.tv_nsec, f.ino.i_mtime.tv_nsec);
  // The write points the task at the file's backing device while it runs. Left set, the pointer
  // would still name that device after the write has ended.
  EXPECT_EQ(task_.backing_dev_info, nullptr);
}

// The failure path must undo its own steps: unlock the page, drop its reference and cut the file
// back to the old size. Bytes 1000 to 1100 lie in page 0, which also holds valid data, so that
// page has to stay cached and can be looked up afterwards.
TEST_F(FileWrite, AFailedPrepareBeyondTheEndLeavesTheSize) {
  cache(0, 1);
  f.ino.i_size = 1000;
  f.prepare_error = -ENOSPC;
  u8* buf = source(100);
  loff_t pos = 1000;
  EXPECT_EQ(write(buf, 100, &pos), -ENOSPC);
  EXPECT_EQ(pos, 1000);
  EXPECT_EQ(f.ino.i_size, 1000);
  EXPECT_EQ(f.commit_calls, 0u);
  bool locked = true;
  int count = 0;
  run([&] {
    page* p = find_get_page(&f.ino.i_data, 0);
    locked = PageLocked(p);
    count = atomic_read(&p->count);
    page_cache_release(p);
  });
  EXPECT_FALSE(locked);
  EXPECT_EQ(count, 2);  // the cache's and this look-up's
}

// prepare_calls already counts the running call when the hook is entered, and the error set here
// applies to that same call. The first page therefore succeeds and the second fails.
struct FailingPrepare {
  static void on_second(TestFile* file, page*) {
    if (file->prepare_calls == 2) file->prepare_error = -ENOSPC;
  }
};

// Starting at 100, the first piece is 4096 - 100 = 3996 bytes. Once bytes are written, their count
// is the answer and the -ENOSPC of the second page is not returned.
TEST_F(FileWrite, AFailedPrepareAfterAPageAnswersTheBytesBefore) {
  f.prepare_hook = FailingPrepare::on_second;
  u8* buf = source(3 * PAGE_SIZE);
  loff_t pos = 100;
  EXPECT_EQ(write(buf, 3 * PAGE_SIZE, &pos), (ssize_t)(PAGE_SIZE - 100));
  EXPECT_EQ(pos, PAGE_SIZE);
  EXPECT_EQ(f.ino.i_size, PAGE_SIZE);
  EXPECT_EQ(f.commit_calls, 1u);
}

TEST_F(FileWrite, WithoutMemoryForAPageTheWriteAnswersEnomemOrTheBytesBefore) {
  // Allocated before memory is refused, since the buffer needs memory too.
  u8* buf = source(2 * PAGE_SIZE);
  tm_.machine().refuse_vmalloc(1, 1000);
  loff_t pos = 0;
  EXPECT_EQ(write(buf, PAGE_SIZE, &pos), -ENOMEM);
  tm_.machine().refuse_vmalloc(1, 0);
  // With page 0 cached while memory is available, the next write needs no new page until index 1.
  // It thus completes 4096 bytes before the allocation fails.
  cache(0, 1);
  tm_.machine().refuse_vmalloc(1, 1000);
  pos = 0;
  EXPECT_EQ(write(buf, 2 * PAGE_SIZE, &pos), (ssize_t)PAGE_SIZE);
  tm_.machine().refuse_vmalloc(1, 0);
  EXPECT_EQ(pos, PAGE_SIZE);
}

struct Sync {
  const char* name;
  u32 f_flags, s_flags, i_flags;
  // The number of writepages calls expected: one from a synchronous write, none from a plain one.
  u32 osyncs;
};
void PrintTo(const Sync& c, std::ostream* os) { *os << c.name; }

class SyncWrite : public FileWrite, public ::testing::WithParamInterface<Sync> {};

// Three places can ask for a synchronous write: the open file, the mounted file system and the
// inode. Each row after the plain one sets a single flag, so each is shown to suffice alone.
TEST_P(SyncWrite, WritesDataAndMetadataAfterTheLoop) {
  const Sync& c = GetParam();
  f.filp.f_flags = c.f_flags;
  // Added with an or, to keep the flags the superblock already has.
  f.sb->s_flags |= c.s_flags;
  f.ino.i_flags = c.i_flags;
  u8* buf = source(100);
  loff_t pos = 0;
  EXPECT_EQ(write(buf, 100, &pos), 100);
  // The data is written and waited for; the attributes are written with them only when a
  // data-integrity sync needs them, and a buffered write changes only the times.
  EXPECT_EQ(f.writepages_calls, c.osyncs);
  EXPECT_EQ(f.write_inode_calls, 0u);
  // The flag marks the task while it syncs, so it must be gone again when the write returns.
  EXPECT_EQ(task_.flags & PF_SYNCWRITE, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncWrite,
                         ::testing::Values(Sync{"Plain", 0, 0, 0, 0},
                                           Sync{"OpenedSync", FILE_FL_SYNC, 0, 0, 1},
                                           Sync{"MountedSync", 0, MS_SYNCHRONOUS, 0, 1},
                                           Sync{"SyncInode", 0, 0, INODE_FL_SYNC, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Suid {
  const char* name;
  umode_t mode;
  // Gives the writer CAP_FSETID, which lets the set-id bits survive the write.
  bool fsetid;
  u32 notified;  // the request bits setattr gets (the removals turned into a mode), 0: no call
  umode_t mode_after;
};
void PrintTo(const Suid& c, std::ostream* os) { *os << c.name; }

class SetIdWrite : public FileWrite, public ::testing::WithParamInterface<Suid> {};

// Set-user-id (04000) always goes, and set-group-id (02000) goes when the group may execute (010).
// So 0106775 becomes 0100775, while 0102765 has no group execute bit and stays. The capability
// overrides both.
TEST_P(SetIdWrite, LosesItsBitsUnlessTheWriterMayKeepThem) {
  const Suid& c = GetParam();
  f.ino.i_mode = c.mode;
  if (c.fsetid) task_.cap_effective = 1u << CAP_FSETID;
  u8* buf = source(10);
  loff_t pos = 0;
  EXPECT_EQ(write(buf, 10, &pos), 10);
  EXPECT_EQ(f.setattr_calls, c.notified ? 1u : 0u);
  if (c.notified) EXPECT_EQ(f.setattr_valid, c.notified);
  EXPECT_EQ(f.ino.i_mode, c.mode_after);
  // PF_SUPERPRIV is set when a capability is asked for and granted. A plain mode has no bits to
  // remove, so the capability would not be consulted.
  EXPECT_EQ((task_.flags & PF_SUPERPRIV) != 0, c.fsetid && c.mode != 0100644);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetIdWrite,
    ::testing::Values(Suid{"Plain", 0100644, false, 0, 0100644},
                      Suid{"SetUserId", 0104755, false, IA_FORCE | IA_MODE, 0100755},
                      Suid{"SetGroupIdExecutable", 0102775, false, IA_FORCE | IA_MODE, 0100775},
                      Suid{"SetGroupIdWithoutExecIsALockMark", 0102765, false, 0, 0102765},
                      Suid{"Both", 0106775, false, IA_FORCE | IA_MODE, 0100775},
                      Suid{"CapableWriterKeepsThem", 0106775, true, 0, 0106775}),
    [](const auto& info) { return std::string(info.param.name); });

// A request carries its position twice, in ki_pos and as an argument. Here they are 0 and 5, so
// both calls must refuse before they touch a page.
TEST_F(FileWrite, AsynchronousFormsCheckTheirPosition) {
  u8* buf = source(10);
  ssize_t w = 0, r = 0;
  run([&] {
    current_thread_info()->addr_limit = KERNEL_DS;
    kiocb iocb = {};
    iocb.ki_filp = &f.filp;
    iocb.ki_key = KIOCB_SYNC_KEY;
    iocb.ki_pos = 0;
    w = generic_file_aio_write(&iocb, reinterpret_cast<const char*>(buf), 10, 5);
    r = generic_file_aio_read(&iocb, reinterpret_cast<char*>(buf), 10, 5);
  });
  EXPECT_EQ(w, -EINVAL);
  EXPECT_EQ(r, -EINVAL);
  EXPECT_TRUE(reported_bug("lm_filemap_rw"));
  EXPECT_EQ(f.prepare_calls, 0u);
}

// ---- i_sem ----

struct Writer {
  const u8* buf;
  size_t count;
  loff_t pos;
  ssize_t answer;
  // Written last by the task; answer and pos are read after it is seen.
  volatile u32 done;
};

// Must be initialized before a hook can wait on it. A completion remembers an early complete(), so
// nothing is lost if the test completes it between the flag and the wait.
completion resume;
volatile u32 in_prepare;
// Holds up just the first prepare_write, with the first writer already owning i_sem. The second
// writer's call passes straight through.
void hold_in_prepare(TestFile* file, page*) {
  if (file->prepare_calls != 1) return;
  in_prepare = 1;
  wait_for_completion(&resume);
}

void write_as_task(void* arg) {
  auto* w = static_cast<Writer*>(arg);
  current->rlim[RLIMIT_FSIZE].rlim_cur = RLIM_INFINITY;
  w->answer = generic_file_write(&f.filp, reinterpret_cast<const char*>(w->buf), w->count, &w->pos);
  w->done = 1;
}

// The second writer is started only after the first has reported from prepare_write, which fixes
// who owns i_sem. That it sleeps while prepare_calls is still 1 shows that it waits before
// preparing a page. It then writes 50 bytes at 100, for a size of 150.
TEST_F(FileWrite, ASecondWriterWaitsForTheFirstOnISem) {
  u8* buf = source(100);
  run([] { init_completion(&resume); });
  in_prepare = 0;
  f.prepare_hook = hold_in_prepare;
  static Writer first, second;
  first = {buf, 100, 0, 0, 0};
  second = {buf, 50, 100, 0, 0};
  boot();
  start_task(write_as_task, &first, "first");
  ASSERT_TRUE(wait_until([] { return in_prepare != 0; }));
  task_struct* t = start_task(write_as_task, &second, "second");
  ASSERT_TRUE(wait_until([&] { return asleep(t); }));
  EXPECT_EQ(f.prepare_calls, 1u);
  on_flat([] { complete(&resume); });
  ASSERT_TRUE(wait_until([] { return first.done && second.done; }));
  EXPECT_EQ(first.answer, 100);
  EXPECT_EQ(second.answer, 50);
  EXPECT_EQ(f.ino.i_size, 150);
  EXPECT_EQ(f.prepare_calls, 2u);
}

// ---- direct I/O ----

class DirectIo : public FileWrite {
 protected:
  // Runs after the FileWrite constructor, whose init of the file would otherwise come later than
  // the flag.
  DirectIo() { f.filp.f_flags = FILE_FL_DIRECT; }
};

TEST_F(DirectIo, AWriteBeyondTheEndMovesTheSizeAndDirtiesTheInode) {
  cache(0, 2);
  f.ino.i_size = 2 * PAGE_SIZE;
  u8* buf = source(1000);
  loff_t pos = 2 * PAGE_SIZE;
  EXPECT_EQ(write(buf, 1000, &pos), 1000);
  EXPECT_EQ(pos, 2 * PAGE_SIZE + 1000);
  EXPECT_EQ(f.ino.i_size, 2 * PAGE_SIZE + 1000);
  // The full set of dirty bits, unlike after a buffered write: the file system's commit_write is
  // not involved, and the direct path marks the inode itself for the new size.
  EXPECT_EQ(f.ino.i_state & INODE_DIRTY, INODE_DIRTY);
  EXPECT_EQ(f.direct_calls, 1u);
  EXPECT_EQ(f.direct_rw, WRITE);
  EXPECT_EQ(f.direct_offset, 2 * PAGE_SIZE);
  // direct_data is indexed by file position, so this is the last byte written, at 9191.
  EXPECT_EQ(f.direct_data[2 * PAGE_SIZE + 999], kData);
  // The mapping was written and waited for first, and its pages are stale now.
  EXPECT_EQ(f.writepages_calls, 1u);
  EXPECT_EQ(f.ino.i_data.nrpages, 0u);
  EXPECT_EQ(f.prepare_calls, 0u);
  EXPECT_EQ(f.write_inode_calls, 0u);
}

TEST_F(DirectIo, ASynchronousDirectWriteSyncsTheMetadataOnly) {
  f.filp.f_flags |= FILE_FL_SYNC;
  u8* buf = source(100);
  loff_t pos = 0;
  EXPECT_EQ(write(buf, 100, &pos), 100);
  // The size moved: the attributes are written at once, and no data through the mapping.
  EXPECT_EQ(f.write_inode_calls, 1u);
  // The inode is written with the wait flag set, so its new size is stored before the write
  // answers.
  EXPECT_EQ(f.write_inode_sync, 1);
  EXPECT_EQ(f.writepages_calls, 1u);
}

// The direct transfer stops after 900 of 1000 bytes, and the buffered loop takes over at that
// position. The answer is the sum of both parts.
TEST_F(DirectIo, AShortDirectWriteGoesOnBufferedAndEndsWritingTheMapping) {
  f.direct = Direct::Short;
  f.direct_short_by = 100;
  u8* buf = source(1000);
  loff_t pos = 0;
  EXPECT_EQ(write(buf, 1000, &pos), 1000);
  EXPECT_EQ(pos, 1000);
  EXPECT_EQ(f.ino.i_size, 1000);
  ASSERT_EQ(f.prepare_calls, 1u);
  EXPECT_EQ(f.prepare_from[0], 900u);
  EXPECT_EQ(f.prepare_to[0], 1000u);
  EXPECT_EQ(bytes(900, 100), repeat(kData, 100));
  // The buffered rest is written out as the direct part was.
  EXPECT_EQ(f.writepages_calls, 1u);
}

// An error, unlike a short transfer, does not fall back to the buffered loop, so no page is
// prepared and the size stays.
TEST_F(DirectIo, AFailedDirectWriteAnswersItsError) {
  f.direct = Direct::Fail;
  u8* buf = source(100);
  loff_t pos = 0;
  EXPECT_EQ(write(buf, 100, &pos), -EIO);
  EXPECT_EQ(f.ino.i_size, 0);
  EXPECT_EQ(f.prepare_calls, 0u);
}

// A queued transfer has not finished when direct I/O returns, so the plain read must wait for it
// before it answers 1000. The second read starts exactly at the size and answers 0 without another
// direct call; beyond starts at 1 so that this 0 is a real answer.
TEST_F(DirectIo, ReadsBelowTheSizeGoDirectAndAQueuedOneIsWaitedFor) {
  f.ino.i_size = 3 * PAGE_SIZE;
  u8* buf = source(PAGE_SIZE);
  ssize_t got = 0, beyond = 1;
  loff_t pos = 100, end = 3 * PAGE_SIZE;
  f.direct = Direct::Queue;
  run([&] {
    current_thread_info()->addr_limit = KERNEL_DS;
    got = generic_file_read(&f.filp, reinterpret_cast<char*>(buf), 1000, &pos);
    beyond = generic_file_read(&f.filp, reinterpret_cast<char*>(buf), 1000, &end);
  });
  EXPECT_EQ(got, 1000);
  EXPECT_EQ(f.direct_calls, 1u);
  EXPECT_EQ(f.direct_rw, READ);
  // The read began at position 100, so the first byte belongs to offset 100 of page 0 and has
  // replaced kData.
  EXPECT_EQ(buf[0], pattern(0, 100));
  EXPECT_EQ(beyond, 0);
  EXPECT_EQ(f.readpage_calls, 0u);
}

// ---- writers whose program memory goes away in prepare_write, as Linux tasks ----

// Where the source lies: two program pages side by side, so that one segment can span them.
constexpr u32 kSource = 0x10400000;

struct ProgramWrite {
  iovec iov[2];
  unsigned long segs;
  loff_t pos;
  ssize_t answer;
  volatile u32 done;
};

u32 sleep_at;  // the prepare_write call that sleeps until the test lets it go
// The page is filled before in_prepare is raised, so the test goes on with the old content in
// place. 0xAB is neither kData nor zero, so any of it that gets through shows up in the
// comparisons.
void sleep_in_prepare(TestFile* file, page* p) {
  if (file->prepare_calls != sleep_at) return;
  // What the page held before, for a page that is not up to date: never file data.
  if (!PageUptodate(p)) tavro::memset(page_address(p), 0xAB, PAGE_SIZE);
  in_prepare = 1;
  wait_for_completion(&resume);
}

void writev_as_program(void* arg) {
  auto* w = static_cast<ProgramWrite*>(arg);
  current->rlim[RLIMIT_FSIZE].rlim_cur = RLIM_INFINITY;
  // With the user limit the segments are checked as program addresses, so a missing page ends in a
  // short copy. The limit is put back before done is set.
  current_thread_info()->addr_limit = USER_DS;
  w->answer = generic_file_writev(&f.filp, w->iov, w->segs, &w->pos);
  current_thread_info()->addr_limit = KERNEL_DS;
  w->done = 1;
}

class ShortCopy : public FileWrite {
 protected:
  ShortCopy() {
    // Two separate mappings, so that one page can be freed while its neighbour stays readable.
    sim::Vm& vm = tm_.machine().vm();
    EXPECT_TRUE(vm.map_program(kSource, PAGE_SIZE));
    EXPECT_TRUE(vm.map_program(kSource + PAGE_SIZE, PAGE_SIZE));
    std::memset(reinterpret_cast<void*>(kSource), kData, 2 * PAGE_SIZE);
    run([] { init_completion(&resume); });
    in_prepare = 0;
    f.prepare_hook = sleep_in_prepare;
  }
  // The writer sleeps in prepare_write call `at`; the program page at `gone` is freed
  // meanwhile.
  void write_losing(ProgramWrite* w, u32 at, u32 gone) {
    // Set before the writer can run. prepare_write comes before the copy from the program, so a
    // page freed during the sleep is missing when the copy reaches it. The task may touch w until
    // done is set, so callers pass a static object.
    sleep_at = at;
    boot();
    start_task(writev_as_program, w, "writer");
    ASSERT_TRUE(wait_until([] { return in_prepare != 0; }));
    ASSERT_TRUE(tm_.machine().vm().low_free(gone));
    on_flat([] { complete(&resume); });
    ASSERT_TRUE(wait_until([w] { return w->done != 0; }));
  }
  static iovec seg(u32 at, size_t n) { return {reinterpret_cast<void*>(at), n}; }
};

// No byte arrived, so there is nothing to commit and no earlier count to answer: the result is
// -EFAULT. The size must be 0 again, even though a page was prepared beyond it.
TEST_F(ShortCopy, NothingCopiedCommitsNothingAndTrimsTheExtension) {
  static ProgramWrite w;
  w = {{seg(kSource + PAGE_SIZE, 100), {}}, 1, 0, 0, 0};
  write_losing(&w, 1, kSource + PAGE_SIZE);
  EXPECT_EQ(w.answer, -EFAULT);
  EXPECT_EQ(w.pos, 0);
  EXPECT_EQ(f.ino.i_size, 0);
  EXPECT_EQ(f.commit_calls, 0u);
}

// Page 0 is copied and committed before the second prepare_write call sleeps. Losing the second
// program page then leaves 4096 bytes as answer, position and size.
TEST_F(ShortCopy, TheSizeGrowsOnlyByWhatWasCopied) {
  static ProgramWrite w;
  w = {{seg(kSource, 2 * PAGE_SIZE), {}}, 1, 0, 0, 0};
  write_losing(&w, 2, kSource + PAGE_SIZE);
  EXPECT_EQ(w.answer, (ssize_t)PAGE_SIZE);
  EXPECT_EQ(w.pos, PAGE_SIZE);
  EXPECT_EQ(f.ino.i_size, PAGE_SIZE);
  EXPECT_EQ(f.commit_calls, 1u);
}

// The target bytes 100 to 300 lie inside valid file data. Clearing the part that was not copied
// would destroy it, so the whole page is compared with its pattern.
TEST_F(ShortCopy, AnUpToDatePageKeepsItsBytesFromOneSegment) {
  cache(0, 1);
  f.ino.i_size = PAGE_SIZE;
  static ProgramWrite w;
  w = {{seg(kSource + PAGE_SIZE, 200), {}}, 1, 100, 0, 0};
  write_losing(&w, 1, kSource + PAGE_SIZE);
  EXPECT_EQ(w.answer, -EFAULT);
  EXPECT_EQ(bytes(0, PAGE_SIZE), file_pattern(0, PAGE_SIZE));
  EXPECT_EQ(f.ino.i_size, PAGE_SIZE);
}

// The first segment fills bytes 0 to 100 and the second faults. The commit must end at 100, and
// bytes 100 to 200 must still be the file's.
TEST_F(ShortCopy, AnUpToDatePageKeepsItsBytesFromSegmentsAfterTheFault) {
  cache(0, 1);
  f.ino.i_size = PAGE_SIZE;
  static ProgramWrite w;
  w = {{seg(kSource, 100), seg(kSource + PAGE_SIZE, 100)}, 2, 0, 0, 0};
  write_losing(&w, 1, kSource + PAGE_SIZE);
  EXPECT_EQ(w.answer, 100);
  EXPECT_EQ(w.pos, 100);
  EXPECT_EQ(bytes(0, 100), repeat(kData, 100));
  EXPECT_EQ(bytes(100, 100), file_pattern(100, 100));
  EXPECT_EQ(f.commit_to[0], 100u);
}

// The same segments as before, but page 0 was not cached, so it holds 0xAB when the copy starts.
// The bytes that could not be copied must become zeros, while the commit and the size still end at
// 100.
TEST_F(ShortCopy, APageThatWasNotUpToDateGetsZerosNotItsEarlierContent) {
  static ProgramWrite w;
  w = {{seg(kSource, 100), seg(kSource + PAGE_SIZE, 100)}, 2, 0, 0, 0};
  write_losing(&w, 1, kSource + PAGE_SIZE);
  EXPECT_EQ(w.answer, 100);
  EXPECT_EQ(f.ino.i_size, 100);
  EXPECT_EQ(bytes(0, 100), repeat(kData, 100));
  EXPECT_EQ(bytes(100, 100), repeat(0, 100));
  EXPECT_EQ(f.commit_from[0], 0u);
  EXPECT_EQ(f.commit_to[0], 100u);
}

}  // namespace
}  // namespace page_cache
