// A seeded storm of programs using the drive file system at once through the door: three
// programs (the last one captured; the others with a second thread sharing their
// descriptors) open, create, truncate, close, read, write, seek, fcntl, link, unlink, rename
// and list files and directories of C:\TAVRO\home
// under good names and names OS/2 cannot hold, with random flags, counts and positions up to
// past 4 GB and now and then a buffer or vector where a hostile program puts it, while the
// other thread closes what a call uses and an OS/2 program opens and closes the same files
// with every sharing mode. Every call answers what a file call may answer, nothing is reported
// inconsistent, no host name but the good ones appears, and once every descriptor is closed
// the open files are back at their count. TAVRO_STORM_SEED runs that seed alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/os2/fs/zavfs/zavfs_fixture.h"
#include "tests/linux/fs/names_fixture.h"

#include "asm/errno.h"
#include "linux/fcntl.h"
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
constexpr u32 kDescriptors = 24;
constexpr u32 kBuffer = 8192;

// Names the programs use: good ones (trimmed or folded by OS/2) and ones it cannot hold.
const char* const kNames[] = {"/home/a",   "/home/A.",  "/home/b ",   "/home/sub", "/home/sub/c", "/home/nowhere",
                              "/home/a:b", "/home/x*",  "/home/..\\x", "/home/c:x", "/home"};
// The names the good ones may leave below TAVRO\home, in the case of their first creation, as
// components of a path (renames move them under one another).
const std::set<std::string> kHostNames = {"a", "A", "b", "sub", "c", "nowhere"};
// The OS/2 program's files, and its sharing modes.
const char* const kOs2Names[] = {"C:\\TAVRO\\home\\a", "C:\\TAVRO\\home\\b", "C:\\TAVRO\\home\\sub\\c"};
const u32 kShares[] = {0x10, 0x20, 0x30, 0x40};
const u32 kFlags[] = {FILE_FL_CREAT, FILE_FL_TRUNC, FILE_FL_APPEND, FILE_FL_EXCL, FILE_FL_DIRECTORY, FILE_FL_LARGEFILE};

const std::set<long> kErrors = {-EBADF,   -EINVAL, -EFAULT, -EEXIST, -ENOENT, -ENOTDIR, -EISDIR,   -EMFILE,
                                -ESPIPE,  -EBUSY,  -EPERM,  -EACCES, -EFBIG,  -EOVERFLOW, -ENXIO, -EIO,
                                -ENAMETOOLONG, -ENOSPC, -ENOMEM, -ENOLCK, -EMLINK, -ENOTEMPTY};

class ZavfsStorm : public zavfs::ZavfsMachine, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void storm(sim::ProgramContext& ctx, uint32_t seed, char* buf, iovec* vec, std::vector<std::string>* odd) {
    Door d(ctx);
    storm::Picks pick(seed, bad_.list(8, true), {.descriptors = kDescriptors});
    std::vector<u32> names;
    for (const char* n : kNames) names.push_back(addr(put(ctx, n)));
    std::vector<uint32_t> held;  // this thread's OS/2 handles
    for (int i = 0; i < kCalls; i++) {
      u32 nr = 0;
      long r = 0;
      u32 count = pick.below(4) ? pick.below(kBuffer) : kBuffer;
      u64 pos = pick.below(8) ? pick.below(3 * kBuffer) : (u64)pick.word() << pick.below(24);
      auto name = [&] { return names[pick.below(static_cast<u32>(names.size()))]; };
      switch (pick.below(13)) {
        case 0:
        case 1: {
          nr = nr::sys_open;
          u32 flags = pick.below(4);
          for (int f = 0; f < 3; f++) flags |= pick.below(2) ? kFlags[pick.below(6)] : 0;
          r = d.call(nr, {names[pick.below(static_cast<u32>(names.size()))], flags, 0644});
          break;
        }
        case 2:
          nr = nr::sys_close;
          r = d.call(nr, {pick.fd()});
          break;
        case 3:
          nr = nr::sys_read;
          r = d.call(nr, {pick.fd(), pick.pointer(buf), count});
          break;
        case 4:
          nr = nr::sys_write;
          r = d.call(nr, {pick.fd(), pick.pointer(buf), count});
          break;
        case 5:
          nr = pick.below(2) ? nr::sys_pread64 : nr::sys_pwrite64;
          r = d.call(nr, {pick.fd(), pick.pointer(buf), count, (u32)pos, (u32)(pos >> 32)});
          break;
        case 6:
          nr = nr::sys_lseek;
          r = d.call(nr, {pick.fd(), (u32)pos, pick.below(4)});
          break;
        case 7: {
          nr = pick.below(2) ? nr::sys_readv : nr::sys_writev;
          for (u32 s = 0; s < 4; s++) vec[s] = {buf + s * 1024, pick.below(1200)};
          r = d.call(nr, {pick.fd(), pick.pointer(vec), pick.below(5)});
          break;
        }
        case 8: {
          nr = nr::sys_fcntl;
          const u32 cmds[] = {0, 1, 2, 3, 4, 5, 6, 1024, 77};
          u32 cmd = cmds[pick.below(9)];
          u32 arg = cmd == 0 ? pick.below(kDescriptors) : cmd == 5 || cmd == 6 ? pick.pointer(buf) : (u32)pick.word();
          r = d.call(nr, {pick.fd(), cmd, arg});
          break;
        }
        case 9: {
          // The OS/2 side: a program's open with a sharing mode, held for a few calls.
          uint32_t h = 0, action = 0;
          if (ctx.api->DosOpen(kOs2Names[pick.below(3)], &h, &action, 0, 0, 0x01, kShares[pick.below(4)] | pick.below(3)) == 0)
            held.push_back(h);
          if (!held.empty() && (held.size() > 2 || pick.below(3) == 0)) {
            ctx.api->DosClose(held.front());
            held.erase(held.begin());
          }
          continue;
        }
        case 11: {
          // Names made, removed and moved: links, renames, directories.
          const u32 calls[] = {nr::sys_link, nr::sys_unlink, nr::sys_rename, nr::sys_mkdir, nr::sys_rmdir};
          nr = calls[pick.below(5)];
          r = nr == nr::sys_link || nr == nr::sys_rename ? d.call(nr, {name(), name()}) : d.call(nr, {name(), 0755});
          break;
        }
        case 12:
          // Listings into the buffer or a pointer a hostile program passes.
          nr = pick.below(3) == 0 ? nr::old_readdir : pick.below(2) ? nr::sys_getdents : nr::sys_getdents64;
          r = d.call(nr, {pick.fd(), pick.pointer(buf), count});
          break;
        default:
          nr = nr::sys_close;
          r = d.call(nr, {pick.below(kDescriptors)});
          break;
      }
      if (r < 0 && r >= -4095 && !kErrors.count(r) && odd->size() < 8)
        odd->push_back("call " + std::to_string(nr) + ": " + std::to_string(r));
      if (r >= 0) done_++;
    }
    for (uint32_t h : held) ctx.api->DosClose(h);
  }

  std::atomic<int> done_{0};
};

TEST_P(ZavfsStorm, AnswersPlainlyLeavesOnlyGoodNamesAndNoOpenFileOnceEveryDescriptorIsClosed) {
  uint32_t seed = GetParam();
  SCOPED_TRACE("zavfs storm seed " + std::to_string(seed) + " (TAVRO_STORM_SEED repeats it)");
  std::filesystem::create_directories(host("home/sub"));
  u32 files_before = objects_in_use(filp_cachep);
  std::vector<std::string> odd[kPrograms][2];
  uint16_t pids[kPrograms];
  for (int p = 0; p < kPrograms; p++) {
    bool captured = p == kPrograms - 1;
    pids[p] = start_program(
        [&, p, captured](sim::ProgramContext& ctx) {
          if (p == 0) bad_.map_into(ctx);
          char* bufs[2] = {static_cast<char*>(ctx.alloc(kBuffer)), static_cast<char*>(ctx.alloc(kBuffer))};
          iovec* vecs[2] = {static_cast<iovec*>(ctx.alloc(4 * sizeof(iovec))),
                            static_cast<iovec*>(ctx.alloc(4 * sizeof(iovec)))};
          uint32_t tid = 0;
          if (!captured)
            ctx.api->DosCreateThread(&tid, [&] { storm(ctx, seed * 37 + p * 2 + 1, bufs[1], vecs[1], &odd[p][1]); });
          storm(ctx, seed * 37 + p * 2, bufs[0], vecs[0], &odd[p][0]);
          if (tid) ctx.api->DosWaitThread(tid);
          if (captured) {
            Door d(ctx);
            for (u32 fd = 0; fd < kDescriptors; fd++) d.call(nr::sys_close, {fd});
          }
          return 0;
        },
        captured);
  }
  for (int p = 0; p < kPrograms; p++) EXPECT_EQ(wait_program(pids[p]), 0u) << "program " << p;
  for (int p = 0; p < kPrograms; p++)
    for (const std::vector<std::string>& o : odd[p])
      EXPECT_TRUE(o.empty()) << "program " << p << ": " << ::testing::PrintToString(o);
  std::printf("zavfs storm seed %u: %d calls answered no error\n", seed, done_.load());
  EXPECT_GT(done_.load(), 0);
  EXPECT_FALSE(printed("BUG")) << printk_text();
  EXPECT_FALSE(printed("Badness")) << printk_text();
  EXPECT_TRUE(bad_.untouched());
  // The uncaptured programs' descriptors are process 1's: an uncaptured program closes them.
  run_program([](sim::ProgramContext& ctx) {
    Door d(ctx);
    for (u32 fd = 0; fd < 256; fd++) d.call(nr::sys_close, {fd});
    return 0;
  });
  EXPECT_EQ(objects_in_use(filp_cachep), files_before) << "open files left";
  std::vector<std::string> strange;
  // The storm may remove the emptied home and make a file of its name.
  if (std::filesystem::is_directory(host("home")))
    for (const auto& e : std::filesystem::recursive_directory_iterator(host("home"))) {
      // Renames move good names under one another: each component is a good one.
      std::filesystem::path rel = std::filesystem::relative(e.path(), host("home"));
      for (const auto& part : rel)
        if (!kHostNames.count(part.string())) {
          strange.push_back(rel.string());
          break;
        }
    }
  EXPECT_TRUE(strange.empty()) << ::testing::PrintToString(strange);
  std::vector<std::string> outside;
  for (const auto& e : std::filesystem::directory_iterator(drive_root()))
    // The door machine's program files lie there too.
    if (e.path().filename() != "TAVRO" && e.path().extension() != ".EXE") outside.push_back(e.path().filename().string());
  EXPECT_TRUE(outside.empty()) << "names outside the root: " << ::testing::PrintToString(outside);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZavfsStorm, ::testing::ValuesIn(storm::seeds({0x2AF50001, 0x2AF50002, 0x2AF50003})),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return storm::seed_name(i.param); });

}  // namespace
