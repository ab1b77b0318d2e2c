// Named kernel threads that start stopped, run one function and can be asked to stop. The
// `events` thread makes them, so that each starts from a clean context rather than its
// creator's; before `events` exists the creator makes them itself.
#pragma once
#include "linux/completion.h"
#include "linux/err.h"
#include "linux/sched.h"

namespace tavro {

// One creation, on the creator's stack: valid for the new thread only until `started`.
struct kthread_create_info {
  int (*threadfn)(void* data);
  void* data;
  completion started;   // the thread has taken threadfn and data and sleeps
  task_struct* result;  // the thread, or an error pointer
  completion done;      // result is set
} __packed;
static_assert(sizeof(kthread_create_info) == 44);

// The one stop in progress (kthread_stop_lock serialises them).
struct kthread_stop_info {
  task_struct* k;  // the thread asked to stop
  s32 err;         // its function's result
  completion done;
} __packed;
static_assert(sizeof(kthread_stop_info) == 24);

// A thread sleeping before threadfn(data), named by the format (cut to 15 characters), or an
// error pointer. The thread runs once woken (wake_up_process).
task_struct* kthread_create(int (*threadfn)(void* data), void* data, const char* namefmt, ...)
    __attribute__((format(printf, 3, 4)));
// Binds a thread that has not started yet to one CPU.
void kthread_bind(task_struct* k, unsigned int cpu);
// Asks the thread to stop, wakes it and waits: its function's result, or -EINTR when it was
// never woken before.
int kthread_stop(task_struct* k);
// 1 when kthread_stop was called for the current task.
int kthread_should_stop(void);

}  // namespace tavro
