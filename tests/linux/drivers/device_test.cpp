// The device model after driver_init: the tree it builds, devices with their detach_state,
// buses binding devices to drivers (on a fixture bus that records match and probe), drivers
// that go only once released, the platform bus and the system devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/linux/fs/names_fixture.h"
#include "tests/linux/fs/sysfs_fixture.h"

#include "asm/errno.h"
#include "linux/completion.h"
#include "linux/dcache.h"
#include "linux/device.h"
#include "linux/kernel.h"
#include "linux/namei.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "linux/string.h"
#include "linux/sysdev.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;
using Names = std::vector<std::string>;

// Every test here starts with the driver core built and an empty log, so an expected message can
// be compared with the whole log text. Buses adds the recording bus on top of this.
class DeviceModel : public vfs::SysfsMachine {
 protected:
  void SetUp() override {
    SysfsMachine::SetUp();
    driver_init();
    qv_printk_clear();
  }
};

// ---- the tree ----

struct TreeRow {
  const char* path;
  // Compared in order as well as by content, so a row also fixes the sequence in which the entries
  // were made.
  Names names;  // newest first
};

// Each row is the full content of one directory, and an empty list means the directory exists but
// holds nothing. In "devices", for example, system comes first because it was made after platform.
const TreeRow kTree[] = {
    {"", {"firmware", "class", "bus", "devices"}},
    {"devices", {"system", "platform"}},
    {"devices/platform", {"power", "detach_state"}},
    {"devices/platform/power", {"state"}},
    {"devices/system", {"cpu"}},
    {"devices/system/cpu", {}},
    {"bus", {"platform"}},
    {"bus/platform", {"drivers", "devices"}},
    {"bus/platform/devices", {}},
    {"bus/platform/drivers", {}},
    {"class", {}},
    {"firmware", {}},
};

TEST_F(DeviceModel, StartUpBuildsTheTreeOfItsSubsystems) {
  for (const TreeRow& row : kTree) {
    EXPECT_TRUE(exists(row.path)) << row.path;
    EXPECT_EQ(list(row.path), row.names) << row.path;
  }
  // 0x41ED is 040755 in octal: a directory, writable by its owner, readable and searchable by all.
  EXPECT_EQ(stat("devices/platform").mode, 0x41EDu);
  vfs::Stat detach = stat("devices/platform/detach_state");
  EXPECT_EQ(detach.mode, 0100644u);
  // The size is a fixed 4096, not the length of the text, which is only "0\n" at this point.
  EXPECT_EQ(detach.size, 4096);
  EXPECT_FALSE(printed("kobject_register failed"));
}

struct Write {
  const char* text;
  int answer;
  const char* then;  // what a read gives afterwards
};

// The rows run in sequence on one file, each starting from the state the last one left. "5" is
// refused and the 3 stays; "4\n" answers 2 because the newline counts as a consumed byte. The last
// row puts the state back to 0, which is then checked in the device record itself.
TEST_F(DeviceModel, DetachStateTakesAStateUpTo4) {
  EXPECT_EQ(cat("devices/platform/detach_state"), "0\n");
  const Write writes[] = {{"3", 1, "3\n"}, {"5", -EINVAL, "3\n"}, {"4\n", 2, "4\n"}, {"0", 1, "0\n"}};
  for (const Write& w : writes) {
    // Stays 0 if the open fails, a value that no row expects, so a failed open cannot pass
    // unnoticed.
    int answer = 0;
    run([&] {
      file f;
      if (vfs::sysfs_open("devices/platform/detach_state", 1, &f)) return;
      answer = vfs::sysfs_write(&f, w.text, (u32)tavro::strlen(w.text));
      vfs::sysfs_close(&f);
    });
    EXPECT_EQ(answer, w.answer) << w.text;
    EXPECT_EQ(cat("devices/platform/detach_state"), w.then) << w.text;
  }
  EXPECT_EQ(platform_bus.detach_state, 0u);
}

// ---- sysfs mounted in the name space ----

// Driver code: what a mounted sysfs shows by path from the task's root.
struct Mounted {
  // Filled in while the kernel code runs and checked afterwards, so the expectations stay outside
  // the run.
  vfs::Listing root, platform;
  u32 dir_mode, file_mode;
  loff_t file_size;
  int readlink;
  char link[128];
};

// Looks the path up without following a final link. The mode and size are read before
// path_release, while the lookup still holds the dentry. On an error the outputs are left
// untouched, and the caller's zeroed record then fails the comparison.
int lookup_mode(const char* path, u32* mode, loff_t* size = nullptr) {
  nameidata nd;
  int err = path_lookup(path, 0, &nd);
  if (err) return err;
  *mode = nd.dentry->d_inode->i_mode;
  if (size) *size = i_size_read(nd.dentry->d_inode);
  path_release(&nd);
  return 0;
}

// Collects the entry names of a directory through a private file, so no descriptor is needed. The
// count is cleared first, so a failed lookup or open shows as an empty list. The private file is
// closed only if it was opened, while the path is released in both cases.
void list_path(const char* path, vfs::Listing* l) {
  l->n = 0;
  nameidata nd;
  if (path_lookup(path, ND_FOLLOW, &nd)) return;
  file f;
  if (open_private_file(&f, nd.dentry, 0) == 0) {
    dcache_readdir(&f, l, [](void* buf, const char* name, int len, loff_t, tavro::ino_t, unsigned int) {
      auto* out = static_cast<vfs::Listing*>(buf);
      // Every directory reports itself and its parent; these are dropped so that the result
      // compares directly with what list gives. Returning 0 tells dcache_readdir to go on.
      if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return 0;
      // A name of up to 31 characters fits with its terminator. Longer names, and entries past the
      // 64th, are left out without ending the walk.
      if (out->n < 64 && len < 32) {
        tavro::memcpy(out->names[out->n], name, (u32)len);
        out->names[out->n][len] = 0;
        out->n++;
      }
      return 0;
    });
    close_private_file(&f);
  }
  path_release(&nd);
}

// Mounts sysfs a second time, at /sys in the name space, and compares what path lookups show with
// the tree the internal mount serves. The results start at 1 so that each expected 0 has to come
// from the call.
TEST_F(DeviceModel, SysfsMountedOnARootfsDirectoryShowsTheTreeAndItsUmountLeavesTheInternalMount) {
  static plat_device pdev = {"widget", 3, {}};
  static Mounted m;
  long made = 1, mounted = 1, unmounted = 1, removed = 1;
  run([&] {
    names::KernelNames k;
    platform_device_register(&pdev);
    made = sys_mkdir(k("/sys"), 0755);
    mounted = sys_mount(k("sysfs"), k("/sys"), k("sysfs"), 0, nullptr);
    list_path("/sys", &m.root);
    list_path("/sys/devices/platform", &m.platform);
    lookup_mode("/sys/devices/platform", &m.dir_mode);
    lookup_mode("/sys/devices/platform/detach_state", &m.file_mode, &m.file_size);
    nameidata nd;
    // Flags of 0 keep the lookup on the link itself; following it would end at the device's
    // directory, which has no link text to read.
    if (!path_lookup("/sys/bus/platform/devices/widget3", 0, &nd)) {
      // Copied out as to a caller: into kernel memory.
      auto* buf = static_cast<char*>(kmalloc(sizeof m.link, GFP_KERNEL));
      // One byte is held back for the terminator, which is added here because the answer is a
      // length. For widget3 that is 33: nine characters of "../", eight for "devices/", nine for
      // "platform/" and seven for the name.
      m.readlink = page_readlink(nd.dentry, buf, sizeof m.link - 1);
      if (m.readlink > 0) {
        tavro::memcpy(m.link, buf, (u32)m.readlink);
        m.link[m.readlink] = 0;
      }
      kfree(buf);
      path_release(&nd);
    }
  });
  EXPECT_EQ(made, 0);
  EXPECT_EQ(mounted, 0);
  EXPECT_EQ(vfs::names_of(m.root), (Names{"firmware", "class", "bus", "devices"}));
  EXPECT_EQ(vfs::names_of(m.platform), (Names{"widget3", "power", "detach_state"}));
  EXPECT_EQ(m.dir_mode, 0x41EDu);
  EXPECT_EQ(m.file_mode, 0100644u);
  EXPECT_EQ(m.file_size, 4096);
  EXPECT_EQ(m.readlink, 33);
  EXPECT_STREQ(m.link, "../../../devices/platform/widget3");
  run([&] {
    names::KernelNames k;
    // The umount has to come first, since a directory with something mounted on it cannot be
    // removed.
    unmounted = sys_umount(k("/sys"), 0);
    removed = sys_rmdir(k("/sys"));
  });
  EXPECT_EQ(unmounted, 0);
  EXPECT_EQ(removed, 0);
  // Taking away the /sys mount must leave the kernel's own mount of sysfs in place, which the
  // reads after this line depend on.
  EXPECT_NE(sysfs_mount, nullptr);
  EXPECT_EQ(cat("devices/platform/detach_state"), "0\n") << "the internal mount still serves";
  EXPECT_EQ(list("devices/platform"), (Names{"widget3", "power", "detach_state"}));
}

// ---- a fixture bus ----

struct TestDriver {
  // Must stay the first member: of() casts a device_driver pointer straight to the enclosing
  // record.
  device_driver drv;
  int probe_answer;
  u32 probes, removes;
};
TestDriver* of(device_driver* drv) { return reinterpret_cast<TestDriver*>(drv); }

struct TestDevice {
  // Must stay the first member, because release_test_device casts the device pointer to the
  // enclosing record.
  device dev;
  u32 released;
};
// Only counts, as the devices in these tests are static. The count also shows a release that runs
// twice.
void release_test_device(device* dev) { reinterpret_cast<TestDevice*>(dev)->released++; }

// The calls in order: 'm' match, 'p' probe, 'r' remove, each with the driver.
struct Call {
  char what;
  device_driver* drv;
  device* dev;
};
Call g_calls[32];
u32 g_ncalls;
// Keeps the first 32 calls but counts them all, so g_ncalls can pass the array's size and readers
// must check both limits.
void note(char what, device_driver* drv, device* dev) {
  if (g_ncalls < 32) g_calls[g_ncalls] = {what, drv, dev};
  g_ncalls++;
}

// A driver drives the devices whose bus_id begins with its name, or every one.
bool g_match_all;
// Noted before the answer is worked out, so refused pairs are in the log too. The driver's name is
// compared as a prefix: "widget" takes "widget0", while "other" does not.
int test_match(device* dev, device_driver* drv) {
  note('m', drv, dev);
  return g_match_all || !tavro::strncmp(dev->bus_id, drv->name, tavro::strlen(drv->name));
}
// Relies on the bus code having set dev->driver before the probe, since that is how it finds which
// record to count in and which answer to give.
int test_probe(device* dev) {
  note('p', dev->driver, dev);
  of(dev->driver)->probes++;
  return of(dev->driver)->probe_answer;
}
// Reads dev->driver, so the pointer must still be set when the remove call is made and may be
// cleared only afterwards.
int test_remove(device* dev) {
  note('r', dev->driver, dev);
  of(dev->driver)->removes++;
  return 0;
}

bus_type g_bus = {.name = "testbus", .match = test_match};

// Sets everything registration needs but leaves the counters alone; they start at zero because the
// records are static.
void init_driver(TestDriver* t, const char* name, int answer = 0) {
  t->drv.name = name;
  t->drv.bus = &g_bus;
  t->drv.probe = test_probe;
  t->drv.remove = test_remove;
  t->probe_answer = answer;
}
// Does not touch the parent, so a caller who wants one sets dev.parent beforehand. The release
// must be in place before registering, as it runs at the last put whether or not the registration
// succeeded.
int add_device(TestDevice* t, const char* bus_id, bus_type* bus = &g_bus) {
  tavro::strlcpy(t->dev.bus_id, bus_id, BUS_ID_SIZE);
  t->dev.bus = bus;
  t->dev.release = release_test_device;
  return device_register(&t->dev);
}

// Adds the recording bus to the device model and empties the call log. The assertion in SetUp
// keeps a test from running on a bus that was not registered.
class Buses : public DeviceModel {
 protected:
  void SetUp() override {
    DeviceModel::SetUp();
    g_ncalls = 0;
    g_match_all = false;
    int err = 1;
    run([&] { err = bus_register(&g_bus); });
    ASSERT_EQ(err, 0);
  }
  // Turns the log into text such as "m:other ", a letter and the driver's name for each call, so a
  // whole sequence can be compared at once.
  std::string calls() {
    std::string s;
    for (u32 i = 0; i < g_ncalls && i < 32; i++)
      s += std::string(1, g_calls[i].what) + ":" + g_calls[i].drv->name + " ";
    return s;
  }
};

TEST_F(Buses, ABusHasItsDirectoryWithDevicesAndDrivers) {
  EXPECT_EQ(list("bus"), (Names{"testbus", "platform"}));
  EXPECT_EQ(list("bus/testbus"), (Names{"drivers", "devices"}));
  bus_type* found = nullptr;
  // Starts as a real bus, so the null expected below has to come from find_bus.
  bus_type* missing = &g_bus;
  run([&] {
    found = find_bus("testbus");
    missing = find_bus("nobus");
  });
  EXPECT_EQ(found, &g_bus);
  EXPECT_EQ(missing, nullptr);
}

TEST_F(Buses, AnEmptyBusIdIsRefusedAndKeepsNoReference) {
  static TestDevice parent, d;
  int answer = 0, refs = 0, parent_refs_before = 0, parent_refs_after = 0;
  run([&] {
    add_device(&parent, "parent");
    parent_refs_before = atomic_read(&parent.dev.kobj.refcount);
    // The parent is set so that the test can see whether the refused child gives back the
    // reference it may have taken on it.
    d.dev.parent = &parent.dev;
    answer = add_device(&d, "");
    refs = atomic_read(&d.dev.kobj.refcount);
    parent_refs_after = atomic_read(&parent.dev.kobj.refcount);
  });
  EXPECT_EQ(answer, -EINVAL);
  EXPECT_EQ(refs, 1) << "only device_initialize's";
  EXPECT_EQ(parent_refs_after, parent_refs_before);
  // No driver is on the bus, so even the parent, which was registered properly, brings no match
  // call.
  EXPECT_EQ(g_ncalls, 0u);
}

TEST_F(Buses, ANoSuchDeviceProbeIsSilentAnotherIsReportedAndTheNextDriverTried) {
  static TestDriver refuses, fails, takes;
  static TestDevice d;
  int answer = 1;
  // Every driver matches, so the order of registration alone decides who is tried next.
  g_match_all = true;
  run([&] {
    init_driver(&refuses, "refuses", -ENODEV);
    init_driver(&fails, "fails", -EIO);
    init_driver(&takes, "takes");
    driver_register(&refuses.drv);
    driver_register(&fails.drv);
    driver_register(&takes.drv);
    // Starts the log afresh, so it holds only the calls that adding dev0 causes.
    g_ncalls = 0;
    answer = add_device(&d, "dev0");
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(calls(), "m:refuses p:refuses m:fails p:fails m:takes p:takes ");
  EXPECT_EQ(d.dev.driver, &takes.drv);
  // This is the whole log: the -ENODEV of the first driver leaves no line, and the -EIO of the
  // second appears as -5.
  EXPECT_EQ(printk_text(), "<4>fails: probe of dev0 failed with error -5\n");
  EXPECT_TRUE(exists("bus/testbus/drivers/takes/dev0"));
  EXPECT_FALSE(exists("bus/testbus/drivers/fails/dev0"));
}

// The device comes first and its driver later, so the binding is made by driver_register and not
// by device_register.
TEST_F(Buses, ADeviceWaitsUnboundForAMatchingDriverAndIsThenLinkedFromBoth) {
  static TestDriver other, widget;
  static TestDevice d;
  run([&] {
    init_driver(&other, "other");
    driver_register(&other.drv);
    add_device(&d, "widget0");
  });
  EXPECT_EQ(d.dev.driver, nullptr);
  EXPECT_EQ(calls(), "m:other ");
  EXPECT_TRUE(exists("bus/testbus/devices/widget0"));
  // Link text is relative to the directory that holds the link: three steps up from
  // bus/testbus/devices, and four from a driver's directory further down.
  EXPECT_EQ(link_text("bus/testbus/devices/widget0"), "../../../devices/widget0");
  EXPECT_EQ(list("bus/testbus/drivers/other"), Names{});
  run([&] {
    init_driver(&widget, "widget");
    driver_register(&widget.drv);
  });
  EXPECT_EQ(d.dev.driver, &widget.drv);
  EXPECT_EQ(widget.probes, 1u);
  EXPECT_EQ(list("bus/testbus/drivers"), (Names{"widget", "other"}));
  EXPECT_EQ(link_text("bus/testbus/drivers/widget/widget0"), "../../../../devices/widget0");
  EXPECT_EQ(list("devices/widget0"), (Names{"power", "detach_state"}));
}

// Two tasks and two completions fix the order. The holder takes its reference and signals held;
// only then does the other task unregister, and it must wait until the holder is told through hold
// to let go. Without the first signal the unregistering could finish before there was a reference
// to wait for.
TEST_F(Buses, UnregisteringADriverRemovesItsDevicesAndWaitsForItsLastReference) {
  static TestDriver widget;
  static TestDevice d0, d1;
  static completion hold, held;
  run([&] {
    init_completion(&hold);
    init_completion(&held);
    init_driver(&widget, "widget");
    driver_register(&widget.drv);
    add_device(&d0, "widget0");
    add_device(&d1, "widget1");
  });
  ASSERT_EQ(widget.probes, 2u);
  // A second task holds the driver's kobject until told.
  std::function<void()> holder = [] {
    get_driver(&widget.drv);
    complete(&held);
    wait_for_completion(&hold);
    put_driver(&widget.drv);
  };
  // Written by one task and read by the test while that task may still be running. It is static
  // because the task's function captures nothing.
  static volatile bool returned;
  returned = false;
  std::function<void()> unregister = [] {
    wait_for_completion(&held);
    driver_unregister(&widget.drv);
    returned = true;
  };
  task_struct* h = start(&holder, "holder");
  task_struct* u = start(&unregister, "unregister");
  // Both conditions matter: two removes show that the devices were detached, and the blocked task
  // shows that the unregistering is now waiting for the reference and not merely slow.
  ASSERT_TRUE(wait_until([&] { return widget.removes == 2 && blocked(u); }, 20000));
  EXPECT_FALSE(returned);
  // The devices are let go and the directory is gone before the wait, so a held reference delays
  // only the return.
  EXPECT_EQ(d0.dev.driver, nullptr);
  EXPECT_EQ(d1.dev.driver, nullptr);
  EXPECT_FALSE(exists("bus/testbus/drivers/widget"));
  // Lets the holder drop the last reference, which in turn frees the unregistering task.
  run([] { complete(&hold); });
  ASSERT_TRUE(wait_until([&] { return finished(h) && finished(u); }, 20000));
  EXPECT_TRUE(returned);
}

// Appends the device at the first null slot, so data must be a zeroed array with more slots than
// there are devices to visit. The null that remains marks the end for the next visit and for the
// checks.
int count_visit(device* dev, void* data) {
  auto* seen = static_cast<device**>(data);
  while (*seen) seen++;
  *seen = dev;
  return 0;
}
// Ends the walk at the second visit with a number made from the seventh character of the bus_id:
// "device1" gives 1 + 100 = 101. A nonzero answer both stops the walk and becomes its result.
int stop_at_second(device* dev, void* data) {
  int* n = static_cast<int*>(data);
  return ++*n == 2 ? (int)(dev->bus_id[6] - '0') + 100 : 0;
}

TEST_F(Buses, AWalkFromAStartVisitsOnlyTheLaterDevicesAndStopsAtAnAnswer) {
  static TestDevice d0, d1, d2;
  static device* from_start[4];
  static device* from_d0[4];
  int stopped = 0, calls_made = 0, no_bus = 0;
  run([&] {
    add_device(&d0, "device0");
    add_device(&d1, "device1");
    add_device(&d2, "device2");
    bus_for_each_dev(&g_bus, nullptr, from_start, count_visit);
    // The start device itself is not visited, so a walk from d0 begins with d1.
    bus_for_each_dev(&g_bus, &d0.dev, from_d0, count_visit);
    stopped = bus_for_each_dev(&g_bus, nullptr, &calls_made, stop_at_second);
    no_bus = bus_for_each_dev(nullptr, nullptr, nullptr, count_visit);
  });
  EXPECT_EQ(from_start[0], &d0.dev);
  EXPECT_EQ(from_start[1], &d1.dev);
  EXPECT_EQ(from_start[2], &d2.dev);
  EXPECT_EQ(from_start[3], nullptr);
  EXPECT_EQ(from_d0[0], &d1.dev);
  EXPECT_EQ(from_d0[1], &d2.dev);
  EXPECT_EQ(from_d0[2], nullptr);
  EXPECT_EQ(stopped, 101);
  EXPECT_EQ(calls_made, 2);
  EXPECT_EQ(no_bus, -EINVAL);
}

TEST_F(Buses, DevicesAreFoundByBusIdAndRescannedWhenUnbound) {
  static TestDevice d0, d1;
  static TestDriver widget;
  device* found = nullptr;
  // Starts as a real device, so the null expected below must come from the lookup.
  device* missing = &d0.dev;
  int bound = -1, again = -1;
  run([&] {
    add_device(&d0, "widget0");
    add_device(&d1, "gadget0");
    found = device_find("gadget0", &g_bus);
    missing = device_find("gadget1", &g_bus);
    // A driver that registers without attaching (no match then) is found by a rescan.
    init_driver(&widget, "widget");
    g_match_all = false;
    driver_register(&widget.drv);
    // widget0 begins with the driver's name, so driver_register has already bound it. Releasing it
    // here leaves one unbound device that matches, while gadget0 matches nothing.
    device_release_driver(&d0.dev);
    bound = bus_rescan_devices(&g_bus);
    again = bus_rescan_devices(&g_bus);
  });
  EXPECT_EQ(found, &d1.dev);
  EXPECT_EQ(missing, nullptr);
  // The answer is the number of devices this pass bound. The second pass finds widget0 already
  // driven and answers 0.
  EXPECT_EQ(bound, 1);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(d0.dev.driver, &widget.drv);
}

TEST_F(Buses, ADeviceWithoutAReleaseIsReportedAtItsLastPut) {
  static device broken;
  run([&] {
    tavro::strlcpy(broken.bus_id, "broken0", BUS_ID_SIZE);
    device_register(&broken);
    // Drops the only reference, so the release step runs and finds neither a failure to hide nor a
    // function to call: the device has no release and the log must say so.
    device_unregister(&broken);
  });
  std::string log = printk_text();
  EXPECT_NE(log.find("<3>Device 'broken0' does not have a release() function, it is broken and must be fixed.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Badness in device_release at ld_core:"), std::string::npos) << log;
  EXPECT_FALSE(exists("devices/broken0"));
}

TEST_F(Buses, AChildLivesInItsParentsDirectoryAndTheReleaseFreesTheDevice) {
  static TestDevice parent, child;
  static device* children[4];
  run([&] {
    add_device(&parent, "parent");
    // Has to be set before the child is registered, since the parent decides where its directory
    // is made.
    child.dev.parent = &parent.dev;
    add_device(&child, "child");
    device_for_each_child(&parent.dev, children, count_visit);
  });
  EXPECT_TRUE(exists("devices/parent/child/detach_state"));
  EXPECT_EQ(children[0], &child.dev);
  EXPECT_EQ(children[1], nullptr);
  EXPECT_EQ(link_text("bus/testbus/devices/child"), "../../../devices/parent/child");
  run([&] {
    // The child goes first, as it lives in the parent's directory and holds a reference on it.
    // Both release counts can then reach exactly 1.
    device_unregister(&child.dev);
    device_unregister(&parent.dev);
  });
  EXPECT_EQ(child.released, 1u);
  EXPECT_EQ(parent.released, 1u);
  EXPECT_EQ(list("bus/testbus/devices"), Names{});
  EXPECT_FALSE(exists("devices/parent"));
}

// A child whose directory, detach_state file or power group cannot be made: device_register
// answers the error and leaves nothing behind (no directory, no place on the power list or in
// its parent's children), only the owner's reference, whose put releases the device once and
// gives the parent back its references. Each dentry allocation of the registration fails in
// turn, until one is made whole.
TEST_F(Buses, ADeviceWhoseSysfsEntriesCannotBeMadeIsRefusedAndLeftToItsOwner) {
  struct Failed {
    int answer, refs, parent_refs;
    u32 released, released_after_put;
    bool listed, child, dir;
  };
  static TestDevice parent, d;
  static Failed failed[16];
  u32 nfailed = 0;
  int parent_refs = 0, answer = 1;
  run([&] {
    add_device(&parent, "parent");
    parent_refs = atomic_read(&parent.dev.kobj.refcount);
    // n is the number of dentry allocations let through before one fails, so each round gets one
    // step further into the registration. The first round that succeeds ends the loop with d still
    // registered.
    for (u32 n = 0; n < 16; n++) {
      // The record is wiped each round, because the last one ended with its release, and the
      // parent has to be set again after that.
      d = {};
      d.dev.parent = &parent.dev;
      qv_slab_fail_cache = dentry_cache;
      qv_slab_fail_after = n;
      answer = add_device(&d, "frail");
      // Turned off before anything is inspected, so that the lookups below can allocate dentries
      // themselves.
      qv_slab_fail_cache = nullptr;
      if (answer == 0) break;
      static device* children[2];
      children[0] = nullptr;
      device_for_each_child(&parent.dev, children, count_visit);
      // A list entry is in use when its next pointer is neither null, as in a zeroed record, nor
      // the entry itself, as after initialising or removing it.
      list_head* power = &d.dev.power.entry;
      dentry* dir = vfs::sysfs_find("devices/parent/frail");
      // The find hands back a held dentry, which is let go at once; only whether it existed is
      // needed.
      if (dir) dput(dir);
      // Taken before the put, while the owner's reference should be the only one. The two zeros
      // are filled in after the put, when the release count and the parent's count are due to
      // change.
      Failed f = {answer, atomic_read(&d.dev.kobj.refcount), 0, d.released, 0, power->next && power->next != power,
                  children[0] != nullptr, dir != nullptr};
      put_device(&d.dev);
      f.released_after_put = d.released;
      f.parent_refs = atomic_read(&parent.dev.kobj.refcount);
      failed[nfailed++] = f;
    }
  });
  // If all 16 rounds had failed, answer would still hold the last error and the test would stop
  // here.
  ASSERT_EQ(answer, 0) << "registered once the allocations were left alone";
  // The directory, its detach_state file, the power group and its file: each takes a dentry.
  EXPECT_GE(nfailed, 3u);
  for (u32 n = 0; n < nfailed; n++) {
    const Failed& f = failed[n];
    SCOPED_TRACE("dentry allocation " + std::to_string(n) + " failing");
    EXPECT_EQ(f.answer, -ENOMEM);
    EXPECT_EQ(f.refs, 1) << "only device_initialize's";
    EXPECT_EQ(f.released, 0u);
    EXPECT_EQ(f.released_after_put, 1u);
    EXPECT_EQ(f.parent_refs, parent_refs);
    EXPECT_FALSE(f.listed);
    EXPECT_FALSE(f.child);
    EXPECT_FALSE(f.dir);
  }
  EXPECT_TRUE(exists("devices/parent/frail/power"));
  run([&] {
    device_unregister(&d.dev);
    device_unregister(&parent.dev);
  });
  EXPECT_EQ(d.released, 1u);
  EXPECT_FALSE(exists("devices/parent"));
}

// ---- the platform bus ----

struct PlatformDriver {
  // Must stay the first member: of_platform casts the device_driver pointer to the whole record.
  device_driver drv;
  u32 levels[8];
  u32 nlevels;
  // A zeroed record would fail at level 0, which is a real resume level, so each test sets this
  // field before its callbacks can run.
  u32 fail_level;  // the level whose call fails, else 99
};
PlatformDriver* of_platform(device_driver* drv) { return reinterpret_cast<PlatformDriver*>(drv); }
int platform_probe(device*) { return 0; }
// The level is recorded before the answer is chosen, so a failing level also appears in the list.
// The array has eight places and a suspend or resume in these tests makes at most three calls.
int platform_suspend(device* dev, u32, u32 level) {
  PlatformDriver* p = of_platform(dev->driver);
  p->levels[p->nlevels++] = level;
  return level == p->fail_level ? -EIO : 0;
}
// Fails with -EBUSY where suspend uses -EIO, so an expected error also tells which callback it
// came from.
int platform_resume(device* dev, u32 level) {
  PlatformDriver* p = of_platform(dev->driver);
  p->levels[p->nlevels++] = level;
  return level == p->fail_level ? -EBUSY : 0;
}

// One device is registered before the driver and one after, so both binding paths are tried. The
// match goes by the device's name without its number: "serial" drives serial1, but "serial-other"
// is a different name even though it begins the same.
TEST_F(DeviceModel, APlatformDeviceIsNamedByNameAndIdAndDrivenByItsName) {
  static plat_device serial = {"serial", 1, {}};
  static plat_device other = {"serial-other", 0, {}};
  static PlatformDriver drv;
  int answer = 1;
  run([&] {
    answer = platform_device_register(&serial);
    drv.drv.name = "serial";
    drv.drv.bus = &platform_bus_type;
    drv.drv.probe = platform_probe;
    drv.drv.suspend = platform_suspend;
    drv.drv.resume = platform_resume;
    drv.fail_level = 99;
    driver_register(&drv.drv);
    platform_device_register(&other);
  });
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(exists("devices/platform/serial1"));
  EXPECT_EQ(link_text("bus/platform/devices/serial1"), "../../../devices/platform/serial1");
  EXPECT_EQ(serial.dev.driver, &drv.drv);
  EXPECT_EQ(other.dev.driver, nullptr) << "names agree in their first 20 characters only";
  EXPECT_EQ(list("bus/platform/drivers/serial"), (Names{"serial1"}));
}

struct LevelCase {
  const char* name;
  bool suspend;
  u32 fail_level;
  int answer;
  std::vector<u32> levels;
};
// Found by googletest when it prints the parameter, so a failure shows the case's name instead of
// the record's raw bytes.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

// Suspend asks for levels 2, 1 and 3 in that order, and resume for 0, 1 and 2. A failing level is
// the last one listed: a suspend that fails at 1 has already done 2, never reaches 3, and passes
// on the callback's error.
const LevelCase kLevels[] = {
    {"SuspendDisablesSavesAndPowersDown", true, 99, 0, {2, 1, 3}},
    {"ASuspendFailingAtDisableStops", true, 2, -EIO, {2}},
    {"ASuspendFailingAtSaveStops", true, 1, -EIO, {2, 1}},
    {"ResumePowersRestoresAndEnables", false, 99, 0, {0, 1, 2}},
    {"AResumeFailingAtRestoreStops", false, 1, -EBUSY, {0, 1}},
};

class PlatformLevels : public DeviceModel, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(PlatformLevels, Case) {
  const LevelCase& c = GetParam();
  static plat_device dev = {"power", 0, {}};
  static PlatformDriver drv;
  int answer = 1;
  run([&] {
    // The driver has no probe, so agreeing names are enough to bind the device. It must be bound
    // before the bus is called, as the callbacks are found through dev->driver.
    drv.drv.name = "power";
    drv.drv.bus = &platform_bus_type;
    drv.drv.suspend = platform_suspend;
    drv.drv.resume = platform_resume;
    drv.fail_level = c.fail_level;
    driver_register(&drv.drv);
    platform_device_register(&dev);
    // Calls the bus's own functions directly, without going through a suspend of the whole system.
    // The 3 is the state handed to the driver, which platform_suspend ignores.
    answer = c.suspend ? platform_bus_type.suspend(&dev.dev, 3) : platform_bus_type.resume(&dev.dev);
  });
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(std::vector<u32>(drv.levels, drv.levels + drv.nlevels), c.levels);
}

// The case names become part of the test names, so they must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Drivers, PlatformLevels, ::testing::ValuesIn(kLevels),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- system devices ----

struct SysdevCalls {
  u32 adds;
  sys_device* added[4];
  u32 shutdowns;
  char order[16];  // 'g' global, 'd' class driver, 'c' class, by call
};
SysdevCalls g_sys;
// Stores the first four devices but counts every call, so an unexpected extra add still shows in
// the count.
int note_add(sys_device* dev) {
  if (g_sys.adds < 4) g_sys.added[g_sys.adds] = dev;
  g_sys.adds++;
  return 0;
}
// Appends one letter and leaves the last byte as the terminator, so at most 15 calls are kept. It
// depends on g_sys having been zeroed, which puts a terminator after each new letter.
void note_order(char c) {
  u32 n = (u32)tavro::strlen(g_sys.order);
  if (n + 1 < sizeof g_sys.order) g_sys.order[n] = c;
}
int global_shutdown(sys_device*) {
  note_order('g');
  return 0;
}
int class_driver_shutdown(sys_device*) {
  note_order('d');
  return 0;
}
int class_shutdown(sys_device*) {
  note_order('c');
  return 0;
}

TEST_F(DeviceModel, ASystemClassAndItsDevicesLieBelowDevicesSystem) {
  static sysdev_class timer = {.shutdown = class_shutdown, .kset = {.kobj = {.k_name = nullptr, .name = "timer"}}};
  // The directory name is the class's name followed by the id, here "timer" and 0.
  static sys_device timer0 = {0, &timer, {}};
  static sys_device classless = {0, nullptr, {}};
  int cls = 1, dev = 1, none = 0;
  run([&] {
    cls = sysdev_class_register(&timer);
    dev = sysdev_register(&timer0);
    // A device without a class has no directory to go in. none starts at 0 so that the -EINVAL has
    // to come from this call.
    none = sysdev_register(&classless);
  });
  EXPECT_EQ(cls, 0);
  EXPECT_EQ(dev, 0);
  EXPECT_EQ(none, -EINVAL);
  EXPECT_EQ(list("devices/system"), (Names{"timer", "cpu"}));
  EXPECT_EQ(list("devices/system/timer"), (Names{"timer0"}));
  run([&] {
    // The device is removed before its class, as its directory lies inside the class's.
    sysdev_unregister(&timer0);
    sysdev_class_unregister(&timer);
  });
  EXPECT_FALSE(exists("devices/system/timer"));
}

TEST_F(DeviceModel, AuxiliaryDriversHearOfDevicesAndShutDownBeforeTheirClass) {
  static sysdev_class first = {.shutdown = class_shutdown, .kset = {.kobj = {.k_name = nullptr, .name = "first"}}};
  static sysdev_class second = {.kset = {.kobj = {.k_name = nullptr, .name = "second"}}};
  static sys_device a0 = {0, &first, {}}, a1 = {1, &first, {}}, b0 = {0, &second, {}};
  // late has an add and a shutdown and is attached to one class; global has only a shutdown and is
  // registered with no class, which makes it hear of devices of every class.
  static sysdev_drv late = {{nullptr, nullptr}, note_add, nullptr, class_driver_shutdown, nullptr, nullptr};
  static sysdev_drv global = {{nullptr, nullptr}, nullptr, nullptr, global_shutdown, nullptr, nullptr};
  g_sys = {};
  u32 adds_late = 0;
  run([&] {
    sysdev_class_register(&first);
    sysdev_register(&a0);
    sysdev_register(&a1);
    // Registered after a0 and a1, so the two adds counted on the next line come from catching up
    // on devices that already exist.
    sysdev_driver_register(&first, &late);
    adds_late = g_sys.adds;
    sysdev_driver_register(nullptr, &global);
    // Comes after the global driver, to show that a class registered later is covered by it as
    // well.
    sysdev_class_register(&second);
    sysdev_register(&b0);
    sysdev_shutdown();
  });
  EXPECT_EQ(adds_late, 2u);
  EXPECT_EQ(g_sys.added[0], &a0);
  EXPECT_EQ(g_sys.added[1], &a1);
  EXPECT_EQ(g_sys.adds, 2u) << "a device of another class is not the class driver's";
  // second (newest) first: its device hears the global driver only; then first's two devices
  // hear the global driver, the class driver and the class.
  EXPECT_STREQ(g_sys.order, "ggdcgdc");
}

}  // namespace
