// The drive file system's rules that need no machine: OS/2 names and their hash and
// comparison, the OS/2 root path of a partition, and the conversion of OS/2 dates, every day
// from 1980 to 2099 against the host's calendar.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "asm/errno.h"
#include "linux/fs.h"
#include "linux/string.h"
#include "linux/time.h"
#include "os2/os2/fs/zavfs/zavfs.h"
#include "os2/qvinit.h"

namespace {

using namespace tavro;

// zavfs_chk_name gets the length by pointer and shortens it to the trimmed one, so "x. ." goes in
// as 4 and comes back as 1. The length is handed on for a refused name too, so a caller has to
// look at the error first.
int check(const std::string& name, u32* len_out = nullptr) {
  u32 len = (u32)name.size();
  int err = zavfs_chk_name(reinterpret_cast<const unsigned char*>(name.data()), &len);
  if (len_out) *len_out = len;
  return err;
}

TEST(ZavfsNames, TheNameRulesGiveTheirAnswersAndTrimmedLengths) {
  struct Row {
    std::string name;
    int err;
    u32 len;  // after trimming, when accepted
  };
  const std::vector<Row> rows = {
      {std::string(254, 'a'), 0, 254},
      {std::string(252, 'a') + "...", -ENAMETOOLONG, 0},  // 255 bytes: tested before trimming
      {std::string(255, 'a'), -ENAMETOOLONG, 0},
      {"x.", 0, 1},
      {"x ", 0, 1},
      {"x. .", 0, 1},
      {"...", -EINVAL, 0},
      {". ", -EINVAL, 0},
      {".", -EINVAL, 0},
      {"..", -EINVAL, 0},
      {"", -EINVAL, 0},
      {"a:b", -EINVAL, 0},
      {"a\\b", -EINVAL, 0},
      {"a/b", -EINVAL, 0},
      {"a*", -EINVAL, 0},
      {"a?", -EINVAL, 0},
      {"\"", -EINVAL, 0},
      {"<", -EINVAL, 0},
      {">", -EINVAL, 0},
      {"|", -EINVAL, 0},
      {"\x01", -EINVAL, 0},
      {"a\x1f", -EINVAL, 0},
      {"a\\..\\..\\x", -EINVAL, 0},
      {"..\\..\\x", -EINVAL, 0},
      {"c:x", -EINVAL, 0},
      {"\xe9t\xe9", 0, 3},
  };
  for (const Row& r : rows) {
    u32 len = 0;
    int err = check(r.name, &len);
    EXPECT_EQ(err, r.err) << "'" << r.name << "'";
    // Refused rows carry 0 as a filler, so their length is not compared.
    if (!r.err) EXPECT_EQ(len, r.len) << "'" << r.name << "'";
  }
}

// Calls the hash operation directly, with no dentry, on a qstr that points into the string.
// Trimming and folding may influence only the hash: the qstr has to keep its full length, which is
// checked here for each name hashed.
u32 hash_of(const std::string& s) {
  qstr q;
  q.name = reinterpret_cast<const unsigned char*>(s.data());
  q.len = (u32)s.size();
  q.hash = 0;
  zavfs_dentry_operations.d_hash(nullptr, &q);
  EXPECT_EQ(q.len, s.size()) << "the hash leaves the length";
  return q.hash;
}

// d_compare answers 0 for names that are equal, hence the comparison with 0. The first qstr stands
// for the cached entry, the second for the name being looked up.
bool meet(const std::string& cached, const std::string& name) {
  qstr a, b;
  a.name = reinterpret_cast<const unsigned char*>(cached.data());
  a.len = (u32)cached.size();
  b.name = reinterpret_cast<const unsigned char*>(name.data());
  b.len = (u32)name.size();
  return zavfs_dentry_operations.d_compare(nullptr, &a, &b) == 0;
}

TEST(ZavfsNames, CaseFoldsOnlyAsciiLettersAndTrailingDotsAndBlanksDoNotCount) {
  EXPECT_EQ(hash_of("abc"), hash_of("ABC"));
  EXPECT_EQ(hash_of("abc"), hash_of("abc."));
  EXPECT_EQ(hash_of("README"), hash_of("readme .."));
  EXPECT_NE(hash_of("abc"), hash_of("abd"));
  EXPECT_TRUE(meet("a.", "A"));
  EXPECT_TRUE(meet("README", "ReadMe."));
  // 0xE9 and 0xC9 differ only in bit 0x20, just as small and capital ASCII letters do, so folding
  // without a range check would make them meet.
  EXPECT_FALSE(meet("\xe9", "\xc9"));
  EXPECT_TRUE(meet("\xe9", "\xe9"));
  EXPECT_FALSE(meet("ab", "abc"));
  // An invalid new name meets no entry, not even one of the same bytes.
  EXPECT_FALSE(meet("a:b", "a:b"));
  EXPECT_FALSE(meet("...", "..."));
}

TEST(ZavfsNames, ThePathBuilderChecksTheNameAndTheWholeLength) {
  char out[ZAVFS_PATH];
  const char* dir = "C:/TAVRO";  // 8 characters, the separator makes 9
  // The buffer is refilled before each call, so a '#' at its start afterwards means that this very
  // call wrote nothing there.
  auto build = [&](const std::string& name) {
    tavro::memset(out, '#', sizeof out);
    return zavfs_build_path(out, dir, reinterpret_cast<const unsigned char*>(name.data()), (u32)name.size());
  };
  EXPECT_EQ(build("home"), 0);
  EXPECT_STREQ(out, "C:/TAVRO/home");
  EXPECT_EQ(build("x. "), 0);
  EXPECT_STREQ(out, "C:/TAVRO/x");
  // 9 + 250 is 259 characters, 260 bytes with the closing zero: the longest path that fits.
  EXPECT_EQ(build(std::string(250, 'n')), 0);
  EXPECT_EQ(tavro::strlen(out), 259u);
  EXPECT_EQ(build(std::string(251, 'n')), -ENAMETOOLONG);  // 260 characters
  EXPECT_EQ(out[0], '#') << "a refused path leaves the buffer";
  EXPECT_EQ(build("a\\..\\..\\x"), -EINVAL);
  EXPECT_EQ(build("c:x"), -EINVAL);
  EXPECT_EQ(out[0], '#');
  // A drive's root is kept as "C:" without a slash, so the builder's separator gives "C:/x" and
  // not a double slash.
  EXPECT_EQ(zavfs_build_path(out, "C:", reinterpret_cast<const unsigned char*>("x"), 1), 0);
  EXPECT_STREQ(out, "C:/x");
}

TEST(ZavfsNames, InodeNumbersWrapPastTheRootsToThree) {
  // The counter is global, so it is put back at the end. get_new_ino hands out the counter's
  // value, and after 0xFFFFFFFF it steps over 0, 1 and 2.
  u32 saved = g_ino;
  g_ino = 0xFFFFFFFE;
  EXPECT_EQ(get_new_ino(), 0xFFFFFFFEu);
  EXPECT_EQ(get_new_ino(), 0xFFFFFFFFu);
  EXPECT_EQ(get_new_ino(), 3u);
  EXPECT_EQ(get_new_ino(), 4u);
  g_ino = saved;
}

// ---- root paths ----

struct RootRow {
  const char* id;
  const char* root_path;  // qv_root_path, for qvda1
  int err;
  // Null for a refused row, whose output is then not compared.
  const char* expect;
};

// qvda1 takes its path from qv_root_path, with the slashes turned and the last one dropped. From
// qvda2 on the number picks a drive letter, starting with A: 12 gives the 11th letter, K, and 27
// the 26th, Z, so 28 is the first number without a drive.
TEST(ZavfsRoot, EachPartitionShowsItsTreeAndOtherNamesAreNoDevice) {
  const std::vector<RootRow> rows = {
      {"qvda1", "C:\\ROOT\\", 0, "C:/ROOT"},
      {"qvda1", "C:\\ROOT", 0, "C:/ROOT"},
      {"qvda1", "C:\\", 0, "C:"},
      {"qvda2", "C:\\ROOT\\", 0, "A:"},
      {"qvda4", "C:\\ROOT\\", 0, "C:"},
      {"qvda12", "C:\\ROOT\\", 0, "K:"},
      {"qvda27", "C:\\ROOT\\", 0, "Z:"},
      {"qvda", "C:\\ROOT\\", -ENODEV, nullptr},
      {"qvda0", "C:\\ROOT\\", -ENODEV, nullptr},
      {"qvda28", "C:\\ROOT\\", -ENODEV, nullptr},
      {"qvda100", "C:\\ROOT\\", -ENODEV, nullptr},
      {"qvda1x", "C:\\ROOT\\", -ENODEV, nullptr},
      {"hda1", "C:\\ROOT\\", -ENODEV, nullptr},
  };
  // qv_root_path is global, so its whole buffer is saved and copied back at the end. The checks in
  // between are all EXPECTs, which do not leave the test before that.
  char saved[QV_ROOT_PATH_SIZE];
  tavro::memcpy(saved, qv_root_path, sizeof saved);
  for (const RootRow& r : rows) {
    super_block sb = {};
    tavro::strlcpy(sb.s_id, r.id, sizeof sb.s_id);
    tavro::strlcpy(qv_root_path, r.root_path, sizeof qv_root_path);
    char out[ZAVFS_PATH] = {};
    EXPECT_EQ(zavfs_get_root_path_s(&sb, out), r.err) << r.id << " " << r.root_path;
    if (r.expect) EXPECT_STREQ(out, r.expect) << r.id << " " << r.root_path;
  }
  // A root that leaves no room for "/" and a name fails the mount.
  super_block sb = {};
  tavro::strlcpy(sb.s_id, "qvda1", sizeof sb.s_id);
  std::string longest = "C:\\" + std::string(254, 'r') + "\\";  // 258 characters, 257 kept: a name of 1 fits
  tavro::strlcpy(qv_root_path, longest.c_str(), sizeof qv_root_path);
  char out[ZAVFS_PATH] = {};
  EXPECT_EQ(zavfs_get_root_path_s(&sb, out), 0);
  // 3 + 255 is 258 characters; a slash and a name of 1 would make 260, one more than a path may
  // have.
  longest = "C:\\" + std::string(255, 'r');
  tavro::strlcpy(qv_root_path, longest.c_str(), sizeof qv_root_path);
  EXPECT_EQ(zavfs_get_root_path_s(&sb, out), -ENAMETOOLONG);
  tavro::memcpy(qv_root_path, saved, sizeof saved);
}

// ---- dates ----

u16 date_word(int year, int month, int day) { return (u16)(day | (month << 5) | ((year - 1980) << 9)); }
// Seconds are stored in steps of two, so an odd one is lost: 13:37:42 becomes 21 + 37 * 32 + 13 *
// 2048 = 27829.
u16 time_word(int h, int m, int s) { return (u16)((s / 2) | (m << 5) | (h << 11)); }

// The conversions depend on the global sys_tz, which each test sets for itself; saving it here
// keeps a zone from leaking into later tests, even when an assertion fails.
class ZavfsDates : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = sys_tz; }
  void TearDown() override { sys_tz = saved_; }
  tavro::timezone saved_;
};

TEST_F(ZavfsDates, TheEpochLeapDaysEarlyTimesOddSecondsAndTimeZonesConvertBothWays) {
  sys_tz = {0, 0};
  // 0x0021 is day 1 plus month 1 << 5 with a year of 0: 1 January 1980, 3652 days after the Unix
  // epoch.
  EXPECT_EQ(zavfs_date_qv2unix(0x0021, 0), 315532800u);
  u16 d = 0, t = 0;
  zavfs_date_unix2qv(315532800, &d, &t);
  EXPECT_EQ(d, 0x0021);
  EXPECT_EQ(t, 0);
  // 1461 days for 1980 to 1983 and 59 more up to 29 February: 1520 days after 1 January 1980.
  EXPECT_EQ(zavfs_date_qv2unix(date_word(1984, 2, 29), 0), 446860800u);
  zavfs_date_unix2qv(446860800, &d, &t);
  EXPECT_EQ(d, date_word(1984, 2, 29));
  EXPECT_EQ(zavfs_date_qv2unix(date_word(1980, 3, 1), 0), 315532800u + 60 * 86400);
  // Before 1980: the first second of 1980.
  zavfs_date_unix2qv(1000, &d, &t);
  EXPECT_EQ(d, 0x0021);
  EXPECT_EQ(t, 0);
  // Odd seconds round down.
  zavfs_date_unix2qv(315532800 + 3600 + 60 + 7, &d, &t);
  EXPECT_EQ(t, time_word(1, 1, 6));
  // The time zone shifts both ways.
  sys_tz = {60, 0};
  // The first field counts minutes west of Greenwich, so local midnight is 60 * 60 seconds later
  // in Unix time.
  EXPECT_EQ(zavfs_date_qv2unix(0x0021, 0), 315532800u + 3600);
  zavfs_date_unix2qv(315532800 + 3600, &d, &t);
  EXPECT_EQ(d, 0x0021);
  EXPECT_EQ(t, 0);
}

TEST_F(ZavfsDates, EveryDayFrom1980To2099RoundTripsAgainstTheHostCalendarPast2038Too) {
  sys_tz = {0, 0};
  int wrong = 0;
  for (int y = 1980; y <= 2099; y++)
    for (int m = 1; m <= 12; m++)
      for (int day = 1; day <= 31; day++) {
        // The host library's calendar (32-bit timegm stops in 2038).
        std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{(unsigned)m},
                                        std::chrono::day{(unsigned)day}};
        if (!ymd.ok()) continue;  // no such day
        long long days = std::chrono::sys_days{ymd}.time_since_epoch().count();
        // The second is even on purpose: an odd one would be rounded down and no day would come
        // back equal.
        long long host = days * 86400 + 13 * 3600 + 37 * 60 + 42;
        u32 secs = zavfs_date_qv2unix(date_word(y, m, day), time_word(13, 37, 42));
        u16 d = 0, t = 0;
        zavfs_date_unix2qv((u32)host, &d, &t);
        if (secs != (u32)host || d != date_word(y, m, day) || t != time_word(13, 37, 42)) {
          // Only the first five wrong days are named, to keep a broken conversion from flooding
          // the output; the count still covers them all.
          if (wrong++ < 5) ADD_FAILURE() << y << "-" << m << "-" << day;
        }
      }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
