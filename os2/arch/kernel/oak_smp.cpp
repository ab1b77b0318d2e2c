// One processor online, the possible ones, the per-CPU TLB record of the address space in
// use, and the cross-CPU services in the form they take with one CPU: calls on other CPUs
// return at once, and TLB flushes act on this processor only.
//
// No inter-processor interrupt can be sent (OS/2 owns the interrupt controllers and there is
// no second CPU), so the paths that would need one are consistency failures: reaching them
// means the CPU masks went wrong, and pretending the other CPUs did the work would hide it.
#include "asm/apic.h"
#include "asm/errno.h"
#include "asm/mmu_context.h"
#include "asm/tlbflush.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/smp.h"
#include "linux/spinlock.h"

namespace tavro {

unsigned long cpu_online_map = 1;
EXPORT_SYMBOL(cpu_online_map);
// Marked by the host's init thread.
unsigned long cpu_callout_map;
EXPORT_SYMBOL(cpu_callout_map);
tlb_state cpu_tlbstate[NR_CPUS] = {{&init_mm, 0}};

namespace {

constexpr const char* kModule = "oak_smp";

// What a call on the other CPUs hands them, under call_lock.
struct call_data_struct {
  void (*func)(void* info);
  void* info;
  atomic_t started;
  atomic_t finished;
  s32 wait;
} __packed;

spinlock_t call_lock = SPIN_LOCK_UNLOCKED;
call_data_struct* volatile call_data;

u32 other_cpus(unsigned long mask) { return (u32)mask & ~(1u << smp_processor_id()); }

// This CPU stops holding the address space it kept lazily for a kernel thread: it leaves
// the space's CPU mask, so no flush of that space waits for it any more. No directory is
// loaded instead: none is ever filled here.
void leave_mm(u32 cpu) {
  if (cpu_tlbstate[cpu].state == TLBSTATE_OK) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  cpu_tlbstate[cpu].active_mm->cpu_vm_mask &= ~(1u << cpu);
}

// A flush of mm on the CPUs of mask. Only this CPU can be in a mask.
void flush_tlb_others(u32 mask) {
  if (mask) QV_BUG(kModule, __LINE__);
}

void do_flush_tlb_all(void*) {
  u32 cpu = (u32)smp_processor_id();
  // A CR3 reload alone: global pages stay, but nothing here changes a global mapping, and
  // the CR4 in force is OS/2's, which no word of this system holds.
  __flush_tlb();
  if (cpu_tlbstate[cpu].state == TLBSTATE_LAZY) leave_mm(cpu);
}

// What another CPU would run to stop; no call ever reaches one.
void stop_this_cpu(void*) {
  cpu_online_map &= ~(1ul << smp_processor_id());
  cpu_cli();
  disable_local_APIC();
  for (;;) cpu_hlt();
}

}  // namespace

int smp_call_function(void (*func)(void* info), void* info, int, int wait) {
  u32 cpus = (u32)num_online_cpus() - 1;
  if (!cpus) return 0;
  call_data_struct data;
  data.func = func;
  data.info = info;
  atomic_set(&data.started, 0);
  atomic_set(&data.finished, 0);
  data.wait = wait;
  spin_lock(&call_lock);
  call_data = &data;
  // No call-function interrupt can be sent: no CPU would ever start it.
  QV_BUG(kModule, __LINE__);
  call_data = nullptr;
  spin_unlock(&call_lock);
  return -EIO;
}

void smp_send_reschedule(int) { QV_BUG(kModule, __LINE__); }

void smp_send_stop(void) {
  smp_call_function(stop_this_cpu, nullptr, 1, 0);
  cpu_cli();
  disable_local_APIC();
  cpu_sti();
}

void flush_tlb_current_task(void) {
  mm_struct* mm = current->mm;
  __flush_tlb();
  flush_tlb_others(other_cpus(mm ? mm->cpu_vm_mask : 0));
}

void flush_tlb_mm(mm_struct* mm) {
  task_struct* tsk = current;
  if (tsk->active_mm == mm) {
    if (tsk->mm)
      __flush_tlb();
    else
      leave_mm((u32)smp_processor_id());
  }
  flush_tlb_others(other_cpus(mm->cpu_vm_mask));
}

void flush_tlb_page(vm_area_struct* vma, unsigned long address) {
  mm_struct* mm = vma->vm_mm;
  task_struct* tsk = current;
  if (tsk->active_mm == mm) {
    if (tsk->mm)
      __flush_tlb_one(address);
    else
      leave_mm((u32)smp_processor_id());
  }
  flush_tlb_others(other_cpus(mm->cpu_vm_mask));
}

void flush_tlb_all(void) {
  smp_call_function(do_flush_tlb_all, nullptr, 1, 1);
  // The caller's interrupt state comes back: vfree calls this with interrupts either way.
  u32 flags = cpu_save_flags();
  cpu_cli();
  do_flush_tlb_all(nullptr);
  cpu_restore_flags(flags);
}

}  // namespace tavro
