// Stand-in until reclaim exists.
#include "dev32/qvmemobj_interim.h"

namespace tavro {

qv_shrinkers_trace qv_shrinkers;

// No shrinker can have registered before reclaim exists; the calls are counted.
int QV_call_shrinkers(int n) {
  __atomic_add_fetch(&qv_shrinkers.calls, 1u, __ATOMIC_SEQ_CST);
  qv_shrinkers.last_n = n;
  return 0;
}

}  // namespace tavro
