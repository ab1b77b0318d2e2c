// What the stand-ins of ok_sched_interim.cpp saw, so that tests can check the scheduler's
// calls of them.
#pragma once
#include "linux/types.h"

namespace tavro {

struct task_struct;
struct mm_struct;

struct qv_sched_refs_trace {
  u32 put_task_struct;  // __put_task_struct calls (last task references dropped)
  u32 mmdrop;           // __mmdrop calls (last mm_count references dropped)
  task_struct* last_task;
  mm_struct* last_mm;
};
extern qv_sched_refs_trace qv_sched_refs;

}  // namespace tavro
