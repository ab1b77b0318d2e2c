// The inner step of an affinity change.
#pragma once
#include "os2/kernel/ok_sched.h"

namespace tavro {

// The caller holds the task's runqueue lock: 1 when the request must go to the migration
// thread and the caller wait for it, else 0.
int __set_cpus_allowed(task_struct* p, u32 new_mask, migration_req_t* req);

}  // namespace tavro
