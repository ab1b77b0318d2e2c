// The big kernel lock: one spin lock, taken once per task however deeply the task nests.
#pragma once
#include "asm/spinlock.h"

namespace tavro {

struct task_struct;

extern spinlock_t kernel_flag;

void lock_kernel(void);
void unlock_kernel(void);
// Around a task switch: drop and retake the lock for a task that holds it, leaving its
// nesting depth alone.
void release_kernel_lock(task_struct* task);
void reacquire_kernel_lock(task_struct* task);

}  // namespace tavro
