// The daemon program against a TAVROD$ made in the test: commands go to it through the real
// IOCTL packets of the channel, and what it answers is checked byte by byte in each command's
// block layout.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "os2/devhlp.h"
#include "os2/reqpkt.h"
#include "os2/stub16.h"
#include "sim/drives/daemon.h"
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

using Bytes = std::vector<uint8_t>;

// A request block built field by field.
struct Block {
  // Starts as all zeros, so fields left unset are 0 and a text shorter than its field is already
  // terminated.
  Bytes b;
  explicit Block(size_t n) : b(n, 0) {}
  // Copies bytes, so the offset need not be aligned. The four bytes must lie within the size given
  // to the constructor, as nothing here checks it.
  Block& u32(size_t off, uint32_t v) {
    std::memcpy(&b[off], &v, 4);
    return *this;
  }
  Block& text(size_t off, const std::string& s) {
    std::memcpy(&b[off], s.data(), s.size());
    return *this;
  }
};
uint32_t u32(const Bytes& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, &b[off], 4);
  return v;
}
uint16_t u16(const Bytes& b, size_t off) {
  uint16_t v;
  std::memcpy(&v, &b[off], 2);
  return v;
}
// Reads up to the first zero byte, so the block must hold one at or after the offset.
std::string str(const Bytes& b, size_t off) { return reinterpret_cast<const char*>(&b[off]); }

struct Queued {
  uint32_t cmd;
  // Decides whether the command carries a block ID; one without it expects no answer.
  bool sync;
  Bytes data;
};
struct Answer {
  DaemonPacket pk;
  // A copy, so it stays valid after the daemon reuses or frees its buffer.
  Bytes data;
};

// The fake channel: commands handed out in order, then the stop command.
struct Channel {
  // Held by strategy and by add(). The tests read the records without it, which works because
  // run() returns only after the daemon has ended.
  std::mutex lock;
  std::deque<std::pair<uint32_t, Queued>> waiting;  // hcmd, command
  std::map<uint32_t, Answer> answers;               // by hcmd
  std::vector<uint32_t> fetch_buffers;              // cbMaxDataLen of every fetch
  std::vector<uint32_t> retries;                    // cbCmdDataLen of every retry answer
  // refuse_opens counts down, one for each open that is still to fail.
  int refuse_opens = 0, opens = 0, closes = 0;
  bool refuse_fetch = false;
  // Handles start at 1 because a retry packet carries 0.
  uint32_t next_hcmd = 1;
} g_channel;

// Turns a selector and offset into a flat address through the machine's own helper call, and gives
// 0 if that fails. The calling thread needs a current machine.
uint32_t linear(uint32_t far16) {
  tavro::devhlp_regs r = {};
  r.fn = tavro::DevHlp_VirtToLin;
  r.eax = far16;
  return Machine::current()->devhlp(&r) == 0 ? r.eax : 0;
}

// Added to the command handle, it gives each synchronous command a nonzero ID that cannot be
// confused with the handle itself; for handle 3 it is 0xC1230003.
constexpr uint32_t kBlockIdBase = 0xC1230000;

void strategy(stub16_regs* r) {
  // The request packet arrives in ES:BX, so only the low 16 bits of EBX belong to the offset.
  auto* rp = reinterpret_cast<QV_RP*>(linear(tavro::make_far16(r->es, r->ebx & 0xFFFF)));
  Channel& ch = g_channel;
  std::lock_guard g(ch.lock);
  // Done without error is the default; the refusing branches below overwrite it.
  rp->Status = tavro::STDON;
  switch (rp->Command) {
    case tavro::CMDInit:
      rp->InitOut.FinalCS = 0xFFF0;
      rp->InitOut.FinalDS = 0x1000;
      return;
    case tavro::CMDOpen:
      // Counted before the refusal, so opens includes the failed attempts.
      ch.opens++;
      if (ch.refuse_opens > 0) {
        ch.refuse_opens--;
        rp->Status = 0x8103;
      }
      return;
    case tavro::CMDClose:
      ch.closes++;
      return;
    case tavro::CMDGenIOCTL:
      break;
    default:
      rp->Status = 0x8103;
      return;
  }
  // Both far pointers are checked here, before they are translated and used.
  if (rp->IOCtl.Category != kDaemonCategory || !rp->IOCtl.ParmPacket || !rp->IOCtl.DataPacket) {
    rp->Status = 0x8103;
    return;
  }
  auto* pk = reinterpret_cast<DaemonPacket*>(linear(rp->IOCtl.ParmPacket));
  auto* data = reinterpret_cast<uint8_t*>(linear(rp->IOCtl.DataPacket));
  if (rp->IOCtl.Function == kDaemonResult) {
    // Takes the smaller of the claimed length and the real buffer length, so the copy does not run
    // past the caller's data.
    Answer a{*pk, Bytes(data, data + std::min<uint32_t>(pk->cbCmdDataLen, rp->IOCtl.DataLength))};
    ch.answers[pk->hcmd] = a;
    return;
  }
  if (ch.refuse_fetch) {
    rp->Status = 0x8103;
    return;
  }
  // Records each accepted fetch, including those that end in a retry or in the stop command.
  ch.fetch_buffers.push_back(pk->cbMaxDataLen);
  // An empty queue ends the run: the stop gets a fresh handle, no block ID and no data, while rc
  // and the buffer size are left as they came.
  if (ch.waiting.empty()) {
    *pk = {pk->rc, pk->cbMaxDataLen, DMN_STOP, ch.next_hcmd++, 0, 0};
    return;
  }
  auto& [hcmd, q] = ch.waiting.front();
  // A command too big for the buffer stays at the front and only its length is reported. The next
  // fetch, with a buffer of that size, then gets the same command.
  if (q.data.size() > pk->cbMaxDataLen) {
    ch.retries.push_back(static_cast<uint32_t>(q.data.size()));
    pk->cmd = DMN_RETRY;
    pk->hcmd = 0;
    pk->cmdBlockID = 0;
    pk->cbCmdDataLen = static_cast<uint32_t>(q.data.size());
    return;
  }
  *pk = {pk->rc, pk->cbMaxDataLen, q.cmd, hcmd, q.sync ? kBlockIdBase + hcmd : 0,
         static_cast<uint32_t>(q.data.size())};
  // Copied before the pop, because q refers to the element that the pop destroys.
  std::memcpy(data, q.data.data(), q.data.size());
  ch.waiting.pop_front();
}

struct FakeTavrod {
  uint32_t block = 0;
  uint16_t code_sel = 0, data_sel = 0;
  std::vector<Device> chain;

  explicit FakeTavrod(Machine& m) {
    // Setting the segment base 0x10 below the function makes offset 0x10, the header's strategy
    // entry, land exactly on it.
    uint32_t base = reinterpret_cast<uint32_t>(strategy) - 0x10;
    EXPECT_EQ(m.vm().alloc(tavro::VMDHA_FIXED, 4096, kAnyPhys, &block), 0);
    code_sel = m.gdt().allocate();
    data_sel = m.gdt().allocate();
    m.gdt().set(code_sel, Descriptor::make(base, 0x10000, Descriptor::kCode, 0, false));
    m.gdt().set(data_sel, Descriptor::make(block, 4096, Descriptor::kData, 0, false));
    auto* h = reinterpret_cast<tavro::os2_devhdr*>(block);
    // Marks the last header, so the walk along the chain ends here.
    h->next = 0xFFFFFFFF;
    h->attribute = 0x8980;
    h->strategy = 0x10;
    // The name field is eight characters padded with a blank and has no terminator.
    std::memcpy(h->name, "TAVROD$ ", 8);
    // The walk reads the header from memory, so it has to be filled in by now.
    chain = Devices::walk_chain(m, block, data_sel, code_sel);
  }
};

struct TempDrive : temp_drive::TempRoot {
  TempDrive() : TempRoot("daemon") {
    fs::create_directories(root / "TAVRO" / "home");
    fs::create_directories(root / "TAVRO" / "bin");
    std::ofstream(root / "TAVRO" / "TAVROD.EXE") << "MZ tavro-program tavrod\r\n";
    // The mixed case is deliberate use for a later test, which starts the program as PARK.EXE and
    // so needs a lookup that ignores case.
    std::ofstream(root / "TAVRO" / "bin" / "Park.Exe") << "MZ tavro-program park\r\n";
    // These five bytes are the file size that the information tests expect.
    std::ofstream(root / "TAVRO" / "home" / "a") << "hello";
  }
};

int park_main(ProgramContext& ctx) {
  // Ten minutes of sleep keep the process alive until the test looks for it.
  ctx.api->DosSleep(600000);
  return 0;
}

// A booted machine with the fake TAVROD$ and the daemon program on drive C.
struct DaemonRun {
  // Members are built in this order and destroyed in reverse: the machine comes before the parts
  // that take a reference to it, and the directory outlives them all.
  TempDrive c;
  TestMachine tm;
  Os2 os2{tm.machine()};
  Config config{os2};
  FakeTavrod driver{tm.machine()};
  // Matches neither expected exit code, 0 or 1, so a daemon that never ran is noticed.
  uint32_t exit_code = 99;

  DaemonRun() {
    {
      // The channel is global and outlives each test. Since this clears it, a test must set its
      // refusals after constructing DaemonRun.
      std::lock_guard g(g_channel.lock);
      g_channel.waiting.clear();
      g_channel.answers.clear();
      g_channel.fetch_buffers.clear();
      g_channel.retries.clear();
      g_channel.refuse_opens = g_channel.opens = g_channel.closes = 0;
      g_channel.refuse_fetch = false;
      g_channel.next_hcmd = 1;
    }
    os2.drives().map('C', c.root.string());
    os2.set_environment({"TAVROROOT=C:\\TAVRO", "LOGFILES=C:\\TAVRO\\log", "TMP=C:\\TMP"});
    os2.programs().register_builtin("park", park_main);
    Config::on_ring0_thread([this] { config.init_chain(driver.chain, "C:\\TAVRO\\TAVRO32.SYS"); });
  }
  // Queues a command; answers its handle.
  uint32_t add(uint32_t cmd, const Block& block, bool sync = true) {
    std::lock_guard g(g_channel.lock);
    // Handles follow queue order, and the daemon fetches in the same order.
    uint32_t h = g_channel.next_hcmd++;
    g_channel.waiting.push_back({h, Queued{cmd, sync, block.b}});
    return h;
  }
  // Starts the daemon and waits until it ends (the channel stops it once the queue is empty).
  void run() {
    ResultCodes rc;
    // The zero execution flag makes the call synchronous, so on return the daemon has ended and
    // the recorded answers are final. If the start fails, exit_code keeps its 99.
    ASSERT_EQ(Os2Api(os2, Threads::kSystemPid)
                  .DosExecPgm(nullptr, 0, 0, nullptr, nullptr, &rc, "C:\\TAVRO\\TAVROD.EXE"),
              0);
    exit_code = rc.codeResult;
  }
  const Answer& answer(uint32_t hcmd) {
    // Stands in for a missing answer: its rc of 0xDEAD fails any comparison with a real code. Its
    // data is empty, so check rc before indexing into data.
    static const Answer none{{0xDEAD, 0, 0, 0, 0, 0}, {}};
    auto it = g_channel.answers.find(hcmd);
    return it == g_channel.answers.end() ? none : it->second;
  }
  uint32_t rc(uint32_t hcmd) { return answer(hcmd).pk.rc; }
  const Bytes& data(uint32_t hcmd) { return answer(hcmd).data; }
};

Block one_name(const std::string& name) { return Block(260).text(0, name); }
// Each path has a 260-byte field, so the second begins at 260 and the block is 520 bytes long.
Block two_names(const std::string& a, const std::string& b) {
  return Block(520).text(0, a).text(260, b);
}
Block open_block(const std::string& name, uint32_t flags, uint32_t mode, uint32_t size = 0) {
  // The gaps are for results: the daemon puts the file handle at 260 and the action it took at
  // 264.
  return Block(296).text(0, name).u32(268, size).u32(276, flags).u32(280, mode);
}
Block rw_block(uint32_t h, uint32_t count, const std::string& data = "") {
  // The header is handle, requested count and, at 8, the count really moved; the bytes follow at
  // 12. With a count of 100 the block is 12 + 100 + 1 = 113 bytes.
  return Block(12 + count + 1).u32(0, h).u32(4, count).text(12, data);
}
Block ea_block(const std::string& file, const std::string& name, uint32_t len,
               const std::string& value = "") {
  // The value starts at 524, after the file name, the length at 260 and the attribute name at 264.
  // On a read, len is the room offered and comes back as the length found.
  Block b(524 + len);
  b.text(0, file).u32(260, len).text(264, name);
  if (!value.empty()) b.text(524, value);
  return b;
}
Block set_attr(const std::string& path, uint32_t attr) {
  // The 24-byte status structure starts at 272 and its attributes sit 20 bytes in. Its dates and
  // times stay zero.
  return Block(296).text(0, path).u32(260, 1).u32(264, 24).u32(272 + 20, attr);
}
Block find_first(const std::string& spec) {
  // The all-ones handle asks for a new search; any other value must name one that is open, which
  // is why the search test's 77 is refused.
  return Block(569 + 289).u32(0, 0xFFFFFFFF).u32(4, 289).u32(8, 1).u32(12, 0x16).text(16, spec).u32(276, 2);
}
// Carries no file pattern, because the open search already has it.
Block find_next(uint32_t hdir) { return Block(569 + 289).u32(0, hdir).u32(4, 289).u32(8, 1); }

TEST(Daemon, OpenIsRetriedWhileRefusedAndTheStopCommandEndsIt) {
  DaemonRun d;
  g_channel.refuse_opens = 3;
  d.run();
  EXPECT_EQ(d.exit_code, 0u);
  // Three refused opens and the one that succeeds.
  EXPECT_EQ(g_channel.opens, 4);
  EXPECT_EQ(g_channel.closes, 1) << "the stop closes the device once";
  // With nothing queued, the very first fetch brings the stop.
  ASSERT_EQ(g_channel.fetch_buffers.size(), 1u);
  EXPECT_GE(g_channel.fetch_buffers[0], 4096u);
}

TEST(Daemon, EndsWhenTheChannelRefusesAFetch) {
  DaemonRun d;
  g_channel.refuse_fetch = true;
  d.run();
  EXPECT_EQ(d.exit_code, 1u);
  EXPECT_EQ(g_channel.closes, 1) << "its end closes what it had open";
}

TEST(Daemon, OversizeCommandIsFetchedAgainWithTheNamedLengthAndDeliveredWhole) {
  DaemonRun d;
  uint32_t open = d.add(DMN_DOSOPEN, open_block("C:/TAVRO/big", 0x11, 0x2012));
  std::string text(5000, 'x');
  text[4999] = 'y';
  // The handle is the daemon's first file handle (its device took none of the file table).
  uint32_t write = d.add(DMN_DOSWRITE, rw_block(Files::kFirstHandle + 1, 5000, text));
  d.run();
  ASSERT_EQ(d.rc(open), 0u);
  EXPECT_EQ(u32(d.data(open), 260), Files::kFirstHandle + 1);
  // The write block is 12 + 5000 + 1 bytes.
  EXPECT_EQ(g_channel.retries, std::vector<uint32_t>{5013});
  ASSERT_GE(g_channel.fetch_buffers.size(), 3u);
  // Fetch 0 brings the open, fetch 1 finds the write too big, and fetch 2 repeats it with the
  // length it was told.
  EXPECT_EQ(g_channel.fetch_buffers[2], 5013u);
  EXPECT_EQ(d.rc(write), 0u);
  EXPECT_EQ(u32(d.data(write), 8), 5000u);
  EXPECT_EQ(fs::file_size(d.c.root / "TAVRO" / "big"), 5000u);
}

TEST(Daemon, SynchronousCommandsAreAnsweredOnceInTheirLayoutAsynchronousOnesNever) {
  DaemonRun d;
  // The explicit length keeps the terminating zero as part of the stored value; a plain literal
  // would stop before it.
  uint32_t h1 = d.add(DMN_EAWRITESTRING, ea_block("C:/TAVRO/home/a", "QV_LC", 2, std::string("1\0", 2)));
  uint32_t h2 = d.add(DMN_EADELETE, two_names("C:/TAVRO/home/a", "QV_LC"), false);
  uint32_t h3 = d.add(DMN_EAREADSTRING, ea_block("C:/TAVRO/home/a", "qv_lc", 260));
  d.run();
  EXPECT_EQ(g_channel.answers.size(), 2u);
  EXPECT_EQ(d.answer(h2).pk.rc, 0xDEADu) << "no answer to an asynchronous command";
  for (uint32_t h : {h1, h3}) {
    const Answer& a = d.answer(h);
    EXPECT_EQ(a.pk.hcmd, h);
    EXPECT_EQ(a.pk.cmdBlockID, kBlockIdBase + h);
    // The value area starts at 524, so two bytes of value make 526 and 260 make 784.
    EXPECT_EQ(a.pk.cbCmdDataLen, h == h1 ? 526u : 784u) << "the block's own length";
  }
  // The delete ran before the read that followed it.
  EXPECT_EQ(d.rc(h3), 0u);
  // An attribute that does not exist reads as length 0 with rc 0, not as an error.
  EXPECT_EQ(u32(d.data(h3), 260), 0u);
  EXPECT_EQ(d.data(h3)[524], 0);
}

TEST(Daemon, FileHandleCommands) {
  DaemonRun d;
  const uint32_t h = Files::kFirstHandle + 1;
  uint32_t open = d.add(DMN_DOSOPEN, open_block("c:/tavro/HOME/new.txt", 0x11, 0x2012));
  uint32_t write = d.add(DMN_DOSWRITE, rw_block(h, 11, "hello world"));
  // Five back from the end of 11 bytes is position 6, where "world" begins.
  uint32_t seek = d.add(DMN_DOSSETFILEPTR, Block(16).u32(0, h).u32(4, static_cast<uint32_t>(-5)).u32(8, FILE_END));
  uint32_t read = d.add(DMN_DOSREAD, rw_block(h, 100));
  // The read before it used up the file, so this one starts at the end and must return a count of
  // 0.
  uint32_t at_end = d.add(DMN_DOSREAD, rw_block(h, 100));
  // Cuts the 11 bytes to 5, which leaves "hello" for the check on the host file.
  uint32_t cut = d.add(DMN_DOSSETFILESIZE, Block(8).u32(0, h).u32(4, 5));
  // The creation fields stay zero here, and the query later still finds a creation date, so a zero
  // date must leave the stored one alone.
  FileStatus set = {};
  set.wdate = 0x5A21;
  set.wtime = 0x6000;
  set.attrFile = 0x21;
  Block info_in(40);
  info_in.u32(0, h).u32(4, 1).u32(36, 24);
  // The status structure begins at 8, after handle and level; its length goes in at 36.
  std::memcpy(&info_in.b[8], &set, 24);
  uint32_t setinfo = d.add(DMN_DOSSETFILEINFO, info_in);
  uint32_t query = d.add(DMN_DOSQUERYFILEINFO, Block(40).u32(0, h).u32(4, 1).u32(36, 24));
  uint32_t close = d.add(DMN_DOSCLOSE, Block(4).u32(0, h));
  uint32_t close_again = d.add(DMN_DOSCLOSE, Block(4).u32(0, h));
  // The device was opened first and holds kFirstHandle. A command must not be able to close it, or
  // the daemon would lose its channel.
  uint32_t close_device = d.add(DMN_DOSCLOSE, Block(4).u32(0, Files::kFirstHandle));
  uint32_t open_device = d.add(DMN_DOSOPEN, open_block("TAVROD$", 0x01, 0x42));
  d.run();
  EXPECT_EQ(d.exit_code, 0u);
  EXPECT_EQ(d.rc(open), 0u);
  EXPECT_EQ(u32(d.data(open), 260), h);
  EXPECT_EQ(u32(d.data(open), 264), FILE_CREATED);
  EXPECT_EQ(u32(d.data(write), 8), 11u);
  EXPECT_EQ(u32(d.data(seek), 12), 6u);
  EXPECT_EQ(d.rc(read), 0u);
  EXPECT_EQ(u32(d.data(read), 8), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d.data(read)[12]), 5), "world");
  EXPECT_EQ(d.rc(at_end), 0u) << "end of file is no error";
  EXPECT_EQ(u32(d.data(at_end), 8), 0u);
  EXPECT_EQ(d.rc(cut), 0u);
  EXPECT_EQ(d.rc(setinfo), 0u);
  ASSERT_EQ(d.rc(query), 0u);
  const Bytes& q = d.data(query);
  // Offsets are written as 8 for the start of the structure plus the field's place within it.
  EXPECT_EQ(u16(q, 8 + 8), 0x5A21);  // wdate
  EXPECT_EQ(u16(q, 8 + 10), 0x6000);
  EXPECT_NE(u16(q, 8 + 0), 0) << "creation was stamped";
  EXPECT_EQ(u32(q, 8 + 12), 5u);      // cbFile
  // Five bytes of content are reported as one whole 4096-byte unit.
  EXPECT_EQ(u32(q, 8 + 16), 4096u);   // cbFileAlloc
  EXPECT_EQ(u32(q, 8 + 20), 0x21u);   // attrFile
  EXPECT_EQ(d.rc(close), 0u);
  EXPECT_EQ(d.rc(close_again), 6u);
  EXPECT_EQ(d.rc(close_device), 6u) << "the daemon keeps its own device";
  EXPECT_EQ(d.rc(open_device), 5u);
  std::ifstream in(d.c.root / "TAVRO" / "home" / "new.txt");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "hello");
}

TEST(Daemon, PathCommands) {
  DaemonRun d;
  // The steps share one directory tree and run in order, so moving or removing one changes what
  // later ones find. For example, the second copy fails with 5 because the first already made the
  // target, and the read-only attribute must be cleared before the file can be deleted.
  struct Step {
    uint32_t cmd;
    Block block;
    uint32_t rc;
  } steps[] = {
      {DMN_DOSCREATEDIR, Block(272).text(0, "C:/TAVRO/dir"), 0},
      {DMN_DOSCREATEDIR, Block(272).text(0, "C:/TAVRO/DIR"), 5},
      {DMN_DOSCREATEDIR, Block(272).text(0, "C:/TAVRO/no/dir"), 3},
      {DMN_DOSCREATEDIR, Block(272).text(0, "C:/TAVRO/b<d"), 123},
      {DMN_DOSCOPY, Block(524).text(0, "C:/TAVRO/home/a").text(260, "C:/TAVRO/dir/b").u32(520, 5), 0},
      {DMN_DOSCOPY, Block(524).text(0, "C:/TAVRO/home/a").text(260, "C:/TAVRO/dir/b").u32(520, 0), 5},
      {DMN_ZAVFS_RENAME, two_names("C:/TAVRO/dir/b", "C:/TAVRO/dir/c"), 0},
      {DMN_DOSMOVE, two_names("C:/TAVRO/dir/c", "C:/TAVRO/dir/C"), 0},
      {DMN_DOSMOVE, two_names("C:/TAVRO/dir/C", "C:/TAVRO/home/a"), 5},
      {DMN_DOSMOVE, two_names("C:/TAVRO/dir/none", "C:/TAVRO/dir/x"), 2},
      {DMN_DOSDELETEDIR, one_name("C:/TAVRO/dir"), 5},
      {DMN_DOSDELETE, one_name("C:/TAVRO/dir"), 5},
      {DMN_DOSSETPATHINFO, set_attr("C:/TAVRO/dir/c", FILE_READONLY), 0},
      {DMN_DOSDELETE, one_name("C:/TAVRO/dir/c"), 5},
      {DMN_DOSSETPATHINFO, set_attr("C:/TAVRO/dir/c", FILE_ARCHIVED), 0},
      {DMN_DOSSETPATHINFO, set_attr("C:/TAVRO/dir/zz", FILE_ARCHIVED), 2},
      {DMN_DOSDELETE, one_name("C:/TAVRO/dir/c"), 0},
      {DMN_DOSDELETE, one_name("C:/TAVRO/dir/c"), 2},
      {DMN_DOSDELETE, one_name("C:/TAVRO/nodir/c"), 3},
      {DMN_DOSDELETEDIR, one_name("C:/TAVRO/dir"), 0},
      {DMN_DOSDELETE, one_name("Q:/x"), 15},
  };
  std::vector<uint32_t> handles;
  for (const Step& s : steps) handles.push_back(d.add(s.cmd, s.block));
  d.run();
  // Handles were collected in step order, so the index links each answer to its expected code.
  for (size_t i = 0; i < handles.size(); i++)
    EXPECT_EQ(d.rc(handles[i]), steps[i].rc) << "step " << i;
  EXPECT_FALSE(fs::exists(d.c.root / "TAVRO" / "dir"));
}

TEST(Daemon, ExtendedAttributesAndFileInformation) {
  DaemonRun d;
  const std::string a = "C:/TAVRO/home/a";
  // Lengths include the terminating zero, so "33188" counts as 6.
  d.add(DMN_EAWRITESTRING, ea_block(a, "QV_MODE", 6, std::string("33188\0", 6)));
  d.add(DMN_EAWRITESTRING, ea_block(a, "QV_UID", 3, std::string("-2\0", 3)));
  // Not a number on purpose: the parsed-field mask must leave its bit clear.
  d.add(DMN_EAWRITESTRING, ea_block(a, "QV_GID", 2, std::string("x\0", 2)));
  d.add(DMN_EAWRITESTRING, ea_block(a, "QV_LT", 16, std::string("C:/TAVRO/home/m\0", 16)));
  uint32_t read = d.add(DMN_EAREADSTRING, ea_block(a, "qv_mode", 260));
  uint32_t missing = d.add(DMN_EAREADSTRING, ea_block(a, "QV_NONE", 260));
  uint32_t of_nothing = d.add(DMN_EAREADSTRING, ea_block("C:/TAVRO/home/zz", "QV_MODE", 260));
  uint32_t info = d.add(DMN_GETFILEINFO, Block(584).text(0, a));
  uint32_t dir = d.add(DMN_GETFILEINFO, Block(584).text(0, "C:/TAVRO/home"));
  uint32_t none = d.add(DMN_GETFILEINFO, Block(584).text(0, "C:/TAVRO/home/zz"));
  // The all-ones count asks for as many entries as fit in the 200 bytes, and comes back as the
  // number returned, 4.
  uint32_t list = d.add(DMN_DOSENUMATTRIBUTE,
                        Block(280 + 200).u32(0, 1).text(4, a).u32(264, 1).u32(268, 200).u32(272, 0xFFFFFFFF).u32(276, 1));
  // Backslashes and different letter case must still reach the same file.
  uint32_t path = d.add(DMN_DOSQUERYPATHINFO, Block(528).text(0, "c:\\tavro\\home\\A").u32(260, 2).u32(264, 28));
  d.run();
  EXPECT_EQ(d.rc(read), 0u);
  EXPECT_EQ(u32(d.data(read), 260), 6u);
  EXPECT_EQ(str(d.data(read), 524), "33188");
  EXPECT_EQ(d.rc(missing), 0u);
  EXPECT_EQ(u32(d.data(missing), 260), 0u);
  EXPECT_EQ(d.data(missing)[524], 0);
  EXPECT_EQ(d.rc(of_nothing), 2u);

  ASSERT_EQ(d.rc(info), 0u);
  const Bytes& f = d.data(info);
  EXPECT_EQ(str(f, 260), "C:/TAVRO/home/m");
  EXPECT_EQ(u32(f, 520 + 12), 5u);  // fs4.cbFile
  EXPECT_EQ(u32(f, 520 + 20) & 0x10, 0u);
  EXPECT_EQ(static_cast<int32_t>(u32(f, 564)), 33188);
  EXPECT_EQ(static_cast<int32_t>(u32(f, 568)), -2);
  // The value 3 is bits 0 and 1, one for each number that could be parsed.
  EXPECT_EQ(u32(f, 580), 3u) << "mode and uid parsed, gid not";
  EXPECT_EQ(u32(f, 576), 0u);
  ASSERT_EQ(d.rc(dir), 0u);
  EXPECT_EQ(u32(d.data(dir), 548), 2u) << "\".\" and \"..\"";
  // The only file in the directory is the one named a.
  EXPECT_EQ(u32(d.data(dir), 552), 1u);
  EXPECT_EQ(u32(d.data(dir), 520 + 20) & 0x10, 0x10u);
  EXPECT_EQ(d.rc(none), 2u);

  ASSERT_EQ(d.rc(list), 0u);
  EXPECT_EQ(u32(d.data(list), 272), 4u);
  const uint8_t* e = &d.data(list)[280];
  EXPECT_EQ(e[5], 7);  // cbName
  EXPECT_EQ(e[6], 6);  // cbValue
  EXPECT_STREQ(reinterpret_cast<const char*>(e + 8), "QV_MODE");
  // Eight fixed bytes, seven of name and one terminator make 16, which needs no padding.
  EXPECT_EQ(u32(d.data(list), 280), 16u) << "next entry, 4-aligned";

  ASSERT_EQ(d.rc(path), 0u);
  EXPECT_EQ(u32(d.data(path), 268 + 12), 5u);
  // An empty attribute list still counts its own 4-byte length field, so only a larger value shows
  // that attributes exist.
  EXPECT_GT(u32(d.data(path), 268 + 24), 4u) << "cbList counts the EAs";
}

TEST(Daemon, SearchListsDotEntriesFirstThenNamesInOrderThenNoMoreFiles) {
  DaemonRun d;
  std::ofstream(d.c.root / "TAVRO" / "home" / "B.txt") << "bb";
  fs::create_directories(d.c.root / "TAVRO" / "home" / "Sub");
  // A colon is allowed in a host file name but not in an OS/2 one, so the listing must leave this
  // file out.
  std::ofstream(d.c.root / "TAVRO" / "home" / "bad:name") << "hidden from OS/2";
  uint32_t first = d.add(DMN_DOSFINDFIRST, find_first("C:/TAVRO/home/*"));
  std::vector<uint32_t> next;
  // hDir of a fresh search is the first one the daemon hands out.
  for (int i = 0; i < 5; i++) next.push_back(d.add(DMN_DOSFINDNEXT, find_next(2)));
  uint32_t close = d.add(DMN_DOSFINDCLOSE, Block(4).u32(0, 2));
  uint32_t close_again = d.add(DMN_DOSFINDCLOSE, Block(4).u32(0, 2));
  uint32_t nodir = d.add(DMN_DOSFINDFIRST, find_first("C:/TAVRO/nodir/*"));
  uint32_t nomatch = d.add(DMN_DOSFINDFIRST, find_first("C:/TAVRO/home/*.none"));
  uint32_t single = d.add(DMN_DOSFINDFIRST, find_first("C:/TAVRO/home/b.TXT"));
  // Overwrites the request for a new handle with a number that no search was given.
  uint32_t unknown = d.add(DMN_DOSFINDFIRST, find_first("C:/TAVRO/home/*").u32(0, 77));
  d.run();
  ASSERT_EQ(d.rc(first), 0u);
  EXPECT_EQ(u32(d.data(first), 0), 2u);
  EXPECT_EQ(u32(d.data(first), 8), 1u);
  // The returned entry starts at 280, with its name 33 bytes in and the name's length in the byte
  // before.
  std::vector<std::string> names = {str(d.data(first), 280 + 33)};
  EXPECT_EQ(u32(d.data(first), 280 + 24), 0x10u);
  EXPECT_EQ(u32(d.data(first), 280 + 0), 0u) << "the only entry is the last";
  for (uint32_t h : next)
    if (d.rc(h) == 0) names.push_back(str(d.data(h), 280 + 33));
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "B.txt", "Sub"}));
  EXPECT_EQ(d.data(next[2])[280 + 32], 5) << "cchName";
  EXPECT_EQ(u32(d.data(next[2]), 280 + 16), 2u) << "cbFile";
  EXPECT_EQ(d.rc(next[4]), 18u);
  EXPECT_EQ(u32(d.data(next[4]), 8), 0u);
  EXPECT_EQ(d.rc(close), 0u);
  EXPECT_EQ(d.rc(close_again), 6u);
  EXPECT_EQ(d.rc(nodir), 3u);
  // An existing directory without a match gives 18, while a missing directory gives 3.
  EXPECT_EQ(d.rc(nomatch), 18u);
  EXPECT_EQ(u32(d.data(nomatch), 8), 0u);
  ASSERT_EQ(d.rc(single), 0u);
  // The pattern matches in any case, but the answer carries the name as stored.
  EXPECT_EQ(str(d.data(single), 280 + 33), "B.txt");
  EXPECT_EQ(d.rc(unknown), 6u) << "a handle never given out";
}

TEST(Daemon, SystemCommands) {
  DaemonRun d;
  uint32_t disk = d.add(DMN_DOSQUERYCURRENTDISK, Block(8));
  uint32_t root = d.add(DMN_DOSSCANENV, Block(2000).text(0, "TAVROROOT"));
  uint32_t unset = d.add(DMN_DOSSCANENV, Block(2000).text(0, "NOPE"));
  // Items 1 to 25 at four bytes each fill the 100-byte area exactly; the next request asks for one
  // item more.
  uint32_t sys = d.add(DMN_DOSQUERYSYSINFO, Block(12 + 100).u32(0, 1).u32(4, 25).u32(8, 100));
  uint32_t sys_bad = d.add(DMN_DOSQUERYSYSINFO, Block(12 + 100).u32(0, 1).u32(4, 26).u32(8, 100));
  // The explicit length of 25 keeps the embedded zeros: program name, zero, argument, and the two
  // zeros that end the list.
  std::string args = std::string("C:\\TAVRO\\bin\\park.exe\0x\0\0", 25);
  Block exec(544 + args.size() + 2);
  exec.u32(260, 260).u32(264, 1).text(276, "C:\\TAVRO\\BIN\\PARK.EXE").u32(536, static_cast<uint32_t>(args.size()));
  exec.text(544, args);
  uint32_t start = d.add(DMN_DOSEXECPGM, exec);
  Block bad_exec(546);
  // This file holds only "hello", so it exists but cannot be run as a program.
  bad_exec.u32(260, 260).u32(264, 1).text(276, "C:\\TAVRO\\home\\a");
  uint32_t not_a_program = d.add(DMN_DOSEXECPGM, bad_exec);
  uint32_t beep = d.add(DMN_DOSBEEP, Block(8).u32(0, 440).u32(4, 100));
  // Queued before the two log commands, because the file must be named before lines go into it.
  uint32_t logname = d.add(DMN_SETLOGNAME, Block(20).text(0, "C:\\TAVRO\\boot.log"));
  d.add(DMN_LOG, Block(8).text(0, "line 1\n"), false);
  d.add(DMN_LOG, Block(8).text(0, "line 2\n"), false);
  // An unknown command must be answered with an error and not end the daemon.
  uint32_t unknown = d.add(999, Block(4));
  d.run();
  EXPECT_EQ(u32(d.data(disk), 0), 3u);
  // Drive bits count from A as bit 0, so C alone is bit 2.
  EXPECT_EQ(u32(d.data(disk), 4), 1u << 2);
  EXPECT_EQ(d.rc(root), 0u);
  EXPECT_EQ(str(d.data(root), 0), "C:\\TAVRO");
  EXPECT_EQ(d.rc(unset), 203u);
  ASSERT_EQ(d.rc(sys), 0u);
  EXPECT_EQ(u32(d.data(sys), 0), 260u) << "item 1 over the header";
  // Items start at 1, so item 17 is at index 16; the expected value is 512 times 1048576, or
  // 536870912.
  EXPECT_EQ(u32(d.data(sys), 16 * 4), 512u << 20) << "item 17";
  EXPECT_NE(d.rc(sys_bad), 0u);
  // On success, item 1 would have replaced this field with 260.
  EXPECT_EQ(u32(d.data(sys_bad), 0), 1u) << "the header stays on error";
  ASSERT_EQ(d.rc(start), 0u);
  uint32_t pid = u32(d.data(start), 268);
  EXPECT_NE(pid, 0u);
  EXPECT_TRUE(d.os2.programs().alive(static_cast<uint16_t>(pid)));
  EXPECT_EQ(d.rc(not_a_program), 191u);
  EXPECT_EQ(d.rc(beep), 0u);
  EXPECT_EQ(d.rc(logname), 0u);
  EXPECT_EQ(d.rc(unknown), 1u);
  std::ifstream in(d.c.root / "TAVRO" / "boot.log");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // Asynchronous commands get no answer, so the file is the evidence that both ran, and in order.
  EXPECT_EQ(all, "line 1\nline 2\n");
}

}  // namespace
