// Stand-ins for services whose own code is not in the driver yet. Each does the least its
// callers can rely on and notes its calls here, so that tests of the callers can see them.
#pragma once
#include "linux/types.h"

namespace tavro {

struct qv_interim_trace {
  u32 sys_sync;
};
extern qv_interim_trace qv_interim;

}  // namespace tavro
