// The main device's IOCTLs: dispatch by category, packet checks, driver information, the
// issuing open's system file number, memory only the open that got it can give back, and
// kernel memory that programs address themselves.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "linux/vmalloc.h"
#include "os2/devhlp.h"
#include "os2/qvdevlist.h"
#include "os2/qvioctl.h"
#include "os2/qvmmap.h"
#include "os2/qvvars.h"
#include "os2/reqpkt.h"
#include "sim/memory/physmem.h"
#include "sim/memory/vm.h"

namespace {

using namespace tavro;

// One row of the dispatch table. The status is the whole value QV_StratIOCtl returns, with OS/2's
// error bit 0x8000 and done bit 0x0100 in it. So 0x8103 is both bits with code 3, unknown command,
// and 0x8113 is both with code 0x13, invalid parameter.
struct Dispatch {
  const char* name;
  u8 category, function;
  u32 status;
};
void PrintTo(const Dispatch& c, std::ostream* os) { *os << c.name; }
class DispatchTest : public ::testing::TestWithParam<Dispatch> {};

// No packets at all: what each category answers before it needs one.
TEST_P(DispatchTest, CategoryAndFunctionChooseTheStatus) {
  const Dispatch& p = GetParam();
  daemon_test::DaemonMachine dm;
  u32 status = 0;
  // Starts at 1 so that the 0 expected at the end has to come from current_fileId and not from
  // this initial value.
  u16 file_after = 1;
  dm.tm.ring0([&] {
    QV_RP rp{};
    rp.Length = sizeof rp;
    rp.Command = CMDGenIOCTL;
    rp.IOCtl.Category = p.category;
    rp.IOCtl.Function = p.function;
    // A number other than 0, so that an id left behind in current_fileId after the request would
    // show.
    rp.IOCtl.FileID = 7;
    // A data pointer with length 0 is neither locked nor read.
    rp.IOCtl.DataPacket = make_far16(0xFFF8, 0);
    status = QV_StratIOCtl(&rp);
    file_after = current_fileId;
  });
  EXPECT_EQ(status, p.status);
  EXPECT_EQ(file_after, 0);
}

// With no packet, an unknown function and a missing packet give different answers: category 0xA0
// answers 0x8103 for function 9 but 0x8113 for function 1, which exists and needs its packet. The
// daemon's fetch, 0xF0/1, answers 0x8103 here, although a packet that is present but short gets
// 0x8113 in kShort below.
INSTANTIATE_TEST_SUITE_P(
    Categories, DispatchTest,
    ::testing::Values(Dispatch{"Below0xA0", 0x9F, 1, 0x8103}, Dispatch{"Above0xF0", 0xF1, 1, 0x8103},
                      Dispatch{"A3", 0xA3, 1, 0x8103}, Dispatch{"A4", 0xA4, 0, 0x8103},
                      Dispatch{"A2Any", 0xA2, 77, 0x0100}, Dispatch{"B0Three", 0xB0, 3, 0x0100},
                      Dispatch{"B0Zero", 0xB0, 0, 0x8103}, Dispatch{"B0Seven", 0xB0, 7, 0x8103},
                      Dispatch{"A0Unknown", 0xA0, 9, 0x8103}, Dispatch{"A1Unknown", 0xA1, 3, 0x8103},
                      Dispatch{"A5Unknown", 0xA5, 3, 0x8103},
                      Dispatch{"A0MissingPacket", 0xA0, 1, 0x8113},
                      Dispatch{"A1MissingPacket", 0xA1, 1, 0x8113},
                      Dispatch{"A5FreeMissingPacket", 0xA5, 2, 0x8113},
                      Dispatch{"DaemonFetchMissingPackets", 0xF0, 1, 0x8103},
                      Dispatch{"DaemonUnknownFunction", 0xF0, 3, 0x8103}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- through a program's opens ----

struct Call {
  // The status starts at 0, which no row of kShort expects, so a call that was never made fails
  // its comparison.
  uint16_t rc = 0xEEEE, status = 0;
};

// What client() saw, kept for the tests to judge after the program has ended. The return codes
// start at values the tests reject, such as vm_rc at 1 where 0 is expected and freephys_other at 0
// where 1 is expected, so a client that gives up early does not pass for one that got its answers.
struct Results {
  uint32_t h1 = 0, h2 = 0;
  // 13 words of 4 bytes: three numbers, 32 bytes of text from byte 12 to byte 43, then two counts
  // at bytes 44 and 48.
  uint8_t info[52];
  uint32_t sfn1 = 0, sfn2 = 0;
  // One slot for each row of kShort. client() runs its index up to std::size(kShort), so a row
  // added there needs a slot here.
  Call short_calls[6];
  int32_t vm_rc = 1, vm_zero_rc = 1, vfree_other = 1, vfree_inside = 1, vfree_own = 1,
          vfree_again = 1;
  uint32_t kmem = 0, kphys = 0, kvirt = 1;
  int32_t phys_rc = 1, freephys_other = 0, freephys_own = 1;
  uint32_t phys = 0;
  int32_t lock_rc = 1, unlock_other = 0, unlock_own = 1, lock_kernel = 0;
  uint32_t pages = 0;
  int32_t freephys_after_close = 0;  // 1 + the open whose allocation failed, 0 for none
  daemon_test::Holdings before_opens, after_opens;
};
Results g_run;

// A length of 0 also means that client() passes a null pointer for that packet.
struct Short {
  const char* name;
  uint8_t category, function;
  uint32_t parm_len, data_len;
  uint16_t status;
};
// The short rows sit just under what the driver asks for: 51 bytes of the 52 of driver
// information, 11 of the 12 that kernel memory returns. The last row is the counterpart, a whole
// packet of zeros that must be answered with plain done.
const Short kShort[] = {
    {"DriverInfoDataOneByteShort", 0xA1, 1, 0, 51, 0x8113},
    {"AllocPhysParmOneByteShort", 0xA0, 1, 15, 0, 0x8113},
    {"VmallocDataShort", 0xA5, 1, 12, 11, 0x8113},
    {"DaemonPacketShort", 0xF0, 1, 23, 100, 0x8113},
    {"VdhAllocPagesShort", 0xA0, 0xA0, 15, 0, 0x8113},
    {"VdhFreePagesWhole", 0xA0, 0xA1, 4, 0, 0x0100},
};

// The lengths are taken by value and their copies serve as the in-out lengths of DosDevIOCtl, so
// the lengths that come back are dropped. The result is the API's own return code; the driver's
// answer goes to *status.
uint16_t ioctl(sim::Os2Api& api, uint32_t h, uint8_t cat, uint8_t fn, void* parm, uint32_t plen,
               void* data, uint32_t dlen, uint16_t* status) {
  return api.DosDevIOCtl(h, cat, fn, parm, plen, &plen, data, dlen, &dlen, status);
}

// Makes every request of the MainDevice tests in one run and checks nothing itself. Both opens
// belong to the same program, so a refusal on h2 shows that the driver tells opens apart and not
// merely processes.
int client(sim::ProgramContext& ctx) {
  Results& r = g_run;
  sim::Os2Api& api = *ctx.api;
  uint32_t action = 0;
  if (api.DosOpen("TAVRO32$", &r.h1, &action, 0, 0, 1, 0x42) ||
      api.DosOpen("TAVRO32$", &r.h2, &action, 0, 0, 1, 0x42))
    return 1;
  uint16_t st = 0;
  auto* info = static_cast<uint8_t*>(ctx.alloc(52));
  // Filled with 0xEE so that a byte the driver leaves unwritten cannot look like one of the zeros
  // the test expects.
  std::memset(info, 0xEE, 52);
  ioctl(api, r.h1, 0xA1, 1, nullptr, 0, info, 52, &st);
  std::memcpy(r.info, info, 52);
  auto* sfn = static_cast<uint32_t*>(ctx.alloc(4));
  ioctl(api, r.h1, 0xA1, 2, nullptr, 0, sfn, 4, &st);
  r.sfn1 = *sfn;
  ioctl(api, r.h2, 0xA1, 2, nullptr, 0, sfn, 4, &st);
  r.sfn2 = *sfn;

  // All the steps below lay their packets over these two buffers, so each answer has to be copied
  // to r before the next packet is written.
  auto* parm = static_cast<uint8_t*>(ctx.alloc(64));
  auto* data = static_cast<uint8_t*>(ctx.alloc(128));
  for (size_t i = 0; i < std::size(kShort); i++) {
    // Clears what the row before may have left, so that only the lengths decide the answer.
    std::memset(parm, 0, 64);
    const Short& s = kShort[i];
    r.short_calls[i].rc = ioctl(api, r.h1, s.category, s.function, s.parm_len ? parm : nullptr,
                                s.parm_len, s.data_len ? data : nullptr, s.data_len,
                                &r.short_calls[i].status);
  }

  // Kernel memory: only the open that got it frees it, and only at its start.
  auto* vm = reinterpret_cast<_QVIOCPA_MEM_VMALLOC*>(parm);
  auto* vmd = reinterpret_cast<_QVIOCDP_MEM_VMALLOC*>(data);
  *vm = {1, 0, 0};
  // A size of 0 must be refused with -22, Linux's -EINVAL. The packet's rc is set to 1 beforehand,
  // so an unanswered packet differs from both success and refusal.
  ioctl(api, r.h1, 0xA5, 1, vm, 12, vmd, 12, &st);
  r.vm_zero_rc = vm->rc;
  *vm = {1, 4096, 0};
  ioctl(api, r.h1, 0xA5, 1, vm, 12, vmd, 12, &st);
  r.vm_rc = vm->rc;
  r.kmem = vmd->kernelMem;
  r.kphys = vmd->physMem;
  r.kvirt = vmd->virtMem;
  // Shares parm with vm. The address to free survives only because it was saved in r.kmem.
  auto* vf = reinterpret_cast<_QVIOCPA_MEM_VFREE*>(parm);
  *vf = {1, r.kmem};
  ioctl(api, r.h2, 0xA5, 2, vf, 8, nullptr, 0, &st);
  r.vfree_other = vf->rc;
  *vf = {1, r.kmem + 4};
  // Four bytes past the start lies inside the area but is not the address that was handed out.
  ioctl(api, r.h1, 0xA5, 2, vf, 8, nullptr, 0, &st);
  r.vfree_inside = vf->rc;
  *vf = {1, r.kmem};
  // Success here also shows that the two refused frees left the open's record in place.
  ioctl(api, r.h1, 0xA5, 2, vf, 8, nullptr, 0, &st);
  r.vfree_own = vf->rc;
  *vf = {1, r.kmem};
  ioctl(api, r.h1, 0xA5, 2, vf, 8, nullptr, 0, &st);
  r.vfree_again = vf->rc;

  // Physical memory.
  auto* ap = reinterpret_cast<_QVIOCPA_MEM_ALLOCPHYS*>(parm);
  auto* apd = reinterpret_cast<_QVIOCDP_MEM_ALLOCPHYS*>(data);
  *ap = {1, 4096};
  ioctl(api, r.h1, 0xA5, 5, ap, 8, apd, 4, &st);
  r.phys_rc = ap->rc;
  r.phys = apd->physMem;
  // The refusal expected from h2 is 1, so that packet starts with rc 0; the owner's starts with 1
  // because 0 is expected. Either way a packet left unanswered fails the test.
  auto* fp = reinterpret_cast<_QVIOCPA_MEM_FREEPHYS*>(parm);
  *fp = {0, r.phys};
  ioctl(api, r.h2, 0xA5, 6, fp, 8, nullptr, 0, &st);
  r.freephys_other = fp->rc;
  *fp = {1, r.phys};
  ioctl(api, r.h1, 0xA5, 6, fp, 8, nullptr, 0, &st);
  r.freephys_own = fp->rc;

  // Page locks of the program's own memory.
  auto* target = static_cast<uint8_t*>(ctx.alloc(4096));
  auto* handle = static_cast<uint8_t*>(ctx.alloc(12));
  auto* lk = reinterpret_cast<_QVIOCPA_DEH_VMLOCK*>(parm);
  *lk = {1, VMDHL_LONG, reinterpret_cast<uint32_t>(target), 4096,
         reinterpret_cast<uint32_t>(handle), 0, 0};
  ioctl(api, r.h1, 0xA0, 7, lk, 28, nullptr, 0, &st);
  r.lock_rc = lk->rc;
  r.pages = lk->pagelistSize;
  // Placed past the 28 bytes of lk, so both packets fit in the 64 bytes of parm without
  // overlapping. Both unlocks name the same handle address, and only the issuing open differs.
  auto* ul = reinterpret_cast<_QVIOCPA_DEH_VMUNLOCK*>(parm + 32);
  *ul = {0, reinterpret_cast<uint32_t>(handle)};
  ioctl(api, r.h2, 0xA0, 8, ul, 8, nullptr, 0, &st);
  r.unlock_other = ul->rc;
  *ul = {1, reinterpret_cast<uint32_t>(handle)};
  ioctl(api, r.h1, 0xA0, 8, ul, 8, nullptr, 0, &st);
  r.unlock_own = ul->rc;
  *lk = {0, VMDHL_LONG, reinterpret_cast<uint32_t>(target), 4096, 0xC0001000u, 0, 0};
  // The same lock as the one that succeeded, except for the address of the handle. The refusal
  // therefore comes from that address and not from the memory to be locked.
  ioctl(api, r.h1, 0xA0, 7, lk, 28, nullptr, 0, &st);
  r.lock_kernel = lk->rc;

  // A closed open's records are dropped with it and its memory given back: many short-lived
  // opens, each getting memory, never fill the driver's table nor use memory up.
  r.before_opens = daemon_test::holdings();
  for (int i = 0; i < 200 && r.freephys_after_close == 0; i++) {
    uint32_t h = 0;
    if (api.DosOpen("TAVRO32$", &h, &action, 0, 0, 1, 0x42)) return 1;
    *ap = {1, 4096};
    // This memory is not freed by the program: giving it back is left to the DosClose below.
    ioctl(api, h, 0xA5, 5, ap, 8, apd, 4, &st);
    // Counted from 1 so that 0 can mean no failure: if the third open failed, i is 2 and 3 is
    // stored. A value other than 0 also ends the loop.
    if (ap->rc != 0) r.freephys_after_close = i + 1;
    api.DosClose(h);
  }
  // Taken while h1 and h2 are still open, as they were for before_opens. Closing them first would
  // put their own holdings into the difference.
  r.after_opens = daemon_test::holdings();

  api.DosClose(r.h1);
  api.DosClose(r.h2);
  return 0;
}

// Each test gets a new machine and runs the whole client again, then looks at its own part of
// g_run.
class MainDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the starting values back, so that no test reads the answers of the one before.
    g_run = Results{};
    dm_.wait_program(dm_.start("client", client));
  }
  daemon_test::DaemonMachine dm_;
};

TEST_F(MainDevice, DriverInformationIsWrittenWhole) {
  uint32_t w[13];
  std::memcpy(w, g_run.info, sizeof w);
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[1], 9u);
  EXPECT_EQ(w[2], 3200u);
  EXPECT_STREQ(reinterpret_cast<const char*>(g_run.info + 12), "TAVRO project");
  // The last byte of the text field. The text has 13 characters and ends at byte 24, with its
  // terminator at 25, so a 0 at 43 shows that the rest of the field was written too and the 0xEE
  // filling is gone.
  EXPECT_EQ(g_run.info[43], 0);
  EXPECT_EQ(w[11], 0u);  // modules
  EXPECT_EQ(w[12], 0u);  // video devices
}

TEST_F(MainDevice, SystemFileNumberIsTheIssuingOpens) {
  EXPECT_NE(g_run.sfn1, 0u);
  EXPECT_NE(g_run.sfn2, 0u);
  EXPECT_NE(g_run.sfn1, g_run.sfn2);
}

TEST_F(MainDevice, PacketsShorterThanTheirRecordAnswer8113) {
  for (size_t i = 0; i < std::size(kShort); i++) {
    SCOPED_TRACE(kShort[i].name);
    EXPECT_EQ(g_run.short_calls[i].status, kShort[i].status);
  }
}

TEST_F(MainDevice, KernelMemoryIsFreedOnlyByTheOpenThatGotItAndOnlyOnce) {
  EXPECT_EQ(g_run.vm_zero_rc, -22);
  EXPECT_EQ(g_run.vm_rc, 0);
  EXPECT_NE(g_run.kmem, 0u);
  EXPECT_NE(g_run.kphys, 0u);
  EXPECT_NE(g_run.kvirt, 0u);
  // 0xC0000000 is where the kernel half begins; the address given to the program must lie below
  // it.
  EXPECT_LT(g_run.kvirt, 0xC0000000u);
  EXPECT_EQ(g_run.vfree_other, -22);
  EXPECT_EQ(g_run.vfree_inside, -22);
  EXPECT_EQ(g_run.vfree_own, 0);
  EXPECT_EQ(g_run.vfree_again, -22);
}

TEST_F(MainDevice, PhysicalMemoryIsFreedOnlyByTheOpenThatGotIt) {
  EXPECT_EQ(g_run.phys_rc, 0);
  EXPECT_NE(g_run.phys, 0u);
  // A refused FreePhys answers 1, unlike the -22 of a refused vfree.
  EXPECT_EQ(g_run.freephys_other, 1);
  EXPECT_EQ(g_run.freephys_own, 0);
}

TEST_F(MainDevice, ClosedOpensLeaveNoMemoryRecordsBehind) {
  EXPECT_EQ(g_run.freephys_after_close, 0);
  EXPECT_EQ(g_run.after_opens, g_run.before_opens);
}

TEST_F(MainDevice, PageLocksAreUnlockedOnlyByTheOpenThatTookThem) {
  EXPECT_EQ(g_run.lock_rc, 0);
  EXPECT_EQ(g_run.unlock_other, ERROR_INVALID_HANDLE);
  EXPECT_EQ(g_run.unlock_own, 0);
  EXPECT_EQ(g_run.lock_kernel, ERROR_INVALID_PARAMETER);  // a handle in the kernel half
}

// ---- kernel memory in the programs' own address space ----

// Steps the test and its programs take in turn.
class Baton {
 public:
  // Steps are meant to rise. The number stays until the next post, so one made before the other
  // side waits is not lost.
  void post(int step) {
    std::lock_guard g(m_);
    step_ = step;
    cv_.notify_all();
  }
  // True once the step or a later one was posted, false after 20 seconds, so that a side that
  // stopped cannot hang the run. The test asserts the result; the programs go on regardless.
  bool wait(int step) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return step_ >= step; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int step_ = 0;
};

constexpr uint32_t kPages = 4;

// Shared by the test and both programs. A side fills its fields before it posts a step and the
// other reads them after waiting for that step, so the baton's mutex orders the accesses.
struct Owner {
  Baton baton;
  int32_t rc = 1, other_open_rc = 0, other_program_rc = 0, free_rc = 1, free_again_rc = 0;
  uint32_t kernel = 0, phys = 0, virt = 0;
  uint8_t seen[kPages][16];        // what the program read at virt after the kernel wrote
  bool own_bytes_kept = false;     // after the others' failed frees
  // The second program's own memory.
  int32_t b_rc = 1, b_free_rc = 1;
  uint32_t b_virt = 0;
  bool b_own_bytes = false;
};
Owner g_owner;

// Each page starts at another value, so exchanged pages are noticed: byte 2 of page 1 is 0xA0 + 7
// + 2 = 0xA9. Over four pages the values run from 0xA0 to 0xC4 and those of kernel_byte from 0x10
// to 0x2E, so the two writers cannot be confused.
uint8_t program_byte(uint32_t page, uint32_t i) { return static_cast<uint8_t>(0xA0 + page * 7 + i); }
uint8_t kernel_byte(uint32_t page, uint32_t i) { return static_cast<uint8_t>(0x10 + page * 5 + i); }

// Returns the rc the driver left in the packet, or 1 if it left none, since the API's return code
// and the status are dropped. The data packet is cleared first, so the addresses are 0 unless the
// driver stores them. Only phys may be null.
int32_t vmalloc_ioctl(sim::ProgramContext& ctx, uint32_t h, uint32_t size, uint32_t* kernel,
                      uint32_t* phys, uint32_t* virt) {
  auto* p = static_cast<_QVIOCPA_MEM_VMALLOC*>(ctx.alloc(sizeof(_QVIOCPA_MEM_VMALLOC)));
  auto* d = static_cast<_QVIOCDP_MEM_VMALLOC*>(ctx.alloc(sizeof(_QVIOCDP_MEM_VMALLOC)));
  *p = {1, size, 0};
  *d = {};
  uint16_t st = 0;
  ioctl(*ctx.api, h, 0xA5, 1, p, sizeof *p, d, sizeof *d, &st);
  *kernel = d->kernelMem;
  if (phys) *phys = d->physMem;
  *virt = d->virtMem;
  return p->rc;
}

int32_t vfree_ioctl(sim::ProgramContext& ctx, uint32_t h, uint32_t kernel) {
  auto* p = static_cast<_QVIOCPA_MEM_VFREE*>(ctx.alloc(sizeof(_QVIOCPA_MEM_VFREE)));
  *p = {1, kernel};
  uint16_t st = 0;
  ioctl(*ctx.api, h, 0xA5, 2, p, sizeof *p, nullptr, 0, &st);
  return p->rc;
}

// Looks at bytes 100 to 115 of each page, where owner() wrote. The reads are volatile so that they
// really go to memory.
bool program_bytes_at(uint32_t virt) {
  for (uint32_t pg = 0; pg < kPages; pg++)
    for (uint32_t i = 0; i < 16; i++)
      if (reinterpret_cast<volatile uint8_t*>(virt + pg * 4096 + 100)[i] != program_byte(pg, i))
        return false;
  return true;
}

// Takes turns with the test: the program posts the odd steps and the test the even ones. The
// memory belongs to h1; h2 exists to try a free from another open of the same program.
int owner(sim::ProgramContext& ctx) {
  Owner& o = g_owner;
  uint32_t h1 = 0, h2 = 0, action = 0;
  if (ctx.api->DosOpen("TAVRO32$", &h1, &action, 0, 0, 1, 0x42) ||
      ctx.api->DosOpen("TAVRO32$", &h2, &action, 0, 0, 1, 0x42))
    return 1;
  o.rc = vmalloc_ioctl(ctx, h1, kPages * 4096, &o.kernel, &o.phys, &o.virt);
  if (o.rc != 0 || o.virt == 0) {
    // Past every step waited for, so the test wakes at once and reports rc instead of running into
    // the time limit.
    o.baton.post(100);
    return 2;
  }
  // Written from byte 100 on, because the kernel side later writes bytes 0 to 15 of the same
  // pages. These bytes must outlast that for the check after step 4.
  for (uint32_t pg = 0; pg < kPages; pg++)
    for (uint32_t i = 0; i < 16; i++)
      reinterpret_cast<volatile uint8_t*>(o.virt + pg * 4096 + 100)[i] = program_byte(pg, i);
  o.baton.post(1);  // the test writes through the kernel address
  o.baton.wait(2);
  for (uint32_t pg = 0; pg < kPages; pg++)
    for (uint32_t i = 0; i < 16; i++)
      o.seen[pg][i] = reinterpret_cast<volatile uint8_t*>(o.virt + pg * 4096)[i];
  o.other_open_rc = vfree_ioctl(ctx, h2, o.kernel);
  o.baton.post(3);  // the second program tries the same, and maps memory of its own
  o.baton.wait(4);
  // Has to come after both refused frees and before the owner's own free, which takes the mapping
  // away.
  o.own_bytes_kept = program_bytes_at(o.virt);
  o.free_rc = vfree_ioctl(ctx, h1, o.kernel);
  o.baton.post(5);  // the test looks at the machine
  o.baton.wait(6);
  o.free_again_rc = vfree_ioctl(ctx, h1, o.kernel);
  ctx.api->DosClose(h2);
  ctx.api->DosClose(h1);
  return 0;
}

// Runs from start to end between steps 3 and 4, while the owner's area is still mapped. It needs
// no baton, since the test waits for the program to end.
int second(sim::ProgramContext& ctx) {
  Owner& o = g_owner;
  uint32_t h = 0, action = 0;
  if (ctx.api->DosOpen("TAVRO32$", &h, &action, 0, 0, 1, 0x42)) return 1;
  o.other_program_rc = vfree_ioctl(ctx, h, o.kernel);
  uint32_t kernel = 0;
  o.b_rc = vmalloc_ioctl(ctx, h, kPages * 4096, &kernel, nullptr, &o.b_virt);
  if (o.b_rc == 0 && o.b_virt) {
    // Writes the complement of the owner's pattern, 0x3B to 0x5F, which shares no value with it.
    // Had both programs reached the same pages, the owner's later check would fail.
    for (uint32_t pg = 0; pg < kPages; pg++)
      for (uint32_t i = 0; i < 16; i++)
        reinterpret_cast<volatile uint8_t*>(o.b_virt + pg * 4096 + 100)[i] =
            static_cast<uint8_t>(~program_byte(pg, i));
    bool own = true;
    for (uint32_t pg = 0; pg < kPages; pg++)
      for (uint32_t i = 0; i < 16; i++)
        own &= reinterpret_cast<volatile uint8_t*>(o.b_virt + pg * 4096 + 100)[i] ==
               static_cast<uint8_t>(~program_byte(pg, i));
    o.b_own_bytes = own;
    // Given back before the close, because the test later expects no mapping record at all once
    // the owner has freed its area too.
    o.b_free_rc = vfree_ioctl(ctx, h, kernel);
  }
  ctx.api->DosClose(h);
  return 0;
}

// Physical memory in single-page pieces, so that an area of several pages spans several runs.
class KernelMemoryInPrograms : public ::testing::Test {
 protected:
  KernelMemoryInPrograms() : dm_(config()) {}

  static sim::MachineConfig config() {
    sim::MachineConfig c;
    // Keeps the loop in SetUp short: 32 MB is at most 8192 pages.
    c.memory_mb = 32;
    return c;
  }

  // Takes all free memory page by page, then gives back every second page. Of pages 0, 1, 2 and 3
  // in a row, 0 and 2 stay held and 1 and 3 become free, so no two free pages touch and a larger
  // area has to be pieced together.
  void SetUp() override {
    sim::PhysicalMemory& pm = dm_.tm.machine().phys();
    std::vector<sim::PhysRun> run;
    std::vector<sim::PhysRun> all;
    while (pm.allocate(4096, sim::Placement::LowFirst, true, &run)) all.push_back(run[0]);
    for (size_t i = 0; i < all.size(); i++) {
      if (i % 2)
        pm.free(all[i]);
      else
        held_.push_back(all[i]);
    }
  }
  void TearDown() override { dm_.tm.machine().phys().free(held_); }

 public:
  // This and on_vmlist are public because a test's lambda calls them through a
  // KernelMemoryInPrograms pointer, and C++ does not let a derived class reach protected members
  // that way.
  bool mapped(uint32_t linear) {
    uint32_t phys;
    return dm_.tm.machine().vm().translate(linear, &phys);
  }
  // Compares start addresses only; an address inside an area is not found.
  bool on_vmlist(uint32_t kernel) {
    for (vm_struct* a = vmlist; a; a = a->next)
      if (reinterpret_cast<uint32_t>(a->addr) == kernel) return true;
    return false;
  }

 protected:
  daemon_test::DaemonMachine dm_;
  std::vector<sim::PhysRun> held_;
};

TEST_F(KernelMemoryInPrograms, EachProgramAddressesItsOwnAreaAndOnlyTheOwnerFreesIt) {
  Owner& o = g_owner;
  sim::Machine& m = dm_.tm.machine();
  uint16_t pid = dm_.start("owner", owner);
  ASSERT_TRUE(o.baton.wait(1));
  ASSERT_EQ(o.rc, 0);
  ASSERT_NE(o.virt, 0u);
  EXPECT_LT(o.virt, 0xC0000000u);
  EXPECT_GE(o.kernel, 0xC0000000u);

  // The area's pages are scattered: a physical mapping of its first page would show others.
  std::vector<sim::PhysRun> runs;
  // Asks for the physical runs behind the kernel address. More than one run proves that SetUp's
  // scattering took effect, without which the byte checks below would say little about the
  // mapping.
  ASSERT_EQ(m.vm().lin_to_page_list(o.kernel, kPages * 4096, 16, &runs), 0);
  EXPECT_GT(runs.size(), 1u);
  EXPECT_EQ(o.phys, runs[0].phys);  // physMem names the first page only

  // Program writes reach the kernel side; kernel writes reach the program.
  for (uint32_t pg = 0; pg < kPages; pg++) {
    uint8_t got[16], put[16];
    ASSERT_TRUE(m.vm().read(o.kernel + pg * 4096 + 100, got, 16));
    for (uint32_t i = 0; i < 16; i++) {
      EXPECT_EQ(got[i], program_byte(pg, i)) << "page " << pg;
      put[i] = kernel_byte(pg, i);
    }
    // Bytes 0 to 15 only, leaving the program's own at 100 untouched.
    ASSERT_TRUE(m.vm().write(o.kernel + pg * 4096, put, 16));
  }
  o.baton.post(2);
  ASSERT_TRUE(o.baton.wait(3));
  for (uint32_t pg = 0; pg < kPages; pg++)
    for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(o.seen[pg][i], kernel_byte(pg, i)) << "page " << pg;

  // The owner is waiting for step 4 meanwhile, so both areas exist at once; that is why their
  // program addresses must differ.
  dm_.wait_program(dm_.start("second", second));
  o.baton.post(4);
  ASSERT_TRUE(o.baton.wait(5));
  EXPECT_EQ(o.other_open_rc, -22);
  EXPECT_EQ(o.other_program_rc, -22);
  EXPECT_TRUE(o.own_bytes_kept);
  EXPECT_EQ(o.b_rc, 0);
  EXPECT_NE(o.b_virt, 0u);
  EXPECT_NE(o.b_virt, o.virt);
  EXPECT_TRUE(o.b_own_bytes);
  EXPECT_EQ(o.b_free_rc, 0);

  // The owner's free unmaps the program's view before the pages go back.
  EXPECT_EQ(o.free_rc, 0);
  // Checked while the owner still waits for step 6 with both its opens in place. What is gone now
  // went with the free, not with a close or the program's end.
  EXPECT_FALSE(mapped(o.virt));
  EXPECT_FALSE(mapped(o.b_virt));
  EXPECT_FALSE(mapped(o.kernel));
  EXPECT_FALSE(on_vmlist(o.kernel));
  EXPECT_EQ(vm_mapped_mem_root, nullptr);
  o.baton.post(6);
  dm_.wait_program(pid);
  EXPECT_EQ(o.free_again_rc, -22);
}

// A mapping that cannot be made leaves the memory to the caller at address 0.
TEST_F(KernelMemoryInPrograms, ARefusedMappingStillGivesTheMemoryWithAddressZero) {
  // Static because the lambda captures nothing and still has to hand its results to the test. virt
  // starts at 1 so that the 0 expected must have been stored.
  static int32_t rc = 1, free_rc = 1;
  static uint32_t kernel = 0, virt = 1;
  dm_.tm.machine().refuse_global_to_process();
  dm_.wait_program(dm_.start("refused", [](sim::ProgramContext& ctx) {
    uint32_t h = 0, action = 0;
    if (ctx.api->DosOpen("TAVRO32$", &h, &action, 0, 0, 1, 0x42)) return 1;
    rc = vmalloc_ioctl(ctx, h, 4096, &kernel, nullptr, &virt);
    // The free goes by the kernel address, so it has to work although there is no program mapping
    // to undo.
    free_rc = vfree_ioctl(ctx, h, kernel);
    ctx.api->DosClose(h);
    return 0;
  }));
  EXPECT_EQ(rc, 0);
  EXPECT_NE(kernel, 0u);
  EXPECT_EQ(virt, 0u);
  EXPECT_EQ(free_rc, 0);
  EXPECT_FALSE(on_vmlist(kernel));
}

TEST_F(KernelMemoryInPrograms, CloseWithMemoryOutstandingUnmapsItAndFreesTheArea) {
  static int32_t rc = 1;
  static uint32_t kernel = 0, virt = 0;
  static bool mapped_before_close = false;
  static KernelMemoryInPrograms* self = this;
  dm_.wait_program(dm_.start("closer", [](sim::ProgramContext& ctx) {
    uint32_t h = 0, action = 0;
    if (ctx.api->DosOpen("TAVRO32$", &h, &action, 0, 0, 1, 0x42)) return 1;
    rc = vmalloc_ioctl(ctx, h, 2 * 4096, &kernel, nullptr, &virt);
    // Looked at from inside the program, before the close. Without it the checks below would also
    // hold if the area had never been mapped.
    mapped_before_close = virt && self->mapped(virt) && self->on_vmlist(kernel);
    // No vfree comes before this, so the close itself has to remove the mapping, the area and the
    // record.
    ctx.api->DosClose(h);
    return 0;
  }));
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(mapped_before_close);
  EXPECT_FALSE(mapped(virt));
  EXPECT_FALSE(mapped(kernel));
  EXPECT_FALSE(on_vmlist(kernel));
  EXPECT_EQ(vm_mapped_mem_root, nullptr);
}

}  // namespace
