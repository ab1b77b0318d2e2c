// A stand-in for the block layer's service that exit calls, until its code exists.
#include "linux/sched.h"

namespace tavro {

// No task has a block-layer I/O context before the block layer exists.
void exit_io_context(void) {}

}  // namespace tavro
