// Stand-in until reclaim exists.
#include "dev32/qvmemobj_interim.h"

namespace tavro {

// No shrinker can have registered before reclaim exists.
int QV_call_shrinkers(int) { return 0; }

}  // namespace tavro
