/*
 * Exercises a simulated i386 descriptor table that lives in memory mapped by a Vm. A typical test
 * takes a selector with allocate, fills its entry with set or phys_to_sel, and then checks what
 * get, to_linear or verify_access make of it. Tiled selectors take no such setup: they follow the
 * program memory the Vm has handed out. Linear addresses are cast straight to host pointers, so
 * the simulator's 32-bit addresses must be real addresses in the test process.
 */
#include "sim/memory/gdt.h"

#include <gtest/gtest.h>

#include <cstring>

#include "os2/devhlp.h"
#include "sim/memory/vm.h"

namespace sim {
namespace {

using namespace tavro;

// 8192 is the most entries a selector's 13-bit index can reach; at 8 bytes each the table fills 64
// KB.
constexpr uint32_t kEntries = 8192;

class GdtTest : public ::testing::Test {
 protected:
  // Runs inside the initializer of gdt, so the table's pages exist before Gdt is given their
  // address. It uses EXPECT because ASSERT macros can't be used in a function that returns a
  // value.
  static Vm& mapped(Vm& vm) {
    EXPECT_TRUE(vm.map_fixed(kSystemBase, kEntries * 8));
    return vm;
  }
  // Because bytes is 32 bits wide, 0xFFFFFFFF is the largest size this helper can ask for; tests
  // needing exactly 4 GB call Descriptor::make themselves.
  uint16_t data_selector(uint32_t base, uint32_t bytes, uint8_t dpl = 0) {
    uint16_t sel = gdt.allocate();
    EXPECT_NE(sel, 0);
    EXPECT_TRUE(gdt.set(sel, Descriptor::make(base, bytes, Descriptor::kData, dpl, false)));
    return sel;
  }
  // Masking the low three bits (privilege and table indicator) leaves index times 8, which is
  // already the byte offset of the entry.
  uint64_t raw(uint16_t sel) {
    uint64_t r;
    std::memcpy(&r, reinterpret_cast<void*>(kSystemBase + (sel & ~7u)), 8);
    return r;
  }

  // Declaration order matters: vm refers to phys, and the initializer of gdt maps pages through
  // vm.
  PhysicalMemory phys{64u << 20};
  Vm vm{phys};
  Gdt gdt{mapped(vm), kSystemBase, kEntries};
};

TEST_F(GdtTest, DescriptorsAreI386BytesInTheTable) {
  // In the second case the limit is 0x10000 - 1 = 0xFFFF and fits in bytes, while the base is
  // split into 5678, 34 and 12 around access byte 0x92. In the first, the 4 GB limit does not fit
  // 20 bits, so it is stored as 0xFFFFF in page units, and DPL 3 turns 0x92 into 0xF2.
  struct Case { Descriptor d; uint64_t raw; } cases[] = {
      {Descriptor::make(0, 1ull << 32, Descriptor::kData, 3, true), 0x00CFF2000000FFFFull},
      {Descriptor::make(0x12345678, 0x10000, Descriptor::kData, 0, false), 0x120092345678FFFFull},
      {Descriptor::make(0xC0100000, 0x8000, Descriptor::kCode, 0, true), 0xC0409A1000007FFFull},
  };
  for (const Case& c : cases) {
    uint16_t sel = gdt.allocate();
    ASSERT_TRUE(gdt.set(sel, c.d));
    // Compares the bytes in mapped memory, so an encoding error can't be hidden by a matching
    // error in get.
    EXPECT_EQ(raw(sel), c.raw) << std::hex << c.raw;
    Descriptor back;
    ASSERT_TRUE(gdt.get(sel, &back));
    EXPECT_EQ(back.encode(), c.raw);
  }
}

TEST_F(GdtTest, DplRewrittenInPlaceIsWhatTheTableHolds) {
  uint16_t flat = data_selector(0, 0xFFFFFFFF, 3);
  // The DPL sits in bits 13 and 14 of the descriptor's upper half, hence offset 4 and mask 0x6000.
  // The selector comes from allocate with its low bits clear, so it serves as a table offset
  // unmasked.
  auto* high = reinterpret_cast<uint32_t*>(kSystemBase + flat + 4);
  *high &= ~0x6000u;  // as the driver drops the DPL to 0 while it runs
  Descriptor d;
  // get has to decode the table memory again; a copy remembered from set would still say DPL 3.
  ASSERT_TRUE(gdt.get(flat, &d));
  EXPECT_EQ(d.dpl, 0);
  // A size of 0xFFFFFFFF ends at offset 0xFFFFFFFE, which only page units can express, so the
  // limit rounds up to 0xFFFFFFFF.
  EXPECT_EQ(d.limit_bytes(), 0xFFFFFFFFu);
}

TEST_F(GdtTest, SgdtImageGivesLimitThenBase) {
  uint8_t image[6];
  gdt.sgdt(image);
  uint16_t limit;
  uint32_t base;
  // The image is packed, which puts the 32-bit base at the unaligned offset 2; memcpy reads it
  // without an alignment problem.
  std::memcpy(&limit, image, 2);
  std::memcpy(&base, image + 2, 4);
  EXPECT_EQ(limit, kEntries * 8 - 1);
  EXPECT_EQ(base, kSystemBase);
}

TEST(GdtSelectors, AllocationIsAllOrNoneAndEndsWhenFull) {
  PhysicalMemory phys(2u << 20);
  Vm vm(phys);
  ASSERT_TRUE(vm.map_fixed(kSystemBase, kPageSize));
  Gdt gdt(vm, kSystemBase, 4);  // the null selector and three others
  uint16_t sels[4] = {};
  // Four are asked for and three are free. The refused request must keep none of them, or the
  // request for three on the next line would fail.
  EXPECT_EQ(gdt.allocate(sels, 4), ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_EQ(gdt.allocate(sels, 3), 0);
  EXPECT_EQ(sels[0], 0x08);
  EXPECT_EQ(sels[2], 0x18);
  // 0, the null selector, is what the single form returns when the table is full.
  EXPECT_EQ(gdt.allocate(), 0);
  EXPECT_TRUE(gdt.free(0x10));
  // Refused in turn: a selector already freed, the null selector, and 0x20, which is index 4 in a
  // table of indexes 0 to 3.
  EXPECT_FALSE(gdt.free(0x10));
  EXPECT_FALSE(gdt.free(0x00));
  EXPECT_FALSE(gdt.free(0x20));
  // Reserve claims one particular selector, possible here because 0x10 was freed above; once it is
  // taken, a second claim fails.
  EXPECT_TRUE(gdt.reserve(0x10));
  EXPECT_FALSE(gdt.reserve(0x10));
}

TEST_F(GdtTest, FarPointersConvertWithinTheLimit) {
  uint16_t data = data_selector(0xC1234000, 0x100);
  uint16_t flat = data_selector(0, 0xFFFFFFFF, 3);
  uint16_t absent = gdt.allocate();
  Descriptor gone = Descriptor::make(0x5000, 0x100, Descriptor::kData, 0, false);
  gone.present = false;
  ASSERT_TRUE(gdt.set(absent, gone));
  // The data segment holds 0x100 bytes, so offset 0xFF converts to 0xC1234000 + 0xFF and 0x100 is
  // the first one refused. Offset 0xFFFF is the highest a 16:16 pointer can carry, even through a
  // flat selector.
  struct Case { uint32_t far16; bool ok; uint32_t linear; } cases[] = {
      {make_far16(data, 0), true, 0xC1234000},
      {make_far16(data | 3, 0xFF), true, 0xC12340FF},  // RPL does not matter
      {make_far16(data, 0x100), false, 0},
      {make_far16(flat, 0xFFFF), true, 0xFFFF},
      {make_far16(0, 0), false, 0},
      {make_far16(absent, 0), false, 0},
      {make_far16(gdt.allocate(), 0), false, 0},  // allocated, never set
      {make_far16(static_cast<uint16_t>(kEntries << 3), 0), false, 0},
      {make_far16(0x1007, 0), false, 0},  // tiled, nothing handed out there
  };
  for (const Case& c : cases) {
    uint32_t linear = 0;
    EXPECT_EQ(gdt.to_linear(c.far16, &linear), c.ok) << std::hex << c.far16;
    if (c.ok) {
      EXPECT_EQ(linear, c.linear) << std::hex << c.far16;
    }
  }
}

TEST_F(GdtTest, TiledSelectorsCoverProgramMemoryHandedOut) {
  // Two 64 KB tiles. Offset 0x12345 falls in the second, so the far pointer carries the second
  // tile's selector and offset 0x2345.
  uint32_t program = vm.low_allocate(0x20000);
  uint32_t far16 = 0;
  ASSERT_TRUE(gdt.to_tiled(program + 0x12345, &far16));
  EXPECT_EQ(far16_sel(far16), tiled_selector(program + 0x12345));
  EXPECT_EQ(far16_sel(far16) & 7, 7);
  EXPECT_EQ(far16_off(far16), 0x2345);
  uint32_t linear = 0;
  ASSERT_TRUE(gdt.to_linear(far16, &linear));
  EXPECT_EQ(linear, program + 0x12345);
  EXPECT_TRUE(gdt.verify_access(far16_sel(far16), 0xFFF0, 0x10, true));
  EXPECT_FALSE(gdt.verify_access(far16_sel(far16), 0xFFF0, 0x11, true));  // past the tile
  EXPECT_FALSE(gdt.to_tiled(program + 0x20000, &far16));
  ASSERT_TRUE(vm.low_free(program));
  // Tiles follow the Vm's record of handed-out memory: freeing the block ends the conversion
  // without any call on gdt.
  EXPECT_FALSE(gdt.to_linear(make_far16(tiled_selector(program), 0), &linear));
}

TEST_F(GdtTest, VerifyAccessFollowsDescriptorAndMemory) {
  uint32_t block = 0;
  ASSERT_EQ(vm.alloc(VMDHA_FIXED, kPageSize, kAnyPhys, &block), 0);
  uint16_t data = data_selector(block, kPageSize);
  uint16_t code = gdt.allocate();
  ASSERT_TRUE(gdt.set(code, Descriptor::make(block, kPageSize, Descriptor::kCode, 0, false)));
  uint16_t wide = data_selector(block, 0x10000);  // larger than the memory behind it
  // Both the descriptor and the memory must allow the access. On data, 0xFFF + 2 passes the 0x1000
  // limit; on wide, 0xFF0 + 0x20 = 0x1010 is within the limit but past the single page behind it.
  // Code can be read but not written.
  struct Case { uint16_t sel; uint32_t off, len; bool write, ok; } cases[] = {
      {data, 0, kPageSize, true, true},   {data, 0xFFF, 2, false, false},
      {code, 0, 16, false, true},         {code, 0, 16, true, false},
      {wide, 0xFF0, 0x10, true, true},    {wide, 0xFF0, 0x20, true, false},
      {0, 0, 1, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gdt.verify_access(c.sel, c.off, c.len, c.write), c.ok)
        << std::hex << c.sel << ":" << c.off << "+" << c.len;
}

TEST_F(GdtTest, PhysicalRangeToSelectorMapsThoseBytes) {
  uint32_t block = 0;
  // translate gives only the first byte's physical address; contiguous frames make phys_addr +
  // 0x1010 a valid sum. The range ends at 0x1010 + 0x1800 = 0x2810, inside the 0x3000 block.
  ASSERT_EQ(vm.alloc(VMDHA_FIXED | VMDHA_CONTIG, 0x3000, kAnyPhys, &block), 0);
  uint32_t phys_addr = 0;
  ASSERT_TRUE(vm.translate(block, &phys_addr));
  std::memcpy(reinterpret_cast<void*>(block + 0x1010), "segment", 7);
  uint16_t sel = gdt.allocate();
  struct Case { uint32_t type; uint8_t dpl; bool code, big; } cases[] = {
      {6, 0, false, false}, {0x85, 0, true, true}, {1, 3, false, false}, {3, 2, true, false}};
  for (const Case& c : cases) {
    // The same selector is set up again on each pass, so a later call must replace the earlier
    // mapping and descriptor.
    ASSERT_EQ(gdt.phys_to_sel(phys_addr + 0x1010, 0x1800, sel, c.type), 0) << c.type;
    Descriptor d;
    ASSERT_TRUE(gdt.get(sel, &d));
    EXPECT_EQ(d.dpl, c.dpl);
    EXPECT_EQ(d.code(), c.code);
    EXPECT_EQ(d.big, c.big);
    EXPECT_EQ(d.limit_bytes(), 0x17FFu);
    uint32_t linear = 0;
    ASSERT_TRUE(gdt.to_linear(make_far16(sel, 0), &linear));
    // The segment gets a mapping of its own, at another linear address than the block but over the
    // same bytes.
    EXPECT_NE(linear, block + 0x1010);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(linear), "segment", 7), 0);
    EXPECT_FALSE(gdt.to_linear(make_far16(sel, 0x1800), &linear));
  }
  uint16_t unallocated = static_cast<uint16_t>(sel + 8);
  struct Bad { uint32_t phys, length; uint16_t sel; uint32_t type; } bad[] = {
      {phys_addr, 0, sel, 6},        {phys_addr, 0x10000, sel, 6},
      {phys_addr, 16, unallocated, 6}, {phys_addr, 16, sel, 2},
      {phys_addr, 16, sel, 7},       {64u << 20, 16, sel, 6},
  };
  for (const Bad& b : bad)
    EXPECT_EQ(gdt.phys_to_sel(b.phys, b.length, b.sel, b.type), ERROR_INVALID_PARAMETER)
        << std::hex << b.phys << " " << b.length << " " << b.sel << " " << b.type;
}

// Pointers of a ring-3 caller (process 7): only its own memory, through selectors of its
// privilege.
TEST_F(GdtTest, VerifyAccessForARing3CallerReachesOnlyItsOwnMemory) {
  uint32_t own = vm.low_allocate(0x10000, 7), other = vm.low_allocate(0x10000, 8);
  uint32_t kernel = 0;
  ASSERT_EQ(vm.alloc(VMDHA_FIXED, kPageSize, kAnyPhys, &kernel), 0);
  uint16_t ring0 = data_selector(kernel, kPageSize);
  // Ring-0 descriptor over memory that process 7 owns: ownership is satisfied, so only the
  // privilege check can refuse it.
  uint16_t ring0_over_own = data_selector(own, 0x10000);
  uint16_t flat3 = gdt.allocate();
  ASSERT_TRUE(gdt.set(flat3, Descriptor::make(0, uint64_t(1) << 32, Descriptor::kData, 3, true)));
  uint16_t own_tile = tiled_selector(own), other_tile = tiled_selector(other);
  // The flat selector has base 0, so its offsets are linear addresses and the outcome rests on who
  // owns the memory.
  struct Case { const char* what; uint16_t sel; uint32_t off; bool ring3_ok, ring0_ok; } cases[] = {
      {"own tile", own_tile, 0x100, true, true},
      {"another program's tile", other_tile, 0x100, false, true},
      {"ring-0 selector of the kernel", ring0, 0x100, false, true},
      {"ring-0 selector over own memory", ring0_over_own, 0x100, false, true},
      {"flat selector to own memory", flat3, own + 0x100, true, true},
      {"flat selector to the kernel", flat3, kernel + 0x100, false, true},
      {"flat selector to another program", flat3, other + 0x100, false, true},
  };
  for (const Case& c : cases) {
    // The last argument names the calling process; without it the check is made as for ring 0.
    EXPECT_EQ(gdt.verify_access(c.sel, c.off, 16, true, 7), c.ring3_ok) << c.what;
    EXPECT_EQ(gdt.verify_access(c.sel, c.off, 16, true), c.ring0_ok) << c.what << " at ring 0";
  }
}

}  // namespace
}  // namespace sim
