// The root disk qvda: after its start, qvda and qvda1 as the daemon's drive map declares them,
// their sysfs files and log lines, a rescan, and the start's panics.
#include <cstring>
#include <string>
#include <vector>

#include "tests/linux/fs/disks_fixture.h"

#include "asm/errno.h"
#include "linux/blkdev.h"
#include "linux/completion.h"
#include "linux/device.h"
#include "linux/kdev_t.h"
#include "linux/kmod.h"
#include "linux/seq_file.h"
#include "linux/string.h"
#include "os2/mm/om_slab.h"
#include "os2/qvdisk.h"
#include "os2/qvinit.h"

namespace {

using namespace disks;
using tavro::dev_t;

// ---- the root disk ----

class RootDisk : public Disks {};

TEST_F(RootDisk, IsQvdaOn254WithItsPartitionFromTheDaemonsDriveMap) {
  struct {
    gendisk *whole, *part1, *beyond;
    int whole_part, part1_part;
    u32 map;
  } r = {};
  run([&] {
    // The partition index is the minor less the disk's first minor, 1: minor 1 gives 0, the whole
    // disk, and minor 2 gives 1.
    r.whole = get_gendisk(MKDEV(254, 1), &r.whole_part);
    r.part1 = get_gendisk(MKDEV(254, 2), &r.part1_part);
    // Each successful get_gendisk takes a reference on the disk, so both are dropped although they
    // name the same one.
    put_disk(r.whole);
    put_disk(r.part1);
    r.map = qvdisk_data.driveMap;
  });
  EXPECT_EQ(r.whole, qvdisk);
  EXPECT_EQ(r.part1, qvdisk);
  EXPECT_EQ(r.whole_part, 0);
  EXPECT_EQ(r.part1_part, 1);
  EXPECT_EQ(r.map, 1u << 2) << "drive C: alone";
  EXPECT_EQ(asked(275), 2u) << "the disk's start and the parser each ask";
  EXPECT_EQ(qvdisk->private_data, &qvdisk_data);
  EXPECT_STREQ(qvdisk->devfs_name, "qvda/0");
}

struct AttrCase {
  const char* path;
  const char* text;
};
// gtest finds this by argument-dependent lookup and prints the path for a failing case. Without it
// the parameter would be shown as raw bytes.
void PrintTo(const AttrCase& c, std::ostream* os) { *os << c.path; }

class RootDiskFiles : public Disks, public ::testing::WithParamInterface<AttrCase> {};

TEST_P(RootDiskFiles, Read) { EXPECT_EQ(cat(GetParam().path), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Sysfs, RootDiskFiles,
    ::testing::Values(AttrCase{"block/qvda/dev", "254:1\n"}, AttrCase{"block/qvda/range", "28\n"},
                      AttrCase{"block/qvda/size", "65536\n"},
                      AttrCase{"block/qvda/stat", "       0        0        0        0        0        0        0        "
                                                  "0        0        0        0\n"},
                      AttrCase{"block/qvda/qvda1/dev", "254:2\n"}, AttrCase{"block/qvda/qvda1/start", "0\n"},
                      AttrCase{"block/qvda/qvda1/size", "4096\n"},
                      AttrCase{"block/qvda/qvda1/stat", "       0        0        0        0\n"}),
    [](const auto& info) {
      // A gtest parameter name may hold no slash, so "block/qvda/qvda1/dev" becomes "qvda1_dev".
      // Each path in the table must begin with the 11 characters skipped here.
      std::string n = info.param.path + 11;  // past "block/qvda/"
      for (char& ch : n)
        if (ch == '/') ch = '_';
      return n.empty() ? std::string("disk") : n;
    });

TEST_F(RootDisk, HasNoQueueDirectoryAndNoOtherPartition) {
  EXPECT_FALSE(exists("block/qvda/queue"));
  // The positive answer for qvda1 shows that the lookup can succeed, which gives the two negative
  // ones their meaning.
  EXPECT_TRUE(exists("block/qvda/qvda1"));
  EXPECT_FALSE(exists("block/qvda/qvda2"));
}

TEST_F(RootDisk, LogsTheDiskThePartitionAndTheRootLine) {
  // The three positions are compared, so the test fixes the order of the lines as well as their
  // presence: disk, partition, then root.
  std::string text = printk_text();
  size_t disk = text.find(" qvda:"), part = text.find(" qvda1"),
         root = text.find(std::string(" (root: (points to ") + qv_root_path + "))\n      ");
  ASSERT_NE(disk, std::string::npos) << text;
  ASSERT_NE(part, std::string::npos) << text;
  ASSERT_NE(root, std::string::npos) << text;
  EXPECT_LT(disk, part);
  EXPECT_LT(part, root);
  // Searching from the root line on keeps an earlier match in the log from counting.
  EXPECT_NE(text.find("\r  \r", root), std::string::npos);
}

// ---- the root disk's start-up failures ----

struct InitFailure {
  const char* label;
  bool refuse;       // the daemon answers 275 with rc 15
  bool empty_map;    // the daemon answers 275 with map 0
  bool chains_full;  // every chain from 254 to 1 is taken first
  const char* panic;
};
void PrintTo(const InitFailure& c, std::ostream* os) { *os << c.label; }

class RootDiskFailures : public Disks, public ::testing::WithParamInterface<InitFailure> {
 protected:
  RootDiskFailures() : Disks(false) {}
  void SetUp() override {
    const InitFailure& c = GetParam();
    // The daemon's faulty answers are set before the base SetUp, so they are in place before
    // anything it starts can ask.
    if (c.refuse) os2_.daemon_answers.errors[275] = 15;
    if (c.empty_map) os2_.daemon_answers.drive_map_set = true;
    Disks::SetUp();
  }
};

TEST_P(RootDiskFailures, Panic) {
  const InitFailure& c = GetParam();
  if (c.chains_full)
    run([] {
      // Registering every major from 254 down to 1 leaves none for the root disk to be given.
      for (int m = 254; m >= 1; m--) register_blkdev(m, "full");
    });
  // The task body is a lambda without captures, which converts to the plain function pointer
  // start_task takes, so its result has to be static. It is volatile because another task writes
  // it, and reset because statics outlive one run of the test.
  static volatile int returned;
  returned = 0;
  task_struct* t = start_task(+[](void*) {
    qvdskdev_init();
    returned = 1;
  }, nullptr, "qvdsk");
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(wait_until([this] { return init_count_ == 0; }, 20000)) << "the panic lets OS/2 go on";
  std::string text = printk_text();
  EXPECT_NE(text.find("**** PANIC! ****\n"), std::string::npos) << text;
  EXPECT_NE(text.find(c.panic), std::string::npos) << text;
  // Still 0 after the wait: the panic did not return into the disk's start, so the line after
  // qvdskdev_init was not reached.
  EXPECT_EQ(returned, 0);
  EXPECT_EQ(qvdisk, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, RootDiskFailures,
                         ::testing::Values(InitFailure{"DriveMapRefused", true, false, false, "Failed querying OS/2 drive map\n"},
                                           InitFailure{"EmptyDriveMap", false, true, false, "Root mount point is unreachable\n"},
                                           InitFailure{"NoFreeMajor", false, false, true,
                                                       "Unable to get a major for the root disk\n"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(RootDisk, ARescanAsksTheDaemonAgainAndDeclaresTheSamePartitionUnlessItIsOpen) {
  // The count is taken first because the disk's own start has already asked the daemon.
  size_t before = asked(275);
  struct {
    int closed, open;
    hd_struct* part;
  } r = {};
  run([&] {
    block_device* whole = bdget(MKDEV(254, 1));
    // Leaving early keeps r.part null, and the ASSERT_NE below then fails. r.closed alone would
    // not show it, since its initial 0 is also the expected answer.
    if (blkdev_get(whole, FILE_MODE_READ, 0)) return;
    r.closed = rescan_partitions(qvdisk, whole);
    r.part = qvdisk->part[0];
    block_device* part = bdget(MKDEV(254, 2));
    // With the partition itself open the rescan must refuse, since it would otherwise drop the
    // hd_struct of a device in use.
    if (blkdev_get(part, FILE_MODE_READ, 0) == 0) {
      r.open = rescan_partitions(qvdisk, whole);
      blkdev_put(part);
    }
    blkdev_put(whole);
  });
  EXPECT_EQ(r.closed, 0);
  EXPECT_EQ(r.open, -EBUSY);
  ASSERT_NE(r.part, nullptr);
  EXPECT_EQ(r.part->nr_sects, 4096u);
  // One question for the two rescans: the busy one is turned down before it asks the daemon.
  EXPECT_EQ(asked(275), before + 1);
  EXPECT_EQ(cat("block/qvda/qvda1/dev"), "254:2\n");
  EXPECT_EQ(cat("block/qvda/qvda1/size"), "4096\n");
}

// The listing nothing opens yet: each disk with its statistics, then its partitions with sectors.
TEST_F(RootDisk, TheDiskListingShowsQvdaAndQvda1) {
  static char text[1024];
  run([] {
    seq_file m = {};
    m.buf = text;
    m.size = sizeof text;
    loff_t pos = 0;
    // The test drives the iterator as a seq_file reader would: start once, show and next until
    // null, then stop even after the end.
    for (void* v = diskstats_op.start(&m, &pos); v; v = diskstats_op.next(&m, v, &pos)) diskstats_op.show(&m, v);
    diskstats_op.stop(&m, nullptr);
    // The text is ended by hand, and the index is held to the last byte in case the output filled
    // the buffer.
    text[m.count < sizeof text ? m.count : sizeof text - 1] = 0;
  });
  EXPECT_STREQ(text, " 254    1 qvda 0 0 0 0 0 0 0 0 0 0 0\n 254    2 qvda1 0 0 0 0\n");
}

}  // namespace
