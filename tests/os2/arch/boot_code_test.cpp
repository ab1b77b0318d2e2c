// The boot code and setup_arch: the processor the machine describes recorded through its CPUID
// and EFLAGS answers, the FPU found without touching OS/2's control registers or another
// thread's FPU state, the working command line, the init task's stack and task-state record,
// and the processor checks near the end of start_kernel.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "sim/cpu/control_regs.h"
#include "sim/harness.h"
#include "sim/os2/events.h"

#include "asm/processor.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/utsname.h"
#include "os2/qvinit.h"
#include "os2/qvvars.h"

// The image's bounds, as its linker script would place them.
asm(".data\n.globl _text\n_text:\n.long 0\n.globl _etext\n_etext:\n.long 0\n.globl _edata\n_edata:\n.long 0\n.text\n");
// Declared as arrays so that the bare name is the symbol's address. A word follows each label in
// the assembly above, so the three addresses differ and a bound stored in the wrong field shows up
// in the comparisons.
extern "C" char _text[], _etext[], _edata[];

namespace {

using namespace tavro;

// Shared by the tests of this file and not reset between them, unlike the machine, which each
// fixture builds anew.
task_struct g_task;

class BootCode : public ::testing::Test {
 protected:
  // The printk text outlives a test, so it is emptied here; what a test reads later is its own
  // output.
  explicit BootCode(const sim::MachineConfig& config = {}) : tm_(config) { qv_printk_clear(); }
  // body as driver code with g_task as current.
  void kernel(const std::function<void()>& body) {
    tm_.on_flat(body, &g_task);
  }
  // The order matters: the first two calls fill new_cpu_data, and boot_cpu_data is checked only
  // once setup_arch has run, as a copy of it. A test that stops before setup_arch must look at
  // new_cpu_data instead.
  void record_processor() {
    kernel([] {
      startup_identify_cpu();
      startup_fpu_check();
      char* line;
      setup_arch(&line);
    });
  }
  sim::ControlRegisters::Counts counts() { return tm_.machine().control_regs().counts(); }
  sim::TestMachine tm_;
};

// The processor is what the machine is given; the fields after it are what the kernel must record.
// A cpuid_level of -1 stands for no CPUID at all, 0 for a processor whose highest leaf is 0.
struct ProcessorCase {
  const char* name;
  sim::Processor processor;
  u8 family, model, stepping;
  s32 cpuid_level;
  const char* vendor;
  u32 features;
};

class Processors : public BootCode, public ::testing::WithParamInterface<ProcessorCase> {
 protected:
  Processors() : BootCode(config()) {}
  // Static because it runs before the base class, and with it the machine, is constructed.
  // GetParam() is static too, so it can be used this early.
  static sim::MachineConfig config() {
    sim::MachineConfig c;
    c.processor = GetParam().processor;
    return c;
  }
};

// ac and id say whether the processor has the EFLAGS alignment-check and CPUID bits, which tell a
// 386, a 486 and a processor with CPUID apart.
sim::Processor processor(bool ac, bool id, uint32_t max_leaf, const char* vendor, uint32_t family, uint32_t model,
                         uint32_t stepping, uint32_t edx) {
  sim::Processor p;
  p.alignment_check = ac;
  p.cpuid = id;
  p.set_vendor(vendor, max_leaf);
  p.set_signature(family, model, stepping);
  p.leaves[1][3] = edx;
  // Must come last: writing leaves[1] above creates the leaf, and a processor whose highest leaf
  // is 0 must not have one.
  if (max_leaf == 0) p.leaves.erase(1);
  return p;
}

TEST_P(Processors, AreRecordedInTheBootCpuRecord) {
  const ProcessorCase& c = GetParam();
  record_processor();
  EXPECT_EQ(boot_cpu_data.x86, c.family);
  EXPECT_EQ(boot_cpu_data.x86_model, c.model);
  EXPECT_EQ(boot_cpu_data.x86_mask, c.stepping);
  EXPECT_EQ(boot_cpu_data.cpuid_level, c.cpuid_level);
  EXPECT_EQ(std::string(boot_cpu_data.x86_vendor_id), c.vendor);
  EXPECT_EQ(boot_cpu_data.x86_capability[0], c.features);
  EXPECT_EQ(boot_cpu_data.hlt_works_ok, 1);
  // Compares raw bytes, so fields without an expectation of their own above are covered as well.
  EXPECT_EQ(std::memcmp(&boot_cpu_data, &new_cpu_data, sizeof boot_cpu_data), 0) << "the whole record is copied";
}

// The last three rows carry a signature of 6/1/1 and feature bits that must not be recorded.
// Without leaf 1 or without CPUID the family comes from the EFLAGS bits alone: 4 with alignment
// check, 3 without, and model, stepping and features stay 0. Without CPUID the vendor stays empty
// too.
INSTANTIATE_TEST_SUITE_P(
    Machines, Processors,
    ::testing::Values(
        ProcessorCase{"DefaultFamily6", sim::Processor{}, 6, 8, 3, 1, "TavroMachine", 0x0383FBFF},
        ProcessorCase{"Pentium", processor(true, true, 2, "AuthenticAMD", 5, 2, 11, 0x1BF), 5, 2, 11, 2,
                      "AuthenticAMD", 0x1BF},
        ProcessorCase{"OnlyLeafZero", processor(true, true, 0, "CyrixInstead", 6, 1, 1, 1), 4, 0, 0, 0,
                      "CyrixInstead", 0},
        ProcessorCase{"A486WithoutCpuid", processor(true, false, 1, "GenuineIntel", 6, 1, 1, 1), 4, 0, 0, -1, "", 0},
        ProcessorCase{"A386", processor(false, false, 1, "GenuineIntel", 6, 1, 1, 1), 3, 0, 0, -1, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BootCode, FpuComesFromCpuidAndTheControlRegistersAreLeftAlone) {
  record_processor();
  EXPECT_EQ(boot_cpu_data.hard_math, 1);
  kernel([] { check_fpu_works(); });
  EXPECT_EQ(boot_cpu_data.fdiv_bug, 0);
  EXPECT_EQ(qv_printk_text(), std::string(""));
  // The counts cover the machine's whole life, so both the boot code and check_fpu_works are held
  // to zero CLTS and zero control register writes.
  sim::ControlRegisters::Counts n = counts();
  EXPECT_EQ(n.clts, 0u);
  for (u32 cr = 0; cr < 5; cr++) EXPECT_EQ(n.writes[cr], 0u) << "CR" << cr;
}

// A machine whose processor differs from the default in one way.
template <void (*change)(sim::Processor*)>
class ProcessorWith : public BootCode {
 protected:
  // The change is applied to the configuration before the machine is built from it, so the boot
  // code never meets the unchanged processor.
  ProcessorWith() : BootCode(config()) {}
  static sim::MachineConfig config() {
    sim::MachineConfig c;
    change(&c.processor);
    return c;
  }
};
// Bit 0 of leaf 1's EDX is the FPU feature: the default 0x0383FBFF becomes 0x0383FBFE.
void without_fpu_feature(sim::Processor* p) { p->leaves[1][3] &= ~1u; }
void without_cpuid(sim::Processor* p) { p->cpuid = false; }
using WithoutFpuFeature = ProcessorWith<without_fpu_feature>;
using WithoutCpuid = ProcessorWith<without_cpuid>;

// With CPUID present its answer decides: the host's FPU would respond to a probe, yet hard_math
// must be 0.
TEST_F(WithoutFpuFeature, HasNoHardMath) {
  record_processor();
  EXPECT_EQ(boot_cpu_data.hard_math, 0);
}

// A task that uses the FPU: its control word and top register, before and after the check.
struct FpuState {
  u16 control_before, control_after;
  double top_after;
};

TEST_F(BootCode, FpuCheckKeepsTheRunningThreadsFpuState) {
  record_processor();
  static FpuState s;
  kernel([] {
    // Differs from the 0x037F that fninit loads, so a check that reinitialised the FPU without
    // restoring it would be noticed. The value left on the register stack catches a lost or
    // shifted stack in the same way.
    const u16 control = 0x0C7F;  // round toward zero, every exception masked
    const double value = 1234.5;
    asm volatile("fninit\n\tfldcw %0\n\tfldl %1" : : "m"(control), "m"(value));
    check_fpu_works();
    asm volatile("fnstcw %0\n\tfstpl %1" : "=m"(s.control_after), "=m"(s.top_after));
    s.control_before = control;
  });
  EXPECT_EQ(s.control_after, s.control_before);
  EXPECT_EQ(s.top_after, 1234.5);
}

// Without CPUID the FPU can only be found by executing FPU instructions, which would destroy the
// state loaded here unless it is saved first.
TEST_F(WithoutCpuid, FpuProbeRunsBetweenASaveAndARestore) {
  static FpuState s;
  kernel([] {
    const u16 control = 0x0E7F;
    const double value = -2.25;
    asm volatile("fninit\n\tfldcw %0\n\tfldl %1" : : "m"(control), "m"(value));
    startup_identify_cpu();
    startup_fpu_check();
    asm volatile("fnstcw %0\n\tfstpl %1" : "=m"(s.control_after), "=m"(s.top_after));
    s.control_before = control;
  });
  // Read from new_cpu_data because setup_arch, which fills boot_cpu_data, is not called in this
  // test.
  EXPECT_EQ(new_cpu_data.hard_math, 1) << "the host's FPU answers the probe";
  EXPECT_EQ(s.control_after, s.control_before);
  EXPECT_EQ(s.top_after, -2.25);
  EXPECT_EQ(counts().clts, 0u);
  EXPECT_EQ(counts().writes[0], 0u);
}

// ---- setup_arch ----

TEST_F(BootCode, SetupArchGivesTheMemoryBoundsAndTheCommandLine) {
  // 255 characters and the terminator are the longest line that is kept whole. The blanks, one of
  // them at index 0, show that nothing is trimmed or split.
  std::string line(255, 'x');
  for (size_t i = 0; i < line.size(); i += 7) line[i] = ' ';
  std::strcpy(saved_command_line, line.c_str());
  char* got = nullptr;
  kernel([&] { setup_arch(&got); });
  EXPECT_EQ(got, command_line);
  EXPECT_EQ(std::string(command_line), line);
  EXPECT_EQ(init_mm.start_code, reinterpret_cast<u32>(_text));
  EXPECT_EQ(init_mm.end_code, reinterpret_cast<u32>(_etext));
  EXPECT_EQ(init_mm.end_data, reinterpret_cast<u32>(_edata));
}

TEST_F(BootCode, UnterminatedSavedCommandLineGivesATerminatedCopy) {
  std::memset(saved_command_line, 'y', sizeof saved_command_line);
  // Filled with another letter so that a copy without its own terminator would run on into visible
  // z's.
  std::memset(command_line, 'z', sizeof command_line);
  char* got = nullptr;
  kernel([&] { setup_arch(&got); });
  EXPECT_EQ(std::strlen(got), 255u);
  EXPECT_EQ(std::string(got), std::string(255, 'y'));
}

// ---- the init task ----

TEST_F(BootCode, InitTaskRunsOnTheStaticAlignedBlock) {
  init_thread_union.thread_info = {};
  // Nonzero leftovers, so that the zeros expected below prove the fields were written and not
  // merely untouched.
  init_thread_union.thread_info.flags = 0xFF;
  init_thread_union.thread_info.preempt_count = 3;
  EXPECT_EQ(QV_init_init_task(), 0);
  const thread_info& ti = init_thread_union.thread_info;
  // The kernel finds thread_info by masking the stack pointer, which works only if the block is
  // aligned to its own size.
  EXPECT_EQ(reinterpret_cast<u32>(&init_thread_union) % THREAD_SIZE, 0u);
  EXPECT_EQ(init_task.thread_info, &ti);
  EXPECT_EQ(ti.task, &init_task);
  EXPECT_EQ(ti.exec_domain, &default_exec_domain);
  EXPECT_EQ(ti.flags, 0u);
  EXPECT_EQ(ti.cpu, 0u);
  EXPECT_EQ(ti.preempt_count, 0);
  EXPECT_EQ(ti.addr_limit, 0xFFFFFFFFu);
  EXPECT_EQ(ti.restart_block.fn, &do_no_restart_syscall);
  const tss_struct& t = init_tss[0];
  // The stack grows down, so it starts at the end of the block, with thread_info at the bottom.
  EXPECT_EQ(t.esp0, reinterpret_cast<u32>(&init_thread_union) + THREAD_SIZE);
  EXPECT_EQ(t.ss0, 0x68);
  EXPECT_EQ(t.esp1, reinterpret_cast<u32>(&init_tss[0]) + sizeof(tss_struct));
  EXPECT_EQ(t.ss1, 0x60);
  EXPECT_EQ(t.ldt, 17);
  EXPECT_EQ(t.io_bitmap_base, 0x8000);
  // A set bit denies its port, so all ones open none.
  for (u32 w : t.io_bitmap) EXPECT_EQ(w, 0xFFFFFFFFu);
}

// ---- the checks at the end of start_kernel ----

struct NameCase {
  const char* name;
  u8 family;
  const char* machine;
};

// The family identification finds on the machine's processor (families above 15 in the
// extended field).
class MachineNames : public BootCode, public ::testing::WithParamInterface<NameCase> {
 protected:
  MachineNames() : BootCode(config()) {}
  static sim::MachineConfig config() {
    sim::MachineConfig c;
    u8 family = GetParam().family;
    // Families from 15 up are split as CPUID reports them: 16 becomes base 15 plus extended 1,
    // while 7 stays 7 with extended 0.
    c.processor.set_signature(family < 15 ? family : 15, 8, 3, family < 15 ? 0 : family - 15);
    return c;
  }
};

TEST_P(MachineNames, CarryTheFamily) {
  record_processor();
  // Set after record_processor, which leaves it at 1; any earlier and the line about hlt would not
  // say disabled.
  boot_cpu_data.hlt_works_ok = 0;
  kernel([] { check_cpu_bugs(); });
  EXPECT_EQ(boot_cpu_data.x86, GetParam().family);
  EXPECT_STREQ(system_utsname.machine, GetParam().machine);
  std::string text = qv_printk_text(), hlt = "<6>Checking 'hlt' instruction... disabled\n";
  // Only the end of the text is compared, so the hlt line must be the last one printed. A shorter
  // text makes substr throw, which also fails the test.
  EXPECT_EQ(text.substr(text.size() - hlt.size()), hlt);
}

// The digit follows the family only up to 6: family 4 gives O42, while 7, 15 and 16 all give O62.
INSTANTIATE_TEST_SUITE_P(Families, MachineNames,
                         ::testing::Values(NameCase{"Family4", 4, "O42"}, NameCase{"Family6", 6, "O62"},
                                           NameCase{"Family7", 7, "O62"}, NameCase{"Family15", 15, "O62"},
                                           NameCase{"Family16", 16, "O62"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
