// An asynchronous-I/O context for harness tasks. No program can make one here (its ring pages
// cannot be pinned), so the ring lies on page-allocator pages the test supplies through the
// get_user_pages hook. Driver code: call it from a task, after the aio initcall.
#pragma once
#include "linux/syscalls.h"

namespace aio_ring {

// A context of nr events: 0 and its id in *id, or sys_io_setup's error.
long setup(unsigned nr, tavro::aio_context_t* id);
// Destroys it and gives its ring pages back.
void destroy(tavro::aio_context_t id);

}  // namespace aio_ring
