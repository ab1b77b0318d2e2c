// Stand-ins for the start-up of the deadline and anticipatory schedulers, until their code
// exists: each initcall sets nothing up and answers -ENOSYS.
#include "asm/errno.h"
#include "linux/init.h"

namespace tavro {

namespace {

int as_slab_setup(void) { return -ENOSYS; }
int deadline_slab_setup(void) { return -ENOSYS; }

}  // namespace

subsys_initcall(as_slab_setup);
subsys_initcall(deadline_slab_setup);

}  // namespace tavro
