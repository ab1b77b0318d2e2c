// Stand-ins for the start-up of the virtual file system's caches and file systems, until their
// code exists: each initcall sets nothing up and answers -ENOSYS, the hash-size options leave
// their words unclaimed, and the cache set-up of start_kernel does nothing.
#include "asm/errno.h"
#include "linux/init.h"

namespace tavro {

namespace {

int filelock_init(void) { return -ENOSYS; }

}  // namespace

__initcall(filelock_init);

void buffer_init(void) {}

}  // namespace tavro
