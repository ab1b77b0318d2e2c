// File locks, flock and the attribute calls as OS/2 programs make them through the door, on a
// ramfs mounted on /t: two captured programs in each other's way; uncaptured programs, whose
// tasks are new at every call, keeping one owner across calls; a wait ended by a signal, by a
// close of the descriptor it uses and by the end of the program; records and names where a
// hostile program puts them; and a fixed-seed storm of lock calls. Afterwards no lock or
// waiting request is left and nothing was reported inconsistent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/files_fixture.h"
#include "tests/linux/fs/names_fixture.h"
#include "tests/dev32/syscall_numbers.h"

#include "asm/errno.h"
#include "linux/dnotify.h"
#include "linux/fcntl.h"
#include "linux/jiffies.h"
#include "linux/mount.h"
#include "linux/namei.h"
#include "linux/pipe_fs_i.h"
#include "linux/poll.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/syscalls.h"
#include "os2/qvcurrent.h"
#include "tests/dev32/storm.h"

namespace {

using namespace tavro;
using door::BadPointers;
using door::Door;
using names::addr;
using names::put;

constexpr u32 O_RW = FILE_FL_RDWR, O_CREAT = FILE_FL_CREAT;

// A lock record in the program's memory.
flock64* record64(sim::ProgramContext& ctx, int type, s64 start, s64 len) {
  auto* l = static_cast<flock64*>(ctx.alloc(sizeof(flock64)));
  *l = {(s16)type, 0, start, len, 0};
  return l;
}
flock* record32(sim::ProgramContext& ctx, int type, s32 start, s32 len) {
  auto* l = static_cast<flock*>(ctx.alloc(sizeof(flock)));
  *l = {(s16)type, 0, start, len, 0};
  return l;
}
long setlk64(Door& d, u32 fd, u32 cmd, flock64* l) { return d.call(nr::sys_fcntl64, {fd, cmd, addr(l)}); }

class LocksDoor : public files::FilesMachine {
 protected:
  explicit LocksDoor(bool tick = false) : FilesMachine(tick), bad_(tm_.machine()) {}
  void SetUp() override {
    FilesMachine::SetUp();
    long mounted = 1;
    run_program([&](sim::ProgramContext& ctx) {
      Door d(ctx);
      mounted = names::mount_ramfs(ctx, d, "/t");
      long fd = d.call(nr::sys_open, {addr(put(ctx, "/t/f")), O_CREAT | O_RW, 0644});
      d.call(nr::sys_close, {(u32)fd});
      return 0;
    });
    ASSERT_EQ(mounted, 0);
  }
  void TearDown() override {
    report_now();
    EXPECT_EQ(report_, "") << "no lock or waiter is left";
    EXPECT_FALSE(printed("BUG")) << printk_text();
    run_in_process1([] {
      for (int fd = 0; fd < current->files->max_fds; fd++) sys_close((unsigned int)fd);
    });
    run([&] {
      names::KernelNames k;
      sys_umount(k("/t"), MNT_DETACH);
      sys_rmdir(k("/t"));
    });
    FilesMachine::TearDown();
  }

  // The lock report as a kernel task reads it.
  void report_now() {
    static char text[2048];
    static int len;
    run([] {
      char* start = nullptr;
      len = get_locks_status(text, &start, 0, sizeof text - 1);
    });
    report_.assign(text, (size_t)len);
  }
  // The report read in windows of `window` bytes from `from` on, at most `upto` bytes in all.
  std::string report_in_windows(int window, int from = 0, int upto = 2047) {
    static char text[2048];
    static int len;
    static int w, f, u;
    w = window, f = from, u = upto;
    run([] {
      static char buf[256];
      len = 0;
      for (loff_t at = f; len < u; at += w) {
        char* start = nullptr;
        int n = get_locks_status(buf, &start, at, w);
        for (int i = 0; i < n && len < u; i++) text[len++] = buf[i];
        if (n < w) return;
      }
    });
    return std::string(text, (size_t)len);
  }
  bool waiter_queued() {
    report_now();
    return report_.find(" ->") != std::string::npos;
  }
  static u32 open_f(Door& d, sim::ProgramContext& ctx) {
    return (u32)d.call(nr::sys_open, {addr(put(ctx, "/t/f")), O_RW, 0});
  }

  BadPointers bad_;
  std::string report_;
};

// ---- owners ----

TEST_F(LocksDoor, TwoCapturedProgramsAreInEachOthersWayAndTheWaiterIsWoken) {
  static std::atomic<int> stage;
  stage = 0;
  static long b_try, b_wait, b_get, b_pid, a_unlock;
  task_struct *a_task = nullptr, *b_task = nullptr;
  uint16_t a = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        u32 fd = open_f(d, ctx);
        if (setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_WRLCK, 0, 100))) return 1;
        stage = 1;
        while (stage < 2) ctx.api->DosSleep(1);
        a_unlock = setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_UNLCK, 0, 0));
        d.call(nr::sys_close, {fd});
        return 0;
      },
      true, &a_task);
  ASSERT_TRUE(wait_until([] { return stage.load() == 1; }, 20000));
  uint16_t b = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        u32 fd = open_f(d, ctx);
        b_try = setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_WRLCK, 50, 10));
        flock* seen = record32(ctx, FCNTL_RDLCK, 50, 10);
        b_get = d.call(nr::sys_fcntl, {fd, FCNTL_GETLK, addr(seen)});
        b_pid = seen->l_pid;
        b_wait = setlk64(d, fd, FCNTL_SETLKW64, record64(ctx, FCNTL_WRLCK, 50, 10));
        d.call(nr::sys_close, {fd});
        return 0;
      },
      true, &b_task);
  ASSERT_TRUE(wait_until([this] { return waiter_queued(); }, 20000));
  // The report while A holds and B waits, whole, in small windows and in one that cuts a line.
  const std::string whole = report_, in_pieces = report_in_windows(7), cut = report_in_windows(20, 10, 20);
  static unsigned long ino;
  static u32 dev;
  run([] {
    names::KernelNames k;
    nameidata nd;
    if (user_path_walk(k("/t/f"), &nd)) return;
    ino = nd.dentry->d_inode->i_ino;
    dev = nd.dentry->d_inode->i_sb->s_dev;
    path_release(&nd);
  });
  const int a_tgid = a_task->tgid, b_tgid = b_task->tgid;
  stage = 2;
  EXPECT_EQ(wait_program(a), 0u);
  EXPECT_EQ(wait_program(b), 0u);
  char id[32];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", MAJOR(dev), MINOR(dev), ino);
  const std::string expect = "1: POSIX  ADVISORY  WRITE " + std::to_string(a_tgid) + " " + id + " 0 99\n" +
                             "1: -> POSIX  ADVISORY  WRITE " + std::to_string(b_tgid) + " " + id + " 50 59\n";
  EXPECT_EQ(whole, expect);
  EXPECT_EQ(in_pieces, expect);
  EXPECT_EQ(cut, expect.substr(10, 20));
  EXPECT_EQ(b_try, -EAGAIN);
  EXPECT_EQ(b_get, 0);
  EXPECT_EQ(b_pid, a_tgid);
  EXPECT_EQ(a_unlock, 0);
  EXPECT_EQ(b_wait, 0);
}

// Each call of an uncaptured program runs on a new task with a new thread-group id: the owner
// of its locks is its OS/2 process all the same.
TEST_F(LocksDoor, AnUncapturedProgramKeepsItsLocksAcrossItsCalls) {
  static std::atomic<int> stage;
  stage = 0;
  static long again, unlocked, u2_before, u2_after, u2_pid;
  static uint16_t u1_pid;
  uint16_t u1 = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        u1_pid = ctx.api->pid();
        u32 fd = open_f(d, ctx);
        setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_WRLCK, 0, 10));
        again = setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_WRLCK, 0, 10));
        stage = 1;
        while (stage < 2) ctx.api->DosSleep(1);
        unlocked = setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_UNLCK, 0, 10));
        stage = 3;
        while (stage < 4) ctx.api->DosSleep(1);
        d.call(nr::sys_close, {fd});
        return 0;
      },
      false);
  ASSERT_TRUE(wait_until([] { return stage.load() == 1; }, 20000));
  int u2 = run_program([](sim::ProgramContext& ctx) {
    Door d(ctx);
    u32 fd = open_f(d, ctx);
    flock* seen = record32(ctx, FCNTL_WRLCK, 0, 10);
    d.call(nr::sys_fcntl, {fd, FCNTL_GETLK, addr(seen)});
    u2_pid = seen->l_pid;
    u2_before = setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_WRLCK, 0, 10));
    stage = 2;
    while (stage < 3) ctx.api->DosSleep(1);
    u2_after = setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_WRLCK, 0, 10));
    setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_UNLCK, 0, 10));
    stage = 4;
    return 0;
  });
  EXPECT_EQ(u2, 0);
  EXPECT_EQ(wait_program(u1), 0u);
  EXPECT_EQ(again, 0) << "its second lock of the range is its own";
  EXPECT_EQ(u2_pid, 0x40000000 + u1_pid);
  EXPECT_EQ(u2_before, -EAGAIN);
  EXPECT_EQ(unlocked, 0);
  EXPECT_EQ(u2_after, 0) << "the first's unlock let go of the range";
}

TEST_F(LocksDoor, TwoUncapturedProgramsWaitingForEachOtherAreRefused) {
  static std::atomic<int> stage;
  stage = 0;
  static long u1_wait, u2_deadlock;
  uint16_t u1 = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        u32 fd = open_f(d, ctx);
        setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_WRLCK, 0, 10));
        stage = 1;
        while (stage < 2) ctx.api->DosSleep(1);
        u1_wait = setlk64(d, fd, FCNTL_SETLKW64, record64(ctx, FCNTL_WRLCK, 100, 1));
        setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_UNLCK, 0, 0));
        return 0;
      },
      false);
  ASSERT_TRUE(wait_until([] { return stage.load() == 1; }, 20000));
  uint16_t u2 = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        u32 fd = open_f(d, ctx);
        setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_WRLCK, 100, 10));
        stage = 2;
        while (stage < 3) ctx.api->DosSleep(1);
        u2_deadlock = setlk64(d, fd, FCNTL_SETLKW64, record64(ctx, FCNTL_WRLCK, 5, 1));
        setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_UNLCK, 0, 0));
        return 0;
      },
      false);
  ASSERT_TRUE(wait_until([] { return stage.load() == 2; }, 20000));
  ASSERT_TRUE(wait_until([this] { return waiter_queued(); }, 20000));
  stage = 3;
  EXPECT_EQ(wait_program(u2), 0u);
  EXPECT_EQ(wait_program(u1), 0u);
  EXPECT_EQ(u2_deadlock, -EDEADLK);
  EXPECT_EQ(u1_wait, 0);
}

// B is one uncaptured program whose two threads wait at once: its second on A, then its first
// on C. A's wait on B is let in, as B's newest request leads to C; once C lets go, A and B wait
// for each other unseen. D's request on A's range walks from A round that cycle: it must end,
// D sleeps while the machine goes on answering, and a signal to A and A's unlock release the
// rest.
TEST_F(LocksDoor, AWalkRoundTheWaitsOfTwoThreadsOfOneProgramEnds) {
  static std::atomic<int> stage;
  stage = 0;
  static long a_wait, a_unlock, b1_wait, b2_wait, c_unlock, d_wait, other;
  a_wait = a_unlock = b1_wait = b2_wait = c_unlock = d_wait = other = 1;
  auto waiters = [this] {
    report_now();
    int n = 0;
    for (size_t at = report_.find(" ->"); at != std::string::npos; at = report_.find(" ->", at + 1)) n++;
    return n;
  };
  task_struct* a_task = nullptr;
  uint16_t a = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        auto* act = static_cast<tavro::sigaction*>(ctx.alloc(sizeof(tavro::sigaction)));
        *act = {};
        act->sa_handler_ = 0x00012340;  // program code, which never runs
        d.call(nr::sys_rt_sigaction, {(u32)SIGUSR1, addr(act), 0, 8});
        u32 fd = open_f(d, ctx);
        setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_WRLCK, 0, 10));
        stage = 1;
        while (stage < 3) ctx.api->DosSleep(1);
        a_wait = setlk64(d, fd, FCNTL_SETLKW64, record64(ctx, FCNTL_WRLCK, 100, 1));
        a_unlock = setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_UNLCK, 0, 0));
        d.call(nr::sys_close, {fd});
        return 0;
      },
      true, &a_task);
  uint16_t c = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        u32 fd = open_f(d, ctx);
        setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_WRLCK, 200, 10));
        while (stage < 4) ctx.api->DosSleep(1);
        c_unlock = setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_UNLCK, 200, 10));
        d.call(nr::sys_close, {fd});
        return 0;
      },
      true);
  ASSERT_TRUE(wait_until([] { return stage.load() == 1; }, 20000));
  uint16_t b = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        u32 fd = open_f(d, ctx);
        setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_WRLCK, 100, 10));
        uint32_t tid = 0;
        ctx.api->DosCreateThread(&tid, [&ctx, fd] {
          Door d2(ctx);
          b2_wait = setlk64(d2, fd, FCNTL_SETLKW64, record64(ctx, FCNTL_WRLCK, 0, 1));
        });
        while (stage < 2) ctx.api->DosSleep(1);
        b1_wait = setlk64(d, fd, FCNTL_SETLKW64, record64(ctx, FCNTL_WRLCK, 200, 1));
        ctx.api->DosWaitThread(tid);
        while (stage < 6) ctx.api->DosSleep(1);
        setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_UNLCK, 0, 0));
        d.call(nr::sys_close, {fd});
        return 0;
      },
      false);
  ASSERT_TRUE(wait_until([&] { return waiters() == 1; }, 20000)) << report_;
  stage = 2;
  ASSERT_TRUE(wait_until([&] { return waiters() == 2; }, 20000)) << report_;
  stage = 3;
  ASSERT_TRUE(wait_until([&] { return waiters() == 3; }, 20000)) << report_;
  stage = 4;
  ASSERT_TRUE(wait_until([] { return b1_wait != 1; }, 20000)) << "C's unlock lets B's first thread on";
  EXPECT_EQ(waiters(), 2) << report_;
  uint16_t dd = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        u32 fd = open_f(d, ctx);
        d_wait = setlk64(d, fd, FCNTL_SETLKW64, record64(ctx, FCNTL_WRLCK, 5, 1));
        d.call(nr::sys_close, {fd});
        return 0;
      },
      true);
  ASSERT_TRUE(wait_until([&] { return waiters() == 3; }, 20000)) << "D waits: " << report_;
  EXPECT_EQ(run_captured([](sim::ProgramContext& ctx) {
              other = Door(ctx).call(nr::sys_getpid, {});
              return 0;
            }),
            0);
  EXPECT_GT(other, 0) << "the machine answers other calls";
  run([&a_task] { send_sig(SIGUSR1, a_task, 1); });
  EXPECT_EQ(wait_program(a), 0u);
  EXPECT_EQ(wait_program(dd), 0u);
  stage = 6;
  EXPECT_EQ(wait_program(b), 0u);
  EXPECT_EQ(wait_program(c), 0u);
  EXPECT_EQ(a_wait, -EINTR);
  EXPECT_EQ(a_unlock, 0);
  EXPECT_EQ(c_unlock, 0);
  EXPECT_EQ(b1_wait, 0);
  EXPECT_EQ(b2_wait, 0);
  EXPECT_EQ(d_wait, 0);
}

// ---- a wait ended ----

// Another owner holds the range; a captured program waits for it.
class EndedWait : public LocksDoor {
 protected:
  void hold() {
    run([&] {
      names::KernelNames k;
      int fd = (int)sys_open(k("/t/f"), (int)O_RW, 0);
      held_ = current->files->fd[fd];
      get_file(held_);
      sys_close((unsigned)fd);
      other_owners_lock(held_, FCNTL_WRLCK, 0, 99);
    });
  }
  void release() {
    run([&] {
      locks_remove_posix(held_, other_owner());
      fput(held_);
    });
  }
  file* held_ = nullptr;
};

TEST_F(EndedWait, BySignalAnswersEintrAndLeavesNoWaiter) {
  hold();
  static long answer;
  answer = 0;
  task_struct* task = nullptr;
  uint16_t p = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        u32 fd = open_f(d, ctx);
        answer = setlk64(d, fd, FCNTL_SETLKW64, record64(ctx, FCNTL_WRLCK, 50, 1));
        d.call(nr::sys_close, {fd});
        return 0;
      },
      true, &task);
  ASSERT_TRUE(wait_until([this] { return waiter_queued(); }, 20000));
  run([&task] { send_sig(SIGUSR1, task, 1); });
  wait_program(p);
  EXPECT_EQ(answer, -EINTR);
  report_now();
  EXPECT_EQ(report_.find(" ->"), std::string::npos) << report_;
  release();
}

TEST_F(EndedWait, ByTheProgramsEndLeavesNoWaiterAndNoLock) {
  hold();
  task_struct* task = nullptr;
  uint16_t p = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        u32 fd = open_f(d, ctx);
        setlk64(d, fd, FCNTL_SETLK64, record64(ctx, FCNTL_WRLCK, 200, 1));
        setlk64(d, fd, FCNTL_SETLKW64, record64(ctx, FCNTL_WRLCK, 50, 1));
        return 0;
      },
      true, &task);
  ASSERT_TRUE(wait_until([this] { return waiter_queued(); }, 20000));
  run([&task] { send_sig(SIGKILL, task, 1); });
  wait_program(p);
  report_now();
  EXPECT_EQ(report_.find(" ->"), std::string::npos) << report_;
  EXPECT_EQ(report_.find(" 200 200"), std::string::npos) << "its own lock went with it: " << report_;
  release();
}

// The descriptor is closed by another thread while the request waits: granted afterwards,
// the lock has no descriptor left to be dropped by, and goes with the file.
TEST_F(EndedWait, ByACloseOfItsDescriptorLeavesNoLockOnceGranted) {
  hold();
  static long answer;
  static std::atomic<bool> closed;
  answer = 1;
  closed = false;
  uint16_t p = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        u32 fd = open_f(d, ctx);
        uint32_t tid = 0;
        ctx.api->DosCreateThread(&tid, [&ctx, fd] {
          Door d2(ctx);
          while (!closed) ctx.api->DosSleep(1);
          d2.call(nr::sys_close, {fd});
        });
        answer = setlk64(d, fd, FCNTL_SETLKW64, record64(ctx, FCNTL_WRLCK, 50, 1));
        ctx.api->DosWaitThread(tid);
        return 0;
      },
      false);
  ASSERT_TRUE(wait_until([this] { return waiter_queued(); }, 20000));
  closed = true;
  // The close has run once the closing thread's call returned; the waiter still waits.
  ASSERT_TRUE(wait_until([this] { return waiter_queued(); }, 20000));
  release();
  EXPECT_EQ(wait_program(p), 0u);
  EXPECT_EQ(answer, 0);
}

// ---- flock ----

TEST_F(LocksDoor, FlockSharesAndRefusesBetweenPrograms) {
  static long got[4];
  EXPECT_EQ(run_captured([](sim::ProgramContext& ctx) {
              Door d(ctx);
              u32 a = open_f(d, ctx), b = open_f(d, ctx);
              got[0] = d.call(nr::sys_flock, {a, FLOCK_SH});
              got[1] = d.call(nr::sys_flock, {b, FLOCK_SH});
              got[2] = d.call(nr::sys_flock, {b, FLOCK_EX | FLOCK_NB});
              u32 none = (u32)d.call(nr::sys_open, {addr(put(ctx, "/t/f")), 3, 0});
              got[3] = d.call(nr::sys_flock, {none, FLOCK_EX});
              for (u32 fd : {a, b, none}) d.call(nr::sys_close, {fd});
              return 0;
            }),
            0);
  EXPECT_EQ(std::vector<long>(got, got + 4), (std::vector<long>{0, 0, -EAGAIN, -EBADF}));
}

// ---- hostile pointers ----

TEST_F(LocksDoor, RecordsAndNamesNobodyCanReachAreRefusedUntouched) {
  std::vector<std::string> refused;
  bool untouched = false;
  static long ramfs_answers[4];
  EXPECT_EQ(run_program([&](sim::ProgramContext& ctx) {
              bad_.map_into(ctx);
              Door d(ctx);
              u32 fd = open_f(d, ctx);
              u32 path = addr(put(ctx, "/t/f")), name = addr(put(ctx, "user.a"));
              u32 value = addr(put(ctx, "v"));
              auto add = [&](const char* what, std::vector<std::string> r) {
                for (std::string& s : r) refused.push_back(std::string(what) + ": " + s);
              };
              add("F_GETLK", bad_.refused(sizeof(flock), [&](u32 p) { return d.call(nr::sys_fcntl, {fd, FCNTL_GETLK, p}); }));
              add("F_SETLK", bad_.refused(sizeof(flock), [&](u32 p) { return d.call(nr::sys_fcntl, {fd, FCNTL_SETLK, p}); }, false));
              add("F_SETLKW", bad_.refused(sizeof(flock), [&](u32 p) { return d.call(nr::sys_fcntl, {fd, FCNTL_SETLKW, p}); }, false));
              add("F_GETLK64", bad_.refused(sizeof(flock64), [&](u32 p) { return d.call(nr::sys_fcntl64, {fd, FCNTL_GETLK64, p}); }));
              add("F_SETLK64", bad_.refused(sizeof(flock64), [&](u32 p) { return d.call(nr::sys_fcntl64, {fd, FCNTL_SETLK64, p}); }, false));
              add("setxattr path", bad_.refused(1, [&](u32 p) { return d.call(nr::sys_setxattr, {p, name, value, 1, 0}); }, false));
              add("lgetxattr name", bad_.refused(1, [&](u32 p) { return d.call(nr::sys_lgetxattr, {path, p, value, 1}); }, false));
              add("fsetxattr value", bad_.refused(1, [&](u32 p) { return d.call(nr::sys_fsetxattr, {fd, name, p, 1, 0}); }, false));
              add("fremovexattr name", bad_.refused(1, [&](u32 p) { return d.call(nr::sys_fremovexattr, {fd, p}); }, false));
              add("listxattr path", bad_.refused(1, [&](u32 p) { return d.call(nr::sys_listxattr, {p, value, 1}); }, false));
              untouched = bad_.untouched();
              ramfs_answers[0] = d.call(nr::sys_getxattr, {path, name, value, 1});
              ramfs_answers[1] = d.call(nr::sys_lsetxattr, {path, name, value, 1, 0});
              ramfs_answers[2] = d.call(nr::sys_llistxattr, {path, value, 1});
              ramfs_answers[3] = d.call(nr::sys_removexattr, {path, name});
              d.call(nr::sys_close, {fd});
              return 0;
            }),
            0);
  EXPECT_EQ(refused, std::vector<std::string>{});
  EXPECT_TRUE(untouched);
  EXPECT_EQ(std::vector<long>(ramfs_answers, ramfs_answers + 4), std::vector<long>(4, -EOPNOTSUPP));
}

// ---- leases ----

// A captured holder of a read lease on /t/f, with SIGIO blocked so that it waits to be
// collected: stage 1 once it holds, the signal it collected in `sig`, its F_UNLCK at stage 3.
struct LeaseHolder {
  static inline std::atomic<int> stage;
  static inline long taken, sig, unlock;
  static void reset() {
    stage = 0;
    taken = sig = unlock = 1;
  }
  static uint32_t main(sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* set = static_cast<u32*>(ctx.alloc(8));
    set[0] = 1u << (SIGIO - 1);
    set[1] = 0;
    d.call(nr::sys_rt_sigprocmask, {0, addr(set), 0, 8});
    u32 path = addr(put(ctx, "/t/f"));
    u32 fd = (u32)d.call(nr::sys_open, {path, O_RW, 0});
    taken = d.call(nr::sys_fcntl, {fd, FCNTL_SETLEASE, FCNTL_RDLCK});
    stage = 1;
    auto* ts = static_cast<u32*>(ctx.alloc(8));
    ts[0] = 1000;  // seconds: far above any real wait
    ts[1] = 0;
    sig = d.call(nr::sys_rt_sigtimedwait, {addr(set), 0, addr(ts), 8});
    while (stage < 3) ctx.api->DosSleep(1);
    unlock = d.call(nr::sys_fcntl, {fd, FCNTL_SETLEASE, FCNTL_UNLCK});
    d.call(nr::sys_close, {fd});
    return 0;
  }
};

// A non-blocking writing open is refused and tells the holder; a blocking one waits until it
// lets go. The opener is a captured program or an uncaptured one, whose call's task sends the
// signal to a captured program waiting for it.
class LeaseBreak : public LocksDoor, public ::testing::WithParamInterface<bool> {};

TEST_P(LeaseBreak, ALeaseHolderIsToldByItsSignalAndAWritingOpenWaitsForItsRelease) {
  LeaseHolder::reset();
  std::atomic<int>& stage = LeaseHolder::stage;
  static long refused, opened;
  refused = opened = 1;
  uint16_t holder = start_program(LeaseHolder::main, true);
  ASSERT_TRUE(wait_until([&] { return stage.load() == 1; }, 20000));
  uint16_t opener = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        u32 path = addr(put(ctx, "/t/f"));
        refused = d.call(nr::sys_open, {path, FILE_FL_WRONLY | FILE_FL_NONBLOCK, 0});
        LeaseHolder::stage = 2;
        opened = d.call(nr::sys_open, {path, FILE_FL_WRONLY, 0});
        if (opened >= 0) d.call(nr::sys_close, {(u32)opened});
        return 0;
      },
      GetParam());
  ASSERT_TRUE(wait_until([&] { return stage.load() == 2; }, 20000));
  ASSERT_TRUE(wait_until([this] { return waiter_queued(); }, 20000));
  EXPECT_NE(report_.find("LEASE  BREAKER"), std::string::npos) << report_;
  stage = 3;
  EXPECT_EQ(wait_program(holder), 0u);
  EXPECT_EQ(wait_program(opener), 0u);
  EXPECT_EQ(LeaseHolder::taken, 0);
  EXPECT_EQ(refused, -EWOULDBLOCK);
  EXPECT_EQ(LeaseHolder::sig, SIGIO);
  EXPECT_EQ(LeaseHolder::unlock, 0);
  EXPECT_GE(opened, 0);
}

INSTANTIATE_TEST_SUITE_P(Opener, LeaseBreak, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Captured" : "Uncaptured");
                         });

// A truncate by path breaks the lease as a writing open does: the holder is told, the truncate
// waits for its release and then cuts the file.
TEST_F(LocksDoor, ATruncateBreaksALeaseAndWaitsForItsRelease) {
  LeaseHolder::reset();
  std::atomic<int>& stage = LeaseHolder::stage;
  static long truncated, size_during, size_after;
  truncated = size_during = size_after = 1;
  EXPECT_EQ(run_captured([](sim::ProgramContext& ctx) {
              Door d(ctx);
              u32 fd = open_f(d, ctx);
              d.call(nr::sys_write, {fd, addr(put(ctx, "0123456789")), 10});
              d.call(nr::sys_close, {fd});
              return 0;
            }),
            0);
  uint16_t holder = start_program(LeaseHolder::main, true);
  ASSERT_TRUE(wait_until([&] { return stage.load() == 1; }, 20000));
  uint16_t cutter = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        truncated = d.call(nr::sys_truncate, {addr(put(ctx, "/t/f")), 4});
        return 0;
      },
      true);
  ASSERT_TRUE(wait_until([this] { return waiter_queued(); }, 20000));
  EXPECT_NE(report_.find("LEASE  BREAKER"), std::string::npos) << report_;
  auto size_of_f = [this] {
    static long size;
    run([] {
      names::KernelNames k;
      nameidata nd;
      size = user_path_walk(k("/t/f"), &nd);
      if (size) return;
      size = (long)nd.dentry->d_inode->i_size;
      path_release(&nd);
    });
    return size;
  };
  size_during = size_of_f();
  stage = 3;
  EXPECT_EQ(wait_program(holder), 0u);
  EXPECT_EQ(wait_program(cutter), 0u);
  size_after = size_of_f();
  EXPECT_EQ(LeaseHolder::taken, 0);
  EXPECT_EQ(LeaseHolder::sig, SIGIO);
  EXPECT_EQ(LeaseHolder::unlock, 0);
  EXPECT_EQ(truncated, 0);
  EXPECT_EQ(size_during, 10) << "nothing is cut while the lease holds";
  EXPECT_EQ(size_after, 4);
}

// With the clock running and a break time of one second.
class LeasesTimed : public LocksDoor {
 protected:
  LeasesTimed() : LocksDoor(true) {}
  void SetUp() override {
    LocksDoor::SetUp();
    lease_break_time = 1;
  }
  void TearDown() override {
    lease_break_time = 45;
    LocksDoor::TearDown();
  }
};

// An uncaptured program's lease call runs on a task that ends with the call, whose pid is
// given again later: the lease names no SIGIO owner (a break could otherwise signal whoever
// has that pid then), nobody is told of a break, and the opener waits the whole break time
// before the lease is broken for it.
TEST_F(LeasesTimed, AnUncapturedHolderIsNeverToldAndTheOpenerWaitsTheBreakTime) {
  static std::atomic<int> stage;
  stage = 0;
  static long taken, opened, after;
  static unsigned long waited;
  static uint16_t holder_pid;
  static u32 holder_fd;
  taken = opened = after = 1;
  waited = 0;
  uint16_t holder = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        holder_pid = ctx.api->pid();
        u32 fd = (u32)d.call(nr::sys_open, {addr(put(ctx, "/t/f")), FILE_FL_RDONLY, 0});
        taken = d.call(nr::sys_fcntl, {fd, FCNTL_SETLEASE, FCNTL_RDLCK});
        holder_fd = fd;
        stage = 1;
        while (stage < 2) ctx.api->DosSleep(1);
        after = d.call(nr::sys_fcntl, {fd, FCNTL_GETLEASE, 0});
        d.call(nr::sys_close, {fd});
        return 0;
      },
      false);
  ASSERT_TRUE(wait_until([] { return stage.load() == 1; }, 20000));
  static s32 owner;
  owner = -1;
  run_in_process1([] {
    if (file* f = fcheck_files(current->files, holder_fd)) owner = f->f_owner.pid;
  });
  EXPECT_EQ(owner, 0) << "no task's pid is kept as the SIGIO owner";
  EXPECT_EQ(run_captured([](sim::ProgramContext& ctx) {
              Door d(ctx);
              unsigned long from = jiffies;
              opened = d.call(nr::sys_open, {addr(put(ctx, "/t/f")), FILE_FL_WRONLY, 0});
              waited = jiffies - from;
              if (opened >= 0) d.call(nr::sys_close, {(u32)opened});
              return 0;
            }),
            0);
  stage = 2;
  EXPECT_EQ(wait_program(holder), 0u) << "no SIGIO ended it";
  EXPECT_EQ(taken, 0);
  EXPECT_GE(opened, 0);
  EXPECT_GE(waited, 310u) << "one second of 310 ticks";
  EXPECT_EQ(after, FCNTL_UNLCK);
  EXPECT_TRUE(printed("<6>lease broken - owner pid = " + std::to_string(0x40000000 + holder_pid) + "\n"))
      << printk_text();
}

// A directory notification names the caller's task as the owner of its signals. An uncaptured
// program's call runs on a task that ends with the call, whose pid is given again later: its
// request names no owner (the file's owner pid stays 0). A captured program's task lives with
// the program: its pid is the owner.
class NotifyOwner : public LocksDoor, public ::testing::WithParamInterface<bool> {};

TEST_P(NotifyOwner, IsTheCapturedTaskOrNobody) {
  const bool captured = GetParam();
  static std::atomic<int> stage;
  static long asked;
  static u32 dir_fd;
  stage = 0;
  asked = 1;
  uint16_t program = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        dir_fd = (u32)d.call(nr::sys_open, {addr(put(ctx, "/t")), FILE_FL_RDONLY | FILE_FL_DIRECTORY, 0});
        asked = d.call(nr::sys_fcntl, {dir_fd, FCNTL_NOTIFY, DN_CREATE | DN_MULTISHOT});
        stage = 1;
        while (stage < 2) ctx.api->DosSleep(1);
        d.call(nr::sys_close, {dir_fd});
        return 0;
      },
      captured);
  ASSERT_TRUE(wait_until([] { return stage.load() == 1; }, 20000));
  s32 owner = -1, own_pid = captured ? captured_task()->pid : -1;
  unsigned long mask = 0;
  auto read_owner = [&](files_struct* files) {
    spin_lock(&files->file_lock);
    if (file* f = fcheck_files(files, dir_fd)) {
      owner = f->f_owner.pid;
      mask = f->f_dentry->d_inode->i_dnotify_mask;
    }
    spin_unlock(&files->file_lock);
  };
  if (captured)
    run([&] { read_owner(captured_task()->files); });
  else
    run_in_process1([&] { read_owner(current->files); });
  stage = 2;
  EXPECT_EQ(wait_program(program), 0u);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(mask, DN_CREATE) << "the request stands";
  if (captured)
    EXPECT_EQ(owner, own_pid);
  else
    EXPECT_EQ(owner, 0) << "no task's pid is kept as the owner";
}

INSTANTIATE_TEST_SUITE_P(Caller, NotifyOwner, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Captured" : "Uncaptured");
                         });

// ---- each waiting call ended mid-wait ----

// A program waits in one of the calls that wait (poll of an empty FIFO, the blocking open of a
// FIFO without a writer, F_SETLKW against another owner, a writing open that breaks a lease)
// when the task of its call is killed: a captured program's own task, or the task an
// uncaptured program's call runs on. The call ends, nothing it waited with is left (no
// waiter, lock, lease, file object or pipe buffer; the machine's memory as before), the
// program goes on, and another program's call of the same kind is served.
enum class Waits { poll, fifo_open, setlkw, lease_open };
struct EndedCall {
  const char* name;
  Waits waits;
  bool captured;
};
void PrintTo(const EndedCall& c, std::ostream* os) { *os << c.name; }

class EndedCalls : public EndedWait, public ::testing::WithParamInterface<EndedCall> {
 protected:
  void SetUp() override {
    EndedWait::SetUp();
    ASSERT_EQ(run_program([](sim::ProgramContext& ctx) {
                return (int)-Door(ctx).call(nr::sys_mknod, {addr(put(ctx, "/t/p")), 0010600, 0});
              }),
              0);
    fifo_ = inode_of("/t/p");
    ASSERT_NE(fifo_, nullptr);
  }
  inode* inode_of(const char* path) {
    static inode* found;
    static const char* p;
    found = nullptr;
    p = path;
    run([] {
      names::KernelNames k;
      nameidata nd;
      if (user_path_walk(k(p), &nd) == 0) {
        found = nd.dentry->d_inode;
        path_release(&nd);
      }
    });
    return found;
  }
  // The call's wait, as the test sees it from outside.
  bool waiting(Waits w) {
    if (w == Waits::poll || w == Waits::fifo_open) {
      pipe_inode_info* p = fifo_->i_pipe;
      return p && waitqueue_active(&p->wait);
    }
    return waiter_queued();
  }
  // The task an uncaptured program's call runs on, by its OS/2 process.
  task_struct* call_task_of(uint16_t os2_pid) {
    static task_struct* found;
    static u32 key;
    found = nullptr;
    key = 0x40000000u + os2_pid;
    run([] {
      task_struct *g, *t;
      read_lock(&tasklist_lock);
      do_each_thread(g, t) {
        if (QV_os2_caller_key(t) == key) found = t;
      }
      while_each_thread(g, t);
      read_unlock(&tasklist_lock);
    });
    return found;
  }
  // The waiting call of each kind, made by a program.
  static long wait_in(Waits w, Door& d, sim::ProgramContext& ctx) {
    switch (w) {
      case Waits::poll: {
        u32 fd = (u32)d.call(nr::sys_open, {addr(put(ctx, "/t/p")), O_RW, 0});
        auto* pfd = static_cast<pollfd*>(ctx.alloc(sizeof(pollfd)));
        *pfd = {(s32)fd, POLLIN, 0};
        long r = d.call(nr::sys_poll, {addr(pfd), 1, 0xFFFFFFFF});
        d.call(nr::sys_close, {fd});
        return r;
      }
      case Waits::fifo_open:
        return open_and_close(d, ctx, "/t/p", FILE_FL_RDONLY);
      case Waits::setlkw: {
        u32 fd = open_f(d, ctx);
        long r = setlk64(d, fd, FCNTL_SETLKW64, record64(ctx, FCNTL_WRLCK, 50, 1));
        d.call(nr::sys_close, {fd});
        return r;
      }
      case Waits::lease_open:
        return open_and_close(d, ctx, "/t/f", FILE_FL_WRONLY);
    }
    return 1;
  }
  // An open's answer; the descriptor it gave closed again.
  static long open_and_close(Door& d, sim::ProgramContext& ctx, const char* path, u32 flags) {
    long fd = d.call(nr::sys_open, {addr(put(ctx, path)), flags, 0});
    if (fd >= 0) d.call(nr::sys_close, {(u32)fd});
    return fd;
  }
  // What stands in the call's way, and its end.
  void block(Waits w) {
    if (w == Waits::setlkw) hold();
    if (w == Waits::lease_open) {
      LeaseHolder::reset();
      holder_ = start_program(LeaseHolder::main, true);
      ASSERT_TRUE(wait_until([] { return LeaseHolder::stage.load() == 1; }, 20000));
    }
  }
  void unblock(Waits w) {
    if (w == Waits::setlkw) release();
    if (w == Waits::lease_open) {
      LeaseHolder::stage = 3;
      EXPECT_EQ(wait_program(holder_), 0u);
      EXPECT_EQ(LeaseHolder::sig, SIGIO);
      EXPECT_EQ(LeaseHolder::unlock, 0);
    }
  }
  // One program waiting and killed: its call's answer.
  long wait_and_kill(const EndedCall& c) {
    static long answer, after;
    static Waits w;
    answer = after = 1;
    w = c.waits;
    task_struct* task = nullptr;
    uint16_t p = start_program(
        [](sim::ProgramContext& ctx) {
          Door d(ctx);
          answer = wait_in(w, d, ctx);
          after = d.call(nr::sys_getpid, {});
          return 0;
        },
        c.captured, &task);
    EXPECT_TRUE(wait_until([&] { return waiting(c.waits); }, 20000)) << report_;
    if (!c.captured) {
      EXPECT_TRUE(wait_until([&] { return (task = call_task_of(p)) != nullptr; }, 20000));
    }
    EXPECT_TRUE(wait_until([&] { return task && task->state == TASK_INTERRUPTIBLE; }, 20000));
    if (task) run([&task] { send_sig(SIGKILL, task, 1); });
    EXPECT_EQ(wait_program(p), 0u) << "the program goes on after its call";
    EXPECT_GT(after, 0) << "and is served";
    return answer;
  }
  // File objects in use, read by a kernel task.
  int open_files() {
    static int n;
    run([] { n = files_stat.nr_files; });
    return n;
  }
  inode* fifo_ = nullptr;
  uint16_t holder_ = 0;
};

TEST_P(EndedCalls, LeaveNothingAndTheNextCallIsServed) {
  const EndedCall& c = GetParam();
  // A first round makes the caches a wait and an end take.
  block(c.waits);
  wait_and_kill(c);
  unblock(c.waits);
  const door::Held before = held_at_rest();
  const int files_before = open_files();
  block(c.waits);
  long answer = wait_and_kill(c);
  report_now();
  EXPECT_EQ(report_.find(" ->"), std::string::npos) << "no waiter is left: " << report_;
  EXPECT_FALSE(waiting(c.waits));
  unblock(c.waits);
  EXPECT_EQ(answer, -EINTR);
  EXPECT_EQ(fifo_->i_pipe, nullptr) << "nobody holds the FIFO's buffer";
  report_now();
  EXPECT_EQ(report_, "") << "no lock or lease is left";
  EXPECT_EQ(open_files(), files_before) << "every file object the call held is gone";
  EXPECT_EQ(held_at_rest(), before);
  // Another program's call of the same kind, with nothing in its way now (a writer for the
  // FIFO's wait), is served.
  static long served;
  static Waits w;
  served = 1;
  w = c.waits;
  EXPECT_EQ(run_captured([](sim::ProgramContext& ctx) {
              Door d(ctx);
              long writer = -1;
              uint32_t tid = 0;
              if (w == Waits::poll) {
                writer = d.call(nr::sys_open, {addr(put(ctx, "/t/p")), O_RW, 0});
                d.call(nr::sys_write, {(u32)writer, addr(put(ctx, "!")), 1});
              } else if (w == Waits::fifo_open)
                ctx.api->DosCreateThread(&tid, [&ctx] {
                  Door d2(ctx);
                  open_and_close(d2, ctx, "/t/p", FILE_FL_WRONLY);
                });
              served = wait_in(w, d, ctx);
              if (tid) ctx.api->DosWaitThread(tid);
              if (writer >= 0) d.call(nr::sys_close, {(u32)writer});
              return 0;
            }),
            0);
  if (c.waits == Waits::poll)
    EXPECT_EQ(served, 1);
  else
    EXPECT_GE(served, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, EndedCalls,
    ::testing::Values(EndedCall{"PollCaptured", Waits::poll, true}, EndedCall{"PollUncaptured", Waits::poll, false},
                      EndedCall{"FifoOpenCaptured", Waits::fifo_open, true},
                      EndedCall{"FifoOpenUncaptured", Waits::fifo_open, false},
                      EndedCall{"SetlkwCaptured", Waits::setlkw, true},
                      EndedCall{"SetlkwUncaptured", Waits::setlkw, false},
                      EndedCall{"LeaseOpenCaptured", Waits::lease_open, true},
                      EndedCall{"LeaseOpenUncaptured", Waits::lease_open, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a storm ----

constexpr int kPrograms = 3;  // the last one captured
constexpr int kCalls = 300;   // per thread
// -EINTR: a lease another program breaks sends its holder SIGIO, whose default ends the task; the
// captured program's call then answers -EINTR and its later calls are served uncaptured.
const std::set<long> kErrors = {-EBADF, -EINVAL, -EFAULT, -EAGAIN, -EOVERFLOW, -ENOLCK, -EOPNOTSUPP, -ERANGE,
                                -E2BIG, -ENOENT, -EDEADLK, -EINTR};

class LocksStorm : public LocksDoor, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // One thread's calls: locks of random kinds, ranges, records and descriptors that do not
  // wait, flock without waiting, the attribute calls, closes and opens.
  void storm(sim::ProgramContext& ctx, uint32_t seed, std::vector<std::string>* odd) {
    Door d(ctx);
    storm::Picks pick(seed, bad_.list(24, true), {.bad_pointer = 10, .bad_fd = 10, .descriptors = 8});
    auto* rec = static_cast<flock64*>(ctx.alloc(sizeof(flock64)));
    char* buf = static_cast<char*>(ctx.alloc(512));
    u32 path = addr(put(ctx, "/t/f")), name = addr(put(ctx, "user.x"));
    for (int i = 0; i < kCalls; i++) {
      u32 nr = 0;
      long r = 0;
      rec->l_type = (s16)(pick.below(8) ? pick.below(3) : pick.word());
      rec->l_whence = (s16)(pick.below(8) ? 0 : pick.below(4));
      rec->l_start = pick.below(8) ? pick.below(200) : (s64)pick.word() << (pick.below(40));
      rec->l_len = pick.below(8) ? (s64)pick.below(100) - 20 : (s64)pick.word() << (pick.below(40));
      switch (pick.below(10)) {
        case 0:
          nr = nr::sys_open;
          r = d.call(nr, {path, pick.below(4), 0});
          break;
        case 1:
          nr = nr::sys_close;
          r = d.call(nr, {pick.fd()});
          break;
        case 2:
        case 3:
        case 4: {
          nr = nr::sys_fcntl64;
          const u32 cmds[] = {FCNTL_GETLK64, FCNTL_SETLK64, FCNTL_SETLK64, FCNTL_GETLK, FCNTL_SETLK};
          r = d.call(nr, {pick.fd(), cmds[pick.below(5)], pick.pointer(rec)});
          break;
        }
        case 5: {
          nr = nr::sys_fcntl;
          const u32 cmds[] = {FCNTL_GETLK, FCNTL_SETLK, FCNTL_SETLK, FCNTL_GETLEASE, FCNTL_SETLEASE};
          u32 cmd = cmds[pick.below(5)];
          r = d.call(nr, {pick.fd(), cmd, cmd == FCNTL_SETLEASE ? pick.below(4) : pick.pointer(rec)});
          break;
        }
        case 6: {
          nr = nr::sys_flock;
          const u32 ops[] = {FLOCK_SH, FLOCK_EX, FLOCK_UN, FLOCK_MAND | FLOCK_READ, 16};
          r = d.call(nr, {pick.fd(), ops[pick.below(5)] | FLOCK_NB});
          break;
        }
        case 7:
          nr = nr::sys_fsetxattr + pick.below(3) * 3;
          r = d.call(nr, {pick.fd(), pick.pointer(buf), pick.pointer(buf), pick.below(600), pick.below(5)});
          break;
        default:
          nr = nr::sys_setxattr + pick.below(12);
          r = d.call(nr, {pick.below(4) ? path : pick.pointer(buf), pick.below(4) ? name : pick.pointer(buf),
                          pick.pointer(buf), pick.below(600), pick.below(5)});
          break;
      }
      if (r < 0 && r >= -4095 && !kErrors.count(r) && odd->size() < 8)
        odd->push_back("call " + std::to_string(nr) + ": " + std::to_string(r));
      if (r >= 0) done_++;
    }
  }

  std::atomic<int> done_{0};
};

TEST_P(LocksStorm, AnswersPlainlyAndLeavesNoLockOnceEveryDescriptorIsClosed) {
  uint32_t seed = GetParam();
  SCOPED_TRACE("locks storm seed " + std::to_string(seed) + " (TAVRO_STORM_SEED repeats it)");
  std::vector<std::string> odd[kPrograms][2];
  std::vector<uint32_t> codes = run_storm_programs(
      {kPrograms, [&](sim::ProgramContext& ctx, int p) { if (p == 0) bad_.map_into(ctx); },
       [&](sim::ProgramContext& ctx, int p, int t) { storm(ctx, seed * 31 + p * 2 + t, &odd[p][t]); },
       [](sim::ProgramContext& ctx, int, bool captured) {
         if (!captured) return;
         Door d(ctx);
         for (u32 fd = 0; fd < 8; fd++) d.call(nr::sys_close, {fd});
       }});
  expect_storm_programs_clean(codes, odd);
  std::printf("locks storm seed %u: %d calls answered no error\n", seed, done_.load());
  EXPECT_GT(done_.load(), 0);
  run_in_process1([] {
    for (int fd = 0; fd < current->files->max_fds; fd++) sys_close((unsigned int)fd);
  });
}

INSTANTIATE_TEST_SUITE_P(Seeds, LocksStorm, ::testing::ValuesIn(storm::seeds({0x10C45001, 0x10C45002})),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return storm::seed_name(i.param); });

}  // namespace
