// Read-ahead over a file on a device with 32 pages of read-ahead: the windows as reads move
// through the file, switching off and on again, reading a range (cut at the end of file,
// skipped on a read-congested device), forced read-ahead in chunks, and readpages.
#include "tests/mm/page_cache_fixture.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "linux/backing-dev.h"
#include "linux/mmzone.h"

namespace page_cache {
namespace {

// Shared by the whole suite: the fixture's constructor sets it up again for each test, and at file
// scope the lambdas given to run() reach it without a capture.
TestFile f;

class Readahead : public PageCache {
 protected:
  // Tests that need another length or a readpages operation call this again in their body,
  // replacing the 64 pages of the constructor. The cast makes the byte size a loff_t before the
  // multiplication.
  void open(u32 pages, bool with_readpages = false) {
    test_mapping::init(&f, (loff_t)pages * PAGE_SIZE, with_readpages);
  }
  Readahead() { open(64); }
  file_ra_state& ra() { return f.filp.f_ra; }
  // Only tells the read-ahead code that a page is about to be read. It neither reads the page nor
  // reports a miss, so a test that wants a miss calls handle_ra_miss itself.
  void read_at(u32 offset) {
    run([offset] { page_cache_readahead(&f.ino.i_data, &f.filp.f_ra, &f.filp, offset); });
  }
  // Indexes readpage was asked for, in order.
  static std::vector<u32> reads() {
    // readpage_calls keeps counting beyond the kRecords entries of the array, so the copy is cut
    // there.
    return std::vector<u32>(f.read_index, f.read_index + std::min(f.readpage_calls, test_mapping::kRecords));
  }
  static std::vector<u32> range(u32 first, u32 n) {
    std::vector<u32> v;
    for (u32 i = 0; i < n; i++) v.push_back(first + i);
    return v;
  }
};

TEST_F(Readahead, TheFirstReadAtZeroOpensAWindowOfHalfTheMaximum) {
  read_at(0);
  EXPECT_EQ(ra().start, 0u);
  EXPECT_EQ(ra().size, 16u);
  EXPECT_EQ(ra().next_size, 16u);
  EXPECT_EQ(ra().serial_cnt, 1u);
  EXPECT_EQ(ra().prev_page, 0u);
  EXPECT_EQ(ra().ahead_start, 0u);
  EXPECT_EQ(reads(), range(0, 16));
}

TEST_F(Readahead, SequentialReadsGrowTheNextWindowAndOpenTheAheadWindowAtTheLastPage) {
  read_at(0);
  for (u32 page = 1; page < 15; page++) {
    read_at(page);
    // Each read in sequence adds 2 to the 16 of the first window: page 1 gives 18, page 8 reaches
    // 32, and the device's maximum holds it there.
    EXPECT_EQ(ra().next_size, std::min(16u + 2 * page, 32u)) << page;
    EXPECT_EQ(ra().ahead_start, 0u) << page;
    EXPECT_EQ(ra().serial_cnt, page + 1) << page;
  }
  EXPECT_EQ(f.readpage_calls, 16u);
  // Page 15 is the last of the window 0..15. The ahead window takes the grown next_size, so 16..47
  // are started on top of the first 16 pages: 48 in all.
  read_at(15);
  EXPECT_EQ(ra().ahead_start, 16u);
  EXPECT_EQ(ra().ahead_size, 32u);
  EXPECT_EQ(reads(), range(0, 48));
  // Reaching the ahead window makes it the current one.
  read_at(16);
  // The ahead window's start and size move over and its own fields are cleared. Its pages were
  // started before, so the count of reads stays at 48.
  EXPECT_EQ(ra().start, 16u);
  EXPECT_EQ(ra().size, 32u);
  EXPECT_EQ(ra().prev_page, 16u);
  EXPECT_EQ(ra().ahead_start, 0u);
  EXPECT_EQ(ra().ahead_size, 0u);
  EXPECT_EQ(f.readpage_calls, 48u);
}

TEST_F(Readahead, LongRunsOpenTheAheadWindowAtOnce) {
  // With an average run as long as the maximum window, the second read already opens the ahead
  // window instead of waiting for page 15. By then next_size has grown once, to 18, hence 16 + 18
  // = 34 pages.
  ra().average = 32;
  read_at(0);
  read_at(1);
  EXPECT_EQ(ra().ahead_start, 16u);
  EXPECT_EQ(ra().ahead_size, 18u);
  EXPECT_EQ(reads(), range(0, 34));
}

TEST_F(Readahead, TheSamePageTwiceReportsNothingTheSecondTime) {
  read_at(0);
  read_at(3);
  // The whole state is compared, so a repeated page may not count as part of a run or change
  // next_size.
  file_ra_state before = ra();
  read_at(3);
  EXPECT_EQ(std::memcmp(&before, &ra(), sizeof before), 0);
  EXPECT_EQ(f.readpage_calls, 16u);
}

// size is in bytes, first and count are in pages; started is both the expected return value and
// the number of pages added to the mapping.
struct Range {
  const char* name;
  loff_t size;
  u32 first, count;
  int started;
};

class RangeTest : public Readahead, public ::testing::WithParamInterface<Range> {};

TEST_P(RangeTest, ReadsTheAbsentPagesUpToTheLastPageOfTheFile) {
  const Range& c = GetParam();
  f.ino.i_size = c.size;
  int started = -1;
  run([&] { started = do_page_cache_readahead(&f.ino.i_data, &f.filp, c.first, c.count); });
  EXPECT_EQ(started, c.started);
  EXPECT_EQ(reads(), range(c.first, (u32)c.started));
  EXPECT_EQ(f.ino.i_data.nrpages, (u32)c.started);
}

// With exactly 5 pages the last index is 4, so a range from 5 starts nothing. One byte more makes
// index 5 the last, and a range from 2 starts 2, 3, 4 and 5.
INSTANTIATE_TEST_SUITE_P(
    Files, RangeTest,
    ::testing::Values(Range{"AnEmptyFileStartsNothing", 0, 0, 16, 0},
                      Range{"CutAtTheLastPage", 5 * PAGE_SIZE, 0, 16, 5},
                      Range{"AByteIntoTheNextPageReadsIt", 5 * PAGE_SIZE + 1, 2, 16, 4},
                      Range{"BeyondTheEndStartsNothing", 5 * PAGE_SIZE, 5, 16, 0},
                      Range{"WithinTheFile", 64 * PAGE_SIZE, 8, 4, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Readahead, CachedPagesAreSkipped) {
  int started = -1;
  run([&] {
    test_mapping::cached_page(&f, 1, true);
    test_mapping::cached_page(&f, 2, true);
    started = do_page_cache_readahead(&f.ino.i_data, &f.filp, 0, 4);
  });
  // Cached pages in the middle do not end the scan: page 3 is still started, and the answer counts
  // started pages only.
  EXPECT_EQ(started, 2);
  EXPECT_EQ(reads(), (std::vector<u32>{0, 3}));
}

struct AllCached {
  const char* name;
  u32 next_size;      // before the read that finds its window cached
  u32 next_after;
  u32 size_after;
};

class AllCachedTest : public Readahead, public ::testing::WithParamInterface<AllCached> {};

// A run of three pages inside the window 0..3, then a read at its end: the new window 4..7 is
// all cached.
TEST_P(AllCachedTest, AWindowReadThatStartsNothingShrinksTheNextOrSwitchesOff) {
  const AllCached& c = GetParam();
  run([] {
    for (u32 i = 4; i < 8; i++) test_mapping::cached_page(&f, i, true);
  });
  // State as after reads of pages 0, 1 and 2. Page 4 lies just past the window 0..3 and does not
  // directly follow prev_page.
  ra().start = 0;
  ra().size = 4;
  ra().next_size = c.next_size;
  ra().prev_page = 2;
  ra().serial_cnt = 3;
  read_at(4);
  EXPECT_EQ(ra().start, 4u);
  EXPECT_EQ(ra().next_size, c.next_after);
  EXPECT_EQ(ra().size, c.size_after);
  EXPECT_EQ(f.readpage_calls, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, AllCachedTest,
    ::testing::Values(AllCached{"NextSizeOneSwitchesOff", 1, 0xFFFFFFFFu, 0},
                      AllCached{"NextSizeFiveShrinksToFour", 5, 4, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Readahead, ThirtyTwoSequentialMissesSwitchReadAheadOnAgain) {
  // All ones in next_size means read-ahead is off; size then counts misses in sequence instead of
  // pages in a window. prev_page 99 makes the miss at 100 the first of the run.
  ra().next_size = 0xFFFFFFFFu;
  ra().size = 0;
  ra().prev_page = 99;
  run([] {
    for (u32 page = 100; page < 131; page++) handle_ra_miss(&f.ino.i_data, &f.filp.f_ra, page);
  });
  EXPECT_EQ(ra().size, 31u);
  EXPECT_EQ(ra().next_size, 0xFFFFFFFFu);
  // A read while off starts nothing.
  read_at(131);
  // The read must also leave the run alone: prev_page has to stay 130 for the miss at 131 to be
  // the 32nd.
  EXPECT_EQ(f.readpage_calls, 0u);
  run([] { handle_ra_miss(&f.ino.i_data, &f.filp.f_ra, 131); });
  // The window is laid over the run just seen: it starts at 131 - 32 = 99.
  EXPECT_EQ(ra().start, 99u);
  EXPECT_EQ(ra().size, 32u);
  EXPECT_EQ(ra().next_size, 32u);
  EXPECT_EQ(ra().prev_page, 131u);
}

TEST_F(Readahead, AMissOutOfSequenceWhileOffCountsOneDown) {
  ra().next_size = 0xFFFFFFFFu;
  ra().size = 5;
  ra().prev_page = 10;
  run([] {
    handle_ra_miss(&f.ino.i_data, &f.filp.f_ra, 40);
    handle_ra_miss(&f.ino.i_data, &f.filp.f_ra, 20);
  });
  // Neither 40 after 10 nor 20 after 40 is in sequence, so 5 drops to 4 and then 3, while
  // prev_page follows the latest miss.
  EXPECT_EQ(ra().size, 3u);
  EXPECT_EQ(ra().prev_page, 20u);
}

TEST_F(Readahead, AMissWhileOnShrinksTheNextWindowByThreeAsAnUnsignedValue) {
  // The result is raised to at least 4, so 6 and 3 both end at 4. Below 3 the subtraction wraps to
  // a huge value that the minimum does not touch; from 2 it gives the very value that means off.
  struct {
    u32 before, after;
  } cases[] = {{10, 7}, {6, 4}, {3, 4}, {2, 0xFFFFFFFFu}, {1, 0xFFFFFFFEu}};
  for (const auto& c : cases) {
    ra().next_size = c.before;
    run([] { handle_ra_miss(&f.ino.i_data, &f.filp.f_ra, 7); });
    EXPECT_EQ(ra().next_size, c.after) << c.before;
  }
}

TEST_F(Readahead, ForcedReadAheadGoesInChunksOf512WhateverTheCongestion) {
  open(1000, true);
  f.bdi.state = 1u << BDI_read_congested;
  int started = -1;
  run([&] { started = force_page_cache_readahead(&f.ino.i_data, &f.filp, 0, 1000); });
  EXPECT_EQ(started, 1000);
  // 1000 pages are split into 512 and the remaining 488, one readpages call each. The congested
  // state set above would stop do_page_cache_readahead.
  ASSERT_EQ(f.readpages_calls, 2u);
  EXPECT_EQ(f.readpages_nr[0], 512u);
  EXPECT_EQ(f.readpages_nr[1], 488u);
  EXPECT_EQ(f.ino.i_data.nrpages, 1000u);
}

TEST_F(Readahead, ForcedReadAheadWithoutReadOperationsIsInvalid) {
  // The fixture opened the file without readpages, so clearing readpage leaves no way to read.
  f.ops.readpage = nullptr;
  int started = 0;
  run([&] { started = force_page_cache_readahead(&f.ino.i_data, &f.filp, 0, 4); });
  EXPECT_EQ(started, -EINVAL);
}

u32 g_congested_bits;
// Answers congested for reads even when the state word is 0, and records which bits it was asked
// about.
int congested_fn(void*, int bits) {
  g_congested_bits = (u32)bits;
  return bits & (1 << BDI_read_congested);
}

struct Congestion {
  const char* name;
  u32 state;
  bool with_fn;
  int started;
};

class CongestionTest : public Readahead, public ::testing::WithParamInterface<Congestion> {};

TEST_P(CongestionTest, AReadCongestedDeviceStartsNothing) {
  const Congestion& c = GetParam();
  f.bdi.state = c.state;
  if (c.with_fn) f.bdi.congested_fn = congested_fn;
  g_congested_bits = 0;
  int started = -1;
  run([&] { started = do_page_cache_readahead(&f.ino.i_data, &f.filp, 0, 4); });
  EXPECT_EQ(started, c.started);
  EXPECT_EQ(f.readpage_calls, (u32)c.started);
  if (c.with_fn) {
    // 4 is the read-congested bit alone: the routine is not asked about write congestion.
    EXPECT_EQ(g_congested_bits, 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, CongestionTest,
    ::testing::Values(Congestion{"ReadCongestedState", 1u << BDI_read_congested, false, 0},
                      Congestion{"WriteCongestedOnlyReads", 1u << BDI_write_congested, false, 4},
                      Congestion{"TheRoutineAnswersForTheState", 0, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Readahead, ReadpagesGetsTheWholeRangeAtOnceAndThePagesReachTheLru) {
  open(64, true);
  int started = -1;
  run([&] { started = do_page_cache_readahead(&f.ino.i_data, &f.filp, 0, 16); });
  EXPECT_EQ(started, 16);
  ASSERT_EQ(f.readpages_calls, 1u);
  EXPECT_EQ(f.readpages_nr[0], 16u);
  // The indexes show up here too, although the pages went through readpages.
  EXPECT_EQ(reads(), range(0, 16));
  EXPECT_EQ(qv_zone.nr_inactive, 16u);
  EXPECT_FALSE(reported_bug("lm_readahead"));
}

TEST_F(Readahead, ReadpagesLeavingPagesOnTheListIsAConsistencyFailure) {
  open(64, true);
  f.readpages_leaves_pages = true;
  run([] { do_page_cache_readahead(&f.ino.i_data, &f.filp, 0, 4); });
  EXPECT_TRUE(reported_bug("lm_readahead")) << printed();
}

TEST_F(Readahead, TheBoundOfAForcedReadAheadIsZero) {
  // Starts at 1 so that the 0 can only come from the call.
  unsigned long bound = 1;
  run([&] { bound = max_sane_readahead(1000); });
  EXPECT_EQ(bound, 0u);
}

}  // namespace
}  // namespace page_cache
