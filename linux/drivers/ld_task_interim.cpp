// Stand-ins for the device layer's services that exit calls, until their code exists.
#include "linux/sched.h"

namespace tavro {

// No task has a block-layer I/O context before the block layer exists.
void exit_io_context(void) {}

// No task has a controlling terminal before the tty layer exists.
void disassociate_ctty(int) {}

}  // namespace tavro
