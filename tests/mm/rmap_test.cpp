// Reverse mapping over fixture page tables: the chain cache and the spare, adding entries
// (direct, one chain, a chain in front), reference hints, removal (which this system never
// reaches) and unmapping with its answers. Nothing in the system makes a page-table entry, so
// the tests write the entries themselves into a page that stands for a page table.
#include <gtest/gtest.h>

#include <functional>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "sim/harness.h"

#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/rmap.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;

// The file's own dirtying: the page's mark alone.
int mark_dirty(page* p) {
  SetPageDirty(p);
  return 0;
}
const address_space_operations kFileOps = {.set_page_dirty = mark_dirty};

task_struct g_task;
constexpr u32 kTableBase = 0x40000000;  // the address the fixture's page table starts to cover

// Builds one mapped area, one page that plays a page table and one target page. Tests enter
// mappings with map(), run kernel code through kernel() and compare afterwards with the values
// taken at construction. Each test gets a fresh fixture, so a test may leave locks held or entries
// behind.
class Rmap : public ::testing::Test {
 protected:
  Rmap() {
    qv_printk_clear();
    kernel([this] {
      // The slab allocator has to be up first: pte_chain_init makes pte_chain_cache, which is one
      // of its caches.
      kmem_cache_init();
      pte_chain_init();
      table_page_ = alloc_page(GFP_KERNEL);
      target_ = alloc_page(GFP_KERNEL);
    });
    table_ = static_cast<pte_t*>(page_address(table_page_));
    // alloc_page does not promise zeroed memory, so stale bits could pass for present entries.
    for (u32 i = 0; i < PTRS_PER_PTE; i++) table_[i].pte_low = 0;
    // The page table names its address space and the first address it covers.
    mm_ = {};
    // A lock word of 0 means held, which the table_lock_held case makes use of. The zeroed mm_
    // would therefore look locked without this call.
    spin_lock_init(&mm_.page_table_lock);
    mm_.rss = 10;
    area_ = {};
    area_.vm_mm = &mm_;
    area_.vm_start = kTableBase;
    area_.vm_end = kTableBase + 64 * PAGE_SIZE;
    // Entry i stands for file page 100 + i: page 3 of the area is offset 103, the index for which
    // an unmapped entry ends as zero.
    area_.vm_pgoff = 100;
    mm_.mmap = &area_;
    // Areas are found through the tree.
    rb_link_node(&area_.vm_rb, nullptr, &mm_.mm_rb.rb_node);
    rb_insert_color(&area_.vm_rb, &mm_.mm_rb);
    table_page_->mapping = reinterpret_cast<address_space*>(&mm_);
    table_page_->index = kTableBase;
    target_->mapping = &file_;
    file_.a_ops = &kFileOps;
    // The counter is global and not reset here, so tests compare the change since this point.
    nr_mapped_before_ = per_cpu__page_states.nr_mapped;
  }

  void kernel(const std::function<void()>& body) {
    tm_.on_flat(body, &g_task);
  }

  // Entry i maps the target page at kTableBase + i pages.
  pte_t* map(u32 i, u32 bits = _PAGE_PRESENT | _PAGE_ACCESSED) {
    // All entries carry the same frame number, whichever page target_ really is; the tests tell
    // entries apart by their addresses, which is what the reverse map stores.
    table_[i].pte_low = 0x00123000 | bits;
    pte_t* ptep = &table_[i];
    kernel([&] {
      // A chain is allocated before the add, because page_add_rmap may need one and takes it from
      // its caller. What it hands back is left over and is freed here.
      pte_chain* pc = pte_chain_alloc(GFP_KERNEL);
      pte_chain_free(page_add_rmap(target_, ptep, pc));
    });
    return ptep;
  }

  bool flag(u32 bit) const { return (target_->flags >> bit) & 1; }
  // Counts pages with at least one mapping, not mappings: a second map() of the target leaves it
  // at 1.
  u32 mapped_delta() const { return per_cpu__page_states.nr_mapped - nr_mapped_before_; }
  bool bug_reported() const {
    return std::string(qv_printk_text()).find("kernel BUG at om_rmap:") != std::string::npos;
  }

  sim::TestMachine tm_;
  page* table_page_ = nullptr;
  page* target_ = nullptr;
  pte_t* table_ = nullptr;
  mm_struct mm_;
  vm_area_struct area_;
  address_space file_{};
  u32 nr_mapped_before_ = 0;
};

// ---- the chain cache and the spare ----

TEST_F(Rmap, ChainsAreZeroed128ByteObjectsAndAFreedOneBecomesTheSpare) {
  pte_chain *a = nullptr, *b = nullptr, *again = nullptr;
  u32 a_link = 1;
  kernel([&] {
    a = pte_chain_alloc(GFP_KERNEL);
    b = pte_chain_alloc(GFP_KERNEL);
    a->ptes[3] = 77;
    a->next_and_idx = 5;
    __pte_chain_free(a);
    // Read while a is the spare; freeing b next pushes a out to the cache, after which its memory
    // is no longer this test's to read.
    a_link = a->next_and_idx;
    __pte_chain_free(b);  // the old spare goes back to the cache
    again = pte_chain_alloc(GFP_KERNEL);
  });
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(kmem_cache_size(pte_chain_cache), 128u);
  // The alignment leaves the low seven bits of a chain's address zero, and next_and_idx keeps the
  // slot index, 0 to 30, in low bits beside the next chain's address.
  EXPECT_EQ(reinterpret_cast<u32>(a) % 128, 0u);
  EXPECT_EQ(reinterpret_cast<u32>(b) % 128, 0u);
  for (u32 i = 0; i < NRPTE; i++) EXPECT_EQ(b->ptes[i], 0u);
  EXPECT_EQ(again, b);
  EXPECT_EQ(per_cpu__local_pte_chain, nullptr);
  EXPECT_EQ(a_link, 0u);
}

// ---- adding ----

TEST_F(Rmap, TheFirstMappingIsDirectAndAnAnonymousPageIsMarked) {
  target_->mapping = nullptr;
  pte_t* e = map(0);
  EXPECT_TRUE(flag(PG_direct));
  EXPECT_TRUE(flag(PG_anon));
  EXPECT_EQ(target_->pte.direct, reinterpret_cast<u32>(e));
  EXPECT_EQ(mapped_delta(), 1u);
  EXPECT_FALSE(flag(PG_chainlock));
}

TEST_F(Rmap, AFilePageIsNotMarkedAnonymous) {
  map(0);
  EXPECT_TRUE(flag(PG_direct));
  EXPECT_FALSE(flag(PG_anon));
}

TEST_F(Rmap, TheSecondMappingMovesBothIntoOneChain) {
  pte_t* e0 = map(0);
  pte_t* e1 = map(1);
  EXPECT_FALSE(flag(PG_direct));
  pte_chain* pc = target_->pte.chain;
  ASSERT_NE(pc, nullptr);
  // Chains fill from the highest slot down. The former direct entry takes slot 30, the new one
  // slot 29, and the index names the lowest slot in use.
  EXPECT_EQ(pc->ptes[30], reinterpret_cast<u32>(e0));
  EXPECT_EQ(pc->ptes[29], reinterpret_cast<u32>(e1));
  EXPECT_EQ(pte_chain_idx(pc), 29u);
  EXPECT_EQ(pte_chain_next(pc), nullptr);
  EXPECT_EQ(mapped_delta(), 1u);
}

TEST_F(Rmap, The32ndMappingOpensAChainInFront) {
  // A chain has 31 slots. Mappings 0 to 30 fill slots 30 down to 0 of the first chain, and mapping
  // 31 goes to slot 30 of a new one whose next link leads to the full chain.
  for (u32 i = 0; i < 32; i++) map(i);
  pte_chain* first = target_->pte.chain;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(pte_chain_idx(first), 30u);
  EXPECT_EQ(first->ptes[30], reinterpret_cast<u32>(&table_[31]));
  pte_chain* full = pte_chain_next(first);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(pte_chain_idx(full), 0u);
  EXPECT_EQ(full->ptes[0], reinterpret_cast<u32>(&table_[30]));
  EXPECT_EQ(full->ptes[30], reinterpret_cast<u32>(&table_[0]));
  EXPECT_EQ(pte_chain_next(full), nullptr);
}

TEST_F(Rmap, AReservedPageIsLeftAloneAndTheSpareComesBack) {
  target_->flags |= 1u << PG_reserved;
  pte_chain* given = nullptr;
  pte_chain* back = nullptr;
  kernel([&] {
    given = pte_chain_alloc(GFP_KERNEL);
    back = page_add_rmap(target_, &table_[0], given);
  });
  EXPECT_EQ(back, given);
  EXPECT_EQ(target_->pte.direct, 0u);
  // Comparing the whole word also shows that no PG_direct, PG_anon or chain lock bit was left
  // behind.
  EXPECT_EQ(target_->flags, 1u << PG_reserved);
  EXPECT_EQ(mapped_delta(), 0u);
}

// ---- reference hints ----

TEST_F(Rmap, ReferencesAreCountedAndCleared) {
  map(0);
  map(1, _PAGE_PRESENT);
  map(2);
  target_->flags |= 1u << PG_referenced;
  int first = -1, second = -1;
  kernel([&] {
    pte_chain_lock(target_);
    first = page_referenced(target_);
    second = page_referenced(target_);
    pte_chain_unlock(target_);
  });
  EXPECT_EQ(first, 3);  // the flag and two accessed entries
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(flag(PG_referenced));
  for (u32 i = 0; i < 3; i++) EXPECT_EQ(table_[i].pte_low & _PAGE_ACCESSED, 0u) << i;
}

TEST_F(Rmap, AChainHoldingOneEntryTurnsDirect) {
  pte_chain* pc = nullptr;
  kernel([&] { pc = pte_chain_alloc(GFP_KERNEL); });
  table_[7].pte_low = 0x00123000 | _PAGE_PRESENT | _PAGE_ACCESSED;
  // A chain whose lone entry sits in the top slot, built by hand because adding mappings goes from
  // direct straight to two entries.
  pc->ptes[NRPTE - 1] = reinterpret_cast<u32>(&table_[7]);
  pc->next_and_idx = pte_chain_encode(nullptr, NRPTE - 1);
  target_->pte.chain = pc;
  int n = -1;
  kernel([&] {
    pte_chain_lock(target_);
    n = page_referenced(target_);
    pte_chain_unlock(target_);
  });
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(flag(PG_direct));
  EXPECT_EQ(target_->pte.direct, reinterpret_cast<u32>(&table_[7]));
  EXPECT_EQ(per_cpu__local_pte_chain, pc);  // the chain went to the spare
}

// ---- removal ----

TEST_F(Rmap, RemovalChangesNoPageHere) {
  map(0);
  map(1);
  page before = *target_;
  pte_chain chain = *target_->pte.chain;
  kernel([&] {
    page_remove_rmap(target_, &table_[0]);
    page_remove_rmap(target_, &table_[1]);
  });
  EXPECT_EQ(target_->flags, before.flags);
  EXPECT_EQ(target_->pte.chain, before.pte.chain);
  EXPECT_EQ(target_->pte.chain->next_and_idx, chain.next_and_idx);
  EXPECT_EQ(target_->pte.chain->ptes[29], chain.ptes[29]);
  EXPECT_EQ(mapped_delta(), 1u);
}

TEST_F(Rmap, ReleasingAChainLockNotHeldIsAConsistencyFailure) {
  kernel([&] { pte_chain_unlock(target_); });
  EXPECT_TRUE(bug_reported());
  EXPECT_FALSE(flag(PG_chainlock));
}

// ---- unmapping ----

struct Unmap {
  const char* name;
  bool locked;          // the page's lock bit
  bool anonymous;
  bool table_lock_held;
  u32 area_flags;
  u32 index;            // the page's index; the entry at page 3 stands for 103
  u32 entry_bits;
  // 0 means unmapped, 1 means the table lock was busy and a later try may succeed, 2 means
  // refused.
  int answer;
  bool bug;
  bool unmapped;        // entry cleared, rss and count dropped
  bool dirty;
};

class UnmapTest : public Rmap, public ::testing::WithParamInterface<Unmap> {};

TEST_P(UnmapTest, AnswersAndWhatItLeaves) {
  const Unmap& c = GetParam();
  // Must come before map(), since the anonymous mark is decided when the mapping is added.
  if (c.anonymous) target_->mapping = nullptr;
  target_->index = c.index;
  map(3, _PAGE_PRESENT | _PAGE_ACCESSED | c.entry_bits);
  if (c.locked) target_->flags |= 1u << PG_locked;
  area_.vm_flags = c.area_flags;
  // Makes the lock look held by someone else. The fixture is dropped after the case, so nothing
  // restores it.
  if (c.table_lock_held) mm_.page_table_lock.lock = 0;
  const u32 entry = table_[3].pte_low;
  const int count = page_count(target_);
  int answer = -1;
  kernel([&] {
    pte_chain_lock(target_);
    answer = try_to_unmap(target_);
    pte_chain_unlock(target_);
  });
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(bug_reported(), c.bug);
  EXPECT_EQ(flag(PG_dirty), c.dirty);
  if (c.unmapped) {
    // Offset 103 can be worked out again from the area, so the entry becomes 0. With index 500 the
    // position would be lost, so the entry keeps the offset in the form pgoff_to_pte gives it.
    u32 want = c.index == 103 ? 0 : pgoff_to_pte(c.index).pte_low;
    EXPECT_EQ(table_[3].pte_low, want);
    EXPECT_EQ(mm_.rss, 9u);
    EXPECT_EQ(page_count(target_), count - 1);
    EXPECT_EQ(target_->pte.direct, 0u);
    EXPECT_FALSE(flag(PG_direct));
    EXPECT_EQ(mapped_delta(), 0u);
  } else {
    EXPECT_EQ(table_[3].pte_low, entry);
    EXPECT_EQ(mm_.rss, 10u);
    EXPECT_EQ(page_count(target_), count);
    EXPECT_EQ(target_->pte.direct, reinterpret_cast<u32>(&table_[3]));
    EXPECT_EQ(mapped_delta(), 1u);
  }
}

// AFilePageIsUnmapped is the plain case; each other row changes one input of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnmapTest,
    ::testing::Values(
        Unmap{"AnUnlockedPageIsAConsistencyFailure", false, false, false, 0, 103, 0, 2, true,
              false, false},
        Unmap{"AnAnonymousPageIsAConsistencyFailure", true, true, false, 0, 103, 0, 2, true, false,
              false},
        Unmap{"ASpaceWhoseTableLockIsHeldIsTriedAgain", true, false, true, 0, 103, 0, 1, false,
              false, false},
        Unmap{"ALockedAreaFails", true, false, false, VM_LOCKED, 103, 0, 2, false, false, false},
        Unmap{"AFilePageIsUnmapped", true, false, false, 0, 103, 0, 0, false, true, false},
        Unmap{"AFilePageAtAnotherOffsetLeavesItInTheEntry", true, false, false, 0, 500, 0, 0,
              false, true, false},
        Unmap{"ADirtyEntryMarksThePageDirty", true, false, false, 0, 103, _PAGE_DIRTY, 0, false,
              true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Rmap, EveryEntryOfTheChainsIsUnmapped) {
  target_->index = 0;  // entries stand for other offsets: each keeps the page's offset
  // 33 mappings make a full chain of 31 and a second one in front with 2, so the walk has to cross
  // from one to the other.
  for (u32 i = 0; i < 33; i++) map(i);
  target_->flags |= 1u << PG_locked;
  atomic_set(&target_->count, 34);  // the page cache's reference and one per mapping
  mm_.rss = 33;
  int answer = -1;
  kernel([&] {
    pte_chain_lock(target_);
    answer = try_to_unmap(target_);
    pte_chain_unlock(target_);
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(mm_.rss, 0u);
  EXPECT_EQ(page_count(target_), 1);
  EXPECT_EQ(target_->pte.direct, 0u);
  EXPECT_EQ(mapped_delta(), 0u);
  for (u32 i = 0; i < 33; i++) EXPECT_EQ(table_[i].pte_low, pgoff_to_pte(0).pte_low) << i;
}

}  // namespace
