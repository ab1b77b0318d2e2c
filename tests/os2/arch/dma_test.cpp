// Coherent DMA memory: the order of a size, the zone a device's mask allows, zeroed memory,
// and a handle that is the start of one physical run for every block a device writes to.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/harness.h"
#include "sim/memory/physmem.h"
#include "sim/memory/vm.h"

#include "asm/dma-mapping.h"
#include "linux/device.h"
#include "linux/gfp.h"
#include "linux/mm.h"
#include "linux/spinlock.h"
#include "os2/devhlp.h"

namespace {

using namespace tavro;

struct DmaCase {
  const char* name;
  bool null_device;
  u64 mask;
  u32 size;
  // Block sizes are powers of two: 5 pages of data take a block of 8, and 3 pages take 4.
  u32 pages;  // of the block; 0: no memory
  // False means the placement is not checked, not that the block must lie above 16 MB.
  bool below_16m;  // must lie below 16 MB
};

class CoherentDma : public ::testing::TestWithParam<DmaCase> {};

TEST_P(CoherentDma, GivesZeroedPagesOfOneRunAndTheirStart) {
  const DmaCase& c = GetParam();
  sim::TestMachine tm;
  sim::Vm& vm = tm.machine().vm();
  sim::PhysicalMemory& phys = tm.machine().phys();
  device dev = {};
  dev.coherent_dma_mask = c.mask;
  device* d = c.null_device ? nullptr : &dev;

  // Taken before the allocation, so equality at the end shows that the whole block was given back,
  // including pages added by rounding up.
  uint32_t free_before = phys.free_bytes();
  void* mem = nullptr;
  dma_addr_t handle = 0;
  u32 page_count = 0;
  tm.ring0([&] {
    mem = dma_alloc_coherent(d, c.size, &handle, GFP_KERNEL);
    if (page* p = mem ? QV_virt_to_page(mem) : nullptr) {
      u32 index;
      u32 irq;
      // The page entry is looked up and read while qv_pages_lock is held, so it cannot change
      // between the two steps. Only the count is carried out of the lock.
      spin_lock_irqsave(&qv_pages_lock, irq);
      qv_pg_entry* qpe = QV_get_qpe_from_page(p, &index);
      page_count = qpe ? qpe->num_pages : 0;
      spin_unlock_irqrestore(&qv_pages_lock, irq);
    }
  });
  // A refused request must return null and also leave the amount of free memory untouched.
  if (!c.pages) {
    EXPECT_EQ(mem, nullptr);
    EXPECT_EQ(phys.free_bytes(), free_before);
    return;
  }
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(page_count, c.pages);
  const u8* bytes = static_cast<const u8*>(mem);
  // Covers the requested bytes only: for a size of 100, the rest of the page is not examined.
  for (u32 i = 0; i < c.size; i++) ASSERT_EQ(bytes[i], 0) << i;

  std::vector<sim::PhysRun> runs;
  ASSERT_EQ(vm.lin_to_page_list(reinterpret_cast<uint32_t>(mem), c.pages * PAGE_SIZE, 64, &runs), 0);
  if (c.pages > 1) ASSERT_EQ(runs.size(), 1u) << "a block of several pages is one physical run";
  // The device is given this one address, so it must be where the first run begins; with a single
  // run, the rest of the block follows from it.
  EXPECT_EQ(handle, runs[0].phys);
  // phys + size is the first address after the run, so a block that ends exactly at 16 MB is still
  // allowed.
  if (c.below_16m)
    for (const sim::PhysRun& r : runs) EXPECT_LE(r.phys + r.size, sim::k16MB);

  // The caller passes the size it asked for, not the rounded one; freeing has to arrive at the
  // same block size by itself.
  tm.ring0([&] { dma_free_coherent(d, c.size, mem, handle); });
  EXPECT_EQ(phys.free_bytes(), free_before);
}

constexpr u64 k24Bit = 0x00FFFFFF;
constexpr u64 k32Bit = 0xFFFFFFFF;
constexpr u64 k64Bit = ~0ull;

// Each row with a block of more than one page expects it below 16 MB, even with a 32-bit or 64-bit
// mask. Single pages are held to that limit only for a null device or the 24-bit mask.
INSTANTIATE_TEST_SUITE_P(
    Dma, CoherentDma,
    ::testing::Values(
        DmaCase{"OneByteIsOnePage", false, k32Bit, 1, 1, false},
        DmaCase{"APageIsOnePage", false, k32Bit, 4096, 1, false},
        DmaCase{"APageAndAByteIsTwo", false, k32Bit, 4097, 2, true},
        DmaCase{"SizeZeroIsNoMemory", false, k32Bit, 0, 0, false},
        DmaCase{"NullDeviceBelow16M", true, 0, 4096, 1, true},
        DmaCase{"NarrowMaskBelow16M", false, k24Bit, 100, 1, true},
        DmaCase{"NarrowMaskSeveralPages", false, k24Bit, 5 * 4096, 8, true},
        DmaCase{"WideMaskSeveralPagesIsOneRun", false, k32Bit, 3 * 4096, 4, true},
        DmaCase{"SixtyFourBitMaskSeveralPagesIsOneRun", false, k64Bit, 16 * 4096, 16, true},
        DmaCase{"NullDeviceSeveralPages", true, 0, 2 * 4096, 2, true}),
    [](const ::testing::TestParamInfo<DmaCase>& i) { return std::string(i.param.name); });

// With a mask of 32 bits or more, one page may come from memory above 16 MB, as the page
// allocator places ordinary requests.
TEST(CoherentDmaZone, WideMaskPageMayComeFromAnyZone) {
  sim::TestMachine tm;
  device dev = {};
  dev.coherent_dma_mask = 0xFFFFFFFF;
  void* mem = nullptr;
  dma_addr_t handle = 0;
  tm.ring0([&] { mem = dma_alloc_coherent(&dev, 4096, &handle, GFP_KERNEL); });
  ASSERT_NE(mem, nullptr);
  uint32_t flags = 0;
  ASSERT_TRUE(tm.machine().vm().flags_of(reinterpret_cast<uint32_t>(mem), &flags));
  // A clear VMDHA_16M flag shows that the page was not requested from the low zone, wherever it
  // happens to lie.
  EXPECT_EQ(flags & VMDHA_16M, 0u);
  tm.ring0([&] { dma_free_coherent(&dev, 4096, mem, handle); });
}

}  // namespace
