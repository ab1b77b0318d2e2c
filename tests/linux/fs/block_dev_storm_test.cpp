// A seeded storm of programs using block device nodes at once through the door: three programs
// (the last one captured; the others with a second thread sharing their descriptors) open the
// root disk, its partition and a test disk with its partition with random flags (exclusive and
// direct among them), read, write, seek, ioctl, fsync and close random descriptors with random
// counts and positions, now and then with a buffer where a hostile program puts it, while the
// other threads close what a call uses. Every call answers what a call on a device may, nothing
// waits for a device, and once every descriptor is closed no device is open, claimed or caching
// a page. TAVRO_STORM_SEED runs that seed alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/linux/fs/disks_fixture.h"

#include "asm/errno.h"
#include "linux/kdev_t.h"
#include "linux/syscalls.h"
#include "tests/dev32/storm.h"
#include "tests/dev32/syscall_numbers.h"

namespace {

using namespace disks;
using door::BadPointers;
using door::Door;
using names::addr;
using names::put;

constexpr int kPrograms = 3;  // the last one captured
constexpr int kCalls = 250;   // per thread
constexpr u32 kDescriptors = 40;
constexpr u32 kBuffer = 8192;

const char* const kNodes[] = {"/qvda", "/qvda1", "/tdk", "/tdk1", "/tdk2", "/none"};
const u32 kFlags[] = {FILE_FL_EXCL, FILE_FL_DIRECT, FILE_FL_NONBLOCK, FILE_FL_APPEND, FILE_FL_SYNC, FILE_FL_TRUNC};

// ioctl and fsync are not system calls yet: -ENOSYS.
const std::set<long> kErrors = {-EBADF, -EINVAL, -EFAULT, -ENOENT, -EIO,    -EBUSY,     -ENXIO, -ENOSPC,
                                -EPERM, -EACCES, -ENOTTY, -EMFILE, -EFBIG, -ESPIPE, -EOVERFLOW, -ENOSYS};

class BlockStorm : public Disks, public ::testing::WithParamInterface<uint32_t> {
 protected:
  BlockStorm() : bad_(tm_.machine()) {}

  void storm(sim::ProgramContext& ctx, uint32_t seed, char* buf, std::vector<std::string>* odd) {
    Door d(ctx);
    storm::Picks pick(seed, bad_.list(8, true), {.bad_pointer = 10, .descriptors = kDescriptors});
    std::vector<u32> nodes;
    for (const char* n : kNodes) nodes.push_back(addr(put(ctx, n)));
    for (int i = 0; i < kCalls; i++) {
      u32 nr = 0;
      long r = 0;
      u32 count = pick.below(4) ? pick.below(kBuffer) : kBuffer;
      u64 pos = pick.below(6) ? pick.below(3u << 20) : (u64)pick.word() << 20;
      nr = pick.below(11);
      switch (nr) {
        case 0:
        case 1: {
          nr = nr::sys_open;
          u32 flags = pick.below(3);
          for (int f = 0; f < 2; f++) flags |= pick.below(2) ? kFlags[pick.below(6)] : 0;
          r = d.call(nr, {nodes[pick.below(static_cast<u32>(nodes.size()))], flags, 0});
          break;
        }
        case 2:
        case 3:
        case 4:
        case 5:
        case 6: {
          u32 kind = nr;
          r = door::read_write_seek(d, kind - 2, pick.fd(), pick.pointer(buf), pick.pointer(buf), count, pos, pick.draws(), &nr);
          break;
        }
        case 7: {
          nr = nr::sys_ioctl;
          const u32 cmds[] = {0x1260, 0x125D, 0x125E, 0x125F, 0x1261, 0x1268, 0x80041272, 0x5401, 0x4B3A, 77};
          r = d.call(nr, {pick.fd(), cmds[pick.below(10)], pick.below(2) ? pick.pointer(buf) : (u32)pick.word()});
          break;
        }
        case 8:
          nr = nr::sys_fsync;
          r = d.call(nr, {pick.fd()});
          break;
        default:
          nr = nr::sys_close;
          r = d.call(nr, {pick.fd()});
          break;
      }
      if (r < 0 && r >= -4095 && !kErrors.count(r) && odd->size() < 8)
        odd->push_back("call " + std::to_string(nr) + ": " + std::to_string(r));
      if (r >= 0) done_++;
    }
  }

  BadPointers bad_;
  std::atomic<int> done_{0};
};

struct DeviceState {
  s32 openers, holders;
  u32 part_count, pages;
};

TEST_P(BlockStorm, AnswersPlainlyAndLeavesNoDeviceOpen) {
  uint32_t seed = GetParam();
  SCOPED_TRACE("block storm seed " + std::to_string(seed) + " (TAVRO_STORM_SEED repeats it)");
  long made = 1;
  unsigned int refs_before = 0;
  run([&] {
    names::KernelNames k;
    register_blkdev(8, "tst");
    gendisk* disk = make_disk("tdk", 8, 0, 4, 2048);
    add_partition(disk, 1, 0, 1024);
    refs_before = module_refcount(&test_owner);
    made = make_node(k("/qvda"), S_IFBLK | 0600, MKDEV(254, 1)) | make_node(k("/qvda1"), S_IFBLK | 0600, MKDEV(254, 2)) |
           make_node(k("/tdk"), S_IFBLK | 0600, MKDEV(8, 0)) | make_node(k("/tdk1"), S_IFBLK | 0600, MKDEV(8, 1)) |
           make_node(k("/tdk2"), S_IFBLK | 0600, MKDEV(8, 2));
  });
  ASSERT_EQ(made, 0);
  std::vector<std::string> odd[kPrograms][2];
  char* bufs[kPrograms][2];
  std::vector<uint32_t> codes = run_storm_programs(
      {kPrograms,
       [&](sim::ProgramContext& ctx, int p) {
         if (p == 0) bad_.map_into(ctx);
         for (int t = 0; t < 2; t++) bufs[p][t] = static_cast<char*>(ctx.alloc(kBuffer));
       },
       [&](sim::ProgramContext& ctx, int p, int t) { storm(ctx, seed * 37 + p * 2 + t, bufs[p][t], &odd[p][t]); },
       [](sim::ProgramContext& ctx, int, bool captured) {
         if (!captured) return;
         Door d(ctx);
         for (u32 fd = 0; fd < kDescriptors; fd++) d.call(nr::sys_close, {fd});
       }});
  expect_storm_programs_clean(codes, odd);
  // The uncaptured programs' descriptors are process 1's: a last program closes them.
  run_program([](sim::ProgramContext& ctx) {
    Door d(ctx);
    for (u32 fd = 0; fd < 1024; fd++) d.call(nr::sys_close, {fd});
    return 0;
  });
  std::printf("block storm seed %u: %d of %d calls answered no error\n", seed, done_.load(),
              (kPrograms * 2 - 1) * kCalls);
  EXPECT_GT(done_.load(), 0);
  EXPECT_FALSE(printed("BUG")) << printk_text();
  static DeviceState states[5];
  static unsigned long pages;
  unsigned int refs_after = 0;
  run([&] {
    const tavro::dev_t devs[] = {MKDEV(254, 1), MKDEV(254, 2), MKDEV(8, 0), MKDEV(8, 1), MKDEV(8, 2)};
    for (int i = 0; i < 5; i++) {
      block_device* b = bdget(devs[i]);
      states[i] = {b->bd_openers, b->bd_holders, b->bd_part_count, b->bd_inode->i_mapping->nrpages};
      bdput(b);
    }
    pages = nr_blockdev_pages();
    refs_after = module_refcount(&test_owner);
  });
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(states[i].openers, 0) << "device " << kNodes[i];
    EXPECT_EQ(states[i].holders, 0) << "device " << kNodes[i];
    EXPECT_EQ(states[i].part_count, 0u) << "device " << kNodes[i];
    EXPECT_EQ(states[i].pages, 0u) << "device " << kNodes[i];
  }
  EXPECT_EQ(pages, 0u);
  EXPECT_EQ(refs_after, refs_before);
}

INSTANTIATE_TEST_SUITE_P(Seeds, BlockStorm, ::testing::ValuesIn(storm::seeds({0xB10C5001, 0xB10C5002, 0xB10C5003})),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return storm::seed_name(i.param); });

}  // namespace
