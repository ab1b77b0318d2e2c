// Bios through the in-test RAM disk: a 4 KB synchronous bio written and ended, against a
// 4096-byte memcpy on the host; and 16 sequential 4 KB bios collected on the plugged queue and
// merged into one request, per bio. Timed from the host around each task.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "bench/bench.h"
#include "tests/linux/fs/disks_fixture.h"
#include "tests/linux/drivers/block/ramdisk.h"

#include "linux/bio.h"
#include "linux/blkdev.h"
#include "linux/fs.h"
#include "linux/kdev_t.h"

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;
using tmrd::rd;

const int kBios = bench::pick(20000, 500);
// Rounds of 16 bios each, so the full run submits 2000 * 16 = 32000 bios and the short one 800.
const int kMerged = bench::pick(2000, 50);
const int kCopies = bench::pick(2000000, 5000);

double ns_per(Clock::duration d, int n) { return std::chrono::duration<double, std::nano>(d).count() / n; }

class BioBench : public disks::Disks {
 public:
  void TestBody() override {}

  void run_all() {
    // No test runner drives the fixture here: TestBody is empty, so SetUp is called by hand and
    // its assertions are read back through HasFailure.
    SetUp();
    bench::check(!HasFailure(), "the machine did not boot");  // with the bio pools
    // Static because the task bodies capture nothing; the device, the bios and the error count
    // pass from one task to the next through them.
    static block_device* bdev;
    static bio* bios[16];
    static long wrong;
    wrong = 0;
    run([] {
      if (tmrd::setup(128)) {
        wrong++;
        return;
      }
      bdev = bdget(MKDEV((u32)rd.major, 0));
      if (blkdev_get(bdev, FILE_MODE_READ | FILE_MODE_WRITE, 0)) wrong++;
      // Sectors are 512 bytes, so bio i starts at sector 8 * i and the 16 bios lie end to end over
      // sectors 0 to 127, the whole disk of 128.
      for (int i = 0; i < 16; i++) bios[i] = tmrd::make_bio(bdev, 8 * (u32)i, 1);
    });
    bench::check(wrong == 0, "the RAM disk did not start");
    // A bio is reused: everything submit_bio changes is set again before each submission.
    auto timed = [this](const std::function<void()>& body) {
      // The span includes starting and ending the task, a cost spread over all the iterations of
      // the body.
      Clock::time_point start = Clock::now();
      run(body);
      return Clock::now() - start;
    };
    Clock::duration single = timed([] {
      bio* b = bios[0];
      for (int i = 0; i < kBios; i++) {
        rd.logged = 0;
        b->bi_sector = 0;
        b->bi_size = 4096;
        b->bi_idx = 0;
        // The pool bits must survive the reset: bio freeing reads from them which pool the vector
        // came from.
        b->bi_flags = 1u << BIO_UPTODATE | (b->bi_flags & BIO_POOL_MASK);
        b->bi_rw = 1u << BIO_RW_SYNC;
        b->bi_next = nullptr;
        submit_bio(WRITE, b);
        // Ending a bio takes the finished bytes off bi_size. It is read straight after submit_bio
        // with no wait, so a bio still pending counts as wrong too.
        if (b->bi_size) wrong++;
      }
    });
    Clock::duration merged = timed([] {
      for (int n = 0; n < kMerged; n++) {
        // Cleared each round, so that the check after the 16 submissions sees this round's
        // requests alone.
        rd.logged = 0;
        for (int i = 0; i < 16; i++) {
          bio* b = bios[i];
          b->bi_sector = 8 * (u32)i;
          b->bi_size = 4096;
          b->bi_idx = 0;
          b->bi_flags = 1u << BIO_UPTODATE | (b->bi_flags & BIO_POOL_MASK);
          // Only the last bio is marked sync. The first 15 wait on the plugged queue, each
          // starting where the one before ended, and the sixteenth sets the merged request going.
          b->bi_rw = i == 15 ? 1u << BIO_RW_SYNC : 0;
          b->bi_next = nullptr;
          submit_bio(WRITE, b);
        }
        if (rd.logged != 1 || rd.log[0].bios != 16) wrong++;
      }
    });
    // The bios and the device reference go before the disk they point to is torn down.
    run([] {
      for (bio* b : bios) tmrd::free_bio(b);
      blkdev_put(bdev);
      tmrd::teardown();
    });
    bench::check(wrong == 0, "%ld bios were not served as expected", wrong);
    static char from[4096], to[4096];
    std::memset(from, 'b', sizeof from);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kCopies; i++) {
      // The changing source byte and the asm, which claims to read the target, keep the compiler
      // from dropping or combining the copies.
      from[i & 4095] = (char)i;
      std::memcpy(to, from, sizeof to);
      asm volatile("" : : "r"(to) : "memory");
    }
    double copy = ns_per(Clock::now() - start, kCopies);
    double one = ns_per(single, kBios);
    std::printf("bio-4k: %.0f ns\n", one);
    std::printf("ratio bio-4k: %.2f\n", one / copy);
    std::printf("bio-merge-16: %.0f ns\n", ns_per(merged, kMerged * 16));
  }
};

}  // namespace

int main() {
  BioBench bench;
  bench.run_all();
  return 0;
}
