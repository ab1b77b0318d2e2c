// The in-test RAM disk's own modes, which the buffer-cache and direct-I/O tests build on:
// failure by sector range, the unplug count, data through any page with a kernel address, and
// the disk backed by an image file on the drive.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/linux/drivers/block/block_fixture.h"
#include "sim/drives/eastore.h"

#include "asm/errno.h"
#include "linux/bio.h"
#include "linux/blkdev.h"
#include "linux/mm.h"
#include "linux/slab.h"
#include "linux/string.h"

namespace {

using namespace tavro;
using blocktest::BlockLayer;
using tmrd::rd;

struct FailCase {
  const char* label;
  int dir;  // of both bios
  tmrd::Failure failure;
  int first_error, second_error;
  int message_sector;  // of the "end_request" line, -1 none
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }
class FailureRanges : public BlockLayer, public ::testing::WithParamInterface<FailCase> {};

// Two bios of four sectors each, at 8 and 12, merged into one request.
TEST_P(FailureRanges, FailAWholeRequestOrItsSecondPart) {
  const FailCase& c = GetParam();
  struct {
    int logged, bios;
    tmrd::Ended e1, e2;
    bool first_moved, second_moved, untouched_moved;
  } r = {};
  with_disk({}, [&](block_device* bdev) {
    tavro::memset(rd.data + 8 * 512, 0x33, 8 * 512);
    rd.failure = c.failure;
    bio* b1 = tmrd::make_bio(bdev, 8, 1, 2048);
    bio* b2 = tmrd::make_bio(bdev, 12, 1, 2048);
    u8* p1 = static_cast<u8*>(page_address(b1->bi_io_vec[0].bv_page));
    u8* p2 = static_cast<u8*>(page_address(b2->bi_io_vec[0].bv_page));
    tavro::memset(p1, 0x11, 2048);
    tavro::memset(p2, 0x22, 2048);
    tmrd::watch(b1, &r.e1, false);
    tmrd::watch(b2, &r.e2, false);
    qv_printk_clear();
    submit_bio(c.dir, b1);  // plugs the empty queue
    submit_bio(c.dir, b2);
    generic_unplug_device(rd.q);
    r.logged = rd.logged;
    r.bios = rd.log[0].bios;
    auto all = [](const u8* p, u8 v) {
      for (int i = 0; i < 2048; i++)
        if (p[i] != v) return false;
      return true;
    };
    if (c.dir == WRITE) {
      r.first_moved = all(rd.data + 8 * 512, 0x11);
      r.second_moved = all(rd.data + 12 * 512, 0x22);
    } else {
      r.first_moved = all(p1, 0x33);
      r.second_moved = all(p2, 0x33);
    }
    r.untouched_moved = !all(rd.data + 16 * 512, 0);
    tmrd::free_bio(b1);
    tmrd::free_bio(b2);
  });
  ASSERT_EQ(r.logged, 1);
  ASSERT_EQ(r.bios, 2);
  EXPECT_EQ(r.e1.calls, 1);
  EXPECT_EQ(r.e2.calls, 1);
  EXPECT_EQ(r.e1.error, c.first_error);
  EXPECT_EQ(r.e2.error, c.second_error);
  EXPECT_EQ(r.first_moved, c.first_error == 0);
  EXPECT_EQ(r.second_moved, c.second_error == 0);
  EXPECT_FALSE(r.untouched_moved);
  if (c.message_sector >= 0)
    EXPECT_TRUE(printed("end_request: I/O error, dev tmrd, sector " + std::to_string(c.message_sector) + "\n"))
        << printk_text();
  else
    EXPECT_FALSE(printed("end_request: I/O error")) << printk_text();
}

INSTANTIATE_TEST_SUITE_P(
    Sectors, FailureRanges,
    ::testing::Values(FailCase{"NothingFails", WRITE, {}, 0, 0, -1},
                      FailCase{"AWriteTouchingTheRangeFailsWhole", WRITE, {WRITE, 15, 4, false}, -EIO, -EIO, 8},
                      FailCase{"AWritesSecondPartFails", WRITE, {WRITE, 12, 4, true}, 0, -EIO, 12},
                      FailCase{"ARangeOfReadsLeavesWrites", WRITE, {READ, 8, 8, false}, 0, 0, -1},
                      FailCase{"ARangeEndingWhereTheRequestStarts", WRITE, {WRITE, 0, 8, false}, 0, 0, -1},
                      FailCase{"AReadsSecondPartFails", READ, {READ, 12, 1, true}, 0, -EIO, 12},
                      FailCase{"ASecondPartFromTheStartIsTheWhole", READ, {READ, 8, 1, true}, -EIO, -EIO, 8}),
    [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.label); });

// A kick through the backing device's unplug_io_fn and the plug timer's unplug on kblockd
// both count; the submitter's own unplug of a synchronous bio does not call unplug_fn.
TEST_F(BlockLayer, TheUnplugCountSeesTheKicksAndTheTimer) {
  struct {
    int at_start, after_sync, after_kick, after_timer, logged_before_kick, logged_after_kick;
    bool timer_ended;
  } r = {};
  with_disk({}, [&](block_device* bdev) {
    r.at_start = rd.unplugs;
    tmrd::Ended e[3] = {};
    bio* b[3];
    for (int i = 0; i < 3; i++) b[i] = tmrd::make_bio(bdev, 8 + 16 * (u32)i, 1);
    tmrd::watch(b[0], &e[0], true);
    submit_bio(READ, b[0]);
    r.after_sync = rd.unplugs;
    tmrd::watch(b[1], &e[1], false);
    submit_bio(READ, b[1]);  // plugged
    r.logged_before_kick = rd.logged;
    backing_dev_info* bdi = &rd.q->backing_dev_info;
    bdi->unplug_io_fn(bdi);
    r.after_kick = rd.unplugs;
    r.logged_after_kick = rd.logged;
    tmrd::watch(b[2], &e[2], false);
    submit_bio(READ, b[2]);  // plugged until the timer's unplug
    r.timer_ended = tmrd::wait_ended(e[2]);
    r.after_timer = rd.unplugs;
    for (bio* x : b) tmrd::free_bio(x);
  });
  EXPECT_EQ(r.at_start, 0);
  EXPECT_EQ(r.after_sync, 0);
  EXPECT_EQ(r.logged_before_kick, 1);
  EXPECT_EQ(r.after_kick, 1);
  EXPECT_EQ(r.logged_after_kick, 2);
  EXPECT_TRUE(r.timer_ended);
  EXPECT_EQ(r.after_timer, 2);
}

// A page descriptor that is no page-allocator page (as a pinned program page is) carries data
// at its kernel address and offset.
TEST_F(BlockLayer, DataMovesThroughAnyPageWithAKernelAddress) {
  struct {
    int write_error, read_error;
    bool stored, landed, around_untouched;
  } r = {-1, -1};
  with_disk({}, [&](block_device* bdev) {
    static page mapped;
    tavro::memset(&mapped, 0, sizeof mapped);
    auto* mem = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
    mapped.virtual_ = mem;
    for (int i = 0; i < 4096; i++) mem[i] = (u8)(i * 7 + 3);
    auto one_vector = [&](u32 sector, u32 len, u32 offset, tmrd::Ended* e) {
      bio* b = bio_alloc(GFP_KERNEL, 1);
      b->bi_bdev = bdev;
      b->bi_sector = sector;
      b->bi_io_vec[0] = {&mapped, len, offset};
      b->bi_vcnt = 1;
      b->bi_size = len;
      tmrd::watch(b, e);
      return b;
    };
    tmrd::Ended we = {}, re = {};
    bio* w = one_vector(8, 4096, 0, &we);
    submit_bio(WRITE, w);
    r.write_error = we.calls == 1 ? we.error : -999;
    r.stored = !tavro::memcmp(rd.data + 8 * 512, mem, 4096);
    tavro::memset(mem, 0, 4096);
    bio* rb = one_vector(8, 2048, 1024, &re);
    submit_bio(READ, rb);
    r.read_error = re.calls == 1 ? re.error : -999;
    r.landed = !tavro::memcmp(mem + 1024, rd.data + 8 * 512, 2048);
    r.around_untouched = true;
    for (int i = 0; i < 4096; i++)
      if ((i < 1024 || i >= 3072) && mem[i]) r.around_untouched = false;
    bio_put(w);
    bio_put(rb);
    kfree(mem);
  });
  EXPECT_EQ(r.write_error, 0);
  EXPECT_TRUE(r.stored);
  EXPECT_EQ(r.read_error, 0);
  EXPECT_TRUE(r.landed);
  EXPECT_TRUE(r.around_untouched);
}

// A disk larger than the largest kmalloc object serves its last sector.
TEST_F(BlockLayer, ALargeDiskServesItsLastSector) {
  constexpr u32 kSectors = 8192;  // 4 MB
  struct {
    int write_error, read_error;
    bool stored, same;
  } r = {-1, -1};
  with_disk({}, [&](block_device* bdev) {
    tmrd::Ended we = {}, re = {};
    bio* w = tmrd::make_bio(bdev, kSectors - 1, 1, 512);
    tavro::memset(page_address(w->bi_io_vec[0].bv_page), 0x6B, 512);
    tmrd::watch(w, &we);
    submit_bio(WRITE, w);
    bio* rb = tmrd::make_bio(bdev, kSectors - 1, 1, 512);
    tmrd::watch(rb, &re);
    submit_bio(READ, rb);
    r.write_error = we.calls == 1 ? we.error : -999;
    r.read_error = re.calls == 1 ? re.error : -999;
    r.stored = rd.data[(kSectors - 1) * 512] == 0x6B && rd.data[kSectors * 512 - 1] == 0x6B;
    r.same = !tavro::memcmp(page_address(rb->bi_io_vec[0].bv_page), page_address(w->bi_io_vec[0].bv_page), 512);
    tmrd::free_bio(w);
    tmrd::free_bio(rb);
  }, kSectors);
  EXPECT_EQ(r.write_error, 0);
  EXPECT_EQ(r.read_error, 0);
  EXPECT_TRUE(r.stored);
  EXPECT_TRUE(r.same);
}

// ---- backed by an image file ----

constexpr u32 kImageSectors = 128;
const char* const kImage = "C:\\TMRD.IMG";

// Write-throughs the drive saw, counted on the helper's own thread; a bio's end reads it.
std::atomic<int> writes_seen;
volatile int writes_at_end;
int note_writes_at_end(bio* b, unsigned int done, int error) {
  if (!b->bi_size) writes_at_end = writes_seen.load();
  return tmrd::count_end(b, done, error);
}

class BackedDisk : public BlockLayer {
 protected:
  std::filesystem::path image() const { return drive_root() / "TMRD.IMG"; }
  void write_image(const std::string& bytes) { std::ofstream(image(), std::ios::binary) << bytes; }
  std::string read_image() const { return contents(image()); }
  void SetUp() override {
    BlockLayer::SetUp();
    side_ = sim::MetaStore::side_file(drive_root().string());
    had_side_ = std::filesystem::exists(side_);
    if (had_side_) side_before_ = contents(side_);
    writes_seen = 0;
    os2_.on_helper_call = [](const sim::HelperCall& call) {
      if (call.helper == sim::kHelperWrite) writes_seen++;
    };
  }
  // The image and the times the drive keeps for it go again: the drive is as the fixture found
  // it.
  void TearDown() override {
    os2_.on_helper_call = nullptr;
    std::filesystem::remove(image());
    if (had_side_)
      std::ofstream(side_, std::ios::binary) << side_before_;
    else
      std::filesystem::remove(side_);
    BlockLayer::TearDown();
  }
  static std::string contents(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path side_;
  bool had_side_ = false;
  std::string side_before_;
};

// Driver code: a one-page bio at sector, its page filled with fill, submitted and waited for;
// its error, or -999 when it did not end.
int write_page(block_device* bdev, u32 sector, u8 fill) {
  tmrd::Ended e = {};
  bio* b = tmrd::make_bio(bdev, sector, 1);
  tavro::memset(page_address(b->bi_io_vec[0].bv_page), fill, 4096);
  tmrd::watch(b, &e);
  b->bi_end_io = note_writes_at_end;
  submit_bio(WRITE, b);
  bool ended = tmrd::wait_ended(e);
  tmrd::free_bio(b);
  return ended ? e.error : -999;
}
// The same for a read into out (4096 bytes).
int read_page(block_device* bdev, u32 sector, u8* out) {
  tmrd::Ended e = {};
  bio* b = tmrd::make_bio(bdev, sector, 1);
  tmrd::watch(b, &e);
  submit_bio(READ, b);
  bool ended = tmrd::wait_ended(e);
  tavro::memcpy(out, page_address(b->bi_io_vec[0].bv_page), 4096);
  tmrd::free_bio(b);
  return ended ? e.error : -999;
}

TEST_F(BackedDisk, ReadsTheImageAtSetupAndWritesEveryServedWriteThroughFromItsThread) {
  std::string bytes(kImageSectors * 512, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)(i * 13 + i / 512);
  write_image(bytes);
  static u8 got[4096];
  static char through[16], logged_thread[16];
  struct {
    int read_error, write_error, writes_before_end, irqs_off;
  } r = {-1, -1, -1, -1};
  with_disk({}, [&](block_device* bdev) {
    r.read_error = read_page(bdev, 8, got);
    r.write_error = write_page(bdev, 16, 0xA5);
    r.writes_before_end = writes_at_end;
    r.irqs_off = rd.through_irqs_off;
    tavro::memcpy(through, rd.through_thread, 16);
    tavro::memcpy(logged_thread, rd.log[0].thread, 16);
  }, kImageSectors, kImage);
  EXPECT_EQ(r.read_error, 0);
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(got), 4096) == bytes.substr(8 * 512, 4096));
  EXPECT_EQ(r.write_error, 0);
  EXPECT_EQ(r.writes_before_end, 1) << "written through before the request ended";
  EXPECT_STREQ(through, "tmrd");
  EXPECT_EQ(r.irqs_off, 0);
  std::string after = read_image();
  ASSERT_EQ(after.size(), bytes.size());
  EXPECT_TRUE(after.substr(16 * 512, 4096) == std::string(4096, '\xA5'));
  EXPECT_TRUE(after.substr(0, 16 * 512) == bytes.substr(0, 16 * 512));
  EXPECT_TRUE(after.substr(24 * 512) == bytes.substr(24 * 512));
}

// Held writes ended by the handler on a test line, or by a task, are written through by the
// disk's thread, never at interrupt level or under the queue lock.
TEST_F(BackedDisk, WritesEndedByTheHandlerOrATaskGoThroughTheThread) {
  write_image(std::string(kImageSectors * 512, '\0'));
  constexpr int kLine = 10;
  static tmrd::Ended by_irq, by_task;
  static bio *b1, *b2;
  by_irq = by_task = {};
  bool ready = false, irq_ended = false;
  static char through[16];
  struct {
    int held_task, irqs_off, irq_completed;
  } r = {-1, -1, -1};
  run([&] {
    if (tmrd::setup(kImageSectors, {}, kImage) || tmrd::use_irq(kLine)) return;
    rd.mode = tmrd::Mode::Hold;
    block_device* bdev = bdget(MKDEV((u32)rd.major, 0));
    if (blkdev_get(bdev, FILE_MODE_READ | FILE_MODE_WRITE, 0)) return;
    b1 = tmrd::make_bio(bdev, 8, 1);
    b2 = tmrd::make_bio(bdev, 32, 1);
    tavro::memset(page_address(b1->bi_io_vec[0].bv_page), 0x1E, 4096);
    tavro::memset(page_address(b2->bi_io_vec[0].bv_page), 0x2F, 4096);
    tmrd::watch(b1, &by_irq);
    submit_bio(WRITE, b1);
    blkdev_put(bdev);
    ready = rd.nheld == 1;
  });
  ASSERT_TRUE(ready);
  tm_.raise_irq(kLine);
  irq_ended = wait_until([] { return by_irq.calls == 1; }, 20000);
  run([&] {
    block_device* bdev = bdget(MKDEV((u32)rd.major, 0));
    if (!blkdev_get(bdev, FILE_MODE_READ | FILE_MODE_WRITE, 0)) {
      tmrd::watch(b2, &by_task);
      submit_bio(WRITE, b2);
      r.held_task = tmrd::complete_held();
      blkdev_put(bdev);
    }
    r.irqs_off = rd.through_irqs_off;
    r.irq_completed = rd.irq_completed;
    tavro::memcpy(through, rd.through_thread, 16);
    for (bio* b : {b1, b2})
      if (b) tmrd::free_bio(b);
    tmrd::teardown();
  });
  ASSERT_TRUE(irq_ended);
  EXPECT_EQ(by_irq.error, 0);
  EXPECT_EQ(r.irq_completed, 1);
  EXPECT_EQ(r.held_task, 1);
  EXPECT_EQ(by_task.calls, 1);
  EXPECT_EQ(by_task.error, 0);
  EXPECT_EQ(r.irqs_off, 0);
  EXPECT_STREQ(through, "tmrd");
  std::string after = read_image();
  EXPECT_TRUE(after.substr(8 * 512, 4096) == std::string(4096, '\x1E'));
  EXPECT_TRUE(after.substr(32 * 512, 4096) == std::string(4096, '\x2F'));
  EXPECT_EQ(writes_seen.load(), 2);
}

// More requests at once than the disk's lists hold (128 writes at even sectors, 72 reads at odd
// ones, none adjacent to another of its direction): the rest stay queued until there is room,
// and every one is served.
TEST_F(BackedDisk, MoreRequestsThanItsListsHoldAreAllServed) {
  constexpr u32 kSectors = 256;
  write_image(std::string(kSectors * 512, '\0'));
  constexpr int kBios = 200;
  static tmrd::Ended e[kBios];
  static bio* b[kBios];
  struct {
    int held_first, held_then, all_ended, errors;
  } r = {-1, -1, 0, 0};
  auto submit_all = [](block_device* bdev) {
    for (int i = 0; i < kBios; i++) {
      e[i] = {};
      bool write = i < 128;
      b[i] = tmrd::make_bio(bdev, (u32)(i % 128) * 2 + (write ? 0 : 1), 1, 512);
      tavro::memset(page_address(b[i]->bi_io_vec[0].bv_page), (u8)i, 512);
      tmrd::watch(b[i], &e[i], false);
      submit_bio(write ? WRITE : READ, b[i]);
    }
    generic_unplug_device(tmrd::rd.q);
  };
  auto count_and_free = [&] {
    for (int i = 0; i < kBios; i++) {
      r.all_ended += tmrd::wait_ended(e[i]);
      r.errors += e[i].error != 0;
      tmrd::free_bio(b[i]);
    }
  };
  with_disk({}, [&](block_device* bdev) {
    rd.mode = tmrd::Mode::Hold;
    submit_all(bdev);
    r.held_first = tmrd::complete_held();
    r.held_then = tmrd::complete_held();
    count_and_free();
  }, kSectors);
  with_disk({}, [&](block_device* bdev) {
    submit_all(bdev);
    count_and_free();
  }, kSectors, kImage);
  EXPECT_EQ(r.held_first, 160);
  EXPECT_EQ(r.held_then, kBios - 160);
  EXPECT_EQ(r.all_ended, 2 * kBios);
  EXPECT_EQ(r.errors, 0);
  std::string after = read_image();
  bool each = after.size() == kSectors * 512;
  for (int i = 0; each && i < 128; i++)
    each = after[(size_t)i * 1024] == (char)i && after[(size_t)i * 1024 + 511] == (char)i;
  EXPECT_TRUE(each);
}

// What one setup wrote, the next one reads; a write the drive refuses fails its request and
// leaves the image, and what the disk reads back, as they were; a missing image makes no disk.
TEST_F(BackedDisk, KeepsWhatWasWrittenAndFailsARefusedWrite) {
  write_image(std::string(kImageSectors * 512, '\x5A'));
  static u8 got[4096];
  struct {
    int first_write, reread, refused, write_errors, reread_refused, missing;
  } r = {-1, -1, -1, -1, -1, -1};
  static u8 got_refused[4096];
  with_disk({}, [&](block_device* bdev) { r.first_write = write_page(bdev, 16, 0xC3); }, kImageSectors, kImage);
  os2_.helper_refusals().refuse(sim::kHelperWrite, 112);  // the disk is full
  with_disk({}, [&](block_device* bdev) {
    r.reread = read_page(bdev, 16, got);
    r.refused = write_page(bdev, 24, 0x77);
    r.write_errors = rd.write_errors;
    r.reread_refused = read_page(bdev, 24, got_refused);
  }, kImageSectors, kImage);
  os2_.helper_refusals().clear();
  run([&] {
    r.missing = tmrd::setup(kImageSectors, {}, "C:\\MISSING.IMG");
    tmrd::teardown();
  });
  EXPECT_EQ(r.first_write, 0);
  EXPECT_EQ(r.reread, 0);
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(got), 4096) == std::string(4096, '\xC3'));
  EXPECT_EQ(r.refused, -EIO);
  EXPECT_EQ(r.write_errors, 1);
  EXPECT_TRUE(read_image().substr(24 * 512, 4096) == std::string(4096, '\x5A'));
  EXPECT_EQ(r.reread_refused, 0);
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(got_refused), 4096) == std::string(4096, '\x5A'))
      << "a refused write is not read back";
  EXPECT_EQ(r.missing, -ENOENT);
}

}  // namespace
