// The host allocator: its records and statistics, the translations between kernel and
// physical addresses, page locks, the wait for stable statistics, INIT COMPLETE, the GDT
// selector pool and segments. Everything runs on the machine's ring-0 threads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "asm/errno.h"
#include "dev32/qventry.h"
#include "linux/kernel.h"
#include "linux/slab.h"
#include "os2/devhlp.h"
#include "os2/qvmemobj.h"
#include "os2/qvvars.h"
#include "sim/cpu/clock.h"
#include "sim/harness.h"
#include "sim/memory/gdt.h"
#include "sim/memory/physmem.h"
#include "sim/memory/vm.h"
#include "sim/os2/threads.h"

namespace {

using namespace tavro;

// Walks the circular list from its head, which is not itself a record, so the result keeps list
// order. The pointers refer to the live records and go stale once a record is freed or moved.
std::vector<qv_memobj*> records() {
  std::vector<qv_memobj*> out;
  for (list_head* l = memobjs.next; l != &memobjs; l = l->next)
    out.push_back(list_entry(l, qv_memobj, list));
  return out;
}

// Matches the start address exactly: an address inside a block finds nothing, and an address
// without a record answers null.
qv_memobj* record_of(const void* virt) {
  for (qv_memobj* m : records())
    if (m->virtAddr == reinterpret_cast<uint32_t>(virt)) return m;
  return nullptr;
}

// Every physical page behind [p, p + size).
bool all_pages(sim::Machine& m, const void* p, uint32_t size, bool below16) {
  for (uint32_t off = 0; off < size; off += 4096) {
    uint32_t phys = 0;
    // An unmapped page fails the check whichever side of 16 MB was asked for.
    if (!m.vm().translate(reinterpret_cast<uint32_t>(p) + off, &phys)) return false;
    if ((phys < sim::k16MB) != below16) return false;
  }
  return true;
}

// A block the allocator never handed out.
uint32_t foreign_block(sim::Machine& m, uint32_t size) {
  uint32_t linear = 0;
  // Allocates from the machine directly, so no record exists until a translation makes one. EXPECT
  // is used because ASSERT cannot return from a function with a value.
  EXPECT_EQ(m.vm().alloc(VMDHA_FIXED, size, sim::kAnyPhys, &linear), 0);
  return linear;
}

// ---- host blocks ----

sim::MachineConfig misaligned() {
  sim::MachineConfig c;
  c.misalign_every_other = true;
  return c;
}

TEST(HostBlocks, RecordsAndStatisticsFollowAllocationsAndFrees) {
  sim::TestMachine tm(misaligned());
  qv_max_alloc_aligned_retry = 0;  // every large block takes the one-page-more fallback
  void *small = nullptr, *large = nullptr, *freed = nullptr;
  qv_memstat before_free = {}, after_free = {};
  tm.ring0([&] {
    small = __QV_malloc(100, VMDHA_FIXED);
    // Freed from between the other two, so the free has to unlink a record that has neighbours on
    // both sides.
    freed = __QV_malloc(8192, VMDHA_FIXED);
    large = __QV_malloc(5000, VMDHA_FIXED);
    QV_get_memstat(&before_free);
    __QV_free(freed);
    QV_get_memstat(&after_free);
  });
  ASSERT_TRUE(small && large && freed);

  std::vector<qv_memobj*> list = records();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->virtAddr, reinterpret_cast<uint32_t>(large));  // newest first
  EXPECT_EQ(list[1]->virtAddr, reinterpret_cast<uint32_t>(small));
  for (qv_memobj* m : list) {
    EXPECT_EQ(m->type, QV_MEMOBJ_HOST);
    EXPECT_EQ(m->memflags, VMDHA_FIXED);
    EXPECT_EQ(m->physAddr, 0u);
    EXPECT_EQ(m->pid, sim::Threads::kSystemPid);
    EXPECT_NE(m->tid, 0u);
  }
  EXPECT_EQ(list[1]->realsize, 100u);
  EXPECT_EQ(list[1]->unalignedAddr, list[1]->virtAddr);
  EXPECT_EQ(list[0]->size, 5000u);
  // The fallback asks for one page more than the caller did: 5000 + 4096 = 9096 bytes.
  EXPECT_EQ(list[0]->realsize, 5000u + 4096u);
  EXPECT_EQ(list[0]->virtAddr % 8192, 0u);
  EXPECT_GE(list[0]->virtAddr, list[0]->unalignedAddr);
  // The aligned block must lie wholly inside the real one. A page-aligned start is at most 4096
  // bytes short of the next 8192 boundary, which is what the extra page covers.
  EXPECT_LE(list[0]->virtAddr + 5000, list[0]->unalignedAddr + 9096);

  EXPECT_EQ(before_free.total_obj, 3u);
  EXPECT_EQ(before_free.total_obj_sz, 3u * 36);
  // Three records of 36 bytes plus the real sizes: 108 + 100 + 12288 + 9096 = 21592. The 12288 is
  // the 8192-byte block with its extra page.
  EXPECT_EQ(before_free.total_sz, 3u * 36 + 100 + 12288 + 9096);
  // An enlarged block enters this figure with its whole real size, while the 100-byte block, which
  // was not enlarged, adds nothing.
  EXPECT_EQ(before_free.total_sz_wasted, 12288u + 9096u);
  EXPECT_EQ(after_free.total_obj, 2u);
  EXPECT_EQ(after_free.total_obj_sz, 2u * 36);
  EXPECT_EQ(after_free.total_sz, 2u * 36 + 100 + 9096);
  EXPECT_EQ(after_free.total_sz_wasted, 9096u);

  uint32_t phys;
  // The free must give the memory back to the machine, not only drop the record.
  EXPECT_FALSE(tm.machine().vm().translate(reinterpret_cast<uint32_t>(freed), &phys));
}

// Records share pages of their own: a hundred blocks cost a hundred memory objects and a few
// pages of records, and once every block is back so is every page.
TEST(HostBlocks, RecordsShareTheirMemoryObjectsAndItGoesBackWithTheLastRecord) {
  sim::TestMachine tm;
  sim::Vm& vm = tm.machine().vm();
  // Taken before the first allocation, as the base for both the bound on record pages and the
  // check that everything went back.
  const size_t before = vm.counts().blocks;
  std::vector<void*> blocks;
  size_t held = 0;
  tm.ring0([&] {
    for (int i = 0; i < 100; i++) blocks.push_back(__QV_malloc(100, VMDHA_FIXED));
    held = tm.machine().vm().counts().blocks;
  });
  ASSERT_EQ(records().size(), 100u);
  // More than 100 new memory objects, since the records need room too, but at most four beyond
  // that. A hundred records of 36 bytes come to 3600 bytes, less than one page.
  EXPECT_GT(held, before + 100);
  EXPECT_LE(held, before + 100 + 4);
  // Records in one page, whatever order they go back in.
  tm.ring0([&] {
    // Even entries go first and odd ones after, so the record pages are half empty midway and may
    // be given up only when their last record goes.
    for (size_t i = 0; i < blocks.size(); i += 2) __QV_free(blocks[i]);
    for (size_t i = 1; i < blocks.size(); i += 2) __QV_free(blocks[i]);
  });
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(vm.counts().blocks, before);
}

// The records move into pages allocated at INIT COMPLETE, and the pages they leave go back.
TEST(InitCompleteMemory, RecordsLeaveTheirPagesForNewOnes) {
  sim::TestMachine tm;
  tm.ring0([&] {
    for (int i = 0; i < 3; i++) __QV_malloc(100, VMDHA_FIXED);
  });
  // Saved before the move. Afterwards these pointers serve only as addresses to translate and must
  // not be read, because their pages are gone.
  std::vector<qv_memobj*> old_records = records();
  ASSERT_EQ(old_records.size(), 3u);
  tm.ring0([] { QV_InitComplete_Memory(); });
  uint32_t phys = 0;
  for (qv_memobj* old : old_records)
    EXPECT_FALSE(tm.machine().vm().translate((uint32_t)old, &phys)) << old;
  // The records in the list now must all lie in mapped memory, which also shows that the links
  // were carried over to the new places.
  for (qv_memobj* m : records()) EXPECT_TRUE(tm.machine().vm().translate((uint32_t)m, &phys)) << m;
}

class ThreadIdsTest : public ::testing::TestWithParam<uint32_t> {};

// Runs with qv_is_smp at 0 and at 1; the record must carry the same process and thread ids either
// way.
TEST_P(ThreadIdsTest, RecordNamesTheAllocatingThread) {
  sim::TestMachine tm;
  qv_is_smp = GetParam();
  qv_InfoSegLDTPtr = tm.machine().lis();
  void* block = nullptr;
  uint16_t pid = 0, tid = 0;
  tm.ring0([&] {
    block = __QV_malloc(100, VMDHA_FIXED);
    // Read in the same ring-0 call as the allocation, while the allocating thread is still the
    // current one.
    pid = qv_InfoSegLDTPtr->LIS_CurProcID;
    tid = qv_InfoSegLDTPtr->LIS_CurThrdID;
  });
  ASSERT_NE(record_of(block), nullptr);
  EXPECT_NE(tid, 0);
  EXPECT_EQ(record_of(block)->pid, pid);
  EXPECT_EQ(record_of(block)->tid, tid);
}

INSTANTIATE_TEST_SUITE_P(Processors, ThreadIdsTest, ::testing::Values(0u, 1u),
                         [](const auto& info) { return info.param ? "Smp" : "Uniprocessor"; });

TEST(HostBlocks, StatisticsArePrintedUnderTheirNames) {
  sim::TestMachine tm;
  qv_kernel_cs_size = 1234;
  qv_kernel_ds_size = 567;
  // Emptied first, because the comparison below is against the whole text. The allocated bytes
  // there are the block's 100 plus 36 for its record, 136 in all.
  qv_printk_clear();
  tm.ring0([] {
    __QV_malloc(100, VMDHA_FIXED);
    QV_print_memstat(1);
    QV_print_memstat(0);
  });
  EXPECT_EQ(std::string(qv_printk_text()),
            "Bytes in Code32 Segment......: 1234\n"
            "Bytes in Data32 Segment......: 567\n"
            "Number of memory objects.....: 1\n"
            "Allocated bytes..............: 136\n"
            "Allocated bytes for obj usage: 36\n"
            "Wasted alignment bytes.......: 0\n");
}

TEST(HostBlocks, FreeOfAnAddressNeverHandedOutGoesStraightToVMFree) {
  sim::TestMachine tm;
  uint32_t block = foreign_block(tm.machine(), 4096);
  tm.ring0([&] {
    // A recorded block makes the list non-empty, so the free has to search it, miss, and leave
    // this record in place.
    __QV_malloc(100, VMDHA_FIXED);
    __QV_free(reinterpret_cast<void*>(block));
  });
  uint32_t phys;
  EXPECT_FALSE(tm.machine().vm().translate(block, &phys));
  EXPECT_EQ(records().size(), 1u);
}

TEST(HostBlocks, KmallocIsServedByTheHostAllocator) {
  sim::TestMachine tm;
  void *small = nullptr, *large = nullptr;
  size_t after_free = 0;
  tm.ring0([&] {
    small = kmalloc(52, GFP_KERNEL);
    large = kmalloc(3 * 8192, GFP_KERNEL);
    // A null free must change nothing; both blocks are still recorded and usable afterwards.
    kfree(nullptr);
  });
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(reinterpret_cast<uint32_t>(large) % 8192, 0u);  // stack pools depend on it
  ASSERT_NE(record_of(large), nullptr);
  EXPECT_EQ(record_of(large)->memflags, 0x2802u);
  tm.ring0([&] {
    kfree(large);
    kfree(small);
    // Counted inside the ring-0 call, right after the two frees.
    after_free = records().size();
  });
  EXPECT_EQ(after_free, 0u);
}

struct Placement {
  const char* name;
  int gfp;
  uint32_t memflags;
  bool below16;
};

class PlacementTest : public ::testing::TestWithParam<Placement> {};

TEST_P(PlacementTest, GfpFlagsChooseTheMemory) {
  const Placement& p = GetParam();
  sim::TestMachine tm;
  void* block = nullptr;
  // Three pages, so that the placement check covers more than the first page of the block.
  tm.ring0([&] { block = __QV_malloc_gfp(3 * 4096, p.gfp); });
  ASSERT_NE(block, nullptr);
  ASSERT_NE(record_of(block), nullptr);
  EXPECT_EQ(record_of(block)->memflags, p.memflags);
  EXPECT_TRUE(all_pages(tm.machine(), block, 3 * 4096, p.below16));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PlacementTest,
    ::testing::Values(
        // Before INIT COMPLETE the default flags prefer memory above 16 MB; a DMA request
        // must not carry that preference along with "below 16 MB".
        Placement{"DmaBelow16MBFixedContiguous", __GFP_DMA | GFP_KERNEL, 0x000B, true},
        Placement{"KernelAbove16MB", GFP_KERNEL, 0x2802, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- waiting for memory ----

std::vector<uint32_t> g_hog;
// Set by the freeing thread and read by the allocating one, to show which of them got through
// first.
bool g_freer_ran;

void freer_thread() {
  // Nobody wakes this address, so the wait ends by its timeout and works as a sleep of 50 ms.
  DevHlp_ProcBlockWait(reinterpret_cast<uint32_t>(&g_hog), 50, 0);
  // Set before the free: an allocation that succeeds thanks to the freed memory is then certain to
  // find it true.
  g_freer_ran = true;
  DevHlp_VMFreeBlock(g_hog.back());
}

// Takes every physical page the machine has left, in blocks of 64 KB and then of a page.
void exhaust(sim::Machine& m) {
  for (uint32_t size : {0x10000u, 0x1000u}) {
    uint32_t linear;
    while (m.vm().alloc(VMDHA_FIXED, size, sim::kAnyPhys, &linear) == 0) g_hog.push_back(linear);
  }
  // A 64 KB block goes back first: room for a record and its block.
  std::swap(g_hog.front(), g_hog.back());
}

struct Exhausted {
  const char* name;
  int gfp;
  bool served;
};

class ExhaustedTest : public ::testing::TestWithParam<Exhausted> {};

// Three requests meet a machine with no memory left. The plain one and the one with a single retry
// give up before the other thread's 50 ms are over; the no-fail one is still waiting when the
// memory comes back.
TEST_P(ExhaustedTest, OnlyNoFailWaitsForMemoryFreedByAnotherThread) {
  const Exhausted& p = GetParam();
  sim::MachineConfig c;
  c.memory_mb = 8;
  sim::TestMachine tm(c);
  exhaust(tm.machine());
  void* block = nullptr;
  bool freer_ran_first = false;
  tm.ring0([&] {
    uint32_t tid;
    // Created before the allocation, since a no-fail request would otherwise wait with nobody to
    // free anything.
    tm.machine().threads().create_ring0(&tid, freer_thread);
    block = __QV_malloc_gfp(4096, p.gfp);
    // Copied at once, because after a failed request the other thread may still run and set the
    // flag later.
    freer_ran_first = g_freer_ran;
  });
  EXPECT_EQ(block != nullptr, p.served);
  if (p.served) {
    EXPECT_TRUE(freer_ran_first);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ExhaustedTest,
    ::testing::Values(Exhausted{"PlainFails", GFP_KERNEL, false},
                      Exhausted{"RepeatFailsAfterOneMoreTry", GFP_KERNEL | __GFP_REPEAT, false},
                      Exhausted{"NoFailWaits", GFP_KERNEL | __GFP_NOFAIL, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- translations ----

TEST(Translations, ForeignPageTranslatedTwiceFromOneRecord) {
  sim::TestMachine tm;
  uint32_t page = foreign_block(tm.machine(), 4096);
  uint32_t first = 0, second = 0;
  tm.ring0([&] {
    first = QV__pa(reinterpret_cast<void*>(page));
    // The second call must find the record the first one made, so the list below holds one entry
    // and not two.
    second = QV__pa(reinterpret_cast<void*>(page));
  });
  uint32_t phys = 0;
  ASSERT_TRUE(tm.machine().vm().translate(page, &phys));
  EXPECT_EQ(first, phys);
  EXPECT_EQ(second, phys);
  std::vector<qv_memobj*> list = records();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->type, QV_MEMOBJ_FOREIGN);
  EXPECT_EQ(list[0]->virtAddr, page);
  EXPECT_EQ(list[0]->unalignedAddr, page);
  EXPECT_EQ(list[0]->physAddr, phys);
  EXPECT_EQ(list[0]->size, 4096u);
}

TEST(Translations, HostBlockOfManyRunsTranslatesItsFirstPage) {
  sim::MachineConfig c;
  c.memory_mb = 4;
  sim::TestMachine tm(c);
  sim::Machine& m = tm.machine();
  // Every page taken and every other one given back: no two free pages are adjacent, so the
  // next block is scattered over the holes.
  std::vector<uint32_t> pages;
  uint32_t p;
  while (m.vm().alloc(VMDHA_FIXED, 4096, sim::kAnyPhys, &p) == 0) pages.push_back(p);
  // Frees the even entries and keeps the odd ones, which leaves holes of a single page.
  for (size_t i = 0; i < pages.size(); i += 2) m.vm().free(pages[i]);
  void* block = nullptr;
  uint32_t phys = 0;
  tm.ring0([&] {
    block = __QV_malloc(16 * 4096, VMDHA_FIXED);
    phys = QV__pa(block);
  });
  ASSERT_NE(block, nullptr);
  std::vector<sim::PhysRun> runs;
  ASSERT_EQ(m.vm().lin_to_page_list(reinterpret_cast<uint32_t>(block), 16 * 4096, 100, &runs), 0);
  // Confirms the setup: the 16 pages really are in more than five physical runs, so the answer
  // cannot come from one contiguous range.
  ASSERT_GT(runs.size(), 5u);
  EXPECT_NE(phys, 0u);
  EXPECT_EQ(phys, runs[0].phys);
  // The answer is kept in the host block's own record. No second record is made for the
  // translation, as the count below shows.
  EXPECT_EQ(record_of(block)->physAddr, runs[0].phys);
  EXPECT_EQ(records().size(), 1u);
}

TEST(Translations, VaOfARecordedPhysicalAddressAnswersThatRecord) {
  sim::TestMachine tm;
  uint32_t page = foreign_block(tm.machine(), 4096);
  void* virt = nullptr;
  // QV__pa records the page first, so QV__va finds that physical address and returns the existing
  // virtual address instead of mapping it again.
  tm.ring0([&] { virt = QV__va(QV__pa(reinterpret_cast<void*>(page))); });
  EXPECT_EQ(reinterpret_cast<uint32_t>(virt), page);
  EXPECT_EQ(records().size(), 1u);
}

TEST(Translations, FreeDropsTranslationsOfTheMemoryGoingBack) {
  sim::TestMachine tm;
  uint32_t page = foreign_block(tm.machine(), 4096);
  char* block = nullptr;
  size_t translated = 0;
  tm.ring0([&] {
    block = static_cast<char*>(__QV_malloc(3 * 4096, VMDHA_FIXED));
    QV__pa(block + 4096);  // inside the block: a record of its own
    QV__pa(reinterpret_cast<void*>(page));
    translated = records().size();
    // Takes both the block's own record and the one for the address 4096 bytes into it. A
    // translation left behind would answer for memory that no longer belongs to the block.
    __QV_free(block);
    // The foreign page has only a translation record. That record is dropped and the page itself
    // still goes back to the machine.
    __QV_free(reinterpret_cast<void*>(page));
  });
  EXPECT_EQ(translated, 3u);
  EXPECT_TRUE(records().empty());
  uint32_t unused;
  EXPECT_FALSE(tm.machine().vm().translate(page, &unused));
}

TEST(Translations, PhysicalPageZeroIsNotAnUntranslatedBlock) {
  sim::TestMachine tm;
  void *block = nullptr, *page0 = nullptr;
  tm.ring0([&] {
    block = __QV_malloc(100, VMDHA_FIXED);  // physAddr 0: not asked yet
    // The block above has 0 in physAddr as its mark for not yet translated. A lookup that compared
    // the field alone would return that block for physical page 0.
    page0 = QV__va(0);
  });
  ASSERT_NE(page0, nullptr);
  EXPECT_NE(page0, block);
  // Starts at 1, so the 0 checked below must have come from the translation.
  uint32_t phys = 1;
  ASSERT_TRUE(tm.machine().vm().translate(reinterpret_cast<uint32_t>(page0), &phys));
  EXPECT_EQ(phys, 0u);
}

TEST(Translations, RefusedTranslationLeavesNoRecord) {
  sim::TestMachine tm;
  // Both results start at 1, so the 0 and the null below are real answers and not leftovers.
  uint32_t pa = 1;
  void* va = reinterpret_cast<void*>(1);
  tm.ring0([&] {
    pa = QV__pa(reinterpret_cast<void*>(0xE0000000));  // nothing is mapped there
    va = QV__va(0xF0000000);                             // beyond the memory
  });
  EXPECT_EQ(pa, 0u);
  EXPECT_EQ(va, nullptr);
  EXPECT_TRUE(records().empty());
}

TEST(Translations, MappedPhysicalPageShowsTheBytesOfItsFirstMapping) {
  sim::TestMachine tm;
  uint32_t page = foreign_block(tm.machine(), 4096);
  // 18 bytes are the 17 characters and the terminating zero that the string comparison below
  // relies on.
  std::memcpy(reinterpret_cast<void*>(page + 100), "through the first", 18);
  uint32_t phys = 0;
  ASSERT_TRUE(tm.machine().vm().translate(page, &phys));
  char* second = nullptr;
  // This page was never passed to QV__pa, so no record knows its physical address and a new
  // mapping has to be made.
  tm.ring0([&] { second = static_cast<char*>(QV__va(phys)); });
  ASSERT_NE(second, nullptr);
  EXPECT_NE(reinterpret_cast<uint32_t>(second), page);
  EXPECT_STREQ(second + 100, "through the first");
  qv_memobj* m = record_of(second);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, QV_MEMOBJ_PHYSMAP);
  EXPECT_EQ(m->physAddr, phys);
  EXPECT_EQ(m->unalignedAddr, m->virtAddr);

  tm.ring0([&] { __QV_free(second); });
  uint32_t unused;
  EXPECT_FALSE(tm.machine().vm().translate(reinterpret_cast<uint32_t>(second), &unused));
  // Freeing the second mapping removes only that mapping; the page stays reachable through its
  // first address.
  EXPECT_TRUE(tm.machine().vm().translate(page, &unused));
  EXPECT_TRUE(records().empty());
}

// ---- page locks ----

struct Lock {
  const char* name;
  uint32_t block_size;
  int rc;
  uint32_t count;
};

class LockTest : public ::testing::TestWithParam<Lock> {};

// The range ends 0x10010 bytes into the block and is rounded up to 17 pages, split 15 + 2. A block
// of 0x10000 bytes has only 16 pages, so the second chunk fails there while the first stays locked
// and is counted.
TEST_P(LockTest, LocksWholePagesInChunksOfFifteenPages) {
  const Lock& p = GetParam();
  sim::TestMachine tm;
  uint32_t block = foreign_block(tm.machine(), p.block_size);
  qv_lock_handle handles[4] = {};
  // Starts at a value no case expects, so the count must be written on failure as well.
  uint32_t count = 99;
  int rc = -1;
  u16 kept[4] = {}, after_unlock = 0;
  tm.ring0([&] {
    // 0x10 bytes into the first page: 0x11000 bytes to lock, 0xF000 and then 0x2000.
    rc = QV_lock_mem(block + 0x10, 0x10000, VMDHL_WRITE, handles, &count);
    for (uint32_t i = 0; i < count; i++) {
      kept[i] = DevHlp_VMUnlockRange(&handles[i]);  // still locked: this unlock succeeds
    }
    uint32_t again = 0;
    QV_lock_mem(block + 0x10, 0x10000, VMDHL_WRITE, handles, &again);
    QV_unlock_mem(handles, again);
    // QV_unlock_mem has already released this handle, so unlocking it once more by hand must be
    // refused.
    after_unlock = again ? DevHlp_VMUnlockRange(&handles[0]) : u16(ERROR_INVALID_HANDLE);
  });
  EXPECT_EQ(rc, p.rc);
  EXPECT_EQ(count, p.count);
  for (uint32_t i = 0; i < p.count; i++) EXPECT_EQ(kept[i], 0) << i;
  EXPECT_EQ(after_unlock, ERROR_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, LockTest,
    ::testing::Values(Lock{"AllPagesThere", 0x11000, 0, 2},
                      Lock{"SecondChunkMissingKeepsTheFirst", 0x10000, ERROR_INVALID_ADDRESS, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- INIT COMPLETE ----

TEST(InitCompleteMemory, DropsHighMemoryRebuildsInterruptStacksAndMovesEveryRecord) {
  sim::TestMachine tm;
  // A flag for record memory that must be gone after INIT COMPLETE, as checked below.
  qv_memobj_malloc_flags = 0x800;
  std::vector<void*> blocks;
  std::vector<qv_memobj*> old_records;
  std::vector<qv_memobj> old_contents;
  tm.ring0([&] {
    for (uint32_t size : {100u, 8192u, 300u}) blocks.push_back(__QV_malloc(size, VMDHA_FIXED));
    old_records = records();
    // Copies of the contents, since the records themselves leave their pages and cannot be read
    // after the move.
    for (qv_memobj* m : old_records) old_contents.push_back(*m);
  });
  std::vector<qv_memobj*> now;
  tm.ring0([&] {
    QV_InitComplete_Memory();
    now = records();
  });
  EXPECT_EQ(qv_default_malloc_flags, 0x002u);
  EXPECT_EQ(qv_memobj_malloc_flags, 0u);

  uint32_t stacks = 0;
  // Walks the rebuilt pool: four stacks, each on an 8192 boundary and with its flags clear.
  for (PDDStack* s = qv_IrqStackRoot; s; s = s->next, stacks++) {
    EXPECT_EQ(s->base % 8192, 0u);
    EXPECT_EQ(s->flags, 0u);
  }
  EXPECT_EQ(stacks, 4u);

  // The rebuilt pool's own two blocks are the newest records, moved with the rest.
  ASSERT_EQ(now.size(), old_records.size() + 2);
  // Records keep their order through the move. The two new ones stand in front, so old record i is
  // now at i + 2.
  for (size_t i = 0; i < old_records.size(); i++) {
    const qv_memobj& was = old_contents[i];
    qv_memobj* m = now[i + 2];
    EXPECT_NE(m, old_records[i]);
    // The first 8 bytes are the two list links, which change when neighbours move. The other 28 of
    // the 36 bytes must be the same.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(m) + 8,
                          reinterpret_cast<const uint8_t*>(&was) + 8, 28),
              0)
        << i;
  }
}

// ---- statistics settling ----

struct FlatWait {
  int flags;
  int result;
};
// Has the signature on_flat_stack calls, so the flags go in and the result comes out through the
// struct behind arg.
void wait_on_flat(void* arg) {
  auto* w = static_cast<FlatWait*>(arg);
  w->result = QV_wait_for_stable_memstat(w->flags);
}

TEST(StableMemstat, SizesAlonePrintOnlyTheSizesAndAnswer0) {
  sim::TestMachine tm;
  qv_kernel_cs_size = 10;
  qv_kernel_ds_size = 20;
  qv_printk_clear();
  int result = -1;
  // With only the sizes asked for, the call prints two lines and answers 0, so it needs none of
  // the task setup of the waiting tests below.
  tm.ring0([&] { result = QV_wait_for_stable_memstat(QV_MEMSTAT_SIZES); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(std::string(qv_printk_text()),
            "Bytes in Code32 Segment......: 10\nBytes in Data32 Segment......: 20\n");
}

TEST(StableMemstat, QuietSystemStopsAfterSixStableRounds) {
  sim::MachineConfig c;
  c.clock_factor = 100;
  sim::TestMachine tm(c);
  tm.ring0([] { GetTKSSBase(); });
  fInitStack = 1;
  // Only the task's state word (its first) is read and written.
  alignas(8) int32_t task[16] = {};
  qv_printk_clear();
  FlatWait w = {QV_MEMSTAT_ANNOUNCE | QV_MEMSTAT_PROGRESS, -1};
  uint64_t start = tm.machine().clock().now_ms();
  tm.on_flat_stack(wait_on_flat, &w, task);
  uint64_t slept = tm.machine().clock().now_ms() - start;
  EXPECT_EQ(w.result, 1);
  EXPECT_EQ(std::string(qv_printk_text()), "Waiting for stable memory statistics .......#\n");
  // 1000 ticks at 310 a second are 3225 ms, so six rounds take at least 19350 ms by the machine's
  // clock.
  EXPECT_GE(slept, 6u * 3225);  // six rounds of 1000 ticks
  EXPECT_EQ(task[0], 0);  // running again
}

void allocate_later() {
  // Between the first round's reading (3225 ms) and the second's (6450 ms).
  DevHlp_ProcBlockWait(reinterpret_cast<uint32_t>(&allocate_later), 4800, 0);
  // Adds a block and its record to the bytes held, which is the change the waiting side must
  // notice.
  __QV_malloc(100, VMDHA_FIXED);
}

TEST(StableMemstat, ChangeInTheBytesHeldStartsTheCountAgain) {
  sim::MachineConfig c;
  c.clock_factor = 20;
  sim::TestMachine tm(c);
  tm.ring0([] { GetTKSSBase(); });
  fInitStack = 1;
  alignas(8) int32_t task[16] = {};
  qv_printk_clear();
  uint32_t tid;
  // Started before the wait, so that its 4800 ms run alongside the first two rounds.
  ASSERT_NE(tm.machine().threads().create_ring0(&tid, allocate_later), 0u);
  FlatWait w = {QV_MEMSTAT_PROGRESS, -1};
  tm.on_flat_stack(wait_on_flat, &w, task);
  EXPECT_EQ(w.result, 1);
  // One stable round, the change, then six stable rounds.
  EXPECT_EQ(std::string(qv_printk_text()), "........#");
  EXPECT_EQ(records().size(), 1u);
}

// ---- objects ----

TEST(AllocObjects, OneBlockCarvedIntoTheObjects) {
  sim::TestMachine tm;
  void *a = nullptr, *b = nullptr, *c = nullptr;
  int rc = -1;
  // The objects follow one another without padding, at offsets 0, 260 and 520 of a single 780-byte
  // block. One record therefore stands for all three.
  tm.ring0([&] { rc = QV_alloc_objects(3, 260, GFP_KERNEL, &a, &b, &c); });
  EXPECT_EQ(rc, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(static_cast<char*>(b), static_cast<char*>(a) + 260);
  EXPECT_EQ(static_cast<char*>(c), static_cast<char*>(a) + 520);
  EXPECT_EQ(records().size(), 1u);
}

TEST(AllocObjects, NoneStoresNothing) {
  sim::TestMachine tm;
  // A made-up pointer that must survive: a count of 0 succeeds without an allocation and without
  // writing to any output.
  void* untouched = reinterpret_cast<void*>(0x1234);
  int rc = -1;
  tm.ring0([&] { rc = QV_alloc_objects(0, 260, GFP_KERNEL, &untouched); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
  EXPECT_TRUE(records().empty());
}

// A request that must fail. Two objects of 0x40000000 bytes total 0x80000000, which still fits in
// 32 bits but is more memory than can be had; the other case overflows the total itself.
struct Refused {
  const char* name;
  int count;
  size_t size;
};

class RefusedObjectsTest : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedObjectsTest, AnswerEnomemAndStoreNothing) {
  const Refused& p = GetParam();
  sim::TestMachine tm;
  void *a = nullptr, *b = nullptr, *c = nullptr;
  int rc = 0;
  tm.ring0([&] { rc = QV_alloc_objects(p.count, p.size, GFP_KERNEL, &a, &b, &c); });
  // The pointers start as null and must still be null after the refusal, with no record left over.
  EXPECT_EQ(rc, -ENOMEM);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_TRUE(records().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedObjectsTest,
    ::testing::Values(Refused{"NoMemory", 2, 0x40000000},
                      // 3 * 0x55555556 is 2 in 32 bits: the objects would overlap what follows
                      Refused{"TotalBeyond32Bits", 3, 0x55555556}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- selectors and segments ----

// A machine whose 64 GDT selectors were allocated as the helper device's INIT does, behind a
// selector for the 16-bit data object.
class Selectors : public ::testing::Test {
 protected:
  // Takes a configuration so that a derived fixture can choose the machine's size; the selectors
  // have to be in place before the test body asks for one.
  explicit Selectors(const sim::MachineConfig& config = {}) : tm_(config) {
    sim::Machine& m = tm_.machine();
    EXPECT_EQ(m.gdt().allocate(GDTSelectors, 64), 0);
    uint16_t ds = m.gdt().allocate();
    m.gdt().set(ds, sim::Descriptor::make(reinterpret_cast<uint32_t>(&daemon_header), 0x1000,
                                          sim::Descriptor::kData, 0, false));
    // Far address of the selector table: the new data selector, whose base is daemon_header, with
    // the table's offset in the 16-bit data.
    GDTSelectors_PTR = make_far16(ds, qv_data16_offset(GDTSelectors));
  }
  sim::TestMachine tm_;
};

TEST_F(Selectors, SixtyFifthRequestAnswers0) {
  std::vector<u16> got;
  u16 after_free = 0;
  int freed = 0, unknown = 1;
  tm_.ring0([&] {
    // One request more than the pool of 64 holds; the last must answer 0, which stands for no
    // selector.
    for (int i = 0; i < 65; i++) got.push_back(QV_allocGDTSelector());
    freed = QV_freeGDTSelector(got[10]);
    unknown = QV_freeGDTSelector(0x1234);
    after_free = QV_allocGDTSelector();
  });
  for (int i = 0; i < 64; i++) EXPECT_EQ(got[i], GDTSelectors[i]) << i;
  EXPECT_EQ(got[64], 0);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(unknown, 0);
  // With every other selector taken, the one just freed is the only possible answer.
  EXPECT_EQ(after_free, GDTSelectors[10]);
}

struct Segment {
  const char* name;
  uint32_t size;
  uint32_t sels;
};

class SegmentTest : public Selectors, public ::testing::WithParamInterface<Segment> {};

// Sizes on both sides of the limit: 65535 bytes need one selector and 65536 need two, the second
// for a single byte. Size 0 gives a valid segment without selectors.
TEST_P(SegmentTest, OneSelectorPer65535BytesOverTheSameMemory) {
  const Segment& p = GetParam();
  qv_segment* seg = nullptr;
  tm_.ring0([&] { seg = QV_alloc_segment(6, p.size); });
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(seg->type, 6u);
  EXPECT_EQ(seg->size, p.size);
  EXPECT_EQ(seg->numSels, p.sels);
  for (uint32_t i = 0; i < p.sels; i++) EXPECT_EQ(seg->sels[i], GDTSelectors[i]) << i;
  // An empty segment has no memory to write to or translate.
  if (p.size) {
    char* mem = reinterpret_cast<char*>(seg->pVirtual);
    char* mapped = reinterpret_cast<char*>(seg->pMapped);
    std::strcpy(mem + 3, "one segment");
    // Written through pVirtual and read through pMapped, so both addresses must lead to the same
    // physical bytes.
    EXPECT_STREQ(mapped + 3, "one segment");
    uint32_t phys = 0;
    ASSERT_TRUE(tm_.machine().vm().translate(seg->pVirtual, &phys));
    EXPECT_EQ(seg->pPhysical, phys);
  }
  u16 next = 0;
  tm_.ring0([&] {
    QV_free_segment(seg);
    QV_free_segment(nullptr);
    // Selectors are handed out from the start of the table, so getting the first one again shows
    // that the segment returned it.
    next = QV_allocGDTSelector();
  });
  EXPECT_EQ(next, GDTSelectors[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SegmentTest,
    ::testing::Values(Segment{"Empty", 0, 0}, Segment{"Small", 100, 1},
                      Segment{"ExactlyOnePiece", 65535, 1}, Segment{"OneByteMore", 65536, 2},
                      Segment{"ExactlyTwoPieces", 2 * 65535, 2}),
    [](const auto& info) { return std::string(info.param.name); });

class ScatteredSelectors : public Selectors {
 protected:
  ScatteredSelectors() : Selectors(small()) {}
  // Static, because it is called to build the argument for the base class, before this object's
  // own part exists.
  static sim::MachineConfig small() {
    sim::MachineConfig c;
    c.memory_mb = 4;
    return c;
  }
};

// The selectors map one physical range: memory that is not one run would show the wrong
// pages through them.
TEST_F(ScatteredSelectors, SegmentIsNeverMappedOverScatteredMemory) {
  sim::Machine& m = tm_.machine();
  std::vector<uint32_t> pages;
  uint32_t p;
  while (m.vm().alloc(VMDHA_FIXED, 4096, sim::kAnyPhys, &p) == 0) pages.push_back(p);
  for (size_t i = 0; i < pages.size(); i += 2) m.vm().free(pages[i]);
  qv_segment* seg = reinterpret_cast<qv_segment*>(1);
  u16 first = 0;
  tm_.ring0([&] {
    // 65536 bytes need 16 adjacent pages, and the free memory consists of single pages. The
    // request must fail even though enough memory is free in total.
    seg = QV_alloc_segment(6, 65536);
    first = QV_allocGDTSelector();
  });
  EXPECT_EQ(seg, nullptr);
  // The refused segment must not keep a selector, nor a record for any memory it tried.
  EXPECT_EQ(first, GDTSelectors[0]);
  EXPECT_TRUE(records().empty());
}

TEST_F(Selectors, SegmentWithoutEnoughSelectorsGivesBackWhatItTook) {
  qv_segment* seg = reinterpret_cast<qv_segment*>(1);
  std::vector<u16> after;
  tm_.ring0([&] {
    // Leaves one selector free, while the segment below needs two: it can take the last one and
    // then has to give it back.
    for (int i = 0; i < 63; i++) QV_allocGDTSelector();
    seg = QV_alloc_segment(6, 2 * 65535);
    after.push_back(QV_allocGDTSelector());
    after.push_back(QV_allocGDTSelector());
  });
  EXPECT_EQ(seg, nullptr);
  EXPECT_EQ(after[0], GDTSelectors[63]);
  // Exactly one selector was free before the failed request and exactly one is free after it, so
  // the second request here finds none.
  EXPECT_EQ(after[1], 0);
  EXPECT_TRUE(records().empty());
}

}  // namespace
