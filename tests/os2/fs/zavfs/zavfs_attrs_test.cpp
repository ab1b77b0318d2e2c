// What a drive file's attributes look like through the door and how a captured program changes
// them: the stat records, statfs, truncation, modes, owners and times, access, ioctl and
// bdflush's exit. Every change is checked on the OS/2 side too: the host file's bytes, the
// side file's EAs and stamps.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/os2/fs/zavfs/zavfs_fixture.h"
#include "tests/linux/fs/names_fixture.h"
#include "tests/dev32/syscall_numbers.h"

#include "asm/errno.h"
#include "asm/stat.h"
#include "linux/fcntl.h"
#include "linux/dnotify.h"
#include "linux/kdev_t.h"
#include "linux/namei.h"
#include "linux/signal.h"
#include "linux/statfs.h"
#include "linux/genhd.h"
#include "os2/qvdisk.h"
#include "os2/qvvars.h"
#include "linux/fs_struct.h"
#include "linux/sched.h"
#include "linux/syscalls.h"

namespace {

using namespace tavro;
using door::Door;
using names::addr;
using names::put;

// One call with its answer and the answer wanted. The programs push rows as they run and the test
// compares them afterwards, so one wrong answer does not hide the rest. Braced initializers are
// evaluated left to right and each push_back ends before the next, so the calls happen in the
// order written and a later row can read what an earlier call stored.
struct Row {
  std::string label;
  long got, expect;
};

// An inode's byte count is split in two: whole 512-byte blocks, and the bytes left over. Both stay
// 0 when the path is not found.
struct Seen {
  u32 blocks = 0;
  u16 bytes = 0;
};

class ZavfsAttrs : public zavfs::ZavfsMachine {
 protected:
  // The byte count of the path's inode, from a task.
  Seen see_blocks(const char* path) {
    Seen s;
    run([&] {
      nameidata nd;
      // A failed lookup holds no references, so it returns without path_release. After a
      // successful one the inode is read before path_release, which gives back the dentry that
      // keeps it.
      if (path_lookup(path, ND_FOLLOW, &nd)) return;
      s.blocks = nd.dentry->d_inode->i_blocks;
      s.bytes = nd.dentry->d_inode->i_bytes;
      path_release(&nd);
    });
    return s;
  }
  // A missing EA reads as "(none)", which keeps it apart from an EA that is there but empty.
  // Values come back with their full length, including a closing NUL if one was stored.
  std::string ea_text(const std::string& rel, const std::string& name) {
    std::string v;
    return ea(rel, name, &v) ? v : std::string("(none)");
  }
};

// One file is asked for through the three stat calls, statfs and readlink, and the answers are
// compared with the host file's length, the side file's stamps and the root partition's numbers.
// Results are copied into g while the program runs, since the buffers come from its own memory.
TEST_F(ZavfsAttrs, AFilesRecordsComeFromTheHostFileAndTheSideFile) {
  write_host("home/s", std::string(100, 's'));
  struct Got {
    long newstat, stat64, oldstat, dir, statfs, statfs64_bad, readlink, readlink0;
    tavro::stat n;
    tavro::stat64 s;
    u8 old_guard;
    tavro::stat d;
    tavro::statfs f;
  } g = {};
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    u32 name = addr(put(ctx, "/home/s"));
    auto* n = static_cast<tavro::stat*>(ctx.alloc(sizeof(tavro::stat)));
    auto* s = static_cast<tavro::stat64*>(ctx.alloc(sizeof(tavro::stat64)));
    // The old record takes 30 bytes. The 31st, o[30], is filled with 0xA5 beforehand and must
    // still hold it after the call.
    auto* o = static_cast<u8*>(ctx.alloc(31));
    auto* dir = static_cast<tavro::stat*>(ctx.alloc(sizeof(tavro::stat)));
    // The same buffer is handed to statfs and statfs64, so it is allocated at the size of
    // statfs64.
    auto* f = static_cast<tavro::statfs*>(ctx.alloc(sizeof(tavro::statfs64)));
    char* buf = static_cast<char*>(ctx.alloc(16));
    std::memset(o, 0xA5, 31);
    g.newstat = d.call(nr::sys_newstat, {name, addr(n)});
    g.stat64 = d.call(nr::sys_stat64, {name, addr(s)});
    g.oldstat = d.call(nr::sys_stat, {name, addr(o)});
    g.dir = d.call(nr::sys_newstat, {addr(put(ctx, "/home")), addr(dir)});
    g.statfs = d.call(nr::sys_statfs, {name, addr(f)});
    // The size argument of 80 is refused with -EINVAL. The checks on g.f further down still find
    // the answer of the statfs call before it.
    g.statfs64_bad = d.call(nr::sys_statfs64, {name, 80, addr(f)});
    g.readlink = d.call(nr::sys_readlink, {name, addr(buf), 16});
    g.readlink0 = d.call(nr::sys_readlink, {name, addr(buf), 0});
    g.n = *n;
    g.s = *s;
    g.old_guard = o[30];
    g.d = *dir;
    g.f = *f;
    return 0;
  });
  sim::Meta m;
  ASSERT_TRUE(record("home/s", &m));
  // Partition 1 lies one minor after the whole disk. The old encoding is major * 256 + minor, so
  // 254 and 2 would give 65026.
  u32 major = qvdisk->major, minor = qvdisk->first_minor + 1;
  EXPECT_EQ(g.newstat, 0);
  EXPECT_EQ(g.n.st_dev, major << 8 | minor) << "the root partition qvda1, in the old encoding";
  EXPECT_GE(g.n.st_ino, 3u);
  EXPECT_EQ(g.n.st_mode, 0100777) << "no QV_MODE";
  EXPECT_EQ(g.n.st_nlink, 1);
  EXPECT_EQ(g.n.st_size, 100u);
  EXPECT_EQ(g.n.st_blksize, 512u);
  // stamps[4] and stamps[5] together hold the time of the last write; seconds_of turns the pair
  // into the seconds that st_mtime counts.
  EXPECT_EQ((s32)g.n.st_mtime, seconds_of(m.stamps[4], m.stamps[5]));
  EXPECT_EQ(g.stat64, 0);
  EXPECT_EQ(g.s.st_dev, (u64)new_encode_dev(MKDEV(major, minor)));
  EXPECT_EQ(g.s.st_size, 100);
  EXPECT_EQ(g.oldstat, 0);
  EXPECT_EQ(g.old_guard, 0xA5) << "30 bytes, nothing beyond";
  EXPECT_EQ(g.dir, 0);
  EXPECT_EQ(g.d.st_mode & S_IFMT, S_IFDIR);
  EXPECT_GE(g.d.st_nlink, 2);
  EXPECT_EQ(g.statfs, 0);
  EXPECT_EQ(g.f.f_type, 0x28177128u);
  EXPECT_EQ(g.f.f_bsize, 4096u);
  EXPECT_EQ(g.f.f_namelen, 254u);
  EXPECT_EQ(g.f.f_frsize, g.f.f_bsize);
  EXPECT_EQ(g.statfs64_bad, -EINVAL);
  EXPECT_EQ(g.readlink, -EINVAL) << "a file has no link text";
  EXPECT_EQ(g.readlink0, -EINVAL);
}

// The calls build on one another: the access rows depend on the mode set by chmod 0640, and the
// host file and its EAs are read only after the program has ended, so they show the sum of the
// changes.
TEST_F(ZavfsAttrs, ChangesReachTheHostFileAndTheSideFile) {
  write_host("home/c", std::string(100, 'c'));
  std::vector<Row> rows;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    u32 name = addr(put(ctx, "/home/c"));
    auto* t = static_cast<s32*>(ctx.alloc(8));
    // utime takes the access time first and the modification time second. Stored in steps of two
    // seconds, 1000000001 becomes 1000000000 and 1000000003 becomes 1000000002.
    t[0] = 1000000001;  // odd seconds: OS/2 keeps even ones
    t[1] = 1000000003;
    rows.push_back({"truncate 10", d.call(nr::sys_truncate, {name, 10}), 0});
    // The 32-bit call takes a signed length, so 0x80000000 arrives as a negative number and is
    // refused before the file is touched.
    rows.push_back({"truncate 2 GB by the 32-bit call", d.call(nr::sys_truncate, {name, 0x80000000u}), -EINVAL});
    rows.push_back({"chmod 0640", d.call(nr::sys_chmod, {name, 0640}), 0});
    // 0xFFFF is -1 in a 16-bit mode and means no change, so the mode is still 0640 for the access
    // calls and the EA check below.
    rows.push_back({"chmod 0xFFFF keeps it", d.call(nr::sys_chmod, {name, 0xFFFF}), 0});
    rows.push_back({"chown 5:6", d.call(nr::sys_chown, {name, 5, 6}), 0});
    rows.push_back({"utime", d.call(nr::sys_utime, {name, addr(t)}), 0});
    // Mode 0640 has no execute bit for anyone, and then even the superuser is refused X_OK.
    rows.push_back({"access X_OK", d.call(nr::sys_access, {name, 1}), -EACCES});
    rows.push_back({"access R_OK|W_OK", d.call(nr::sys_access, {name, 6}), 0});
    // Only the bits of 7 (read 4, write 2, execute 1) are valid in an access request; 8 lies
    // outside them.
    rows.push_back({"access 8", d.call(nr::sys_access, {name, 8}), -EINVAL});
    return 0;
  });
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expect) << r.label;
  EXPECT_EQ(std::filesystem::file_size(host("home/c")), 10u);
  // The EA holds the whole mode, file type included, as decimal text: 0100640 is 33184. The length
  // of 6 takes in the literal's closing NUL, which is stored too.
  EXPECT_EQ(ea_text("home/c", "QV_MODE"), std::string("33184", 6));
  EXPECT_EQ(ea_text("home/c", "QV_UID"), std::string("5", 2));
  EXPECT_EQ(ea_text("home/c", "QV_GID"), std::string("6", 2));
  sim::Meta m;
  ASSERT_TRUE(record("home/c", &m));
  EXPECT_EQ(seconds_of(m.stamps[2], m.stamps[3]), 1000000000) << "an odd second rounds down";
  EXPECT_EQ(seconds_of(m.stamps[4], m.stamps[5]), 1000000002);
}

TEST_F(ZavfsAttrs, FtruncateCutsTheHostFileButNotThroughAReadOnlyDescriptor) {
  write_host("home/ft", std::string(100, 'f'));
  std::vector<Row> rows;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    u32 name = addr(put(ctx, "/home/ft"));
    long ro = d.call(nr::sys_open, {name, FILE_FL_RDONLY, 0});
    // The file itself could be written; it is the descriptor's open mode that makes this fail. The
    // final length of 20 shows nothing about it, so the answer is what is checked.
    rows.push_back({"ftruncate of a read-only descriptor", d.call(nr::sys_ftruncate, {(u32)ro, 0}), -EINVAL});
    long rw = d.call(nr::sys_open, {name, FILE_FL_RDWR, 0});
    rows.push_back({"ftruncate 10", d.call(nr::sys_ftruncate, {(u32)rw, 10}), 0});
    // The 64-bit length is passed as two words, low then high. Going from 10 to 20 lengthens the
    // file, and the ten new bytes read as NULs.
    rows.push_back({"ftruncate64 20", d.call(nr::sys_ftruncate64, {(u32)rw, 20, 0}), 0});
    d.call(nr::sys_close, {(u32)ro});
    d.call(nr::sys_close, {(u32)rw});
    return 0;
  });
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expect) << r.label;
  EXPECT_EQ(read_host("home/ft"), std::string(10, 'f') + std::string(10, '\0'));
}

// chown -1:-1 asks only for the change time, but a regular file's set-id bits go with every
// chown; a directory keeps its own. The EAs change at once, by name, link name or descriptor.
TEST_F(ZavfsAttrs, OwnersReachTheEasAndClearAFilesSetIdBits) {
  write_host("home/o", "o");
  std::vector<Row> rows;
  std::string mode_set, after_keep, uid_keep, dir_mode;
  // Builds an EA value as the drive stores it: decimal digits and a closing NUL. text(0100755),
  // for example, is "33261" plus a NUL, six bytes.
  auto text = [](long v) { return std::to_string(v) + std::string(1, '\0'); };
  // The work is split over three programs so that the EAs can be read from the host between them:
  // after the chmod, after chown -1:-1, and after the real owner changes.
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    u32 name = addr(put(ctx, "/home/o"));
    rows.push_back({"chmod 06755", d.call(nr::sys_chmod, {name, 06755}), 0});
    return 0;
  });
  mode_set = ea_text("home/o", "QV_MODE");
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    u32 name = addr(put(ctx, "/home/o"));
    // 0xFFFFFFFF is -1, which leaves that owner alone. The mode goes from 0106755 to 0100755,
    // while QV_UID is not even created.
    rows.push_back({"chown -1:-1", d.call(nr::sys_chown, {name, 0xFFFFFFFF, 0xFFFFFFFF}), 0});
    return 0;
  });
  after_keep = ea_text("home/o", "QV_MODE");
  uid_keep = ea_text("home/o", "QV_UID");
  struct Owner {
    std::string label, uid, gid;
  };
  std::vector<Owner> owners;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    u32 name = addr(put(ctx, "/home/o"));
    // Three ways to name the same file, and the last one wins: 5:6, then 9:10, then 7:8, so the
    // EAs end at 7 and 8. lchown acts on the file itself because the name is no link, and a
    // read-only descriptor is enough for fchown.
    rows.push_back({"chown 5:6", d.call(nr::sys_chown, {name, 5, 6}), 0});
    rows.push_back({"lchown 9:10", d.call(nr::sys_lchown, {name, 9, 10}), 0});
    long fd = d.call(nr::sys_open, {name, FILE_FL_RDONLY, 0});
    rows.push_back({"fchown 7:8", d.call(nr::sys_fchown, {(u32)fd, 7, 8}), 0});
    rows.push_back({"fchown of a bad descriptor", d.call(nr::sys_fchown, {99, 7, 8}), -EBADF});
    d.call(nr::sys_close, {(u32)fd});
    u32 dir = addr(put(ctx, "/home/od"));
    rows.push_back({"mkdir", d.call(nr::sys_mkdir, {dir, 0755}), 0});
    // The set-group-id bit is put on after mkdir, so the chown that follows has one to keep:
    // 042755 must still be there at the end.
    rows.push_back({"chmod the directory 02755", d.call(nr::sys_chmod, {dir, 02755}), 0});
    rows.push_back({"chown the directory 5:6", d.call(nr::sys_chown, {dir, 5, 6}), 0});
    return 0;
  });
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expect) << r.label;
  EXPECT_EQ(mode_set, text(0106755));
  EXPECT_EQ(after_keep, text(0100755)) << "the set-id bits go, the rest stays";
  EXPECT_EQ(uid_keep, "(none)") << "no owner asked for";
  EXPECT_EQ(ea_text("home/o", "QV_UID"), text(7));
  EXPECT_EQ(ea_text("home/o", "QV_GID"), text(8));
  EXPECT_EQ(ea_text("home/od", "QV_MODE"), text(042755)) << "a directory keeps its set-id bits";
  EXPECT_EQ(ea_text("home/od", "QV_UID"), text(5));
}

TEST_F(ZavfsAttrs, ATruncationUnderAnOs2HolderIsRefusedAndChangesNothing) {
  write_host("home/h", std::string(100, 'h'));
  uint32_t h = 0;
  // The handle stays open across the program's call and is closed before the file is read back.
  // The 100 bytes found then show that the refused truncation had not cut anything first.
  ASSERT_EQ(os2_open("home/h", 1, 0x10, &h), 0);
  long answer = 0;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    answer = d.call(nr::sys_truncate, {addr(put(ctx, "/home/h")), 10});
    return 0;
  });
  os2_close(h);
  EXPECT_EQ(answer, -EBUSY);
  EXPECT_EQ(read_host("home/h"), std::string(100, 'h'));
}

TEST_F(ZavfsAttrs, IoctlCountsTheBytesLeftAndKnowsTheBlockSize) {
  write_host("home/i", std::string(100, 'i'));
  std::vector<Row> rows;
  s64 qsize = -1;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    // Eight bytes, because FIOQSIZE stores a 64-bit count; the other commands use only the first
    // four.
    auto* v = static_cast<s32*>(ctx.alloc(8));
    long fd = d.call(nr::sys_open, {addr(put(ctx, "/home/i")), FILE_FL_RDONLY, 0});
    u32 f = (u32)fd;
    d.call(nr::sys_lseek, {f, 30, 0});
    rows.push_back({"FIONREAD at 30", d.call(nr::sys_ioctl, {f, 0x541B, addr(v)}), 0});
    rows.push_back({"  stores", v[0], 70});
    // Seeking past the end is allowed, and FIONREAD is size minus position without a floor at
    // zero: 100 - 30 = 70 earlier, 100 - 130 = -30 here.
    d.call(nr::sys_lseek, {f, 130, 0});
    d.call(nr::sys_ioctl, {f, 0x541B, addr(v)});
    rows.push_back({"FIONREAD at 130 stores", v[0], -30});
    rows.push_back({"FIGETBSZ", d.call(nr::sys_ioctl, {f, 2, addr(v)}), 0});
    rows.push_back({"  stores", v[0], 4096});
    rows.push_back({"FIBMAP", d.call(nr::sys_ioctl, {f, 1, addr(v)}), -EINVAL});
    // v[0] still holds 4096 from FIGETBSZ. FIOASYNC reads it as a switch, and 1 asks for the flag
    // to be turned on.
    v[0] = 1;
    rows.push_back({"FIOASYNC: what the drive's fasync answers", d.call(nr::sys_ioctl, {f, 0x5452, addr(v)}), -ENOENT});
    // The flag is set only after the file's fasync method has succeeded, so after an error F_GETFL
    // must not show it.
    rows.push_back({"  and the flag stays clear", d.call(nr::sys_fcntl, {f, FCNTL_GETFL, 0}) & FILE_FL_FASYNC, 0});
    rows.push_back({"FIOQSIZE", d.call(nr::sys_ioctl, {f, 0x5460, addr(v)}), 0});
    // Read through the whole eight bytes at once, before any later command is given the same
    // buffer.
    qsize = *reinterpret_cast<s64*>(v);
    rows.push_back({"another command", d.call(nr::sys_ioctl, {f, 0x1234, 0}), -ENOTTY});
    rows.push_back({"a bad descriptor", d.call(nr::sys_ioctl, {99, 0x541B, addr(v)}), -EBADF});
    rows.push_back({"a buffer the program does not own", d.call(nr::sys_ioctl, {f, 0x541B, 0xC0001000u}), -EFAULT});
    d.call(nr::sys_close, {f});
    return 0;
  });
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expect) << r.label;
  Seen s = see_blocks("/home/i");
  // FIOQSIZE puts the inode's two counters together again: 3 blocks and 10 bytes, for instance,
  // would be 3 * 512 + 10 = 1546.
  EXPECT_EQ(qsize, (s64)s.blocks * 512 + s.bytes) << "the byte count the fill gave the inode";
  EXPECT_TRUE(printed("Function fof_fasync{"));
}

// Function 1 is the door's exit: the call returns 0, the program goes on, its parent collects
// status 0, and its next call is served uncaptured (a task of its own for the call).
TEST_F(ZavfsAttrs, BdflushExitIsTheDoorsExitAndTheProgramGoesOn) {
  // The starting values are ones the checks reject, so a call that never ran cannot pass for one
  // that answered well.
  long own = 0, exit_answer = 1, after = 0;
  task_struct* task = nullptr;
  int code = run_captured(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        own = d.call(nr::sys_getpid, {});
        exit_answer = d.call(nr::sys_bdflush, {1, 0});
        after = d.call(nr::sys_getpid, {});
        return 0;
      },
      &task);
  ASSERT_NE(task, nullptr);
  // The pid is noted before collect(), because a collected task may be gone and must not be read
  // again.
  int pid = task->pid;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(own, pid);
  EXPECT_EQ(exit_answer, 0);
  EXPECT_GT(after, 1) << "the next call is served";
  EXPECT_NE(after, pid) << "by a task of its own: uncaptured";
  // Starts at 0xFFFF, so the 0 checked below was written by collect().
  u32 status = 0xFFFF;
  EXPECT_EQ(collect(pid, &status), pid);
  EXPECT_EQ(status, 0u);
}

// A captured program watches a drive directory: it blocks its real-time signal and collects
// the notices with rt_sigtimedwait.
struct Notice {
  long sig;
  s32 code, band, fd;
};

struct Watch {
  const char* name;
  u32 mask;
  // The files are named f0, f1 and so on. At least one is needed, since the test ends by looking
  // for f0 even where no notice is due.
  int creates;
  bool switched_off;  // dir-notify-enable 0 before the request
  long request;       // F_NOTIFY's answer
  // Must stay below 4: the loop that collects notices stops after four, and one spare round is
  // needed to see a notice too many.
  int notices;
};
void PrintTo(const Watch& c, std::ostream* os) { *os << c.name; }

class DirNotices : public ZavfsAttrs, public ::testing::WithParamInterface<Watch> {};

// Real-time signals queue, so two notices stay two; an ordinary signal would merge them while
// pending. The mask puts signal n in bit n - 1, so 40 is bit 39, or bit 40 - 33 = 7 of the second
// word. Only 33 to 64 fit that expression.
constexpr int kRt = 40;

// The program blocks the signal, names it with F_SETSIG, asks for notices, creates files, and then
// empties its queue. The asking has to come before the creates, since earlier events are not
// reported.
TEST_P(DirNotices, ArriveAsTheRequestAsked) {
  const Watch& c = GetParam();
  std::filesystem::create_directories(host("home/w"));
  if (c.switched_off) dir_notify_enable = 0;
  long request = 1, fd_seen = -1;
  std::vector<Notice> got;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* set = static_cast<tavro::sigset_t*>(ctx.alloc(sizeof(tavro::sigset_t)));
    auto* info = static_cast<tavro::siginfo*>(ctx.alloc(sizeof(tavro::siginfo)));
    auto* zero = static_cast<tavro::timespec*>(ctx.alloc(sizeof(tavro::timespec)));
    *set = {{0, 1u << (kRt - 33)}};
    *zero = {0, 0};
    // Blocked first, so notices stay pending for rt_sigtimedwait. Delivered unblocked and without
    // a handler, a real-time signal ends the process.
    d.call(nr::sys_rt_sigprocmask, {0 /* SIG_BLOCK */, addr(set), 0, 8});
    long fd = d.call(nr::sys_open, {addr(put(ctx, "/home/w")), FILE_FL_RDONLY | FILE_FL_DIRECTORY, 0});
    fd_seen = fd;
    // With a signal set here the siginfo carries the descriptor and the band, which the checks
    // below rely on.
    d.call(nr::sys_fcntl, {(u32)fd, FCNTL_SETSIG, (u32)kRt});
    request = d.call(nr::sys_fcntl, {(u32)fd, FCNTL_NOTIFY, c.mask});
    for (int i = 0; i < c.creates; i++) {
      std::string n = "/home/w/f" + std::to_string(i);
      long made = d.call(nr::sys_open, {addr(put(ctx, n)), FILE_FL_CREAT | FILE_FL_WRONLY, 0644});
      if (made >= 0) d.call(nr::sys_close, {(u32)made});
    }
    for (int i = 0; i < 4; i++) {
      std::memset(info, 0, sizeof *info);
      // A timeout of zero makes this a poll: it takes one pending signal or fails at once, and the
      // failure ends the loop.
      long sig = d.call(nr::sys_rt_sigtimedwait, {addr(set), addr(info), addr(zero), 8});
      if (sig < 0) break;
      got.push_back({sig, info->si_code, info->fields.poll.band, info->fields.poll.fd});
    }
    d.call(nr::sys_close, {(u32)fd});
    return 0;
  });
  // The switch is global. It is put back before the ASSERT below, which would leave the function
  // early and keep it off for later tests.
  dir_notify_enable = 1;
  EXPECT_EQ(request, c.request);
  ASSERT_EQ(got.size(), (size_t)c.notices);
  for (const Notice& n : got) {
    EXPECT_EQ(n.sig, kRt);
    // The kernel's constant carries class bits in its upper half, and a program gets only the
    // lower 16 bits of the code.
    EXPECT_EQ(n.code, tavro::POLL_MSG & 0xFFFF) << "POLL_MSG as a program sees it";
    EXPECT_EQ(n.band, 0x441);
    EXPECT_EQ(n.fd, fd_seen);
  }
  EXPECT_TRUE(std::filesystem::exists(host("home/w/f0")));
}

// With two creates, a one-shot request is used up by the first and gives 1 notice; DN_MULTISHOT
// stays and gives 2. The names become test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirNotices,
    ::testing::Values(Watch{"OneShotHearsTheFirstOfTwoCreates", (u32)DN_CREATE, 2, false, 0, 1},
                      Watch{"MultishotHearsBoth", (u32)(DN_CREATE | DN_MULTISHOT), 2, false, 0, 2},
                      Watch{"OtherEventsAreNotHeard", (u32)DN_DELETE, 2, false, 0, 0},
                      Watch{"SwitchedOffRefusesTheRequest", (u32)DN_CREATE, 1, true, -EINVAL, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// F_NOTIFY names the caller's task as the owner, but an uncaptured caller's task ends with
// its call and its pid is given again later: its request names no owner, so the notices of a
// later create reach no task, and process 1, which keeps the descriptor, gets none either.
TEST_F(ZavfsAttrs, AnUncapturedCallersRequestNamesNoOwner) {
  std::filesystem::create_directories(host("home/u"));
  long request = 1, owner = -1;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    long fd = d.call(nr::sys_open, {addr(put(ctx, "/home/u")), FILE_FL_RDONLY | FILE_FL_DIRECTORY, 0});
    d.call(nr::sys_fcntl, {(u32)fd, FCNTL_SETSIG, (u32)kRt});
    // Multishot, so the request is not used up and would still be there for the create that
    // follows.
    request = d.call(nr::sys_fcntl, {(u32)fd, FCNTL_NOTIFY, (u32)(DN_CREATE | DN_MULTISHOT)});
    owner = d.call(nr::sys_fcntl, {(u32)fd, FCNTL_GETOWN, 0});
    long made = d.call(nr::sys_open, {addr(put(ctx, "/home/u/f")), FILE_FL_CREAT | FILE_FL_WRONLY, 0644});
    if (made >= 0) d.call(nr::sys_close, {(u32)made});
    d.call(nr::sys_close, {(u32)fd});
    return 0;
  });
  EXPECT_EQ(request, 0);
  EXPECT_EQ(owner, 0) << "no task's pid is kept as the owner";
  EXPECT_TRUE(std::filesystem::exists(host("home/u/f")));
  bool init_signalled = true;
  run([&] {
    // A signal can wait in the task's own queue or in the one its threads share, so both are
    // searched for kRt. SIGIO is the signal used when F_SETSIG has named no other.
    init_signalled = sigismember(&qv_init_task->pending.signal, kRt) ||
                     sigismember(&qv_init_task->signal->shared_pending.signal, kRt) ||
                     sigismember(&qv_init_task->signal->shared_pending.signal, SIGIO);
  });
  EXPECT_FALSE(init_signalled);
}

TEST_F(ZavfsAttrs, ACapturedProgramMovesItsOwnWorkingDirectoryAndRoot) {
  std::filesystem::create_directories(host("sbin"));
  write_host("sbin/init", "i");
  std::vector<Row> rows;
  // The order carries the proof. The working directory goes back to / before chroot, so afterwards
  // "/init" and "sbin/init" reach the same file by two routes: one from the new root /sbin, the
  // other from the old working directory.
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    rows.push_back({"chdir /sbin", d.call(nr::sys_chdir, {addr(put(ctx, "/sbin"))}), 0});
    long fd = d.call(nr::sys_open, {addr(put(ctx, "init")), FILE_FL_RDONLY, 0});
    rows.push_back({"init opens relative to it", fd >= 0, 1});
    rows.push_back({"fchdir to a file", d.call(nr::sys_fchdir, {(u32)fd}), -ENOTDIR});
    d.call(nr::sys_close, {(u32)fd});
    rows.push_back({"chdir to a file", d.call(nr::sys_chdir, {addr(put(ctx, "/sbin/init"))}), -ENOTDIR});
    rows.push_back({"chdir /", d.call(nr::sys_chdir, {addr(put(ctx, "/"))}), 0});
    rows.push_back({"chroot /sbin", d.call(nr::sys_chroot, {addr(put(ctx, "/sbin"))}), 0});
    long root_init = d.call(nr::sys_open, {addr(put(ctx, "/init")), FILE_FL_RDONLY, 0});
    rows.push_back({"/init is that file", root_init >= 0, 1});
    d.call(nr::sys_close, {(u32)root_init});
    // Relative names start at the working directory, which chroot does not move. Had it moved to
    // /sbin, this name would mean /sbin/sbin/init, which does not exist.
    long kept = d.call(nr::sys_open, {addr(put(ctx, "sbin/init")), FILE_FL_RDONLY, 0});
    rows.push_back({"the working directory stays where it was", kept >= 0, 1});
    d.call(nr::sys_close, {(u32)kept});
    return 0;
  });
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expect) << r.label;
  // Process 1 kept its own view.
  bool init_at_root = false;
  // The captured program's chdir and chroot must not have reached process 1, so its root and
  // working directory are both still the machine's root.
  run([&] { init_at_root = qv_init_task->fs->pwd == qv_init_task->fs->root && qv_init_task->fs->root == root_; });
  EXPECT_TRUE(init_at_root);
}

TEST_F(ZavfsAttrs, UncapturedProgramsShareTheInitProgramsWorkingDirectory) {
  write_host("home/x", "x");
  long moved = 1, relative = -1, back = 1;
  // Two separate programs: the first only moves, the second opens a bare "x", which exists in
  // /home and not in the root. It can succeed only if the move outlived the first program.
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    moved = d.call(nr::sys_chdir, {addr(put(ctx, "/home"))});
    return 0;
  });
  bool init_moved = false;
  run([&] { init_moved = qv_init_task->fs->pwd != root_; });
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    relative = d.call(nr::sys_open, {addr(put(ctx, "x")), FILE_FL_RDONLY, 0});
    if (relative >= 0) d.call(nr::sys_close, {(u32)relative});
    // The directory is shared, so it is put back for whatever runs uncaptured next.
    back = d.call(nr::sys_chdir, {addr(put(ctx, "/"))});
    return 0;
  });
  EXPECT_EQ(moved, 0);
  EXPECT_TRUE(init_moved) << "process 1's fs is the one the call changed";
  EXPECT_GE(relative, 0) << "the next uncaptured call starts there";
  EXPECT_EQ(back, 0);
}

extern "C" int QVRX_INITCALL_6init_ramfs_fs(void);

// The same calls on ramfs, mounted on /t of the drive.
class RamfsAttrs : public ZavfsAttrs {
 protected:
  void SetUp() override {
    ZavfsAttrs::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so the failure is
    // looked for here before anything is mounted.
    if (HasFatalFailure()) return;
    // The initcall registers the filesystem type and has to run before the mount, which looks it
    // up by the name ramfs.
    ASSERT_EQ(initcall(QVRX_INITCALL_6init_ramfs_fs), 0);
    ASSERT_EQ(kernel([] {
                names::KernelNames k;
                long err = sys_mkdir(k("/t"), 0755);
                return err ? err : sys_mount(k("none"), k("/t"), k("ramfs"), 0, nullptr);
              }),
              0) << printk_text();
  }
  // Undone in reverse: unmount, then remove the directory, which cannot go while something is
  // mounted on it. An open file would keep the mount busy, so the tests close their descriptors on
  // /t.
  void TearDown() override {
    kernel([] {
      names::KernelNames k;
      long err = sys_umount(k("/t"), 0);
      return err ? err : sys_rmdir(k("/t"));
    });
    ZavfsAttrs::TearDown();
  }
};

// Each answer is taken at its moment: newstat sees the file at 100 bytes, stat64 sees it after the
// cut to 10 and the new times. The program's buffers are copied out together at the end.
TEST_F(RamfsAttrs, TheCallsAnswerFromMemory) {
  std::vector<Row> rows;
  tavro::stat n = {}, dir = {};
  tavro::stat64 link = {}, timed = {};
  tavro::statfs f = {};
  char text[4] = {};
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    u32 name = addr(put(ctx, "/t/f"));
    char* buf = static_cast<char*>(ctx.alloc(100));
    std::memset(buf, 'r', 100);
    auto* pn = static_cast<tavro::stat*>(ctx.alloc(sizeof n));
    auto* pd = static_cast<tavro::stat*>(ctx.alloc(sizeof dir));
    auto* pl = static_cast<tavro::stat64*>(ctx.alloc(sizeof link));
    auto* pt = static_cast<tavro::stat64*>(ctx.alloc(sizeof timed));
    auto* pf = static_cast<tavro::statfs*>(ctx.alloc(sizeof f));
    auto* q = static_cast<s64*>(ctx.alloc(8));
    auto* tv = static_cast<s32*>(ctx.alloc(16));
    char* rl = static_cast<char*>(ctx.alloc(4));
    // Filled with # so the byte after a 3-byte readlink shows: "target" is cut to "tar" and the
    // fourth byte stays #.
    std::memset(rl, '#', 4);
    long fd = d.call(nr::sys_open, {name, FILE_FL_CREAT | FILE_FL_RDWR, 0644});
    rows.push_back({"write 100", d.call(nr::sys_write, {(u32)fd, addr(buf), 100}), 100});
    rows.push_back({"newstat", d.call(nr::sys_newstat, {name, addr(pn)}), 0});
    rows.push_back({"stat of the directory", d.call(nr::sys_newstat, {addr(put(ctx, "/t")), addr(pd)}), 0});
    rows.push_back({"symlink", d.call(nr::sys_symlink, {addr(put(ctx, "target")), addr(put(ctx, "/t/l"))}), 0});
    u32 lname = addr(put(ctx, "/t/l"));
    rows.push_back({"lstat64", d.call(nr::sys_lstat64, {lname, addr(pl)}), 0});
    rows.push_back({"readlink into 3 bytes", d.call(nr::sys_readlink, {lname, addr(rl), 3}), 3});
    rows.push_back({"readlink into none", d.call(nr::sys_readlink, {lname, addr(rl), 0}), -EINVAL});
    rows.push_back({"statfs", d.call(nr::sys_statfs, {name, addr(pf)}), 0});
    rows.push_back({"FIOQSIZE", d.call(nr::sys_ioctl, {(u32)fd, 0x5460, addr(q)}), 0});
    // FIOQSIZE reads the inode's own byte counters, which ramfs leaves at 0 even with 100 bytes
    // written. st_blocks is worked out another way, from the cached pages.
    rows.push_back({"  keeps no byte count", (long)*q, 0});
    *reinterpret_cast<int*>(q) = 1;
    rows.push_back({"FIOASYNC", d.call(nr::sys_ioctl, {(u32)fd, 0x5452, addr(q)}), -ENOTTY});
    rows.push_back({"truncate 10", d.call(nr::sys_truncate, {name, 10}), 0});
    // Low word, then high word: 2147483648 bytes, one more than a signed 32-bit length can hold.
    // The 64-bit call takes it as a positive number, so it fails as too big and not as invalid.
    rows.push_back({"truncate64 to 2 GB", d.call(nr::sys_truncate64, {name, 0x80000000u, 0}), -EFBIG});
    rows.push_back({"truncate a directory", d.call(nr::sys_truncate, {addr(put(ctx, "/t")), 0}), -EISDIR});
    // Two pairs of seconds and microseconds, access time first: 5000 s and 1 us, then 6000 s and 2
    // us. stat64 reports the small parts in nanoseconds, 1000 and 2000.
    tv[0] = 5000, tv[1] = 1, tv[2] = 6000, tv[3] = 2;
    rows.push_back({"utimes", d.call(nr::sys_utimes, {name, addr(tv)}), 0});
    d.call(nr::sys_stat64, {name, addr(pt)});
    // As on the drive, 0xFFFF keeps the mode. It is still 0644, without an execute bit, so the
    // X_OK request after it is refused.
    rows.push_back({"chmod 0xFFFF", d.call(nr::sys_chmod, {name, 0xFFFF}), 0});
    rows.push_back({"access X_OK", d.call(nr::sys_access, {name, 1}), -EACCES});
    d.call(nr::sys_close, {(u32)fd});
    d.call(10, {lname});
    d.call(10, {name});
    n = *pn;
    dir = *pd;
    link = *pl;
    timed = *pt;
    f = *pf;
    std::memcpy(text, rl, 4);
    return 0;
  });
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expect) << r.label;
  EXPECT_EQ(n.st_mode, 0100644);
  EXPECT_EQ(n.st_size, 100u);
  EXPECT_EQ(n.st_blksize, 4096u);
  // 100 bytes take one page of 4096, which is 8 blocks of 512.
  EXPECT_EQ(n.st_blocks, 8u) << "8 blocks per cached page";
  // st_dev has the major above its low 8 bits. Shifting it down by 8 and up by 20 puts it where
  // MAJOR expects it in a kernel device number; the result must be 0.
  EXPECT_EQ(MAJOR(n.st_dev >> 8 << 20), 0u) << "an anonymous device";
  EXPECT_EQ(dir.st_mode, 040755);
  EXPECT_EQ(dir.st_nlink, 2);
  EXPECT_EQ(link.st_mode, 0120777u);
  EXPECT_EQ(link.st_size, 6);
  EXPECT_EQ(std::string(text, 4), "tar#") << "no NUL";
  EXPECT_EQ(f.f_type, 0x858458F6u);
  EXPECT_EQ(f.f_bsize, 4096u);
  EXPECT_EQ(f.f_namelen, 255u);
  EXPECT_EQ(f.f_frsize, 4096u);
  EXPECT_EQ(timed.st_size, 10);
  EXPECT_EQ(timed.st_atime, 5000u);
  EXPECT_EQ(timed.st_atime_nsec, 1000u) << "microseconds times 1000";
  EXPECT_EQ(timed.st_mtime, 6000u);
  EXPECT_EQ(timed.st_mtime_nsec, 2000u);
}

// On ramfs the same rules, in memory: lchown changes a link, not its target.
TEST_F(RamfsAttrs, OwnersClearAFilesSetIdBitsAndLchownChangesTheLink) {
  std::vector<Row> rows;
  tavro::stat64 file = {}, dir = {}, link = {}, target = {};
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    u32 name = addr(put(ctx, "/t/o"));
    u32 dname = addr(put(ctx, "/t/od"));
    u32 lname = addr(put(ctx, "/t/l"));
    // One buffer serves four stat calls, so each record is copied out before the next call
    // overwrites it.
    auto* st = static_cast<tavro::stat64*>(ctx.alloc(sizeof(tavro::stat64)));
    long fd = d.call(nr::sys_open, {name, FILE_FL_CREAT | FILE_FL_RDWR, 0644});
    rows.push_back({"fchmod 06755", d.call(nr::sys_fchmod, {(u32)fd, 06755}), 0});
    rows.push_back({"chown -1:-1", d.call(nr::sys_chown, {name, 0xFFFFFFFF, 0xFFFFFFFF}), 0});
    rows.push_back({"fchown 7:8", d.call(nr::sys_fchown, {(u32)fd, 7, 8}), 0});
    d.call(nr::sys_close, {(u32)fd});
    d.call(nr::sys_stat64, {name, addr(st)});
    file = *st;
    d.call(nr::sys_mkdir, {dname, 02755});
    // mkdir takes only the permission and sticky bits from its mode, so the set-group-id bit has
    // to come from this chmod.
    d.call(nr::sys_chmod, {dname, 02755});
    rows.push_back({"chown the directory 5:6", d.call(nr::sys_chown, {dname, 5, 6}), 0});
    d.call(nr::sys_stat64, {dname, addr(st)});
    dir = *st;
    // The link's text is relative and resolves in /t, so it points to /t/o, the file whose owner
    // must stay the same.
    d.call(nr::sys_symlink, {addr(put(ctx, "o")), lname});
    rows.push_back({"lchown the link 9:10", d.call(nr::sys_lchown, {lname, 9, 10}), 0});
    // lstat64 reads the link itself, and stat64 below reads the file by its own name. If lchown
    // had followed the link, the file would show 9 and not 7.
    d.call(nr::sys_lstat64, {lname, addr(st)});
    link = *st;
    d.call(nr::sys_stat64, {name, addr(st)});
    target = *st;
    d.call(nr::sys_unlink, {lname});
    d.call(nr::sys_unlink, {name});
    d.call(nr::sys_rmdir, {dname});
    return 0;
  });
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expect) << r.label;
  EXPECT_EQ(file.st_mode, 0100755u) << "chown -1:-1 clears the set-id bits of a file";
  EXPECT_EQ(file.st_uid, 7u);
  EXPECT_EQ(file.st_gid, 8u);
  EXPECT_EQ(dir.st_mode, 042755u) << "a directory keeps its own";
  EXPECT_EQ(dir.st_uid, 5u);
  EXPECT_EQ(link.st_uid, 9u);
  EXPECT_EQ(link.st_gid, 10u);
  EXPECT_EQ(target.st_uid, 7u) << "the target is left as it was";
}

}  // namespace
