// The character-device registry: number ranges by major (dynamic majors from 254 down, pieces
// split at major boundaries and undone together, overlaps refused on both sides) and the
// names register_chrdev gives its cdev.
#include <string>
#include <vector>

#include "tests/linux/fs/vfs_fixture.h"

#include "asm/errno.h"
#include "linux/cdev.h"
#include "linux/kmod.h"
#include "linux/kobj_map.h"
#include "linux/slab.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace vfs;
using tavro::dev_t;  // not the host's

file_operations g_fops = {};

struct Range {
  u32 major, baseminor, count;
};

struct RegionCase {
  const char* name;
  std::vector<Range> before;  // registered first, each named "old"
  Range range;                // then this one, named "new"
  int result;
  const char* list;           // get_chrdev_list afterwards, without its heading
};
void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }

const RegionCase kRegions[] = {
    {"InsideAnEarlierRangeIsBusy", {{4, 0, 64}}, {4, 0, 10}, -EBUSY, "  4 old\n"},
    {"AfterAnEarlierRangeFits", {{4, 0, 64}}, {4, 64, 32}, 0, "  4 old\n  4 new\n"},
    {"RunningIntoTheNextRangeIsBusy", {{4, 10, 10}}, {4, 5, 6}, -EBUSY, "  4 old\n"},
    {"EndingBeforeTheNextRangeFits", {{4, 10, 10}}, {4, 5, 5}, 0, "  4 new\n  4 old\n"},
    {"StartingInsideThePrecedingRangeIsBusy", {{4, 10, 10}}, {4, 15, 6}, -EBUSY, "  4 old\n"},
    {"StartingAfterThePrecedingRangeFits", {{4, 10, 10}}, {4, 20, 10}, 0, "  4 old\n  4 new\n"},
    {"AnotherMajorOfTheBucketDoesNotCount", {{259, 0, 256}}, {4, 0, 256}, 0, "  4 new\n259 old\n"},
    {"ARangeOverAMajorBoundaryIsTwoRecords", {}, {4, 0xFFFFE, 4}, 0, "  4 new\n  5 new\n"},
    {"AFailingSecondPieceUndoesTheFirst", {{5, 1, 1}}, {4, 0xFFFFE, 4}, -EBUSY, "  5 old\n"},
};

class Regions : public VfsMachine, public ::testing::WithParamInterface<RegionCase> {
 protected:
  void SetUp() override { boot(); }
};

std::string listed(char* page) {
  std::string text(page);
  const std::string heading = "Character devices:\n";
  return text.rfind(heading, 0) == 0 ? text.substr(heading.size()) : "(no heading) " + text;
}

TEST_P(Regions, Register) {
  const RegionCase& c = GetParam();
  int result = 1;
  static char page[4096];
  run([&] {
    for (const Range& r : c.before)
      if (register_chrdev_region(MKDEV(r.major, r.baseminor), r.count, "old")) return;
    result = register_chrdev_region(MKDEV(c.range.major, c.range.baseminor), c.range.count, "new");
    get_chrdev_list(page);
  });
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(listed(page), c.list);
}

INSTANTIATE_TEST_SUITE_P(Ranges, Regions, ::testing::ValuesIn(kRegions),
                         [](const auto& info) { return std::string(info.param.name); });

int no_module(const char*) { return 0; }

class ChrdevRegistry : public VfsMachine {
 protected:
  void SetUp() override {
    boot();
    qv_request_module_hook = no_module;
  }
  // The name of the cdev serving major:0, or "(none)". Driver code.
  static std::string cdev_name(u32 major) {
    int index = 0;
    kobject* kobj = kobj_lookup(cdev_map, MKDEV(major, 0), &index);
    if (!kobj) return "(none)";
    std::string name = kobject_name(kobj);
    kobject_put(kobj);
    return name;
  }
};

TEST_F(ChrdevRegistry, DynamicMajorsComeFrom254Down) {
  int first = 0, second = 0, gone = 1, again = 0;
  run([&] {
    first = register_chrdev(0, "first", &g_fops);
    second = register_chrdev(0, "second", &g_fops);
    gone = unregister_chrdev((unsigned)first, "first");
    again = register_chrdev(0, "third", &g_fops);
  });
  EXPECT_EQ(first, 254);
  EXPECT_EQ(second, 253);
  EXPECT_EQ(gone, 0);
  EXPECT_EQ(again, 254) << "a freed major is given out again";
}

TEST_F(ChrdevRegistry, ANameBecomesTheCdevsWithoutSlashes) {
  // 25 characters: more than the inline name holds.
  const char* long_name = "a/long/name/of/25/letter";
  std::string short_seen, long_seen, inline_seen;
  int short_ret = 1, long_ret = 1;
  run([&] {
    short_ret = register_chrdev(60, "a/b", &g_fops);
    long_ret = register_chrdev(61, long_name, &g_fops);
    short_seen = cdev_name(60);
    long_seen = cdev_name(61);
    int index = 0;
    kobject* kobj = kobj_lookup(cdev_map, MKDEV(61, 0), &index);
    inline_seen = kobj->name;
    kobject_put(kobj);
  });
  EXPECT_EQ(short_ret, 0);
  EXPECT_EQ(long_ret, 0);
  EXPECT_EQ(short_seen, "a!b");
  EXPECT_EQ(long_seen, "a!long!name!of!25!letter");
  EXPECT_EQ(inline_seen, "a!long!name!of!25!l");
}

TEST_F(ChrdevRegistry, NoMemoryForTheCdevUndoesTheRegistration) {
  int ret = 0, later = 1;
  static char page[4096];
  std::string name;
  run([&] {
    qv_slab_fail_cache = kmem_find_general_cachep(sizeof(cdev), GFP_KERNEL);
    qv_slab_fail_after = 0;
    ret = register_chrdev(70, "nomem", &g_fops);
    qv_slab_fail_cache = nullptr;
    get_chrdev_list(page);
    name = cdev_name(70);
    later = register_chrdev(70, "later", &g_fops);
  });
  EXPECT_EQ(ret, -ENOMEM);
  EXPECT_EQ(listed(page), "");
  EXPECT_EQ(name, "(none)");
  EXPECT_EQ(later, 0) << "the major is free";
}

TEST_F(ChrdevRegistry, UnregisteringFreesTheRecordAndTheCdev) {
  u32 records_before = 0, records_after = 0, cdevs_before = 0, cdevs_after = 0;
  std::string name;
  run([&] {
    kmem_cache_t* records = kmem_find_general_cachep(28, GFP_KERNEL);
    kmem_cache_t* cdevs = kmem_find_general_cachep(sizeof(cdev), GFP_KERNEL);
    records_before = objects_in_use(records);
    cdevs_before = objects_in_use(cdevs);
    register_chrdev(80, "gone", &g_fops);
    unregister_chrdev(80, "any name");
    records_after = objects_in_use(records);
    cdevs_after = objects_in_use(cdevs);
    name = cdev_name(80);
  });
  EXPECT_EQ(records_after, records_before);
  EXPECT_EQ(cdevs_after, cdevs_before);
  EXPECT_EQ(name, "(none)");
}

}  // namespace
