// Virtually contiguous kernel memory.
#pragma once
#include "linux/types.h"

namespace tavro {

void* vmalloc(unsigned long size);  // null when none can be had
void vfree(void* addr);             // null is allowed

}  // namespace tavro
