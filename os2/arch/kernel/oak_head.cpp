// oak_head: the first code of the hosted kernel. It builds no page table and loads no
// descriptor table or segment register: OS/2 owns them. It records what the processor is,
// checks the FPU and enters start_kernel. The kernel page directory lives here too: OS/2 owns
// paging and nothing fills it, so every walk of it finds empty entries.
#include "asm/pgtable.h"
#include "asm/processor.h"
#include "linux/init.h"
#include "linux/string.h"
#include "os2/cpu.h"

namespace tavro {

pgd_t swapper_pg_dir[PTRS_PER_PGD] __attribute__((aligned(PAGE_SIZE)));
u8 qv_startup_count;

// The family, and with CPUID the leaves 0 and 1, of the processor the machine describes: the
// toggles and CPUID go through it, not to the host's own processor.
void startup_identify_cpu(void) {
  cpuinfo_x86* c = &new_cpu_data;
  c->cpuid_level = -1;
  c->x86 = 3;
  u32 changes = cpu_eflags_toggles(X86_EFLAGS_AC | X86_EFLAGS_ID);
  if (!(changes & X86_EFLAGS_AC)) return;  // a 386
  c->x86 = 4;
  if (!(changes & X86_EFLAGS_ID)) return;  // a 486 without CPUID
  u32 eax, ebx, ecx, edx;
  cpuid(0, &eax, &ebx, &ecx, &edx);
  c->cpuid_level = (s32)eax;
  memcpy(c->x86_vendor_id, &ebx, 4);
  memcpy(c->x86_vendor_id + 4, &edx, 4);
  memcpy(c->x86_vendor_id + 8, &ecx, 4);
  if (eax == 0) return;
  cpuid(1, &eax, &ebx, &ecx, &edx);
  c->x86 = (u8)((eax >> 8) & 0xF);
  c->x86_model = (u8)((eax >> 4) & 0xF);
  c->x86_mask = (u8)(eax & 0xF);
  c->x86_capability[0] = edx;
}

// CR0 and the task-switched flag belong to OS/2, which switches FPU state lazily between its
// threads: CPUID says whether there is an FPU, and a processor without CPUID is probed with the
// FPU state of whatever thread owns it saved first and restored after.
void startup_fpu_check(void) {
  new_cpu_data.hard_math = 0;
  if (new_cpu_data.cpuid_level >= 1) {
    new_cpu_data.hard_math = (new_cpu_data.x86_capability[0] >> X86_FEATURE_FPU) & 1;
    return;
  }
  u8 saved[108];
  u16 status = 0xFFFF;  // what an absent FPU leaves
  asm volatile("fnsave %0" : "=m"(saved));
  asm volatile("fninit\n\tfnstsw %0" : "+m"(status));
  asm volatile("frstor %0" : : "m"(saved));
  if ((status & 0xFF) == 0) new_cpu_data.hard_math = 1;
}

extern "C" [[noreturn]] void startup_32(void) {
  // Interrupts stay off until start_kernel turns them on.
  cpu_cli();
  startup_identify_cpu();
  startup_fpu_check();
  qv_startup_count++;
  start_kernel();
}

}  // namespace tavro
