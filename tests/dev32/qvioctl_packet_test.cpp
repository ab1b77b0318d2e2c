// Packets under a running request: a packet in memory that the request itself gives back, a
// packet the program changes while the driver reads it, and the daemon's packets freed while
// its fetch waits. The driver works on what it read once and stores its answers only where
// the packet still is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>

#include "daemon_fixture.h"
#include "os2/devhlp.h"
#include "os2/qvdaemon.h"
#include "os2/qvioctl.h"
#include "os2/qvvars.h"
#include "sim/cpu/cpu.h"
#include "sim/machine.h"
#include "sim/memory/physmem.h"
#include "sim/memory/vm.h"

namespace {

using namespace tavro;
using daemon_test::Holdings;
using daemon_test::holdings;

sim::Machine& machine() { return *sim::Machine::current(); }

uint16_t ioctl(sim::Os2Api& api, uint32_t h, uint8_t cat, uint8_t fn, void* parm, uint32_t plen,
               void* data, uint32_t dlen) {
  uint16_t status = 0;
  api.DosDevIOCtl(h, cat, fn, parm, plen, &plen, data, dlen, &dlen, &status);
  return status;
}

// Writes a packet into program memory the program has only through the driver.
template <typename T>
bool put(uint32_t at, const T& v) {
  return machine().vm().write(at, &v, sizeof v);
}

// ---- a packet in memory the request gives back ----

enum class Holder {
  alias,           // a VMGlobalToProcess alias of the open's VMAlloc block, freed by VMFree
  process_block,   // a VMAlloc block in the process, freed by VMFree
  kernel_mapping,  // the program's mapping of 0xA5/1 kernel memory, gone with its vfree
};

struct FreedCase {
  const char* name;
  Holder holder;
};
void PrintTo(const FreedCase& c, std::ostream* os) { *os << c.name; }

struct FreedResult {
  bool set_up = false;
  uint16_t status = 0;
  bool holder_left = true;   // the memory holding the packet is still the program's
  int32_t again_rc = 0;      // the same free asked again, from a packet of the program's own
  Holdings before, after;
};
FreedResult g_freed;
FreedCase g_freed_case;

int freed_client(sim::ProgramContext& ctx) {
  sim::Os2Api& api = *ctx.api;
  g_freed.before = holdings();
  uint32_t h = 0, action = 0;
  if (api.DosOpen("TAVRO32$", &h, &action, 0, 0, 1, 0x42)) return 1;
  auto* parm = static_cast<uint8_t*>(ctx.alloc(64));
  auto* data = static_cast<uint8_t*>(ctx.alloc(64));
  uint32_t holder = 0, kernel = 0;
  switch (g_freed_case.holder) {
    case Holder::alias:
    case Holder::process_block: {
      auto* va = reinterpret_cast<_QVIOCPA_DEH_VMALLOC*>(parm);
      uint32_t flags = g_freed_case.holder == Holder::alias ? VMDHA_FIXED : VMDHA_FIXED | VMDHA_PROCESS;
      *va = {1, flags, 8192, 0xFFFFFFFF, 0, 0};
      ioctl(api, h, 0xA0, 3, va, sizeof *va, nullptr, 0);
      holder = va->pMem;
      if (va->rc != 0 || g_freed_case.holder == Holder::process_block) break;
      auto* gp = reinterpret_cast<_QVIOCPA_DEH_VMGLOBALTOPROCESS*>(parm);
      *gp = {1, VMDHGP_WRITE, holder, 8192, 0};
      ioctl(api, h, 0xA0, 5, gp, sizeof *gp, nullptr, 0);
      holder = gp->rc == 0 ? gp->pMem : 0;
      break;
    }
    case Holder::kernel_mapping: {
      auto* km = reinterpret_cast<_QVIOCPA_MEM_VMALLOC*>(parm);
      *km = {1, 8192, 0};
      ioctl(api, h, 0xA5, 1, km, sizeof *km, data, sizeof(_QVIOCDP_MEM_VMALLOC));
      auto* d = reinterpret_cast<_QVIOCDP_MEM_VMALLOC*>(data);
      kernel = d->kernelMem;
      holder = km->rc == 0 ? d->virtMem : 0;
      break;
    }
  }
  g_freed.set_up = holder >= 0x10000000 && holder < 0x20000000 && machine().vm().low_handed_out(holder, 4096);
  if (!g_freed.set_up) return 2;

  if (g_freed_case.holder == Holder::kernel_mapping) {
    put(holder, _QVIOCPA_MEM_VFREE{0x55, kernel});
    g_freed.status = ioctl(api, h, 0xA5, 2, reinterpret_cast<void*>(holder), sizeof(_QVIOCPA_MEM_VFREE), nullptr, 0);
    auto* vf = reinterpret_cast<_QVIOCPA_MEM_VFREE*>(parm);
    *vf = {0x55, kernel};
    ioctl(api, h, 0xA5, 2, vf, sizeof *vf, nullptr, 0);
    g_freed.again_rc = vf->rc;
  } else {
    put(holder, _QVIOCPA_DEH_VMFREE{0x55, holder});
    g_freed.status = ioctl(api, h, 0xA0, 4, reinterpret_cast<void*>(holder), sizeof(_QVIOCPA_DEH_VMFREE), nullptr, 0);
    auto* vf = reinterpret_cast<_QVIOCPA_DEH_VMFREE*>(parm);
    *vf = {0x55, holder};
    ioctl(api, h, 0xA0, 4, vf, sizeof *vf, nullptr, 0);
    g_freed.again_rc = vf->rc;
  }
  g_freed.holder_left = machine().vm().low_handed_out(holder, 4096);
  api.DosClose(h);
  g_freed.after = holdings();
  return 0;
}

class FreedTest : public ::testing::TestWithParam<FreedCase> {};

// The free is done and the request answers; its answer has nowhere to go.
TEST_P(FreedTest, TheRequestFreesItAndStoresNothingThere) {
  g_freed_case = GetParam();
  g_freed = {};
  daemon_test::DaemonMachine dm;
  dm.wait_program(dm.start("freed", freed_client));
  ASSERT_TRUE(g_freed.set_up);
  EXPECT_EQ(g_freed.status, STDON);
  EXPECT_FALSE(g_freed.holder_left);
  EXPECT_NE(g_freed.again_rc, 0) << "freed once only";
  EXPECT_NE(g_freed.again_rc, 0x55) << "the second packet is answered";
  EXPECT_EQ(g_freed.after, g_freed.before);
}

INSTANTIATE_TEST_SUITE_P(Holders, FreedTest,
                         ::testing::Values(FreedCase{"AliasOfTheOpensBlock", Holder::alias},
                                           FreedCase{"BlockInTheProcess", Holder::process_block},
                                           FreedCase{"MappingOfKernelMemory", Holder::kernel_mapping}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a packet changed while the driver reads it ----

enum class Change {
  alloc_size,     // 0xA5/5: the size grows during the AllocPhys
  phys_pointer,   // 0xA0/3: pPhysAddr moves to an unmapped address once it was checked
};

struct ChangeCase {
  const char* name;
  Change change;
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kAllocSize = 8192;
constexpr uint32_t kGrownSize = 64u << 20;
constexpr uint32_t kNowhere = 0x1FFFF000;  // never handed out: the top of the low arena

struct ChangeResult {
  bool set_up = false;
  int32_t rc = -1;
  int32_t map_all_rc = 0, map_grown_rc = 0;  // VMAlloc of the physical range: as got, as grown
  Holdings before, after;
};
ChangeResult g_change;
ChangeCase g_change_case;

int32_t map_phys(sim::Os2Api& api, uint32_t h, uint8_t* parm, uint32_t* word, uint32_t phys, uint32_t size) {
  *word = phys;
  auto* va = reinterpret_cast<_QVIOCPA_DEH_VMALLOC*>(parm);
  *va = {1, VMDHA_FIXED | VMDHA_PHYS, size, reinterpret_cast<uint32_t>(word), 0, 0};
  ioctl(api, h, 0xA0, 3, va, sizeof *va, nullptr, 0);
  return va->rc;
}

int change_client(sim::ProgramContext& ctx) {
  sim::Os2Api& api = *ctx.api;
  sim::Machine& m = machine();
  g_change.before = holdings();
  uint32_t h = 0, action = 0;
  if (api.DosOpen("TAVRO32$", &h, &action, 0, 0, 1, 0x42)) return 1;
  auto* parm = static_cast<uint8_t*>(ctx.alloc(64));
  auto* data = static_cast<uint8_t*>(ctx.alloc(64));
  auto* word = static_cast<uint32_t*>(ctx.alloc(4));
  const uint32_t at = reinterpret_cast<uint32_t>(parm);
  if (g_change_case.change == Change::alloc_size) {
    m.set_devhlp_probe([at, done = false](uint32_t fn) mutable {
      if (fn != DevHlp_AllocPhys || done) return;
      done = true;
      put(at + offsetof(_QVIOCPA_MEM_ALLOCPHYS, size), kGrownSize);
    });
    auto* ap = reinterpret_cast<_QVIOCPA_MEM_ALLOCPHYS*>(parm);
    *ap = {1, kAllocSize};
    ioctl(api, h, 0xA5, 5, ap, sizeof *ap, data, sizeof(_QVIOCDP_MEM_ALLOCPHYS));
    m.set_devhlp_probe(nullptr);
    g_change.rc = ap->rc;
    uint32_t phys = reinterpret_cast<_QVIOCDP_MEM_ALLOCPHYS*>(data)->physMem;
    g_change.set_up = g_change.rc == 0 && phys != 0;
    g_change.map_all_rc = map_phys(api, h, parm, word, phys, kAllocSize);
    g_change.map_grown_rc = map_phys(api, h, parm, word, phys, kGrownSize);
  } else {
    // The check of pPhysAddr is a verify-only VMLock; the pointer moves right after it.
    m.set_devhlp_probe([at, done = false](uint32_t fn) mutable {
      if (fn != DevHlp_VMLock || done) return;
      done = true;
      put(at + offsetof(_QVIOCPA_DEH_VMALLOC, pPhysAddr), kNowhere);
    });
    *word = 0xB8000;
    auto* va = reinterpret_cast<_QVIOCPA_DEH_VMALLOC*>(parm);
    *va = {1, VMDHA_FIXED | VMDHA_PHYS, 4096, reinterpret_cast<uint32_t>(word), 0, 0};
    g_change.set_up = !m.vm().low_handed_out(kNowhere, 4);
    ioctl(api, h, 0xA0, 3, va, sizeof *va, nullptr, 0);
    m.set_devhlp_probe(nullptr);
    g_change.rc = va->rc;
  }
  api.DosClose(h);
  g_change.after = holdings();
  return 0;
}

class ChangeTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangeTest, TheDriverActsOnWhatItCheckedOnce) {
  g_change_case = GetParam();
  g_change = {};
  daemon_test::DaemonMachine dm;
  // Installed memory, as the daemon reports it at start-up: RAM is no device memory.
  dm.tm.ring0([&] { qv_sysvars[16] = dm.tm.machine().phys().size(); });
  dm.wait_program(dm.start("change", change_client));
  ASSERT_TRUE(g_change.set_up);
  EXPECT_EQ(g_change.rc, 0);
  if (g_change_case.change == Change::alloc_size) {
    EXPECT_EQ(g_change.map_all_rc, 0) << "what was allocated is the open's";
    EXPECT_EQ(g_change.map_grown_rc, ERROR_ACCESS_DENIED) << "and no more";
  }
  EXPECT_EQ(g_change.after, g_change.before);
  dm.tm.ring0([] { qv_sysvars[16] = 0; });
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeTest,
                         ::testing::Values(ChangeCase{"AllocPhysSizeGrowsDuringTheAllocation", Change::alloc_size},
                                           ChangeCase{"PhysPointerMovesAfterItsCheck", Change::phys_pointer}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// ---- the daemon's packets, freed while its fetch waits ----

struct FetchResult {
  bool attached = false;
  uint16_t status = 0;
  bool queued = false;
  Holdings before, after;
};
FetchResult g_fetch;

int fetch_client(sim::ProgramContext& ctx) {
  sim::Os2Api& api = *ctx.api;
  g_fetch.before = holdings();
  uint32_t h = 0, action = 0;
  if (api.DosOpen("TAVROD$", &h, &action, 0, 0, 1, 0x42)) return 1;
  void* parm = nullptr;
  void* data = nullptr;
  if (api.DosAllocMem(&parm, 4096) || api.DosAllocMem(&data, 4096)) return 2;
  std::memset(parm, 0, sizeof(_QVIOCPA_DMN_CMDPARMPACKET));
  static_cast<_QVIOCPA_DMN_CMDPARMPACKET*>(parm)->cbMaxDataLen = 4096;
  uint32_t tid = 0;
  // With no daemon started, this program's first fetch attaches it; then it waits.
  api.DosCreateThread(&tid, [&api, h, parm, data] {
    uint32_t plen = sizeof(_QVIOCPA_DMN_CMDPARMPACKET), dlen = 4096;
    api.DosDevIOCtl(h, 0xF0, 1, parm, plen, &plen, data, dlen, &dlen, &g_fetch.status);
  });
  for (int i = 0; i < 100000 && qv_daemon_pid != ctx.pid; i++) usleep(100);
  g_fetch.attached = qv_daemon_pid == ctx.pid;
  if (!g_fetch.attached) return 3;
  // The fetch is blocked: OS/2 takes the memory now.
  api.DosFreeMem(parm);
  api.DosFreeMem(data);
  {
    sim::KernelEntry k(machine().cpu());
    _QVIOCPA_DMN_CMDPARMPACKET p = {};
    u8 text[8] = {'C', ':', '\\', 0};
    g_fetch.queued = QV_dmn_add_command(QV_DMN_CMD_QUERYSYSINFO, 0, &p, text, sizeof text) == 0;
  }
  api.DosWaitThread(tid);
  api.DosClose(h);
  g_fetch.after = holdings();
  return 0;
}

// It takes no command and writes nothing: the daemon's memory is gone.
TEST(DaemonFetch, PacketsFreedWhileItWaitsAreLeftAlone) {
  g_fetch = {};
  daemon_test::DaemonMachine dm;
  dm.wait_program(dm.start("fetcher", fetch_client));
  ASSERT_TRUE(g_fetch.attached);
  EXPECT_TRUE(g_fetch.queued);
  EXPECT_EQ(g_fetch.status, QV_RPERR_PARAMETER);
  EXPECT_EQ(qv_daemon_pid, 0) << "its close ended the channel";
  EXPECT_EQ(g_fetch.after, g_fetch.before);
}
