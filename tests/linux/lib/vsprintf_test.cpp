// The number parsers, the bounded formatter and the scanner.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "linux/kernel.h"
#include "sim/memory/address_space.h"

namespace {

// Formats through vsnprintf (no format attribute: the kernel's qualifiers are not the host's)
// and checks that the would-be length matches what was stored.
std::string fmt(const char* f, ...) {
  // Expected results must stay shorter than this buffer. A longer one would be cut and its
  // would-be length would no longer match the stored text.
  char buf[256];
  va_list args;
  va_start(args, f);
  int n = tavro::vsnprintf(buf, sizeof buf, f, args);
  va_end(args);
  EXPECT_EQ(n, int(strlen(buf))) << f;
  return buf;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  // The search moves on by one character after a hit, so overlapping occurrences are counted too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The format is kept for the failure message only; got was already rendered by fmt when the table
// was built.
struct Rendered {
  const char* format;
  std::string got;
  const char* want;
};

TEST(LibFormat, ConversionsFlagsAndQualifiersRenderAsExpected) {
  // The last address of the lowest page. Printing "<NULL>" for it shows that the formatter treats
  // that whole page like a null pointer and does not read from it.
  const char* low_page = reinterpret_cast<const char*>(uintptr_t{4095});
  // Several rows differ from a hosted printf and pin that down. A precision does not switch off
  // the zero flag, so "%08.3d" of 5 gives 00000005; "%.0d" still prints a zero; "%#x" and "%#o"
  // prefix even zero. The width covers the prefix: "%#010x" of 255 is "0x" and eight digits. With
  // 'h' the value is cut to 16 bits first, so 0x18000 becomes 0x8000, which is -32768 when signed.
  const Rendered cases[] = {
      {"%d", fmt("%d", 42), "42"},
      {"%i", fmt("%i", -7), "-7"},
      {"%d", fmt("%d", INT32_MIN), "-2147483648"},
      {"%u", fmt("%u", -1), "4294967295"},
      {"%ld", fmt("%ld", -1L), "-1"},
      {"%o", fmt("%o", 8), "10"},
      {"%x", fmt("%x", 0xdeadbeefu), "deadbeef"},
      {"%X", fmt("%X", 0xdeadbeefu), "DEADBEEF"},
      {"%#x", fmt("%#x", 0), "0x0"},
      {"%#o", fmt("%#o", 0), "00"},
      {"%#o", fmt("%#o", 8), "010"},
      {"%#X", fmt("%#X", 255), "0XFF"},
      {"%#10x", fmt("%#10x", 255), "      0xff"},
      {"%#010x", fmt("%#010x", 255), "0x000000ff"},
      {"%-5d|", fmt("%-5d|", 42), "42   |"},
      {"%-05d|", fmt("%-05d|", 42), "42   |"},
      {"%05d", fmt("%05d", -42), "-0042"},
      {"%5d", fmt("%5d", -42), "  -42"},
      {"%+d", fmt("%+d", 5), "+5"},
      {"%+d", fmt("%+d", -5), "-5"},
      {"% d", fmt("% d", 5), " 5"},
      {"%+ d", fmt("%+ d", 5), "+5"},
      {"%+u", fmt("%+u", 5), "5"},
      {"%8.3d", fmt("%8.3d", 5), "     005"},
      {"%-8.3d|", fmt("%-8.3d|", 5), "005     |"},
      {"%08.3d", fmt("%08.3d", 5), "00000005"},
      {"%.0d", fmt("%.0d", 0), "0"},
      {"%*d", fmt("%*d", 5, 42), "   42"},
      {"%*d|", fmt("%*d|", -5, 42), "42   |"},
      {"%.*d", fmt("%.*d", 4, 42), "0042"},
      {"%.*d", fmt("%.*d", -3, 42), "42"},
      {"%hd", fmt("%hd", 0x18000), "-32768"},
      {"%hu", fmt("%hu", 0x18000), "32768"},
      {"%hx", fmt("%hx", 0x12345), "2345"},
      {"%lld", fmt("%lld", 0x123456789abcdef0LL), "1311768467463790320"},
      {"%Ld", fmt("%Ld", -1LL), "-1"},
      {"%llx", fmt("%llx", 0xfedcba9876543210ULL), "fedcba9876543210"},
      {"%llu", fmt("%llu", ~0ULL), "18446744073709551615"},
      {"%lld %d", fmt("%lld %d", 1LL << 40, 7), "1099511627776 7"},  // two words, then one
      {"%Zu", fmt("%Zu", size_t(-1)), "4294967295"},
      {"%zd", fmt("%zd", -1), "4294967295"},  // taken unsigned
      {"%p", fmt("%p", reinterpret_cast<void*>(0x1234)), "00001234"},
      {"%8p", fmt("%8p", reinterpret_cast<void*>(0x1234)), "    1234"},
      {"%#p", fmt("%#p", reinterpret_cast<void*>(0x1234)), "0x001234"},  // the prefix counts in the 8
      {"%c", fmt("%c", 'A'), "A"},
      {"%c", fmt("%c", 0x141), "A"},
      {"%3c", fmt("%3c", 'A'), "  A"},
      {"%-3c|", fmt("%-3c|", 'A'), "A  |"},
      {"%s", fmt("%s", "abc"), "abc"},
      {"%.2s", fmt("%.2s", "abc"), "ab"},
      {"%5s", fmt("%5s", "ab"), "   ab"},
      {"%-5s|", fmt("%-5s|", "ab"), "ab   |"},
      {"%5.1s", fmt("%5.1s", "ab"), "    a"},
      {"%s", fmt("%s", static_cast<char*>(nullptr)), "<NULL>"},
      {"%s", fmt("%s", low_page), "<NULL>"},
      {"%.3s", fmt("%.3s", static_cast<char*>(nullptr)), "<NU"},
      {"%%", fmt("100%%"), "100%"},
      {"%y", fmt("%y"), "%y"},
      {"%-8y", fmt("%-8y"), "%y"},
      {"abc%", fmt("abc%"), "abc%"},
      {"abc%-08.3l", fmt("abc%-08.3l"), "abc%"},
      {"plain", fmt("plain text"), "plain text"},
  };
  for (const Rendered& c : cases) EXPECT_EQ(c.got, c.want) << "format \"" << c.format << "\"";
}

TEST(LibFormat, ConversionNStoresTheWouldBeCountSoFar) {
  int n = -1;
  // Too small for the text, so the stored length and the would-be length differ.
  char buf[4];
  // The six letters count in full for %n although only three fit. The final '!' makes the result
  // 7.
  EXPECT_EQ(tavro::snprintf(buf, sizeof buf, "abcdef%n!", &n), 7);
  EXPECT_EQ(n, 6);
}

// The text has 6 characters and needs 7 bytes. snprintf returns 6 for any of these sizes, so a
// result not below size means it was cut. scnprintf returns what was stored without the
// terminator: 3 for size 4, and 0 for size 0.
TEST(LibFormat, BoundedFormattersReturnWouldBeOrStoredLength) {
  enum Fn { Snprintf, Scnprintf };
  struct Case {
    Fn fn;
    size_t size;
    int ret;
    std::string want;  // the buffer afterwards; it starts filled with '#'
  } const cases[] = {
      {Snprintf, 0, 6, "########"},
      {Snprintf, 1, 6, std::string("\0#######", 8)},
      {Snprintf, 4, 6, std::string("abc\0####", 8)},
      {Snprintf, 6, 6, std::string("abcde\0##", 8)},
      {Snprintf, 7, 6, std::string("abcdef\0#", 8)},
      {Scnprintf, 0, 0, "########"},
      {Scnprintf, 4, 3, std::string("abc\0####", 8)},
      {Scnprintf, 6, 5, std::string("abcde\0##", 8)},
      {Scnprintf, 7, 6, std::string("abcdef\0#", 8)},
  };
  for (const Case& c : cases) {
    char buf[8];
    // The filler shows where writing stopped, and that size 0 does not even store a terminator.
    memset(buf, '#', sizeof buf);
    int ret = c.fn == Snprintf ? tavro::snprintf(buf, c.size, "%s", "abcdef")
                               : tavro::scnprintf(buf, c.size, "%s", "abcdef");
    EXPECT_EQ(ret, c.ret) << "routine " << c.fn << " size " << c.size;
    EXPECT_EQ(std::string(buf, sizeof buf), c.want) << "routine " << c.fn << " size " << c.size;
  }
}

TEST(LibFormat, NegativeSizeWritesNothingAndWarnsOnlyOnce) {
  tavro::qv_printk_clear();
  char buf[4] = "###";
  // Sizes with the top bit set count as negative. They yield 0 and not the would-be length of 5,
  // and the buffer is left alone.
  EXPECT_EQ(tavro::snprintf(buf, size_t(-1), "%d", 12345), 0);
  EXPECT_EQ(tavro::snprintf(buf, size_t(0x80000000), "%d", 12345), 0);
  EXPECT_EQ(tavro::scnprintf(buf, size_t(-5), "%d", 12345), 0);
  EXPECT_STREQ(buf, "###");
  std::string log = tavro::qv_printk_text();
  // Three calls were refused, but the log may hold one message only.
  EXPECT_EQ(count_of(log, "Badness in vsnprintf at ll_vsprintf:262\n"), 1) << log;
}

TEST(LibFormat, SprintfIntoDriverMemoryNearTheTopIsBoundedByTheAddressSpace) {
  // The driver's buffers lie high, so buf plus sprintf's largest size passes the top.
  const uint32_t page = sim::kLinearLimit - sim::kPageSize;
  sim::map_anonymous(page, sim::kPageSize);
  char* buf = reinterpret_cast<char*>(uintptr_t{page});
  memset(buf, '#', sim::kPageSize);
  EXPECT_EQ(tavro::sprintf(buf, "%s=%d", "answer", 42), 9);
  // Eleven bytes are compared: nine of text, the terminator and one filler byte that must have
  // survived.
  EXPECT_EQ(std::string(buf, 11), std::string("answer=42\0#", 11));
  // The checks above do not leave the test when they fail, so the page is given back in that case
  // too.
  sim::unmap_to_reserved(page, sim::kPageSize);
}

TEST(LibFormat, PrintkGoesThroughTheFormatter) {
  tavro::qv_printk_clear();
  // KERN_INFO is joined to the format as text, which is why the level appears as "<6>" in the log.
  tavro::printk(KERN_INFO "%s %03d %#x\n", "boot", 7, 0x10u);
  EXPECT_STREQ(tavro::qv_printk_text(), "<6>boot 007 0x10\n");
}

// Base 0 takes its base from the prefix: "0x" followed by a hexadecimal digit means 16, another
// leading zero means 8, anything else 10. So "089" is octal, stops at the 8 and ends at offset 1.
// The end offset tells a parsed zero, such as "0" with end 1, from no number at all, such as " 5"
// with end 0.
TEST(LibStrtoul, ParsesDigitsOfTheBaseWithoutSkippingAnything) {
  struct Case {
    const char* input;
    unsigned base;
    uint64_t value;  // what the 64-bit parser yields; the 32-bit one keeps the low half
    int end;
  } const cases[] = {
      {"0x1f", 0, 31, 4},
      {"0x1f", 16, 0, 1},  // an explicit base takes no prefix
      {"017", 0, 15, 3},
      {"0", 0, 0, 1},
      {"0x", 0, 0, 1},  // no hexadecimal digit behind the x: octal zero
      {"0xg", 0, 0, 1},
      {"0X1f", 0, 0, 1},
      {"089", 0, 0, 1},
      {"123abc", 0, 123, 3},
      {"123abc", 10, 123, 3},
      {"fF", 16, 255, 2},
      {"777", 8, 511, 3},
      {"102", 2, 2, 2},
      {"ff", 36, 15 * 36 + 15, 2},
      {"zz", 36, 0, 0},  // only hexadecimal characters are digits
      {" 5", 10, 0, 0},
      {"+5", 10, 0, 0},
      {"-5", 10, 0, 0},
      {"", 10, 0, 0},
      {"4294967297", 10, 4294967297ULL, 10},
      {"18446744073709551617", 10, 1, 20},  // overflow wraps
  };
  // Both widths run on the same row. 4294967297 is 2^32 + 1, so the 32-bit parser must yield 1,
  // yet it has to consume all ten digits.
  for (const Case& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(tavro::simple_strtoull(c.input, &end, c.base), c.value) << c.input << " base " << c.base;
    EXPECT_EQ(end - c.input, c.end) << c.input << " base " << c.base;
    // Reset so that the second parser has to set the end pointer itself.
    end = nullptr;
    EXPECT_EQ(tavro::simple_strtoul(c.input, &end, c.base), uint32_t(c.value)) << c.input;
    EXPECT_EQ(end - c.input, c.end) << c.input << " base " << c.base;
  }
  EXPECT_EQ(tavro::simple_strtoul("42", nullptr, 10), 42u);  // the end pointer is optional
}

// One minus is taken off and the rest goes by the unsigned rules, prefixes included. In "--5" the
// second minus is no digit, so the value is 0 and the end stays behind the first minus instead of
// going back to the start.
TEST(LibStrtoul, SignedParsersNegateBehindALeadingMinus) {
  struct Case {
    const char* input;
    unsigned base;
    int64_t value;
    int end;
  } const cases[] = {
      {"-5", 10, -5, 2},
      {"5", 10, 5, 1},
      {"-0x10", 0, -16, 5},
      {"-017", 0, -15, 4},
      {"--5", 10, 0, 1},
      {"-", 10, 0, 1},
      {"-2147483648", 10, INT32_MIN, 11},
  };
  for (const Case& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(tavro::simple_strtoll(c.input, &end, c.base), c.value) << c.input;
    EXPECT_EQ(end - c.input, c.end) << c.input;
    end = nullptr;
    EXPECT_EQ(tavro::simple_strtol(c.input, &end, c.base), int32_t(c.value)) << c.input;
    EXPECT_EQ(end - c.input, c.end) << c.input;
  }
  // The magnitude 2^63 does not fit a signed 64-bit number, but negated in 64 bits it gives
  // exactly the minimum.
  EXPECT_EQ(tavro::simple_strtoll("-9223372036854775808", nullptr, 10), INT64_MIN);
}

// Scans one int-sized number and renders "count:value".
std::string scan_int(const char* input, const char* format) {
  // A marker that prints as 1515870810. Seeing it in a result means that the scan stored nothing.
  int32_t v = 0x5A5A5A5A;
  int n = tavro::sscanf(input, format, &v);
  return std::to_string(n) + ":" + std::to_string(v);
}

TEST(LibScan, NumberConversionsStopWhereTheInputDoesNotFit) {
  // The count covers values stored before the scan stopped, so "50x" against "%d%%" still gives 1.
  // A suppressed "%*d" uses up input without being counted. "%x" takes no "0x" prefix and reads
  // just the 0, whereas "%i" works out the base. 4294967295 shows as -1 because the same 32 bits
  // are read back as signed.
  const struct {
    const char* input;
    const char* format;
    std::string got;
    const char* want;
  } cases[] = {
      {"42", "%d", scan_int("42", "%d"), "1:42"},
      {"  -12", "%d", scan_int("  -12", "%d"), "1:-12"},
      {"abc", "%d", scan_int("abc", "%d"), "0:1515870810"},
      {"-x", "%d", scan_int("-x", "%d"), "0:1515870810"},
      {"-12", "%u", scan_int("-12", "%u"), "0:1515870810"},
      {"0x1f", "%x", scan_int("0x1f", "%x"), "1:0"},
      {"ff", "%x", scan_int("ff", "%x"), "1:255"},
      {"FF", "%X", scan_int("FF", "%X"), "1:255"},
      {"0x1f", "%i", scan_int("0x1f", "%i"), "1:31"},
      {"-0x10", "%i", scan_int("-0x10", "%i"), "1:-16"},
      {"017", "%i", scan_int("017", "%i"), "1:15"},
      {"f", "%i", scan_int("f", "%i"), "0:1515870810"},
      {"78", "%o", scan_int("78", "%o"), "1:7"},
      {"8", "%o", scan_int("8", "%o"), "0:1515870810"},
      {"12345", "%2d", scan_int("12345", "%2d"), "1:12345"},  // widths do not limit numbers
      {"4294967295", "%u", scan_int("4294967295", "%u"), "1:-1"},
      {"4294967295", "%zu", scan_int("4294967295", "%zu"), "1:-1"},
      {"a=5", "a=%d", scan_int("a=5", "a=%d"), "1:5"},
      {"b=5", "a=%d", scan_int("b=5", "a=%d"), "0:1515870810"},
      {"5 6", "%*d %d", scan_int("5 6", "%*d %d"), "1:6"},
      {"50%", "%d%%", scan_int("50%", "%d%%"), "1:50"},
      {"50x", "%d%%", scan_int("50x", "%d%%"), "1:50"},
      {"  ", "%d", scan_int("  ", "%d"), "0:1515870810"},
      {"", "%d", scan_int("", "%d"), "0:1515870810"},
      {"5", "%q", scan_int("5", "%q"), "0:1515870810"},
      {"5", "%", scan_int("5", "%"), "0:1515870810"},
      {"5", "%ld", scan_int("5", "%ld"), "1:5"},
      {"5", "%lld", scan_int("5", "%lld"), "0:1515870810"},  // a doubled qualifier ends the scan
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want) << "\"" << c.input << "\" with \"" << c.format << "\"";
}

TEST(LibScan, QualifiersChooseTheStoredWidth) {
  // The second element stands guard: a store wider than 16 bits would change it.
  uint16_t h[2] = {0xAAAA, 0xAAAA};
  EXPECT_EQ(tavro::sscanf("70000", "%hd", &h[0]), 1);
  // 70000 - 65536 leaves 4464, so the value is cut and not refused.
  EXPECT_EQ(h[0], 70000 & 0xFFFF);
  EXPECT_EQ(h[1], 0xAAAA);
  EXPECT_EQ(tavro::sscanf("-1", "%hd", &h[0]), 1);
  EXPECT_EQ(h[0], 0xFFFF);

  int64_t big = 0;
  // The capital L selects a 64-bit store; both values in this part need more than 32 bits.
  EXPECT_EQ(tavro::sscanf("-123456789012", "%Ld", &big), 1);
  EXPECT_EQ(big, -123456789012LL);
  uint64_t ubig = 0;
  EXPECT_EQ(tavro::sscanf("fedcba9876543210", "%Lx", &ubig), 1);
  EXPECT_EQ(ubig, 0xfedcba9876543210ULL);
}

TEST(LibScan, TextConversionsCopyAsTheyAreTold) {
  int n;
  // "%s" without a width copies as much as the input holds, so the words used here have to fit in
  // 8 bytes with their terminator.
  char a[8], b[8];
  memset(a, '#', sizeof a);
  memset(b, '#', sizeof b);
  EXPECT_EQ(tavro::sscanf("12 abc", "%d %s", &n, a), 2);
  EXPECT_EQ(n, 12);
  EXPECT_STREQ(a, "abc");

  // Filled again before each "%c" case, so that a terminator left by an earlier scan cannot pass
  // for a new one.
  memset(a, '#', sizeof a);
  EXPECT_EQ(tavro::sscanf("abcdef", "%3c", a), 1);  // no terminator
  EXPECT_EQ(std::string(a, 4), "abc#");
  memset(a, '#', sizeof a);
  EXPECT_EQ(tavro::sscanf("ab", "%5c", a), 1);  // stops at the input's end
  EXPECT_EQ(std::string(a, 3), "ab#");
  memset(a, '#', sizeof a);
  EXPECT_EQ(tavro::sscanf("xy", "%c", a), 1);
  EXPECT_EQ(std::string(a, 2), "x#");

  // "%s" skips leading blanks and stops at the next one, leaving " world" unread.
  EXPECT_EQ(tavro::sscanf("  hello world", "%s", a), 1);
  EXPECT_STREQ(a, "hello");
  // For strings the width does limit the copy, unlike for numbers. The second conversion goes on
  // where the first one stopped.
  EXPECT_EQ(tavro::sscanf("hello", "%3s%s", a, b), 2);
  EXPECT_STREQ(a, "hel");
  EXPECT_STREQ(b, "lo");
  // A blank in the format also matches the tab in the input.
  EXPECT_EQ(tavro::sscanf("key\tvalue", "%s %s", a, b), 2);
  EXPECT_STREQ(a, "key");
  EXPECT_STREQ(b, "value");
}

TEST(LibScan, ConversionNStoresInputUsedWithoutCounting) {
  int v = 0, used = -1, more = -1;
  // The two digits have been consumed when %n is reached, so it stores 2, and the result still
  // counts just the one number.
  EXPECT_EQ(tavro::sscanf("12 ab", "%d%n", &v, &used), 1);
  EXPECT_EQ(used, 2);
  EXPECT_EQ(tavro::sscanf("12", "%d %d", &v, &more), 1);  // the input ran out
  // The target of a conversion that was never reached keeps its old value, so callers must look at
  // the count before using it.
  EXPECT_EQ(more, -1);
}

}  // namespace
