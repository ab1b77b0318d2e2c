// End to end over one drive directory, each boot a machine in a child process of its own:
// the first boot's program creates, writes and appends a file and syncs, a change OS/2
// refuses waits until SHUTDOWN writes it; the second boot finds the mode and time, reads the
// bytes and appends without a sync; a third boot after an orderly shutdown finds them all. A
// second pair of boots changes a file's attributes one call at a time, leaves new times pending
// under an OS/2 holder, and finds them all after SHUTDOWN wrote them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/os2/fs/zavfs/zavfs_fixture.h"
#include "tests/linux/fs/names_fixture.h"
#include "tests/dev32/syscall_numbers.h"

#include "asm/errno.h"
#include "asm/stat.h"
#include "linux/fcntl.h"
#include "linux/namei.h"
#include "linux/sched.h"
#include "linux/syscalls.h"

namespace {

using namespace tavro;
using door::Door;
using names::addr;
using names::put;

constexpr s32 kMtime = 1234567890;

// What one boot found, sent back to the test whole.
struct Report {
  int ready;  // the machine booted and mounted
  long created, wrote, appended, synced, changed, read, end, appended_again;
  u32 mode;
  s32 mtime;
  loff_t size;
  char qv_mode[16];
  u64 host_size;
  s32 side_mtime;
  // The attribute calls' run: their answers, what stat64 found, the side file's stamps.
  long chmod_r, chown_r, utime_r, trunc_r, held_utime_r, stat_r;
  u32 uid, gid;
  s32 atime, side_atime;
  char qv_uid[8], qv_gid[8];
};
constexpr s32 kFirstAtime = 1200000000, kFirstMtime = 1200000002;
constexpr s32 kAtime = 1300000000, kMtimeHeld = 1300000002;

class Boot : public zavfs::ZavfsMachine {
 public:
  explicit Boot(const std::filesystem::path& dir) : ZavfsMachine(door::DriveDir{dir, true}) {}
  void TestBody() override {}

  // Boots and mounts; false when that failed.
  bool boot_up() {
    SetUp();
    return !HasFatalFailure();
  }
  void shut_down() {
    shutdown(0);
    shutdown(1);
  }
  void note_side(Report* r) {
    std::string v;
    if (ea("home/t.txt", "QV_MODE", &v)) std::strncpy(r->qv_mode, v.c_str(), sizeof r->qv_mode - 1);
    std::error_code ec;
    r->host_size = std::filesystem::file_size(host("home/t.txt"), ec);
    sim::Meta m;
    if (record("home/t.txt", &m)) r->side_mtime = seconds_of(m.stamps[4], m.stamps[5]);
  }
  void note_inode(Report* r) {
    run([&] {
      nameidata nd;
      if (path_lookup("/home/t.txt", ND_FOLLOW, &nd)) return;
      r->mode = nd.dentry->d_inode->i_mode;
      r->mtime = nd.dentry->d_inode->i_mtime.tv_sec;
      r->size = nd.dentry->d_inode->i_size;
      path_release(&nd);
    });
  }

  Report first() {
    Report r = {};
    if (!boot_up()) return r;
    r.ready = 1;
    run_captured([&](sim::ProgramContext& ctx) {
      Door d(ctx);
      char* buf = static_cast<char*>(ctx.alloc(3000));
      std::memset(buf, 'a', 3000);
      u32 name = addr(put(ctx, "/home/t.txt"));
      long fd = d.call(nr::sys_open, {name, FILE_FL_CREAT | FILE_FL_WRONLY, 0640});
      r.created = fd;
      r.wrote = d.call(nr::sys_write, {(u32)fd, addr(buf), 3000});
      d.call(nr::sys_close, {(u32)fd});
      std::memset(buf, 'b', 1000);
      fd = d.call(nr::sys_open, {name, FILE_FL_WRONLY | FILE_FL_APPEND, 0});
      r.appended = d.call(nr::sys_write, {(u32)fd, addr(buf), 1000});
      d.call(nr::sys_close, {(u32)fd});
      r.synced = d.call(nr::sys_sync, {});
      return 0;
    });
    note_side(&r);
    // 0600 and a fixed modification time while an OS/2 program denies the maintenance open.
    uint32_t h = 0;
    if (os2_open("home/t.txt", 1, 0x10, &h) != 0) return r;
    r.changed = kernel([] {
      nameidata nd;
      long err = path_lookup("/home/t.txt", ND_FOLLOW, &nd);
      if (err) return err;
      iattr a = {};
      a.ia_valid = IA_MODE | IA_MTIME | IA_MTIME_SET;
      a.ia_mode = S_IFREG | 0600;
      a.ia_mtime = {kMtime, 0};
      tavro::down(&nd.dentry->d_inode->i_sem);
      err = notify_change(nd.dentry, &a);
      tavro::up(&nd.dentry->d_inode->i_sem);
      path_release(&nd);
      return err;
    });
    os2_close(h);
    shut_down();
    return r;
  }

  Report second() {
    Report r = {};
    if (!boot_up()) return r;
    r.ready = 1;
    note_inode(&r);
    note_side(&r);
    run_program([&](sim::ProgramContext& ctx) {
      Door d(ctx);
      char* buf = static_cast<char*>(ctx.alloc(5000));
      long fd = d.call(nr::sys_open, {addr(put(ctx, "/home/t.txt")), FILE_FL_RDWR | FILE_FL_APPEND, 0});
      r.read = d.call(nr::sys_read, {(u32)fd, addr(buf), 5000});
      if (r.read != 4000 || buf[0] != 'a' || buf[2999] != 'a' || buf[3000] != 'b' || buf[3999] != 'b') r.read = -1;
      r.end = d.call(nr::sys_lseek, {(u32)fd, 0, 2});
      std::memset(buf, 'c', 500);
      r.appended_again = d.call(nr::sys_write, {(u32)fd, addr(buf), 500});
      d.call(nr::sys_close, {(u32)fd});
      return 0;
    });
    shut_down();
    return r;
  }

  // A program writes 100 bytes to a new file, sets 0640, owner 5:6 and times, and truncates to
  // 10; new times made while an OS/2 program denies reading and writing stay pending: no sync.
  Report attrs_first() {
    Report r = {};
    if (!boot_up()) return r;
    r.ready = 1;
    auto times = [](sim::ProgramContext& ctx, s32 a, s32 m) {
      auto* t = static_cast<s32*>(ctx.alloc(8));
      t[0] = a;
      t[1] = m;
      return addr(t);
    };
    run_captured([&](sim::ProgramContext& ctx) {
      Door d(ctx);
      char* buf = static_cast<char*>(ctx.alloc(100));
      std::memset(buf, 'x', 100);
      u32 name = addr(put(ctx, "/home/a.txt"));
      long fd = d.call(nr::sys_open, {name, FILE_FL_CREAT | FILE_FL_WRONLY, 0644});
      r.created = fd;
      r.wrote = d.call(nr::sys_write, {(u32)fd, addr(buf), 100});
      d.call(nr::sys_close, {(u32)fd});
      r.chmod_r = d.call(nr::sys_chmod, {name, 0640});
      r.chown_r = d.call(nr::sys_chown, {name, 5, 6});
      r.utime_r = d.call(nr::sys_utime, {name, times(ctx, kFirstAtime, kFirstMtime)});
      r.trunc_r = d.call(nr::sys_truncate, {name, 10});
      return 0;
    });
    uint32_t h = 0;
    if (os2_open("home/a.txt", 1, 0x10, &h) != 0) return r;
    run_captured([&](sim::ProgramContext& ctx) {
      Door d(ctx);
      r.held_utime_r = d.call(nr::sys_utime, {addr(put(ctx, "/home/a.txt")), times(ctx, kAtime, kMtimeHeld)});
      return 0;
    });
    sim::Meta m;
    if (record("home/a.txt", &m)) r.side_mtime = seconds_of(m.stamps[4], m.stamps[5]);
    os2_close(h);
    shut_down();
    return r;
  }

  Report attrs_second() {
    Report r = {};
    if (!boot_up()) return r;
    r.ready = 1;
    run_captured([&](sim::ProgramContext& ctx) {
      Door d(ctx);
      auto* st = static_cast<tavro::stat64*>(ctx.alloc(sizeof(tavro::stat64)));
      r.stat_r = d.call(nr::sys_stat64, {addr(put(ctx, "/home/a.txt")), addr(st)});
      r.size = st->st_size;
      r.mode = st->st_mode;
      r.uid = st->st_uid;
      r.gid = st->st_gid;
      r.atime = (s32)st->st_atime;
      r.mtime = (s32)st->st_mtime;
      return 0;
    });
    std::error_code ec;
    r.host_size = std::filesystem::file_size(host("home/a.txt"), ec);
    sim::Meta m;
    if (record("home/a.txt", &m)) {
      r.side_mtime = seconds_of(m.stamps[4], m.stamps[5]);
      r.side_atime = seconds_of(m.stamps[2], m.stamps[3]);
    }
    std::string v;
    if (ea("home/a.txt", "QV_MODE", &v)) std::strncpy(r.qv_mode, v.c_str(), sizeof r.qv_mode - 1);
    if (ea("home/a.txt", "QV_UID", &v)) std::strncpy(r.qv_uid, v.c_str(), sizeof r.qv_uid - 1);
    if (ea("home/a.txt", "QV_GID", &v)) std::strncpy(r.qv_gid, v.c_str(), sizeof r.qv_gid - 1);
    shut_down();
    return r;
  }

  Report third() {
    Report r = {};
    if (!boot_up()) return r;
    r.ready = 1;
    note_inode(&r);
    note_side(&r);
    shut_down();
    return r;
  }
};

// One boot in a child process over dir: what it reported, or a report that says it did not
// come back whole.
Report boot_in_child(const std::filesystem::path& dir, Report (Boot::*which)()) {
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    Report r = {};
    {
      Boot* b = new Boot(dir);  // left to the process's end: the machine's threads go with it
      r = (b->*which)();
    }
    ssize_t n = write(p[1], &r, sizeof r);
    _exit(n == (ssize_t)sizeof r ? 0 : 1);
  }
  close(p[1]);
  Report r = {};
  ssize_t got = 0;
  for (ssize_t n; got < (ssize_t)sizeof r && (n = read(p[0], reinterpret_cast<char*>(&r) + got, sizeof r - got)) > 0;)
    got += n;
  close(p[0]);
  int status = -1;
  waitpid(child, &status, 0);
  if (got != (ssize_t)sizeof r || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return r;
}

TEST(ZavfsBoots, WrittenSyncedAndShutDownABootAfterReadsItAllBack) {
  char tmpl[] = "/tmp/tavro-zavfs-boots-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);

  Report one = boot_in_child(dir, &Boot::first);
  ASSERT_EQ(one.ready, 1) << "the first boot did not come back";
  EXPECT_GE(one.created, 0);
  EXPECT_EQ(one.wrote, 3000);
  EXPECT_EQ(one.appended, 1000);
  EXPECT_EQ(one.synced, 0);
  EXPECT_EQ(one.host_size, 4000u);
  EXPECT_EQ(std::string(one.qv_mode), "33184");
  EXPECT_EQ(one.changed, 0);

  Report two = boot_in_child(dir, &Boot::second);
  ASSERT_EQ(two.ready, 1) << "the second boot did not come back";
  EXPECT_EQ(two.mode, 0100600u);
  EXPECT_LE(kMtime - two.mtime, 1) << two.mtime;
  EXPECT_GE(kMtime - two.mtime, 0) << two.mtime;
  EXPECT_EQ(std::string(two.qv_mode), "33152");
  EXPECT_EQ(two.side_mtime, two.mtime) << "the side file agrees";
  EXPECT_EQ(two.read, 4000);
  EXPECT_EQ(two.end, 4000);
  EXPECT_EQ(two.appended_again, 500);

  Report three = boot_in_child(dir, &Boot::third);
  ASSERT_EQ(three.ready, 1) << "the third boot did not come back";
  EXPECT_EQ(three.size, 4500);
  EXPECT_EQ(three.host_size, 4500u);
  EXPECT_EQ(three.mode, 0100600u);

  sim::remove_drive_root(dir.string());
}

TEST(ZavfsBoots, AttributesChangedOneAtATimeAndTimesLeftPendingAreThereAfterTheNextBoot) {
  char tmpl[] = "/tmp/tavro-zavfs-attrs-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);

  Report one = boot_in_child(dir, &Boot::attrs_first);
  ASSERT_EQ(one.ready, 1) << "the first boot did not come back";
  EXPECT_GE(one.created, 0);
  EXPECT_EQ(one.wrote, 100);
  EXPECT_EQ(one.chmod_r, 0);
  EXPECT_EQ(one.chown_r, 0);
  EXPECT_EQ(one.utime_r, 0);
  EXPECT_EQ(one.trunc_r, 0);
  EXPECT_EQ(one.held_utime_r, 0) << "accepted, and pending while OS/2 holds the file";
  EXPECT_NE(one.side_mtime, kMtimeHeld) << "not written yet";

  Report two = boot_in_child(dir, &Boot::attrs_second);
  ASSERT_EQ(two.ready, 1) << "the second boot did not come back";
  EXPECT_EQ(two.stat_r, 0);
  EXPECT_EQ(two.size, 10);
  EXPECT_EQ(two.host_size, 10u);
  EXPECT_EQ(two.mode, 0100640u);
  EXPECT_EQ(two.uid, 5u);
  EXPECT_EQ(two.gid, 6u);
  EXPECT_EQ(two.atime, kAtime) << "the shutdown's sync wrote the pending times";
  EXPECT_EQ(two.mtime, kMtimeHeld);
  EXPECT_EQ(two.side_atime, kAtime);
  EXPECT_EQ(two.side_mtime, kMtimeHeld);
  EXPECT_EQ(std::string(two.qv_mode), "33184");
  EXPECT_EQ(std::string(two.qv_uid), "5");
  EXPECT_EQ(std::string(two.qv_gid), "6");

  sim::remove_drive_root(dir.string());
}

}  // namespace
