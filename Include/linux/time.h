// Conversions between milliseconds and ticks. Both round up, so that a wait is never shorter
// than asked.
#pragma once
#include "asm/param.h"
#include "linux/types.h"

namespace tavro {

struct timespec {
  s32 tv_sec;
  s32 tv_nsec;
} __packed;
static_assert(sizeof(timespec) == 8);

constexpr unsigned long MAX_JIFFY_OFFSET = (~0UL >> 1) - 1;

inline unsigned long msecs_to_jiffies(unsigned long m) {
  if (m > (MAX_JIFFY_OFFSET / HZ) * 1000) return MAX_JIFFY_OFFSET;
  return (u32)(((u64)m * HZ + 999) / 1000);
}

inline unsigned long jiffies_to_msecs(unsigned long j) {
  return (u32)(((u64)j * 1000 + HZ - 1) / HZ);
}

}  // namespace tavro
