// Boot memory straight from OS/2, and the page-table operations that report that nothing is
// there.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim/harness.h"
#include "sim/memory/vm.h"

#include "linux/bootmem.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "os2/qvmmap.h"

namespace {

using namespace tavro;

// The allocation runs inside ring0 while the checks run outside it, on the machine's own map of
// linear addresses. Once freed, p serves only as a number: translate must fail for it, which shows
// that the free gave the memory back.
TEST(BootMemory, IsOneFixedObjectOfAtLeastThePageAskedFor) {
  sim::TestMachine tm;
  void* p = nullptr;
  tm.ring0([&] { p = __alloc_bootmem(0x1000, 0x1000, 0); });
  ASSERT_NE(p, nullptr);
  sim::Vm& vm = tm.machine().vm();
  uint32_t flags = 0;
  ASSERT_TRUE(vm.flags_of(reinterpret_cast<uint32_t>(p), &flags));
  EXPECT_EQ(flags, 0x2002u);  // fixed: the pid hashes in it change with interrupts disabled
  EXPECT_TRUE(vm.verify_access(reinterpret_cast<uint32_t>(p), 4096, true));
  tm.ring0([&] { free_bootmem(reinterpret_cast<unsigned long>(p), 0x1000); });
  uint32_t phys;
  EXPECT_FALSE(vm.translate(reinterpret_cast<uint32_t>(p), &phys));
}

TEST(BootMemory, ARefusedObjectGivesNull) {
  sim::TestMachine tm;
  // Starts as a non-null value, so that a null at the end can only have been stored by the call.
  void* p = reinterpret_cast<void*>(1);
  tm.machine().refuse_vmalloc();
  tm.ring0([&] { p = __alloc_bootmem(100, 16, 0); });
  EXPECT_EQ(p, nullptr);
}

TEST(BootMemory, ReserveAndFreeAllReportThemselvesNotImplemented) {
  sim::TestMachine tm;
  qv_printk_clear();
  // Both start at 1 because both expected answers are 0; a call that was never made would leave
  // the 1 behind.
  unsigned long freed = 1, init = 1;
  tm.ring0([&] {
    init = init_bootmem(0, 100);
    reserve_bootmem(0x100000, 4096);
    freed = free_all_bootmem();
  });
  EXPECT_EQ(init, 0u);
  EXPECT_EQ(freed, 0u);
  // The whole log is compared, so init_bootmem is also shown to print nothing: only the two other
  // calls leave a line, in the order they were made.
  EXPECT_EQ(std::string(qv_printk_text()),
            "In Function reserve_bootmem{om_bootmem}: Not Implemented!\n"
            "In Function free_all_bootmem{om_bootmem}: Not Implemented!\n");
}

// ---- page-table stubs ----

struct Stub {
  const char* name;
  // Brings operations of different signatures into one form. For those that return void the lambda
  // itself answers 0, so such a row only shows that the call comes back and prints nothing.
  std::function<long()> call;
  long answer;
};

// Zeroed static storage seen as an area. Every call gives the same address, and no caller fills in
// a field, so a stub can find only zeros there.
vm_area_struct* some_vma() {
  static u32 words[16];
  return reinterpret_cast<vm_area_struct*>(words);
}

mm_struct* some_mm() {
  static u32 words[64];
  return reinterpret_cast<mm_struct*>(words);
}

// Turns a pointer answer into the type of Stub::answer; a null pointer becomes 0.
long ptr(const void* p) { return reinterpret_cast<long>(p); }

TEST(PageTableStubs, AnswerThatNothingIsThereAndPrintNothing) {
  pmd_t pmd{};
  pgd_t pgd{};
  page* pages[4] = {};
  // An arbitrary non-zero count handed to unmap_vmas by address. It must still be 7 after the
  // loop, so the stub may neither clear it nor add to it.
  unsigned long accounted = 7;
  mmu_gather* tlb = &per_cpu__mmu_gathers;
  // The lambdas hold the locals above by reference and run only in the loop below, so those locals
  // must stay in scope until it ends.
  const Stub stubs[] = {
      {"clear_page_tables", [&] { clear_page_tables(tlb, 0, 768); return 0L; }, 0},
      {"pte_alloc_map", [&] { return ptr(pte_alloc_map(some_mm(), &pmd, 0x1000)); }, 0},
      {"pte_alloc_kernel", [&] { return ptr(pte_alloc_kernel(some_mm(), &pmd, 0xC1000000)); }, 0},
      {"__pmd_alloc", [&] { return ptr(__pmd_alloc(some_mm(), &pgd, 0x1000)); }, 0},
      {"copy_page_range", [&] { return (long)copy_page_range(some_mm(), some_mm(), some_vma()); }, 0},
      {"unmap_vmas",
       [&] { return (long)unmap_vmas(&tlb, some_mm(), some_vma(), 0, ~0ul, &accounted, nullptr); },
       0},
      {"zap_page_range", [&] { zap_page_range(some_vma(), 0x1000, 0x2000, nullptr); return 0L; }, 0},
      {"follow_page", [&] { return ptr(follow_page(some_mm(), 0x1000, 1)); }, 0},
      {"get_user_pages",
       [&] { return (long)get_user_pages(nullptr, some_mm(), 0x1000, 4, 1, 0, pages, nullptr); }, 0},
      {"zeromap_page_range",
       [&] { return (long)zeromap_page_range(some_vma(), 0x1000, 0x1000, PAGE_KERNEL); }, 0},
      {"remap_page_range with an area",
       [&] { return (long)remap_page_range(some_vma(), 0x1000, 0xC1000000, 4096, PAGE_KERNEL); },
       0},
      {"swapin_readahead", [&] { swapin_readahead(swp_entry_t{5}, 0x1000, some_vma()); return 0L; }, 0},
      {"handle_mm_fault", [&] { return (long)handle_mm_fault(some_mm(), some_vma(), 0x1000, 1); }, 0},
      {"make_pages_present", [&] { return (long)make_pages_present(0x1000, 0x3000); }, 0},
      {"vmalloc_to_page", [&] { return ptr(vmalloc_to_page(reinterpret_cast<void*>(0xC1000000))); }, 0},
      {"get_gate_vma", [&] { return ptr(get_gate_vma(nullptr)); }, 0},
      {"in_gate_area", [&] { return (long)in_gate_area(nullptr, 0xFFFFE000); }, 0},
  };
  sim::TestMachine tm;
  qv_printk_clear();
  for (const Stub& s : stubs) {
    // No row expects -1, so a call that did not run shows up as a mismatch under its row's name.
    long got = -1;
    tm.ring0([&] { got = s.call(); });
    EXPECT_EQ(got, s.answer) << s.name;
  }
  EXPECT_EQ(accounted, 7u);
  for (page* p : pages) EXPECT_EQ(p, nullptr);
  EXPECT_EQ(std::string(qv_printk_text()), "");
  EXPECT_EQ(vm_mapped_mem_root, nullptr);  // an area never reaches the user mappings
}

}  // namespace
