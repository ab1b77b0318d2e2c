// Registration with the Resource Manager: what "RESMGR$ " is handed, and the dummy handles
// the driver works with when the system has no Resource Manager.
#include <gtest/gtest.h>

// The machine's headers first: the Linux headers define `current`.
#include "sim/harness.h"
#include "sim/memory/gdt.h"
#include "sim/os2/os2api.h"
#include "sim/os2/resmgr.h"

#include <cstring>
#include <string>
#include <vector>

#include "dev32/qventry.h"
#include "linux/init.h"
#include "os2/devhlp.h"
#include "os2/qvinit.h"
#include "os2/qvresmgr.h"


namespace {

using namespace tavro;

// Runs the driver's registration code against a simulated Resource Manager and checks the calls it
// recorded, or the driver's fallback when none is present. The ResMgr fixture prepares the 16-bit
// data pointer, init makes the ring 0 call, and calls returns the log in order, from which field
// decodes values by byte offset. After a successful init entry 0 is the driver's registration, so
// the later tests look at their own calls from entry 1. Handles and switches such as hDriver,
// doqvdevtree and dorm are globals of the driver, so a test that changes a switch the fixture does
// not set must put it back.
template <typename T>
T field(const std::vector<uint8_t>& record, size_t offset) {
  T v{};
  // Copying the bytes allows any offset, aligned or not. A record too short for the value yields
  // zero: a 4-byte field at offset 24 needs at least 28 bytes.
  if (record.size() >= offset + sizeof v) std::memcpy(&v, record.data() + offset, sizeof v);
  return v;
}

class ResMgr : public ::testing::Test {
 protected:
  explicit ResMgr(bool present = true) : os2_(tm_.machine(), present) {
    // What INIT hands the 32-bit side: 16:16 pointers through the 16-bit data selector.
    auto& gdt = tm_.machine().gdt();
    uint16_t sel = gdt.allocate();
    // The selector's base is daemon_header, so the 16-bit offset of INIT_COUNT put into the far
    // pointer below is resolved from there.
    gdt.set(sel, sim::Descriptor::make(reinterpret_cast<uint32_t>(&daemon_header), 0x10000,
                                       sim::Descriptor::kData, 0, false));
    INIT_COUNT_PTR = make_far16(sel, qv_data16_offset(&INIT_COUNT));
    // Set for every test, because one of them turns it off.
    doqvdevtree = 1;
  }
  // Gives an empty list when there is no Resource Manager, so callers need no null check.
  std::vector<sim::RmCall> calls() {
    return os2_.resource_manager() ? os2_.resource_manager()->calls() : std::vector<sim::RmCall>{};
  }
  u32 init() {
    // The start value is no expected result, so a ring 0 body that did not run would show up as a
    // failure.
    u32 rc = 0xDEAD;
    tm_.ring0([&] { rc = QV_initResourceManager(); });
    return rc;
  }

  // Must stay declared before os2_, whose constructor takes this machine; members are built in
  // declaration order.
  sim::TestMachine tm_;
  sim::Os2 os2_;
};

class NoResMgr : public ResMgr {
 protected:
  NoResMgr() : ResMgr(false) {}
};

// The numbers are read at fixed offsets of the raw record: bytes 12 and 13 give version 0.9, and
// offsets 14, 16 and 17 give 2005, 12 and 6.
TEST_F(ResMgr, RecordsTheDriverWithItsTextsVersionDateAndType) {
  EXPECT_EQ(init(), 0u);
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].function, 2u);
  ASSERT_EQ(c[0].texts.size(), 3u);
  EXPECT_EQ(c[0].texts[0], "TAVRO32.SYS");
  EXPECT_FALSE(c[0].texts[1].empty());
  EXPECT_NE(c[0].texts[1], "Linux driver") << "the registration carries the description text";
  EXPECT_FALSE(c[0].texts[2].empty());
  const auto& r = c[0].record;
  EXPECT_EQ(field<uint8_t>(r, 12), 0);  // major
  EXPECT_EQ(field<uint8_t>(r, 13), 9);  // minor
  EXPECT_EQ(field<uint16_t>(r, 14), 2005);  // the build date of the generated tables
  EXPECT_EQ(field<uint8_t>(r, 16), 12);
  EXPECT_EQ(field<uint8_t>(r, 17), 6);
  EXPECT_EQ(field<uint16_t>(r, 18), 0);  // flags
  EXPECT_EQ(field<uint16_t>(r, 20), 7);  // type
  EXPECT_EQ(field<uint16_t>(r, 22), 2);  // subtype
  EXPECT_EQ(field<uint32_t>(r, 24), 0u);  // callback
  EXPECT_EQ(hDriver, c[0].handle);
  EXPECT_EQ(RMFlags, RMF_ATTACHED | RMF_ATTACHED_TOO);
}

TEST_F(NoResMgr, DriverWorksWithADummyHandle) {
  EXPECT_EQ(init(), 0u);
  EXPECT_EQ(hDriver, QV_RM_NO_HANDLE);
  EXPECT_EQ(RMFlags, RMF_ABSENT);
  u32 rcs[3] = {};
  tm_.ring0([&] {
    // With no Resource Manager this call answers 21, while destroying the driver still reports
    // success.
    rcs[0] = RM32ModifyResources(hDriver, 0, 0, 0);
    rcs[1] = RM32DestroyDriver(hDriver);
    u32 h = 0;
    DEVICESTRUCT d = {};
    d.DevDescriptName = reinterpret_cast<u32>("dev");
    rcs[2] = RM32CreateDevice(hDriver, &h, &d, 0, nullptr) | (h == QV_RM_NO_HANDLE ? 0 : 0x100);
  });
  EXPECT_EQ(rcs[0], 21u);
  EXPECT_EQ(rcs[1], 0u);
  EXPECT_EQ(rcs[2], 0u);
}

TEST_F(ResMgr, NothingRegisteredWhileTheDeviceTreeIsOffOrRegistrationIsOff) {
  doqvdevtree = 0;
  EXPECT_EQ(init(), 0u);
  EXPECT_TRUE(calls().empty());
  // Switched back on so that the second half depends on dorm alone. With dorm at 0 the RM32 calls
  // themselves return 0 and nothing reaches the Resource Manager.
  doqvdevtree = 1;
  dorm = 0;
  u32 rc = 1;
  tm_.ring0([&] {
    u32 h = 7;
    DRIVERSTRUCT d = {};
    rc = RM32CreateDriver(&d, &h) | RM32ModifyResources(0, 0, 0, 0) | (h == 7 ? 0 : 0x100);
  });
  EXPECT_EQ(rc, 0u);
  EXPECT_TRUE(calls().empty());
  // The fixture does not set dorm, so leaving it at 0 would silence registration in later tests of
  // the same process.
  dorm = 1;
}

TEST_F(ResMgr, PciAdapterAndDeviceAreCreatedOnceUnderTheDriver) {
  ASSERT_EQ(init(), 0u);
  u32 rc[2] = {1, 1};
  tm_.ring0([&] {
    rc[0] = QV_create_pci_adapter();
    // The repeat must succeed without a new call: the log holds three entries, for the driver, the
    // adapter and the device.
    rc[1] = QV_create_pci_adapter();
  });
  EXPECT_EQ(rc[0], 0u);
  EXPECT_EQ(rc[1], 0u);
  auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[1].function, 4u);
  EXPECT_EQ(c[1].args[0], hDriver);
  EXPECT_EQ(c[1].texts, std::vector<std::string>{"Linux PCI bus"});
  EXPECT_EQ(field<uint16_t>(c[1].record, 8), 0x80);   // subtype
  EXPECT_EQ(field<uint16_t>(c[1].record, 10), 1);     // interface
  EXPECT_EQ(field<uint16_t>(c[1].record, 12), 4);     // host bus
  EXPECT_EQ(field<uint16_t>(c[1].record, 14), 0x30);  // bus width
  ASSERT_EQ(c[1].adjunct.size(), 25u);
  EXPECT_EQ(field<uint16_t>(c[1].adjunct, 6), 2);     // adjunct type
  EXPECT_EQ(hPCIAdap, c[1].handle);
  EXPECT_EQ(c[2].function, 6u);
  EXPECT_EQ(c[2].texts, std::vector<std::string>{"Linux PCI device tree"});
  EXPECT_EQ(field<uint16_t>(c[2].record, 4), 2);       // flags
  EXPECT_EQ(field<uint16_t>(c[2].record, 6), 0xFFFF);  // type
  // The device is tied to the adapter through the handle that the previous call returned.
  EXPECT_EQ(c[2].args[3], hPCIAdap);
  EXPECT_EQ(hPCIDev, c[2].handle);
}

TEST_F(ResMgr, RegionIsAllocatedAddedAndOnReleaseRemovedAndFreed) {
  ASSERT_EQ(init(), 0u);
  // No memory adapter is created here; a recognisable handle is enough to find it again in the
  // logged arguments.
  hMEMAdap = 0x77;
  qv_rm_region region = {};
  u32 rc[3] = {1, 1, 1};
  tm_.ring0([&] {
    rc[0] = QV_request_region(&region, 0xE0000000, 0x10000);
    rc[1] = QV_release_region(&region);
    rc[2] = QV_request_region(&region, 0xE0000000, 0x10000);  // its resource handle remains
  });
  for (u32 r : rc) EXPECT_EQ(r, 0u);
  auto c = calls();
  // One registration, then allocate, add, remove and free. The second request returns 0 without
  // adding a call, because the region still holds its resource handle.
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[1].function, 8u);
  EXPECT_EQ(c[1].args[0], hDriver);
  EXPECT_EQ(field<uint32_t>(c[1].record, 0), RS_TYPE_MEM);
  EXPECT_EQ(field<uint32_t>(c[1].record, 4), 0xE0000000u);
  EXPECT_EQ(field<uint32_t>(c[1].record, 8), 0x10000u);
  EXPECT_EQ(field<uint16_t>(c[1].record, 12), 1);
  EXPECT_EQ(c[2].function, 0x1Bu);
  EXPECT_EQ(c[2].args, (std::vector<uint32_t>{hDriver, 0x77, 0, c[1].handle}));
  EXPECT_EQ(c[3].function, 0x1Bu);
  // Adding and removing use the same function 0x1B; the third argument tells them apart, 0 for add
  // and 1 for remove.
  EXPECT_EQ(c[3].args[2], 1u);
  EXPECT_EQ(c[4].function, 9u);
  EXPECT_EQ(c[4].args[1], c[1].handle);
  // Release cleared the adapter handle and the second request left it at 0, while the resource
  // handle kept its old value.
  EXPECT_EQ(region.hAdapter, 0u);
  EXPECT_EQ(region.hResource, c[1].handle);
}

}  // namespace
