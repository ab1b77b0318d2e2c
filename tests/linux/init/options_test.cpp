// The boot command line as start_kernel parses it: every word through the kernel's empty
// parameter table to the boot-option table, and what no option claims to the init program's
// arguments and environment. Each case runs in its own process, from the load-time state.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "asm/processor.h"
#include "linux/console.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/mount_root.h"
#include "linux/moduleparam.h"

namespace {

using namespace tavro;

std::vector<std::string> slots(const char* const* table, int n = 10) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(table[i] ? table[i] : "-");
  return out;
}

std::vector<std::string> args(std::vector<std::string> words) {
  words.insert(words.begin(), "init");
  words.resize(10, "-");
  return words;
}

std::vector<std::string> env(std::vector<std::string> words) {
  words.insert(words.begin(), {"HOME=/", "TERM=linux"});
  words.resize(10, "-");
  return words;
}

struct BootLine {
  const char* name;
  const char* line;
  std::vector<std::string> argv, envp;
  std::string log;  // everything printed, in order
  std::function<void()> check;
};

class BootOptions : public ::testing::TestWithParam<BootLine> {};

TEST_P(BootOptions, ReachTheirHandlersOrTheInitProgram) {
  const BootLine& c = GetParam();
  static char line[256];
  std::strncpy(line, c.line, sizeof line - 1);
  qv_printk_clear();
  EXPECT_EQ(parse_args("Booting kernel", line, __start___param, __stop___param - __start___param,
                       handle_unknown_boot_option),
            0);
  EXPECT_EQ(slots(argv_init), c.argv);
  EXPECT_EQ(slots(envp_init), c.envp);
  EXPECT_EQ(qv_printk_text(), c.log);
  if (c.check) c.check();
}

const std::string kNineWords = "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10";

INSTANTIATE_TEST_SUITE_P(
    Lines, BootOptions,
    ::testing::Values(
        BootLine{"RootAndReadOnly", "root=/dev/qvda1 ro", args({}), env({}), "",
                 [] {
                   EXPECT_STREQ(root_option_text, "/dev/qvda1");
                   EXPECT_EQ(root_mountflags & MS_RDONLY, MS_RDONLY);
                 }},
        BootLine{"ReadWriteThenReadOnlyAgain", "rw ro", args({}), env({}), "",
                 [] { EXPECT_EQ(root_mountflags, MS_RDONLY | MS_VERBOSE); }},
        BootLine{"RootflagsIsNotRo", "rw rootflags=x", args({}), env({}), "",
                 [] {
                   ASSERT_NE(root_mount_options, nullptr);
                   EXPECT_STREQ(root_mount_options, "x");
                   EXPECT_EQ(root_mountflags & MS_RDONLY, 0u) << "\"ro\" refused the longer word";
                 }},
        BootLine{"DottedWordIsDropped", "foo.bar=1", args({}), env({}),
                 "<4>Unrecognized parameter foo.bar=1, ignored\n<3>Unknown boot option `foo.bar=1': ignoring\n"},
        BootLine{"DotAfterTheValueIsAnEnvironmentString", "FOO=a.b", args({}), env({"FOO=a.b"}),
                 "<4>Unrecognized parameter FOO=a.b, ignored\n"},
        BootLine{"UnclaimedValueIsAnEnvironmentString", "FOO=1", args({}), env({"FOO=1"}),
                 "<4>Unrecognized parameter FOO=1, ignored\n"},
        BootLine{"RefusedPrefixIsAnArgumentWithoutMessage", "debugx", args({"debugx"}), env({}), "",
                 [] { EXPECT_EQ(console_printk[0], 7); }},
        BootLine{"LeadingEqualsDoesNotSplit", "=x =y=z", args({"=x"}), env({"=y=z"}),
                 "<4>Unrecognized parameter =x, ignored\n<4>Unrecognized parameter =y=z, ignored\n"},
        BootLine{"QuotesKeepTheirBlankAndThemselves", "FOO=\"a b\" init=\"/x y\"", args({}),
                 env({"FOO=\"a b\""}), "<4>Unrecognized parameter FOO=\"a b\", ignored\n",
                 [] { EXPECT_STREQ(init_command, "\"/x y\""); }},
        BootLine{"NinthArgumentRecordsTheDeferredPanic", kNineWords.c_str(),
                 {"init", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9"}, env({}),
                 [] {
                   std::string s;
                   for (int i = 1; i <= 10; i++) s += "<4>Unrecognized parameter w" + std::to_string(i) + ", ignored\n";
                   return s;
                 }(),
                 [] {
                   EXPECT_STREQ(deferred_panic, "Too many boot init vars at `%s'");
                   EXPECT_STREQ(deferred_panic_arg, "w9");
                 }},
        BootLine{"EighthEnvironmentStringRecordsTheDeferredPanic", "A=1 B=2 C=3 D=4 E=5 F=6 G=7 H=8 I=9",
                 args({}), {"HOME=/", "TERM=linux", "A=1", "B=2", "C=3", "D=4", "E=5", "F=6", "G=7", "H=8"},
                 [] {
                   std::string s;
                   for (char c = 'A'; c <= 'I'; c++)
                     s += std::string("<4>Unrecognized parameter ") + c + "=" + std::to_string(c - 'A' + 1) + ", ignored\n";
                   return s;
                 }(),
                 [] {
                   EXPECT_STREQ(deferred_panic, "Too many boot env vars at `%s'");
                   EXPECT_STREQ(deferred_panic_arg, "H=8");
                 }},
        BootLine{"TrailingBlanksMakeNoEmptyWord", "  debugx   ", args({"debugx"}), env({}), ""},
        BootLine{"OnlyBlanksMakeNoWord", "    ", args({}), env({}), ""},
        BootLine{"InitClearsTheArgumentsSoFar", "a b init=/bin/x c", args({"c"}), env({}),
                 "<4>Unrecognized parameter a, ignored\n<4>Unrecognized parameter b, ignored\n"
                 "<4>Unrecognized parameter c, ignored\n",
                 [] { EXPECT_STREQ(init_command, "/bin/x"); }},
        BootLine{"StartUpSwitches", "initcall_debug no-hlt mca-pentium no387 nosmp", args({}), env({}), "",
                 [] {
                   EXPECT_EQ(initcall_debug, 1);
                   EXPECT_EQ(boot_cpu_data.hlt_works_ok, 0);
                   EXPECT_EQ(boot_cpu_data.hard_math, 0);
                   EXPECT_EQ(mca_pentium_flag, 1);
                   EXPECT_EQ(boot_max_cpus, 0);
                 }},
        BootLine{"MaxCpus", "maxcpus=3", args({}), env({}), "", [] { EXPECT_EQ(boot_max_cpus, 3); }},
        BootLine{"Quiet", "quiet", args({}), env({}), "", [] { EXPECT_EQ(console_printk[0], 4); }},
        BootLine{"Debug", "debug", args({}), env({}), "", [] { EXPECT_EQ(console_printk[0], 10); }},
        BootLine{"RootTextIsBounded", "root=/dev/0123456789012345678901234567890123456789012345678901234567890123456789",
                 args({}), env({}), "",
                 [] { EXPECT_EQ(std::string(root_option_text), std::string("/dev/0123456789012345678901234567890123456789012345678901234567890123456789").substr(0, 63)); }},
        BootLine{"RootFsTypesAndRamdisk", "rootfstype=zavfs,ramfs load_ramdisk=0x7", args({}), env({}), "",
                 [] {
                   EXPECT_STREQ(root_fs_types, "zavfs,ramfs");
                   EXPECT_EQ(rd_doload, 3);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
