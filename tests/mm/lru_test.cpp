// The LRU lists and page vectors, the committed-memory count, the batched per-CPU counter and
// the swap cluster; and the release of a page's last reference, which gives its block back to
// OS/2 once every page of the block is unused.
#include "tests/mm/page_cache_fixture.h"

#include "linux/mmzone.h"
#include "linux/pagevec.h"
#include "linux/percpu_counter.h"
#include "linux/swap.h"
#include "linux/writeback.h"
#include "os2/qvvars.h"

namespace page_cache {
namespace {

// Calls the page cache's bookkeeping directly inside run and compares its counters with
// independent evidence: walked lists, reference counts and the number of blocks held. Lru supplies
// a file and pages on the inactive list; Release first exercises the cache once, then records the
// block counts that its tests must return to. A page may be referenced by the cache, by a finder
// and by the vector in which it waits for its list, and its block can go only when these are
// dropped. That is why tests drain the vectors before they compare list or block counts.
TestFile f;

class Lru : public PageCache {
 protected:
  Lru() { test_mapping::init(&f, 64 * PAGE_SIZE); }
  // Counts by walking the links, so the result can be checked against the zone's own nr_inactive
  // and nr_active.
  static size_t on_list(const list_head* head) {
    size_t n = 0;
    for (const list_head* l = head->next; l != head; l = l->next) n++;
    return n;
  }
  // A cached page moved onto the inactive list.
  static page* inactive_page(u32 index) {
    // lru_cache_add only queues the page in a vector; without the drain it would not be on the
    // list yet. Afterwards the cache's reference is the one left.
    page* p = test_mapping::cached_page(&f, index, true);
    lru_cache_add(p);
    lru_add_drain();
    return p;
  }
};

TEST_F(Lru, TheSixteenthAddMovesSixteenPagesAtOnceAndADrainMovesFewer) {
  page* p[19] = {};
  // The counts start at 99, which no step can produce, so a value that was not filled in fails the
  // test.
  u32 after15 = 99, after16 = 99, after18 = 99, drained = 99;
  run([&] {
    for (u32 i = 0; i < 19; i++) p[i] = test_mapping::cached_page(&f, i, true);
    // Fifteen pages just wait. The sixteenth fills the vector and all sixteen move; the next three
    // wait again until the drain brings the list to 19.
    for (u32 i = 0; i < 15; i++) lru_cache_add(p[i]);
    after15 = qv_zone.nr_inactive;
    lru_cache_add(p[15]);
    after16 = qv_zone.nr_inactive;
    lru_cache_add(p[16]);
    lru_cache_add(p[17]);
    lru_cache_add(p[18]);
    after18 = qv_zone.nr_inactive;
    lru_add_drain();
    drained = qv_zone.nr_inactive;
  });
  EXPECT_EQ(after15, 0u);
  EXPECT_EQ(after16, 16u);
  EXPECT_EQ(after18, 16u);
  EXPECT_EQ(drained, 19u);
  EXPECT_EQ(on_list(&qv_zone.inactive_list), 19u);
  for (page* pg : p) {
    EXPECT_TRUE(PageLRU(pg));
    EXPECT_EQ(page_count(pg), 1);  // the queueing references are gone
  }
}

// The first use only sets the referenced mark. The second finds it, moves the page to the head of
// the active list and clears the mark. The event counter runs on across tests, so its difference
// is compared.
TEST_F(Lru, TwoUsesOfAnInactivePageActivateItAndClearItsMark) {
  page* p = nullptr;
  bool referenced_after_first = false, active_after_first = true;
  page_state before = {}, after = {};
  run([&] {
    p = inactive_page(0);
    get_full_page_state(&before);
    mark_page_accessed(p);
    referenced_after_first = PageReferenced(p);
    active_after_first = PageActive(p);
    mark_page_accessed(p);
    get_full_page_state(&after);
  });
  EXPECT_TRUE(referenced_after_first);
  EXPECT_FALSE(active_after_first);
  EXPECT_TRUE(PageActive(p));
  EXPECT_FALSE(PageReferenced(p));
  EXPECT_EQ(qv_zone.nr_active, 1u);
  EXPECT_EQ(qv_zone.nr_inactive, 0u);
  EXPECT_EQ(qv_zone.active_list.next, &p->lru);
  EXPECT_EQ(after.pgactivate - before.pgactivate, 1u);
}

TEST_F(Lru, RotatingADirtyPageAnswersOneAndLeavesItsWriteBack) {
  page* p = nullptr;
  page* other = nullptr;
  int rc = 0;
  page_state before = {}, after = {};
  run([&] {
    // Added first, so that p ends up at the head. With p alone on the list, head and tail would be
    // the same and a rotation could not be seen.
    other = inactive_page(1);
    p = inactive_page(0);
    set_page_dirty(p);
    test_set_page_writeback(p);
    get_full_page_state(&before);
    rc = rotate_reclaimable_page(p);
    get_full_page_state(&after);
  });
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(PageWriteback(p));
  EXPECT_EQ(qv_zone.inactive_list.next, &p->lru);  // still at the head
  EXPECT_EQ(after.pgrotated, before.pgrotated);
}

// The vector takes the page without complaint, and the failure is reported when the drain meets a
// page already on a list. The page must not be counted or linked twice, and the vector's reference
// is still dropped.
TEST_F(Lru, QueueingAPageOnAListAlreadyIsAConsistencyFailure) {
  page* p = nullptr;
  run([&] {
    p = inactive_page(0);
    lru_cache_add(p);
    lru_add_drain();
  });
  EXPECT_TRUE(reported_bug("lm_swap")) << printed();
  EXPECT_EQ(qv_zone.nr_inactive, 1u);
  EXPECT_EQ(on_list(&qv_zone.inactive_list), 1u);
  EXPECT_EQ(page_count(p), 1);
}

TEST_F(Lru, ReleasingAnLruPageAsOneOnNoListIsAConsistencyFailure) {
  page* p = nullptr;
  run([&] {
    p = inactive_page(0);
    // The reference the vector is meant to drop. The release stops at the report, so this one and
    // the cache's remain and the count is 2.
    page_cache_get(p);
    pagevec pvec;
    pagevec_init(&pvec, 0);
    pagevec_add(&pvec, p);
    __pagevec_release_nonlru(&pvec);
  });
  EXPECT_TRUE(reported_bug("lm_swap")) << printed();
  EXPECT_EQ(page_count(p), 2);
  EXPECT_TRUE(PageLRU(p));
}

// Changes gather in a local count and join the total once they exceed 16 in either direction.
// Exactly 16 stays local, so the total reads 0; one more carries all 17 over.
TEST_F(Lru, CommittedMemoryMovesBeyondSixteen) {
  int after16 = -1, after17 = -1, back = -1;
  run([&] {
    vm_acct_memory(16);
    after16 = atomic_read(&vm_committed_space);
    vm_acct_memory(1);
    after17 = atomic_read(&vm_committed_space);
    vm_unacct_memory(17);
    back = atomic_read(&vm_committed_space);
  });
  EXPECT_EQ(after16, 0);
  EXPECT_EQ(after17, 17);
  EXPECT_EQ(back, 0);  // -17 is beyond the batch at once
}

// The batch here is reached at 4, not beyond it: 3 stays local and reads as 0, one more makes the
// total 4, and -4 joins at once.
TEST_F(Lru, APerCpuCounterJoinsItsCountAtFourEitherWay) {
  static percpu_counter c;
  int rc = -1;
  s32 after3 = -1, after4 = -1, after_minus = -1;
  run([&] {
    rc = percpu_counter_init(&c);
    percpu_counter_mod(&c, 3);
    after3 = percpu_counter_read(&c);
    percpu_counter_mod(&c, 1);
    after4 = percpu_counter_read(&c);
    percpu_counter_mod(&c, -4);
    after_minus = percpu_counter_read(&c);
    percpu_counter_destroy(&c);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(after3, 0);
  EXPECT_EQ(after4, 4);
  EXPECT_EQ(after_minus, 0);
}

// With 4 KB pages, 4096 pages are exactly 16 MB, and 4095 fall just below. page_cluster is a power
// of two, so 2 and 3 stand for 4 and 8 pages.
TEST(SwapSetup, TheClusterIsTwoBelowSixteenMegabytesAndThreeFromThere) {
  struct {
    u32 pages;
    int cluster;
  } cases[] = {{4095, 2}, {4096, 3}, {100, 2}, {131072, 3}};
  for (const auto& c : cases) {
    num_physpages = c.pages;
    swap_setup();
    EXPECT_EQ(page_cluster, c.cluster) << c.pages;
  }
}

// ---- pages going back to OS/2 ----

class Release : public Lru {
 protected:
  // Fills the slab caches the page cache uses, so that what is counted afterwards is pages.
  Release() {
    run([] {
      for (u32 i = 0; i < 40; i++) {
        // The page comes back locked and with a reference for the caller; both are given up, as a
        // real user would.
        page* p = find_or_create_page(&f.ino.i_data, i, GFP_KERNEL);
        unlock_page(p);
        page_cache_release(p);
      }
      // Drained first, so that no vector holds a reference when the truncation drops the cache's.
      lru_add_drain();
      truncate_inode_pages(&f.ino.i_data, 0);
    });
    // The log and the two baselines are taken last, so the tests see nothing of this warm-up.
    qv_printk_clear();
    blocks_ = page_blocks();
    os2_ = os2_blocks();
  }
  size_t blocks_ = 0, os2_ = 0;
};

TEST_F(Release, TruncationGivesEveryBlockBackToOs2Silently) {
  size_t held = 0;
  run([&] {
    for (u32 i = 0; i < 40; i++) {
      page* p = find_or_create_page(&f.ino.i_data, i, GFP_KERNEL);
      unlock_page(p);
      page_cache_release(p);
    }
    held = page_blocks();
    truncate_inode_pages(&f.ino.i_data, 0);
    lru_add_drain();
  });
  // Forty single pages, each a block of its own.
  EXPECT_EQ(held, blocks_ + 40);
  EXPECT_EQ(page_blocks(), blocks_);
  EXPECT_EQ(os2_blocks(), os2_);
  EXPECT_EQ(qv_zone.nr_inactive, 0u);
  EXPECT_EQ(printed().find("Not Implemented"), std::string::npos) << printed();
}

// Truncation takes the page out of the mapping and drops the cache's reference, but the finder's
// keeps the block. The last release then frees it with no cache involved.
TEST_F(Release, APageAFinderStillHoldsOutlivesTheTruncationUntilItsRelease) {
  static page* held;
  size_t after_truncation = 0;
  run([&] {
    test_mapping::cached_page(&f, 3, true);
    held = find_get_page(&f.ino.i_data, 3);
    truncate_inode_pages(&f.ino.i_data, 0);
    after_truncation = page_blocks();
  });
  EXPECT_EQ(after_truncation, blocks_ + 1);
  EXPECT_EQ(held->mapping, nullptr);
  EXPECT_EQ(page_count(held), 1);
  run([] { page_cache_release(held); });
  EXPECT_EQ(page_blocks(), blocks_);
  EXPECT_EQ(os2_blocks(), os2_);
}

// Taken out of the cache by hand: truncation would drain the vector itself.
TEST_F(Release, APageWaitingInAnAddVectorGoesWhenTheVectorDrains) {
  size_t after_removal = 0;
  run([&] {
    page* p = alloc_page(GFP_KERNEL);
    // The page now has three references: the allocation's, the cache's and the vector's. The two
    // releases below leave the vector's, so the block stays until the drain.
    add_to_page_cache_lru(p, &f.ino.i_data, 0, GFP_KERNEL);
    page_cache_release(p);
    // Needs the page locked, as add_to_page_cache_lru left it, and does not drop the cache's
    // reference itself.
    remove_from_page_cache(p);
    unlock_page(p);
    page_cache_release(p);  // the cache's
    after_removal = page_blocks();
    lru_add_drain();
  });
  EXPECT_EQ(after_removal, blocks_ + 1);
  EXPECT_EQ(page_blocks(), blocks_);
  EXPECT_EQ(os2_blocks(), os2_);
}

TEST_F(Release, ReleasingAPageWithoutReferencesReportsAndFreesNothingTwice) {
  static page* pair;
  size_t after_second = 0;
  run([&] {
    // Two pages in one block, each counted separately. The second page keeps the block alive, so
    // the surplus put of the first still finds its page structure and can report. Releasing the
    // second page then frees the block once.
    pair = alloc_pages(GFP_KERNEL, 1);
    put_page(&pair[0]);
    put_page(&pair[0]);
    after_second = page_blocks();
  });
  EXPECT_TRUE(reported_bug("mm")) << printed();
  EXPECT_EQ(after_second, blocks_ + 1);
  EXPECT_EQ(page_count(&pair[0]), 0);
  run([] { put_page(&pair[1]); });
  EXPECT_EQ(page_blocks(), blocks_);
  EXPECT_EQ(os2_blocks(), os2_);
}

TEST_F(Release, AMultiPageBlockGoesOnlyWithItsLastPage) {
  size_t after_half = 0;
  run([&] {
    page* block = alloc_pages(GFP_KERNEL, 2);
    for (u32 i = 0; i < 4; i++) {
      // Added without the LRU, so no vector holds a reference and each page depends on the cache
      // alone.
      add_to_page_cache(&block[i], &f.ino.i_data, i, GFP_KERNEL);
      unlock_page(&block[i]);
      page_cache_release(&block[i]);
    }
    // Removes indexes 2 and 3. Half of the block is unused now, but the other two pages still hold
    // it.
    truncate_inode_pages(&f.ino.i_data, 2 * PAGE_SIZE);
    after_half = page_blocks();
    truncate_inode_pages(&f.ino.i_data, 0);
  });
  EXPECT_EQ(after_half, blocks_ + 1);
  EXPECT_EQ(page_blocks(), blocks_);
  EXPECT_EQ(os2_blocks(), os2_);
}

// A fixed-seed storm of the cache's operations that never sleep, over 64 indexes of one file;
// the counts agree with the tree and the lists at every step, and at the end every page has
// gone back to OS/2.
TEST_F(Release, AStormOfCacheOperationsKeepsTheCountsAndLeavesNothingBehind) {
  static const u32 kSeed = 20261226;
  // The first step at which the counts disagree, or -1. The loop ends there, so the number and the
  // seed reproduce the failure.
  static int bad_step;
  bad_step = -1;
  run([] {
    address_space* m = &f.ino.i_data;
    u32 x = kSeed;
    auto next = [&x] {
      x = x * 1103515245u + 12345u;
      // The low bits of such a generator repeat after short periods, so the upper half is used.
      return x >> 16;
    };
    // At most one finder's reference per index. It may outlast the page's stay in the cache, so a
    // later step can meet a page that is already truncated.
    page* held[64] = {};
    page* found[64];
    for (int step = 0; step < 20000 && bad_step < 0; step++) {
      const u32 index = next() % 64;
      switch (next() % 8) {
        case 0:
          if (page* p = alloc_page(GFP_KERNEL)) {
            // Fails when the index is taken. The release then drops the only reference and frees
            // the page; otherwise it leaves the page to the cache.
            if (add_to_page_cache_lru(p, m, index, GFP_KERNEL) == 0) unlock_page(p);
            page_cache_release(p);
          }
          break;
        case 1:
          if (!held[index]) held[index] = find_get_page(m, index);
          break;
        case 2:
          if (held[index]) page_cache_release(held[index]);
          held[index] = nullptr;
          break;
        case 3:
          if (held[index]) mark_page_accessed(held[index]);
          break;
        case 4:
          // Gives the page locked but without an extra reference, so it is unlocked and not
          // released.
          if (page* p = find_trylock_page(m, index)) {
            if (next() % 2) set_page_dirty(p);
            unlock_page(p);
          }
          break;
        case 5:
          invalidate_mapping_pages(m, index, index + next() % 8);
          break;
        case 6:
          // Mostly cuts inside a page: index 3 with 100 more bytes is position 12388, which keeps
          // page 3, clears its tail and removes the pages after it.
          truncate_inode_pages(m, (loff_t)index * PAGE_SIZE + next() % PAGE_SIZE);
          break;
        case 7:
          lru_add_drain();
          break;
      }
      // Every page is added at an index below 64, so a look-up of 64 entries from 0 sees the whole
      // tree.
      u32 cached = radix_tree_gang_lookup(&m->page_tree, reinterpret_cast<void**>(found), 0, 64);
      if (cached != m->nrpages || on_list(&qv_zone.inactive_list) != qv_zone.nr_inactive ||
          on_list(&qv_zone.active_list) != qv_zone.nr_active)
        bad_step = step;
    }
    // Must come before the block counts are compared: a held page that was truncated earlier is
    // freed here and nowhere else.
    for (page* p : held)
      if (p) page_cache_release(p);
    truncate_inode_pages(m, 0);
    lru_add_drain();
  });
  EXPECT_EQ(bad_step, -1) << "seed " << kSeed;
  EXPECT_EQ(f.ino.i_data.nrpages, 0u);
  EXPECT_EQ(qv_zone.nr_inactive + qv_zone.nr_active, 0u);
  // The total is split into a shared and a per-CPU part, and just their sum has to be 0.
  EXPECT_EQ(atomic_read(&nr_pagecache) + per_cpu__nr_pagecache_local, 0);
  EXPECT_EQ(page_blocks(), blocks_) << "seed " << kSeed;
  EXPECT_EQ(os2_blocks(), os2_);
  EXPECT_EQ(printed().find("BUG"), std::string::npos) << printed();
}

struct Busy {
  const char* name;
  // Runs after the count was set to 0, so that a row can also raise the count again.
  void (*make_busy)(page* p);
};

class BusyTest : public Release, public ::testing::WithParamInterface<Busy> {};

// The page's count is 0, as after its last release, but it still carries state.
TEST_P(BusyTest, APageStillInUseIsAConsistencyFailureAndStaysAllocated) {
  static page* p;
  static Busy c;
  c = GetParam();
  run([] {
    p = alloc_page(GFP_KERNEL);
    atomic_set(&p->count, 0);
    c.make_busy(p);
    free_hot_page(p);
  });
  EXPECT_TRUE(reported_bug("om_page_alloc")) << printed();
  EXPECT_EQ(page_blocks(), blocks_ + 1);
}

INSTANTIATE_TEST_SUITE_P(
    States, BusyTest,
    ::testing::Values(Busy{"Locked", [](page* p) { SetPageLocked(p); }},
                      Busy{"OnAnLruList", [](page* p) { SetPageLRU(p); }},
                      Busy{"UnderWriteBack", [](page* p) { SetPageWriteback(p); }},
                      Busy{"WithBuffers", [](page* p) { SetPagePrivate(p); }},
                      Busy{"InAMapping", [](page* p) { p->mapping = &f.ino.i_data; }},
                      Busy{"StillCounted", [](page* p) { atomic_set(&p->count, 1); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace page_cache
