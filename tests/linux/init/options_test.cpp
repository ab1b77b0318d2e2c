// The boot command line as start_kernel parses it: every word through the kernel's empty
// parameter table to the boot-option table, and what no option claims to the init program's
// arguments and environment. Each case runs in its own process, from the load-time state.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "asm/mce.h"
#include "asm/processor.h"
#include "linux/console.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/mount_root.h"
#include "linux/moduleparam.h"
#include "linux/nmi.h"
#include "linux/profile.h"

namespace {

using namespace tavro;

// Reads the first n pointers of an init table and writes "-" for a null one, so that a whole table
// compares with what args and env build and a stray entry past the expected words shows up. The
// table must have at least n entries.
std::vector<std::string> slots(const char* const* table, int n = 10) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(table[i] ? table[i] : "-");
  return out;
}

// The ten slots expected in argv_init: "init", then the words, then "-" for each unused slot.
// args({"debugx"}) is "init", "debugx" and eight "-". The resize also cuts, so more than nine
// words would lose their end without notice.
std::vector<std::string> args(std::vector<std::string> words) {
  words.insert(words.begin(), "init");
  words.resize(10, "-");
  return words;
}

// The same for envp_init, where two strings come first: env({"FOO=1"}) has FOO=1 in the third slot
// and seven "-" after it, and there is room for eight words.
std::vector<std::string> env(std::vector<std::string> words) {
  words.insert(words.begin(), {"HOME=/", "TERM=linux"});
  words.resize(10, "-");
  return words;
}

// One command line with the complete state expected after it. argv and envp hold all ten slots, so
// they are built with args and env or written out in full.
struct BootLine {
  const char* name;
  const char* line;
  std::vector<std::string> argv, envp;
  std::string log;  // everything printed, in order
  // Looks at the variables the options set, after the tables and the log were compared; may be
  // left empty.
  std::function<void()> check;
};

// Parses the line as start_kernel does and compares what the init program receives and what
// was printed.
template <typename Line>
void parse_and_compare(const Line& c) {
  // parse_args cuts the words apart in place, so it needs a writable copy of the literal. At most
  // 255 characters are copied, and the last byte of the static array stays NUL.
  static char line[256];
  std::strncpy(line, c.line, sizeof line - 1);
  // Drops what was printed before, as the log is compared whole.
  qv_printk_clear();
  EXPECT_EQ(parse_args("Booting kernel", line, __start___param, __stop___param - __start___param,
                       handle_unknown_boot_option),
            0);
  EXPECT_EQ(slots(argv_init), c.argv);
  EXPECT_EQ(slots(envp_init), c.envp);
  EXPECT_EQ(qv_printk_text(), c.log);
  // Calling an empty std::function would throw, so a row without a check is skipped here.
  if (c.check) c.check();
}

class BootOptions : public ::testing::TestWithParam<BootLine> {};

TEST_P(BootOptions, ReachTheirHandlersOrTheInitProgram) { parse_and_compare(GetParam()); }

// w1 to w9 fill the slots after "init"; w10 finds the table full and is seen in the log only. The
// row keeps just the pointer from c_str(), so the string must outlive the test parameters.
const std::string kNineWords = "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10";

// An unclaimed word goes to the environment if it has an equals sign past its first character,
// else to the arguments: "=y=z" is an environment string, "=x" an argument. A dot before the
// equals sign drops the word from both. A word whose option matched by prefix but was refused is
// passed on without the "Unrecognized" message.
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
                   // "rw" comes first to clear the bit; otherwise a set bit would not prove that
                   // "ro" had matched the start of "rootflags".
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
                   // Ten messages for nine free slots: w10 is still reported after the table is
                   // full.
                   std::string s;
                   for (int i = 1; i <= 10; i++) s += "<4>Unrecognized parameter w" + std::to_string(i) + ", ignored\n";
                   return s;
                 }(),
                 [] {
                   EXPECT_STREQ(deferred_panic, "Too many boot init vars at `%s'");
                   // w9 is recorded although it got the last slot, and w10 must not replace it.
                   EXPECT_STREQ(deferred_panic_arg, "w9");
                 }},
        BootLine{"EighthEnvironmentStringRecordsTheDeferredPanic", "A=1 B=2 C=3 D=4 E=5 F=6 G=7 H=8 I=9",
                 args({}), {"HOME=/", "TERM=linux", "A=1", "B=2", "C=3", "D=4", "E=5", "F=6", "G=7", "H=8"},
                 [] {
                   // The letters number themselves: 'C' - 'A' + 1 gives "C=3". I=9 is reported
                   // too, though it gets no slot.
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
                   // This is the work of nosmp; maxcpus= in the next row stores its number in the
                   // same variable.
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
                   // 0x7 is read as hexadecimal and only its two low bits are kept: 7 & 3 = 3.
                   // Read as decimal it would stop at the x and give 0.
                   EXPECT_EQ(rd_doload, 3);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the processor's options ----

struct CpuLine {
  // The members that parse_and_compare uses have the same names as in BootLine, which is all its
  // template asks for. family stands last with a default, so only the rows that depend on it give
  // one.
  const char* name;
  const char* line;
  std::vector<std::string> argv, envp;
  std::string log;
  std::function<void()> check;
  u8 family = 3;  // the boot CPU record's family while the options are parsed
};

// Found by googletest through the argument's namespace; failures then show the row's name instead
// of the object's bytes.
void PrintTo(const CpuLine& c, std::ostream* os) { *os << c.name; }

class CpuOptions : public ::testing::TestWithParam<CpuLine> {};

TEST_P(CpuOptions, SetTheirWordsAndLeaveTheRestToInit) {
  // Must come before the parsing: the handler of nmi_watchdog=2 looks at the family, accepting the
  // value on 6 and leaving nmi_watchdog at 0 on 5.
  boot_cpu_data.x86 = GetParam().family;
  parse_and_compare(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Words, CpuOptions,
    ::testing::Values(
        // The machine-check pair leaves its word to init too.
        CpuLine{"Nomce", "nomce", args({"nomce"}), env({}), "", [] { EXPECT_EQ(mce_disabled, 1); }},
        CpuLine{"Mce", "mce", args({"mce"}), env({}), "", [] { EXPECT_EQ(mce_disabled, -1); }},
        CpuLine{"Cachesize", "cachesize=256", args({}), env({}), "",
                [] { EXPECT_EQ(cpu_cachesize_option, 256); }},
        CpuLine{"NofxsrAndSerialnumber", "nofxsr serialnumber", args({}), env({}), "",
                [] {
                  // The two words work in opposite directions: nofxsr sets its flag, serialnumber
                  // clears its own.
                  EXPECT_EQ(cpu_fxsr_off, 1);
                  EXPECT_EQ(cpu_serial_off, 0);
                }},
        CpuLine{"WatchdogAboveTwoIsNotConsumed", "nmi_watchdog=3", args({}), env({"nmi_watchdog=3"}), "",
                [] {
                  // The handler refuses 3, so the word moves on to the environment and both
                  // variables stay 0.
                  EXPECT_EQ(nmi_watchdog, 0);
                  EXPECT_EQ(nmi_active, 0);
                }},
        CpuLine{"WatchdogTwoOnFamilySix", "nmi_watchdog=2", args({}), env({}), "",
                [] {
                  EXPECT_EQ(nmi_watchdog, 2);
                  // Only the mode changes here; with nmi_watchdog=1 below, nmi_active becomes 1 as
                  // well.
                  EXPECT_EQ(nmi_active, 0);
                },
                6},
        CpuLine{"WatchdogTwoOnFamilyFive", "nmi_watchdog=2", args({}), env({}), "",
                [] { EXPECT_EQ(nmi_watchdog, 0); }, 5},
        CpuLine{"WatchdogOne", "nmi_watchdog=1", args({}), env({}), "",
                [] {
                  EXPECT_EQ(nmi_watchdog, 1);
                  EXPECT_EQ(nmi_active, 1);
                }},
        CpuLine{"Profile", "profile=2", args({}), env({}), "<6>kernel profiling enabled\n",
                [] {
                  EXPECT_EQ(prof_on, 1);
                  // The number given is the shift itself, not a size.
                  EXPECT_EQ(prof_shift, 2);
                }},
        CpuLine{"NotscAndNopseAreUnknown", "notsc nopse", args({"notsc", "nopse"}), env({}),
                "<4>Unrecognized parameter notsc, ignored\n<4>Unrecognized parameter nopse, ignored\n",
                [] {
                  // No option claims either word, so both reach init in the order of the line and
                  // the flags stay 0.
                  EXPECT_EQ(tsc_disable, 0);
                  EXPECT_EQ(disable_pse, 0);
                }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
