// Handing an address space from one task to the next. OS/2 owns paging: no page directory and
// no LDT register is loaded; the per-CPU records and the LDT descriptor of the per-CPU table
// copy are kept as data.
#pragma once
#include "linux/kernel.h"
#include "linux/sched.h"

namespace tavro {

// The LDT part of a new address space (copied from its parent's by a fork); 0 or -ENOMEM.
int init_new_context(task_struct* tsk, mm_struct* mm);
// Frees the LDT of an address space that goes.
void destroy_context(mm_struct* mm);

constexpr s32 TLBSTATE_OK = 1;
constexpr s32 TLBSTATE_LAZY = 2;

struct tlb_state {
  mm_struct* active_mm;
  s32 state;  // TLBSTATE_OK: the CPU uses active_mm; TLBSTATE_LAZY: it holds it lazily
} __packed;

extern tlb_state cpu_tlbstate[NR_CPUS];

// A task without an address space of its own keeps the one in use.
inline void enter_lazy_tlb(mm_struct*, task_struct*) {
  tlb_state* t = &cpu_tlbstate[smp_processor_id()];
  if (t->state == TLBSTATE_OK) t->state = TLBSTATE_LAZY;
}

// The LDT descriptor of the CPU's table copy from the address space's table.
inline void load_LDT_nolock(const mm_context_t* pc, u32 cpu) {
  if (pc->size)
    set_ldt_desc(cpu, pc->ldt, (u32)pc->size);
  else
    set_ldt_desc(cpu, default_ldt, DEFAULT_LDT_ENTRIES);
}

inline void switch_mm(mm_struct* prev, mm_struct* next, task_struct*) {
  u32 cpu = (u32)smp_processor_id();
  tlb_state* t = &cpu_tlbstate[cpu];
  if (prev != next) {
    if (prev) prev->cpu_vm_mask &= ~(1u << cpu);
    t->state = TLBSTATE_OK;
    t->active_mm = next;
    next->cpu_vm_mask |= 1u << cpu;
    if (!prev || prev->context.ldt != next->context.ldt) load_LDT_nolock(&next->context, cpu);
    return;
  }
  t->state = TLBSTATE_OK;
  if (t->active_mm != next) {
    QV_BUG("Include/asm/mmu_context", 53);
    return;
  }
  // The CPU held the space lazily and may have missed a change of its table.
  if (!(next->cpu_vm_mask >> cpu & 1)) {
    next->cpu_vm_mask |= 1u << cpu;
    load_LDT_nolock(&next->context, cpu);
  }
}

}  // namespace tavro
