// Bitmaps: the tests and the weight within the bit count, the word-wise logic, the shifts of
// every amount against a reference (in place and not, nothing written beyond the map), the text
// form and its bounded buffers.
#include <gtest/gtest.h>

#include <bitset>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "linux/bitmap.h"

namespace {

using namespace tavro;

// Compares the bitmap functions with results worked out another way: fixed words for the small
// cases, and a std::bitset for the shifts and the text form. words_of lays a reference out as
// 32-bit words with guard words behind them, so comparing whole vectors shows a wrong bit and a
// write past the map alike. The random tests take a fixed seed and put it in the trace, so a
// failure can be repeated.
constexpr int kMaxBits = 256;
constexpr int kGuard = 2;  // words after the map that nothing may write
constexpr unsigned long kGuardWord = 0xA5A5A5A5;

using Ref = std::bitset<kMaxBits>;

// Bit i goes to word i / 32, bit i % 32: for a 40-bit map, bit 39 is bit 7 of word 1, and
// high_noise may fill bits 8 to 31 of that word. A count that is a multiple of 32 has no such
// spare bits, and w[bits / 32] would then be a guard word.
std::vector<unsigned long> words_of(const Ref& ref, int bits, unsigned long high_noise) {
  std::vector<unsigned long> w(BITS_TO_LONGS(bits) + kGuard, kGuardWord);
  for (int k = 0; k < BITS_TO_LONGS(bits); k++) w[k] = 0;
  for (int i = 0; i < bits; i++)
    if (ref[i]) w[i / 32] |= 1UL << (i % 32);
  // Bits above the count in the last word are not part of the map.
  if (bits % 32) w[bits / 32] |= high_noise & ~((1UL << (bits % 32)) - 1);
  return w;
}

std::string print(const unsigned long* map, int bits) {
  // The longest text is that of 256 bits: eight chunks of eight digits and seven commas, 71
  // characters and the NUL.
  char buf[128];
  int n = bitmap_scnprintf(buf, sizeof buf, map, bits);
  EXPECT_EQ(n, (int)strlen(buf));
  return buf;
}

TEST(LibBitmap, TextFormIsCommaSeparatedChunksMostSignificantFirst) {
  const unsigned long bit39[2] = {0, 0x80};
  const unsigned long empty64[2] = {0, 0};
  const unsigned long three[2] = {3, 1};
  const unsigned long full33[2] = {0xFFFFFFFF, 0xFFFFFFFF};
  const unsigned long one[1] = {0xFFFFFFFF};
  EXPECT_EQ(print(bit39, 40), "80,00000000");
  EXPECT_EQ(print(empty64, 64), "00000000,00000000");
  EXPECT_EQ(print(three, 40), "01,00000003");
  // The top chunk holds one bit and so prints as one digit; the other 31 set bits of that word are
  // left out.
  EXPECT_EQ(print(full33, 33), "1,ffffffff");
  EXPECT_EQ(print(one, 32), "ffffffff");
  EXPECT_EQ(print(one, 5), "1f");
}

TEST(LibBitmap, TestsAndWeightLeaveOutBitsAboveTheCount) {
  unsigned long map[2] = {0xFFFFFFFF, 0x00000001};
  EXPECT_TRUE(bitmap_full(map, 33));
  map[1] = 0xFFFFFFFE;  // only bit 0 of the second word counts
  EXPECT_FALSE(bitmap_full(map, 33));
  EXPECT_EQ(bitmap_weight(map, 33), 32);
  EXPECT_FALSE(bitmap_empty(map, 33));
  unsigned long high[2] = {0, 0xFFFFFFFE};
  EXPECT_TRUE(bitmap_empty(high, 33));
  EXPECT_EQ(bitmap_weight(high, 33), 0);
  // Differs from high only in bit 63, which lies outside 33 bits but inside 64.
  unsigned long other[2] = {0, 0x7FFFFFFE};
  EXPECT_TRUE(bitmap_equal(high, other, 33));
  EXPECT_FALSE(bitmap_equal(high, other, 64));
  // A map of no bits is both empty and full.
  EXPECT_TRUE(bitmap_empty(high, 0));
  EXPECT_TRUE(bitmap_full(high, 0));
}

TEST(LibBitmap, ComplementAndOrWorkOnWholeWords) {
  unsigned long a[2] = {0x0F0F0F0F, 0x0000000F};
  unsigned long b[2] = {0x00FF00FF, 0x00000003};
  unsigned long d[3] = {0, 0, kGuardWord};
  bitmap_and(d, a, b, 36);
  EXPECT_EQ(d[0], 0x000F000Fu);
  EXPECT_EQ(d[1], 0x3u);
  bitmap_or(d, a, b, 36);
  EXPECT_EQ(d[0], 0x0FFF0FFFu);
  EXPECT_EQ(d[1], 0xFu);
  bitmap_complement(d, 36);
  EXPECT_EQ(d[0], 0xF000F000u);
  EXPECT_EQ(d[1], 0xFFFFFFF0u);  // the high bits of the last word are inverted too
  EXPECT_EQ(d[2], kGuardWord);
}

TEST(LibBitmap, ShiftLeftBy32MovesWordZeroUp) {
  unsigned long map[2] = {0x12345678, 0x9ABCDEF0};
  // Source and destination are the same, so word 0 has to be moved up before it is cleared.
  bitmap_shift_left(map, map, 32, 64);
  EXPECT_EQ(map[0], 0u);
  EXPECT_EQ(map[1], 0x12345678u);
}

TEST(LibBitmap, EveryShiftAgreesWithAReferenceAndStaysInsideTheMap) {
  const uint32_t seed = 0x5EED0104;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int bits = 1; bits <= kMaxBits; bits++) {
    Ref ref;
    for (int i = 0; i < bits; i++) ref[i] = rng() & 1;
    // The top bit is forced on, so a partly used last word has at least one stray bit above the
    // count.
    unsigned long noise = rng() | 0x80000000;
    std::vector<unsigned long> src = words_of(ref, bits, noise);
    // Goes beyond the map's length by more than a word, where the result has to be all zero.
    for (int shift = 0; shift <= bits + 40; shift++) {
      for (bool left : {false, true}) {
        Ref want = left ? ref << shift : ref >> shift;
        // The bitset is 256 bits wide whatever the count, so a left shift keeps bits that a
        // shorter map drops; they are cleared before comparing.
        if (left)
          for (int i = bits; i < kMaxBits; i++) want[i] = 0;
        // No noise here: the stray bits of the source must not show in the result, even for a
        // shift of 0.
        std::vector<unsigned long> expect = words_of(want, bits, 0);
        for (bool in_place : {false, true}) {
          std::vector<unsigned long> dst(src.size(), kGuardWord);
          std::vector<unsigned long> from = src;
          unsigned long* out = in_place ? from.data() : dst.data();
          if (left)
            bitmap_shift_left(out, from.data(), shift, bits);
          else
            bitmap_shift_right(out, from.data(), shift, bits);
          std::vector<unsigned long> got(out, out + src.size());
          ASSERT_EQ(got, expect) << (left ? "left" : "right") << " bits " << bits << " shift "
                                 << shift << (in_place ? " in place" : "");
          if (!in_place) {
            ASSERT_EQ(from, src) << "the source is not written";
          }
        }
      }
    }
  }
}

TEST(LibBitmap, TextFormAgreesWithAReferenceAndSmallBuffersStayInside) {
  const uint32_t seed = 0x5EED0105;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; round++) {
    int bits = 1 + (int)(rng() % kMaxBits);
    Ref ref;
    for (int i = 0; i < bits; i++) ref[i] = rng() % 3 == 0;
    std::vector<unsigned long> map = words_of(ref, bits, rng());
    std::string want;
    // Width of the top chunk: 8 for 40 bits, but a full 32 for 64 bits.
    int top = bits % 32 ? bits % 32 : 32;
    for (int k = BITS_TO_LONGS(bits) - 1; k >= 0; k--) {
      int chunk = k == BITS_TO_LONGS(bits) - 1 ? top : 32;
      // The one is 64 bits wide because a chunk may be 32 bits, a shift too far for a 32-bit
      // value.
      unsigned long v = map[k] & (unsigned long)((1ULL << chunk) - 1);
      char part[16];
      // The digits are rounded up, so a 5-bit chunk prints as two.
      std::snprintf(part, sizeof part, "%s%0*lx", want.empty() ? "" : ",", (chunk + 3) / 4, v);
      want += part;
    }
    ASSERT_EQ(print(map.data(), bits), want) << "bits " << bits;

    // Runs from no room at all through cut-off texts to the exact fit and one byte to spare.
    for (unsigned buflen = 0; buflen <= want.size() + 2; buflen++) {
      std::vector<char> buf(buflen + 8, '#');
      int n = bitmap_scnprintf(buf.data() + 4, buflen, map.data(), bits);
      // The count is of characters stored, not of those the full text would need, and the NUL
      // takes one place: "1f" with a length of 2 stores only "1". A length of 0 stores nothing,
      // not even the NUL.
      int stored = buflen ? (int)std::min<size_t>(want.size(), buflen - 1) : 0;
      ASSERT_EQ(n, stored) << "bits " << bits << " buflen " << buflen;
      ASSERT_EQ(std::string(buf.data(), 4), "####") << "buflen " << buflen;
      if (buflen) {
        ASSERT_EQ(std::string(buf.data() + 4, stored), want.substr(0, stored));
        ASSERT_EQ(buf[4 + stored], 0);
      }
      ASSERT_EQ(std::string(buf.data() + 4 + buflen, 4), "####") << "buflen " << buflen;
    }
  }
}

}  // namespace
