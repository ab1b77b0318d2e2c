// The character-class table and the case folding built on it.
#include <gtest/gtest.h>

#include "linux/ctype.h"

namespace {

using tavro::_ctype;
using tavro::_U;
using tavro::_L;
using tavro::_D;
using tavro::_C;
using tavro::_P;
using tavro::_S;
using tavro::_X;
using tavro::_SP;

// Checks a character-class table, the predicates that read it and the case folding against
// expected values written out by hand. Each ClassRange row gives a range with both ends included
// and the exact bits its bytes must carry, so one loop can compare the whole table. Folding and
// the predicates are then probed at chosen bytes, mostly where Latin-1 letters, signs and controls
// meet.
struct ClassRange {
  int first, last;
  unsigned char bits;
};

// ISO 8859-1, range by range; every one of the 256 values falls in exactly one row.
const ClassRange kClasses[] = {
    {0x00, 0x08, _C},       {0x09, 0x0D, _C | _S},  {0x0E, 0x1F, _C},      {0x20, 0x20, _S | _SP},
    {0x21, 0x2F, _P},       {'0', '9', _D},         {0x3A, 0x40, _P},      {'A', 'F', _U | _X},
    {'G', 'Z', _U},         {0x5B, 0x60, _P},       {'a', 'f', _L | _X},   {'g', 'z', _L},
    {0x7B, 0x7E, _P},       {0x7F, 0x7F, _C},       {0x80, 0x9F, 0},       {0xA0, 0xA0, _S | _SP},
    {0xA1, 0xBF, _P},       {0xC0, 0xD6, _U},       {0xD7, 0xD7, _P},      {0xD8, 0xDE, _U},
    {0xDF, 0xF6, _L},       {0xF7, 0xF7, _P},       {0xF8, 0xFF, _L},
};

TEST(LibCtype, TableGivesLatin1ClassOfEveryByte) {
  int covered = 0;
  for (const ClassRange& r : kClasses) {
    for (int c = r.first; c <= r.last; c++, covered++)
      EXPECT_EQ(_ctype[c], r.bits) << "byte 0x" << std::hex << c;
  }
  // Both ends of a row count, so '0' to '9' adds 10. A single gap or overlap in the rows would
  // move the sum away from 256.
  EXPECT_EQ(covered, 256);
}

// 0xC4 + 32 is 0xE4, a letter pair. 0xD7 and 0xF7 are also 32 apart but are signs, so both must
// stay put.
TEST(LibCtype, FoldingMovesLettersByThirtyTwoIncludingLatin1) {
  struct Fold {
    unsigned char c, lower, upper;
  } const folds[] = {
      {'A', 'a', 'A'},    {'a', 'a', 'A'},    {'Z', 'z', 'Z'},    {0xC4, 0xE4, 0xC4},
      {0xE4, 0xE4, 0xC4}, {0xD7, 0xD7, 0xD7}, {0xF7, 0xF7, 0xF7}, {'[', '[', '['},
      {'5', '5', '5'},    {0xA0, 0xA0, 0xA0},
  };
  for (const Fold& f : folds) {
    EXPECT_EQ(tavro::tolower(f.c), f.lower) << "byte 0x" << std::hex << int(f.c);
    EXPECT_EQ(tavro::toupper(f.c), f.upper) << "byte 0x" << std::hex << int(f.c);
  }
}

TEST(LibCtype, ClassTestsReadTheTable) {
  EXPECT_TRUE(tavro::isxdigit('f') && tavro::isxdigit('F') && tavro::isxdigit('9'));
  EXPECT_FALSE(tavro::isxdigit('g'));
  EXPECT_TRUE(tavro::isspace('\t') && tavro::isspace(0xA0) && tavro::isspace(' '));
  // 0x85 lies in the row 0x80 to 0x9F, whose bits are 0, so it belongs to no class.
  EXPECT_FALSE(tavro::isspace(0x85));
  EXPECT_TRUE(tavro::isdigit('0') && !tavro::isdigit(0xB2));
  EXPECT_TRUE(tavro::isupper(0xDE) && tavro::islower(0xDF) && !tavro::isalpha(0xD7));
  // A plain char above 0x7F is negative; it still indexes by its unsigned value.
  EXPECT_TRUE(tavro::isupper((char)0xC4));
}

}  // namespace
