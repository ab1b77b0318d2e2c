// The machine as the driver meets it: DevHlp through the entry handed to the driver, the
// information segments through GetDOSVar, imports, interrupts reaching 16-bit stubs, and code
// on flat stacks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "asm/thread_info.h"
#include "os2/cpu.h"
#include "os2/devhlp.h"
#include "os2/infoseg.h"
#include "os2/stub16.h"
#include "os2/vdh.h"
#include "sim/cpu/control_regs.h"
#include "sim/cpu/interrupts.h"
#include "sim/cpu/traps.h"
#include "sim/harness.h"
#include "sim/memory/address_space.h"
#include "sim/memory/gdt.h"
#include "sim/memory/physmem.h"
#include "sim/os2/events.h"
#include "sim/os2/ports.h"
#include "sim/os2/screen.h"
#include "sim/os2/threads.h"

namespace {

using namespace tavro;

u32 linear_of(u32 far16) {
  u32 lin = 0;
  EXPECT_EQ(DevHlp_VirtToLinear(far16, &lin), 0);
  return lin;
}

TEST(Machine, DriverAllocatesThroughDevHlpInTheKernelHalf) {
  sim::TestMachine tm;
  u32 lin = 0, count = 0;
  u16 err_alloc = 1, err_list = 1, err_free = 1, err_again = 0;
  page_list_entry list[5] = {};
  tm.ring0([&] {
    err_alloc = DevHlp_VMAllocate(VMDHA_FIXED | VMDHA_CONTIG | VMDHA_16M, 3 * 4096, 0xFFFFFFFF, &lin);
    std::memset(reinterpret_cast<void*>(lin), 0x5A, 3 * 4096);
    err_list = DevHlp_LinToPages(lin, 3 * 4096, list, 5, &count);
    err_free = DevHlp_VMFreeBlock(lin);
    err_again = DevHlp_VMFreeBlock(lin);
  });
  EXPECT_EQ(err_alloc, 0);
  EXPECT_GE(lin, 0xC0000000u);
  EXPECT_EQ(err_list, 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(list[0].size, 3u * 4096);
  EXPECT_LT(list[0].phys + list[0].size, 0x01000000u);
  EXPECT_EQ(err_free, 0);
  EXPECT_NE(err_again, 0);
}

// A block kept for reuse after its VMFree is no way around the switches that refuse VMAlloc.
TEST(Machine, VmAllocSwitchesRefuseEvenWhenAFreedBlockWaitsForReuse) {
  for (bool by_config : {true, false}) {
    SCOPED_TRACE(by_config ? "fail_vmalloc" : "refuse_vmalloc");
    sim::MachineConfig config;
    config.fail_vmalloc = by_config;
    sim::TestMachine tm(config);
    u32 kept = 0;
    ASSERT_EQ(tm.machine().vm().alloc(VMDHA_FIXED, 2 * 4096, 0xFFFFFFFF, &kept), 0);
    ASSERT_EQ(tm.machine().vm().free(kept), 0);
    ASSERT_GT(tm.machine().vm().reusable_bytes(), 0u);
    if (!by_config) tm.machine().refuse_vmalloc();
    u32 lin = 0;
    u16 err = 0;
    tm.ring0([&] { err = DevHlp_VMAllocate(VMDHA_FIXED, 2 * 4096, 0xFFFFFFFF, &lin); });
    EXPECT_EQ(err, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_GT(tm.machine().vm().reusable_bytes(), 0u);
  }
}

TEST(Machine, GetDosVarLeadsToTheInformationSegments) {
  sim::MachineConfig config;
  config.clock_factor = 50;
  sim::TestMachine tm(config);
  u32 gis = 0, lis_far = 0, tables = 0;
  u16 lis_pid = 0, lis_tid = 0;
  u32 ms_before = 0, ms_after = 0, routine = 0;
  uint32_t my_tid = 0;
  tm.ring0([&] {
    u32 p = 0;
    ASSERT_EQ(DevHlp_GetDOSVariable(DHGETDOSV_SYSINFOSEG, &p), 0);
    u16 gis_sel = *reinterpret_cast<u16*>(linear_of(p));
    gis = linear_of(make_far16(gis_sel, 0));
    ASSERT_EQ(DevHlp_GetDOSVariable(DHGETDOSV_LOCINFOSEG, &p), 0);
    lis_far = *reinterpret_cast<u32*>(linear_of(p));
    auto* lis = reinterpret_cast<os2_lis*>(linear_of(lis_far));
    lis_pid = lis->LIS_CurProcID;
    lis_tid = lis->LIS_CurThrdID;
    my_tid = sim::current_thread()->tid;
    ASSERT_EQ(DevHlp_GetDOSVariable(DHGETDOSV_DOSTABLES, &p), 0);
    tables = linear_of(p);
    u8 n = *reinterpret_cast<u8*>(tables);
    routine = *reinterpret_cast<u32*>(tables + 0x32 + 4 * n);
    ms_before = reinterpret_cast<os2_gis*>(gis)->SIS_MsCount;
    DevHlp_ProcBlockWait(0x1234, 500, 1);  // times out; the clock moves on meanwhile
    ms_after = reinterpret_cast<os2_gis*>(gis)->SIS_MsCount;
  });
  EXPECT_EQ(reinterpret_cast<os2_gis*>(gis), tm.machine().gis());
  EXPECT_EQ(lis_pid, sim::Threads::kSystemPid);
  EXPECT_EQ(lis_tid, my_tid);
  EXPECT_NE(routine, 0u);
  EXPECT_GE(ms_after, ms_before + 400);
}

TEST(Machine, ProcessorCountAndSmpWordsFollowTheConfiguration) {
  sim::MachineConfig config;
  config.smp = true;
  config.processors = 4;
  sim::TestMachine tm(config);
  u32 smp = 0, count = 0;
  u16 bad = 0;
  tm.ring0([&] {
    u32 p = 0;
    DevHlp_GetDOSVariable(DHGETDOSV_SMPACTIVE, &p);
    smp = *reinterpret_cast<u32*>(linear_of(p));
    DevHlp_GetDOSVariable(DHGETDOSV_PROCESSORCOUNT, &p);
    count = *reinterpret_cast<u32*>(linear_of(p));
    bad = DevHlp_GetDOSVariable(77, &p);
  });
  EXPECT_EQ(smp, 1u);
  EXPECT_EQ(count, 4u);
  EXPECT_NE(bad, 0);
}

// The driver's privileged instructions reach registers that keep what was written; writes,
// CLTS and INVLPG are counted, a preset is not.
TEST(Machine, ControlRegistersAnswerTheLastWriteAndCountWhatWasDone) {
  sim::TestMachine tm;
  sim::ControlRegisters& cr = tm.machine().control_regs();
  cr.preset(4, 0x90);
  u32 cr0 = 0, cr0_after_clts = 0, cr3 = 0, cr4 = 0, cr1 = 1;
  tm.ring0([&] {
    cr0 = cpu_read_cr(0);
    cpu_write_cr(0, cr0 | 0x8);
    cpu_clts();
    cr0_after_clts = cpu_read_cr(0);
    cpu_write_cr(3, 0x1000);
    cpu_write_cr(3, 0x2000);
    cr3 = cpu_read_cr(3);
    cr4 = cpu_read_cr(4);
    cpu_write_cr(1, 5);
    cr1 = cpu_read_cr(1);
    cpu_invlpg(0x40001000);
    cpu_invlpg(0x40002000);
  });
  EXPECT_EQ(cr0, 0x80000011u);
  EXPECT_EQ(cr0_after_clts, 0x80000011u);
  EXPECT_EQ(cr3, 0x2000u);
  EXPECT_EQ(cr4, 0x90u);
  EXPECT_EQ(cr1, 0u);
  sim::ControlRegisters::Counts c = cr.counts();
  EXPECT_EQ(c.writes[0], 1u);
  EXPECT_EQ(c.writes[1], 0u);
  EXPECT_EQ(c.writes[3], 2u);
  EXPECT_EQ(c.writes[4], 0u);
  EXPECT_EQ(c.clts, 1u);
  EXPECT_EQ(c.invlpg, 2u);
  EXPECT_EQ(c.last_invlpg, 0x40002000u);
}

TEST(Machine, FlatDataSelectorStartsWithDpl3) {
  sim::TestMachine tm;
  u8 gdtr[6];
  u32 high = 0;
  tm.ring0([&] {
    cpu_sgdt(gdtr);
    u32 base;
    std::memcpy(&base, gdtr + 2, 4);
    u16 sel = os2_flat_ds();
    high = *reinterpret_cast<u32*>(base + (sel & ~7u) + 4);
  });
  EXPECT_EQ((high >> 13) & 3, 3u);
}

// A 16-bit interrupt stub of the kind the driver registers: claims the interrupt and asks
// for its end.
std::atomic<int> stub_runs{0};
std::atomic<int> stub_line{-1};
std::atomic<bool> stub_saw_if{true};
void irq_stub(stub16_regs* r) {
  stub_runs++;
  stub_line = static_cast<int>(r->eax);
  stub_saw_if = !cpu_irqs_disabled();
  DevHlp_EndOfInterrupt(r->eax);
  r->flags &= ~X86_EFLAGS_CF;
}

TEST(Machine, RaisedLineRunsTheRegisteredStubWithInterruptsDisabled) {
  sim::TestMachine tm;
  u32 stub = tm.machine().far16_of_code(reinterpret_cast<u32>(&irq_stub));
  int carry = 1;
  tm.ring0([&] {
    devhlp_regs r = {};
    r.fn = DevHlp_SetIRQ;
    r.ebx = 5;
    r.eax = stub;
    carry = DevHlp(&r);
  });
  ASSERT_EQ(carry, 0);
  tm.raise_irq(5);
  for (int i = 0; i < 5000 && stub_runs == 0; i++) usleep(1000);
  EXPECT_EQ(stub_runs, 1);
  EXPECT_EQ(stub_line, 5);
  EXPECT_FALSE(stub_saw_if);
  EXPECT_EQ(tm.machine().interrupts().eoi_count(5), 1u);
}

// Code on a flat stack: its thread_info is at the stack's base, and the privileged
// instructions it executes are served by the machine back on the native stack.
struct FlatProbe {
  thread_info* ti = nullptr;
  task_struct* task = nullptr;
  uintptr_t sp = 0;
  bool disabled_after_cli = false;
  bool enabled_after_sti = false;
  u8 cursor_high = 0;
};

void flat_body(void* arg) {
  auto* p = static_cast<FlatProbe*>(arg);
  volatile int here = 0;
  p->sp = reinterpret_cast<uintptr_t>(&here);
  p->ti = current_thread_info();
  p->task = p->ti->task;
  cpu_cli();
  p->disabled_after_cli = cpu_irqs_disabled();
  cpu_sti();
  p->enabled_after_sti = !cpu_irqs_disabled();
  outb(14, 0x3D4);
  p->cursor_high = inb(0x3D5);
}

TEST(Machine, FlatStackCodeSeesItsThreadInfoAndReachesTheMachine) {
  sim::TestMachine tm;
  tm.machine().ports().set_cursor(0x1234);
  int task = 0;
  FlatProbe probe;
  tm.on_flat_stack(flat_body, &probe, &task);
  ASSERT_NE(probe.ti, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(probe.ti), probe.sp & ~uintptr_t(8191));
  EXPECT_EQ(probe.task, reinterpret_cast<task_struct*>(&task));
  EXPECT_GE(reinterpret_cast<uintptr_t>(probe.ti), 0xC0000000u);
  EXPECT_TRUE(probe.disabled_after_cli);
  EXPECT_TRUE(probe.enabled_after_sti);
  EXPECT_EQ(probe.cursor_high, 0x12);
}

std::atomic<int> vdh_stage{0};
__attribute__((noinline)) void innermost_frame() { VDHExitThread(); }
__attribute__((noinline)) void middle_frame() {
  innermost_frame();
  vdh_stage = -1;  // never reached
}
void vdh_routine() {
  vdh_stage = 1;
  middle_frame();
  vdh_stage = -2;  // never reached
}

TEST(Machine, ImportedThreadServicesStartAndEndRingZeroThreads) {
  sim::TestMachine tm;
  u32 ok = 0, tid = 0;
  tm.ring0([&] { ok = VDHCreateThread(&tid, vdh_routine); });
  ASSERT_NE(ok, 0u);
  EXPECT_NE(tid, 0u);
  for (int i = 0; i < 5000 && tm.machine().threads().live_threads() > 0; i++) usleep(1000);
  EXPECT_EQ(vdh_stage, 1);
}

// A thread still in driver code when the machine goes reaches the machine's parts until it
// next waits for the processor: here it registers a handler once the stop has begun, and
// halts when no interrupt is left to end the halt.
std::atomic<int> late_stage{0};
sim::Machine* late_machine;
void late_routine() {
  late_stage = 1;
  while (!late_machine->cpu().stopping()) {
  }
  devhlp_regs r = {};
  r.fn = DevHlp_SetIRQ;
  r.ebx = 6;
  r.eax = late_machine->far16_of_code(reinterpret_cast<u32>(&irq_stub));
  if (DevHlp(&r)) return;
  cpu_sti();
  cpu_hlt();
  late_stage = 2;
}

TEST(Machine, ThreadInDriverCodeWhileTheMachineGoesStillFindsItsParts) {
  {
    sim::TestMachine tm;
    late_machine = &tm.machine();
    u32 ok = 0, tid = 0;
    tm.ring0([&] { ok = VDHCreateThread(&tid, late_routine); });
    ASSERT_NE(ok, 0u);
    for (int i = 0; i < 5000 && late_stage == 0; i++) usleep(1000);
    ASSERT_EQ(late_stage, 1);
  }
  EXPECT_EQ(late_stage, 2);
}

}  // namespace

namespace {

void touch_unbacked(void*) {
  // Reserved for programs, never mapped: the host faults here.
  *reinterpret_cast<volatile u32*>(sim::kLowLimit - 16) = 1;
}

// A store into the kernel half where nothing is mapped.
constexpr u32 kUnmappedKernel = 0xEFFF0010;
void touch_kernel_half(void*) { *reinterpret_cast<volatile u32*>(kUnmappedKernel) = 1; }

extern "C" char trap_divide_at[], trap_ud2_at[];
void divide_by_zero(void*) {
  asm volatile(
      "xorl %%ecx, %%ecx\n\t"
      "movl $1, %%eax\n\t"
      "xorl %%edx, %%edx\n"
      ".globl trap_divide_at\n"
      "trap_divide_at:\n\t"
      "divl %%ecx"
      :
      :
      : "eax", "ecx", "edx");
}
void invalid_opcode(void*) {
  asm volatile(
      ".globl trap_ud2_at\n"
      "trap_ud2_at:\n\t"
      "ud2");
}

std::string eip_of(const void* at) {
  char text[24];
  std::snprintf(text, sizeof text, "EIP=%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(at)));
  return text;
}

// A fault of driver code is the machine's system trap: one report, then the machine stops
// with its own status.
TEST(MachineDeathTest, DriverCodeFaultsAreSystemTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sim::TestMachine tm;
        tm.on_flat_stack(divide_by_zero, nullptr);
      },
      ::testing::ExitedWithCode(sim::kTrapExitStatus),
      "TRAP 0000 divide error in driver code\n.*\n.*\n" + eip_of(trap_divide_at) + ".*\nPID=.*The system detected");
  EXPECT_EXIT(
      {
        sim::TestMachine tm;
        tm.on_flat_stack(invalid_opcode, nullptr);
      },
      ::testing::ExitedWithCode(sim::kTrapExitStatus), "TRAP 0006 invalid opcode in driver code\n.*" + eip_of(trap_ud2_at));
  EXPECT_EXIT(
      {
        sim::TestMachine tm;
        tm.on_flat_stack(touch_kernel_half, nullptr);
      },
      ::testing::ExitedWithCode(sim::kTrapExitStatus), "TRAP 000e page fault in driver code\n.*CR2=efff0010");
  EXPECT_EXIT(
      {
        sim::TestMachine tm;
        tm.on_flat_stack(touch_unbacked, nullptr);
      },
      ::testing::ExitedWithCode(sim::kTrapExitStatus), "TRAP 000e page fault in driver code\n.*CR2=1ffffff0");
}

// A body that never ends, under a bound: reported as a hang, with who holds the processor and
// who waits for it, and the process ends; a body that ends in time is waited for as usual.
void spin_for_good(void*) {
  for (;;) asm volatile("pause" ::: "memory");
}

TEST(MachineDeathTest, ABoundedWaitReportsAHangWithTheProcessorsState) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sim::TestMachine tm;
        tm.bound_waits(1000, [&tm] { return "the test's tasks\n" + tm.state(); });
        tm.on_flat_stack([](void*) {}, nullptr);
        tm.on_flat_stack(spin_for_good, nullptr);
      },
      "harness: a body run at ring 0 did not end within 1000 ms: the machine hangs\nthe test's "
      "tasks\nprocessor held by 1\\.[0-9]+ \\(ring 0\\), interrupts on; waiting for it: nobody\n");
}

// The report is on the screen too, which shows nothing else.
TEST(Machine, TheTrapReportFillsTheScreen) {
  sim::TestMachine tm;
  sim::TrapFrame f;
  f.eax = 0x11111111;
  f.eip = 0xC0123456;
  f.cr2 = 0xEFFF0010;
  sim::show_trap(tm.machine().phys(), sim::kTrapPageFault, f);
  std::string screen = tm.machine().screen().render();
  EXPECT_EQ(screen.rfind("TRAP 000e page fault in driver code\nEAX=11111111 ", 0), 0u) << screen;
  EXPECT_NE(screen.find("EIP=c0123456 FLG=00000000 CR2=efff0010\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("PID=0000 TID=0000\nThe system detected an internal processing error and is stopped.\n"),
            std::string::npos)
      << screen;
}

// A far call goes only to a present code segment of the GDT, within its limit; anything else
// stops the machine.
TEST(MachineDeathTest, AFarCallReachesOnlyCodeWithinItsLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    uint8_t type;
    uint32_t bytes;
    uint16_t off;
    bool ldt;
  } const cases[] = {
      {"data", sim::Descriptor::kData, 0x1000, 0, false},
      {"past the limit", sim::Descriptor::kCode, 0x100, 0x100, false},
      {"the null selector", 0, 0, 0, false},
      {"a local selector", 0, 0, 0, true},
  };
  for (const Case& c : cases)
    EXPECT_EXIT(
        {
          sim::TestMachine tm;
          sim::Gdt& gdt = tm.machine().gdt();
          uint16_t sel = 0;
          if (c.bytes) {
            sel = gdt.allocate();
            gdt.set(sel, sim::Descriptor::make(0xC0100000, c.bytes, c.type, 0, false));
          }
          if (c.ldt) sel = 0x0F;
          tavro::stub16_regs r{};
          tm.machine().call_far16(tavro::make_far16(sel, c.off), &r);
        },
        ::testing::KilledBySignal(SIGABRT), "which is not code")
        << c.name;
}

// CPUID on a processor whose identification flag does not change is the invalid-opcode trap.
void cpuid_leaf0(void*) {
  u32 a, b, c, d;
  tavro::cpuid(0, &a, &b, &c, &d);
}

TEST(MachineDeathTest, CpuidWithoutCpuidIsTrap6) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sim::MachineConfig c;
        c.processor.cpuid = false;  // a 486 without the instruction
        sim::TestMachine tm(c);
        tm.on_flat_stack(cpuid_leaf0, nullptr);
      },
      ::testing::ExitedWithCode(sim::kTrapExitStatus), "TRAP 0006 invalid opcode in driver code\nEAX=00000000");
}

}  // namespace
