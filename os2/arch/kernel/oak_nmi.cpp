// oak_nmi: the NMI-watchdog bookkeeping. No NMI is delivered here and nothing programs the
// performance counters or the local APIC, so the watchdog is state that its callers read and
// set: the option, the timer watchdog's switch and the local-APIC source's owner bits.
#include "asm/errno.h"
#include "asm/processor.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/nmi.h"
#include "linux/smp.h"
#include "linux/spinlock.h"
#include "linux/sysdev.h"

namespace tavro {

int nmi_watchdog;
int nmi_active;
EXPORT_SYMBOL(nmi_watchdog);
EXPORT_SYMBOL(nmi_active);

namespace {

constexpr int NMI_NONE = 0;
constexpr int NMI_IO_APIC = 1;
constexpr int NMI_LOCAL_APIC = 2;

// Bit 0: the watchdog uses the local-APIC NMI source; bit 1: another driver reserved it.
constexpr u32 LAPIC_NMI_WATCHDOG = 1u << 0;
constexpr u32 LAPIC_NMI_RESERVED = 1u << 1;
u32 lapic_nmi_owner;
spinlock_t lapic_nmi_owner_lock = SPIN_LOCK_UNLOCKED;

// Per CPU: the lockup detector's counts, which touch_nmi_watchdog clears.
u32 alert_counter[NR_CPUS];

// The local-APIC watchdog is never set up (the owner's watchdog bit stays clear), so there is
// nothing to program when the source changes hands.
void disable_lapic_nmi_watchdog(void) {}
void enable_lapic_nmi_watchdog(void) {}

// Options are parsed before identification, while boot_cpu_data is still setup_arch's copy
// with vendor 0: any processor of family 6 or 15 qualifies for the local-APIC watchdog.
int setup_nmi_watchdog(char* str) {
  int nmi = 0;
  // A value that is no number is not this option's either.
  if (!get_option(&str, &nmi) || nmi > NMI_LOCAL_APIC) return 0;
  if (nmi == NMI_NONE) nmi_watchdog = nmi;
  if (nmi == NMI_LOCAL_APIC && (boot_cpu_data.x86_vendor == 0 || boot_cpu_data.x86_vendor == 2) &&
      (boot_cpu_data.x86 == 6 || boot_cpu_data.x86 == 15))
    nmi_watchdog = nmi;
  if (nmi == NMI_IO_APIC) {
    nmi_active = 1;
    nmi_watchdog = nmi;
  }
  return 1;
}

sysdev_class nmi_sysclass;
sys_device device_lapic_nmi = {.id = 0, .cls = &nmi_sysclass, .kobj = {}};

// Only a local-APIC watchdog that is set up has a system device.
int init_lapic_nmi_sysfs(void) {
  if (!nmi_active || nmi_watchdog != NMI_LOCAL_APIC) return 0;
  kobject_set_name(&nmi_sysclass.kset.kobj, "%s", "lapic_nmi");
  int error = sysdev_class_register(&nmi_sysclass);
  if (!error) error = sysdev_register(&device_lapic_nmi);
  return error;
}

}  // namespace

__setup("nmi_watchdog=", setup_nmi_watchdog);
late_initcall(init_lapic_nmi_sysfs);

void touch_nmi_watchdog(void) {
  for (u32& count : alert_counter) count = 0;
}

int reserve_lapic_nmi(void) {
  spin_lock(&lapic_nmi_owner_lock);
  u32 old_owner = lapic_nmi_owner;
  lapic_nmi_owner |= LAPIC_NMI_RESERVED;
  spin_unlock(&lapic_nmi_owner_lock);
  if (old_owner & LAPIC_NMI_RESERVED) return -EBUSY;
  if (old_owner & LAPIC_NMI_WATCHDOG) disable_lapic_nmi_watchdog();
  return 0;
}
EXPORT_SYMBOL(reserve_lapic_nmi);

void release_lapic_nmi(void) {
  spin_lock(&lapic_nmi_owner_lock);
  u32 new_owner = lapic_nmi_owner & ~LAPIC_NMI_RESERVED;
  lapic_nmi_owner = new_owner;
  spin_unlock(&lapic_nmi_owner_lock);
  if (new_owner & LAPIC_NMI_WATCHDOG) enable_lapic_nmi_watchdog();
}
EXPORT_SYMBOL(release_lapic_nmi);

void disable_timer_nmi_watchdog(void) {
  if (nmi_watchdog != NMI_IO_APIC || nmi_active <= 0) return;
  unset_nmi_callback();
  nmi_active = -1;
  nmi_watchdog = NMI_NONE;
}
EXPORT_SYMBOL(disable_timer_nmi_watchdog);

void enable_timer_nmi_watchdog(void) {
  if (nmi_active >= 0) return;
  nmi_watchdog = NMI_IO_APIC;
  touch_nmi_watchdog();
  nmi_active = 1;
}
EXPORT_SYMBOL(enable_timer_nmi_watchdog);

}  // namespace tavro
