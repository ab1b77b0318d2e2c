// Leases at the kernel's level, on files of the test file system (whose dentries are held only
// by their open files, as a write lease needs): who may take which lease; a break that signals
// the holder and refuses a non-blocking or the holder's own opener; an opener held back until
// the holder lets go or downgrades; and, with the clock running, a silent holder broken at the
// deadline.
#include <gtest/gtest.h>

#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/files_fixture.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fcntl.h"
#include "linux/file.h"
#include "linux/jiffies.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/syscalls.h"

namespace {

using namespace tavro;

constexpr long kGet = FCNTL_GETLEASE, kSet = FCNTL_SETLEASE;

class FileLeases : public files::FilesMachine {
 protected:
  explicit FileLeases(bool tick = false) : FilesMachine(tick) {}

  // Driver code: the test file system's file "l" opened with flags, its dentry held by its
  // open files only.
  int open_l(int flags = FILE_FL_RDONLY) {
    dentry* d = test_file("l", nullptr);
    int fd = install(open_on(d, test_, flags));
    dput(d);
    return fd;
  }
  static long lease(int fd, long cmd, long arg = 0) { return sys_fcntl((unsigned)fd, (unsigned)cmd, (unsigned long)arg); }
  // SIGIO goes to the owner's thread group.
  static bool sigio_pending() {
    return sigismember(&current->pending.signal, SIGIO) || sigismember(&current->signal->shared_pending.signal, SIGIO);
  }
};

TEST_F(FileLeases, AreGivenOnlyToTheirOwnerOnASoleOpenRegularFileWhileEnabled) {
  long write_shared = 0, not_owner = 0, with_cap = 1, on_dir = 0, disabled = 0, none = 0, read_shared = 1;
  run([&] {
    int fd = open_l();
    int other = install(open_on(current->files->fd[fd]->f_dentry, test_, FILE_FL_RDONLY));
    write_shared = lease(fd, kSet, FCNTL_WRLCK);
    read_shared = lease(fd, kSet, FCNTL_RDLCK);
    lease(fd, kSet, FCNTL_UNLCK);
    sys_close((unsigned)other);
    none = lease(fd, kGet);
    u32 fsuid = current->fsuid, caps = current->cap_effective;
    current->fsuid = 1234;
    current->cap_effective = caps & ~(1u << CAP_LEASE);
    not_owner = lease(fd, kSet, FCNTL_WRLCK);
    current->cap_effective = caps | (1u << CAP_LEASE);
    with_cap = lease(fd, kSet, FCNTL_WRLCK);
    lease(fd, kSet, FCNTL_UNLCK);
    current->fsuid = fsuid;
    current->cap_effective = caps;
    int dir = install(open_on(dget(ram_->mnt_root), ram_, FILE_FL_RDONLY));
    on_dir = lease(dir, kSet, FCNTL_RDLCK);
    leases_enable = 0;
    disabled = lease(fd, kSet, FCNTL_RDLCK);
    leases_enable = 1;
    sys_close((unsigned)dir);
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(write_shared, -EAGAIN) << "the file is open twice";
  EXPECT_EQ(read_shared, 0);
  EXPECT_EQ(none, FCNTL_UNLCK);
  EXPECT_EQ(not_owner, -EACCES);
  EXPECT_EQ(with_cap, 0);
  EXPECT_EQ(on_dir, -EINVAL);
  EXPECT_EQ(disabled, -EINVAL);
}

TEST_F(FileLeases, ABreakSignalsTheHolderAndRefusesItsOwnAndNonBlockingOpeners) {
  long own = 0, nonblocking = 0, during = -1, after = -1, unlock = 1;
  bool signalled = false;
  int type_breaking = -1;
  run([&] {
    int fd = open_l();
    inode* i = current->files->fd[fd]->f_dentry->d_inode;
    lease(fd, kSet, FCNTL_RDLCK);
    nonblocking = __break_lease(i, FILE_MODE_WRITE | FILE_FL_NONBLOCK);
    own = __break_lease(i, FILE_MODE_WRITE);
    signalled = sigio_pending();
    type_breaking = i->i_flock->fl_type;
    during = lease(fd, kGet);
    unlock = lease(fd, kSet, FCNTL_UNLCK);
    after = lease(fd, kGet);
    flush_signals(current);
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(nonblocking, -EWOULDBLOCK);
  EXPECT_EQ(own, -EWOULDBLOCK);
  EXPECT_TRUE(signalled);
  EXPECT_EQ(type_breaking, F_INPROGRESS | FCNTL_UNLCK);
  EXPECT_EQ(during, FCNTL_UNLCK) << "the type it is broken to, without the break bit";
  EXPECT_EQ(unlock, 0);
  EXPECT_EQ(after, FCNTL_UNLCK);
}

// The holder's descriptor lives in process 1's table; the opener breaks from a task of its own.
struct Opener {
  inode* ino;
  unsigned int mode;
  volatile long answer;
};
Opener opener;

void open_against_lease(void*) {
  opener.answer = __break_lease(opener.ino, opener.mode);
}

TEST_F(FileLeases, AnOpenerWaitsForTheHolderToLetGoOrDowngrade) {
  struct Row {
    long held;        // the lease
    unsigned mode;    // the opener's
    long during;      // F_GETLEASE meanwhile: the type the lease is broken to
    long answer_with; // what the holder answers with
    long left;        // the lease it keeps
  };
  const Row rows[] = {{FCNTL_RDLCK, FILE_MODE_WRITE, FCNTL_UNLCK, FCNTL_UNLCK, FCNTL_UNLCK},
                      {FCNTL_WRLCK, FILE_MODE_READ, FCNTL_RDLCK, FCNTL_RDLCK, FCNTL_RDLCK}};
  for (const Row& r : rows) {
    static int fd;
    static long seen_during, left;
    run_in_process1([&] {
      fd = open_l();
      opener = {current->files->fd[fd]->f_dentry->d_inode, r.mode, 1};
      lease(fd, kSet, r.held);
    });
    task_struct* t = start_task(open_against_lease, nullptr, "opener");
    ASSERT_TRUE(wait_until([] { return opener.ino->i_flock && !list_empty(&opener.ino->i_flock->fl_block); }, 20000));
    EXPECT_FALSE(finished(t));
    run_in_process1([&] {
      seen_during = lease(fd, kGet);
      lease(fd, kSet, r.answer_with);
    });
    ASSERT_TRUE(wait_until([t] { return finished(t); }, 20000));
    run_in_process1([&] {
      left = lease(fd, kGet);
      sys_close((unsigned)fd);
    });
    EXPECT_EQ(seen_during, r.during);
    EXPECT_EQ(opener.answer, 0);
    EXPECT_EQ(left, r.left);
  }
}

TEST_F(FileLeases, AFlockLockAtTheHeadHidesTheLeases) {
  long answer = 1;
  run([&] {
    int fd = open_l(FILE_FL_RDWR);
    inode* i = current->files->fd[fd]->f_dentry->d_inode;
    lease(fd, kSet, FCNTL_RDLCK);
    sys_flock((unsigned)fd, FLOCK_SH);
    answer = __break_lease(i, FILE_MODE_WRITE | FILE_FL_NONBLOCK);
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(answer, 0);
}

class FileLeasesTimed : public FileLeases {
 protected:
  FileLeasesTimed() : FileLeases(true) {}
};

struct Timed {
  inode* ino;
  volatile long answer;
  unsigned long waited;
};
Timed timed;

void open_and_time(void*) {
  unsigned long from = jiffies;
  timed.answer = __break_lease(timed.ino, FILE_MODE_WRITE);
  timed.waited = jiffies - from;
}

TEST_F(FileLeasesTimed, ASilentHolderIsBrokenAtTheDeadline) {
  static int fd;
  static long after;
  run_in_process1([&] {
    fd = open_l();
    timed = {current->files->fd[fd]->f_dentry->d_inode, 1, 0};
    lease(fd, kSet, FCNTL_RDLCK);
  });
  task_struct* t = start_task(open_and_time, nullptr, "opener");
  ASSERT_TRUE(wait_until([t] { return finished(t); }, 120000));
  run_in_process1([&] {
    after = lease(fd, kGet);
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(timed.answer, 0);
  EXPECT_GE(timed.waited, 13950u) << "45 s of 310 ticks";
  EXPECT_TRUE(printed("<6>lease broken - owner pid = ")) << printk_text();
  EXPECT_EQ(after, FCNTL_UNLCK);
}

// With a break time of 0 there is no deadline: the opener still waits well past the default
// break time, until the holder lets go.
TEST_F(FileLeasesTimed, ABreakTimeOfZeroWaitsUntilTheHolderLetsGo) {
  static int fd;
  static long during = -1, after = -1;
  static unsigned long from;
  run_in_process1([&] {
    fd = open_l();
    timed = {current->files->fd[fd]->f_dentry->d_inode, 1, 0};
    lease(fd, kSet, FCNTL_RDLCK);
  });
  lease_break_time = 0;
  task_struct* t = start_task(open_and_time, nullptr, "opener");
  ASSERT_TRUE(wait_until([] { return timed.ino->i_flock && !list_empty(&timed.ino->i_flock->fl_block); }, 20000));
  from = jiffies;  // the opener counts from before it was queued
  // Past the default 45 s of 310 ticks.
  ASSERT_TRUE(wait_until([] { return (long)(jiffies - from) > 13950 + 310; }, 600000));
  EXPECT_FALSE(finished(t));
  run_in_process1([&] {
    during = lease(fd, kGet);
    lease(fd, kSet, FCNTL_UNLCK);
  });
  ASSERT_TRUE(wait_until([t] { return finished(t); }, 20000));
  lease_break_time = 45;
  run_in_process1([&] {
    after = lease(fd, kGet);
    sys_close((unsigned)fd);
  });
  EXPECT_EQ(timed.answer, 0);
  EXPECT_GT(timed.waited, 13950u + 310u);
  EXPECT_EQ(during, FCNTL_UNLCK) << "still breaking";
  EXPECT_FALSE(printed("lease broken")) << printk_text();
  EXPECT_EQ(after, FCNTL_UNLCK);
}

}  // namespace
