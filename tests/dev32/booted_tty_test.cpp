// The booted image with the whole sample and a tty driver loaded as a module once the system is
// up: a program loads the pair module (tests/modules/tm_pair.c, a master on 241 and a slave on
// 242), mounts a ramfs on a directory of the drive and makes the two nodes; a captured session
// leader reads the slave as its terminal while another program types on the master and reads
// the echo; the interrupt character ends the leader's task; with both sides closed the module
// is removed (and loaded and removed again). The drive keeps nothing of it but the logs, and the
// next boot finds nothing of it either. Closed the other way round, the master's close ends the
// slave's read, and a removal asked for while the slave is open waits until its close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/dev32/booted_image.h"
#include "tests/dev32/syscall_numbers.h"

namespace {

using booted_image::Boot;
using booted_image::ChildBoot;
namespace fs = booted_image::fs;

constexpr uint32_t kReadWrite = 2, kNonBlock = 04000, kDirectory = 0x10000;
constexpr uint32_t kCharNode = 020000;
constexpr long kInterrupted = -4, kNoEntry = -2, kIoError = -5, kWouldBlock = -11, kFault = -14,
               kNoDevice = -6;
constexpr uint32_t kHole = 0x1000;  // nothing of a program lies there
constexpr int kBound = 30000;  // ms: far above any wait of the run
constexpr uint32_t kMasterMajor = 241, kSlaveMajor = 242;
const std::string kMount = "/ttys";

// A program's calls through its door, with texts and buffers in its own memory.
class Calls {
 public:
  explicit Calls(sim::ProgramContext& ctx) : ctx_(ctx), door_(ctx) {}
  static uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
  // A copy of the bytes in the program's memory (a text with its NUL).
  uint32_t bytes(const void* data, size_t n) {
    void* p = ctx_.alloc(static_cast<uint32_t>(n ? n : 1));
    if (!p) return 0;
    std::memcpy(p, data, n);
    return addr(p);
  }
  uint32_t str(const std::string& s) { return bytes(s.c_str(), s.size() + 1); }
  long call(uint32_t nr, std::initializer_list<uint32_t> args) { return door_.call(nr, args); }
  long write(long fd, const std::string& s) {
    return call(nr::sys_write, {static_cast<uint32_t>(fd), bytes(s.data(), s.size()), static_cast<uint32_t>(s.size())});
  }
  // One read of up to n bytes: what it gave, or its answer in *answer.
  std::string read(long fd, uint32_t n, long* answer) {
    auto* buf = static_cast<char*>(ctx_.alloc(n));
    *answer = call(nr::sys_read, {static_cast<uint32_t>(fd), addr(buf), n});
    return *answer > 0 ? std::string(buf, static_cast<size_t>(*answer)) : "";
  }
  // Sleeps in the kernel until the flag holds the value (a program spinning at ring 3 would
  // keep the machine's one host CPU from the others); false after the bound.
  bool await(const std::atomic<int>& flag, int value) {
    auto* ts = static_cast<uint32_t*>(ctx_.alloc(8));
    ts[0] = 0;
    ts[1] = 1000000;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
    while (flag.load() != value) {
      if (std::chrono::steady_clock::now() > end) return false;
      call(nr::sys_nanosleep, {addr(ts), 0});
    }
    return true;
  }
  // The names of a directory, through getdents64, joined by blanks; or its error.
  std::string names(const std::string& path) {
    long fd = call(nr::sys_open, {str(path), kDirectory, 0});
    if (fd < 0) return "(error " + std::to_string(fd) + ")";
    auto* buf = static_cast<char*>(ctx_.alloc(4096));
    std::string out;
    long n;
    while ((n = call(nr::sys_getdents64, {static_cast<uint32_t>(fd), addr(buf), 4096})) > 0) {
      // linux_dirent64: d_reclen at 16, the name from 19.
      for (long at = 0; at + 19 < n;) {
        uint16_t reclen;
        std::memcpy(&reclen, buf + at + 16, 2);
        out += (out.empty() ? "" : " ") + std::string(buf + at + 19);
        if (reclen < 20) break;
        at += reclen;
      }
    }
    call(nr::sys_close, {static_cast<uint32_t>(fd)});
    return out;
  }

 private:
  sim::ProgramContext& ctx_;
  sim::Door door_;
};

std::string module_bytes() {
  std::ifstream f(TAVRO_TEST_MODULES "/tm_pair.o", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class BootedTty : public Boot {
 protected:
  void SetUp() override {
    Boot::SetUp();
    with_sample();
    clock_factor = 1;
    // The mount point is a directory of the installation; the captured programs' files too.
    fs::create_directories(root / "TAVRO" / "ttys");
    for (const char* name : {"pairload", "slave", "master", "pairgone", "seeker", "reader", "closer"})
      install_captured(name);
  }
  // A program loads the module, mounts the ramfs and makes the nodes.
  bool load_pair(const std::string& image) {
    bool made = false;
    return run_captured("pairload", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      uint32_t at = c.bytes(image.data(), image.size());
      made = c.call(nr::sys_init_module, {at, static_cast<uint32_t>(image.size()), c.str("")}) == 0 &&
             c.call(nr::sys_mount, {0, c.str(kMount), c.str("ramfs"), 0, 0}) == 0 &&
             c.call(nr::sys_mknod, {c.str(kMount + "/ptm"), kCharNode | 0600, kMasterMajor << 8}) == 0 &&
             c.call(nr::sys_mknod, {c.str(kMount + "/pts"), kCharNode | 0600, kSlaveMajor << 8}) == 0;
      return 0;
    }) && made;
  }
  // The kernel said nothing of a fault, a failed check or a release gone wrong.
  void expect_quiet_log() {
    std::string log = read("LOG/TAVRO32.LOG");
    for (const char* bad : {"PANIC", "Badness", "BUG", "release_dev", "init_dev"})
      EXPECT_EQ(log.find(bad), std::string::npos) << bad << " in\n" << log;
  }
  // The installation's tree without the init program's log.
  std::map<std::string, std::string> installation() {
    std::map<std::string, std::string> t = tree();
    t.erase("init.log");
    return t;
  }
};

// The whole run in one boot, then a second boot over the same drive.
TEST_F(BootedTty, APairModuleCarriesALeadersLineAndLeavesNothingBehind) {
  const std::string image = module_bytes();
  ASSERT_GT(image.size(), 52u) << "no test module tm_pair";
  const std::vector<std::string> kLogs = {"C:\\LOG\\", "C:\\TAVRO\\INIT.LOG"};
  const std::map<std::string, std::string> tree_before = installation();

  ChildBoot first = in_child([&] {
    ASSERT_TRUE(boot_to_init()) << read("LOG/TAVRO32.LOG");
    EXPECT_EQ(installation(), tree_before) << "the boot changes nothing but the logs";
    std::string side_before = side_file_but(kLogs);
    note(side_before);

    ASSERT_TRUE(load_pair(image)) << read("LOG/TAVRO32.LOG");

    // The slave's reader: a session leader whose terminal the slave becomes.
    std::atomic<int> stage{0};  // 1 it reads, 2 it read its line, 3 it went on after the interrupt
    long own = 0, sid = 0, opened = -1, first_answer = 0, second_answer = 0, after = 0;
    std::string line;
    auto slave = start_captured("slave", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      own = c.call(nr::sys_getpid, {});
      sid = c.call(nr::sys_setsid, {});
      opened = c.call(nr::sys_open, {c.str(kMount + "/pts"), kReadWrite, 0});
      stage = 1;
      line = c.read(opened, 64, &first_answer);
      stage = 2;
      c.read(opened, 64, &second_answer);
      after = c.call(nr::sys_getpid, {});
      stage = 3;
      return 0;
    });
    ASSERT_TRUE(slave);
    ASSERT_TRUE(until([&] { return stage.load() >= 1; }, kBootBound));

    // The master's side: typing with an erase, the echo read back, then the interrupt.
    std::string echo;
    long typed = 0, interrupt = 0, last = 0, closed = -1;
    bool saw_read = false, saw_end = false;
    long busy = 0, faulted = 0;
    std::atomic<int> step{0};
    ASSERT_TRUE(run_captured("master", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      long fd = c.call(nr::sys_open, {c.str(kMount + "/ptm"), kReadWrite, 0});
      EXPECT_GE(fd, 0);
      busy = c.call(nr::sys_delete_module, {c.str("tm_pair"), kNonBlock});
      // The driver takes a program's bytes itself: from a hole, nothing reaches the slave.
      faulted = c.call(nr::sys_write, {static_cast<uint32_t>(fd), kHole, 4});
      step = 1;
      typed = c.write(fd, "ab\x7f" "c\r");
      step = 2;
      // The echo is all there once the write is back; a raw master's reads give what is held.
      long answer = 0;
      while (echo.find('\n') == std::string::npos) {
        std::string got = c.read(fd, 64, &answer);
        if (answer <= 0) break;
        echo += got;
      }
      step = 3;
      saw_read = c.await(stage, 2);
      step = 4;
      interrupt = c.write(fd, "\x03");
      saw_end = c.await(stage, 3);
      // The leader's task has ended and closed the slave: its side is closed.
      c.read(fd, 64, &last);
      closed = c.call(nr::sys_close, {static_cast<uint32_t>(fd)});
      return 0;
    })) << "the master's program at step " << step << ", the slave's at " << stage;
    EXPECT_TRUE(ended_in_time("slave", slave));
    EXPECT_EQ(sid, own);
    EXPECT_GE(opened, 0);
    EXPECT_EQ(busy, kWouldBlock) << "a line open holds the module";
    EXPECT_EQ(faulted, kFault);
    EXPECT_EQ(typed, 5);
    EXPECT_EQ(echo, "ab\b \bc\r\n");
    EXPECT_TRUE(saw_read);
    EXPECT_EQ(first_answer, 3);
    EXPECT_EQ(line, "ac\n");
    EXPECT_EQ(interrupt, 1);
    EXPECT_TRUE(saw_end);
    EXPECT_EQ(second_answer, kInterrupted);
    EXPECT_NE(after, own) << "the interrupt ended the leader's task";
    EXPECT_EQ(last, kIoError) << "the slave's close marks the master's other side closed";
    EXPECT_EQ(closed, 0);

    // Both sides closed: nothing holds the module, which goes without waiting.
    long removed = 1, reopened = 0, again = 1, removed_again = 1;
    bool opened_again = false;
    ASSERT_TRUE(run_captured("pairgone", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      removed = c.call(nr::sys_delete_module, {c.str("tm_pair"), kNonBlock});
      // The node stays, its inode no longer tied to the driver that went.
      reopened = c.call(nr::sys_open, {c.str(kMount + "/ptm"), kReadWrite, 0});
      // Loaded again, the driver has its numbers back and the node reaches it.
      uint32_t at = c.bytes(image.data(), image.size());
      again = c.call(nr::sys_init_module, {at, static_cast<uint32_t>(image.size()), c.str("")});
      long fd = c.call(nr::sys_open, {c.str(kMount + "/ptm"), kReadWrite, 0});
      opened_again = fd >= 0;
      if (opened_again) c.call(nr::sys_close, {static_cast<uint32_t>(fd)});
      removed_again = c.call(nr::sys_delete_module, {c.str("tm_pair"), kNonBlock});
      return 0;
    }));
    EXPECT_EQ(removed, 0) << read("LOG/TAVRO32.LOG");
    EXPECT_EQ(reopened, kNoDevice);
    EXPECT_EQ(again, 0);
    EXPECT_TRUE(opened_again);
    EXPECT_EQ(removed_again, 0);
    // The nodes live in the ramfs: the mount point's host directory holds nothing.
    EXPECT_EQ(installation(), tree_before);
    EXPECT_TRUE(fs::is_empty(root / "TAVRO" / "ttys"));
    EXPECT_EQ(side_file_but(kLogs), side_before) << "but for the log's";
    expect_quiet_log();
    ASSERT_TRUE(shut_down());
  });
  ASSERT_TRUE(first.ended());
  ASSERT_EQ(first.notes.size(), 1u);
  std::map<std::string, std::string> tree_after = installation();

  ChildBoot second = in_child([&] {
    ASSERT_TRUE(boot_to_init()) << read("LOG/TAVRO32.LOG");
    std::string listed;
    long gone = 0, master = 0;
    ASSERT_TRUE(run_captured("seeker", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      listed = c.names(kMount);
      gone = c.call(nr::sys_delete_module, {c.str("tm_pair"), kNonBlock});
      master = c.call(nr::sys_open, {c.str(kMount + "/ptm"), kReadWrite, 0});
      return 0;
    }));
    EXPECT_EQ(listed, ". ..");
    EXPECT_EQ(gone, kNoEntry) << "no module is loaded";
    EXPECT_EQ(master, kNoEntry);
    EXPECT_EQ(side_file_but(kLogs), first.notes[0]) << "but for the log's";
    ASSERT_TRUE(shut_down());
  });
  ASSERT_TRUE(second.ended());
  EXPECT_EQ(tree_after, tree_before);
  EXPECT_EQ(installation(), tree_before);
}

// The state of the loaded module of that name, read from the image's list; -1 without one.
int module_state(const char* name) {
  // module: state at 0, its link at 4, its name at 12.
  auto* head = reinterpret_cast<volatile uint32_t*>(booted_image::image_symbol("_ZN5tavro7modulesE"));
  for (uint32_t l = head[0]; l && l != reinterpret_cast<uintptr_t>(head); l = *reinterpret_cast<volatile uint32_t*>(l)) {
    uint32_t mod = l - 4;
    if (std::strncmp(reinterpret_cast<const char*>(mod + 12), name, 60) == 0)
      return *reinterpret_cast<volatile int*>(mod);
  }
  return -1;
}

// The master closed while the leader reads the slave: the read answers -EIO and the leader goes
// on. A removal asked for meanwhile waits: the module is going, so the node no longer opens,
// and the slave's close frees the pair and lets the removal end.
TEST_F(BootedTty, TheMastersCloseEndsTheSlavesReadAndTheSlavesCloseLetsTheModuleGo) {
  constexpr int kGoing = 2;
  const std::string image = module_bytes();
  ASSERT_GT(image.size(), 52u) << "no test module tm_pair";
  ChildBoot run = in_child([&] {
    ASSERT_TRUE(boot_to_init()) << read("LOG/TAVRO32.LOG");
    ASSERT_TRUE(load_pair(image)) << read("LOG/TAVRO32.LOG");
    std::atomic<int> stage{0};  // 1 the slave is open, 2 its read answered, 3 the module is going
    long own = 0, answer = 0, after = 0, busy = 0, refused = 0, closed = -1;
    auto reader = start_captured("reader", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      own = c.call(nr::sys_getpid, {});
      c.call(nr::sys_setsid, {});
      long fd = c.call(nr::sys_open, {c.str(kMount + "/pts"), kReadWrite, 0});
      stage = 1;
      c.read(fd, 64, &answer);
      after = c.call(nr::sys_getpid, {});
      // The master's side is closed, the slave's line still open: the module is held.
      busy = c.call(nr::sys_delete_module, {c.str("tm_pair"), kNonBlock});
      stage = 2;
      c.await(stage, 3);
      refused = c.call(nr::sys_open, {c.str(kMount + "/ptm"), kReadWrite, 0});
      closed = c.call(nr::sys_close, {static_cast<uint32_t>(fd)});
      return 0;
    });
    ASSERT_TRUE(reader);
    ASSERT_TRUE(until([&] { return stage.load() == 1; }, kBootBound));
    long master_closed = -1;
    ASSERT_TRUE(run_captured("closer", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      long fd = c.call(nr::sys_open, {c.str(kMount + "/ptm"), kReadWrite, 0});
      master_closed = c.call(nr::sys_close, {static_cast<uint32_t>(fd)});
      return 0;
    }));
    ASSERT_TRUE(until([&] { return stage.load() == 2; }, kBootBound));
    long removed = 1;
    auto remover = start_captured("pairgone", [&](sim::ProgramContext& ctx) {
      Calls c(ctx);
      removed = c.call(nr::sys_delete_module, {c.str("tm_pair"), 0});
      return 0;
    });
    ASSERT_TRUE(remover);
    EXPECT_TRUE(until([] { return module_state("tm_pair") == kGoing; }, kBootBound)) << "the removal waits";
    stage = 3;
    EXPECT_TRUE(ended_in_time("reader", reader));
    EXPECT_TRUE(ended_in_time("pairgone", remover));
    EXPECT_EQ(master_closed, 0);
    EXPECT_EQ(answer, kIoError);
    EXPECT_EQ(after, own) << "the leader's task goes on";
    EXPECT_EQ(busy, kWouldBlock);
    EXPECT_EQ(refused, kNoDevice) << "a going module's node does not open";
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(module_state("tm_pair"), -1);
    expect_quiet_log();
  });
  EXPECT_TRUE(run.ended());
}

}  // namespace
