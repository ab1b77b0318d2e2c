// Reaching program memory: every routine refuses what lies at or beyond the caller's limit,
// wraps, or is not mapped as asked, without touching it and without leaving a lock behind;
// kernel callers reach driver memory the same way.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/host_threads_fixture.h"
#include "sim/memory/address_space.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/hardirq.h"

namespace {

using namespace tavro;

// Runs the copy, string, single-value and range-check routines against a few program pages at the
// top of the user half and one page of driver memory. The UserMemory fixture maps and fills these
// pages anew for each test. as_caller then runs the calls on a task stack under a chosen address
// limit and checks that page locks taken and released balance. Results leave the body through
// captured locals or static arrays and are judged after it. Many cases are table rows placed a few
// bytes from an edge: the user limit, the hole or the read-only page.
constexpr u32 kPage = 4096;
// The last page below the kernel half, with a hole below it and a page below the hole.
constexpr u32 kLast = sim::kUserLimit - kPage;
// Stays unmapped, so a range starting in the page below it, such as kHole - 4 for 8 bytes, is good
// for its first half only.
constexpr u32 kHole = kLast - kPage;
constexpr u32 kBeforeHole = kHole - kPage;
// Two pages down, at kUserLimit - 0x5000, which leaves a page the fixture does not map between
// this one and kBeforeHole.
constexpr u32 kReadOnly = kBeforeHole - 2 * kPage;
// Memory of the host the machine never handed out: nobody may reach it through these routines.
constexpr u32 kUnmapped = 0x30000000;

class UserMemory : public host_threads::HostThreads {
 protected:
  UserMemory() {
    sim::Vm& vm = tm_.machine().vm();
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(vm.map_program(kLast, kPage));
    EXPECT_TRUE(vm.map_program(kBeforeHole, kPage));
    EXPECT_TRUE(vm.map_program(kReadOnly, kPage, false));
    // The allocator picks the address and stores it in driver_, so tables built at compile time
    // cannot name it.
    EXPECT_EQ(vm.alloc(VMDHA_FIXED, kPage, sim::kAnyPhys, &driver_), 0);
    fill(kLast, 'L');
    fill(kBeforeHole, 'B');
    std::memset(reinterpret_cast<void*>(driver_), 'D', kPage);
  }

  // Writes straight to the page without the routines under test, so the page must be mapped and
  // writable; kReadOnly is therefore never filled.
  static void fill(u32 page, char c) { std::memset(reinterpret_cast<void*>(page), c, kPage); }

  // body on a task stack whose limit is `limit`; locks must balance over it.
  void as_caller(u32 limit, const std::function<void()>& body) {
    sim::Vm& vm = tm_.machine().vm();
    // The lock counters run on for the machine's life, so only their growth across the body is
    // compared.
    uint64_t taken = vm.locks_taken(), released = vm.locks_released();
    on_flat([&] {
      // Set inside on_flat, because current_thread_info belongs to the stack the body runs on.
      current_thread_info()->addr_limit = limit;
      body();
    });
    EXPECT_EQ(vm.locks_taken() - taken, vm.locks_released() - released) << "locks left behind";
  }

  u32 driver_ = 0;
};

struct Copy {
  const char* name;
  u32 limit;
  u32 addr, n;
  bool ok;
};
// GoogleTest finds this by argument lookup and shows the row's name in messages instead of its raw
// bytes.
void PrintTo(const Copy& c, std::ostream* os) { *os << c.name; }

constexpr u32 kDriver = 0;  // stands for the fixture's driver block

// The first row ends exactly at the user limit and the second is one byte longer. 0xFFFFFF80 plus
// 390 wraps to 0x106, below its own start. In the last row the final byte is 0xFFFFFFFF, the
// kernel limit itself, which is already out of reach.
const Copy kCopies[] = {
    {"LastBytesOfTheUserHalf", USER_DS, kLast + kPage - 256, 256, true},
    {"OneByteIntoTheKernelHalf", USER_DS, kLast + kPage - 256, 257, false},
    {"NullPointer", USER_DS, 0, 16, false},
    {"NeverHandedOut", USER_DS, kUnmapped, 16, false},
    {"RunsIntoAHole", USER_DS, kHole - 100, 200, false},
    {"DriverMemoryFromAProgram", USER_DS, kDriver, 64, false},
    {"DriverMemoryFromTheKernel", KERNEL_DS, kDriver, 64, true},
    {"WrappingEnd", USER_DS, 0xFFFFFF80, 390, false},
    {"WrappingEndFromTheKernel", KERNEL_DS, 0xFFFFFF80, 390, false},
    {"EndsAtTheKernelLimit", KERNEL_DS, 0xFFFFFF00, 256, false},
};

class CopyTest : public UserMemory, public ::testing::WithParamInterface<Copy> {};

TEST_P(CopyTest, BothDirectionsCopyAllOrNothing) {
  const Copy& c = GetParam();
  // The driver block's address is known only once the fixture has allocated it, so the placeholder
  // is exchanged here.
  u32 addr = c.addr == kDriver ? driver_ : c.addr;
  std::vector<char> before;
  // Taken before the calls, because they overwrite and then clear the range, and only for rows
  // that may be read: touching a refused address directly could fault the test itself.
  if (c.ok) before.assign(reinterpret_cast<char*>(addr), reinterpret_cast<char*>(addr) + c.n);
  static char src[512], dst[512];
  std::memset(src, 'S', sizeof src);
  std::memset(dst, 'K', sizeof dst);
  // Each starts at 1, which is neither success nor a refusal in any row, so a result that was
  // never stored fails.
  unsigned long to = 1, from = 1, to_ll = 1, from_ll = 1, cleared = 1;
  as_caller(c.limit, [&] {
    // The order matters: both reads come first, while the page still holds its fill, then the
    // writes, and clear_user last so that a zero in the first byte is its work.
    from = copy_from_user(dst, reinterpret_cast<void*>(addr), c.n);
    from_ll = __copy_from_user_ll(dst, reinterpret_cast<void*>(addr), c.n);
    to = copy_to_user(reinterpret_cast<void*>(addr), src, c.n);
    to_ll = __copy_to_user_ll(reinterpret_cast<void*>(addr), src, c.n);
    cleared = clear_user(reinterpret_cast<void*>(addr), c.n);
  });
  if (c.ok) {
    EXPECT_EQ(from, 0u);
    EXPECT_EQ(from_ll, 0u);
    EXPECT_EQ(std::memcmp(dst, before.data(), c.n), 0);
    EXPECT_EQ(to, 0u);
    EXPECT_EQ(to_ll, 0u);
    EXPECT_EQ(cleared, 0u);
    EXPECT_EQ(reinterpret_cast<char*>(addr)[0], 0);
  } else {
    // The plain forms return a negative errno through an unsigned type, hence the cast.
    EXPECT_EQ(static_cast<long>(from), -EFAULT);
    EXPECT_EQ(static_cast<long>(to), -EFAULT);
    // The _ll forms and clear_user answer the count left, which is all of it.
    if (addr) {
      EXPECT_EQ(from_ll, c.n);
      EXPECT_EQ(to_ll, c.n);
      EXPECT_EQ(cleared, c.n);
    }
    // A refused read leaves the kernel buffer as it was; it is not zeroed either.
    EXPECT_EQ(dst[0], 'K');
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, CopyTest, ::testing::ValuesIn(kCopies),
                         [](const auto& info) { return std::string(info.param.name); });

// Half of the first range is mapped: 100 of its 200 bytes lie before the hole. The source is all
// zeros, so even a partial write would replace the fill letter at the start of the range.
TEST_F(UserMemory, UntouchedWhenRefused) {
  as_caller(USER_DS, [&] {
    static char src[256];
    copy_to_user(reinterpret_cast<void*>(kBeforeHole + kPage - 100), src, 200);
    copy_to_user(reinterpret_cast<void*>(driver_), src, 64);
  });
  EXPECT_EQ(reinterpret_cast<char*>(kBeforeHole)[kPage - 100], 'B');
  EXPECT_EQ(reinterpret_cast<char*>(driver_)[0], 'D');
}

TEST_F(UserMemory, ReadOnlyPageCanBeReadNotWritten) {
  unsigned long to = 0, from = 1;
  as_caller(USER_DS, [&] {
    static char buf[16];
    from = copy_from_user(buf, reinterpret_cast<void*>(kReadOnly), sizeof buf);
    to = copy_to_user(reinterpret_cast<void*>(kReadOnly), buf, sizeof buf);
  });
  EXPECT_EQ(from, 0u);
  EXPECT_EQ(static_cast<long>(to), -EFAULT);
}

// With a length of 0 the address is not judged at all: even kUnmapped answers 0, and the lock
// counter must not move.
TEST_F(UserMemory, ZeroLengthTakesNoLock) {
  sim::Vm& vm = tm_.machine().vm();
  uint64_t taken = vm.locks_taken();
  unsigned long to = 1, from = 1;
  as_caller(USER_DS, [&] {
    static char buf[4];
    to = copy_to_user(reinterpret_cast<void*>(kLast), buf, 0);
    from = copy_from_user(buf, reinterpret_cast<void*>(kUnmapped), 0);
  });
  EXPECT_EQ(to, 0u);
  EXPECT_EQ(from, 0u);
  EXPECT_EQ(vm.locks_taken(), taken);
}

// ---- copies at every alignment, and copies that cannot be had part-way ----

TEST_F(UserMemory, CopiesMoveExactlyTheirBytesAtEveryAlignmentNearWordBoundaries) {
  // Lengths lie on and around 4, 8, 16 and 32, and near a page. The longest, 4089, at program
  // alignment 7 ends exactly at the page's end, so every range stays inside the mapped page.
  const u32 lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 4087, 4088, 4089};
  static unsigned char from_kernel[4200], back[4200];
  // The values run from 1 to 251 and repeat at a prime distance, so a copy shifted by a word or
  // any power of two shows as wrong bytes.
  for (u32 i = 0; i < sizeof from_kernel; i++) from_kernel[i] = (unsigned char)(i % 251 + 1);
  auto* user = reinterpret_cast<unsigned char*>(kBeforeHole);
  for (u32 n : lengths)
    for (u32 ua = 0; ua < 8; ua++)
      for (u32 ka = 0; ka < 4; ka++) {
        // Both sides are refilled for every combination, otherwise bytes from the previous round
        // could hide an overrun or a short copy.
        fill(kBeforeHole, 'B');
        std::memset(back, 'K', sizeof back);
        unsigned long to = 1, from = 1;
        as_caller(USER_DS, [&] {
          to = copy_to_user(user + ua, from_kernel + ka, n);
          // Reads back what the line above wrote, at the same kernel alignment, so back[i] must
          // equal from_kernel[i] within the range.
          from = copy_from_user(back + ka, user + ua, n);
        });
        std::string where = std::to_string(n) + " bytes, program alignment " +
                            std::to_string(ua) + ", kernel alignment " + std::to_string(ka);
        ASSERT_EQ(to, 0u) << where;
        ASSERT_EQ(from, 0u) << where;
        for (u32 i = 0; i < kPage; i++) {
          // Program byte ua came from kernel byte ka: with ua 3 and ka 1, user[3] must be
          // from_kernel[1]. The whole page is checked, so a byte written on either side of the
          // range is caught too.
          unsigned char want = i >= ua && i < ua + n ? from_kernel[ka + i - ua] : 'B';
          ASSERT_EQ(user[i], want) << "program byte " << i << ", " << where;
        }
        for (u32 i = 0; i < sizeof back; i++) {
          unsigned char want = i >= ka && i < ka + n ? from_kernel[i] : 'K';
          ASSERT_EQ(back[i], want) << "kernel byte " << i << ", " << where;
        }
      }
}

struct PartWay {
  const char* name;
  u32 addr, n;
  // Limits how much of the range the test itself may read; it equals n when the range ends in the
  // read-only page, which is mapped.
  u32 mapped;      // the leading bytes of the range that are mapped
  bool readable;   // the whole range may be read, only not written
};
void PrintTo(const PartWay& c, std::ostream* os) { *os << c.name; }

// The page below kReadOnly is mapped writable by the test, so that a range can pass from
// memory that may be written into memory that may not.
constexpr u32 kBeforeReadOnly = kReadOnly - kPage;

// Each range starts in writable memory and fails later. kHole - 7 for 8 bytes has 7 good bytes and
// one in the hole; kLast + 1 for a page has its last byte at kUserLimit; kReadOnly - 6 for 12
// bytes has six writable bytes and six that can only be read.
const PartWay kPartWay[] = {
    {"LastWordRunsIntoAHole", kHole - 4, 8, 4, false},
    {"OneByteIntoAHole", kHole - 7, 8, 7, false},
    {"OddStartThreeBytesIntoAHole", kHole - 13, 16, 13, false},
    {"WholePageOneByteIntoAHole", kBeforeHole + 1, kPage, kPage - 1, false},
    {"AlignedPageAWordIntoAHole", kBeforeHole, kPage + 4, kPage, false},
    {"LastByteIsTheKernelHalf", kLast + 1, kPage, kPage - 1, false},
    {"WordsIntoAReadOnlyPage", kReadOnly - 6, 12, 12, true},
    {"PageIntoAReadOnlyPage", kBeforeReadOnly + 3, kPage, kPage, true},
};

class PartWayTest : public UserMemory, public ::testing::WithParamInterface<PartWay> {};

TEST_P(PartWayTest, NothingIsCopiedAndTheCountLeftIsAll) {
  const PartWay& c = GetParam();
  ASSERT_TRUE(tm_.machine().vm().map_program(kBeforeReadOnly, kPage));
  fill(kBeforeReadOnly, 'W');
  auto* user = reinterpret_cast<unsigned char*>(c.addr);
  // Copies the mapped part only, since reading further would run into the hole or the kernel half.
  std::vector<unsigned char> before(user, user + c.mapped);
  static unsigned char src[2 * 4096], dst[2 * 4096];
  std::memset(src, 'S', sizeof src);
  std::memset(dst, 'K', sizeof dst);
  // These start at 0, the success answer, so each refusal has to be reported by the call itself.
  unsigned long to = 0, from = 0, to_ll = 0, from_ll = 0, cleared = 0;
  as_caller(USER_DS, [&] {
    from = copy_from_user(dst, user, c.n);
    from_ll = __copy_from_user_ll(dst, user, c.n);
    to = copy_to_user(user, src, c.n);
    to_ll = __copy_to_user_ll(user, src, c.n);
    cleared = clear_user(user, c.n);
  });
  EXPECT_EQ(static_cast<long>(to), -EFAULT);
  EXPECT_EQ(to_ll, c.n);
  EXPECT_EQ(cleared, c.n);
  // A write that stopped at the bad byte would leave 'S' here, and a partial clear would leave 0.
  EXPECT_EQ(std::vector<unsigned char>(user, user + c.mapped), before) << "program memory written";
  if (c.readable) {
    EXPECT_EQ(from, 0u);
    EXPECT_EQ(from_ll, 0u);
    EXPECT_EQ(std::memcmp(dst, before.data(), c.n), 0);
  } else {
    EXPECT_EQ(static_cast<long>(from), -EFAULT);
    EXPECT_EQ(from_ll, c.n);
    // The whole buffer is searched, because the bytes before the bad one could have been copied
    // before the refusal.
    for (u32 i = 0; i < sizeof dst; i++) ASSERT_EQ(dst[i], 'K') << "kernel byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, PartWayTest, ::testing::ValuesIn(kPartWay),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- strings ----

struct Str {
  const char* name;
  u32 limit;
  u32 at;  // where the string starts
  long count;
  const char* text;  // written at `at` (NUL included) when not null
  // The copy answers the characters without the NUL, the length counts it: "hello" gives 5 and 6.
  // A refused string gives -EFAULT from the copy but 0 from the length.
  long want_copy, want_len;
};
void PrintTo(const Str& c, std::ostream* os) { *os << c.name; }

// In the first row "hello" and its NUL fill kHole - 6 to kHole - 1, so a count of 256 must not
// make the routines look past the NUL. The rows at kHole - 5 and kUserLimit - 5 meet five fill
// letters and no NUL before the edge. With count 0 the unmapped address is never looked at.
const Str kStrings[] = {
    {"NulOnTheLastMappedByte", USER_DS, kHole - 6, 256, "hello", 5, 6},
    {"RunsIntoAHole", USER_DS, kHole - 5, 256, nullptr, -EFAULT, 0},
    {"UpToTheKernelHalf", USER_DS, sim::kUserLimit - 5, 256, nullptr, -EFAULT, 0},
    {"CountZero", USER_DS, kUnmapped, 0, nullptr, 0, 0},
    {"ExactlyCountCharacters", USER_DS, kLast, 5, "hello", 5, 6},
    {"EmptyString", USER_DS, kLast, 256, "", 0, 1},
    {"StartsInTheKernelHalf", USER_DS, sim::kUserLimit, 256, nullptr, -EFAULT, 0},
    {"NeverHandedOut", USER_DS, kUnmapped, 256, nullptr, -EFAULT, 0},
};

class StringTest : public UserMemory, public ::testing::WithParamInterface<Str> {};

TEST_P(StringTest, CopyAndLengthStopAtHolesAndTheLimit) {
  const Str& c = GetParam();
  if (c.text) std::memcpy(reinterpret_cast<void*>(c.at), c.text, std::strlen(c.text) + 1);
  static char dst[300];
  std::memset(dst, 'K', sizeof dst);
  long copied = 1, len = -1, len_short = -1;
  as_caller(c.limit, [&] {
    copied = strncpy_from_user(dst, reinterpret_cast<const char*>(c.at), c.count);
    len = strnlen_user(reinterpret_cast<const char*>(c.at), c.count);
    // When no NUL lies within the count, the length is count + 1: "hello" with 2 gives 3, while
    // the empty string still gives 1.
    len_short = strnlen_user(reinterpret_cast<const char*>(c.at), 2);
  });
  EXPECT_EQ(copied, c.want_copy);
  EXPECT_EQ(len, c.want_len);
  if (c.text) {
    EXPECT_EQ(std::string(dst, std::strlen(c.text)), c.text);
    // Terminated only when the result is below count.
    EXPECT_EQ(dst[std::strlen(c.text)], c.want_copy < c.count ? '\0' : 'K');
    EXPECT_EQ(len_short, std::strlen(c.text) < 2 ? c.want_len : 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Strings, StringTest, ::testing::ValuesIn(kStrings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserMemory, KernelCallerCopiesDriverStrings) {
  // Eleven bytes are ten characters and the NUL, hence 10 from the copy and 11 from the length.
  std::memcpy(reinterpret_cast<void*>(driver_), "/sbin/init", 11);
  static char dst[64];
  long copied = 0, len = 0;
  as_caller(KERNEL_DS, [&] {
    copied = strncpy_from_user(dst, reinterpret_cast<const char*>(driver_), sizeof dst);
    len = strnlen_user(reinterpret_cast<const char*>(driver_), sizeof dst);
  });
  EXPECT_EQ(copied, 10);
  EXPECT_STREQ(dst, "/sbin/init");
  EXPECT_EQ(len, 11);
}

// ---- single values ----

TEST_F(UserMemory, GetUserNeedsEveryByteMappedAndBelowTheLimit) {
  // These are the last four bytes of the user half, stored little-endian: all four read as
  // 0x44332211, the last two as 0x4433 and the last one as 0x44.
  std::memcpy(reinterpret_cast<void*>(sim::kUserLimit - 4), "\x11\x22\x33\x44", 4);
  struct Case {
    u32 limit, addr;
    int size;
    int err;
    u32 value;
  } const cases[] = {
      {USER_DS, 0xFFFFFFFE, 4, -EFAULT, 0},  // the last byte's address carries out
      {USER_DS, sim::kUserLimit - 4, 4, 0, 0x44332211},
      {USER_DS, sim::kUserLimit - 3, 4, -EFAULT, 0},  // its last byte is the limit
      {USER_DS, sim::kUserLimit - 1, 1, 0, 0x44},
      {USER_DS, sim::kUserLimit - 2, 2, 0, 0x4433},
      {USER_DS, sim::kUserLimit - 1, 2, -EFAULT, 0},
      {USER_DS, kHole - 2, 4, -EFAULT, 0},  // the last two bytes are not mapped
      {USER_DS, kUnmapped, 1, -EFAULT, 0},
      {KERNEL_DS, 0xFFFFFFFC, 4, -EFAULT, 0},  // beyond every mapping
  };
  static int err[16];
  static u32 value[16];
  as_caller(USER_DS, [&] {
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
      // Replaces the limit as_caller set, so that one body can serve rows with different limits.
      current_thread_info()->addr_limit = cases[i].limit;
      // The filler shows that the call writes the whole word: a failure must leave 0, and a
      // one-byte read must leave 0x44 with the upper bytes cleared.
      value[i] = 0xEEEEEEEE;
      const void* p = reinterpret_cast<const void*>(cases[i].addr);
      err[i] = cases[i].size == 1   ? __get_user_1(p, &value[i])
               : cases[i].size == 2 ? __get_user_2(p, &value[i])
                                    : __get_user_4(p, &value[i]);
    }
  });
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    EXPECT_EQ(err[i], cases[i].err) << std::hex << cases[i].addr;
    EXPECT_EQ(value[i], cases[i].value) << std::hex << cases[i].addr;
  }
}

TEST_F(UserMemory, GetUserMacroReadsTheTypeOfItsPointer) {
  *reinterpret_cast<u16*>(kLast) = 0xBEEF;
  // The page is filled with 'L', so a read of four bytes, the size of got rather than of the
  // pointer's type, would give 0x4C4CBEEF.
  int err = 1;
  u32 got = 0;
  as_caller(USER_DS, [&] { err = get_user(got, reinterpret_cast<const u16*>(kLast)); });
  EXPECT_EQ(err, 0);
  EXPECT_EQ(got, 0xBEEFu);
}

// ---- access_ok ----

TEST_F(UserMemory, AccessOkRefusesWhatAProgramDoesNotOwn) {
  // A refusal is 0, while acceptance is 1 or 2, and the rows pin which. For a program, 0xFFFFFF00
  // plus 0x200 wraps to 0x100 and is refused. For the kernel, one byte at 0xEFFFFFFF answers 2,
  // while a range starting at 0xF0000000 answers 1 unless it wraps.
  struct Case {
    u32 limit, addr, size;
    int type;
    int want;
  } const cases[] = {
      {USER_DS, kLast, kPage, VERIFY_WRITE, 2},
      {USER_DS, kLast, kPage + 1, VERIFY_READ, 0},    // ends in the kernel half
      {USER_DS, sim::kUserLimit, 0, VERIFY_READ, 2},  // nothing to reach
      {USER_DS, 0xC1000000, 16, VERIFY_READ, 0},
      {USER_DS, kUnmapped, 16, VERIFY_READ, 0},
      {USER_DS, kHole - 8, 16, VERIFY_READ, 0},
      {USER_DS, kReadOnly, 16, VERIFY_READ, 2},
      {USER_DS, kReadOnly, 16, VERIFY_WRITE, 0},
      {USER_DS, 0xFFFFFF00, 0x200, VERIFY_READ, 0},
      // A kernel caller's range is only bounded, with the old answers.
      {KERNEL_DS, 0, 0, VERIFY_READ, 2},
      {KERNEL_DS, 0, 1, VERIFY_READ, 2},
      {KERNEL_DS, kUnmapped, 16, VERIFY_WRITE, 2},
      {KERNEL_DS, 0xEFFFFFFF, 1, VERIFY_READ, 2},
      {KERNEL_DS, 0xF0000000, 0x1000, VERIFY_READ, 1},
      {KERNEL_DS, 0xFFFFFFFF, 0, VERIFY_READ, 1},
      {KERNEL_DS, 0xFFFFFFFF, 1, VERIFY_READ, 0},           // its byte is the limit
      {KERNEL_DS, 0xF0000000, 0x20000000, VERIFY_READ, 0},  // wraps
  };
  static int got[32];
  as_caller(USER_DS, [&] {
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
      current_thread_info()->addr_limit = cases[i].limit;
      got[i] =
          access_ok(cases[i].type, reinterpret_cast<const void*>(cases[i].addr), cases[i].size);
    }
  });
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
    EXPECT_EQ(got[i], cases[i].want)
        << std::hex << cases[i].limit << " " << cases[i].addr << "+" << cases[i].size;
}

// ---- pointers a task kept ----

// A program's task keeps its program's pointers: they are checked against the program's
// memory even under the kernel's limit (as at the task's end), and never in interrupt code,
// which borrows the task on another thread. A kernel task's are bounded by its limit only.
TEST_F(UserMemory, AKeptPointerIsCheckedAsItsOwnersWhateverTheLimit) {
  struct Case {
    // program marks the task as a program's; interrupt makes the check run as if in interrupt
    // code.
    bool program, interrupt;
    u32 addr;
    int type;
    bool want;
  } const cases[] = {
      {true, false, kLast, VERIFY_WRITE, true},
      {true, false, kReadOnly, VERIFY_READ, true},
      {true, false, kReadOnly, VERIFY_WRITE, false},
      {true, false, kUnmapped, VERIFY_WRITE, false},
      {true, false, kHole - 2, VERIFY_WRITE, false},
      {true, false, driver_, VERIFY_WRITE, false},  // the kernel half, mapped
      {true, true, kLast, VERIFY_WRITE, false},
      {false, false, driver_, VERIFY_WRITE, true},
      {false, false, kLast, VERIFY_WRITE, true},
  };
  constexpr size_t kCases = sizeof cases / sizeof cases[0];
  static bool got[kCases];
  // The kernel's limit holds for every row, so the refusal of driver_ to a program's task cannot
  // come from the limit.
  as_caller(KERNEL_DS, [&] {
    thread_info* ti = current_thread_info();
    for (size_t i = 0; i < kCases; i++) {
      if (cases[i].program) set_ti_thread_flag(ti, QV_TIF_PROGRAM);
      // Raising the hard-interrupt part of the count is what makes the code look like interrupt
      // code; it must be taken off again, or later rows and the task itself would stay in that
      // state.
      if (cases[i].interrupt) ti->preempt_count += HARDIRQ_OFFSET;
      got[i] = QV_kept_pointer_ok(cases[i].type, reinterpret_cast<const void*>(cases[i].addr), 4) != 0;
      if (cases[i].interrupt) ti->preempt_count -= HARDIRQ_OFFSET;
      // Cleared after each row, so that the rows for a kernel task do not inherit the flag from a
      // program's row.
      clear_ti_thread_flag(ti, QV_TIF_PROGRAM);
    }
  });
  for (size_t i = 0; i < kCases; i++)
    EXPECT_EQ(got[i], cases[i].want) << "case " << i << ": " << std::hex << cases[i].addr;
}

}  // namespace
