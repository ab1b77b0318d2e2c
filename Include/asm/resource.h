// Resource limits of a task (task_struct.rlim), by index.
#pragma once
#include "linux/types.h"

namespace tavro {

constexpr int RLIMIT_CPU = 0;
constexpr int RLIMIT_FSIZE = 1;
constexpr int RLIMIT_DATA = 2;
constexpr int RLIMIT_STACK = 3;
constexpr int RLIMIT_CORE = 4;
constexpr int RLIMIT_RSS = 5;
constexpr int RLIMIT_NPROC = 6;
constexpr int RLIMIT_NOFILE = 7;
constexpr int RLIMIT_MEMLOCK = 8;
constexpr int RLIMIT_AS = 9;
constexpr int RLIMIT_LOCKS = 10;

constexpr u32 RLIM_INFINITY = 0xFFFFFFFF;

}  // namespace tavro
