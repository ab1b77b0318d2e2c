// The booted image with the whole sample, its files and devices as programs started once the
// system is up reach them, over boots of one drive one after another (each in a child process):
// names made, linked, renamed and removed are listed and read the same after the next boot; a
// rename of a link master stopped after any of its OS/2 calls shows the old names or the new
// ones; attributes changed one at a time, with times left pending under an OS/2 holder, are
// there after the next boot; a program's devices and mounts leave the drive as it was, and the
// boot identifier changes with the boot; a FIFO on a ramfs over a drive directory leaves no
// trace there, refused attribute calls change nothing, and a chmod is there after the next boot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "tests/dev32/booted_image.h"
#include "tests/dev32/syscall_numbers.h"

#include "asm/stat.h"
#include "linux/sysctl.h"

namespace {

using booted_image::Boot;
using booted_image::ChildBoot;
namespace fs = booted_image::fs;

constexpr uint32_t O_RD = 0, O_WR = 1, O_CREAT_WR_TRUNC = 0x241, O_DIR = 0x10000;

std::string error(long e) { return "(error " + std::to_string(e) + ")"; }

// One entry of a listing.
struct Entry {
  std::string name;
  uint64_t ino;
  uint8_t type;
};

// A test program's calls through its door, with names and buffers in its own memory.
class Calls {
 public:
  static constexpr uint32_t kBuf = 4096;
  explicit Calls(sim::ProgramContext& ctx) : ctx_(ctx), door_(ctx), buf_(static_cast<char*>(ctx.alloc(kBuf))) {}

  static uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
  // A copy of s with its NUL in the program's memory.
  uint32_t str(const std::string& s) {
    auto* p = static_cast<char*>(ctx_.alloc(static_cast<uint32_t>(s.size() + 1)));
    if (!p) return 0;
    std::memcpy(p, s.c_str(), s.size() + 1);
    return addr(p);
  }
  long call(uint32_t nr, std::initializer_list<uint32_t> args) { return door_.call(nr, args); }
  long mkdir(const std::string& path, uint32_t mode) { return call(nr::sys_mkdir, {str(path), mode}); }
  long link(const std::string& from, const std::string& to) { return call(nr::sys_link, {str(from), str(to)}); }
  long rename(const std::string& from, const std::string& to) { return call(nr::sys_rename, {str(from), str(to)}); }
  long unlink(const std::string& path) { return call(nr::sys_unlink, {str(path)}); }
  // A new file of those bytes: the count written, or the error.
  long write_file(const std::string& path, const std::string& bytes, uint32_t mode) {
    long fd = call(nr::sys_open, {str(path), O_CREAT_WR_TRUNC, mode});
    if (fd < 0) return fd;
    std::memcpy(buf_, bytes.data(), std::min<size_t>(bytes.size(), kBuf));
    long n = call(nr::sys_write, {static_cast<uint32_t>(fd), addr(buf_), static_cast<uint32_t>(bytes.size())});
    call(nr::sys_close, {static_cast<uint32_t>(fd)});
    return n;
  }
  // The file's bytes (up to kBuf), or its error.
  std::string read_file(const std::string& path) {
    long fd = call(nr::sys_open, {str(path), O_RD, 0});
    if (fd < 0) return error(fd);
    long n = call(nr::sys_read, {static_cast<uint32_t>(fd), addr(buf_), kBuf});
    call(nr::sys_close, {static_cast<uint32_t>(fd)});
    return n < 0 ? error(n) : std::string(buf_, static_cast<size_t>(n));
  }
  // A directory's entries through getdents64, in the listing's order.
  std::vector<Entry> list(const std::string& path) {
    std::vector<Entry> out;
    long fd = call(nr::sys_open, {str(path), O_RD | O_DIR, 0});
    if (fd < 0) return {{error(fd), 0, 0}};
    long n;
    while ((n = call(nr::sys_getdents64, {static_cast<uint32_t>(fd), addr(buf_), kBuf})) > 0) {
      // linux_dirent64: d_ino 0, d_reclen 16, d_type 18, the name from 19.
      for (long at = 0; at + 19 < n;) {
        Entry e;
        uint16_t reclen;
        std::memcpy(&e.ino, buf_ + at, 8);
        std::memcpy(&reclen, buf_ + at + 16, 2);
        e.type = static_cast<uint8_t>(buf_[at + 18]);
        e.name = std::string(buf_ + at + 19, strnlen(buf_ + at + 19, reclen - 19u));
        out.push_back(e);
        if (reclen < 20) break;
        at += reclen;
      }
    }
    if (n < 0) out.push_back({error(n), 0, 0});
    call(nr::sys_close, {static_cast<uint32_t>(fd)});
    return out;
  }
  static std::string names(const std::vector<Entry>& entries) {
    std::string out;
    for (const Entry& e : entries) out += (out.empty() ? "" : " ") + e.name;
    return out;
  }
  // stat64 of a name; its answer.
  long stat(const std::string& path, tavro::stat64* out) {
    auto* st = static_cast<tavro::stat64*>(ctx_.alloc(sizeof(tavro::stat64)));
    if (!st) return -12;
    long r = call(nr::sys_stat64, {str(path), addr(st)});
    *out = *st;
    return r;
  }
  // The 16 bytes of kernel.random.boot_id, or its error.
  std::string boot_id() {
    auto* args = static_cast<tavro::__sysctl_args*>(ctx_.alloc(sizeof(tavro::__sysctl_args)));
    auto* name = static_cast<int*>(ctx_.alloc(3 * sizeof(int)));
    auto* len = static_cast<size_t*>(ctx_.alloc(sizeof(size_t)));
    if (!args || !name || !len) return error(-12);
    name[0] = tavro::CTL_KERN;
    name[1] = tavro::KERN_RANDOM;
    name[2] = kBootId;
    *len = 16;
    *args = {name, 3, buf_, len, nullptr, 0, {}};
    long r = call(nr::sys_sysctl, {addr(args)});
    return r ? error(r) : std::string(buf_, 16);
  }
  sim::ProgramContext& ctx() { return ctx_; }

 private:
  static constexpr int kBootId = 5;
  sim::ProgramContext& ctx_;
  sim::Door door_;
  char* buf_;
};

// What a link child's file holds: the dummy text naming its master.
std::string dummy_text(const std::string& master) {
  return "# This is a dummy file representing a link. Do not edit contents or EAs!\n# S:" + master + "\n";
}
// An EA's value as the side file keeps it: the text and its NUL.
std::string ea_text(const std::string& text) { return text + std::string(1, '\0'); }

class BootedFiles : public Boot {
 protected:
  void SetUp() override {
    Boot::SetUp();
    with_sample();
    clock_factor = 1;
  }
};

// ---- names ----

const std::string kA = "the bytes of a, which its links share", kB = "b's own bytes", kC = "c, removed";

// A program makes a directory, files, links and renames, removes some, lists the directory and
// syncs; after an orderly shutdown and a boot another program lists and reads the same. The
// host tree and the side file's EAs hold the links' form between the boots.
TEST_F(BootedFiles, NamesMadeLinkedRenamedAndRemovedAreListedAndReadTheSameAfterTheNextBoot) {
  ChildBoot first = in_child([&] {
    ASSERT_TRUE(boot_to_init()) << read("LOG/TAVRO32.LOG");
    ASSERT_TRUE(run_captured("names", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      std::vector<std::string> got, want;
      auto row = [&](const std::string& what, long r, long expected) {
        got.push_back(what + " " + std::to_string(r));
        want.push_back(what + " " + std::to_string(expected));
      };
      row("mkdir /work", c.mkdir("/work", 0755), 0);
      row("write a", c.write_file("/work/a", kA, 0644), (long)kA.size());
      row("write b", c.write_file("/work/b", kB, 0644), (long)kB.size());
      row("write c", c.write_file("/work/c", kC, 0644), (long)kC.size());
      row("mkdir sub", c.mkdir("/work/sub", 0750), 0);
      row("link a a2", c.link("/work/a", "/work/a2"), 0);
      row("link a sub/a3", c.link("/work/a", "/work/sub/a3"), 0);
      row("rename b b2", c.rename("/work/b", "/work/b2"), 0);
      row("rename a2 sub/a4", c.rename("/work/a2", "/work/sub/a4"), 0);
      row("unlink c", c.unlink("/work/c"), 0);
      // a and sub held open keep their inodes, and numbers, while the names are listed (a
      // number is given anew when an unused inode was dropped and read again).
      long held = c.call(nr::sys_open, {c.str("/work/a"), O_RD, 0});
      long held_sub = c.call(nr::sys_open, {c.str("/work/sub"), O_RD | O_DIR, 0});
      std::vector<Entry> work = c.list("/work"), sub = c.list("/work/sub");
      c.call(nr::sys_close, {static_cast<uint32_t>(held)});
      c.call(nr::sys_close, {static_cast<uint32_t>(held_sub)});
      row("sync", c.call(nr::sys_sync, {}), 0);
      EXPECT_EQ(got, want);
      EXPECT_EQ(Calls::names(work), ". .. a b2 sub");
      EXPECT_EQ(Calls::names(sub), ". .. a3 a4");
      // Every name of a's gives its number; sub is a directory (4), the rest files (8).
      if (work.size() == 5 && sub.size() == 4) {
        EXPECT_EQ(sub[2].ino, work[2].ino);
        EXPECT_EQ(sub[3].ino, work[2].ino);
        EXPECT_NE(work[3].ino, work[2].ino);
        EXPECT_EQ(sub[0].ino, work[4].ino);
        EXPECT_EQ(sub[1].ino, work[0].ino);
        EXPECT_EQ(work[4].type, 4);
        EXPECT_EQ(work[2].type, 8);
      }
      note(Calls::names(work) + "|" + Calls::names(sub));
      return 0;
    }));
    ASSERT_TRUE(shut_down());
  });
  ASSERT_TRUE(first.ended());
  ASSERT_EQ(first.notes.size(), 1u);

  // On the drive: a holds the data and lists its two children, each a dummy file naming it.
  const std::string master = "C:/TAVRO/work/a";
  std::map<std::string, std::string> tree_after_first = tree("TAVRO/work");
  EXPECT_EQ(tree_after_first, (std::map<std::string, std::string>{{"a", kA},
                                                                  {"b2", kB},
                                                                  {"sub/", ""},
                                                                  {"sub/a3", dummy_text(master)},
                                                                  {"sub/a4", dummy_text(master)}}));
  sim::Meta a = side_record("C:\\TAVRO\\work\\a");
  EXPECT_EQ(ea(a, "QV_LC"), ea_text("2"));
  EXPECT_EQ((std::set<std::string>{ea(a, "QV_LB_1"), ea(a, "QV_LB_2")}),
            (std::set<std::string>{ea_text("C:/TAVRO/work/sub/a3"), ea_text("C:/TAVRO/work/sub/a4")}));
  EXPECT_EQ(ea(a, "QV_LB_3"), "");
  EXPECT_EQ(ea(a, "QV_MODE"), ea_text("33188"));
  for (const char* child : {"C:\\TAVRO\\work\\sub\\a3", "C:\\TAVRO\\work\\sub\\a4"})
    EXPECT_EQ(ea(side_record(child), "QV_LT"), ea_text(master)) << child;
  EXPECT_EQ(ea(side_record("C:\\TAVRO\\work\\b2"), "QV_MODE"), ea_text("33188"));
  EXPECT_EQ(ea(side_record("C:\\TAVRO\\work\\sub"), "QV_MODE"), ea_text("16872"));

  ChildBoot second = in_child([&] {
    ASSERT_TRUE(boot_to_init()) << read("LOG/TAVRO32.LOG");
    ASSERT_TRUE(run_captured("reader", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      std::vector<Entry> work = c.list("/work"), sub = c.list("/work/sub");
      note(Calls::names(work) + "|" + Calls::names(sub));
      EXPECT_EQ(c.read_file("/work/a"), kA);
      EXPECT_EQ(c.read_file("/work/b2"), kB);
      EXPECT_EQ(c.read_file("/work/sub/a3"), kA);
      EXPECT_EQ(c.read_file("/work/sub/a4"), kA);
      EXPECT_EQ(c.read_file("/work/c"), error(-2));
      tavro::stat64 sa = {}, s3 = {}, s4 = {};
      long held = c.call(nr::sys_open, {c.str("/work/a"), O_RD, 0});
      EXPECT_EQ(c.stat("/work/sub/a4", &s4), 0);
      EXPECT_EQ(c.stat("/work/a", &sa), 0);
      EXPECT_EQ(c.stat("/work/sub/a3", &s3), 0);
      c.call(nr::sys_close, {static_cast<uint32_t>(held)});
      EXPECT_EQ(sa.st_nlink, 3u);
      EXPECT_EQ(s3.st_ino, sa.st_ino);
      EXPECT_EQ(s4.st_ino, sa.st_ino);
      EXPECT_EQ(sa.st_mode, 0100644u);
      return 0;
    }));
    ASSERT_TRUE(shut_down());
  });
  ASSERT_TRUE(second.ended());
  ASSERT_EQ(second.notes.size(), 1u);
  EXPECT_EQ(second.notes[0], first.notes[0]);
  EXPECT_EQ(tree("TAVRO/work"), tree_after_first);
}

// A rename of a master with two children, the machine stopped right after each of its OS/2
// calls that change the drive in turn (each stop a boot of its own, which the crash switch
// ends), until it completes: a boot after each stop shows every name as before the rename or
// every name as after it, with a's bytes whole.
TEST_F(BootedFiles, ARenameOfAMasterStoppedAfterAnyOfItsCallsShowsTheOldNamesOrTheNewOnes) {
  constexpr uint32_t kMaxStops = 40;
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  fs::path pristine = keep_drive("pristine");
  // The family a, b, c made and synced, then the rename with the switch armed for `stop`
  // (0: not armed); the rename's answer as a note.
  auto rename_with_stop = [&](uint32_t stop) {
    return in_child([&] {
      ASSERT_TRUE(boot_to_init()) << read("LOG/TAVRO32.LOG");
      run_captured("renamer", [&](sim::ProgramContext& ctx) {
        Calls c(ctx);
        bool made = c.mkdir("/home", 0755) == 0 && c.write_file("/home/a", kA, 0644) == (long)kA.size() &&
                    c.link("/home/a", "/home/b") == 0 && c.link("/home/a", "/home/c") == 0 &&
                    c.call(nr::sys_sync, {}) == 0;
        EXPECT_TRUE(made);
        if (stop) os2->arm_crash(stop);
        if (made) note("rename " + std::to_string(c.rename("/home/a", "/home/d")));
        os2->arm_crash(0);
        return 0;
      });
      shut_down();
    });
  };
  // Each name's bytes and the first name of its inode, with its link count, as a boot finds
  // them.
  auto observe = [&] {
    ChildBoot seen = in_child([&] {
      ASSERT_TRUE(boot_to_init()) << read("LOG/TAVRO32.LOG");
      run_captured("observer", [&](sim::ProgramContext& ctx) {
        Calls c(ctx);
        std::vector<uint64_t> ino;
        std::string out;
        // Every name held open while they are looked at, so that each inode keeps its number.
        std::vector<long> held;
        for (const std::string& n : names) held.push_back(c.call(nr::sys_open, {c.str("/home/" + n), O_RD, 0}));
        for (const std::string& n : names) {
          tavro::stat64 st = {};
          bool there = c.stat("/home/" + n, &st) == 0;
          ino.push_back(there ? st.st_ino : 0);
          out += n + "=";
          if (!there) {
            out += "-; ";
            continue;
          }
          size_t same = std::find(ino.begin(), ino.end(), ino.back()) - ino.begin();
          out += c.read_file("/home/" + n) + " as " + names[same] + " x" + std::to_string(st.st_nlink) + "; ";
        }
        for (long fd : held)
          if (fd >= 0) c.call(nr::sys_close, {static_cast<uint32_t>(fd)});
        note(out);
        return 0;
      });
      // Nothing to keep: the child ends without the shutdown's machine second of grace.
    });
    return seen.notes.empty() ? std::string("(nothing seen)") : seen.notes[0];
  };

  ChildBoot done = rename_with_stop(0);
  ASSERT_TRUE(done.ended());
  ASSERT_EQ(done.notes, std::vector<std::string>{"rename 0"});
  const std::string new_state = observe();
  const std::string old_state = "a=" + kA + " as a x3; b=" + kA + " as a x3; c=" + kA + " as a x3; d=-; ";
  EXPECT_EQ(new_state, "a=-; b=" + kA + " as b x3; c=" + kA + " as b x3; d=" + kA + " as b x3; ");
  int stops = 0;
  for (uint32_t stop = 1; stop <= kMaxStops; stop++) {
    restore_drive(pristine);
    ChildBoot run = rename_with_stop(stop);
    if (!run.crashed()) {
      EXPECT_TRUE(run.ended());
      EXPECT_EQ(run.notes, std::vector<std::string>{"rename 0"}) << "the rename without a stop";
      break;
    }
    stops++;
    std::string state = observe();
    EXPECT_TRUE(state == old_state || state == new_state)
        << "stopped after call " << stop << ":\n  " << state << "\nold " << old_state << "\nnew " << new_state;
  }
  EXPECT_GT(stops, 0) << "the rename changes the drive";
}

// ---- attributes ----

constexpr int32_t kFirstAtime = 1000000000, kFirstMtime = 1000000100;  // even seconds: OS/2's stamps
constexpr int32_t kHeldAtime = 1100000000, kHeldMtime = 1100000200;

int32_t seconds_of(uint16_t date, uint16_t time) { return static_cast<int32_t>(sim::os2_seconds(date, time)); }

// A program writes 100 bytes to a new file, sets 0640, owner 5:6 and a time, and truncates it
// to 10; while an OS/2 program holds the file deny-read-write a second time is set, which
// stays pending; the holder closes, nobody syncs. The orderly shutdown's sync writes the
// times: after the next boot stat gives them, with size, mode and owner, and host file and
// side file agree.
TEST_F(BootedFiles, AttributesAndTimesLeftPendingUnderAnOs2HolderAreThereAfterTheNextBoot) {
  const std::string bytes(100, 'x');
  ChildBoot first = in_child([&] {
    ASSERT_TRUE(boot_to_init()) << read("LOG/TAVRO32.LOG");
    std::atomic<int> held{0};  // 1 held, 2 to be released
    ASSERT_TRUE(run_captured("attrs", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      auto times = [&](int32_t a, int32_t m) {
        auto* t = static_cast<int32_t*>(ctx.alloc(8));
        t[0] = a;
        t[1] = m;
        return Calls::addr(t);
      };
      uint32_t name = c.str("/attrs.txt");
      EXPECT_EQ(c.write_file("/attrs.txt", bytes, 0644), 100);
      EXPECT_EQ(c.call(nr::sys_chmod, {name, 0640}), 0);
      EXPECT_EQ(c.call(nr::sys_chown, {name, 5, 6}), 0);
      EXPECT_EQ(c.call(nr::sys_utime, {name, times(kFirstAtime, kFirstMtime)}), 0);
      EXPECT_EQ(c.call(nr::sys_truncate, {name, 10}), 0);
      uint16_t holder = start_program("holder", [&](sim::ProgramContext& h) {
        uint32_t handle = 0, action = 0;
        // Open an existing file, read access, deny read and write.
        if (h.api->DosOpen("C:\\TAVRO\\attrs.txt", &handle, &action, 0, 0, 1, 0x10) != 0) return 1;
        held = 1;
        for (int i = 0; i < kBootBound / 10 && held.load() != 2; i++) h.api->DosSleep(10);
        h.api->DosClose(handle);
        return 0;
      });
      EXPECT_NE(holder, 0);
      EXPECT_TRUE(until([&] { return held.load() == 1; }));
      EXPECT_EQ(c.call(nr::sys_utime, {name, times(kHeldAtime, kHeldMtime)}), 0) << "accepted, and pending";
      held = 2;
      uint32_t code = 1;
      EXPECT_TRUE(os2->programs().wait(holder, &code));
      EXPECT_EQ(code, 0u);
      return 0;
    }));
    // Not written yet: the side file has other times (the truncation's last write, and the
    // first last access).
    sim::Meta m = side_record("C:\\TAVRO\\attrs.txt");
    EXPECT_NE(seconds_of(m.stamps[4], m.stamps[5]), kHeldMtime);
    EXPECT_EQ(seconds_of(m.stamps[2], m.stamps[3]), kFirstAtime);
    ASSERT_TRUE(shut_down());
    m = side_record("C:\\TAVRO\\attrs.txt");
    EXPECT_EQ(seconds_of(m.stamps[4], m.stamps[5]), kHeldMtime) << "the shutdown's sync wrote the pending times";
  });
  ASSERT_TRUE(first.ended());

  ChildBoot second = in_child([&] {
    ASSERT_TRUE(boot_to_init()) << read("LOG/TAVRO32.LOG");
    ASSERT_TRUE(run_captured("stat", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      tavro::stat64 st = {};
      EXPECT_EQ(c.stat("/attrs.txt", &st), 0);
      EXPECT_EQ(st.st_size, 10);
      EXPECT_EQ(st.st_mode, 0100640u);
      EXPECT_EQ(st.st_uid, 5u);
      EXPECT_EQ(st.st_gid, 6u);
      EXPECT_EQ((int32_t)st.st_atime, kHeldAtime);
      EXPECT_EQ((int32_t)st.st_mtime, kHeldMtime);
      EXPECT_EQ(c.read_file("/attrs.txt"), bytes.substr(0, 10));
      return 0;
    }));
    ASSERT_TRUE(shut_down());
  });
  ASSERT_TRUE(second.ended());
  EXPECT_EQ(read("TAVRO/attrs.txt"), bytes.substr(0, 10));
  sim::Meta m = side_record("C:\\TAVRO\\attrs.txt");
  EXPECT_EQ(seconds_of(m.stamps[2], m.stamps[3]), kHeldAtime);
  EXPECT_EQ(seconds_of(m.stamps[4], m.stamps[5]), kHeldMtime);
  EXPECT_EQ(ea(m, "QV_MODE"), ea_text("33184"));
  EXPECT_EQ(ea(m, "QV_UID"), ea_text("5"));
  EXPECT_EQ(ea(m, "QV_GID"), ea_text("6"));
}

// ---- devices ----

// A program started once the system is up mounts sysfs and a ramfs for its nodes on
// directories it makes on the drive, writes "hello" to the kernel log and reads the boot
// identifier twice, then unmounts and removes the directories: the log is as a boot's, with
// "hello" in it, and the drive's tree and side file end as they began. The next boot has
// another identifier, stable within it too.
TEST_F(BootedFiles, AProgramsDevicesAndMountsLeaveTheDriveAsItWasAndTheBootIdChangesWithTheBoot) {
  const std::string kLogs = "C:\\LOG\\";
  auto boot_id_of_a_boot = [&](bool devices) {
    ASSERT_TRUE(boot_to_init()) << read("LOG/TAVRO32.LOG");
    install_captured("devices");
    std::map<std::string, std::string> tree_before = tree();
    std::string side_before = side_file_but(kLogs);
    ASSERT_TRUE(run_captured("devices", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      std::string id = c.boot_id();
      EXPECT_EQ(c.boot_id(), id) << "stable within a boot";
      note(id);
      if (!devices) return 0;
      EXPECT_EQ(c.mkdir("/sysfs", 0755), 0);
      EXPECT_EQ(c.mkdir("/nodes", 0755), 0);
      EXPECT_TRUE(fs::is_directory(root / "TAVRO" / "sysfs") && fs::is_directory(root / "TAVRO" / "nodes"))
          << "made on the drive";
      EXPECT_EQ(c.call(nr::sys_mount, {0, c.str("/sysfs"), c.str("sysfs"), 0, 0}), 0);
      EXPECT_EQ(c.call(nr::sys_mount, {0, c.str("/nodes"), c.str("ramfs"), 0, 0}), 0);
      EXPECT_EQ(c.read_file("/sysfs/class/mem/kmsg/dev"), "1:11\n");
      // A character node 1:11 in the old encoding the call takes.
      EXPECT_EQ(c.call(nr::sys_mknod, {c.str("/nodes/kmsg"), 020000 | 0600, 1 << 8 | 11}), 0);
      long fd = c.call(nr::sys_open, {c.str("/nodes/kmsg"), O_WR, 0});
      EXPECT_GE(fd, 0);
      EXPECT_EQ(c.call(nr::sys_write, {static_cast<uint32_t>(fd), c.str("hello"), 5}), 5);
      c.call(nr::sys_close, {static_cast<uint32_t>(fd)});
      EXPECT_EQ(c.call(nr::sys_umount, {c.str("/nodes"), 0}), 0);
      EXPECT_EQ(c.call(nr::sys_umount, {c.str("/sysfs"), 0}), 0);
      EXPECT_EQ(c.call(nr::sys_rmdir, {c.str("/nodes")}), 0);
      EXPECT_EQ(c.call(nr::sys_rmdir, {c.str("/sysfs")}), 0);
      return 0;
    }));
    EXPECT_EQ(tree(), tree_before);
    EXPECT_EQ(side_file_but(kLogs), side_before) << "but for the log's";
    std::string log = read("LOG/TAVRO32.LOG");
    if (devices) EXPECT_NE(log.find("hello"), std::string::npos) << log;
    size_t mounted = log.find("VFS: Mounted root (zavfs filesystem).\n");
    size_t warned = log.find("Warning: unable to open an initial console.\n");
    size_t completed = log.find("OS2: InitComplete reached");
    EXPECT_TRUE(mounted < warned && warned < completed && completed != std::string::npos) << log;
    EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
    ASSERT_TRUE(shut_down());
  };
  ChildBoot first = in_child([&] { boot_id_of_a_boot(true); });
  ChildBoot second = in_child([&] { boot_id_of_a_boot(false); });
  ASSERT_TRUE(first.ended() && second.ended());
  ASSERT_EQ(first.notes.size(), 1u);
  ASSERT_EQ(second.notes.size(), 1u);
  EXPECT_EQ(first.notes[0].size(), 16u) << first.notes[0];
  EXPECT_NE(first.notes[0], second.notes[0]);
}

// ---- FIFOs and the attribute calls ----

// Two programs pass bytes through a FIFO on a ramfs mounted on a drive directory; the
// attribute calls on a drive file and a drive directory are refused and change nothing on the
// drive; the file is chmod-ed to 0640. After the shutdown and the next boot stat gives the new
// mode, the file's EAs are the ones it had but for "QV_MODE", and the mount point is on the
// host without the FIFO.
TEST_F(BootedFiles, AFifoOnARamfsOverADriveDirectoryLeavesNoTraceAndAChmodIsThereAfterTheNextBoot) {
  const char* const kFile = "C:\\TAVRO\\e2e.txt";
  const std::string kLogs = "C:\\LOG\\";
  auto ea_names = [&] {
    std::set<std::string> names;
    for (const sim::Ea& e : side_record(kFile).eas) names.insert(e.name);
    return names;
  };
  std::set<std::string> names_before;
  ChildBoot first = in_child([&] {
    ASSERT_TRUE(boot_to_init()) << read("LOG/TAVRO32.LOG");
    ASSERT_TRUE(run_captured("fifoset", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      EXPECT_EQ(c.mkdir("/fifos", 0755), 0);
      EXPECT_EQ(c.mkdir("/adir", 0755), 0);
      EXPECT_EQ(c.call(nr::sys_mount, {c.str("ramfs"), c.str("/fifos"), c.str("ramfs"), 0, 0}), 0);
      EXPECT_EQ(c.call(nr::sys_mknod, {c.str("/fifos/f"), 0010600, 0}), 0);
      EXPECT_EQ(c.write_file("/e2e.txt", "e2e", 0644), 3);
      EXPECT_EQ(c.call(nr::sys_sync, {}), 0);
      return 0;
    }));
    // Two programs of their own, the reader's open waiting for the writer.
    std::string got;
    long answers[3] = {1, 1, 1};
    uint16_t r = start_program("fifor", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      auto* buf = static_cast<char*>(ctx.alloc(64));
      long fd = c.call(nr::sys_open, {c.str("/fifos/f"), O_RD, 0});
      for (long n; (n = c.call(nr::sys_read, {static_cast<uint32_t>(fd), Calls::addr(buf), 64})) > 0;)
        got.append(buf, static_cast<size_t>(n));
      answers[0] = c.call(nr::sys_close, {static_cast<uint32_t>(fd)});
      return 0;
    });
    uint16_t w = start_program("fifow", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      long fd = c.call(nr::sys_open, {c.str("/fifos/f"), O_WR, 0});
      answers[1] = c.call(nr::sys_write, {static_cast<uint32_t>(fd), c.str("through a FIFO"), 14});
      answers[2] = c.call(nr::sys_close, {static_cast<uint32_t>(fd)});
      return 0;
    });
    ASSERT_NE(r, 0);
    ASSERT_NE(w, 0);
    EXPECT_TRUE(os2->programs().wait(w));
    EXPECT_TRUE(os2->programs().wait(r));
    EXPECT_EQ(got, "through a FIFO");
    EXPECT_EQ(std::vector<long>(answers, answers + 3), (std::vector<long>{0, 14, 0}));

    install_captured("attrs");
    std::map<std::string, std::string> tree_before = tree();
    std::string side_before = side_file_but(kLogs);
    EXPECT_EQ(ea(side_record(kFile), "QV_MODE"), ea_text("33188")) << "0644 before the chmod";
    note(std::to_string(ea_names().size()));
    for (const std::string& n : ea_names()) note(n);
    ASSERT_TRUE(run_captured("attrs", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      uint32_t path = c.str("/e2e.txt"), dir = c.str("/adir"), buf = Calls::addr(ctx.alloc(64));
      long fd = c.call(nr::sys_open, {path, O_RD, 0});
      std::vector<long> file_answers, dir_answers;
      for (const char* n : {"QV_MODE", "user.QV_MODE", "QV_LB_1"}) {
        uint32_t name = c.str(n);
        for (uint32_t form = 0; form < 3; form++) {
          uint32_t target = form == 2 ? static_cast<uint32_t>(fd) : path;
          file_answers.push_back(c.call(nr::sys_setxattr + form, {target, name, buf, 1, 0}));
          file_answers.push_back(c.call(nr::sys_getxattr + form, {target, name, buf, 64}));
          file_answers.push_back(c.call(nr::sys_listxattr + form, {target, buf, 64}));
          file_answers.push_back(c.call(nr::sys_removexattr + form, {target, name}));
        }
      }
      c.call(nr::sys_close, {static_cast<uint32_t>(fd)});
      uint32_t name = c.str("user.a");
      dir_answers.push_back(c.call(nr::sys_setxattr, {dir, name, buf, 1, 0}));
      dir_answers.push_back(c.call(nr::sys_getxattr, {dir, name, buf, 64}));
      dir_answers.push_back(c.call(nr::sys_listxattr, {dir, buf, 64}));
      dir_answers.push_back(c.call(nr::sys_removexattr, {dir, name}));
      EXPECT_EQ(file_answers, std::vector<long>(36, -95)) << "-EOPNOTSUPP";
      EXPECT_EQ(dir_answers, std::vector<long>(4, -2)) << "-ENOENT";
      return 0;
    }));
    EXPECT_TRUE(log_has("} entered")) << read("LOG/TAVRO32.LOG");
    EXPECT_EQ(tree(), tree_before);
    EXPECT_EQ(side_file_but(kLogs), side_before) << "the refused calls change no EA";

    ASSERT_TRUE(run_captured("chmod", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      EXPECT_EQ(c.call(nr::sys_chmod, {c.str("/e2e.txt"), 0640}), 0);
      EXPECT_EQ(c.call(nr::sys_umount, {c.str("/fifos"), 0}), 0);
      return 0;
    }));
    ASSERT_TRUE(shut_down());
  });
  ASSERT_TRUE(first.ended());
  ASSERT_FALSE(first.notes.empty());
  names_before.insert(first.notes.begin() + 1, first.notes.end());
  EXPECT_EQ(std::to_string(names_before.size()), first.notes[0]);
  EXPECT_EQ(ea(side_record(kFile), "QV_MODE"), ea_text("33184"));

  ChildBoot second = in_child([&] {
    ASSERT_TRUE(boot_to_init()) << read("LOG/TAVRO32.LOG");
    ASSERT_TRUE(run_captured("stat", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      tavro::stat64 st = {};
      EXPECT_EQ(c.stat("/e2e.txt", &st), 0);
      EXPECT_EQ(st.st_mode, 0100640u);
      EXPECT_EQ(c.read_file("/e2e.txt"), "e2e");
      return 0;
    }));
    ASSERT_TRUE(shut_down());
  });
  ASSERT_TRUE(second.ended());
  EXPECT_EQ(ea(side_record(kFile), "QV_MODE"), ea_text("33184"));
  EXPECT_EQ(ea_names(), names_before) << "no other EA appeared";
  EXPECT_TRUE(fs::is_directory(root / "TAVRO" / "fifos"));
  EXPECT_TRUE(fs::is_empty(root / "TAVRO" / "fifos")) << "the FIFO lived on ramfs only";
  EXPECT_EQ(read("TAVRO/e2e.txt"), "e2e");
}

}  // namespace
