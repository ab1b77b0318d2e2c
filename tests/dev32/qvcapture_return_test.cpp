// A captured program's loader that gives its stack to the program it started: once the program
// has it, the loader's own utility request completes at the 16-bit stub with 0x0100, past the
// usual way back; when no capture comes, the request takes its stack up again and goes on.
#include <gtest/gtest.h>

#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/host_threads_fixture.h"
#include "tests/dev32/request_packet.h"

#include "dev32/qvstrat.h"
#include "os2/devhlp.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"

using namespace tavro;

namespace {
constexpr u16 kProgramPid = 78;
constexpr u32 kOwnStatus = 0x8115;  // what the request answers when it goes on
task_struct loader_task;
u32 requests;
volatile u32 registered, came_back;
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
  registered = 1;
  QV_UtilStackWaitForCaptureAndExit(kProgramPid, 1, 1);
  came_back = current == &loader_task && current_thread_info() == ti;
  return kOwnStatus;
}
u32 QV_Strategy(QV_RP*) { return 0x8103; }
u32 IDCEntry(u32, void*) { return 0; }
}  // namespace tavro

namespace {

// The program's first request marks the stack it was given, as QV_enter_utl_current does.
void program_first_request() {
  while (!registered) DevHlp_ProcBlockWait(reinterpret_cast<u32>(&registered), 1, 0);
  qv_UtlStackRoot->flags |= PDDSTACK_CAPTURED;
}

class CapturedLoader : public host_threads::HostThreads {
 protected:
  CapturedLoader() : HostThreads(10.0) {
    P_INIT_COUNT = &init_count_;
    qv_printk_clear();
  }
  void request() {
    stub16_regs r = packet_.prepare(CMDGenIOCTL);
    bool done = false;
    tm_.ring0([&] {
      tm_.machine().call_far16(
          tm_.machine().far16_of_code(reinterpret_cast<uint32_t>(&util_stub_strategy)), &r);
      done = true;
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(requests, 1u);
    EXPECT_EQ(SMP_Lock, 0);
    EXPECT_EQ(SelRef, 0u);
  }
  request_packet::RequestPacket packet_{tm_.machine()};
  u16 init_count_ = 0xFF;
};

TEST_F(CapturedLoader, RequestCompletesAtItsStubWith0100) {
  start_thread(program_first_request);
  request();
  EXPECT_EQ(packet_.rp->Status, 0x0100);
  EXPECT_EQ(came_back, 0u);
  EXPECT_EQ(init_count_, 0xFF);
  ASSERT_NE(qv_UtlStackRoot, nullptr);
  EXPECT_EQ(qv_UtlStackRoot->flags, PDDSTACK_CAPTURED | PDDSTACK_ACKED);
}

// Its task must not be left runnable without a thread: the request goes on as that task.
TEST_F(CapturedLoader, WithoutACaptureTheRequestGoesOnOnItsOwnStack) {
  request();
  EXPECT_EQ(packet_.rp->Status, kOwnStatus | 0x0100);
  EXPECT_EQ(came_back, 1u);
  EXPECT_EQ(init_count_, 0);  // nobody was captured: OS/2's start-up goes on
  EXPECT_NE(std::string(qv_printk_text()).find("<4>Wait for PID=78 failed\n"), std::string::npos);
  ASSERT_NE(qv_UtlStackRoot, nullptr);
  EXPECT_EQ(qv_UtlStackRoot->flags, PDDSTACK_FREEME);
}

}  // namespace
