// The block layer through the in-test RAM disk and the root disk: queues and their limits,
// bios through submit_bio, ranges, merges, requeues, bios and their pools, tags, ioctls.
#include <cstring>
#include <string>
#include <vector>

#include "tests/linux/fs/disks_fixture.h"
#include "tests/linux/drivers/block/ramdisk.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/bio.h"
#include "linux/blkdev.h"
#include "linux/fs.h"
#include "linux/kdev_t.h"
#include "linux/mempool.h"
#include "linux/mm.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "os2/mm/om_slab.h"

extern "C" int QVRX_INITCALL_4init_bio(void);

namespace {

using namespace disks;
using tmrd::rd;

class BlockLayer : public Disks {
 protected:
  void SetUp() override {
    Disks::SetUp();
    ASSERT_EQ(initcall(QVRX_INITCALL_4init_bio), 0);
  }
  // The RAM disk made with the limits, body run with its whole device open, then torn down.
  void with_disk(const tmrd::Limits& limits, const std::function<void(block_device*)>& body, u32 capacity = 128) {
    run([&] {
      if (tmrd::setup(capacity, limits)) return;
      block_device* bdev = bdget(MKDEV((u32)rd.major, 0));
      if (!blkdev_get(bdev, FILE_MODE_READ | FILE_MODE_WRITE, 0)) {
        body(bdev);
        blkdev_put(bdev);
      }
      tmrd::teardown();
    });
  }
};

// ---- queues ----

TEST_F(BlockLayer, AFreshQueueHasTheDefaults) {
  struct {
    u32 nr_requests, max_sectors, hardsect, dma, seg_size, phys, hw, boundary, ra, thresh, delay, bounce_pfn, flags;
  } r = {};
  with_disk({}, [&](block_device*) {
    request_queue* q = rd.q;
    r = {q->nr_requests, q->max_sectors, q->hardsect_size, q->dma_alignment, q->max_segment_size,
         q->max_phys_segments, q->max_hw_segments, q->seg_boundary_mask, q->backing_dev_info.ra_pages,
         (u32)q->unplug_thresh, q->unplug_delay, q->bounce_pfn, q->queue_flags};
  });
  EXPECT_EQ(r.nr_requests, 128u);
  EXPECT_EQ(r.max_sectors, 255u);
  EXPECT_EQ(r.hardsect, 512u);
  EXPECT_EQ(r.dma, 511u);
  EXPECT_EQ(r.seg_size, 65536u);
  EXPECT_EQ(r.phys, 128u);
  EXPECT_EQ(r.hw, 128u);
  EXPECT_EQ(r.boundary, 0xFFFFFFFFu);
  EXPECT_EQ(r.ra, 32u);
  EXPECT_EQ(r.thresh, 4u);
  EXPECT_EQ(r.delay, 1u);
  EXPECT_EQ(r.bounce_pfn, 0u);
  EXPECT_EQ(r.flags, 1u << QUEUE_FLAG_CLUSTER);
  with_disk({}, [](block_device*) {});
  EXPECT_EQ(count_of("Using noop io scheduler\n"), 1u);
  EXPECT_EQ(count_of("In Function blk_queue_bounce_limit{odbl_ll_rw_blk}: Not Implemented!\n"), 2u);
}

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
  if (!tavro::strncmp(label, "MaxSectors", 10)) return q->max_sectors;
  if (!tavro::strncmp(label, "Phys", 4)) return q->max_phys_segments;
  if (!tavro::strncmp(label, "SegmentSize", 11)) return q->max_segment_size;
  return q->seg_boundary_mask;
}

TEST_P(Setters, StoreAtLeastTheMinimum) {
  const Setter& c = GetParam();
  u32 got = 0;
  with_disk({}, [&](block_device*) {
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
    attribute* attr = rd.q->kobj.ktype->default_attrs[0];
    rd.q->kobj.ktype->sysfs_ops->store(&rd.q->kobj, attr, "2", 1);
    read_attr("block/tmrd/queue/nr_requests", &stored);
    dentry* d = vfs::sysfs_find("block/tmrd/queue/iosched");
    iosched = d != nullptr;
    dput(d);
    d = vfs::sysfs_find("block/qvda/queue");
    qvda_queue = d != nullptr;
    dput(d);
    rd.q->queue_flags |= 1u << QUEUE_FLAG_DEAD;
    refused = blk_get_queue(rd.q) == 1 && atomic_read(&rd.q->refcnt) == 1;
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
    block_device* part = bdget(MKDEV(254, 2));
    if (blkdev_get(part, FILE_MODE_READ, 0)) return;
    bio* b = tmrd::make_bio(part, 0, 1);
    b->bi_end_io = tmrd::count_end;
    b->bi_private = &e;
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
    for (int i = 0; i < 4096; i++) static_cast<u8*>(page_address(out->bi_io_vec[0].bv_page))[i] = (u8)(i * 7);
    tmrd::watch(out, &w);
    submit_bio(WRITE, out);
    bio* in = tmrd::make_bio(bdev, 8, 1);
    tmrd::watch(in, &r);
    submit_bio(READ, in);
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
  EXPECT_EQ(first.nr_sectors, 8u);
  EXPECT_EQ(first.bios, 1);
}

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
    bio* b = tmrd::make_bio(bdev, c.sector, (int)((c.bytes + 4095) / 4096), c.bytes > 4096 ? 4096 : c.bytes);
    if (c.bytes > 4096) b->bi_io_vec[b->bi_vcnt - 1].bv_len = c.bytes - 4096 * (b->bi_vcnt - 1u);
    b->bi_size = c.bytes;
    tmrd::watch(b, &e);
    if (c.dead) rd.q->queue_flags |= 1u << QUEUE_FLAG_DEAD;
    submit_bio(READ, b);
    rd.q->queue_flags &= ~(1u << QUEUE_FLAG_DEAD);
    logged = rd.logged;
    tmrd::free_bio(b);
  });
  EXPECT_EQ(e.calls, 1);
  EXPECT_EQ(e.error, c.error);
  EXPECT_EQ(logged, c.error ? 0 : 1);
  if (*c.message) EXPECT_TRUE(printed(c.message)) << printk_text();
}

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
    rd.mode = tmrd::Mode::Hold;
    bio* a = tmrd::make_bio(bdev, 8, 1);
    a->bi_rw |= 1u << BIO_RW_SYNC;
    submit_bio(WRITE, a);  // handed to the driver, which holds it
    bio* b = tmrd::make_bio(bdev, 16, 1);
    b->bi_rw |= 1u << BIO_RW_SYNC;
    submit_bio(WRITE, b);
    logged = rd.logged;
    held = rd.nheld;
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
    rd.mode = tmrd::Mode::Stop;
    bio* a = tmrd::make_bio(bdev, 8, 1);
    tmrd::watch(a, &e);
    submit_bio(WRITE, a);
    rd.mode = tmrd::Mode::RestartInside;
    spin_lock_irq(&rd.lock);
    blk_start_queue(rd.q);
    spin_unlock_irq(&rd.lock);
    kblockd_flush();
    for (n = 0; n < rd.logged && n < 4; n++) tavro::memcpy(threads[n], rd.log[n].thread, 16);
    tmrd::free_bio(a);
  });
  std::vector<std::string> seen;
  for (int i = 0; i < n; i++) seen.push_back(std::string(threads[i], ::strnlen(threads[i], 16)));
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
    queued = test_bit(0, &rd.q->unplug_work.pending) != 0;
    spin_unlock_irq(&rd.lock);
    tmrd::teardown();
    logged = rd.logged;
    tmrd::free_bio(a);
  });
  EXPECT_TRUE(queued);
  EXPECT_EQ(logged, 3);
  EXPECT_EQ(e.calls, 1);
  EXPECT_EQ(module_refcount(&tmrd::owner), 0u);
}

// ---- bios ----

struct Alloc {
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
    EXPECT_EQ((int)r.pool, c.pool);
  }
}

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
    bio* b = tmrd::make_bio(nullptr, 100, 1);
    b->bi_end_io = tmrd::count_end;
    b->bi_private = &e;
    bio_pair* bp = bio_split(b, bio_split_pool, 2);
    r.size1 = bp->bio1.bi_size;
    r.size2 = bp->bio2.bi_size;
    r.sector2 = bp->bio2.bi_sector;
    r.offset2 = bp->bio2.bi_io_vec[0].bv_offset;
    bio_endio(&bp->bio1, bp->bio1.bi_size, 0);
    bio_endio(&bp->bio2, bp->bio2.bi_size, 0);
    r.ended_before = e.calls;
    bio_pair_release(bp);
    r.ended_after = e.calls;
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
    blk_queue_init_tags(q, 300, nullptr);
    r.depth300 = q->queue_tags->max_depth;
    blk_queue_free_tags(q);

    blk_queue_init_tags(q, 40, nullptr);
    static request rqs[160];
    tavro::memset(rqs, 0, sizeof rqs);
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    auto start = [&](request* rq) {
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
    if (hand_out(0, &max) != 40 || max != 39) r.never40 = false;
    r.all_out_answer = start(&rqs[40]);
    for (int i = 0; i < 40; i++)
      if (i != 3 && i != 39) blk_queue_end_tag(q, &rqs[i]);
    rqs[0].tag = 0;  // a driver ending its tag a second time
    blk_queue_end_tag(q, &rqs[0]);
    r.second_end_busy = q->queue_tags->busy;
    // Within the map's words, then past them, with tags 3 and 39 out.
    blk_queue_resize_tags(q, 60);
    max = -1;
    r.after60 = hand_out(41, &max);
    r.max_after60 = max;
    end_all(41, r.after60);
    blk_queue_resize_tags(q, 100);
    r.busy_after100 = q->queue_tags->busy;
    r.held3 = blk_queue_find_tag(q, 3) == &rqs[3];
    r.held39 = blk_queue_find_tag(q, 39) == &rqs[39];
    max = -1;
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
  long answer = 0x7E7E;
  u64 out = 0;
  auto body = [&](block_device* bdev) {
    u64* buf = static_cast<u64*>(kmalloc(sizeof(u64), GFP_KERNEL));
    *buf = (u64)c.arg;
    answer = ioctl_by_bdev(bdev, c.cmd, c.buffer ? reinterpret_cast<unsigned long>(buf) : (unsigned long)c.arg);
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
    with_disk({0, 1024}, body);
  }
  EXPECT_EQ(answer, c.answer);
  if (c.answer == 0 && c.buffer) EXPECT_EQ(out, (u64)c.out);
}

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
  int op, pno;
  s64 start, length;  // sectors
  long answer;
};
void PrintTo(const Pg& c, std::ostream* os) { *os << c.label; }
class Blkpg : public BlockLayer, public ::testing::WithParamInterface<Pg> {};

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
      part->start = start * 512;
      part->length = length * 512;
      part->pno = pno;
      *arg = {op, 0, (s32)sizeof *part, part};
      return (long)ioctl_by_bdev(bdev, 0x1269, reinterpret_cast<unsigned long>(arg));
    };
    first = call(1, 1, 0, 32);
    answer = call(c.op, c.pno, c.start, c.length);
    kfree(part);
    kfree(arg);
  });
  EXPECT_EQ(first, 0);
  EXPECT_EQ(answer, c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Partitions, Blkpg,
    ::testing::Values(Pg{"TouchingTheNeighboursEnd", 1, 2, 32, 16, 0}, Pg{"OneSectorOfOverlap", 1, 2, 31, 16, -EBUSY},
                      Pg{"NumberZero", 1, 0, 64, 8, -EINVAL}, Pg{"NumberOfTheMinorCount", 1, 16, 64, 8, -EINVAL},
                      Pg{"PastTheCapacity", 1, 2, 120, 16, -EINVAL}, Pg{"UpToTheCapacity", 1, 2, 112, 16, 0},
                      Pg{"DeleteAMissingOne", 2, 3, 0, 0, -ENXIO}, Pg{"DeleteAClosedOne", 2, 1, 0, 0, 0},
                      Pg{"AnotherOp", 3, 2, 64, 8, -EINVAL}),
    [](const ::testing::TestParamInfo<Pg>& i) { return std::string(i.param.label); });

}  // namespace
