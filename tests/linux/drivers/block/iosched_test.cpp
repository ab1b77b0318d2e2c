// The deadline and anticipatory schedulers on the in-test RAM disk: their tunables through a
// program, the dispatch orders off the request log while the disk holds its queue stopped,
// merges, insert positions, anticipation between two tasks, classes and warnings.
#include <cstring>
#include <string>
#include <vector>

#include "tests/linux/drivers/block/block_fixture.h"
#include "tests/dev32/syscall_numbers.h"

#include "asm/errno.h"
#include "linux/bio.h"
#include "linux/blkdev.h"
#include "linux/fs.h"
#include "linux/jiffies.h"
#include "linux/kdev_t.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/timer.h"
#include "linux/workqueue.h"
#include "os2/mm/om_slab.h"

extern "C" int QVRX_INITCALL_4deadline_slab_setup(void);
extern "C" int QVRX_INITCALL_4as_slab_setup(void);

namespace {

using blocktest::BlockLayer;
using tmrd::rd;
using namespace tavro;
using namespace names::calls;

// A request as the log shows it: direction, start and length.
struct Seen {
  int dir;
  u32 sector, nr_sectors;
  bool operator==(const Seen&) const = default;
};

// The log, copied by a task into plain memory (nothing on a driver stack allocates).
struct Snapshot {
  Seen seen[64];
  int n;
  void take() {
    n = rd.logged;
    for (int i = 0; i < n; i++) seen[i] = {rd.log[i].dir, rd.log[i].sector, rd.log[i].nr_sectors};
  }
  std::vector<Seen> vector() const { return std::vector<Seen>(seen, seen + n); }
};

void stop_queue() {
  spin_lock_irq(&rd.lock);
  blk_stop_queue(rd.q);
  spin_unlock_irq(&rd.lock);
}

void start_queue() {
  spin_lock_irq(&rd.lock);
  blk_start_queue(rd.q);
  spin_unlock_irq(&rd.lock);
}

// A bio of `vectors` pages at sector, submitted in direction dir; freed by free_all.
struct Bios {
  bio* all[16];
  tmrd::Ended ends[16];
  int n;
  void submit(block_device* bdev, int dir, u32 sector, int vectors = 1, bool sync = false) {
    bio* b = tmrd::make_bio(bdev, sector, vectors);
    ends[n] = {};
    tmrd::watch(b, &ends[n], sync);
    all[n++] = b;
    submit_bio(dir, b);
  }
  void free_all() {
    for (int i = 0; i < n; i++) tmrd::free_bio(all[i]);
    n = 0;
  }
};

class IoSched : public BlockLayer {
 protected:
  void SetUp() override {
    BlockLayer::SetUp();
    ASSERT_EQ(initcall(QVRX_INITCALL_4deadline_slab_setup), 0);
    ASSERT_EQ(initcall(QVRX_INITCALL_4as_slab_setup), 0);
  }
  // The disk with the scheduler, its queue stopped while body queues bios, then started: the
  // log holds the dispatch order.
  std::vector<Seen> held(elevator_s* e, const std::function<void(block_device*, Bios&)>& body, u32 capacity = 4096) {
    static Snapshot out;
    static Bios bios;
    out = {};
    bios = {};
    tmrd::Limits limits = {};
    limits.elevator = e;
    with_disk(limits, [&](block_device* bdev) {
      stop_queue();
      body(bdev, bios);
      start_queue();
      for (int i = 0; i < bios.n; i++) tmrd::wait_ended(bios.ends[i]);
      out.take();
      bios.free_all();
    }, capacity);
    return out.vector();
  }
};

// ---- deadline ----

struct Order {
  const char* label;
  std::function<void(block_device*, Bios&)> body;
  std::vector<Seen> want;
};

class DeadlineOrders : public IoSched, public ::testing::WithParamInterface<Order> {};

TEST_P(DeadlineOrders, DispatchFollowsTheSweepTheStarvationAndTheExpiry) {
  EXPECT_EQ(held(&iosched_deadline, GetParam().body), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Deadline, DeadlineOrders,
    ::testing::Values(
        Order{"UpwardBySector",
              [](block_device* b, Bios& s) {
                for (u32 sector : {300u, 50u, 100u}) s.submit(b, READ, sector);
              },
              {{READ, 50, 8}, {READ, 100, 8}, {READ, 300, 8}}},
        Order{"TheThirdDecisionServesWrites",
              [](block_device* b, Bios& s) {
                s.submit(b, WRITE, 500);
                for (u32 sector : {1000u, 2000u, 3000u}) s.submit(b, READ, sector);
              },
              {{READ, 1000, 8}, {READ, 2000, 8}, {WRITE, 500, 8}, {READ, 3000, 8}}},
        Order{"AnExpiredReadGoesFirst",
              [](block_device* b, Bios& s) {
                s.submit(b, READ, 3500);
                u32 due = (u32)jiffies + 155;
                while (!time_after(jiffies, due)) {
                  set_current_state(TASK_UNINTERRUPTIBLE);
                  schedule_timeout(1);
                }
                s.submit(b, READ, 100);
                s.submit(b, READ, 200);
              },
              {{READ, 3500, 8}, {READ, 100, 8}, {READ, 200, 8}}},
        Order{"BeforeItsExpiryItWaitsItsTurn",
              [](block_device* b, Bios& s) {
                for (u32 sector : {3500u, 100u, 200u}) s.submit(b, READ, sector);
              },
              {{READ, 100, 8}, {READ, 200, 8}, {READ, 3500, 8}}},
        Order{"TheOlderOfOneStartGoesWhenTheNewerIsSorted",
              [](block_device* b, Bios& s) {
                s.submit(b, READ, 800);
                s.submit(b, READ, 800, 2);
                s.submit(b, READ, 100);
              },
              {{READ, 800, 8}, {READ, 100, 8}, {READ, 800, 16}}},
        Order{"ABackMergeThroughTheHash",
              [](block_device* b, Bios& s) {
                s.submit(b, READ, 1000);
                s.submit(b, READ, 2000);
                s.submit(b, READ, 2008);
              },
              {{READ, 1000, 8}, {READ, 2000, 16}}},
        Order{"AFrontMergeThroughTheTree",
              [](block_device* b, Bios& s) {
                s.submit(b, READ, 1000);
                s.submit(b, READ, 3000);
                s.submit(b, READ, 2992);
              },
              {{READ, 1000, 8}, {READ, 2992, 16}}},
        Order{"NoFrontMergeWhenTheyAreOff",
              [](block_device* b, Bios& s) {
                static const char off[] = "0";
                attribute* a = rd.q->elevator.kobj.ktype->default_attrs[3];  // front_merges
                rd.q->elevator.kobj.ktype->sysfs_ops->store(&rd.q->elevator.kobj, a, off, 1);
                s.submit(b, READ, 1000);
                s.submit(b, READ, 3000);
                s.submit(b, READ, 2992);
              },
              {{READ, 1000, 8}, {READ, 2992, 8}, {READ, 3000, 8}}}),
    [](const ::testing::TestParamInfo<Order>& i) { return std::string(i.param.label); });

// A barrier asked to be sorted goes after everything sorted; an unknown position queues nothing.
TEST_F(IoSched, DeadlinePositions) {
  bool empty_after_bad = false;
  std::vector<Seen> order = held(&iosched_deadline, [&](block_device* b, Bios& s) {
    s.submit(b, READ, 300);
    s.submit(b, READ, 100);
    for (u32 flags : {REQ_CMD, REQ_CMD | REQ_HARDBARRIER}) {
      request* rq = blk_get_request(rd.q, READ, GFP_KERNEL);
      rq->flags |= flags;
      rq->sector = rq->hard_sector = 50;
      spin_lock_irq(&rd.lock);
      if (flags & REQ_HARDBARRIER) {
        __elv_add_request(rd.q, rq, ELEVATOR_INSERT_SORT, 0);
      } else {
        __elv_add_request(rd.q, rq, 7, 0);
        empty_after_bad = list_empty(&rd.q->queue_head);
        __blk_put_request(rd.q, rq);
      }
      spin_unlock_irq(&rd.lock);
    }
  });
  EXPECT_EQ(order, (std::vector<Seen>{{READ, 100, 8}, {READ, 300, 8}, {READ, 50, 0}}));
  EXPECT_TRUE(empty_after_bad);
  EXPECT_TRUE(printed("deadline_insert_request: bad insert point 7\n")) << printk_text();
}

// Without their record caches neither scheduler starts, and the queue keeps no data of theirs.
TEST_F(IoSched, WithoutItsCacheASchedulerRefusesToStart) {
  int deadline = 0, as = 0;
  bool clean = false;
  run([&] {
    kmem_cache_s* keep_dl = deadline_drq_cachep;
    kmem_cache_s* keep_as = as_arq_cachep;
    deadline_drq_cachep = nullptr;
    as_arq_cachep = nullptr;
    tmrd::Limits limits = {};
    limits.elevator = &iosched_deadline;
    deadline = tmrd::setup(128, limits);
    clean = rd.q && !rd.q->elevator.elevator_data;
    tmrd::teardown();
    limits.elevator = &iosched_as;
    as = tmrd::setup(128, limits);
    clean = clean && rd.q && !rd.q->elevator.elevator_data;
    tmrd::teardown();
    deadline_drq_cachep = keep_dl;
    as_arq_cachep = keep_as;
  });
  EXPECT_EQ(deadline, -ENOMEM);
  EXPECT_EQ(as, -ENOMEM);
  EXPECT_TRUE(clean);
}

// ---- the tunables, through a program ----

struct Tunable {
  const char* file;
  const char* write;  // null: read only
  std::string want;   // what it reads then
};

class IoSchedDoor : public IoSched {
 protected:
  // Each row read (after its write, if any) by a program with sysfs mounted: what differs.
  std::vector<std::string> rows_differ(elevator_s* e, const std::vector<Tunable>& rows) {
    long made = 1;
    run([&] {
      tmrd::Limits limits = {};
      limits.elevator = e;
      made = tmrd::setup(128, limits);
    });
    std::vector<std::string> wrong;
    if (made) return {"the disk: " + std::to_string(made)};
    run_program([&](sim::ProgramContext& ctx) {
      door::Door d(ctx);
      u32 sys = names::addr(names::put(ctx, "/sys"));
      d.call(nr::sys_mkdir, {sys, 0755});
      if (long m = d.call(nr::sys_mount, {0, sys, names::addr(names::put(ctx, "sysfs")), 0, 0})) {
        wrong.push_back("mount " + std::to_string(m));
        return 0;
      }
      for (const Tunable& t : rows) {
        std::string path = std::string("/sys/block/tmrd/queue/iosched/") + t.file;
        u32 p = names::addr(names::put(ctx, path));
        std::string got;
        if (t.write) {
          long fd = d.call(nr::sys_open, {p, FILE_FL_WRONLY, 0});
          long n = fd < 0 ? fd : d.call(nr::sys_write, {(u32)fd, names::addr(names::put(ctx, t.write)),
                                                        (u32)strlen(t.write)});
          if (fd >= 0) d.call(nr::sys_close, {(u32)fd});
          if (n < 0) got = "(write " + std::to_string(n) + ") ";
        }
        long fd = d.call(nr::sys_open, {p, FILE_FL_RDONLY, 0});
        char* buf = names::put(ctx, std::string(200, '\0'));
        long n = fd < 0 ? fd : d.call(nr::sys_read, {(u32)fd, names::addr(buf), 200});
        if (fd >= 0) d.call(nr::sys_close, {(u32)fd});
        got += n < 0 ? "(read " + std::to_string(n) + ")" : std::string(buf, (size_t)n);
        if (got != t.want) wrong.push_back(path + " " + (t.write ? t.write : "") + ": " + got);
      }
      d.call(nr::sys_umount, {sys, 0});
      d.call(nr::sys_rmdir, {sys});
      return 0;
    });
    run([] { tmrd::teardown(); });
    return wrong;
  }
};

TEST_F(IoSchedDoor, DeadlineTunablesReadAndStoreWithTheirClamps) {
  std::vector<Tunable> rows = {
      {"read_expire", nullptr, "155\n"},          {"write_expire", nullptr, "1550\n"},
      {"writes_starved", nullptr, "2\n"},         {"front_merges", nullptr, "1\n"},
      {"fifo_batch", nullptr, "16\n"},            {"front_merges", "5", "1\n"},
      {"fifo_batch", "4294967295", "0\n"},        {"read_expire", "4294967295", "0\n"},
      {"writes_starved", "4294967295", "-1\n"},   {"write_expire", "40", "40\n"},
  };
  EXPECT_EQ(rows_differ(&iosched_deadline, rows), std::vector<std::string>{});
}

TEST_F(IoSchedDoor, AnticipatoryTunablesShowMillisecondsAndStoreTicks) {
  std::vector<Tunable> rows = {
      {"read_expire", nullptr, "122\n"},
      {"write_expire", nullptr, "248\n"},
      {"antic_expire", nullptr, "6\n"},
      {"read_batch_expire", nullptr, "248\n"},
      {"write_batch_expire", nullptr, "61\n"},
      {"antic_expire", "1", "3\n"},
      {"antic_expire", "0", "0\n"},
      {"est_time", nullptr, "0 % exit probability\n0 ms new thinktime\n0 sectors new seek distance\n"},
      {"est_time", "5", "(write -13) 0 % exit probability\n0 ms new thinktime\n0 sectors new seek distance\n"},
  };
  EXPECT_EQ(rows_differ(&iosched_as, rows), std::vector<std::string>{});
}

// ---- anticipatory ----

struct Choice {
  const char* label;
  u32 head;
  u32 a, b;
  u32 winner;
};

class AsChoices : public IoSched, public ::testing::WithParamInterface<Choice> {};

// The head is where the first read ended; of the two queued next, the winner goes first.
TEST_P(AsChoices, TheSweepPrefersWhatLiesAheadAndShortBackSeeks) {
  const Choice& c = GetParam();
  static Snapshot order;
  static Bios bios;
  order = {};
  bios = {};
  tmrd::Limits limits = {};
  limits.elevator = &iosched_as;
  limits.null_disk = true;
  with_disk(limits, [&](block_device* bdev) {
    bios.submit(bdev, READ, c.head - 8, 1, true);
    tmrd::wait_ended(bios.ends[0]);
    stop_queue();
    bios.submit(bdev, READ, c.a);
    bios.submit(bdev, READ, c.b);
    start_queue();
    tmrd::wait_ended(bios.ends[1]);
    tmrd::wait_ended(bios.ends[2]);
    order.take();
    bios.free_all();
  }, 8000000);
  ASSERT_EQ(order.n, 3);
  EXPECT_EQ(order.seen[1].sector, c.winner);
}

INSTANTIATE_TEST_SUITE_P(Anticipatory, AsChoices,
                         ::testing::Values(Choice{"AShortBackSeekBeatsAFartherForward", 10000, 10030, 9990, 9990},
                                           Choice{"ANearForwardBeatsABackSeek", 10000, 9990, 10010, 10010},
                                           Choice{"FarBehindLosesToAnyAhead", 3000000, 1000000, 7000000, 7000000},
                                           Choice{"OfTwoFarBehindTheLowerWins", 3000000, 900000, 500000, 500000}),
                         [](const ::testing::TestParamInfo<Choice>& i) { return std::string(i.param.label); });

// Anticipation between task A, whose read has just completed, and task B reading far away.
struct Antic {
  const char* label;
  u32 antic_ms;   // antic_expire stored
  bool a_reads_again;  // A's nearby read while B waits
  bool a_exits;        // A ends before B reads
};

class Anticipation : public IoSched, public ::testing::WithParamInterface<Antic> {};

struct AnticRun {
  u32 completed, b_submitted, b_ended, a_again_ended;
  Snapshot order;
};

TEST_P(Anticipation, AFarReadWaitsForTheTaskThatJustRead) {
  const Antic& c = GetParam();
  static AnticRun r;
  r = {};
  static block_device* bdev;
  static Bios bios_;
  static Bios* bios = &bios_;
  bios_ = {};
  bdev = nullptr;
  std::string ms = std::to_string(c.antic_ms);
  run([&] {
    tmrd::Limits limits = {};
    limits.elevator = &iosched_as;
    if (tmrd::setup(4096, limits)) return;
    attribute* a = rd.q->elevator.kobj.ktype->default_attrs[3];  // antic_expire
    rd.q->elevator.kobj.ktype->sysfs_ops->store(&rd.q->elevator.kobj, a, ms.c_str(), ms.size());
    bdev = bdget(MKDEV((u32)rd.major, 0));
    if (blkdev_get(bdev, FILE_MODE_READ | FILE_MODE_WRITE, 0)) bdev = nullptr;
  });
  ASSERT_NE(bdev, nullptr);
  // A: one read, then (while B waits) perhaps another close by.
  static std::function<void()> b_body;
  b_body = [] {
    r.b_submitted = (u32)jiffies;
    bios->submit(bdev, READ, 3000, 1, true);
    tmrd::wait_ended(bios->ends[1]);
    r.b_ended = (u32)jiffies;
  };
  run([&] {
    bios->submit(bdev, READ, 0, 1, true);
    tmrd::wait_ended(bios->ends[0]);
    r.completed = (u32)jiffies;
    if (c.a_exits) return;
    kernel_thread([](void*) -> int {
      b_body();
      return 0;
    }, nullptr, 0);
    // B's read is queued and held back.
    while (rd.logged < 2 && elv_queue_empty(rd.q)) {
      set_current_state(TASK_UNINTERRUPTIBLE);
      schedule_timeout(1);
    }
    if (c.a_reads_again) {
      bios->submit(bdev, READ, 8, 1, true);
      tmrd::wait_ended(bios->ends[2]);
      r.a_again_ended = (u32)jiffies;
    }
    while (!bios->ends[1].calls) {
      set_current_state(TASK_UNINTERRUPTIBLE);
      schedule_timeout(1);
    }
  }, "reader A");
  if (c.a_exits) run([&] { b_body(); }, "reader B");
  run([&] {
    r.order.take();
    bios->free_all();
    blkdev_put(bdev);
    tmrd::teardown();
  });
  u32 ticks = c.antic_ms * 310 / 1000;
  if (c.a_exits) {
    EXPECT_LT(r.b_ended - r.b_submitted, ticks) << "B waited for a task that had gone";
    return;
  }
  EXPECT_GE(r.b_ended - r.completed, ticks);
  if (c.a_reads_again) {
    EXPECT_LT(r.a_again_ended - r.completed, ticks);
    EXPECT_EQ(r.order.vector(), (std::vector<Seen>{{READ, 0, 8}, {READ, 8, 8}, {READ, 3000, 8}}));
  } else {
    EXPECT_EQ(r.order.vector(), (std::vector<Seen>{{READ, 0, 8}, {READ, 3000, 8}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Anticipatory, Anticipation,
                         ::testing::Values(Antic{"ALongWait", 1000, false, false},
                                           Antic{"TheNearbyReadGoesAtOnce", 1000, true, false},
                                           Antic{"AnExitEndsIt", 1000, false, true}),
                         [](const ::testing::TestParamInfo<Antic>& i) { return std::string(i.param.label); });

// A task's writes are synchronous when it marks them so: only synchronous requests feed its
// seek statistics, which est_time shows for a task without samples.
class AsClasses : public IoSched, public ::testing::WithParamInterface<bool> {};

TEST_P(AsClasses, ASyncWriteCountsInTheTasksHistory) {
  static char page[200];
  memset(page, 0, sizeof page);
  static Bios bios;
  bios = {};
  bool syncwrite = GetParam();
  tmrd::Limits limits = {};
  limits.elevator = &iosched_as;
  with_disk(limits, [&](block_device* bdev) {
    if (syncwrite) current->flags |= PF_SYNCWRITE;
    bios.submit(bdev, WRITE, 0, 1, true);
    tmrd::wait_ended(bios.ends[0]);
    bios.submit(bdev, WRITE, 3000, 1, true);
    tmrd::wait_ended(bios.ends[1]);
    current->flags &= ~PF_SYNCWRITE;
    attribute* a = rd.q->elevator.kobj.ktype->default_attrs[0];  // est_time
    rd.q->elevator.kobj.ktype->sysfs_ops->show(&rd.q->elevator.kobj, a, page);
    bios.free_all();
  }, 4096);
  std::string shown = page;
  EXPECT_NE(shown.find(syncwrite ? "374 sectors new seek distance" : "0 sectors new seek distance"), std::string::npos)
      << shown;
}

INSTANTIATE_TEST_SUITE_P(Anticipatory, AsClasses, ::testing::Bool());

TEST_F(IoSched, AsRequestsWithOneStartDispatchTogetherInOrder) {
  std::vector<Seen> order = held(&iosched_as, [](block_device* b, Bios& s) {
    s.submit(b, READ, 800);
    s.submit(b, READ, 3000);
    s.submit(b, READ, 800, 2);
    s.submit(b, READ, 800, 3);
  });
  EXPECT_EQ(order, (std::vector<Seen>{{READ, 800, 8}, {READ, 800, 16}, {READ, 800, 24}, {READ, 3000, 8}}));
}

// Each misuse prints its line with the function that found it, and the queue goes on.
struct Misuse {
  const char* label;
  void (*act)(request* rq);
  const char* line;
};

class AsWarnings : public IoSched, public ::testing::WithParamInterface<Misuse> {};

TEST_P(AsWarnings, EachPrintsItsLine) {
  const Misuse& m = GetParam();
  bool again = false;
  static Bios bios;
  bios = {};
  tmrd::Limits limits = {};
  limits.elevator = &iosched_as;
  with_disk(limits, [&](block_device* bdev) {
    bios.submit(bdev, READ, 0, 1, true);
    tmrd::wait_ended(bios.ends[0]);
    request* rq = blk_get_request(rd.q, READ, GFP_KERNEL);
    rq->flags |= REQ_CMD;
    rq->sector = rq->hard_sector = 100;
    spin_lock_irq(&rd.lock);
    blk_stop_queue(rd.q);
    __elv_add_request(rd.q, rq, ELEVATOR_INSERT_SORT, 0);
    request* next = elv_next_request(rd.q);  // dispatched: state 2
    if (next == rq) m.act(rq);
    spin_unlock_irq(&rd.lock);
    // The queue still serves.
    start_queue();
    bios.submit(bdev, READ, 200, 1, true);
    again = tmrd::wait_ended(bios.ends[1]);
    bios.free_all();
  });
  EXPECT_TRUE(printed(m.line)) << printk_text();
  EXPECT_TRUE(again);
}

INSTANTIATE_TEST_SUITE_P(
    Anticipatory, AsWarnings,
    ::testing::Values(
        Misuse{"APutWhileDispatched",
               [](request* rq) {
                 elv_put_request(rq->q, rq);  // still dispatched
                 blkdev_dequeue_request(rq);
                 __blk_put_request(rq->q, rq);
               },
               "arq->state 2\nBadness in as_put_request"},
        Misuse{"ARequeueOfOneNotRemoved",
               [](request* rq) {
                 list_del_init(&rq->queuelist);  // taken by the driver, never removed
                 elv_requeue_request(rq->q, rq);
                 blkdev_dequeue_request(rq);
                 end_that_request_last(rq);
               },
               "arq->state 2\nBadness in as_requeue_request"},
        Misuse{"AContextExitedTwice",
               [](request* rq) {
                 as_io_context* aic = current->io_context->aic;
                 aic->exit(aic);
                 aic->exit(aic);
                 blkdev_dequeue_request(rq);
                 end_that_request_last(rq);
               },
               "Badness in exit_as_io_context"}),
    [](const ::testing::TestParamInfo<Misuse>& i) { return std::string(i.param.label); });

// A task's exit and the queue's clean-up free its statistics with its I/O context.
TEST_F(IoSched, ATasksExitFreesItsAsIoContext) {
  static u32 before, during, after;
  static kmem_cache_s* cache;
  tmrd::Limits limits = {};
  limits.elevator = &iosched_as;
  run([&] {
    cache = kmem_find_general_cachep(sizeof(as_io_context), GFP_KERNEL);
    before = objects_in_use(cache);
    tmrd::setup(128, limits);
  });
  run([&] {
    block_device* bdev = bdget(MKDEV((u32)rd.major, 0));
    if (blkdev_get(bdev, FILE_MODE_READ, 0)) return;
    static Bios bios;
    bios = {};
    bios.submit(bdev, READ, 0, 1, true);
    tmrd::wait_ended(bios.ends[0]);
    during = objects_in_use(cache);
    bios.free_all();
    blkdev_put(bdev);
  }, "reader");
  // The queue let go of the task it last anticipated.
  run([&] {
    tmrd::teardown();
    after = objects_in_use(cache);
  });
  EXPECT_GT(during, before);
  EXPECT_EQ(after, before);
}

// Stores text into the scheduler's tunable number `index` (the order of its "iosched" files).
void store_tunable(int index, const char* text) {
  attribute* a = rd.q->elevator.kobj.ktype->default_attrs[index];
  rd.q->elevator.kobj.ktype->sysfs_ops->store(&rd.q->elevator.kobj, a, text, strlen(text));
}

// The test drives the disk itself, its queue stopped: it takes every request a write batch
// offers at once (the batch's size is the limit it started with) and reads one at a time,
// writes and reads always queued. Completed at once under a long batch time, a write batch
// doubles the limit; held for more than three times a short batch time, it halves it each
// time, down to 1.
TEST_F(IoSched, AWriteBatchThatAlwaysOverrunsHalvesTheLimitDownToOne) {
  static struct {
    int sizes[16];
    int batches;
    bool stuck;
  } r;
  r = {};
  static block_device* bdev;
  bdev = nullptr;
  constexpr int kWrites = 100, kReads = 60, kFast = 4, kBatches = 10;
  static Bios writes[kWrites / 16 + 1], reads[kReads / 16 + 1];
  for (Bios& b : writes) b = {};
  for (Bios& b : reads) b = {};
  run([&] {
    tmrd::Limits limits = {};
    limits.elevator = &iosched_as;
    if (tmrd::setup(8192, limits)) return;
    const u32 made = (u32)jiffies;
    store_tunable(3, "0");     // antic_expire: no anticipation
    store_tunable(4, "1");     // read_batch_expire: a tick
    store_tunable(5, "5000");  // write_batch_expire: longer than any fast batch
    bdev = bdget(MKDEV((u32)rd.major, 0));
    if (blkdev_get(bdev, FILE_MODE_READ | FILE_MODE_WRITE, 0)) {
      bdev = nullptr;
      return;
    }
    stop_queue();
    for (int i = 0; i < kWrites; i++) writes[i / 16].submit(bdev, WRITE, (u32)i * 16);
    for (int i = 0; i < kReads; i++) reads[i / 16].submit(bdev, READ, 4000 + (u32)i * 16, 1, true);
    auto sleep = [](u32 ticks) {
      set_current_state(TASK_UNINTERRUPTIBLE);
      schedule_timeout(ticks);
    };
    request* taken[kWrites];
    int reads_done = 0;
    while (r.batches < kBatches) {
      int n = 0;
      spin_lock_irq(&rd.lock);
      while (n < kWrites) {
        request* rq = elv_next_request(rd.q);
        if (!rq) break;
        blkdev_dequeue_request(rq);
        taken[n++] = rq;
        if (rq_data_dir(rq) == READ) break;
      }
      spin_unlock_irq(&rd.lock);
      if (!n || reads_done == kReads - 1) {
        r.stuck = true;
        break;
      }
      if (rq_data_dir(taken[0]) == READ) {
        // The first read is the first batch's, whose time began when the queue was made, with
        // the old read batch time: it is overrun, and the limit goes from 2 to 1.
        while (!reads_done && (s32)((u32)jiffies - made) <= 100) sleep(1);
        // The synchronous batch's tick passes, so that it ends after the next read.
        sleep(1);
        reads_done++;
        if (r.batches == kFast) store_tunable(5, "10");  // 3 ticks from the next batch on
      } else {
        r.sizes[r.batches++] = n;
        if (r.batches > kFast) {
          const u32 from = (u32)jiffies;
          while ((s32)((u32)jiffies - from) < 150) sleep(1);
        }
      }
      spin_lock_irq(&rd.lock);
      for (int i = 0; i < n; i++) {
        end_that_request_first(taken[i], 1, (int)taken[i]->hard_nr_sectors);
        end_that_request_last(taken[i]);
      }
      spin_unlock_irq(&rd.lock);
    }
    start_queue();
    for (Bios& b : writes)
      for (int i = 0; i < b.n; i++) tmrd::wait_ended(b.ends[i]);
    for (Bios& b : reads)
      for (int i = 0; i < b.n; i++) tmrd::wait_ended(b.ends[i]);
    for (Bios& b : writes) b.free_all();
    for (Bios& b : reads) b.free_all();
    blkdev_put(bdev);
    tmrd::teardown();
  });
  ASSERT_NE(bdev, nullptr);
  EXPECT_FALSE(r.stuck);
  EXPECT_EQ(std::vector<int>(r.sizes, r.sizes + r.batches), (std::vector<int>{1, 2, 4, 8, 16, 8, 4, 2, 1, 1}));
}

// Timers on the wheel that carry the queue as their data, but its unplug timer: by address
// only, so that it may be asked of a queue already freed.
int queue_timers(request_queue* q) {
  tvec_t_base_s* base = &per_cpu__tvec_bases;
  const timer_list* unplug = &q->unplug_timer;
  int n = 0;
  auto walk = [&](list_head* heads, u32 count) {
    for (u32 i = 0; i < count; i++)
      for (list_head* e = heads[i].next; e != &heads[i]; e = e->next) {
        timer_list* t = reinterpret_cast<timer_list*>(e);  // the links come first
        if (t->data == reinterpret_cast<u32>(q) && t != unplug) n++;
      }
  };
  unsigned long flags;
  spin_lock_irqsave(&base->lock, flags);
  walk(base->tv1.vec, TVR_SIZE);
  walk(base->tv2.vec, TVN_SIZE);
  walk(base->tv3.vec, TVN_SIZE);
  walk(base->tv4.vec, TVN_SIZE);
  walk(base->tv5.vec, TVN_SIZE);
  spin_unlock_irqrestore(&base->lock, flags);
  return n;
}

// A work item on "kblockd" that takes ten ticks before it is done.
struct SlowWork {
  work_struct work;
  volatile bool done;
};
void slow_work_fn(void* data) {
  set_current_state(TASK_UNINTERRUPTIBLE);
  schedule_timeout(10);
  static_cast<SlowWork*>(data)->done = true;
}

// Anticipation waits for task A with its timer armed for seconds when the only other request
// leaves the queue as a driver takes one away: the queue empty, its clean-up takes the timer
// off the wheel and lets what "kblockd" holds finish first.
TEST_F(IoSched, AsCleanUpStopsTheAnticipationTimerAndFlushesKblockd) {
  static struct {
    int armed, after;
    bool anticipating, taken, flushed;
  } r;
  r = {};
  static request_queue* q;
  static block_device* bdev;
  static SlowWork slow;
  q = nullptr;
  bdev = nullptr;
  run([&] {
    tmrd::Limits limits = {};
    limits.elevator = &iosched_as;
    if (tmrd::setup(4096, limits)) return;
    store_tunable(3, "5000");  // antic_expire: 1550 ticks
    q = rd.q;
    bdev = bdget(MKDEV((u32)rd.major, 0));
    if (blkdev_get(bdev, FILE_MODE_READ | FILE_MODE_WRITE, 0)) bdev = nullptr;
  });
  ASSERT_NE(bdev, nullptr);
  run([&] {
    static Bios bios;
    bios = {};
    bios.submit(bdev, READ, 0, 1, true);
    tmrd::wait_ended(bios.ends[0]);
    bios.free_all();
    // B's far read, queued and held back while A may read again.
    static volatile bool b_done;
    b_done = false;
    kernel_thread([](void*) -> int {
      request* rq = blk_get_request(q, READ, GFP_KERNEL);
      rq->flags |= REQ_CMD;
      rq->sector = rq->hard_sector = 3000;
      spin_lock_irq(&rd.lock);
      __elv_add_request(q, rq, ELEVATOR_INSERT_SORT, 0);
      r.anticipating = elv_next_request(q) == nullptr;
      r.armed = queue_timers(q);
      // The driver takes it away; it ends as no file-system request.
      elv_remove_request(q, rq);
      rq->flags &= ~REQ_CMD;
      end_that_request_last(rq);
      r.taken = elv_queue_empty(q);
      spin_unlock_irq(&rd.lock);
      b_done = true;
      return 0;
    }, nullptr, 0);
    while (!b_done) {
      set_current_state(TASK_UNINTERRUPTIBLE);
      schedule_timeout(1);
    }
  }, "reader A");
  run([&] {
    blkdev_put(bdev);
    slow.done = false;
    INIT_WORK(&slow.work, slow_work_fn, &slow);
    kblockd_schedule_work(&slow.work);
    tmrd::teardown();
    r.flushed = slow.done;
    r.after = queue_timers(q);
  });
  EXPECT_TRUE(r.anticipating);
  EXPECT_EQ(r.armed, 1) << "the anticipation timer";
  EXPECT_TRUE(r.taken);
  EXPECT_EQ(r.after, 0);
  EXPECT_TRUE(r.flushed);
  EXPECT_FALSE(printed("Badness")) << printk_text();
  EXPECT_FALSE(printed("BUG")) << printk_text();
}

}  // namespace
