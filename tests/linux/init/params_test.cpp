// A module's argument string through parse_args and the typed setters and getters of its
// parameter table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "asm/errno.h"
#include "linux/kernel.h"
#include "linux/moduleparam.h"

namespace {

using namespace tavro;

// The variables of one module's parameter table.
struct Module {
  // The two bool variables start at 7, a value that no successful bool case here is expected to
  // store. A check for 7 after a failed parse therefore shows that the setter left the variable
  // alone; 0 could not be told from a stored "no".
  int flag = 7, inverse = 7, number = 0;
  short small = 0;
  unsigned short usmall = 0;
  unsigned int unumber = 0;
  long big = 0;
  unsigned long ubig = 0;
  char* text = nullptr;
  int list[2] = {};
  u32 listed = 0;
  // Room for seven characters and the terminator: "abc" fits, while the eight characters of
  // "12345678" are refused with "doesn't fit in 7 chars".
  char copy[8] = {};
  // At most two elements go to list, and the number stored so far goes to listed. The descriptors
  // and the table hold addresses of members of this same object, so a copied Module would still
  // read and write the variables of the one it was copied from.
  kparam_array list_desc = {2, &listed, param_set_int, param_get_int, sizeof(int), list};
  kparam_string copy_desc = {sizeof copy, copy};
  // The getter test picks rows by index, so the order matters: "x" is row 0 and "list" is row 9.
  // Row 10 has no getter and must not be asked to print. The row count, 11, is passed to
  // parse_args by hand and has to change with the table.
  kernel_param table[11] = {
      {"x", 0, param_set_bool, param_get_bool, &flag},
      {"inv", 0, param_set_invbool, param_get_invbool, &inverse},
      {"num", 0, param_set_int, param_get_int, &number},
      {"small", 0, param_set_short, param_get_short, &small},
      {"usmall", 0, param_set_ushort, param_get_ushort, &usmall},
      {"unum", 0, param_set_uint, param_get_uint, &unumber},
      {"big", 0, param_set_long, param_get_long, &big},
      {"ubig", 0, param_set_ulong, param_get_ulong, &ubig},
      {"name", 0, param_set_charp, param_get_charp, &text},
      {"list", 0, param_array_set, param_array_get, &list_desc},
      {"some_copy", 0, param_set_copystring, nullptr, &copy_desc},
  };
};

struct ArgCase {
  const char* name;
  std::string args;
  int result;
  std::string message;  // printed by the parse (its beginning, when it is longer than printk's line)
  // May be left empty, which the test takes to mean that only the result and the message count.
  std::function<void(const Module&)> check;
};

class ModuleArguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ModuleArguments, SetTheirParametersOrFailWithTheFirstBadWord) {
  const ArgCase& c = GetParam();
  Module m;
  // At most 4095 bytes are written, so the last one keeps its initial zero and the text is
  // terminated. strncpy also fills the rest with zeros, which leaves nothing of an earlier, longer
  // case. The buffer has to outlive the parse because m.text is read by the checks afterwards, and
  // the "name" setter may have kept a pointer into it.
  static char text[4096];
  std::strncpy(text, c.args.c_str(), sizeof text - 1);
  qv_printk_clear();
  EXPECT_EQ(parse_args("mod", text, m.table, 11, nullptr), c.result);
  std::string printed = qv_printk_text();
  // Only the 1025-character "name" case expects more than 900 characters. Its printed text is cut
  // to the expected length, so that the comparison covers the beginning alone; taking the smaller
  // size keeps resize from padding a shorter output.
  if (c.message.size() > 900) printed.resize(std::min(printed.size(), c.message.size()));
  EXPECT_EQ(printed, c.message);
  if (c.check) c.check(m);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModuleArguments,
    ::testing::Values(
        ArgCase{"BoolAloneIsOne", "x", 0, "", [](const Module& m) { EXPECT_EQ(m.flag, 1); }},
        ArgCase{"BoolNo", "x=N", 0, "", [](const Module& m) { EXPECT_EQ(m.flag, 0); }},
        ArgCase{"BoolMaybeIsInvalid", "x=maybe num=5", -EINVAL, "<3>mod: `maybe' invalid for parameter `x'\n",
                [](const Module& m) {
                  EXPECT_EQ(m.flag, 7);
                  EXPECT_EQ(m.number, 0) << "words after the error are not read";
                }},
        ArgCase{"InvBoolNegates", "inv=y", 0, "", [](const Module& m) { EXPECT_EQ(m.inverse, 0); }},
        ArgCase{"InvBoolAloneIsZero", "inv", 0, "", [](const Module& m) { EXPECT_EQ(m.inverse, 0); }},
        ArgCase{"InvBoolBadKeepsTheValue", "inv=q", -EINVAL, "<3>mod: `q' invalid for parameter `inv'\n",
                [](const Module& m) { EXPECT_EQ(m.inverse, 7); }},
        ArgCase{"IntInEveryBase", "num=0x10 big=-010 ubig=4294967295 unum=17", 0, "",
                [](const Module& m) {
                  // The prefix picks the base: 0x10 is hexadecimal 16, -010 is octal and gives -8,
                  // and 17 is plain decimal.
                  EXPECT_EQ(m.number, 16);
                  EXPECT_EQ(m.big, -8);
                  EXPECT_EQ(m.ubig, 4294967295ul);
                  EXPECT_EQ(m.unumber, 17u);
                }},
        ArgCase{"IntWithoutValue", "num", -EINVAL, "<3>mod: `' invalid for parameter `num'\n"},
        ArgCase{"IntWithTrailingText", "num=12ab", -EINVAL, "<3>mod: `12ab' invalid for parameter `num'\n"},
        ArgCase{"ShortInRange", "small=-32768 usmall=65535", 0, "",
                [](const Module& m) {
                  EXPECT_EQ(m.small, -32768);
                  EXPECT_EQ(m.usmall, 65535);
                }},
        ArgCase{"ShortOutOfRange", "small=32768", -EINVAL, "<3>mod: `32768' invalid for parameter `small'\n",
                [](const Module& m) { EXPECT_EQ(m.small, 0); }},
        ArgCase{"UshortOutOfRange", "usmall=65536", -EINVAL, "<3>mod: `65536' invalid for parameter `usmall'\n"},
        ArgCase{"DashReadsAsUnderscore", "some-copy=abc", 0, "",
                [](const Module& m) { EXPECT_STREQ(m.copy, "abc"); }},
        ArgCase{"CopyStringTooLong", "some_copy=12345678", -ENOSPC,
                "<3>some_copy: string doesn't fit in 7 chars.\n<3>mod: `12345678' too large for parameter `some_copy'\n"},
        ArgCase{"CopyStringWithoutValue", "some_copy", -EINVAL, "<3>mod: `' invalid for parameter `some_copy'\n"},
        ArgCase{"CharpKeepsThePointer", "name=\"a b\"", 0, "",
                [](const Module& m) { EXPECT_STREQ(m.text, "\"a b\""); }},
        ArgCase{"CharpNull", "name", -EINVAL,
                "<3>name: string parameter expected\n<3>mod: `' invalid for parameter `name'\n"},
        ArgCase{"CharpLongerThan1024", "name=" + std::string(1025, 'c'), -ENOSPC,
                "<3>name: string parameter too long\n<3>mod: `" + std::string(950, 'c')},
        ArgCase{"CharpOf1024", "name=" + std::string(1024, 'c'), 0, "",
                [](const Module& m) { EXPECT_EQ(std::strlen(m.text), 1024u); }},
        ArgCase{"ArrayOfTwo", "list=1,2", 0, "",
                [](const Module& m) {
                  EXPECT_EQ(m.listed, 2u);
                  EXPECT_EQ(m.list[0], 1);
                  EXPECT_EQ(m.list[1], 2);
                }},
        ArgCase{"ArrayTakesAtMostMax", "list=1,2,3", -EINVAL,
                "<3>list: can only take 2 arguments\n<3>mod: `1' invalid for parameter `list'\n",
                [](const Module& m) {
                  // The first two elements are stored before the third is refused, and they stay:
                  // a failed array parse is not rolled back. The message quotes `1' and not
                  // `1,2,3' because the text has by then been cut at its first comma. In the same
                  // way "list=1,x" leaves a count of 1.
                  EXPECT_EQ(m.listed, 2u);
                  EXPECT_EQ(m.list[1], 2);
                }},
        ArgCase{"ArrayWithoutValue", "list", -EINVAL,
                "<3>list: expects arguments\n<3>mod: `' invalid for parameter `list'\n"},
        ArgCase{"ArrayBadElement", "list=1,x", -EINVAL, "<3>mod: `1' invalid for parameter `list'\n",
                [](const Module& m) { EXPECT_EQ(m.listed, 1u); }},
        ArgCase{"UnknownWord", "x nope=1", -ENOENT, "<3>mod: Unknown parameter `nope'\n"},
        ArgCase{"TrailingBlankIsNoWord", "x ", 0, "", [](const Module& m) { EXPECT_EQ(m.flag, 1); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModuleParameters, GettersPrintInTheirFormats) {
  Module m;
  // Any nonzero flag has to print as "Y", not only 1. The inverse row prints the negation, so its
  // 0 gives "Y" as well.
  m.flag = 3;
  m.inverse = 0;
  m.number = -5;
  m.small = -7;
  m.usmall = 65535;
  m.unumber = 4000000000u;
  m.big = -9;
  m.ubig = 4294967295ul;
  static char name[] = "hello";
  m.text = name;
  m.list[0] = 4;
  m.list[1] = -2;
  // Stands for the count that a parse would have stored, since the elements were put into the list
  // by hand.
  m.listed = 2;
  const std::pair<int, const char*> expected[] = {{0, "Y"}, {1, "Y"}, {2, "-5"}, {3, "-7"}, {4, "65535"},
                                                  {5, "4000000000"}, {6, "-9"}, {7, "4294967295"}, {8, "hello"},
                                                  {9, "4,-2"}};
  for (auto [row, text] : expected) {
    char buffer[64];
    // The filler makes a missing terminator visible: a getter that wrote "-5" without one would
    // leave "-5zzz" and fail the string comparison. The returned length leaves the terminator out,
    // so "4,-2" has to return 4.
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(m.table[row].get(buffer, &m.table[row]), (int)std::strlen(text)) << m.table[row].name;
    EXPECT_STREQ(buffer, text) << m.table[row].name;
  }
  // The other side of both bool rows: a zero flag and a nonzero inverse each print "N".
  m.flag = 0;
  m.inverse = 1;
  char buffer[8];
  m.table[0].get(buffer, &m.table[0]);
  EXPECT_STREQ(buffer, "N");
  m.table[1].get(buffer, &m.table[1]);
  EXPECT_STREQ(buffer, "N");
}

}  // namespace
