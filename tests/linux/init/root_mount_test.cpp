// The root device's name resolved through sysfs (name_to_dev_t) over test disks and over
// directories of /sys/block whose files say what a test wants, with /sys made and removed
// around every resolution; and the mount of a root whose file-system type refuses every mount
// with -EACCES: one read-only round, then the messages and the panic.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/disks_fixture.h"

#include "asm/errno.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/kdev_t.h"
#include "linux/kernel.h"
#include "linux/kobject.h"
#include "linux/mount_root.h"
#include "linux/sched.h"
#include "linux/string.h"
#include "linux/syscalls.h"

namespace tavro {
extern subsystem disk_subsystem;
}

namespace {

using namespace tavro;
using names::KernelNames;

// ---- driver code ----

// A directory of /sys/block whose dev and range files show fixed bytes.
struct FakeDisk {
  kobject kobj;
  const char* dev;
  u32 dev_len;
  const char* range;
  u32 range_len;
};

ssize_t fake_show(kobject* kobj, attribute* attr, char* buf) {
  auto* d = reinterpret_cast<FakeDisk*>(kobj);
  bool dev = attr->name[0] == 'd';
  const char* text = dev ? d->dev : d->range;
  u32 n = dev ? d->dev_len : d->range_len;
  tavro::memcpy(buf, text, n);
  return (ssize_t)n;
}
sysfs_ops fake_ops = {fake_show, nullptr};
attribute fake_dev = {"dev", nullptr, 0444};
attribute fake_range = {"range", nullptr, 0444};
attribute* fake_attrs[] = {&fake_dev, &fake_range, nullptr};
void fake_release(kobject*) {}
kobj_type fake_type = {fake_release, &fake_ops, fake_attrs};

constexpr int kFakes = 7;
FakeDisk fakes[kFakes];
const char k32[] = "3:1                            \n";  // 32 bytes with its new line
static_assert(sizeof k32 == 33);

void make_fake(FakeDisk* d, const char* name, const char* dev, u32 dev_len, const char* range, u32 range_len) {
  tavro::memset(d, 0, sizeof *d);
  d->dev = dev;
  d->dev_len = dev_len;
  d->range = range;
  d->range_len = range_len;
  d->kobj.parent = &disk_subsystem.kset.kobj;
  d->kobj.ktype = &fake_type;
  kobject_set_name(&d->kobj, "%s", name);
  kobject_register(&d->kobj);
}

void make_test_disks() {
  disks::make_disk("tda", 200, 0, 16, 100);
  disks::make_disk("cciss/c0d0", 201, 0, 16, 100);
  make_fake(&fakes[0], "odd", "3:1\n", 4, "4\n", 2);        // a disk of its own making
  make_fake(&fakes[1], "empty", "", 0, "4\n", 2);           // dev reads nothing
  make_fake(&fakes[2], "full", k32, 32, "4\n", 2);          // dev fills all 32 bytes
  make_fake(&fakes[3], "nonl", "3:1", 3, "4\n", 2);         // dev without its new line
  make_fake(&fakes[4], "rangenl", "3:1\n", 4, "4", 1);      // range without its new line
  make_fake(&fakes[5], "abcdefghijklmnopqrstuvwxyzabcde", "3:1\n", 4, "4\n", 2);   // 31 characters
  make_fake(&fakes[6], "abcdefghijklmnopqrstuvwxyzabcdef", "3:1\n", 4, "4\n", 2);  // 32
}

// The type a root mount tries: refuses every mount with -EACCES, recording the flags.
struct Refusals {
  int calls;
  int flags[8];
};
Refusals refusals;

super_block* refusing_get_sb(file_system_type*, int flags, const char*, void*) {
  if (refusals.calls < 8) refusals.flags[refusals.calls] = flags;
  refusals.calls++;
  return static_cast<super_block*>(ERR_PTR(-EACCES));
}
file_system_type refusing_type = {"refusefs", FSTYPE_REQUIRES_DEV, refusing_get_sb, kill_anon_super, nullptr, nullptr,
                                  {nullptr, nullptr}};

std::atomic<int> mount_returned;

// ---- host code ----

class RootMount : public disks::Disks {
 protected:
  void SetUp() override {
    Disks::SetUp();
    run([] { make_test_disks(); });
  }
  // name_to_dev_t of the text, by a kernel task.
  u32 resolve(const std::string& text) {
    static u32 got;
    got = 0xFFFFFFFF;
    static std::string t;
    t = text;
    run([] {
      KernelNames k;
      got = name_to_dev_t(k(t.c_str()));
    });
    return got;
  }
};

struct Case {
  const char* name;
  const char* text;
  u32 dev;
  bool root_disk = false;  // instead: the root disk's first partition
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Resolutions : public RootMount, public ::testing::WithParamInterface<Case> {};

TEST_P(Resolutions, GiveTheDeviceAndLeaveNoSys) {
  const Case& c = GetParam();
  u32 want = c.dev;
  if (c.root_disk) {
    unsigned maj = 0, min = 0;
    ASSERT_EQ(std::sscanf(cat("block/qvda/dev").c_str(), "%u:%u", &maj, &min), 2);
    want = MKDEV(maj, min + 1);
  }
  EXPECT_EQ(resolve(c.text), want) << c.text;
  // Made for the look-up and removed after it, its sysfs unmounted.
  EXPECT_EQ(find("/sys"), names::missing()) << c.text;
}

const Case kCases[] = {
    {"RootDiskPartition", "/dev/qvda1", 0, true},
    {"WholeDisk", "/dev/tda", MKDEV(200, 0)},
    {"Partition", "/dev/tda3", MKDEV(200, 3)},
    {"PartitionAtTheRange", "/dev/tda16", 0},
    {"PartitionBeginningWith0", "/dev/tda03", 0},
    {"NoSuchDisk", "/dev/tdz", 0},
    {"OnlyDigits", "/dev/123", 0},
    {"SlashAsBang", "/dev/cciss/c0d0", MKDEV(201, 0)},
    {"PartitionAfterP", "/dev/cciss/c0d0p1", MKDEV(201, 1)},
    {"PAfterALetter", "/dev/tdap1", 0},
    {"Nfs", "/dev/nfs", MKDEV(0, 255)},
    {"Ram", "/dev/ram", MKDEV(1, 0)},
    {"NameOf31", "/dev/abcdefghijklmnopqrstuvwxyzabcde", MKDEV(3, 1)},
    {"NameOf32", "/dev/abcdefghijklmnopqrstuvwxyzabcdef", 0},
    {"MajorMinor", "3:1", MKDEV(3, 1)},
    {"MajorTooWide", "4096:0", 0},
    {"MinorTooWide", "0:1048576", 0},
    {"WidestMajorMinor", "4095:1048575", MKDEV(4095, 1048575)},
    {"Encoded", "0301", MKDEV(3, 1)},
    {"EncodedHighMinor", "1200301", MKDEV(3, 0x1201)},
    {"EncodedThenJunk", "0301x", 0},
    {"Empty", "", 0},
    {"DevFileAsADisk", "/dev/odd", MKDEV(3, 1)},
    {"DevFileAsAPartition", "/dev/odd2", MKDEV(3, 3)},
    {"DevFilePartitionAtTheRange", "/dev/odd4", 0},
    {"DevFileEmpty", "/dev/empty", 0},
    {"DevFileOf32Bytes", "/dev/full", 0},
    {"DevFileWithoutNewLine", "/dev/nonl", 0},
    {"RangeFileWithoutNewLine", "/dev/rangenl1", 0},
};

INSTANTIATE_TEST_SUITE_P(Table, Resolutions, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// When sysfs cannot be mounted on /sys (a file is there), nothing is resolved, not even a number
// that needs no sysfs, and there is nothing to unmount: the file stays as it was.
TEST_F(RootMount, ASysfsMountThatFailsResolvesNothing) {
  EXPECT_EQ(kernel([] {
              KernelNames k;
              long fd = sys_open(k("/sys"), FILE_FL_CREAT | FILE_FL_WRONLY, 0644);
              if (fd >= 0) sys_close((unsigned)fd);
              return fd < 0 ? fd : 0L;
            }),
            0);
  EXPECT_EQ(resolve("3:1"), 0u);
  names::Found f = find("/sys");
  EXPECT_EQ(f.err, 0);
  EXPECT_TRUE(S_ISREG(f.mode));
}

// A type that refuses a writable mount and a read-only one: one read-only round, then the
// messages and the panic (the task sleeps for good; nothing mounts again).
TEST_F(RootMount, ATypeRefusingEveryMountGetsOneReadOnlyRoundThenThePanic) {
  refusals = {};
  mount_returned = 0;
  static const std::function<void()> body = [] {
    register_filesystem(&refusing_type);
    KernelNames k;
    sys_mkdir(k("/root"), 0700);
    root_fs_types = "refusefs";
    root_device_name = "x";
    ROOT_DEV = MKDEV(3, 1);
    mount_block_root(k("/dev/root"), MS_VERBOSE);
    mount_returned = 1;
  };
  task_struct* t = start(&body, "mount");
  ASSERT_NE(t, nullptr);
  const char* panic = "VFS: Unable to mount root fs on unknown-block(3,1)";
  ASSERT_TRUE(wait_until([&] { return printed(panic); }, 20000)) << printk_text();
  ASSERT_TRUE(wait_until([&] { return t->state == TASK_UNINTERRUPTIBLE && t->array == nullptr && blocked(t); }));
  EXPECT_EQ(refusals.calls, 2);
  EXPECT_EQ(refusals.flags[0], (int)MS_VERBOSE);
  EXPECT_EQ(refusals.flags[1], (int)(MS_VERBOSE | MS_RDONLY));
  EXPECT_EQ(mount_returned.load(), 0);
  std::string text = printk_text();
  size_t at = 0;
  for (const char* line : {"VFS: Cannot open root device \"x\" or unknown-block(3,1)\n",
                           "Please append a correct \"root=\" boot option\n", "**** PANIC! ****\n", panic}) {
    size_t next = text.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << text;
    at = next;
  }
}

}  // namespace
