// Sysfs as an uncaptured OS/2 program reaches it through the door after the device model's
// start-up and the timer's system device: it mounts sysfs on a directory of rootfs, reads and
// writes the platform bus's detach_state, opens a system device's directory, and passes every
// buffer also the way a hostile program passes it; the mount goes and the drive is untouched.
// A file held open outlives its device's removal and its mount's lazy detach.
// A second machine over the same drive directory finds detach_state as a fresh start makes it.
#include <gtest/gtest.h>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "sim/drives/eastore.h"
#include "tests/linux/fs/names_fixture.h"
#include "tests/linux/fs/sysfs_fixture.h"
#include "tests/dev32/syscall_numbers.h"
#include "tests/linux/drivers/sysfs_programs.h"

#include "asm/errno.h"
#include "linux/device.h"
#include "linux/fs.h"
#include "linux/mount.h"

extern "C" int QVRX_INITCALL_6init_timer_sysfs(void);

namespace {

using namespace tavro;
using door::BadPointers;
using door::Door;
using names::addr;
using names::put;
using namespace names::calls;
using namespace sysfs_programs;

constexpr u32 O_RD = FILE_FL_RDONLY, O_WR = FILE_FL_WRONLY;
constexpr const char* kDetach = "/sys/devices/platform/detach_state";

class SysfsDoor : public vfs::SysfsMachine {
 protected:
  explicit SysfsDoor(const door::DriveDir& drive = {})
      : SysfsMachine(config(10.0), false, drive), bad_(tm_.machine()) {}
  void SetUp() override {
    SysfsMachine::SetUp();
    driver_init();
    ASSERT_EQ(initcall(QVRX_INITCALL_6init_timer_sysfs), 0);
    drive_before_ = drive_state();
  }
  void TearDown() override { EXPECT_EQ(drive_state(), drive_before_) << "sysfs changed the drive"; }

  BadPointers bad_;
  std::string drive_before_;
};

struct Row {
  std::string what;
  std::string got, want;
};

TEST_F(SysfsDoor, AProgramMountsSysfsReadsAndWritesDetachStateAndUnmountsIt) {
  std::vector<Row> rows;
  long mounted = 1, unmounted = 1;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    mounted = mount_sys(d, ctx);
    auto num = [](long n) { return std::to_string(n); };
    rows.push_back({"first read", read_file(d, ctx, kDetach), "0\n"});
    rows.push_back({"write 3", num(write_file(d, ctx, kDetach, "3")), "1"});
    rows.push_back({"read after 3", read_file(d, ctx, kDetach), "3\n"});
    rows.push_back({"write 5", num(write_file(d, ctx, kDetach, "5")), num(-EINVAL)});
    rows.push_back({"read after 5", read_file(d, ctx, kDetach), "3\n"});
    rows.push_back({"write 0", num(write_file(d, ctx, kDetach, "0")), "1"});
    long dir = d.call(nr::sys_open, {addr(put(ctx, "/sys/devices/system/timer/timer0")), O_RD, 0});
    if (dir >= 0) d.call(nr::sys_close, {(u32)dir});
    rows.push_back({"timer0, a directory", num(dir), "0"});
    rows.push_back({"timer1", num(d.call(nr::sys_open, {addr(put(ctx, "/sys/devices/system/timer/timer1")), O_RD, 0})),
                    num(-ENOENT)});
    unmounted = unmount_sys(d, ctx);
    rows.push_back({"detach_state after the umount", read_file(d, ctx, kDetach), error(-ENOENT)});
    return 0;
  });
  EXPECT_EQ(mounted, 0);
  EXPECT_EQ(unmounted, 0);
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  EXPECT_EQ(cat("devices/platform/detach_state"), "0\n") << "the internal mount serves the same tree";
}

TEST_F(SysfsDoor, BadBuffersAreRefusedWithoutAFaultAndStoreNothing) {
  std::vector<std::string> reads, writes;
  std::string after;
  bool untouched = false;
  long unmounted = 1;
  run_program([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    if (mount_sys(d, ctx)) return 1;
    long fd = d.call(nr::sys_open, {addr(put(ctx, kDetach)), O_RD, 0});
    // Two bytes of text: a buffer over the hole has its first byte mapped.
    reads = bad_.refused(2, [&](u32 p) { return d.call(nr::sys_read, {(u32)fd, p, 2}); });
    d.call(nr::sys_close, {(u32)fd});
    fd = d.call(nr::sys_open, {addr(put(ctx, kDetach)), O_WR, 0});
    writes = bad_.refused(1, [&](u32 p) { return d.call(nr::sys_write, {(u32)fd, p, 1}); }, false);
    d.call(nr::sys_close, {(u32)fd});
    untouched = bad_.untouched();
    after = read_file(d, ctx, kDetach);
    unmounted = unmount_sys(d, ctx);
    return 0;
  });
  EXPECT_EQ(reads, std::vector<std::string>{});
  EXPECT_EQ(writes, std::vector<std::string>{});
  EXPECT_TRUE(untouched);
  EXPECT_EQ(after, "0\n") << "no store ran";
  EXPECT_EQ(unmounted, 0);
}

// The fixture platform device's releases.
u32 g_released;
void count_release(device*) { g_released++; }

// Uncaptured programs share process 1's descriptor table: one opens, a later one reads.
TEST_F(SysfsDoor, AnOpenFileOutlivesItsDevicesRemovalAndItsMountsDetach) {
  static plat_device widget = {"widget", 1, {}};
  widget.dev.release = count_release;
  g_released = 0;
  int registered = 1;
  run([&] { registered = platform_device_register(&widget); });
  ASSERT_EQ(registered, 0);
  long fd = -1, detached = 1;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    if (mount_sys(d, ctx)) return 1;
    fd = d.call(nr::sys_open, {addr(put(ctx, "/sys/devices/platform/widget1/detach_state")), O_RD, 0});
    detached = d.call(nr::sys_umount, {addr(put(ctx, "/sys")), MNT_DETACH});
    return 0;
  });
  ASSERT_GE(fd, 0);
  EXPECT_EQ(detached, 0);
  run([&] { platform_device_unregister(&widget); });
  EXPECT_FALSE(exists("devices/platform/widget1"));
  EXPECT_EQ(g_released, 0u) << "the open file holds the device";
  long n = 0, closed = 1, removed = 1;
  std::string text;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    char* buf = put(ctx, std::string(64, '\0'));
    n = d.call(nr::sys_read, {(u32)fd, addr(buf), 64});
    if (n > 0) text.assign(buf, (size_t)n);
    closed = d.call(nr::sys_close, {(u32)fd});
    removed = d.call(nr::sys_rmdir, {addr(put(ctx, "/sys"))});
    return 0;
  });
  EXPECT_EQ(text, "0\n") << n;
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(g_released, 1u) << "released at the close";
  EXPECT_EQ(removed, 0);
}

// ---- across two machines ----

// The second machine boots over the drive directory, starts the device model and answers what
// a program reads from detach_state.
class SecondMachine : public SysfsDoor {
 public:
  explicit SecondMachine(const std::filesystem::path& dir) : SysfsDoor({dir, true}) {}
  void TestBody() override {}
  std::string read_back() {
    std::string text = "(no answer)";
    boot();
    driver_init();
    run_program([&](sim::ProgramContext& ctx) {
      Door d(ctx);
      if (mount_sys(d, ctx)) return 1;
      text = read_file(d, ctx, kDetach);
      unmount_sys(d, ctx);
      return 0;
    });
    return text;
  }
};

class SysfsDoorAcrossMachines : public SysfsDoor {
 public:
  static void SetUpTestSuite() {
    door::second_machine::fork_child([](const std::filesystem::path& dir) { return SecondMachine(dir).read_back(); });
  }

 protected:
  SysfsDoorAcrossMachines() : SysfsDoor({{}, true}) {}
  // The kept directory goes once the drive was checked.
  void TearDown() override {
    SysfsDoor::TearDown();
    sim::remove_drive_root(drive_root().string());
  }
};

TEST_F(SysfsDoorAcrossMachines, ASecondMachineOverTheSameDriveFindsDetachStateAsAStartMakesIt) {
  std::string first;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    if (mount_sys(d, ctx)) return 1;
    write_file(d, ctx, kDetach, "3");
    first = read_file(d, ctx, kDetach);
    unmount_sys(d, ctx);
    return 0;
  });
  ASSERT_EQ(first, "3\n");
  shutdown(0);
  shutdown(1);
  bool ended_well = false;
  EXPECT_EQ(door::second_machine::ask(drive_root(), &ended_well), "0\n") << "nothing was kept";
  EXPECT_TRUE(ended_well);
}

}  // namespace
