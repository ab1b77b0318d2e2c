// References on directory entries.
#pragma once
#include "linux/types.h"

namespace tavro {

struct dentry;

// The entry with one more reference; null stays null.
dentry* dget(dentry* d);
// Drops a reference; null is allowed.
void dput(dentry* d);

}  // namespace tavro
