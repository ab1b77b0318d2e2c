// The thread information at the base of every 8 KB stack on which Linux code runs. The
// running one is found from the stack pointer alone.
#pragma once
#include "linux/types.h"

namespace tavro {

struct task_struct;
struct exec_domain;

constexpr u32 THREAD_SIZE = 8192;

struct restart_block {
  long (*fn)(struct restart_block*);
  u32 arg0, arg1, arg2, arg3;
} __packed;
static_assert(sizeof(restart_block) == 20);

struct thread_info {
  struct task_struct* task;
  struct exec_domain* exec_domain;
  u32 flags;
  u32 status;
  u32 cpu;
  s32 preempt_count;
  u32 addr_limit;  // 0xFFFFFFFF: kernel space
  struct restart_block restart_block;
  u32 previous_esp;
} __packed;
static_assert(sizeof(thread_info) == 52);
static_assert(__builtin_offsetof(thread_info, task) == 0);
static_assert(__builtin_offsetof(thread_info, exec_domain) == 4);
static_assert(__builtin_offsetof(thread_info, flags) == 8);
static_assert(__builtin_offsetof(thread_info, status) == 12);
static_assert(__builtin_offsetof(thread_info, cpu) == 16);
static_assert(__builtin_offsetof(thread_info, preempt_count) == 20);
static_assert(__builtin_offsetof(thread_info, addr_limit) == 24);
static_assert(__builtin_offsetof(thread_info, restart_block) == 28);
static_assert(__builtin_offsetof(thread_info, previous_esp) == 48);

// The stack pointer with its low 13 bits cleared.
thread_info* current_thread_info(void);

}  // namespace tavro
