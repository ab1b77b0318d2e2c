// User mappings of kernel memory at ring 0: keys, records per process, the look-up by key and
// process, removal, and refused mappings. The calling process is set through the local
// information segment the driver reads.
#include <gtest/gtest.h>

#include <vector>

#include "sim/harness.h"
#include "sim/memory/vm.h"

#include "os2/infoseg.h"
#include "os2/qvmemobj.h"
#include "os2/qvmmap.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;

// Drives the driver's mapping calls on a simulated machine and checks each result from up to three
// sides: the address returned, the records linked from vm_mapped_mem_root, and the machine's own
// page translation. A test takes pages from kernel_memory, maps them through map_as under a chosen
// process, then compares records and phys_of with what it expects. The expected keys and record
// counts hold only from a fresh start, with no records and key 1 next, so an extra mapping call
// early in a test shifts the keys after it.
class UserMappings : public ::testing::Test {
 protected:
  UserMappings() {
    qv_is_smp = 0;
    qv_InfoSegLDTPtr = &lis_;
  }
  ~UserMappings() override {
    // The segment is a member of this fixture, so the global pointer must not outlive it.
    qv_InfoSegLDTPtr = nullptr;
    qv_is_smp = 1;
  }

  // A kernel range of pages of the host allocator.
  void* kernel_memory(u32 pages) {
    void* p = nullptr;
    tm_.ring0([&] { p = __QV_malloc(pages * 4096, qv_default_malloc_flags); });
    EXPECT_NE(p, nullptr);
    return p;
  }

  // The process number is set before entering ring 0 because the driver reads it during the call.
  // It stays set afterwards, so later ring 0 calls run as the same process. A refused mapping
  // returns 0.
  u32 map_as(u16 pid, void* kernel, u32 size = 4096) {
    lis_.LIS_CurProcID = pid;
    u32 user = 0;
    tm_.ring0([&] { user = QV_map_vm_to_user(kernel, size); });
    return user;
  }

  // Walks from the head, where new records are linked, so element 0 is the newest. The elements
  // are copies and stay readable after a later call removes the records.
  static std::vector<vm_mapped_mem> records() {
    std::vector<vm_mapped_mem> out;
    for (vm_mapped_mem* m = vm_mapped_mem_root; m; m = m->next) out.push_back(*m);
    return out;
  }

  // Returns 0 for an address without a translation, which is how the tests recognise a page that
  // is no longer mapped.
  uint32_t phys_of(uint32_t linear) {
    uint32_t phys = 0;
    return tm_.machine().vm().translate(linear, &phys) ? phys : 0;
  }

  sim::TestMachine tm_;
  os2_lis lis_{5, 1, 0, 1};
};

TEST_F(UserMappings, TheProgramSeesTheKernelPagesThemselves) {
  void* k = kernel_memory(3);
  u32 user = map_as(5, k, 3 * 4096);
  ASSERT_NE(user, 0u);
  EXPECT_LT(user, 0xC0000000u);
  for (u32 i = 0; i < 3; i++) {
    // Each page is translated by itself, so the check does not depend on the frames being
    // contiguous.
    uint32_t want = phys_of(reinterpret_cast<uint32_t>(k) + i * 4096);
    ASSERT_NE(want, 0u);
    EXPECT_EQ(phys_of(user + i * 4096), want) << "page " << i;
  }
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].pid, 5);
  EXPECT_EQ(r[0].size, 3 * 4096u);
  EXPECT_EQ(r[0].kernel_addr, reinterpret_cast<u32>(k));
  EXPECT_EQ(r[0].phys_addr, phys_of(reinterpret_cast<uint32_t>(k)));
  EXPECT_EQ(r[0].user_addr, user);
}

// Every third key goes to the video interface; keys never reach 0 or 256.
TEST_F(UserMappings, KeysRunOneTo255AndStartAgainAtOneForEveryUser) {
  void* k = kernel_memory(1);
  std::vector<u32> keys;
  u32 first_user = 0;
  bool same_address = true;
  tm_.ring0([&] {
    // 600 calls pass the wrap twice: call 254 takes key 255 and call 255 takes key 1, then the
    // same happens at calls 509 and 510.
    for (int i = 0; i < 600; i++) {
      if (i % 3 == 2) {
        u32 out = 0;
        // The call fails with -6 but still uses up a key, so calls 0, 1 and 3 show keys 1, 2 and
        // 4. The value 999 lies outside the key range and marks an unexpected result.
        keys.push_back(QV_v4lx_mmap(nullptr, &out) == -6 ? 0 : 999);
        continue;
      }
      u32 user = QV_map_vm_to_user(k, 4096);
      if (!first_user) first_user = user;
      same_address &= user == first_user;
      keys.push_back(vm_mapped_mem_root ? vm_mapped_mem_root->key : 999);
    }
  });
  EXPECT_NE(first_user, 0u);
  EXPECT_TRUE(same_address);
  EXPECT_EQ(records().size(), 1u);
  ASSERT_EQ(keys.size(), 600u);
  for (u32 i = 0; i < 600; i++) {
    u32 want = i % 3 == 2 ? 0 : i % 255 + 1;
    ASSERT_EQ(keys[i], want) << "call " << i;
  }
}

TEST_F(UserMappings, OneProcessKeepsOneRecordPerRangeAnotherGetsItsOwn) {
  void* k = kernel_memory(1);
  u32 a = map_as(5, k);
  u32 again = map_as(5, k);
  u32 other = map_as(6, k);
  EXPECT_EQ(again, a);
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, a);
  auto r = records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].pid, 6);
  EXPECT_EQ(r[0].key, 3u);
  EXPECT_EQ(r[1].pid, 5);
  EXPECT_EQ(r[1].key, 2u);  // re-keyed by the second mapping
}

// X, Y, then X again: the third key names X's record, not the newer Y of the same process.
TEST_F(UserMappings, ARekeyedRecordAnswersItsNewKey) {
  void* x = kernel_memory(1);
  void* y = kernel_memory(1);
  u32 ux = map_as(5, x);
  u32 uy = map_as(5, y);
  // The keys taken are 1, 2 and 3. X's record moves from key 1 to key 3 while Y's keeps 2.
  u32 third = map_as(5, x);
  EXPECT_NE(ux, uy);
  EXPECT_EQ(third, ux);
}

TEST_F(UserMappings, FreeRemovesEveryMappingOfTheAddressAndKeepsTheOthersInOrder) {
  void* x = kernel_memory(1);
  void* y = kernel_memory(1);
  void* z = kernel_memory(1);
  u32 x5 = map_as(5, x);
  u32 y5 = map_as(5, y);
  u32 x6 = map_as(6, x);
  u32 z5 = map_as(5, z);
  int rc = -1;
  // The list is z5, x6, y5, x5 at this point and must become z5, y5. The calling process is still
  // 5, so the loss of x6 shows that removal goes by kernel address and not by caller.
  tm_.ring0([&] { rc = QV_free_vm_mappings(x); });
  EXPECT_EQ(rc, 0);
  auto r = records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].user_addr, z5);
  EXPECT_EQ(r[1].user_addr, y5);
  EXPECT_EQ(phys_of(x5), 0u);
  EXPECT_EQ(phys_of(x6), 0u);
  EXPECT_NE(phys_of(y5), 0u);
  EXPECT_NE(phys_of(z5), 0u);
  EXPECT_NE(phys_of(reinterpret_cast<uint32_t>(x)), 0u);  // the kernel memory itself stays
}

TEST_F(UserMappings, ARefusedMappingGivesEinvalAndLeavesNoRecord) {
  void* k = kernel_memory(1);
  // Counted after k is allocated, so only an object left behind by the refused calls can change
  // the number. The list is circular and ends at its own head.
  const size_t before = [] {
    size_t n = 0;
    for (list_head* l = memobjs.next; l != &memobjs; l = l->next) n++;
    return n;
  }();
  int rc = 0;
  u32 user = 1;
  // The refusal is set up before each of the two calls, so both entry points meet a failure of
  // their own.
  tm_.machine().refuse_global_to_process();
  tm_.ring0([&] { rc = QV_remap_page_range(nullptr, 7, k, 4096); });
  tm_.machine().refuse_global_to_process();
  tm_.ring0([&] { user = QV_map_vm_to_user(k, 4096); });
  EXPECT_EQ(rc, -22);
  EXPECT_EQ(user, 0u);
  EXPECT_TRUE(records().empty());
  size_t after = 0;
  for (list_head* l = memobjs.next; l != &memobjs; l = l->next) after++;
  EXPECT_EQ(after, before);
}

TEST_F(UserMappings, TheVideoInterfaceHasNoDevices) {
  u32 out = 0;
  int open = 0, close = 0, mmap = 0;
  tm_.ring0([&] {
    open = QV_v4lx_open_device(0, nullptr);
    close = QV_v4lx_close_device(nullptr);
    mmap = QV_v4lx_mmap(nullptr, &out);
    QV_v4lx_close_file_related_devices(nullptr);
  });
  EXPECT_EQ(QV_v4lx_get_num_devices(), 0u);
  EXPECT_EQ(QV_v4lx_enum_devices(0, nullptr), 0);
  EXPECT_EQ(QV_v4lx_get_opened_device(nullptr), nullptr);
  EXPECT_EQ(QV_v4lx_ioctl(nullptr, 1, 2), 0);
  EXPECT_EQ(QV_v4lx_read(nullptr, nullptr, 10), 0);
  EXPECT_EQ(open, -6);
  EXPECT_EQ(close, -6);
  EXPECT_EQ(mmap, -6);
  EXPECT_EQ(out, 0u);
}

}  // namespace
