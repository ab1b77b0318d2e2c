// Devices of a small driver made here, reached as OS/2 reaches a loaded driver's: INIT in
// chain order from the config thread, OPEN/CLOSE/IOCTL packets from programs, AttachDD,
// INIT COMPLETE and SHUTDOWN by capability; and programs started by DosExecPgm.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "os2/devhlp.h"
#include "os2/reqpkt.h"
#include "os2/stub16.h"
#include "sim/cpu/cpu.h"
#include "sim/harness.h"
#include "sim/memory/gdt.h"
#include "sim/memory/vm.h"
#include "sim/os2/config.h"
#include "sim/os2/os2api.h"
#include "sim/os2/threads.h"
#include "sim/programs/programs.h"
#include "tests/sim/drives/temp_drive.h"

namespace {

namespace fs = std::filesystem;
using namespace sim;
using tavro::QV_RP;
using tavro::stub16_regs;

// What the fake driver's strategy routines saw, one entry per request.
struct Seen {
  // Index of the header in the chain, 0 to 2, fixed by which of strategy0 to strategy2 was
  // entered.
  int device;
  // Copied on entry, before the routine writes its answer, so it shows the request as it was sent.
  QV_RP rp;
  uint16_t ds;
  // Whether the calling thread held the machine's token while inside the routine.
  bool token;
  std::string args;       // INIT: the argument text
  uint32_t parm = 0, data = 0;  // IOCTL: linear addresses VirtToLin gave
  bool parm_ok = false, data_ok = false;  // VerifyAccess of both with their lengths
};
// Guards g_seen, which the strategy routines append to from machine threads while a test thread
// may be copying it.
std::mutex g_lock;
std::vector<Seen> g_seen;
// The FakeDriver constructor zeroes this table, so a test must set its own answers after building
// the driver.
uint16_t g_answer[4][0x20];  // status by device and command; 0 answers done

// Goes through the same DevHlp dispatcher a driver uses: the far pointer goes in with eax and the
// linear address comes back in eax. The result means something only when ok is true.
uint32_t virt_to_lin(uint32_t far16, bool* ok) {
  tavro::devhlp_regs r = {};
  r.fn = tavro::DevHlp_VirtToLin;
  r.eax = far16;
  *ok = Machine::current()->devhlp(&r) == 0;
  return r.eax;
}

// The selector travels in eax and the offset in edi, so 0x00170010 is passed as 0x17 and 0x10.
bool verify(uint32_t far16, uint32_t length) {
  tavro::devhlp_regs r = {};
  r.fn = tavro::DevHlp_VerifyAccess;
  r.eax = far16 >> 16;
  r.edi = far16 & 0xFFFF;
  r.ecx = length;
  r.ebx = 1;
  return Machine::current()->devhlp(&r) == 0;
}

// Shared body of the three strategy routines. ES:BX points at the request packet, which is
// translated, copied into a Seen and only then answered in place. A test can therefore compare
// what was sent with what the caller got back.
void strategy(int device, stub16_regs* r) {
  bool ok = false;
  auto* rp = reinterpret_cast<QV_RP*>(virt_to_lin(tavro::make_far16(r->es, r->ebx & 0xFFFF), &ok));
  Seen s{device, *rp, r->ds, Machine::current()->cpu().holds_token(), {}};
  if (rp->Command == tavro::CMDInit) {
    bool aok = false;
    // The argument text is read before InitOut is filled in, because question and answer are views
    // of the same packet.
    s.args = reinterpret_cast<const char*>(virt_to_lin(rp->InitIn.Args, &aok));
    // The code ends rise with the device (0xFFF0, 0xFFF1, 0xFFF2) while the data ends fall (0x200,
    // 0x1FF, 0x1FE). The largest values come from different headers, so a loader that kept just
    // the first or the last answer would fail the limit checks.
    rp->InitOut.FinalCS = static_cast<uint16_t>(0xFFF0 + device);
    rp->InitOut.FinalDS = static_cast<uint16_t>(0x200 - device);
  }
  if (rp->Command == tavro::CMDGenIOCTL) {
    bool a = false, b = false;
    // A null packet pointer is not translated; its flag stays false, and that also skips the
    // VerifyAccess call below.
    if (rp->IOCtl.ParmPacket) s.parm = virt_to_lin(rp->IOCtl.ParmPacket, &a);
    if (rp->IOCtl.DataPacket) s.data = virt_to_lin(rp->IOCtl.DataPacket, &b);
    s.parm_ok = a && verify(rp->IOCtl.ParmPacket, rp->IOCtl.ParmLength);
    s.data_ok = b && verify(rp->IOCtl.DataPacket, rp->IOCtl.DataLength);
    // Writes through the translated address, so the client finding "parm" in its own buffer shows
    // that both sides reach the same memory.
    if (s.parm_ok) std::memcpy(reinterpret_cast<void*>(s.parm), "parm", 4);
    // Changes the live packet but not the copy in s: the test still sees 40 there, while the
    // client gets 3 back.
    rp->IOCtl.DataLength = 3;
  }
  {
    std::lock_guard g(g_lock);
    g_seen.push_back(s);
  }
  // The mask keeps the index inside the 0x20 columns. A table entry of 0 selects STDON, so a
  // status of plain 0 can't be requested.
  uint16_t answer = g_answer[device][rp->Command & 0x1F];
  rp->Status = answer ? answer : static_cast<uint16_t>(tavro::STDON);
}

// A header holds just a code offset and the routine receives just registers, so each device needs
// its own entry point to supply its index.
void strategy0(stub16_regs* r) { strategy(0, r); }
void strategy1(stub16_regs* r) { strategy(1, r); }
void strategy2(stub16_regs* r) { strategy(2, r); }
// Has no work to do, since the AttachDD test compares its address and does not call it.
void idc2(stub16_regs*) {}

// Three headers in machine memory: "FAKEA$", "FAKEB$" (INIT COMPLETE, no SHUTDOWN), "FAKEC$"
// (an IDC entry), with a code selector over the routines and a data selector over the block.
struct FakeDriver {
  uint32_t block = 0;
  uint16_t code_sel = 0, data_sel = 0;
  std::vector<Device> chain;

  // Clears the records and answers of earlier tests, places the routines under one code selector,
  // writes the three headers into machine memory and finally walks them into chain. The selectors
  // must exist before the headers, whose links contain data_sel.
  explicit FakeDriver(Machine& m) {
    std::memset(g_answer, 0, sizeof g_answer);
    g_seen.clear();
    void (*routines[])(stub16_regs*) = {strategy0, strategy1, strategy2, idc2};
    // Header offsets are 16 bits wide, so they are counted from the lowest routine address, and
    // all the routines must lie within one 64K segment.
    uint32_t base = UINT32_MAX, top = 0;
    for (auto* f : routines) {
      base = std::min(base, reinterpret_cast<uint32_t>(f));
      top = std::max(top, reinterpret_cast<uint32_t>(f));
    }
    base -= 0x10;  // no routine at offset 0, which means none
    // The bound also matters after INIT, when the code limit shrinks to the largest FinalCS,
    // 0xFFF2: every entry offset is still below it.
    EXPECT_LT(top - base, 0xFFF0u);
    EXPECT_EQ(m.vm().alloc(tavro::VMDHA_FIXED, 4096, kAnyPhys, &block), 0);
    code_sel = m.gdt().allocate();
    data_sel = m.gdt().allocate();
    m.gdt().set(code_sel, Descriptor::make(base, 0x10000, Descriptor::kCode, 0, false));
    m.gdt().set(data_sel, Descriptor::make(block, 4096, Descriptor::kData, 0, false));
    // Device names fill exactly eight bytes, padded with spaces; the copy below takes no
    // terminator.
    const char* names[] = {"FAKEA$  ", "fakeb$  ", "FAKEC$  "};
    // Bit 0x10 earns INIT COMPLETE and bit 0x01 earns SHUTDOWN. So FAKEA$ gets just the second,
    // the middle device just the first, and FAKEC$ both.
    uint32_t caps[] = {0x01, 0x10, 0x11};
    for (int i = 0; i < 3; i++) {
      auto* h = reinterpret_cast<tavro::os2_devhdr*>(block + 30 * i);
      // Headers lie 30 bytes apart, at offsets 0, 30 and 60. The first two link to the next one
      // through data_sel, and 0xFFFFFFFF ends the chain.
      h->next = i < 2 ? tavro::make_far16(data_sel, static_cast<uint16_t>(30 * (i + 1))) : 0xFFFFFFFF;
      h->attribute = static_cast<uint16_t>(0x8980 | (i == 2 ? tavro::DEV_IDC : 0));
      h->strategy = static_cast<uint16_t>(reinterpret_cast<uint32_t>(routines[i]) - base);
      // An offset of 0 stands for no IDC entry, which is why base was lowered by 0x10 above.
      h->idc = i == 2 ? static_cast<uint16_t>(reinterpret_cast<uint32_t>(idc2) - base) : 0;
      std::memcpy(h->name, names[i], 8);
      h->capabilities = caps[i];
    }
    chain = Devices::walk_chain(m, block, data_sel, code_sel);
  }
};

// Returns a copy, so a test can walk the entries without holding the lock.
std::vector<Seen> seen() {
  std::lock_guard g(g_lock);
  return g_seen;
}

// The files have mixed-case names while the tests ask for them in capitals. Besides a valid client
// there is a directory named like a program, a stub whose program is not registered and a file
// without the MZ marker, one for each kind of exec failure.
struct TempDrive : temp_drive::TempRoot {
  TempDrive() : TempRoot("devices") {
    fs::create_directories(root / "Bin" / "Dir.Exe");
    // The last word is the name that the tests pass to register_builtin, which ties this file to a
    // function in this program.
    std::ofstream(root / "Bin" / "Client.Exe") << "MZ tavro-program client\r\n";
    std::ofstream(root / "Bin" / "Ghost.Exe") << "MZ tavro-program ghost\r\n";
    std::ofstream(root / "Bin" / "Text.Exe") << "just text\n";
  }
};

// A booted machine with the fake driver configured: INIT sent to its chain from a ring-0
// thread as the loader does for an image.
struct Booted {
  // Member order matters: each member is built from those above it and destroyed before them, so
  // the directory outlives the machine that has it mapped as C:.
  TempDrive c;
  TestMachine tm;
  Os2 os2{tm.machine()};
  Config config{os2};
  FakeDriver driver{tm.machine()};
  // INIT has already run when this returns, so a test that needs a header to fail INIT has to
  // build the parts itself.
  Booted() {
    os2.drives().map('C', c.root.string());
    Config::on_ring0_thread([this] { config.init_chain(driver.chain, "C:\\FAKE.SYS /X y"); });
  }
};

TEST(Loader, InitGoesToEveryHeaderInChainOrderWithTheArgumentText) {
  Booted b;
  std::vector<Seen> s = seen();
  ASSERT_EQ(s.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(s[i].device, i);
    EXPECT_EQ(s[i].rp.Command, tavro::CMDInit);
    EXPECT_EQ(s[i].rp.InitIn.DevHlp, b.tm.machine().devhlp_entry());
    EXPECT_EQ(s[i].args, "C:\\FAKE.SYS /X y");
    // Drives count from 0 for A, so C is 2.
    EXPECT_EQ(s[i].rp.InitIn.Drive, 2);
    EXPECT_EQ(s[i].ds, b.driver.data_sel);
    EXPECT_TRUE(s[i].token);
  }
  // The largest end offsets the headers answered become the selectors' limits.
  Descriptor code, data;
  ASSERT_TRUE(b.tm.machine().gdt().get(b.driver.code_sel, &code));
  ASSERT_TRUE(b.tm.machine().gdt().get(b.driver.data_sel, &data));
  // A limit is the last valid offset, one less than the end. The code end comes from device 2 and
  // the data end from device 0.
  EXPECT_EQ(code.limit_bytes(), 0xFFF2u - 1);
  EXPECT_EQ(data.limit_bytes(), 0x200u - 1);
}

// Does not use Booted, because the failing answer has to be set after the FakeDriver constructor
// clears the table and before INIT is sent. The headers on both sides of the failing one must
// still become devices.
TEST(Loader, HeaderWhoseInitFailsIsNotADevice) {
  TempDrive c;
  TestMachine tm;
  Os2 os2(tm.machine());
  Config config(os2);
  FakeDriver driver(tm.machine());
  g_answer[1][tavro::CMDInit] = 0x810C;
  Config::on_ring0_thread([&] { config.init_chain(driver.chain, "C:\\FAKE.SYS"); });
  Device d;
  EXPECT_TRUE(os2.devices().find("FAKEA$", &d));
  EXPECT_FALSE(os2.devices().find("FAKEB$", &d));
  EXPECT_TRUE(os2.devices().find("FAKEC$", &d));
}

TEST(Loader, InitCompleteAndShutdownGoByCapability) {
  Booted b;
  // Booted has already recorded three INIT requests; starting here leaves them out of the
  // comparison.
  size_t before = seen().size();
  Config::on_ring0_thread([&] {
    b.config.send_init_complete();
    b.config.send_shutdown();
  });
  std::vector<Seen> s = seen();
  std::vector<std::pair<int, int>> got;  // device, command or 0x100 + shutdown function
  for (size_t i = before; i < s.size(); i++)
    got.push_back({s[i].device, s[i].rp.Command == tavro::CMDShutdown ? 0x100 + s[i].rp.Shutdown.Function
                                                                      : s[i].rp.Command});
  // Each phase visits its devices in chain order before the next begins: command 0x1F to 1 and 2,
  // then shutdown function 0 to 0 and 2, then function 1 to the same two.
  std::vector<std::pair<int, int>> want = {{1, 0x1F}, {2, 0x1F}, {0, 0x100}, {2, 0x100},
                                           {0, 0x101}, {2, 0x101}};
  EXPECT_EQ(got, want);
}

// A REM line and an IFS line are passed over, lower case and blanks around the keyword and equals
// sign are accepted, and both CRLF and bare LF end a line.
TEST(Loader, DeviceLinesAreTheTextAfterDeviceEquals) {
  EXPECT_EQ(Config::device_lines("REM DEVICE=X.SYS\r\n device = C:\\A.SYS /V\r\nIFS=HPFS.IFS\n"
                                 "device=C:\\B\\B.SYS\n"),
            (std::vector<std::string>{"C:\\A.SYS /V", "C:\\B\\B.SYS"}));
}

// The call answers as the carry flag would, 0 for success and 1 for failure. A device without an
// IDC entry fails just like a name that does not exist.
TEST(Devices, AttachDDAnswersTheIdcEntryOfADeviceThatHasOne) {
  Booted b;
  tavro::os2_idc_table table = {};
  // Starts at -1, which is neither answer, so a call that never ran can't pass.
  int cf_c = -1, cf_a = -1, cf_none = -1;
  b.tm.ring0([&] {
    tavro::devhlp_regs r = {};
    r.fn = tavro::DevHlp_AttachDD;
    r.ebx = reinterpret_cast<uint32_t>("FAKEC$  ");
    r.edi = reinterpret_cast<uint32_t>(&table);
    cf_c = tavro::DevHlp(&r);
    r.ebx = reinterpret_cast<uint32_t>("FAKEA$  ");
    cf_a = tavro::DevHlp(&r);
    r.ebx = reinterpret_cast<uint32_t>("NOSUCH$ ");
    cf_none = tavro::DevHlp(&r);
  });
  EXPECT_EQ(cf_c, 0);
  EXPECT_EQ(cf_a, 1);
  EXPECT_EQ(cf_none, 1);
  const auto* h = b.driver.chain[2].hdr();
  EXPECT_EQ(table.ProtIDCEntry, h->idc);
  EXPECT_EQ(table.ProtIDC_CS, b.driver.code_sel);
  EXPECT_EQ(table.ProtIDC_DS, b.driver.data_sel);
}

// What the client program recorded.
struct ClientRun {
  // The starting values here and below differ from the expected results, so a step the client
  // skipped shows up as a failure.
  uint16_t open1 = 1, open2 = 1, open_refused = 0, open_missing = 0;
  uint32_t h1 = 0, h2 = 0;
  uint16_t ioctl_rc = 1, ioctl_status = 0, ioctl_err_rc = 0, ioctl_err_status = 0;
  uint16_t ioctl_bad_buffer = 0;
  uint32_t parm_len = 0, data_len = 0;
  uint8_t* parm = nullptr;
  uint8_t* data = nullptr;
  char parm_back[5] = {};
  uint16_t close1 = 1;
  uint32_t stack_probe = 0;
};
// Global because a builtin program is a plain function that gets just its context; the test resets
// it before each run.
ClientRun g_run;

// Runs as the program in Client.Exe and records results without asserting; the test checks them
// after it ends. It closes h1 but leaves h2 open on purpose, so that process end has a handle to
// close.
int client_main(ProgramContext& ctx) {
  ClientRun& r = g_run;
  Os2Api& api = *ctx.api;
  // Volatile keeps the variable in memory, so its address shows where the program's stack lies.
  volatile int probe = 0;
  r.stack_probe = reinterpret_cast<uint32_t>(&probe);
  uint32_t action = 0;
  r.open1 = api.DosOpen("fakea$", &r.h1, &action, 0, 0, 1, 0x42);
  r.open2 = api.DosOpen("\\DEV\\FAKEA$", &r.h2, &action, 0, 0, 1, 0x42);
  uint32_t h = 0;
  // Affects one open: the driver still receives the packet and refuses it, then the normal answer
  // is restored.
  g_answer[0][tavro::CMDOpen] = 0x8103;
  r.open_refused = api.DosOpen("FAKEA$", &h, &action, 0, 0, 1, 0x42);
  g_answer[0][tavro::CMDOpen] = 0;
  r.open_missing = api.DosOpen("NOSUCH$", &h, &action, 0, 0, 1, 0x42);
  // Memory from the context belongs to the program and can be named by a 16-bit selector, unlike
  // the static array used further down.
  r.parm = static_cast<uint8_t*>(ctx.alloc(16));
  r.data = static_cast<uint8_t*>(ctx.alloc(40));
  // Less than the 16 bytes of the buffer, so the test can tell which of the two lengths reaches
  // the packet.
  r.parm_len = 12;
  r.data_len = 40;
  r.ioctl_rc = api.DosDevIOCtl(r.h1, 0xA1, 2, r.parm, 16, &r.parm_len, r.data, 40, &r.data_len,
                               &r.ioctl_status);
  std::memcpy(r.parm_back, r.parm, 4);
  g_answer[0][tavro::CMDGenIOCTL] = 0x8113;
  r.ioctl_err_rc = api.DosDevIOCtl(r.h1, 0xA1, 9, nullptr, 0, nullptr, nullptr, 0, nullptr,
                                   &r.ioctl_err_status);
  g_answer[0][tavro::CMDGenIOCTL] = 0;
  // Lives in the test binary's own data and not in program memory, so the call must be turned down
  // before any packet is sent.
  static char outside[16];
  r.ioctl_bad_buffer = api.DosDevIOCtl(r.h1, 0xA1, 2, outside, 16, nullptr, nullptr, 0, nullptr);
  r.close1 = api.DosClose(r.h1);
  return 7;
}

// The client runs to its end inside DosExecPgm, so its results and the driver's records are
// complete and can be matched by file number and address.
TEST(Devices, ProgramsOpenIoctlAndCloseThroughPacketsTheDriverCanFollow) {
  Booted b;
  g_run = {};
  b.os2.programs().register_builtin("client", client_main);
  size_t before = seen().size();
  ResultCodes rc;
  ASSERT_EQ(Os2Api(b.os2, Threads::kSystemPid)
                .DosExecPgm(nullptr, 0, 0, nullptr, nullptr, &rc, "C:\\BIN\\CLIENT.EXE"),
            0);
  EXPECT_EQ(rc.codeResult, 7u);
  ClientRun& r = g_run;
  EXPECT_EQ(r.open1, 0);
  EXPECT_EQ(r.open2, 0);
  EXPECT_NE(r.h1, 0u);
  EXPECT_NE(r.h1, r.h2);
  EXPECT_EQ(r.open_refused, 22);  // 0x8103: unknown command
  EXPECT_EQ(r.open_missing, 110);
  EXPECT_LT(r.stack_probe, 0xC0000000u);
  EXPECT_LT(reinterpret_cast<uint32_t>(r.parm), 0xC0000000u);

  std::vector<Seen> s = seen();
  std::vector<Seen> opens, ioctls, closes;
  for (size_t i = before; i < s.size(); i++) {
    EXPECT_TRUE(s[i].token);
    if (s[i].rp.Command == tavro::CMDOpen) opens.push_back(s[i]);
    if (s[i].rp.Command == tavro::CMDGenIOCTL) ioctls.push_back(s[i]);
    if (s[i].rp.Command == tavro::CMDClose) closes.push_back(s[i]);
  }
  // Two successful opens and the refused one; the open of NOSUCH$ never reaches a driver.
  ASSERT_EQ(opens.size(), 3u);
  std::set<uint16_t> ids;
  for (const Seen& o : opens) {
    EXPECT_NE(o.rp.OpenClose.FileID, 0);
    ids.insert(o.rp.OpenClose.FileID);
  }
  EXPECT_EQ(ids.size(), 3u) << "every open gets a fresh number";

  ASSERT_EQ(ioctls.size(), 2u);
  const Seen& io = ioctls[0];
  EXPECT_EQ(io.rp.IOCtl.Category, 0xA1);
  EXPECT_EQ(io.rp.IOCtl.Function, 2);
  EXPECT_EQ(io.rp.IOCtl.FileID, opens[0].rp.OpenClose.FileID);
  EXPECT_EQ(io.rp.IOCtl.ParmLength, 12);
  EXPECT_EQ(io.rp.IOCtl.DataLength, 40);
  // On x86 the low three selector bits are the privilege level (3) and the local table flag (4),
  // together 7.
  EXPECT_EQ(io.rp.IOCtl.ParmPacket >> 16 & 7, 7u) << "a tiled program selector";
  EXPECT_EQ(io.parm, reinterpret_cast<uint32_t>(r.parm));
  EXPECT_EQ(io.data, reinterpret_cast<uint32_t>(r.data));
  EXPECT_TRUE(io.parm_ok);
  EXPECT_TRUE(io.data_ok);
  EXPECT_STREQ(r.parm_back, "parm");
  EXPECT_EQ(r.ioctl_rc, 0);
  EXPECT_EQ(r.ioctl_status, 0x0100);
  EXPECT_EQ(r.data_len, 3u) << "the length the driver left";
  EXPECT_EQ(ioctls[1].rp.IOCtl.ParmPacket, 0u);
  EXPECT_EQ(r.ioctl_err_status, 0x8113);
  // The low byte of the driver's status is kept under 0xFF: 0x8113 becomes 0xFF13.
  EXPECT_EQ(r.ioctl_err_rc, 0xFF13);
  EXPECT_EQ(r.ioctl_bad_buffer, 87);

  // The program's own close, then the system's for the handle it left open at its end.
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(r.close1, 0);
  // The refused open has no close, so just the first two file numbers come back, h1 before h2.
  EXPECT_EQ(closes[0].rp.OpenClose.FileID, opens[0].rp.OpenClose.FileID);
  EXPECT_EQ(closes[1].rp.OpenClose.FileID, opens[1].rp.OpenClose.FileID);
}

// Only statuses with the top bit set are errors: 0x0300 gives 0. Otherwise the low byte picks the
// code, 3 giving 22 and 0 giving 19, while 0xFF falls to the general 31.
TEST(Devices, ErrorStatusesBecomeOpenErrors) {
  struct Case {
    uint16_t status, rc;
  } cases[] = {{0x0100, 0}, {0x8103, 22}, {0x810C, 31}, {0xFFFF, 31}, {0x8100, 19}, {0x0300, 0}};
  for (const Case& k : cases) EXPECT_EQ(Devices::open_error(k.status), k.rc) << k.status;
}

// Sleeps long enough to still be alive when the test counts the running processes.
int parked_main(ProgramContext& ctx) {
  ctx.api->DosSleep(60000);
  return 0;
}

TEST(Programs, ExecFailsWithOs2CodesAndNamesTheFailingModule) {
  Booted b;
  struct Case {
    const char* path;
    uint16_t rc;
    const char* failing;
  } cases[] = {
      {"C:\\BIN\\NONE.EXE", 2, ""},
      {"C:\\NODIR\\NONE.EXE", 3, ""},
      {"C:\\BIN\\DIR.EXE", 5, ""},
      {"C:\\BIN\\TEXT.EXE", 191, ""},
      {"C:\\BIN\\GHOST.EXE", 193, "C:\\Bin\\Ghost.Exe"},
      {"Q:\\BIN\\CLIENT.EXE", 15, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    char failname[64] = {};
    ResultCodes rc;
    EXPECT_EQ(Os2Api(b.os2, Threads::kSystemPid)
                  .DosExecPgm(failname, sizeof failname, 1, nullptr, nullptr, &rc, k.path),
              k.rc);
    // Only the ghost case names a module, spelled as on the host drive and not as in the request.
    EXPECT_STREQ(failname, k.failing);
  }
}

TEST(Programs, AsynchronousStartsGetFreshDistinctProcessIds) {
  Booted b;
  b.os2.programs().register_builtin("client", parked_main);
  std::set<uint32_t> pids;
  for (int i = 0; i < 4; i++) {
    ResultCodes rc;
    // Alternates the exec flags 1 and 4, both of which return while the program still runs, with
    // its process id in codeTerminate.
    ASSERT_EQ(Os2Api(b.os2, Threads::kSystemPid)
                  .DosExecPgm(nullptr, 0, i % 2 ? 4 : 1, "client\0arg one\0", nullptr, &rc,
                              "C:\\BIN\\CLIENT.EXE"),
              0);
    EXPECT_NE(rc.codeTerminate, 0u);
    EXPECT_NE(rc.codeTerminate, Threads::kSystemPid);
    pids.insert(rc.codeTerminate);
  }
  EXPECT_EQ(pids.size(), 4u);
  EXPECT_EQ(b.os2.programs().live().size(), 4u);
}

// Folds every check into the exit code, 0 when all hold. The memory size is 512 << 20, or
// 536870912 bytes, and the arguments come without the program name.
int env_main(ProgramContext& ctx) {
  std::string v;
  uint32_t mem = 0;
  uint16_t a = ctx.api->DosScanEnv("TAVROROOT", &v);
  uint16_t missing = ctx.api->DosScanEnv("NOPE", &v);
  uint16_t q = ctx.api->DosQuerySysInfo(17, 17, &mem, sizeof mem);
  bool ok = a == 0 && missing == 203 && q == 0 && mem == 512u << 20 &&
            ctx.args == std::vector<std::string>{"one", "two"};
  return ok ? 0 : 1;
}

TEST(Programs, ProgramsSeeTheMachinesEnvironmentArgumentsAndMemorySize) {
  Booted b;
  b.os2.set_environment({"TAVROROOT=C:\\TAVRO", "TMP=C:\\TMP"});
  b.os2.programs().register_builtin("client", env_main);
  ResultCodes rc;
  // The argument block is the program name, a zero, the argument text and a double zero, the last
  // one added by the literal. The two blanks between the words must not produce an empty argument.
  ASSERT_EQ(Os2Api(b.os2, Threads::kSystemPid)
                .DosExecPgm(nullptr, 0, 0, "client\0one  two\0", nullptr, &rc, "C:\\BIN\\CLIENT.EXE"),
            0);
  EXPECT_EQ(rc.codeResult, 0u);
}

}  // namespace
