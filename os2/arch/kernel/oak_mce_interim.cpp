// Stand-ins for machine-check handling until its code exists: no poll is started (-ENOSYS) and
// its options leave their words unclaimed.
#include "asm/errno.h"
#include "linux/init.h"

namespace tavro {

namespace {

int init_nonfatal_mce_checker(void) { return -ENOSYS; }
int mcheck_disable(char*) { return 0; }
int mcheck_enable(char*) { return 0; }

}  // namespace

__initcall(init_nonfatal_mce_checker);
__setup("nomce", mcheck_disable);
__setup("mce", mcheck_enable);

}  // namespace tavro
