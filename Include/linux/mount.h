// References on mounts.
#pragma once
#include "linux/types.h"

namespace tavro {

struct vfsmount;

// The mount with one more reference; null stays null.
vfsmount* mntget(vfsmount* mnt);
// Drops a reference; null is allowed.
void mntput(vfsmount* mnt);

}  // namespace tavro
