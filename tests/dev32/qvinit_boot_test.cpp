// The driver image booted from a DEVICE= line through its initialisation phases and the init
// thread: the options, the phases that give up, the start-up check and the boot script, as
// the screen, the log file and the driver's variables show them.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/list.h"
#include "os2/qvdaemon.h"
#include "os2/qvdevlist.h"
#include "os2/qvmemobj.h"
#include "os2/qvinit.h"
#include "os2/reqpkt.h"
#include "sim/os2/config.h"
#include "sim/os2/devices.h"
#include "sim/drives/drives.h"
#include "sim/machine.h"
#include "sim/os2/os2api.h"
#include "sim/os2/resmgr.h"
#include "sim/os2/loader.h"
#include "sim/os2/screen.h"
#include "sim/programs/programs.h"
#include "sim/memory/physmem.h"
#include "sim/memory/vm.h"
#include "sim/cpu/clock.h"
#include "storm.h"
#include "tests/dev32/booted_image.h"

namespace fs = std::filesystem;

namespace {

using booted_image::Boot;
using booted_image::image_symbol;
using booted_image::image_text;
using booted_image::image_var;

// ---- options ----

struct OptionCase {
  const char* name;
  std::string options;
  bool verbose;
  uint32_t start_check;
  std::vector<std::string> on_screen, not_on_screen;
};

class Options : public Boot, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(Options, AreParsedAndReportedOnTheScreen) {
  const OptionCase& c = GetParam();
  with_daemon();
  boot(c.options);
  ASSERT_TRUE(until([&] { return log_has("Checking last startup"); }));
  EXPECT_EQ(image_var<uint32_t>("_ZN5tavro10qv_verboseE"), c.verbose ? 1u : 0u);
  EXPECT_EQ(image_var<uint32_t>("_ZN5tavro24qv_do_last_startup_checkE"), c.start_check);
  EXPECT_EQ(image_text("_ZN5tavro15qv_drv_homepathE"), "C:\\TAVRO\\");
  EXPECT_TRUE(log_has(std::string("Command line parameters:") + c.options + "\n"));
  std::string s = screen();
  for (auto& t : c.on_screen) EXPECT_NE(s.find(t), std::string::npos) << t << "\n" << s;
  for (auto& t : c.not_on_screen) EXPECT_EQ(s.find(t), std::string::npos) << t << "\n" << s;
}

INSTANTIATE_TEST_SUITE_P(
    Words, Options,
    ::testing::Values(
        OptionCase{"VerboseWithoutStartCheck", " /V /NOSTARTCHECK", true, 0,
                   {"TAVRO support driver V0.9 Build 3200 linux(2.6.5)", "Locking segments", "Waiting for daemon",
                    "Initializing resource manager", "Starting init thread"},
                   {"Unknown parameter"}},
        OptionCase{"LowerCaseIsUnknown", " /v /NOSTARTCHECK", false, 1,
                   {"TAVRO32: Unknown parameter: /v"}, {"TAVRO support driver"}},
        OptionCase{"UnknownWordStopsTheParsing", " /X /V", false, 1,
                   {"TAVRO32: Unknown parameter: /X"}, {"TAVRO support driver", "Unknown parameter: /V"}},
        OptionCase{"PrefixCounts", " /Vxyz", true, 1, {"TAVRO support driver"}, {"Unknown parameter"}},
        OptionCase{"LongWordIsReportedAndItsRestIsANewWord", " " + std::string("/V") + std::string(298, 'a'),
                   false, 1,
                   {"TAVRO32: Parameter to long: /V" + std::string(50, 'a'),
                    "TAVRO32: Unknown parameter: " + std::string(45, 'a')},
                   {"TAVRO support driver"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the whole boot ----

// INIT stays pending until the Linux side lets OS/2 go on: here the kernel's start-up, which
// ends in its panic while no init program can start.
TEST_F(Boot, VerboseBootStartsTheKernelAndCompletesWhenTheLinuxSideLetsGo) {
  with_daemon();
  write("TAVRO/boot/boot", "vmlinuz root=/dev/qvda1 ro\r\ninit\r\n");
  boot(" /V");
  ASSERT_TRUE(until([&] { return kernel_started(); }))
      << read("LOG/TAVRO32.LOG");
  // As the init thread left it when it went on to the boot script: the kernel's lines after
  // scroll the live screen.
  std::string s = screen_after_command(tavro::QV_DMN_CMD_QUERYSYSINFO);
  size_t at = 0;
  for (const char* line : {"TAVRO support driver V0.9 Build 3200 linux(2.6.5)", "Locking segments",
                           "Initializing global variables", "Waiting for daemon", "Initializing resource manager",
                           "Starting init thread", "Querying system info... O.K."}) {
    size_t next = s.find(std::string(line) + "\n", at);
    EXPECT_NE(next, std::string::npos) << line << "\n" << s;
    if (next != std::string::npos) at = next;
  }
  std::string log = read("LOG/TAVRO32.LOG");
  std::string stars(79, '*');
  EXPECT_EQ(log.rfind(stars + "\nCommand line parameters: /V\nTAVRO32 Logging started:", 0), 0u) << log;
  EXPECT_NE(log.find("\n" + stars + "\nQuerying system info... O.K.\nChecking last startup ... O.K.\n"
                     "No SMP detected\nexecuting script C:\\TAVRO\\boot\\boot\n"
                     "finished script C:\\TAVRO\\boot\\boot\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(image_text("_ZN5tavro18saved_command_lineE"), "root=/dev/qvda1 ro");
  ASSERT_NE(os2->resource_manager(), nullptr);
  std::vector<sim::RmCall> rm = os2->resource_manager()->calls();
  ASSERT_FALSE(rm.empty());
  EXPECT_EQ(rm.front().function, 2u);  // the driver, registered in phase 5

  ASSERT_TRUE(config->wait(20000)) << read("LOG/TAVRO32.LOG");
  EXPECT_EQ(main_init_status(), 0x0100);
  EXPECT_EQ(init_count(), 0);
  EXPECT_TRUE(log_has("No init found.  Try passing init= option to kernel."));
  EXPECT_TRUE(until([&] { return log_has("OS2: InitComplete reached\n"); }));
  config->shutdown();
  config.reset();
}

// The core initialisation stores the kernel page directory's physical address in the
// double-fault record, which nothing installs.
TEST_F(Boot, TheDoubleFaultRecordHoldsThePhysicalAddressOfTheKernelDirectory) {
  with_daemon();
  boot("");
  uint32_t tss = image_symbol("_ZN5tavro15doublefault_tssE");
  uint32_t dir = image_symbol("_ZN5tavro14swapper_pg_dirE");
  ASSERT_NE(tss, 0u);
  ASSERT_NE(dir, 0u);
  volatile uint32_t& cr3 = *reinterpret_cast<volatile uint32_t*>(tss + 28);
  EXPECT_TRUE(until([&] { return cr3 != 0; }, 15000)) << read("LOG/TAVRO32.LOG");
  uint32_t phys = 0;
  ASSERT_TRUE(machine->vm().translate(dir, &phys));
  EXPECT_NE(phys, 0u);
  EXPECT_EQ(cr3, phys);
}

// ---- hostile programs against the booted driver ----

// What the booted system holds: the machine's memory, the driver's host-allocator records and
// its opens, read from the image.
struct Held {
  sim::Vm::Counts vm;
  uint32_t free_phys = 0, records = 0, bytes = 0;
  int32_t opens = 0;
  int listed = 0;
  bool operator==(const Held&) const = default;
};
// The same held as before, but for what the running kernel's slab caches keep or give back on
// their own: free slabs stay cached for reuse and the reaper returns them on its timer, a few
// pages at a time. A leak of the 3,200 requests in between would show as far more.
bool kept_nothing(const Held& before, const Held& after) {
  constexpr int64_t kPages = 8, kBytes = kPages * 4096;
  auto near = [](int64_t a, int64_t b, int64_t slack) { return a - b <= slack && b - a <= slack; };
  return near(after.vm.blocks, before.vm.blocks, kPages) && after.vm.locks == before.vm.locks &&
         after.vm.phys_blocks == before.vm.phys_blocks && near(after.free_phys, before.free_phys, kBytes) &&
         near(after.records, before.records, kPages) && near(after.bytes, before.bytes, kBytes) &&
         after.opens == before.opens && after.listed == before.listed;
}
void PrintTo(const Held& h, std::ostream* os) {
  *os << "{blocks " << h.vm.blocks << ", locks " << h.vm.locks << ", phys blocks " << h.vm.phys_blocks
      << ", free phys " << h.free_phys << ", records " << h.records << ", bytes " << h.bytes
      << ", opens " << h.opens << ", listed " << h.listed << "}";
}

class BootStorm : public Boot, public ::testing::WithParamInterface<uint32_t> {
 protected:
  Held held() {
    Held h;
    h.vm = machine->vm().counts();
    h.free_phys = machine->phys().free_bytes();
    auto* head = reinterpret_cast<volatile tavro::list_head*>(image_symbol("_ZN5tavro7memobjsE"));
    for (auto* l = head->next; l != head && h.records < 100000; l = l->next) {
      h.records++;
      h.bytes += reinterpret_cast<volatile tavro::qv_memobj*>(l)->realsize;
    }
    h.opens = image_var<int32_t>("_ZN5tavro11numOS2OpensE");
    auto* d = image_var<tavro::_TAVRO_DEVICE*>("_ZN5tavro17tavro_root_deviceE");
    for (; d && h.listed < 100000; d = d->next) h.listed++;
    return h;
  }
  // The same for three rounds of the slab reaper (2 s of machine time each), looked at every
  // 20 ms: nothing of the boot or the storm is still on its way back. Gives up after a minute.
  Held settled() {
    constexpr uint64_t kQuietMs = 3 * 2000;
    Held last = held();
    uint64_t since = machine->clock().now_ms();
    for (int i = 0; i < 3000 && machine->clock().now_ms() - since < kQuietMs; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Held now = held();
      if (now == last) continue;
      last = now;
      since = machine->clock().now_ms();
    }
    return last;
  }
  std::vector<uint16_t> start_storm(int programs, int first) {
    std::vector<uint16_t> pids;
    for (int i = 0; i < programs; i++) {
      std::string tail = std::to_string(first + i);
      std::string args = std::string("C:\\BIN\\STORM.EXE") + '\0' + tail + '\0' + '\0';
      sim::ResultCodes rc;
      EXPECT_EQ(sim::Os2Api(*os2, 1).DosExecPgm(nullptr, 0, 1, args.c_str(), nullptr, &rc, "C:\\BIN\\STORM.EXE"), 0);
      pids.push_back(static_cast<uint16_t>(rc.codeTerminate));
    }
    return pids;
  }
  void check_statuses() {
    std::lock_guard g(storm::g_outcome.lock);
    for (const auto& [status, n] : storm::g_outcome.statuses)
      EXPECT_TRUE(storm::allowed_status(status)) << std::hex << status << " " << std::dec << n << " times";
    for (const std::string& o : storm::g_outcome.odd) ADD_FAILURE() << o;
  }
};

// The first wave comes while the phases run and the daemon serves the boot's own commands;
// the second, of more programs against all three devices, once the main device is up. Each
// program runs two threads that share its opens; half of them end while the other thread is
// still in a request. Through the real entry stubs and flat stacks, with the real daemon: no
// host fault, only the three statuses, the boot unharmed, and memory and opens where they
// were before the second wave (but for the slab caches' own coming and going).
TEST_P(BootStorm, HostileProgramsNeitherCrashTheSystemNorKeepMemory) {
  const uint32_t seed = GetParam();
  SCOPED_TRACE("storm seed " + std::to_string(seed) + " (TAVRO_STORM_SEED repeats it)");
  with_daemon();
  write("BIN/STORM.EXE", "MZ tavro-program storm\r\n");
  write("TAVRO/boot/boot", "vmlinuz root=/dev/qvda1 ro\r\ninit\r\n");
  std::atomic<bool> booting{true};
  storm::reset({seed, 300, &booting, {"TAVRO32$", "TAVROD$", "TAVROUT$"}, "TAVROUT$", 2});
  boot("");
  os2->programs().register_builtin("storm", storm::storm_main);
  std::vector<uint16_t> first = start_storm(3, 0);
  bool started = until([&] { return kernel_started(); });
  booting = false;
  for (uint16_t pid : first) os2->programs().wait(pid);
  EXPECT_TRUE(storm::wait_for_threads());
  ASSERT_TRUE(started) << read("LOG/TAVRO32.LOG");
  uint16_t daemon = image_var<uint16_t>("_ZN5tavro13qv_daemon_pidE");
  EXPECT_NE(daemon, 0);
  EXPECT_TRUE(log_has("finished script C:\\TAVRO\\boot\\boot\n")) << read("LOG/TAVRO32.LOG");

  // The kernel's start-up has run its course: no init program can start, and its panic has let
  // OS/2 go on.
  ASSERT_TRUE(until([&] { return log_has("No init found."); }, 20000)) << read("LOG/TAVRO32.LOG");
  // The panic first waits for stable memory statistics: up to 30 rounds of a second of machine
  // time while the first wave's freed slabs go back a few pages a round, which on a loaded host
  // took more than 5 s.
  ASSERT_TRUE(config->wait(60000));
  EXPECT_EQ(main_init_status(), 0x0100);
  const Held start = settled();
  storm::g_settings = {seed + 1, 500, nullptr, {"TAVRO32$", "TAVROD$", "TAVROUT$"}, "TAVROUT$", 2};
  for (uint16_t pid : start_storm(6, 3)) os2->programs().wait(pid);
  ASSERT_TRUE(storm::wait_for_threads());
  Held after = settled();
  EXPECT_TRUE(kept_nothing(start, after)) << ::testing::PrintToString(start) << " before, "
                                          << ::testing::PrintToString(after) << " after";
  check_statuses();
  {
    std::lock_guard g(storm::g_outcome.lock);
    EXPECT_EQ(storm::g_outcome.ended, 9);
    EXPECT_GT(storm::g_outcome.reached, 2000u);
    EXPECT_GT(storm::g_outcome.granted, 100u) << "well-formed memory requests carried out";
  }
  EXPECT_EQ(image_var<uint16_t>("_ZN5tavro13qv_daemon_pidE"), daemon) << "the daemon stays attached";
  EXPECT_TRUE(os2->programs().alive(daemon));
  storm::g_after = {};
  write("BIN/CHECKER.EXE", "MZ tavro-program checker\r\n");
  os2->programs().register_builtin("checker", storm::checker_main);
  sim::ResultCodes rc;
  ASSERT_EQ(sim::Os2Api(*os2, 1).DosExecPgm(nullptr, 0, 1, nullptr, nullptr, &rc, "C:\\BIN\\CHECKER.EXE"), 0);
  os2->programs().wait(static_cast<uint16_t>(rc.codeTerminate));
  storm::expect_right_answers();
  config->shutdown();
  config.reset();
}

INSTANTIATE_TEST_SUITE_P(Seeds, BootStorm, ::testing::ValuesIn(storm::seeds({0x7A5C0B00, 0x7A5C0B10})),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return storm::seed_name(i.param); });

// A program that opens the daemon device the moment the phases let anyone and asks for the
// next command, before the daemon the driver started gets there: it is no daemon.
struct Rogue {
  uint16_t open_rc = 0xFFFF, status = 0;
  uint32_t cmd = 0, data_len = 0;
};
Rogue g_rogue;

int rogue(sim::ProgramContext& ctx) {
  sim::Os2Api& api = *ctx.api;
  uint32_t h = 0, action = 0;
  for (int i = 0; i < 20000; i++) {
    g_rogue.open_rc = api.DosOpen("TAVROD$", &h, &action, 0, 0, 1, 0x42);
    if (g_rogue.open_rc == 0) break;
    api.DosSleep(1);
  }
  if (g_rogue.open_rc) return 1;
  auto* packet = static_cast<uint32_t*>(ctx.alloc(24));
  auto* data = static_cast<uint8_t*>(ctx.alloc(4096));
  std::memset(packet, 0, 24);
  packet[1] = 4096;
  uint32_t plen = 24, dlen = 4096;
  api.DosDevIOCtl(h, 0xF0, 1, packet, 24, &plen, data, 4096, &dlen, &g_rogue.status);
  g_rogue.cmd = packet[2];
  g_rogue.data_len = packet[5];
  api.DosClose(h);
  return 0;
}

TEST_F(Boot, OnlyTheDaemonTheDriverStartedAttachesDuringTheBoot) {
  with_daemon();
  write("BIN/ROGUE.EXE", "MZ tavro-program rogue\r\n");
  write("TAVRO/boot/boot", "vmlinuz root=/dev/qvda1 ro\r\ninit\r\n");
  g_rogue = {};
  sim::ResultCodes rc;
  before_config = [&] {
    os2->programs().register_builtin("rogue", rogue);
    ASSERT_EQ(sim::Os2Api(*os2, 1).DosExecPgm(nullptr, 0, 1, nullptr, nullptr, &rc, "C:\\BIN\\ROGUE.EXE"), 0);
  };
  boot("");
  os2->programs().wait(static_cast<uint16_t>(rc.codeTerminate));
  EXPECT_EQ(g_rogue.open_rc, 0);
  EXPECT_EQ(g_rogue.status, 0x8103);
  EXPECT_EQ(g_rogue.cmd, 0u);
  EXPECT_EQ(g_rogue.data_len, 0u);
  ASSERT_TRUE(until([&] { return kernel_started(); }))
      << read("LOG/TAVRO32.LOG");
  uint16_t started = image_var<uint16_t>("_ZN5tavro12_GLOBAL__N_111exec_resultE");
  EXPECT_NE(started, 0);
  EXPECT_EQ(image_var<uint16_t>("_ZN5tavro13qv_daemon_pidE"), started);
  EXPECT_TRUE(log_has("finished script C:\\TAVRO\\boot\\boot\n")) << read("LOG/TAVRO32.LOG");
}

// ---- phases that give up ----

TEST_F(Boot, NoDaemonIsReportedEvenWithoutVerboseAndOs2GoesOn) {
  boot("");
  ASSERT_TRUE(until([&] { return main_init_status() != 0; }, 15000));
  EXPECT_EQ(main_init_status(), 0x0100);
  EXPECT_EQ(init_count(), 0);
  EXPECT_NE(screen().find("Unable to start TAVROD daemon, exiting..."), std::string::npos) << screen();
}

// A phase that cannot go on tells why on the screen, also without /V, and OS/2 goes on.
struct FailCase {
  const char* name;
  uint32_t getdosvar_item;
  bool thread_create;
  const char* message;
};

class FailedPhase : public Boot, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailedPhase, IsReportedAndOs2GoesOn) {
  with_daemon();
  faults.fail_getdosvar_item = GetParam().getdosvar_item;
  faults.fail_thread_create = GetParam().thread_create;
  boot("");
  ASSERT_TRUE(until([&] { return main_init_status() != 0; }, 15000));
  EXPECT_EQ(main_init_status(), 0x0100);
  EXPECT_EQ(init_count(), 0);
  EXPECT_NE(screen().find(GetParam().message), std::string::npos) << screen();
}

INSTANTIATE_TEST_SUITE_P(
    Phases, FailedPhase,
    ::testing::Values(FailCase{"NoGlobalInfoSegment", 1, false, "Unable to get DOSVar, exiting..."},
                      FailCase{"NoLocalInfoSegment", 2, false, "Unable to get DOSVar, exiting..."},
                      FailCase{"NoServiceThread", 0, true, "Unable to start service thread, exiting..."}),
    [](const auto& info) { return std::string(info.param.name); });

// Without memory for a flat stack the helper-device open answers 0xFFFF: the main INIT ends
// with 0x810C and no phase runs.
TEST_F(Boot, HelperOpenWithoutAStackEndsInitWith810C) {
  with_daemon();
  faults.fail_vmalloc = true;
  boot(" /V");
  ASSERT_TRUE(until([&] { return main_init_status() != 0; }, 15000));
  EXPECT_EQ(main_init_status(), 0x810C);
}

// The boot asks the daemon in its own order: the log directory, the log name, the system
// values, then the installation root for the script.
TEST_F(Boot, DaemonSeesTheBootsCommandsInOrder) {
  with_daemon();
  boot(" /V");
  std::vector<uint32_t> want = {227, 0x2714, 0x2716, 227};
  until([&] {
    std::lock_guard g(lock);
    return daemon_commands.size() >= want.size();
  });
  until([] { return false; }, 300);  // nothing more comes
  std::lock_guard g(lock);
  EXPECT_EQ(daemon_commands, want);
}

// Without a Resource Manager the driver registers nowhere and the boot goes on.
TEST_F(Boot, NoResourceManagerLetsTheBootGoOn) {
  with_daemon();
  with_resource_manager = false;
  boot(" /V");
  ASSERT_TRUE(until([&] { return screen().find("Starting init thread") != std::string::npos; }, 15000)) << screen();
  EXPECT_EQ(os2->resource_manager(), nullptr);
  EXPECT_NE(screen().find("Starting init thread"), std::string::npos) << screen();
}

// ---- start-up check ----

struct CheckCase {
  const char* name;
  bool previous_exists;
  const char* previous;
  const char* options;
  bool kernel_starts;
  std::vector<std::string> in_log;
};

class StartupCheck : public Boot, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(StartupCheck, ReadsThePreviousLog) {
  const CheckCase& c = GetParam();
  with_daemon();
  write("TAVRO/boot/boot", "init\r\n");
  // The machine keeps the previous boot's log as TAVRO32.LO0 before the boot.
  if (c.previous_exists) write("LOG/TAVRO32.LOG", c.previous);
  boot(c.options);
  ASSERT_TRUE(until([&] { return log_has("Checking last startup ..."); }));
  if (c.kernel_starts) {
    ASSERT_TRUE(until([&] { return kernel_started(); }))
        << read("LOG/TAVRO32.LOG");
  } else {
    ASSERT_TRUE(until([&] { return main_init_status() != 0; }));
    EXPECT_EQ(main_init_status(), 0x0100);
    EXPECT_FALSE(kernel_started());
    EXPECT_EQ(image_var<uint32_t>("_ZN5tavro13qv_startup_okE"), 0u);
    EXPECT_EQ(image_var<uint32_t>("_ZN5tavro11qv_sysstateE") & 0x0C00u, 0x0800u);
  }
  for (auto& t : c.in_log) EXPECT_TRUE(log_has(t)) << t << "\n" << read("LOG/TAVRO32.LOG");
  EXPECT_EQ(read("LOG/TAVRO32.LO0"), c.previous_exists ? c.previous : "");
}

INSTANTIATE_TEST_SUITE_P(
    PreviousLogs, StartupCheck,
    ::testing::Values(
        CheckCase{"NoPreviousLogPasses", false, "", "", true, {"Checking last startup ... O.K.\n"}},
        CheckCase{"SuccessLineInTheMiddlePasses", true, "one\r\nOS2: InitComplete reached\r\nthree\r\n", "", true,
                  {"Checking last startup ... O.K.\n"}},
        CheckCase{"EmptyPreviousLogStopsTheKernel", true, "", "", false,
                  {"unsuccessfull!", "TAVRO32.SYS not initialized\n"}},
        CheckCase{"WithoutTheCheckOnlyAdvises", true, "", " /NOSTARTCHECK", true,
                  {"unsuccessfull!", "Automatic startup check disabled.\n",
                   "If TAVRO32.SYS traps try enabling startup check (remove /NOSTARTCHECK)\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- boot script ----

struct option_entry {
  std::string module, name, value;
  bool operator==(const option_entry&) const = default;
};

std::vector<option_entry> options_list() {
  auto* head = reinterpret_cast<tavro::list_head*>(image_symbol("_ZN5tavro15qv_options_listE"));
  std::vector<option_entry> out;
  for (tavro::list_head* p = head->next; p != head; p = p->next) {
    auto* o = reinterpret_cast<tavro::qv_module_option*>(p);
    out.push_back({o->module_name, o->option_name, o->option_val});
  }
  return out;
}

struct ScriptCase {
  const char* name;
  const char* script;
  bool kernel_starts;
  const char* command_line;
  std::vector<option_entry> options;  // newest first
  std::vector<std::string> in_log;
};

class Script : public Boot, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(Script, RunsItsCommands) {
  const ScriptCase& c = GetParam();
  with_daemon();
  write("TAVRO/boot/boot", c.script);
  boot("");
  ASSERT_TRUE(until([&] { return log_has("finished script C:\\TAVRO\\boot\\boot\n"); })) << read("LOG/TAVRO32.LOG");
  if (c.kernel_starts) EXPECT_TRUE(until([&] { return kernel_started(); }));
  else EXPECT_FALSE(until([&] { return kernel_started(); }, 300));
  EXPECT_EQ(image_text("_ZN5tavro18saved_command_lineE"), c.command_line);
  EXPECT_EQ(options_list(), c.options);
  for (auto& t : c.in_log) EXPECT_TRUE(log_has(t)) << t << "\n" << read("LOG/TAVRO32.LOG");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Script,
    ::testing::Values(
        ScriptCase{"InitAlone", "init\r\n", true, "", {}, {"executing script C:\\TAVRO\\boot\\boot\n"}},
        ScriptCase{"InitWithText", "init x\n", true, "", {}, {}},
        ScriptCase{"SecondVmlinuzReplacesTheFirst", "vmlinuz root=/dev/qvda1 ro\nvmlinuz quiet\n", false, "quiet", {}, {}},
        ScriptCase{"Vmlinuz", "vmlinuz root=/dev/qvda1 ro\n", false, "root=/dev/qvda1 ro", {}, {}},
        ScriptCase{"OptionsAddThenReplace", "options mod a=1 b=2\noptions mod a=3\n", false, "",
                   {{"mod", "b", "2"}, {"mod", "a", "3"}}, {}},
        ScriptCase{"CommentsAndEmptyLinesSkippedUnknownReported", "# init\n\n\ninitx\n", false, "", {},
                   {"Error in C:\\TAVRO\\boot\\boot in line 4\n"}},
        ScriptCase{"OptionNameToTheEndIsReported", "options mod a=1 b\n", false, "", {{"mod", "a", "1"}},
                   {"Error in line mod a=1 b\n"}},
        ScriptCase{"OverlongOptionValueIsReportedAndSkipped",
                   "options mod a=1 v=" "0123456789012345678901234567890123456789012345678901234567890123456789"
                   "0123456789012345678901234567890123456789\n",
                   false, "", {{"mod", "a", "1"}}, {"Error in line mod a=1 v=0123"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Boot, ScriptLiesUnderTavroRootWhenSet) {
  with_daemon();
  write("ROOT/boot/boot", "vmlinuz from-root\n");
  write("TAVRO/boot/boot", "vmlinuz from-driver\n");
  boot("", {"LOGFILES=C:\\LOG", "TAVROROOT=C:\\ROOT"});
  ASSERT_TRUE(until([&] { return log_has("finished script C:\\ROOT\\boot\\boot\n"); })) << read("LOG/TAVRO32.LOG");
  EXPECT_EQ(image_text("_ZN5tavro18saved_command_lineE"), "from-root");
}

TEST_F(Boot, MissingScriptDoesNothingAndTheLogLiesInTheDriversDirectory) {
  with_daemon();
  boot("", {});
  ASSERT_TRUE(until([&] { return read("TAVRO/TAVRO32.LOG").find("No SMP detected\n") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string log = read("TAVRO/TAVRO32.LOG");
  EXPECT_EQ(log.find("executing script"), std::string::npos) << log;
  EXPECT_EQ(log.rfind(std::string(79, '*') + "\nCommand line parameters:\nTAVRO32 Logging started:", 0), 0u) << log;
}

}  // namespace
