// Device-number maps, one table: which buckets a range touches, which probe a number reaches
// (narrowest first, newest among equals), and how the base probe, refusing locks, going owners
// and a base that registers the real range end a look-up.
#include <string>
#include <vector>

#include "tests/linux/lib/kernel_fixture.h"

#include "linux/kdev_t.h"
#include "linux/kobj_map.h"
#include "linux/module.h"

namespace {

using namespace tavro;
using kernel_fixture::KernelLib;
using tavro::dev_t;  // not the host's

// The index tells a case which registration answered: 0 and 1 belong to the ranges set up by the
// cases, 3 to the range that base_registers adds, and 2 to none of them.
kobject g_objects[4];
int g_base_calls;
int g_get_calls;
struct kobj_map* g_map;

// The object a probe stands for is its data.
kobject* get_data(dev_t, int*, void* data) {
  g_get_calls++;
  return static_cast<kobject*>(data);
}
int refuse(dev_t, void*) { return -1; }

kobject* base_nothing(dev_t, int*, void*) {
  g_base_calls++;
  return nullptr;
}
// A base operation that loads "the driver": it registers the number's own range.
kobject* base_registers(dev_t dev, int*, void*) {
  g_base_calls++;
  // The new range starts at minor 0 and holds 16 numbers, so 7:5 falls inside it at index 5. The
  // null returned below means the object can only come from the look-up searching again after this
  // call.
  kobj_map(g_map, MKDEV(MAJOR(dev), 0), 16, nullptr, get_data, nullptr, &g_objects[3]);
  return nullptr;
}

module g_going;

struct Case {
  const char* name;
  kobj_probe_t* base;
  void (*setup)();
  dev_t lookup;
  int object;     // index in g_objects, -1 for none
  // Compared only when object is not -1; rows that expect no object carry a filler here.
  int index;      // the number's place within the range that served it
  int base_calls;
  // In ascending order, because the test gathers them from bucket 0 upwards.
  std::vector<u32> buckets;  // holding a probe besides the base
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void major4_whole() { kobj_map(g_map, MKDEV(4, 0), 256, nullptr, get_data, nullptr, &g_objects[0]); }

// A bucket is the major modulo 255, so major 259 shares bucket 4 with major 4. The length MKDEV(6,
// 0) - MKDEV(4, 0) + 1 ends exactly on 6:0, and that last number is what brings bucket 6 into the
// three-major row.
const Case kCases[] = {
    {"WholeMajorTouchesOneBucket", base_nothing, major4_whole, MKDEV(4, 200), 0, 200, 0, {4}},
    {"RangeOverThreeMajorsTouchesThree", base_nothing,
     [] { kobj_map(g_map, MKDEV(4, 0), MKDEV(6, 0) - MKDEV(4, 0) + 1, nullptr, get_data, nullptr, &g_objects[0]); },
     MKDEV(5, 7), 0, (int)(MKDEV(5, 7) - MKDEV(4, 0)), 0, {4, 5, 6}},
    {"SharedBucketSkipsTheOtherMajor", base_nothing, major4_whole, MKDEV(259, 0), -1, 0, 1, {4}},
    {"LaterOfTwoEqualRangesWins", base_nothing,
     [] {
       major4_whole();
       kobj_map(g_map, MKDEV(4, 0), 256, nullptr, get_data, nullptr, &g_objects[1]);
     },
     MKDEV(4, 1), 1, 1, 0, {4}},
    {"UnmapOfTheLaterRestoresTheEarlier", base_nothing,
     [] {
       major4_whole();
       kobj_map(g_map, MKDEV(4, 0), 256, nullptr, get_data, nullptr, &g_objects[1]);
       // Start and length match both registrations. The later one sits in front and goes first,
       // which leaves object 0 to answer.
       kobj_unmap(g_map, MKDEV(4, 0), 256);
     },
     MKDEV(4, 1), 0, 1, 0, {4}},
    {"NarrowerWinsWhateverItsAge", base_nothing,
     [] {
       // The narrow range is registered first here, so being newest cannot be the reason it wins.
       kobj_map(g_map, MKDEV(4, 0), 16, nullptr, get_data, nullptr, &g_objects[1]);
       major4_whole();
     },
     MKDEV(4, 3), 1, 3, 0, {4}},
    {"OnlyTheBaseCoversIt", base_nothing, [] {}, MKDEV(9, 9), -1, 0, 1, {}},
    {"NumberZeroIsCoveredByNothing", base_nothing, [] {}, 0, -1, 0, 0, {}},
    {"ARefusingLockEndsWithoutTheBase", base_nothing,
     [] { kobj_map(g_map, MKDEV(4, 0), 256, nullptr, get_data, refuse, &g_objects[0]); }, MKDEV(4, 1), -1, 1, 0, {4}},
    {"ARefusingNarrowerLockHidesTheWiderRange", base_nothing,
     [] {
       major4_whole();
       kobj_map(g_map, MKDEV(4, 0), 16, nullptr, get_data, refuse, &g_objects[1]);
     },
     MKDEV(4, 1), -1, 1, 0, {4}},
    {"AGoingOwnerIsSkipped", base_nothing,
     [] {
       major4_whole();
       // With this state no reference to the module can be taken, so the look-up passes over the
       // 16-number range and goes on to the 256-number one, unlike after a refusing lock.
       g_going.state = MODULE_STATE_GOING;
       kobj_map(g_map, MKDEV(4, 0), 16, &g_going, get_data, nullptr, &g_objects[1]);
     },
     MKDEV(4, 2), 0, 2, 0, {4}},
    {"ABaseThatRegistersLeadsToTheRealRange", base_registers, [] {}, MKDEV(7, 5), 3, 5, 1, {7}},
};

class Map : public KernelLib, public ::testing::WithParamInterface<Case> {};

TEST_P(Map, Case) {
  const Case& c = GetParam();
  static subsystem sub;
  // No row expects object 2, so a look-up that did not run cannot pass for one that found nothing.
  kobject* found = &g_objects[2];
  int index = -1;
  std::vector<u32> buckets;
  run([&] {
    init_rwsem(&sub.rwsem);
    g_map = kobj_map_init(c.base, &sub);
    if (!g_map) return;
    c.setup();
    found = kobj_lookup(g_map, c.lookup, &index);
  });
  ASSERT_NE(g_map, nullptr);
  EXPECT_EQ(found, c.object < 0 ? nullptr : &g_objects[c.object]);
  if (c.object >= 0) EXPECT_EQ(index, c.index);
  EXPECT_EQ(g_base_calls, c.base_calls);
  kobj_probe* base = nullptr;
  // Each chain is followed to its last probe, which must be the same base probe in every bucket. A
  // bucket whose head is not that probe holds a registration.
  for (u32 b = 0; b < 255; b++) {
    kobj_probe* p = g_map->probes[b];
    while (p->next) p = p->next;
    if (!base) base = p;
    EXPECT_EQ(p, base) << "bucket " << b << " ends in the one base probe";
    if (g_map->probes[b] != base) buckets.push_back(b);
  }
  // Starting at 1 with 0xFFFFFFFF numbers, the base reaches up to 0xFFFFFFFF and leaves out 0
  // alone. That is why looking up number 0 makes no base call.
  EXPECT_EQ(base->dev, 1u);
  EXPECT_EQ(base->range, 0xFFFFFFFFu);
  EXPECT_EQ(buckets, c.buckets);
  EXPECT_EQ((int)sub.rwsem.count, 0) << "the semaphore is free again";
  EXPECT_EQ(atomic_read(&g_going.ref[0]), 0) << "no module reference is left";
}

INSTANTIATE_TEST_SUITE_P(Probes, Map, ::testing::ValuesIn(kCases), [](const auto& info) { return std::string(info.param.name); });

// One block of records per registration: an unmap frees it once, whatever buckets it spans.
class MapBlocks : public KernelLib {};

TEST_F(MapBlocks, ARegistrationIsOneBlockFreedOnce) {
  static subsystem sub;
  u32 before = 0, mapped = 0, unmapped = 0, missing = 0;
  kmem_cache_t* records = nullptr;
  run([&] {
    init_rwsem(&sub.rwsem);
    g_map = kobj_map_init(base_nothing, &sub);
    // The range spans majors 4, 5 and 6 and so needs three probes. This is the general cache that
    // serves a block of that size, and its count of used objects shows how many blocks were taken.
    records = kmem_find_general_cachep(3 * sizeof(kobj_probe), GFP_KERNEL);
    before = objects_in_use(records);
    kobj_map(g_map, MKDEV(4, 0), MKDEV(6, 0) - MKDEV(4, 0) + 1, nullptr, get_data, nullptr, &g_objects[0]);
    mapped = objects_in_use(records);
    kobj_unmap(g_map, MKDEV(4, 0), MKDEV(6, 0) - MKDEV(4, 0) + 1);
    unmapped = objects_in_use(records);
    // The same range again, now that its probes are gone: the count must stay where the first
    // unmap left it.
    kobj_unmap(g_map, MKDEV(4, 0), MKDEV(6, 0) - MKDEV(4, 0) + 1);
    missing = objects_in_use(records);
  });
  EXPECT_EQ(mapped, before + 1);
  EXPECT_EQ(unmapped, before);
  EXPECT_EQ(missing, before) << "an unmap of nothing frees nothing";
  for (u32 b = 0; b < 255; b++) EXPECT_EQ(g_map->probes[b]->next, nullptr) << b;
}

}  // namespace
