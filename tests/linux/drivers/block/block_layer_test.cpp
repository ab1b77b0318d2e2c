// The block layer through the in-test RAM disk and the root disk: queues and their limits,
// bios through submit_bio, ranges, merges, requeues, bios and their pools, tags, ioctls.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "tests/linux/drivers/block/block_fixture.h"
#include "sim/memory/address_space.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/bio.h"
#include "linux/capability.h"
#include "linux/blkdev.h"
#include "linux/fs.h"
#include "linux/completion.h"
#include "linux/jiffies.h"
#include "linux/kdev_t.h"
#include "linux/mempool.h"
#include "linux/mm.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "os2/mm/om_slab.h"
#include "os2/qvvars.h"

namespace {

using namespace disks;
using blocktest::BlockLayer;
using tmrd::rd;

// The numbers of a text, in order.
std::vector<long> numbers_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<long> f;
  // Extraction stops at the first word that is not a number, so a text of another form gives a
  // short vector, which the callers' checks of size or content then catch.
  for (long v; in >> v;) f.push_back(v);
  return f;
}

// ---- queues ----

TEST_F(BlockLayer, AFreshQueueHasTheDefaults) {
  struct {
    u32 nr_requests, max_sectors, hardsect, dma, seg_size, phys, hw, boundary, ra, thresh, delay, bounce_pfn, flags;
  } r = {};
  with_disk({}, [&](block_device*) {
    request_queue* q = rd.q;
    // Copied out while the disk exists: with_disk tears the queue down before it returns, so the
    // expectations below could no longer read it.
    r = {q->nr_requests, q->max_sectors, q->hardsect_size, q->dma_alignment, q->max_segment_size,
         q->max_phys_segments, q->max_hw_segments, q->seg_boundary_mask, q->backing_dev_info.ra_pages,
         (u32)q->unplug_thresh, q->unplug_delay, q->bounce_pfn, q->queue_flags};
  });
  EXPECT_EQ(r.nr_requests, 128u);
  EXPECT_EQ(r.max_sectors, 255u);
  EXPECT_EQ(r.hardsect, 512u);
  // This is a mask, not a size: 511 is 512 - 1, so buffers must start on a sector boundary.
  EXPECT_EQ(r.dma, 511u);
  EXPECT_EQ(r.seg_size, 65536u);
  EXPECT_EQ(r.phys, 128u);
  EXPECT_EQ(r.hw, 128u);
  EXPECT_EQ(r.boundary, 0xFFFFFFFFu);
  // Counted in pages: 32 pages of 4096 bytes are 128 KB, which the read-ahead ioctl further down
  // reports as 256 sectors.
  EXPECT_EQ(r.ra, 32u);
  // The number of waiting requests that unplugs the queue at once;
  // TheFourthRequestUnplugsAtOnceAndAStoppedQueueNeverRuns depends on this 4.
  EXPECT_EQ(r.thresh, 4u);
  EXPECT_EQ(r.delay, 1u);
  EXPECT_EQ(r.bounce_pfn, 0u);
  // Compared as a whole word, so a queue that is still plugged, stopped or marked full would fail
  // here too.
  EXPECT_EQ(r.flags, 1u << QUEUE_FLAG_CLUSTER);
  // A second disk tells messages printed once from messages printed for each queue: the scheduler
  // is named once for both, while the bounce limit line comes once per queue, hence 2.
  with_disk({}, [](block_device*) {});
  EXPECT_EQ(count_of("Using noop io scheduler\n"), 1u);
  EXPECT_EQ(count_of("In Function blk_queue_bounce_limit{odbl_ll_rw_blk}: Not Implemented!\n"), 2u);
}

// One row: set is applied to a fresh queue, after which the value picked by field_of must equal
// want. An empty message means that the value was accepted as given and no warning about a minimum
// may appear.
struct Setter {
  const char* label;
  void (*set)(request_queue*);
  u32 request_queue::*field;
  u32 want;
  const char* message;
};
void PrintTo(const Setter& c, std::ostream* os) { *os << c.label; }

class Setters : public BlockLayer, public ::testing::WithParamInterface<Setter> {};

// Driver code: the field the case's label names.
u32 field_of(request_queue* q, const char* label) {
  // The choice goes by the opening letters of the label, and whatever matches none of the three
  // prefixes reads the boundary mask. A new row for another limit needs a branch here, or it would
  // be checked against the wrong field.
  if (!tavro::strncmp(label, "MaxSectors", 10)) return q->max_sectors;
  if (!tavro::strncmp(label, "Phys", 4)) return q->max_phys_segments;
  if (!tavro::strncmp(label, "SegmentSize", 11)) return q->max_segment_size;
  return q->seg_boundary_mask;
}

TEST_P(Setters, StoreAtLeastTheMinimum) {
  const Setter& c = GetParam();
  u32 got = 0;
  with_disk({}, [&](block_device*) {
    // Drops what making the disk printed, so that a message found afterwards comes from the setter
    // under test.
    qv_printk_clear();
    c.set(rd.q);
    got = field_of(rd.q, c.label);
  });
  EXPECT_EQ(got, c.want);
  if (*c.message)
    EXPECT_TRUE(printed(c.message)) << printk_text();
  else
    EXPECT_FALSE(printed("set to minimum"));
}

// 65544 is 0x10008, and the cast to 16 bits keeps 8, which is already the minimum, so that row
// expects no message. In the last row 0xFFE is one below 0xFFF, the mask of a 4096-byte page, and
// is raised to it.
INSTANTIATE_TEST_SUITE_P(
    Limits, Setters,
    ::testing::Values(
        Setter{"MaxSectors7", [](request_queue* q) { blk_queue_max_sectors(q, 7); }, nullptr, 8,
               "blk_queue_max_sectors: set to minimum 8\n"},
        Setter{"MaxSectors8", [](request_queue* q) { blk_queue_max_sectors(q, 8); }, nullptr, 8, ""},
        Setter{"MaxSectors65544TakenAs16Bits",
               [](request_queue* q) { blk_queue_max_sectors(q, (unsigned short)65544); }, nullptr, 8, ""},
        Setter{"PhysSegments0", [](request_queue* q) { blk_queue_max_phys_segments(q, 0); }, nullptr, 1,
               "blk_queue_max_phys_segments: set to minimum 1\n"},
        Setter{"SegmentSize100", [](request_queue* q) { blk_queue_max_segment_size(q, 100); }, nullptr, 4096,
               "blk_queue_max_segment_size: set to minimum 4096\n"},
        Setter{"Boundary0xFFE", [](request_queue* q) { blk_queue_segment_boundary(q, 0xFFE); }, nullptr, 0xFFF,
               "blk_queue_segment_boundary: set to minimum fff\n"}),
    [](const ::testing::TestParamInfo<Setter>& i) { return std::string(i.param.label); });

TEST_F(BlockLayer, TheQueueDirectoryShowsAndStoresNrRequests) {
  static vfs::Text shown, stored;
  bool iosched = false, qvda_queue = true, refused = false;
  run([&] {
    if (tmrd::setup(128)) return;
    read_attr("block/tmrd/queue/nr_requests", &shown);
    // The attribute is taken by position: nr_requests has to stay first in default_attrs, or the
    // store below would change another setting.
    attribute* attr = rd.q->kobj.ktype->default_attrs[0];
    // The length of 1 leaves out the terminating zero. The 2 is raised to a floor of 4, which the
    // second read of the same file shows.
    rd.q->kobj.ktype->sysfs_ops->store(&rd.q->kobj, attr, "2", 1);
    read_attr("block/tmrd/queue/nr_requests", &stored);
    // A found entry comes with a reference that dput gives back. The second lookup is expected to
    // find nothing, and dput accepts a null dentry.
    dentry* d = vfs::sysfs_find("block/tmrd/queue/iosched");
    iosched = d != nullptr;
    dput(d);
    d = vfs::sysfs_find("block/qvda/queue");
    qvda_queue = d != nullptr;
    dput(d);
    rd.q->queue_flags |= 1u << QUEUE_FLAG_DEAD;
    // Here 1 is the refusal. The count must still be 1 as well: a refused caller will not drop a
    // reference, so one taken by mistake would keep the queue from being freed.
    refused = blk_get_queue(rd.q) == 1 && atomic_read(&rd.q->refcnt) == 1;
    // The bit was set by hand, so it is taken off again before teardown goes through the queue in
    // the normal way.
    rd.q->queue_flags &= ~(1u << QUEUE_FLAG_DEAD);
    tmrd::teardown();
  });
  ASSERT_GE(shown.n, 0);
  ASSERT_GE(stored.n, 0);
  EXPECT_EQ(vfs::text_of(shown), "128\n");
  EXPECT_EQ(vfs::text_of(stored), "4\n");
  EXPECT_TRUE(iosched);
  EXPECT_FALSE(qvda_queue);
  EXPECT_TRUE(refused);
}

// ---- the root disk ----

TEST_F(BlockLayer, ABioForTheRootDiskEndsAtOnceWithAnError) {
  tmrd::Ended e = {};
  run([&] {
    // Major 254 is the root disk: minor 1 is the whole disk in these tests and minor 2 its first
    // partition, the qvda1 of the expected message.
    block_device* part = bdget(MKDEV(254, 2));
    if (blkdev_get(part, FILE_MODE_READ, 0)) return;
    bio* b = tmrd::make_bio(part, 0, 1);
    b->bi_end_io = tmrd::count_end;
    b->bi_private = &e;
    // The bio is ended inside this call, which is why it can be freed on the next line without
    // waiting.
    submit_bio(READ, b);
    tmrd::free_bio(b);
    blkdev_put(part);
  });
  EXPECT_EQ(e.calls, 1);
  EXPECT_EQ(e.error, -EIO);
  EXPECT_FALSE(e.uptodate);
  EXPECT_TRUE(printed("<3>generic_make_request: Trying to access nonexistent block-device qvda1 (0)\n"))
      << printk_text();
}

// ---- requests through the RAM disk ----

TEST_F(BlockLayer, SubmitBioDeliversTheDataAndEndsOnce) {
  tmrd::Ended w = {}, r = {};
  bool same = false;
  int logged = 0;
  tmrd::Entry first = {};
  with_disk({}, [&](block_device* bdev) {
    bio* out = tmrd::make_bio(bdev, 8, 1);
    // The byte values i * 7 run through all 256 values before they repeat, so a page left at zero
    // or copied from a shifted offset cannot pass the comparison with the page read back.
    for (int i = 0; i < 4096; i++) static_cast<u8*>(page_address(out->bi_io_vec[0].bv_page))[i] = (u8)(i * 7);
    tmrd::watch(out, &w);
    submit_bio(WRITE, out);
    bio* in = tmrd::make_bio(bdev, 8, 1);
    tmrd::watch(in, &r);
    submit_bio(READ, in);
    // The read went to a page of its own, so equal contents mean the data made the whole way to
    // the RAM disk and back.
    same = !tavro::memcmp(page_address(out->bi_io_vec[0].bv_page), page_address(in->bi_io_vec[0].bv_page), 4096);
    logged = rd.logged;
    first = rd.log[0];
    tmrd::free_bio(out);
    tmrd::free_bio(in);
  });
  EXPECT_EQ(w.calls, 1);
  EXPECT_EQ(w.error, 0);
  EXPECT_EQ(r.calls, 1);
  EXPECT_TRUE(same);
  EXPECT_EQ(logged, 2);
  EXPECT_EQ(first.dir, WRITE);
  EXPECT_EQ(first.sector, 8u);
  // One page is 4096 / 512 = 8 sectors.
  EXPECT_EQ(first.nr_sectors, 8u);
  EXPECT_EQ(first.bios, 1);
}

// One read of bytes starting at sector. A max_sectors of 0 leaves the queue's default in place,
// and dead marks the queue dead just before the bio is submitted.
struct Range {
  const char* label;
  u32 sector;
  u32 bytes;
  u16 max_sectors;
  bool dead;
  int error;  // 0: served
  const char* message;
};
void PrintTo(const Range& c, std::ostream* os) { *os << c.label; }
class Ranges : public BlockLayer, public ::testing::WithParamInterface<Range> {};

TEST_P(Ranges, AreTestedBeforeTheQueue) {
  const Range& c = GetParam();
  tmrd::Ended e = {};
  int logged = -1;
  with_disk({c.max_sectors}, [&](block_device* bdev) {
    qv_printk_clear();
    // The page count is rounded up: 4096 bytes take (4096 + 4095) / 4096 = 1 page and 8192 take 2.
    bio* b = tmrd::make_bio(bdev, c.sector, (int)((c.bytes + 4095) / 4096), c.bytes > 4096 ? 4096 : c.bytes);
    // The last vector gets what the full pages before it leave over; for 8192 bytes in two pages
    // that is 8192 - 4096 * 1 = 4096. bi_size must agree with the sum of the vectors, so it is set
    // to the same total.
    if (c.bytes > 4096) b->bi_io_vec[b->bi_vcnt - 1].bv_len = c.bytes - 4096 * (b->bi_vcnt - 1u);
    b->bi_size = c.bytes;
    tmrd::watch(b, &e);
    if (c.dead) rd.q->queue_flags |= 1u << QUEUE_FLAG_DEAD;
    submit_bio(READ, b);
    // Cleared whether or not the row set it, so that teardown meets a live queue.
    rd.q->queue_flags &= ~(1u << QUEUE_FLAG_DEAD);
    logged = rd.logged;
    tmrd::free_bio(b);
  });
  EXPECT_EQ(e.calls, 1);
  EXPECT_EQ(e.error, c.error);
  // A refused bio must not reach the driver at all, so the log stays empty; a served one makes
  // exactly one entry.
  EXPECT_EQ(logged, c.error ? 0 : 1);
  if (*c.message) EXPECT_TRUE(printed(c.message)) << printk_text();
}

// The disk has 128 sectors. Eight sectors from 120 end exactly at 128 and are served, while eight
// from 121 would need 129. In the third row 8192 bytes are 16 sectors against a limit of 8.
INSTANTIATE_TEST_SUITE_P(
    Bios, Ranges,
    ::testing::Values(Range{"EndingAtTheEndIsServed", 120, 4096, 0, false, 0, ""},
                      Range{"OneSectorMoreIsRefused", 121, 4096, 0, false, -EIO,
                            "<6>attempt to access beyond end of device\n<6>tmrd: rw=16, want=129, limit=128\n"},
                      Range{"AboveMaxSectorsIsTooBig", 0, 8192, 8, false, -EIO, "bio too big device tmrd (16 > 8)\n"},
                      Range{"ADeadQueueRefuses", 0, 4096, 0, true, -EIO, ""}),
    [](const ::testing::TestParamInfo<Range>& i) { return std::string(i.param.label); });

TEST_F(BlockLayer, AdjacentBiosMakeOneRequestInEitherOrder) {
  tmrd::Entry back = {}, front = {};
  int logged_back = 0, logged_front = 0;
  with_disk({}, [&](block_device* bdev) {
    for (int order = 0; order < 2; order++) {
      rd.logged = 0;
      // The first round submits 8 and then 16, so the second bio is added at the back. The second
      // round submits 16 and then 8, so it goes in front and the request's start has to move down
      // to 8.
      bio* a = tmrd::make_bio(bdev, order ? 16 : 8, 1);
      bio* b = tmrd::make_bio(bdev, order ? 8 : 16, 1);
      submit_bio(WRITE, a);  // plugs the empty queue
      submit_bio(WRITE, b);
      generic_unplug_device(rd.q);
      (order ? front : back) = rd.log[0];
      (order ? logged_front : logged_back) = rd.logged;
      tmrd::free_bio(a);
      tmrd::free_bio(b);
    }
  });
  EXPECT_EQ(logged_back, 1);
  EXPECT_EQ(back.bios, 2);
  EXPECT_EQ(back.sector, 8u);
  EXPECT_EQ(back.nr_sectors, 16u);
  EXPECT_EQ(logged_front, 1);
  EXPECT_EQ(front.bios, 2);
  EXPECT_EQ(front.sector, 8u);
}

TEST_F(BlockLayer, NothingMergesWithAStartedRequest) {
  int logged = 0, held = 0;
  with_disk({}, [&](block_device* bdev) {
    // In this mode the driver keeps what it is handed, so the first request is started but
    // unfinished when the neighbouring bio arrives.
    rd.mode = tmrd::Mode::Hold;
    bio* a = tmrd::make_bio(bdev, 8, 1);
    a->bi_rw |= 1u << BIO_RW_SYNC;
    submit_bio(WRITE, a);  // handed to the driver, which holds it
    bio* b = tmrd::make_bio(bdev, 16, 1);
    // Without the sync bit this bio would wait on the plugged queue and the driver would not yet
    // have seen it when the counts are read.
    b->bi_rw |= 1u << BIO_RW_SYNC;
    submit_bio(WRITE, b);
    logged = rd.logged;
    held = rd.nheld;
    // The held requests still point to both bios, so they have to be completed before the bios are
    // freed.
    tmrd::complete_held();
    tmrd::free_bio(a);
    tmrd::free_bio(b);
  });
  EXPECT_EQ(logged, 2);
  EXPECT_EQ(held, 2);
}

TEST_F(BlockLayer, ARequeuedRequestIsHandedOutNext) {
  u32 sectors[4] = {};
  int n = 0;
  with_disk({}, [&](block_device* bdev) {
    bio* a = tmrd::make_bio(bdev, 8, 1);
    bio* b = tmrd::make_bio(bdev, 64, 1);
    submit_bio(READ, a);  // plugs
    submit_bio(READ, b);
    // Switched on after both bios are queued, so the unplug hands out sector 8, which is logged
    // and put back. It must then come out again ahead of 64, and the log reads 8, 8, 64.
    rd.mode = tmrd::Mode::RequeueOnce;
    generic_unplug_device(rd.q);
    blk_run_queue(rd.q);
    for (n = 0; n < rd.logged && n < 4; n++) sectors[n] = rd.log[n].sector;
    tmrd::free_bio(a);
    tmrd::free_bio(b);
  });
  EXPECT_EQ(std::vector<u32>(sectors, sectors + n), (std::vector<u32>{8, 8, 64}));
}

// A driver restarting its queue from inside request_fn (entered through blk_start_queue) does
// not recurse: the restart runs on kblockd.
TEST_F(BlockLayer, ARestartInsideTheRequestFunctionRunsOnKblockd) {
  static char threads[4][16];
  int n = 0;
  tmrd::Ended e = {};
  with_disk({}, [&](block_device* bdev) {
    // The driver stops its queue on the first request, which leaves something for blk_start_queue
    // to run again.
    rd.mode = tmrd::Mode::Stop;
    bio* a = tmrd::make_bio(bdev, 8, 1);
    tmrd::watch(a, &e);
    submit_bio(WRITE, a);
    rd.mode = tmrd::Mode::RestartInside;
    // blk_start_queue is called with the queue's lock held and interrupts off, as Linux asks of
    // its callers.
    spin_lock_irq(&rd.lock);
    blk_start_queue(rd.q);
    spin_unlock_irq(&rd.lock);
    // Waits for the work that the inner restart queued. Without it the third entry might not be in
    // the log yet when it is copied.
    kblockd_flush();
    for (n = 0; n < rd.logged && n < 4; n++) tavro::memcpy(threads[n], rd.log[n].thread, 16);
    tmrd::free_bio(a);
  });
  std::vector<std::string> seen;
  // The name is a field of 16 bytes that a long name may fill without a terminating zero, so its
  // length is bounded.
  for (int i = 0; i < n; i++) seen.push_back(std::string(threads[i], ::strnlen(threads[i], 16)));
  // The first entry is the submission that stopped the queue, the second the restart made by this
  // task, and the third the restart asked for from inside request_fn. Had that one recursed, it
  // would show "vfs" too.
  EXPECT_EQ(seen, (std::vector<std::string>{"vfs", "vfs", "kblockd/0"}));
  EXPECT_EQ(e.calls, 1);
}

// The restart is queued on kblockd, which the cleanup flushes: a queue torn down right after
// runs it first, never on freed memory.
TEST_F(BlockLayer, ATeardownRightAfterARestartLeavesNoWork) {
  tmrd::Ended e = {};
  bool queued = false;
  int logged = 0;
  run([&] {
    if (tmrd::setup(128)) return;
    block_device* bdev = bdget(MKDEV((u32)rd.major, 0));
    if (blkdev_get(bdev, FILE_MODE_READ | FILE_MODE_WRITE, 0)) return;
    rd.mode = tmrd::Mode::Stop;
    bio* a = tmrd::make_bio(bdev, 8, 1);
    tmrd::watch(a, &e);
    submit_bio(WRITE, a);
    blkdev_put(bdev);
    rd.mode = tmrd::Mode::RestartInside;
    spin_lock_irq(&rd.lock);
    blk_start_queue(rd.q);
    // Bit 0 is set while the work waits for its thread. It is read before the lock is given up, so
    // that the test knows there really was work left for teardown to flush.
    queued = test_bit(0, &rd.q->unplug_work.pending) != 0;
    spin_unlock_irq(&rd.lock);
    tmrd::teardown();
    logged = rd.logged;
    tmrd::free_bio(a);
  });
  EXPECT_TRUE(queued);
  // The stopped run, the restart and the run on kblockd. The last is counted although nothing but
  // teardown waited for it, so the flush must have come before the queue was freed.
  EXPECT_EQ(logged, 3);
  EXPECT_EQ(e.calls, 1);
  // The RAM disk's module is left with no references, which shows that the opens and the queue
  // gave back what they took.
  EXPECT_EQ(module_refcount(&tmrd::owner), 0u);
}

// ---- bios ----

struct Alloc {
  // The number of vectors asked for. The other members say whether a bio comes back, how many
  // vectors it then has room for, and the index of the pool they came from.
  int nr;
  bool made;
  u32 max_vecs;
  int pool;
};
class Allocs : public BlockLayer, public ::testing::WithParamInterface<Alloc> {};

TEST_P(Allocs, TakeTheSmallestVectorThatFits) {
  const Alloc& c = GetParam();
  struct {
    bool made, no_vector;
    u32 max_vecs, pool;
    int curr_before, curr_after;
  } r = {};
  run([&] {
    // The number of free elements in the pool's reserve is taken before and after. It must match
    // for a refused allocation as well, where a bio taken first has to go back.
    r.curr_before = bio_pool->curr_nr;
    bio* b = bio_alloc(GFP_KERNEL, c.nr);
    r.made = b != nullptr;
    if (b) {
      r.max_vecs = b->bi_max_vecs;
      r.pool = BIO_POOL_IDX(b);
      r.no_vector = b->bi_io_vec == nullptr;
      bio_put(b);
    }
    r.curr_after = bio_pool->curr_nr;
  });
  EXPECT_EQ(r.made, c.made);
  EXPECT_EQ(r.curr_after, r.curr_before);
  if (!c.made) return;
  EXPECT_EQ(r.max_vecs, c.max_vecs);
  if (c.nr == 0) {
    EXPECT_TRUE(r.no_vector);
  } else {
    // The pool index means something only when there is a vector, so the row asking for none is
    // checked for a null vector instead.
    EXPECT_EQ((int)r.pool, c.pool);
  }
}

// The pools hold 1, 4, 16, 64, 128 and 256 vectors. A request is rounded up to the next of these:
// 3 gives 4 from pool 1, and 129 passes over 128 to give 256 from pool 5. 257 fits none, so no bio
// is made.
INSTANTIATE_TEST_SUITE_P(Vectors, Allocs,
                         ::testing::Values(Alloc{0, true, 0, 0}, Alloc{1, true, 1, 0}, Alloc{3, true, 4, 1},
                                           Alloc{16, true, 16, 2}, Alloc{129, true, 256, 5},
                                           Alloc{256, true, 256, 5}, Alloc{257, false, 0, 0}),
                         [](const ::testing::TestParamInfo<Alloc>& i) { return "Nr" + std::to_string(i.param.nr); });

TEST_F(BlockLayer, TheStartUpMadeEveryPoolAndSlab) {
  bool all = true;
  for (const char* name : {"bio", "biovec-1", "biovec-4", "biovec-16", "biovec-64", "biovec-128",
                           "biovec-BIO_MAX_PAGES", "blkdev_requests"})
    if (!cache_named(name)) {
      all = false;
      // Reports a missing name and goes on, so one run lists them all.
      ADD_FAILURE() << name;
    }
  EXPECT_TRUE(all);
}

TEST_F(BlockLayer, CompletingMoreThanIsLeftCompletesWhatIsLeft) {
  u32 left = 1;
  tmrd::Ended e = {};
  run([&] {
    bio* b = bio_alloc(GFP_KERNEL, 1);
    b->bi_size = 1024;
    b->bi_end_io = tmrd::count_end;
    b->bi_private = &e;
    // 4096 bytes are reported done on a bio of 1024. The count is cut to what is left, so bi_size
    // comes to 0 and not below it, where an unsigned field would wrap, and the end function runs
    // once.
    bio_endio(b, 4096, 0);
    left = b->bi_size;
    bio_put(b);
  });
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(e.calls, 1);
  EXPECT_TRUE(printed("bio_endio: want 4096 bytes done, only 1024 left\n"));
}

TEST_F(BlockLayer, ASplitEndsItsParentAfterTheThirdRelease) {
  struct {
    u32 size1, size2, sector2, offset2;
    int ended_before, ended_after;
  } r = {};
  static tmrd::Ended e;
  e = {};
  run([&] {
    // There is no device behind this bio: it is split and ended by hand and not submitted.
    bio* b = tmrd::make_bio(nullptr, 100, 1);
    b->bi_end_io = tmrd::count_end;
    b->bi_private = &e;
    // Splits after two sectors. The first half gets 2 * 512 = 1024 bytes, the second the other
    // 4096 - 1024 = 3072, starting at sector 100 + 2 = 102 and at offset 1024 in the same page.
    bio_pair* bp = bio_split(b, bio_split_pool, 2);
    r.size1 = bp->bio1.bi_size;
    r.size2 = bp->bio2.bi_size;
    r.sector2 = bp->bio2.bi_sector;
    r.offset2 = bp->bio2.bi_io_vec[0].bv_offset;
    bio_endio(&bp->bio1, bp->bio1.bi_size, 0);
    bio_endio(&bp->bio2, bp->bio2.bi_size, 0);
    r.ended_before = e.calls;
    // The pair is held by its two halves and by the caller. Both halves have ended by now, which
    // gives up two of the holds, so the parent must still be waiting and ends with this third
    // release.
    bio_pair_release(bp);
    r.ended_after = e.calls;
    // The pair points into the parent, so the parent can be freed only after the last release.
    tmrd::free_bio(b);
  });
  EXPECT_EQ(r.size1, 1024u);
  EXPECT_EQ(r.size2, 3072u);
  EXPECT_EQ(r.sector2, 102u);
  EXPECT_EQ(r.offset2, 1024u);
  EXPECT_EQ(r.ended_before, 0);
  EXPECT_EQ(r.ended_after, 1);
  EXPECT_EQ(e.error, 0);
}

TEST_F(BlockLayer, AUserMappingPinsNothingAndLeavesThePoolsAsTheyWere) {
  struct {
    bool null;
    int bios_before, bios_after, vecs_before, vecs_after, nr_vecs_qvda;
  } r = {};
  run([&] {
    r.bios_before = bio_pool->curr_nr;
    // 8192 bytes from a page boundary cover two pages, and the smallest vector with room for two
    // is the one of four, kept in pool 1. That is therefore the pool in which a leak would show.
    r.vecs_before = bvec_array[1].pool->curr_nr;
    r.null = bio_map_user(nullptr, nullptr, 0x10000, 8192, 0) == nullptr;
    r.bios_after = bio_pool->curr_nr;
    r.vecs_after = bvec_array[1].pool->curr_nr;
    block_device* whole = bdget(MKDEV(254, 1));
    if (!blkdev_get(whole, FILE_MODE_READ, 0)) {
      r.nr_vecs_qvda = bio_get_nr_vecs(whole);
      blkdev_put(whole);
    }
  });
  EXPECT_TRUE(r.null);
  EXPECT_EQ(r.bios_after, r.bios_before);
  EXPECT_EQ(r.vecs_after, r.vecs_before);
  EXPECT_EQ(r.nr_vecs_qvda, 32);
}

// ---- tags ----

TEST_F(BlockLayer, TagMapsHandOutTagsBelowTheirDepth) {
  struct {
    int depth300, all_out_answer, second_end_busy;
    bool never40;
    int after60, max_after60, busy_after100, after100;
    bool held3, held39;
  } r = {};
  run([&] {
    if (tmrd::setup(128)) return;
    request_queue* q = rd.q;
    // 300 is cut to 256, which is twice the queue's 128 requests, and a message says so.
    blk_queue_init_tags(q, 300, nullptr);
    r.depth300 = q->queue_tags->max_depth;
    // The first map has to go before another can be made for the same queue with the depth of 40.
    blk_queue_free_tags(q);

    blk_queue_init_tags(q, 40, nullptr);
    // Static storage keeps 160 requests off the kernel stack. They are built by hand and do not
    // come from the queue's own pool, so the tag functions are the only code that handles them.
    static request rqs[160];
    tavro::memset(rqs, 0, sizeof rqs);
    unsigned long flags;
    // The tag functions expect the queue's lock to be held, so it stays held over the whole
    // exercise.
    spin_lock_irqsave(q->queue_lock, flags);
    auto start = [&](request* rq) {
      // blk_queue_start_tag takes the request from the queue it waits on, so it has to be linked
      // there first. On a refusal it is still linked, and it is unlinked below so that a later
      // attempt does not add it twice.
      INIT_LIST_HEAD(&rq->queuelist);
      list_add_tail(&rq->queuelist, &q->queue_head);
      rq->q = q;
      rq->tag = -1;
      int answer = blk_queue_start_tag(q, rq);
      if (answer) list_del_init(&rq->queuelist);
      return answer;
    };
    // Hands out tags from rqs[from] on until refused: how many, and the highest tag.
    auto hand_out = [&](int from, int* max) {
      int n = 0;
      for (int i = from; i < 160 && !start(&rqs[i]); i++, n++)
        if (rqs[i].tag > *max) *max = rqs[i].tag;
      return n;
    };
    auto end_all = [&](int from, int n) {
      for (int i = from; i < from + n; i++) blk_queue_end_tag(q, &rqs[i]);
    };
    r.never40 = true;
    int max = -1;
    // Forty tags counted from zero end at 39. A highest tag of 40 would mean the map gave out a
    // number past its depth.
    if (hand_out(0, &max) != 40 || max != 39) r.never40 = false;
    // The forty-first request finds no free tag and is refused with 1.
    r.all_out_answer = start(&rqs[40]);
    for (int i = 0; i < 40; i++)
      if (i != 3 && i != 39) blk_queue_end_tag(q, &rqs[i]);
    rqs[0].tag = 0;  // a driver ending its tag a second time
    blk_queue_end_tag(q, &rqs[0]);
    // Tags 3 and 39 are still out, so 2 is right. A second end that was counted would leave 1.
    r.second_end_busy = q->queue_tags->busy;
    // Within the map's words, then past them, with tags 3 and 39 out.
    blk_queue_resize_tags(q, 60);
    max = -1;
    // Starts at 41 because requests 3 and 39 still own their tags. A depth of 60 with two tags out
    // leaves 58 to give, the highest being 59.
    r.after60 = hand_out(41, &max);
    r.max_after60 = max;
    end_all(41, r.after60);
    // A depth of 100 needs larger tables. What the old ones held must be carried over: the busy
    // count of 2, and the entries that lead from tags 3 and 39 to their requests.
    blk_queue_resize_tags(q, 100);
    r.busy_after100 = q->queue_tags->busy;
    r.held3 = blk_queue_find_tag(q, 3) == &rqs[3];
    r.held39 = blk_queue_find_tag(q, 39) == &rqs[39];
    max = -1;
    // 100 less the two tags still out is 98. The 119 requests from 41 on are more than enough, so
    // it is the map that ends the run and not the array.
    r.after100 = hand_out(41, &max);
    end_all(41, r.after100);
    blk_queue_end_tag(q, &rqs[3]);
    blk_queue_end_tag(q, &rqs[39]);
    spin_unlock_irqrestore(q->queue_lock, flags);
    tmrd::teardown();
  });
  EXPECT_EQ(r.depth300, 256);
  EXPECT_TRUE(printed("<3>init_tag_map: adjusted depth to 256\n"));
  EXPECT_TRUE(r.never40);
  EXPECT_EQ(r.all_out_answer, 1);
  EXPECT_TRUE(printed("attempt to clear non-busy tag (0)\n"));
  EXPECT_EQ(r.second_end_busy, 2);
  EXPECT_EQ(r.after60, 58);
  EXPECT_EQ(r.max_after60, 59);
  EXPECT_EQ(r.busy_after100, 2);
  EXPECT_TRUE(r.held3);
  EXPECT_TRUE(r.held39);
  EXPECT_EQ(r.after100, 98);
}

// ---- ioctls ----

struct Ioctl {
  const char* label;
  unsigned int cmd;
  long arg;       // the value passed, or what a kernel buffer holds first
  bool buffer;    // arg is a kernel buffer
  bool qvda;
  long answer;
  long out;       // what the buffer holds after, when answer is 0
};
void PrintTo(const Ioctl& c, std::ostream* os) { *os << c.label; }
class Ioctls : public BlockLayer, public ::testing::WithParamInterface<Ioctl> {};

TEST_P(Ioctls, AnswerAsTheTableSays) {
  const Ioctl& c = GetParam();
  // A value that no row expects. If the disk fails to open, the body does not run and the
  // comparison fails on it.
  long answer = 0x7E7E;
  u64 out = 0;
  auto body = [&](block_device* bdev) {
    u64* buf = static_cast<u64*>(kmalloc(sizeof(u64), GFP_KERNEL));
    *buf = (u64)c.arg;
    answer = ioctl_by_bdev(bdev, c.cmd, c.buffer ? reinterpret_cast<unsigned long>(buf) : (unsigned long)c.arg);
    // The whole eight bytes are compared, although some codes write just two or four. The buffer
    // was filled with arg first, so the bytes that a short answer leaves alone are zero in those
    // rows.
    out = *buf;
    kfree(buf);
  };
  if (c.qvda) {
    run([&] {
      block_device* whole = bdget(MKDEV(254, 1));
      if (blkdev_get(whole, FILE_MODE_READ, 0)) return;
      body(whole);
      blkdev_put(whole);
    });
  } else {
    // The second limit is the sector size. It is set to 1024 so that the row asking for it cannot
    // pass with the default of 512.
    with_disk({0, 1024}, body);
  }
  EXPECT_EQ(answer, c.answer);
  if (c.answer == 0 && c.buffer) EXPECT_EQ(out, (u64)c.out);
}

// The RAM disk's size is 128 sectors of 512 bytes, 65536. Read-ahead is told in sectors, so the
// default of 32 pages reads as 32 * 4096 / 512 = 256. A block size of 3000 is refused because it
// is no power of two, while 1024 matches the disk's sector size.
INSTANTIATE_TEST_SUITE_P(
    Block, Ioctls,
    ::testing::Values(Ioctl{"GetSize64Qvda", 0x80041272, 0, true, true, 0, 33554432},
                      Ioctl{"GetSize64RamDisk", 0x80041272, 0, true, false, 0, 65536},
                      Ioctl{"SectorSizeQvda", 0x1268, 0, true, true, 0, 512},
                      Ioctl{"SectorSizeRamDisk", 0x1268, 0, true, false, 0, 1024},
                      Ioctl{"MaxSectorsRamDisk", 0x1267, 0, true, false, 0, 255},
                      Ioctl{"MaxSectorsQvda", 0x1267, 0, true, true, -ENOTTY, 0},
                      Ioctl{"ReadAheadSetRamDisk", 0x1262, 256, false, false, 0, 0},
                      Ioctl{"ReadAheadGetRamDisk", 0x1263, 0, true, false, 0, 256},
                      Ioctl{"ReadAheadSetQvda", 0x1262, 256, false, true, -ENOTTY, 0},
                      Ioctl{"BlockSizeSetOdd", 0x40041271, 3000, true, false, -EINVAL, 0},
                      Ioctl{"BlockSizeSet1024", 0x40041271, 1024, true, false, 0, 1024},
                      Ioctl{"RereadAWholeDiskWithNoPartitions", 0x125F, 0, false, false, 0, 0},
                      Ioctl{"UnknownCodeIsTheDriversInvalid", 0x1234, 0, false, false, -EINVAL, 0},
                      Ioctl{"ScsiVersion", 0x2282, 0, true, false, 0, 30527},
                      Ioctl{"ScsiOnQvdaIsNotTheBlockLayers", 0x2282, 0, true, true, -EINVAL, 0}),
    [](const ::testing::TestParamInfo<Ioctl>& i) { return std::string(i.param.label); });

struct Pg {
  const char* label;
  // In these rows op 1 adds the partition pno and op 2 deletes it; 3 stands for an operation the
  // call does not know.
  int op, pno;
  s64 start, length;  // sectors
  long answer;
};
void PrintTo(const Pg& c, std::ostream* os) { *os << c.label; }
class Blkpg : public BlockLayer, public ::testing::WithParamInterface<Pg> {};

// The outer block that the ioctl reads; data leads to the PgPart below. Both are packed, because
// the driver reads the members at fixed offsets.
struct PgArg {
  s32 op, flags, datalen;
  void* data;
} __attribute__((packed));
struct PgPart {
  s64 start, length;
  s32 pno;
  char devname[64], volname[64];
} __attribute__((packed));

// Partition 1 covers sectors 0 to 31 before each row.
TEST_P(Blkpg, EditsPartitionsWithinTheDisk) {
  const Pg& c = GetParam();
  long first = 1, answer = 0x7E7E;
  with_disk({}, [&](block_device* bdev) {
    auto* part = static_cast<PgPart*>(kmalloc(sizeof(PgPart), GFP_KERNEL));
    auto* arg = static_cast<PgArg*>(kmalloc(sizeof(PgArg), GFP_KERNEL));
    auto call = [&](int op, int pno, s64 start, s64 length) {
      tavro::memset(part, 0, sizeof *part);
      // The call takes bytes where the rows count sectors: 32 sectors become 16384.
      part->start = start * 512;
      part->length = length * 512;
      part->pno = pno;
      *arg = {op, 0, (s32)sizeof *part, part};
      return (long)ioctl_by_bdev(bdev, 0x1269, reinterpret_cast<unsigned long>(arg));
    };
    // Puts the neighbour in place that the rows touch, overlap or delete. Its answer is checked
    // apart, so a failure here is not mistaken for the row's own.
    first = call(1, 1, 0, 32);
    answer = call(c.op, c.pno, c.start, c.length);
    kfree(part);
    kfree(arg);
  });
  EXPECT_EQ(first, 0);
  EXPECT_EQ(answer, c.answer);
}

// With sectors 0 to 31 taken, a start of 32 touches and 31 overlaps by one. On a disk of 128
// sectors, 112 + 16 just fits and 120 + 16 = 136 does not.
INSTANTIATE_TEST_SUITE_P(
    Partitions, Blkpg,
    ::testing::Values(Pg{"TouchingTheNeighboursEnd", 1, 2, 32, 16, 0}, Pg{"OneSectorOfOverlap", 1, 2, 31, 16, -EBUSY},
                      Pg{"NumberZero", 1, 0, 64, 8, -EINVAL}, Pg{"NumberOfTheMinorCount", 1, 16, 64, 8, -EINVAL},
                      Pg{"PastTheCapacity", 1, 2, 120, 16, -EINVAL}, Pg{"UpToTheCapacity", 1, 2, 112, 16, 0},
                      Pg{"DeleteAMissingOne", 2, 3, 0, 0, -ENXIO}, Pg{"DeleteAClosedOne", 2, 1, 0, 0, 0},
                      Pg{"AnotherOp", 3, 2, 64, 8, -EINVAL}),
    [](const ::testing::TestParamInfo<Pg>& i) { return std::string(i.param.label); });

}  // namespace

namespace {

// The queue calls answer_prep without any data of the test's own, so its answer and its count of
// calls pass through these two variables. A row sets both before its disk is made.
int prep_answer;
int prep_calls;
int answer_prep(request_queue*, request*) {
  prep_calls++;
  return prep_answer;
}

struct Prep {
  const char* label;
  int answer;
  int logged;
  int error;
  const char* message;
};
void PrintTo(const Prep& c, std::ostream* os) { *os << c.label; }
class Preps : public BlockLayer, public ::testing::WithParamInterface<Prep> {};

TEST_P(Preps, DecideWhatTheDriverIsHanded) {
  const Prep& c = GetParam();
  prep_answer = c.answer;
  prep_calls = 0;
  tmrd::Ended e = {};
  int logged = -1;
  with_disk({0, 0, 0, 0, answer_prep}, [&](block_device* bdev) {
    bio* b = tmrd::make_bio(bdev, 8, 1);
    tmrd::watch(b, &e);
    submit_bio(READ, b);
    // Read before the deferred request gets its second chance, so the row for it expects 0 here
    // although the request is served later.
    logged = rd.logged;
    if (c.answer == BLKPREP_DEFER) {
      prep_answer = BLKPREP_OK;
      // A deferred request stays at the head of the queue and nothing else would run it soon. With
      // the answer changed, this run serves it, which brings the bio's one end call.
      blk_run_queue(rd.q);
    }
    tmrd::free_bio(b);
  });
  EXPECT_GE(prep_calls, 1);
  EXPECT_EQ(logged, c.logged);
  EXPECT_EQ(e.calls, 1);
  EXPECT_EQ(e.error, c.error);
  if (*c.message) EXPECT_TRUE(printed(c.message)) << printk_text();
  EXPECT_FALSE(printed("end_request: I/O error")) << "a killed request is quiet";
}

// 7 is none of the known answers: it is reported and then treated as ready, so the driver gets the
// request. A killed request ends with -EIO and does not reach the driver.
INSTANTIATE_TEST_SUITE_P(Requests, Preps,
                         ::testing::Values(Prep{"ReadyIsServed", BLKPREP_OK, 1, 0, ""},
                                           Prep{"DeferWaitsForTheNextRun", BLKPREP_DEFER, 0, 0, ""},
                                           Prep{"KillEndsInError", BLKPREP_KILL, 0, -EIO, ""},
                                           Prep{"AnythingElseIsReportedAndServed", 7, 1, 0,
                                                "elv_next_request: bad return=7\n"}),
                         [](const ::testing::TestParamInfo<Prep>& i) { return std::string(i.param.label); });

// Partition 1 at sector 16: reads (bi_rw 0) and writes (1) count on it, a write with read-ahead
// (3) counts neither; every one reaches the driver moved by the partition's start.
TEST_F(BlockLayer, APartitionCountsItsBiosAndMovesThem) {
  static vfs::Text stat;
  struct {
    u32 reads, read_sectors, writes, write_sectors;
    u32 sectors[4];
    int n;
  } r = {};
  with_disk({}, [&](block_device* bdev) {
    add_partition(rd.disk, 1, 16, 64);
    block_device* part = bdget(MKDEV((u32)rd.major, 1));
    if (blkdev_get(part, FILE_MODE_READ | FILE_MODE_WRITE, 0)) return;
    for (u32 rw : {0u, 1u, 3u}) {
      bio* b = tmrd::make_bio(part, 8, 1);
      // The flags are written by hand and the bio goes to generic_make_request directly, so the
      // accounting sees exactly 0, 1 and 3 with nothing added by submit_bio.
      b->bi_rw = rw;
      generic_make_request(b);
      // Run after each bio so that its request is in the log, and finished, before the bio is
      // freed.
      generic_unplug_device(rd.q);
      tmrd::free_bio(b);
    }
    hd_struct* hd = rd.disk->part[0];
    r.reads = hd->reads;
    r.read_sectors = hd->read_sectors;
    r.writes = hd->writes;
    r.write_sectors = hd->write_sectors;
    // Sector 8 of the partition is sector 16 + 8 = 24 of the disk. The third bio has an entry as
    // well: what is left out of the counts is still carried out.
    for (r.n = 0; r.n < rd.logged && r.n < 4; r.n++) r.sectors[r.n] = rd.log[r.n].sector;
    read_attr("block/tmrd/tmrd1/stat", &stat);
    blkdev_put(part);
  });
  EXPECT_EQ(r.reads, 1u);
  EXPECT_EQ(r.read_sectors, 8u);
  EXPECT_EQ(r.writes, 1u);
  EXPECT_EQ(r.write_sectors, 8u);
  ASSERT_GE(stat.n, 0);
  EXPECT_EQ(numbers_of(vfs::text_of(stat)), (std::vector<long>{1, 8, 1, 8})) << vfs::text_of(stat);
  EXPECT_EQ(std::vector<u32>(r.sectors, r.sectors + r.n), (std::vector<u32>{24, 24, 24}));
}

// One request on a plugged queue waits for the unplug timer, which hands it to kblockd.
TEST_F(BlockLayer, APluggedRequestReachesTheDriverOnKblockd) {
  static char thread[16];
  bool plugged = false;
  tmrd::Ended e = {};
  with_disk({}, [&](block_device* bdev) {
    bio* b = tmrd::make_bio(bdev, 8, 1);
    // The false leaves the bio to wait on the plugged queue, which the next check confirms.
    tmrd::watch(b, &e, false);
    submit_bio(READ, b);
    plugged = blk_queue_plugged(rd.q) && rd.logged == 0;
    // 3100 ticks are ten seconds at 310 ticks a second, a bound and not an expected time. The
    // state has to be set again in each round, since schedule_timeout returns with the task
    // running.
    for (int i = 0; i < 3100 && !e.calls; i++) {
      set_current_state(TASK_UNINTERRUPTIBLE);
      schedule_timeout(1);
    }
    if (rd.logged) tavro::memcpy(thread, rd.log[0].thread, 16);
    tmrd::free_bio(b);
  });
  EXPECT_TRUE(plugged);
  EXPECT_EQ(e.calls, 1);
  EXPECT_STREQ(thread, "kblockd/0");
}

TEST_F(BlockLayer, TheFourthRequestUnplugsAtOnceAndAStoppedQueueNeverRuns) {
  int logged[4] = {-1, -1, -1, -1};
  int stopped_logged = -1;
  with_disk({}, [&](block_device* bdev) {
    bio* b[5];
    for (int i = 0; i < 4; i++) {
      // The bios start at 8, 24, 40 and 56 and are 8 sectors long, so a gap of 8 lies between
      // neighbours and each makes its own request.
      b[i] = tmrd::make_bio(bdev, 8 + 16 * (u32)i, 1);  // apart: no merges
      submit_bio(READ, b[i]);
      logged[i] = rd.logged;
    }
    spin_lock_irq(&rd.lock);
    blk_stop_queue(rd.q);
    spin_unlock_irq(&rd.lock);
    b[4] = tmrd::make_bio(bdev, 100, 1);
    b[4]->bi_rw |= 1u << BIO_RW_SYNC;
    submit_bio(READ, b[4]);
    // The sync bit above and this call both ask for the queue to run. On a stopped queue neither
    // may reach the driver, so the count stays at 4.
    generic_unplug_device(rd.q);
    stopped_logged = rd.logged;
    spin_lock_irq(&rd.lock);
    // The fifth request is still queued and points to its bio, so the queue is started again
    // before the bios are freed.
    blk_start_queue(rd.q);
    spin_unlock_irq(&rd.lock);
    for (bio* x : b) tmrd::free_bio(x);
  });
  // The log stays empty until the fourth request reaches the threshold of 4, and then the four go
  // out together.
  EXPECT_EQ(std::vector<int>(logged, logged + 4), (std::vector<int>{0, 0, 0, 4}));
  EXPECT_EQ(stopped_logged, 4);
}

// With 128 requests a direction is congested from the 113th and clear again below 111; a full
// direction refuses a task that is not batching, and a read-ahead bio then ends at once.
TEST_F(BlockLayer, AllocationMarksCongestionAndFullness) {
  // Three tasks share these requests: the first takes them, the second finds the direction full
  // and the third gives them back.
  static request* rqs[128];
  struct {
    bool at112, at113, at111, at110, full, stranger_null;
    int readahead_error;
  } r = {};
  run([&] {
    if (tmrd::setup(128)) return;
    auto congested = [] { return (rd.q->backing_dev_info.state >> BDI_read_congested) & 1; };
    for (int i = 0; i < 128; i++) {
      rqs[i] = blk_get_request(rd.q, READ, GFP_ATOMIC);
      // The index counts from zero: 111 is the 112th request, the last without congestion, and 112
      // the 113th.
      if (i == 111) r.at112 = congested();
      if (i == 112) r.at113 = congested();
    }
    r.full = test_bit(QUEUE_FLAG_READFULL, &rd.q->queue_flags) && rqs[127] != nullptr;
  }, "batcher");
  static tmrd::Ended e;
  e = {};
  run([&] {
    // Asked from a task of its own: the one that took the last request counts as batching and
    // might still be given more.
    r.stranger_null = blk_get_request(rd.q, READ, GFP_ATOMIC) == nullptr;
    block_device* bdev = bdget(MKDEV((u32)rd.major, 0));
    if (blkdev_get(bdev, FILE_MODE_READ, 0)) return;
    bio* b = tmrd::make_bio(bdev, 8, 1);
    tmrd::watch(b, &e, false);
    b->bi_rw |= 1u << BIO_RW_AHEAD;
    submit_bio(READ, b);
    // Copied at once, since a read-ahead bio must not wait for a request: it has ended by the time
    // submit_bio returns.
    r.readahead_error = e.error;
    tmrd::free_bio(b);
    blkdev_put(bdev);
  }, "stranger");
  run([&] {
    for (int i = 127; i >= 110; i--) {
      blk_put_request(rqs[i]);
      // Once request i is given back, i of them are still out. With 111 out the mark stays, and
      // with 110 it goes. The gap to the 113 that sets it keeps the mark from flickering.
      if (i == 111) r.at111 = (rd.q->backing_dev_info.state >> BDI_read_congested) & 1;
      if (i == 110) r.at110 = (rd.q->backing_dev_info.state >> BDI_read_congested) & 1;
    }
    for (int i = 0; i < 110; i++) blk_put_request(rqs[i]);
    // 2 is neither READ nor WRITE, and the queue answers it with a kernel BUG message. It comes
    // after all requests are back, so nothing above is disturbed.
    blk_get_request(rd.q, 2, GFP_ATOMIC);
    tmrd::teardown();
  });
  EXPECT_FALSE(r.at112);
  EXPECT_TRUE(r.at113);
  EXPECT_TRUE(r.at111);
  EXPECT_FALSE(r.at110);
  EXPECT_TRUE(r.full);
  EXPECT_TRUE(r.stranger_null);
  EXPECT_EQ(e.calls, 1);
  EXPECT_EQ(r.readahead_error, -EWOULDBLOCK);
  EXPECT_TRUE(printed("kernel BUG at odbl_ll_rw_blk:")) << "rw 2";
}

TEST_F(BlockLayer, ATasksFirstRequestMakesItsIoContextAndItsExitFreesIt) {
  struct {
    bool before, after;
    int pid_match;
  } r = {};
  run([&] {
    if (tmrd::setup(128)) return;
    r.before = current->io_context != nullptr;
    request* rq = blk_get_request(rd.q, WRITE, GFP_ATOMIC);
    r.after = current->io_context != nullptr;
    r.pid_match = current->io_context && current->io_context->pid == current->pid;
    blk_put_request(rq);
  });
  // Another task does the teardown, after the one that got the io_context has returned.
  run([&] { tmrd::teardown(); });
  EXPECT_FALSE(r.before);
  EXPECT_TRUE(r.after);
  EXPECT_TRUE(r.pid_match);
  EXPECT_FALSE(printed("Badness in exit_io_context")) << printk_text();
}

// A chunk shorter than the first vector leaves the vector current, shortened; a failed request
// names its disk and sector.
TEST_F(BlockLayer, CompletionGoesPieceByPiece) {
  struct {
    int more;
    u32 idx, len, offset, size;
    int failed_error;
  } r = {};
  tmrd::Ended e = {};
  with_disk({}, [&](block_device* bdev) {
    rd.mode = tmrd::Mode::Hold;
    bio* b = tmrd::make_bio(bdev, 8, 1);
    tmrd::watch(b, &e);
    submit_bio(READ, b);
    if (rd.nheld != 1) return;
    request* rq = rd.held[0];
    spin_lock_irq(&rd.lock);
    // Ends 1024 of the bio's 4096 bytes with success. The answer 1 says that the request has more
    // to do; the vector now starts at offset 1024 with 3072 bytes left, and bi_idx has not moved
    // on.
    r.more = end_that_request_chunk(rq, 1, 1024);
    r.idx = b->bi_idx;
    r.len = b->bi_io_vec[0].bv_len;
    r.offset = b->bi_io_vec[0].bv_offset;
    r.size = b->bi_size;
    spin_unlock_irq(&rd.lock);
    rd.held[0] = rq;
    // The 0 ends the rest as failed. The request began at sector 8 and two sectors were done, so
    // the message names sector 10.
    tmrd::complete_held(0);
    r.failed_error = e.error;
    tmrd::free_bio(b);
  });
  EXPECT_EQ(r.more, 1);
  EXPECT_EQ(r.idx, 0u);
  EXPECT_EQ(r.len, 3072u);
  EXPECT_EQ(r.offset, 1024u);
  EXPECT_EQ(r.size, 3072u);
  EXPECT_EQ(e.calls, 1);
  EXPECT_EQ(r.failed_error, -EIO);
  EXPECT_TRUE(printed("end_request: I/O error, dev tmrd, sector 10\n")) << printk_text();
}

// After a known mix of reads, writes and merges the disk's statistics count them, nothing in flight.
TEST_F(BlockLayer, TheDisksStatisticsCountWhatWasDone) {
  static vfs::Text t;
  with_disk({}, [&](block_device* bdev) {
    bio* w1 = tmrd::make_bio(bdev, 0, 1);
    bio* w2 = tmrd::make_bio(bdev, 8, 1);
    submit_bio(WRITE, w1);
    submit_bio(WRITE, w2);  // merges into w1's request
    generic_unplug_device(rd.q);
    bio* r1 = tmrd::make_bio(bdev, 32, 1);
    // The sync bit sends the read through without an unplug, so it is finished when the statistics
    // are read.
    r1->bi_rw |= 1u << BIO_RW_SYNC;
    submit_bio(READ, r1);
    read_attr("block/tmrd/stat", &t);
    for (bio* b : {w1, w2, r1}) tmrd::free_bio(b);
  });
  // reads, read merges, read sectors, read ms, writes, write merges, write sectors, write ms,
  // in flight, ...
  ASSERT_GE(t.n, 0);
  std::string stat = vfs::text_of(t);
  std::vector<long> f = numbers_of(stat);
  ASSERT_EQ(f.size(), 11u) << stat;
  // One read of 8 sectors without a merge, then two writes that became one: one write, one write
  // merge and 16 sectors. The times at 3 and 7 are left unchecked because they depend on the host.
  EXPECT_EQ(f[0], 1);
  EXPECT_EQ(f[1], 0);
  EXPECT_EQ(f[2], 8);
  EXPECT_EQ(f[4], 1);
  EXPECT_EQ(f[5], 1);
  EXPECT_EQ(f[6], 16);
  EXPECT_EQ(f[8], 0);
}

// ---- segments ----

TEST_F(BlockLayer, SegmentsCountByTheHighTestAndTheBoundary) {
  struct {
    int phys3, hw3, phys_joined, hw_joined, phys_straddle;
  } r = {};
  static char dump[256];
  with_disk({}, [&](block_device* bdev) {
    request_queue* q = rd.q;
    // Order 1 gives 8192 bytes in a row, which the offsets past 4096 further down rely on.
    page* p = alloc_pages(GFP_KERNEL, 1);  // two adjacent pages
    bio* b = bio_alloc(GFP_KERNEL, 3);
    b->bi_bdev = bdev;
    // The three pieces follow each other without a gap and could be one segment. With bounce_pfn
    // at 0 every page counts as high, so they are not joined and the count is 3.
    for (int i = 0; i < 3; i++) b->bi_io_vec[i] = {p, 1024, 1024u * (u32)i};
    b->bi_vcnt = 3;
    blk_recount_segments(q, b);
    r.phys3 = b->bi_phys_segments;
    r.hw3 = b->bi_hw_segments;
    // With the limit above every page the adjacent pieces may join, and the two halves of the page
    // count as one segment.
    q->bounce_pfn = 0xFFFFFFFF;  // every page below it
    b->bi_io_vec[0] = {p, 2048, 0};
    b->bi_io_vec[1] = {p, 2048, 2048};
    b->bi_vcnt = 2;
    blk_recount_segments(q, b);
    r.phys_joined = b->bi_phys_segments;
    r.hw_joined = b->bi_hw_segments;
    // A mask of 4095 forbids a segment to cross a multiple of 4096. The pieces run from 3072 to
    // 5120 and on to 7168, so although they are adjacent they remain two.
    q->seg_boundary_mask = 4095;
    b->bi_io_vec[0] = {p, 2048, 3072};
    b->bi_io_vec[1] = {p, 2048, 5120};
    blk_recount_segments(q, b);
    r.phys_straddle = b->bi_phys_segments;
    b->bi_vcnt = 0;
    bio_put(b);
    __free_pages(p, 1);
    // Set back to the value the queue had when it was made, before the disk is torn down.
    q->bounce_pfn = 0;
    static request rq;
    tavro::memset(&rq, 0, sizeof rq);
    rq.flags = REQ_RW | REQ_CMD;
    qv_printk_clear();
    blk_dump_rq_flags(&rq, "test");
    strlcpy(dump, qv_printk_text(), sizeof dump);
  });
  EXPECT_EQ(r.phys3, 3);
  EXPECT_EQ(r.hw3, 3);
  EXPECT_EQ(r.phys_joined, 1);
  EXPECT_EQ(r.hw_joined, 1);
  EXPECT_EQ(r.phys_straddle, 2);
  // The zeroed request has no disk, so the dump shows a question mark for its name. The 42
  // characters cover the line of flags and the start of the next; the rest of the text is not
  // compared.
  EXPECT_EQ(std::string(dump).substr(0, 42), "test: dev ?: flags = REQ_RW REQ_CMD \nsecto") << dump;
}

// ---- SCSI through the RAM disk ----

struct Scsi {
  const char* label;
  // The members are the fields of SgHdr that the rows vary. A direction of -1 moves no data and -3
  // reads from the device.
  int interface_id;
  u8 cmd_len;
  u16 iovec_count;
  u32 dxfer_len;
  int direction;
  long answer;
};
void PrintTo(const Scsi& c, std::ostream* os) { *os << c.label; }
class ScsiIo : public BlockLayer, public ::testing::WithParamInterface<Scsi> {};

struct SgHdr {
  s32 interface_id, dxfer_direction;
  u8 cmd_len, mx_sb_len;
  u16 iovec_count;
  u32 dxfer_len;
  void* dxferp;
  u8* cmdp;
  u8* sbp;
  u32 timeout, flags;
  s32 pack_id;
  void* usr_ptr;
  u8 status, masked_status, msg_status, sb_len_wr;
  u16 host_status, driver_status;
  s32 resid;
  u32 duration, info;
} __attribute__((packed));
// Holds with pointers of four bytes. Since the struct is packed, a member added or widened shows
// up here and not as a packet the driver misreads.
static_assert(sizeof(SgHdr) == 64);

TEST_P(ScsiIo, RunsPacketsThroughTheQueue) {
  const Scsi& c = GetParam();
  struct {
    long answer;
    u32 logged_flags;
    u8 logged_cmd0;
    bool data_landed;
    u8 status, sb_len_wr, sense0;
  } r = {};
  with_disk({}, [&](block_device* bdev) {
    // The driver reports status 2 with 18 bytes of sense for all rows. That is not a failure of
    // the ioctl, which answers 0 and hands the status back in the header and the sense through
    // sbp.
    rd.status = 2;
    rd.sense[0] = 0x70;
    rd.sense_len = 18;
    auto* h = static_cast<SgHdr*>(kmalloc(sizeof(SgHdr), GFP_KERNEL));
    auto* cmd = static_cast<u8*>(kmalloc(32, GFP_KERNEL));
    auto* data = static_cast<u8*>(kmalloc(8192, GFP_KERNEL));
    auto* sense = static_cast<u8*>(kmalloc(32, GFP_KERNEL));
    tavro::memset(h, 0, sizeof *h);
    tavro::memset(cmd, 0, 32);
    tavro::memset(data, 0, 8192);
    tavro::memset(sense, 0, 32);
    cmd[0] = 0x08;  // a 6-byte read
    h->interface_id = c.interface_id;
    h->dxfer_direction = c.direction;
    h->cmd_len = c.cmd_len;
    h->iovec_count = c.iovec_count;
    h->dxfer_len = c.dxfer_len;
    h->dxferp = data;
    h->cmdp = cmd;
    h->sbp = sense;
    h->mx_sb_len = 32;
    r.answer = ioctl_by_bdev(bdev, 0x2285, reinterpret_cast<unsigned long>(h));
    if (rd.logged) {
      r.logged_flags = rd.log[0].flags;
      r.logged_cmd0 = rd.log[0].cmd[0];
    }
    // The disk fills the data with the low byte of each index, so byte 4095 is 255. The buffer was
    // zeroed, so neither value could be left from before.
    r.data_landed = data[1] == 1 && data[4095] == (u8)4095;
    r.status = h->status;
    r.sb_len_wr = h->sb_len_wr;
    r.sense0 = sense[0];
    kfree(h);
    kfree(cmd);
    kfree(data);
    kfree(sense);
    rd.status = 0;
    rd.sense_len = 0;
  });
  EXPECT_EQ(r.answer, c.answer);
  // For a refused packet the answer is all there is to check: the header and the buffers hold no
  // result.
  if (c.answer) return;
  EXPECT_TRUE(r.logged_flags & REQ_BLOCK_PC);
  EXPECT_EQ(r.logged_cmd0, 0x08);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.sb_len_wr, 18);
  EXPECT_EQ(r.sense0, 0x70);
  if (c.dxfer_len) EXPECT_TRUE(r.data_landed);
}

// The longest command is 16 bytes, so 17 is refused. The last row asks for 255 * 512 + 512 =
// 131072 bytes, 256 sectors against the queue's limit of 255.
INSTANTIATE_TEST_SUITE_P(
    Packets, ScsiIo,
    ::testing::Values(Scsi{"ASixByteCommand", 'S', 6, 0, 0, -1, 0}, Scsi{"A4096ByteRead", 'S', 6, 0, 4096, -3, 0},
                      Scsi{"AVectorIsNotSupported", 'S', 6, 1, 0, -1, -EOPNOTSUPP},
                      Scsi{"InterfaceQ", 'Q', 6, 0, 0, -1, -EINVAL}, Scsi{"Command17Bytes", 'S', 17, 0, 0, -1, -EINVAL},
                      Scsi{"TooLongATransfer", 'S', 6, 0, 255 * 512 + 512, -3, -EIO}),
    [](const ::testing::TestParamInfo<Scsi>& i) { return std::string(i.param.label); });

TEST_F(BlockLayer, ScsiTimeoutsAndPacketDirections) {
  struct {
    long set, get, packet, qvda;
  } r = {};
  with_disk({}, [&](block_device* bdev) {
    auto* v = static_cast<int*>(kmalloc(64, GFP_KERNEL));
    *v = 10;
    r.set = ioctl_by_bdev(bdev, 0x2201, reinterpret_cast<unsigned long>(v));
    // The time-out comes back as the answer of the call itself, so no buffer is passed.
    r.get = ioctl_by_bdev(bdev, 0x2202, 0);
    auto* pkt = static_cast<u8*>(kmalloc(64, GFP_KERNEL));
    tavro::memset(pkt, 0, 64);
    // The packet starts with 12 command bytes, followed by four members of 4 bytes, so the
    // direction is at offset 28. 4 lies past the directions the call knows.
    pkt[12 + 4 + 4 + 4 + 4] = 4;  // data_direction
    r.packet = ioctl_by_bdev(bdev, 0x5393, reinterpret_cast<unsigned long>(pkt));
    block_device* whole = bdget(MKDEV(254, 1));
    if (!blkdev_get(whole, FILE_MODE_READ, 0)) {
      // Calls the block layer's function directly, past qvda's own ioctl function, which answers
      // the same code with -EINVAL in the table of ioctls above.
      r.qvda = scsi_cmd_ioctl(whole->bd_disk, 0x2282, reinterpret_cast<unsigned long>(v));
      blkdev_put(whole);
    }
    kfree(v);
    kfree(pkt);
  });
  EXPECT_EQ(r.set, 0);
  EXPECT_EQ(r.get, 10);
  EXPECT_EQ(r.packet, -EINVAL);
  EXPECT_EQ(r.qvda, -ENXIO);
}

// ---- who may ask ----

// As a program asks: under USER_DS, with a never-mapped program address.
TEST_F(BlockLayer, AdministratorCodesRefuseOthersBeforeReadingAndBadPointersFault) {
  struct {
    long roset, raset, bszset, flsbuf, pg, bad_get, bad_roset, bad_size64;
  } r = {};
  with_disk({}, [&](block_device* bdev) {
    const unsigned long bad = sim::kLowLimit - 2 * 4096;
    u32 limit = current_thread_info()->addr_limit;
    current_thread_info()->addr_limit = USER_DS;
    auto ask = [&](unsigned int cmd, unsigned long arg) { return (long)blkdev_ioctl(bdev->bd_inode, nullptr, cmd, arg); };
    // Asked while the task still has its capabilities, so the pointer is the only thing wrong and
    // the answer is a fault.
    r.bad_get = ask(0x1268, bad);
    r.bad_roset = ask(0x125D, bad);
    r.bad_size64 = ask(0x80041272, bad);
    u32 caps = current->cap_effective;
    // From here on the same bad pointer is passed without the capability. -EACCES in place of
    // -EFAULT shows that the right is checked before the memory is touched.
    current->cap_effective &= ~(1u << CAP_SYS_ADMIN);
    r.roset = ask(0x125D, bad);
    r.raset = ask(0x1262, bad);
    r.bszset = ask(0x40041271, bad);
    r.flsbuf = ask(0x1261, 0);
    r.pg = ask(0x1269, bad);
    current->cap_effective = caps;
    // Both the capabilities and the limit have to be back before the body returns: closing and
    // tearing down the disk pass kernel addresses.
    current_thread_info()->addr_limit = limit;
  });
  EXPECT_EQ(r.roset, -EACCES);
  EXPECT_EQ(r.raset, -EACCES);
  EXPECT_EQ(r.bszset, -EACCES);
  EXPECT_EQ(r.flsbuf, -EACCES);
  EXPECT_EQ(r.pg, -EACCES);
  EXPECT_EQ(r.bad_get, -EFAULT);
  EXPECT_EQ(r.bad_roset, -EFAULT);
  EXPECT_EQ(r.bad_size64, -EFAULT);
}

TEST_F(BlockLayer, RereadingPartitionsRefusesPartitionsAndABusyDisk) {
  struct {
    long on_part, held, free;
  } r = {};
  with_disk({}, [&](block_device* bdev) {
    add_partition(rd.disk, 1, 16, 64);
    block_device* part = bdget(MKDEV((u32)rd.major, 1));
    if (blkdev_get(part, FILE_MODE_READ, 0)) return;
    r.on_part = ioctl_by_bdev(part, 0x125F, 0);
    // Closed before the whole disk is asked, since an open partition would by itself make the disk
    // busy.
    blkdev_put(part);
    down(&bdev->bd_sem);
    // This same task holds the semaphore, so the call must try for it and give up. If it waited,
    // it would wait for itself for good.
    r.held = ioctl_by_bdev(bdev, 0x125F, 0);
    up(&bdev->bd_sem);
    r.free = ioctl_by_bdev(bdev, 0x125F, 0);
  });
  EXPECT_EQ(r.on_part, -EINVAL);
  EXPECT_EQ(r.held, -EBUSY);
  EXPECT_EQ(r.free, 0);
}

}  // namespace

namespace {

// A bio filling the gap between two requests joins them: one request, the disk's in-flight
// count down to one.
TEST_F(BlockLayer, ABioFillingTheGapJoinsTwoRequests) {
  struct {
    int in_flight_before, in_flight_after, logged, bios;
    u32 nr_sectors;
  } r = {};
  with_disk({}, [&](block_device* bdev) {
    bio* a = tmrd::make_bio(bdev, 0, 1);
    bio* c = tmrd::make_bio(bdev, 16, 1);
    bio* b = tmrd::make_bio(bdev, 8, 1);
    submit_bio(WRITE, a);
    submit_bio(WRITE, c);
    r.in_flight_before = rd.disk->in_flight;
    // The bio covers sectors 8 to 15. It is added behind the request at 0, which then ends at 16,
    // just where the other request begins, so those two are joined in turn.
    submit_bio(WRITE, b);
    r.in_flight_after = rd.disk->in_flight;
    generic_unplug_device(rd.q);
    r.logged = rd.logged;
    r.bios = rd.log[0].bios;
    r.nr_sectors = rd.log[0].nr_sectors;
    for (bio* x : {a, b, c}) tmrd::free_bio(x);
  });
  EXPECT_EQ(r.in_flight_before, 2);
  EXPECT_EQ(r.in_flight_after, 1);
  EXPECT_EQ(r.logged, 1);
  EXPECT_EQ(r.bios, 3);
  // Three bios of 8 sectors each.
  EXPECT_EQ(r.nr_sectors, 24u);
}

// The read-only flag through the block layer on both disks; the block size only for its own
// claimer; partition edits and re-reads refused while a partition is in use.
TEST_F(BlockLayer, FlagsSizesAndEditsRespectOtherHolders) {
  struct {
    long roset, roget, qvda_roset, qvda_roget, busy_bsz, delete_open, qvda_reread;
    int ro_after, qvda_ro_after;
  } r = {};
  with_disk({}, [&](block_device* bdev) {
    int* v = static_cast<int*>(kmalloc(sizeof(int), GFP_KERNEL));
    *v = 1;
    r.roset = ioctl_by_bdev(bdev, 0x125D, reinterpret_cast<unsigned long>(v));
    *v = 0;
    r.roget = ioctl_by_bdev(bdev, 0x125E, reinterpret_cast<unsigned long>(v));
    r.ro_after = *v;
    // The flag is taken off again because the later steps use the same disk.
    set_device_ro(bdev, 0);
    block_device* whole = bdget(MKDEV(254, 1));
    block_device* qpart = bdget(MKDEV(254, 2));
    if (!blkdev_get(whole, FILE_MODE_READ, 0)) {
      *v = 1;
      r.qvda_roset = ioctl_by_bdev(whole, 0x125D, reinterpret_cast<unsigned long>(v));
      *v = 0;
      r.qvda_roget = ioctl_by_bdev(whole, 0x125E, reinterpret_cast<unsigned long>(v));
      r.qvda_ro_after = *v;
      set_device_ro(whole, 0);
      if (!blkdev_get(qpart, FILE_MODE_READ, 0)) {
        // The partition is still open here, which is why the whole disk refuses to read its
        // partitions again.
        r.qvda_reread = ioctl_by_bdev(whole, 0x125F, 0);
        blkdev_put(qpart);
      }
      blkdev_put(whole);
    }
    static int other;
    // The address of a variable serves as the holder's identity. The ioctl that sets the block
    // size claims the device for a holder of its own and so finds it taken.
    bd_claim(bdev, &other);
    *v = 1024;
    r.busy_bsz = ioctl_by_bdev(bdev, 0x40041271, reinterpret_cast<unsigned long>(v));
    bd_release(bdev);
    add_partition(rd.disk, 1, 16, 64);
    block_device* part = bdget(MKDEV((u32)rd.major, 1));
    if (!blkdev_get(part, FILE_MODE_READ, 0)) {
      auto* p = static_cast<PgPart*>(kmalloc(sizeof(PgPart), GFP_KERNEL));
      auto* a = static_cast<PgArg*>(kmalloc(sizeof(PgArg), GFP_KERNEL));
      tavro::memset(p, 0, sizeof *p);
      p->pno = 1;
      *a = {2, 0, (s32)sizeof *p, p};
      r.delete_open = ioctl_by_bdev(bdev, 0x1269, reinterpret_cast<unsigned long>(a));
      // Closed after the attempt to delete it: the refusal is expected because the partition is
      // open.
      blkdev_put(part);
      kfree(p);
      kfree(a);
    }
    kfree(v);
  });
  EXPECT_EQ(r.roset, 0);
  EXPECT_EQ(r.roget, 0);
  EXPECT_EQ(r.ro_after, 1);
  EXPECT_EQ(r.qvda_roset, 0);
  EXPECT_EQ(r.qvda_roget, 0);
  EXPECT_EQ(r.qvda_ro_after, 1);
  EXPECT_EQ(r.qvda_reread, -EBUSY);
  EXPECT_EQ(r.busy_bsz, -EBUSY);
  EXPECT_EQ(r.delete_open, -EBUSY);
}

// Nothing congested: the wait takes its whole time-out; a queue leaving congestion ends it early.
TEST_F(BlockLayer, ACongestionWaitEndsWhenAQueueLeavesCongestion) {
  // Static, because the waiter runs in another task and the lambdas that look at these values
  // capture nothing.
  static long left_idle, left_woken;
  static bool waiting;
  left_idle = left_woken = -1;
  waiting = false;
  // No queue becomes uncongested meanwhile, so the three ticks run out and 0 are left.
  run([] { left_idle = blk_congestion_wait(WRITE, 3); });
  static std::function<void()> waiter = [] {
    waiting = true;
    left_woken = blk_congestion_wait(WRITE, 100000);
  };
  task_struct* t = start(&waiter, "waiter");
  // The waiter has to be asleep on the queue before the congestion is cleared. A wake-up sent
  // earlier would find nobody, and the waiter would sleep through its whole time-out.
  ASSERT_TRUE(wait_until([] { return waiting && waitqueue_active(&congestion_wqh[WRITE]); }, 20000));
  run([] {
    if (tmrd::setup(16)) return;
    // It is the clearing that wakes the waiters, so the queue is marked first to have something to
    // clear. The waiter's 100000 ticks are over five minutes, so time left over means it was
    // woken.
    set_queue_congested(rd.q, WRITE);
    clear_queue_congested(rd.q, WRITE);
    tmrd::teardown();
  });
  ASSERT_TRUE(wait_until([t] { return finished(t); }, 20000));
  EXPECT_EQ(left_idle, 0);
  EXPECT_GT(left_woken, 0);
}

}  // namespace

namespace {

// A ring-3 program asks through ioctl (call 54) on nodes of the RAM disk and qvda, and hands
// buffers a hostile program would.
class BlockLayerDoor : public BlockLayer {
 protected:
  // The addresses that a program may not pass. A program maps them with map_into before using
  // them, and untouched tells afterwards whether anything was written there.
  door::BadPointers bad_{tm_.machine()};
};

struct ProgramRow {
  const char* node;
  unsigned int cmd;
  long answer;
  u64 out;
};

TEST_F(BlockLayerDoor, AProgramAsksTheBlockCodesThroughIoctl) {
  long made = 1;
  run([&] {
    if (tmrd::setup(128, {0, 1024})) return;
    names::KernelNames k;
    // The two answers are joined with a bitwise or, so a failure of either leaves made nonzero.
    made = make_node(k("/tmrd"), S_IFBLK | 0600, MKDEV((u32)rd.major, 0)) |
           make_node(k("/qvda"), S_IFBLK | 0600, MKDEV(254, 1));
  });
  ASSERT_EQ(made, 0);
  static const ProgramRow rows[] = {
      {"/tmrd", 0x80041272, 0, 65536},   {"/qvda", 0x80041272, 0, 33554432}, {"/tmrd", 0x1268, 0, 1024},
      {"/qvda", 0x1268, 0, 512},         {"/tmrd", 0x1267, 0, 255},          {"/qvda", 0x1267, -ENOTTY, 0},
      {"/tmrd", 0x125E, 0, 0},           {"/qvda", 0x125E, 0, 0},            {"/tmrd", 0x1234, -EINVAL, 0},
      {"/qvda", 0x1234, -EINVAL, 0},     {"/tmrd", 0x2282, 0, 30527},        {"/qvda", 0x2282, -EINVAL, 0},
  };
  std::vector<std::string> wrong, bad_size, bad_ssz;
  bool untouched = false, no_ioctl = false;
  run_program([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    door::Door d(ctx);
    auto* buf = static_cast<u64*>(ctx.alloc(8));
    // The system call itself may not be in the table yet.
    long fd0 = d.call(5, {names::addr(names::put(ctx, "/tmrd")), FILE_FL_RDONLY, 0});
    no_ioctl = fd0 >= 0 && d.call(54, {(u32)fd0, 0x1268, names::addr(buf)}) == -ENOSYS;
    if (fd0 >= 0) d.call(6, {(u32)fd0});
    if (no_ioctl) return 0;
    for (const ProgramRow& row : rows) {
      long fd = d.call(5, {names::addr(names::put(ctx, row.node)), FILE_FL_RDONLY, 0});
      if (fd < 0) {
        wrong.push_back(std::string(row.node) + " did not open");
        continue;
      }
      *buf = 0;
      long answer = d.call(54, {(u32)fd, row.cmd, names::addr(buf)});
      // The codes write answers of different widths: 16 bits for 0x1267, 64 for 0x80041272 and 32
      // for the others. Just that part of the buffer is compared.
      u64 out = row.cmd == 0x1267 ? (*buf & 0xFFFF) : row.cmd == 0x80041272 ? *buf : (*buf & 0xFFFFFFFF);
      if (answer != row.answer || (answer == 0 && out != row.out))
        wrong.push_back(std::string(row.node) + " " + std::to_string(row.cmd) + ": " + std::to_string(answer) + " " +
                        std::to_string(out));
      d.call(6, {(u32)fd});
    }
    long fd = d.call(5, {names::addr(names::put(ctx, "/tmrd")), FILE_FL_RDONLY, 0});
    if (fd >= 0) {
      // refused collects the addresses that were not answered with a fault, so an empty list is
      // the good result. The number is the size of what the code writes, 8 bytes here and 4 on the
      // next line.
      bad_size = bad_.refused(8, [&](u32 p) { return d.call(54, {(u32)fd, 0x80041272, p}); });
      bad_ssz = bad_.refused(4, [&](u32 p) { return d.call(54, {(u32)fd, 0x1268, p}); });
      d.call(6, {(u32)fd});
    }
    untouched = bad_.untouched();
    return 0;
  });
  // Comes before the skip and the expectations, so that the disk does not outlive the test
  // whichever way it ends.
  run([] { tmrd::teardown(); });
  if (no_ioctl) GTEST_SKIP() << "the ioctl system call answers -ENOSYS";
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  EXPECT_TRUE(bad_size.empty()) << ::testing::PrintToString(bad_size);
  EXPECT_TRUE(bad_ssz.empty()) << ::testing::PrintToString(bad_ssz);
  EXPECT_TRUE(untouched);
}

// SCSI packets from a program's own memory, and from addresses a hostile program passes: the
// packet's data lands in the program's buffer, every bad block or header faults and nothing
// behind it is written (a null SCSI_IOCTL_SEND_COMMAND block is the driver's -EINVAL).
TEST_F(BlockLayerDoor, AProgramRunsScsiPacketsFromItsOwnMemoryAndRefusesBadOnes) {
  long made = 1;
  run([&] {
    if (tmrd::setup(128)) return;
    names::KernelNames k;
    made = make_node(k("/tmrd"), S_IFBLK | 0600, MKDEV((u32)rd.major, 0));
  });
  ASSERT_EQ(made, 0);
  long send = 1, sg = 1;
  bool inquiry_back = false, sg_data = false, untouched = false;
  int sg_status = -1;
  std::vector<std::string> bad_send, bad_sg;
  run_program([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    door::Door d(ctx);
    long fd = d.call(5, {names::addr(names::put(ctx, "/tmrd")), FILE_FL_RDONLY, 0});
    if (fd < 0) return 1;
    auto* block = static_cast<u8*>(ctx.alloc(64));
    std::memset(block, 0, 64);
    // The block starts with two lengths, the bytes sent in and the bytes wanted back, and the
    // command follows at offset 8. Here nothing is sent and 36 bytes are wanted.
    const u32 lens[2] = {0, 36};
    std::memcpy(block, lens, sizeof lens);
    block[8] = 0x12;  // an inquiry
    send = d.call(54, {(u32)fd, 1, names::addr(block)});
    inquiry_back = true;
    // The answer is written over the command, from offset 8 on, as the bytes 0 to 35.
    for (u32 i = 0; i < 36; i++) inquiry_back = inquiry_back && block[8 + i] == (u8)i;
    auto* h = static_cast<SgHdr*>(ctx.alloc(sizeof(SgHdr)));
    auto* cmd = static_cast<u8*>(ctx.alloc(16));
    auto* data = static_cast<u8*>(ctx.alloc(4096));
    std::memset(h, 0, sizeof *h);
    std::memset(cmd, 0, 16);
    std::memset(data, 0, 4096);
    cmd[0] = 0x08;
    h->interface_id = 'S';
    h->dxfer_direction = -3;
    h->cmd_len = 6;
    h->dxfer_len = 4096;
    h->dxferp = data;
    h->cmdp = cmd;
    sg = d.call(54, {(u32)fd, 0x2285, names::addr(h)});
    sg_data = data[1] == 1 && data[4095] == (u8)4095;
    // No status was set in the RAM disk for this test, so the packet ends with 0, unlike in the
    // table of packets above.
    sg_status = h->status;
    bad_send = bad_.refused(8, [&](u32 p) { return d.call(54, {(u32)fd, 1, p}); }, false);
    bad_sg = bad_.refused(sizeof(SgHdr), [&](u32 p) { return d.call(54, {(u32)fd, 0x2285, p}); });
    untouched = bad_.untouched();
    d.call(6, {(u32)fd});
    return 0;
  });
  run([] { tmrd::teardown(); });
  EXPECT_EQ(send, 0);
  EXPECT_TRUE(inquiry_back);
  EXPECT_EQ(sg, 0);
  EXPECT_TRUE(sg_data);
  EXPECT_EQ(sg_status, 0);
  // The null address is the one entry that does not fault: it is answered with -22, which is
  // -EINVAL.
  EXPECT_EQ(bad_send, (std::vector<std::string>{"null: -22"}));
  EXPECT_TRUE(bad_sg.empty()) << ::testing::PrintToString(bad_sg);
  EXPECT_TRUE(untouched);
}


}  // namespace

// The driver's function for the elevator option, which ElevatorOption below calls directly.
extern "C" int QVRX_SETUP_elevator_setup(char* str);

namespace {

// ---- completion from an interrupt handler, and the statistics' milliseconds ----

constexpr int kDiskLine = 10;

// Driver code: the RAM disk made, holding its requests, its handler on the test line.
bool held_disk_with_handler() {
  if (tmrd::setup(128)) return false;
  // Set before any bio is sent, so that the first request is already kept for the handler.
  rd.mode = tmrd::Mode::Hold;
  return tmrd::use_irq(kDiskLine) == 0;
}

// Driver code: a one-page bio of the whole disk, watched; submitted synchronously.
bio* submit_watched(int rw, u32 sector, tmrd::Ended* e) {
  // Answers null when the disk does not open, so a caller can use the result as its check.
  block_device* bdev = bdget(MKDEV((u32)rd.major, 0));
  if (blkdev_get(bdev, FILE_MODE_READ | FILE_MODE_WRITE, 0)) return nullptr;
  bio* b = tmrd::make_bio(bdev, sector, 1);
  tmrd::watch(b, e);
  submit_bio(rw, b);
  // The device is closed although the bio may still be held by the driver. The caller keeps the
  // bio and frees it after it has ended.
  blkdev_put(bdev);
  return b;
}

TEST_F(BlockLayer, AHandlerOnATestLineCompletesTheHeldRequests) {
  static tmrd::Ended e;
  static bio* b;
  e = {};
  bool ready = false, waited = false;
  int completed = -1, in_flight = -1;
  run([&] {
    // The request must be with the driver and not yet ended. Otherwise the completion seen later
    // need not come from the interrupt.
    ready = held_disk_with_handler() && (b = submit_watched(WRITE, 8, &e)) && rd.nheld == 1 && e.calls == 0;
  });
  ASSERT_TRUE(ready);
  // Raised from the test's own thread, outside any task of the driver, so the end has to be waited
  // for.
  tm_.raise_irq(kDiskLine);
  waited = wait_until([] { return e.calls == 1; }, 20000);
  run([&] {
    completed = rd.irq_completed;
    in_flight = (int)rd.disk->in_flight;
    if (b) tmrd::free_bio(b);
    tmrd::teardown();
  });
  // Checked after the teardown has run, so that a time-out does not leave the disk and the bio
  // behind.
  ASSERT_TRUE(waited);
  EXPECT_EQ(e.error, 0);
  EXPECT_TRUE(e.uptodate);
  // The end function itself noted that it ran in interrupt context.
  EXPECT_TRUE(e.in_irq);
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(in_flight, 0);
  EXPECT_EQ(module_refcount(&tmrd::owner), 0u);
}

// A read held for a second of machine time and ended by the handler, a write held for two and
// ended by a task: "stat" shows their times, and the disk's busy time, in milliseconds.
TEST_F(BlockLayer, TheStatisticsShowTimesInMilliseconds) {
  static tmrd::Ended re, we;
  static bio *rb, *wb;
  static vfs::Text t;
  re = we = {};
  bool ready = false, read_ended = false;
  int write_completed = 0;
  run([&] { ready = held_disk_with_handler() && (rb = submit_watched(READ, 8, &re)) && rd.nheld == 1; });
  ASSERT_TRUE(ready);
  // The clock moves while the driver holds the read, and this second is what the read's time must
  // show.
  tm_.machine().advance_clock(1000);
  tm_.raise_irq(kDiskLine);
  // The read has to be over before the write starts, or the next two seconds would be counted to
  // both.
  read_ended = wait_until([] { return re.calls == 1; }, 20000);
  run([&] { wb = submit_watched(WRITE, 64, &we); });
  tm_.machine().advance_clock(2000);
  run([&] {
    qv_jiffies_now();
    write_completed = tmrd::complete_held();
    read_attr("block/tmrd/stat", &t);
    for (bio* b : {rb, wb})
      if (b) tmrd::free_bio(b);
    tmrd::teardown();
  });
  ASSERT_TRUE(read_ended);
  ASSERT_EQ(write_completed, 1);
  ASSERT_GE(t.n, 0);
  std::string stat = vfs::text_of(t);
  std::vector<long> f = numbers_of(stat);
  ASSERT_EQ(f.size(), 11u) << stat;
  // reads, read merges, read sectors, read ms, writes, write merges, write sectors, write ms,
  // in flight, busy ms, queued ms: 310 ticks are 1000 ms.
  EXPECT_EQ(f[0], 1);
  EXPECT_EQ(f[4], 1);
  // Lower bounds only, because the time the host takes for the steps in between is added.
  EXPECT_GE(f[3], 1000) << stat;
  EXPECT_GE(f[7], 2000) << stat;
  EXPECT_EQ(f[8], 0);
  // The disk was busy for the read's 1000 ms and the write's 2000 ms, one after the other, which
  // makes at least 3000.
  EXPECT_GE(f[9], 3000) << stat;
  EXPECT_GE(f[10], 3000) << stat;
}

// ---- requests: waiting, batching ----

// With the read direction full, a task that had to wait gets the request freed next (a
// stranger asking meanwhile gets none) and then batches: it may take more while the direction
// stays full, within the batching window of its wake-up.
TEST_F(BlockLayer, AWaiterGetsTheNextFreedRequestAndThenBatches) {
  static request* rqs[128];
  static request* got[2];
  static bool stranger_null;
  static u32 batch_left;
  static bool past_window;
  got[0] = got[1] = nullptr;
  bool made = false;
  run([&] {
    if (tmrd::setup(128)) return;
    for (int i = 0; i < 128; i++) rqs[i] = blk_get_request(rd.q, READ, GFP_ATOMIC);
    made = rqs[127] != nullptr;
  }, "filler");
  ASSERT_TRUE(made);
  static std::function<void()> waiter = [] {
    // This call may sleep and does, as the filler holds all 128 requests. The next one may not
    // sleep, so it can succeed only because the task is batching by then.
    got[0] = blk_get_request(rd.q, READ, __GFP_WAIT);
    got[1] = blk_get_request(rd.q, READ, GFP_ATOMIC);
    // Taken after the second call. If that call came too late for the window, this later time is
    // past it too, and the refusal is excused below.
    u32 now = (u32)jiffies;
    io_context* ioc = current->io_context;
    batch_left = (u32)ioc->nr_batch_requests;
    past_window = !time_before((unsigned long)now, (unsigned long)(ioc->last_waited + BLK_BATCH_TIME));
  };
  task_struct* t = start(&waiter, "waiter");
  // The waiter must be asleep before a request is freed; if it were not, the stranger would be
  // competing with nobody.
  ASSERT_TRUE(wait_until([] { return waitqueue_active(&rd.q->rq.wait[READ]); }, 20000));
  run([&] {
    blk_put_request(rqs[127]);
    // A request is free at this moment, yet the direction is still marked full and this task is
    // not batching, so it is turned away and the request stays for the waiter.
    stranger_null = blk_get_request(rd.q, READ, GFP_ATOMIC) == nullptr;
  }, "stranger");
  ASSERT_TRUE(wait_until([t] { return finished(t); }, 20000));
  run([&] {
    // The last request was given back by the stranger, so 127 remain.
    for (int i = 0; i < 127; i++) blk_put_request(rqs[i]);
    for (request* rq : got)
      if (rq) blk_put_request(rq);
    tmrd::teardown();
  });
  EXPECT_TRUE(stranger_null);
  EXPECT_NE(got[0], nullptr);
  // The window is six ticks from the wake-up; only a clock tick between the two calls ends it.
  EXPECT_TRUE(got[1] != nullptr || past_window);
  // Each request granted to the batching task lowers the count by one from 32: one grant leaves 31
  // and two leave 30.
  EXPECT_EQ(batch_left, got[1] ? 30u : 31u);
}

// ---- bios: reserves by free memory ----

struct Reserve {
  const char* label;
  u32 free_pages;
  int reserved[6];
};
void PrintTo(const Reserve& c, std::ostream* os) { *os << c.label; }
class BioReserves : public Disks, public ::testing::WithParamInterface<Reserve> {
 protected:
  // Keeps the base class from making the pools, because SetUp below makes them under the row's
  // amount of free memory.
  BioReserves() { bio_pools_ = false; }
  void SetUp() override {
    Disks::SetUp();
    u32 saved = qv_totavail_pages;
    qv_totavail_pages = GetParam().free_pages;
    int answer = initcall(QVRX_INITCALL_4init_bio);
    // The true page count is put back before the answer is checked, since a failing ASSERT leaves
    // the function at that point.
    qv_totavail_pages = saved;
    ASSERT_EQ(answer, 0);
  }
};

TEST_P(BioReserves, FollowTheFreeMemoryAtStartUp) {
  std::vector<int> got;
  for (int i = 0; i < BIOVEC_NR_POOLS; i++) got.push_back(bvec_array[i].pool->min_nr);
  const int* want = GetParam().reserved;
  EXPECT_EQ(got, std::vector<int>(want, want + BIOVEC_NR_POOLS));
}

// Memory is given in pages, 256 to a megabyte. 64 MB start with 128 entries, twice the megabytes,
// and halve from the third pool on. 128 MB start with 256 and halve from the fifth, and one
// megabyte more gives 256 everywhere.
INSTANTIATE_TEST_SUITE_P(
    Pools, BioReserves,
    ::testing::Values(Reserve{"Free64MB", 64 * 256, {128, 128, 64, 32, 16, 8}},
                      Reserve{"Free128MB", 128 * 256, {256, 256, 256, 256, 128, 64}},
                      Reserve{"Free129MB", 129 * 256, {256, 256, 256, 256, 256, 256}}),
    [](const ::testing::TestParamInfo<Reserve>& i) { return std::string(i.param.label); });

// ---- the scheduler option ----

class ElevatorOption : public BlockLayer, public ::testing::WithParamInterface<const char*> {};

TEST_P(ElevatorOption, LeavesEveryQueueOnNoop) {
  static char value[16];
  // The option's function takes a writable string, so the parameter is copied to a buffer.
  tavro::strlcpy(value, GetParam(), sizeof value);
  int answer = 0;
  static char names[2][16];
  run([&] { answer = QVRX_SETUP_elevator_setup(value); });
  // Two disks are made in turn, because the choice must hold for later queues as well and the
  // scheduler is still announced just once.
  for (int i = 0; i < 2; i++)
    with_disk({}, [&](block_device*) { tavro::strlcpy(names[i], rd.q->elevator.elevator_name, 16); });
  EXPECT_EQ(answer, 1);
  EXPECT_STREQ(names[0], "noop");
  EXPECT_STREQ(names[1], "noop");
  EXPECT_EQ(count_of("Using noop io scheduler\n"), 1u);
  // A wider search than the line above: a message naming some other scheduler would raise this
  // count to 2.
  EXPECT_EQ(count_of("io scheduler"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Values, ElevatorOption, ::testing::Values("deadline", "as", "anticipatory", "noop", ""),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           // A test's name may not be empty, so the empty option gets a word of
                           // its own.
                           return *i.param ? std::string(i.param) : std::string("Empty");
                         });

// ---- merges: segments, waiting, size, barriers ----

struct Join {
  const char* label;
  u16 max_phys;    // 0: the default
  bool contiguous;  // the first request's last vector ends where the second's first begins
  bool waiting;     // the second request has someone waiting for it
  int requests;
};
void PrintTo(const Join& c, std::ostream* os) { *os << c.label; }
class Joins : public BlockLayer, public ::testing::WithParamInterface<Join> {};

// Requests at 0 and 24; a two-vector bio at 8 joins the first (three segments, every vector
// its own while bounce_pfn is 0) and then tries to join the two.
TEST_P(Joins, TwoRequestsJoinWithinTheSegmentLimitAndWithoutAWaiter) {
  const Join& c = GetParam();
  static completion done;
  struct {
    int logged, bios, waiter_completed;
    u32 nr_sectors;
  } r = {};
  with_disk({0, 0, c.max_phys}, [&](block_device* bdev) {
    // Order 2 gives 16384 bytes in a row. The gap's two vectors take the first 8192, so an offset
    // of 8192 continues them and one of 12288 leaves a page between.
    page* p = alloc_pages(GFP_KERNEL, 2);  // four adjacent pages
    page* other = alloc_page(GFP_KERNEL);
    auto make = [&](u32 sector, std::initializer_list<bio_vec> vecs) {
      bio* b = bio_alloc(GFP_KERNEL, (int)vecs.size());
      b->bi_bdev = bdev;
      b->bi_sector = sector;
      for (const bio_vec& v : vecs) {
        b->bi_io_vec[b->bi_vcnt++] = v;
        b->bi_size += v.bv_len;
      }
      return b;
    };
    bio* a = make(0, {{other, 4096, 0}});
    bio* second = make(24, {{p, 4096, c.contiguous ? 8192u : 12288u}});
    bio* gap = make(8, {{p, 4096, 0}, {p, 4096, 4096}});
    init_completion(&done);
    submit_bio(WRITE, a);  // plugs
    submit_bio(WRITE, second);
    if (c.waiting) {
      spin_lock_irq(&rd.lock);
      // The request queued last is the one at sector 24. Giving it a completion by hand makes it
      // look as if a task were waiting for it.
      list_entry_rq(rd.q->queue_head.prev)->waiting = &done;
      spin_unlock_irq(&rd.lock);
    }
    submit_bio(WRITE, gap);
    generic_unplug_device(rd.q);
    r.logged = rd.logged;
    r.bios = rd.log[0].bios;
    r.nr_sectors = rd.log[0].nr_sectors;
    r.waiter_completed = (int)done.done;
    for (bio* b : {a, second, gap}) bio_put(b);
    __free_pages(p, 2);
    __free_pages(other, 0);
  });
  EXPECT_EQ(r.logged, c.requests);
  EXPECT_EQ(r.bios, c.requests == 1 ? 3 : 2);
  // Joined, the request has 8 + 16 + 8 = 32 sectors. When the second stays apart, the first still
  // has the gap's bio and so 24.
  EXPECT_EQ(r.nr_sectors, c.requests == 1 ? 32u : 24u);
  // A request that is kept apart must still finish and wake the one who waits for it.
  EXPECT_EQ(r.waiter_completed, c.waiting ? 1 : 0);
}

// The joined request would have 3 + 1 = 4 segments. Under a limit of 3 that works only if the last
// two touch and count as one, while under 4 they may lie apart. The row with the waiter has the
// default limit and adjacent memory, so just the waiter can prevent the join.
INSTANTIATE_TEST_SUITE_P(
    Requests, Joins,
    ::testing::Values(Join{"MaxPlusOneContiguousJoin", 3, true, false, 1},
                      Join{"MaxPlusOneApartStayTwo", 3, false, false, 2},
                      Join{"WithinTheLimitApartJoin", 4, false, false, 1},
                      Join{"ARequestWithAWaiterIsNotJoined", 0, true, true, 2}),
    [](const ::testing::TestParamInfo<Join>& i) { return std::string(i.param.label); });

// max_sectors 16: a request of 8 refuses a bio of 9 and is marked NOMERGE, so a bio of one
// sector that would fit in front of it starts a request of its own; a bio of 8 fits.
TEST_F(BlockLayer, OneSectorOverMaxSectorsIsRefusedWithNomerge) {
  struct Seen {
    int logged;
    u32 first_flags, first_sectors;
  };
  auto with_second_of = [&](u32 sectors) {
    Seen s = {};
    with_disk({16}, [&](block_device* bdev) {
      bio* a = tmrd::make_bio(bdev, 8, 1);
      bio* b = tmrd::make_bio(bdev, 16, sectors > 8 ? 2 : 1);
      // For 9 sectors the first page holds 8 and the second vector is cut to (9 - 8) * 512 = 512
      // bytes.
      if (sectors > 8) b->bi_io_vec[1].bv_len = (sectors - 8) * 512;
      b->bi_size = sectors * 512;
      // One sector at 7, which ends where the first bio begins.
      bio* c = tmrd::make_bio(bdev, 7, 1, 512);
      for (bio* x : {a, b, c}) submit_bio(WRITE, x);
      generic_unplug_device(rd.q);
      s = {rd.logged, rd.log[0].flags, rd.log[0].nr_sectors};
      for (bio* x : {a, b, c}) tmrd::free_bio(x);
    });
    return s;
  };
  // With 9 sectors the second bio would make 17 and is refused, and the mark then keeps the third
  // out too: three requests. With 8 the first two fill the 16 exactly, the third would be one too
  // many, and there are two requests.
  Seen over = with_second_of(9), fits = with_second_of(8);
  EXPECT_EQ(over.logged, 3);
  EXPECT_EQ(over.first_sectors, 8u);
  EXPECT_TRUE(over.first_flags & REQ_NOMERGE);
  EXPECT_EQ(fits.logged, 2);
  EXPECT_EQ(fits.first_sectors, 16u);
}

// A barrier bio starts a request of its own, marked; nothing merges into it, and nothing queued
// after it merges with what was queued before it.
TEST_F(BlockLayer, NothingMergesWithOrAcrossABarrier) {
  struct {
    int logged;
    u32 sectors[4], nr[4], flags[4];
    int bios[4];
  } r = {};
  with_disk({}, [&](block_device* bdev) {
    bio* a = tmrd::make_bio(bdev, 8, 1);
    bio* barrier = tmrd::make_bio(bdev, 16, 1);
    barrier->bi_rw |= 1u << BIO_RW_BARRIER;
    bio* c = tmrd::make_bio(bdev, 24, 1);
    bio* d = tmrd::make_bio(bdev, 32, 1);
    bio* f = tmrd::make_bio(bdev, 0, 1);  // would join a from the front
    for (bio* x : {a, barrier, c, d, f}) submit_bio(WRITE, x);
    generic_unplug_device(rd.q);
    r.logged = rd.logged;
    for (int i = 0; i < 4 && i < rd.logged; i++) {
      r.sectors[i] = rd.log[i].sector;
      r.nr[i] = rd.log[i].nr_sectors;
      r.flags[i] = rd.log[i].flags;
      r.bios[i] = rd.log[i].bios;
    }
    for (bio* x : {a, barrier, c, d, f}) tmrd::free_bio(x);
  });
  ASSERT_EQ(r.logged, 4);
  // The two bios after the barrier still merge with each other, which gives 16 sectors at 24. The
  // last bio ends where the first begins, but the barrier lies between them in the queue, so it
  // makes a fourth request.
  EXPECT_EQ(std::vector<u32>(r.sectors, r.sectors + 4), (std::vector<u32>{8, 16, 24, 0}));
  EXPECT_EQ(std::vector<u32>(r.nr, r.nr + 4), (std::vector<u32>{8, 8, 16, 8}));
  EXPECT_EQ(r.bios[2], 2);
  EXPECT_TRUE(r.flags[1] & REQ_HARDBARRIER);
  EXPECT_TRUE(r.flags[1] & REQ_NOMERGE);
  EXPECT_FALSE(r.flags[0] & REQ_HARDBARRIER);
}

// ---- packets ----

// blk_execute_rq answers -EIO when the driver set errors, 0 otherwise; the tray commands answer
// what it answers.
TEST_F(BlockLayer, ExecutingARequestAnswersMinusEioWhenTheDriverSetsErrors) {
  struct {
    int ok, failed;
    long eject_ok, eject_failed, close_ok;
    u8 cmd0, cmd4;
    u32 cmd_len, timeout;
    int dir;
  } r = {};
  with_disk({}, [&](block_device* bdev) {
    // Builds a packet without data by hand. The status goes to the RAM disk first, because the
    // driver reports it for the request run next.
    auto execute = [&](u8 status) {
      rd.status = status;
      request* rq = blk_get_request(rd.q, READ, __GFP_WAIT);
      rq->flags |= REQ_BLOCK_PC;
      rq->cmd_len = 6;
      int answer = blk_execute_rq(rd.q, rd.disk, rq);
      blk_put_request(rq);
      return answer;
    };
    r.ok = execute(0);
    r.failed = execute(2);
    rd.status = 0;
    r.eject_ok = ioctl_by_bdev(bdev, 0x5309, 0);
    // The newest log entry belongs to the eject; its fields are copied out for the checks before
    // more requests run.
    const tmrd::Entry& eject = rd.log[rd.logged - 1];
    r.cmd0 = eject.cmd[0];
    r.cmd4 = eject.cmd[4];
    r.cmd_len = eject.cmd_len;
    r.timeout = eject.timeout;
    r.dir = eject.dir;
    // Makes the driver fail the next command, to show that the tray ioctl passes the error on. The
    // status is cleared again before the tray is closed.
    rd.status = 2;
    r.eject_failed = ioctl_by_bdev(bdev, 0x5309, 0);
    rd.status = 0;
    r.close_ok = ioctl_by_bdev(bdev, 0x5319, 0);
  });
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.failed, -EIO);
  EXPECT_EQ(r.eject_ok, 0);
  EXPECT_EQ(r.eject_failed, -EIO);
  EXPECT_EQ(r.close_ok, 0);
  EXPECT_EQ(r.cmd0, 0x1B);
  EXPECT_EQ(r.cmd4, 2);
  EXPECT_EQ(r.cmd_len, 6u);
  // In ticks: 18600 / 310 is 60 seconds.
  EXPECT_EQ(r.timeout, 18600u);
  EXPECT_EQ(r.dir, WRITE);
}

struct Send {
  const char* label;
  u32 inlen, outlen;
  u8 opcode;
  u8 status;     // what the driver sets in errors
  bool null;     // a null argument
  bool user_ds;  // a kernel block passed as a program's address
  long answer;
  u32 cmd_len, timeout;
  int dir;
  int back;  // what lands over the command bytes: 0 nothing checked, 1 the data read, 2 the sense
};
void PrintTo(const Send& c, std::ostream* os) { *os << c.label; }
class SendCommand : public BlockLayer, public ::testing::WithParamInterface<Send> {};

TEST_P(SendCommand, RunsTheCommandAndWritesBackOverIt) {
  const Send& c = GetParam();
  struct {
    long answer;
    int logged;
    tmrd::Entry last;
    bool back_ok;
  } r = {};
  with_disk({}, [&](block_device* bdev) {
    // Two lengths, up to 16 command bytes and room for a transfer of more than the 4096 bytes the
    // call allows.
    auto* block = static_cast<u8*>(kmalloc(8 + 16 + 4200, GFP_KERNEL));
    tavro::memset(block, 0, 8 + 16 + 4200);
    tavro::memcpy(block, &c.inlen, 4);
    tavro::memcpy(block + 4, &c.outlen, 4);
    block[8] = c.opcode;
    rd.status = c.status;
    rd.sense[0] = 0x70;
    rd.sense[2] = 0x05;
    rd.sense_len = 18;
    u32 limit = current_thread_info()->addr_limit;
    if (c.user_ds) current_thread_info()->addr_limit = USER_DS;
    unsigned long arg = c.null ? 0 : reinterpret_cast<unsigned long>(block);
    // As a program asks (ioctl_by_bdev asks with kernel addressing).
    r.answer = c.user_ds ? blkdev_ioctl(bdev->bd_inode, nullptr, 1, arg) : ioctl_by_bdev(bdev, 1, arg);
    // Put back before the buffer is freed and the disk torn down, as these run as kernel code.
    current_thread_info()->addr_limit = limit;
    r.logged = rd.logged;
    if (rd.logged) r.last = rd.log[rd.logged - 1];
    r.back_ok = true;
    if (c.back == 1)
      for (u32 i = 0; i < c.outlen; i++) r.back_ok &= block[8 + i] == (u8)i;
    // The sense takes the place of the command, from offset 8 on. Byte 24 must still be 0: the
    // data of a successful read would have put 16 there, so none was copied after the error.
    if (c.back == 2) r.back_ok = block[8] == 0x70 && block[10] == 0x05 && block[8 + 16] == 0;
    rd.status = 0;
    rd.sense_len = 0;
    kfree(block);
  });
  EXPECT_EQ(r.answer, c.answer);
  EXPECT_TRUE(r.back_ok);
  // A row with no command length is one refused early, so the driver may not have seen a request
  // and there is nothing more to compare.
  if (!c.cmd_len) {
    EXPECT_EQ(r.logged, 0);
    return;
  }
  ASSERT_EQ(r.logged, 1);
  EXPECT_TRUE(r.last.flags & REQ_BLOCK_PC);
  EXPECT_EQ(r.last.cmd[0], c.opcode);
  EXPECT_EQ(r.last.cmd_len, c.cmd_len);
  EXPECT_EQ(r.last.timeout, c.timeout);
  EXPECT_EQ(r.last.dir, c.dir);
}

// The command's length follows from the top three bits of its first byte: 0x12 gives 6 bytes, 0x2A
// 10, 0x88 16 and 0xA5 12. At 310 ticks a second the time-outs are 60 seconds for 18600, five
// minutes for 93000 and two hours for 2232000.
INSTANTIATE_TEST_SUITE_P(
    Scsi, SendCommand,
    ::testing::Values(Send{"ANullArgument", 0, 0, 0, 0, true, false, -EINVAL, 0, 0, 0, 0},
                      Send{"InlenOver4096", 4097, 0, 0x12, 0, false, false, -EINVAL, 0, 0, 0, 0},
                      Send{"OutlenOver4096", 0, 4097, 0x12, 0, false, false, -EINVAL, 0, 0, 0, 0},
                      Send{"AnInquiryReadsBack", 0, 36, 0x12, 0, false, false, 0, 6, 18600, READ, 1},
                      Send{"AWriteOfTenBytes", 512, 0, 0x2A, 0, false, false, 0, 10, 18600, WRITE, 0},
                      Send{"ASixteenByteGroup", 0, 8, 0x88, 0, false, false, 0, 16, 18600, READ, 1},
                      Send{"AFormatWaitsLong", 0, 0, 0x04, 0, false, false, 0, 6, 2232000, READ, 0},
                      Send{"ALoadWaitsFiveMinutes", 0, 0, 0xA5, 0, false, false, 0, 12, 93000, READ, 0},
                      Send{"AnErrorBringsTheSenseBack", 0, 36, 0x12, 2, false, false, 2, 6, 18600, READ, 2},
                      Send{"AKernelBlockAsAProgramAddress", 0, 36, 0x12, 0, false, true, -EFAULT, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<Send>& i) { return std::string(i.param.label); });

// BLKFLSBUF: the driver's own answer first, unless it is -EINVAL; then the buffers are written
// back and dropped, 0.
TEST_F(BlockLayer, FlushingBuffersAsksTheDriverFirst) {
  struct {
    long ramdisk, qvda, test_disk;
    u32 test_disk_asked;
  } r = {1, 1, 1, 0};
  with_disk({}, [&](block_device* bdev) {
    r.ramdisk = ioctl_by_bdev(bdev, 0x1261, 0);
    block_device* whole = bdget(MKDEV(254, 1));
    if (!blkdev_get(whole, FILE_MODE_READ, 0)) {
      r.qvda = ioctl_by_bdev(whole, 0x1261, 0);
      blkdev_put(whole);
    }
    // Major 0 asks for a free number, which comes back as the answer and is used for the disk and
    // the node.
    int major = register_blkdev(0, "tflush");
    gendisk* disk = make_disk("tflush", major, 0, 1, 64);
    block_device* own = bdget(MKDEV((u32)major, 0));
    if (!blkdev_get(own, FILE_MODE_READ, 0)) {
      u32 before = driver_calls.ioctl;
      r.test_disk = ioctl_by_bdev(own, 0x1261, 0);
      // The difference counts this one ioctl. The driver's -ENOTTY is then handed on unchanged,
      // because only -EINVAL lets the block layer go on with its own flush.
      r.test_disk_asked = driver_calls.ioctl - before;
      blkdev_put(own);
    }
    // The disk goes first and its major number last, so that no disk is left under a number
    // already given up.
    del_gendisk(disk);
    put_disk(disk);
    unregister_blkdev((unsigned)major, "tflush");
  });
  EXPECT_EQ(r.ramdisk, 0);
  EXPECT_EQ(r.qvda, 0);
  EXPECT_EQ(r.test_disk, -ENOTTY);
  EXPECT_EQ(r.test_disk_asked, 1u);
}

// ---- the root disk's drive ----

// Bios of every kind for qvda and qvda1, and the flush, leave the drive's files as they were:
// the root disk stores nothing.
TEST_F(BlockLayer, BlockIoOnTheRootDiskLeavesItsDriveUnchanged) {
  std::filesystem::path file = drive_root() / "KEEP.TXT";
  std::ofstream(file) << "kept as it is\n";
  // Taken after the file is written, so the drive has known contents to lose and the comparison
  // covers them.
  std::string before = drive_state();
  int ended = 0, errors = 0;
  run([&] {
    for (u32 minor : {1u, 2u}) {
      block_device* bdev = bdget(MKDEV(254, minor));
      if (blkdev_get(bdev, FILE_MODE_READ | FILE_MODE_WRITE, 0)) continue;
      // The whole disk has 33554432 / 512 = 65536 sectors, so 65528 is near its end, and two pages
      // from there run past it.
      for (u32 sector : {0u, 8u, 65528u}) {
        for (int rw : {WRITE, READ}) {
          tmrd::Ended e = {};
          bio* b = tmrd::make_bio(bdev, sector, 2);
          tavro::memset(page_address(b->bi_io_vec[0].bv_page), 0x5A, 4096);
          tmrd::watch(b, &e);
          submit_bio(rw, b);
          // Added straight after the submission: a bio that did not end inside submit_bio would be
          // missing from the total.
          ended += e.calls;
          errors += e.error == -EIO;
          tmrd::free_bio(b);
        }
      }
      ioctl_by_bdev(bdev, 0x1261, 0);
      blkdev_put(bdev);
    }
  });
  // Two devices, three sectors and two directions make 12. A device that did not open is skipped
  // above and would show as a lower count.
  EXPECT_EQ(ended, 12);
  EXPECT_EQ(errors, 12);
  EXPECT_EQ(drive_state(), before);
  std::filesystem::remove(file);
}

}  // namespace
