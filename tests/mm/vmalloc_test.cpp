// Large kernel areas: sizes, the area record and its pages, refusals at every step, release
// and its refusals, copies over areas and gaps, the kernel directory walk. Kernel code runs on
// a flat stack with a Linux current (vfree tests the interrupt count there); kmalloc stays
// early, so every block is a host block the memory-object list shows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// The machine's headers come before the driver's, whose `current` is a macro.
#include "sim/harness.h"
#include "sim/memory/physmem.h"
#include "sim/memory/vm.h"

#include "asm/pgtable.h"
#include "asm/thread_info.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/string.h"
#include "linux/vmalloc.h"
#include "os2/qvmemobj.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;

task_struct g_task;

class Vmalloc : public ::testing::Test {
 protected:
  Vmalloc() {
    num_physpages = 1024;
    qv_printk_clear();
  }
  ~Vmalloc() override { num_physpages = 0; }

  // body as kernel code with a current; it must not call the C library.
  void kernel(const std::function<void()>& body) {
    tm_.on_flat(body, &g_task);
  }

  static size_t records() {
    size_t n = 0;
    for (list_head* l = memobjs.next; l != &memobjs; l = l->next) n++;
    return n;
  }
  static size_t areas() {
    size_t n = 0;
    for (vm_struct* a = vmlist; a; a = a->next) n++;
    return n;
  }
  bool mapped(const void* linear) {
    uint32_t phys;
    return tm_.machine().vm().translate(reinterpret_cast<uint32_t>(linear), &phys);
  }

  sim::TestMachine tm_;
};

// ---- sizes ----

struct Size {
  const char* name;
  unsigned long bytes;
  u32 pages;  // 0: no area
};

class SizeTest : public Vmalloc, public ::testing::WithParamInterface<Size> {};

TEST_P(SizeTest, RoundsToPagesOrRefuses) {
  const Size& c = GetParam();
  void* p = nullptr;
  kernel([&] { p = vmalloc(c.bytes); });
  if (c.pages == 0) {
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(vmlist, nullptr);
    return;
  }
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(areas(), 1u);
  EXPECT_EQ(vmlist->addr, p);
  EXPECT_EQ(vmlist->nr_pages, c.pages);
  EXPECT_EQ(vmlist->size, (c.pages + 1) * PAGE_SIZE);  // the guard page counts
  EXPECT_EQ(vmlist->flags, VM_ALLOC);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SizeTest,
    ::testing::Values(Size{"OneByteIsAPage", 1, 1}, Size{"TwoPages", 8192, 2},
                      Size{"AllPhysicalPages", 1024 * 4096, 1024}, Size{"Zero", 0, 0},
                      Size{"RoundingWraps", 0xFFFFF001u, 0},
                      Size{"MorePagesThanPhysical", 1025 * 4096, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Vmalloc, NoPhysicalPagesKnownGivesNothing) {
  num_physpages = 0;
  void* p = reinterpret_cast<void*>(1);
  kernel([&] { p = vmalloc(1); });
  EXPECT_EQ(p, nullptr);
}

TEST_F(Vmalloc, TwoPagesAreConsecutiveDescriptorsOfOneBlockAtTheAreaAddress) {
  void* p = nullptr;
  kernel([&] { p = vmalloc(8192); });
  ASSERT_NE(p, nullptr);
  vm_struct* a = vmlist;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size, 12288u);
  EXPECT_EQ(a->nr_pages, 2u);
  EXPECT_EQ(a->phys_addr, 0u);
  EXPECT_EQ(a->addr, a->pages[0]->virtual_);
  EXPECT_EQ(reinterpret_cast<u8*>(a->pages[1]->virtual_), reinterpret_cast<u8*>(p) + 4096);
  EXPECT_EQ(a->pages[1], a->pages[0] + 1);
  u32 i0 = 9, i1 = 9;
  qv_pg_entry* b0 = QV_get_qpe_from_page(a->pages[0], &i0);
  qv_pg_entry* b1 = QV_get_qpe_from_page(a->pages[1], &i1);
  ASSERT_NE(b0, nullptr);
  EXPECT_EQ(b0, b1);
  EXPECT_EQ(b0->num_pages, 2u);
  EXPECT_EQ(i0, 0u);
  EXPECT_EQ(i1, 1u);
  EXPECT_TRUE(mapped(p));
  EXPECT_TRUE(mapped(reinterpret_cast<u8*>(p) + 8191));
}

// Each VMAlloc of a vmalloc refused in turn (with the one after it, which a retry would take):
// every attempt that fails leaves no area and no host record behind, and one that gets
// through frees back to where it started.
TEST_F(Vmalloc, ARefusalAtAnyStepLeavesNothingBehind) {
  const size_t before = records();
  u32 failures = 0;
  for (u32 n = 1;; n++) {
    ASSERT_LT(n, 40u) << "the refusals never ran out";
    tm_.machine().refuse_vmalloc(n, 2);
    void* p = nullptr;
    kernel([&] { p = vmalloc(8192); });
    bool refused_inside = tm_.machine().vmalloc_refusals_left() < 2;
    tm_.machine().refuse_vmalloc(0, 0);
    if (p) {
      kernel([&] { vfree(p); });
    } else {
      failures++;
    }
    EXPECT_EQ(vmlist, nullptr) << "refusal " << n;
    EXPECT_EQ(records(), before) << "refusal " << n;
    if (!refused_inside) break;
  }
  EXPECT_GE(failures, 4u);  // the record, the array, and the block's two objects
}

// ---- release ----

TEST_F(Vmalloc, RealFreeReturnsTheBlockAndTheRecords) {
  const size_t before = records();
  void* p = nullptr;
  kernel([&] { p = vmalloc(3 * 4096); });
  ASSERT_NE(p, nullptr);
  EXPECT_GT(records(), before);
  kernel([&] { vfree(p); });
  EXPECT_EQ(vmlist, nullptr);
  EXPECT_EQ(records(), before);
  EXPECT_FALSE(mapped(p));
  EXPECT_TRUE(list_empty(&qv_pages));
  EXPECT_EQ(std::string(qv_printk_text()), "");
}

struct BadFree {
  const char* name;
  u32 offset;   // from the area's start
  const char* message;
};

class BadFreeTest : public Vmalloc, public ::testing::WithParamInterface<BadFree> {};

TEST_P(BadFreeTest, PrintsItsMessageAndFreesNothing) {
  const BadFree& c = GetParam();
  void* p = nullptr;
  kernel([&] { p = vmalloc(8192); });
  ASSERT_NE(p, nullptr);
  const size_t before = records();
  void* bad = reinterpret_cast<u8*>(p) + c.offset;
  kernel([&] { vfree(bad); });
  char want[96];
  tavro::snprintf(want, sizeof want, c.message, bad);
  EXPECT_NE(std::string(qv_printk_text()).find(want), std::string::npos) << qv_printk_text();
  EXPECT_EQ(areas(), 1u);
  EXPECT_EQ(records(), before);
  EXPECT_TRUE(mapped(p));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, BadFreeTest,
    ::testing::Values(BadFree{"Unaligned", 4, "Trying to vfree() bad address (%p)\n"},
                      BadFree{"AlignedNotAnArea", 4096,
                              "Trying to vfree() nonexistent vm area (%p)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Vmalloc, FreeInInterruptContextIsAConsistencyFailureAndTheAreaStays) {
  void* p = nullptr;
  kernel([&] { p = vmalloc(4096); });
  ASSERT_NE(p, nullptr);
  kernel([&] {
    current_thread_info()->preempt_count += 0x10000;
    vfree(p);
    vunmap(p);
    current_thread_info()->preempt_count -= 0x10000;
  });
  std::string text = qv_printk_text();
  EXPECT_NE(text.find("kernel BUG at om_vmalloc:"), std::string::npos) << text;
  EXPECT_EQ(areas(), 1u);
  EXPECT_TRUE(mapped(p));
  kernel([&] { vfree(p); });
  EXPECT_EQ(vmlist, nullptr);
}

TEST_F(Vmalloc, VunmapOfAVmapAreaKeepsTheCallersPages) {
  page* first = nullptr;
  void* v = nullptr;
  void* scattered = reinterpret_cast<void*>(1);
  kernel([&] {
    first = alloc_pages(GFP_KERNEL, 2);
    page* run[4] = {first, first + 1, first + 2, first + 3};
    v = vmap(run, 4, VM_MAP, PAGE_KERNEL);
    page* gap[2] = {first, first + 2};
    scattered = vmap(gap, 2, VM_MAP, PAGE_KERNEL);
  });
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(v, first->virtual_);
  EXPECT_EQ(scattered, nullptr);
  ASSERT_EQ(areas(), 1u);
  EXPECT_EQ(vmlist->size, 5 * PAGE_SIZE);
  kernel([&] { vunmap(v); });
  EXPECT_EQ(vmlist, nullptr);
  for (int i = 0; i < 4; i++) EXPECT_EQ(page_count(first + i), 1);
  void* start = first->virtual_;
  EXPECT_TRUE(mapped(start));
  kernel([&] { __free_pages(first, 2); });
  EXPECT_FALSE(mapped(start));
}

// ---- copies ----

class Copies : public Vmalloc {
 protected:
  // Two areas, the later one higher, each page filled with its own byte.
  void SetUp() override {
    kernel([&] {
      lo_ = static_cast<u8*>(vmalloc(2 * 4096));
      hi_ = static_cast<u8*>(vmalloc(4096));
      if (lo_) tavro::memset(lo_, 0x11, 2 * 4096);
      if (hi_) tavro::memset(hi_, 0x22, 4096);
    });
    ASSERT_NE(lo_, nullptr);
    ASSERT_NE(hi_, nullptr);
    ASSERT_GT(hi_, lo_ + 3 * 4096) << "the second area lies above the first";
  }
  u8* lo_ = nullptr;
  u8* hi_ = nullptr;
};

TEST_F(Copies, AreasAreListedInAscendingOrder) {
  ASSERT_EQ(areas(), 2u);
  EXPECT_EQ(vmlist->addr, lo_);
  EXPECT_EQ(vmlist->next->addr, hi_);
}

// The mended order: one read from the lower start gives the lower bytes, zeros for the gap
// (the guard page among them) and then the higher bytes.
TEST_F(Copies, OneReadOverBothAreasKeepsEveryByteInPlace) {
  const u32 span = (u32)(hi_ - lo_) + 4096;
  std::vector<char> buf(span, 0x7F);
  long n = 0;
  char* out = buf.data();
  kernel([&] { n = vread(out, reinterpret_cast<char*>(lo_), span); });
  ASSERT_EQ(n, (long)span);
  for (u32 i = 0; i < span; i++) {
    char want = i < 8192 ? 0x11 : lo_ + i < hi_ ? 0 : 0x22;
    ASSERT_EQ(buf[i], want) << "byte " << i;
  }
}

TEST_F(Copies, ReadBeforeTheFirstAreaYieldsZerosUpToIt) {
  char buf[32];
  long n = 0;
  kernel([&] {
    tavro::memset(buf, 0x7F, sizeof buf);
    n = vread(buf, reinterpret_cast<char*>(lo_ - 16), sizeof buf);
  });
  EXPECT_EQ(n, 32);
  for (int i = 0; i < 16; i++) EXPECT_EQ(buf[i], 0) << i;
  for (int i = 16; i < 32; i++) EXPECT_EQ(buf[i], 0x11) << i;
}

TEST_F(Copies, ReadStopsAtTheLastAreasGuardPage) {
  char buf[64];
  long n = 0;
  kernel([&] { n = vread(buf, reinterpret_cast<char*>(hi_ + 4096 - 8), sizeof buf); });
  EXPECT_EQ(n, 8);
}

TEST_F(Copies, WriteFillsTheAreasAndLeavesTheGapsAlone) {
  const u32 span = (u32)(hi_ - lo_) + 4096;
  std::vector<char> buf(span, 0x33);
  long n = 0;
  char* in = buf.data();
  kernel([&] { n = vwrite(in, reinterpret_cast<char*>(lo_ + 8192 - 4), span - 8192 + 4); });
  EXPECT_EQ(n, (long)(span - 8192 + 4));
  for (int i = 0; i < 8192 - 4; i++) ASSERT_EQ(lo_[i], 0x11) << i;
  for (int i = 8192 - 4; i < 8192; i++) EXPECT_EQ(lo_[i], 0x33) << i;
  for (int i = 0; i < 4096; i++) ASSERT_EQ(hi_[i], 0x33) << i;
}

// ---- the kernel directory ----

TEST_F(Vmalloc, ANonTableEntryOverAnAreaIsReportedAndCleared) {
  void* p = nullptr;
  kernel([&] { p = vmalloc(4096); });
  ASSERT_NE(p, nullptr);
  pgd_t& dir = swapper_pg_dir[pgd_index(reinterpret_cast<u32>(p))];
  ASSERT_EQ(dir.pgd, 0u);
  dir.pgd = 0x12345067;  // present and written, but not a kernel page table
  qv_printk_clear();
  kernel([&] { vfree(p); });
  u32 after = dir.pgd;
  dir.pgd = 0;
  EXPECT_EQ(after, 0u);
  EXPECT_NE(std::string(qv_printk_text()).find("om_vmalloc:51: bad pmd 12345067.\n"),
            std::string::npos)
      << qv_printk_text();
  EXPECT_EQ(vmlist, nullptr);
}

// A table entry over an area: its page entries are exchanged with zero, and one that is
// neither present nor a protection-none entry is reported.
TEST_F(Vmalloc, ASwappedOutEntryInAKernelTableIsReportedAndCleared) {
  void* p = nullptr;
  unsigned long table_addr = 0;
  kernel([&] {
    p = vmalloc(2 * 4096);
    table_addr = get_zeroed_page(GFP_KERNEL);
  });
  ASSERT_NE(p, nullptr);
  ASSERT_NE(table_addr, 0u);
  uint32_t table_phys = 0;
  ASSERT_TRUE(tm_.machine().vm().translate(table_addr, &table_phys));
  u32 at = reinterpret_cast<u32>(p);
  auto* table = reinterpret_cast<pte_t*>(table_addr);
  u32 slot = (at >> PAGE_SHIFT) % PTRS_PER_PTE;
  if (slot + 1 < PTRS_PER_PTE) table[slot + 1].pte_low = 0x00456000;  // swapped out: not present
  table[slot].pte_low = 0x00789000 | _PAGE_PROTNONE;                // no access, still present
  pgd_t& dir = swapper_pg_dir[pgd_index(at)];
  dir.pgd = table_phys | _KERNPG_TABLE;
  qv_printk_clear();
  kernel([&] { vfree(p); });
  dir.pgd = 0;
  std::string text = qv_printk_text();
  EXPECT_EQ(table[slot].pte_low, 0u);
  if (slot + 1 < PTRS_PER_PTE) {
    EXPECT_EQ(table[slot + 1].pte_low, 0u);
    EXPECT_NE(text.find("Whee.. Swapped out page in kernel page table\n"), std::string::npos) << text;
  }
  EXPECT_EQ(text.find("bad pmd"), std::string::npos) << text;
  EXPECT_EQ(vmlist, nullptr);
}

TEST(KernelDirectory, IsPageAlignedAndEmpty) {
  EXPECT_EQ(reinterpret_cast<uint32_t>(swapper_pg_dir) % 4096, 0u);
  for (u32 i = 0; i < PTRS_PER_PGD; i++) ASSERT_EQ(swapper_pg_dir[i].pgd, 0u) << i;
}

}  // namespace
