// oak_cpu: CPU identification. The vendor drivers of Linux's identification are never
// registered here, so identification is the generic one: the vendor stays 255, no vendor
// set-up runs, and the record is completed from CPUID (the machine's processor, through its
// pseudo module "CPU") and the CPU options. The processor's entry in the device model too.
#include "asm/mce.h"
#include "asm/processor.h"
#include "linux/cpu.h"
#include "linux/delay.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/smp.h"
#include "linux/string.h"
#include "os2/cpu.h"

namespace tavro {

cpuinfo_x86 cpu_data[NR_CPUS];

int cpu_fxsr_off;
int cpu_serial_off = 1;
int cpu_cachesize_option = -1;
int tsc_disable;
int disable_pse;

namespace {

bool flag_is_changeable_p(u32 flag) { return cpu_eflags_toggles(flag) != 0; }

void print_caps(const char* when, const cpuinfo_x86* c) {
  printk(KERN_DEBUG "CPU:     %s, caps: %08lx %08lx %08lx %08lx\n", when, (unsigned long)c->x86_capability[0],
         (unsigned long)c->x86_capability[1], (unsigned long)c->x86_capability[2],
         (unsigned long)c->x86_capability[3]);
}

u32 cpuid_eax(u32 leaf) {
  u32 eax, ebx, ecx, edx;
  cpuid(leaf, &eax, &ebx, &ecx, &edx);
  return eax;
}

// The set-up of the default driver, the only one: a processor without CPUID is named by its
// family.
void default_init(cpuinfo_x86* c) {
  if (c->cpuid_level != -1) return;
  if (c->x86 == 4)
    strcpy(c->x86_model_id, "486");
  else if (c->x86 == 3)
    strcpy(c->x86_model_id, "386");
}

// The serial number is switched off through a model-specific register, which this system
// never writes: only the kernel's record loses it. The processor still reports it, so the
// highest leaf it reads again is unchanged.
void squash_the_stupid_serial_number(cpuinfo_x86* c) {
  if (!cpu_has(c, X86_FEATURE_PN) || !cpu_serial_off) return;
  printk(KERN_NOTICE "CPU serial number disabled.\n");
  clear_cpu_cap(c, X86_FEATURE_PN);
  c->cpuid_level = (s32)cpuid_eax(0);
}

int x86_fxsr_setup(char*) {
  cpu_fxsr_off = 1;
  return 1;
}

int x86_serial_nr_setup(char*) {
  cpu_serial_off = 0;
  return 1;
}

int cachesize_setup(char* str) {
  get_option(&str, &cpu_cachesize_option);
  return 1;
}

cpu cpu_devices[NR_CPUS];

int topology_init(void) {
  for (u32 i = 0; i < NR_CPUS; i++)
    if (cpu_isset(i, cpu_callout_map)) register_cpu(&cpu_devices[i], (int)i, nullptr);
  return 0;
}

}  // namespace

__setup("nofxsr", x86_fxsr_setup);
__setup("serialnumber", x86_serial_nr_setup);
__setup("cachesize=", cachesize_setup);
subsys_initcall(topology_init);

int have_cpuid_p(void) { return flag_is_changeable_p(X86_EFLAGS_ID); }

// The vendor string in its record, no driver recognises it.
void get_cpu_vendor(cpuinfo_x86*) {}

int get_model_name(cpuinfo_x86* c) {
  if (cpuid_eax(0x80000000) < 0x80000004) return 0;
  auto* v = reinterpret_cast<u32*>(c->x86_model_id);
  for (u32 i = 0; i < 3; i++) cpuid(0x80000002 + i, &v[4 * i], &v[4 * i + 1], &v[4 * i + 2], &v[4 * i + 3]);
  c->x86_model_id[48] = 0;
  // The brand may be right-justified with blanks: the text moves left, the tail is cleared.
  char* p = c->x86_model_id;
  char* q = p;
  while (*p == ' ') p++;
  if (p != q) {
    while (*p) *q++ = *p++;
    while (q <= &c->x86_model_id[48]) *q++ = 0;
  }
  return 1;
}

void generic_identify(cpuinfo_x86* c) {
  if (!have_cpuid_p()) return;
  u32 level, ebx, ecx, edx;
  cpuid(0, &level, &ebx, &ecx, &edx);
  c->cpuid_level = (s32)level;
  memcpy(c->x86_vendor_id, &ebx, 4);
  memcpy(c->x86_vendor_id + 4, &edx, 4);
  memcpy(c->x86_vendor_id + 8, &ecx, 4);
  get_cpu_vendor(c);
  c->x86 = 4;
  if (c->cpuid_level >= 1) {
    u32 tfms, misc, excap, capability;
    cpuid(1, &tfms, &misc, &excap, &capability);
    c->x86_capability[0] = capability;
    c->x86_capability[4] = excap;
    c->x86 = (u8)((tfms >> 8) & 15);
    c->x86_model = (u8)((tfms >> 4) & 15);
    // Only family 15 carries more in the extended fields.
    if (c->x86 == 15) {
      c->x86 = (u8)(c->x86 + ((tfms >> 20) & 0xFF));
      c->x86_model = (u8)(c->x86_model + (((tfms >> 16) & 0xF) << 4));
    }
    c->x86_mask = (u8)(tfms & 15);
  }
  u32 xlvl = cpuid_eax(0x80000000);
  if ((xlvl & 0xFFFF0000) == 0x80000000) {
    if (xlvl >= 0x80000001) {
      u32 eax, ebx1, ecx1, edx1;
      cpuid(0x80000001, &eax, &ebx1, &ecx1, &edx1);
      c->x86_capability[1] = edx1;
    }
    if (xlvl >= 0x80000004) get_model_name(c);
  }
}

void identify_cpu(cpuinfo_x86* c) {
  c->loops_per_jiffy = (u32)loops_per_jiffy;
  c->x86_cache_size = -1;
  c->x86_vendor = X86_VENDOR_UNKNOWN;
  c->cpuid_level = -1;
  c->x86_model = c->x86_mask = 0;
  memset(c->x86_vendor_id, 0, sizeof c->x86_vendor_id);
  memset(c->x86_model_id, 0, sizeof c->x86_model_id);
  memset(c->x86_capability, 0, sizeof c->x86_capability);
  // Without CPUID: a 486 when the alignment-check flag can change, else a 386.
  if (!have_cpuid_p()) c->x86 = flag_is_changeable_p(X86_EFLAGS_AC) ? 4 : 3;
  generic_identify(c);
  print_caps("After generic identify", c);
  default_init(c);
  squash_the_stupid_serial_number(c);
  if (tsc_disable) clear_cpu_cap(c, X86_FEATURE_TSC);
  if (cpu_fxsr_off) {
    clear_cpu_cap(c, X86_FEATURE_FXSR);
    clear_cpu_cap(c, X86_FEATURE_XMM);
  }
  if (disable_pse) clear_cpu_cap(c, X86_FEATURE_PSE);
  // No driver has model tables: vendor and model in hexadecimal.
  if (!c->x86_model_id[0]) sprintf(c->x86_model_id, "%02x/%02x", c->x86_vendor, c->x86_model);
  print_caps("After all inits", c);
  if (c != &boot_cpu_data)
    for (u32 i = 0; i < 6; i++) boot_cpu_data.x86_capability[i] &= c->x86_capability[i];
  mcheck_init(c);
}

}  // namespace tavro
