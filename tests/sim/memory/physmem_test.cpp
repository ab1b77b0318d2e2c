/*
 * Checks how simulated physical memory is divided among its users. Allocations return lists of
 * physical runs, which the tests compare with the machine's size, the reserved ranges and the
 * requested placement. The small 2 MB machine makes exhaustion and fragmentation easy to reach.
 */
#include "sim/memory/physmem.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/memory/address_space.h"

namespace sim {
namespace {

constexpr uint32_t k2MB = 2u << 20;

// Both ranges are half-open, so a run that ends exactly at lo does not overlap.
bool overlaps(const PhysRun& r, uint32_t lo, uint32_t hi) {
  return r.phys < hi && lo < r.phys + r.size;
}

TEST(PhysicalMemory, NeverHandsOutPageZeroOrTheVideoHole) {
  PhysicalMemory phys(k2MB);
  std::vector<PhysRun> runs, all;
  while (phys.allocate(kPageSize, Placement::LowFirst, false, &runs))
    all.insert(all.end(), runs.begin(), runs.end());
  // 159 pages lie between page zero and 640 KB and 256 between 1 MB and 2 MB, 415 in all. The
  // count also requires allocate to replace the contents of runs, not append to them.
  EXPECT_EQ(all.size(), (kHoleBase - kPageSize + k2MB - kHoleLimit) / kPageSize);
  for (const PhysRun& r : all) {
    EXPECT_FALSE(overlaps(r, 0, kPageSize)) << std::hex << r.phys;
    EXPECT_FALSE(overlaps(r, kHoleBase, kHoleLimit)) << std::hex << r.phys;
  }
}

TEST(PhysicalMemory, ScattersWhenNoRunFitsUnlessContiguousIsAsked) {
  PhysicalMemory phys(k2MB);
  std::vector<PhysRun> low, high, runs;
  ASSERT_TRUE(phys.allocate(600 << 10, Placement::LowFirst, true, &low));
  // Below the hole only 36 KB is left, so these 900 KB have to start at its upper end.
  ASSERT_TRUE(phys.allocate(900 << 10, Placement::LowFirst, true, &high));
  ASSERT_EQ(high[0].phys, kHoleLimit);
  phys.free(low);
  // Free now: [4 KB, 640 KB) and [1.9 MB, 2 MB); neither holds 700 KB.
  EXPECT_FALSE(phys.allocate(700 << 10, Placement::LowFirst, true, &runs));
  ASSERT_TRUE(phys.allocate(700 << 10, Placement::LowFirst, false, &runs));
  ASSERT_EQ(runs.size(), 2u);
  // The low range gives all its 636 KB and the remaining 64 KB comes from behind the 900 KB block.
  EXPECT_EQ(runs[0], (PhysRun{kPageSize, kHoleBase - kPageSize}));
  EXPECT_EQ(runs[1], (PhysRun{kHoleLimit + (900 << 10), (700 << 10) - runs[0].size}));
}

TEST(PhysicalMemory, FreedFramesReadAsZeroForTheirNextOwner) {
  PhysicalMemory phys(k2MB);
  std::vector<PhysRun> runs;
  ASSERT_TRUE(phys.allocate(kPageSize, Placement::LowFirst, true, &runs));
  uint32_t word = 0xDEADBEEF;
  ASSERT_TRUE(phys.write(runs[0].phys + 8, &word, 4));
  phys.free(runs);
  ASSERT_TRUE(phys.allocate(kPageSize, Placement::LowFirst, true, &runs));
  // word still holds 0xDEADBEEF here, so a read that copied nothing would fail the check too.
  ASSERT_TRUE(phys.read(runs[0].phys + 8, &word, 4));
  EXPECT_EQ(word, 0u);
}

TEST(PhysicalMemory, PlacementKeepsToItsZones) {
  PhysicalMemory phys(64u << 20);
  struct Case { Placement where; uint32_t lo, hi; } cases[] = {
      {Placement::Below16M, 0, k16MB},
      {Placement::HighFirst, k16MB, 64u << 20},
      {Placement::LowFirst, 0, k16MB},
      {Placement::Below1M, 0, 0x100000},
      {Placement::Above1M, k16MB, 64u << 20},
  };
  for (const Case& c : cases) {
    std::vector<PhysRun> runs;
    ASSERT_TRUE(phys.allocate(3 * kPageSize, c.where, false, &runs));
    for (const PhysRun& r : runs) {
      EXPECT_GE(r.phys, c.lo);
      // Widened to 64 bits so that a run's end can't wrap.
      EXPECT_LE(uint64_t(r.phys) + r.size, c.hi);
    }
  }
  std::vector<PhysRun> runs;
  EXPECT_FALSE(phys.allocate(1u << 20, Placement::Below1M, true, &runs));
}

}  // namespace
}  // namespace sim
