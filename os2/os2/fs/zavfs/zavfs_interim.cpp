// Stand-in for the drive file system until it exists: no drive is mounted, so no OS/2 path has
// a Linux one, and its start-up registers no file system type (-ENOSYS).
#include "asm/errno.h"
#include "linux/init.h"
#include "os2/qvzavfs.h"

namespace tavro {

int QV_os2path_to_qv(const char*, char*) { return -2; }

namespace {
int init_zavfs(void) { return -ENOSYS; }
void exit_zavfs(void) {}
}  // namespace

__initcall(init_zavfs);
module_exit(exit_zavfs);

}  // namespace tavro
