// Resource usage and the process-time record, as programs receive them.
#pragma once
#include "linux/time.h"
#include "linux/types.h"

namespace tavro {

constexpr int RUSAGE_SELF = 0;
constexpr int RUSAGE_CHILDREN = -1;
constexpr int RUSAGE_BOTH = -2;  // the task's and its reaped children's together

struct rusage {
  timeval ru_utime;
  timeval ru_stime;
  s32 ru_maxrss, ru_ixrss, ru_idrss, ru_isrss;
  s32 ru_minflt, ru_majflt;
  s32 ru_nswap, ru_inblock, ru_oublock;
  s32 ru_msgsnd, ru_msgrcv, ru_nsignals;
  s32 ru_nvcsw, ru_nivcsw;
} __packed;
static_assert(sizeof(rusage) == 72);
static_assert(__builtin_offsetof(rusage, ru_minflt) == 32);
static_assert(__builtin_offsetof(rusage, ru_nvcsw) == 64);

// Clock ticks of 1/100 s.
struct tms {
  s32 tms_utime, tms_stime, tms_cutime, tms_cstime;
} __packed;
static_assert(sizeof(tms) == 16);

// The priority calls' targets.
constexpr int PRIO_PROCESS = 0;
constexpr int PRIO_PGRP = 1;
constexpr int PRIO_USER = 2;

// The most descriptors a task may be allowed.
constexpr u32 NR_OPEN = 1024 * 1024;

}  // namespace tavro
