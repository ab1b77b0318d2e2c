// Option parsing: integers, lists and sizes of boot options; the pattern matcher and its
// converters; bounded scans and copies into buffers with guard bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/harness.h"

#include "asm/errno.h"
#include "linux/kernel.h"
#include "linux/parser.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;

// The return value tells the caller whether to go on: 0 for no number, 1 for a number with no
// comma after it, 2 when a comma followed and was stepped over. So "12,13" gives 2 and moves 3
// characters, on to the 13, while "7 rest" gives 1 and stops at the space.
TEST(LibCmdline, GetOptionAnswersWhatFollowsTheNumber) {
  struct Case {
    const char* text;
    int ret;
    int value;       // when ret is not 0
    size_t advance;  // characters *str moved
  } const cases[] = {
      {"12,13", 2, 12, 3}, {"12", 1, 12, 2},   {"0x10", 1, 16, 4}, {"-5", 1, -5, 2},
      {"017,", 2, 15, 4},  {"7 rest", 1, 7, 1}, {"x", 0, 0, 0},    {"", 0, 0, 0},
      {"-", 0, 0, 0},      {",1", 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    char* str = text.data();
    int value = 12345;
    EXPECT_EQ(get_option(&str, &value), c.ret) << '"' << c.text << '"';
    EXPECT_EQ(str, text.data() + c.advance) << '"' << c.text << '"';
    // With no number the result must stay as the caller left it, so 12345 has to survive. Callers
    // can then keep a default in it.
    EXPECT_EQ(value, c.ret ? c.value : 12345) << '"' << c.text << '"';
  }
  // A null string counts as no number, and the pointer stays null.
  char* null_text = nullptr;
  int value = 1;
  EXPECT_EQ(get_option(&null_text, &value), 0);
  EXPECT_EQ(null_text, nullptr);
}

// ints[0] receives the count and nints includes that slot, so nints 3 leaves room for two numbers.
// For "1,2,3" the scan then stops at offset 4, on the 3 that did not fit.
TEST(LibCmdline, GetOptionsStoresUpToNintsLessOneNumbers) {
  struct Case {
    const char* text;
    int nints;
    std::vector<int> stored;
    size_t stop;
  } const cases[] = {
      {"1,2,3", 3, {1, 2}, 4},
      {"1,2,3", 10, {1, 2, 3}, 5},
      {"1,x", 10, {1}, 2},
      {"x", 10, {}, 0},
      {"4,5", 1, {}, 0},
  };
  for (const Case& c : cases) {
    int ints[12];
    // Filling the array with 0x55 turns the element after the last stored number into a guard that
    // reads 0x55555555 as long as nothing was written there.
    memset(ints, 0x55, sizeof ints);
    char* end = get_options(c.text, c.nints, ints);
    ASSERT_EQ(ints[0], (int)c.stored.size()) << c.text << " nints " << c.nints;
    for (size_t i = 0; i < c.stored.size(); i++) EXPECT_EQ(ints[1 + i], c.stored[i]) << c.text;
    EXPECT_EQ(ints[1 + c.stored.size()], 0x55555555) << c.text << ": one number too many";
    EXPECT_EQ(end, c.text + c.stop) << c.text << " nints " << c.nints;
  }
}

// The suffix scales the number and is stepped over: "0x10k," is 16 * 1024 = 16384 and ends at
// offset 5, on the comma. A letter that is no suffix, as in "3T", stays unread, so the end is 1.
// "8g" needs more than 32 bits.
TEST(LibCmdline, MemparseReadsSixtyFourBitSizesWithSuffixes) {
  struct Case {
    const char* text;
    unsigned long long value;
    size_t end;
  } const cases[] = {
      {"64K", 65536, 3},         {"2m", 2097152, 2},        {"1G", 1073741824, 2},
      {"100", 100, 3},           {"8g", 8ULL << 30, 2},     {"0x10k,", 16384, 5},
      {"3T", 3, 1},              {"x", 0, 0},
  };
  for (const Case& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(memparse(const_cast<char*>(c.text), &end), c.value) << c.text;
    EXPECT_EQ(end, c.text + c.end) << c.text;
  }
}

enum { Size, Mode, Name, Percent, Four, Short, Hex, Signed, Plain, Fallback };

// Patterns are tried in table order, and the null pattern at the end matches whatever is left. It
// must stay last, because it is what ends the search.
match_table_t kTable = {
    {Size, "size=%u"},
    {Mode, "mode=%o"},
    {Percent, "%%%d"},
    {Four, "%d.%d.%d.%d"},
    {Short, "tag=%3s"},
    {Name, "name=%s"},
    {Hex, "id=%x:%x"},
    {Signed, "off=%d"},
    {Plain, "ro"},
    {Fallback, nullptr},
};

struct Matched {
  int token;
  std::vector<std::string> args;
};

// The token and the first n substrings.
Matched match(std::string* text, size_t n) {
  // Zeroed so that an entry no conversion filled has null pointers and can be told apart from a
  // capture.
  substring_t args[MAX_OPT_ARGS] = {};
  int token = match_token(text->data(), kTable, args);
  Matched m = {token, {}};
  for (size_t i = 0; i < n && i < MAX_OPT_ARGS; i++) {
    const substring_t& a = args[i];
    EXPECT_TRUE(a.from >= text->data() && a.to >= a.from && a.to <= text->data() + text->size())
        << *text;
    // The bounds check above only reports a failure and goes on, so a string is built only from a
    // pair that forms a real range.
    if (a.from && a.to >= a.from) m.args.emplace_back(a.from, a.to);
  }
  return m;
}

TEST(LibParser, MatchTokenFollowsThePatternRules) {
  struct Case {
    const char* text;
    int token;
    std::vector<std::string> args;
  } const cases[] = {
      {"size=12", Size, {"12"}},
      {"size=", Fallback, {}},
      {"size=x", Fallback, {}},
      {"size=12k", Fallback, {"12"}},  // the number stops early, the rest does not match
      {"mode=755", Mode, {"755"}},
      {"mode=9", Fallback, {}},
      {"%42", Percent, {"42"}},
      {"42", Fallback, {}},
      {"1.2.3.4", Fallback, {"1", "2", "3"}},  // a fourth conversion never matches
      {"tag=abcdef", Fallback, {"abc"}},       // three characters, then "def" is left over
      {"tag=ab", Short, {"ab"}},
      {"name=", Fallback, {}},
      {"name=x y", Name, {"x y"}},
      {"id=1f:0x2", Fallback, {}},  // base 16 stops at the x, and "x2" is left over
      {"id=1f:2", Hex, {"1f", "2"}},
      {"off=-7", Signed, {"-7"}},
      {"off=-", Fallback, {}},
      {"ro", Plain, {}},
      {"rw", Fallback, {}},
      {"", Fallback, {}},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    // The number of expected arguments also decides how many captures get the bounds check in
    // match(), for failed matches too. "size=12k" therefore has its leftover capture "12" checked
    // although the token is Fallback.
    Matched m = match(&text, c.args.size());
    EXPECT_EQ(m.token, c.token) << '"' << c.text << '"';
    // After Fallback the captures are leftovers of patterns that failed part of the way, so their
    // contents are not compared.
    if (c.token != Fallback) {
      EXPECT_EQ(m.args, c.args) << '"' << c.text << '"';
    }
    EXPECT_EQ(text, c.text) << "the text is never written";
  }
}

TEST(LibParser, SubstringsPointIntoTheUnchangedText) {
  std::string text = "name=disk0";
  substring_t args[MAX_OPT_ARGS] = {};
  ASSERT_EQ(match_token(text.data(), kTable, args), Name);
  // "name=" is five characters long, so the value starts at offset 5. The end pointer is one past
  // its last character, at offset 10.
  EXPECT_EQ(args[0].from, text.data() + 5);
  EXPECT_EQ(args[0].to, text.data() + 10);
  EXPECT_EQ(text, "name=disk0");
}

TEST(LibParser, MatchStrcpyIntoASubstringSizedBufferStaysInside) {
  std::string text = "name=abcdefgh";
  substring_t args[MAX_OPT_ARGS] = {};
  ASSERT_EQ(match_token(text.data(), kTable, args), Name);
  char buf[16];
  memset(buf, '#', sizeof buf);
  // Eight characters and the terminator make 9 bytes. In the 16-byte buffer that leaves 4 guard
  // bytes in front and 3 behind, and both groups must still be '#'.
  size_t room = (size_t)(args[0].to - args[0].from + 1);
  EXPECT_EQ(match_strcpy(buf + 4, &args[0]), 8);
  EXPECT_EQ(std::string(buf, 4), "####");
  EXPECT_EQ(std::string(buf + 4, room), std::string("abcdefgh\0", 9));
  EXPECT_EQ(std::string(buf + 4 + room, sizeof buf - 4 - room), "###");
}

TEST(LibScan, AStringWidthBoundsTheCopy) {
  char buf[12];
  memset(buf, '#', sizeof buf);
  // A width of 4 does not count the terminator, so 5 bytes are written from offset 4 and the last
  // three guards stay. The qualifier selects the kernel's sscanf, not the C library's.
  EXPECT_EQ(tavro::sscanf("abcdefgh", "%4s", buf + 4), 1);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string("####abcd\0###", 12));
}

// ---- the converters allocate: through the machine ----

task_struct g_task;

struct Converted {
  const char* text;
  int (*fn)(substring_t*, int*);
  int ret;
  int value;
};

// Carries the cases into convert() and the results back out, so that the checks can be made after
// the machine call has returned. The result arrays hold 16 entries, which count must not exceed.
struct ConvertRun {
  Converted* cases;
  int count;
  int got_ret[16];
  int got_value[16];
  char* dup;
  int dup_fail_ret;
  char* dup_fail;
  bool value_untouched;
};

void convert(void* arg) {
  auto* run = static_cast<ConvertRun*>(arg);
  // The converters take their temporary copies from kmalloc, so the slab caches have to exist
  // before the first case runs.
  kmem_cache_init();
  for (int i = 0; i < run->count; i++) {
    char* text = const_cast<char*>(run->cases[i].text);
    substring_t s = {text, text + strlen(text)};
    // Marks the result as unwritten. The cases that end in -EINVAL expect to find -999 still
    // there.
    run->got_value[i] = -999;
    run->got_ret[i] = run->cases[i].fn(&s, &run->got_value[i]);
  }
  static char name[] = "name=disk0";
  substring_t s = {name + 5, name + 10};
  run->dup = match_strdup(&s);
  // Every small kmalloc fails: no temporary copy, no duplicate.
  qv_slab_fail_cache = kmem_find_general_cachep(8, GFP_KERNEL);
  // This many allocations succeed before the cache starts to fail; with 0 the first one already
  // does. "disk0" and its terminator need 6 bytes, which the cache chosen for 8 serves.
  qv_slab_fail_after = 0;
  int value = -999;
  // "disk0" holds no digits and would give -EINVAL if it were parsed. -ENOMEM shows that the copy
  // is made first and its failure is reported as such.
  run->dup_fail_ret = match_int(&s, &value);
  run->dup_fail = match_strdup(&s);
  // Switched off again so that later allocations from this cache work.
  qv_slab_fail_cache = nullptr;
  run->value_untouched = value == -999;
}

TEST(LibParser, ConvertersParseACopyAndReportMissingDigitsAndMemory) {
  Converted cases[] = {
      {"42", match_int, 0, 42},      {"-0x1f", match_int, 0, -31}, {"017", match_int, 0, 15},
      {"755", match_octal, 0, 493},  {"9", match_octal, -EINVAL, -999},
      {"ff", match_hex, 0, 255},     {"", match_int, -EINVAL, -999},
      {"x1", match_hex, -EINVAL, -999}, {"-", match_int, -EINVAL, -999},
  };
  sim::TestMachine tm;
  ConvertRun run = {cases, (int)(sizeof cases / sizeof cases[0]), {}, {}, nullptr, 0, nullptr, false};
  // The results in run are complete when this returns. The octal case, for example, reads 755 as 7
  // * 64 + 5 * 8 + 5 = 493.
  tm.on_flat_stack(convert, &run, &g_task);
  for (int i = 0; i < run.count; i++) {
    EXPECT_EQ(run.got_ret[i], cases[i].ret) << '"' << cases[i].text << '"';
    EXPECT_EQ(run.got_value[i], cases[i].value) << '"' << cases[i].text << '"';
  }
  ASSERT_NE(run.dup, nullptr);
  EXPECT_STREQ(run.dup, "disk0");
  EXPECT_EQ(run.dup_fail_ret, -ENOMEM);
  EXPECT_EQ(run.dup_fail, nullptr);
  EXPECT_TRUE(run.value_untouched);
}

}  // namespace
