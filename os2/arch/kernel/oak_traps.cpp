// oak_traps: the trap side OS/2 leaves to Linux. The gate setters and trap_init install
// nothing (the descriptor table is OS/2's), no Linux trap handler exists, and a fault in
// driver code is an OS/2 system trap. The stack-trace printer is the one every "Not
// Implemented" report shows, and the NMI dispatcher serves callers that use it.
#include "asm/traps.h"

#include "asm/thread_info.h"
#include "linux/extable.h"
#include "linux/hardirq.h"
#include "linux/kallsyms.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/nmi.h"
#include "linux/sched.h"
#include "linux/smp.h"

namespace tavro {

void trap_init(void) {}
void set_intr_gate(unsigned int, void*) {}
void set_trap_gate(unsigned int, void*) {}
void set_system_gate(unsigned int, void*) {}
void set_call_gate(void*, void*) {}
void set_task_gate(unsigned int, unsigned int) {}
void math_error(void*) {}

// The walk ends where the word's address reaches the end of its 8 KB block.
void show_trace(task_struct*, unsigned long* stack) {
  if (!stack) stack = reinterpret_cast<unsigned long*>(&stack);
  printk("Call Trace:\n");
  while (((reinterpret_cast<u32>(stack) + 3) & (THREAD_SIZE - 4)) != 0) {
    unsigned long addr = *stack++;
    if (kernel_text_address(addr)) {
      printk(" [<%08lx>] ", addr);
      __print_symbol("%s\n", addr);
    }
  }
  printk(" ==============================\n");
  printk("\n");
}

void show_stack(task_struct*, unsigned long*) { printk("show_stack() called!\n"); }

void show_registers(pt_regs*) { printk("show_registers() called!\n"); }

// ---- NMI ----

namespace {

int dummy_nmi_callback(pt_regs*, int) { return 0; }
nmi_callback_t nmi_callback = dummy_nmi_callback;

// Nothing to look at: no NMI source is programmed.
void default_do_nmi(pt_regs*) {}

}  // namespace

void set_nmi_callback(nmi_callback_t callback) { nmi_callback = callback; }
void unset_nmi_callback(void) { nmi_callback = dummy_nmi_callback; }

void do_nmi(pt_regs* regs, long) {
  thread_info* ti = current_thread_info();
  int cpu = smp_processor_id();
  ti->preempt_count += HARDIRQ_OFFSET;
  irq_stat[cpu].__nmi_count++;
  if (!nmi_callback(regs, cpu)) default_do_nmi(regs);
  ti->preempt_count -= HARDIRQ_OFFSET;
}

}  // namespace tavro
