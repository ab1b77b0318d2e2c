// Page directories as bookkeeping: the cache's constructor copies the kernel half of
// swapper_pg_dir and threads each directory on pgd_list for as long as its slab lives; the
// page-table allocations, the kernel setters with their checks, the memory report and the
// zero page.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "sim/cpu/control_regs.h"
#include "sim/harness.h"
#include "tests/dev32/linux_tasks_fixture.h"

#include "asm/fixmap.h"
#include "asm/pgalloc.h"
#include "linux/gfp.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "os2/mm/om_slab.h"
#include "os2/qvmemobj.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;

// The task handed to on_flat with each body below; static, so it starts zeroed and outlives every
// fixture.
task_struct g_task;

class PageTables : public ::testing::Test {
 protected:
  // The slab allocator has to be up before pgtable_cache_init can create the directory cache from
  // it. The log is cleared last, so that an empty text later means the test itself caused no
  // message.
  PageTables() {
    kernel([] {
      kmem_cache_init();
      pgtable_cache_init();
    });
    qv_printk_clear();
  }
  // swapper_pg_dir is global and outlives the machine of one test. Entries left in it would be
  // copied into the directories of the next test and would make absent tables look present.
  ~PageTables() override { memset(swapper_pg_dir, 0, sizeof swapper_pg_dir); }
  void kernel(const std::function<void()>& body) {
    tm_.on_flat(body, &g_task);
  }
  std::string printed() { return qv_printk_text(); }
  sim::TestMachine tm_;
};

// A different value for each index, so that a shifted copy is noticed. Index 1 gives 0x00800063,
// index 1022 gives 0xFFC00063, and index 1023 wraps around to 0x00000063, which is still unique
// and not zero.
constexpr u32 kernel_pattern(u32 i) { return 0x00400063 + (i << 22); }

TEST_F(PageTables, NewDirectoryHasNoUserEntriesAndTheKernelHalfOfSwapper) {
  // The pattern must be in place before the allocation, because the constructor copies it when the
  // slab is made. Clearing swapper_pg_dir afterwards shows that the directory holds its own copy.
  for (u32 i = USER_PTRS_PER_PGD; i < PTRS_PER_PGD; i++) swapper_pg_dir[i].pgd = kernel_pattern(i);
  pgd_t* dir = nullptr;
  kernel([&] { dir = pgd_alloc(nullptr); });
  memset(swapper_pg_dir, 0, sizeof swapper_pg_dir);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(reinterpret_cast<u32>(dir) % PAGE_SIZE, 0u);
  for (u32 i = 0; i < USER_PTRS_PER_PGD; i++) ASSERT_EQ(dir[i].pgd, 0u) << i;
  for (u32 i = USER_PTRS_PER_PGD; i < PTRS_PER_PGD; i++) ASSERT_EQ(dir[i].pgd, kernel_pattern(i)) << i;
  // The list links page descriptors, not directories, hence the conversion.
  EXPECT_EQ(pgd_list, QV_virt_to_page(dir));
  kernel([&] { pgd_free(dir); });
}

// The objects of the cache's slabs: the directories the constructor made and the destructor
// has not yet undone.
std::set<u32> constructed() {
  std::set<u32> objs;
  kmem_list3* l3 = &pgd_cache->lists;
  // All three lists are needed: the constructor works on every object when its slab is made, so
  // free objects are on pgd_list just like those handed out.
  for (list_head* head : {&l3->slabs_full, &l3->slabs_partial, &l3->slabs_free})
    for (list_head* l = head->next; l != head; l = l->next) {
      // The cast relies on the list links being the first member of slab.
      auto* s = reinterpret_cast<slab*>(l);
      for (u32 i = 0; i < pgd_cache->num; i++)
        objs.insert(reinterpret_cast<u32>(s->s_mem) + i * pgd_cache->objsize);
    }
  return objs;
}

// Walks pgd_list checking each back link; fails on a directory met twice.
std::vector<u32> walk_pgd_list() {
  std::vector<u32> dirs;
  std::set<const page*> seen;
  // Each page keeps the next page in index and, in private_, the address of the pointer that leads
  // to it. That is pgd_list itself for the first page and the index field of the previous page for
  // the others.
  u32 back = reinterpret_cast<u32>(&pgd_list);
  for (page* p = pgd_list; p; p = reinterpret_cast<page*>(p->index)) {
    EXPECT_TRUE(seen.insert(p).second) << "a directory twice on pgd_list";
    // The limit on the size ends the walk of a list that loops.
    if (!seen.count(p) || dirs.size() > 10000) break;
    EXPECT_EQ(p->private_, back);
    back = reinterpret_cast<u32>(&p->index);
    dirs.push_back(reinterpret_cast<u32>(page_address(p)));
  }
  return dirs;
}

TEST_F(PageTables, ListHoldsEveryConstructedDirectoryOnceOverAStorm) {
  // The fixed seed repeats the same sequence in every run. Of ten values, 0 to 4 allocate, 5 to 8
  // free a random held directory and 9 shrinks the cache; with nothing held, any value allocates.
  std::mt19937 rng(23);
  std::vector<pgd_t*> held;
  for (int step = 0; step < 400; step++) {
    u32 what = rng() % 10;
    if (what < 5 || held.empty()) {
      pgd_t* dir = nullptr;
      kernel([&] { dir = pgd_alloc(nullptr); });
      ASSERT_NE(dir, nullptr);
      held.push_back(dir);
    } else if (what < 9) {
      size_t at = rng() % held.size();
      pgd_t* dir = held[at];
      held.erase(held.begin() + (long)at);
      kernel([&] { pgd_free(dir); });
    } else {
      kernel([] { kmem_cache_shrink(pgd_cache); });
    }
    std::vector<u32> list = walk_pgd_list();
    std::set<u32> on_list(list.begin(), list.end());
    // The set drops duplicates, so equal sizes mean that each directory was met once. The
    // comparison with constructed() then finds both a missing directory and one that stayed on the
    // list after its slab went.
    ASSERT_EQ(on_list.size(), list.size()) << "step " << step;
    ASSERT_EQ(on_list, constructed()) << "step " << step;
    for (pgd_t* d : held) ASSERT_TRUE(on_list.count(reinterpret_cast<u32>(d))) << "step " << step;
  }
  for (pgd_t* d : held) kernel([&] { pgd_free(d); });
  // Freed directories stay constructed and listed until their slabs are given back, so the list
  // can become empty only after the shrink.
  kernel([] { kmem_cache_shrink(pgd_cache); });
  EXPECT_EQ(pgd_list, nullptr);
  EXPECT_EQ(printed(), "");
}

TEST_F(PageTables, PageTablesAreZeroedPages) {
  pte_t* kpte = nullptr;
  page* upte = nullptr;
  kernel([&] {
    kpte = pte_alloc_one_kernel(nullptr, 0);
    // The page is dirtied and freed before the next allocation, which may get the same page back
    // and must then clear it.
    memset(kpte, 0xFF, 16);
    free_page(reinterpret_cast<unsigned long>(kpte));
    kpte = pte_alloc_one_kernel(nullptr, 0);
    upte = pte_alloc_one(nullptr, 0);
  });
  ASSERT_NE(kpte, nullptr);
  ASSERT_NE(upte, nullptr);
  const u8* k = reinterpret_cast<const u8*>(kpte);
  const u8* u = static_cast<const u8*>(page_address(upte));
  for (u32 i = 0; i < PAGE_SIZE; i++) {
    ASSERT_EQ(k[i], 0) << i;
    ASSERT_EQ(u[i], 0) << i;
  }
  u32 pmd[2] = {0xFFFFFFFF, 0xFFFFFFFF};
  // The constructor may clear one entry only; the second word guards against a longer write.
  kernel([&] { pmd_ctor(pmd, nullptr, 0); });
  EXPECT_EQ(pmd[0], 0u);
  EXPECT_EQ(pmd[1], 0xFFFFFFFFu);
}

TEST_F(PageTables, FixmapSlotBeyondTheLastAndMissingDirectoryEntryAreFailures) {
  // Slot 29 is past the last one. Slot 28 exists, but its directory entry is empty, as is the
  // entry for 0xD0000000. The log is taken and cleared after each call, so that every failure has
  // to report for itself.
  kernel([] { __set_fixmap(29, 0x100000, PAGE_KERNEL); });
  std::string beyond = printed();
  qv_printk_clear();
  kernel([] { __set_fixmap(28, 0x100000, PAGE_KERNEL); });
  std::string empty = printed();
  qv_printk_clear();
  kernel([] { set_pte_pfn(0xD0000000, 0x100, PAGE_KERNEL); });
  EXPECT_NE(beyond.find("kernel BUG at oam_pgtable:"), std::string::npos) << beyond;
  EXPECT_NE(empty.find("kernel BUG at oam_pgtable:"), std::string::npos) << empty;
  EXPECT_NE(printed().find("kernel BUG at oam_pgtable:"), std::string::npos);
  // A refused setter must stop before it writes an entry or flushes an address.
  EXPECT_EQ(tm_.machine().control_regs().counts().invlpg, 0u);
  for (const pgd_t& e : swapper_pg_dir) ASSERT_EQ(e.pgd, 0u);
}

TEST_F(PageTables, PteSetterWritesTheEntryOfAPresentTable) {
  constexpr u32 kAddr = 0xD0005000;
  u32 table = 0;
  kernel([&] { table = get_zeroed_page(GFP_KERNEL); });
  ASSERT_NE(table, 0u);
  u32 phys = 0;
  // A directory entry holds a physical address, while the table was allocated by its linear one.
  kernel([&] { phys = QV__pa(reinterpret_cast<void*>(table)); });
  swapper_pg_dir[pgd_index(kAddr)].pgd = phys | _KERNPG_TABLE;
  kernel([] { set_pte_pfn(kAddr, 0x1234, PAGE_KERNEL); });
  // 0xD0005000 selects directory entry 832 and, within its table, entry 5. Frame 0x1234 shifted by
  // 12 bits gives 0x1234000, to which the protection bits are added.
  EXPECT_EQ(reinterpret_cast<const u32*>(table)[5], 0x1234000u | PAGE_KERNEL.pgprot);
  sim::ControlRegisters::Counts n = tm_.machine().control_regs().counts();
  EXPECT_EQ(n.invlpg, 1u);
  EXPECT_EQ(n.last_invlpg, kAddr);
  EXPECT_EQ(printed(), "");
}

struct PmdCase {
  const char* name;
  u32 vaddr;
  u32 pfn;
  const char* message;  // "": written
};

class PmdSetter : public PageTables, public ::testing::WithParamInterface<PmdCase> {};

TEST_P(PmdSetter, WritesOnlyAnAlignedEntry) {
  const PmdCase& c = GetParam();
  // One entry maps four megabytes, or 1024 frames, so both numbers must be multiples of that.
  // Frame 0x2000 is 8 times 1024 and gives the entry 0x020000E3; 0x2001 and the address 0xE0001000
  // are each one page off.
  kernel([&] { set_pmd_pfn(c.vaddr, c.pfn, __pgprot(0xE3)); });
  EXPECT_EQ(printed(), c.message);
  u32 entry = swapper_pg_dir[pgd_index(c.vaddr)].pgd;
  bool written = !*c.message;
  // 0xE0001000 falls into the same directory entry as 0xE0000000, so a write that rounded the
  // address down would be seen here.
  EXPECT_EQ(entry, written ? (c.pfn << PAGE_SHIFT | 0xE3) : 0u);
  EXPECT_EQ(tm_.machine().control_regs().counts().invlpg, written ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Fixmap, PmdSetter,
    ::testing::Values(PmdCase{"Aligned", 0xE0000000, 0x2000, ""},
                      PmdCase{"AddressOffFourMegabytes", 0xE0001000, 0x2000,
                              "set_pmd_pfn: vaddr misaligned\n"},
                      PmdCase{"FrameNotAMultipleOf1024", 0xE0000000, 0x2001,
                              "set_pmd_pfn: pfn misaligned\n"}),
    [](const ::testing::TestParamInfo<PmdCase>& i) { return std::string(i.param.name); });

TEST_F(PageTables, ShowMemPrintsZeroCountsForNoNodes) {
  kernel([] { show_mem(); });
  std::string text = printed();
  size_t at = text.find("Mem-info:\n");
  ASSERT_EQ(at, 0u) << text;
  size_t swap = text.find("Free swap:            0kB\n");
  ASSERT_NE(swap, std::string::npos) << text;
  EXPECT_NE(text.find("\nFree pages:"), std::string::npos);  // the free areas between
  // Everything after the swap line is compared as a whole, so an additional line at the end fails
  // too.
  EXPECT_EQ(text.substr(swap + strlen("Free swap:            0kB\n")),
            "0 pages of RAM\n0 pages of HIGHMEM\n0 reserved pages\n0 pages shared\n"
            "0 pages swap cached\n");
}

TEST_F(PageTables, ZeroPageIsZeroAndKnownToThePageAllocator) {
  ASSERT_NE(empty_zero_page, nullptr);
  const u8* z = static_cast<const u8*>(empty_zero_page);
  for (u32 i = 0; i < PAGE_SIZE; i++) ASSERT_EQ(z[i], 0) << i;
  page* p = nullptr;
  // The way from address to page descriptor and back must end at the same address.
  kernel([&] { p = QV_virt_to_page(empty_zero_page); });
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(page_address(p), empty_zero_page);
}

TEST_F(PageTables, FreeInitmemKeepsEverything) {
  kernel([] { free_initmem(); });
  EXPECT_EQ(printed(), "");
}

// Start-up cannot go on without the cache of directories.
class PgdCacheStartUp : public linux_tasks::LinuxTasks {
 protected:
  PgdCacheStartUp() {
    init_count_ = 0;
    // The pointer is global, so it is given a static counter that remains valid after the fixture
    // is gone.
    P_INIT_COUNT = &init_count_;
  }
  static u16 init_count_;
};
u16 PgdCacheStartUp::init_count_;

// Becomes 1 only if pgtable_cache_init returns to its caller, which a panic must prevent.
volatile u32 g_returned;

TEST_F(PgdCacheStartUp, ACacheThatCannotBeMadePanics) {
  boot();
  start_task(
      [](void*) {
        // Armed inside the task, right before the call, so that the caches created earlier during
        // boot are not affected.
        qv_slab_fail_cache = &cache_cache;  // the record of a new cache cannot be had
        qv_slab_fail_after = 0;
        pgtable_cache_init();
        g_returned = 1;
      },
      nullptr, "start-up");
  std::string text;
  // Waits for the message and not for the end of the task, which does not come after a panic. The
  // text is declared outside so that a failed wait can show the last log.
  ASSERT_TRUE(wait_until([&] {
    text = printk_text();
    return text.find("pgtable_cache_init(): Cannot create pgd cache") != std::string::npos;
  })) << text;
  EXPECT_NE(text.find("PANIC"), std::string::npos) << text;
  EXPECT_EQ(g_returned, 0u);
}

}  // namespace
