// Stand-ins for write-back that the memory layer calls before its own code exists. Each does
// the least its callers can rely on and notes its calls here, so that tests of the callers
// can see them.
#pragma once
#include "linux/types.h"

namespace tavro {

struct qv_mm_interim_trace {
  u32 wakeup_bdflush;             // calls
};
extern qv_mm_interim_trace qv_mm_interim;

}  // namespace tavro
