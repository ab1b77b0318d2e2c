// Reading, writing and seeking at the kernel's level, on fixture files whose operations a test
// fills in: the llseek flavours and what lseek and _llseek make of them; vectored I/O's limits,
// its per-segment fallback and its events; the mandatory-lock test's three conditions; the
// synchronous request of a file that has only asynchronous operations, completed by an
// interrupt or before the wait; sendfile's bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/files_fixture.h"

#include "asm/errno.h"
#include "linux/aio.h"
#include "linux/err.h"
#include "linux/fcntl.h"
#include "linux/interrupt.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "linux/uio.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;

// Adds nothing to the fixture but a suite name; each parameterised suite below derives from it and
// adds its own row type.
class ReadWrite : public files::FilesMachine {};

// ---- seeking ----

using llseek_fn = loff_t (*)(file*, loff_t, int);

// One seek and what it must leave behind. The answer and the position are separate columns because
// a refused seek answers a negative errno while f_pos stays at its old value.
struct Seek {
  const char* label;
  llseek_fn op;     // the file's llseek (null: none)
  loff_t from;      // f_pos before
  loff_t size;      // i_size
  loff_t offset;
  int origin;
  loff_t expect;
  loff_t pos_after;
  // True for a refused seek and also for one that lands where the file already stands: in both
  // f_version must still hold its mark.
  bool version_kept;
};

class Seeks : public ReadWrite, public ::testing::WithParamInterface<Seek> {};

TEST_P(Seeks, MoveThePositionWithinTheirBoundsAndClearTheVersionOnlyOnAChange) {
  const Seek& c = GetParam();
  static file_operations fops;
  // The table is static and so shared by every row; it is emptied first so that no operation is
  // left over from the row before.
  fops = {};
  fops.llseek = c.op;
  loff_t answer = 0, pos = 0;
  u32 version = 0;
  run([&] {
    dentry* d = test_file("f", &fops);
    // generic_file_llseek works on the mapping's host, the others on the dentry's inode.
    i_size_write(d->d_inode, c.size);
    file* f = open_on(d, test_, FILE_FL_RDONLY);
    f->f_pos = c.from;
    // Any non-zero mark would do: a clear shows as 0, an untouched version as 7.
    f->f_version = 7;
    // The operation is called directly and not through sys_lseek, so the whole loff_t comes back
    // and positions past 2 GB can be compared. A null op stands for the fallback, default_llseek.
    answer = c.op ? c.op(f, c.offset, c.origin) : default_llseek(f, c.offset, c.origin);
    pos = f->f_pos;
    version = f->f_version;
    fput(f);
    dput(d);
  });
  EXPECT_EQ(answer, c.expect);
  EXPECT_EQ(pos, c.pos_after);
  EXPECT_EQ(version, c.version_kept ? 7u : 0u);
}

// The largest value of a signed 32-bit number; the rows below expect it to be accepted and one
// more to be refused, except by default_llseek.
constexpr loff_t kMax = 0x7FFFFFFF;

// Origin 0 is absolute, 1 relative to f_pos, 2 relative to i_size. From the end: 100 - 10 = 90.
// Below zero: 5 - 6 = -1, refused with the position still 5. GenericToWhereItIs succeeds with 5
// but changes nothing, so the version is kept. The default flavour steps from 0x7FFFFFFF to
// 0x80000000 where the generic and remote ones refuse that position.
INSTANTIATE_TEST_SUITE_P(
    ReadWrite, Seeks,
    ::testing::Values(
        Seek{"GenericToTheLargestPosition", generic_file_llseek, 0, 0, kMax, 0, kMax, kMax, false},
        Seek{"GenericPastIt", generic_file_llseek, 5, 0, kMax + 1, 0, -EINVAL, 5, true},
        Seek{"GenericBelowZero", generic_file_llseek, 5, 0, -6, 1, -EINVAL, 5, true},
        Seek{"GenericToWhereItIs", generic_file_llseek, 5, 0, 5, 0, 5, 5, true},
        Seek{"GenericFromTheEnd", generic_file_llseek, 0, 100, -10, 2, 90, 90, false},
        Seek{"GenericAnyOtherOriginIsAbsolute", generic_file_llseek, 1, 0, 9, 7, 9, 9, false},
        Seek{"RemoteFromTheEnd", remote_llseek, 0, 100, 1, 2, 101, 101, false},
        Seek{"RemotePastTheLargest", remote_llseek, 0, 0, kMax + 1, 0, -EINVAL, 0, true},
        Seek{"DefaultPastTheLargest", nullptr, kMax, 0, 1, 1, kMax + 1, kMax + 1, false},
        Seek{"DefaultBelowZero", default_llseek, 3, 0, -4, 1, -EINVAL, 3, true},
        Seek{"NoSeekAtAll", no_llseek, 3, 0, 0, 0, -ESPIPE, 3, true}),
    [](const ::testing::TestParamInfo<Seek>& i) { return std::string(i.param.label); });

TEST_F(ReadWrite, LseekMovesPastTwoGbAnsweringEoverflowAndLlseekReportsThePosition) {
  static file_operations fops;
  fops = {};  // default_llseek: no upper bound
  off_t past = 0, bad_origin = 0, no_seek = 0;
  // Starts at 1 because success is 0: the later check then shows that the call really set it.
  long reported = 1, bad_origin64 = 0;
  loff_t position = 0, result = 0;
  run([&] {
    int fd = install(open_on(test_file("f", &fops), test_, FILE_FL_RDONLY));
    static file_operations none;
    none = {};
    none.llseek = no_llseek;
    int pipe_like = install(open_on(test_file("p", &none), test_, FILE_FL_RDONLY));
    // This position still fits off_t. The relative step of 1 that follows makes it 0x80000000,
    // which does not fit, so only the second answer is an overflow.
    sys_lseek((unsigned int)fd, 0x7FFFFFFF, 0);
    past = sys_lseek((unsigned int)fd, 1, 1);
    // Read from the file itself, since the answer of the overflowing lseek is an errno and says
    // nothing of where the file now stands.
    position = current->files->fd[fd]->f_pos;
    auto* r = static_cast<loff_t*>(kmalloc(sizeof(loff_t), GFP_KERNEL));
    // Both offset halves are 0 and the origin is the current position, so this reports the place
    // through r without moving.
    reported = sys_llseek((unsigned int)fd, 0, 0, r, 1);
    result = *r;
    // Origin 3 is one past the last valid one. The system calls refuse it themselves, unlike
    // generic_file_llseek called directly, which takes an unknown origin as absolute.
    bad_origin = sys_lseek((unsigned int)fd, 0, 3);
    bad_origin64 = sys_llseek((unsigned int)fd, 0, 0, r, 3);
    no_seek = sys_lseek((unsigned int)pipe_like, 0, 0);
    kfree(r);
    sys_close((unsigned int)fd);
    sys_close((unsigned int)pipe_like);
  });
  EXPECT_EQ(past, -EOVERFLOW);
  EXPECT_EQ(position, 0x80000000LL) << "the position moved all the same";
  EXPECT_EQ(reported, 0);
  EXPECT_EQ(result, 0x80000000LL);
  EXPECT_EQ(bad_origin, -EINVAL);
  EXPECT_EQ(bad_origin64, -EINVAL);
  EXPECT_EQ(no_seek, -ESPIPE);
}

// ---- vectored I/O ----

// A read whose answers per call a test sets (0: all it was asked for); it notes the lengths it
// was asked for.
struct Reads {
  // As 0 means the whole count, a script cannot make a read answer end of file.
  int answers[8];
  int calls;
  size_t asked[8];
};
Reads reads;

// Plays the script by call number and never touches the buffer, so a test may pass lengths larger
// than the memory behind them.
int scripted_read(file*, char*, unsigned int count, loff_t* ppos) {
  int i = reads.calls++;
  if (i < 8) reads.asked[i] = count;
  // Calls after the eighth have no script and answer in full; the ninth segment of a nine-segment
  // read relies on this.
  int answer = i < 8 && reads.answers[i] ? reads.answers[i] : (int)count;
  if (answer > 0) *ppos += answer;
  return answer;
}

// There is no readv or writev here, which is what sends vectored calls down the path of one read
// or write per segment. The write takes everything and leaves the position alone.
const file_operations scripted_fops = [] {
  file_operations f = {};
  f.read = scripted_read;
  f.write = [](file*, const char*, unsigned int count, loff_t*) { return (int)count; };
  return f;
}();

struct Vector {
  const char* label;
  unsigned long segs;
  u32 len;            // every segment's length
  // Lets one row put a bad length behind a good first segment: 0x80000000 is negative when taken
  // as a signed 32-bit length.
  u32 second_len;     // the second segment's, when not 0
  int answers[4];     // what the read answers, call by call (0: the whole segment)
  long expect;
  int calls;
};

class Vectors : public ReadWrite, public ::testing::WithParamInterface<Vector> {};

TEST_P(Vectors, AreCheckedAsSignedCountsAndTheFallbackStopsAtAShortOrFailedSegment) {
  const Vector& c = GetParam();
  // The script and its call count are global, so they are reset before each row.
  reads = {};
  for (int i = 0; i < 4; i++) reads.answers[i] = c.answers[i];
  long answer = 0;
  u32 events = 0;
  unsigned long last_event = 0;
  // Called before the run in each test here that sets up a DirWatch.
  use_notify_caches();
  run([&] {
    int fd = install(open_on(test_file("v", &scripted_fops), test_, FILE_FL_RDWR));
    // Set up after the open and read before the close, so the readv is the only file operation in
    // between.
    vfs::DirWatch watch(test_->mnt_root, test_);
    // Room for the largest row, one segment above the limit of 1024. All segments share one small
    // buffer, which works because the scripted read stores nothing.
    auto* iov = static_cast<iovec*>(kmalloc(sizeof(iovec) * 1025, GFP_KERNEL));
    auto* buf = static_cast<char*>(kmalloc(64, GFP_KERNEL));
    for (unsigned long i = 0; i < 1025; i++) iov[i] = {buf, c.len};
    if (c.second_len) iov[1].iov_len = c.second_len;
    answer = sys_readv((unsigned long)fd, iov, c.segs);
    events = watch.count();
    last_event = watch.events();
    kfree(buf);
    kfree(iov);
    sys_close((unsigned int)fd);
  });
  EXPECT_EQ(answer, c.expect);
  EXPECT_EQ(reads.calls, c.calls);
  // A vectored read of 0 bytes still counts as an access, in contrast to the plain read tested
  // below.
  EXPECT_EQ(events, answer >= 0 ? 1u : 0u) << "every read that did not fail is an access";
  if (events) EXPECT_EQ(last_event, DN_ACCESS);
}

// Refused vectors reach the read zero times: the lengths are checked before any segment is read.
// Two of 0x40000000 sum to 0x80000000, too large for a signed count. A short second segment gives
// 4 + 2 = 6 after two calls, the third never made. An error in the third gives 4 + 4 = 8 after
// three calls, and the error itself is dropped; it is answered only when nothing was read before
// it.
INSTANTIATE_TEST_SUITE_P(
    ReadWrite, Vectors,
    ::testing::Values(Vector{"NoSegmentsReadNothing", 0, 4, 0, {}, 0, 0},
                      Vector{"TooManySegments", 1025, 4, 0, {}, -EINVAL, 0},
                      Vector{"ASegmentOf2Gb", 2, 4, 0x80000000, {}, -EINVAL, 0},
                      Vector{"TwoSegmentsOf1GbOverflowTheSum", 2, 0x40000000, 0, {}, -EINVAL, 0},
                      Vector{"NineSegmentsAllRead", 9, 4, 0, {4, 4, 4, 4}, 36, 9},
                      Vector{"AShortSegmentEndsTheRead", 9, 4, 0, {4, 2, 4, 4}, 6, 2},
                      Vector{"AnErrorAfterBytesAnswersTheBytes", 4, 4, 0, {4, 4, -EIO, 4}, 8, 3},
                      Vector{"AnErrorFirstIsTheAnswer", 4, 4, 0, {-EIO}, -EIO, 1},
                      Vector{"EmptySegmentsReadNothing", 3, 0, 0, {}, 0, 0}),
    [](const ::testing::TestParamInfo<Vector>& i) { return std::string(i.param.label); });

TEST_F(ReadWrite, APlainReadOrWriteIsAnAccessOrAModificationOnlyWhenBytesMoved) {
  reads = {};
  std::vector<u32> events(4);
  std::vector<unsigned long> kinds(4);
  std::vector<long> answers(4);
  use_notify_caches();
  run([&] {
    file* f = open_on(test_file("p", &scripted_fops), test_, FILE_FL_RDWR);
    vfs::DirWatch watch(test_->mnt_root, test_);
    auto* buf = static_cast<char*>(kmalloc(16, GFP_KERNEL));
    loff_t pos = 0;
    for (int i = 0; i < 4; i++) {
      // Passes 0 and 1 read, 2 and 3 write; the even pass of each pair asks for nothing and the
      // odd one for 5 bytes.
      size_t count = i % 2 ? 5 : 0;
      // Cleared on each pass so that the count and the kind belong to that one call.
      watch.clear();
      answers[i] = i < 2 ? vfs_read(f, buf, count, &pos) : vfs_write(f, buf, count, &pos);
      events[i] = watch.count();
      kinds[i] = watch.events();
    }
    kfree(buf);
    fput(f);
  });
  EXPECT_EQ(answers, (std::vector<long>{0, 5, 0, 5}));
  EXPECT_EQ(events, (std::vector<u32>{0, 1, 0, 1}));
  EXPECT_EQ(kinds, (std::vector<unsigned long>{0, DN_ACCESS, 0, DN_MODIFY}));
}

TEST_F(ReadWrite, EightSegmentsAreCopiedOnTheStackAndNineIntoMemoryOfTheirOwn) {
  reads = {};
  long eight = 0, nine = 0, nine_later = 0;
  run([&] {
    int fd = install(open_on(test_file("v", &scripted_fops), test_, FILE_FL_RDWR));
    auto* iov = static_cast<iovec*>(kmalloc(sizeof(iovec) * 9, GFP_KERNEL));
    auto* buf = static_cast<char*>(kmalloc(64, GFP_KERNEL));
    for (int i = 0; i < 9; i++) iov[i] = {buf, 4};
    // No block of nine segments' size can be had.
    qv_slab_fail_cache = kmem_find_general_cachep(9 * sizeof(iovec), GFP_KERNEL);
    // Set only after iov and buf have been allocated, so the failure cannot hit the test's own
    // memory.
    qv_slab_fail_after = 0;
    // Succeeds while that cache refuses, which shows that eight segments ask nothing of it.
    eight = sys_readv((unsigned long)fd, iov, 8);
    nine = sys_readv((unsigned long)fd, iov, 9);
    qv_slab_fail_cache = nullptr;
    // The same call with allocation working again: 9 * 4 = 36 bytes, so the missing memory alone
    // caused the earlier failure.
    nine_later = sys_readv((unsigned long)fd, iov, 9);
    kfree(buf);
    kfree(iov);
    sys_close((unsigned int)fd);
  });
  EXPECT_EQ(eight, 32);
  EXPECT_EQ(nine, -ENOMEM);
  EXPECT_EQ(nine_later, 36);
}

TEST_F(ReadWrite, AVectoredWriteOfNothingIsNoModificationAndOfBytesIsOne) {
  std::vector<u32> events(2);
  std::vector<long> answers(2);
  unsigned long last_event = 0;
  use_notify_caches();
  run([&] {
    int fd = install(open_on(test_file("v", &scripted_fops), test_, FILE_FL_RDWR));
    vfs::DirWatch watch(test_->mnt_root, test_);
    auto* iov = static_cast<iovec*>(kmalloc(sizeof(iovec) * 2, GFP_KERNEL));
    auto* buf = static_cast<char*>(kmalloc(64, GFP_KERNEL));
    iov[0] = iov[1] = {buf, 5};
    for (unsigned long segs : {0ul, 2ul}) {
      watch.clear();
      // segs / 2 turns the counts 0 and 2 into the indexes 0 and 1.
      answers[segs / 2] = sys_writev((unsigned long)fd, iov, segs);
      events[segs / 2] = watch.count();
      // Overwritten on each pass, so what is checked at the end is the event of the write of 2 * 5
      // bytes.
      last_event = watch.events();
    }
    kfree(buf);
    kfree(iov);
    sys_close((unsigned int)fd);
  });
  EXPECT_EQ(answers, (std::vector<long>{0, 10}));
  EXPECT_EQ(events, (std::vector<u32>{0, 1}));
  EXPECT_EQ(last_event, DN_MODIFY);
}

// ---- the mandatory-lock test ----

struct LockCase {
  const char* label;
  loff_t lock_at;  // another owner's write lock on that byte; -1: none
  // Added to the superblock's own flags for the length of the read; 0 leaves them as they were.
  u32 sb_flags;
  umode_t mode;
  bool refused;
};

class LockCases : public ReadWrite, public ::testing::WithParamInterface<LockCase> {};

// The read is of bytes 40 to 49 of a non-blocking file: a lock on 49 is in its way, one on 50
// is not.
TEST_P(LockCases, MeetOnlyLocksInTheirRangeWithTheMountFlagAndSetGroupIdWithoutExecute) {
  const LockCase& c = GetParam();
  long answer = 0, locked = 0;
  reads = {};
  // An answer of 3 differs both from the 10 bytes asked for and from any error, so it shows that
  // the read operation itself was reached.
  reads.answers[0] = 3;
  run([&] {
    dentry* d = test_file("m", &scripted_fops, S_IFREG | c.mode);
    inode* i = d->d_inode;
    // The flags belong to the whole superblock, so they are put back after the read.
    u32 saved = i->i_sb->s_flags;
    i->i_sb->s_flags |= c.sb_flags;
    // Without the non-blocking flag a read that meets the lock would sleep for its release, and
    // nothing here would release it.
    file* f = open_on(d, test_, FILE_FL_RDONLY | FILE_FL_NONBLOCK);
    // Where the row has no lock, locked keeps its 0 and the check at the end still holds.
    if (c.lock_at >= 0) locked = other_owners_lock(f, FCNTL_WRLCK, c.lock_at, c.lock_at);
    f->f_pos = 40;
    auto* buf = static_cast<char*>(kmalloc(16, GFP_KERNEL));
    answer = vfs_read(f, buf, 10, &f->f_pos);
    kfree(buf);
    // The lock is held in another owner's name, so it is removed explicitly under that owner while
    // the file is still open.
    locks_remove_posix(f, other_owner());
    i->i_sb->s_flags = saved;
    fput(f);
    dput(d);
  });
  EXPECT_EQ(locked, 0);
  EXPECT_EQ(answer, c.refused ? -EAGAIN : 3);
}

// The first row meets every condition, and each later one breaks just one. Mode 02644 has
// set-group-id without group execute; 02654 adds group execute, and 0644 drops set-group-id. The
// range is 40 to 40 + 10 - 1 = 49.
INSTANTIATE_TEST_SUITE_P(
    ReadWrite, LockCases,
    ::testing::Values(LockCase{"AllThree", 49, MS_MANDLOCK, 02644, true},
                      LockCase{"LockPastTheRange", 50, MS_MANDLOCK, 02644, false},
                      LockCase{"NoLocks", -1, MS_MANDLOCK, 02644, false},
                      LockCase{"NotOnTheMount", 49, 0, 02644, false},
                      LockCase{"GroupExecute", 49, MS_MANDLOCK, 02654, false},
                      LockCase{"NoSetGroupId", 49, MS_MANDLOCK, 0644, false}),
    [](const ::testing::TestParamInfo<LockCase>& i) { return std::string(i.param.label); });

// ---- the synchronous request ----

// A file with only aio_read and aio_write: it queues the request, or completes it itself
// before it answers, as the test asks.
struct Async {
  // Null until a request is queued; the interrupt handler and the test's wait both go by that.
  kiocb* queued;
  bool complete_first;
  int irq_answer;
};
Async async;

// Answers -EIOCBQUEUED even when the request is already complete, so the caller learns the byte
// count from aio_complete and not from this return value.
int async_op(kiocb* iocb, unsigned int count, loff_t pos) {
  if (async.complete_first) {
    // The position is set before the completion, because once it is completed the request may
    // belong to its waiter again and must not be touched.
    iocb->ki_pos = pos + count;
    aio_complete(iocb, (long)count, 0);
  } else {
    async.queued = iocb;
  }
  return -EIOCBQUEUED;
}

const file_operations async_fops = [] {
  file_operations f = {};
  f.aio_read = [](kiocb* iocb, char*, unsigned int count, loff_t pos) { return async_op(iocb, count, pos); };
  f.aio_write = [](kiocb* iocb, const char*, unsigned int count, loff_t pos) { return async_op(iocb, count, pos); };
  return f;
}();

// The interrupt that ends the queued request: 12 bytes done, the position past them.
irqreturn_t complete_from_irq(int, void*, pt_regs*) {
  kiocb* iocb = async.queued;
  // With no request queued there is nothing to complete, so the interrupt is not claimed.
  if (!iocb) return IRQ_NONE;
  // Moved before aio_complete for the same reason as in async_op: the waiter may go on as soon as
  // that call is made.
  iocb->ki_pos += 12;
  async.irq_answer = aio_complete(iocb, 12, 0);
  return IRQ_HANDLED;
}

struct SyncRead {
  int fd;
  long answer;
  loff_t pos;
  // Written by the reader task and polled by the test, hence volatile.
  volatile bool done;
};

// Runs as a task of its own, since it sleeps inside vfs_read until the interrupt. It finds the
// file by number in current's table, which works only because that table is shared with the task
// that installed it.
void read_sync(void* arg) {
  auto* r = static_cast<SyncRead*>(arg);
  auto* buf = static_cast<char*>(kmalloc(64, GFP_KERNEL));
  file* f = current->files->fd[r->fd];
  r->answer = vfs_read(f, buf, 64, &f->f_pos);
  // Taken before the close, which may release the file.
  r->pos = f->f_pos;
  kfree(buf);
  sys_close((unsigned int)r->fd);
  // Set last, so whoever sees it true finds the answer and the position filled in.
  r->done = true;
}

// Interrupt lines need the machine's tick.
class ReadWriteIrq : public files::FilesMachine {
 protected:
  ReadWriteIrq() : FilesMachine(true) {}
};

TEST_F(ReadWriteIrq, AQueuedSynchronousReadEndsWhenAnInterruptCompletesIt) {
  async = {};
  // The reader uses this after the run that spawned it has ended; static storage stays valid even
  // if an ASSERT leaves the test early.
  static SyncRead r;
  r = {};
  int registered = -1;
  task_struct* reader = nullptr;
  run([&] {
    // The handler is in place before the reader starts. The address of async is the device id, and
    // free_irq must be given the same one.
    registered = request_irq(5, complete_from_irq, 0, "completer", &async);
    file* f = open_on(test_file("a", &async_fops), test_, FILE_FL_RDONLY);
    f->f_pos = 100;
    r.fd = install(f);
    // The reader shares this table (forked with it) and closes the file.
    reader = spawn(read_sync, &r, "reader", nullptr, CLONE_FILES | linux_tasks::kSpawnFlags);
  });
  ASSERT_EQ(registered, 0);
  ASSERT_NE(reader, nullptr);
  // Both conditions are needed: the request is queued before the task goes to sleep, and the state
  // alone could be that of some other sleep.
  ASSERT_TRUE(wait_until([&] { return async.queued && reader->state == TASK_UNINTERRUPTIBLE; }, 20000));
  EXPECT_FALSE(r.done);
  // Completes 12 of the 64 bytes asked for; the position goes from 100 to 112.
  tm_.raise_irq(5);
  ASSERT_TRUE(wait_until([] { return r.done; }, 20000));
  EXPECT_EQ(async.irq_answer, 1);
  EXPECT_EQ(r.answer, 12);
  EXPECT_EQ(r.pos, 112) << "the request's end position";
  run([&] { free_irq(5, &async); });
}

TEST_F(ReadWrite, ARequestCompletedBeforeTheWaitReturnsAtOnceAndAWriteToo) {
  async = {};
  // With this set, async_op completes each request before it returns, so no interrupt is needed
  // and this plain fixture will do.
  async.complete_first = true;
  long read = 0, written = 0;
  loff_t pos = 0;
  run([&] {
    file* f = open_on(test_file("a", &async_fops), test_, FILE_FL_RDWR);
    auto* buf = static_cast<char*>(kmalloc(64, GFP_KERNEL));
    read = vfs_read(f, buf, 20, &f->f_pos);
    // Carries on from where the read left f_pos: 0 + 20, then 20 + 30 = 50.
    written = vfs_write(f, buf, 30, &f->f_pos);
    pos = f->f_pos;
    kfree(buf);
    fput(f);
  });
  EXPECT_EQ(read, 20);
  EXPECT_EQ(written, 30);
  EXPECT_EQ(pos, 50);
}

// ---- sendfile ----

// A target whose sendpage takes what it is given and notes how much.
size_t sent;
int take_page(file*, page*, int, unsigned int size, loff_t* pos, int) {
  // Adds up over calls, so a test copies the total before its next sendfile.
  sent += size;
  *pos += size;
  return (int)size;
}

// Has sendpage alone, so it can serve as a target but not as a source.
const file_operations sink_fops = [] {
  file_operations f = {};
  f.sendpage = take_page;
  return f;
}();

TEST_F(ReadWrite, SendfileIsCutAtTwoGbAndRefusesToStartThere) {
  sent = 0;
  long cut = 0, at_end = 0, to_ramfs = 0, from_sink = 0;
  loff_t moved = 0;
  size_t cut_bytes = 0;
  run([&] {
    dentry* src = ram_file("big");
    // Only the size is set and no data is written, which gives a file of nearly 2 GB without the
    // memory for it.
    i_size_write(src->d_inode, 0x7FFFFFFF);
    int in = install(open_on(src, ram_, FILE_FL_RDONLY));
    int out = install(open_on(test_file("sink", &sink_fops), test_, FILE_FL_WRONLY));
    int ram_out = install(open_on(ram_file("copy"), ram_, FILE_FL_WRONLY));
    auto* off = static_cast<off_t*>(kmalloc(sizeof(off_t), GFP_KERNEL));
    *off = 0x7FFFFFF0;
    // 0x7FFFFFFF - 0x7FFFFFF0 leaves 15 of the 100 bytes. The offset then stands exactly at the
    // limit.
    cut = sys_sendfile(out, in, off, 100);
    moved = *off;
    cut_bytes = sent;
    *off = 0x7FFFFFFF;
    // At the limit no byte is left, and the answer is an error rather than the 0 of an end of
    // file.
    at_end = sys_sendfile(out, in, off, 100);
    *off = 0;
    // The offset is back at 0, so the limit cannot be what refuses this call or the next one.
    to_ramfs = sys_sendfile(ram_out, in, off, 10);
    // Uses the write-only sink as its own source, so it is refused for the way the source was
    // opened.
    from_sink = sys_sendfile(out, out, off, 10);
    kfree(off);
    // Takes back the size that no data stood behind before the files are closed.
    i_size_write(src->d_inode, 0);
    for (int fd : {in, out, ram_out}) sys_close((unsigned int)fd);
    dput(src);
  });
  EXPECT_EQ(cut, 15);
  EXPECT_EQ(cut_bytes, 15u);
  EXPECT_EQ(moved, 0x7FFFFFFF);
  EXPECT_EQ(at_end, -EOVERFLOW);
  EXPECT_EQ(to_ramfs, -EINVAL) << "ramfs files have no sendpage";
  EXPECT_EQ(from_sink, -EBADF) << "not open for reading";
}

}  // namespace
