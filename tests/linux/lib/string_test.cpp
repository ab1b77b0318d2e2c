// The kernel's string and memory routines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linux/kernel.h"
#include "linux/string.h"

namespace {

// The bytes of a buffer, NULs included, so that what was written beyond a terminator shows.
std::string bytes(const char* p, size_t n) { return std::string(p, n); }

// A short source is padded with NULs up to count, while a source of count bytes or more gets no
// terminator. So "ab" with 5 gives two letters and three NULs, and "abc" with 3 gives just the
// letters.
TEST(LibString, StrncpyWritesExactlyCountBytes) {
  struct Case {
    const char* src;
    size_t count;
    std::string want;  // the whole buffer afterwards; it starts filled with '#'
  } const cases[] = {
      {"ab", 5, std::string("ab\0\0\0#", 6)},
      {"abcdef", 3, "abc###"},
      {"abc", 3, "abc###"},
      {"", 2, std::string("\0\0####", 6)},
      {"abc", 0, "######"},
  };
  for (const Case& c : cases) {
    char buf[6];
    // The filler makes untouched bytes visible: a '#' that vanished behind the expected text means
    // the routine wrote too far.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(tavro::strncpy(buf, c.src, c.count), buf);
    EXPECT_EQ(bytes(buf, sizeof buf), c.want) << c.src << " into " << c.count;
  }
}

// The result is the length of the source, whatever was copied, so a result not below size tells
// the caller that the text was cut. "hello" into 3 bytes stores "he" and a NUL and still returns
// 5; size 0 stores nothing at all.
TEST(LibString, StrlcpyReturnsSourceLengthAndTerminatesWithinSize) {
  struct Case {
    const char* src;
    size_t size;
    size_t ret;
    std::string want;
  } const cases[] = {
      {"hello", 0, 5, "######"},
      {"hello", 1, 5, std::string("\0#####", 6)},
      {"hello", 3, 5, std::string("he\0###", 6)},
      {"hello", 6, 5, std::string("hello\0", 6)},
      {"hi", 6, 2, std::string("hi\0###", 6)},
  };
  for (const Case& c : cases) {
    char buf[6];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(tavro::strlcpy(buf, c.src, c.size), c.ret);
    EXPECT_EQ(bytes(buf, sizeof buf), c.want) << c.src << " size " << c.size;
  }
}

TEST(LibString, StrcpyAndStrcatCopyTheTerminator) {
  char buf[8];
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(tavro::strcpy(buf, "ab"), buf);
  EXPECT_EQ(tavro::strcat(buf, "cd"), buf);
  // strcat overwrites the first terminator at offset 2 and puts its own at offset 4, and the three
  // bytes after that keep their filler.
  EXPECT_EQ(bytes(buf, sizeof buf), std::string("abcd\0###", 8));
}

// Count limits the bytes taken from the source and leaves out the terminator, so up to count + 1
// bytes are written. With 2, "ab" lands at offsets 2 and 3 and the NUL at 4.
TEST(LibString, StrncatAppendsAtMostCountBytesAndATerminator) {
  struct Case {
    const char* src;
    size_t count;
    std::string want;  // dest starts as "xy" followed by '#'
  } const cases[] = {
      {"abc", 0, "xy######"},  // not even a terminator is added
      {"abc", 2, std::string("xyab\0###", 8)},
      {"abc", 3, std::string("xyabc\0##", 8)},
      {"abc", 5, std::string("xyabc\0##", 8)},
  };
  for (const Case& c : cases) {
    char buf[8];
    memset(buf, '#', sizeof buf);
    buf[0] = 'x', buf[1] = 'y';
    // For count zero dest stays without a terminator, so strncat has to return before it searches
    // for the end of dest, which does not lie in this buffer.
    if (c.count) buf[2] = 0;
    EXPECT_EQ(tavro::strncat(buf, c.src, c.count), buf);
    EXPECT_EQ(bytes(buf, sizeof buf), c.want) << "count " << c.count;
  }
}

// Here count is the size of the whole destination, unlike in strncat. With "ab" and count 5 there
// is room for two more letters and the NUL; with 3 the buffer is already full. The result stays 2
// + 4 = 6 in all three cases.
TEST(LibString, StrlcatAppendsWhatFitsAndReturnsBothLengths) {
  struct Case {
    const char* dest;
    const char* src;
    size_t count;
    size_t ret;
    const char* want;
  } const cases[] = {
      {"ab", "cdef", 16, 6, "abcdef"},
      {"ab", "cdef", 5, 6, "abcd"},
      {"ab", "cdef", 3, 6, "ab"},
      {"", "xyz", 2, 3, "x"},
  };
  for (const Case& c : cases) {
    // Zeroed afresh in each pass, so no text of an earlier case is left over.
    char buf[16] = {};
    tavro::strcpy(buf, c.dest);
    EXPECT_EQ(tavro::strlcat(buf, c.src, c.count), c.ret);
    EXPECT_STREQ(buf, c.want);
  }
}

TEST(LibString, StrlcatIntoFullDestinationReportsBugAndWritesNothing) {
  // Clears the log first, so that the report found below must come from this call.
  tavro::qv_printk_clear();
  char buf[8] = "abcd";
  // Count equals the length already in dest, which leaves no place for a terminator inside it.
  // That breaks the routine's precondition, unlike the full but terminated "ab" with count 3
  // above.
  tavro::strlcat(buf, "ef", 4);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_NE(std::string(tavro::qv_printk_text()).find("BUG at ol_string:"), std::string::npos)
      << tavro::qv_printk_text();
}

// strcmp and strncmp return the difference cut to 8 signed bits, so the sign can turn round when
// bytes lie more than 127 apart: 1 - 255 = -254 becomes 2. memcmp returns the same difference
// uncut. A string that ends early compares its NUL, as in 0 - 'b'.
TEST(LibString, ComparisonsGiveTheByteDifference) {
  enum Fn { Strcmp, Strncmp, Strnicmp, Memcmp };
  struct Case {
    Fn fn;
    const char* a;
    const char* b;
    // Not used by the strcmp rows, which carry a 0 here.
    size_t n;
    int want;
  } const cases[] = {
      {Strcmp, "\x01", "\xFF", 0, 2},  // 1 - 255 taken in 8 bits
      {Strcmp, "\xFF", "\x01", 0, -2},
      {Strcmp, "\x80", "\x01", 0, 127},
      {Strcmp, "abc", "abc", 0, 0},
      {Strcmp, "a", "ab", 0, -'b'},
      {Strncmp, "abc", "abd", 2, 0},
      {Strncmp, "abc", "abd", 3, -1},
      {Strncmp, "x", "y", 0, 0},
      {Strncmp, "\x01", "\xFF", 1, 2},
      {Strnicmp, "A", "a", 1, 0},
      {Strnicmp, "\xC4", "\xE4", 1, 0},
      {Strnicmp, "HeLLo", "hello", 5, 0},
      {Strnicmp, "ABC", "abd", 3, 'c' - 'd'},  // folded bytes are compared
      {Strnicmp, "A", "", 1, 'A'},            // stops at a NUL without folding
      {Strnicmp, "[", "{", 1, '[' - '{'},     // no letters, no folding
      {Strnicmp, "abc", "xyz", 0, 0},
      {Strnicmp, "abX", "abY", 2, 0},
      {Memcmp, "\x01", "\xFF", 1, -254},
      {Memcmp, "ab\0c", "ab\0d", 4, 'c' - 'd'},  // goes on past NULs
      {Memcmp, "a", "b", 0, 0},
  };
  for (const Case& c : cases) {
    int got = 0;
    switch (c.fn) {
      case Strcmp: got = tavro::strcmp(c.a, c.b); break;
      case Strncmp: got = tavro::strncmp(c.a, c.b, c.n); break;
      case Strnicmp: got = tavro::strnicmp(c.a, c.b, c.n); break;
      case Memcmp: got = tavro::memcmp(c.a, c.b, c.n); break;
    }
    EXPECT_EQ(got, c.want) << "routine " << c.fn << " on \"" << c.a << "\", \"" << c.b << "\"";
  }
}

TEST(LibString, SearchesFindTheRightByteOrNothing) {
  static const char s[] = "abcabc";  // its terminator is at offset 6
  enum Fn { Strchr, Strrchr, Strnchr, Strpbrk, Strstr, Memchr, Memscan };
  // A row fills in only what its routine takes; the other fields hold 0 or null. The terminator
  // separates the routines: strchr and strrchr can find it at offset 6, strnchr stops there
  // without a match, and memchr finds it when n is 7.
  struct Case {
    Fn fn;
    int c;
    size_t n;
    const char* set;
    int want;  // offset into s, -1 for NULL
  } const cases[] = {
      {Strchr, 'b', 0, nullptr, 1},
      {Strchr, 'z', 0, nullptr, -1},
      {Strchr, 0, 0, nullptr, 6},
      {Strchr, 'b' + 256, 0, nullptr, 1},  // compared as a character
      {Strrchr, 'b', 0, nullptr, 4},
      {Strrchr, 'a', 0, nullptr, 3},
      {Strrchr, 'z', 0, nullptr, -1},
      {Strrchr, 0, 0, nullptr, 6},
      {Strnchr, 'c', 3, nullptr, 2},
      {Strnchr, 'c', 2, nullptr, -1},
      {Strnchr, 0, 10, nullptr, -1},
      {Strpbrk, 0, 0, "xc", 2},
      {Strpbrk, 0, 0, "xyz", -1},
      {Strstr, 0, 0, "ca", 2},
      {Strstr, 0, 0, "", 0},
      {Strstr, 0, 0, "abcabc", 0},
      {Strstr, 0, 0, "bcabcd", -1},
      {Memchr, 'c', 6, nullptr, 2},
      {Memchr, 'c', 2, nullptr, -1},
      {Memchr, 0, 7, nullptr, 6},
      {Memscan, 'c', 6, nullptr, 2},
      {Memscan, 'z', 6, nullptr, 6},  // not found: the end of the area
  };
  for (const Case& c : cases) {
    const void* got = nullptr;
    switch (c.fn) {
      case Strchr: got = tavro::strchr(s, c.c); break;
      case Strrchr: got = tavro::strrchr(s, c.c); break;
      case Strnchr: got = tavro::strnchr(s, c.n, c.c); break;
      case Strpbrk: got = tavro::strpbrk(s, c.set); break;
      case Strstr: got = tavro::strstr(s, c.set); break;
      case Memchr: got = tavro::memchr(s, c.c, c.n); break;
      // The cast is there because memscan takes a pointer to writable memory, while s is const.
      case Memscan: got = tavro::memscan(const_cast<char*>(s), c.c, c.n); break;
    }
    // Null becomes -1, which keeps "not found" apart from a match at offset 0.
    int offset = got ? int(static_cast<const char*>(got) - s) : -1;
    EXPECT_EQ(offset, c.want) << "routine " << c.fn << " char " << c.c;
  }
}

TEST(LibString, StrrchrFindsTheFirstByte) {
  static const char s[] = "xab";
  // A backward search has to test offset 0 as well before it gives up.
  EXPECT_EQ(tavro::strrchr(s, 'x'), s);
  EXPECT_EQ(tavro::strrchr("", 'x'), nullptr);
}

TEST(LibString, LengthsAndSpansCountLeadingBytes) {
  EXPECT_EQ(tavro::strlen(""), 0u);
  EXPECT_EQ(tavro::strlen("abc"), 3u);
  // strnlen gives the smaller of the limit and the length, so limit 2 yields 2 and limit 10 yields
  // 3.
  EXPECT_EQ(tavro::strnlen("abc", 2), 2u);
  EXPECT_EQ(tavro::strnlen("abc", 10), 3u);
  EXPECT_EQ(tavro::strnlen("abc", 0), 0u);
  EXPECT_EQ(tavro::strspn("aabxa", "ab"), 3u);
  EXPECT_EQ(tavro::strspn("abc", ""), 0u);
  EXPECT_EQ(tavro::strspn("abab", "ab"), 4u);
  // The order inside the set does not matter: 'c' at offset 2 is met before 'd'.
  EXPECT_EQ(tavro::strcspn("abcd", "dc"), 2u);
  EXPECT_EQ(tavro::strcspn("abcd", ""), 4u);
}

TEST(LibString, StrsepReturnsEachFieldThenNull) {
  // A writable array is needed, since strsep cuts the text by overwriting the delimiter it finds.
  char text[] = "one,two";
  char* p = text;
  EXPECT_STREQ(tavro::strsep(&p, ","), "one");
  EXPECT_STREQ(p, "two");
  EXPECT_STREQ(tavro::strsep(&p, ","), "two");
  // With no delimiter left, the last field leaves p null, and that makes the next call return
  // null. Callers can loop until then.
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(tavro::strsep(&p, ","), nullptr);

  char empty_fields[] = ",;x";
  p = empty_fields;
  // Neighbouring delimiters are not merged: each one ends a field of its own, so ",;x" yields two
  // empty fields and then "x".
  EXPECT_STREQ(tavro::strsep(&p, ";,"), "");
  EXPECT_STREQ(tavro::strsep(&p, ";,"), "");
  EXPECT_STREQ(tavro::strsep(&p, ";,"), "x");
  EXPECT_EQ(p, nullptr);
}

// When the destination lies above the source, a copy from low to high would read bytes it had just
// overwritten. Moving "abcdef" up by 2 must give "ab" followed by the intact "abcdef" and the
// untouched "ij".
TEST(LibString, MemmoveGivesTheSameResultInEitherOverlap) {
  struct Case {
    int dest, src, count;
    const char* want;
  } const cases[] = {
      {2, 0, 6, "ababcdefij"},  // destination above the source
      {0, 2, 6, "cdefghghij"},  // destination below the source
      {3, 3, 4, "abcdefghij"},
      {1, 0, 0, "abcdefghij"},
  };
  for (const Case& c : cases) {
    char buf[] = "abcdefghij";
    EXPECT_EQ(tavro::memmove(buf + c.dest, buf + c.src, c.count), buf + c.dest);
    EXPECT_STREQ(buf, c.want) << c.dest << " <- " << c.src;
  }
}

TEST(LibString, FillsAndCopiesMoveCountBytes) {
  char buf[6];
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(tavro::memset(buf + 1, 0x141, 3), buf + 1);  // the low byte only
  EXPECT_EQ(bytes(buf, sizeof buf), "#AAA##");
  EXPECT_EQ(tavro::memcpy(buf, "x\0y", 3), buf);
  EXPECT_EQ(bytes(buf, sizeof buf), std::string("x\0yA##", 6));
  // bcopy takes the source first and the destination second, the reverse of memcpy.
  tavro::bcopy("pq", buf + 4, 2);
  EXPECT_EQ(bytes(buf, sizeof buf), std::string("x\0yApq", 6));
}

// ---- the word-wise block routines against byte loops ----

// Every length up to a few words past where the word runs start, and page-sized runs whose
// ends fall on every alignment.
std::vector<size_t> block_lengths() {
  std::vector<size_t> out;
  // Together with the next loop this makes 60 lengths: 0 to 48, and 4091 to 4101 around one page
  // of 4096.
  for (size_t n = 0; n <= 48; n++) out.push_back(n);
  for (size_t n = 4091; n <= 4101; n++) out.push_back(n);
  return out;
}

// The upper half starts at 4128. The longest copy from the highest alignment there starts at 4135
// and ends at 8236, still within the 8256 bytes.
constexpr size_t kArena = 8192 + 64;

// An arena of bytes no two of which repeat within 251, so that a byte moved to the wrong place
// shows.
struct Arena {
  unsigned char b[kArena];
  Arena() {
    // The values run from 1 to 251, so zero does not occur. The period is odd and does not divide
    // a page: a shift by 4096 changes the value, as 4096 leaves 80 when divided by 251.
    for (size_t i = 0; i < kArena; i++) b[i] = (unsigned char)(i % 251 + 1);
  }
};

// Where the result first differs from what a byte loop gives, or empty.
std::string first_difference(const Arena& got, const Arena& want) {
  // The whole arena is compared and not just the target, which also catches bytes written before
  // or behind it.
  for (size_t i = 0; i < kArena; i++)
    if (got.b[i] != want.b[i])
      return "byte " + std::to_string(i) + " is " + std::to_string(got.b[i]) + ", not " +
             std::to_string(want.b[i]);
  return "";
}

TEST(LibString, BlockCopiesMatchAByteLoopAtEveryAlignmentAndLength) {
  for (size_t n : block_lengths())
    for (size_t da = 0; da < 8; da++)
      for (size_t sa = 0; sa < 8; sa++) {
        // Source and destination apart, each 32 bytes into its half after its alignment.
        size_t dst = 32 + da, src = kArena / 2 + sa;
        Arena want, got, got_bcopy;
        // The expected result comes from a plain ascending byte loop over an arena with the same
        // starting pattern.
        for (size_t i = 0; i < n; i++) want.b[dst + i] = want.b[src + i];
        EXPECT_EQ(tavro::memcpy(got.b + dst, got.b + src, n), got.b + dst);
        tavro::bcopy(got_bcopy.b + src, got_bcopy.b + dst, n);
        std::string where = " copying " + std::to_string(n) + " bytes from alignment " +
                            std::to_string(sa) + " to " + std::to_string(da);
        ASSERT_EQ(first_difference(got, want), "") << "memcpy" << where;
        ASSERT_EQ(first_difference(got_bcopy, want), "") << "bcopy" << where;
      }
}

TEST(LibString, MemmoveOfOverlappingAreasMatchesACopyThroughASpareBuffer) {
  // Negative distances put the destination below the source. The values lie on and around
  // multiples of the word size, and with the longer lengths the areas overlap.
  const long distances[] = {-9, -8, -7, -5, -4, -3, -1, 0, 1, 3, 4, 5, 7, 8, 9, 16, -16};
  for (size_t n : block_lengths())
    for (size_t sa = 0; sa < 8; sa++)
      for (long d : distances) {
        // The source starts at 64 or above, so even a distance of -16 keeps the destination inside
        // the arena.
        size_t src = 64 + sa, dst = (size_t)((long)src + d);
        Arena want, got;
        // Taken before the first write, so the expected bytes do not depend on a copying
        // direction.
        std::vector<unsigned char> spare(want.b + src, want.b + src + n);
        for (size_t i = 0; i < n; i++) want.b[dst + i] = spare[i];
        EXPECT_EQ(tavro::memmove(got.b + dst, got.b + src, n), got.b + dst);
        ASSERT_EQ(first_difference(got, want), "")
            << "moving " << n << " bytes from alignment " << sa << " by " << d;
      }
}

TEST(LibString, MemsetFillsExactlyCountBytesAtEveryAlignment) {
  for (size_t n : block_lengths())
    for (size_t da = 0; da < 8; da++) {
      size_t dst = 32 + da;
      Arena want, got;
      for (size_t i = 0; i < n; i++) want.b[dst + i] = 0xA5;
      EXPECT_EQ(tavro::memset(got.b + dst, 0x7A5, n), got.b + dst);  // the low byte only
      ASSERT_EQ(first_difference(got, want), "") << "filling " << n << " bytes at alignment " << da;
    }
}

// fn(a, b, n) entered with the direction flag set, as OS/2 may enter the driver.
using Block3 = void* (*)(void*, const void*, size_t);
void* call_with_direction_set(Block3 fn, void* a, const void* b, size_t n) {
  void* result;
  // The arguments go on the stack from right to left and the caller drops their 12 bytes
  // afterwards. All operands sit in registers, so the pushes cannot upset their addressing. The
  // flag is cleared again straight after the call, because compiled code relies on it being clear.
  asm volatile(
      "pushl %[n]\n\tpushl %[b]\n\tpushl %[a]\n\t"
      "std\n\tcall *%[fn]\n\tcld\n\t"
      "addl $12, %%esp"
      : "=a"(result)
      : [fn] "r"(fn), [a] "r"(a), [b] "r"(b), [n] "r"(n)
      : "ecx", "edx", "memory", "cc");
  return result;
}

// Gives memset the Block3 shape: the fill value travels in the pointer argument and is not
// dereferenced.
void* memset_of(void* s, const void* c, size_t n) {
  return tavro::memset(s, (int)(uintptr_t)c, n);
}

TEST(LibString, BlockRoutinesEnteredWithTheDirectionFlagSetStillRunUpwards) {
  struct Case {
    const char* name;
    Block3 fn;
  } const cases[] = {{"memcpy", tavro::memcpy}, {"memmove", tavro::memmove}, {"memset", memset_of}};
  for (const Case& c : cases) {
    // Both areas start off a word boundary and the length is no multiple of four, so a routine has
    // to deal with odd ends as well as its word run.
    size_t dst = 64 + 1, src = kArena / 2 + 2, n = 4096 + 3;
    Arena want, got;
    bool fill = c.fn == memset_of;
    for (size_t i = 0; i < n; i++) want.b[dst + i] = fill ? 0x5A : want.b[src + i];
    // For memset this is the fill value itself, which memset_of turns back into a number.
    const void* second = fill ? reinterpret_cast<const void*>(0x5A) : got.b + src;
    EXPECT_EQ(call_with_direction_set(c.fn, got.b + dst, second, n), got.b + dst) << c.name;
    EXPECT_EQ(first_difference(got, want), "") << c.name;
  }
}

}  // namespace
