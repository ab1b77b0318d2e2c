// Device blocks through the page cache of the in-test RAM disk. bh-lookup: __find_get_block of
// one block the per-CPU LRU holds, against lookups cycling over 16 blocks of 16 pages, each of
// which misses the LRU of 8 and is found through the device's page cache (and installed in
// the LRU, evicting one). blockdev-read: a captured program reads the disk's node, 8 MB in
// 64 KB reads into its own memory, cold (the node's last close dropped its pages) and again
// from the cache, against a memcpy of 8 MB on the host. Every byte read is compared with the
// disk's.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "bench/bench.h"
#include "tests/linux/fs/disks_fixture.h"
#include "tests/linux/drivers/block/ramdisk.h"

#include "linux/blkdev.h"
#include "linux/buffer_head.h"
#include "linux/fs.h"
#include "linux/kdev_t.h"

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;
using tmrd::rd;

constexpr long kNrRead = 3, kNrOpen = 5, kNrClose = 6;
constexpr u32 kDisk = 8u << 20, kChunk = 64u << 10;
constexpr u32 kBlocks = 16;  // distinct device blocks the missing lookups cycle over
const int kLookups = bench::pick(1000000, 20000);
const int kPasses = bench::pick(8, 1);
const int kCopies = bench::pick(40, 2);

u8 pattern(u32 at) { return (u8)(at * 7 + (at >> 9) + 1); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class BufferBench : public disks::Disks {
 public:
  void TestBody() override {}

  void run_all() {
    SetUp();
    bench::check(!HasFailure(), "the machine did not boot");
    static long made;
    made = 1;
    run([] {
      if (tmrd::setup(kDisk / 512)) return;
      for (u32 i = 0; i < kDisk; i++) rd.data[i] = pattern(i);
      names::KernelNames k;
      made = disks::make_node(k("/tmrd"), S_IFBLK | 0600, MKDEV((u32)rd.major, 0));
    });
    bench::check(made == 0, "the RAM disk and its node could not be made (%ld)", made);
    lookups();
    node_reads();
    run([] { tmrd::teardown(); });
  }

 private:
  // The host time of body on a task of its own, the task's start and end with it.
  double task_ms(const std::function<void()>& body) {
    Clock::time_point start = Clock::now();
    run(body);
    return ms(Clock::now() - start);
  }

  void lookups() {
    static block_device* bdev;
    static int size;
    static long wrong;
    wrong = 0;
    run([] {
      bdev = bdget(MKDEV((u32)rd.major, 0));
      if (blkdev_get(bdev, FILE_MODE_READ, 0)) {
        wrong++;
        return;
      }
      size = (int)bdev->bd_block_size;
      // One block a page, each page in the device's cache with its buffers.
      for (u32 b = 0; b < kBlocks; b++) {
        buffer_head* bh = __getblk(bdev, b * (4096 / (u32)size), size);
        if (!bh) wrong++;
        brelse(bh);
      }
    });
    bench::check(wrong == 0, "the device blocks could not be made");
    double hit = task_ms([] {
      for (int i = 0; i < kLookups; i++) {
        buffer_head* bh = __find_get_block(bdev, 3 * (4096 / (u32)size), size);
        if (!bh) wrong++;
        brelse(bh);
      }
    });
    double miss = task_ms([] {
      for (int i = 0; i < kLookups; i++) {
        u32 block = (u32)i % kBlocks * (4096 / (u32)size);
        buffer_head* bh = __find_get_block(bdev, block, size);
        if (!bh || bh->b_blocknr != block) wrong++;
        brelse(bh);
      }
    });
    run([] { blkdev_put(bdev); });
    bench::check(wrong == 0, "%ld lookups did not find their block", wrong);
    double hit_ns = hit * 1e6 / kLookups, miss_ns = miss * 1e6 / kLookups;
    std::printf("bh-lookup-lru-hit: %.1f ns\n", hit_ns);
    std::printf("bh-lookup-page-cache: %.1f ns\n", miss_ns);
    std::printf("ratio bh-lookup: %.3f\n", hit_ns / miss_ns);
  }

  void node_reads() {
    static double cold, cached;
    static long wrong_bytes;
    cold = cached = 0;
    wrong_bytes = 0;
    int code = run_captured([](sim::ProgramContext& ctx) {
      door::Door d(ctx);
      void* mem = nullptr;
      if (ctx.api->DosAllocMem(&mem, kDisk)) return 1;
      auto* buf = static_cast<u8*>(mem);
      // 8 MB in 64 KB reads; whether each read gave 64 KB.
      auto read_all = [&](long fd, double* total) {
        Clock::time_point start = Clock::now();
        for (u32 at = 0; at < kDisk; at += kChunk)
          if (d.call(kNrRead, {(u32)fd, names::addr(buf + at), kChunk}) != (long)kChunk) return false;
        *total += ms(Clock::now() - start);
        for (u32 i = 0; i < kDisk; i++) wrong_bytes += buf[i] != pattern(i);
        std::memset(buf, 0, kDisk);
        return true;
      };
      for (int pass = 0; pass < kPasses; pass++) {
        // The node's last close drops the device's pages: each pass opens it cold.
        long fd = d.call(kNrOpen, {names::addr(names::put(ctx, "/tmrd")), 0, 0});
        if (fd < 0) return 2;
        if (!read_all(fd, &cold)) return 3;
        if (d.call(19, {(u32)fd, 0, 0}) != 0) return 4;  // lseek to 0
        if (!read_all(fd, &cached)) return 5;
        if (d.call(kNrClose, {(u32)fd})) return 6;
      }
      ctx.api->DosFreeMem(mem);
      return 0;
    });
    bench::check(code == 0, "the program's reads of the node failed (%d)", code);
    bench::check(wrong_bytes == 0, "%ld bytes read from the node differ from the disk's", wrong_bytes);
    std::vector<u8> from(kDisk), to(kDisk);
    std::memset(from.data(), 'm', kDisk);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kCopies; i++) {
      from[(u32)i * 4096 % kDisk] = (u8)i;
      std::memcpy(to.data(), from.data(), kDisk);
      asm volatile("" : : "r"(to.data()) : "memory");
    }
    double copy = ms(Clock::now() - start) / kCopies;
    cold /= kPasses;
    cached /= kPasses;
    std::printf("blockdev-read-8m-cold: %.2f ms\n", cold);
    std::printf("blockdev-read-8m-cached: %.2f ms\n", cached);
    std::printf("memcpy-8m: %.3f ms\n", copy);
    std::printf("ratio blockdev-read: %.1f\n", cold / copy);
    std::printf("ratio blockdev-read-cached: %.1f\n", cached / copy);
  }
};

}  // namespace

int main() {
  BufferBench bench;
  bench.run_all();
  return 0;
}
