// Stand-in for the drive file system until it exists: no drive is mounted, so no OS/2 path has
// a Linux one.
#include "os2/qvzavfs.h"

namespace tavro {

int QV_os2path_to_qv(const char*, char*) { return -2; }

}  // namespace tavro
