// Kernel memory allocation.
#pragma once
#include "linux/types.h"

namespace tavro {

// Allocation flags.
enum : int {
  __GFP_DMA = 0x01,      // memory a device can reach: below 16 MB, contiguous
  __GFP_WAIT = 0x10,
  __GFP_HIGH = 0x20,
  __GFP_IO = 0x40,
  __GFP_FS = 0x80,
  __GFP_REPEAT = 0x400,  // try once more before failing
  __GFP_NOFAIL = 0x800,  // never fail: wait for memory as long as it takes
  GFP_ATOMIC = 0x20,
  GFP_KERNEL = 0xD0,
};

// A block of at least size bytes; blocks of 4096 bytes and more start on 8 KB. Null when no
// memory is left.
void* kmalloc(size_t size, int flags);
// Gives back a block of kmalloc; null is allowed.
void kfree(const void* block);

}  // namespace tavro
