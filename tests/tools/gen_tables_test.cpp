// The tables generator's check over a fixture module: manifests and publics that agree pass and
// give a module; every disagreement fails with a line naming it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The defaults agree with the fixture module, and a failing case replaces one list. For instance,
// counters_rec has two u32 members, hence "counters 8". The fixture defines no later_fn, so that
// row is marked pending.
struct Manifests {
  std::string initcalls = "1 f_init\n";
  std::string setup = "f_opt \"opt=\"\n";
  std::string percpu = "counters 8\n";
  std::string exports =
      "QVRX_EXITCALL_f_exit function\nQVRX_INITCALL_1f_init function\nlater_fn function pending\n"
      "exported_data data\nexported_fn function\n__per_cpu_offset data\n";
};

// The outcome of one generator run: its exit code, what it wrote to standard error with the
// directory removed from paths, and the text of the module it produced.
struct CheckRun {
  int status;
  std::string errors;
  std::string module;
};

// Writes the four manifests to a scratch directory, runs the generator on them and the fixture
// object, and reads both outputs into strings before the directory is deleted. The process id in
// the directory's name keeps test processes that run at the same time apart, and the first
// remove_all clears anything left under that name.
CheckRun check(const Manifests& m) {
  fs::path dir = fs::path(testing::TempDir()) / ("gen-tables-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // when the generator starts.
  std::ofstream(dir / "initcalls.list") << m.initcalls;
  std::ofstream(dir / "setup.list") << m.setup;
  std::ofstream(dir / "percpu.list") << m.percpu;
  std::ofstream(dir / "exports.list") << m.exports;
  std::string cmd = std::string(TAVRO_GEN_TABLES) + " --nm " + TAVRO_NM + " --manifests " + dir.string() +
                    " --out " + (dir / "tables.S").string() + " " + TAVRO_FIXTURE_OBJECT + " 2>" +
                    (dir / "errors").string();
  CheckRun r;
  // system returns a wait status, from which WEXITSTATUS takes the exit code: an exit with 1
  // arrives as 256 on Linux.
  r.status = WEXITSTATUS(std::system(cmd.c_str()));
  std::stringstream e, t;
  e << std::ifstream(dir / "errors").rdbuf();
  // If the generator wrote no file, the stream yields nothing and module stays empty, which is
  // what the failing cases expect.
  t << std::ifstream(dir / "tables.S").rdbuf();
  // Messages name the manifest by its path; the test reads them by file name.
  r.errors = e.str();
  // Every occurrence is erased, since each message carries its own path; what remains starts like
  // "exports.list:5:".
  for (size_t at; (at = r.errors.find(dir.string() + "/")) != std::string::npos;)
    r.errors.erase(at, dir.string().size() + 1);
  r.module = t.str();
  fs::remove_all(dir);
  return r;
}

TEST(TableCheck, AgreeingManifestsGiveTheModule) {
  CheckRun r = check({});
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.errors, "");
  // Matching both labels around the row proves that the table holds this one entry and nothing
  // else.
  EXPECT_NE(r.module.find("__initcall_start:\n\t.long\tQVRX_INITCALL_1f_init\n__initcall_end:"), std::string::npos)
      << r.module;
  EXPECT_NE(r.module.find("\t.long\t__setup_str_f_opt, QVRX_SETUP_f_opt\n"), std::string::npos);
  EXPECT_NE(r.module.find("\t.long\tQVRX_SZ_PERCPU_counters, per_cpu__counters, QVRX_PERCPU__counters\n"),
            std::string::npos);
  // Exports in byte order; a C++ object by its linker name, a pending one at the placeholder.
  size_t exit_row = r.module.find("\t.long\tQVRX_EXITCALL_f_exit, QVRX_EXPORT_SYM_QVRX_EXITCALL_f_exit\n");
  size_t offset_row = r.module.find("\t.long\t__per_cpu_offset, QVRX_EXPORT_SYM___per_cpu_offset\n");
  size_t pending_row = r.module.find("\t.long\t.Lexport_pending_function, .Lexport_name_later_fn\n");
  size_t data_row = r.module.find("\t.long\t_ZN5tavro13exported_dataE, QVRX_EXPORT_SYM_exported_data\n");
  size_t fn_row = r.module.find("\t.long\t_ZN5tavro11exported_fnEi, QVRX_EXPORT_SYM_exported_fn\n");
  // This has to come before the order checks: npos is the largest size_t, so a missing row on the
  // right of a comparison would otherwise pass as being last.
  for (size_t row : {exit_row, offset_row, data_row, fn_row, pending_row}) ASSERT_NE(row, std::string::npos) << r.module;
  // In byte order capitals come before the underscore and the underscore before small letters: Q
  // is 0x51, _ is 0x5F and e is 0x65. The rows sort by their exported names, not by linker names,
  // and the pending later_fn keeps its place in that order.
  EXPECT_LT(exit_row, offset_row);
  EXPECT_LT(offset_row, data_row);
  EXPECT_LT(data_row, fn_row);
  EXPECT_LT(fn_row, pending_row);
}

// One failing case. The name becomes part of the test's name, so it may hold only letters, digits
// and underscores. The errors are the complete expected output, summary line included.
struct Disagreement {
  const char* name;
  Manifests manifests;
  std::string errors;
};

class TableCheckFails : public ::testing::TestWithParam<Disagreement> {};

// The whole text is compared, so the order of the messages and their count matter as much as the
// wording.
TEST_P(TableCheckFails, NamingEachDisagreement) {
  CheckRun r = check(GetParam().manifests);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, GetParam().errors);
  EXPECT_EQ(r.module, "") << "nothing is written";
}

// Takes a pointer to the member to replace and leaves the other three lists at their agreeing
// defaults, so that each message comes from the one changed list.
Manifests with(std::string Manifests::*list, std::string text) {
  Manifests m;
  m.*list = std::move(text);
  return m;
}

// Shared by the cases that expect a single message; the others spell out their own count.
const char* const kSummary1 = "gen_tables: 1 disagreement(s) between the manifests and the driver's objects\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, TableCheckFails,
    ::testing::Values(
        Disagreement{"ExportMissingAndExtra",
                     with(&Manifests::exports,
                          "QVRX_EXITCALL_f_exit function\nQVRX_INITCALL_1f_init function\nlater_fn function pending\n"
                          "exported_data data\nmissing_fn function\n__per_cpu_offset data\n"),
                     "exports.list:5: no public QVRX_EXPORT_SYM_missing_fn (the module's EXPORT_SYMBOL)\n"
                     "exports.list:5: no object missing_fn (mark the row pending until it exists)\n"
                     "exports.list: no row for the public QVRX_EXPORT_SYM_exported_fn\n"
                     "gen_tables: 3 disagreement(s) between the manifests and the driver's objects\n"},
        Disagreement{"InitcallMissingAndExtra", with(&Manifests::initcalls, "6 other_init\n"),
                     "initcalls.list:1: no public QVRX_INITCALL_6other_init (the module's initcall macro)\n"
                     "initcalls.list: no row for the public QVRX_INITCALL_1f_init\n"
                     "gen_tables: 2 disagreement(s) between the manifests and the driver's objects\n"},
        Disagreement{"SetupMissingAndExtra", with(&Manifests::setup, "g_opt \"g=\"\n"),
                     "setup.list:1: no public QVRX_SETUP_g_opt (the module's __setup)\n"
                     "setup.list:1: no public __setup_str_g_opt\n"
                     "setup.list: no row for the public QVRX_SETUP_f_opt\n"
                     "setup.list: no row for the public __setup_str_f_opt\n"
                     "gen_tables: 4 disagreement(s) between the manifests and the driver's objects\n"},
        Disagreement{"PendingRowWhoseObjectExists",
                     with(&Manifests::exports,
                          "QVRX_EXITCALL_f_exit function\nQVRX_INITCALL_1f_init function\nlater_fn function pending\n"
                          "exported_data data\nexported_fn function pending\n__per_cpu_offset data\n"),
                     "exports.list:5: exported_fn exists: the row is no longer pending\n"
                     "exports.list:5: QVRX_EXPORT_SYM_exported_fn exists: the row is no longer pending\n"
                     "gen_tables: 2 disagreement(s) between the manifests and the driver's objects\n"},
        Disagreement{"ExportOfTheWrongKind",
                     with(&Manifests::exports,
                          "QVRX_EXITCALL_f_exit function\nQVRX_INITCALL_1f_init function\nlater_fn function pending\n"
                          "exported_data function\nexported_fn function\n__per_cpu_offset data\n"),
                     std::string("exports.list:4: exported_data is not a function\n") + kSummary1},
        Disagreement{"PerCpuOfAnotherSize", with(&Manifests::percpu, "counters 12\n"),
                     "percpu.list:1: QVRX_PERCPU__counters has 8 bytes, the row 12\n"
                     "percpu.list:1: per_cpu__counters has 8 bytes, the row 12\n"
                     "gen_tables: 2 disagreement(s) between the manifests and the driver's objects\n"},
        Disagreement{"PerCpuStillPending", with(&Manifests::percpu, "counters 8 pending\n"),
                     "percpu.list:1: QVRX_PERCPU__counters exists: the row is no longer pending\n"
                     "percpu.list:1: QVRX_SZ_PERCPU_counters exists: the row is no longer pending\n"
                     "percpu.list:1: per_cpu__counters exists: the row is no longer pending\n"
                     "gen_tables: 3 disagreement(s) between the manifests and the driver's objects\n"},
        Disagreement{"BadRow", with(&Manifests::initcalls, "1 f_init\n9 late\n"),
                     std::string("initcalls.list:2: expected: <level 1-7> <function>\n") + kSummary1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
