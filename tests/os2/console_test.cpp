// The boot console: colours by level prefix, tab stops, wrap and scroll, the CRT cursor.
#include <gtest/gtest.h>

// The machine's headers first: the Linux headers define `current`.
#include "sim/harness.h"
#include "sim/os2/ports.h"
#include "sim/os2/screen.h"

#include <string>

#include "os2/qvlog.h"
#include "os2/qvscrio.h"

namespace {

using namespace tavro;
using sim::Screen;

class Console : public ::testing::Test {
 protected:
  // Opens the console with the hardware cursor at `offset`.
  void open_at(uint16_t offset) {
    // The cursor must be in place before the open, because QV_open_screen takes its starting row
    // and column from it.
    m_.machine().ports().set_cursor(offset);
    m_.ring0([&] { open_rc_ = QV_open_screen(); });
    // A fatal assertion leaves only this helper, so the calling test still runs on after a failed
    // open.
    ASSERT_EQ(open_rc_, 0);
  }
  Screen::Cell cell(int row, int col) { return m_.machine().screen().cell(row, col); }
  std::string text_at(int row, int col, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>(cell(row, col + int(i)).ch);
    return s;
  }

  sim::TestMachine m_;
  int open_rc_ = -1;
};

TEST_F(Console, LevelPrefixPicksTheColourAndIsNotShown) {
  struct Case {
    const char* text;
    const char* shown;
    uint8_t attr;
  } const cases[] = {
      {"<0>xyz", "xyz", 0x8C}, {"<1>xyz", "xyz", 0x84}, {"<2>xyz", "xyz", 0x0C},
      {"<3>xyz", "xyz", 0x04}, {"<4>xyz", "xyz", 0x0E}, {"<5>xyz", "xyz", 0x0B},
      {"<6>xyz", "xyz", 0x0A}, {"<7>xyz", "xyz", 0x09},
      {"<8>xyz", "<8>xyz", 0x07},  // not a level: shown whole in the plain colour
      {"plain", "plain", 0x07},
  };
  open_at(0);
  int row = 0;
  for (const Case& c : cases) {
    m_.ring0([&] {
      s32 r = row, col = 0;
      QV_scr_put_string_at(&r, &col, c.text);
    });
    std::string shown = c.shown;
    EXPECT_EQ(text_at(row, 0, shown.size()), shown) << c.text;
    // For "<8>xyz" the loop covers six cells, so the unrecognised prefix is checked in the plain
    // colour too.
    for (size_t i = 0; i < shown.size(); i++) EXPECT_EQ(cell(row, int(i)).attr, c.attr) << c.text;
    row++;
  }
}

TEST_F(Console, LevelPrefixAloneShowsNothing) {
  open_at(0);
  m_.ring0([&] {
    s32 r = 3, col = 0;
    QV_scr_put_string_at(&r, &col, "<3>");
  });
  // Character 0 means the cell was never written. A cleared or scrolled-in cell would hold a space
  // instead.
  EXPECT_EQ(cell(3, 0).ch, 0);
}

TEST_F(Console, TabsStopEveryEightColumnsAndLineFeedKeepsTheColumn) {
  // A tab goes to the next multiple of 8 strictly past the column: 5 gives 8, but 8 gives 16. A
  // line feed at 2,13 gives 3,13, so returning to column 0 takes a '\r' as well.
  struct Case {
    char ch;
    s32 row, col;
    s32 want_row, want_col;
  } const cases[] = {
      {'\t', 2, 5, 2, 8}, {'\t', 2, 8, 2, 16}, {'\t', 2, 0, 2, 8},
      {'\n', 2, 13, 3, 13}, {'\r', 2, 13, 2, 0},
  };
  open_at(0);
  for (const Case& c : cases) {
    s32 r = c.row, col = c.col;
    m_.ring0([&] { QV_scr_put_char_at(&r, &col, c.ch, 7, QV_SCR_CHAR | QV_SCR_ATTR); });
    EXPECT_EQ(r, c.want_row) << int(c.ch) << " at " << c.col;
    EXPECT_EQ(col, c.want_col) << int(c.ch) << " at " << c.col;
  }
}

TEST_F(Console, WritingTheLastCellWrapsAndScrollsTheScreen) {
  open_at(24 * 80 + 78);
  m_.ring0([] { QV_scr_put_string("ab"); });
  // "a" went to 24,78 and "b" to 24,79; the wrap to row 25 scrolled both up a row.
  EXPECT_EQ(text_at(23, 78, 2), "ab");
  // The row scrolled in at the bottom is blanked with spaces in attribute 0x07, not left with a
  // copy of its old text.
  EXPECT_EQ(cell(24, 78), (Screen::Cell{' ', 0x07}));
  EXPECT_EQ(cur_row, 24);
  EXPECT_EQ(cur_col, 0);
  EXPECT_EQ(m_.machine().ports().cursor(), 24 * 80);
}

TEST_F(Console, OpeningTakesTheHardwareCursorAndScrollsFromBelowTheScreen) {
  // Offsets split as row = offset / 80 and column = offset % 80. The last case, 25 * 80 + 5, lies
  // one row below the 25-row screen, so the row is brought back to 24 while column 5 is kept.
  struct Case {
    uint16_t offset;
    s32 row, col;
  } const cases[] = {{0, 0, 0}, {3 * 80 + 7, 3, 7}, {24 * 80 + 79, 24, 79}, {25 * 80 + 5, 24, 5}};
  for (const Case& c : cases) {
    open_at(c.offset);
    EXPECT_EQ(cur_row, c.row) << c.offset;
    EXPECT_EQ(cur_col, c.col) << c.offset;
  }
}

TEST_F(Console, EveryCursorPortAccessIsFollowedByADelayWrite) {
  open_at(0);
  auto& ports = m_.machine().ports();
  uint64_t before = ports.delay_writes();
  m_.ring0([] { QV_scr_set_cursor_pos(3, 10); });
  EXPECT_EQ(ports.cursor(), 3 * 80 + 10);
  EXPECT_EQ(ports.delay_writes() - before, 4u);  // index, high byte, index, low byte

  before = ports.delay_writes();
  // Starting from -1 makes a call that stores nothing fail the checks. The values read back are
  // those the first half of the test set.
  s32 row = -1, col = -1;
  m_.ring0([&] { QV_scr_get_cursor_pos(&row, &col); });
  EXPECT_EQ(row, 3);
  EXPECT_EQ(col, 10);
  EXPECT_EQ(ports.delay_writes() - before, 4u);
}

TEST_F(Console, ClosedScreenRefusesWithENXIOAndWritesNothing) {
  open_at(0);
  m_.ring0([] { QV_close_screen(); });
  int rcs[4] = {};
  m_.ring0([&] {
    rcs[0] = QV_scr_put_string("lost");
    rcs[1] = QV_scr_scroll_up();
    rcs[2] = QV_scr_clear_row(0);
    rcs[3] = QV_clear_screen();
  });
  for (int rc : rcs) EXPECT_EQ(rc, -6);
  // Scrolling up or clearing would have put a space in the bottom row, so a 0 here shows that the
  // refused calls left the screen memory alone.
  EXPECT_EQ(cell(24, 0).ch, 0);
}

TEST_F(Console, ClearingBlanksEveryCellInTheCellColour) {
  open_at(0);
  m_.ring0([] {
    // The text is written in 0x8C first, so the clear is seen to use the plain colour and not the
    // last one used.
    QV_scr_put_string("<0>boom");
    QV_clear_screen();
  });
  for (int r : {0, 12, 24})
    for (int c : {0, 40, 79}) EXPECT_EQ(cell(r, c), (Screen::Cell{' ', 0x07})) << r << "," << c;
}

TEST_F(Console, BootScreenWriterEndsEveryLineWithACarriageReturn) {
  // Starting at column 3 tells the two line ends apart: a bare line feed after "ab" would put "cd"
  // at 6,5, but the writer starts it at 6,0.
  open_at(5 * 80 + 3);
  m_.ring0([] { QV_WriteString("<2>ab\ncd\n"); });
  EXPECT_EQ(text_at(5, 3, 2), "ab");
  EXPECT_EQ(text_at(6, 0, 2), "cd");
  EXPECT_EQ(cell(6, 0).attr, 0x0C);
  EXPECT_EQ(cur_row, 7);
  EXPECT_EQ(cur_col, 0);
}

TEST_F(Console, BootScreenWriterKeepsTheColourOfALongText) {
  open_at(0);
  // The 200 characters fill rows 0 and 1 (160 cells) and columns 0 to 39 of row 2. The checks at
  // columns 39 and 40 therefore sit on either side of the text's end.
  std::string text = "<4>" + std::string(200, 'z');
  m_.ring0([&] { QV_WriteString(text.c_str()); });
  EXPECT_EQ(text_at(0, 0, 3), "zzz");
  for (int col : {0, 39}) EXPECT_EQ(cell(2, col).attr, 0x0E) << col;
  EXPECT_EQ(cell(2, 39).ch, 'z');
  EXPECT_EQ(cell(2, 40).ch, 0);
}

}  // namespace
