// Stand-in for the OS/2 program format until the program loader exists: it registers nothing
// and answers -ENOSYS.
#include "asm/errno.h"
#include "linux/init.h"

namespace tavro {

namespace {
int init_qvexe_binfmt(void) { return -ENOSYS; }
void exit_qvexe_binfmt(void) {}
}  // namespace

__initcall(init_qvexe_binfmt);
module_exit(exit_qvexe_binfmt);

}  // namespace tavro
