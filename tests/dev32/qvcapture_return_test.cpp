// A captured program's loader that gives its stack to the program it started: its own
// utility request completes at the 16-bit stub with 0x0100, past the usual way back.
#include <gtest/gtest.h>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/host_threads_fixture.h"
#include "tests/dev32/request_packet.h"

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
  CapturedLoader() : HostThreads(10.0) { P_INIT_COUNT = &init_count_; }
  request_packet::RequestPacket packet_{tm_.machine()};
  u16 init_count_ = 0xFF;
};

TEST_F(CapturedLoader, RequestCompletesAtItsStubWith0100) {
  stub16_regs r = packet_.prepare(CMDGenIOCTL);
  bool came_back = false;
  tm_.ring0([&] {
    tm_.machine().call_far16(
        tm_.machine().far16_of_code(reinterpret_cast<uint32_t>(&util_stub_strategy)), &r);
    came_back = true;
  });
  EXPECT_TRUE(came_back);
  EXPECT_EQ(requests, 1u);
  EXPECT_EQ(packet_.rp->Status, 0x0100);
  EXPECT_EQ(SMP_Lock, 0);
  EXPECT_EQ(SelRef, 0u);
  EXPECT_EQ(init_count_, 0);  // nobody was captured: OS/2's start-up goes on
  ASSERT_NE(qv_UtlStackRoot, nullptr);
  EXPECT_EQ(qv_UtlStackRoot->flags, PDDSTACK_FREEME);
}

}  // namespace
