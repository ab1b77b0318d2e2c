// The system-call gate and its table.
#pragma once
#include "asm/ptrace.h"
#include "linux/types.h"

namespace tavro {

// A row of the table. The functions differ in their parameters; the table holds them in one
// untyped form, and the gate calls each with the arguments of the frame.
typedef void (*qv_syscall_entry)(void);

constexpr u32 NR_syscalls = 283;

extern "C" {
// In i386 numbering; the word after the last row is 0 and is never read. Ordinary data that
// the system never changes (a test may point a row elsewhere while it runs).
extern qv_syscall_entry sys_call_table[NR_syscalls + 1];

// Assembly with the system-call convention, not callable as C functions: the number in %eax,
// the arguments in %ebx, %ecx, %edx, %esi, %edi, %ebp; the result in %eax, every other
// register as the frame holds it on the way out, interrupts enabled.
void QV_do_system_call(void);
void system_call(void);
// The exit work without the tracing bits, for the gate's own paths.
void resume_userspace(void);
// The first code of every new task: called at the saved stack pointer, over the task's frame,
// with the task that started it as argument; returns from the frame to its eip.
void ret_from_fork(void);
}

}  // namespace tavro
