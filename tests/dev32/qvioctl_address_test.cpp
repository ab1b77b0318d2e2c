// Addresses carried inside the main device's IOCTL packets: each is checked for the access
// and length it gets, in the caller's own memory, before anything is done; a bad one answers
// 0x0100 with rc 87 and changes nothing else. And what an open still holds is given back at
// its CLOSE.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "os2/devhlp.h"
#include "os2/qvioctl.h"
#include "os2/qvmemobj.h"
#include "os2/qvvars.h"
#include "sim/cpu/cpu.h"
#include "sim/machine.h"
#include "sim/memory/gdt.h"
#include "sim/memory/physmem.h"
#include "sim/memory/vm.h"
#include "sim/os2/devices.h"

namespace {

using namespace tavro;
using daemon_test::Holdings;
using daemon_test::holdings;

// plen and dlen are by-value copies that the call may update through their addresses, so the
// caller's lengths stay as they were. The API's own return value is dropped: callers get the
// status word here and read the driver's rc from the packet's first field.
uint16_t ioctl(sim::Os2Api& api, uint32_t h, uint8_t cat, uint8_t fn, void* parm, uint32_t plen,
               void* data, uint32_t dlen) {
  uint16_t status = 0;
  api.DosDevIOCtl(h, cat, fn, parm, plen, &plen, data, dlen, &dlen, &status);
  return status;
}

// Dereferenced without a check, so call it only while a machine is current, as the client programs
// here do.
sim::Machine& machine() { return *sim::Machine::current(); }

// ---- bad addresses inside packets ----

enum class Bad { unmapped, kernel, other_program, read_only, off_the_end };
// Which address of the packet is bad: the other one (if any) is good memory of the caller.
enum class Field { phys_addr, linear, lock };

// One packet with one bad address. field is consulted just for function 7, whose packet carries
// two addresses, a range and a handle; the other packets carry one. size goes into the packet and,
// for a bad range, also sets the length that the bad address is worked out for.
struct BadCase {
  const char* name;
  uint8_t function;  // of category 0xA0
  Field field;
  Bad bad;
  uint32_t size;     // the packet's size field
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Size of each block a bad address can point into. pattern_of copies this many bytes, so every
// address given to it must have a whole block behind it.
constexpr uint32_t kBlock = 0x10000;
constexpr uint32_t kPageSizeBytes = 4096;

// The four blocks a case can point at. address() turns the kind of badness into a number, and
// length matters to off_the_end alone.
struct Scene {
  uint32_t own = 0, read_only = 0, other = 0, kernel = 0;
  uint32_t address(Bad b, uint32_t length) const {
    switch (b) {
      case Bad::unmapped: return 0x1FFF0000;  // the top of the low arena: never handed out here
      case Bad::kernel: return kernel;
      case Bad::other_program: return other;
      case Bad::read_only: return read_only;
      // Starts inside the caller's block and ends outside it. For a 4-byte word this is own +
      // 0xFFFD: three bytes inside, one outside. For the 12-byte handle it is own + 0xFFF9, seven
      // inside and five outside; for 4096 bytes it is own + 0xF7FF, 2049 inside and 2047 outside.
      // A check of the first byte alone would accept all three.
      case Bad::off_the_end: return own + kBlock - length / 2 - 1;
    }
    return 0;
  }
};

// Filled by the client and judged by the test. The defaults match no good answer, so a client that
// gives up early fails the test instead of passing it.
struct BadResult {
  uint16_t status = 0;
  int32_t rc = 0;
  bool rest_of_packet_kept = false, targets_kept = false;
  bool end_unmapped = false;
  Holdings before, after;
};
// A client program receives nothing but its ProgramContext, so the case goes in and the result
// comes out through globals. The test sets both before it starts the program and reads the result
// after the program has ended.
BadResult g_bad;
BadCase g_case;

// Patterns in every memory a bad address can name, to see that nothing was written there.
std::vector<uint8_t> pattern_of(uint32_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(at);
  return std::vector<uint8_t>(p, p + kBlock);
}

// Builds the four blocks, fills the packet for the case's function with one bad address, and takes
// copies of packet, memory and holdings around a single IOCTL. It judges nothing itself; the
// comparisons are left in g_bad.
int bad_address_client(sim::ProgramContext& ctx) {
  sim::Os2Api& api = *ctx.api;
  sim::Vm& vm = machine().vm();
  const BadCase& c = g_case;
  Scene s;
  s.read_only = vm.low_allocate(kBlock, ctx.pid);
  // Owned by a process id that is not the caller's; no second program has to run for that.
  s.other = vm.low_allocate(kBlock, ctx.pid + 100);
  s.own = vm.low_allocate(kBlock, ctx.pid);  // the last block: nothing is handed out after it
  vm.alloc(VMDHA_FIXED, kBlock, sim::kAnyPhys, &s.kernel);
  // The off_the_end cases mean something only if the byte right after the block belongs to nobody,
  // so this is recorded here and asserted by the test.
  g_bad.end_unmapped = !vm.low_handed_out(s.own + kBlock, 1);
  // Each begins with a physical address a program may map, so that a read through a bad
  // address would succeed rather than fail by chance.
  for (uint32_t b : {s.own, s.read_only, s.other, s.kernel}) {
    std::memset(reinterpret_cast<void*>(b), 0x5A, kBlock);
    *reinterpret_cast<uint32_t*>(b) = 0xB8000;
  }
  // Has to follow the fill above, which writes to this block as well.
  vm.set_writable(s.read_only, false);

  uint32_t h = 0, action = 0;
  if (api.DosOpen("TAVRO32$", &h, &action, 0, 0, 1, 0x42)) return 1;
  auto* parm = static_cast<uint8_t*>(ctx.alloc(64));
  std::memset(parm, 0, 64);
  uint32_t plen = 0;
  uint32_t own_word = s.own + 0x100;  // good memory of the caller for the other address
  *reinterpret_cast<uint32_t*>(own_word) = 0xB8000;
  // Each packet starts with rc 1, so the expected 87 has to come from the driver, and result
  // fields start as 0xEE bytes, so a stray write to them shows. A new function needs its own case:
  // without one plen stays 0, and the plen - 4 in the later comparison would wrap round.
  switch (c.function) {
    // The packet holds the address of the word with the physical address, not the physical address
    // itself, so the bad address is computed for 4 bytes while c.size is just the amount asked
    // for.
    case 3: {
      auto* p = reinterpret_cast<_QVIOCPA_DEH_VMALLOC*>(parm);
      *p = {1, VMDHA_FIXED | VMDHA_PHYS, c.size, s.address(c.bad, 4), 0xEEEEEEEE, 0xEEEE};
      plen = sizeof *p;
      break;
    }
    case 6: {
      auto* p = reinterpret_cast<_QVIOCPA_DEH_VMPROCESSTOGLOBAL*>(parm);
      *p = {1, VMDHGP_WRITE, s.address(c.bad, c.size), c.size, 0xEEEEEEEE};
      plen = sizeof *p;
      break;
    }
    case 7: {
      auto* p = reinterpret_cast<_QVIOCPA_DEH_VMLOCK*>(parm);
      // Exactly one of the two addresses is bad. With a bad handle the range is own + 0x200; with
      // a bad range the handle is own_word at own + 0x100, whose 12 bytes end well before 0x200. A
      // refusal can therefore be put down to the address under test.
      bool lock_bad = c.field == Field::lock;
      *p = {1, VMDHL_LONG | VMDHL_WRITE, lock_bad ? s.own + 0x200 : s.address(c.bad, c.size), c.size,
            lock_bad ? s.address(c.bad, 12) : own_word, 0xEEEEEEEE, 0};
      plen = sizeof *p;
      break;
    }
    case 8: {
      auto* p = reinterpret_cast<_QVIOCPA_DEH_VMUNLOCK*>(parm);
      *p = {1, s.address(c.bad, 12)};
      plen = sizeof *p;
      break;
    }
  }
  // Copies are made after the last preparing write and right before the call, so any difference
  // found afterwards comes from the IOCTL.
  std::vector<uint8_t> packet(parm, parm + plen);
  std::vector<std::vector<uint8_t>> targets;
  for (uint32_t b : {s.own, s.read_only, s.other, s.kernel}) targets.push_back(pattern_of(b));
  g_bad.before = holdings();

  g_bad.status = ioctl(api, h, 0xA0, c.function, parm, plen, nullptr, 0);

  // Counted before the CLOSE below, which gives back what the open holds and would hide something
  // left behind by a refused request.
  g_bad.after = holdings();
  std::memcpy(&g_bad.rc, parm, 4);
  // Starts at byte 4 because the first four bytes are rc, the one field that is meant to change.
  g_bad.rest_of_packet_kept = std::memcmp(parm + 4, packet.data() + 4, plen - 4) == 0;
  std::vector<std::vector<uint8_t>> now;
  for (uint32_t b : {s.own, s.read_only, s.other, s.kernel}) now.push_back(pattern_of(b));
  g_bad.targets_kept = now == targets;
  api.DosClose(h);
  vm.low_free(s.own);
  vm.low_free(s.read_only);
  vm.low_free(s.other);
  vm.free(s.kernel);
  return 0;
}

class BadAddressTest : public ::testing::TestWithParam<BadCase> {};

// A refused packet must give status 0x0100 with rc 87 and leave the packet, the four blocks and
// the holdings as they were. The layout is asserted first, since the off_the_end cases prove
// nothing without it.
TEST_P(BadAddressTest, Answers87AndDoesNothingElse) {
  g_case = GetParam();
  g_bad = {};
  daemon_test::DaemonMachine dm;
  dm.wait_program(dm.start("badaddr", bad_address_client));
  ASSERT_TRUE(g_bad.end_unmapped) << "the caller's block must end before unmapped memory";
  EXPECT_EQ(g_bad.status, 0x0100);
  EXPECT_EQ(g_bad.rc, ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(g_bad.rest_of_packet_kept);
  EXPECT_TRUE(g_bad.targets_kept);
  EXPECT_EQ(g_bad.after, g_bad.before);
}

// The names become part of the test names, so they must be unique and hold only letters and
// digits. Read-only blocks appear just for functions 6 and 7, with the write flag set or a handle
// to be stored; functions 3 and 8 read through their address. The size-zero cases show that an
// empty request does not skip the address check.
INSTANTIATE_TEST_SUITE_P(
    Packets, BadAddressTest,
    ::testing::Values(
        // 0xA0/3 reads the physical address from the caller's word, whatever the size.
        BadCase{"VmAllocPhysWordUnmapped", 3, Field::phys_addr, Bad::unmapped, 4096},
        BadCase{"VmAllocPhysWordUnmappedSizeZero", 3, Field::phys_addr, Bad::unmapped, 0},
        BadCase{"VmAllocPhysWordInTheKernel", 3, Field::phys_addr, Bad::kernel, 4096},
        BadCase{"VmAllocPhysWordOfAnotherProgram", 3, Field::phys_addr, Bad::other_program, 4096},
        BadCase{"VmAllocPhysWordOffTheEnd", 3, Field::phys_addr, Bad::off_the_end, 4096},
        // 0xA0/6 makes a global alias of the caller's range.
        BadCase{"ProcessToGlobalUnmapped", 6, Field::linear, Bad::unmapped, 4096},
        BadCase{"ProcessToGlobalInTheKernel", 6, Field::linear, Bad::kernel, 4096},
        BadCase{"ProcessToGlobalOfAnotherProgram", 6, Field::linear, Bad::other_program, 4096},
        BadCase{"ProcessToGlobalReadOnlyForWriting", 6, Field::linear, Bad::read_only, 4096},
        BadCase{"ProcessToGlobalOffTheEnd", 6, Field::linear, Bad::off_the_end, 4096},
        // 0xA0/7 writes the 12-byte handle and locks the range.
        BadCase{"LockHandleUnmapped", 7, Field::lock, Bad::unmapped, 4096},
        BadCase{"LockHandleUnmappedSizeZero", 7, Field::lock, Bad::unmapped, 0},
        BadCase{"LockHandleInTheKernel", 7, Field::lock, Bad::kernel, 4096},
        BadCase{"LockHandleOfAnotherProgram", 7, Field::lock, Bad::other_program, 4096},
        BadCase{"LockHandleReadOnly", 7, Field::lock, Bad::read_only, 4096},
        BadCase{"LockHandleOffTheEnd", 7, Field::lock, Bad::off_the_end, 4096},
        BadCase{"LockRangeUnmapped", 7, Field::linear, Bad::unmapped, 4096},
        BadCase{"LockRangeUnmappedSizeZero", 7, Field::linear, Bad::unmapped, 0},
        BadCase{"LockRangeInTheKernel", 7, Field::linear, Bad::kernel, 4096},
        BadCase{"LockRangeOfAnotherProgram", 7, Field::linear, Bad::other_program, 4096},
        BadCase{"LockRangeReadOnlyForWriting", 7, Field::linear, Bad::read_only, 4096},
        BadCase{"LockRangeOffTheEnd", 7, Field::linear, Bad::off_the_end, 4096},
        // 0xA0/8 reads the handle back.
        BadCase{"UnlockHandleUnmapped", 8, Field::lock, Bad::unmapped, 0},
        BadCase{"UnlockHandleInTheKernel", 8, Field::lock, Bad::kernel, 0},
        BadCase{"UnlockHandleOfAnotherProgram", 8, Field::lock, Bad::other_program, 0},
        BadCase{"UnlockHandleOffTheEnd", 8, Field::lock, Bad::off_the_end, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- CLOSE gives back what the open holds ----

struct CloseResult {
  // Stays below 1000 if an open fails, since the loop stops there.
  int opens = 0;
  int failures = 0;  // allocations that did not succeed
  Holdings before, after;
};
CloseResult g_close;

// One open getting each kind of memory, left to its CLOSE: physical memory (both ways), fresh
// linear memory, a mapping of its own physical memory, a global alias of its buffer and that
// alias mapped back into it, a page lock, and kernel memory.
bool hold_everything(sim::Os2Api& api, uint32_t h, uint8_t* parm, uint8_t* data, uint8_t* buffer) {
  // Collected with &=, so one failed step does not stop the later ones. All packets lie over the
  // same parm buffer, which means each rc and each result must be read before the next packet is
  // filled in.
  bool ok = true;
  auto* ap = reinterpret_cast<_QVIOCPA_DEH_ALLOCPHYS*>(parm);
  *ap = {1, 8192, 0, 0};
  ioctl(api, h, 0xA0, 1, ap, sizeof *ap, nullptr, 0);
  ok &= ap->rc == 0;
  // The second page of the 8192-byte buffer holds the small items: this word at 4096 to 4099 and
  // the lock handle at 4100 to 4111. The first page is what gets aliased and locked.
  auto* phys_word = reinterpret_cast<uint32_t*>(buffer + 4096);
  *phys_word = ap->pMem;

  auto* mp = reinterpret_cast<_QVIOCPA_MEM_ALLOCPHYS*>(parm);
  *mp = {1, 4096};
  ioctl(api, h, 0xA5, 5, mp, sizeof *mp, data, sizeof(_QVIOCDP_MEM_ALLOCPHYS));
  ok &= mp->rc == 0;

  auto* va = reinterpret_cast<_QVIOCPA_DEH_VMALLOC*>(parm);
  *va = {1, VMDHA_FIXED, 8192, 0xFFFFFFFF, 0, 0};
  ioctl(api, h, 0xA0, 3, va, sizeof *va, nullptr, 0);
  ok &= va->rc == 0;
  // Saved now because the next request overwrites the packet; function 5 below needs it.
  uint32_t fresh = va->pMem;
  *va = {1, VMDHA_FIXED | VMDHA_PHYS, 8192, reinterpret_cast<uint32_t>(phys_word), 0, 0};
  ioctl(api, h, 0xA0, 3, va, sizeof *va, nullptr, 0);
  ok &= va->rc == 0;

  auto* pg = reinterpret_cast<_QVIOCPA_DEH_VMPROCESSTOGLOBAL*>(parm);
  *pg = {1, VMDHGP_WRITE, reinterpret_cast<uint32_t>(buffer), 4096, 0};
  ioctl(api, h, 0xA0, 6, pg, sizeof *pg, nullptr, 0);
  ok &= pg->rc == 0;
  *pg = {1, 0, fresh, 8192, 0};
  // Function 5 is handed the linear block from the first 0xA0/3 call, over its whole 8192 bytes.
  // The packet type used for function 6 serves here too.
  ioctl(api, h, 0xA0, 5, pg, sizeof *pg, nullptr, 0);
  ok &= pg->rc == 0;

  auto* lk = reinterpret_cast<_QVIOCPA_DEH_VMLOCK*>(parm);
  *lk = {1, VMDHL_LONG | VMDHL_WRITE, reinterpret_cast<uint32_t>(buffer), 4096,
         reinterpret_cast<uint32_t>(buffer + 4100), 0, 0};
  ioctl(api, h, 0xA0, 7, lk, sizeof *lk, nullptr, 0);
  ok &= lk->rc == 0;

  auto* km = reinterpret_cast<_QVIOCPA_MEM_VMALLOC*>(parm);
  *km = {1, 4096, 0};
  ioctl(api, h, 0xA5, 1, km, sizeof *km, data, sizeof(_QVIOCDP_MEM_VMALLOC));
  ok &= km->rc == 0;
  return ok;
}

// The buffers are taken once, before the first count, so they weigh the same on both sides. Both
// counts are made with no handle open, and repeating the cycle 1000 times lets even a small
// remainder per open add up.
int open_alloc_close_client(sim::ProgramContext& ctx) {
  sim::Os2Api& api = *ctx.api;
  auto* parm = static_cast<uint8_t*>(ctx.alloc(64));
  auto* data = static_cast<uint8_t*>(ctx.alloc(64));
  auto* buffer = static_cast<uint8_t*>(ctx.alloc(8192));
  g_close.before = holdings();
  for (int i = 0; i < 1000; i++) {
    uint32_t h = 0, action = 0;
    if (api.DosOpen("TAVRO32$", &h, &action, 0, 0, 1, 0x42)) break;
    g_close.opens++;
    if (!hold_everything(api, h, parm, data, buffer)) g_close.failures++;
    api.DosClose(h);
  }
  g_close.after = holdings();
  return 0;
}

// Opens and failures are checked as well, because equal holdings would also result from a run that
// allocated nothing.
TEST(MainDeviceClose, GivesBackEverythingTheOpenStillHolds) {
  g_close = {};
  daemon_test::DaemonMachine dm;
  dm.wait_program(dm.start("openclose", open_alloc_close_client));
  EXPECT_EQ(g_close.opens, 1000);
  EXPECT_EQ(g_close.failures, 0);
  EXPECT_EQ(g_close.after, g_close.before);
}

// ---- what a program may map ----

enum class Source {
  own_phys,          // what this open got with AllocPhys
  other_open_phys,   // what another open got
  own_phys_overrun,  // this open's, but running past its end
  kernel_page,       // RAM holding the driver's data
  ram,               // RAM nobody was given
  adapter_window,    // the text screen
  adapter_into_ram,  // starting in the adapter window, ending above 1 MB
  above_memory,      // above installed memory (nothing there in this machine)
  own_linear,        // what this open got with VMAlloc
  other_open_linear,
  own_linear_overrun,
  own_kernel_memory,  // what this open got with 0xA5/1
  kernel_block,
};

// One mapping request and the rc expected for it. An rc of 0 also makes the test expect a mapped
// address; any other value makes it expect that nothing changed.
struct MapCase {
  const char* name;
  uint8_t function;  // 3 (VMAlloc of a physical address into the process) or 5
  Source source;
  uint32_t size;
  int32_t rc;
};
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

struct MapResult {
  bool set_up = false;
  int32_t rc = 0;
  uint32_t mem = 0;
  Holdings before, after;
};
MapResult g_map;
MapCase g_map_case;

// Returns the packet's rc and stores pMem whatever the rc, so use the address only when the result
// is 0. The block is two pages long, which the overrun cases rely on.
int32_t alloc_phys(sim::Os2Api& api, uint32_t h, uint8_t* parm, uint32_t* phys) {
  auto* ap = reinterpret_cast<_QVIOCPA_DEH_ALLOCPHYS*>(parm);
  *ap = {1, 8192, 0, 0};
  ioctl(api, h, 0xA0, 1, ap, sizeof *ap, nullptr, 0);
  *phys = ap->pMem;
  return ap->rc;
}

int32_t vm_alloc(sim::Os2Api& api, uint32_t h, uint8_t* parm, uint32_t* linear) {
  auto* va = reinterpret_cast<_QVIOCPA_DEH_VMALLOC*>(parm);
  *va = {1, VMDHA_FIXED, 8192, 0xFFFFFFFF, 0, 0};
  ioctl(api, h, 0xA0, 3, va, sizeof *va, nullptr, 0);
  *linear = va->pMem;
  return va->rc;
}

int map_client(sim::ProgramContext& ctx) {
  sim::Os2Api& api = *ctx.api;
  sim::Machine& m = machine();
  const MapCase& c = g_map_case;
  uint32_t h1 = 0, h2 = 0, action = 0;
  // Both handles belong to the same program, so the cases with another open's memory test
  // ownership by open, not by process. The request under test is always made on h1.
  if (api.DosOpen("TAVRO32$", &h1, &action, 0, 0, 1, 0x42) ||
      api.DosOpen("TAVRO32$", &h2, &action, 0, 0, 1, 0x42))
    return 1;
  auto* parm = static_cast<uint8_t*>(ctx.alloc(64));
  auto* data = static_cast<uint8_t*>(ctx.alloc(64));
  auto* phys_word = static_cast<uint32_t*>(ctx.alloc(4));
  uint32_t own_phys = 0, other_phys = 0, own_linear = 0, other_linear = 0;
  uint32_t kernel_block = 0, kernel_phys = 0;
  bool ok = alloc_phys(api, h1, parm, &own_phys) == 0 && alloc_phys(api, h2, parm, &other_phys) == 0 &&
            vm_alloc(api, h1, parm, &own_linear) == 0 && vm_alloc(api, h2, parm, &other_linear) == 0;
  auto* km = reinterpret_cast<_QVIOCPA_MEM_VMALLOC*>(parm);
  *km = {1, 8192, 0};
  ioctl(api, h1, 0xA5, 1, km, sizeof *km, data, sizeof(_QVIOCDP_MEM_VMALLOC));
  // This IOCTL returns its address in the data packet, while rc stays in the parameter packet.
  uint32_t own_kernel_memory = reinterpret_cast<_QVIOCDP_MEM_VMALLOC*>(data)->kernelMem;
  ok = ok && km->rc == 0;
  {
    // The driver's allocator is called directly here, inside a kernel entry that lasts only for
    // this block, so the program's own requests below are made outside it.
    sim::KernelEntry k(m.cpu());
    kernel_block = reinterpret_cast<uint32_t>(__QV_malloc(8192, VMDHA_FIXED));
    // Installed memory, as the daemon reports it at start-up.
    qv_sysvars[16] = m.phys().size();
  }
  // Also yields the physical address behind the kernel block, which the kernel_page case asks to
  // have mapped.
  ok = ok && kernel_block && m.vm().translate(kernel_block, &kernel_phys);
  g_map.set_up = ok;

  uint32_t address = 0;
  switch (c.source) {
    case Source::own_phys: address = own_phys; break;
    case Source::other_open_phys: address = other_phys; break;
    // The block has 8192 bytes, so 8192 bytes from its second page run 4096 past the end although
    // the start is the open's own.
    case Source::own_phys_overrun: address = own_phys + 4096; break;
    case Source::kernel_page: address = kernel_phys & ~0xFFFu; break;
    case Source::ram: address = 0x00200000; break;
    case Source::adapter_window: address = 0xB8000; break;
    // With the case's 0x2000 bytes the range ends at 0x101000, one page above 1 MB, so a check of
    // the start alone would let it through.
    case Source::adapter_into_ram: address = 0xFF000; break;
    case Source::above_memory: address = m.phys().size() + 0x100000; break;
    case Source::own_linear: address = own_linear; break;
    case Source::other_open_linear: address = other_linear; break;
    case Source::own_linear_overrun: address = own_linear + 4096; break;
    case Source::own_kernel_memory: address = own_kernel_memory; break;
    case Source::kernel_block: address = kernel_block; break;
  }
  g_map.before = holdings();
  // Function 3 gets the address through a word in the caller's memory, function 5 directly in the
  // packet. Both result fields start as 0xEEEEEEEE so the test can tell whether an address was
  // stored.
  if (c.function == 3) {
    *phys_word = address;
    auto* va = reinterpret_cast<_QVIOCPA_DEH_VMALLOC*>(parm);
    *va = {1, VMDHA_FIXED | VMDHA_PHYS | VMDHA_PROCESS, c.size,
           reinterpret_cast<uint32_t>(phys_word), 0xEEEEEEEE, 0};
    ioctl(api, h1, 0xA0, 3, va, sizeof *va, nullptr, 0);
    g_map.rc = va->rc;
    g_map.mem = va->pMem;
  } else {
    auto* gp = reinterpret_cast<_QVIOCPA_DEH_VMGLOBALTOPROCESS*>(parm);
    *gp = {1, 0, address, c.size, 0xEEEEEEEE};
    ioctl(api, h1, 0xA0, 5, gp, sizeof *gp, nullptr, 0);
    g_map.rc = gp->rc;
    g_map.mem = gp->pMem;
  }
  // Taken while both opens still live and before the kernel block is freed, so it differs from the
  // first count only by what the request did.
  g_map.after = holdings();
  {
    sim::KernelEntry k(m.cpu());
    __QV_free(reinterpret_cast<void*>(kernel_block));
  }
  api.DosClose(h1);
  api.DosClose(h2);
  return 0;
}

class MapTest : public ::testing::TestWithParam<MapCase> {};

// Holdings are compared only for refusals, since a granted mapping is still held when the second
// count is made.
TEST_P(MapTest, OnlyWhatTheOpenGotOrDeviceMemory) {
  g_map_case = GetParam();
  g_map = {};
  daemon_test::DaemonMachine dm;
  dm.wait_program(dm.start("mapper", map_client));
  ASSERT_TRUE(g_map.set_up);
  EXPECT_EQ(g_map.rc, g_map_case.rc);
  if (g_map_case.rc == 0) {
    EXPECT_NE(g_map.mem, 0xEEEEEEEEu);
  } else {
    EXPECT_EQ(g_map.mem, 0xEEEEEEEEu);
    EXPECT_EQ(g_map.after, g_map.before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, MapTest,
    ::testing::Values(
        MapCase{"PhysOfThisOpen", 3, Source::own_phys, 8192, 0},
        MapCase{"PhysOfAnotherOpen", 3, Source::other_open_phys, 4096, ERROR_ACCESS_DENIED},
        MapCase{"PhysRunningPastThisOpens", 3, Source::own_phys_overrun, 8192, ERROR_ACCESS_DENIED},
        MapCase{"PhysOfKernelData", 3, Source::kernel_page, 4096, ERROR_ACCESS_DENIED},
        MapCase{"PhysRam", 3, Source::ram, 4096, ERROR_ACCESS_DENIED},
        MapCase{"PhysAdapterWindow", 3, Source::adapter_window, 4000, 0},
        MapCase{"PhysAdapterWindowIntoRam", 3, Source::adapter_into_ram, 0x2000, ERROR_ACCESS_DENIED},
        // Allowed; the machine has nothing there to map and says so.
        MapCase{"PhysAboveInstalledMemory", 3, Source::above_memory, 4096, ERROR_INVALID_PARAMETER},
        MapCase{"LinearOfThisOpen", 5, Source::own_linear, 8192, 0},
        MapCase{"LinearOfAnotherOpen", 5, Source::other_open_linear, 4096, ERROR_ACCESS_DENIED},
        MapCase{"LinearRunningPastThisOpens", 5, Source::own_linear_overrun, 8192, ERROR_ACCESS_DENIED},
        MapCase{"KernelMemoryOfThisOpen", 5, Source::own_kernel_memory, 4096, ERROR_ACCESS_DENIED},
        MapCase{"KernelBlock", 5, Source::kernel_block, 4096, ERROR_ACCESS_DENIED}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- physical memory under a mapping ----

struct Mapped {
  // Each default is the opposite of what the test expects: -1 where 0 is wanted and 0 where 1 is
  // wanted. A client that returns early therefore fails every check.
  int32_t alloc = -1, map = -1, alias = -1, global = -1;
  int32_t free_under_alias = 0, free_under_mapping = 0, free_under_other_opens_alias = 0, free_last = -1;
};
Mapped g_mapped;

int32_t vm_free(sim::Os2Api& api, uint32_t h, uint8_t* parm, uint32_t linear) {
  auto* vf = reinterpret_cast<_QVIOCPA_DEH_VMFREE*>(parm);
  *vf = {1, linear};
  ioctl(api, h, 0xA0, 4, vf, sizeof *vf, nullptr, 0);
  return vf->rc;
}

// Here rc starts at 0, unlike the other packets, so the 1 expected for a refused free has to be
// written by the driver.
int32_t free_phys(sim::Os2Api& api, uint32_t h, uint8_t* parm, uint32_t phys) {
  auto* fp = reinterpret_cast<_QVIOCPA_DEH_FREEPHYS*>(parm);
  *fp = {0, phys};
  ioctl(api, h, 0xA0, 2, fp, sizeof *fp, nullptr, 0);
  return fp->rc;
}

// Puts three mappings over one physical block, then tries to free the block after taking each of
// them away. The order matters: every attempt but the last must still find exactly the mappings
// its result field is named for.
int mapped_client(sim::ProgramContext& ctx) {
  sim::Os2Api& api = *ctx.api;
  Mapped& r = g_mapped;
  uint32_t h1 = 0, h2 = 0, action = 0;
  if (api.DosOpen("TAVRO32$", &h1, &action, 0, 0, 1, 0x42) ||
      api.DosOpen("TAVRO32$", &h2, &action, 0, 0, 1, 0x42))
    return 1;
  auto* parm = static_cast<uint8_t*>(ctx.alloc(64));
  auto* word = static_cast<uint32_t*>(ctx.alloc(4));
  uint32_t phys = 0;
  r.alloc = alloc_phys(api, h1, parm, &phys);
  *word = phys;
  auto* va = reinterpret_cast<_QVIOCPA_DEH_VMALLOC*>(parm);
  *va = {1, VMDHA_FIXED | VMDHA_PHYS, 8192, reinterpret_cast<uint32_t>(word), 0, 0};
  ioctl(api, h1, 0xA0, 3, va, sizeof *va, nullptr, 0);
  r.map = va->rc;
  uint32_t mapping = va->pMem;
  auto* gp = reinterpret_cast<_QVIOCPA_DEH_VMGLOBALTOPROCESS*>(parm);
  *gp = {1, 0, mapping, 8192, 0};
  ioctl(api, h1, 0xA0, 5, gp, sizeof *gp, nullptr, 0);
  r.alias = gp->rc;
  uint32_t alias = gp->pMem;
  // Another open makes a global alias of the program's view of those pages.
  *gp = {1, VMDHGP_WRITE, alias, 4096, 0};
  // Made on h2 and over one page of the two, so the later refusal shows that another open's
  // mapping of part of the block is enough to keep it. The function 5 packet type is reused, with
  // the address and length in the same places.
  ioctl(api, h2, 0xA0, 6, gp, sizeof *gp, nullptr, 0);
  r.global = gp->rc;
  uint32_t global = gp->pMem;

  r.free_under_alias = free_phys(api, h1, parm, phys);
  vm_free(api, h1, parm, alias);
  r.free_under_mapping = free_phys(api, h1, parm, phys);
  vm_free(api, h1, parm, mapping);
  r.free_under_other_opens_alias = free_phys(api, h1, parm, phys);
  vm_free(api, h2, parm, global);
  r.free_last = free_phys(api, h1, parm, phys);
  api.DosClose(h1);
  api.DosClose(h2);
  return 0;
}

// The three refusals answer 1, and the same call succeeds once the last mapping is gone.
TEST(MainDevicePhysicalMemory, IsNotFreedWhileAMappingShowsIt) {
  g_mapped = {};
  daemon_test::DaemonMachine dm;
  dm.wait_program(dm.start("mapped", mapped_client));
  EXPECT_EQ(g_mapped.alloc, 0);
  EXPECT_EQ(g_mapped.map, 0);
  EXPECT_EQ(g_mapped.alias, 0);
  EXPECT_EQ(g_mapped.global, 0);
  EXPECT_EQ(g_mapped.free_under_alias, 1);
  EXPECT_EQ(g_mapped.free_under_mapping, 1);
  EXPECT_EQ(g_mapped.free_under_other_opens_alias, 1);
  EXPECT_EQ(g_mapped.free_last, 0);
}

// ---- packets a ring-3 caller names ----

struct PacketCase {
  const char* name;
  int where;  // 0 own tile, 1 another program's tile, 2 a ring-0 selector over kernel memory
  uint16_t status;
};
void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

struct PacketResult {
  uint16_t status = 0;
  bool written = false;
};
PacketResult g_packet;
PacketCase g_packet_case;

// Raw 16:16 pointers, as a program could hand OS/2 any selector it likes.
int raw_pointer_client(sim::ProgramContext& ctx) {
  sim::Machine& m = machine();
  sim::Os2& os2 = *sim::Os2::current();
  sim::Device dev;
  uint16_t file_id = 0;
  // Goes to the device table instead of DosOpen, because the ioctl call below takes the 16:16
  // pointer as given.
  if (!os2.devices().find("TAVRO32$", &dev) || os2.devices().open(dev, &file_id)) return 1;
  uint32_t other = m.vm().low_allocate(kBlock, ctx.pid + 100), kernel = 0;
  m.vm().alloc(VMDHA_FIXED, kPageSizeBytes, sim::kAnyPhys, &kernel);
  uint16_t ring0 = 0;
  {
    sim::MachineCode mc;
    ring0 = m.gdt().allocate();
    m.gdt().set(ring0, sim::Descriptor::make(kernel, kPageSizeBytes, sim::Descriptor::kData, 0, false));
  }
  auto* own = static_cast<uint8_t*>(ctx.alloc(64));
  // Indexed by the case's where, so the order here must match the numbers in PacketCase.
  uint32_t targets[] = {reinterpret_cast<uint32_t>(own), other, kernel};
  uint32_t target = targets[g_packet_case.where];
  std::memset(reinterpret_cast<void*>(target), 0xEE, 52);
  // The ring-0 selector starts at the kernel block, so its offset is 0. The other targets use
  // their tile's selector and the low 16 bits of the address: a target of 0x00123456 would give
  // offset 0x3456.
  uint32_t far16 = g_packet_case.where == 2 ? make_far16(ring0, 0)
                                            : make_far16(sim::tiled_selector(target), target & 0xFFFF);
  uint16_t plen = 0, dlen = 52;
  os2.devices().ioctl(dev, file_id, 0xA1, 1, 0, &plen, far16, &dlen, &g_packet.status);
  // Read straight from the target's linear address, not through the selector. The target was
  // filled with 0xEE, so another value at byte 4 shows that the driver wrote its answer there.
  g_packet.written = reinterpret_cast<const uint8_t*>(target)[4] != 0xEE;  // ulVersionMinor
  os2.devices().close(dev, file_id);
  {
    sim::MachineCode mc;
    // The descriptor goes before the kernel block it describes, so it never refers to freed
    // memory.
    m.gdt().free(ring0);
  }
  m.vm().free(kernel);
  m.vm().low_free(other);
  return 0;
}

class PacketTest : public ::testing::TestWithParam<PacketCase> {};

// The data must be written exactly when the request is answered with 0x0100; a refused pointer has
// to leave its target untouched.
TEST_P(PacketTest, IsReachedOnlyInTheCallersOwnMemory) {
  g_packet_case = GetParam();
  g_packet = {};
  daemon_test::DaemonMachine dm;
  dm.wait_program(dm.start("rawptr", raw_pointer_client));
  EXPECT_EQ(g_packet.status, g_packet_case.status);
  EXPECT_EQ(g_packet.written, g_packet_case.status == 0x0100);
}

INSTANTIATE_TEST_SUITE_P(Pointers, PacketTest,
                         ::testing::Values(PacketCase{"OwnTile", 0, 0x0100},
                                           PacketCase{"AnotherProgramsTile", 1, 0x8113},
                                           PacketCase{"Ring0Selector", 2, 0x8113}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
