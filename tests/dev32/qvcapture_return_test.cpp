// A captured program's loader that gives its stack to the program it started: its own
// utility request completes at the 16-bit stub with 0x0100, past the usual way back.
#include <gtest/gtest.h>

#include <cstring>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/host_threads_fixture.h"
#include "sim/gdt.h"

#include "dev32/qvstrat.h"
#include "linux/sched.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"

using namespace tavro;

namespace {
constexpr u16 kProgramPid = 78;
task_struct loader_task;
u32 requests;
}  // namespace

// The request of a captured program whose exec started another program: it hands its stack
// over and waits for the capture on its kernel stack.
namespace tavro {
u32 QV_UStrategy(QV_RP*) {
  requests++;
  thread_info* ti = current_thread_info();
  ti->task = &loader_task;
  loader_task.thread_info = ti;
  QV_set_ti_for_pidtid(ti, kProgramPid, 1);
  QV_UtilStackWaitForCaptureAndExit(kProgramPid, 1, 1);
  return 0x8103;  // not reached
}
u32 QV_Strategy(QV_RP*) { return 0x8103; }
u32 IDCEntry(u32, void*) { return 0; }
}  // namespace tavro

namespace {

class CapturedLoader : public host_threads::HostThreads {
 protected:
  CapturedLoader() : HostThreads(10.0) {
    sim::Machine& m = tm_.machine();
    uint32_t block = 0;
    EXPECT_EQ(m.vm().alloc(VMDHA_FIXED, 4096, 0xFFFFFFFF, &block), 0);
    rp_ = reinterpret_cast<QV_RP*>(block);
    rp_sel_ = m.gdt().allocate();
    m.gdt().set(rp_sel_, sim::Descriptor::make(block, 4096, sim::Descriptor::kData, 0, false));
    ds_ = m.gdt().allocate();
    m.gdt().set(ds_, sim::Descriptor::make(reinterpret_cast<uint32_t>(&daemon_header), 0x1000,
                                           sim::Descriptor::kData, 0, false));
    P_INIT_COUNT = &init_count_;
  }
  QV_RP* rp_ = nullptr;
  uint16_t rp_sel_ = 0, ds_ = 0;
  u16 init_count_ = 0xFF;
};

TEST_F(CapturedLoader, RequestCompletesAtItsStubWith0100) {
  std::memset(rp_, 0, sizeof *rp_);
  rp_->Length = sizeof *rp_;
  rp_->Command = CMDGenIOCTL;
  stub16_regs r = {};
  r.es = rp_sel_;
  r.ds = ds_;
  bool came_back = false;
  tm_.ring0([&] {
    tm_.machine().call_far16(
        tm_.machine().far16_of_code(reinterpret_cast<uint32_t>(&util_stub_strategy)), &r);
    came_back = true;
  });
  EXPECT_TRUE(came_back);
  EXPECT_EQ(requests, 1u);
  EXPECT_EQ(rp_->Status, 0x0100);
  EXPECT_EQ(SMP_Lock, 0);
  EXPECT_EQ(SelRef, 0u);
  EXPECT_EQ(init_count_, 0);  // nobody was captured: OS/2's start-up goes on
  ASSERT_NE(qv_UtlStackRoot, nullptr);
  EXPECT_EQ(qv_UtlStackRoot->flags, PDDSTACK_FREEME);
}

}  // namespace
