// Stand-ins for services the main device's memory IOCTLs need before their own code is in the
// driver.
#pragma once
#include "linux/types.h"

namespace tavro {

// Address of kernel memory in the calling process; 0: no mapping is made.
u32 QV_map_vm_to_user(void* kernel, u32 size);

}  // namespace tavro
