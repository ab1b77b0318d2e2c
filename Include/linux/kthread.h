// Named kernel threads that start stopped, run one function and can be asked to stop.
#pragma once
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

// Error pointers: the last 999 addresses carry a negative errno.
inline bool IS_ERR(const void* p) { return reinterpret_cast<u32>(p) > 0xFFFFFC18u; }
inline long PTR_ERR(const void* p) { return (long)reinterpret_cast<u32>(p); }
template <typename T = void>
inline T* ERR_PTR(long error) { return reinterpret_cast<T*>((u32)error); }

}  // namespace tavro
