// Exception tables: the insertion sort (stable, unsigned) and the closed-range search against
// a linear reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "linux/extable.h"

namespace {

using namespace tavro;

// Checks that exception tables are sorted by instruction address and then searched correctly. The
// two calls take their bounds differently: sort_extable gets one past the last entry,
// search_extable the last entry itself, so a single entry is searched with the same pointer twice.
// Fixed tables cover one entry, equal keys and an empty range; random tables are then sorted and
// each probe is compared with a linear scan.
TEST(LibExtable, OneEntryStaysAsItIs) {
  exception_table_entry table[1] = {{0xC0101234, 0xC0109999}};
  sort_extable(table, table + 1);
  EXPECT_EQ(table[0].insn, 0xC0101234u);
  EXPECT_EQ(table[0].fixup, 0xC0109999u);
  EXPECT_EQ(search_extable(table, table, 0xC0101234), &table[0]);
}

// The fixup holds each entry's original position, which makes the order of equal keys visible: the
// three 0x10 entries must come out as 2, 4, 7. A signed comparison would put 0x80000000 ahead of
// 0.
TEST(LibExtable, SortIsStableAndUnsigned) {
  exception_table_entry table[] = {
      {0x90000000, 1}, {0x10, 2}, {0x7FFFFFFF, 3}, {0x10, 4},
      {0xFFFFFFFF, 5}, {0x80000000, 6}, {0x10, 7}, {0, 8},
  };
  sort_extable(table, table + 8);
  const exception_table_entry want[] = {
      {0, 8}, {0x10, 2}, {0x10, 4}, {0x10, 7},
      {0x7FFFFFFF, 3}, {0x80000000, 6}, {0x90000000, 1}, {0xFFFFFFFF, 5},
  };
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(table[i].insn, want[i].insn) << i;
    EXPECT_EQ(table[i].fixup, want[i].fixup) << i;
  }
}

TEST(LibExtable, AnEmptyRangeFindsNothing) {
  exception_table_entry table[2] = {{5, 50}, {6, 60}};
  // The range [table + 1, table]: last one before first.
  EXPECT_EQ(search_extable(table + 1, table, 5), nullptr);
  // The value 6 sits in table[1], the very entry first points at, yet the range is empty and must
  // not be read as holding it.
  EXPECT_EQ(search_extable(table + 1, table, 6), nullptr);
}

TEST(LibExtable, SearchAgreesWithALinearReference) {
  const uint32_t seed = 0x5EED0109;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 200; round++) {
    size_t n = 1 + rng() % 40;
    std::vector<exception_table_entry> table(n);
    for (size_t i = 0; i < n; i++) {
      // Even addresses over the whole range, so that odd ones fall between entries.
      uint32_t insn = (rng() & ~1u);
      // About a quarter of the entries go just above 0x80000000, where a signed comparison would
      // go wrong. The mask 0xFFFE keeps them even.
      if (rng() % 4 == 0) insn = 0x80000000u | (insn & 0xFFFE);
      table[i] = {insn, (uint32_t)i};
    }
    sort_extable(table.data(), table.data() + n);
    ASSERT_TRUE(std::is_sorted(table.begin(), table.end(),
                               [](auto& a, auto& b) { return a.insn < b.insn; }));
    const exception_table_entry* first = table.data();
    const exception_table_entry* last = table.data() + n - 1;
    // If the first address is 0, subtracting 1 wraps to 0xFFFFFFFF, which is odd and so still
    // absent. Adding 1 to the last cannot wrap, as the largest even address is 0xFFFFFFFE.
    std::vector<uint32_t> probes = {0, first->insn - 1, last->insn + 1, 0xFFFFFFFF};
    for (size_t i = 0; i < n; i++) probes.insert(probes.end(), {table[i].insn, table[i].insn + 1});
    for (uint32_t v : probes) {
      const exception_table_entry* got = search_extable(first, last, v);
      bool present = std::any_of(table.begin(), table.end(), [&](auto& e) { return e.insn == v; });
      if (!present) {
        EXPECT_EQ(got, nullptr) << "round " << round << " value " << v;
      } else {
        ASSERT_NE(got, nullptr) << "round " << round << " value " << v;
        // Random addresses may repeat, so the address is compared and not which of the equal
        // entries was returned.
        EXPECT_EQ(got->insn, v);
      }
    }
  }
}

}  // namespace
