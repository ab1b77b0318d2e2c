// A seeded storm of programs using FIFOs, select and poll at once through the door, on a ramfs
// mounted on /t with three FIFOs: three programs (the last one captured; the others with a
// second thread sharing their descriptors) open FIFO ends of every mode, read, write, poll,
// select and ask FIONREAD with random counts, sets, records and short time-outs, now and then
// with a buffer, vector, set, record array or time-out where a hostile program puts it, while
// the other threads close what a call is using. Every call answers what such a call may
// answer, nothing is reported inconsistent, and once every descriptor is closed each FIFO has
// let its buffer go and the open files are back at their count. TAVRO_STORM_SEED runs that
// seed alone.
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

#include "asm/errno.h"
#include "linux/mount.h"
#include "linux/namei.h"
#include "linux/poll.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/syscalls.h"
#include "linux/time.h"
#include "linux/uio.h"
#include "tests/dev32/storm.h"

extern "C" int QVRX_INITCALL_6init_pipe_fs(void);

namespace {

using namespace tavro;
using door::BadPointers;
using door::Door;
using names::addr;
using names::put;

enum : u32 {
  NR_read = 3, NR_write = 4, NR_open = 5, NR_close = 6, NR_lseek = 19, NR_ioctl = 54, NR_select = 142,
  NR_readv = 145, NR_writev = 146, NR_poll = 168, NR_sigaction = 174,
};

constexpr int kPrograms = 3;      // the last one captured
constexpr int kCalls = 250;       // per thread
constexpr u32 kDescriptors = 24;  // the descriptors calls name, beside a few never open
constexpr u32 kBuffer = 8192;
constexpr u32 kRecords = 8;

const char* const kFifos[] = {"/t/f0", "/t/f1", "/t/f2"};

const std::set<long> kErrors = {-EBADF, -EINVAL, -EFAULT, -EAGAIN, -ENXIO, -EPIPE, -ESPIPE, -EMFILE, -ENOENT};

class PipesStorm : public files::FilesMachine, public ::testing::WithParamInterface<uint32_t> {
 protected:
  PipesStorm() : FilesMachine(true), bad_(tm_.machine()) {}

  struct Area {
    char* buf;
    iovec* vec;
    pollfd* records;
    u32* sets;
    tavro::timeval* tv;
  };

  // One thread's calls: the answers none of them may give.
  void storm(sim::ProgramContext& ctx, uint32_t seed, const Area& a, std::vector<std::string>* odd) {
    Door d(ctx);
    storm::Picks pick(seed, bad_.list(8, true), {.huge_fd = true, .descriptors = kDescriptors});
    // Null is a fair "none" for select's sets and time-out, and a fault elsewhere.
    std::vector<u32> names;
    for (const char* n : kFifos) names.push_back(addr(put(ctx, n)));
    for (int i = 0; i < kCalls; i++) {
      u32 nr = 0;
      long r = 0;
      u32 count = pick.below(4) ? pick.below(kBuffer) : kBuffer;
      switch (pick.below(12)) {
        case 0:
        case 1: {
          // Every end is non-blocking, so that no call waits for a partner or data for good;
          // access mode 3 opens neither end.
          nr = NR_open;
          r = d.call(nr, {names[pick.below(3)], pick.below(4) | FILE_FL_NONBLOCK, 0});
          break;
        }
        case 2:
          nr = NR_close;
          r = d.call(nr, {pick.fd()});
          break;
        case 3:
          nr = NR_read;
          r = d.call(nr, {pick.fd(), pick.pointer(a.buf), count});
          break;
        case 4:
          nr = NR_write;
          r = d.call(nr, {pick.fd(), pick.pointer(a.buf), count});
          break;
        case 5: {
          nr = pick.below(2) ? NR_readv : NR_writev;
          for (u32 s = 0; s < 4; s++) a.vec[s] = {a.buf + s * 2048, pick.below(2048)};
          r = d.call(nr, {pick.fd(), pick.pointer(a.vec), pick.below(5)});
          break;
        }
        case 6:
        case 7: {
          nr = NR_poll;
          u32 n = pick.below(kRecords + 1);
          for (u32 k = 0; k < kRecords; k++)
            a.records[k] = {pick.below(10) ? (s32)pick.below(kDescriptors) : -1, (s16)(pick.word() & 0x3FF), (s16)pick.word()};
          r = d.call(nr, {pick.pointer(a.records), pick.below(20) ? n : (u32)pick.word(), pick.below(3) ? pick.below(6) : 0});
          break;
        }
        case 8:
        case 9: {
          nr = NR_select;
          for (u32 w = 0; w < 3; w++) a.sets[w] = (u32)pick.word() & ((1u << kDescriptors) - 1);
          *a.tv = {0, (s32)pick.below(5000)};
          u32 n = pick.below(20) ? pick.below(kDescriptors + 1) : (u32)pick.word();
          auto set = [&](u32 w) { return pick.below(4) ? (pick.below(12) ? addr(&a.sets[w]) : pick.pointer(nullptr)) : 0u; };
          u32 tv = pick.below(12) ? addr(a.tv) : pick.bad(1);
          r = d.call(nr, {n, set(0), set(1), set(2), tv});
          break;
        }
        case 10:
          nr = NR_ioctl;
          r = d.call(nr, {pick.fd(), pick.below(4) ? 0x541Bu : (u32)pick.word(), pick.pointer(a.buf)});
          break;
        default:
          nr = NR_lseek;
          r = d.call(nr, {pick.fd(), pick.below(100), pick.below(3)});
          break;
      }
      // ioctl's other commands reach only the pipe (-EINVAL) or the common ones; FIONBIO
      // and the like can answer 0.
      if (r < 0 && r >= -4095 && !kErrors.count(r) && !(nr == NR_ioctl && r == -ENOTTY) && odd->size() < 8)
        odd->push_back("call " + std::to_string(nr) + ": " + std::to_string(r));
      if (r >= 0) done_++;
    }
  }

  BadPointers bad_;
  std::atomic<int> done_{0};
};

TEST_P(PipesStorm, AnswersPlainlyAndLeavesNoBufferOnceEveryDescriptorIsClosed) {
  uint32_t seed = GetParam();
  SCOPED_TRACE("pipes storm seed " + std::to_string(seed) + " (TAVRO_STORM_SEED repeats it)");
  ASSERT_EQ(initcall(QVRX_INITCALL_6init_pipe_fs), 0);
  run([] {
    names::KernelNames k;
    sys_mkdir(k("/t"), 0755);
    sys_mount(k("none"), k("/t"), k("ramfs"), 0, nullptr);
    for (const char* n : kFifos) sys_mknod(k(n), S_IFIFO | 0666, 0);
  });
  std::vector<std::string> odd[kPrograms][2];
  Area areas[kPrograms][2];
  std::vector<uint32_t> codes = run_storm_programs(
      {kPrograms,
       [&](sim::ProgramContext& ctx, int p) {
         if (p == 0) bad_.map_into(ctx);
         // SIGPIPE ignored: a write without readers answers -EPIPE and the task goes on.
         auto* act = static_cast<tavro::sigaction*>(ctx.alloc(sizeof(tavro::sigaction)));
         *act = {};
         act->sa_handler_ = SIGH_IGN;
         Door d(ctx);
         d.call(NR_sigaction, {(u32)SIGPIPE, addr(act), 0, 8});
         for (int t = 0; t < 2; t++) {
           areas[p][t] = {static_cast<char*>(ctx.alloc(kBuffer)), static_cast<iovec*>(ctx.alloc(4 * sizeof(iovec))),
                          static_cast<pollfd*>(ctx.alloc(kRecords * sizeof(pollfd))),
                          static_cast<u32*>(ctx.alloc(3 * 4)), static_cast<tavro::timeval*>(ctx.alloc(8))};
         }
       },
       [&](sim::ProgramContext& ctx, int p, int t) { storm(ctx, seed * 31 + p * 2 + t, areas[p][t], &odd[p][t]); },
       [](sim::ProgramContext& ctx, int, bool captured) {
         // A captured program's descriptors are its own task's: it closes them itself.
         if (!captured) return;
         Door d(ctx);
         for (u32 fd = 0; fd < kDescriptors; fd++) d.call(NR_close, {fd});
       }});
  expect_storm_programs_clean(codes, odd);
  std::printf("pipes storm seed %u: %d of %d calls answered no error\n", seed, done_.load(),
              (kPrograms * 2 - 1) * kCalls);
  EXPECT_GT(done_.load(), 0);
  EXPECT_FALSE(printed("BUG")) << printk_text();
  EXPECT_FALSE(printed("Badness")) << printk_text();
  EXPECT_FALSE(printed("wrong timeout value")) << printk_text();
  // The uncaptured programs' descriptors are process 1's.
  run_in_process1([] {
    for (int fd = 0; fd < current->files->max_fds; fd++) sys_close((unsigned int)fd);
  });
  int buffers = 0;
  run([&] {
    names::KernelNames k;
    for (const char* n : kFifos) {
      nameidata nd;
      if (path_lookup(k(n), ND_FOLLOW, &nd)) continue;
      buffers += nd.dentry->d_inode->i_pipe != nullptr;
      path_release(&nd);
    }
    sys_umount(k("/t"), MNT_DETACH);
    sys_rmdir(k("/t"));
  });
  EXPECT_EQ(buffers, 0) << "every FIFO let its buffer go with its last end";
}

INSTANTIATE_TEST_SUITE_P(Seeds, PipesStorm, ::testing::ValuesIn(storm::seeds({0x919E5001, 0x919E5002, 0x919E5003})),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return storm::seed_name(i.param); });

}  // namespace
