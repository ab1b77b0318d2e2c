// A registered shrinker that holds no objects and counts the calls that ask it for some (not
// the count queries), keeping the last number asked: each pass of QV_call_shrinkers counts
// once. Its routine is driver code.
#pragma once
#include "linux/swap.h"

namespace counting_shrinker {

struct Trace {
  volatile tavro::u32 calls;
  volatile int last_n;
};
inline Trace shrinks;

inline int count_call(int nr_to_scan, unsigned int) {
  if (nr_to_scan) {
    shrinks.calls = shrinks.calls + 1;
    shrinks.last_n = nr_to_scan;
  }
  return 0;
}

// From driver code: a flat stack or a task.
inline tavro::shrinker* install() { return tavro::set_shrinker(tavro::DEFAULT_SEEKS, count_call); }

}  // namespace counting_shrinker
