// The page cache by direct calls: insertion and look-up, the population count, the lock-free
// look-ups, the wake-ups of unlock and end of write-back, read_cache_page, the sync of a
// mapping and the file-mapping operations.
#include "tests/mm/page_cache_fixture.h"

#include <vector>

#include "linux/backing-dev.h"
#include "linux/err.h"
#include "linux/mmzone.h"
#include "linux/pagevec.h"
#include "linux/string.h"
#include "linux/swap.h"
#include "linux/wait.h"
#include "linux/writeback.h"
#include "sim/machine.h"

namespace page_cache {
namespace {

using test_mapping::Read;

// Shared by the tests at namespace scope, so that bodies without captures can reach it as well.
TestFile f;

class Cache : public PageCache {
 protected:
  // The base constructor has started the caches by the time this runs. A new fixture is built for
  // each test, so the shared file is set up again as one of 16 pages before each body.
  Cache() { test_mapping::init(&f, 16 * PAGE_SIZE); }
};

// The failed insertion has to undo what a successful one leaves behind: the lock, the cache's
// reference and the link to the mapping. The page must come back with the one reference of its
// allocation, and the mapping must still count just the page that was there first.
TEST_F(Cache, AnAddAtAnIndexAlreadyPresentAnswersEexistAndLeavesThePageAsItWas) {
  page* fresh = nullptr;
  int error = 0;
  int count = 0;
  run([&] {
    test_mapping::cached_page(&f, 3, true);
    fresh = alloc_page(GFP_KERNEL);
    error = add_to_page_cache(fresh, &f.ino.i_data, 3, GFP_KERNEL);
    count = page_count(fresh);
  });
  EXPECT_EQ(error, -EEXIST);
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(PageLocked(fresh));
  EXPECT_EQ(fresh->mapping, nullptr);
  EXPECT_EQ(f.ino.i_data.nrpages, 1u);
}

TEST_F(Cache, AnInsertedPageIsLockedFoundAndCounted) {
  page* p = nullptr;
  page* found = nullptr;
  int count = 0;
  run([&] {
    p = alloc_page(GFP_KERNEL);
    add_to_page_cache(p, &f.ino.i_data, 7, GFP_KERNEL);
    // The look-up adds a reference but neither takes nor waits for the page lock, so it finds a
    // page that is still locked from its insertion.
    found = find_get_page(&f.ino.i_data, 7);
    count = page_count(p);
  });
  EXPECT_EQ(found, p);
  EXPECT_TRUE(PageLocked(p));
  EXPECT_EQ(p->mapping, &f.ino.i_data);
  EXPECT_EQ(p->index, 7u);
  EXPECT_EQ(count, 3);  // the allocation's, the cache's and the look-up's
  EXPECT_EQ(f.ino.i_data.nrpages, 1u);
}

// Insertions are first counted in a per-CPU delta, which is moved to the global count once it
// exceeds 16. After 16 insertions the global count is still 0; the next one makes the delta 17, so
// all 17 move at once and the delta returns to 0.
TEST_F(Cache, SixteenInsertsStayInTheCpuDeltaAndTheSeventeenthMovesSeventeen) {
  int after16 = -1, after17 = -1;
  long local = -1;
  run([&] {
    for (u32 i = 0; i < 16; i++) test_mapping::cached_page(&f, i, false);
    after16 = atomic_read(&nr_pagecache);
    test_mapping::cached_page(&f, 16, false);
    after17 = atomic_read(&nr_pagecache);
    local = per_cpu__nr_pagecache_local;
  });
  EXPECT_EQ(after16, 0);
  EXPECT_EQ(after17, 17);
  EXPECT_EQ(local, 0);
}

TEST_F(Cache, FindTrylockPageOfALockedPageAnswersNullWithoutAReference) {
  page* p = nullptr;
  page* first = nullptr;
  page* second = nullptr;
  int count = 0;
  run([&] {
    p = test_mapping::cached_page(&f, 2, true);
    // The first call takes the page lock, which is what makes the second one fail. Neither adds a
    // reference, so a successful caller relies on the lock, not on a count, to keep the page in
    // the cache.
    first = find_trylock_page(&f.ino.i_data, 2);
    second = find_trylock_page(&f.ino.i_data, 2);
    count = page_count(p);
  });
  EXPECT_EQ(first, p);
  EXPECT_TRUE(PageLocked(p));
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(count, 1);  // the cache's only
}

TEST_F(Cache, GrabCachePageNowaitLeavesALockedPageAndAllocatesWithoutFileSystemCalls) {
  page* p = nullptr;
  page* busy = nullptr;
  page* fresh = nullptr;
  int count = 0;
  u32 mask = 0;
  run([&] {
    p = test_mapping::cached_page(&f, 1, true);
    // The page is locked beforehand, so a call that may not wait has to give up. The count of 1
    // read afterwards shows that it kept no reference to the page.
    lock_page(p);
    busy = grab_cache_page_nowait(&f.ino.i_data, 1);
    count = page_count(p);
    fresh = grab_cache_page_nowait(&f.ino.i_data, 9);
    u32 index;
    // The allocator's record of the new page holds the mask it was allocated with. If no record is
    // found, mask stays 0 and the check below fails.
    if (qv_pg_entry* qpe = QV_get_qpe_from_page(fresh, &index)) mask = qpe->gfp_mask;
  });
  EXPECT_EQ(busy, nullptr);
  EXPECT_EQ(count, 1);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(PageLocked(fresh));
  EXPECT_EQ(fresh->mapping, &f.ino.i_data);
  // The mapping's own mask without __GFP_FS: freeing memory for this page may not call back into
  // the file system, whose locks the caller may hold.
  EXPECT_EQ(mask, (u32)(GFP_HIGHUSER & ~__GFP_FS));
}

TEST_F(Cache, FindOrCreatePageLocksACachedPageAndCreatesAnAbsentOne) {
  page* cached = nullptr;
  page* got_cached = nullptr;
  page* created = nullptr;
  size_t blocks_before = 0, blocks_after = 0;
  run([&] {
    cached = test_mapping::cached_page(&f, 4, true);
    got_cached = find_or_create_page(&f.ino.i_data, 4, GFP_KERNEL);
    // Counted between the two calls, so the growth by one belongs to the absent page alone.
    // Finding the cached page is proved by the pointer, not by the count.
    blocks_before = page_blocks();
    created = find_or_create_page(&f.ino.i_data, 5, GFP_KERNEL);
    blocks_after = page_blocks();
  });
  EXPECT_EQ(got_cached, cached);
  EXPECT_TRUE(PageLocked(cached));
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(PageLocked(created));
  EXPECT_EQ(created->index, 5u);
  EXPECT_EQ(blocks_after, blocks_before + 1);
}

TEST_F(Cache, ATaggedGangLookupAnswersIndexOrderAndMovesTheIndex) {
  page* pages[16] = {};
  page* at[4] = {};
  // The walk starts at index 2, so the page at 1 lies before it, and it has no tag either.
  u32 found = 0, index = 2;
  run([&] {
    const u32 indexes[4] = {1, 5, 9, 200};
    for (int i = 0; i < 4; i++) at[i] = test_mapping::cached_page(&f, indexes[i], true);
    // The tags are set in the order 200, 5, 9 so that an answer in index order cannot come from
    // the order of tagging.
    for (u32 i : {200u, 5u, 9u}) radix_tree_tag_set(&f.ino.i_data.page_tree, i, PAGECACHE_TAG_WRITEBACK);
    found = find_get_pages_tag(&f.ino.i_data, &index, PAGECACHE_TAG_WRITEBACK, 16, pages);
  });
  ASSERT_EQ(found, 3u);
  EXPECT_EQ(pages[0], at[1]);
  EXPECT_EQ(pages[1], at[2]);
  EXPECT_EQ(pages[2], at[3]);
  // The index is left one past the last page found, 200 + 1, so that a repeated call would go on
  // from there.
  EXPECT_EQ(index, 201u);
  // Each page returned carries a reference for the caller on top of the cache's own; the page that
  // was not returned keeps its single one.
  EXPECT_EQ(page_count(at[1]), 2);
  EXPECT_EQ(page_count(at[0]), 1);
}

TEST_F(Cache, WithoutMemoryFindOrCreatePageAnswersNullAndReadCachePageEnomem) {
  page* created = reinterpret_cast<page*>(1);
  page* read = nullptr;
  // Switched on after the fixture has started the caches, which need memory of their own, and
  // switched off again right after the body.
  tm_.machine().refuse_vmalloc(1, 1000);
  run([&] {
    created = find_or_create_page(&f.ino.i_data, 3, GFP_KERNEL);
    read = read_cache_page(&f.ino.i_data, 3, test_mapping::read_filler, &f);
  });
  tm_.machine().refuse_vmalloc(1, 0);
  EXPECT_EQ(created, nullptr);
  // The two calls report the same shortage differently: find_or_create_page by null,
  // read_cache_page by an error pointer. A caller of the latter must test with IS_ERR, as a null
  // check would let the error through.
  EXPECT_TRUE(IS_ERR(read));
  EXPECT_EQ(PTR_ERR(read), -ENOMEM);
  EXPECT_EQ(f.ino.i_data.nrpages, 0u);
  EXPECT_EQ(f.readpage_calls, 0u);
}

// The test file writes as an in-memory file system: outside the written range a page that is
// not up to date is zeroed, and the commit extends the size and dirties the page.
TEST_F(Cache, TheTestFileWritesAsAnInMemoryFileSystem) {
  page* p = nullptr;
  bool outside_zero = false, inside_kept = false;
  run([&] {
    p = find_or_create_page(&f.ino.i_data, 20, GFP_KERNEL);
    auto* bytes = static_cast<u8*>(page_address(p));
    // Stands for old contents of the page, so that zeroing shows outside the range and data left
    // alone shows inside it.
    tavro::memset(bytes, 0xAA, PAGE_SIZE);
    f.ops.prepare_write(&f.filp, p, 100, 200);
    // The range is half open, from 100 up to but not including 200: bytes 99 and 200 are outside
    // and zeroed, bytes 100 and 199 are the first and last inside.
    outside_zero = bytes[99] == 0 && bytes[200] == 0 && bytes[PAGE_SIZE - 1] == 0;
    inside_kept = bytes[100] == 0xAA && bytes[199] == 0xAA;
    f.ops.commit_write(&f.filp, p, 100, 200);
    unlock_page(p);
  });
  EXPECT_TRUE(outside_zero);
  EXPECT_TRUE(inside_kept);
  // The page has index 20, past the original 16 pages, so the size grows to 20 * 4096 + 200 =
  // 82120 bytes.
  EXPECT_EQ(f.ino.i_size, 20 * (loff_t)PAGE_SIZE + 200);
  // A sequence count rises once when a writer enters and once when it leaves, so 2 means one
  // finished size update; an odd value would make readers retry.
  EXPECT_EQ((u32)f.ino.i_size_seqcount.sequence, 2u);
  EXPECT_TRUE(PageDirty(p));
  EXPECT_TRUE(PageUptodate(p));
  EXPECT_TRUE(radix_tree_tagged(&f.ino.i_data.page_tree, PAGECACHE_TAG_DIRTY));
  EXPECT_EQ(f.set_page_dirty_calls, 1u);
}

// ---- wake-ups ----

u32 g_wakeups;
// Takes the place of the function that would wake a task. Returning 0 tells the wait queue that
// nobody was woken.
int count_wakeup(wait_queue_t*, unsigned int, int) {
  g_wakeups++;
  return 0;
}

struct Wake {
  const char* name;
  bool locked, writeback;  // the page's state before the call
  bool unlock;             // unlock_page, else end_page_writeback
  u32 wakeups;
  bool bug;
};

class WakeTest : public Cache, public ::testing::WithParamInterface<Wake> {};

// A waiter of the page's head counts the wake-ups.
TEST_P(WakeTest, OnlyARealUnlockOrEndOfWriteBackWakesThePageHead) {
  const Wake& c = GetParam();
  static wait_queue_t counter;
  page* p = nullptr;
  g_wakeups = 0;
  run([&] {
    p = test_mapping::cached_page(&f, 0, true);
    if (c.locked) lock_page(p);
    if (c.writeback) test_set_page_writeback(p);
    init_waitqueue_entry(&counter, nullptr);
    // Set after init_waitqueue_entry, which installs the default wake function; in the other order
    // the counter would be overwritten.
    counter.func = count_wakeup;
    add_wait_queue(page_waitqueue(p), &counter);
    if (c.unlock)
      unlock_page(p);
    else
      end_page_writeback(p);
    // Taken off before the body ends, so that no later wake-up of this head calls the counter.
    remove_wait_queue(page_waitqueue(p), &counter);
  });
  EXPECT_EQ(g_wakeups, c.wakeups);
  EXPECT_EQ(reported_bug("lm_filemap"), c.bug) << printed();
  EXPECT_FALSE(PageLocked(p));
  EXPECT_FALSE(PageWriteback(p));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, WakeTest,
    ::testing::Values(Wake{"UnlockOfALockedPage", true, false, true, 1, false},
                      Wake{"UnlockOfAnUnlockedPageIsAConsistencyFailure", false, false, true, 0, true},
                      Wake{"EndOfWriteBack", false, true, false, 1, false},
                      Wake{"EndOfWriteBackOfAPageNotUnderWriteBackIsAConsistencyFailure", false,
                           false, false, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Cache, EndOfWriteBackRotatesACleanInactivePageMarkedForReclaimToTheTail) {
  page* p = nullptr;
  page* other = nullptr;
  page_state before = {}, after = {};
  bool head_before = false;
  run([&] {
    other = test_mapping::cached_page(&f, 1, true);
    p = test_mapping::cached_page(&f, 0, true);
    lru_cache_add(other);
    lru_cache_add(p);
    // lru_cache_add gathers pages in a per-CPU batch first, and the drain is what puts them on the
    // inactive list. Each goes in at the head, so p, added last, ends up in front of other.
    lru_add_drain();
    head_before = qv_zone.inactive_list.next == &p->lru;
    test_set_page_writeback(p);
    // Marks the page as one that reclaim wants back. When its write-back ends it moves to the
    // tail, where reclaim looks first, and pgrotated rises by one.
    SetPageReclaim(p);
    get_full_page_state(&before);
    end_page_writeback(p);
    get_full_page_state(&after);
  });
  EXPECT_TRUE(head_before);
  EXPECT_EQ(qv_zone.inactive_list.prev, &p->lru);
  EXPECT_EQ(after.pgrotated - before.pgrotated, 1u);
  EXPECT_FALSE(PageWriteback(p));
  EXPECT_FALSE(PageReclaim(p));
  EXPECT_FALSE(reported_bug("lm_swap")) << printed();
  EXPECT_FALSE(reported_bug("lm_filemap")) << printed();
  EXPECT_FALSE(radix_tree_tagged(&f.ino.i_data.page_tree, PAGECACHE_TAG_WRITEBACK));
}

// ---- read_cache_page ----

struct CacheRead {
  const char* name;
  bool cached;   // a page not up to date is in the cache already
  Read read;
  long error;    // 0: an up-to-date page comes back
  u32 fills;
};

class CacheReadTest : public Cache, public ::testing::WithParamInterface<CacheRead> {};

// The filler must run once whether the page was absent or cached without valid data. On success
// the page comes back up to date, marked as referenced and unlocked; on failure the caller gets
// the filler's error and no page.
TEST_P(CacheReadTest, FillsThePageOnceOrAnswersTheFillersError) {
  const CacheRead& c = GetParam();
  f.read = c.read;
  page* got = nullptr;
  page* cached = nullptr;
  run([&] {
    if (c.cached) cached = test_mapping::cached_page(&f, 6, false);
    got = read_cache_page(&f.ino.i_data, 6, test_mapping::read_filler, &f);
  });
  EXPECT_EQ(f.readpage_calls, c.fills);
  if (c.error) {
    ASSERT_TRUE(IS_ERR(got));
    EXPECT_EQ(PTR_ERR(got), c.error);
    // Stops here because got is an error pointer, and the checks below read through it.
    return;
  }
  ASSERT_FALSE(IS_ERR(got));
  ASSERT_NE(got, nullptr);
  if (c.cached) {
    EXPECT_EQ(got, cached);
  }
  EXPECT_TRUE(PageUptodate(got));
  EXPECT_TRUE(PageReferenced(got));
  EXPECT_FALSE(PageLocked(got));
  EXPECT_EQ(got->index, 6u);
  EXPECT_TRUE(test_mapping::holds_pattern(got));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, CacheReadTest,
    ::testing::Values(CacheRead{"AnAbsentPageIsAddedAndFilledOnce", false, Read::Fill, 0, 1},
                      CacheRead{"AFillerErrorIsTheErrorPointer", false, Read::Fail, -5, 1},
                      CacheRead{"ACachedPageNotUpToDateIsLockedAndFilled", true, Read::Fill, 0, 1},
                      CacheRead{"ACachedPageWhoseFillFailsGivesTheError", true, Read::Fail, -5, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- sync of a mapping ----

TEST_F(Cache, AWaitOverARangeEndingBeforeItsStartAnswersAtOnce) {
  int rc = -1;
  run([&] {
    page* p = test_mapping::cached_page(&f, 3, true);
    test_set_page_writeback(p);
    // The range from 5 to 4 is empty, so the answer is 0 without a wait, even though page 3 is
    // still under write-back. The body must not sleep, so a real wait could not finish here.
    rc = wait_on_page_writeback_range(&f.ino.i_data, 5, 4);
  });
  EXPECT_EQ(rc, 0);
}

struct Recorded {
  const char* name;
  u32 bits;  // AS_EIO, AS_ENOSPC as bits of the mapping's flags
  int first, second;
};

class RecordedTest : public Cache, public ::testing::WithParamInterface<Recorded> {};

TEST_P(RecordedTest, AWriteBackErrorIsReportedOnce) {
  const Recorded& c = GetParam();
  // The error bits share the flags word with the mapping's allocation mask, so they are added and
  // not assigned.
  f.ino.i_data.flags |= c.bits;
  int first = 1, second = 1;
  run([&] {
    // The first wait tests and clears both error bits, which is why the second one answers 0. With
    // both set, -EIO wins and -ENOSPC is not reported later either.
    first = filemap_fdatawait(&f.ino.i_data);
    second = filemap_fdatawait(&f.ino.i_data);
  });
  EXPECT_EQ(first, c.first);
  EXPECT_EQ(second, c.second);
  // Exactly the allocation mask is left: the error bits are gone and no other bit was lost with
  // them.
  EXPECT_EQ(f.ino.i_data.flags, (u32)GFP_HIGHUSER);
}

INSTANTIATE_TEST_SUITE_P(
    Bits, RecordedTest,
    ::testing::Values(Recorded{"IoError", 1u << AS_EIO, -EIO, 0},
                      Recorded{"NoSpace", 1u << AS_ENOSPC, -ENOSPC, 0},
                      Recorded{"BothGiveTheIoError", (1u << AS_EIO) | (1u << AS_ENOSPC), -EIO, 0},
                      Recorded{"None", 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Cache, APageWithItsErrorBitUnderWriteBackGivesEio) {
  int rc = 0;
  run([&] {
    page* p = test_mapping::cached_page(&f, 3, true);
    test_set_page_writeback(p);
    // The error is on the page and not in the mapping's flags, so the walk over indexes 0 to 10
    // has to reach page 3 to find it.
    SetPageError(p);
    end_page_writeback(p);
    // The tag alone brings the page into the walk; its write-back is over already.
    radix_tree_tag_set(&f.ino.i_data.page_tree, 3, PAGECACHE_TAG_WRITEBACK);
    rc = wait_on_page_writeback_range(&f.ino.i_data, 0, 10);
  });
  EXPECT_EQ(rc, -EIO);
}

TEST_F(Cache, FdatawriteAsksForTwiceTheMappingsPagesWaitingAndFlushWithoutWaiting) {
  writeback_control write = {}, flush = {};
  u32 calls_after_memory = 0;
  int rc_memory = -1;
  run([&] {
    for (u32 i = 0; i < 3; i++) test_mapping::cached_page(&f, i, true);
    filemap_fdatawrite(&f.ino.i_data);
    // The test file keeps just the last request, so it is copied before the flush replaces it.
    write = f.last_wbc;
    filemap_flush(&f.ino.i_data);
    flush = f.last_wbc;
    // A memory-backed mapping has nowhere to write to: the call answers 0 and the number of
    // writepages calls stays at the two made before.
    f.bdi.memory_backed = 1;
    rc_memory = filemap_fdatawrite(&f.ino.i_data);
    calls_after_memory = f.writepages_calls;
  });
  // Twice the three cached pages. The limit is the same for both calls; they differ in the sync
  // mode, which decides whether the writer waits.
  EXPECT_EQ(write.nr_to_write, 6);
  EXPECT_EQ(write.sync_mode, (u32)WB_SYNC_ALL);
  EXPECT_EQ(flush.nr_to_write, 6);
  EXPECT_EQ(flush.sync_mode, (u32)WB_SYNC_NONE);
  EXPECT_EQ(rc_memory, 0);
  EXPECT_EQ(calls_after_memory, 2u);
}

// ---- file mappings ----

struct Mmap {
  const char* name;
  bool readonly;
  bool readpage;
  u32 vm_flags;
  int rc;
};

class MmapTest : public Cache, public ::testing::WithParamInterface<Mmap> {};

// A refused mapping must leave no trace: no operations in the area, the access time as it was and
// the inode not dirtied. A successful one changes all three.
TEST_P(MmapTest, AnswersAndSetsTheAreasOperations) {
  const Mmap& c = GetParam();
  if (!c.readpage) f.ops.readpage = nullptr;
  static vm_area_struct vma;
  vma = {};
  vma.vm_flags = c.vm_flags;
  int rc = 1;
  tavro::timespec before{}, after{};
  run([&] {
    // The clock is read on both sides of the call, so the access time can be checked as lying
    // between two readings without knowing its value.
    before = current_kernel_time();
    rc = c.readonly ? generic_file_readonly_mmap(&f.filp, &vma) : generic_file_mmap(&f.filp, &vma);
    after = current_kernel_time();
  });
  EXPECT_EQ(rc, c.rc);
  EXPECT_EQ(vma.vm_ops, rc == 0 ? &generic_file_vm_ops : nullptr);
  // A mapping made stamps the access time from the kernel's clock and dirties the inode.
  EXPECT_EQ((f.ino.i_state & INODE_DIRTY_SYNC) != 0, rc == 0);
  if (rc == 0) {
    EXPECT_GE(f.ino.i_atime.tv_sec, before.tv_sec);
    EXPECT_LE(f.ino.i_atime.tv_sec, after.tv_sec);
  } else {
    EXPECT_EQ(f.ino.i_atime.tv_sec, 1);
  }
}

// The read-only variant refuses VM_SHARED together with VM_MAYWRITE, since such an area could
// later be made writable and change the file's pages. Either flag alone is accepted: a shared area
// that cannot become writable, or a private one whose writes stay in copies.
INSTANTIATE_TEST_SUITE_P(
    Areas, MmapTest,
    ::testing::Values(Mmap{"WithoutReadpageIsNoExecutable", false, false, 0, -ENOEXEC},
                      Mmap{"WithReadpage", false, true, VM_SHARED | VM_MAYWRITE, 0},
                      Mmap{"ReadOnlySharedMayWriteIsInvalid", true, true, VM_SHARED | VM_MAYWRITE,
                           -EINVAL},
                      Mmap{"ReadOnlyShared", true, true, VM_SHARED, 0},
                      Mmap{"ReadOnlyPrivateMayWrite", true, true, VM_MAYWRITE, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// 32 pages mapping the test file from its start.
void file_area(vm_area_struct* vma) {
  *vma = {};
  vma->vm_start = 0x10000000;
  // Twice as long as the file, so that a fault at page 20 is inside the area and yet beyond the
  // end of the file.
  vma->vm_end = 0x10000000 + 32 * PAGE_SIZE;
  vma->vm_file = &f.filp;
}

// found, type and reads are the expected results; type is compared just when a page is expected.
struct Fault {
  const char* name;
  u32 pgoff;        // of the fault in the file of 16 pages
  bool cached;      // the page is cached already...
  bool uptodate;    // ...and up to date
  Read read;
  bool own_area;    // the area belongs to the caller's memory descriptor
  bool found;
  int type;
  u32 reads;
};

class FaultTest : public Cache, public ::testing::WithParamInterface<Fault> {};

TEST_P(FaultTest, AnswersThePageWithItsKind) {
  const Fault& c = GetParam();
  f.read = c.read;
  static vm_area_struct vma;
  static mm_struct other_mm;
  file_area(&vma);
  // The fault handler compares the area's memory descriptor with that of the running task. Null
  // therefore equals the task's own, and other_mm makes the area somebody else's.
  vma.vm_mm = c.own_area ? nullptr : &other_mm;  // the test's task has no memory descriptor
  page* got = nullptr;
  page* cached = nullptr;
  int type = -1;
  run([&] {
    if (c.cached) cached = test_mapping::cached_page(&f, c.pgoff, c.uptodate);
    // The fault address need not be page aligned. For page 3 it is 0x10000000 + 0x3000 + 0x64 =
    // 0x10003064, and the offset 0x64 within the page must not affect the index.
    got = filemap_nopage(&vma, vma.vm_start + c.pgoff * PAGE_SIZE + 100, &type);
  });
  EXPECT_EQ(got != nullptr, c.found);
  EXPECT_EQ(f.readpage_calls, c.reads);
  if (c.found) {
    if (c.cached) {
      EXPECT_EQ(got, cached);
    }
    EXPECT_EQ(type, c.type);
    EXPECT_TRUE(PageUptodate(got));
    EXPECT_EQ(got->index, c.pgoff);
  }
  // The first failed read set the error bit; it was cleared before the second.
  if (c.reads == 2) {
    EXPECT_EQ(f.read_with_error, 0u);
  }
}

// A failed read is tried once more before null is answered, hence two reads in that case. Page 20
// is past the 16 pages of the file: the task's own area gets null without a read, while an area of
// another descriptor gets the page after one read, reported as a minor fault.
INSTANTIATE_TEST_SUITE_P(
    Pages, FaultTest,
    ::testing::Values(
        Fault{"ACachedPageIsAMinorFault", 3, true, true, Read::Fill, true, true, VM_FAULT_MINOR, 0},
        Fault{"AnAbsentPageIsReadAsAMajorFault", 3, false, false, Read::Fill, true, true,
              VM_FAULT_MAJOR, 1},
        Fault{"ACachedPageNotUpToDateIsReadAgain", 3, true, false, Read::Fill, true, true,
              VM_FAULT_MAJOR, 1},
        Fault{"TwoFailedReadsGiveNull", 3, true, false, Read::Fail, true, false, 0, 2},
        Fault{"BeyondTheEndOfTheCallersOwnAreaIsNull", 20, false, false, Read::Fill, true, false,
              0, 0},
        Fault{"BeyondTheEndOfAnotherAreaIsReadDirectly", 20, false, false, Read::Fill, false, true,
              VM_FAULT_MINOR, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Cache, PopulateBeyondTheEndOfFileIsInvalid) {
  static vm_area_struct vma;
  file_area(&vma);
  int rc = 0;
  // Four pages from file page 14 would be pages 14 to 17, but the file ends with page 15. The
  // request is refused although its first two pages exist.
  run([&] { rc = filemap_populate(&vma, vma.vm_start, 4 * PAGE_SIZE, __pgprot(0), 14, 1); });
  EXPECT_EQ(rc, -EINVAL);
}

}  // namespace
}  // namespace page_cache
