// Services the memory objects call whose own code is not in the driver yet: the shrinkers of
// reclaim. Their final home takes this declaration over.
#pragma once
#include "linux/types.h"

namespace tavro {

// Asks every shrinker to free n objects; always 0.
int QV_call_shrinkers(int n);

// The calls the stand-in saw, for tests.
struct qv_shrinkers_trace {
  volatile u32 calls;
  volatile int last_n;
};
extern qv_shrinkers_trace qv_shrinkers;

}  // namespace tavro
