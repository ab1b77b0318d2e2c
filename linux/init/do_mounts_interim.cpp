// Stand-in for the root mount until the virtual file system exists: there is no root file
// system to mount, so nothing changes.
#include "linux/mount_root.h"

namespace tavro {

void prepare_namespace(void) {}

}  // namespace tavro
