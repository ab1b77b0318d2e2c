// The counters of the stand-ins that tests of their callers read.
#include "dev32/qvinterim.h"

namespace tavro {

qv_interim_trace qv_interim;

}  // namespace tavro
