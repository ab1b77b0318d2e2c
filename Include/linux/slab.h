// Kernel memory allocation.
#pragma once
#include "linux/types.h"

namespace tavro {

// Allocation flags.
enum : int {
  GFP_ATOMIC = 0x20,
  GFP_KERNEL = 0xD0,
};

// A block of at least size bytes; blocks of 4096 bytes and more start on 8 KB. Null when no
// memory is left.
void* kmalloc(size_t size, int flags);
// Gives back a block of kmalloc; null is allowed.
void kfree(const void* block);

}  // namespace tavro
