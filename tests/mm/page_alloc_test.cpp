// The page allocator over OS/2 memory objects: blocks, their release, lookups, placement,
// retries and the counters. Everything runs on the machine's ring-0 threads.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "os2/devhlp.h"
#include "os2/qvmemobj.h"
#include "os2/qvvars.h"
#include "sim/harness.h"
#include "sim/memory/physmem.h"
#include "sim/memory/vm.h"
#include "sim/os2/threads.h"

namespace {

using namespace tavro;

// Walks the circular list from the entry after head until it comes back to head, so head itself is
// not counted and an empty list gives 0. No lock is taken here, so nothing may add or remove
// entries during the walk.
size_t count_list(list_head* head) {
  size_t n = 0;
  for (list_head* l = head->next; l != head; l = l->next) n++;
  return n;
}

// Answers null both when no block is live and when there are several, so a non-null answer also
// proves the count is exactly one. list_entry steps back from the embedded list node to the
// qv_pg_entry around it.
qv_pg_entry* only_block() {
  if (count_list(&qv_pages) != 1) return nullptr;
  return list_entry(qv_pages.next, qv_pg_entry, list);
}

// Whether the linear address has a translation at the moment of the call; the physical address it
// yields is dropped.
bool mapped(sim::Machine& m, uint32_t linear) {
  uint32_t phys;
  return m.vm().translate(linear, &phys);
}

std::string printed() { return qv_printk_text(); }

TEST(PageBlocks, OrderTwoIsOneBlockOfFourPages4096Apart) {
  sim::TestMachine tm;
  page* first = nullptr;
  unsigned long addr = 0;
  tm.ring0([&] {
    first = __alloc_pages(GFP_KERNEL, 2, nullptr);
    addr = __get_free_pages(GFP_KERNEL, 2);
  });
  ASSERT_NE(first, nullptr);
  ASSERT_NE(addr, 0u);
  ASSERT_EQ(count_list(&qv_pages), 2u);
  // A new block goes in at the head of qv_pages, so the second allocation is the first entry and
  // the first allocation comes after it.
  qv_pg_entry* newest = list_entry(qv_pages.next, qv_pg_entry, list);
  qv_pg_entry* older = list_entry(qv_pages.next->next, qv_pg_entry, list);
  EXPECT_EQ(older->pages, first);
  EXPECT_EQ(newest->start, addr);
  for (qv_pg_entry* qpe : {older, newest}) {
    EXPECT_EQ(qpe->num_pages, 4u);
    EXPECT_EQ(qpe->gfp_mask, (u32)GFP_KERNEL);
    // The descriptor array begins 24 bytes into the memory that starts with the qv_pg_entry, so
    // this fixes the size of what lies in front of it.
    EXPECT_EQ(reinterpret_cast<u8*>(qpe->pages), reinterpret_cast<u8*>(qpe) + 24);
    for (u32 i = 0; i < 4; i++) {
      page* p = &qpe->pages[i];
      // Page i lies i * 4096 bytes into the block: for order 2 the offsets are 0, 4096, 8192 and
      // 12288.
      EXPECT_EQ(reinterpret_cast<uint32_t>(p->virtual_), qpe->start + i * 4096);
      EXPECT_EQ(p->flags, 0u);
      EXPECT_EQ(page_count(p), 1);
      EXPECT_EQ(p->mapping, nullptr);
      // A list node pointing to itself in both directions is an initialised, empty one; a zeroed
      // node would fail here.
      EXPECT_EQ(p->lru.next, &p->lru);
      EXPECT_EQ(p->lru.prev, &p->lru);
      EXPECT_TRUE(mapped(tm.machine(), qpe->start + i * 4096));
    }
  }
  EXPECT_EQ(count_list(&memobjs), 4u);  // two host objects a block
}

// A page's count is a locked word: it must lie within one cache line wherever the block is.
TEST(PageBlocks, NoPageCountStraddlesACacheLine) {
  sim::MachineConfig c;
  // Asks the simulated machine for misaligned memory, so that the result does not rest on blocks
  // that happen to begin on a cache line.
  c.misalign_every_other = true;
  sim::TestMachine tm(c);
  std::vector<page*> blocks;
  tm.ring0([&] {
    // These are page counts, not orders, so 3 and 17 need not be rounded to a power of two by the
    // caller.
    for (u32 n : {1u, 3u, 17u, 64u}) blocks.push_back(QV_alloc_num_pages(GFP_KERNEL, n));
  });
  // The same counts in the same order as in the allocation loop above: blocks[b] has sizes[b]
  // descriptors, and a larger number here would read past the end of an array.
  u32 sizes[] = {1, 3, 17, 64};
  for (size_t b = 0; b < blocks.size(); b++) {
    ASSERT_NE(blocks[b], nullptr);
    for (u32 i = 0; i < sizes[b]; i++) {
      uint32_t at = reinterpret_cast<uint32_t>(&blocks[b][i].count);
      // The count takes the four bytes from at to at + 3, and both ends must give the same 64-byte
      // line. An offset of 60 passes, as 60 / 64 and 63 / 64 are both 0; an offset of 62 fails, as
      // 62 / 64 is 0 and 65 / 64 is 1.
      EXPECT_EQ(at / 64, (at + 3) / 64) << "block " << b << " page " << i;
    }
  }
}

// One call of __free_pages: it starts at descriptor index and covers 1 << order pages.
// block_gone_after is the state of the block right after that call, not at the end of the
// sequence.
struct Free {
  u32 index;
  u32 order;
  bool block_gone_after;
};

struct Release {
  const char* name;
  bool raise_second_page;  // another holder keeps page 1
  std::vector<Free> frees;
};

class ReleaseTest : public ::testing::TestWithParam<Release> {};

// Each page of a fresh block has a count of one, and a free takes one from each page it covers.
// The block must stay whole until the last of its four pages reaches zero, whichever page that is,
// and then give back its memory and its mapping together.
TEST_P(ReleaseTest, BlockGoesBackOnlyWhenEveryPageIsFree) {
  const Release& r = GetParam();
  sim::TestMachine tm;
  page* first = nullptr;
  uint32_t start = 0;
  std::vector<bool> gone;
  tm.ring0([&] {
    first = __alloc_pages(GFP_KERNEL, 2, nullptr);
    // The address is read before the first free, because the descriptors go back together with the
    // block and first may not be read through afterwards.
    start = reinterpret_cast<uint32_t>(first->virtual_);
    // Page 1 now has a count of 2. The free of the whole order brings it to 1 while the other
    // three reach 0, and the later free of page 1 alone brings it to 0 and lets the block go.
    if (r.raise_second_page) get_page(&first[1]);
    for (const Free& f : r.frees) {
      __free_pages(&first[f.index], f.order);
      // This is the one allocation of the test, so an empty list means that this block is gone.
      // The state is sampled after each call because an early release would look the same at the
      // end.
      gone.push_back(list_empty(&qv_pages));
    }
  });
  for (size_t i = 0; i < r.frees.size(); i++)
    EXPECT_EQ(gone[i], r.frees[i].block_gone_after) << "after free " << i;
  EXPECT_TRUE(list_empty(&memobjs));  // both host objects went back
  for (u32 i = 0; i < 4; i++) EXPECT_FALSE(mapped(tm.machine(), start + i * 4096));
}

// The one-at-a-time case frees pages 2, 0, 3 and 1, deliberately out of order: the release must
// follow from no page being held, not from the first or last descriptor being freed.
INSTANTIATE_TEST_SUITE_P(
    Frees, ReleaseTest,
    ::testing::Values(
        Release{"WholeOrderAtOnce", false, {{0, 2, true}}},
        Release{"PagesOneAtATimeFreeItAfterTheFourth", false,
                {{2, 0, false}, {0, 0, false}, {3, 0, false}, {1, 0, true}}},
        Release{"RaisedCountKeepsTheBlock", true, {{0, 2, false}, {1, 0, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PageBlocks, FreeOfADescriptorNotOwnedIsIgnored) {
  sim::TestMachine tm;
  page stray = {};
  // With a count of 1, a free that went through would take it to 0; finding it still at 1 shows
  // that the descriptor was left untouched.
  atomic_set(&stray.count, 1);
  size_t blocks = 0;
  tm.ring0([&] {
    page* p = alloc_page(GFP_KERNEL);
    __free_pages(&stray, 0);
    // Inside the descriptor array but not on a descriptor.
    __free_pages(reinterpret_cast<page*>(reinterpret_cast<u8*>(p) + 4), 0);
    blocks = count_list(&qv_pages);
  });
  EXPECT_EQ(blocks, 1u);
  EXPECT_EQ(atomic_read(&stray.count), 1);
}

TEST(Lookups, AddressesFindTheirPageAndForeignMemoryFindsNone) {
  sim::TestMachine tm;
  unsigned long addr = 0;
  page *middle = nullptr, *last_byte = nullptr, *past_end = nullptr, *host = nullptr;
  page* first = nullptr;
  int valid = -1, host_valid = -1;
  // 99 is no valid index in a block of two pages, so the value 1 found later must have been
  // written by the look-up.
  u32 index = 99;
  qv_pg_entry* by_page = nullptr;
  tm.ring0([&] {
    addr = __get_free_pages(GFP_KERNEL, 1);
    first = virt_to_page(addr);
    // The block covers addr to addr + 8191. Offset 6144 lies in the middle of the second page and
    // must round down to descriptor 1, as must the last byte; offset 8192 is the first address
    // outside.
    middle = QV_virt_to_page(reinterpret_cast<void*>(addr + 4096 + 2048));
    last_byte = QV_virt_to_page(reinterpret_cast<void*>(addr + 8191));
    past_end = QV_virt_to_page(reinterpret_cast<void*>(addr + 8192));
    // Memory from kmalloc is usable kernel memory but no page of this allocator, so both the
    // look-up and the validity test must turn it down.
    void* block = kmalloc(100, GFP_KERNEL);
    host = QV_virt_to_page(block);
    host_valid = QV_virt_addr_valid(block);
    valid = QV_virt_addr_valid(reinterpret_cast<void*>(addr + 5));
    u32 irq;
    // The look-up by descriptor is made with qv_pages_lock held, while the look-ups by address
    // above are made without it.
    spin_lock_irqsave(&qv_pages_lock, irq);
    by_page = QV_get_qpe_from_page(middle, &index);
    spin_unlock_irqrestore(&qv_pages_lock, irq);
    kfree(block);
  });
  qv_pg_entry* qpe = only_block();
  ASSERT_NE(qpe, nullptr);
  EXPECT_EQ(first, &qpe->pages[0]);
  EXPECT_EQ(middle, &qpe->pages[1]);
  EXPECT_EQ(last_byte, &qpe->pages[1]);
  EXPECT_EQ(by_page, qpe);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(past_end, nullptr);
  EXPECT_EQ(host, nullptr);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(host_valid, 0);
}

// The look-ups by address answer for one block alike whether it is the only one or one of a
// thousand: what each address of a table gives is checked against the pages the test itself
// knows to be live.
class ManyBlocksTest : public ::testing::TestWithParam<int> {};

TEST_P(ManyBlocksTest, LookupsGiveTheSameAnswers) {
  const int live = GetParam();
  sim::TestMachine tm;
  std::vector<page*> blocks;
  // A word of the test program, whose address belongs to no block.
  static int host_word;
  struct Probe {
    const char* what;
    u32 addr;
  };
  std::vector<Probe> probes;
  std::vector<page*> by_addr;             // QV_virt_to_page
  std::vector<qv_pg_entry*> by_desc;      // QV_get_qpe_from_page
  std::vector<u32> desc_index;
  qv_memobj *record = nullptr, *record_inside = nullptr, *record_by_phys = nullptr;
  u32 phys = 0;
  tm.ring0([&] {
    for (int i = 0; i < live; i++) blocks.push_back(__alloc_pages(GFP_KERNEL, 1, nullptr));
    u32 start = (u32)blocks[0]->virtual_;
    probes = {{"first byte", start},         {"middle", start + 4096 + 2048},
              {"last byte", start + 8191},   {"one past", start + 8192},
              {"host memory", (u32)&host_word}, {"NULL", 0}};
    for (const Probe& p : probes) by_addr.push_back(QV_virt_to_page((const void*)p.addr));
    page* d = blocks[0];
    // The order matters to the checks below: entries 0 and 1 are real descriptors and must be
    // found, while those from 2 on must give null. They are a pointer one byte into a descriptor,
    // one just past the array of two, a foreign address and null.
    const page* descriptors[] = {d, d + 1, (const page*)((const u8*)d + 1), d + 2,
                                 (const page*)&host_word, nullptr};
    u32 irq;
    spin_lock_irqsave(&qv_pages_lock, irq);
    for (const page* q : descriptors) {
      u32 index = 99;
      by_desc.push_back(QV_get_qpe_from_page(q, &index));
      desc_index.push_back(index);
    }
    spin_unlock_irqrestore(&qv_pages_lock, irq);
    phys = QV__pa((const void*)start);
    // The records are searched under memlist_lock. With a second argument of 0 the address is
    // taken as linear, with 1 as physical.
    spin_lock_irqsave(&memlist_lock, irq);
    record = QV_find_memobj(start, 0);
    // A record is found by the address its object starts at, so an address one page into the same
    // object gives none.
    record_inside = QV_find_memobj(start + 4096, 0);
    record_by_phys = QV_find_memobj(phys, 1);
    spin_unlock_irqrestore(&memlist_lock, irq);
  });
  ASSERT_EQ(blocks.size(), size_t(live));
  std::map<u32, page*> live_pages;  // by the page's address
  for (page* b : blocks) {
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 2; i++) live_pages[(u32)b[i].virtual_] = &b[i];
  }
  for (size_t i = 0; i < probes.size(); i++) {
    // Rounding down to the page start gives the key: start + 6144 becomes start + 4096, the second
    // page. The address one past the block may be the first page of another block when a thousand
    // are live, so the expected answer comes from the map and is not fixed as null.
    auto it = live_pages.find(probes[i].addr & ~4095u);
    EXPECT_EQ(by_addr[i], it == live_pages.end() ? nullptr : it->second) << probes[i].what;
  }
  for (size_t i : {0u, 1u}) {
    ASSERT_NE(by_desc[i], nullptr) << "descriptor " << i;
    EXPECT_EQ(by_desc[i]->pages, blocks[0]);
    EXPECT_EQ(desc_index[i], i);
  }
  for (size_t i = 2; i < by_desc.size(); i++) EXPECT_EQ(by_desc[i], nullptr) << "descriptor " << i;
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->type, QV_MEMOBJ_HOST);
  EXPECT_EQ(record->virtAddr, (u32)blocks[0]->virtual_);
  EXPECT_EQ(record_inside, nullptr);
  EXPECT_NE(phys, 0u);
  EXPECT_EQ(record_by_phys, record);
}

INSTANTIATE_TEST_SUITE_P(LiveBlocks, ManyBlocksTest, ::testing::Values(1, 1000),
                         [](const auto& info) { return "Live" + std::to_string(info.param); });

// Address 0 is accepted quietly for both orders, unlike the foreign addresses of MisuseTest, which
// print a consistency failure. The live block must survive both calls.
TEST(Lookups, FreeOfAddressZeroDoesNothing) {
  sim::TestMachine tm;
  size_t blocks = 0;
  qv_printk_clear();
  tm.ring0([&] {
    alloc_page(GFP_KERNEL);
    for (u32 order : {0u, 3u}) free_pages(0, order);
    blocks = count_list(&qv_pages);
  });
  EXPECT_EQ(blocks, 1u);
  EXPECT_EQ(printed(), "");
}

struct Misuse {
  const char* name;
  int what;  // 0: free_pages of memory not from the allocator; 1: a zeroed high-memory page
};

class MisuseTest : public ::testing::TestWithParam<Misuse> {};

TEST_P(MisuseTest, IsAConsistencyFailureThatGoesNoFurther) {
  sim::TestMachine tm;
  // Starts at 1 so that the 0 expected in the high-memory case has to come from the call.
  unsigned long result = 1;
  size_t blocks = 0, records = 0;
  tm.ring0([&] {
    page* kept = alloc_page(GFP_KERNEL);
    // Cleared after the valid allocation, so the text checked below comes from the misuse alone.
    qv_printk_clear();
    if (GetParam().what == 0) {
      void* host = kmalloc(4096, GFP_KERNEL);
      free_pages(reinterpret_cast<unsigned long>(host), 0);
      free_pages(reinterpret_cast<unsigned long>(kept->virtual_) + 4096, 0);  // past its end
    } else {
      // The call has to return an address and clear the memory behind it, which a high-memory page
      // need not have. It is refused before anything is allocated: the records stay at the two of
      // the kept block.
      result = get_zeroed_page(GFP_KERNEL | __GFP_HIGHMEM);
    }
    blocks = count_list(&qv_pages);
    records = count_list(&memobjs);
  });
  std::string text = printed();
  EXPECT_NE(text.find("BUG at om_page_alloc:"), std::string::npos) << text;
  EXPECT_EQ(blocks, 1u);
  if (GetParam().what == 0) {
    // Two records belong to the kept block and the third to the 4096 bytes from kmalloc; a free
    // that went through would leave fewer.
    EXPECT_EQ(records, 3u);  // the host block is still there
  } else {
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(records, 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, MisuseTest,
                         ::testing::Values(Misuse{"FreeOfAnAddressNotOwned", 0},
                                           Misuse{"ZeroedPageFromHighMemory", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lookups, ZeroedPageIsZeroAndNotOwnedAfterItsFree) {
  sim::TestMachine tm;
  unsigned long addr = 0;
  bool zero = true;
  page* after = reinterpret_cast<page*>(1);
  tm.ring0([&] {
    // Dirty a page, give it back, and ask for a zeroed one: OS/2 may hand the same memory out.
    unsigned long dirty = __get_free_pages(GFP_KERNEL, 0);
    for (u32 i = 0; i < 4096; i++) reinterpret_cast<u8*>(dirty)[i] = 0xA5;
    free_pages(dirty, 0);
    // Looked up between the free and the next allocation, since the same address may belong to a
    // live page again after that. The variable starts at 1, so the null must come from the
    // look-up.
    after = QV_virt_to_page(reinterpret_cast<void*>(dirty));
    addr = get_zeroed_page(GFP_KERNEL);
    for (u32 i = 0; i < 4096; i++) zero = zero && reinterpret_cast<u8*>(addr)[i] == 0;
  });
  ASSERT_NE(addr, 0u);
  EXPECT_TRUE(zero);
  EXPECT_EQ(after, nullptr);
}

// below16 stands for two demands at once: the pages lie under 16 MB and follow each other
// physically. When it is false the pages must lie above and their order is left open.
struct Placement {
  const char* name;
  unsigned int gfp;
  bool below16;
};

class PlacementTest : public ::testing::TestWithParam<Placement> {};

TEST_P(PlacementTest, GfpFlagsChooseWhereThePagesLie) {
  const Placement& p = GetParam();
  sim::TestMachine tm;
  unsigned long addr = 0;
  tm.ring0([&] { addr = __get_free_pages(p.gfp, 2); });
  ASSERT_NE(addr, 0u);
  uint32_t first = 0;
  ASSERT_TRUE(tm.machine().vm().translate(addr, &first));
  for (u32 i = 0; i < 4; i++) {
    uint32_t phys = 0;
    ASSERT_TRUE(tm.machine().vm().translate(addr + i * 4096, &phys));
    // Compares two truth values, so a page on the wrong side of the boundary fails in either kind
    // of case.
    EXPECT_EQ(phys < sim::k16MB, p.below16) << "page " << i;
    if (p.below16) {
      EXPECT_EQ(phys, first + i * 4096) << "page " << i;  // contiguous
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PlacementTest,
    ::testing::Values(Placement{"DmaBelow16MBAndContiguous", GFP_KERNEL | __GFP_DMA, true},
                      Placement{"KernelAbove16MB", GFP_KERNEL, false},
                      Placement{"HighMemPassesThrough", GFP_HIGHUSER, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- waiting for memory ----

std::vector<uint32_t> g_hog;

// Waits before it frees, so that the allocation made after this thread was created meets exhausted
// memory first and has to retry until the blocks come back.
void freer_thread() {
  DevHlp_ProcBlockWait(reinterpret_cast<uint32_t>(&g_hog), 50, 0);
  for (uint32_t b : g_hog) DevHlp_VMFreeBlock(b);
  g_hog.clear();
}

struct Exhausted {
  const char* name;
  unsigned int gfp;
  bool served;
};

class ExhaustedTest : public ::testing::TestWithParam<Exhausted> {};

// Room is left for the header object and the page of records the first record takes, but
// not for the pages: only the page object waits or retries.
TEST_P(ExhaustedTest, PagesWaitOnlyForNoFail) {
  const Exhausted& e = GetParam();
  sim::MachineConfig c;
  // A small machine keeps the loop short that takes single pages until none is left.
  c.memory_mb = 8;
  sim::TestMachine tm(c);
  sim::Machine& m = tm.machine();
  uint32_t linear;
  while (m.vm().alloc(VMDHA_FIXED, 4096, sim::kAnyPhys, &linear) == 0) g_hog.push_back(linear);
  // Three single pages come back. With one page each for the header and the records, one is left,
  // and order 1 needs two.
  for (int i = 0; i < 3; i++) {
    m.vm().free(g_hog.back());
    g_hog.pop_back();
  }
  page* p = nullptr;
  size_t records = 0;
  tm.ring0([&] {
    // The freeing thread has to exist before the allocation, which for a no-fail request does not
    // return until memory appears. The other cases get no such thread, so nothing can turn their
    // failure into success.
    if (e.served) {
      uint32_t tid;
      m.threads().create_ring0(&tid, freer_thread);
    }
    p = alloc_pages(e.gfp, 1);
    records = count_list(&memobjs);
  });
  EXPECT_EQ(p != nullptr, e.served);
  if (e.served) {
    EXPECT_EQ(records, 2u);
    EXPECT_EQ(only_block()->pages, p);
  } else {
    EXPECT_EQ(records, 0u);  // the half-built block was undone
    EXPECT_TRUE(list_empty(&qv_pages));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ExhaustedTest,
    ::testing::Values(Exhausted{"PlainFails", GFP_KERNEL, false},
                      Exhausted{"RepeatFailsAfterOneRetry", GFP_KERNEL | __GFP_REPEAT, false},
                      Exhausted{"NoFailRetriesUntilServed", GFP_KERNEL | __GFP_NOFAIL, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- counters ----

TEST(Counters, FixedByTheHostAndUnchangedByAllocation) {
  sim::TestMachine tm;
  // The counters are set by hand to round numbers, so that each derived value below can be
  // recognised.
  qv_totavail_pages = 1000;
  totalram_pages = 4096;
  unsigned int before = 0, after = 0, buffer = 0, cache = 0, used = 7;
  sysinfo info;
  // A fill pattern marks the fields that si_meminfo leaves alone: they still read as repeated
  // 0x5A, four bytes in uptime and two in procs.
  std::memset(&info, 0x5A, sizeof info);
  tm.ring0([&] {
    before = nr_free_pages();
    // Takes eight pages. The free count must stay at 1000 and not drop to 992.
    __get_free_pages(GFP_KERNEL, 3);
    after = nr_free_pages();
    buffer = nr_free_buffer_pages();
    cache = nr_free_pagecache_pages();
    used = nr_used_zone_pages();
    si_meminfo(&info);
  });
  EXPECT_EQ(before, 1000u);
  EXPECT_EQ(after, 1000u);
  // Both derived counts follow from the 1000 pages set above: 250 is a quarter of them and the 100
  // below a tenth.
  EXPECT_EQ(buffer, 250u);
  EXPECT_EQ(cache, 100u);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(info.totalram, 4096u);
  EXPECT_EQ(info.freeram, 1000u);
  EXPECT_EQ(info.sharedram, 0u);
  EXPECT_EQ(info.bufferram, 0u);
  EXPECT_EQ(info.totalhigh, 0u);
  EXPECT_EQ(info.freehigh, 0u);
  EXPECT_EQ(info.mem_unit, 4096u);
  EXPECT_EQ(info.uptime, 0x5A5A5A5A);  // not ours to fill
  EXPECT_EQ(info.procs, 0x5A5A);
}

// nr_dirty and nr_slab lie within the first six counters and appear in both results, nr_slab as 5
// - 2 = 3. pgpgin and pgrotated lie beyond them: the full sum has them, and the short one must
// hold zeros there although the structure was not initialised.
TEST(Counters, PageStateSumsTheFirstSixOrAll) {
  sim::TestMachine tm;
  page_state part, full;
  tm.ring0([&] {
    inc_page_state(nr_dirty);
    add_page_state(nr_slab, 5);
    sub_page_state(nr_slab, 2);
    inc_page_state(pgpgin);
    add_page_state(pgrotated, 9);
    get_page_state(&part);
    get_full_page_state(&full);
  });
  EXPECT_EQ(part.nr_dirty, 1u);
  EXPECT_EQ(part.nr_slab, 3u);
  EXPECT_EQ(part.pgpgin, 0u);
  EXPECT_EQ(part.pgrotated, 0u);
  EXPECT_EQ(full.nr_slab, 3u);
  EXPECT_EQ(full.pgpgin, 1u);
  EXPECT_EQ(full.pgrotated, 9u);
}

TEST(Counters, FreeAreasReportNoZones) {
  sim::TestMachine tm;
  // 1000 pages of 4 kB give the 4000kB of the expected text and also its free:1000; slab:4 comes
  // from the counter raised below.
  qv_totavail_pages = 1000;
  tm.ring0([&] {
    add_page_state(nr_slab, 4);
    qv_printk_clear();
    show_free_areas();
  });
  EXPECT_EQ(printed(),
            "In Function get_zone_counts{om_page_alloc}: Not Implemented!\n"
            "\nFree pages:        4000kB (0kB HighMem)\n"
            "Active:0 inactive:0 dirty:0 writeback:0 unstable:0 free:1000 slab:4 mapped:0 "
            "pagetables:0\n");
}

}  // namespace
