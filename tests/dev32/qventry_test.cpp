// The 16-bit layer, the flat-stack entries, the DevHlp path and the stack pools, driven the
// way OS/2 drives them: far calls into the 16-bit routines with a packet at es:bx.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "dev32/qventry.h"
#include "dev32/qvstrat.h"
#include "os2/cpu.h"
#include "os2/qvvars.h"
#include "sim/cpu/interrupts.h"
#include "sim/harness.h"
#include "sim/memory/gdt.h"
#include "sim/memory/vm.h"
#include "tests/dev32/request_packet.h"

using namespace tavro;

// Stand-in dispatchers: they note where they ran and answer what the test asks for.
namespace {
struct Seen {
  uint32_t calls = 0;
  uint32_t stack_base = 0;  // 8 KB base of the stack the dispatcher ran on
  uint8_t command = 0;
};
Seen strat, ustrat, irq;
uint32_t strat_answer = 0x0100;
uint32_t irq_answer = 0;
bool strat_enables_irqs = false;

// Rounding the frame address down to 8 KB identifies the stack, because the stacks under test are
// 8 KB long and start on an 8 KB boundary. A frame at 0x125F40 gives 0x124000, the value a
// PDDStack keeps in its base.
uint32_t here_base() { return reinterpret_cast<uint32_t>(__builtin_frame_address(0)) & ~8191u; }
}  // namespace

namespace tavro {
// Stands in for the real dispatcher, so a test sees only what the 16-bit stub and the stack switch
// do. The answer comes back to the test through the packet's Status.
u32 QV_Strategy(QV_RP* rp) {
  strat.calls++;
  strat.stack_base = here_base();
  strat.command = rp->Command;
  if (strat_enables_irqs) {
    cpu_sti();  // a pending interrupt is taken here, nested in this request
    cpu_cli();
  }
  return strat_answer;
}
u32 QV_UStrategy(QV_RP* rp) {
  ustrat.calls++;
  ustrat.stack_base = here_base();
  ustrat.command = rp->Command;
  return 0x0100;
}
// Needed only for the link: the tests here compare the address of the IDC stub but do not call it.
u32 IDCEntry(u32, void*) { return 0; }
u32 QV_IRQEntry(u32) {
  irq.calls++;
  irq.stack_base = here_base();
  return irq_answer;
}
}  // namespace tavro

namespace {

// The comparison is exact, so base must already be rounded as here_base() does it. An empty pool
// gives false.
bool in_pool(PDDStack* pool, uint32_t base) {
  for (PDDStack* s = pool; s; s = s->next)
    if (s->base == base) return true;
  return false;
}

// A machine with a packet ready for the 16-bit routines.
class Stubs : public ::testing::Test {
 protected:
  explicit Stubs(const sim::MachineConfig& config = {}) : tm_(config) {}

  // The routine's status for a packet with this command.
  uint16_t request(void (*stub)(stub16_regs*), uint8_t command,
                   const std::function<void()>& before = [] {}) {
    // A fresh register block for each request; it carries the packet's address into the stub.
    stub16_regs r = packet_.prepare(command);
    tm_.ring0([&] {
      // Runs in the same ring 0 stretch as the far call, so thread ids or an interrupt state set
      // here still hold when the stub is entered.
      before();
      tm_.machine().call_far16(tm_.machine().far16_of_code(reinterpret_cast<uint32_t>(stub)), &r);
    });
    return packet_.rp->Status;
  }

  // Must stay declared before packet_, which is built from this machine.
  sim::TestMachine tm_;
  request_packet::RequestPacket packet_{tm_.machine()};
};

TEST(DeviceHeaders, ChainIsLaidOutForOs2) {
  struct Want {
    const os2_devhdr* hdr;
    uint16_t next, attribute;
    const char* name;
    void (*strategy)(stub16_regs*);
    void (*idc)(stub16_regs*);
  } cases[] = {
      {&daemon_header, 30, 0x8980, "TAVROD$ ", daemon_stub_strategy, nullptr},
      {&util_header, 60, 0xD980, "TAVROUT$", util_stub_strategy, nullptr},
      {&help_header, 90, 0x8980, "TAVROH$ ", help_stub_strategy, nullptr},
      {&device_header, 0, 0xD980, "TAVRO32$", device_stub_strategy, device_stub_idc},
  };
  const uint8_t* start = reinterpret_cast<const uint8_t*>(&daemon_header);
  for (const Want& w : cases) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(w.hdr);
    SCOPED_TRACE(w.name);
    // A header lies 30 bytes before the one its next field names: util has 60 and starts at 30.
    // The last header's next is 0, so its offset of 90 is given outright.
    EXPECT_EQ(b - start, w.hdr == &device_header ? 90 : w.next - 30);
    // Zeroed first, so the bytes not filled in below (18 to 25 and 27 to 29) are also required to
    // be zero.
    uint8_t want[30] = {};
    // Written as offset and selector in one: 30 becomes 1E 00 00 00, while the end of the chain is
    // four FF bytes.
    uint32_t next = w.next ? w.next : 0xFFFFFFFF;  // selector word left for the loader
    std::memcpy(want, &next, 4);
    std::memcpy(want + 4, &w.attribute, 2);
    uint16_t s = qv_text16_offset(reinterpret_cast<const void*>(w.strategy));
    uint16_t i = w.idc ? qv_text16_offset(reinterpret_cast<const void*>(w.idc)) : 0;
    std::memcpy(want + 6, &s, 2);
    std::memcpy(want + 8, &i, 2);
    std::memcpy(want + 10, w.name, 8);
    want[26] = 0x13;
    EXPECT_EQ(std::memcmp(b, want, 30), 0);
  }
  EXPECT_STREQ(DevHdrName, "TAVROH$");
  EXPECT_STREQ(DaemonName, "TAVROD.EXE");
}

TEST_F(Stubs, DaemonStubAnswersItselfOrDispatches) {
  struct {
    uint8_t command;
    uint16_t init_count, status;
    bool dispatched;
  } cases[] = {
      {CMDInitComplete, 2, 0x0100, false},
      {CMDShutdown, 2, 0x0100, false},
      {CMDOpen, 2, 0x8103, false},
      {CMDOpen, 0xFF, 0x0177, true},
      {CMDClose, 0, 0x0177, true},
  };
  // Differs from the 0x0100 the stub gives by itself, so the status alone tells a dispatched
  // request from one answered in the stub.
  strat_answer = 0x0177;
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << int(c.command) << " count " << c.init_count);
    INIT_COUNT = c.init_count;
    // The counter runs on through the cases, so only the difference belongs to this one.
    uint32_t before = strat.calls;
    EXPECT_EQ(request(daemon_stub_strategy, c.command), c.status);
    EXPECT_EQ(strat.calls - before, c.dispatched ? 1u : 0u);
  }
}

TEST_F(Stubs, HelpStubRunsNothingAfterInitAndRefusesClose) {
  INIT_COUNT = 0;
  EXPECT_EQ(request(help_stub_strategy, CMDOpen), 0x0100);
  EXPECT_EQ(request(help_stub_strategy, CMDClose), 0x8103);
  EXPECT_EQ(strat.calls, 0u);
}

TEST_F(Stubs, StrategyReadsKernelPointersOnceAndRunsOnAGenericStack) {
  // Zero means the kernel pointers have not been read yet, which makes the next request look them
  // up.
  intSwitchStack = 0;
  EXPECT_EQ(request(device_stub_strategy, CMDOpen), 0x0100);
  ASSERT_NE(intSwitchStack, 0u);
  EXPECT_TRUE(in_pool(qv_StackRoot, strat.stack_base));
  TKSSBase = 0x5A5A5A5A;  // a second read would overwrite it
  EXPECT_EQ(request(device_stub_strategy, CMDClose), 0x0100);
  EXPECT_EQ(TKSSBase, 0x5A5A5A5Au);
  EXPECT_EQ(strat.command, CMDClose);
  // The stub has to give the lock back on its way out, or the next request could not get in.
  EXPECT_EQ(SMP_Lock, 0);
}

TEST_F(Stubs, FailedSwitchAnswersFFFF) {
  // Forces a new lookup; a pointer kept from earlier would hide the cleared table entry below.
  intSwitchStack = 0;
  uint8_t* tables = nullptr;
  tm_.ring0([&] {
    u32 far16 = 0, linear = 0;
    ASSERT_EQ(DevHlp_GetDOSVariable(DHGETDOSV_DOSTABLES, &far16), 0);
    ASSERT_EQ(DevHlp_VirtToLinear(far16, &linear), 0);
    tables = reinterpret_cast<uint8_t*>(linear);
  });
  std::memset(tables + 0x32, 0, 4);  // the kernel offers no stack switch
  EXPECT_EQ(request(device_stub_strategy, CMDOpen), 0xFFFF);
  EXPECT_EQ(strat.calls, 0u);
  EXPECT_EQ(SMP_Lock, 0);
}

TEST_F(Stubs, InterruptDuringRequestTakesAnInterruptStack) {
  irq_answer = QV_IRQ_CLAIMED | QV_IRQ_EOI | 5;
  tm_.ring0([&] {
    devhlp_regs r = {};
    r.fn = DevHlp_SetIRQ;
    r.ebx = 5;
    // The handler is registered by its 16:16 address, as the kernel calls it with a far call.
    r.eax = tm_.machine().far16_of_code(reinterpret_cast<uint32_t>(&IRQHandler16_5));
    ASSERT_EQ(DevHlp(&r), 0);
  });
  strat_enables_irqs = true;
  EXPECT_EQ(request(device_stub_strategy, CMDOpen, [&] {
              // Interrupts go off before the line is raised, so it stays pending through the
              // stub's entry and is taken only at the cpu_sti() in QV_Strategy. Otherwise it would
              // arrive before the request has its stack.
              cpu_cli();
              tm_.raise_irq(5);
            }),
            0x0100);
  ASSERT_EQ(irq.calls, 1u);
  EXPECT_TRUE(in_pool(qv_StackRoot, strat.stack_base));
  EXPECT_TRUE(in_pool(qv_IrqStackRoot, irq.stack_base));
  EXPECT_NE(strat.stack_base, irq.stack_base);
  EXPECT_EQ(tm_.machine().interrupts().eoi_count(5), 1u);
}

TEST_F(Stubs, InterruptResultBitsGiveEoiAndClaim) {
  struct {
    uint32_t answer;
    // The first and last cases differ only in 0x20000, which asks for the EOI; 0x10000 claims the
    // interrupt, and the low bits name the line, here 5.
    uint32_t eois;
    bool claimed;
  } cases[] = {{0x30005, 1, true}, {0, 0, false}, {0x10005, 0, true}};
  // The interrupt entry does not look the kernel pointers up itself, so they must be there before
  // the first call.
  tm_.ring0([] { GetTKSSBase(); });
  uint32_t eois = 0;
  for (auto& c : cases) {
    irq_answer = c.answer;
    stub16_regs r = {};
    r.ds = packet_.ds;
    tm_.ring0([&] {
      tm_.machine().call_far16(
          tm_.machine().far16_of_code(reinterpret_cast<uint32_t>(&IRQHandler16_5)), &r);
    });
    // The machine's count is cumulative, so the expected total is too: 1, 1, 1 over the three
    // cases.
    eois += c.eois;
    EXPECT_EQ(tm_.machine().interrupts().eoi_count(5), eois) << c.answer;
    // A clear carry flag tells the kernel that the interrupt was claimed.
    EXPECT_EQ((r.flags & X86_EFLAGS_CF) == 0, c.claimed) << c.answer;
  }
}

TEST_F(Stubs, InterruptWithoutAStackIsNotClaimed) {
  intSwitchStack = 0;  // no switch possible: the entry answers -1
  irq_answer = 0x30005;
  stub16_regs r = {};
  r.ds = packet_.ds;
  tm_.ring0([&] {
    tm_.machine().call_far16(
        tm_.machine().far16_of_code(reinterpret_cast<uint32_t>(&IRQHandler16_5)), &r);
  });
  EXPECT_EQ(irq.calls, 0u);
  EXPECT_NE(r.flags & X86_EFLAGS_CF, 0u);
  // Read as result bits, -1 would mean claimed with an EOI for some line other than 5, so all 16
  // lines are checked.
  for (int line = 0; line < 16; line++) EXPECT_EQ(tm_.machine().interrupts().eoi_count(line), 0u);
}

TEST_F(Stubs, TimerCallsNothingWhileIrqsDisabled) {
  ZAV_DisableIrqs();
  stub16_regs r = {};
  r.ds = packet_.ds;
  tm_.ring0([&] {
    tm_.machine().call_far16(
        tm_.machine().far16_of_code(reinterpret_cast<uint32_t>(&TimerHandler16)), &r);
  });
  EXPECT_EQ(irq.calls, 0u);
}

TEST_F(Stubs, UtilRequestRunsOnTheThreadsOwnStackUnlessItIsBusy) {
  uint32_t block = 0;
  // Twice the stack's size, so that wherever the block starts it holds a whole 8 KB stack on an 8
  // KB boundary. From 0x101000, the stack can run from 0x102000 to 0x104000, inside the end at
  // 0x105000.
  ASSERT_EQ(tm_.machine().vm().alloc(VMDHA_FIXED, 16384, 0xFFFFFFFF, &block), 0);
  // Static because qv_UtlStackRoot still points at it after the test body returns.
  static PDDStack own = {};
  own.base = ZAV_AlignMemory(block);
  qv_UtlStackRoot = &own;
  // Passed as the step before the far call, so the ids are those of the thread that makes the
  // request; the stub finds a thread's own stack by them.
  auto as_owner = [&] {
    qv_InfoSegLDTPtr = tm_.machine().lis();
    own.pid = qv_InfoSegLDTPtr->LIS_CurProcID;
    own.tid = qv_InfoSegLDTPtr->LIS_CurThrdID;
  };
  EXPECT_EQ(request(util_stub_strategy, CMDGenIOCTL, as_owner), 0x0100);
  EXPECT_EQ(ustrat.stack_base, own.base);
  EXPECT_EQ(own.flags, 0u);

  own.flags = PDDSTACK_INUSE;  // busy with an outer request of the same thread
  EXPECT_EQ(request(util_stub_strategy, CMDGenIOCTL, as_owner), 0x0100);
  EXPECT_NE(ustrat.stack_base, own.base);
  ASSERT_TRUE(in_pool(qv_StackRoot, ustrat.stack_base));
  // The generic stack taken instead must be free again once the request is done.
  for (PDDStack* s = qv_StackRoot; s; s = s->next) EXPECT_EQ(s->flags & PDDSTACK_INUSE, 0u);
  // The inner request must leave the mark alone, since the outer one still owns this stack.
  EXPECT_EQ(own.flags, PDDSTACK_INUSE);
}

// On a flat stack, with the machine checking that DevHlp runs on the thread's own stack.
struct AlignedResult {
  uint32_t got, aligned, allocated, raw;
  uint32_t lock_after;
};
void aligned_on_flat(void* arg) {
  auto* r = static_cast<AlignedResult*>(arg);
  r->got = ZAV_VMAllocAligned(VMDHA_FIXED, 8192, &r->aligned, &r->allocated, &r->raw);
  // Read straight after the call, still on the flat stack, to show that the allocation released
  // the lock itself.
  r->lock_after = SMP_Lock;
}

class Misaligned : public Stubs {
 protected:
  Misaligned() : Stubs(config()) {}
  // Static because it is called to build the argument for the base class, before any part of the
  // object exists.
  static sim::MachineConfig config() {
    sim::MachineConfig c;
    c.misalign_every_other = true;
    return c;
  }
};

TEST_F(Misaligned, RetriesUsedUpServeTheStackFromATwelveKilobyteBlock) {
  tm_.ring0([] { GetTKSSBase(); });
  fInitStack = 1;
  // With no retries left, the first misaligned block leads directly to the larger allocation.
  qv_max_alloc_aligned_retry = 0;
  AlignedResult r = {};
  tm_.on_flat_stack(aligned_on_flat, &r);
  ASSERT_NE(r.got, 0u);
  // 8 KB plus one page: a page-aligned block is at most 4 KB short of an 8 KB boundary. A block at
  // 0x101000 gives a stack at 0x102000 that ends at 0x104000, exactly the block's end.
  EXPECT_EQ(r.allocated, 12288u);
  EXPECT_EQ(r.aligned % 8192, 0u);
  EXPECT_GE(r.aligned, r.raw);
  EXPECT_LE(r.aligned + 8192, r.raw + 12288);
  EXPECT_EQ(r.lock_after, 0u);
}

TEST_F(Misaligned, RetriesFindAnAlignedBlock) {
  tm_.ring0([] { GetTKSSBase(); });
  fInitStack = 1;
  AlignedResult r = {};
  tm_.on_flat_stack(aligned_on_flat, &r);
  EXPECT_EQ(r.allocated, 8192u);
  EXPECT_EQ(r.raw % 8192, 0u);
  // With retries allowed, the block is used from its first byte and nothing is lost to rounding.
  EXPECT_EQ(r.aligned, r.raw);
}

uint32_t dpl_of_flat_ds(sim::Machine& m) {
  sim::Descriptor d;
  EXPECT_TRUE(m.gdt().get(m.flat_data_selector(), &d));
  return d.dpl;
}

TEST_F(Stubs, DplFixClearsAndRestoresThree) {
  sim::Machine& m = tm_.machine();
  ASSERT_EQ(dpl_of_flat_ds(m), 3u);
  tm_.ring0([] { ZAV_FixSelDPL(); });
  EXPECT_EQ(dpl_of_flat_ds(m), 0u);
  tm_.ring0([] { ZAV_RestoreSelDPL(); });
  EXPECT_EQ(dpl_of_flat_ds(m), 3u);
  // Each fix must be matched by a restore; zero shows that no reference is left.
  EXPECT_EQ(SelRef, 0u);
}

TEST_F(Stubs, DplFixLeavesADplZeroDescriptorAlone) {
  sim::Machine& m = tm_.machine();
  sim::Descriptor d;
  ASSERT_TRUE(m.gdt().get(m.flat_data_selector(), &d));
  d.dpl = 0;
  m.gdt().set(m.flat_data_selector(), d);
  uint64_t before = 0, after = 0;
  uint8_t gdtr[6];
  m.gdt().sgdt(gdtr);
  uint32_t base;
  // SGDT stores a 2-byte limit followed by the 4-byte base.
  std::memcpy(&base, gdtr + 2, 4);
  // Clearing the low three bits drops the privilege level and table bit and leaves the byte offset
  // of the 8-byte descriptor: 0x5B gives 0x58. Comparing the raw entry catches a change in any of
  // its bits.
  auto* raw = reinterpret_cast<uint64_t*>(base + (m.flat_data_selector() & ~7u));
  before = *raw;
  tm_.ring0([] {
    ZAV_FixSelDPL();
    ZAV_RestoreSelDPL();
    // A second fix after a full pair shows that the restore left no state behind that would alter
    // the descriptor now.
    ZAV_FixSelDPL();
  });
  after = *raw;
  EXPECT_EQ(before, after);
  EXPECT_EQ(fWrongDPL, 0u);
}

struct FlatDevHlp {
  uint32_t linear;
  uint16_t error;
  uint32_t lock_after;
};
void devhlp_on_flat(void* arg) {
  auto* r = static_cast<FlatDevHlp*>(arg);
  r->error = DevHlp_VMAllocate(VMDHA_FIXED, 4096, 0xFFFFFFFF, &r->linear);
  r->lock_after = SMP_Lock;
}

TEST_F(Stubs, DevHlpFromAFlatStackRunsOnTheNativeStack) {
  tm_.ring0([] { GetTKSSBase(); });
  fInitStack = 1;
  FlatDevHlp r = {};
  tm_.on_flat_stack(devhlp_on_flat, &r);  // the machine aborts a DevHlp off the native stack
  EXPECT_EQ(r.error, 0);
  EXPECT_NE(r.linear, 0u);
  EXPECT_EQ(r.lock_after, 0u);
  // The path lowers the descriptor's DPL for the call at most; afterwards it has to be 3 again.
  EXPECT_EQ(dpl_of_flat_ds(tm_.machine()), 3u);
}

TEST(StartDaemon, ProgramNameFromTheDriverDirectory) {
  // With the program name in place of the driver's, the path would be 3 + 290 + 1 + 10 = 304
  // characters, more than the buffer takes. The other cases show that only the first word supplies
  // the directory: the backslashes in a later C:\X\Y do not count.
  std::string deep = "C:\\" + std::string(290, 'd') + "\\TAVRO32.SYS";
  struct {
    std::string args;
    bool ok;
    const char* name;
  } cases[] = {
      {"C:\\TAVRO\\TAVRO32.SYS /V /NOSTARTCHECK", true, "C:\\TAVRO\\TAVROD.EXE"},
      {"TAVRO32.SYS /V", true, "TAVROD.EXE"},
      {"TAVRO32.SYS C:\\X\\Y", true, "TAVROD.EXE"},
      {"", true, "TAVROD.EXE"},
      {deep, false, ""},
  };
  for (auto& c : cases) {
    char buf[QV_DAEMON_PATH_SIZE];
    // Filled with a non-zero byte, so a missing terminator would show in the string comparison.
    std::memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(qv_daemon_path(c.args.c_str(), buf, sizeof buf), c.ok) << c.args;
    if (c.ok) {
      EXPECT_STREQ(buf, c.name);
    }
  }
}

TEST(AlignedRetryOption, TakesValuesInRangeOnly) {
  struct {
    const char* text;
    uint32_t count;
  } cases[] = {{"5", 500}, {"800", 800}, {"abc", 100}, {"801", 500}, {"10", 10}};
  for (auto& c : cases) {
    // Set anew for each case, so 500 afterwards means the value was refused: 5 and 801 are, while
    // 10 and 800 are taken. Text that is no number gives 100 instead.
    qv_max_alloc_aligned_retry = 500;
    char text[16];
    std::strcpy(text, c.text);
    // The return value is 1 for refused values as well, so it does not tell whether the count
    // changed.
    EXPECT_EQ(qv_set_alloc_aligned_retry(text), 1);
    EXPECT_EQ(qv_max_alloc_aligned_retry, c.count) << c.text;
  }
}

}  // namespace
