// Stand-ins for the boot task's stack and the execution domain, until their own code exists.
#include "linux/personality.h"
#include "linux/sched.h"

namespace tavro {

// The records below name only what is not zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

thread_union init_thread_union __attribute__((aligned(8192)));
exec_domain default_exec_domain = {.name = "Linux"};


}  // namespace tavro
