// oak_bugs: the processor checks near the end of start_kernel, and the boot options that
// change what they find.
#include "asm/processor.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/utsname.h"
#include "os2/cpu.h"
#include "os2/devhlp.h"
#include "os2/qv_host_services.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace tavro {

u8 mca_pentium_flag;

namespace {

constexpr u32 kHltChecks = 4;
constexpr u32 kParkMs = 10000;

void check_cpu_config(void) {
  const cpuinfo_x86& c = boot_cpu_data;
  if (c.x86 == 3) panic("Kernel requires i486+ for 'invlpg' and other features");
  if (c.x86_vendor == X86_VENDOR_INTEL && (c.x86_capability[0] >> X86_FEATURE_APIC & 1) && c.x86 == 5 &&
      c.x86_model == 2 && (c.x86_mask < 6 || c.x86_mask == 11))
    panic("Kernel compiled for PMMX+, assumes a local APIC without the read-before-write bug!");
}

// The boot cannot go on: OS/2's start-up does, and the boot task stays blocked for good.
[[noreturn]] void park_boot_task(void) {
  if (P_INIT_COUNT && *P_INIT_COUNT) QV_set_continue_startup();
  for (;;) DevHlp_ProcBlockWait(reinterpret_cast<u32>(current), kParkMs, 1);
}

const double kFdivX = 4195835.0;
const double kFdivY = 3145727.0;

int no_halt(char*) {
  boot_cpu_data.hlt_works_ok = 0;
  return 1;
}

int mca_pentium(char*) {
  mca_pentium_flag = 1;
  return 1;
}

// The control register that goes with it belongs to OS/2 and is left alone: the FPU check
// finds no coprocessor and stops the boot.
int no_387(char*) {
  boot_cpu_data.hard_math = 0;
  return 1;
}

}  // namespace

__setup("no-hlt", no_halt);
__setup("mca-pentium", mca_pentium);
__setup("no387", no_387);

// The division runs on the FPU of whichever OS/2 thread owns it: its state is saved first and
// restored after, and CR0 is never touched.
void check_fpu_works(void) {
  if (!boot_cpu_data.hard_math) {
    printk(KERN_EMERG "No coprocessor found and no math emulation present.\n");
    printk(KERN_EMERG "Giving up.\n");
    park_boot_task();
  }
  __buggy_fxsr_alignment();
  u8 saved[108];
  s32 result;
  asm volatile("fnsave %0" : "=m"(saved));
  asm volatile(
      "fninit\n\t"
      "fldl %1\n\t"
      "fdivl %2\n\t"
      "fmull %2\n\t"
      "fsubrl %1\n\t"
      "fistpl %0\n\t"
      "fninit"
      : "=m"(result)
      : "m"(kFdivX), "m"(kFdivY));
  asm volatile("frstor %0" : : "m"(saved));
  boot_cpu_data.fdiv_bug = result;
  if (boot_cpu_data.fdiv_bug) printk("Hmm, FPU with FDIV bug.\n");
}

// Each hlt waits for the next interrupt.
void check_hlt_works(void) {
  printk(KERN_INFO "Checking 'hlt' instruction... ");
  if (!boot_cpu_data.hlt_works_ok) {
    printk("disabled\n");
    return;
  }
  for (u32 i = 0; i < kHltChecks; i++) cpu_hlt();
  printk("OK.\n");
}

// The machine name "OS2" gets the family in its second character, as an i386 name would:
// "O62" on a family-6 processor.
void check_cpu_bugs(void) {
  identify_cpu(&boot_cpu_data);
  check_cpu_config();
  check_fpu_works();
  check_hlt_works();
  system_utsname.machine[1] = boot_cpu_data.x86 > 6 ? '6' : (char)('0' + boot_cpu_data.x86);
  alternative_instructions();
}

}  // namespace tavro
