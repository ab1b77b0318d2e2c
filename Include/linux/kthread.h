// Named kernel threads that start stopped, run one function and can be asked to stop.
#pragma once
#include "linux/err.h"
#include "linux/sched.h"

namespace tavro {

// A stopped thread running threadfn(data) named by the format, or an error pointer.
task_struct* kthread_create(int (*threadfn)(void* data), void* data, const char* namefmt, ...)
    __attribute__((format(printf, 3, 4)));
// Binds a thread that has not started yet to one CPU.
void kthread_bind(task_struct* k, unsigned int cpu);
int kthread_stop(task_struct* k);
// 1 when kthread_stop was called for the current task.
int kthread_should_stop(void);

}  // namespace tavro
