// A seeded storm of programs using open files at once through the door, on a ramfs mounted on
// /t: three programs (the last one captured; the others with a second thread sharing their
// descriptors) open, close, read, write, seek, dup and fcntl random descriptors with random
// flags, counts and positions, and now and then a buffer, vector or result where a hostile
// program puts it, while the other threads close what a call is using. Every call answers
// what a descriptor call may answer, nothing is reported inconsistent, and once every
// descriptor is closed the open files and name buffers are back at their counts.
// TAVRO_STORM_SEED runs that seed alone.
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
#include "linux/fcntl.h"
#include "linux/mount.h"
#include "linux/sched.h"
#include "linux/syscalls.h"
#include "linux/uio.h"
#include "tests/dev32/storm.h"
#include "tests/dev32/syscall_numbers.h"

namespace {

using namespace tavro;
using door::BadPointers;
using door::Door;
using names::addr;
using names::put;

constexpr int kPrograms = 3;  // the last one captured
constexpr int kCalls = 250;   // per thread
constexpr u32 kDescriptors = 40;  // the descriptors calls name, beside a few never open
constexpr u32 kBuffer = 8192;

const char* const kNames[] = {"/t/a", "/t/b", "/t/c", "/t/d", "/t/ln", "/t/dir", "/t/nowhere", "/t"};
const u32 kFlags[] = {FILE_FL_CREAT, FILE_FL_TRUNC, FILE_FL_APPEND, FILE_FL_EXCL, FILE_FL_NONBLOCK,
                      FILE_FL_DIRECT, FILE_FL_DIRECTORY, FILE_FL_NOFOLLOW, FILE_FL_LARGEFILE};

const std::set<long> kErrors = {-EBADF,  -EINVAL,  -EFAULT,    -EEXIST, -ENOENT,    -ENOTDIR, -EISDIR,
                                -ELOOP,  -EMFILE,  -ESPIPE,    -EBUSY,  -ENOLCK,    -EPERM,   -EACCES,
                                -EFBIG,  -EOVERFLOW, -ENXIO};

class FilesStorm : public files::FilesMachine, public ::testing::WithParamInterface<uint32_t> {
 protected:
  FilesStorm() : bad_(tm_.machine()) {}

  // One thread's calls: the answers no descriptor call may give.
  void storm(sim::ProgramContext& ctx, uint32_t seed, char* buf, iovec* vec, std::vector<std::string>* odd) {
    Door d(ctx);
    storm::Picks pick(seed, bad_.list(8, true), {.huge_fd = true, .descriptors = kDescriptors});
    std::vector<u32> names;
    for (const char* n : kNames) names.push_back(addr(put(ctx, n)));
    for (int i = 0; i < kCalls; i++) {
      u32 nr = 0;
      long r = 0;
      u32 count = pick.below(4) ? pick.below(kBuffer) : kBuffer;
      u64 pos = pick.below(8) ? pick.below(3 * kBuffer) : (u64)pick.word() << 20;
      nr = pick.below(14);
      switch (nr) {
        case 0:
        case 1: {
          nr = nr::sys_open;
          u32 flags = pick.below(4);  // access 3 too
          for (int f = 0; f < 3; f++) flags |= pick.below(2) ? kFlags[pick.below(9)] : 0;
          r = d.call(nr, {names[pick.below(static_cast<u32>(names.size()))], flags, 0644});
          break;
        }
        case 2:
          nr = nr::sys_close;
          r = d.call(nr, {pick.fd()});
          break;
        case 3:
        case 4:
        case 5:
        case 6:
        case 7: {
          u32 kind = nr;
          r = door::read_write_seek(d, kind - 3, pick.fd(), pick.pointer(buf), pick.pointer(buf), count, pos, pick.draws(), &nr);
          break;
        }
        case 8: {
          nr = pick.below(2) ? nr::sys_readv : nr::sys_writev;
          for (u32 s = 0; s < 4; s++) vec[s] = {buf + s * 1024, pick.below(1200)};
          r = d.call(nr, {pick.fd(), pick.pointer(vec), pick.below(5)});
          break;
        }
        case 9:
          nr = nr::sys_dup;
          r = d.call(nr, {pick.fd()});
          break;
        case 10:
          nr = nr::sys_dup2;
          r = d.call(nr, {pick.fd(), pick.fd()});
          break;
        case 11: {
          nr = pick.below(2) ? nr::sys_fcntl : nr::sys_fcntl64;
          const u32 cmds[] = {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 1024, 1025, 1026, 77};
          u32 cmd = cmds[pick.below(15)];
          u32 arg = cmd == 0 ? pick.below(kDescriptors) : cmd == 5 || cmd == 12 ? pick.pointer(buf) : (u32)pick.word();
          r = d.call(nr, {pick.fd(), cmd, arg});
          break;
        }
        case 12:
          nr = nr::sys_sendfile;
          r = d.call(nr, {pick.fd(), pick.fd(), pick.below(2) ? 0 : pick.pointer(buf), count});
          break;
        default:
          nr = nr::sys_close;
          r = d.call(nr, {pick.below(kDescriptors)});
          break;
      }
      // F_GETOWN answers an owner a call set, negative for a group: only errno values count.
      if (r < 0 && r >= -4095 && !kErrors.count(r) && odd->size() < 8) odd->push_back("call " + std::to_string(nr) + ": " + std::to_string(r));
      if (r >= 0) done_++;
    }
  }

  BadPointers bad_;
  std::atomic<int> done_{0};  // calls that answered no error
};

TEST_P(FilesStorm, AnswersPlainlyAndLeavesNoOpenFileOnceEveryDescriptorIsClosed) {
  uint32_t seed = GetParam();
  SCOPED_TRACE("files storm seed " + std::to_string(seed) + " (TAVRO_STORM_SEED repeats it)");
  run([] {
    names::KernelNames k;
    sys_mkdir(k("/t"), 0755);
    sys_mount(k("none"), k("/t"), k("ramfs"), 0, nullptr);
    sys_mkdir(k("/t/dir"), 0755);
    sys_symlink(k("/t/a"), k("/t/ln"));
  });
  std::vector<std::string> odd[kPrograms][2];
  char* bufs[kPrograms][2];
  iovec* vecs[kPrograms][2];
  std::vector<uint32_t> codes = run_storm_programs(
      {kPrograms,
       [&](sim::ProgramContext& ctx, int p) {
         if (p == 0) bad_.map_into(ctx);
         for (int t = 0; t < 2; t++) {
           bufs[p][t] = static_cast<char*>(ctx.alloc(kBuffer));
           vecs[p][t] = static_cast<iovec*>(ctx.alloc(4 * sizeof(iovec)));
         }
       },
       [&](sim::ProgramContext& ctx, int p, int t) { storm(ctx, seed * 31 + p * 2 + t, bufs[p][t], vecs[p][t], &odd[p][t]); },
       [](sim::ProgramContext& ctx, int, bool captured) {
         // A captured program's descriptors are its own task's: it closes them itself.
         if (!captured) return;
         Door d(ctx);
         for (u32 fd = 0; fd < kDescriptors; fd++) d.call(nr::sys_close, {fd});
       }});
  expect_storm_programs_clean(codes, odd);
  std::printf("files storm seed %u: %d of %d calls answered no error\n", seed, done_.load(),
              (kPrograms * 2 - 1) * kCalls);
  EXPECT_GT(done_.load(), 0);
  EXPECT_FALSE(printed("BUG")) << printk_text();
  EXPECT_FALSE(printed("Badness")) << printk_text();
  EXPECT_FALSE(printed("not NULL")) << printk_text();
  // The uncaptured programs' descriptors are process 1's.
  run_in_process1([] {
    for (int fd = 0; fd < current->files->max_fds; fd++) sys_close((unsigned int)fd);
  });
  run([] {
    names::KernelNames k;
    sys_umount(k("/t"), MNT_DETACH);
    sys_rmdir(k("/t"));
  });
}

INSTANTIATE_TEST_SUITE_P(Seeds, FilesStorm, ::testing::ValuesIn(storm::seeds({0xF11E5001, 0xF11E5002, 0xF11E5003})),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return storm::seed_name(i.param); });

}  // namespace
