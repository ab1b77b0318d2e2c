// A seeded storm of hostile programs on tty lines through the door: three programs (the last
// one captured; the others with a second thread sharing their descriptors) open the in-test
// driver's lines and its pair, read, write and poll them with random counts, send ioctls with
// numbers from the tty tables and random ones, with arguments in their own memory, small
// numbers or pointers where a hostile program puts them, and close descriptors another
// thread's call may be using. Every call answers what such a call may answer, no memory a
// program may not write is written, nothing is reported inconsistent, and afterwards (every
// descriptor closed, a console redirection's line hung up) no line, file or lock of a
// program's memory is left, and a well-formed program is served. TAVRO_STORM_SEED runs that
// seed alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "sim/memory/vm.h"
#include "tests/dev32/storm.h"
#include "tests/dev32/syscall_numbers.h"
#include "tests/linux/drivers/tty_fixture.h"

#include "asm/errno.h"
#include "linux/poll.h"

namespace {

using namespace ttyfx;
using door::BadPointers;
using door::Door;
using names::addr;
using names::put;

constexpr int kPrograms = 3;      // the last one captured
constexpr int kCalls = 300;       // per thread
constexpr u32 kDescriptors = 16;  // the descriptors calls name, beside a few never open
constexpr u32 kBuffer = 4096;
constexpr u32 kRecords = 4;
constexpr u32 O_RW = FILE_FL_RDWR;

struct Node {
  const char* name;
  u32 major, minor;
};
const Node kNodes[] = {{"/t/f0", kMajor, 0}, {"/t/f1", kMajor, 1}, {"/t/f2", kMajor, 2},
                       {"/t/m0", kMasterMajor, 0}, {"/t/s0", kSlaveMajor, 0}};

constexpr u32 TCSBRK = 0x5409, TCSBRKP = 0x5425, FIONBIO = 0x5421, TCSETS = 0x5402, TIOCSLCKTRMIOS = 0x5457;

// The tty tables' commands: the termios ones, the core's from TCSBRK to TIOCGSID, the locked
// settings. FIONBIO is left out: a blocking descriptor could wait for input for good.
std::vector<u32> table_commands() {
  std::vector<u32> v;
  for (u32 c = 0x5401; c <= 0x5429; c++)
    if (c != FIONBIO) v.push_back(c);
  v.push_back(0x5456);
  v.push_back(TIOCSLCKTRMIOS);
  return v;
}

const std::set<long> kErrors = {-EBADF, -EINVAL, -EFAULT, -EAGAIN, -EIO,    -ENOTTY, -EPERM,
                                -EBUSY, -ESPIPE, -EINTR,  -EMFILE, -ENXIO, -ENODEV};

class TtyStorm : public ChrMachine, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    ChrMachine::SetUp();
    use_notify_caches();  // FIOASYNC's records
    g_drv = {};
    run([] {
      register_line_driver();
      register_pair_driver();
      Nodes n;
      for (const Node& node : kNodes) n.make(node.name + 3, node.major, node.minor);
    });
  }

  struct Area {
    char* buf;
    pollfd* records;
  };

  // One thread's calls, drawn from its seed; the answers none of them may give go to odd.
  // maps: the program is the one that mapped the bad pointers' pages.
  void storm(sim::ProgramContext& ctx, uint32_t seed, bool maps, const Area& a, std::vector<std::string>* odd) {
    // A record's pointer into a hole (first here) leaves the smallest record an ioctl or poll
    // writes (4 bytes) straddling the hole; a read or write of any count never gets that one,
    // as what it moves may fit before the hole.
    std::vector<BadPointers::Entry> bad = bad_.list(4, true);
    std::rotate(bad.begin(), bad.begin() + 2, bad.begin() + 3);
    storm::Picks pick(seed, bad, {.bad_pointer = 8, .bad_fd = 16, .huge_fd = true, .descriptors = kDescriptors});
    auto below = [&](u32 n) { return pick.below(n); };
    auto buffer = [&](void* own) { return below(8) ? addr(own) : pick.bad(1); };
    const std::vector<u32> commands = table_commands();
    Door d(ctx);
    std::vector<u32> names;
    for (const Node& n : kNodes) names.push_back(addr(put(ctx, n.name)));
    for (int i = 0; i < kCalls; i++) {
      u32 nr = 0;
      long r = 0;
      std::string what;
      u32 count = below(4) ? below(256) : below(kBuffer);
      // Random bytes for what a call reads (settings, sizes, numbers).
      for (u32 k = 0; k < 64; k++) a.buf[k] = (char)pick.word();
      switch (below(10)) {
        case 0:
        case 1:
          // Every descriptor is non-blocking, so that no read waits for input for good.
          nr = nr::sys_open;
          r = d.call(nr, {names[below((u32)names.size())], O_RW | FILE_FL_NONBLOCK | (below(4) ? 0 : FILE_FL_NOCTTY), 0});
          break;
        case 2:
          nr = nr::sys_close;
          r = d.call(nr, {pick.fd()});
          break;
        case 3:
          nr = nr::sys_read;
          {
            u32 p = buffer(a.buf);
            what = "buf " + std::to_string(p) + " count " + std::to_string(count);
            r = d.call(nr, {pick.fd(), p, count});
          }
          break;
        case 4:
          nr = nr::sys_write;
          r = d.call(nr, {pick.fd(), buffer(a.buf), count});
          break;
        case 5: {
          nr = nr::sys_poll;
          for (u32 k = 0; k < kRecords; k++)
            a.records[k] = {below(8) ? (s32)below(kDescriptors) : -1, (s16)pick.word(), (s16)pick.word()};
          u32 n = below(kRecords + 1);
          r = d.call(nr, {pick.pointer(a.records), n, below(3)});
          break;
        }
        default: {
          nr = nr::sys_ioctl;
          u32 cmd = below(4) ? commands[below((u32)commands.size())] : (below(2) ? 0x5400 | below(0x100) : pick.word());
          if (cmd == FIONBIO) cmd = TCSETS;
          u32 arg = below(4) ? pick.pointer(a.buf) : below(4);
          // Breaks are short and rare: a random length could hold one for good.
          if (cmd == TCSBRK || cmd == TCSBRKP) arg = below(8) ? 1 : 0;
          char w[64];
          std::snprintf(w, sizeof w, "cmd 0x%x arg 0x%x", cmd, arg);
          what = w;
          r = d.call(nr, {pick.fd(), cmd, arg});
          break;
        }
      }
      if (r < 0 && r >= -4095 && !kErrors.count(r) && odd->size() < 8)
        odd->push_back("call " + std::to_string(nr) + " " + what + ": " + std::to_string(r));
      // The memory behind the bad pointers is looked at from the program that mapped it, which
      // keeps it while it runs.
      if (maps && clean_ && !bad_.untouched()) {
        clean_ = false;
        odd->push_back("call " + std::to_string(nr) + " " + what + " wrote where it may not: " + std::to_string(r));
      }
      if (r >= 0) done_++;
    }
  }

  // Closes every descriptor of process 1's table (the uncaptured programs' descriptors).
  void close_process1s() {
    static std::atomic<int> closed;
    closed = 0;
    linux_tasks::run_as_pid1(
        tm_,
        [](void*) {
          for (int fd = 0; fd < current->files->max_fds; fd++) sys_close((unsigned int)fd);
          closed = 1;
        },
        nullptr);
    ASSERT_TRUE(wait_until([] { return closed.load() != 0; }, 20000));
  }

  // The lines of the line driver and the pair still built.
  static int lines() {
    int n = 0;
    for (int i = 0; i < kLines; i++) n += g_drv.line->ttys[i] != nullptr;
    return n + (g_drv.master->ttys[0] != nullptr) + (g_drv.slave->ttys[0] != nullptr);
  }

  BadPointers bad_{tm_.machine()};
  std::atomic<int> done_{0};
  std::atomic<bool> clean_{true};
};

TEST_P(TtyStorm, RandomTtyRequestsAnswerSanelyAndLeaveNothingHeld) {
  const uint32_t seed = GetParam();
  SCOPED_TRACE("tty storm seed " + std::to_string(seed) + " (TAVRO_STORM_SEED repeats it)");
  static u32 files_before;
  run([] { files_before = objects_in_use(cache_named("filp")); });
  const door::Held held_before = door::held(tm_.machine());
  std::vector<std::string> odd[kPrograms][2];
  Area areas[kPrograms][2];
  bool untouched = false;
  std::vector<uint32_t> codes = run_storm_programs(
      {kPrograms,
       [&](sim::ProgramContext& ctx, int p) {
         if (p == 0) bad_.map_into(ctx);
         for (int t = 0; t < 2; t++)
           areas[p][t] = {static_cast<char*>(ctx.alloc(kBuffer)),
                          static_cast<pollfd*>(ctx.alloc(kRecords * sizeof(pollfd)))};
       },
       [&](sim::ProgramContext& ctx, int p, int t) { storm(ctx, seed * 31 + p * 2 + t, p == 0, areas[p][t], &odd[p][t]); },
       [&](sim::ProgramContext& ctx, int p, bool captured) {
         if (p == 0) untouched = bad_.untouched();
         // A captured program's descriptors are its own task's: it closes them itself.
         if (!captured) return;
         Door d(ctx);
         for (u32 fd = 0; fd < kDescriptors; fd++) d.call(nr::sys_close, {fd});
       }});
  expect_storm_programs_clean(codes, odd);
  std::printf("tty storm seed %u: %d of %d calls answered no error\n", seed, done_.load(),
              (kPrograms * 2 - 1) * kCalls);
  EXPECT_GT(done_.load(), 0);
  EXPECT_TRUE(untouched);
  EXPECT_FALSE(printed("BUG")) << printk_text();
  EXPECT_FALSE(printed("Badness")) << printk_text();

  close_process1s();
  // Only a console redirection holds a line now (a slave's holds its master too); its
  // hang-up lets it go.
  static int held_by_redirect, left;
  run([] {
    held_by_redirect = lines();
    for (int i = 0; i < kLines; i++)
      if (g_drv.line->ttys[i]) tty_hangup(g_drv.line->ttys[i]);
    if (g_drv.slave->ttys[0]) tty_hangup(g_drv.slave->ttys[0]);
    if (g_drv.master->ttys[0]) tty_hangup(g_drv.master->ttys[0]);
    flush_scheduled_work();
    left = lines();
  });
  EXPECT_LE(held_by_redirect, 2);
  EXPECT_EQ(left, 0);
  static u32 files_after;
  run([] { files_after = objects_in_use(cache_named("filp")); });
  EXPECT_EQ(files_after, files_before);
  const door::Held held_after = door::held(tm_.machine());
  EXPECT_EQ(held_after.locks, held_before.locks);
  EXPECT_EQ(held_after.counts.locks, held_before.counts.locks);

  // The machine still serves: a program resets line 0's settings, writes and reads a line.
  g_drv.ends[0].cap_len = 0;
  static long unlocked, reset, wrote, got, closed;
  static std::string read_back;
  static std::atomic<int> reading;
  reading = 0;
  uint16_t pid = start_program(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        long fd = d.call(nr::sys_open, {addr(put(ctx, "/t/f0")), O_RW, 0});
        auto* t = static_cast<termios*>(ctx.alloc(sizeof(termios)));
        std::memset(t, 0, sizeof *t);
        unlocked = d.call(nr::sys_ioctl, {(u32)fd, TIOCSLCKTRMIOS, addr(t)});
        *t = tty_std_termios;
        reset = d.call(nr::sys_ioctl, {(u32)fd, TCSETS, addr(t)});
        wrote = d.call(nr::sys_write, {(u32)fd, addr(put(ctx, "ok\n")), 3});
        char* buf = put(ctx, std::string(8, '\0'));
        reading = 1;
        got = d.call(nr::sys_read, {(u32)fd, addr(buf), 8});
        if (got > 0) read_back.assign(buf, (size_t)got);
        closed = d.call(nr::sys_close, {(u32)fd});
        return 0;
      },
      false);
  ASSERT_TRUE(wait_until([] { return reading.load() && g_drv.line->ttys[0] && waitqueue_active(&g_drv.line->ttys[0]->read_wait); },
                         20000));
  static tty_struct* tty;
  tty = g_drv.line->ttys[0];
  run([] { input(tty, "hi\n"); });
  EXPECT_EQ(wait_program(pid), 0u);
  EXPECT_EQ(unlocked, 0);
  EXPECT_EQ(reset, 0);
  EXPECT_EQ(wrote, 3);
  EXPECT_EQ(std::string(g_drv.ends[0].cap, g_drv.ends[0].cap_len), "ok\r\nhi\r\n");
  EXPECT_EQ(read_back, "hi\n");
  EXPECT_EQ(closed, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, TtyStorm, ::testing::ValuesIn(storm::seeds({0x77E50001, 0x77E50002, 0x77E50003})),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return storm::seed_name(i.param); });

}  // namespace
