// The kernel's stack-switch routine (assembly). Callable only from assembly or from code that
// expects its stack to change: the argument is pushed and the routine pops it.
#pragma once
#include <cstdint>

extern "C" {
void __attribute__((stdcall)) sim_kernel_stack_switch(uint32_t flat_sp);
// The calling thread's slot for the native stack pointer (used by the routine).
uint32_t* sim_stack_switch_slot();
}
