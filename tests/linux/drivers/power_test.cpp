// Device power management on a fixture bus whose suspend and resume record their calls and
// answer per device: the file power/state as a program writes it, system suspend and resume
// with late devices, a driver's detach in each state, device_shutdown, and power parents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/drivers/sysfs_programs.h"
#include "tests/linux/fs/sysfs_fixture.h"

#include "asm/errno.h"
#include "linux/device.h"
#include "linux/capability.h"
#include "linux/reboot.h"
#include "linux/string.h"
#include "linux/sysdev.h"
#include "os2/cpu.h"

namespace {

using namespace tavro;
using namespace sysfs_programs;

// ---- the fixture bus ----

struct PmDevice {
  // Stays the first member: of() casts a device pointer straight to PmDevice, which is valid only
  // at offset 0.
  device dev;
  // What the bus returns for this device. The tests use static devices, so both begin at 0,
  // success, until a test sets one.
  int suspend_answer, resume_answer;
};
PmDevice* of(device* dev) { return reinterpret_cast<PmDevice*>(dev); }

// Calls in order, as "s3:a " (suspend of a in state 3), "r:a " (resume), "shutdown:a ",
// "remove:a ". Driver code writes it: no C library.
char g_log[512];
// Length of the text in g_log without its terminating zero.
u32 g_len;
// Appends to g_log and keeps one byte for the terminator; text that no longer fits is dropped
// without a sign.
void put(const char* text) {
  while (*text && g_len + 1 < sizeof g_log) g_log[g_len++] = *text++;
  g_log[g_len] = 0;
}
// Writes one log entry. A state below 10 adds its digit, so suspend in state 3 gives "s3:a "; the
// default of 10 stands for no state and gives "r:a ".
void note(const char* what, device* dev, u32 state = 10) {
  put(what);
  char digit[2] = {(char)('0' + state), 0};
  if (state < 10) put(digit);
  put(":");
  put(dev->bus_id);
  put(" ");
}
void clear_log() {
  g_len = 0;
  g_log[0] = 0;
}
// Whether the processor took interrupts at the last suspend.
bool g_irqs_on_at_suspend;

// Logs before it answers, so a suspend that fails shows up in the expected strings as well.
int pm_suspend(device* dev, u32 state) {
  note("s", dev, state);
  // Overwritten by every suspend, so it tells about the latest call alone.
  g_irqs_on_at_suspend = !cpu_irqs_disabled();
  return of(dev)->suspend_answer;
}
int pm_resume(device* dev) {
  note("r", dev);
  return of(dev)->resume_answer;
}
// Every driver fits every device here, so registering g_driver and a device, in either order,
// binds them.
int pm_match(device*, device_driver*) { return 1; }
void pm_shutdown(device* dev) { note("shutdown", dev); }
int pm_remove(device* dev) {
  note("remove", dev);
  return 0;
}

bus_type g_bus = {.name = "pmbus", .match = pm_match, .suspend = pm_suspend, .resume = pm_resume};
// SetUp leaves this unregistered. Suspend and resume belong to the bus, so the tests that need no
// detach or shutdown call run with unbound devices.
device_driver g_driver = {.name = "pmdrv", .bus = &g_bus, .remove = pm_remove, .shutdown = pm_shutdown};
// Nothing to free: the devices are static objects of the tests, which also read their fields after
// unregistering them.
void release(device*) {}

class Power : public vfs::SysfsMachine {
 protected:
  void SetUp() override {
    SysfsMachine::SetUp();
    driver_init();
    // Begins as a failure, so the assertion below also catches a lambda that never ran.
    int err = 1;
    run([&] { err = bus_register(&g_bus); });
    ASSERT_EQ(err, 0);
    // The log is a global and would otherwise carry the calls of an earlier test into this one.
    clear_log();
  }
  // Adds the devices in order, named by the letters of names, below parent when given.
  void add(std::vector<PmDevice*> devs, const char* names, PmDevice* parent = nullptr) {
    // Room for 8 devices, which is the most one call may pass.
    static PmDevice* list[8];
    static u32 n;
    n = (u32)devs.size();
    for (u32 i = 0; i < n; i++) list[i] = devs[i];
    run([&] {
      for (u32 i = 0; i < n; i++) {
        PmDevice* p = list[i];
        // The single letter is both the name in the call log and the directory under /sys/devices.
        p->dev.bus_id[0] = names[i];
        p->dev.bus_id[1] = 0;
        p->dev.bus = &g_bus;
        // Set before registration, which is when the parent takes effect; the parent itself must
        // have been added by an earlier call.
        p->dev.parent = parent ? &parent->dev : nullptr;
        p->dev.release = release;
        // The order of registration matters to the tests: a system suspend begins with the device
        // added last.
        device_register(&p->dev);
      }
    });
  }
  // Host code: the calls so far, forgotten.
  std::string calls() {
    // Copied before clearing, so each expectation covers just the calls made since the previous
    // one.
    std::string s = g_log;
    clear_log();
    return s;
  }
};

// ---- power/state through a program ----

struct StateRow {
  const char* write;
  // The bytes taken, or a negative errno.
  long answer;
  // The bus calls this one write caused; empty when it was refused or changed nothing.
  const char* calls;
  const char* reads;
};

// The rows form a sequence, each starting from the state the one before left. A trailing
// character, even a newline, makes the write fail with no bus call and the old state kept.
TEST_F(Power, AProgramSuspendsAndResumesADeviceThroughItsStateFile) {
  static PmDevice a;
  add({&a}, "a");
  const StateRow rows[] = {
      {"3", 1, "s3:a ", "3\n"},
      {"3\n", -EINVAL, "", "3\n"},
      {"3x", -EINVAL, "", "3\n"},
      {"3", 1, "", "3\n"},  // already in that state: nothing
      {"0", 1, "r:a ", "0\n"},
      {"0", 1, "", "0\n"},  // already on: nothing
      {"3", 1, "s3:a ", "3\n"},
      {"2", 1, "r:a s2:a ", "2\n"},  // a new state: back on, then down again
  };
  std::vector<std::string> got;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    // A failed mount leaves got empty, and the size assertion after the program reports it.
    if (mount_sys(d, ctx)) return 1;
    got.push_back(read_file(d, ctx, "/sys/devices/a/power/state"));
    for (const StateRow& r : rows) {
      long answer = write_file(d, ctx, "/sys/devices/a/power/state", r.write);
      // Taken in a statement of its own, between the write and the read-back, so the entry holds
      // the write's calls.
      std::string seen = calls();
      got.push_back(std::to_string(answer) + " " + seen + read_file(d, ctx, "/sys/devices/a/power/state"));
    }
    unmount_sys(d, ctx);
    return 0;
  });
  ASSERT_EQ(got.size(), 1 + sizeof rows / sizeof rows[0]);
  EXPECT_EQ(got[0], "0\n");
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++)
    EXPECT_EQ(got[i + 1], std::to_string(rows[i].answer) + " " + rows[i].calls + rows[i].reads) << rows[i].write;
  // A regular file (0100000) with mode 0644.
  EXPECT_EQ(stat("devices/a/power/state").mode, 0100644u);
}

TEST_F(Power, ADeviceResumedAloneIsActiveAgainForASystemSuspend) {
  static PmDevice a, b;
  add({&a, &b}, "ab");
  int suspended = 1;
  run([&] {
    // Suspending a alone takes it off the active list; the resume appends it behind b. The system
    // suspend walks from the tail and therefore meets a before b.
    dpm_runtime_suspend(&a.dev, 3);
    dpm_runtime_resume(&a.dev);
    clear_log();
    suspended = device_suspend(3);
  });
  EXPECT_EQ(suspended, 0);
  EXPECT_EQ(a.dev.power.power_state, 0u);
  EXPECT_EQ(calls(), "s3:a s3:b ") << "a is on the active list again, at its tail";
  run([&] { device_resume(); });
  EXPECT_EQ(calls(), "r:b r:a ") << "each once";
}

// ---- system suspend ----

TEST_F(Power, ADeviceThatAsksForInterruptsOffGoesLateAndTheSuspendSucceeds) {
  static PmDevice a, b, c;
  add({&a, &b, &c}, "abc");
  // This answer is a request, not a failure: the walk sets b aside for the pass with interrupts
  // off and carries on to a.
  b.suspend_answer = -EAGAIN;
  int suspended = 1;
  run([&] { suspended = device_suspend(3); });
  EXPECT_EQ(suspended, 0);
  EXPECT_EQ(calls(), "s3:c s3:b s3:a ") << "last added first";
  // Late devices: the walk with interrupts off meets only b.
  b.suspend_answer = 0;
  int down = 1;
  bool irqs_on = true;
  run([&] {
    // The late pass runs with interrupts off. The caller disables them and restores the saved
    // flags afterwards.
    u32 flags = cpu_save_flags();
    cpu_cli();
    down = device_power_down(3);
    irqs_on = g_irqs_on_at_suspend;
    device_power_up();
    cpu_restore_flags(flags);
  });
  EXPECT_EQ(down, 0);
  EXPECT_FALSE(irqs_on);
  EXPECT_EQ(calls(), "s3:b ") << "b went to the off list: power_up has nobody late";
  // The devices went down in the order c, a, b, since b was only set aside in the first walk.
  // Resume takes the reverse: b, a, c.
  run([&] { device_resume(); });
  EXPECT_EQ(calls(), "r:b r:a r:c ") << "the one suspended last first";
}

TEST_F(Power, AFailedSuspendResumesEverySuspendedDeviceAndAnswersItsError) {
  static PmDevice parent, a, b, c;
  add({&parent}, "p");
  add({&a, &b, &c}, "abc", &parent);
  // The walk goes c, b and stops at b's error, so a and the parent are never asked. Only c was
  // down, and only c is resumed.
  b.suspend_answer = -EIO;
  int suspended = 0;
  run([&] { suspended = device_suspend(3); });
  EXPECT_EQ(suspended, -EIO);
  EXPECT_EQ(calls(), "s3:c s3:b r:c ");
  // Nothing was left suspended: a second try begins at the tail again, b still failing.
  run([&] { suspended = device_suspend(3); });
  EXPECT_EQ(calls(), "s3:c s3:b r:c ");
}

TEST_F(Power, TwoLateDevicesAreEachVisitedOnceWithInterruptsOffAndAllComeBack) {
  static PmDevice a, b, c, d;
  add({&a, &b, &c, &d}, "abcd");
  // The first walk asks all four, but only d and b go down in it; c and a wait for the late pass.
  a.suspend_answer = c.suspend_answer = -EAGAIN;
  run([&] { device_suspend(3); });
  EXPECT_EQ(calls(), "s3:d s3:c s3:b s3:a ");
  a.suspend_answer = c.suspend_answer = 0;
  int down = 1;
  run([&] {
    u32 flags = cpu_save_flags();
    cpu_cli();
    // State 4 instead of 3 makes the late calls distinguishable from those of the first walk.
    down = device_power_down(4);
    cpu_restore_flags(flags);
  });
  EXPECT_EQ(down, 0);
  EXPECT_EQ(calls(), "s4:c s4:a ") << "the late list from its last";
  run([&] {
    u32 flags = cpu_save_flags();
    cpu_cli();
    device_power_up();
    cpu_restore_flags(flags);
    device_resume();
  });
  // Down went d, b, then c, a, so the return is a, c, b, d. That order becomes the active list,
  // and the next suspend reads it from its tail.
  EXPECT_EQ(calls(), "r:a r:c r:b r:d ");
  run([&] { device_suspend(3); });
  EXPECT_EQ(calls(), "s3:d s3:b s3:c s3:a ") << "back on the active list in the order of return";
}

TEST_F(Power, ALateDeviceThatFailsWithInterruptsOffBringsTheLateOnesBack) {
  static PmDevice a, b;
  add({&a, &b}, "ab");
  a.suspend_answer = b.suspend_answer = -EAGAIN;
  run([&] { device_suspend(3); });
  clear_log();
  // b is the first the late walk meets, so a gets no second suspend. The failing device_power_down
  // itself resumes both late devices, a before b; the test makes no device_power_up call.
  b.suspend_answer = -EIO;
  int down = 0;
  run([&] {
    u32 flags = cpu_save_flags();
    cpu_cli();
    down = device_power_down(3);
    cpu_restore_flags(flags);
  });
  EXPECT_EQ(down, -EIO);
  EXPECT_EQ(calls(), "s3:b r:a r:b ");
}

// ---- detach and shutdown ----

TEST_F(Power, ADetachedDeviceIsPutInItsDetachState) {
  struct Case {
    u32 detach_state;
    const char* calls;
    u32 power_state;
  };
  // State 0 leaves the device on, 4 calls the driver's shutdown and leaves power_state at 0, and 2
  // suspends through the bus, which power_state then records. The driver's remove comes last in
  // all three.
  const Case cases[] = {{0, "remove:a ", 0}, {4, "shutdown:a remove:a ", 0}, {2, "s2:a remove:a ", 2}};
  for (const Case& c : cases) {
    static PmDevice a;
    // One static object serves all cases, so what the previous registration left in it has to be
    // wiped.
    a = {};
    static char seen[64];
    run([&] {
      a.dev.detach_state = c.detach_state;
      a.dev.bus_id[0] = 'a';
      a.dev.bus = &g_bus;
      a.dev.release = release;
      driver_register(&g_driver);
      device_register(&a.dev);
      clear_log();
      device_release_driver(&a.dev);
      // Copied before the unregister calls, so the comparison covers the detach alone.
      tavro::strlcpy(seen, g_log, sizeof seen);
      device_unregister(&a.dev);
      driver_unregister(&g_driver);
    });
    EXPECT_STREQ(seen, c.calls) << c.detach_state;
    EXPECT_EQ(a.dev.power.power_state, c.power_state) << c.detach_state;
  }
}

int sys_shutdown(sys_device*) {
  put("sys0 ");
  return 0;
}

TEST_F(Power, ShutdownTellsEveryBoundDriverLastDeviceFirstThenTheSystemDevices) {
  static PmDevice a, b, c;
  static sysdev_class widgets = {.shutdown = sys_shutdown, .kset = {.kobj = {.k_name = nullptr, .name = "widget"}}};
  static sys_device w0 = {0, &widgets, {}};
  run([&] {
    // Registered before the devices, so each is bound as it is added.
    driver_register(&g_driver);
    sysdev_class_register(&widgets);
    sysdev_register(&w0);
  });
  add({&a, &b, &c}, "abc");
  run([&] {
    // Leaves b registered but without a driver; the log is cleared next to drop its "remove:b ".
    device_release_driver(&b.dev);
    clear_log();
    device_shutdown();
  });
  EXPECT_EQ(calls(), "shutdown:c shutdown:a sys0 ") << "b has no driver";
  // The kernel goes on: the devices are still there and bound.
  EXPECT_TRUE(exists("devices/c/power/state"));
  // Shutdown calls the driver but does not unbind it.
  EXPECT_EQ(c.dev.driver, &g_driver);
}

TEST_F(Power, AProgramsRebootIsStillRefusedAndShutsNothingDown) {
  static PmDevice a;
  run([&] { driver_register(&g_driver); });
  add({&a}, "a");
  clear_log();
  long answer = 0;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    // With the capability and both magic numbers right, the refusal cannot come from the
    // permission check or a bad magic.
    DoorMachine::captured_task()->cap_effective |= 1u << CAP_SYS_BOOT;
    answer = d.call(nr::sys_reboot, {LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_RESTART, 0});
    return 0;
  });
  EXPECT_EQ(answer, -EINVAL);
  EXPECT_EQ(calls(), "");
}

// ---- power parents ----

TEST_F(Power, PowerUsersFollowTheParentADeviceNames) {
  static PmDevice p, q, child;
  add({&p, &q}, "pq");
  add({&child}, "c", &p);
  static int users[8];
  static u32 n;
  n = 0;
  auto both = [&] {
    // One pair of counts per call, p first. Registration counts the child on p (1, 0), naming q
    // moves it (0, 1), naming nobody drops it (0, 0), and unregistering the child releases q again
    // (0, 0).
    users[n++] = atomic_read(&p.dev.power.pm_users);
    users[n++] = atomic_read(&q.dev.power.pm_users);
  };
  run([&] {
    both();
    device_pm_set_parent(&child.dev, &q.dev);
    both();
    device_pm_set_parent(&child.dev, nullptr);
    both();
    device_pm_set_parent(&child.dev, &q.dev);
    device_unregister(&child.dev);
    both();
  });
  EXPECT_EQ(std::vector<int>(users, users + n), (std::vector<int>{1, 0, 0, 1, 0, 0, 0, 0}));
}

}  // namespace
