// The disk registry and the partition framework: majors by name, the root disk qvda with its
// partition qvda1 as the daemon's drive map declares it, the sysfs files of disks and
// partitions, the names of disks and partitions, the partition scan of other disks, their
// removal, the number map's module requests and the root disk's start-up failures.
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

// ---- majors ----

struct MajorStep {
  // Zero asks for a dynamic major, and the answer is then the number chosen; a fixed major that is
  // granted answers 0.
  int major;
  const char* name;
  bool unregister;  // unregister_blkdev instead
};
// One run of steps on a fresh machine: answers[i] is what steps[i] must return, so both lists have
// the same length.
struct MajorCase {
  const char* label;
  std::vector<MajorStep> steps;
  std::vector<int> answers;
  const char* message;  // printed by the registry, or ""
};
void PrintTo(const MajorCase& c, std::ostream* os) { *os << c.label; }

// Takes the 254 majors from 254 down to 1 and then asks for a dynamic one, which finds no empty
// chain. The matching answers are 254 zeros and one -EBUSY.
std::vector<MajorStep> every_chain_taken() {
  std::vector<MajorStep> s;
  for (int m = 254; m >= 1; m--) s.push_back({m, "full", false});
  s.push_back({0, "late", false});
  return s;
}
std::vector<int> every_chain_answers() {
  std::vector<int> a(254, 0);
  a.push_back(-EBUSY);
  return a;
}

// A major's chain is its number modulo 255, so 1 and 256 meet on chain 1, and a dynamic request
// takes the highest empty chain. In the unregister case the -EBUSY for "c" proves that the refused
// removal by "b" left the entry of "a" in place. In the last case the 17-letter name is stored as
// its first 15 letters, which is why the shorter name can remove it.
const MajorCase kMajors[] = {
    {"DynamicFrom254Down", {{0, "a", false}, {0, "b", false}}, {254, 253}, ""},
    {"TakenDynamicMajorIsBusy", {{0, "a", false}, {254, "b", false}}, {254, -EBUSY},
     "register_blkdev: cannot get major 254 for b\n"},
    {"OneAnd256ShareAChain", {{1, "a", false}, {256, "b", false}}, {0, 0}, ""},
    {"AChainTakenByAnotherMajorIsNotFree",
     [] {
       // Majors 254 to 2 fill 253 chains and 256 lands on chain 1. Major 1 itself is never
       // registered, yet the dynamic request fails, because the search wants an empty chain and
       // not just an unused number.
       std::vector<MajorStep> s;
       for (int m = 254; m >= 2; m--) s.push_back({m, "full", false});
       s.push_back({256, "shared", false});
       s.push_back({0, "late", false});
       return s;
     }(),
     [] {
       // 253 zeros for the fixed majors, one more for 256, then the refusal of the dynamic
       // request.
       std::vector<int> a(253, 0);
       a.push_back(0);
       a.push_back(-EBUSY);
       return a;
     }(),
     "register_blkdev: failed to get major for late\n"},
    {"EveryChainTaken", every_chain_taken(), every_chain_answers(), "register_blkdev: failed to get major for late\n"},
    {"UnregisterWithAnotherNameKeepsTheEntry", {{7, "a", false}, {7, "b", true}, {7, "c", false}, {7, "a", true}},
     {0, -EINVAL, -EBUSY, 0}, ""},
    {"NegativeAndPast4095AreRefused", {{-1, "a", false}, {4096, "a", false}, {4095, "a", false}}, {-EINVAL, -EINVAL, 0},
     ""},
    {"ANameIsCutTo15", {{9, "abcdefghijklmnopq", false}, {9, "abcdefghijklmno", true}}, {0, 0}, ""},
};

class Majors : public Disks, public ::testing::WithParamInterface<MajorCase> {
 protected:
  // The root disk stays out because it would take a dynamic major, and the table counts on 254
  // being free.
  Majors() : Disks(false) {}
};

TEST_P(Majors, RegisterAndUnregister) {
  const MajorCase& c = GetParam();
  // No case expects 0x7EEE, so a step that was never run shows up as a wrong answer.
  std::vector<int> answers(c.steps.size(), 0x7EEE);
  run([&] {
    for (size_t i = 0; i < c.steps.size(); i++) {
      const MajorStep& s = c.steps[i];
      answers[i] = s.unregister ? unregister_blkdev(s.major, s.name) : register_blkdev(s.major, s.name);
    }
  });
  EXPECT_EQ(answers, c.answers);
  // A case with an empty message makes no claim about the log.
  if (*c.message) EXPECT_TRUE(printed(c.message)) << printk_text();
}

INSTANTIATE_TEST_SUITE_P(Table, Majors, ::testing::ValuesIn(kMajors),
                         [](const auto& info) { return std::string(info.param.label); });

// The listing goes chain by chain, not by number: 258 modulo 255 is 3, so "late" follows "ide0" on
// chain 3 and comes before the dynamic major on chain 254.
TEST_F(Majors, TheListingNamesEveryMajorInChainOrder) {
  static char page[4096];
  run([&] {
    register_blkdev(3, "ide0");
    register_blkdev(258, "late");
    register_blkdev(0, "dyn");
    get_blkdev_list(page);
  });
  EXPECT_STREQ(page, "\nBlock devices:\n  3 ide0\n258 late\n254 dyn\n");
}

// ---- disks ----

TEST_F(Majors, ADiskHasASlotPerPartitionMinor) {
  // Minor 0 of a disk is the whole disk, so 28 minors leave 27 partition slots and a disk with one
  // minor has no slot array at all. The fields are copied out before put_disk, since the disks may
  // be gone after it.
  struct {
    hd_struct** one_part;
    int slots_null;
    int minors;
    bool in_block;
  } r = {};
  run([&] {
    gendisk* one = alloc_disk(1);
    gendisk* many = alloc_disk(28);
    if (!one || !many) return;
    r.one_part = one->part;
    for (int i = 0; i < 27; i++) r.slots_null += many->part[i] == nullptr;
    r.minors = many->minors;
    r.in_block = many->kobj.kset == &disk_subsystem.kset;
    put_disk(one);
    put_disk(many);
  });
  EXPECT_EQ(r.one_part, nullptr);
  EXPECT_EQ(r.slots_null, 27);
  EXPECT_EQ(r.minors, 28);
  EXPECT_TRUE(r.in_block);
}

class DiskAllocations : public Disks, public ::testing::WithParamInterface<const char*> {
 protected:
  DiskAllocations() : Disks(false) {}
};

// Whichever allocation fails, the disk is null and nothing it took stays taken.
TEST_P(DiskAllocations, ThatFailGiveBackWhatTheyTook) {
  const char* failing = GetParam();
  const char* caches[] = {"size-32", "size-64", "size-128", "size-256"};
  u32 before[4] = {}, after[4] = {};
  // Starts as a non-null value, so that the null checked below can only be alloc_disk's own
  // answer.
  gendisk* disk = reinterpret_cast<gendisk*>(1);
  run([&] {
    // Both counts are taken inside the same run as the allocation, which keeps other work of the
    // test out of the difference.
    for (int i = 0; i < 4; i++) before[i] = objects_in_use(cache_named(caches[i]));
    qv_slab_fail_cache = cache_named(failing);
    // With 0 the very next allocation from the chosen cache fails. The 27 slots of 4 bytes make
    // 108, so failing size-128 hits the slot array after the record and the statistics could
    // already be taken.
    qv_slab_fail_after = 0;
    disk = alloc_disk(28);
    // The failure is switched off before anything else allocates, or it would outlive the call
    // under test.
    qv_slab_fail_cache = nullptr;
    for (int i = 0; i < 4; i++) after[i] = objects_in_use(cache_named(caches[i]));
  });
  EXPECT_EQ(disk, nullptr);
  for (int i = 0; i < 4; i++) EXPECT_EQ(after[i], before[i]) << caches[i];
}

// The record (220 bytes), the per-CPU statistics (40) and the partition slots (108).
INSTANTIATE_TEST_SUITE_P(Failing, DiskAllocations, ::testing::Values("size-256", "size-64", "size-128"),
                         [](const auto& info) {
                           std::string n = info.param;
                           // Drops "size-", because a test name may not contain a hyphen:
                           // "size-256" becomes "256".
                           return n.substr(5);
                         });

// ---- the root disk ----

class RootDisk : public Disks {};

// The disk's first minor is 1, so a partition's number is its minor less 1: minor 1 gives 0, the
// whole disk, and minor 2 gives partition 1. In the drive map bit 0 is A:, which makes C: alone 1
// << 2.
TEST_F(RootDisk, IsQvdaOn254WithItsPartitionFromTheDaemonsDriveMap) {
  struct {
    gendisk *whole, *part1, *beyond;
    int whole_part, part1_part;
    u32 map;
  } r = {};
  run([&] {
    r.whole = get_gendisk(MKDEV(254, 1), &r.whole_part);
    r.part1 = get_gendisk(MKDEV(254, 2), &r.part1_part);
    // Each get_gendisk that finds a disk takes a reference, given back here; the pointers are only
    // compared afterwards.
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
void PrintTo(const AttrCase& c, std::ostream* os) { *os << c.path; }

// The root disk's start in SetUp has already made these files, so the test needs no preparation of
// its own.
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
      // The prefix is 11 characters long, so "block/qvda/qvda1/dev" leaves "qvda1/dev", and the
      // slash then becomes an underscore to make a valid test name.
      std::string n = info.param.path + 11;  // past "block/qvda/"
      for (char& ch : n)
        if (ch == '/') ch = '_';
      return n.empty() ? std::string("disk") : n;
    });

TEST_F(RootDisk, HasNoQueueDirectoryAndNoOtherPartition) {
  EXPECT_FALSE(exists("block/qvda/queue"));
  EXPECT_TRUE(exists("block/qvda/qvda1"));
  EXPECT_FALSE(exists("block/qvda/qvda2"));
}

TEST_F(RootDisk, LogsTheDiskThePartitionAndTheRootLine) {
  // The three pieces are located separately and their positions compared, so other log text may
  // stand between them, but their order must hold.
  std::string text = printk_text();
  size_t disk = text.find(" qvda:"), part = text.find(" qvda1"),
         root = text.find(std::string(" (root: (points to ") + qv_root_path + "))\n      ");
  ASSERT_NE(disk, std::string::npos) << text;
  ASSERT_NE(part, std::string::npos) << text;
  ASSERT_NE(root, std::string::npos) << text;
  EXPECT_LT(disk, part);
  EXPECT_LT(part, root);
  EXPECT_NE(text.find("\r  \r", root), std::string::npos);
}

TEST_F(RootDisk, StatShowsTicksAsMilliseconds) {
  // The counters are written straight into CPU 0's copy, since no request runs here. At 310 ticks
  // a second, 310 read ticks show as 1000 ms and 155 write ticks as 500 ms; counts and sectors are
  // shown as they are.
  run([] {
    auto* s = static_cast<disk_stats*>(per_cpu_ptr(qvdisk->dkstats, 0));
    s->read_ticks = 310;
    s->write_ticks = 155;
    s->reads = 3;
    s->read_sectors = 24;
  });
  EXPECT_EQ(cat("block/qvda/stat"), "       3        0       24     1000        0        0        0      500        0   "
                                    "     0        0\n");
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
  // SetUp must not run the root disk's initcall, because the panic would strike there; the test
  // calls qvdskdev_init itself in a task of its own.
  RootDiskFailures() : Disks(false) {}
  void SetUp() override {
    const InitFailure& c = GetParam();
    // The daemon's answers are arranged before the base SetUp attaches it, so they are in force
    // from its first request.
    if (c.refuse) os2_.daemon_answers.errors[275] = 15;
    if (c.empty_map) os2_.daemon_answers.drive_map_set = true;
    Disks::SetUp();
  }
};

TEST_P(RootDiskFailures, Panic) {
  const InitFailure& c = GetParam();
  // The chains can be filled only now, after SetUp has started the registry. All 254 are taken, so
  // the disk's request for a dynamic major is refused.
  if (c.chains_full)
    run([] {
      for (int m = 254; m >= 1; m--) register_blkdev(m, "full");
    });
  // Static because a lambda turned into a plain function pointer can capture nothing, and volatile
  // because another task writes it.
  static volatile int returned;
  returned = 0;
  // The panic does not come back to its caller, so the call gets a task that may be lost. Had
  // qvdskdev_init returned, the flag would be 1.
  task_struct* t = start_task(+[](void*) {
    qvdskdev_init();
    returned = 1;
  }, nullptr, "qvdsk");
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(wait_until([this] { return init_count_ == 0; }, 20000)) << "the panic lets OS/2 go on";
  std::string text = printk_text();
  EXPECT_NE(text.find("**** PANIC! ****\n"), std::string::npos) << text;
  EXPECT_NE(text.find(c.panic), std::string::npos) << text;
  EXPECT_EQ(returned, 0);
  // The panic must come before the disk is published, so the global pointer is still null.
  EXPECT_EQ(qvdisk, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, RootDiskFailures,
                         ::testing::Values(InitFailure{"DriveMapRefused", true, false, false, "Failed querying OS/2 drive map\n"},
                                           InitFailure{"EmptyDriveMap", false, true, false, "Root mount point is unreachable\n"},
                                           InitFailure{"NoFreeMajor", false, false, true,
                                                       "Unable to get a major for the root disk\n"}),
                         [](const auto& info) { return std::string(info.param.label); });

class NoRegistry : public Disks {
 protected:
  // With the registry off, SetUp stops before device_init, leaving that call to the test.
  NoRegistry() : Disks(false, {}, false) {}
};

TEST_F(NoRegistry, WithoutMemoryForTheNumberMapTheRegistrysStartPanics) {
  static volatile int returned;
  returned = 0;
  task_struct* t = start_task(+[](void*) {
    // The failure is armed inside the task, right before device_init, so that starting the task
    // cannot use it up.
    qv_slab_fail_cache = VfsMachine::cache_named("size-1024");
    qv_slab_fail_after = 0;
    device_init();
    returned = 1;
  }, nullptr, "registry");
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(wait_until([this] { return init_count_ == 0; }, 20000)) << "the panic lets OS/2 go on";
  // The task never gets past the panic to clear this, so the test does.
  qv_slab_fail_cache = nullptr;
  std::string text = printk_text();
  EXPECT_NE(text.find("**** PANIC! ****\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Cannot allocate the disk number map\n"), std::string::npos) << text;
  EXPECT_EQ(returned, 0);
}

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
    tavro::memset(&d, 0, sizeof d);
    strlcpy(d.disk_name, c.disk, sizeof d.disk_name);
    disk_name(&d, c.part, buf);
  });
  EXPECT_STREQ(buf, c.name);
}

INSTANTIATE_TEST_SUITE_P(Table, DiskNames,
                         ::testing::Values(NameCase{"sda", 3, "sda3"}, NameCase{"c0d0", 1, "c0d0p1"},
                                           NameCase{"c0d0", 0, "c0d0"}, NameCase{"foo1", 1, "foo1p1"},
                                           NameCase{"qvda", 1, "qvda1"}));

// No disk owns 3:1, so its numbers are printed instead of a name. On major 254, minor 1 is the
// whole disk and minor 2 its first partition.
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
    // The guards on both sides keep their 0x5A fill unless disk_name writes outside the buffer.
    char guard_before[16];
    char buf[DISK_NAME_LEN];
    char guard_after[16];
  } out;
  run([] {
    tavro::memset(&out, 0x5A, sizeof out);
    static gendisk d;
    tavro::memset(&d, 0, sizeof d);
    // The fill leaves no terminating zero in the field, so disk_name has to bound what it reads as
    // well as what it writes. The result must still be terminated, at DISK_NAME_LEN - 1
    // characters.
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
    // Counted after the disk is added, so that the lookups in __bdevname are all that can move it;
    // a reference kept by each would show as 3.
    r.before = module_refcount(&test_owner);
    for (int i = 0; i < 3; i++) __bdevname(MKDEV(8, 0), r.name);
    r.after = module_refcount(&test_owner);
  });
  EXPECT_STREQ(r.name, "tsa");
  EXPECT_EQ(r.after, r.before) << "every message took a module reference and kept it";
}

// ---- partitions of other disks ----

class Partitions : public Disks {};

TEST_F(Partitions, AnotherDiskGetsNoRootPartitionAndNoDaemonCall) {
  // The root disk's start in SetUp has already asked, so the test compares with this count and not
  // with zero.
  size_t asked_before = asked(275);
  struct {
    gendisk* disk;
    hd_struct* parts[7];
  } r = {};
  run([&] {
    register_blkdev(8, "tst");
    // Eight minors from 16 on give seven partition slots, and the whole disk is 8:16.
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
  // These are static because the module hook is a plain function pointer and its lambda cannot
  // capture locals.
  static gendisk* disk;
  static int asked_for[2];
  static char names[2][40];
  static int calls;
  static int answer;
  calls = 0;
  qv_request_module_hook = +[](const char* name) {
    // Two names are kept but every call is counted, so the third request only raises the count.
    if (calls < 2) strlcpy(names[calls], name, sizeof names[calls]);
    calls++;
    return answer;
  };
  run([&] {
    register_blkdev(8, "tst");
    disk = make_disk("sdx9", 8, 32, 4, 8192);
    // Partition 2 of a disk whose first minor is 32 has minor 34, and it sits in slot 1. The
    // disk's name ends in a digit, hence "sdx9p2".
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
    // The test's own reference keeps the record alive after removal, so flags and slot can still
    // be read; put_disk comes last for that reason.
    del_gendisk(disk);
    r.flags = disk->flags;
    r.slot = disk->part[1];
    // The number is free again: the map asks for a module, and once more only on an answer above 0.
    answer = 0;
    r.found = get_gendisk(MKDEV(8, 34), &r.part);
    asked_for[0] = calls;
    // The first lookup made one request, as its answer was 0. With 1 the second lookup makes two,
    // bringing the count to 3.
    answer = 1;
    get_gendisk(MKDEV(8, 35), &r.part);
    asked_for[1] = calls;
    put_disk(disk);
  });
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
  // Static, because the device stays registered after the run that set it up.
  static device dev;
  static gendisk* disk;
  bool registered = false;
  run([&] {
    driver_init();
    tavro::memset(&dev, 0, sizeof dev);
    strlcpy(dev.bus_id, "tdev0", sizeof dev.bus_id);
    registered = device_register(&dev) == 0;
    register_blkdev(8, "tst");
    // The disk is not added yet: the links are made when it is, so driverfs_dev has to be set
    // first.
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

TEST_F(RootDisk, ARescanAsksTheDaemonAgainAndDeclaresTheSamePartitionUnlessItIsOpen) {
  size_t before = asked(275);
  struct {
    int closed, open;
    hd_struct* part;
  } r = {};
  run([&] {
    block_device* whole = bdget(MKDEV(254, 1));
    if (blkdev_get(whole, FILE_MODE_READ, 0)) return;
    // With the partition closed the rescan succeeds and asks the daemon once. The second one, with
    // the partition open, answers -EBUSY before any question, so the count rises by 1 in all.
    r.closed = rescan_partitions(qvdisk, whole);
    // Read after the rescan, so it is the partition as newly declared that is checked for its 4096
    // sectors.
    r.part = qvdisk->part[0];
    block_device* part = bdget(MKDEV(254, 2));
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
  EXPECT_EQ(asked(275), before + 1);
  EXPECT_EQ(cat("block/qvda/qvda1/dev"), "254:2\n");
  EXPECT_EQ(cat("block/qvda/qvda1/size"), "4096\n");
}

TEST_F(Partitions, ARescanRevalidatesTheDiskAndAnUnreadableSectorIsNull) {
  // The starting values all differ from the expected ones, so a run that returns early fails the
  // checks.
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
    // Sector 9 lies within the 2048 of the disk, but the disk has no queue to carry a request, so
    // the read fails. The handle went in non-null to show that read_dev_sector itself clears it.
    r.sector = read_dev_sector(whole, 9, &s);
    r.handle = s.v;
    blkdev_put(whole);
  });
  EXPECT_EQ(r.rescan, 0);
  EXPECT_EQ(r.revalidated, 1u);
  EXPECT_EQ(r.sector, nullptr) << "no sector reaches a device";
  EXPECT_EQ(r.handle, nullptr);
}

TEST_F(RootDisk, SetDiskRoMarksEveryPresentPartition) {
  // Each field starts as the opposite of what is expected, so a skipped step cannot pass.
  struct {
    int null_dev, whole, part;
  } r = {1, 0, 0};
  run([&] {
    r.null_dev = bdev_read_only(nullptr);
    block_device* whole = bdget(MKDEV(254, 1));
    block_device* part = bdget(MKDEV(254, 2));
    if (blkdev_get(part, FILE_MODE_READ, 0)) return;
    blkdev_get(whole, FILE_MODE_READ, 0);
    set_disk_ro(qvdisk, 1);
    // Both flags are read before set_disk_ro puts the disk back to writable, and while both
    // devices are still open.
    r.whole = bdev_read_only(whole);
    r.part = bdev_read_only(part);
    set_disk_ro(qvdisk, 0);
    blkdev_put(part);
    blkdev_put(whole);
  });
  EXPECT_EQ(r.null_dev, 0);
  EXPECT_EQ(r.whole, 1);
  EXPECT_EQ(r.part, 1);
}

}  // namespace
