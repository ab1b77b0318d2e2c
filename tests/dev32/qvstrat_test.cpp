// The strategy dispatch of the driver's devices, the handlers of OPEN, CLOSE, WRITE,
// DEINSTALL, SHUTDOWN and INIT COMPLETE, the inter-driver entry and the system values.
// A sync is seen by the sync steps' count; the system values come from a fake daemon. Requests
// that enter a Linux `current` run as they do in the driver: on a flat stack of a machine.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "asm/errno.h"
#include "dev32/qventry.h"
#include "dev32/qvstrat.h"
#include "linux/kernel.h"
#include "linux/wait.h"
#include "os2/qvcurrent.h"
#include "os2/qvdaemon.h"
#include "os2/qvdevlist.h"
#include "os2/qvdispatch.h"
#include "os2/qvinit.h"
#include "os2/qvioctl.h"
#include "os2/qvvars.h"
#include "sim/harness.h"
#include "daemon_fixture.h"
// After the machine's headers: it defines `current`.
#include "linux/fs.h"

namespace {

using namespace tavro;

// Runs body as driver code on a flat stack, with DevHlp calls reaching the machine from there.
// The body records what the test checks afterwards.
void in_request(sim::TestMachine& tm, const std::function<void()>& body) {
  // GetTKSSBase is called at ring 0 and fInitStack set before the switch to the flat stack, so
  // body already runs with both done.
  tm.ring0([] { GetTKSSBase(); });
  fInitStack = 1;
  tm.on_flat(body);
}

QV_RP packet(u8 command) {
  QV_RP rp{};
  rp.Length = sizeof rp;
  rp.Command = command;
  return rp;
}

QV_RP open_close(u8 command, u16 file) {
  QV_RP rp = packet(command);
  rp.OpenClose.FileID = file;
  return rp;
}

// What each command code reaches; a status of 0 means the handler's status is another
// layer's to give (generic IOCTL).
struct Route {
  u8 command;
  QV_StratHandler main;
  u32 main_status;
  QV_StratHandler util;
  u32 util_status;
};

// In these status words 0x0100 means done, 0x8000 error, and the low byte is the error code:
// 0x8103 is a request finished with error 3. DEINSTALL is refused by the main device but accepted
// by the utility device.
const Route kRoutes[] = {
    {CMDInit, QV_StratInit, 0x0100, QV_UStratOk, 0x0100},
    {CMDOUTPUT, QV_StratWrite, 0x8100, QV_UStratError, 0x8103},
    {CMDOpen, QV_StratOpen, 0x0100, QV_UStratOpen, 0x0100},
    {CMDClose, QV_StratClose, 0x0100, QV_UStratClose, 0x0100},
    {CMDGenIOCTL, QV_StratIOCtl, 0, QV_UStratIOCtl, 0},
    {CMDDeInstall, QV_StratDeinstall, 0x8103, QV_UStratOk, 0x0100},
    {CMDShutdown, QV_StratShutdown, 0x0100, QV_UStratOk, 0x0100},
    {CMDInitComplete, QV_StratInitComplete, 0x0100, QV_UStratOk, 0x0100},
};

// A command with no row in kRoutes must reach the error handler of its device, so the table lists
// just the commands that have a route of their own.
Route route_of(u8 command) {
  for (const Route& r : kRoutes)
    if (r.command == command) return r;
  return {command, QV_StratError, 0x8103, QV_UStratError, 0x8103};
}

// a is the earlier reading. last_utl_flags is no counter, so it is left at zero here and the test
// reads it directly.
qv_current_calls_t delta(const qv_current_calls_t& a, const qv_current_calls_t& b) {
  qv_current_calls_t d{};
  d.enter = b.enter - a.enter;
  d.leave = b.leave - a.leave;
  d.enter_utl = b.enter_utl - a.enter_utl;
  d.leave_utl = b.leave_utl - a.leave_utl;
  return d;
}

struct Dispatched {
  u32 main_status[QV_STRAT_COMMANDS];
  u32 util_status[QV_STRAT_COMMANDS];
  qv_current_calls_t main_delta[QV_STRAT_COMMANDS];
  qv_current_calls_t util_delta[QV_STRAT_COMMANDS];
  u32 util_flags[QV_STRAT_COMMANDS];
};

TEST(StrategyDispatch, EveryCommandRunsItsHandlerInsideCurrent) {
  sim::TestMachine tm;
  Dispatched d{};
  in_request(tm, [&] {
    for (u8 c = 0; c < QV_STRAT_COMMANDS; c++) {
      // A snapshot before the dispatch gives the counts of that dispatch alone, whatever earlier
      // commands added.
      qv_current_calls_t before = qv_current_calls;
      QV_RP rp = packet(c);
      d.main_status[c] = QV_Strategy(&rp);
      d.main_delta[c] = delta(before, qv_current_calls);
      before = qv_current_calls;
      // Built anew because the first dispatch may have written into the packet.
      rp = packet(c);
      d.util_status[c] = QV_UStrategy(&rp);
      d.util_delta[c] = delta(before, qv_current_calls);
      d.util_flags[c] = qv_current_calls.last_utl_flags;
    }
  });
  for (u8 c = 0; c < QV_STRAT_COMMANDS; c++) {
    SCOPED_TRACE("command " + std::to_string(c));
    Route r = route_of(c);
    EXPECT_EQ(qv_StratDispatch[c], r.main);
    EXPECT_EQ(qv_UStratDispatch[c], r.util);
    if (r.main_status) {
      EXPECT_EQ(d.main_status[c], r.main_status);
    }
    if (r.util_status) {
      EXPECT_EQ(d.util_status[c], r.util_status);
    }
    // The main device enters current once and leaves it once, without the utility entry. A utility
    // request must show one pair of utility calls and, on this stack, one plain enter as well.
    EXPECT_EQ(d.main_delta[c].enter, 1u);
    EXPECT_EQ(d.main_delta[c].leave, 1u);
    EXPECT_EQ(d.main_delta[c].enter_utl, 0u);
    EXPECT_EQ(d.util_delta[c].enter_utl, 1u);
    EXPECT_EQ(d.util_delta[c].leave_utl, 1u);
    EXPECT_EQ(d.util_delta[c].enter, 1u);  // a stack no capture registered: the caller's own task
    // CLOSE alone enters the utility device's current with flags 2.
    EXPECT_EQ(d.util_flags[c], c == CMDClose ? 2u : 0u);
  }
}

TEST(StrategyDispatch, CommandAbove1FRefusedBeforeCurrent) {
  // 0x20 is the first code above 1F and 0xFF the largest a byte holds. No machine is built, since
  // the refusal comes before anything that would need its stack.
  for (u8 c : {u8(0x20), u8(0xFF)}) {
    QV_RP rp = packet(c);
    EXPECT_EQ(QV_Strategy(&rp), 0x8103u);
    EXPECT_EQ(QV_UStrategy(&rp), 0x8103u);
  }
  EXPECT_EQ(qv_current_calls.enter, 0u);
  EXPECT_EQ(qv_current_calls.enter_utl, 0u);
  EXPECT_EQ(qv_current_calls.leave, 0u);
  EXPECT_EQ(qv_current_calls.leave_utl, 0u);
}

// ---- open list ----

struct Opened {
  // After the run these record pointers are compared but not followed, since the record of file 5
  // has been unlinked by then. Its name is therefore taken while the file is still open.
  _TAVRO_DEVICE* five;
  _TAVRO_DEVICE* nine;
  _TAVRO_DEVICE* other_of_five;
  _TAVRO_DEVICE* other_of_nine;
  _TAVRO_DEVICE* other_of_unknown;
  _TAVRO_DEVICE* other_when_alone;
  _TAVRO_DEVICE* left_after_close;
  _TAVRO_DEVICE* behind_left;
  const char* name_of_five;
  s32 opens;
  u32 status[4];
};

TEST(OpenList, TwoOpensOfTheMainDeviceFindEachOther) {
  sim::TestMachine tm;
  Opened o{};
  tm.ring0([&] {
    QV_RP rp = open_close(CMDOpen, 5);
    o.status[0] = QV_Strategy(&rp);
    rp = open_close(CMDOpen, 9);
    o.status[1] = QV_Strategy(&rp);
    o.five = QV_get_tavrodevice_from_fileId(5);
    o.nine = QV_get_tavrodevice_from_fileId(9);
    o.other_of_five = QV_get_other_tavrodevice_from_fileId(5);
    o.other_of_nine = QV_get_other_tavrodevice_from_fileId(9);
    // File 7 was never opened: having no record of its own, it gets no other one either, though
    // two are in the list.
    o.other_of_unknown = QV_get_other_tavrodevice_from_fileId(7);
    o.opens = numOS2Opens;
    // A failed lookup must reach the assertion after the run, not fault here.
    o.name_of_five = o.five ? o.five->name : nullptr;
    // The older record lies behind the newer one: its unlinking mends the predecessor.
    rp = open_close(CMDClose, 5);
    o.status[2] = QV_Strategy(&rp);
    o.other_when_alone = QV_get_other_tavrodevice_from_fileId(9);
    o.left_after_close = tavro_root_device;
    // Reading next checks that the newer record no longer points at the unlinked one.
    o.behind_left = tavro_root_device ? tavro_root_device->next : nullptr;
  });
  EXPECT_EQ(o.status[0], 0x0100u);
  EXPECT_EQ(o.status[1], 0x0100u);
  ASSERT_NE(o.five, nullptr);
  ASSERT_NE(o.nine, nullptr);
  EXPECT_STREQ(o.name_of_five, "tavro32.sys");
  EXPECT_EQ(o.other_of_five, o.nine);
  EXPECT_EQ(o.other_of_nine, o.five);
  EXPECT_EQ(o.other_of_unknown, nullptr);
  EXPECT_EQ(o.opens, 2);
  EXPECT_EQ(o.status[2], 0x0100u);
  EXPECT_EQ(o.other_when_alone, nullptr);
  EXPECT_EQ(o.left_after_close, o.nine);
  EXPECT_EQ(o.behind_left, nullptr);
  EXPECT_EQ(numOS2Opens, 1);
  EXPECT_EQ(current_fileId, 0);
}

TEST(OpenList, CloseOfANeverOpenedFileChangesOnlyTheCount) {
  sim::TestMachine tm;
  _TAVRO_DEVICE* head_before = nullptr;
  _TAVRO_DEVICE* head_after = nullptr;
  u32 status = 0;
  tm.ring0([&] {
    QV_RP rp = open_close(CMDOpen, 4);
    QV_Strategy(&rp);
    head_before = tavro_root_device;
    // The count drops from 1 to 0 while the record of file 4 stays in the list, so numOS2Opens
    // need not equal the list's length.
    rp = open_close(CMDClose, 12);
    status = QV_Strategy(&rp);
    head_after = tavro_root_device;
  });
  EXPECT_EQ(status, 0x0100u);
  EXPECT_EQ(head_after, head_before);
  ASSERT_NE(head_after, nullptr);
  EXPECT_EQ(head_after->fileId, 4);
  EXPECT_EQ(head_after->next, nullptr);
  EXPECT_EQ(numOS2Opens, 0);
  EXPECT_EQ(current_devName, nullptr);  // the unknown file had no record to name
  EXPECT_EQ(current_autofree_flags, 1u);
}

TEST(OpenList, CurrentRequestNamesTheRecordOfItsFile) {
  sim::TestMachine tm;
  const char* named = nullptr;
  // Starts as a non-null marker, so the null expected later must come from the call with file
  // number 0.
  const char* unnamed = reinterpret_cast<const char*>(1);
  tm.ring0([&] {
    QV_open_device_called(6, devFileName);
    QV_set_current_dev_fileId(6);
    named = current_devName;
    QV_set_current_dev_fileId(0);
    unnamed = current_devName;
  });
  EXPECT_STREQ(named, "tavro32.sys");
  EXPECT_EQ(unnamed, nullptr);
  EXPECT_EQ(current_fileId, 0);
}

TEST(OpenList, OpenWithoutMemoryForItsRecordRefusedAndNotCounted) {
  sim::MachineConfig config;
  config.memory_mb = 4;
  sim::TestMachine tm(config);
  u32 status = 0;
  std::vector<u32> blocks;
  tm.ring0([&] {
    // The large blocks take memory quickly and the 4096-byte ones then fill the gaps that are too
    // small for them, so that the record's allocation has nothing left.
    for (u32 size : {256u * 1024, 4096u}) {
      u32 b = 0;
      while (DevHlp_VMAllocate(VMDHA_FIXED, size, 0xFFFFFFFF, &b) == 0) blocks.push_back(b);
    }
    QV_RP rp = open_close(CMDOpen, 2);
    status = QV_Strategy(&rp);
    for (u32 b : blocks) DevHlp_VMFreeBlock(b);
  });
  // 0x810C is error and done with code 0x0C. The count and the list must look as if the open had
  // not happened.
  EXPECT_EQ(status, 0x810Cu);
  EXPECT_EQ(numOS2Opens, 0);
  EXPECT_EQ(tavro_root_device, nullptr);
}

// The daemon's CLOSE ends the channel; any other process's CLOSE leaves it alone.
struct DaemonClose {
  const char* name;
  // Chooses where the caller's process number comes from: _qv_current_pid when set, the local info
  // segment otherwise.
  bool smp;
  bool caller_is_daemon;
};

void PrintTo(const DaemonClose& c, std::ostream* os) { *os << c.name; }

class DaemonCloseTest : public ::testing::TestWithParam<DaemonClose> {};

TEST_P(DaemonCloseTest, EndsTheChannelOnlyForTheDaemon) {
  const DaemonClose& p = GetParam();
  sim::TestMachine tm;
  _TAVRO_DEVICE* record = nullptr;
  _TAVRO_DEVICE* left = reinterpret_cast<_TAVRO_DEVICE*>(1);
  u16 daemon = 0;
  tm.ring0([&] {
    qv_is_smp = p.smp;
    qv_InfoSegLDTPtr = tm.machine().lis();
    u16 caller = p.smp ? _qv_current_pid() : qv_InfoSegLDTPtr->LIS_CurProcID;
    // One more than the caller's number always differs from it; the cast keeps the sum in 16 bits,
    // so 0xFFFF becomes 0.
    daemon = p.caller_is_daemon ? caller : (u16)(caller + 1);
    qv_daemon_pid = daemon;
    QV_RP rp = open_close(CMDOpen, 3);
    QV_Strategy(&rp);
    record = tavro_root_device;
    rp = open_close(CMDClose, 3);
    QV_Strategy(&rp);
    left = tavro_root_device;
  });
  // The record goes in both outcomes; just the channel state depends on who closes.
  EXPECT_EQ(left, nullptr);
  (void)record;
  if (p.caller_is_daemon) {
    EXPECT_EQ(qv_daemon_state, QV_DMN_CLOSED);
    EXPECT_EQ(qv_daemon_pid, 0);
  } else {
    EXPECT_NE(qv_daemon_state, QV_DMN_CLOSED);
    EXPECT_EQ(qv_daemon_pid, daemon);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Callers, DaemonCloseTest,
    ::testing::Values(DaemonClose{"DaemonByLocalInfoSegment", false, true},
                      DaemonClose{"DaemonByThreadRecord", true, true},
                      DaemonClose{"OtherProcess", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- WRITE and DEINSTALL ----

TEST(StrategyHandlers, WriteRefusedWith8100) {
  // Called directly and without a machine, as the refusal needs neither current nor driver memory.
  // The status is error and done with code 0.
  QV_RP rp = packet(CMDOUTPUT);
  EXPECT_EQ(QV_StratWrite(&rp), 0x8100u);
}

TEST(StrategyHandlers, DeinstallRefusedWith8103AndNothingChanged) {
  sim::TestMachine tm;
  u32 status = 0;
  _TAVRO_DEVICE* head_before = nullptr;
  _TAVRO_DEVICE* head_after = nullptr;
  tm.ring0([&] {
    QV_RP rp = open_close(CMDOpen, 8);
    QV_Strategy(&rp);
    head_before = tavro_root_device;
    rp = packet(CMDDeInstall);
    status = QV_Strategy(&rp);
    head_after = tavro_root_device;
  });
  EXPECT_EQ(status, 0x8103u);
  // These are marks that SHUTDOWN can leave, so zeros show that the refused DEINSTALL did not take
  // that path.
  EXPECT_EQ(qv_exit_kernel, 0u);
  EXPECT_EQ(zav_shutdown_level, 0u);
  EXPECT_EQ(head_after, head_before);
  EXPECT_EQ(numOS2Opens, 1);
  EXPECT_EQ(Irqs_Disabled, 0);
}

// ---- SHUTDOWN ----

struct Shutdown {
  const char* name;
  u8 function;
  u32 startup_ok;
  u32 level, synced, exit_kernel, woken;
  u16 irqs_disabled;
};

void PrintTo(const Shutdown& c, std::ostream* os) { *os << c.name; }

class ShutdownTest : public ::testing::TestWithParam<Shutdown> {};

// A waiter of the shutdown queue that only counts the wake-ups that reach it.
u32 shutdown_wakes;
int count_wake(wait_queue_t*, unsigned int, int) {
  shutdown_wakes++;
  return 1;
}

TEST_P(ShutdownTest, RaisesTheLevelAndWakesTheInitProgramOnlyAfterAGoodStart) {
  const Shutdown& p = GetParam();
  sim::TestMachine tm;
  qv_startup_ok = p.startup_ok;
  QV_RP rp = packet(CMDShutdown);
  rp.Shutdown.Function = p.function;
  // task_list points at itself, as an unlinked node does, and the task is null because count_wake
  // never looks at it.
  wait_queue_t waiter = {0, nullptr, count_wake, {&waiter.task_list, &waiter.task_list}};
  u32 status = 0;
  tm.ring0([&] {
    add_wait_queue(&qv_shutdown_wq, &waiter);
    status = QV_StratShutdown(&rp);
    // The waiter lives in this test's frame, so it must leave the global queue before the test
    // ends.
    remove_wait_queue(&qv_shutdown_wq, &waiter);
  });
  EXPECT_EQ(status, 0x0100u);
  EXPECT_EQ(zav_shutdown_level, p.level);
  EXPECT_EQ(qv_do_sync_calls, p.synced);
  EXPECT_EQ(qv_exit_kernel, p.exit_kernel);
  EXPECT_EQ(shutdown_wakes, p.woken);
  EXPECT_EQ(Irqs_Disabled, p.irqs_disabled);
}

// The level follows the function alone: 1 for begin, 2 for end. The sync and qv_exit_kernel belong
// to the beginning, whether or not the start was good. The wake-up needs a good start, and of
// these cases only an end after a good start leaves interrupts disabled.
INSTANTIATE_TEST_SUITE_P(
    Calls, ShutdownTest,
    ::testing::Values(Shutdown{"BeginsAfterFailedStart", 0, 0, 1, 1, 1, 0, 0},
                      Shutdown{"BeginsAfterGoodStart", 0, 1, 1, 1, 1, 1, 0},
                      Shutdown{"EndsAfterGoodStart", 1, 1, 2, 0, 0, 1, 1},
                      Shutdown{"EndsAfterFailedStart", 1, 0, 2, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- INIT COMPLETE ----

struct InitComplete {
  const char* name;
  u32 startup_ok;
  u32 sysstate;
  u32 handed_on;  // memory objects and daemon channel told
};

void PrintTo(const InitComplete& c, std::ostream* os) { *os << c.name; }

class InitCompleteTest : public ::testing::TestWithParam<InitComplete> {};

TEST_P(InitCompleteTest, LogsTheLineAndHandsOnOnlyOnceTheKernelIsSetUp) {
  const InitComplete& p = GetParam();
  qv_startup_ok = p.startup_ok;
  qv_sysstate = p.sysstate;
  // Emptied first because the whole text is compared, and earlier messages would fail the match.
  qv_printk_clear();
  QV_RP rp = packet(CMDInitComplete);
  sim::TestMachine tm;
  u32 status = 0;
  tm.ring0([&] { status = QV_StratInitComplete(&rp); });
  EXPECT_EQ(status, 0x0100u);
  EXPECT_EQ(std::string(qv_printk_text()), "OS2: InitComplete reached\n");
  // The memory objects, told, stop asking for memory above 16 MB.
  EXPECT_EQ(qv_default_malloc_flags & 0x800, p.handed_on ? 0u : 0x800u);
}

// Handing on needs both conditions. 0x1000 | 0x000B is 0x100B and passes; 0x0C03 lacks the 0x1000
// bit and does not; a state of 0x1000 is no help when the start failed.
INSTANTIATE_TEST_SUITE_P(
    States, InitCompleteTest,
    ::testing::Values(InitComplete{"KernelSetUp", 1, 0x1000 | 0x000B, 1},
                      InitComplete{"KernelNotSetUp", 1, 0x0C03, 0},
                      InitComplete{"StartFailed", 0, 0x1000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- inter-driver entry ----

struct Idc {
  const char* name;
  u32 function;
  u32 required;
  u32 result;
  bool granted;
};

void PrintTo(const Idc& c, std::ostream* os) { *os << c.name; }

class IdcTest : public ::testing::TestWithParam<Idc> {};

TEST_P(IdcTest, GrantsVersion9AndItsRoutinesToCallersThatNeedNoMore) {
  const Idc& p = GetParam();
  constexpr u32 kUntouched = 0xA5A5A5A5;
  _QVIDC_GETTHUNKAPI api;
  // Fills the record with a known byte so that a write to a field shows; the required version must
  // be set after this.
  std::memset(&api, 0xA5, sizeof api);
  api.required_version = p.required;
  sim::TestMachine tm;
  u32 result = 0;
  in_request(tm, [&] { result = IDCEntry(p.function, &api); });
  EXPECT_EQ(result, p.result);
  EXPECT_EQ(qv_current_calls.enter, 1u);
  EXPECT_EQ(qv_current_calls.leave, 1u);
  EXPECT_EQ(api.required_version, p.required);
  if (p.granted) {
    EXPECT_EQ(api.actual_version, 9u);
    EXPECT_EQ(api.ZAV_FixSelDPL, &ZAV_FixSelDPL);
    EXPECT_EQ(api.ZAV_RestoreSelDPL, &ZAV_RestoreSelDPL);
    EXPECT_EQ(api.ZAV_StackAlloc, &ZAV_StackAlloc);
    EXPECT_EQ(api.ZAV_StackFree, &ZAV_StackFree);
    EXPECT_EQ(api.ZAV_IrqStackAlloc, &ZAV_IrqStackAlloc);
    EXPECT_EQ(api.ZAV_IrqStackFree, &ZAV_IrqStackFree);
  } else {
    // A second record is built the same way, so the byte comparison covers the fields and any gaps
    // between them.
    _QVIDC_GETTHUNKAPI untouched;
    std::memset(&untouched, 0xA5, sizeof untouched);
    untouched.required_version = p.required;
    EXPECT_EQ(api.actual_version, kUntouched);
    EXPECT_EQ(std::memcmp(&api, &untouched, sizeof api), 0);
  }
}

// Version 9 is offered: a caller needing 1 or 9 gets it, one needing 10 gets result 1. Function 1
// is not known, yet answers 0, so a zero result alone does not prove that the record was filled.
INSTANTIATE_TEST_SUITE_P(
    Calls, IdcTest,
    ::testing::Values(Idc{"Version9Granted", QVIDC_GETTHUNKAPI, 9, 0, true},
                      Idc{"OlderVersionGranted", QVIDC_GETTHUNKAPI, 1, 0, true},
                      Idc{"Version10Refused", QVIDC_GETTHUNKAPI, 10, 1, false},
                      Idc{"UnknownFunctionDoesNothing", 1, 9, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InterDriverEntry, MissingRecordRefused) {
  sim::TestMachine tm;
  u32 result = 0;
  in_request(tm, [&] { result = IDCEntry(QVIDC_GETTHUNKAPI, nullptr); });
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(qv_current_calls.leave, 1u);
}

// ---- initialisation phases (stand-in) ----

TEST(StrategyInit, CounterOutsideThePhasesRunsNothingButSetsTheEnds) {
  sim::TestMachine tm;
  for (u16 value : {(u16)0, (u16)8, (u16)0xFF}) {
    u16 count = value;
    // The pointer refers to a local of this round, so it is cleared after the loop.
    P_INIT_COUNT = &count;
    QV_RP rp = packet(CMDInit);
    // Reset in each round, so the 1 checked below comes from this request.
    doqvdevtree = 0;
    u32 status = 0;
    in_request(tm, [&] { status = QV_Strategy(&rp); });
    EXPECT_EQ(status, 0x0100u);
    EXPECT_EQ(count, value);
    EXPECT_EQ(rp.InitOut.FinalCS, 0x842);
    EXPECT_EQ(rp.InitOut.FinalDS, 0x8B2);
    EXPECT_EQ(doqvdevtree, 1u);
  }
  P_INIT_COUNT = nullptr;
}

// ---- system values ----

TEST(SystemValues, NoDaemonLeavesEverySizeAsItWas) {
  qv_daemon_pid = 0;
  // 77 and 5 are markers: the refused call must leave them in place.
  num_physpages = totalram_pages = max_pfn = qv_totavail_pages = 77;
  qv_sysvars[16] = 5;
  EXPECT_EQ(QV_init_sysvars(), -ENODEV);
  for (u32 v : {num_physpages, totalram_pages, max_pfn, qv_totavail_pages}) EXPECT_EQ(v, 77u);
  EXPECT_EQ(qv_sysvars[16], 5u);
}

// The daemon answers DosQuerySysInfo with these values and this result.
struct SysInfoAnswer {
  const char* name;
  u32 rc;
  u32 total_phys;  // item 17
  int want;
  bool taken;
};

void PrintTo(const SysInfoAnswer& c, std::ostream* os) { *os << c.name; }

class SysInfoTest : public ::testing::TestWithParam<SysInfoAnswer> {};

TEST_P(SysInfoTest, SizesChangeOnlyWithAGoodAnswer) {
  const SysInfoAnswer& p = GetParam();
  daemon_test::DaemonMachine dm;
  daemon_test::DaemonScript script;
  script.answer = [&](const daemon_test::Fetched& f) {
    daemon_test::Answer a;
    a.rc = p.rc;
    // Starting from the fetched data keeps the answer at the size of the request.
    a.data = f.data;
    for (u32 i = 0; i < 25; i++) {
      // Items count from 1 and indexes from 0: item 17 is index 16, at byte 64. Index 18 gets half
      // of the total, and the rest get their own item number.
      u32 v = i == 16 ? p.total_phys : (i == 18 ? p.total_phys / 2 : i + 1);
      std::memcpy(a.data.data() + 4 * i, &v, 4);
    }
    return a;
  };
  dm.start_daemon(script);
  num_physpages = totalram_pages = max_pfn = qv_totavail_pages = 77;
  qv_sysvars[16] = 5;
  // With driver sizes of zero, no part of the memory is taken off for the driver.
  qv_kernel_ds_size = qv_kernel_cs_size = 0;
  int rc = 1;
  dm.tm.ring0([&] { rc = QV_init_sysvars(); });
  dm.stop_daemon();
  EXPECT_EQ(rc, p.want);
  if (p.taken) {
    EXPECT_EQ(qv_sysvars[16], p.total_phys);
    // The division comes before the shift: with a divisor of 50, 512 MB gives 10737418 bytes, or
    // 2621 pages of 4096.
    EXPECT_EQ(num_physpages, p.total_phys / qv_mem_divisor >> 12);
  } else {
    for (u32 v : {num_physpages, totalram_pages, max_pfn, qv_totavail_pages}) EXPECT_EQ(v, 77u);
    EXPECT_EQ(qv_sysvars[16], 5u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SysInfoTest,
    ::testing::Values(SysInfoAnswer{"Good", 0, 512u << 20, 0, true},
                      SysInfoAnswer{"FailedCall", 87, 512u << 20, 87, false},
                      SysInfoAnswer{"NoMemoryReported", 0, 0, -EIO, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct Sizes {
  const char* name;
  u32 total_phys, total_avail, ds, cs;
  u32 pages, max_pfn, avail_pages;
};

void PrintTo(const Sizes& c, std::ostream* os) { *os << c.name; }

class SizesTest : public ::testing::TestWithParam<Sizes> {};

TEST_P(SizesTest, SizesAreAFiftiethOfOs2MemoryLessTheDriver) {
  const Sizes& p = GetParam();
  u32 values[25] = {};
  values[16] = p.total_phys;
  values[18] = p.total_avail;
  qv_kernel_ds_size = p.ds;
  qv_kernel_cs_size = p.cs;
  QV_set_sysvars(values);
  EXPECT_EQ(num_physpages, p.pages);
  EXPECT_EQ(totalram_pages, p.pages);
  EXPECT_EQ(max_pfn, p.max_pfn);
  EXPECT_EQ(qv_totavail_pages, p.avail_pages);
  EXPECT_EQ(qv_sysvars[16], p.total_phys);
}

constexpr u32 MB = 1u << 20;
// Large: 512 MB / 50 is 10737418 bytes, 2621 pages; less the driver's 3 MB, 7591690 bytes remain,
// 1853 pages. Its 400 MB / 50 is 8 MB, the 2048 pages of max_pfn. In the second case the share of
// 335544 bytes is 81 pages, and 3 MB cannot be taken from it, so the result is 0 and not a wrapped
// number. In the last the share is exactly 3 MB, 768 pages, and nothing remains.
INSTANTIATE_TEST_SUITE_P(
    Machines, SizesTest,
    ::testing::Values(Sizes{"Large", 512 * MB, 400 * MB, 1 * MB, 2 * MB, 2621, 2048, 1853},
                      Sizes{"DriverLargerThanShareClampsAtZero", 16 * MB, 12 * MB, 1 * MB, 2 * MB,
                            81, 0, 0},
                      Sizes{"DriverExactlyTheShare", 150 * MB, 150 * MB, 2 * MB, 1 * MB, 768, 768,
                            0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
