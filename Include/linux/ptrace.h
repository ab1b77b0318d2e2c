// The kernel side of process tracing: a traced task's link to its tracer and the stops that
// report tracing events. Nothing in this system attaches a tracer.
#pragma once
#include "linux/types.h"

namespace tavro {

struct task_struct;

// The caller holds tasklist_lock for writing.
void __ptrace_link(task_struct* child, task_struct* new_parent);
void __ptrace_unlink(task_struct* child);
// Reports an event (event << 8 | SIGTRAP) to the tracer of the current task.
void ptrace_notify(int exit_code);

}  // namespace tavro
