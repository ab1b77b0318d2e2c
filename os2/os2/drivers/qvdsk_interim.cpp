// Stand-in for the root disk's start-up until its code exists: it creates no disk and answers
// -ENOSYS.
#include "asm/errno.h"
#include "linux/init.h"

namespace tavro {

namespace {
int qvdskdev_init(void) { return -ENOSYS; }
}  // namespace

subsys_initcall(qvdskdev_init);

}  // namespace tavro
