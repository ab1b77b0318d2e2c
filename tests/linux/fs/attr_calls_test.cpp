// What a file is and how it changes, at kernel level: the three stat records with their range
// rules, the inode byte count, ioctl's commands, SIGIO to a file's owner and the lists of files
// that asked for it, directory notification, the attribute calls on rootfs, the block side of
// sync and bdflush.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/files_fixture.h"
#include "tests/linux/fs/names_fixture.h"
#include "tests/linux/kernel/signal_tasks.h"

#include "asm/errno.h"
#include "asm/stat.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/dnotify.h"
#include "linux/fcntl.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/highuid.h"
#include "linux/kdev_t.h"
#include "linux/namei.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/fs_struct.h"
#include "linux/mount.h"
#include "linux/statfs.h"
#include "linux/syscalls.h"

namespace {

using namespace tavro;
using names::KernelNames;

class AttrCalls : public files::FilesMachine {};

// ---- the records ----

// One inode's attributes and what each record makes of them (the answers of the old record,
// stat and stat64, and a field of each).
struct RecordCase {
  const char* name;
  u32 ino;
  loff_t size;
  // Nonzero makes the test file a character device, 0 a regular file.
  tavro::dev_t rdev;
  u32 uid;
  long old_answer, new_answer;
  // Compared only where the matching call answers 0: old_ino and old_uid with old_answer, new_uid
  // with new_answer. A case that overflows can leave them 0.
  u32 old_ino, old_uid, new_uid;
  u64 rdev64;
  u32 uid64;
};
// Googletest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class Records : public AttrCalls, public ::testing::WithParamInterface<RecordCase> {};

// Fills the records before the calls, so a byte that still holds it counts as not written.
constexpr u8 kGuard = 0xA5;

// Sets an inode's fields by hand, reads it through the three stat calls into guarded buffers, then
// checks the copies outside the machine. The inode need not be a plausible file: a 2 GB size costs
// only a number here.
TEST_P(Records, KeepTheirRangeRulesAndWriteNothingPastTheirSize) {
  const RecordCase& c = GetParam();
  struct Out {
    long old_answer, new_answer, answer64;
    // The last byte of each array, at index 30, 64 or 96, is the guard that must survive the call.
    u8 old_rec[31], new_rec[65], rec64[97];
  };
  // The checks run after the machine's block is freed, so they read this copy.
  static Out out;
  run([&] {
    dentry* d = test_file("r", nullptr, (c.rdev ? S_IFCHR : S_IFREG) | 0644);
    inode* i = d->d_inode;
    i->i_ino = c.ino;
    i->i_rdev = c.rdev;
    i->i_uid = c.uid;
    i_size_write(i, c.size);
    int fd = install(open_on(d, test_, FILE_FL_RDONLY));
    // The records land in the machine's memory, guards and all.
    Out* m = static_cast<Out*>(kmalloc(sizeof(Out), GFP_KERNEL));
    // Must come before the calls: both the guard bytes and the check that a failed stat wrote
    // nothing depend on it.
    tavro::memset(m, kGuard, sizeof(Out));
    m->old_answer = sys_fstat((unsigned)fd, reinterpret_cast<__old_kernel_stat*>(m->old_rec));
    m->new_answer = sys_newfstat((unsigned)fd, reinterpret_cast<tavro::stat*>(m->new_rec));
    m->answer64 = sys_fstat64((unsigned)fd, reinterpret_cast<tavro::stat64*>(m->rec64));
    tavro::memcpy(&out, m, sizeof(Out));
    kfree(m);
    sys_close((unsigned)fd);
    dput(d);
  });
  EXPECT_EQ(out.old_answer, c.old_answer);
  EXPECT_EQ(out.new_answer, c.new_answer);
  EXPECT_EQ(out.answer64, 0) << "stat64 never fails for range";
  EXPECT_EQ(out.old_rec[30], kGuard);
  EXPECT_EQ(out.new_rec[64], kGuard);
  EXPECT_EQ(out.rec64[96], kGuard);
  __old_kernel_stat o;
  std::memcpy(&o, out.old_rec, sizeof o);
  tavro::stat n;
  std::memcpy(&n, out.new_rec, sizeof n);
  tavro::stat64 s;
  std::memcpy(&s, out.rec64, sizeof s);
  if (c.old_answer == 0) {
    EXPECT_EQ(o.st_ino, c.old_ino);
    EXPECT_EQ(o.st_uid, c.old_uid);
    EXPECT_EQ(o.st_size, (u32)c.size);
  }
  // Unlike the old record, the new one is also checked when its call fails, to show that the range
  // test comes before the copy.
  if (c.new_answer == 0) {
    EXPECT_EQ(n.st_ino, c.ino);
    EXPECT_EQ(n.st_uid, c.new_uid);
    EXPECT_EQ(n.st_size, (u32)c.size);
    EXPECT_EQ(n.st_blksize, 4096u) << "a blksize of 0 takes the super block's";
    // Eight 512-byte sectors for each 4096-byte block, rounded up: size 10 gives 8 * 1 = 8, and
    // 0x7FFFFFFF gives 8 * 524288 = 4194304. The sum is made in loff_t, so adding 4095 to the
    // largest small size does not overflow.
    EXPECT_EQ(n.st_blocks, 8 * (u32)((c.size + 4095) / 4096));
    // The fields are joined with OR, so one check catches a stray bit in either.
    EXPECT_EQ(n.__unused4 | n.__unused5, 0u);
  } else {
    // The error comes before anything is written.
    for (int b = 0; b < 64; b++) EXPECT_EQ(out.new_rec[b], kGuard) << b;
  }
  // The record carries the inode number in two fields, and 70000 must come through uncut in both.
  EXPECT_EQ(s.__st_ino, c.ino);
  EXPECT_EQ(s.st_ino, (u64)c.ino);
  EXPECT_EQ(s.st_size, c.size);
  EXPECT_EQ(s.st_rdev, c.rdev64);
  EXPECT_EQ(s.st_uid, c.uid64);
  EXPECT_EQ(s.__pad0 | s.__pad3 | s.__pad4, 0u);
}

// The old record keeps 16 bits of the inode number, so 70000 - 65536 = 4464. Size 0x7FFFFFFF still
// fits a signed 32-bit length, and one byte more overflows. Major 256 is 256 << 8 = 0x10000 in
// stat64. Minor 0x12345 with major 3 splits into 0x45, 3 << 8 and 0x12300 << 12, together
// 0x12300345. Uid 100000 does not fit 16 bits, so the small records show 65534 while stat64 shows
// it whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, Records,
    ::testing::Values(
        RecordCase{"Inode70000IsCutInTheOldRecord", 70000, 10, 0, 0, 0, 0, 4464, 0, 0, 0, 0},
        RecordCase{"TheLargestSmallSize", 5, 0x7FFFFFFF, 0, 0, 0, 0, 5, 0, 0, 0, 0},
        RecordCase{"TwoGigabytesOverflowBothSmallRecords", 5, 0x80000000LL, 0, 0, -EOVERFLOW, -EOVERFLOW, 0, 0, 0,
                   0, 0},
        RecordCase{"Major256OverflowsStat", 5, 0, MKDEV(256, 0), 0, 0, -EOVERFLOW, 5, 0, 0, 0x10000, 0},
        RecordCase{"ALargeMinorInTheNewEncoding", 5, 0, MKDEV(3, 0x12345), 0, 0, -EOVERFLOW, 5, 0, 0,
                   0x45 | 3 << 8 | 0x12300u << 12, 0},
        RecordCase{"AHighUidShowsTheOverflowIdentity", 5, 1, 0, 100000, 0, 0, 5, 65534, 65534, 0, 100000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AttrCalls, TheOldRecordWarnsFiveTimesInTheSystemsLifeNamingTheCaller) {
  long answers[7] = {};
  // Seven calls against a limit of five show that the warnings stop while the calls go on
  // answering 0. The name passed after the lambda is the one the message must carry.
  run(
      [&] {
        dentry* d = test_file("o", nullptr);
        int fd = install(open_on(d, test_, FILE_FL_RDONLY));
        __old_kernel_stat st;
        for (long& a : answers) a = sys_fstat((unsigned)fd, &st);
        sys_close((unsigned)fd);
        dput(d);
      },
      "oldprog");
  for (long a : answers) EXPECT_EQ(a, 0);
  EXPECT_EQ(count_of("VFS: Warning: oldprog using old stat() call. Recompile your binary.\n"), 5u);
}

// The count is kept as whole 512-byte blocks in i_blocks and a rest below 512 in i_bytes, and each
// step here crosses a block boundary.
TEST_F(AttrCalls, TheByteCountBorrowsAndCarriesAcrossBlocks) {
  u32 blocks[3] = {};
  u32 bytes[3] = {};
  loff_t got = 0;
  run([&] {
    dentry* d = test_file("b", nullptr);
    inode* i = d->d_inode;
    inode_set_bytes(i, 512);
    // From 1 block and 0 bytes, taking 1 byte borrows a block: 0 blocks and 511 bytes. Adding it
    // again carries back to 1 and 0.
    inode_sub_bytes(i, 1);
    blocks[0] = i->i_blocks, bytes[0] = i->i_bytes;
    inode_add_bytes(i, 1);
    blocks[1] = i->i_blocks, bytes[1] = i->i_bytes;
    inode_set_bytes(i, 511);
    // 1025 is 2 blocks and 1 byte. The rest becomes 511 + 1 = 512, which carries once more: 3
    // blocks, 0 bytes, 1536 in all.
    inode_add_bytes(i, 1025);
    blocks[2] = i->i_blocks, bytes[2] = i->i_bytes;
    got = inode_get_bytes(i);
    dput(d);
  });
  EXPECT_EQ(blocks[0], 0u);
  EXPECT_EQ(bytes[0], 511u);
  EXPECT_EQ(blocks[1], 1u);
  EXPECT_EQ(bytes[1], 0u);
  EXPECT_EQ(blocks[2], 3u);
  EXPECT_EQ(bytes[2], 0u);
  EXPECT_EQ(got, 1536);
}

// ---- ioctl ----

struct Fasync {
  // Counts the calls of the fasync stub. The ioctl test clears the whole struct for each case, so
  // answer is 0 there and the stub reports success.
  u32 calls;
  int answer;
} fasync_calls;
int recording_fasync(int, file*, int) {
  fasync_calls.calls++;
  return fasync_calls.answer;
}
// Ten times the block asked for, so a stored result cannot be mistaken for the argument: 3 comes
// back as 30.
unsigned int bmap_of(address_space*, unsigned int block) { return block * 10; }
const address_space_operations bmap_aops = [] {
  address_space_operations a = {};
  a.bmap = bmap_of;
  return a;
}();

struct IoctlCase {
  const char* name;
  unsigned int cmd;
  int arg;           // the int at the argument
  bool bad_pointer;  // the argument points at memory a program does not own
  bool with_fasync, with_bmap;
  // The effective capabilities while the ioctl runs.
  u32 caps;
  // Added to the file's flags after it is opened, as the state the command starts from.
  u32 flags_before;
  long answer;
  u32 flags_after;
  // Equal to arg where the command stores nothing or fails.
  int stored;  // the int at the argument afterwards
  u32 fasync_calls;
};
void PrintTo(const IoctlCase& c, std::ostream* os) { *os << c.name; }

class Ioctls : public AttrCalls, public ::testing::WithParamInterface<IoctlCase> {};

constexpr u32 kAll = 0xFFFFFFFF;

// Builds a file with just the operations the case grants, issues one ioctl on it and compares the
// answer, the two flags an ioctl can switch, the int at the argument and the number of fasync
// calls.
TEST_P(Ioctls, AnswerAsTheirCommandSays) {
  const IoctlCase& c = GetParam();
  fasync_calls = {};
  static file_operations fops;
  // The table is static and outlives the case, so a fasync set by an earlier case has to be
  // cleared first.
  fops = {};
  if (c.with_fasync) fops.fasync = recording_fasync;
  long answer = 1;
  u32 flags = 0;
  int stored = 0;
  run([&] {
    dentry* d = test_file("i", &fops);
    if (c.with_bmap) d->d_inode->i_mapping->a_ops = &bmap_aops;
    // With the position at 0, this is the 100 that BytesToReadAtThePosition expects to be stored.
    i_size_write(d->d_inode, 100);
    file* f = open_on(d, test_, FILE_FL_RDWR);
    f->f_flags |= c.flags_before;
    int fd = install(f);
    // Changed only once the file is open and installed, so that the case's capabilities bear on
    // the ioctl and not on its preparation.
    current->cap_effective = c.caps;
    int* arg = static_cast<int*>(kmalloc(sizeof(int), GFP_KERNEL));
    *arg = c.arg;
    if (c.bad_pointer) {
      // A program's call: the driver's own memory is no place for its argument.
      current_thread_info()->addr_limit = USER_DS;
      answer = sys_ioctl((unsigned)fd, c.cmd, (unsigned long)arg);
      // The limit belongs to the task, so it goes back at once and the rest of the driver code
      // runs with the kernel's reach again.
      current_thread_info()->addr_limit = KERNEL_DS;
    } else {
      answer = sys_ioctl((unsigned)fd, c.cmd, (unsigned long)arg);
    }
    // The access mode and other bits are masked off, so flags_after names only what the commands
    // may change.
    flags = f->f_flags & (FILE_FL_NONBLOCK | FILE_FL_FASYNC);
    stored = *arg;
    kfree(arg);
    current->cap_effective = kAll;
    sys_close((unsigned)fd);
    dput(d);
  });
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(flags, c.flags_after);
  EXPECT_EQ(stored, c.stored);
  EXPECT_EQ(fasync_calls.calls, c.fasync_calls);
}

// An argument of 2 shows that any nonzero value switches a flag on.
// AsyncThatChangesNothingCallsNothing has a fasync operation but asks for the state the file is
// already in, so the stub is not called. BmapIsTestedBeforeTheCapability lacks both the operation
// and the capability, and -EINVAL instead of -EPERM shows which test comes first. Bit 17 alone is
// then enough for the block query to store 30.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ioctls,
    ::testing::Values(
        IoctlCase{"NonBlockingOn2", 0x5421, 2, false, false, false, kAll, 0, 0, FILE_FL_NONBLOCK, 2, 0},
        IoctlCase{"NonBlockingOff", 0x5421, 0, false, false, false, kAll, FILE_FL_NONBLOCK, 0, 0, 0, 0},
        IoctlCase{"NonBlockingFromABadPointerChangesNothing", 0x5421, 1, true, false, false, kAll, 0, -EFAULT, 0,
                  1, 0},
        IoctlCase{"AsyncWithoutFasync", 0x5452, 1, false, false, false, kAll, 0, -ENOTTY, 0, 1, 0},
        IoctlCase{"AsyncThatChangesNothingCallsNothing", 0x5452, 0, false, true, false, kAll, 0, 0, 0, 0, 0},
        IoctlCase{"AsyncOn", 0x5452, 1, false, true, false, kAll, 0, 0, FILE_FL_FASYNC, 1, 1},
        IoctlCase{"BmapIsTestedBeforeTheCapability", 1, 3, false, false, false, 0, 0, -EINVAL, 0, 3, 0},
        IoctlCase{"BmapWithoutRawIo", 1, 3, false, false, true, 0, 0, -EPERM, 0, 3, 0},
        IoctlCase{"BmapStoresTheBlock", 1, 3, false, false, true, 1u << 17, 0, 0, 0, 30, 0},
        IoctlCase{"BlockSize", 2, 0, false, false, false, kAll, 0, 0, 0, 4096, 0},
        IoctlCase{"BytesToReadAtThePosition", 0x541B, 0, false, false, false, kAll, 0, 0, 0, 100, 0},
        IoctlCase{"AnUnknownCommandOfARegularFile", 0x1234, 7, false, false, false, kAll, 0, -ENOTTY, 0, 7, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AttrCalls, ReadableBytesGoNegativePastTheEndAndTheSizeQueryStoresEightBytes) {
  int at30 = 0, at130 = 0;
  long qsize = 0, bad = 0, exec_set = 0, exec_clear = 1;
  s64 bytes = -1;
  run([&] {
    dentry* d = test_file("n", nullptr);
    i_size_write(d->d_inode, 100);
    // Set apart from the size of 100, so the answer of the size query shows which of the two it
    // reads.
    inode_set_bytes(d->d_inode, 1000);
    file* f = open_on(d, test_, FILE_FL_RDONLY);
    int fd = install(f);
    // One buffer of eight bytes serves both kinds of command: the readable count is an int in its
    // first four bytes, the size query fills all eight.
    auto* arg = static_cast<s64*>(kmalloc(sizeof(s64), GFP_KERNEL));
    f->f_pos = 30;
    sys_ioctl((unsigned)fd, 0x541B, (unsigned long)arg);
    at30 = *reinterpret_cast<int*>(arg);
    // The position lies beyond the size, and the difference is stored with its sign: 100 - 130 =
    // -30, where position 30 gave 70.
    f->f_pos = 130;
    sys_ioctl((unsigned)fd, 0x541B, (unsigned long)arg);
    at130 = *reinterpret_cast<int*>(arg);
    qsize = sys_ioctl((unsigned)fd, 0x5460, (unsigned long)arg);
    bytes = *arg;
    // These two commands take no argument. Their effect is read back as the close-on-exec flag
    // through fcntl.
    sys_ioctl((unsigned)fd, 0x5451, 0);
    exec_set = sys_fcntl((unsigned)fd, FCNTL_GETFD, 0);
    sys_ioctl((unsigned)fd, 0x5450, 0);
    exec_clear = sys_fcntl((unsigned)fd, FCNTL_GETFD, 0);
    kfree(arg);
    sys_close((unsigned)fd);
    // The descriptor was never opened, so the call fails before the null argument matters.
    bad = sys_ioctl(777, 0x541B, 0);
    dput(d);
  });
  EXPECT_EQ(at30, 70);
  EXPECT_EQ(at130, -30);
  EXPECT_EQ(qsize, 0);
  EXPECT_EQ(bytes, 1000) << "the byte count, not the size";
  EXPECT_EQ(exec_set, 1);
  EXPECT_EQ(exec_clear, 0);
  EXPECT_EQ(bad, -EBADF);
}

TEST_F(AttrCalls, TheSizeQueryRefusesADeviceNode) {
  long answer = 0;
  run([&] {
    // The node is a FIFO. The same command stores a count for the regular file of the test above,
    // so the kind of file is what makes it answer -ENOTTY.
    dentry* d = test_file("c", nullptr, S_IFIFO | 0644);
    file* f = open_on(d, test_, FILE_FL_RDONLY);
    int fd = install(f);
    s64 out = 0;
    answer = sys_ioctl((unsigned)fd, 0x5460, (unsigned long)&out);
    sys_close((unsigned)fd);
    dput(d);
  });
  EXPECT_EQ(answer, -ENOTTY);
}

// ---- SIGIO ----

// The signals queued for the current task (its own queue and its group's), in order.
struct Queued {
  // The band and fd come from the poll part of the signal's information and mean something only
  // for signals that report a file event.
  int signo, code, band, fd;
};
// Lists without removing anything, so a test calls flush_signals before it counts anew. The result
// is the full number of entries, which can be above max, while out receives no more than max of
// them. A signal pending without a queue entry does not show here; pending_signal finds it.
u32 queued(Queued* out, u32 max) {
  u32 n = 0;
  for (tavro::sigpending* q : {&current->pending, &current->signal->shared_pending}) {
    for (list_head* l = q->list.next; l != &q->list; l = l->next) {
      const siginfo& i = list_entry(l, tavro::sigqueue, list)->info;
      if (n < max) out[n] = {i.si_signo, i.si_code, i.fields.poll.band, i.fields.poll.fd};
      n++;
    }
  }
  return n;
}
// Reads the signal sets and not the queues, so it also sees a signal that was sent without a
// record.
bool pending_signal(int sig) {
  return sigismember(&current->pending.signal, sig) || sigismember(&current->signal->shared_pending.signal, sig);
}

struct SigioCase {
  const char* name;
  int signum;       // the owner's F_SETSIG
  int reason;
  // Becomes both uid and euid of the owner record, which the permission test holds against the
  // receiving task's ids.
  u32 owner_uid;    // the ids recorded with the owner
  bool full_queue;  // no queue entry can be had
  bool group;       // the owner is the task's process group
  int want_signo;   // 0: nothing arrives
  int want_band;    // for a record
};
void PrintTo(const SigioCase& c, std::ostream* os) { *os << c.name; }

class Sigio : public AttrCalls, public ::testing::WithParamInterface<SigioCase> {};

// The task makes itself, or its process group, the owner of a file, sends the file's signal and
// looks at what is pending. Queue records are examined only where a signal of the owner's choice
// is expected; plain SIGIO is checked by its bit alone.
TEST_P(Sigio, ReachesTheOwnerAsItAsked) {
  const SigioCase& c = GetParam();
  Queued q[4] = {};
  u32 n = 0;
  bool plain = false, rt = false;
  run([&] {
    dentry* d = test_file("s", nullptr);
    file* f = open_on(d, test_, FILE_FL_RDONLY);
    // Puts the task at the head of a process group of its own, so the group send is aimed at a
    // group known to hold it.
    if (c.group) sys_setpgid(0, 0);
    // A positive owner is a task and a negative one a process group: -p stands for group p. The
    // cast carries the sign through the unsigned long parameter.
    f_setown(f, c.group ? (unsigned long)-current->signal->pgrp : (unsigned long)current->pid, 1);
    f->f_owner.uid = f->f_owner.euid = c.owner_uid;
    // With the receiver's ids at 0, an owner of 0 passes the permission test and an owner of 77
    // matches neither id, so its signal is withheld.
    current->uid = current->suid = 0;
    f->f_owner.signum = c.signum;
    int saved = max_queued_signals;
    // With a limit of 0 no queue entry can be allocated. The limit is global, so it is put back
    // right after the send.
    if (c.full_queue) max_queued_signals = 0;
    send_sigio(&f->f_owner, 9, c.reason);
    max_queued_signals = saved;
    n = queued(q, 4);
    plain = pending_signal(SIGIO);
    // Signal 0 is no member of a signal set, so a case without a chosen signal must not look it
    // up.
    rt = c.signum && pending_signal(c.signum);
    flush_signals(current);
    fput(f);
    dput(d);
  });
  if (!c.want_signo) {
    EXPECT_FALSE(plain);
    EXPECT_FALSE(rt);
    return;
  }
  if (c.want_signo == SIGIO) {
    EXPECT_TRUE(plain);
    EXPECT_FALSE(rt);
    return;
  }
  ASSERT_TRUE(rt);
  ASSERT_GE(n, 1u);
  // The newest entry is the one this send queued. The array holds 4, so the index is good while no
  // more than 4 entries are pending.
  EXPECT_EQ(q[n - 1].signo, c.signum);
  EXPECT_EQ(q[n - 1].code, c.reason);
  EXPECT_EQ(q[n - 1].band, c.want_band);
  EXPECT_EQ(q[n - 1].fd, 9);
}

// A real-time signal: each sending gets its own queue entry, where a repeated ordinary signal
// would merge into the first. The notification tests count events by relying on this.
constexpr int kRt = 40;
// The band is the poll mask of the reason: POLL_IN gives 0x1 | 0x40 = 0x41, POLL_OUT 0x4 | 0x100 |
// 0x200 = 0x304, and POLL_MSG adds 0x400 to the mask of POLL_IN. Reason 9 is still of the poll
// class but beyond the known reasons, so its band is -1. With a full queue the chosen signal is
// lost and plain SIGIO arrives in its place.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sigio,
    ::testing::Values(SigioCase{"PlainSigioWithoutASignal", 0, tavro::POLL_IN, 0, false, false, SIGIO, 0},
                      SigioCase{"In", kRt, tavro::POLL_IN, 0, false, false, kRt, 0x41},
                      SigioCase{"Out", kRt, tavro::POLL_OUT, 0, false, false, kRt, 0x304},
                      SigioCase{"Msg", kRt, tavro::POLL_MSG, 0, false, false, kRt, 0x441},
                      SigioCase{"Err", kRt, tavro::POLL_ERR, 0, false, false, kRt, 0x8},
                      SigioCase{"Pri", kRt, tavro::POLL_PRI, 0, false, false, kRt, 0x82},
                      SigioCase{"Hup", kRt, tavro::POLL_HUP, 0, false, false, kRt, 0x18},
                      SigioCase{"AnotherPollReason", kRt, __SI_POLL | 9, 0, false, false, kRt, -1},
                      SigioCase{"AFullQueueFallsBackToSigio", kRt, tavro::POLL_IN, 0, true, false, SIGIO, 0},
                      SigioCase{"AStrangerMaySendNothing", kRt, tavro::POLL_IN, 77, false, false, 0, 0},
                      SigioCase{"ToTheProcessGroup", kRt, tavro::POLL_IN, 0, false, true, kRt, 0x41}),
    [](const auto& info) { return std::string(info.param.name); });

// An owner -5 reaches every task of group 5 that passes the permission test, and only them:
// parked tasks of the group (two of the owner's user, one of another) and one of the owner's
// user in group 6.
TEST_F(AttrCalls, SigioToAGroupReachesEveryPermittedTaskOfItAndNoOther) {
  struct Member {
    const char* name;
    u32 uid;
    s32 pgrp;
    bool reached;
  };
  const Member members[] = {{"first of group 5", 77, 5, true},
                            {"second of group 5", 77, 5, true},
                            {"another user's in group 5", 88, 5, false},
                            {"the owner's user in group 6", 77, 6, false}};
  task_struct* tasks[4] = {};
  for (int i = 0; i < 4; i++) {
    // The description of the coming task is cleared and filled before each start, so nothing of
    // the previous member carries over.
    signal_tasks::next = {};
    signal_tasks::next.uid = members[i].uid;
    signal_tasks::next.pgrp = members[i].pgrp;
    tasks[i] = start_task(signal_tasks::park, nullptr, members[i].name, signal_tasks::give_signal_state);
  }
  bool got[4] = {}, sender_got = true;
  run([&] {
    dentry* d = test_file("g", nullptr);
    file* f = open_on(d, test_, FILE_FL_RDONLY);
    f_setown(f, (unsigned long)-5, 1);
    f->f_owner.uid = f->f_owner.euid = 77;
    f->f_owner.signum = kRt;
    send_sigio(&f->f_owner, 9, tavro::POLL_IN);
    // SIGIO counts as well as the chosen signal, so a member reached only by the fallback would
    // also be noticed.
    for (int i = 0; i < 4; i++)
      got[i] = sigismember(&tasks[i]->pending.signal, kRt) || sigismember(&tasks[i]->signal->shared_pending.signal, kRt) ||
               sigismember(&tasks[i]->signal->shared_pending.signal, SIGIO);
    sender_got = pending_signal(kRt) || pending_signal(SIGIO);
    fput(f);
    dput(d);
  });
  // The parked tasks must be let go before the loop below waits for them to finish.
  on_flat([] { signal_tasks::release_parked(); }, &init_task);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(got[i], members[i].reached) << members[i].name;
    EXPECT_TRUE(wait_until([&] { return finished(tasks[i]); }, 20000)) << members[i].name;
  }
  EXPECT_FALSE(sender_got) << "the sender is in no group 5";
}

TEST_F(AttrCalls, TheFasyncListAddsOnceStopsAtABadMagicAndSkipsPlainOwnersForSigurg) {
  int first = -1, again = -1, removed = -1, absent = -1;
  bool urg_plain = true, urg_rt = false, io_after_bad = true;
  run([&] {
    dentry* d = test_file("a", nullptr);
    file* f = open_on(d, test_, FILE_FL_RDONLY);
    file* g = open_on(d, test_, FILE_FL_RDONLY);
    f_setown(f, (unsigned long)current->pid, 1);
    f_setown(g, (unsigned long)current->pid, 1);
    // Only g chooses a signal. The file f keeps 0 and so stands for the plain owner that SIGURG
    // passes over.
    g->f_owner.signum = kRt;
    fasync_struct* list = nullptr;
    first = fasync_helper(3, f, 1, &list);
    // The same file under another descriptor: 0 says that no entry was added, where the first call
    // answered 1.
    again = fasync_helper(4, f, 1, &list);
    fasync_helper(5, g, 1, &list);
    // SIGURG goes only to the owner with a signal of its own.
    kill_fasync(&list, SIGURG, tavro::POLL_PRI);
    urg_plain = pending_signal(SIGIO);
    urg_rt = pending_signal(kRt);
    // Empties the queues, so a signal seen after the next kill_fasync could only come from it.
    flush_signals(current);
    // A damaged entry first: the walk ends there, once, with its message.
    list->magic = 0;
    kill_fasync(&list, SIGIO, tavro::POLL_IN);
    io_after_bad = pending_signal(SIGIO) || pending_signal(kRt);
    // Restored before the removals, which walk the same list.
    list->magic = FASYNC_MAGIC;
    removed = fasync_helper(5, g, 0, &list);
    // The entries point at f and g and hang on a local list head, so both come off before the
    // files are released. The repeated removal finds nothing and answers 0.
    fasync_helper(3, f, 0, &list);
    absent = fasync_helper(3, f, 0, &list);
    flush_signals(current);
    fput(f);
    fput(g);
    dput(d);
  });
  EXPECT_EQ(first, 1);
  EXPECT_EQ(again, 0) << "the file was on the list: its descriptor is updated";
  EXPECT_FALSE(urg_plain);
  EXPECT_TRUE(urg_rt);
  EXPECT_FALSE(io_after_bad);
  EXPECT_EQ(count_of("<3>kill_fasync: bad magic number in fasync_struct!\n"), 1u);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(absent, 0);
}

// ---- directory notification ----

class Dnotify : public AttrCalls {
 protected:
  // Driver code: /dn on rootfs, made afresh, opened as a directory: the descriptor.
  static int watched_dir(KernelNames& k) {
    // Each test removes the directory at its end, so this makes it anew each time.
    sys_mkdir(k("/dn"), 0755);
    int fd = (int)sys_open(k("/dn"), FILE_FL_RDONLY | FILE_FL_DIRECTORY, 0);
    // With a signal of its own the descriptor gets queued records with code, band and fd. Plain
    // SIGIO would leave nothing to count.
    sys_fcntl((unsigned)fd, FCNTL_SETSIG, kRt);
    return fd;
  }
  static void remove_dir(KernelNames& k) {
    // A test need not have made all three names. The errors of the missing ones are ignored, and
    // the directory is then empty for the rmdir.
    for (const char* n : {"/dn/a", "/dn/b", "/dn/c"}) sys_unlink(k(n));
    sys_rmdir(k("/dn"));
  }
};

TEST_F(Dnotify, OneShotFiresOnceMultishotEveryTime) {
  Queued once[4] = {}, multi[4] = {};
  u32 n_once = 0, n_multi = 0;
  long answer = 1;
  run([&] {
    KernelNames k;
    int fd = watched_dir(k);
    answer = sys_fcntl((unsigned)fd, FCNTL_NOTIFY, DN_CREATE);
    // This creation uses up the one-shot request, so the next one finds none and a single entry is
    // queued.
    sys_mknod(k("/dn/a"), S_IFREG | 0644, 0);
    sys_mknod(k("/dn/b"), S_IFREG | 0644, 0);
    n_once = queued(once, 4);
    flush_signals(current);
    // The multishot request stays in place: creating c and then a again queues two entries, and
    // the unlink between them adds none.
    sys_fcntl((unsigned)fd, FCNTL_NOTIFY, DN_CREATE | DN_MULTISHOT);
    sys_mknod(k("/dn/c"), S_IFREG | 0644, 0);
    sys_unlink(k("/dn/a"));  // not asked for
    sys_mknod(k("/dn/a"), S_IFREG | 0644, 0);
    n_multi = queued(multi, 4);
    flush_signals(current);
    sys_close((unsigned)fd);
    remove_dir(k);
  });
  EXPECT_EQ(answer, 0);
  ASSERT_EQ(n_once, 1u);
  EXPECT_EQ(once[0].signo, kRt);
  EXPECT_EQ(once[0].code, tavro::POLL_MSG);
  EXPECT_EQ(once[0].band, 0x441);
  EXPECT_EQ(n_multi, 2u);
}

TEST_F(Dnotify, ASecondRequestOnADescriptorWidensTheFirstAndReportsTheLaterDescriptor) {
  Queued q[4] = {};
  u32 n = 0;
  int later = -1;
  u32 mask = 0;
  run([&] {
    KernelNames k;
    int fd = watched_dir(k);
    sys_fcntl((unsigned)fd, FCNTL_NOTIFY, DN_DELETE | DN_MULTISHOT);
    later = (int)sys_dup((unsigned)fd);
    // The duplicate shares the open file, so the request joins the existing entry. It lacks
    // DN_MULTISHOT, but the entry keeps that from the first request, which is why the creation
    // does not use it up and the deletion is reported too.
    sys_fcntl((unsigned)later, FCNTL_NOTIFY, DN_CREATE);
    file* f = fget((unsigned)fd);
    // The inode's mask holds the events alone; DN_MULTISHOT is not part of it.
    mask = f->f_dentry->d_inode->i_dnotify_mask;
    fput(f);
    sys_mknod(k("/dn/a"), S_IFREG | 0644, 0);
    sys_unlink(k("/dn/a"));
    n = queued(q, 4);
    flush_signals(current);
    sys_close((unsigned)later);
    sys_close((unsigned)fd);
    remove_dir(k);
  });
  EXPECT_EQ(mask, DN_DELETE | DN_CREATE);
  ASSERT_EQ(n, 2u) << "one entry, kept: both events";
  EXPECT_EQ(q[0].fd, later);
  EXPECT_EQ(q[1].fd, later);
}

TEST_F(Dnotify, AClosedDescriptorOrMaskZeroDropsTheRequest) {
  // Starting at 9 keeps a value that was never assigned from passing as the expected 0.
  u32 after_close = 9, after_zero = 9, mask_after_close = 9, mask_after_zero = 9;
  run([&] {
    KernelNames k;
    int fd = watched_dir(k);
    int other = (int)sys_dup((unsigned)fd);
    sys_fcntl((unsigned)fd, FCNTL_NOTIFY, DN_CREATE | DN_MULTISHOT);
    file* f = fget((unsigned)fd);
    // The pointer stays good after the fput, because fd keeps the directory open until the end.
    inode* dir = f->f_dentry->d_inode;
    fput(f);
    // The request was made through fd, which stays open, and still it goes.
    sys_close((unsigned)other);  // any descriptor of the file
    mask_after_close = dir->i_dnotify_mask;
    sys_mknod(k("/dn/a"), S_IFREG | 0644, 0);
    Queued q[2];
    after_close = queued(q, 2);
    sys_fcntl((unsigned)fd, FCNTL_NOTIFY, DN_CREATE | DN_MULTISHOT);
    // DN_MULTISHOT alone names no event, and a request for no events removes the one made just
    // before.
    sys_fcntl((unsigned)fd, FCNTL_NOTIFY, DN_MULTISHOT);  // mask 0
    mask_after_zero = dir->i_dnotify_mask;
    sys_mknod(k("/dn/b"), S_IFREG | 0644, 0);
    after_zero = queued(q, 2);
    sys_close((unsigned)fd);
    remove_dir(k);
  });
  EXPECT_EQ(mask_after_close, 0u);
  EXPECT_EQ(after_close, 0u);
  EXPECT_EQ(mask_after_zero, 0u);
  EXPECT_EQ(after_zero, 0u);
}

TEST_F(Dnotify, ARegularFileIsRefusedAndTheSwitchOffKeepsOldRequestsForDirectReports) {
  long on_file = 0, switched_off = 0;
  u32 parent_reports = 9, direct_reports = 0;
  run([&] {
    KernelNames k;
    int fd = watched_dir(k);
    sys_mknod(k("/dn/a"), S_IFREG | 0644, 0);
    int file_fd = (int)sys_open(k("/dn/a"), FILE_FL_RDWR, 0);
    on_file = sys_fcntl((unsigned)file_fd, FCNTL_NOTIFY, DN_MODIFY);
    // Made while notification is still on, and asking for both kinds of event: DN_MODIFY would
    // report the write below, DN_CREATE the new file.
    sys_fcntl((unsigned)fd, FCNTL_NOTIFY, DN_MODIFY | DN_CREATE | DN_MULTISHOT);
    // The switch is global, so it is turned on again before the test ends.
    dir_notify_enable = 0;
    switched_off = sys_fcntl((unsigned)fd, FCNTL_NOTIFY, DN_DELETE);
    char* buf = k("xyz");
    sys_write((unsigned)file_fd, buf, 3);  // reported through the parent: silent
    Queued q[2];
    parent_reports = queued(q, 2);
    sys_mknod(k("/dn/b"), S_IFREG | 0644, 0);  // reported on the directory itself
    // The creation of /dn/b gives the one entry. The silent write before it queued nothing, so no
    // flush is needed between the two counts.
    direct_reports = queued(q, 2);
    dir_notify_enable = 1;
    flush_signals(current);
    sys_close((unsigned)file_fd);
    sys_close((unsigned)fd);
    remove_dir(k);
  });
  EXPECT_EQ(on_file, -ENOTDIR);
  EXPECT_EQ(switched_off, -EINVAL);
  EXPECT_EQ(parent_reports, 0u);
  EXPECT_EQ(direct_reports, 1u);
}

// ---- attribute calls on rootfs ----

TEST_F(AttrCalls, TruncationChecksItsLengthTheFileAndTheDescriptor) {
  long by_name = 1, negative = 0, big32 = 0, dir = 0, ro_fd = 0, big_fd = 0, big64_fd = 1, size_after = 0;
  run([&] {
    KernelNames k;
    sys_mkdir(k("/tr"), 0755);
    int fd = (int)sys_open(k("/tr/f"), FILE_FL_CREAT | FILE_FL_RDWR, 0644);
    sys_write((unsigned)fd, k("0123456789abcdefghij"), 20);
    by_name = sys_truncate(k("/tr/f"), 10);
    kstat st;
    vfs_stat(k("/tr/f"), &st);
    size_after = (long)st.size;
    negative = sys_truncate64(k("/tr/f"), -1);
    // Read as a signed 32-bit number this is -2147483648, and it fails like the -1 above.
    big32 = sys_truncate(k("/tr/f"), 0x80000000);
    dir = sys_truncate(k("/tr"), 0);
    int ro = (int)sys_open(k("/tr/f"), FILE_FL_RDONLY, 0);
    ro_fd = sys_ftruncate((unsigned)ro, 0);
    // The same length is tried twice on one descriptor. The 32-bit call stops at the limit for
    // files opened without large-file support, while the 64-bit call passes that and meets the
    // file system's own limit, hence the two different errors.
    big_fd = sys_ftruncate((unsigned)fd, 0x80000000);
    big64_fd = sys_ftruncate64((unsigned)fd, 0x80000000LL);
    sys_close((unsigned)ro);
    sys_close((unsigned)fd);
    sys_unlink(k("/tr/f"));
    sys_rmdir(k("/tr"));
  });
  EXPECT_EQ(by_name, 0);
  EXPECT_EQ(size_after, 10);
  EXPECT_EQ(negative, -EINVAL);
  EXPECT_EQ(big32, -EINVAL) << "the 32-bit length is signed";
  EXPECT_EQ(dir, -EISDIR);
  EXPECT_EQ(ro_fd, -EINVAL) << "not -EBADF";
  EXPECT_EQ(big_fd, -EINVAL) << "above 2 GB - 1 without O_LARGEFILE";
  EXPECT_EQ(big64_fd, -EFBIG) << "past ramfs's largest file";
}

TEST_F(AttrCalls, TimesModesOwnersAndAccess) {
  struct Seen {
    long utime, utimes, now_by_stranger, chmod_keep, chown_both, access_x, access_rw, access_bad;
    s32 atime, mtime, mtime_ns;
    umode_t mode_kept, mode_after_chown, dir_mode;
    u32 uid, gid;
    // Holds 1 if fsuid and the effective capabilities are the saved ones after the access calls,
    // and not the task's flags.
    u32 flags_after_access;
  };
  static Seen s;
  s = {};
  run([&] {
    KernelNames k;
    sys_mkdir(k("/ta"), 0755);
    sys_mkdir(k("/ta/d"), 0755);
    // The set-group-id bit goes on the directory so that the chown below can show it is kept.
    sys_chmod(k("/ta/d"), 02755);
    sys_close((unsigned)sys_open(k("/ta/f"), FILE_FL_CREAT | FILE_FL_RDWR, 0644));
    // The string only provides eight writable bytes of the machine's memory, room for the two
    // times that replace it.
    auto* ut = reinterpret_cast<s32*>(k("12345678"));
    ut[0] = 1000;
    ut[1] = 2001;
    s.utime = sys_utime(k("/ta/f"), reinterpret_cast<utimbuf*>(ut));
    kstat st;
    vfs_stat(k("/ta/f"), &st);
    s.atime = st.atime.tv_sec;
    // Sixteen bytes, room for two timevals of eight: access time first, then modification time.
    // Its 7 microseconds must show as 7000 nanoseconds.
    auto* tv = reinterpret_cast<tavro::timeval*>(k("0123456789abcdef"));
    tv[0] = {3000, 5};
    tv[1] = {4000, 7};
    s.utimes = sys_utimes(k("/ta/f"), tv);
    vfs_stat(k("/ta/f"), &st);
    s.mtime = st.mtime.tv_sec;
    s.mtime_ns = st.mtime.tv_nsec;
    // Now, by a stranger without write permission.
    u32 saved_fsuid = current->fsuid, saved_caps = current->cap_effective;
    // User 500 does not own the file, whose mode 0644 gives others no write, and without
    // capabilities nothing overrides that.
    current->fsuid = 500;
    current->cap_effective = 0;
    s.now_by_stranger = sys_utime(k("/ta/f"), nullptr);
    current->fsuid = saved_fsuid;
    current->cap_effective = saved_caps;
    sys_chmod(k("/ta/f"), 04755);
    // 0xFFFF is -1 in 16 bits and means no change, so the set-user-id mode given just before must
    // still be there.
    s.chmod_keep = sys_chmod(k("/ta/f"), 0xFFFF);
    vfs_stat(k("/ta/f"), &st);
    s.mode_kept = st.mode;
    s.chown_both = sys_chown(k("/ta/f"), 5, 6);
    vfs_stat(k("/ta/f"), &st);
    s.mode_after_chown = st.mode;
    s.uid = st.uid;
    s.gid = st.gid;
    sys_chown(k("/ta/d"), 5, 6);
    vfs_stat(k("/ta/d"), &st);
    s.dir_mode = st.mode;
    // Takes every execute bit away, which the first access check below depends on.
    sys_chmod(k("/ta/f"), 0644);
    current->flags &= ~PF_SUPERPRIV;
    // The modes are bits: 1 asks for execute, 6 = 4 + 2 for read and write, and 8 lies outside the
    // permitted 0 to 7.
    s.access_x = sys_access(k("/ta/f"), 1);
    s.access_rw = sys_access(k("/ta/f"), 6);
    s.access_bad = sys_access(k("/ta/f"), 8);
    // The access calls judge by the real ids and change the task's credentials while they run, so
    // both must be back afterwards.
    s.flags_after_access = current->fsuid == saved_fsuid && current->cap_effective == saved_caps;
    sys_unlink(k("/ta/f"));
    sys_rmdir(k("/ta/d"));
    sys_rmdir(k("/ta"));
  });
  EXPECT_EQ(s.utime, 0);
  EXPECT_EQ(s.atime, 1000);
  EXPECT_EQ(s.utimes, 0);
  EXPECT_EQ(s.mtime, 4000);
  EXPECT_EQ(s.mtime_ns, 7000) << "microseconds times 1000";
  EXPECT_EQ(s.now_by_stranger, -EACCES);
  EXPECT_EQ(s.chmod_keep, 0);
  EXPECT_EQ(s.mode_kept, S_IFREG | 04755) << "0xFFFF keeps the mode";
  EXPECT_EQ(s.chown_both, 0);
  EXPECT_EQ(s.uid, 5u);
  EXPECT_EQ(s.gid, 6u);
  EXPECT_EQ(s.mode_after_chown, S_IFREG | 0755) << "a file's set-id bits are cleared";
  EXPECT_EQ(s.dir_mode, S_IFDIR | 02755) << "a directory's are not";
  EXPECT_EQ(s.access_x, -EACCES) << "no execute bit: refused even for uid 0";
  EXPECT_EQ(s.access_rw, 0);
  EXPECT_EQ(s.access_bad, -EINVAL);
  EXPECT_EQ(s.flags_after_access, 1u) << "the ids and capabilities come back";
}

TEST_F(AttrCalls, TheWorkingDirectoryAndTheRootMoveOnlyWhereAsked) {
  long chdir_file = 0, chroot_closed = 0, chroot_ok = 1, fchdir_file = 0, open_after_chroot = -1;
  bool pwd_kept = false, root_moved = false;
  long statfs_ok = 1, statfs64_bad = 0, fstatfs64_badfd = 0;
  u32 fs_type = 0, fs_frsize = 0, fs_bsize = 0;
  run([&] {
    KernelNames k;
    sys_mkdir(k("/cr"), 0755);
    sys_mkdir(k("/cr/closed"), 0600);
    sys_close((unsigned)sys_open(k("/cr/f"), FILE_FL_CREAT | FILE_FL_RDWR, 0644));
    chdir_file = sys_chdir(k("/cr/f"));
    int ffd = (int)sys_open(k("/cr/f"), FILE_FL_RDONLY, 0);
    fchdir_file = sys_fchdir((unsigned)ffd);
    sys_close((unsigned)ffd);
    // No search permission: refused even with the capability to change the root.
    u32 saved = current->fsuid, saved_caps = current->cap_effective;
    current->fsuid = 500;
    // This capability alone is held. One that overrides file permissions would let user 500
    // through the mode of /cr/closed.
    current->cap_effective = 1u << 18;
    chroot_closed = sys_chroot(k("/cr/closed"));
    current->fsuid = saved;
    current->cap_effective = saved_caps;
    tavro::statfs st;
    statfs_ok = sys_statfs(k("/cr"), &st);
    fs_type = st.f_type;
    fs_bsize = st.f_bsize;
    fs_frsize = st.f_frsize;
    tavro::statfs64 st64;
    // The size given must be exactly that of the record. 80 is refused for itself, while 84 in the
    // next call is accepted and only the bad descriptor stops it.
    statfs64_bad = sys_statfs64(k("/cr"), 80, &st64);
    fstatfs64_badfd = sys_fstatfs64(999, 84, &st64);
    dentry* pwd = current->fs->pwd;
    // References of the test's own keep the old root alive, since sys_chroot drops the ones the
    // task's fs holds.
    vfsmount* old_mnt = mntget(current->fs->rootmnt);
    dentry* old_root = dget(current->fs->root);
    chroot_ok = sys_chroot(k("/cr"));
    pwd_kept = current->fs->pwd == pwd;
    root_moved = current->fs->root != pwd;
    open_after_chroot = sys_open(k("/f"), FILE_FL_RDONLY, 0);
    if (open_after_chroot >= 0) sys_close((unsigned)open_after_chroot);
    // Names resolve from the new root now, so /f and /closed are the entries made under /cr.
    sys_unlink(k("/f"));
    sys_rmdir(k("/closed"));
    // This takes its own references to the old root, so the two the test took are dropped
    // afterwards. It must precede the last rmdir, because /cr has no such name inside itself.
    set_fs_root(current->fs, old_mnt, old_root);
    mntput(old_mnt);
    dput(old_root);
    sys_rmdir(k("/cr"));
  });
  EXPECT_EQ(chdir_file, -ENOTDIR);
  EXPECT_EQ(fchdir_file, -ENOTDIR);
  EXPECT_EQ(chroot_closed, -EACCES);
  EXPECT_EQ(statfs_ok, 0);
  EXPECT_EQ(fs_type, 0x858458F6u);
  EXPECT_EQ(fs_bsize, 4096u);
  EXPECT_EQ(fs_frsize, 4096u) << "f_frsize defaults to f_bsize";
  EXPECT_EQ(statfs64_bad, -EINVAL);
  EXPECT_EQ(fstatfs64_badfd, -EBADF);
  EXPECT_EQ(chroot_ok, 0);
  EXPECT_TRUE(pwd_kept) << "chroot leaves the working directory";
  EXPECT_TRUE(root_moved);
  EXPECT_GE(open_after_chroot, 0) << "/f is /cr/f now";
}

// ---- sync and bdflush ----

TEST_F(AttrCalls, FileFsyncWritesTheSuperBlockWhateverItsDirtSays) {
  int answer = 1, null_dev = 1;
  u32 before = 0, after = 0;
  run([&] {
    dentry* d = test_file("y", nullptr);
    // Marked as having nothing to write, so the one call counted below cannot be due to the flag.
    d->d_inode->i_sb->s_dirt = 0;
    before = vfs::sb_calls.write_super;
    // The null file shows that the dentry alone leads to the inode and its super block.
    answer = file_fsync(nullptr, d, 0);
    after = vfs::sb_calls.write_super;
    null_dev = sync_blockdev(nullptr);
    dput(d);
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(after - before, 1u);
  EXPECT_EQ(null_dev, 0);
}

TEST_F(AttrCalls, BdflushNeedsTheAdminCapabilityAndWarnsFivePairsInTheSystemsLife) {
  long refused = 0;
  bool marked = true;
  long answers[7] = {};
  run(
      [&] {
        current->cap_effective = 0;
        // Cleared first, so finding the flag set after the refused call would mean that the
        // refusal counted as a use of privilege.
        current->flags &= ~PF_SUPERPRIV;
        refused = sys_bdflush(2, 0);
        marked = current->flags & PF_SUPERPRIV;
        current->cap_effective = kAll;
        // Seven permitted calls against a limit of five: each still answers 0, and the two lines
        // of the warning are counted separately below.
        for (long& a : answers) a = sys_bdflush(2, 0);
      },
      "oldinit");
  EXPECT_EQ(refused, -EPERM);
  EXPECT_FALSE(marked);
  for (long a : answers) EXPECT_EQ(a, 0);
  EXPECT_EQ(count_of("<6>warning: process `oldinit' used the obsolete bdflush system call\n"), 5u);
  EXPECT_EQ(count_of("<6>Fix your initscripts?\n"), 5u);
}

TEST_F(AttrCalls, BdflushsFirstFunctionEndsAKernelThreadWithStatusZero) {
  long reaped = 0;
  // Starts as a value other than 0, so the expected 0 has to come from sys_wait4.
  unsigned int status = 0xFFFF;
  // Static because a lambda passed as a function pointer can capture nothing, and cleared by hand
  // because a static outlives the test.
  static volatile bool returned;
  returned = false;
  run([&] {
    int pid = kernel_thread(
        [](void*) -> int {
          sys_bdflush(1, 0);
          returned = true;
          // Reached only if the call came back. The status would then be 9 << 8 = 0x900 and not 0.
          return 9;
        },
        nullptr, SIGCHLD);
    // Waits for the thread within the same run, so it has ended before the checks read returned.
    reaped = sys_wait4(pid, &status, 0, nullptr);
  });
  EXPECT_GT(reaped, 0);
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(returned) << "the call never returns to a kernel thread";
}

}  // namespace
