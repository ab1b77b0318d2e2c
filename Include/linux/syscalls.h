// System calls that the host layer calls directly.
#pragma once
#include "linux/types.h"

namespace tavro {

// Writes back the dirty data of every file system and waits for it; 0.
long sys_sync(void);

}  // namespace tavro
