// An uncaptured program's execve leaves its old descriptor table, process 1's, which other
// uncaptured programs share: the locks they hold in it stay theirs, and so do the caller's own,
// made for its OS/2 process, which lives on. The started program's locks are its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/os2/fs/exec_fixture.h"
#include "tests/dev32/syscall_numbers.h"

#include "asm/errno.h"
#include "linux/fcntl.h"
#include "linux/fs.h"
#include "linux/sched.h"

namespace exec_test {
namespace {

using door::Door;
using names::addr;
using names::put;

long setlk(Door& d, u32 fd, int type, s64 start, s64 len, sim::ProgramContext& ctx) {
  auto* l = static_cast<flock64*>(ctx.alloc(sizeof(flock64)));
  *l = {(s16)type, 0, start, len, 0};
  return d.call(nr::sys_fcntl64, {fd, FCNTL_SETLK64, addr(l)});
}

// The lock report's lines, read by a kernel task, with the device and inode part left out.
class ExecLocks : public ExecMachine {
 protected:
  std::string locks() {
    static char text[1024];
    static int len;
    run([] {
      char* start = nullptr;
      len = get_locks_status(text, &start, 0, sizeof text - 1);
    });
    std::string out;
    for (size_t at = 0; at < (size_t)len;) {
      size_t end = std::string(text, (size_t)len).find('\n', at);
      std::string line(text + at, end - at);
      // "N: POSIX  ADVISORY  WRITE pid dev:ino start end" without "dev:ino"
      size_t colon = line.rfind(':');
      size_t from = line.rfind(' ', colon), to = line.find(' ', colon);
      out += line.substr(0, from) + line.substr(to) + "\n";
      at = end + 1;
    }
    return out;
  }
};

TEST_F(ExecLocks, AnUncapturedExecMovesNoLockOfTheTableItLeaves) {
  make_file("/DOORXB.EXE", "MZ tavro-program DOORXB\r\n", 0755);
  make_file("/t/f", "data", 0644);
  static std::atomic<int> stage;
  static std::atomic<u32> shared_fd;
  static long u1_lock, u1_unlock, u2_lock, u2_unlock, theirs, callers, own;
  static bool replaced;
  static uint16_t u1_pid, u2_pid;
  stage = 0;
  u1_lock = u1_unlock = u2_lock = u2_unlock = theirs = callers = own = 1;
  replaced = false;
  program("DOORXB", [](sim::ProgramContext& ctx) {
    Door d(ctx);
    u32 fd = shared_fd;  // its copy of the table has the caller's descriptor
    theirs = setlk(d, fd, FCNTL_WRLCK, 0, 10, ctx);
    callers = setlk(d, fd, FCNTL_WRLCK, 20, 10, ctx);
    own = setlk(d, fd, FCNTL_WRLCK, 40, 10, ctx);
    d.call(nr::sys_close, {fd});  // drops its own locks, and only those
    stage = 2;
    return 0;
  });
  uint16_t u1 = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        u1_pid = ctx.api->pid();
        u32 fd = (u32)d.call(nr::sys_open, {addr(put(ctx, "/t/f")), FILE_FL_RDWR, 0});
        u1_lock = setlk(d, fd, FCNTL_WRLCK, 0, 10, ctx);
        stage = 1;
        while (stage < 4) ctx.api->DosSleep(1);
        u1_unlock = setlk(d, fd, FCNTL_UNLCK, 0, 10, ctx);
        stage = 5;
        // A close through the shared table drops every lock of the table on the inode: the
        // caller's too, so only once it has let go.
        while (stage < 7) ctx.api->DosSleep(1);
        d.call(nr::sys_close, {fd});
        return 0;
      },
      false);
  ASSERT_TRUE(wait_until([] { return stage.load() == 1; }, 100000));
  uint16_t u2 = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        u2_pid = ctx.api->pid();
        u32 fd = (u32)d.call(nr::sys_open, {addr(put(ctx, "/t/f")), FILE_FL_RDWR, 0});
        shared_fd = fd;
        u2_lock = setlk(d, fd, FCNTL_WRLCK, 20, 10, ctx);
        auto* argv = static_cast<u32*>(ctx.alloc(8));
        argv[0] = addr(put(ctx, "b"));
        argv[1] = 0;
        d.call(nr::sys_execve, {addr(put(ctx, "/DOORXB.EXE")), addr(argv), 0});
        replaced = d.replaced();
        while (stage < 2) ctx.api->DosSleep(1);
        stage = 3;
        while (stage < 6) ctx.api->DosSleep(1);
        u2_unlock = setlk(d, fd, FCNTL_UNLCK, 20, 10, ctx);
        d.call(nr::sys_close, {fd});
        return 0;
      },
      false);
  ASSERT_TRUE(wait_until([] { return stage.load() == 3; }, 100000)) << describe();
  const std::string after_exec = locks();
  stage = 4;
  ASSERT_TRUE(wait_until([] { return stage.load() == 5; }, 100000));
  const std::string after_unlock = locks();
  stage = 6;
  EXPECT_EQ(wait_program(u2), 0u);
  stage = 7;
  EXPECT_EQ(wait_program(u1), 0u);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(u1_lock, 0);
  EXPECT_EQ(u2_lock, 0);
  EXPECT_EQ(theirs, -EAGAIN) << "the other program's lock stayed with it";
  EXPECT_EQ(callers, -EAGAIN) << "the caller's lock stayed with its OS/2 process";
  EXPECT_EQ(own, 0);
  const std::string key1 = std::to_string(0x40000000 + u1_pid), key2 = std::to_string(0x40000000 + u2_pid);
  EXPECT_EQ(after_exec, "1: POSIX  ADVISORY  WRITE " + key2 + " 20 29\n2: POSIX  ADVISORY  WRITE " + key1 + " 0 9\n")
      << "the started program's close left both";
  EXPECT_EQ(u1_unlock, 0);
  EXPECT_EQ(after_unlock, "1: POSIX  ADVISORY  WRITE " + key2 + " 20 29\n") << "the unlock let go of the range";
  EXPECT_EQ(u2_unlock, 0);
  EXPECT_EQ(locks(), "");
}

}  // namespace
}  // namespace exec_test
