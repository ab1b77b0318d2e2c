// The partition framework: the names of disks and partitions, the scan of disks other than the
// root disk, partitions added and taken away with their disk, its links and its numbers, and
// rescans of other disks.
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
#include "linux/string.h"
#include "os2/mm/om_slab.h"
#include "os2/qvdisk.h"
#include "os2/qvinit.h"

namespace {

using namespace disks;
using tavro::dev_t;

// Kernel-side work runs in lambdas handed to run(). What they find goes into statics or a result
// struct, and the checks read those after run() has returned. This class adds only a suite name to
// Disks.
class RootDisk : public Disks {};

// ---- names ----

struct NameCase {
  const char* disk;
  int part;
  const char* name;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.disk << " " << c.part; }

class DiskNames : public Disks, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DiskNames, OfAPartition) {
  const NameCase& c = GetParam();
  static char buf[DISK_NAME_LEN];
  run([&] {
    static gendisk d;
    // d is static and keeps the previous row's name, so it is cleared before this row's name goes
    // in.
    tavro::memset(&d, 0, sizeof d);
    strlcpy(d.disk_name, c.disk, sizeof d.disk_name);
    disk_name(&d, c.part, buf);
  });
  EXPECT_STREQ(buf, c.name);
}

// The number follows the disk name directly unless that name ends in a digit; then a p goes
// between. So sda and 3 give sda3, but c0d0 and 1 give c0d0p1. Part 0 is the whole disk and adds
// nothing.
INSTANTIATE_TEST_SUITE_P(Table, DiskNames,
                         ::testing::Values(NameCase{"sda", 3, "sda3"}, NameCase{"c0d0", 1, "c0d0p1"},
                                           NameCase{"c0d0", 0, "c0d0"}, NameCase{"foo1", 1, "foo1p1"},
                                           NameCase{"qvda", 1, "qvda1"}));

// No disk answers for 3:1, so its numbers are printed. qvda starts at minor 1, not 0: minor 1 is
// the whole disk, and minor 2 is partition 2 - 1 = 1.
TEST_F(RootDisk, BdevnameOfANumberNamesItsDiskOrItsNumbers) {
  static char unknown[DISK_NAME_LEN], part[DISK_NAME_LEN], whole[DISK_NAME_LEN];
  run([] {
    __bdevname(MKDEV(3, 1), unknown);
    __bdevname(MKDEV(254, 2), part);
    __bdevname(MKDEV(254, 1), whole);
  });
  EXPECT_STREQ(unknown, "unknown-block(3,1)");
  EXPECT_STREQ(part, "qvda1");
  EXPECT_STREQ(whole, "qvda");
}

TEST_F(RootDisk, ALongNameStaysInItsBuffer) {
  // A name filling the whole field, ending in a digit, with a two-digit partition.
  static struct {
    char guard_before[16];
    char buf[DISK_NAME_LEN];
    char guard_after[16];
  } out;
  run([] {
    // With 0x5A everywhere a stray byte in a guard shows, and buf holds no NUL that disk_name did
    // not write itself.
    tavro::memset(&out, 0x5A, sizeof out);
    static gendisk d;
    tavro::memset(&d, 0, sizeof d);
    tavro::memset(d.disk_name, 'n', sizeof d.disk_name);
    d.disk_name[30] = '7';  // 31 characters ending in a digit, then one more of the field
    disk_name(&d, 27, out.buf);
  });
  for (char c : out.guard_before) EXPECT_EQ(c, 0x5A);
  for (char c : out.guard_after) EXPECT_EQ(c, 0x5A);
  EXPECT_EQ(std::strlen(out.buf), DISK_NAME_LEN - 1);
  EXPECT_EQ(std::string(out.buf, 6), "nnnnnn");
}

TEST_F(RootDisk, BdevnameGivesTheDriversModuleBack) {
  struct {
    unsigned int before, after;
    char name[DISK_NAME_LEN];
  } r = {};
  run([&] {
    register_blkdev(8, "tst");
    make_disk("tsa", 8, 0, 1, 2048);
    r.before = module_refcount(&test_owner);
    // Three calls would turn a kept reference into a difference of 3. The count before is taken
    // with the disk in place, so what make_disk holds is in both numbers.
    for (int i = 0; i < 3; i++) __bdevname(MKDEV(8, 0), r.name);
    r.after = module_refcount(&test_owner);
  });
  EXPECT_STREQ(r.name, "tsa");
  EXPECT_EQ(r.after, r.before) << "every message took a module reference and kept it";
}

// ---- partitions of other disks ----

class Partitions : public Disks {};

TEST_F(Partitions, AnotherDiskGetsNoRootPartitionAndNoDaemonCall) {
  size_t asked_before = asked(275);
  struct {
    gendisk* disk;
    hd_struct* parts[7];
  } r = {};
  run([&] {
    register_blkdev(8, "tst");
    // Eight minors from 16 on: 8:16 for the whole disk and seven for partitions, hence part[0] to
    // part[6].
    r.disk = make_disk("tsb", 8, 16, 8, 1024);
    for (int i = 0; i < 7; i++) r.parts[i] = r.disk->part[i];
  });
  ASSERT_NE(r.disk, nullptr);
  for (hd_struct* p : r.parts) EXPECT_EQ(p, nullptr);
  EXPECT_EQ(asked(275), asked_before);
  EXPECT_TRUE(printed(" tsb: unknown partition table\n")) << printk_text();
  EXPECT_TRUE(exists("block/tsb"));
  EXPECT_FALSE(exists("block/tsb/tsb1"));
  EXPECT_EQ(cat("block/tsb/dev"), "8:16\n");
  EXPECT_EQ(driver_calls.open, 1u) << "the scan opens the whole disk";
  EXPECT_EQ(driver_calls.release, 1u);
}

TEST_F(Partitions, AreAddedWithTheirFilesAndTakenAwayWithTheDisk) {
  static gendisk* disk;
  static int asked_for[2];
  static char names[2][40];
  static int calls;
  static int answer;
  calls = 0;
  // The hook is a plain function pointer, so the lambda captures nothing and works on statics.
  // Calls past the second are counted but not recorded, which keeps names in bounds.
  qv_request_module_hook = +[](const char* name) {
    if (calls < 2) strlcpy(names[calls], name, sizeof names[calls]);
    calls++;
    return answer;
  };
  run([&] {
    register_blkdev(8, "tst");
    disk = make_disk("sdx9", 8, 32, 4, 8192);
    // Partition 2 of a disk that starts at minor 32 is 8:34. It sits in part[1], since the slots
    // start with partition 1.
    add_partition(disk, 2, 100, 900);
  });
  EXPECT_EQ(cat("block/sdx9/sdx9p2/dev"), "8:34\n");
  EXPECT_EQ(cat("block/sdx9/sdx9p2/start"), "100\n");
  EXPECT_EQ(cat("block/sdx9/sdx9p2/size"), "900\n");
  struct {
    gendisk* found;
    int part;
    int flags;
    hd_struct* slot;
  } r = {};
  run([&] {
    del_gendisk(disk);
    // The flags and the slot are read while the test still holds its reference; put_disk comes
    // last because the disk may be freed with it.
    r.flags = disk->flags;
    r.slot = disk->part[1];
    // The number is free again: the map asks for a module, and once more only on an answer above 0.
    answer = 0;
    r.found = get_gendisk(MKDEV(8, 34), &r.part);
    asked_for[0] = calls;
    answer = 1;
    // With an answer of 1 this lookup asks twice, so the count goes from 1 to 3. names[1] keeps
    // the first of the two requests, the one with the minor in it.
    get_gendisk(MKDEV(8, 35), &r.part);
    asked_for[1] = calls;
    put_disk(disk);
  });
  // The hook is global and would otherwise stay set for later tests.
  qv_request_module_hook = nullptr;
  EXPECT_EQ(r.found, nullptr);
  EXPECT_EQ(r.flags & GENHD_FL_UP, 0);
  EXPECT_EQ(r.slot, nullptr);
  EXPECT_FALSE(exists("block/sdx9"));
  EXPECT_EQ(asked_for[0], 1);
  EXPECT_STREQ(names[0], "block-major-8-34");
  EXPECT_EQ(asked_for[1], 3);
  EXPECT_STREQ(names[1], "block-major-8-35");
}

TEST_F(Partitions, ADiskWithADeviceLinksBothWaysUntilItGoes) {
  static device dev;
  static gendisk* disk;
  bool registered = false;
  run([&] {
    driver_init();
    tavro::memset(&dev, 0, sizeof dev);
    strlcpy(dev.bus_id, "tdev0", sizeof dev.bus_id);
    registered = device_register(&dev) == 0;
    register_blkdev(8, "tst");
    // The last argument leaves the disk unadded: driverfs_dev must be set before add_disk, which
    // makes the links from it.
    disk = make_disk("tsl", 8, 64, 1, 100, false);
    disk->driverfs_dev = &dev;
    add_disk(disk);
  });
  ASSERT_TRUE(registered);
  EXPECT_TRUE(exists("block/tsl/device"));
  EXPECT_TRUE(exists("devices/tdev0/block"));
  run([&] { del_gendisk(disk); });
  EXPECT_FALSE(exists("devices/tdev0/block"));
  EXPECT_FALSE(exists("block/tsl"));
}

TEST_F(Partitions, ARescanRevalidatesTheDiskAndAnUnreadableSectorIsNull) {
  // rescan, sector and handle start at values the checks reject, so an early return after a failed
  // open cannot pass.
  struct {
    int rescan;
    u32 revalidated;
    unsigned char* sector;
    page* handle;
  } r = {1, 0, reinterpret_cast<unsigned char*>(1), reinterpret_cast<page*>(1)};
  run([&] {
    register_blkdev(8, "tst");
    make_disk("tsr", 8, 0, 4, 2048);
    block_device* whole = bdget(MKDEV(8, 0));
    if (blkdev_get(whole, FILE_MODE_READ, 0)) return;
    r.rescan = rescan_partitions(whole->bd_disk, whole);
    r.revalidated = driver_calls.revalidate;
    Sector s = {reinterpret_cast<page*>(1)};
    r.sector = read_dev_sector(whole, 9, &s);
    r.handle = s.v;
    blkdev_put(whole);
  });
  EXPECT_EQ(r.rescan, 0);
  EXPECT_EQ(r.revalidated, 1u);
  EXPECT_EQ(r.sector, nullptr) << "no sector reaches a device";
  EXPECT_EQ(r.handle, nullptr);
}

}  // namespace
