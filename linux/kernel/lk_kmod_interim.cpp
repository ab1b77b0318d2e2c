// Stand-in for the module request helper until its code exists: there is no khelper work
// queue (-ENOSYS).
#include "asm/errno.h"
#include "linux/init.h"

namespace tavro {

namespace {
int usermodehelper_init(void) { return -ENOSYS; }
}  // namespace

__initcall(usermodehelper_init);

}  // namespace tavro
