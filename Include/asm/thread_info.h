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

// Bits of `flags` the scheduler and the idle loop use. Wake-ups on other OS/2 threads and the
// interrupt path change them too, so every change is a locked bit operation.
// The system-call gate's exit counts any of the low 16 bits but 0 and 7 as work.
enum : u32 {
  TIF_SYSCALL_TRACE = 0,    // system calls are traced
  TIF_NOTIFY_RESUME = 1,
  TIF_SIGPENDING = 2,       // a signal is pending
  TIF_NEED_RESCHED = 3,     // schedule() at the next chance
  TIF_SINGLESTEP = 4,
  TIF_IRET = 5,             // leave through the full exit path (after execve)
  TIF_SYSCALL_AUDIT = 7,
  TIF_POLLING_NRFLAG = 16,  // the idle loop polls TIF_NEED_RESCHED
  // Exit work other than signals, rescheduling and the exec mark was reported for this task:
  // nothing does that work, so it is reported once per task.
  QV_TIF_NOTIFY_SHOWN = 17,
  // A signal with a handler was dropped and reported: the line is printed once per task.
  QV_TIF_HANDLER_SHOWN = 18,
  // The delivery step took a fatal signal for a captured program's task: the door ends the
  // task once the call's result is stored.
  QV_TIF_KILLED = 19,
  // The task runs an OS/2 program's calls: the pointers it keeps are that program's, good only
  // in the program's own memory, whatever the task's limit when they are used. Not inherited.
  QV_TIF_PROGRAM = 20,
};

inline void set_ti_thread_flag(thread_info* ti, u32 flag) {
  asm volatile("lock; btsl %1, %0" : "+m"(ti->flags) : "Ir"(flag) : "memory", "cc");
}
inline void clear_ti_thread_flag(thread_info* ti, u32 flag) {
  asm volatile("lock; btrl %1, %0" : "+m"(ti->flags) : "Ir"(flag) : "memory", "cc");
}
inline bool test_and_set_ti_thread_flag(thread_info* ti, u32 flag) {
  bool old;
  asm volatile("lock; btsl %2, %0" : "+m"(ti->flags), "=@ccc"(old) : "Ir"(flag) : "memory");
  return old;
}
inline bool test_and_clear_ti_thread_flag(thread_info* ti, u32 flag) {
  bool old;
  asm volatile("lock; btrl %2, %0" : "+m"(ti->flags), "=@ccc"(old) : "Ir"(flag) : "memory");
  return old;
}
inline bool test_ti_thread_flag(const thread_info* ti, u32 flag) {
  return (*static_cast<const volatile u32*>(&ti->flags) >> flag) & 1;
}
inline void set_thread_flag(u32 flag) { set_ti_thread_flag(current_thread_info(), flag); }
inline void clear_thread_flag(u32 flag) { clear_ti_thread_flag(current_thread_info(), flag); }
inline bool test_thread_flag(u32 flag) { return test_ti_thread_flag(current_thread_info(), flag); }
inline bool test_and_clear_thread_flag(u32 flag) {
  return test_and_clear_ti_thread_flag(current_thread_info(), flag);
}

}  // namespace tavro
