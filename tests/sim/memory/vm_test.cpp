/*
 * Exercises the simulator's linear memory manager: kernel blocks, program memory in the low arena,
 * locks, aliases, page lists and the reuse of freed blocks. Tests usually allocate a range, use it
 * through an ordinary host pointer, and then check what the Vm reports and which frames
 * PhysicalMemory counts as free. Frames can be held by a block, a lock and an alias at once, so
 * many tests turn on the order in which these are released. The fixture's 64 MB machine has zones
 * below and above 16 MB; one test builds a 2 MB machine to force fragmentation.
 */
#include "sim/memory/vm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "os2/devhlp.h"

namespace sim {
namespace {

using namespace tavro;

constexpr uint32_t kMemory = 64u << 20;

class VmTest : public ::testing::Test {
 protected:
  // Failure is recorded but does not stop the test, and the caller then gets 0 as the address.
  // kAnyPhys leaves the choice of frames to the Vm.
  uint32_t alloc(uint32_t flags, uint32_t size) {
    uint32_t linear = 0;
    EXPECT_EQ(vm.alloc(flags, size, kAnyPhys, &linear), 0);
    return linear;
  }
  uint32_t phys_of(uint32_t linear) {
    uint32_t p = 0;
    EXPECT_TRUE(vm.translate(linear, &p));
    return p;
  }

  // phys must come first: vm is built on it, and is destroyed before it.
  PhysicalMemory phys{kMemory};
  Vm vm{phys};
};

TEST_F(VmTest, AllocPlacesBlocksAsTheFlagsAsk) {
  struct Case {
    uint32_t flags, size;
    uint32_t phys_lo, phys_hi;  // where every byte must lie
    bool one_run;
  } cases[] = {
      {VMDHA_FIXED, 3 * kPageSize, 0, k16MB, false},
      {VMDHA_16M | VMDHA_FIXED | VMDHA_CONTIG, 5 * kPageSize, 0, k16MB, true},
      {VMDHA_16M, 1, 0, k16MB, false},
      {VMDHA_USEHIGHMEM | VMDHA_FIXED, 2 * kPageSize, k16MB, kMemory, false},
      {VMDHA_USEHIGHMEM | VMDHA_FIXED | VMDHA_2000, kPageSize, k16MB, kMemory, false},
      {VMDHA_CONTIG | VMDHA_FIXED, 64 * kPageSize, 0, kMemory, true},
      {VMDHA_SWAP | VMDHA_RESERVE | VMDHA_ALIGN64K | 0x4000, kPageSize, 0, kMemory, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << std::hex << c.flags);
    uint32_t linear = alloc(c.flags, c.size);
    EXPECT_EQ(linear % kPageSize, 0u);
    EXPECT_GE(linear, kLinearBase);
    EXPECT_LT(linear, kLinearLimit);
    std::vector<PhysRun> runs;
    // Room for 64 entries is enough even if each page of the largest case, 64 pages, were a run of
    // its own.
    ASSERT_EQ(vm.lin_to_page_list(linear, c.size, 64, &runs), 0);
    // Only blocks asked for as contiguous are checked; others may come out as one run by chance.
    if (c.one_run) {
      EXPECT_EQ(runs.size(), 1u);
    }
    for (const PhysRun& r : runs) {
      EXPECT_GE(r.phys, c.phys_lo);
      EXPECT_LE(uint64_t(r.phys) + r.size, c.phys_hi);
    }
    // Touching the last byte shows that the mapping reaches the end of the block and that new
    // memory starts as zero.
    auto* p = reinterpret_cast<uint8_t*>(linear);
    EXPECT_EQ(p[c.size - 1], 0);
    p[c.size - 1] = 0x5A;
  }
}

TEST_F(VmTest, AllocRefusesWhatItCannotServe) {
  uint32_t linear = 0;
  EXPECT_EQ(vm.alloc(VMDHA_FIXED, 0, kAnyPhys, &linear), ERROR_INVALID_PARAMETER);
  // The request equals all of physical memory, part of which is never handed out, so it can't be
  // met. This is a shortage, reported differently from a bad argument.
  EXPECT_EQ(vm.alloc(VMDHA_FIXED, kMemory, kAnyPhys, &linear), ERROR_NOT_ENOUGH_MEMORY);
  // kMemory is the first address past the end of memory. A VMDHA_PHYS request needs a real
  // physical address, so kAnyPhys is refused as well.
  EXPECT_EQ(vm.alloc(VMDHA_PHYS, kPageSize, kMemory, &linear), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(vm.alloc(VMDHA_PHYS, kPageSize, kAnyPhys, &linear), ERROR_INVALID_PARAMETER);
}

TEST_F(VmTest, ProcessFlagAllocatesInTheLowArena) {
  uint32_t linear = alloc(VMDHA_PROCESS | VMDHA_FIXED, 0x3000);
  EXPECT_GE(linear, kLowBase);
  EXPECT_LT(linear, kLowLimit);
  EXPECT_TRUE(vm.low_handed_out(linear, 0x3000));
  // Memory that alloc placed in the low arena goes back through free, unlike memory from
  // low_allocate, which free refuses.
  EXPECT_EQ(vm.free(linear), 0);
  EXPECT_FALSE(vm.low_handed_out(linear, 1));
}

TEST_F(VmTest, MisalignSwitchSkewsEveryOtherBlock) {
  for (bool on : {false, true}) {
    vm.set_misalign_every_other(on);
    for (int i = 0; i < 4; i++) {
      uint32_t linear = alloc(VMDHA_FIXED, 2 * kPageSize);
      // Blocks are two pages long, so a normal one starts on a multiple of 0x2000. With the switch
      // on, the second and fourth start 0x1000 past such a multiple.
      EXPECT_EQ(linear % (2 * kPageSize), (on && i % 2) ? kPageSize : 0u) << on << " " << i;
    }
  }
}

TEST_F(VmTest, PhysicalPageMappedTwiceShowsTheSameBytes) {
  uint32_t block = alloc(VMDHA_FIXED, 2 * kPageSize);
  // The second page is used so that the mapped address is not the start of the block.
  uint32_t phys_addr = phys_of(block + kPageSize);
  for (uint32_t flags : {uint32_t(VMDHA_PHYS), 0x30u, 0x31u}) {
    uint32_t alias = 0;
    // The physical address is 0x20 into a page, and the returned address must keep that offset.
    ASSERT_EQ(vm.alloc(flags, 16, phys_addr + 0x20, &alias), 0);
    EXPECT_GE(alias, kLinearBase) << flags;
    EXPECT_EQ(alias % kPageSize, 0x20u);
    std::memcpy(reinterpret_cast<void*>(block + kPageSize + 0x20), "same", 4);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(alias), "same", 4), 0);
    std::memcpy(reinterpret_cast<void*>(alias), "back", 4);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(block + kPageSize + 0x20), "back", 4), 0);
    // free takes the address exactly as alloc returned it, in-page offset included.
    EXPECT_EQ(vm.free(alias), 0);
  }
  // Freeing the mapping leaves the block's pages alone.
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(block + kPageSize + 0x20), "back", 4), 0);
}

TEST_F(VmTest, FreeRefusesAddressesItDidNotHandOut) {
  uint32_t block = alloc(VMDHA_FIXED, 2 * kPageSize);
  uint32_t program = vm.low_allocate(kPageSize);
  ASSERT_TRUE(vm.map_fixed(kImageBase, kPageSize));
  uint32_t stack_word = 0;
  // Only the start of a live block counts. Addresses inside a block, memory from low_allocate,
  // fixed mappings and host memory are all refused, though several of them are readable.
  for (uint32_t foreign : {0u, kLinearBase + 0x100000, block + kPageSize, block + 4, program,
                           kImageBase, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&stack_word))})
    EXPECT_EQ(vm.free(foreign), ERROR_INVALID_ADDRESS) << std::hex << foreign;
  EXPECT_EQ(vm.free(block), 0);
  EXPECT_FALSE(vm.verify_access(block, 1, false));
  // A second free fails because the first one removed the block.
  EXPECT_EQ(vm.free(block), ERROR_INVALID_ADDRESS);
}

TEST_F(VmTest, LockOfRangeNotHandedOutFailsCleanly) {
  uint32_t block = alloc(VMDHA_FIXED, 2 * kPageSize);
  uint32_t stack_word = 0;
  // In the wrapping case 0xFFFFF000 + 0x2000 becomes 0x1000 in 32 bits, so comparing only the end
  // with a limit would let it through.
  struct Case { uint32_t linear, size; } cases[] = {
      {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&stack_word)), 4},  // host memory
      {kLinearLimit - kPageSize, 16},           // reserved, never mapped
      {block + 2 * kPageSize - 8, 16},          // runs past the end of the block
      {0xFFFFF000, 0x2000},                     // wraps around
      {kLowBase, 4},                            // low arena, not handed out
  };
  for (const Case& c : cases) {
    LockHandle h{};
    std::vector<PhysRun> pages;
    EXPECT_EQ(vm.lock(VMDHL_WRITE | VMDHL_LONG, c.linear, c.size, &h, &pages),
              ERROR_INVALID_ADDRESS) << std::hex << c.linear;
    // A refused lock leaves no partial page list and no usable handle; the zeroed handle is not
    // valid either.
    EXPECT_TRUE(pages.empty());
    EXPECT_EQ(vm.unlock(h), ERROR_INVALID_HANDLE);
  }
}

TEST_F(VmTest, LockOfHandedOutRangeFillsThePageList) {
  uint32_t block = alloc(VMDHA_FIXED | VMDHA_CONTIG, 3 * kPageSize);
  uint32_t program = vm.low_allocate(0x10000);
  // Starting 0x10 into a page, 0x2000 bytes end at 0x2010 and so touch three pages, which is why
  // the block has three.
  for (uint32_t linear : {block + 0x10, program + 0x10}) {
    LockHandle h{};
    std::vector<PhysRun> pages;
    ASSERT_EQ(vm.lock(VMDHL_LONG, linear, 0x2000, &h, &pages), 0);
    std::vector<PhysRun> expect;
    ASSERT_EQ(vm.lin_to_page_list(linear, 0x2000, 8, &expect), 0);
    EXPECT_EQ(pages, expect);
    // The first run starts at the exact byte that was locked, not at the start of its page.
    EXPECT_EQ(pages[0].phys, phys_of(linear));
    EXPECT_EQ(vm.unlock(h), 0);
    // A handle works once; releasing it again must not disturb other locks.
    EXPECT_EQ(vm.unlock(h), ERROR_INVALID_HANDLE);
  }
  LockHandle garbage;
  std::memset(garbage.bytes, 0xA5, sizeof garbage.bytes);
  EXPECT_EQ(vm.unlock(garbage), ERROR_INVALID_HANDLE);
}

TEST_F(VmTest, BlockFreedWhileLockedKeepsItsFramesUntilUnlock) {
  uint32_t block = alloc(VMDHA_FIXED, 4 * kPageSize);
  // Taken after the allocation, so any rise in free bytes comes from this block's frames.
  uint32_t before = phys.free_bytes();
  LockHandle h{};
  // The page list is optional: with nullptr the lock is taken without one.
  ASSERT_EQ(vm.lock(VMDHL_WRITE | VMDHL_LONG, block, 4 * kPageSize, &h, nullptr), 0);
  ASSERT_EQ(vm.free(block), 0);
  // The block is gone but the lock still holds its frames. They count as free only after unlock,
  // so no new owner can get them during a transfer.
  EXPECT_EQ(phys.free_bytes(), before);
  ASSERT_EQ(vm.unlock(h), 0);
  EXPECT_EQ(phys.free_bytes(), before + 4 * kPageSize);
}

TEST_F(VmTest, ALockAfterOthersWereReleasedHoldsOnlyItsOwnFrames) {
  uint32_t first = alloc(VMDHA_FIXED, 2 * kPageSize);
  uint32_t second = alloc(VMDHA_FIXED, kPageSize);
  LockHandle h{};
  // Repeated lock and unlock of the same range would show a leftover hold: the free below would
  // then not return both pages.
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(vm.lock(VMDHL_LONG, first, 2 * kPageSize, &h, nullptr), 0);
    ASSERT_EQ(vm.unlock(h), 0);
  }
  uint32_t before = phys.free_bytes();
  ASSERT_EQ(vm.free(first), 0);
  EXPECT_EQ(phys.free_bytes(), before + 2 * kPageSize);  // no released lock still holds them
  ASSERT_EQ(vm.lock(VMDHL_LONG, second, kPageSize, &h, nullptr), 0);
  ASSERT_EQ(vm.free(second), 0);
  // The new lock covers only the page of second, so the two pages of first stay free and the third
  // joins them at unlock.
  EXPECT_EQ(phys.free_bytes(), before + 2 * kPageSize);
  ASSERT_EQ(vm.unlock(h), 0);
  EXPECT_EQ(phys.free_bytes(), before + 3 * kPageSize);
  EXPECT_NE(vm.unlock(h), 0);
}

TEST_F(VmTest, VerifyAccessFailsForRangesStraddlingABlock) {
  const uint32_t size = 2 * kPageSize;
  uint32_t block = alloc(VMDHA_FIXED, size);
  // With size 0x2000, the last byte is at 0x1FFF: one byte from there is fine, two are not. Offset
  // -1 is added in 32-bit unsigned arithmetic and gives the byte before the block.
  struct Case { int32_t offset; uint32_t length; bool ok; } cases[] = {
      {0, size, true},      {size - 1, 1, true}, {size - 1, 2, false},
      {-1, 2, false},       {size, 1, false},    {0, size + 1, false},
  };
  for (const Case& c : cases)
    for (bool write : {false, true})
      EXPECT_EQ(vm.verify_access(block + c.offset, c.length, write), c.ok)
          << c.offset << "+" << c.length;
}

TEST_F(VmTest, ProgramPagesGoWhereAskedWithHolesAndAccess) {
  const uint32_t last = kUserLimit - kPageSize;
  ASSERT_TRUE(vm.map_program(last, kPageSize));
  // Read-only, and placed two pages below last, which leaves exactly one unmapped page between
  // them.
  ASSERT_TRUE(vm.map_program(last - 2 * kPageSize, kPageSize, false));
  ASSERT_TRUE(vm.map_program(kLowBase + 0x30000, 2 * kPageSize));
  // Not over other pages, not outside the user half's program ranges, not unaligned.
  EXPECT_FALSE(vm.map_program(last, kPageSize));
  EXPECT_FALSE(vm.map_program(kUserLimit, kPageSize));
  EXPECT_FALSE(vm.map_program(kUserTopBase - kPageSize, kPageSize));
  EXPECT_FALSE(vm.map_program(kLowBase + 0x30010, kPageSize));

  struct Case {
    uint32_t linear, size;
    bool read, write;
  } const cases[] = {
      {last, kPageSize, true, true},
      {last - kPageSize, 1, false, false},                // the hole
      {last - kPageSize - 8, 16, false, false},           // read-only page into the hole
      {last - 2 * kPageSize, kPageSize, true, false},     // read-only
      {kLowBase + 0x30000, 2 * kPageSize, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.linear << "+" << c.size);
    EXPECT_EQ(vm.verify_access(c.linear, c.size, false), c.read);
    EXPECT_EQ(vm.verify_access(c.linear, c.size, true), c.write);
    LockHandle h{};
    EXPECT_EQ(vm.lock(VMDHL_LONG, c.linear, c.size, &h, nullptr) == 0, c.read);
    if (c.read) {
      EXPECT_EQ(vm.unlock(h), 0);
    }
    // A lock for writing needs write access, while the one above needs only reading, so the
    // read-only page passes one and fails the other.
    EXPECT_EQ(vm.lock(VMDHL_WRITE | VMDHL_LONG, c.linear, c.size, &h, nullptr) == 0, c.write);
    if (c.write) {
      EXPECT_EQ(vm.unlock(h), 0);
    }
  }
  reinterpret_cast<volatile uint8_t*>(last)[kPageSize - 1] = 1;
  EXPECT_TRUE(vm.low_free(last));
  EXPECT_FALSE(vm.verify_access(last, 1, false));
  EXPECT_TRUE(vm.map_program(last, kPageSize));  // its place is free again
  // Mapping the page again must give zeroed memory, not the 1 written before it was freed.
  EXPECT_EQ(reinterpret_cast<volatile uint8_t*>(last)[kPageSize - 1], 0);
}

TEST_F(VmTest, LockCountsTakenAndReleased) {
  uint32_t block = alloc(VMDHA_FIXED, kPageSize);
  LockHandle h1{}, h2{};
  ASSERT_EQ(vm.lock(VMDHL_LONG, block, 16, &h1, nullptr), 0);
  ASSERT_EQ(vm.lock(VMDHL_LONG, block, 16, &h2, nullptr), 0);
  // Passing h2 here is harmless to the counts: the refused lock adds nothing, and h2 is not
  // released later, which leaves two taken and one released.
  EXPECT_NE(vm.lock(VMDHL_LONG, kLowBase, 16, &h2, nullptr), 0);  // refused: not counted
  EXPECT_EQ(vm.unlock(h1), 0);
  EXPECT_NE(vm.unlock(h1), 0);
  EXPECT_EQ(vm.locks_taken(), 2u);
  EXPECT_EQ(vm.locks_released(), 1u);
}

TEST(VmPageList, GivesPhysicalRunsAndNeverMoreThanRoom) {
  // A 2 MB machine fragmented so that a 700 KB block needs two runs.
  PhysicalMemory phys(2u << 20);
  Vm vm(phys);
  uint32_t first = 0, second = 0, block = 0;
  ASSERT_EQ(vm.alloc(VMDHA_FIXED | VMDHA_CONTIG, 600 << 10, kAnyPhys, &first), 0);
  ASSERT_EQ(vm.alloc(VMDHA_FIXED | VMDHA_CONTIG, 900 << 10, kAnyPhys, &second), 0);
  ASSERT_EQ(vm.free(first), 0);
  // 636 KB is free below the hole and 124 KB above the second block. If the 600 KB freed just
  // before were held back, only 36 + 124 = 160 KB would be left and this would fail.
  ASSERT_EQ(vm.alloc(VMDHA_FIXED, 700 << 10, kAnyPhys, &block), 0);

  std::vector<PhysRun> runs;
  // Two runs do not fit in one entry. The call fails and leaves the list empty rather than cutting
  // it short, which a caller could mistake for the whole range.
  EXPECT_EQ(vm.lin_to_page_list(block + 0x10, (700 << 10) - 0x10, 1, &runs), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(runs.empty());
  ASSERT_EQ(vm.lin_to_page_list(block + 0x10, (700 << 10) - 0x10, 2, &runs), 0);
  ASSERT_EQ(runs.size(), 2u);
  // The block begins at the first page after page zero, so 0x10 into it is physical 0x1010, and
  // the run ends where the hole begins.
  EXPECT_EQ(runs[0], (PhysRun{kPageSize + 0x10, kHoleBase - kPageSize - 0x10}));
  EXPECT_EQ(runs[0].size + runs[1].size, (700u << 10) - 0x10);
  // A range inside one run is one entry.
  ASSERT_EQ(vm.lin_to_page_list(block + kPageSize, kPageSize, 1, &runs), 0);
  // The second page of the block lies in physical page 2, inside the first run, so one entry is
  // enough.
  EXPECT_EQ(runs, (std::vector<PhysRun>{{2 * kPageSize, kPageSize}}));
  EXPECT_EQ(vm.lin_to_page_list(block + (700 << 10), 1, 4, &runs), ERROR_INVALID_ADDRESS);
}

TEST_F(VmTest, ProcessToGlobalAliasShowsTheSameBytes) {
  uint32_t program = vm.low_allocate(0x10000);
  std::memcpy(reinterpret_cast<void*>(program + 0x1234), "ring3", 5);
  uint32_t global = 0;
  ASSERT_EQ(vm.process_to_global(1, program + 0x1200, 0x100, &global), 0);
  EXPECT_GE(global, kLinearBase);
  // 0x1200 is 0x200 into its page, and the alias keeps that. Hence global + 0x34 and program +
  // 0x1234 are the same byte.
  EXPECT_EQ(global % kPageSize, 0x200u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(global + 0x34), "ring3", 5), 0);
  std::memcpy(reinterpret_cast<void*>(global + 0x34), "ring0", 5);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(program + 0x1234), "ring0", 5), 0);
  EXPECT_EQ(phys_of(global + 0x34), phys_of(program + 0x1234));
  EXPECT_EQ(vm.free(global), 0);
  // Freeing the alias removes only the second view; the program still owns its pages.
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(program + 0x1234), "ring0", 5), 0);

  // 0xF000 + 0x2000 = 0x11000 runs past the 0x10000 block, so no part of it is aliased.
  EXPECT_EQ(vm.process_to_global(0, program + 0xF000, 0x2000, &global), ERROR_INVALID_ADDRESS);
  uint32_t kernel = alloc(VMDHA_FIXED, kPageSize);
  // Only program memory can be the source in this direction; a kernel address is refused.
  EXPECT_EQ(vm.process_to_global(0, kernel, 16, &global), ERROR_INVALID_ADDRESS);
}

TEST_F(VmTest, GlobalToProcessGivesProgramMemoryOverTheSamePages) {
  uint32_t kernel = alloc(VMDHA_FIXED, 2 * kPageSize);
  uint32_t process = 0;
  ASSERT_EQ(vm.global_to_process(0, kernel + 0x10, 0x1000, &process), 0);
  EXPECT_GE(process, kLowBase);
  EXPECT_LT(process, kLowLimit);
  EXPECT_TRUE(vm.low_handed_out(process, 0x1000));
  std::memcpy(reinterpret_cast<void*>(kernel + 0x10), "kernel", 6);
  // The returned address points at the exact byte asked for, 0x10 into the kernel block, not at
  // the start of its page.
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(process), "kernel", 6), 0);
  uint32_t program = vm.low_allocate(kPageSize);
  // The reverse rule: here the source must be kernel memory, so a program address is refused.
  EXPECT_EQ(vm.global_to_process(0, program, 16, &process), ERROR_INVALID_ADDRESS);
}

TEST_F(VmTest, AllocPhysServesOs2MemoryTypes) {
  uint32_t below = 0, above = 0;
  // Type 1 must lie wholly below 1 MB and clear of page zero; type 0 must lie at or above 1 MB.
  ASSERT_EQ(vm.alloc_phys(0x3000, 1, &below), 0);
  EXPECT_LE(below + 0x3000, 0x100000u);
  EXPECT_GE(below, kPageSize);
  ASSERT_EQ(vm.alloc_phys(0x3000, 0, &above), 0);
  EXPECT_GE(above, 0x100000u);
  uint32_t none = 0;
  EXPECT_EQ(vm.alloc_phys(0x1000, 2, &none), ERROR_INVALID_PARAMETER);
  // 2 MB can never fit below 1 MB, but the type is valid, so the answer is lack of memory and not
  // a bad parameter.
  EXPECT_EQ(vm.alloc_phys(0x200000, 1, &none), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(vm.free_phys(below), 0);
  EXPECT_EQ(vm.free_phys(below), ERROR_INVALID_PARAMETER);
  // Only the address that alloc_phys returned can be freed, not a page inside the block.
  EXPECT_EQ(vm.free_phys(above + kPageSize), ERROR_INVALID_PARAMETER);
}

TEST_F(VmTest, CopiesRefuseRangesNotHandedOut) {
  uint32_t block = alloc(VMDHA_FIXED, kPageSize);
  char buf[8] = "abcdefg";
  EXPECT_TRUE(vm.write(block + kPageSize - 8, buf, 8));
  // Starting one byte later, the last of the 8 bytes would fall past the page, and the whole copy
  // is refused.
  EXPECT_FALSE(vm.write(block + kPageSize - 7, buf, 8));
  EXPECT_FALSE(vm.read(kLinearLimit - kPageSize, buf, 1));
  char back[8] = {};
  // buf holds seven letters and a terminating zero, so the 8 bytes read back form a complete
  // string.
  EXPECT_TRUE(vm.read(block + kPageSize - 8, back, 8));
  EXPECT_STREQ(back, "abcdefg");
}

TEST_F(VmTest, UserMemoryIsReachableOnlyInItsOwnersContext) {
  uint32_t mine = vm.low_allocate(0x10000, 7);
  uint32_t theirs = vm.low_allocate(0x10000, 8);
  uint32_t kernel = alloc(VMDHA_FIXED, kPageSize);
  // Process 0 reaches the memory of both programs, but ranges that were never handed out are
  // refused to it too.
  struct Case {
    uint32_t linear, size;
    uint16_t pid;
    bool ok;
  } cases[] = {
      {mine, 0x10000, 7, true},     {theirs, 16, 7, false},  {theirs, 16, 8, true},
      {mine + 0xFFF0, 0x20, 7, false},  // runs into the other's block
      {kernel, 16, 7, true},        // the system arena is there in every context
      {mine, 16, 0, true},          {theirs, 16, 0, true},   {kLowLimit - 16, 16, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vm.accessible(c.linear, c.size, false, c.pid), c.ok)
        << std::hex << c.linear << "+" << c.size << " for " << c.pid;
  ASSERT_TRUE(vm.map_program(kUserLimit - kPageSize, kPageSize, true, 8));
  EXPECT_FALSE(vm.accessible(kUserLimit - 16, 16, false, 7)) << "the top of the user half too";
  EXPECT_TRUE(vm.accessible(kUserLimit - 16, 16, false, 8));
  uint32_t alias = 0;
  // The last argument makes process 8 the owner of the alias: the pages are the kernel's, but the
  // low address is private to that process.
  ASSERT_EQ(vm.global_to_process(0, kernel, 16, &alias, 8), 0);
  EXPECT_FALSE(vm.accessible(alias, 16, false, 7));
  EXPECT_TRUE(vm.accessible(alias, 16, true, 8));
}

TEST_F(VmTest, ReadOnlyProgramMemoryRefusesEveryWayOfWriting) {
  uint32_t block = vm.low_allocate(0x10000, 7);
  std::memcpy(reinterpret_cast<void*>(block), "kept", 4);
  ASSERT_TRUE(vm.set_writable(block, false));
  EXPECT_TRUE(vm.accessible(block, 16, false, 7));
  EXPECT_FALSE(vm.accessible(block, 16, true, 7));
  EXPECT_FALSE(vm.verify_access(block, 16, true));
  EXPECT_FALSE(vm.write(block, "lost", 4));
  LockHandle h;
  // The memory exists but may not be written, so the error is invalid access, not the invalid
  // address given for ranges not handed out.
  EXPECT_EQ(vm.lock(VMDHL_WRITE | VMDHL_LONG, block, 16, &h, nullptr), ERROR_INVALID_ACCESS);
  EXPECT_EQ(vm.lock(VMDHL_LONG, block, 16, &h, nullptr), 0);
  EXPECT_EQ(vm.unlock(h), 0);
  uint32_t global = 0;
  // An alias takes over the protection of its source; otherwise the kernel view would allow writes
  // the program's own does not.
  ASSERT_EQ(vm.process_to_global(1, block, 16, &global), 0);
  EXPECT_FALSE(vm.verify_access(global, 16, true));  // an alias is no way around it
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(block), "kept", 4), 0);
  ASSERT_TRUE(vm.set_writable(block, true));
  EXPECT_TRUE(vm.write(block, "free", 4));
  uint32_t kernel = alloc(VMDHA_FIXED, kPageSize);
  EXPECT_FALSE(vm.set_writable(kernel, false));  // only program memory
}

TEST_F(VmTest, CountsShowWhatIsHandedOut) {
  Vm::Counts start = vm.counts();
  // The local phys is a physical address and hides the fixture's PhysicalMemory of the same name
  // in this test.
  uint32_t block = alloc(VMDHA_FIXED, kPageSize), phys = 0;
  LockHandle h;
  ASSERT_EQ(vm.lock(VMDHL_LONG, block, 16, &h, nullptr), 0);
  ASSERT_EQ(vm.alloc_phys(kPageSize, 0, &phys), 0);
  // Compared with the starting counts, so whatever the fixture itself holds does not matter.
  EXPECT_EQ(vm.counts(), (Vm::Counts{start.blocks + 1, start.locks + 1, start.phys_blocks + 1}));
  vm.unlock(h);
  vm.free(block);
  vm.free_phys(phys);
  EXPECT_EQ(vm.counts(), start);
}

// Freed kernel blocks are kept for reuse; none of that may show.
class VmReuseTest : public VmTest {
 protected:
  void fill(uint32_t linear, uint32_t size, uint8_t value) {
    std::memset(reinterpret_cast<void*>(linear), value, size);
  }
  bool all_zero(uint32_t linear, uint32_t size) {
    auto* p = reinterpret_cast<const uint8_t*>(linear);
    for (uint32_t i = 0; i < size; ++i)
      if (p[i]) return false;
    return true;
  }
};

TEST_F(VmReuseTest, FreedBlockIsUnreachable) {
  uint32_t block = alloc(VMDHA_FIXED, 2 * kPageSize);
  fill(block, 2 * kPageSize, 0x5A);
  ASSERT_TRUE(vm.verify_access(block, 1, false));  // the last block found, when it goes
  ASSERT_EQ(vm.free(block), 0);
  // Proves that the block was kept, so the checks below really meet a kept block and not one whose
  // frames were given up.
  ASSERT_GT(vm.reusable_bytes(), 0u);
  EXPECT_FALSE(vm.verify_access(block, 1, false));
  uint8_t byte;
  EXPECT_FALSE(vm.read(block, &byte, 1));
  // EXPECT_DEATH runs the write in a child process, which must fault: the pages have to be
  // inaccessible to plain pointers too, not only refused by the Vm's checks.
  EXPECT_DEATH(*reinterpret_cast<volatile uint8_t*>(block + kPageSize) = 1, "");
}

TEST_F(VmReuseTest, BlockTakenBackReadsZeroAndListsItsOwnPages) {
  for (uint32_t flags : {uint32_t(VMDHA_FIXED), uint32_t(VMDHA_16M | VMDHA_FIXED | VMDHA_CONTIG),
                         uint32_t(VMDHA_USEHIGHMEM | VMDHA_FIXED)}) {
    SCOPED_TRACE(testing::Message() << "flags " << std::hex << flags);
    uint32_t block = alloc(flags, 3 * kPageSize);
    std::vector<PhysRun> before;
    ASSERT_EQ(vm.lin_to_page_list(block, 3 * kPageSize, 8, &before), 0);
    fill(block, 3 * kPageSize, 0xA5);
    ASSERT_EQ(vm.free(block), 0);
    // Same size and flags as the block just freed, so the kept one is used again at its old
    // address.
    ASSERT_EQ(alloc(flags, 3 * kPageSize), block);  // the same block, taken back
    EXPECT_TRUE(all_zero(block, 3 * kPageSize));
    std::vector<PhysRun> after;
    ASSERT_EQ(vm.lin_to_page_list(block, 3 * kPageSize, 8, &after), 0);
    // The frames must also be the same and in the same order, or a page list taken now would not
    // describe the memory.
    EXPECT_EQ(after, before);
    // The page list is the truth: what is written here is in those frames.
    fill(block + kPageSize, 1, 0x77);
    uint32_t phys_addr = phys_of(block + kPageSize);
    uint8_t seen = 0;
    ASSERT_TRUE(phys.read(phys_addr, &seen, 1));
    EXPECT_EQ(seen, 0x77);
    // Taking the block back empties the reserve. The block stays allocated, so the next set of
    // flags starts with nothing kept.
    EXPECT_EQ(vm.reusable_bytes(), 0u);
  }
}

TEST_F(VmReuseTest, OtherSizesAndFlagsGetFreshBlocks) {
  uint32_t block = alloc(VMDHA_FIXED, 2 * kPageSize);
  ASSERT_EQ(vm.free(block), 0);
  EXPECT_NE(alloc(VMDHA_FIXED, 4 * kPageSize), block);
  EXPECT_NE(alloc(VMDHA_FIXED | VMDHA_USEHIGHMEM, 2 * kPageSize), block);
  // Neither mismatched request used up the kept block, so the first exact match still gets it.
  EXPECT_EQ(alloc(VMDHA_FIXED, 2 * kPageSize), block);
}

// One block is scattered within one zone at most: memory is "all of it" zone by zone.
constexpr uint32_t kHighZone = kMemory - k16MB;
// These flags place blocks in the zone above 16 MB, which is 64 - 16 = 48 MB here.
constexpr uint32_t kHigh = VMDHA_FIXED | VMDHA_USEHIGHMEM;

TEST_F(VmReuseTest, KeptBlocksCountAsFreeAndGoBackBeforeMemoryRunsOut) {
  uint32_t free_at_start = phys.free_bytes();
  std::vector<uint32_t> blocks;
  for (int i = 0; i < 256; ++i) blocks.push_back(alloc(kHigh, 4 * kPageSize));
  for (uint32_t b : blocks) ASSERT_EQ(vm.free(b), 0);
  // 256 blocks of 16 KB are 4 MB, all kept for reuse and yet counted in free_bytes as well.
  ASSERT_EQ(vm.reusable_bytes(), 256u * 4 * kPageSize);
  EXPECT_EQ(phys.free_bytes(), free_at_start);

  // The whole zone above 16 MB: only with the kept frames back.
  uint32_t high = alloc(kHigh, kHighZone);
  ASSERT_NE(high, 0u);
  EXPECT_EQ(vm.reusable_bytes(), 0u);
  // Takes exactly what remains below 16 MB, so both zones are full and even one page more must
  // fail.
  uint32_t low = alloc(VMDHA_FIXED | VMDHA_16M, free_at_start - kHighZone);
  ASSERT_NE(low, 0u);
  EXPECT_EQ(phys.free_bytes(), 0u);
  uint32_t more = 0, frame = 0;
  EXPECT_EQ(vm.alloc(VMDHA_FIXED, kPageSize, kAnyPhys, &more), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(vm.alloc_phys(kPageSize, 0, &frame), ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_EQ(vm.free(high), 0);
  ASSERT_EQ(vm.free(low), 0);
  EXPECT_EQ(phys.free_bytes(), free_at_start);
}

TEST_F(VmReuseTest, KeptFramesServeTheOtherAllocators) {
  // The zone above 16 MB holds only kept blocks; the one below is taken.
  uint32_t low = alloc(VMDHA_FIXED | VMDHA_16M, phys.free_bytes() - kHighZone);
  // Leaves 64 pages in the high zone, which the 16 blocks of 4 pages below then fill exactly.
  uint32_t high = alloc(kHigh, kHighZone - 64 * kPageSize);
  std::vector<uint32_t> blocks;
  for (int i = 0; i < 16; ++i) blocks.push_back(alloc(kHigh, 4 * kPageSize));
  for (uint32_t b : blocks) ASSERT_EQ(vm.free(b), 0);
  ASSERT_EQ(vm.reusable_bytes(), 64u * kPageSize);
  uint32_t frame = 0;
  // Kept frames are now the only free memory. The three requests take 16 pages each, 48 of the 64,
  // and succeed only if kept blocks are given up for them.
  EXPECT_EQ(vm.alloc_phys(16 * kPageSize, 0, &frame), 0);
  EXPECT_NE(vm.low_allocate(16 * kPageSize), 0u);
  EXPECT_TRUE(vm.map_program(kLowLimit - 16 * kPageSize, 16 * kPageSize));
  EXPECT_EQ(vm.free(high), 0);
  EXPECT_EQ(vm.free(low), 0);
}

TEST_F(VmReuseTest, MisalignSwitchHoldsForBlocksTakenBack) {
  vm.set_misalign_every_other(true);
  for (int i = 0; i < 8; i++) {
    uint32_t linear = alloc(VMDHA_FIXED, 2 * kPageSize);
    // Each block is freed at once, so a kept one is always at hand. Block 2 must be aligned
    // although block 1, just freed, was skewed; taking it back blindly would break the
    // alternation.
    EXPECT_EQ(linear % (2 * kPageSize), (i % 2) ? kPageSize : 0u) << i;
    ASSERT_EQ(vm.free(linear), 0);
  }
}

TEST_F(VmReuseTest, BlocksALockOrAnAliasHoldsAreNotKept) {
  uint32_t locked = alloc(VMDHA_FIXED, kPageSize), aliased = alloc(VMDHA_FIXED, kPageSize);
  LockHandle h;
  ASSERT_EQ(vm.lock(VMDHL_LONG, locked, 16, &h, nullptr), 0);
  uint32_t process = 0;
  ASSERT_EQ(vm.global_to_process(0, aliased, 16, &process, 3), 0);
  ASSERT_EQ(vm.free(locked), 0);
  ASSERT_EQ(vm.free(aliased), 0);
  // Frames that a lock or an alias still uses can't serve a new owner, so neither block goes into
  // the reserve.
  EXPECT_EQ(vm.reusable_bytes(), 0u);
  // The alias still shows the frames it shares.
  std::memcpy(reinterpret_cast<void*>(process), "held", 4);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(process), "held", 4), 0);
  EXPECT_EQ(vm.unlock(h), 0);
}

}  // namespace
}  // namespace sim
