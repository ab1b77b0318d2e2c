// The disk registry: majors by name, disks with their partition slots and statistics, what a
// failing allocation gives back, the registry's start without memory, and read-only flags.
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

// Keeps the fixture's default construction, for the tests that work on qvdisk itself.
class RootDisk : public Disks {};

// ---- majors ----

struct MajorStep {
  int major;
  const char* name;
  bool unregister;  // unregister_blkdev instead
};
struct MajorCase {
  // Becomes the test's name through the generator, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* label;
  std::vector<MajorStep> steps;
  // One answer per step at the same index; the vectors are compared whole, so their lengths must
  // match too.
  std::vector<int> answers;
  const char* message;  // printed by the registry, or ""
};
void PrintTo(const MajorCase& c, std::ostream* os) { *os << c.label; }

// Takes 254 down to 1 explicitly, then asks for a dynamic major with 0, which makes 255 steps.
// Major 255 stays unregistered, yet the last step is still expected to be refused.
std::vector<MajorStep> every_chain_taken() {
  std::vector<MajorStep> s;
  for (int m = 254; m >= 1; m--) s.push_back({m, "full", false});
  s.push_back({0, "late", false});
  return s;
}
// An explicit major answers 0 rather than its number, hence 254 zeros before the refusal.
std::vector<int> every_chain_answers() {
  std::vector<int> a(254, 0);
  a.push_back(-EBUSY);
  return a;
}

const MajorCase kMajors[] = {
    {"DynamicFrom254Down", {{0, "a", false}, {0, "b", false}}, {254, 253}, ""},
    {"TakenDynamicMajorIsBusy", {{0, "a", false}, {254, "b", false}}, {254, -EBUSY},
     "register_blkdev: cannot get major 254 for b\n"},
    {"OneAnd256ShareAChain", {{1, "a", false}, {256, "b", false}}, {0, 0}, ""},
    {"AChainTakenByAnotherMajorIsNotFree",
     [] {
       // Major 1 itself stays free here. 256 lands on its chain (256 - 255 = 1), and an occupied
       // chain is enough to refuse the dynamic request.
       std::vector<MajorStep> s;
       for (int m = 254; m >= 2; m--) s.push_back({m, "full", false});
       s.push_back({256, "shared", false});
       s.push_back({0, "late", false});
       return s;
     }(),
     [] {
       // The 253 zeros answer majors 254 to 2, and the next zero answers 256.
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

// The TEST_F tests on this fixture carry no parameter, so they must not call GetParam.
class Majors : public Disks, public ::testing::WithParamInterface<MajorCase> {
 protected:
  Majors() : Disks(false) {}
};

TEST_P(Majors, RegisterAndUnregister) {
  const MajorCase& c = GetParam();
  // The filler matches no expected answer, so a step that never ran shows up as a difference.
  std::vector<int> answers(c.steps.size(), 0x7EEE);
  run([&] {
    for (size_t i = 0; i < c.steps.size(); i++) {
      const MajorStep& s = c.steps[i];
      answers[i] = s.unregister ? unregister_blkdev(s.major, s.name) : register_blkdev(s.major, s.name);
    }
  });
  EXPECT_EQ(answers, c.answers);
  // An empty message skips the check; it does not assert that nothing was printed.
  if (*c.message) {
    EXPECT_TRUE(printed(c.message)) << printk_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Majors, ::testing::ValuesIn(kMajors),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Majors, TheListingNamesEveryMajorInChainOrder) {
  static char page[4096];
  run([&] {
    register_blkdev(3, "ide0");
    register_blkdev(258, "late");
    register_blkdev(0, "dyn");
    get_blkdev_list(page);
  });
  // 258 comes before 254 because it shares a chain with 3 (258 - 255 = 3) and follows it there.
  EXPECT_STREQ(page, "\nBlock devices:\n  3 ide0\n258 late\n254 dyn\n");
}

// ---- disks ----

TEST_F(Majors, ADiskHasASlotPerPartitionMinor) {
  // Starts zeroed, so a failed allocation is caught by slots_null and minors, which are expected
  // to be 27 and 28.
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
    // The whole disk uses one of the 28 minors, which leaves 27 slots; with a single minor there
    // is no slot array at all.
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
  // Starts non-null, so the null check below can pass only if alloc_disk stored a null.
  gendisk* disk = reinterpret_cast<gendisk*>(1);
  run([&] {
    for (int i = 0; i < 4; i++) before[i] = objects_in_use(cache_named(caches[i]));
    // The failure is armed after the first count and cleared before the second, so it covers
    // alloc_disk alone.
    qv_slab_fail_cache = cache_named(failing);
    qv_slab_fail_after = 0;
    disk = alloc_disk(28);
    qv_slab_fail_cache = nullptr;
    for (int i = 0; i < 4; i++) after[i] = objects_in_use(cache_named(caches[i]));
  });
  EXPECT_EQ(disk, nullptr);
  // All four caches are compared, not just the failing one, because what was taken before the
  // failure came from the others.
  for (int i = 0; i < 4; i++) EXPECT_EQ(after[i], before[i]) << caches[i];
}

// The record (220 bytes), the per-CPU statistics (40) and the partition slots (108).
INSTANTIATE_TEST_SUITE_P(Failing, DiskAllocations, ::testing::Values("size-256", "size-64", "size-128"),
                         [](const auto& info) {
                           std::string n = info.param;
                           // Drops "size-", since a test name may not contain a dash: "size-256"
                           // becomes "256".
                           return n.substr(5);
                         });

TEST_F(RootDisk, StatShowsTicksAsMilliseconds) {
  run([] {
    // Fills CPU 0's copy directly; the fields left alone are expected to read 0.
    auto* s = static_cast<disk_stats*>(per_cpu_ptr(qvdisk->dkstats, 0));
    s->read_ticks = 310;
    s->write_ticks = 155;
    s->reads = 3;
    s->read_sectors = 24;
  });
  // At 310 ticks a second, 310 read ticks show as 1000 ms and 155 write ticks as 500.
  EXPECT_EQ(cat("block/qvda/stat"), "       3        0       24     1000        0        0        0      500        0   "
                                    "     0        0\n");
}

class NoRegistry : public Disks {
 protected:
  // The last argument differs from the other fixtures because this test calls device_init itself.
  NoRegistry() : Disks(false, {}, false) {}
};

TEST_F(NoRegistry, WithoutMemoryForTheNumberMapTheRegistrysStartPanics) {
  // Static because the task's function captures nothing, and volatile because another task would
  // write it.
  static volatile int returned;
  returned = 0;
  // A task of its own, since device_init is expected to panic and not come back. The plus turns
  // the lambda into a plain function pointer.
  task_struct* t = start_task(+[](void*) {
    qv_slab_fail_cache = VfsMachine::cache_named("size-1024");
    qv_slab_fail_after = 0;
    device_init();
    returned = 1;
  }, nullptr, "registry");
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(wait_until([this] { return init_count_ == 0; }, 20000)) << "the panic lets OS/2 go on";
  // Cleared here because the panicking task never gets the chance.
  qv_slab_fail_cache = nullptr;
  std::string text = printk_text();
  EXPECT_NE(text.find("**** PANIC! ****\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Cannot allocate the disk number map\n"), std::string::npos) << text;
  EXPECT_EQ(returned, 0);
}

TEST_F(RootDisk, SetDiskRoMarksEveryPresentPartition) {
  // Each field starts at the opposite of its expected value, so a check that was not reached
  // fails.
  struct {
    int null_dev, whole, part;
  } r = {1, 0, 0};
  run([&] {
    r.null_dev = bdev_read_only(nullptr);
    block_device* whole = bdget(MKDEV(254, 1));
    block_device* part = bdget(MKDEV(254, 2));
    // Leaving early keeps whole and part at 0, which fails the expectations below.
    if (blkdev_get(part, FILE_MODE_READ, 0)) return;
    blkdev_get(whole, FILE_MODE_READ, 0);
    set_disk_ro(qvdisk, 1);
    r.whole = bdev_read_only(whole);
    r.part = bdev_read_only(part);
    // Makes the disk writable again before the devices are closed.
    set_disk_ro(qvdisk, 0);
    blkdev_put(part);
    blkdev_put(whole);
  });
  EXPECT_EQ(r.null_dev, 0);
  EXPECT_EQ(r.whole, 1);
  EXPECT_EQ(r.part, 1);
}

}  // namespace
