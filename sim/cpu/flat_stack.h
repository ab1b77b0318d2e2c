// Running Linux code on an 8 KB stack of its own. Linux finds its running task by rounding
// the stack pointer down to 8 KB, so every stack it runs on is an 8 KB-aligned block with
// the thread information at its base. Only driver code may run there: glibc and the test
// framework need far more stack than 8 KB, so a function run this way records its results
// for its caller to look at afterwards.
#pragma once
#include <cstdint>

namespace sim {

constexpr uint32_t kFlatStackSize = 8192;

// Calls fn(arg) with %esp at stack_top (aligned down to 16 bytes for the call) and returns
// on the caller's own stack. Callee-saved registers are kept.
void run_on_stack(uint32_t stack_top, void (*fn)(void*), void* arg);

// Makes the 8 KB-aligned block at `block` a stack for Linux code: clears the thread
// information at its base and names `task` (a task_struct) there. Returns the stack top.
uint32_t prepare_flat_stack(void* block, void* task);

}  // namespace sim
