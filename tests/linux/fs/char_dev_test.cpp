// The character-device registry: number ranges by major (dynamic majors from 254 down, pieces
// split at major boundaries and undone together, overlaps refused on both sides) and the
// names register_chrdev gives its cdev; and nodes made on rootfs whose opens reach a fixture
// driver through the number map, the modules a number nobody serves asks for, and the cdev's
// life beside the inodes that cache it.
#include <string>
#include <vector>

#include "tests/linux/fs/names_fixture.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/cdev.h"
#include "linux/kmod.h"
#include "linux/kobj_map.h"
#include "linux/slab.h"
#include "linux/sched.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace vfs;
using tavro::dev_t;  // not the host's

// An empty operations table. The registry tests compare numbers, names and counts and open no
// node, so nothing is called through it.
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

// The ranges are half open. Minors 10 to 19 of major 4 are taken by {4, 10, 10}: a request {4, 5,
// 6} ends on minor 10 and collides, while {4, 5, 5} stops at 9 and fits. Minors have 20 bits, so
// {4, 0xFFFFE, 4} covers 4:0xFFFFE, 4:0xFFFFF, 5:0 and 5:1. A range on 5:1 therefore lets the
// first piece in and refuses the second.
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

// Strips the heading if the text starts with it. Text without it comes back marked, so it cannot
// equal an expected list and the failure shows what was printed.
std::string listed(char* page) {
  std::string text(page);
  const std::string heading = "Character devices:\n";
  return text.rfind(heading, 0) == 0 ? text.substr(heading.size()) : "(no heading) " + text;
}

TEST_P(Regions, Register) {
  const RegionCase& c = GetParam();
  // Starts at 1, which no case expects. If a range registered beforehand is refused, the body
  // returns early and the result check fails.
  int result = 1;
  // Static, so its text outlives a case: after an early return it would still hold the list of the
  // case before.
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

// Loads nothing and answers 0, so a look-up of a major nobody serves ends without a kobject
// instead of waiting for a module.
int no_module(const char*) { return 0; }

class ChrdevRegistry : public VfsMachine {
 protected:
  void SetUp() override {
    boot();
    qv_request_module_hook = no_module;
  }
  using Name = char[32];
  // The name of the cdev serving major:0, or "(none)". Driver code.
  static void cdev_name(u32 major, Name& name) {
    int index = 0;
    // A hit comes back with a reference that the caller must drop. A miss is null and leaves
    // nothing to put. The index is filled in because the call wants a place for it; it is not used
    // here.
    kobject* kobj = kobj_lookup(cdev_map, MKDEV(major, 0), &index);
    if (!kobj) {
      tavro::strlcpy(name, "(none)", sizeof name);
      return;
    }
    tavro::strlcpy(name, kobject_name(kobj), sizeof name);
    // Put only after the copy, because the name belongs to the object and could go with its last
    // reference.
    kobject_put(kobj);
  }
};

TEST_F(ChrdevRegistry, DynamicMajorsComeFrom254Down) {
  int first = 0, second = 0, gone = 1, again = 0;
  run([&] {
    // Major 0 asks for a free one, and the positive result is the major chosen: 254, then 253.
    // Once 254 is given back, the next search starts from the top again and finds it before 252.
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
  Name short_seen = "", long_seen = "", inline_seen = "";
  int short_ret = 1, long_ret = 1;
  run([&] {
    // A slash would split the name as a path where kobject names become sysfs directories, so it
    // is stored as an exclamation mark.
    short_ret = register_chrdev(60, "a/b", &g_fops);
    long_ret = register_chrdev(61, long_name, &g_fops);
    cdev_name(60, short_seen);
    cdev_name(61, long_seen);
    int index = 0;
    kobject* kobj = kobj_lookup(cdev_map, MKDEV(61, 0), &index);
    // Reads the inline array itself, where kobject_name gives the full name. The array keeps the
    // first 19 characters and a zero, which cuts the name after the l of "letter".
    tavro::strlcpy(inline_seen, kobj->name, sizeof inline_seen);
    kobject_put(kobj);
  });
  EXPECT_EQ(short_ret, 0);
  EXPECT_EQ(long_ret, 0);
  EXPECT_STREQ(short_seen, "a!b");
  EXPECT_STREQ(long_seen, "a!long!name!of!25!letter");
  EXPECT_STREQ(inline_seen, "a!long!name!of!25!l");
}

TEST_F(ChrdevRegistry, NoMemoryForTheCdevUndoesTheRegistration) {
  int ret = 0, later = 1;
  static char page[4096];
  Name name = "";
  run([&] {
    // Aims the failure at the general cache that serves an object of the cdev's size. The record
    // of the number range is smaller, and its registration has to be taken back when the cdev
    // cannot be made.
    qv_slab_fail_cache = kmem_find_general_cachep(sizeof(cdev), GFP_KERNEL);
    qv_slab_fail_after = 0;
    ret = register_chrdev(70, "nomem", &g_fops);
    // Switched off before the registration below, which needs a cdev from the same cache and has
    // to succeed.
    qv_slab_fail_cache = nullptr;
    get_chrdev_list(page);
    cdev_name(70, name);
    later = register_chrdev(70, "later", &g_fops);
  });
  EXPECT_EQ(ret, -ENOMEM);
  EXPECT_EQ(listed(page), "");
  EXPECT_STREQ(name, "(none)");
  EXPECT_EQ(later, 0) << "the major is free";
}

TEST_F(ChrdevRegistry, UnregisteringFreesTheRecordAndTheCdev) {
  u32 records_before = 0, records_after = 0, cdevs_before = 0, cdevs_after = 0;
  Name name = "";
  run([&] {
    // The cache a 28-byte record comes from. General caches are shared with other users of that
    // size, so the test compares counts before and after rather than expecting zero.
    kmem_cache_t* records = kmem_find_general_cachep(28, GFP_KERNEL);
    kmem_cache_t* cdevs = kmem_find_general_cachep(sizeof(cdev), GFP_KERNEL);
    records_before = objects_in_use(records);
    cdevs_before = objects_in_use(cdevs);
    register_chrdev(80, "gone", &g_fops);
    // The name differs from the registered one on purpose: the major alone picks what is removed,
    // as the counts going back show.
    unregister_chrdev(80, "any name");
    records_after = objects_in_use(records);
    cdevs_after = objects_in_use(cdevs);
    cdev_name(80, name);
  });
  EXPECT_EQ(records_after, records_before);
  EXPECT_EQ(cdevs_after, cdevs_before);
  EXPECT_STREQ(name, "(none)");
}

// ---- nodes ----

// The fixture driver's opens: how many, the big kernel lock's depth in the last one, and its
// inode.
struct Opens {
  u32 calls;
  s32 lock_depth;
  // A bare pointer without a reference. It may be followed only while something else, such as the
  // node's name in the tree, keeps the inode alive.
  inode* node;
  int answer;  // what open answers
};
Opens g_opens;

int record_open(inode* node, file*) {
  g_opens.calls++;
  // The depth is -1 while the task does not hold the big kernel lock and 0 or more while it does.
  g_opens.lock_depth = current->lock_depth;
  g_opens.node = node;
  return g_opens.answer;
}
file_operations g_node_fops = fops_with_open(record_open);

// Module requests: their names in order (the first four), answered as `module_answer` says;
// with `register_on_request`, the first request also makes the cdev serve 42:7 first.
char g_requested[4][64];
u32 g_requests;
int g_module_answer;
cdev* g_register_on_request;

int note_request(const char* name) {
  if (g_requests < 4) strlcpy(g_requested[g_requests], name, sizeof g_requested[0]);
  // The counter is tested before it is raised, so the cdev is added during the first request only.
  // The answer returned does not depend on it, which lets a case register the number and still
  // answer 0.
  if (g_requests++ == 0 && g_register_on_request) cdev_add(g_register_on_request, MKDEV(42, 7), 1);
  return g_module_answer;
}

constexpr int kRdOnly = (int)FILE_FL_RDONLY;
// A number as programs pass it to mknod (minors below 256).
constexpr u32 as_passed(u32 major, u32 minor) { return major << 8 | minor; }

class Nodes : public names::Names {
 protected:
  // These globals outlive a test's machine. Without the reset a test would see old counts, or a
  // pointer to a cdev of an earlier case.
  void SetUp() override {
    Names::SetUp();
    g_opens = {};
    g_requests = 0;
    g_module_answer = 0;
    g_register_on_request = nullptr;
    qv_request_module_hook = note_request;
  }
  std::vector<std::string> requested() const {
    std::vector<std::string> names;
    for (u32 i = 0; i < g_requests && i < 4; i++) names.push_back(g_requested[i]);
    return names;
  }
  // body on a kernel task with kernel names.
  void nodes(const std::function<void(names::KernelNames&)>& body) {
    run([&] {
      // The system calls expect user pointers. Raising the limit makes them accept the kernel
      // addresses that the names are given as.
      current_thread_info()->addr_limit = KERNEL_DS;
      names::KernelNames k;
      body(k);
    });
  }
  // Counts the whole general cache of that size, so a figure means something only against one
  // taken earlier in the same body.
  static u32 cdevs_in_use() { return objects_in_use(kmem_find_general_cachep(sizeof(cdev), GFP_KERNEL)); }
};

TEST_F(Nodes, AnOpenReachesTheDriverUnderTheBigLockAndASecondOpenLooksNothingUp) {
  long made = 1, first = -1, second = -1, other = 0, closed = 1;
  s32 depth_after = 0;
  cdev* p = nullptr;
  inode* cached_in = nullptr;
  cdev* cached = nullptr;
  s32 index = -1;
  nodes([&](names::KernelNames& k) {
    p = cdev_alloc();
    p->ops = &g_node_fops;
    // Serves 42:0 to 42:7, so the node for minor 3 should be given index 3 within the range.
    if (cdev_add(p, MKDEV(42, 0), 8)) return;
    // The number is passed in the old form, 42 * 256 + 3 = 10755, while the map is keyed by MKDEV
    // numbers.
    made = sys_mknod(k("/c42"), S_IFCHR | 0600, as_passed(42, 3));
    first = sys_open(k("/c42"), kRdOnly, 0);
    depth_after = current->lock_depth;
    cached_in = g_opens.node;
    cached = cached_in->i_cdev;
    index = cached_in->i_cindex;
    closed = sys_close((unsigned)first);
    // Out of the map: only an inode that cached the cdev still reaches it.
    cdev_unmap(MKDEV(42, 0), 8);
    second = sys_open(k("/c42"), kRdOnly, 0);
    sys_close((unsigned)second);
    // Same number but a fresh inode with nothing cached, so this open has to go through the map,
    // which is now empty.
    sys_mknod(k("/c42b"), S_IFCHR | 0600, as_passed(42, 3));
    other = sys_open(k("/c42b"), kRdOnly, 0);
    sys_unlink(k("/c42"));
    sys_unlink(k("/c42b"));
    // cdev_unmap took away only the map entry. The reference from cdev_alloc is still held and is
    // dropped here by hand, after both names are gone.
    kobject_put(&p->kobj);
  });
  EXPECT_EQ(made, 0);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(g_opens.calls, 2u);
  EXPECT_GE(g_opens.lock_depth, 0) << "open runs under the big kernel lock";
  EXPECT_EQ(depth_after, -1) << "and the lock is given back";
  EXPECT_EQ(cached, p);
  EXPECT_EQ(index, 3) << "the number's place in the range";
  EXPECT_EQ(second, 0) << "the cached cdev, no look-up";
  EXPECT_EQ(other, -ENXIO) << "a new inode of the number looks it up and finds nothing";
  // One request in all: the first open found the map entry and the second used the cached cdev.
  // The hook answers 0, so the bare major is not asked for.
  EXPECT_EQ(requested(), (std::vector<std::string>{"char-major-42-3"}));
}

TEST_F(Nodes, AFailingOpenDropsItsReferenceAndADeletedCdevGoesAtTheLastClose) {
  u32 before = 0, while_open = 0, after_close = 0;
  long refused = 0, fd = -1, after_del = 0;
  cdev* cached_open = nullptr;
  // Starts as a non-null value, so the null expected below must have been read from the inode.
  cdev* cached_closed = reinterpret_cast<cdev*>(1);
  bool listed_open = false;
  nodes([&](names::KernelNames& k) {
    before = cdevs_in_use();
    cdev* p = cdev_alloc();
    p->ops = &g_node_fops;
    if (cdev_add(p, MKDEV(42, 0), 1)) return;
    sys_mknod(k("/c42"), S_IFCHR | 0600, as_passed(42, 0));
    // The driver refuses after the open has taken its reference on the cdev. If that were kept,
    // the count after the last close would stay one above the start.
    g_opens.answer = -EBUSY;
    refused = sys_open(k("/c42"), kRdOnly, 0);
    g_opens.answer = 0;
    fd = sys_open(k("/c42"), kRdOnly, 0);
    // Takes the number out of the map and drops the creator's reference. The open file's reference
    // remains, so p can still be read until the close below.
    cdev_del(p);
    while_open = cdevs_in_use();
    inode* node = g_opens.node;
    cached_open = node->i_cdev;
    listed_open = !list_empty(&p->list);
    sys_close((unsigned)fd);
    after_close = cdevs_in_use();
    // p may be gone by now, so only the inode is read; the name /c42 still keeps it in memory.
    cached_closed = node->i_cdev;
    after_del = sys_open(k("/c42"), kRdOnly, 0);
    sys_unlink(k("/c42"));
  });
  EXPECT_EQ(refused, -EBUSY) << "the driver's answer";
  EXPECT_EQ(fd, 0);
  EXPECT_EQ(while_open, before + 1) << "the open file holds the deleted cdev";
  EXPECT_NE(cached_open, nullptr);
  EXPECT_TRUE(listed_open);
  EXPECT_EQ(after_close, before) << "freed at the last close";
  EXPECT_EQ(cached_closed, nullptr) << "no inode keeps it";
  EXPECT_EQ(after_del, -ENXIO);
}

TEST_F(Nodes, ClearingTheInodeTakesItOffItsCdevsList) {
  static cdev fixed;
  bool listed = false, listed_after_unlink = true;
  long unlinked = 1;
  nodes([&](names::KernelNames& k) {
    cdev_init(&fixed, &g_node_fops);
    if (cdev_add(&fixed, MKDEV(42, 1), 1)) return;
    sys_mknod(k("/c42"), S_IFCHR | 0600, as_passed(42, 1));
    // Opening caches the cdev in the inode. Closing leaves it cached, because the creator's
    // reference keeps the cdev alive.
    sys_close((unsigned)sys_open(k("/c42"), kRdOnly, 0));
    listed = !list_empty(&fixed.list);
    unlinked = sys_unlink(k("/c42"));
    listed_after_unlink = !list_empty(&fixed.list);
    cdev_del(&fixed);
  });
  EXPECT_TRUE(listed) << "the node's inode caches the cdev";
  EXPECT_EQ(unlinked, 0);
  EXPECT_FALSE(listed_after_unlink) << "clear_inode forgot it";
}

struct RequestCase {
  const char* name;
  int module_answer;
  bool registers;  // the first request makes 42:7 live
  long open;
  std::vector<std::string> requests;
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// A positive answer to the request for 42:7 leads to a second one for the major alone; 0 ends the
// asking. The last case also answers 0, yet its open succeeds, because the number is looked up
// again after the request whatever the answer was.
const RequestCase kRequests[] = {
    {"AnAnsweredRequestAsksForTheMajorToo", 1, false, -ENXIO, {"char-major-42-7", "char-major-42"}},
    {"AFailedRequestAsksNothingMore", 0, false, -ENXIO, {"char-major-42-7"}},
    {"AModuleThatRegistersTheNumberIsReachedOnTheRetry", 0, true, 0, {"char-major-42-7"}},
};

class NodeRequests : public Nodes, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(NodeRequests, OfANumberNobodyServes) {
  const RequestCase& c = GetParam();
  static cdev loaded;
  long answer = 1;
  nodes([&](names::KernelNames& k) {
    // Set inside the body, after SetUp has put the defaults back.
    g_module_answer = c.module_answer;
    if (c.registers) {
      cdev_init(&loaded, &g_node_fops);
      g_register_on_request = &loaded;
    }
    sys_mknod(k("/c42"), S_IFCHR | 0600, as_passed(42, 7));
    answer = sys_open(k("/c42"), kRdOnly, 0);
    if (answer >= 0) sys_close((unsigned)answer);
    sys_unlink(k("/c42"));
    // Comes after the unlink, so the inode has already let go of the static cdev, which the next
    // case may initialise again.
    if (c.registers) cdev_del(&loaded);
  });
  EXPECT_EQ(answer, c.open);
  EXPECT_EQ(requested(), c.requests);
  EXPECT_EQ(g_opens.calls, c.open == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Modules, NodeRequests, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
