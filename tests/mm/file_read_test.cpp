// The generic read path over the test file: reads into kernel memory (under the kernel limit)
// and, as Linux tasks under the user limit, into program memory; the end of file, cached
// pages read without their lock, read errors, vectored reads with bad segments and a segment
// freed while the reader slept, sendfile, and the readahead system call.
#include "tests/mm/page_cache_fixture.h"

#include <cstring>
#include <string>

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/file.h"
#include "linux/pagemap.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "linux/uio.h"

namespace page_cache {
namespace {

using test_mapping::pattern;
using test_mapping::Read;

// Shared by all tests here; the FileRead constructor sets it up anew for each one, and a test that
// needs another size calls init again.
TestFile f;

// A read's answer and where it left the position.
struct Got {
  // Bytes read, or a negative errno.
  ssize_t answer;
  loff_t pos;
};

class FileRead : public PageCache {
 protected:
  // Four whole pages unless the test says otherwise.
  FileRead() { test_mapping::init(&f, 4 * PAGE_SIZE); }
  // Machine memory for a kernel buffer (host statics are no memory the machine locks).
  u8* kernel_buffer(u32 size) {
    u8* buf = nullptr;
    run([&] { buf = static_cast<u8*>(kmalloc(size, GFP_KERNEL)); });
    // The fill is a marker: bytes still 0xEE afterwards were not written by the read.
    std::memset(buf, 0xEE, size);
    return buf;
  }
  void cache(u32 first, u32 n) {
    run([first, n] {
      for (u32 i = first; i < first + n; i++) test_mapping::cached_page(&f, i, true);
    });
  }
  Got read(u8* buf, size_t count, loff_t pos) {
    Got g = {0, pos};
    run([&] {
      // The buffer lies above the user limit, so under USER_DS the address check would refuse it.
      // Set inside run, where the thread info is that of the stack making the call.
      current_thread_info()->addr_limit = KERNEL_DS;
      g.answer = generic_file_read(&f.filp, reinterpret_cast<char*>(buf), count, &g.pos);
    });
    return g;
  }
  // Whether buf holds the file's bytes from pos on.
  static bool holds_file(const u8* buf, loff_t pos, size_t n) {
    for (size_t i = 0; i < n; i++) {
      loff_t at = pos + (loff_t)i;
      // Each byte depends on its page index and its offset within the page, so data from a wrong
      // page or shifted within one shows up. With pos 50, byte 4046 of the buffer is offset 0 of
      // page 1.
      if (buf[i] != pattern((u32)(at >> PAGE_SHIFT), (u32)at & (PAGE_SIZE - 1))) return false;
    }
    return true;
  }
  static bool holds(const u8* buf, size_t n, u8 byte) {
    for (size_t i = 0; i < n; i++)
      if (buf[i] != byte) return false;
    return true;
  }
  // Program memory below the user limit.
  u32 program_memory(u32 size) {
    u32 at = tm_.machine().vm().low_allocate(size);
    std::memset(reinterpret_cast<void*>(at), 0xEE, size);
    return at;
  }
};

// The position equals the size exactly, 100 bytes into page 3, so the page exists but holds
// nothing more to read.
TEST_F(FileRead, AReadAtTheEndAnswersZeroAndLeavesThePosition) {
  test_mapping::init(&f, 3 * PAGE_SIZE + 100);
  u8* buf = kernel_buffer(64);
  Got g = read(buf, 64, 3 * PAGE_SIZE + 100);
  EXPECT_EQ(g.answer, 0);
  EXPECT_EQ(g.pos, 3 * PAGE_SIZE + 100);
  EXPECT_TRUE(holds(buf, 64, 0xEE));
}

// The size is a multiple of the page size, so size >> PAGE_SHIFT is 2, an index with no data
// behind it. The read must stop after page 1 without asking for page 2, though the buffer has room
// for it.
TEST_F(FileRead, AFileOfWholePagesEndsAtItsLastFullPage) {
  test_mapping::init(&f, 2 * PAGE_SIZE);
  u8* buf = kernel_buffer(3 * PAGE_SIZE);
  Got g = read(buf, 3 * PAGE_SIZE, 0);
  EXPECT_EQ(g.answer, (ssize_t)(2 * PAGE_SIZE));
  EXPECT_EQ(g.pos, 2 * PAGE_SIZE);
  EXPECT_TRUE(holds_file(buf, 0, 2 * PAGE_SIZE));
  EXPECT_TRUE(holds(buf + 2 * PAGE_SIZE, PAGE_SIZE, 0xEE));
  for (u32 i = 0; i < f.readpage_calls; i++) EXPECT_LT(f.read_index[i], 2u);
  // The read stamped the access time and dirtied the inode for it.
  EXPECT_NE(f.ino.i_atime.tv_sec, 1);
  // The fixture's access time starts at 1 second, so a changed value and the dirty flag together
  // show the update.
  EXPECT_TRUE(f.ino.i_state & INODE_DIRTY_SYNC);
}

TEST_F(FileRead, AReadWithinAPageStopsAtTheEndOfFile) {
  test_mapping::init(&f, PAGE_SIZE + 10);
  u8* buf = kernel_buffer(64);
  Got g = read(buf, 64, PAGE_SIZE);
  // 64 bytes are asked for, but the size is 4106 and the read starts at 4096.
  EXPECT_EQ(g.answer, 10);
  EXPECT_EQ(g.pos, PAGE_SIZE + 10);
  EXPECT_TRUE(holds_file(buf, PAGE_SIZE, 10));
}

// The read runs on a flat stack with no scheduler: a page lock it waited for would never come.
TEST_F(FileRead, CachedUpToDatePagesNeedNoReadpageAndNoPageLock) {
  cache(0, 4);
  run([] {
    page* p = find_get_page(&f.ino.i_data, 1);
    // The lock is kept on purpose; only the lookup's reference is dropped below.
    lock_page(p);
    page_cache_release(p);
  });
  u8* buf = kernel_buffer(4 * PAGE_SIZE);
  // Runs from byte 50 to 16334, so it crosses all four pages, the locked one included, and both
  // starts and ends inside a page.
  Got g = read(buf, 4 * PAGE_SIZE - 100, 50);
  EXPECT_EQ(g.answer, (ssize_t)(4 * PAGE_SIZE - 100));
  EXPECT_EQ(g.pos, 4 * PAGE_SIZE - 50);
  EXPECT_TRUE(holds_file(buf, 50, 4 * PAGE_SIZE - 100));
  EXPECT_EQ(f.readpage_calls, 0u);
  EXPECT_EQ(f.sync_page_calls, 0u);
}

TEST_F(FileRead, MissingPagesAreReadAndCached) {
  u8* buf = kernel_buffer(4 * PAGE_SIZE);
  Got g = read(buf, 4 * PAGE_SIZE, 0);
  EXPECT_EQ(g.answer, (ssize_t)(4 * PAGE_SIZE));
  EXPECT_TRUE(holds_file(buf, 0, 4 * PAGE_SIZE));
  // The file has four pages, so reading ahead added none past its end.
  EXPECT_EQ(f.ino.i_data.nrpages, 4u);
}

// The first read meets the failing page 1 with nothing copied, so it answers the error and keeps
// its position. The second copies page 0 from the cache before it fails; the bytes already copied
// win over the error, and the position stops after them.
TEST_F(FileRead, AReadErrorIsEioOrTheBytesBeforeIt) {
  cache(0, 1);
  f.read = Read::Fail;
  u8* buf = kernel_buffer(2 * PAGE_SIZE);
  Got g = read(buf, 100, PAGE_SIZE);
  EXPECT_EQ(g.answer, -EIO);
  EXPECT_EQ(g.pos, PAGE_SIZE);
  g = read(buf, 2 * PAGE_SIZE, 0);
  EXPECT_EQ(g.answer, (ssize_t)PAGE_SIZE);
  EXPECT_EQ(g.pos, PAGE_SIZE);
}

// ---- program memory, as Linux tasks under the user limit ----

struct VectorRead {
  iovec iov[3];
  loff_t pos;
  ssize_t answer;
  // Polled by the test while the task runs, hence volatile.
  volatile u32 done;
};

void readv_as_program(void* arg) {
  auto* r = static_cast<VectorRead*>(arg);
  // Under the user limit the segment addresses are checked as a program's would be.
  current_thread_info()->addr_limit = USER_DS;
  r->answer = generic_file_readv(&f.filp, r->iov, 3, &r->pos);
  current_thread_info()->addr_limit = KERNEL_DS;
  // Set last: once the test sees it, the answer and position are final.
  r->done = 1;
}

class ProgramRead : public FileRead {
 protected:
  // With all pages cached, the tests of bad segments neither sleep nor call readpage.
  ProgramRead() { cache(0, 4); }
  // Boots the machine, so a test calls it once; a second read in the same test starts its task
  // directly.
  void run_readv(VectorRead* r) {
    boot();
    start_task(readv_as_program, r, "reader");
    ASSERT_TRUE(wait_until([r] { return r->done != 0; }));
  }
};

TEST_F(ProgramRead, SegmentsFillProgramMemoryInTurn) {
  static VectorRead r;
  u32 mem = program_memory(3 * PAGE_SIZE);
  // The read takes file bytes 10 to 5109. The second segment is longer than a page and runs on
  // into the third page of memory, which is why three are allocated. The empty third segment adds
  // nothing.
  r = {{{reinterpret_cast<void*>(mem), 100},
        {reinterpret_cast<void*>(mem + PAGE_SIZE), 5000},
        {reinterpret_cast<void*>(mem + 2 * PAGE_SIZE), 0}},
       10, 0, 0};
  run_readv(&r);
  EXPECT_EQ(r.answer, 5100);
  EXPECT_EQ(r.pos, 5110);
  EXPECT_TRUE(holds_file(reinterpret_cast<u8*>(mem), 10, 100));
  EXPECT_TRUE(holds_file(reinterpret_cast<u8*>(mem + PAGE_SIZE), 110, 5000));
}

// The segments are checked before any copying, and the list is cut at the first bad one. The third
// segment is valid but comes after the cut, so it stays untouched and the answer is 200, not 400.
TEST_F(ProgramRead, ABadSecondSegmentIsDroppedAndTheFirstIsRead) {
  static VectorRead r;
  u32 mem = program_memory(PAGE_SIZE);
  r = {{{reinterpret_cast<void*>(mem), 200},
        {reinterpret_cast<void*>(0x30000000), 200},  // never handed out
        {reinterpret_cast<void*>(mem + 1000), 200}},
       0, 0, 0};
  run_readv(&r);
  EXPECT_EQ(r.answer, 200);
  EXPECT_EQ(r.pos, 200);
  EXPECT_TRUE(holds_file(reinterpret_cast<u8*>(mem), 0, 200));
  EXPECT_TRUE(holds(reinterpret_cast<u8*>(mem + 1000), 200, 0xEE));
}

// With the list cut at its first segment nothing is left to read, so the answer is the error. The
// address is above the user limit, so the range check alone refuses it.
TEST_F(ProgramRead, ABadFirstSegmentIsEfault) {
  static VectorRead r;
  u32 mem = program_memory(PAGE_SIZE);
  r = {{{reinterpret_cast<void*>(0xC0001000), 200},  // the kernel half
        {reinterpret_cast<void*>(mem), 200},
        {reinterpret_cast<void*>(mem + 1000), 200}},
       0, 0, 0};
  run_readv(&r);
  EXPECT_EQ(r.answer, -EFAULT);
  EXPECT_EQ(r.pos, 0);
  EXPECT_TRUE(holds(reinterpret_cast<u8*>(mem), PAGE_SIZE, 0xEE));
}

// Lengths count as signed 32-bit values. 100 + 0x7FFFFFF0 is 0x80000054, negative as a sum
// although each length is positive; 0x80000000 is negative by itself. Both are refused before a
// byte is copied.
TEST_F(ProgramRead, ANegativeLengthOrSumIsEinval) {
  static VectorRead r;
  u32 mem = program_memory(PAGE_SIZE);
  r = {{{reinterpret_cast<void*>(mem), 100},
        {reinterpret_cast<void*>(mem), 0x7FFFFFF0},  // the sum turns negative
        {reinterpret_cast<void*>(mem), 0}},
       0, 0, 0};
  run_readv(&r);
  EXPECT_EQ(r.answer, -EINVAL);
  r.iov[0].iov_len = 0x80000000;
  // Cleared before the second task starts, or the wait would end at once on the first task's mark.
  r.done = 0;
  start_task(readv_as_program, &r, "reader");
  ASSERT_TRUE(wait_until([] { return r.done != 0; }));
  EXPECT_EQ(r.answer, -EINVAL);
  EXPECT_TRUE(holds(reinterpret_cast<u8*>(mem), PAGE_SIZE, 0xEE));
}

// Mended: a segment whose memory the program freed while the reader slept on the page ends the
// read; the segment after it does not get the bytes meant for it.
TEST_F(ProgramRead, ASegmentFreedWhileTheReaderSleptEndsTheRead) {
  // Starts over without the four pages the constructor cached, so that only page 0 can be read
  // without waiting.
  test_mapping::init(&f, 4 * PAGE_SIZE);
  cache(0, 1);
  // Reads stay unfinished: the pages remain locked and are listed in f.left until the test
  // completes them.
  f.read = Read::Leave;
  static VectorRead r;
  u32 first = program_memory(PAGE_SIZE);
  // An allocation of its own, so it can be freed while its neighbours stay.
  u32 freed = program_memory(PAGE_SIZE);
  u32 last = program_memory(PAGE_SIZE);
  r = {{{reinterpret_cast<void*>(first), PAGE_SIZE},
        {reinterpret_cast<void*>(freed), PAGE_SIZE},
        {reinterpret_cast<void*>(last), PAGE_SIZE}},
       0, 0, 0};
  boot();
  task_struct* reader = start_task(readv_as_program, &r, "reader");
  // Read-ahead left the later pages locked; the reader sleeps on page 1.
  ASSERT_TRUE(wait_until([&] { return asleep(reader) && f.nleft > 0; }));
  // Must happen while the reader sleeps: it has passed the segment check by then and has not yet
  // copied to this segment.
  ASSERT_TRUE(tm_.machine().vm().low_free(freed));
  // Finishing the reads unlocks the pages and wakes the reader, whose copy now goes to memory that
  // is gone.
  run([] {
    for (u32 i = 0; i < f.nleft; i++) test_mapping::complete_read(f.left[i]);
  });
  ASSERT_TRUE(wait_until([] { return r.done != 0; }));
  // Just the page copied before the sleep; the failed copy adds nothing to the answer or the
  // position.
  EXPECT_EQ(r.answer, (ssize_t)PAGE_SIZE);
  EXPECT_EQ(r.pos, PAGE_SIZE);
  EXPECT_TRUE(holds_file(reinterpret_cast<u8*>(first), 0, PAGE_SIZE));
  EXPECT_TRUE(holds(reinterpret_cast<u8*>(last), PAGE_SIZE, 0xEE));
}

// ---- sendfile ----

class SendFile : public FileRead {
 protected:
  SendFile() {
    test_mapping::init(&target_);
    // Every page is cached, so the pieces the target sees depend on the position and count alone.
    cache(0, 4);
  }
  // file_send_actor hands each page's share to the target file, which records it as a piece.
  Got send(loff_t pos, size_t count) {
    Got g = {0, pos};
    run([&] {
      current_thread_info()->addr_limit = KERNEL_DS;
      g.answer = generic_file_sendfile(&f.filp, &g.pos, count, file_send_actor, &target_.filp);
    });
    return g;
  }
  test_mapping::SendTarget target_;
};

// Pieces break at page boundaries of the file: from offset 100, 8192 bytes go out as 3996, 4096
// and 100. The more flag is set while bytes of the request remain after the piece, so the third
// has it clear.
TEST_F(SendFile, EveryPieceButTheLastSaysMoreIsComing) {
  Got g = send(100, 2 * PAGE_SIZE);
  EXPECT_EQ(g.answer, (ssize_t)(2 * PAGE_SIZE));
  EXPECT_EQ(g.pos, 2 * PAGE_SIZE + 100);
  ASSERT_EQ(target_.calls, 3u);
  const auto* p = target_.pieces;
  EXPECT_EQ(p[0].offset, 100);
  EXPECT_EQ(p[0].size, PAGE_SIZE - 100);
  EXPECT_EQ(p[0].more, 1);
  EXPECT_EQ(p[1].offset, 0);
  EXPECT_EQ(p[1].size, PAGE_SIZE);
  EXPECT_EQ(p[1].more, 1);
  EXPECT_EQ(p[2].size, 100u);
  EXPECT_EQ(p[2].more, 0);
  EXPECT_EQ(p[2].index, 2u);
}

// As with reads, bytes already sent win over the error: a failure on the second piece answers one
// page, and a failure on the first answers the error itself with the position unmoved.
TEST_F(SendFile, ATargetErrorStopsWithIt) {
  target_.fail_at = 2;
  target_.error = -EPIPE;
  Got g = send(0, 3 * PAGE_SIZE);
  EXPECT_EQ(g.answer, (ssize_t)PAGE_SIZE);
  EXPECT_EQ(target_.calls, 2u);
  // fail_at is matched against the running count of calls, so the count restarts before the next
  // round.
  target_.calls = 0;
  target_.fail_at = 1;
  g = send(0, PAGE_SIZE);
  EXPECT_EQ(g.answer, -EPIPE);
  EXPECT_EQ(g.pos, 0);
  // A count of zero answers 0, although the target is still set up to fail.
  g = send(0, 0);
  EXPECT_EQ(g.answer, 0);
}

// ---- readahead ----

struct Readahead {
  const char* name;
  bool open;
  u16 mode;
  bool readpage;
  long answer;
};
// Found by GoogleTest through the argument's namespace; without it a failing case would be shown
// as the raw bytes of the struct.
void PrintTo(const Readahead& c, std::ostream* os) { *os << c.name; }

class ReadaheadCall : public FileRead, public ::testing::WithParamInterface<Readahead> {};

TEST_P(ReadaheadCall, AnswersAndReadsNothing) {
  const Readahead& c = GetParam();
  f.filp.f_mode = c.mode;
  // Takes the operation from the shared file, which the constructor sets up again for the next
  // case.
  if (!c.readpage) f.ops.readpage = nullptr;
  static files_struct files;
  files = {};
  spin_lock_init(&files.file_lock);
  files.max_fds = NR_OPEN_DEFAULT;
  // The table pointer must lead to the embedded array, since descriptors are looked up through fd
  // and bounded by max_fds.
  files.fd = files.fd_array;
  if (c.open) files.fd[3] = &f.filp;
  task_.files = &files;
  // No case expects 1, so a call that did not run cannot pass.
  long answer = 1;
  run([&] { answer = sys_readahead(3, 0, 8 * PAGE_SIZE); });
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(f.readpage_calls, 0u);
  // Back to the one reference it began with: the call dropped what it took to look up the
  // descriptor, on the error paths too.
  EXPECT_EQ(atomic_read(&f.filp.f_count), 1);
}

// A descriptor that is closed or not open for reading is EBADF; a readable file without readpage
// is EINVAL. The last case is valid and still answers 0 without starting a read.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadaheadCall,
    ::testing::Values(Readahead{"ClosedDescriptorIsEbadf", false, FILE_MODE_READ, true, -EBADF},
                      Readahead{"WriteOnlyIsEbadf", true, FILE_MODE_WRITE, true, -EBADF},
                      Readahead{"WithoutReadpageIsEinval", true, FILE_MODE_READ, false, -EINVAL},
                      Readahead{"ReadableIsZero", true, FILE_MODE_READ, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace page_cache
