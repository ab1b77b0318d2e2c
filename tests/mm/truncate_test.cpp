// Truncation and invalidation over a file of four filled pages: what each offset keeps and
// zeroes, pages held by other tasks (locked, under write-back) that go in the waiting pass,
// the buffers' invalidation, and what invalidation leaves.
#include "tests/mm/page_cache_fixture.h"

#include "linux/buffer_head.h"
#include "linux/writeback.h"

namespace page_cache {
namespace {

TestFile f;
page* pages[4];

class Truncation : public PageCache {
 protected:
  Truncation() {
    test_mapping::init(&f, 4 * PAGE_SIZE);
    run([] {
      for (u32 i = 0; i < 4; i++) pages[i] = test_mapping::cached_page(&f, i, true);
    });
  }
  static page* cached(u32 index) {
    return static_cast<page*>(radix_tree_lookup(&f.ino.i_data.page_tree, index));
  }
};

struct Cut {
  const char* name;
  loff_t offset;
  u32 kept;            // pages 0 .. kept - 1 stay
  u32 zeroed_from;     // in the last kept page; 0: that page is whole
};

class CutTest : public Truncation, public ::testing::WithParamInterface<Cut> {};

TEST_P(CutTest, KeepsThePagesBeforeTheOffsetAndZeroesThePartialTail) {
  const Cut& c = GetParam();
  run([&] { truncate_inode_pages(&f.ino.i_data, c.offset); });
  EXPECT_EQ(f.ino.i_data.nrpages, c.kept);
  for (u32 i = 0; i < 4; i++) EXPECT_EQ(cached(i) != nullptr, i < c.kept) << "page " << i;
  for (u32 i = 0; i < c.kept; i++) {
    const auto* bytes = static_cast<const u8*>(page_address(pages[i]));
    bool partial = c.zeroed_from && i == c.kept - 1;
    u32 whole_to = partial ? c.zeroed_from : PAGE_SIZE;
    u32 wrong = 0;
    for (u32 b = 0; b < PAGE_SIZE; b++)
      if (bytes[b] != (b < whole_to ? test_mapping::pattern(i, b) : 0)) wrong++;
    EXPECT_EQ(wrong, 0u) << "page " << i;
    EXPECT_TRUE(PageUptodate(pages[i]));
    EXPECT_FALSE(PageLocked(pages[i]));
  }
  EXPECT_EQ(f.invalidatepage_calls, 0u);  // no page has buffers
  EXPECT_FALSE(reported_bug("lm_truncate")) << printed();
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, CutTest,
    ::testing::Values(Cut{"ZeroDropsEveryPage", 0, 0, 0},
                      Cut{"InsideThePageAfterTheFirstZeroesItsTail", 5000, 2, 904},
                      Cut{"APageBoundaryLeavesTheFirstTwoWhole", 8192, 2, 0},
                      Cut{"BeyondTheEndKeepsEverything", 1ll << 40, 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- buffers ----

struct Buffers {
  const char* name;
  loff_t offset;
  bool slot;                     // the mapping has invalidatepage
  u32 calls;                     // of invalidatepage (or block_invalidatepage)
  unsigned long offsets[2];
};

class BuffersTest : public Truncation, public ::testing::WithParamInterface<Buffers> {};

// Pages 1 and 3 carry buffers: marked only for the mapping's slot, real 1024-byte ones, mapped
// and dirty, for the buffer layer.
TEST_P(BuffersTest, APageWithBuffersIsInvalidatedFromTheOffsetInIt) {
  const Buffers& c = GetParam();
  struct {
    bool private3;
    u32 word3, count3_before, count3_after;
    bool private1;
    u32 state1[4];
    void* bdev1[4];
  } r = {};
  if (!c.slot) {
    f.ops.invalidatepage = nullptr;
    f.ops.releasepage = nullptr;
  }
  run([&] {
    for (page* p : {pages[1], pages[3]}) {
      if (c.slot)
        SetPagePrivate(p);
      else
        create_empty_buffers(p, 1024, (1u << BH_Mapped) | (1u << BH_Dirty));
    }
    page_cache_get(pages[3]);  // the descriptor outlives the truncation
    r.count3_before = page_count(pages[3]);
  });
  run([&] { truncate_inode_pages(&f.ino.i_data, c.offset); });
  run([&] {
    r.private3 = PagePrivate(pages[3]);
    r.word3 = pages[3]->private_;
    r.count3_after = page_count(pages[3]);
    page_cache_release(pages[3]);
    if (!c.offset) return;  // page 1 went too
    r.private1 = PagePrivate(pages[1]);
    if (!c.slot && r.private1) {
      buffer_head* bh = page_buffers(pages[1]);
      for (int i = 0; i < 4; i++, bh = bh->b_this_page) {
        r.state1[i] = bh->b_state;
        r.bdev1[i] = bh->b_bdev;
      }
    }
  });
  if (c.slot) {
    ASSERT_EQ(f.invalidatepage_calls, c.calls);
    for (u32 i = 0; i < c.calls; i++) EXPECT_EQ(f.invalidate_offset[i], c.offsets[i]) << i;
  } else {
    EXPECT_EQ(f.invalidatepage_calls, 0u);
    EXPECT_EQ(f.releasepage_calls, 0u);
    // Page 3 went whole: its ring is freed and the page's reference for it dropped.
    EXPECT_FALSE(r.private3);
    EXPECT_EQ(r.word3, 0u);
    EXPECT_LT(r.count3_after, r.count3_before);
    // Page 1 keeps its ring; the buffers from 904 on (those at 1024 and after) are clean and
    // unmapped, the first keeps its state.
    ASSERT_TRUE(r.private1);
    EXPECT_EQ(r.state1[0] & ((1u << BH_Mapped) | (1u << BH_Dirty)), (1u << BH_Mapped) | (1u << BH_Dirty));
    for (int i = 1; i < 4; i++) {
      EXPECT_EQ(r.state1[i] & ((1u << BH_Mapped) | (1u << BH_Dirty) | (1u << BH_Lock)), 0u) << i;
      EXPECT_EQ(r.bdev1[i], nullptr) << i;
    }
  }
  EXPECT_EQ(f.ino.i_data.nrpages, c.offset ? 2u : 0u);
  EXPECT_FALSE(reported_bug("of_buffer")) << printed();
}

INSTANTIATE_TEST_SUITE_P(
    Pages, BuffersTest,
    ::testing::Values(
        // Page 3 goes whole (offset 0); page 1 keeps its head and is invalidated from 904.
        Buffers{"ThroughTheMappingsSlot", 5000, true, 2, {0, 904}},
        Buffers{"ThroughTheBufferLayerWithoutTheSlot", 5000, false, 2, {0, 904}},
        Buffers{"EveryPageWhole", 0, true, 2, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- pages other tasks hold ----

struct Truncator {
  loff_t offset;
  volatile u32 done;
};

void truncate_file(void* arg) {
  auto* t = static_cast<Truncator*>(arg);
  truncate_inode_pages(&f.ino.i_data, t->offset);
  t->done = 1;
}

TEST_F(Truncation, APageLockedElsewhereGoesInTheWaitingPassAfterItsUnlock) {
  static Truncator t{0, 0};
  run([] { lock_page(pages[2]); });
  boot();
  task_struct* task = start_task(truncate_file, &t, "truncator");
  ASSERT_TRUE(wait_until([&] { return asleep(task); }));
  // The first pass took the pages it could lock.
  EXPECT_EQ(f.ino.i_data.nrpages, 1u);
  EXPECT_NE(cached(2), nullptr);
  EXPECT_EQ(t.done, 0u);
  on_flat([] { unlock_page(pages[2]); });
  ASSERT_TRUE(wait_until([] { return t.done != 0; }));
  EXPECT_EQ(f.ino.i_data.nrpages, 0u);
}

TEST_F(Truncation, APageUnderWriteBackGoesInTheWaitingPassAfterItsWriteBackEnds) {
  static Truncator t{0, 0};
  static page* held;
  run([] {
    held = pages[1];
    page_cache_get(held);  // the descriptor outlives the truncation
    test_set_page_writeback(held);
  });
  boot();
  task_struct* task = start_task(truncate_file, &t, "truncator");
  ASSERT_TRUE(wait_until([&] { return asleep(task); }));
  EXPECT_EQ(f.ino.i_data.nrpages, 1u);
  EXPECT_NE(cached(1), nullptr);
  EXPECT_TRUE(PageLocked(held));  // the waiting pass holds it while it waits
  on_flat([] { end_page_writeback(held); });
  ASSERT_TRUE(wait_until([] { return t.done != 0; }));
  EXPECT_EQ(f.ino.i_data.nrpages, 0u);
  EXPECT_EQ(held->mapping, nullptr);
  EXPECT_FALSE(PageLocked(held));
}

// ---- invalidation ----

TEST_F(Truncation, InvalidationLeavesBusyAndMappedPagesAndCountsWhatWent) {
  static page* more[2];
  unsigned long removed = 0;
  run([&] {
    more[0] = test_mapping::cached_page(&f, 4, true);
    more[1] = test_mapping::cached_page(&f, 5, true);
    set_page_dirty(pages[1]);
    lock_page(pages[2]);
    test_set_page_writeback(pages[3]);
    more[0]->pte.direct = 0x1000;  // some page-table entry maps it
    removed = invalidate_inode_pages(&f.ino.i_data);
  });
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(cached(0), nullptr);
  EXPECT_EQ(cached(5), nullptr);
  for (u32 i : {1u, 2u, 3u, 4u}) EXPECT_NE(cached(i), nullptr) << i;
  EXPECT_EQ(f.ino.i_data.nrpages, 4u);
  EXPECT_TRUE(PageLocked(pages[2]));  // still its holder's
}

TEST_F(Truncation, InvalidatingEveryPageOnlyCleansAMappedOne) {
  run([] {
    set_page_dirty(pages[0]);
    set_page_dirty(pages[2]);
    pages[0]->pte.direct = 0x1000;
    invalidate_inode_pages2(&f.ino.i_data);
  });
  EXPECT_NE(cached(0), nullptr);
  EXPECT_FALSE(PageDirty(pages[0]));
  EXPECT_NE(cached(2), nullptr);  // dirty and not mapped: invalidation leaves it
  EXPECT_EQ(cached(1), nullptr);
  EXPECT_EQ(cached(3), nullptr);
}

}  // namespace
}  // namespace page_cache
