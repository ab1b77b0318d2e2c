// The drive file system's name-space operations against a machine stopped between two OS/2
// calls. For each operation, the machine is stopped right after its first, second, ... call
// that changes the drive (each stop a machine in a child process), until the operation
// completes; a boot after each stop must show every name of the operation in its old state,
// or every name in its new one, every file's bytes whole. A master's list on the drive may
// then still name missing files, and files that are not its child only where the operation's
// order leaves them (lookup drops them); the boot's first write-back clears those entries.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <strings.h>
#include <ostream>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/os2/fs/zavfs/zavfs_fixture.h"
#include "tests/linux/fs/names_fixture.h"

#include "asm/errno.h"
#include "linux/fcntl.h"
#include "linux/namei.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/syscalls.h"

namespace {

using namespace tavro;

constexpr int kMaxStops = 40;

class Boot;
struct Op {
  const char* label;
  std::vector<std::string> names;                // below /home, as the observer reads them
  std::function<void(Boot&)> setup;              // the state before, made on a booted machine
  std::function<long(names::KernelNames&)> op;   // from a kernel task
  // Entries ("a lists C:/TAVRO/home/c") a stop may leave naming an existing file that is not
  // the master's child: the half-states of the operation's order that lookup drops.
  std::vector<std::string> strays = {};
  // When given, setup's machine is shut down and this changes the drive from the host on the
  // next boot, before op: op then starts from nothing cached.
  std::function<void(Boot&)> between = nullptr;
};

void PrintTo(const Op& o, std::ostream* os) { *os << o.label; }

class Boot : public zavfs::ZavfsMachine {
 public:
  explicit Boot(const std::filesystem::path& dir) : ZavfsMachine(door::DriveDir{dir, true}) {}
  void TestBody() override {}
  using ZavfsMachine::kernel;
  using ZavfsMachine::os2_;
  using ZavfsMachine::shutdown;
  using ZavfsMachine::host;
  using ZavfsMachine::write_host;
  using ZavfsMachine::ea;
  bool boot_up() {
    SetUp();
    return !HasFatalFailure();
  }
  // Each name's bytes (or "-") and the first name of the same inode, held together.
  std::string observe(const std::vector<std::string>& names) {
    constexpr size_t kMax = 8, kBytes = 64;
    std::vector<std::string> paths;
    for (const std::string& n : names) paths.push_back("/home/" + n);
    size_t n = paths.size() < kMax ? paths.size() : kMax;
    u32 ino[kMax] = {}, nlink[kMax] = {};
    long got[kMax] = {};
    static char bytes[kMax][kBytes];
    run([&] {
      nameidata held[kMax];
      for (size_t i = 0; i < n; i++) {
        if (path_lookup(paths[i].c_str(), 0, &held[i])) continue;
        ino[i] = held[i].dentry->d_inode->i_ino;
        nlink[i] = held[i].dentry->d_inode->i_nlink;
        names::KernelNames k;
        long fd = sys_open(k(paths[i].c_str()), FILE_FL_RDONLY, 0);
        char* buf = static_cast<char*>(kmalloc(kBytes, GFP_KERNEL));
        got[i] = fd < 0 ? fd : sys_read((unsigned)fd, buf, kBytes);
        if (got[i] > 0) tavro::memcpy(bytes[i], buf, (size_t)got[i]);
        kfree(buf);
        if (fd >= 0) sys_close((unsigned)fd);
      }
      for (size_t i = 0; i < n; i++)
        if (ino[i]) path_release(&held[i]);
    });
    std::string out;
    for (size_t i = 0; i < n; i++) {
      out += names[i] + "=";
      if (!ino[i]) {
        out += "-; ";
        continue;
      }
      size_t same = 0;
      while (ino[same] != ino[i]) same++;
      out += got[i] < 0 ? "(unreadable)" : std::string(bytes[i], (size_t)got[i]);
      out += " as " + names[same] + " x" + std::to_string(nlink[i]) + "; ";
    }
    return out;
  }
  // The entries of the names' lists on the drive that do not count: "missing" the ones whose
  // file is gone, "strays" those naming a file that does not name the master.
  struct Stale {
    std::string missing, strays;  // each entry ended by kEnd
  };
  static constexpr const char* kEnd = "; ";
  Stale stale_entries(const std::vector<std::string>& names) {
    Stale out;
    for (const std::string& n : names) {
      const std::string rel = "home/" + n;
      std::string v;
      if (!std::filesystem::is_regular_file(host(rel)) || !ea(rel, "QV_LC", &v)) continue;
      const std::string master = "C:/TAVRO/" + rel;
      unsigned long count = std::strtoul(v.c_str(), nullptr, 0);
      for (unsigned long i = 1; i <= count; i++) {
        std::string entry;
        if (!ea(rel, "QV_LB_" + std::to_string(i), &entry)) continue;
        entry = entry.c_str();
        std::string child = rel_of(entry);
        if (!std::filesystem::is_regular_file(host(child)))
          out.missing += n + " lists " + entry + kEnd;
        else if (!names_master(child, master))
          out.strays += n + " lists " + entry + kEnd;
      }
    }
    return out;
  }

 private:
  // "C:/TAVRO/home/b" as a name below C:\TAVRO.
  static std::string rel_of(const std::string& os2_path) {
    const std::string root = "C:/TAVRO/";
    return strncasecmp(os2_path.c_str(), root.c_str(), root.size()) ? os2_path : os2_path.substr(root.size());
  }
  // Whether the file names master by "QV_LT", or by its dummy text's "# S:" line.
  bool names_master(const std::string& child, const std::string& master) {
    std::string lt;
    if (ea(child, "QV_LT", &lt) && strcasecmp(lt.c_str(), master.c_str()) == 0) return true;
    std::ifstream in(host(child), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = bytes.find("# S:");
    if (at == std::string::npos) return false;
    size_t end = bytes.find('\n', at);
    return strcasecmp(bytes.substr(at + 4, end - at - 4).c_str(), master.c_str()) == 0;
  }
};

// In a child process over dir: a machine made by body, whose answer comes back; the child's
// exit status in *status.
std::string in_child(const std::filesystem::path& dir, const std::function<std::string(Boot&)>& body, int* status) {
  int p[2];
  if (pipe(p) != 0) return "(no pipe)";
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    Boot* b = new Boot(dir);  // left to the process's end: the machine's threads go with it
    std::string r = b->boot_up() ? body(*b) : "(no boot)";
    ssize_t n = write(p[1], r.data(), r.size());
    _exit(n == (ssize_t)r.size() ? 0 : 1);
  }
  close(p[1]);
  std::string r;
  char buf[512];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) r.append(buf, (size_t)n);
  close(p[0]);
  waitpid(child, status, 0);
  return r;
}

std::filesystem::path fresh_dir() {
  char tmpl[] = "/tmp/tavro-zavfs-crash-XXXXXX";
  return mkdtemp(tmpl);
}

const char kData[] = "the data of a, whole";

void plain(Boot& m) { m.write_host("home/a", kData); }

long link(names::KernelNames& k, const char* a, const char* b) { return sys_link(k(a), k(b)); }

// a with the children b and c.
void family(Boot& m) {
  plain(m);
  m.kernel([] {
    names::KernelNames k;
    long err = link(k, "/home/a", "/home/b");
    return err ? err : link(k, "/home/a", "/home/c");
  });
}

class Crashes : public ::testing::TestWithParam<Op> {};

// What a boot after a stop sees: the names' state, the entries of their lists that do not
// count, and those left after the boot's first write-back (a sync).
struct Seen {
  std::string state;
  Boot::Stale before, after;
};

TEST_P(Crashes, EveryStopShowsTheOldStateOrTheNewOneWithTheBytesWhole) {
  const Op& op = GetParam();
  int status = 0;
  auto set_up = [&](const std::filesystem::path& dir) {
    in_child(dir, [&](Boot& b) {
      op.setup(b);
      b.shutdown(0);
      b.shutdown(1);
      return std::string("set");
    }, &status);
  };
  // The states before and after, each seen by a boot of its own.
  auto run_op = [&](const std::filesystem::path& dir, uint32_t stop) {
    if (op.between) set_up(dir);
    return in_child(dir, [&](Boot& b) -> std::string {
      if (op.between)
        op.between(b);
      else
        op.setup(b);
      b.os2_.arm_crash(stop);
      long r = b.kernel([&] {
        names::KernelNames k;
        return op.op(k);
      });
      b.os2_.arm_crash(0);
      b.shutdown(0);
      b.shutdown(1);
      return "done " + std::to_string(r);
    }, &status);
  };
  auto seen = [&](const std::filesystem::path& dir) {
    int s = 0;
    const char kSep = '\x1f';
    std::string r = in_child(dir, [&](Boot& b) {
      std::string state = b.observe(op.names);
      Boot::Stale before = b.stale_entries(op.names);
      // A daemon as late at EA deletions as it may be: the sync answers only once the
      // write-back's deletions are done.
      b.os2_.daemon_holds_ea_deletions = true;
      b.kernel([] { return sys_sync(); });
      Boot::Stale after = b.stale_entries(op.names);
      return state + kSep + before.missing + kSep + before.strays + kSep + after.missing + kSep + after.strays;
    }, &s);
    Seen out;
    std::string* parts[] = {&out.state, &out.before.missing, &out.before.strays, &out.after.missing, &out.after.strays};
    size_t from = 0;
    for (std::string* part : parts) {
      size_t to = r.find(kSep, from);
      *part = r.substr(from, to == std::string::npos ? std::string::npos : to - from);
      from = to == std::string::npos ? r.size() : to + 1;
    }
    return out;
  };
  auto lists_sound = [&op](const Seen& s, const std::string& when) {
    const std::string end = Boot::kEnd;
    for (size_t at = 0, next; (next = s.before.strays.find(end, at)) != std::string::npos; at = next + end.size()) {
      std::string entry = s.before.strays.substr(at, next - at);
      EXPECT_NE(std::find(op.strays.begin(), op.strays.end(), entry), op.strays.end())
          << when << ": a list names a file that is not its child: " << entry;
    }
    EXPECT_EQ(s.after.missing + s.after.strays, "") << when << ": the write-back left entries";
  };
  std::filesystem::path before_dir = fresh_dir();
  set_up(before_dir);
  if (op.between) in_child(before_dir, [&](Boot& b) {
    op.between(b);
    b.shutdown(0);
    b.shutdown(1);
    return std::string("changed");
  }, &status);
  Seen old_seen = seen(before_dir);
  const std::string& old_state = old_seen.state;
  sim::remove_drive_root(before_dir.string());
  std::filesystem::path after_dir = fresh_dir();
  ASSERT_EQ(run_op(after_dir, 0), "done 0");
  Seen new_seen = seen(after_dir);
  const std::string& new_state = new_seen.state;
  sim::remove_drive_root(after_dir.string());
  lists_sound(new_seen, "after the operation");
  // The names change, or (a write-back's rewrite) only the list does.
  if (old_state == new_state) {
    EXPECT_NE(old_seen.before.missing, "") << "the list names a missing file before";
    EXPECT_EQ(new_seen.before.missing, "") << "and no more after";
  }
  int stops = 0;
  for (uint32_t stop = 1; stop <= kMaxStops; stop++) {
    std::filesystem::path dir = fresh_dir();
    std::string r = run_op(dir, stop);
    bool crashed = WIFEXITED(status) && WEXITSTATUS(status) == sim::Os2::kCrashStatus;
    if (!crashed) {
      EXPECT_EQ(r, "done 0") << "the operation without a stop";
      sim::remove_drive_root(dir.string());
      break;
    }
    stops++;
    Seen s = seen(dir);
    EXPECT_TRUE(s.state == old_state || s.state == new_state)
        << "stopped after call " << stop << ":\n  " << s.state << "\nold " << old_state << "\nnew " << new_state;
    lists_sound(s, "stopped after call " + std::to_string(stop));
    sim::remove_drive_root(dir.string());
  }
  EXPECT_GT(stops, 0) << "the operation changes the drive";
}

INSTANTIATE_TEST_SUITE_P(
    Zavfs, Crashes,
    ::testing::Values(
        Op{"link", {"a", "b"}, plain, [](names::KernelNames& k) { return link(k, "/home/a", "/home/b"); }},
        Op{"unlink_child", {"a", "b", "c"}, family, [](names::KernelNames& k) { return sys_unlink(k("/home/b")); }},
        // Between the data's move onto c and c's list losing c, c lists itself.
        Op{"unlink_master", {"a", "b", "c"}, family, [](names::KernelNames& k) { return sys_unlink(k("/home/a")); },
           {"c lists C:/TAVRO/home/c"}},
        Op{"rename_child", {"a", "b", "c", "b2"}, family,
           [](names::KernelNames& k) { return sys_rename(k("/home/b"), k("/home/b2")); }},
        Op{"rename_master", {"a", "b", "c", "d"}, family,
           [](names::KernelNames& k) { return sys_rename(k("/home/a"), k("/home/d")); }},
        Op{"rename_onto_a_file", {"a", "t"},
           [](Boot& m) {
             plain(m);
             m.write_host("home/t", "t's own");
           },
           [](names::KernelNames& k) { return sys_rename(k("/home/a"), k("/home/t")); }},
        Op{"rename_onto_a_child", {"a", "b", "c", "t"},
           [](Boot& m) {
             family(m);
             m.write_host("home/t", "t's own");
           },
           [](names::KernelNames& k) { return sys_rename(k("/home/t"), k("/home/c")); },
           // Between the move over c and a's list losing c, a lists what is now a plain file.
           {"a lists C:/TAVRO/home/c"}},
        // A master and its child inside, a child inside whose master is outside.
        Op{"rename_directory", {"a", "x/m", "x/mc", "x/ac", "z/m", "z/mc", "z/ac"},
           [](Boot& m) {
             plain(m);
             std::filesystem::create_directories(m.host("home/x"));
             m.write_host("home/x/m", "m's data");
             m.kernel([] {
               names::KernelNames k;
               long err = link(k, "/home/x/m", "/home/x/mc");
               return err ? err : link(k, "/home/a", "/home/x/ac");
             });
           },
           [](names::KernelNames& k) { return sys_rename(k("/home/x"), k("/home/z")); }},
        // A child's file deleted on the host between boots: the master's lookup drops it from
        // its list and the write-back rewrites the list.
        Op{"list_rewrite_at_write_back", {"a", "b", "c", "d"},
           [](Boot& m) {
             family(m);
             m.kernel([] {
               names::KernelNames k;
               return link(k, "/home/a", "/home/d");
             });
           },
           [](names::KernelNames& k) {
             nameidata nd;
             long err = path_lookup(k("/home/a"), 0, &nd);
             if (err) return err;
             path_release(&nd);
             return sys_sync();
           },
           {},
           [](Boot& m) { std::filesystem::remove(m.host("home/c")); }}),
    [](const ::testing::TestParamInfo<Op>& i) { return std::string(i.param.label); });

}  // namespace
