// POSIX and flock locks at the kernel's level, on ramfs files: the ranges of one owner merge,
// split and go; the user records' conversions and their limits; another owner's lock in the
// way, shown by F_GETLK and waited for; deadlocks refused, and a cycle that does not pass
// through the requester ending the walk; flock's sharing and conversions; the report of
// locks and waiters; every close dropping the owner's locks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/files_fixture.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/err.h"
#include "linux/fcntl.h"
#include "linux/file.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;

// The inclusive end a lock carries when its user record asked for length 0, that is, up to the end
// of the file whatever its size.
constexpr s64 kEof = OFFSET_MAX;

// One lock of an inode's list as a test sees it.
struct Lock {
  s64 start, end;
  int type;
  bool operator==(const Lock&) const = default;
};

void PrintTo(const Lock& l, std::ostream* os) {
  *os << "{" << l.start << "-" << (l.end == kEof ? std::string("EOF") : std::to_string(l.end)) << " type "
      << l.type << "}";
}

// The POSIX locks of an inode, in list order, kept in place (driver stacks allocate nothing).
struct Seen {
  // Eight slots are the limit of what a test can see: posix_locks stops there without a sign, so a
  // case that leaves more locks needs a larger array. vec() allocates and is meant for the checks
  // after run has returned.
  Lock locks[8];
  int n;
  std::vector<Lock> vec() const { return std::vector<Lock>(locks, locks + n); }
};

// Driver code.
Seen posix_locks(inode* i) {
  Seen out{};
  // The inode keeps flock locks in the same list, so records without FL_POSIX are passed over. The
  // order of the list is kept, because the tests compare it too.
  for (file_lock* fl = i->i_flock; fl && out.n < 8; fl = fl->fl_next)
    if (fl->fl_flags & FL_POSIX) out.locks[out.n++] = {fl->fl_start, fl->fl_end, fl->fl_type};
  return out;
}

// Driver code: fcntl64's lock commands and fcntl's, with the record in kernel memory.
long lock64(int fd, unsigned int cmd, int type, s64 start, s64 len, int whence = 0) {
  // The record lies on the kernel stack and is passed as if it were a user pointer, which the copy
  // routines accept while the task's address limit is KERNEL_DS. A task begun with start() sets
  // that limit itself before it calls this.
  flock64 l = {(s16)type, (s16)whence, start, len, 0};
  return sys_fcntl64((unsigned int)fd, cmd, (unsigned long)&l);
}
// start and len are 32 bits wide here, as in the older record. The record is copied to out after
// the call whatever the answer was, so that a test can read what F_GETLK wrote into it.
long lock32(int fd, unsigned int cmd, int type, s32 start, s32 len, int whence = 0, flock* out = nullptr) {
  flock l = {(s16)type, (s16)whence, start, len, 0};
  long r = sys_fcntl((unsigned int)fd, cmd, (unsigned long)&l);
  if (out) *out = l;
  return r;
}

class FileLocks : public files::FilesMachine {
 protected:
  // Driver code: a descriptor of the ramfs file "f" opened with flags.
  int open_f(int flags = FILE_FL_RDWR) { return install(open_on(ram_file("f"), ram_, flags)); }

  // The report, read in windows of `window` bytes, kept whole.
  struct Report {
    char text[2048];
    int len;
    std::string str() const { return std::string(text, (size_t)len); }
  };
  // Driver code.
  static void report(Report* r, int window = 1000) {
    // The text is gathered as a reader of a proc file would do it, by asking for window after
    // window at growing offsets. window must not be larger than buf, and buf is static, so two
    // tasks must not run this at once.
    r->len = 0;
    static char buf[1024];
    for (loff_t at = 0;; at += window) {
      char* start = nullptr;
      int n = get_locks_status(buf, &start, at, window);
      // Text beyond the 2048 bytes of the report is dropped, but the loop still reads on to the
      // end.
      for (int i = 0; i < n && r->len < (int)sizeof r->text; i++) r->text[r->len++] = buf[i];
      // A window that is not filled marks the end. If the report's length is a multiple of the
      // window, one more call answers 0 and ends the loop.
      if (n < window) return;
    }
  }
};

// ---- one owner's ranges ----

struct RangeCase {
  const char* label;
  // The types are 0 for a read lock, 1 for a write lock and 2 for an unlock; a len of 0 reaches to
  // the end of the file.
  std::vector<std::vector<s64>> steps;  // {type, start, len}, in order
  // The locks expected in list order, with inclusive ends: start 5 and len 10 in a step become 5
  // to 14 here.
  std::vector<Lock> left;
};

class Ranges : public FileLocks, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(Ranges, MergeSplitAndGoAsTheirOwnerAsks) {
  const RangeCase& c = GetParam();
  // The nested vectors are flattened before the kernel task runs. The array bounds a case to eight
  // steps of three numbers, and so does answers below.
  s64 steps[8][3];
  size_t n = c.steps.size();
  for (size_t i = 0; i < n; i++)
    for (int k = 0; k < 3; k++) steps[i][k] = c.steps[i][k];
  long answers[8] = {};
  Seen left{};
  run([&] {
    int fd = open_f();
    for (size_t i = 0; i < n; i++) answers[i] = lock64(fd, FCNTL_SETLK64, (int)steps[i][0], steps[i][1], steps[i][2]);
    // The list has to be read before the close, since closing the descriptor drops this owner's
    // locks and would leave nothing to compare.
    left = posix_locks(current->files->fd[fd]->f_dentry->d_inode);
    sys_close((unsigned int)fd);
  });
  EXPECT_EQ(std::vector<long>(answers, answers + n), std::vector<long>(n, 0));
  EXPECT_EQ(left.vec(), c.left);
}

// The split, traced: reads of 0-9 and 10-19 merge into 0-19, then a write of 10 bytes from 5 takes
// 5-14 and leaves reads at 0-4 and 15-19. The request to the end, traced: a read of 20-30 is
// swallowed by one from 10 to the end, and unlocking from 25 on leaves 10-24.
INSTANTIATE_TEST_SUITE_P(
    FileLocks, Ranges,
    ::testing::Values(
        RangeCase{"AdjacentReadLocksMerge", {{0, 0, 10}, {0, 10, 10}}, {{0, 19, 0}}},
        RangeCase{"AWriteLockInsideSplitsInThree", {{0, 0, 10}, {0, 10, 10}, {1, 5, 10}},
                  {{0, 4, 0}, {5, 14, 1}, {15, 19, 0}}},
        RangeCase{"UnlockingTheMiddleLeavesTwo", {{0, 0, 20}, {2, 5, 10}}, {{0, 4, 0}, {15, 19, 0}}},
        RangeCase{"UnlockingEverythingLeavesNone", {{1, 0, 20}, {1, 40, 5}, {2, 0, 0}}, {}},
        // A request to the end of the file meets the locks it overlaps and merges with them.
        RangeCase{"ARequestToTheEndMergesWithWhatItMeets", {{0, 20, 11}, {0, 10, 0}, {2, 25, 0}}, {{10, 24, 0}}},
        RangeCase{"DisjointLocksStayInStartOrder", {{1, 50, 10}, {1, 0, 10}}, {{0, 9, 1}, {50, 59, 1}}}),
    [](const ::testing::TestParamInfo<RangeCase>& i) { return std::string(i.param.label); });

// Cutting 5-14 out of one lock on 0-19 leaves two pieces, so the list needs one record more than
// it has. The allocation has to fail before the list is touched, or the owner would lose part of a
// lock on an error.
TEST_F(FileLocks, ASplitWithoutItsSecondSpareRecordIsRefusedAndChangesNothing) {
  long answer = 0;
  Seen left{};
  run([&] {
    int fd = open_f();
    lock64(fd, FCNTL_SETLK64, FCNTL_RDLCK, 0, 20);
    qv_slab_fail_cache = cache_named("file_lock_cache");
    // Two allocations from the cache succeed and the third fails.
    qv_slab_fail_after = 2;  // the request and the first spare
    answer = lock64(fd, FCNTL_SETLK64, FCNTL_UNLCK, 5, 10);
    // The failure setting is global to the slab allocator; it is taken back at once so that later
    // lock records can be allocated again.
    qv_slab_fail_cache = nullptr;
    left = posix_locks(current->files->fd[fd]->f_dentry->d_inode);
    sys_close((unsigned int)fd);
  });
  EXPECT_EQ(answer, -ENOLCK);
  EXPECT_EQ(left.vec(), (std::vector<Lock>{{0, 19, 0}}));
}

// The three requests leave a read lock on 10-24, as in the range case above. Here the proof comes
// from outside: a write lock of another owner at byte 40 must be granted, which a leftover tail of
// the merged lock would refuse.
TEST_F(FileLocks, AfterTheEndMendAnotherOwnerTakesWhatWasUnlocked) {
  long other = 1;
  run([&] {
    int fd = open_f();
    lock64(fd, FCNTL_SETLK64, FCNTL_RDLCK, 20, 11);
    lock64(fd, FCNTL_SETLK64, FCNTL_RDLCK, 10, 0);
    lock64(fd, FCNTL_SETLK64, FCNTL_UNLCK, 25, 0);
    // This helper takes an inclusive end, not a length: 40, 40 is the single byte 40.
    other = other_owners_lock(current->files->fd[fd], FCNTL_WRLCK, 40, 40);
    // Closing fd drops the locks of the current table, not those of the other owner, so these are
    // removed by naming their owner.
    locks_remove_posix(current->files->fd[fd], other_owner());
    sys_close((unsigned int)fd);
  });
  EXPECT_EQ(other, 0) << "25 to the end was unlocked";
}

// ---- the user records ----

struct RecordCase {
  const char* label;
  bool wide;  // flock64
  // The base of start: 0 is the beginning of the file, 1 the file position, and 3 is no known
  // base.
  int whence;
  s64 start, len;
  long answer;
  // The lock expected in the list, looked at when answer is 0.
  Lock made;
};

class Records : public FileLocks, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(Records, AreConvertedFromTheirBaseWithinTheirLimits) {
  const RecordCase& c = GetParam();
  long answer = 0;
  Seen made{};
  run([&] {
    int fd = open_f();
    file* f = current->files->fd[fd];
    // With the position at 100, a start of -10 relative to it is byte 90. The cases with whence 1
    // depend on this number.
    f->f_pos = 100;
    answer = c.wide ? lock64(fd, FCNTL_SETLK64, FCNTL_WRLCK, c.start, c.len, c.whence)
                    : lock32(fd, FCNTL_SETLK, FCNTL_WRLCK, (s32)c.start, (s32)c.len, c.whence);
    made = posix_locks(f->f_dentry->d_inode);
    sys_close((unsigned int)fd);
  });
  EXPECT_EQ(answer, c.answer);
  // A refused request must also leave no lock behind, so the expected list is empty whenever an
  // error is expected.
  EXPECT_EQ(made.vec(), c.answer ? std::vector<Lock>{} : std::vector<Lock>{c.made});
}

// A length of 5 from byte 90 covers 90-94. A length of -5 covers the five bytes before it, 85-89,
// which the 32-bit record allows and the 64-bit one refuses. 0x7FFFFFF0 plus 0x20 bytes would end
// at 0x8000000F, above the largest 32-bit offset 0x7FFFFFFF. Length 0 has no such limit and gives
// the open end even in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    FileLocks, Records,
    ::testing::Values(RecordCase{"FromThePositionForward", false, 1, -10, 5, 0, {90, 94, 1}},
                      RecordCase{"FromThePositionBackward", false, 1, -10, -5, 0, {85, 89, 1}},
                      RecordCase{"WideFromThePosition", true, 1, -10, 5, 0, {90, 94, 1}},
                      RecordCase{"WideBackwardIsRefused", true, 1, -10, -5, -EINVAL, {}},
                      RecordCase{"AnUnknownWhence", false, 3, 0, 1, -EINVAL, {}},
                      RecordCase{"BeforeTheStartOfTheFile", false, 0, -1, 1, -EINVAL, {}},
                      RecordCase{"PastTwoGigabytesIn32Bits", false, 0, 0x7FFFFFF0, 0x20, -EOVERFLOW, {}},
                      RecordCase{"PastTheLargestIn64Bits", true, 0, 0x7FFFFFFFFFFFFFF0LL, 0x20, -EOVERFLOW, {}},
                      RecordCase{"ToTheEnd", false, 0, 7, 0, 0, {7, kEof, 1}}),
    [](const ::testing::TestParamInfo<RecordCase>& i) { return std::string(i.param.label); });

TEST_F(FileLocks, TypesAndAccessModesAreChecked) {
  // Each result begins with a value the check at the end would reject, so a body that did not run
  // cannot pass.
  long bad_type = 0, read_on_write_only = 0, write_on_read_only = 0, unlock_on_read_only = 1;
  run([&] {
    int w = open_f(FILE_FL_WRONLY), r = open_f(FILE_FL_RDONLY);
    // 3 is none of the three lock types. The refusal is -EINVAL, not the -EBADF of a wrong access
    // mode.
    bad_type = lock32(w, FCNTL_SETLK, 3, 0, 1);
    read_on_write_only = lock32(w, FCNTL_SETLK, FCNTL_RDLCK, 0, 1);
    write_on_read_only = lock32(r, FCNTL_SETLK, FCNTL_WRLCK, 0, 1);
    // An unlock needs neither read nor write access and succeeds even though this owner holds
    // nothing.
    unlock_on_read_only = lock32(r, FCNTL_SETLK, FCNTL_UNLCK, 0, 1);
    sys_close((unsigned int)w);
    sys_close((unsigned int)r);
  });
  EXPECT_EQ(bad_type, -EINVAL);
  EXPECT_EQ(read_on_write_only, -EBADF);
  EXPECT_EQ(write_on_read_only, -EBADF);
  EXPECT_EQ(unlock_on_read_only, 0);
}

// ---- another owner ----

TEST_F(FileLocks, AnotherOwnersLockIsInTheWayAndShownByGetlk) {
  long set = 0, get = 1, get_free = 1, get_eof = 1, get_far = 0, get_far64 = 1;
  flock seen{}, free_seen{}, eof_seen{};
  flock64 far64{};
  run([&] {
    int fd = open_f();
    file* f = current->files->fd[fd];
    other_owners_lock(f, FCNTL_WRLCK, 0, 99);
    // Bytes 50-59 lie inside the other owner's write lock on 0-99, so even a read lock is refused,
    // and F_SETLK does not wait.
    set = lock32(fd, FCNTL_SETLK, FCNTL_RDLCK, 50, 10);
    // The same request as a question succeeds and has its record overwritten with the lock in the
    // way: the whole of 0-99, not the part that overlaps.
    get = lock32(fd, FCNTL_GETLK, FCNTL_RDLCK, 50, 10, 0, &seen);
    // Byte 100 is the first one free. With nothing in the way the answer is the type F_UNLCK.
    get_free = lock32(fd, FCNTL_GETLK, FCNTL_WRLCK, 100, 10, 0, &free_seen);
    other_owners_lock(f, FCNTL_RDLCK, 1000, kEof);
    get_eof = lock32(fd, FCNTL_GETLK, FCNTL_WRLCK, 2000, 1, 0, &eof_seen);
    // The other owner's earlier locks must go first, or the question over the whole file below
    // would meet the lock at 0 instead of the far one.
    locks_remove_posix(f, other_owner());
    // One byte at 0x80000000, the first offset a signed 32-bit field cannot hold. The old record
    // has to answer -EOVERFLOW instead of a cut number, while the 64-bit one shows the lock.
    other_owners_lock(f, FCNTL_RDLCK, 0x80000000LL, 0x80000000LL);
    get_far = lock32(fd, FCNTL_GETLK, FCNTL_WRLCK, 0, 0);
    flock64 l = {FCNTL_WRLCK, 0, 0, 0, 0};
    get_far64 = sys_fcntl64((unsigned int)fd, FCNTL_GETLK64, (unsigned long)&l);
    far64 = l;
    locks_remove_posix(f, other_owner());
    sys_close((unsigned int)fd);
  });
  EXPECT_EQ(set, -EAGAIN);
  EXPECT_EQ(get, 0);
  EXPECT_EQ(seen.l_type, FCNTL_WRLCK);
  EXPECT_EQ(seen.l_start, 0);
  // The length is rebuilt from the inclusive ends: 99 - 0 + 1.
  EXPECT_EQ(seen.l_len, 100);
  EXPECT_EQ(seen.l_pid, 4242);
  EXPECT_EQ(seen.l_whence, 0);
  EXPECT_EQ(get_free, 0);
  EXPECT_EQ(free_seen.l_type, FCNTL_UNLCK);
  EXPECT_EQ(get_eof, 0);
  EXPECT_EQ(eof_seen.l_start, 1000);
  EXPECT_EQ(eof_seen.l_len, 0) << "a lock to the end of the file";
  EXPECT_EQ(get_far, -EOVERFLOW);
  EXPECT_EQ(get_far64, 0);
  EXPECT_EQ(far64.l_start, 0x80000000LL);
  EXPECT_EQ(far64.l_len, 1);
}

TEST_F(FileLocks, AWaiterSleepsUntilTheLockGoesAndASignalEndsItsWait) {
  // These are static because the tasks started below read and write them outside the body of any
  // run call.
  static file* f;
  static inode* ino;
  static volatile long granted, interrupted;
  granted = interrupted = 1;
  run([&] {
    int fd = open_f();
    f = current->files->fd[fd];
    // The extra reference keeps the file alive after the close below, for both waiters and for the
    // cleanup at the end of the test.
    get_file(f);
    ino = f->f_dentry->d_inode;
    // The descriptor is closed before the other owner locks the range. From here on the file is
    // held by the reference alone and is in no table until a waiter installs it.
    sys_close((unsigned int)fd);
    other_owners_lock(f, FCNTL_WRLCK, 0, 99);
  });
  // Builds the body of a task that asks for bytes 50-59 and sleeps while the other owner holds
  // 0-99. The answer goes through the pointer, so the two rounds do not share a result.
  auto waiter = [](volatile long* answer) {
    return std::function<void()>([answer] {
      current_thread_info()->addr_limit = KERNEL_DS;
      // The descriptor uses up a reference when it is closed; get_file on the next line pays for
      // it, so the test's own reference remains.
      int fd = install(f);
      get_file(f);
      *answer = lock64(fd, FCNTL_SETLKW64, FCNTL_WRLCK, 50, 10);
      sys_close((unsigned int)fd);
    });
  };
  // Looks at the waiters of the first lock in the list. That is enough here because the other
  // owner's lock is the one lock on the inode.
  auto waiting = [] { return ino->i_flock && !list_empty(&ino->i_flock->fl_block); };
  // The task is given the address of this function object, so the object must live until the task
  // has finished.
  const std::function<void()> first = waiter(&granted);
  task_struct* t = start(&first, "waiter");
  ASSERT_TRUE(wait_until(waiting, 20000));
  static Report while_waiting;
  run([&] { report(&while_waiting); });
  // Removing the lock is what wakes the waiter. The request is then tried again and granted.
  run([&] { locks_remove_posix(f, other_owner()); });
  ASSERT_TRUE(wait_until([t] { return finished(t); }, 20000));
  EXPECT_EQ(granted, 0);
  // An arrow marks a request that waits; it is printed under the lock that blocks it.
  EXPECT_NE(while_waiting.str().find(" -> POSIX  ADVISORY  WRITE "), std::string::npos) << while_waiting.str();

  run([&] { other_owners_lock(f, FCNTL_WRLCK, 0, 99); });
  const std::function<void()> second = waiter(&interrupted);
  t = start(&second, "interrupted");
  ASSERT_TRUE(wait_until(waiting, 20000));
  // The other owner still holds its lock here, so the signal is the one thing that can end this
  // wait.
  run([&] { send_sig(SIGUSR1, t, 1); });
  ASSERT_TRUE(wait_until([t] { return finished(t); }, 20000));
  static Report after;
  run([&] {
    // The report is taken while the blocking lock is still there. Once that lock was removed, a
    // request left on its queue would no longer show.
    report(&after);
    locks_remove_posix(f, other_owner());
    fput(f);
  });
  // The raw kernel answer is seen because the system call function is called directly, with no
  // return to user mode to turn it into a restart or -EINTR.
  EXPECT_EQ(interrupted, -ERESTARTSYS);
  EXPECT_EQ(after.str().find(" ->"), std::string::npos) << "the request left its queue: " << after.str();
}

// ---- deadlocks ----

// Records of made-up owners (tables no task has), queued as a lock manager queues them.
struct Owners {
  // An owner is the address of its table, which is what fl_owner is compared with. The tables
  // themselves are not filled in by the tests.
  files_struct tables[4];
  // Makes a record without queueing it; end is inclusive. The caller hands it to posix_lock_file
  // and frees it itself, also after it was granted.
  file_lock* make(file* f, int owner, int type, s64 start, s64 end, bool sleeps) {
    file_lock* fl = locks_alloc_lock();
    fl->fl_owner = &tables[owner];
    // The number tells the owners apart in the report: owner 3 appears as 103.
    fl->fl_pid = 100 + (u32)owner;
    fl->fl_file = f;
    // With FL_SLEEP a request that meets a foreign lock is put on that lock's queue and answered
    // with -EAGAIN; the caller is expected to do the sleeping.
    fl->fl_flags = FL_POSIX | (sleeps ? FL_SLEEP : 0);
    fl->fl_type = (u8)type;
    fl->fl_start = start;
    fl->fl_end = end;
    return fl;
  }
};

TEST_F(FileLocks, AWaitThatWouldCloseACycleIsRefused) {
  long deadlock = 0;
  run([&] {
    static Owners o;
    int fd = open_f();
    file* f = current->files->fd[fd];
    enum { A, B };
    // A holds 0-99 and B holds 200-299. A then waits for byte 200, so A depends on B. When B asks
    // for byte 50, which is A's, the walk from A leads to B itself, and the request is refused
    // instead of queued.
    file_lock* held_a = o.make(f, A, FCNTL_WRLCK, 0, 99, false);
    file_lock* held_b = o.make(f, B, FCNTL_WRLCK, 200, 299, false);
    posix_lock_file(f, held_a);
    posix_lock_file(f, held_b);
    file_lock* a_waits = o.make(f, A, FCNTL_WRLCK, 200, 200, true);
    posix_lock_file(f, a_waits);  // queued on B's lock
    file_lock* b_asks = o.make(f, B, FCNTL_WRLCK, 50, 50, true);
    deadlock = posix_lock_file(f, b_asks);
    // The waiting record must leave its queue before it is freed, or the queue would keep pointing
    // at it.
    posix_unblock_lock(f, a_waits);
    for (int owner : {A, B}) locks_remove_posix(f, &o.tables[owner]);
    for (file_lock* fl : {held_a, held_b, a_waits, b_asks}) locks_free_lock(fl);
    sys_close((unsigned int)fd);
  });
  EXPECT_EQ(deadlock, -EDEADLK);
}

// B waits twice: on A's lock and on C's. A's wait on B was let in while B's newest request
// led to C, so the cycle A, B, A was never seen. Once C's lock goes, a walk from A goes round
// it: it must end, and D's request is queued.
TEST_F(FileLocks, AWalkRoundACycleWithoutTheRequesterEnds) {
  long d_answer = 0;
  static Report seen;
  run([&] {
    static Owners o;
    int fd = open_f();
    file* f = current->files->fd[fd];
    enum { A, B, C, D };
    file_lock* held_a = o.make(f, A, FCNTL_WRLCK, 0, 9, false);
    file_lock* held_b = o.make(f, B, FCNTL_WRLCK, 100, 109, false);
    file_lock* held_c = o.make(f, C, FCNTL_WRLCK, 200, 209, false);
    // The three ranges do not overlap, so all three are granted and the later requests each meet
    // exactly one holder.
    for (file_lock* fl : {held_a, held_b, held_c}) posix_lock_file(f, fl);
    file_lock* b_on_a = o.make(f, B, FCNTL_WRLCK, 0, 0, true);
    file_lock* b_on_c = o.make(f, B, FCNTL_WRLCK, 200, 200, true);
    file_lock* a_on_b = o.make(f, A, FCNTL_WRLCK, 100, 100, true);
    file_lock* d_on_a = o.make(f, D, FCNTL_WRLCK, 5, 5, true);
    // The order matters: B's request on C has to be queued after its request on A, so that a walk
    // which reaches B finds the one leading to C. C waits for nothing, and A's request on B is let
    // in.
    posix_lock_file(f, b_on_a);
    posix_lock_file(f, b_on_c);
    posix_lock_file(f, a_on_b);
    // This also takes b_on_c off its queue, so B is left with its wait on A and the cycle is
    // closed. It is the reason b_on_c is missing from the unblocking below.
    locks_remove_posix(f, &o.tables[C]);
    d_answer = posix_lock_file(f, d_on_a);
    report(&seen);
    for (file_lock* fl : {d_on_a, a_on_b, b_on_a}) posix_unblock_lock(f, fl);
    for (int owner : {A, B, D}) locks_remove_posix(f, &o.tables[owner]);
    for (file_lock* fl : {held_a, held_b, held_c, b_on_a, b_on_c, a_on_b, d_on_a}) locks_free_lock(fl);
    sys_close((unsigned int)fd);
  });
  EXPECT_EQ(d_answer, -EAGAIN) << "queued, to wait";
  // 103 is D's number, 100 + 3: its request is in the report, queued under A's lock.
  EXPECT_NE(seen.str().find(" -> POSIX  ADVISORY  WRITE 103 "), std::string::npos) << seen.str();
}

// ---- the report ----

TEST_F(FileLocks, TheReportShowsEachLockAndItsWaitersAndCutsItsWindows) {
  static Report whole, in_pieces;
  static char window[64];
  int cut = 0;
  unsigned long ino = 0;
  u32 dev = 0;
  run([&] {
    static Owners o;
    int fd = open_f();
    file* f = current->files->fd[fd];
    ino = f->f_dentry->d_inode->i_ino;
    dev = f->f_dentry->d_inode->i_sb->s_dev;
    file_lock* held = o.make(f, 0, FCNTL_WRLCK, 0, 99, false);
    file_lock* eof = o.make(f, 0, FCNTL_RDLCK, 1000, kEof, false);
    // Bytes 50-59 lie within the write lock held by owner 0, so this read request is queued there
    // and printed under that lock.
    file_lock* waits = o.make(f, 1, FCNTL_RDLCK, 50, 59, true);
    posix_lock_file(f, held);
    posix_lock_file(f, eof);
    posix_lock_file(f, waits);
    report(&whole);
    // Seven bytes are shorter than any line of the report, so windows begin and end in the middle
    // of lines; joined, they must give the same text.
    report(&in_pieces, 7);
    char* start = nullptr;
    // Ten bytes are skipped and twenty asked for. The first line begins with the ten characters
    // "1: POSIX" and two blanks, so the window holds "ADVISORY  READ  100 ".
    cut = get_locks_status(window, &start, 10, 20);
    posix_unblock_lock(f, waits);
    locks_remove_posix(f, &o.tables[0]);
    for (file_lock* fl : {held, eof, waits}) locks_free_lock(fl);
    sys_close((unsigned int)fd);
  });
  char id[32];
  // The device is printed as major and minor in hexadecimal, the inode number in decimal.
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", MAJOR(dev), MINOR(dev), ino);
  // The newest lock is first: the lock to the end, then the one the request waits for.
  std::string expect = std::string("1: POSIX  ADVISORY  READ  100 ") + id + " 1000 EOF\n" +
                       "2: POSIX  ADVISORY  WRITE 100 " + id + " 0 99\n" +
                       "2: -> POSIX  ADVISORY  READ  101 " + id + " 50 59\n";
  EXPECT_EQ(whole.str(), expect);
  EXPECT_EQ(in_pieces.str(), expect);
  EXPECT_EQ(cut, 20);
  EXPECT_EQ(std::string(window, 20), expect.substr(10, 20));
}

// ---- closes ----

TEST_F(FileLocks, AnyCloseOfTheInodeDropsTheOwnersLocks) {
  Seen before{}, after{};
  run([&] {
    int a = open_f(), b = open_f();
    inode* i = current->files->fd[a]->f_dentry->d_inode;
    lock64(a, FCNTL_SETLK64, FCNTL_WRLCK, 0, 10);
    // Taken through the second descriptor, yet both locks belong to the same table and inode.
    lock64(b, FCNTL_SETLK64, FCNTL_WRLCK, 20, 10);
    before = posix_locks(i);
    sys_close((unsigned int)b);
    // Read while a is still open: its lock on 0-9 is gone as well, although it was taken through a
    // and b was the one closed.
    after = posix_locks(i);
    sys_close((unsigned int)a);
  });
  EXPECT_EQ(before.vec(), (std::vector<Lock>{{0, 9, 1}, {20, 29, 1}}));
  EXPECT_EQ(after.vec(), std::vector<Lock>{});
}

// ---- flock ----

TEST_F(FileLocks, FlockSharesConvertsAndRefusesAsItShould) {
  long got[12] = {};
  int types_after = -1;
  run([&] {
    // Access mode 3 gives neither reading nor writing, which flock refuses with -EBADF.
    int a = open_f(), b = open_f(), none = open_f(3);
    inode* i = current->files->fd[a]->f_dentry->d_inode;
    // The order carries the meaning. a and b share; a cannot become exclusive while b shares; once
    // b has unlocked, a can, and asking again changes nothing. b is then refused until a goes back
    // to shared. The calls without FLOCK_NB are placed where nothing is in the way, since a wait
    // here would not end.
    const unsigned ops[12][2] = {{(unsigned)a, FLOCK_SH},
                                 {(unsigned)b, FLOCK_SH},
                                 {(unsigned)a, FLOCK_EX | FLOCK_NB},
                                 {(unsigned)b, FLOCK_UN},
                                 {(unsigned)a, FLOCK_EX},
                                 {(unsigned)a, FLOCK_EX},
                                 {(unsigned)b, FLOCK_SH | FLOCK_NB},
                                 {(unsigned)a, FLOCK_SH},
                                 {(unsigned)b, FLOCK_SH | FLOCK_NB},
                                 {(unsigned)none, FLOCK_EX},
                                 {(unsigned)a, 16},
                                 {999, FLOCK_SH}};
    for (int k = 0; k < 12; k++) got[k] = sys_flock(ops[k][0], ops[k][1]);
    types_after = 0;
    // Builds a number with one digit for each lock, 1 for shared and 2 for exclusive, so two
    // shared locks give 0 * 10 + 1 = 1 and then 1 * 10 + 1 = 11.
    for (file_lock* fl = i->i_flock; fl; fl = fl->fl_next) types_after = types_after * 10 + 1 + fl->fl_type;
    for (int fd : {a, b, none}) sys_close((unsigned)fd);
  });
  EXPECT_EQ(std::vector<long>(got, got + 12), (std::vector<long>{0, 0, -EAGAIN, 0, 0, 0, -EAGAIN, 0, 0, -EBADF, -EINVAL, -EBADF}));
  EXPECT_EQ(types_after, 11) << "two shared locks";
}

TEST_F(FileLocks, ABlockingFlockWaitsForTheHoldersClose) {
  static int holder;
  static file* waiter_file;
  static inode* ino;
  static volatile long answer;
  answer = 1;
  // The holder's descriptor is process 1's, whose table outlives the task that opened it.
  run_in_process1([&] {
    holder = open_f();
    sys_flock((unsigned)holder, FLOCK_EX);
  });
  run([&] {
    // A second open of the same inode. flock locks belong to the open file, so this one conflicts
    // with the holder's; the same file would just convert its own lock.
    waiter_file = open_on(ram_file("f"), ram_, FILE_FL_RDWR);
    ino = waiter_file->f_dentry->d_inode;
  });
  const std::function<void()> wait_body = [] {
    current_thread_info()->addr_limit = KERNEL_DS;
    // The descriptor takes over the one reference from open_on, so no get_file is needed and the
    // close at the end frees the file.
    int fd = install(waiter_file);
    answer = sys_flock((unsigned)fd, FLOCK_EX);
    sys_close((unsigned)fd);
  };
  task_struct* t = start(&wait_body, "flocker");
  ASSERT_TRUE(wait_until([] { return ino->i_flock && !list_empty(&ino->i_flock->fl_block); }, 20000));
  EXPECT_FALSE(finished(t));
  // This drops the last reference to the holder's file, and with it the flock lock, which wakes
  // the waiter.
  run_in_process1([&] { sys_close((unsigned)holder); });
  ASSERT_TRUE(wait_until([t] { return finished(t); }, 20000));
  EXPECT_EQ(answer, 0);
}

// ---- an exec's table ----

TEST_F(FileLocks, AnExecMovesOnlyItsOwnLocksOutOfAnOldTable) {
  bool mine_moved = false, theirs_stayed = false;
  run([&] {
    static Owners o;  // table 0 stands for the table the exec left, shared with others
    int fd = open_f();
    file* f = current->files->fd[fd];
    file_lock* mine = o.make(f, 0, FCNTL_WRLCK, 0, 9, false);
    // steal_locks tells the locks of one table apart by process: this record carries the caller's
    // tgid, while theirs keeps the made-up 100.
    mine->fl_pid = (u32)current->tgid;
    file_lock* theirs = o.make(f, 0, FCNTL_WRLCK, 20, 29, false);
    posix_lock_file(f, mine);
    posix_lock_file(f, theirs);
    steal_locks(&o.tables[0]);
    for (file_lock* fl = f->f_dentry->d_inode->i_flock; fl; fl = fl->fl_next) {
      // The list is searched by start offset, since the records in it need not be the ones handed
      // to posix_lock_file.
      if (fl->fl_start == 0) mine_moved = fl->fl_owner == current->files;
      if (fl->fl_start == 20) theirs_stayed = fl->fl_owner == &o.tables[0];
    }
    // This removes theirs, which is still in the old table. The moved lock now belongs to the
    // current table and goes with the close below.
    locks_remove_posix(f, &o.tables[0]);
    locks_free_lock(mine);
    locks_free_lock(theirs);
    sys_close((unsigned int)fd);
  });
  EXPECT_TRUE(mine_moved);
  EXPECT_TRUE(theirs_stayed) << "another program's lock in the shared table";
}

// ---- mandatory locking ----

TEST_F(FileLocks, UnderMandatoryLockingAWriteIntoAnotherOwnersRangeWaitsOrIsRefused) {
  static file* f;
  static inode* ino;
  static volatile long blocking;
  long nonblocking = 0, mapped = 0;
  blocking = 1;
  run([&] {
    int fd = open_f();
    f = current->files->fd[fd];
    get_file(f);
    ino = f->f_dentry->d_inode;
    ino->i_sb->s_flags |= MS_MANDLOCK;
    // Both conditions are needed for mandatory locking: the mount flag, and a mode with the
    // set-group-ID bit but without group execute, which 02644 is.
    ino->i_mode = S_IFREG | 02644;
    other_owners_lock(f, FCNTL_WRLCK, 0, 99);
    // Without this flag the write below would sleep on the other owner's lock, which nobody would
    // release.
    f->f_flags |= FILE_FL_NONBLOCK;
    char* buf = static_cast<char*>(kmalloc(8, GFP_KERNEL));
    nonblocking = sys_write((unsigned)fd, buf, 8);
    kfree(buf);
    f->f_flags &= ~FILE_FL_NONBLOCK;
    list_head shared;
    // A bare list node stands in for a shared writable mapping. It lives on this stack, so it must
    // be unlinked before the body returns.
    list_add(&shared, &f->f_mapping->i_mmap_shared);
    // Byte 200 is outside the other owner's 0-99, so the refusal can come from the mapping alone.
    mapped = lock64(fd, FCNTL_SETLK64, FCNTL_RDLCK, 200, 1);
    list_del(&shared);
    sys_close((unsigned)fd);
  });
  const std::function<void()> writer = [] {
    current_thread_info()->addr_limit = KERNEL_DS;
    int fd = install(f);
    get_file(f);
    char* buf = static_cast<char*>(kmalloc(8, GFP_KERNEL));
    // The refused write did not move the position, so this one again covers bytes 0-7, within the
    // locked range. It waits on the queue of the lock like a lock request would.
    blocking = sys_write((unsigned)fd, buf, 8);
    kfree(buf);
    sys_close((unsigned)fd);
  };
  task_struct* t = start(&writer, "writer");
  ASSERT_TRUE(wait_until([] { return ino->i_flock && !list_empty(&ino->i_flock->fl_block); }, 20000));
  EXPECT_FALSE(finished(t));
  run([&] { locks_remove_posix(f, other_owner()); });
  ASSERT_TRUE(wait_until([t] { return finished(t); }, 20000));
  run([&] {
    // The super block is shared with whatever else uses this ramfs, so the flag is taken back
    // before the last reference goes.
    ino->i_sb->s_flags &= ~MS_MANDLOCK;
    ino->i_mode = S_IFREG | 0644;
    fput(f);
  });
  EXPECT_EQ(nonblocking, -EAGAIN);
  EXPECT_EQ(mapped, -EAGAIN) << "a file with shared writable mappings takes no lock under mandatory locking";
  EXPECT_EQ(blocking, 8);
}

}  // namespace
