// Parsing the text form of a bitmap out of a program's memory: the chunk rules, overflow of a
// chunk and of the map, unreadable memory; and print-then-parse of random maps.
#include <cstring>
#include <random>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/host_threads_fixture.h"
#include "sim/memory/address_space.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/bitmap.h"

namespace {

using namespace tavro;

constexpr u32 kPage = 4096;
// A program page with nothing mapped above it, below the kernel half.
constexpr u32 kText = sim::kUserLimit - 3 * kPage;
constexpr u32 kHole = kText + kPage;

class BitmapParse : public host_threads::HostThreads {
 protected:
  BitmapParse() { EXPECT_TRUE(tm_.machine().vm().map_program(kText, kPage)); }

  // Parses text (with its NUL) placed at the page's offset, as a program's call would.
  int parse(const std::string& text, int bits, std::vector<unsigned long>* map, u32 offset = 0,
            int buflen = -1) {
    std::memcpy(reinterpret_cast<void*>(kText + offset), text.c_str(), text.size() + 1);
    map->assign(BITS_TO_LONGS(bits) + 1, 0xA5A5A5A5);
    const char* ubuf = reinterpret_cast<const char*>(kText + offset);
    unsigned len = buflen < 0 ? (unsigned)text.size() + 1 : (unsigned)buflen;
    int ret = 1;
    unsigned long* out = map->data();
    on_flat([&] {
      current_thread_info()->addr_limit = USER_DS;
      ret = bitmap_parse(ubuf, len, out, bits);
    });
    EXPECT_EQ(map->back(), 0xA5A5A5A5u) << "written beyond the map";
    map->pop_back();
    return ret;
  }
};

TEST_F(BitmapParse, ChunksAreReadMostSignificantFirst) {
  struct Case {
    const char* text;
    int bits;
    int ret;
    std::vector<unsigned long> map;  // when ret is 0
  } const cases[] = {
      {"80,00000000", 40, 0, {0, 0x80}},
      {"00000000,00000000", 64, 0, {0, 0}},
      {"01,00000003", 40, 0, {3, 1}},
      {"0,0,3", 8, 0, {3}},
      {" 1f ", 8, 0, {0x1f}},
      {"000000001", 8, 0, {1}},  // nine digits, one significant
      {"1,ffffffff", 33, 0, {0xFFFFFFFF, 1}},
      {"1ff", 8, -EOVERFLOW, {}},
      {"2,00000000", 33, -EOVERFLOW, {}},
      {"123456789", 64, -EOVERFLOW, {}},
      {"1 f", 8, -EINVAL, {}},
      {"", 8, -EINVAL, {}},
      {"1,", 8, -EINVAL, {}},
      {",1", 8, -EINVAL, {}},
      {"1g", 8, -EINVAL, {}},
      {"0x1", 8, -EINVAL, {}},
  };
  for (const Case& c : cases) {
    std::vector<unsigned long> map;
    int ret = parse(c.text, c.bits, &map);
    EXPECT_EQ(ret, c.ret) << '"' << c.text << "\" into " << c.bits;
    if (c.ret == 0) {
      EXPECT_EQ(map, c.map) << '"' << c.text << '"';
    }
  }
}

TEST_F(BitmapParse, ReadsNoMoreThanTheLengthGiven) {
  std::vector<unsigned long> map;
  EXPECT_EQ(parse("1234", 32, &map, 0, 2), 0);
  EXPECT_EQ(map, std::vector<unsigned long>{0x12});
  EXPECT_EQ(parse("1234", 32, &map, 0, 0), -EINVAL);
}

TEST_F(BitmapParse, UnreadableMemoryIsAFault) {
  // A text that runs on into the hole: the first character past the page faults.
  std::memcpy(reinterpret_cast<void*>(kText + kPage - 2), "ff", 2);
  std::vector<unsigned long> map(2, 0xA5A5A5A5);
  int into_hole = 1, at_null = 1, runs_on = 1;
  unsigned long* out = map.data();
  on_flat([&] {
    current_thread_info()->addr_limit = USER_DS;
    into_hole = bitmap_parse(reinterpret_cast<const char*>(kHole + 16), 8, out, 40);
    at_null = bitmap_parse(nullptr, 8, out, 40);
    runs_on = bitmap_parse(reinterpret_cast<const char*>(kText + kPage - 2), 8, out, 40);
  });
  EXPECT_EQ(into_hole, -EFAULT);
  EXPECT_EQ(at_null, -EFAULT);
  EXPECT_EQ(runs_on, -EFAULT);
}

TEST_F(BitmapParse, PrintThenParseGivesTheMapBack) {
  const uint32_t seed = 0x5EED0104;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 60; round++) {
    int bits = 1 + (int)(rng() % 256);
    std::vector<unsigned long> src(BITS_TO_LONGS(bits));
    for (unsigned long& w : src) w = rng() & rng();
    if (bits % 32) src.back() &= (1UL << (bits % 32)) - 1;
    char text[128];
    bitmap_scnprintf(text, sizeof text, src.data(), bits);
    std::vector<unsigned long> back;
    ASSERT_EQ(parse(text, bits, &back), 0) << text << " into " << bits;
    ASSERT_EQ(back, src) << text << " into " << bits;
  }
}

}  // namespace
