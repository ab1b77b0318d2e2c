// oak_mce: machine-check handling. The exception belongs to OS/2 and no vendor is recognised
// at identification, so no vendor set-up runs and no bank is counted; what remains is the
// "nomce"/"mce" pair and the poll for corrected errors, which re-arms itself every 15 seconds
// of ticks and finds no bank to read.
#include "asm/errno.h"
#include "asm/mce.h"
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/smp.h"
#include "linux/workqueue.h"

namespace tavro {

int mce_disabled;
u32 nr_mce_banks;
EXPORT_SYMBOL(nr_mce_banks);

namespace {

constexpr u8 kVendorAmd = 2;

void unexpected_machine_check(pt_regs*, long) {
  printk(KERN_ERR "CPU#%d: Unexpected int18 (Machine Check).\n", smp_processor_id());
}

// The poll's first bank: AMD's family-6 bank 0 holds nothing worth reading.
u32 firstbank;

// The banks' status registers are model-specific registers, which this system never reads;
// no bank is counted, so there is none to look at.
void mce_checkregs(void*) {}

void mce_work_fn(void*);
DECLARE_WORK(mce_work, mce_work_fn, nullptr);

void mce_work_fn(void*) {
  smp_call_function(mce_checkregs, nullptr, 1, 1);
  mce_checkregs(nullptr);
  schedule_delayed_work(&mce_work, MCE_RATE);
}

// The poll does not look at mce_disabled: "nomce" stops only the vendor set-up.
int init_nonfatal_mce_checker(void) {
  const cpuinfo_x86& c = boot_cpu_data;
  if (!cpu_has(&c, X86_FEATURE_MCE) || !cpu_has(&c, X86_FEATURE_MCA)) return -ENODEV;
  firstbank = c.x86_vendor == kVendorAmd && c.x86 == 6 ? 1 : 0;
  schedule_delayed_work(&mce_work, MCE_RATE);
  printk(KERN_INFO "Machine check exception polling timer started.\n");
  return 0;
}

// Both leave their word to the init program too.
int mcheck_disable(char*) {
  mce_disabled = 1;
  return 0;
}

int mcheck_enable(char*) {
  mce_disabled = -1;
  return 0;
}

}  // namespace

void (*machine_check_vector)(pt_regs*, long) = unexpected_machine_check;

__initcall(init_nonfatal_mce_checker);
__setup("nomce", mcheck_disable);
__setup("mce", mcheck_enable);

// No vendor is recognised (255), so none of the vendor set-ups applies.
void mcheck_init(cpuinfo_x86* c) {
  if (mce_disabled == 1) return;
  (void)c;
}

work_struct* mce_poll_work(void) { return &mce_work; }

}  // namespace tavro
