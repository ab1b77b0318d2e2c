// Classes after driver_init: class devices in their class's directory with links to their
// physical device and its driver, interfaces told of every class device, simple classes that
// show a number, and the mended class device without a class.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/linux/fs/sysfs_fixture.h"

#include "asm/errno.h"
#include "linux/device.h"
#include "linux/err.h"
#include "linux/kdev_t.h"
#include "linux/string.h"

namespace {

using namespace tavro;
using Names = std::vector<std::string>;

// Starts each test from the sysfs machine with the driver core already built, since class
// registration needs the class directory that driver_init makes. The log is cleared last, so
// printk_text holds only what the test itself caused.
class Classes : public vfs::SysfsMachine {
 protected:
  void SetUp() override {
    SysfsMachine::SetUp();
    driver_init();
    qv_printk_clear();
  }
};

// Bumped through g_class.release, so a test can tell that a class device lost its last reference
// and reached its class. The class devices here are static, so the release counts them and frees
// nothing.
u32 g_released;
void count_release(class_device*) { g_released++; }

TEST_F(Classes, ASimpleClassDeviceShowsItsNumber) {
  static simple_class_rec* cs;
  class_device* cd = nullptr;
  run([&] {
    cs = class_simple_create(nullptr, "misc");
    // A failed create leaves cd null, which IS_ERR does not catch; the assertion on cs below is
    // what stops the test then.
    if (IS_ERR(cs)) return;
    cd = class_simple_device_add(cs, MKDEV(10, 63), nullptr, "%s%d", "thing", 63);
  });
  ASSERT_FALSE(IS_ERR(cs));
  ASSERT_FALSE(IS_ERR(cd));
  EXPECT_EQ(list("class"), (Names{"misc"}));
  EXPECT_EQ(list("class/misc/thing63"), (Names{"dev"}));
  EXPECT_EQ(cat("class/misc/thing63/dev"), "10:63\n");
  // 0100444 is a regular file with read permission for everyone and write permission for nobody.
  EXPECT_EQ(stat("class/misc/thing63/dev").mode, 0100444u);
  run([&] {
    // Removal goes by device number, not by the pointer the add returned. The device goes before
    // its class is destroyed.
    class_simple_device_remove(MKDEV(10, 63));
    class_simple_destroy(cs);
  });
  EXPECT_FALSE(exists("class/misc"));
}

// Creating "twice" a second time answers an error pointer, which is then handed on to the add,
// set_hotplug and destroy calls as a careless caller would do. The checks show that none of these
// disturbs the first class or its tty1.
TEST_F(Classes, AnAddOnAFailedCreatesErrorIsNoDeviceAndAnUnknownNumberRemovesNothing) {
  static simple_class_rec *first, *again;
  class_device* on_error = nullptr;
  class_device* on_null = nullptr;
  int hotplug_on_error = 0;
  run([&] {
    first = class_simple_create(nullptr, "twice");
    class_simple_device_add(first, MKDEV(4, 1), nullptr, "tty1");
    again = class_simple_create(nullptr, "twice");
    on_error = class_simple_device_add(again, MKDEV(4, 2), nullptr, "tty2");
    on_null = class_simple_device_add(nullptr, MKDEV(4, 3), nullptr, "tty3");
    hotplug_on_error = class_simple_set_hotplug(again, nullptr);
    // Destroying the error pointer must not take down the class of the same name that is really
    // registered.
    class_simple_destroy(again);
    class_simple_device_remove(MKDEV(4, 9));
  });
  EXPECT_FALSE(IS_ERR(first));
  EXPECT_EQ(PTR_ERR(again), -EEXIST);
  EXPECT_EQ(PTR_ERR(on_error), -ENODEV);
  EXPECT_EQ(PTR_ERR(on_null), -ENODEV);
  EXPECT_EQ(hotplug_on_error, -ENODEV);
  EXPECT_EQ(list("class/twice"), (Names{"tty1"}));
  EXPECT_EQ(cat("class/twice/tty1/dev"), "4:1\n");
}

// An interface's calls, in order: "+name" for add, "-name" for remove.
char g_iface_log[128];
// Appends at the current end of the log, with snprintf limited to the room left. Each entry such
// as "+c0 " takes four characters, so the eight calls of the interface test use 32 of the 128
// bytes.
void log_call(char sign, class_device* cd) {
  u32 n = (u32)tavro::strlen(g_iface_log);
  tavro::snprintf(g_iface_log + n, sizeof g_iface_log - n, "%c%s ", sign, cd->class_id);
}
int iface_add(class_device* cd) {
  log_call('+', cd);
  return 0;
}
void iface_remove(class_device* cd) { log_call('-', cd); }

class_ g_class = {.name = "gadgets", .release = count_release};

// The id, class and physical device are filled in before registering, because registration reads
// them to place the directory and make the links. The answer is dropped, so callers judge success
// by sysfs or by the interface log.
void add_class_device(class_device* cd, const char* id, class_* cls = &g_class, device* dev = nullptr) {
  tavro::strlcpy(cd->class_id, id, BUS_ID_SIZE);
  cd->class_ = cls;
  cd->dev = dev;
  class_device_register(cd);
}

// Three class devices exist before the interface and one comes after it, so both ways of hearing
// an add are covered: the catch-up at registration and the call for a newcomer.
TEST_F(Classes, ALateInterfaceHearsOfEveryClassDeviceInOrderThenOfEachRemoval) {
  static class_device c0, c1, c2, c3;
  static class_iface iface = {{nullptr, nullptr}, &g_class, iface_add, iface_remove};
  static std::string after_register, after_add;
  int answer = 1;
  run([&] {
    class_register(&g_class);
    add_class_device(&c0, "c0");
    add_class_device(&c1, "c1");
    add_class_device(&c2, "c2");
    answer = class_interface_register(&iface);
  });
  // A copy is needed here because later calls append to the same buffer.
  after_register = g_iface_log;
  run([&] { add_class_device(&c3, "c3"); });
  after_add = g_iface_log;
  run([&] {
    // c3 goes while the interface is still registered and is reported at once. Unregistering the
    // interface then reports the remaining three in the order they were added, although the class
    // devices themselves stay.
    class_device_unregister(&c3);
    class_interface_unregister(&iface);
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(after_register, "+c0 +c1 +c2 ");
  EXPECT_EQ(after_add, "+c0 +c1 +c2 +c3 ");
  EXPECT_EQ(std::string(g_iface_log), "+c0 +c1 +c2 +c3 -c3 -c0 -c1 -c2 ");
  EXPECT_EQ(g_released, 1u) << "the unregistered class device went to its class's release";
  EXPECT_EQ(list("class/gadgets"), (Names{"c2", "c1", "c0"}));
}

// No class at all, or no interface at all, gives -ENODEV. A class that never went through
// class_register gives -EINVAL, as no reference on it can be had.
TEST_F(Classes, InterfacesWithoutAHeldClassAreRefused) {
  static class_ unregistered = {.name = "never"};
  static class_iface none = {{nullptr, nullptr}, nullptr, iface_add, iface_remove};
  static class_iface dead = {{nullptr, nullptr}, &unregistered, iface_add, iface_remove};
  int without = 0, null_one = 0, not_held = 0;
  run([&] {
    without = class_interface_register(&none);
    null_one = class_interface_register(nullptr);
    not_held = class_interface_register(&dead);
  });
  EXPECT_EQ(without, -ENODEV);
  EXPECT_EQ(null_one, -ENODEV);
  EXPECT_EQ(not_held, -EINVAL);
}

// The static class device starts zeroed, so its class_id is empty. The class's count is read just
// before and just after the attempt, so a reference taken on the way and not given back would
// show.
TEST_F(Classes, AnEmptyClassIdIsRefusedAndKeepsNoReference) {
  static class_device cd;
  int answer = 0, refs = 0, class_refs_before = 0, class_refs_after = 0;
  run([&] {
    class_register(&g_class);
    class_refs_before = atomic_read(&g_class.subsys.kset.kobj.refcount);
    cd.class_ = &g_class;
    answer = class_device_register(&cd);
    refs = atomic_read(&cd.kobj.refcount);
    class_refs_after = atomic_read(&g_class.subsys.kset.kobj.refcount);
  });
  EXPECT_EQ(answer, -EINVAL);
  EXPECT_EQ(refs, 1) << "only class_device_initialize's";
  EXPECT_EQ(class_refs_after, class_refs_before) << "nor on its class";
}

// The physical devices of the link test: one bound to a driver of a bus, one unbound.
int match_bound(device* dev, device_driver*) { return !tavro::strcmp(dev->bus_id, "bound"); }
// The match function accepts only the bus_id "bound", and the driver has no probe, so a match
// alone is enough to bind.
bus_type g_bus = {.name = "linkbus", .match = match_bound};
device_driver g_driver = {.name = "linker", .bus = &g_bus};
void no_release(device*) {}

TEST_F(Classes, DeviceAndDriverLinksOnlyForAPhysicalDeviceAndItsDriver) {
  static device bound, unbound;
  static class_device with_driver, without_driver, without_device;
  run([&] {
    // Bus and driver are registered before the devices, so bound already has its driver when its
    // class device is added and both links can be made.
    bus_register(&g_bus);
    driver_register(&g_driver);
    for (device* d : {&bound, &unbound}) {
      d->bus = &g_bus;
      d->release = no_release;
    }
    tavro::strlcpy(bound.bus_id, "bound", BUS_ID_SIZE);
    tavro::strlcpy(unbound.bus_id, "unbound", BUS_ID_SIZE);
    device_register(&bound);
    device_register(&unbound);
    class_register(&g_class);
    add_class_device(&with_driver, "with-driver", &g_class, &bound);
    add_class_device(&without_driver, "without-driver", &g_class, &unbound);
    add_class_device(&without_device, "without-device");
  });
  EXPECT_EQ(bound.driver, &g_driver);
  EXPECT_EQ(list("class/gadgets/with-driver"), (Names{"driver", "device"}));
  EXPECT_EQ(list("class/gadgets/without-driver"), (Names{"device"}));
  EXPECT_EQ(list("class/gadgets/without-device"), Names{});
  run([&] { class_device_del(&with_driver); });
  EXPECT_FALSE(exists("class/gadgets/with-driver"));
}

// The name is 24 characters long; the first 19 and the terminator are kept. The class_id and the
// sysfs directory must be cut alike, so both are checked.
TEST_F(Classes, ARenameKeeps19Characters) {
  static class_device cd;
  static char long_name[] = "a-name-of-twenty-five-ch";
  int answer = 1, dead = 0;
  run([&] {
    class_register(&g_class);
    add_class_device(&cd, "short");
    answer = class_device_rename(&cd, long_name);
    dead = class_device_rename(nullptr, long_name);
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(dead, -EINVAL);
  EXPECT_STREQ(cd.class_id, "a-name-of-twenty-fi");
  EXPECT_EQ(list("class/gadgets"), (Names{"a-name-of-twenty-fi"}));
}

// Without a class a class device has no directory to go in, and nobody to free it.
TEST_F(Classes, AClassDeviceWithoutAClassIsRefusedAndReportedAtItsLastPut) {
  static class_device orphan;
  int answer = 0;
  run([&] {
    tavro::strlcpy(orphan.class_id, "orphan", BUS_ID_SIZE);
    answer = class_device_register(&orphan);
    // Registration was refused but left the initial reference with the caller. Dropping it brings
    // the count to 0 and runs the release path, which finds no class to pass the object to and
    // logs that.
    class_device_put(&orphan);
  });
  EXPECT_EQ(answer, -EFAULT);
  std::string log = printk_text();
  EXPECT_NE(log.find("<3>Device class 'orphan' does not have a release() function, it is broken and must be "
                     "fixed.\n"),
            std::string::npos)
      << log;
  // The text stops at the colon, so the check does not depend on the source line number that
  // follows.
  EXPECT_NE(log.find("Badness in class_dev_release at ld_class:"), std::string::npos) << log;
  EXPECT_EQ(atomic_read(&orphan.kobj.refcount), 0);
}

}  // namespace
