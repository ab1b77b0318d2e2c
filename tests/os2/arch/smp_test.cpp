// The cross-CPU services of a one-CPU system and the local TLB flushes, as the machine's
// control registers see them: calls on other CPUs that never run, CR3 reloads and INVLPG,
// leaving a lazily held address space, and the paths no second CPU can reach.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "sim/cpu/control_regs.h"
#include "sim/harness.h"

#include "asm/mmu_context.h"
#include "asm/tlbflush.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/smp.h"
#include "os2/cpu.h"

namespace {

using namespace tavro;

constexpr u32 kDirectory = 0x00123000;  // what OS/2's CR3 holds in these tests

task_struct g_task;
mm_struct g_mm, g_other;

class Smp : public ::testing::Test {
 protected:
  Smp() {
    qv_printk_clear();
    g_task = {};
    g_mm = {};
    g_other = {};
    tm_.machine().control_regs().preset(3, kDirectory);
  }
  ~Smp() override {
    cpu_tlbstate[0] = {&init_mm, 0};
    cpu_online_map = 1;
  }
  // body as driver code with g_task as current.
  void kernel(const std::function<void()>& body) {
    tm_.on_flat(body, &g_task);
  }
  sim::ControlRegisters::Counts counts() { return tm_.machine().control_regs().counts(); }
  u32 cr(u32 n) { return tm_.machine().control_regs().read(n); }
  std::string printed() { return qv_printk_text(); }
  sim::TestMachine tm_;
};

volatile int g_called;
void count_call(void*) { g_called++; }

TEST_F(Smp, CallFunctionAnswersZeroAndNeverCallsIt) {
  int answer = -1;
  kernel([&] { answer = smp_call_function(count_call, nullptr, 1, 1); });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(g_called, 0);
  EXPECT_EQ(printed(), "");
}

// Another online CPU could only be reached by an interrupt this system cannot send.
TEST_F(Smp, CallFunctionWithAnotherCpuOnlineIsAConsistencyFailure) {
  cpu_online_map = 3;
  int answer = 0;
  kernel([&] { answer = smp_call_function(count_call, nullptr, 1, 1); });
  EXPECT_LT(answer, 0);
  EXPECT_EQ(g_called, 0);
  EXPECT_NE(printed().find("kernel BUG at oak_smp:"), std::string::npos) << printed();
}

TEST_F(Smp, OnlyTheBootCpuIsOnline) {
  EXPECT_EQ(cpu_online_map, 1u);
  EXPECT_EQ(num_online_cpus(), 1);
}

struct FlushCase {
  const char* name;
  bool own_mm;      // the task has g_mm as its own address space; else none (a kernel thread)
  bool flush_other; // the flush names another descriptor than the one in use
  s32 state;        // this CPU's TLB state, on g_mm
  bool page;        // flush_tlb_page at kPage, else flush_tlb_mm
  u64 cr3_writes;
  u64 invlpgs;
  u32 mask_after;   // g_mm's cpu_vm_mask, 1 before
  bool bug;
};
constexpr u32 kPage = 0x40003000;

class Flush : public Smp, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(Flush, ActsOnThisCpuAsItsStateSays) {
  const FlushCase& c = GetParam();
  g_mm.cpu_vm_mask = 1;
  g_other.cpu_vm_mask = 0;
  g_task.mm = c.own_mm ? &g_mm : nullptr;
  g_task.active_mm = &g_mm;
  cpu_tlbstate[0] = {&g_mm, c.state};
  mm_struct* target = c.flush_other ? &g_other : &g_mm;
  vm_area_struct vma = {};
  vma.vm_mm = target;
  kernel([&] {
    if (c.page)
      flush_tlb_page(&vma, kPage);
    else
      flush_tlb_mm(target);
  });
  sim::ControlRegisters::Counts n = counts();
  EXPECT_EQ(n.writes[3], c.cr3_writes);
  EXPECT_EQ(cr(3), kDirectory);  // a reload of the same directory, never another one
  EXPECT_EQ(n.invlpg, c.invlpgs);
  if (c.invlpgs) EXPECT_EQ(n.last_invlpg, kPage);
  EXPECT_EQ(g_mm.cpu_vm_mask, c.mask_after);
  EXPECT_EQ(printed().find("kernel BUG at oak_smp:") != std::string::npos, c.bug) << printed();
}

INSTANTIATE_TEST_SUITE_P(
    Tlb, Flush,
    ::testing::Values(
        FlushCase{"OwnDescriptorReloadsCr3", true, false, TLBSTATE_OK, false, 1, 0, 1, false},
        FlushCase{"OwnDescriptorPageIsOneInvlpg", true, false, TLBSTATE_OK, true, 0, 1, 1, false},
        FlushCase{"LazyKernelThreadLeavesTheMask", false, false, TLBSTATE_LAZY, false, 0, 0, 0,
                  false},
        FlushCase{"LazyKernelThreadPageLeavesTheMask", false, false, TLBSTATE_LAZY, true, 0, 0, 0,
                  false},
        FlushCase{"InUseWithoutOwnDescriptorIsAFailure", false, false, TLBSTATE_OK, false, 0, 0,
                  1, true},
        FlushCase{"AnotherDescriptorIsLeftAlone", true, true, TLBSTATE_OK, false, 0, 0, 1, false},
        FlushCase{"AnotherDescriptorPageIsLeftAlone", true, true, TLBSTATE_OK, true, 0, 0, 1,
                  false}),
    [](const ::testing::TestParamInfo<FlushCase>& i) { return std::string(i.param.name); });

// A flush can only concern this CPU: another CPU in the mask is a consistency failure.
TEST_F(Smp, AnotherCpuInTheMaskIsAConsistencyFailure) {
  g_mm.cpu_vm_mask = 3;
  g_task.mm = g_task.active_mm = &g_mm;
  cpu_tlbstate[0] = {&g_mm, TLBSTATE_OK};
  kernel([] { flush_tlb_mm(&g_mm); });
  EXPECT_NE(printed().find("kernel BUG at oak_smp:"), std::string::npos);
}

TEST_F(Smp, CurrentTaskFlushReloadsCr3) {
  g_mm.cpu_vm_mask = 1;
  g_task.mm = g_task.active_mm = &g_mm;
  kernel([] { flush_tlb_current_task(); });
  EXPECT_EQ(counts().writes[3], 1u);
  EXPECT_EQ(cr(3), kDirectory);
}

// With global pages in use, the CR4 OS/2 set stays as it is: only CR3 is reloaded.
class FlushAll : public Smp, public ::testing::WithParamInterface<s32> {};

TEST_P(FlushAll, ReloadsCr3AloneAndLeavesALazySpace) {
  s32 state = GetParam();
  tm_.machine().control_regs().preset(4, 0x90);
  g_mm.cpu_vm_mask = 1;
  cpu_tlbstate[0] = {&g_mm, state};
  bool irqs_after = false;
  kernel([&] {
    cpu_cli();
    flush_tlb_all();
    irqs_after = !cpu_irqs_disabled();
    cpu_sti();
  });
  sim::ControlRegisters::Counts n = counts();
  EXPECT_EQ(cr(4), 0x90u);
  EXPECT_EQ(n.writes[4], 0u);
  EXPECT_EQ(n.writes[3], 1u);
  EXPECT_EQ(cr(3), kDirectory);
  EXPECT_FALSE(irqs_after);  // the caller's interrupt state comes back
  EXPECT_EQ(g_mm.cpu_vm_mask, state == TLBSTATE_LAZY ? 0u : 1u);
  EXPECT_EQ(printed(), "");
}

INSTANTIATE_TEST_SUITE_P(Tlb, FlushAll, ::testing::Values(0, TLBSTATE_OK, TLBSTATE_LAZY));

TEST_F(Smp, SendStopDisablesTheLocalApicAndEndsWithInterruptsEnabled) {
  bool enabled = false;
  kernel([&] {
    cpu_cli();
    smp_send_stop();
    enabled = !cpu_irqs_disabled();
  });
  EXPECT_TRUE(enabled);
  EXPECT_EQ(printed(), "In Function disable_local_APIC{oak_apic}: Not Implemented!\n");
}

TEST_F(Smp, RescheduleOfAnotherCpuIsAConsistencyFailure) {
  kernel([] { smp_send_reschedule(1); });
  EXPECT_NE(printed().find("kernel BUG at oak_smp:"), std::string::npos);
}

TEST_F(Smp, CpuUpAnswersZeroAndSmpMemoryIsNotProvided) {
  int up = -1;
  kernel([&] {
    up = __cpu_up(1);
    smp_alloc_memory();
  });
  EXPECT_EQ(up, 0);
  EXPECT_EQ(printed(), "In Function smp_alloc_memory{oak_smpboot}: Not Implemented!\n");
}

}  // namespace
