// OS/2 memory objects of the host allocator.
#pragma once
#include "linux/types.h"

namespace tavro {

// OS/2's INIT COMPLETE: allocations no longer ask for memory usable at initialisation.
void QV_InitComplete_Memory(void);

}  // namespace tavro
