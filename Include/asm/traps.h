// The trap side OS/2 leaves to Linux: OS/2 owns the exception and interrupt descriptor table,
// the NMI and the double-fault task, so the gate setters install nothing, no Linux trap
// handler is ever entered, and a fault in driver code is an OS/2 system trap. What remains is
// the stack-trace printer, the NMI dispatcher for callers that use it, and the double-fault
// task-state record as data.
#pragma once
#include "asm/processor.h"
#include "linux/types.h"

namespace tavro {

struct pt_regs;
struct task_struct;

// They do nothing: the descriptor table is OS/2's (trap_init_hook is with the interrupt
// controller's hooks, linux/irq.h).
void trap_init(void);
void set_intr_gate(unsigned int n, void* addr);
void set_trap_gate(unsigned int n, void* addr);
void set_system_gate(unsigned int n, void* addr);
void set_call_gate(void* a, void* addr);
void set_task_gate(unsigned int n, unsigned int gdt_entry);
void math_error(void* eip);

// "Call Trace:", every word from stack (null: the printer's own frame) up to the end of its
// 8 KB block that names kernel code, then the closing lines. The stack must be a flat or task
// stack: the walk reads its whole block.
void show_trace(task_struct* task, unsigned long* stack);
void show_registers(pt_regs* regs);

// The record of a double-fault task; nothing installs it. QV_init_doublefault (os2/qvinit.h)
// stores the kernel page directory's physical address in it.
constexpr u32 DOUBLEFAULT_STACKSIZE = 1024;
extern tss_struct doublefault_tss;

}  // namespace tavro
