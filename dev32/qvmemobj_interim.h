// Services the memory objects call whose own code is not in the driver yet: the shrinkers of
// reclaim and the scheduler's timed sleep. Their final homes take these declarations over.
#pragma once
#include "linux/types.h"

namespace tavro {

// Asks every shrinker to free n objects; always 0.
int QV_call_shrinkers(int n);

// Sleeps for timeout ticks (0x7FFFFFFF: until woken) in the state the caller set in
// current->state; answers the ticks left, 0 when the time ran out. Blocks.
long schedule_timeout(long timeout);

}  // namespace tavro
