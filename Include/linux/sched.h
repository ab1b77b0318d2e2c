// The task structure and the running task.
#pragma once
#include "asm/atomic.h"
#include "asm/thread_info.h"

namespace tavro {

constexpr s32 TASK_RUNNING = 0;
constexpr s32 TASK_INTERRUPTIBLE = 1;
constexpr s32 TASK_UNINTERRUPTIBLE = 2;
constexpr s32 TASK_STOPPED = 4;
constexpr s32 TASK_ZOMBIE = 8;
constexpr s32 TASK_DEAD = 16;

// Only the head of the record so far; the rest of it follows with fork. Modules rely on
// these offsets.
struct task_struct {
  volatile s32 state;
  struct thread_info* thread_info;
  atomic_t usage;
  u32 flags;
  u32 ptrace;
  s32 lock_depth;  // big-kernel-lock nesting; -1 when not held
} __packed;
static_assert(__builtin_offsetof(task_struct, state) == 0);
static_assert(__builtin_offsetof(task_struct, thread_info) == 4);
static_assert(__builtin_offsetof(task_struct, usage) == 8);
static_assert(__builtin_offsetof(task_struct, flags) == 12);
static_assert(__builtin_offsetof(task_struct, ptrace) == 16);
static_assert(__builtin_offsetof(task_struct, lock_depth) == 20);

// The task named by the thread information of the stack in use.
task_struct* get_current(void);
#define current ::tavro::get_current()

}  // namespace tavro
