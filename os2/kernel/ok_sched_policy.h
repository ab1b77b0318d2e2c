// The bodies of the scheduling-policy system calls, and the inner step of an affinity change.
#pragma once
#include "os2/kernel/ok_sched.h"

namespace tavro {

// The caller holds the task's runqueue lock: 1 when the request must go to the migration
// thread and the caller wait for it, else 0.
int __set_cpus_allowed(task_struct* p, u32 new_mask, migration_req_t* req);

// The checks and the change of setscheduler once the task is found: policy -1 keeps the
// task's policy; 0, -EINVAL or -EPERM, and nothing changes on an error.
long qv_sched_setscheduler_task(task_struct* p, int policy, int priority);
long qv_sched_nice(int increment);
long qv_sched_yield(void);
long qv_sched_priority_max(int policy);
long qv_sched_priority_min(int policy);

}  // namespace tavro
