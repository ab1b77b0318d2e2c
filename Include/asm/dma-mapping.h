// Coherent DMA memory: zeroed pages from the page allocator and the physical address a device
// uses for them.
#pragma once
#include "linux/types.h"

namespace tavro {

struct device;

typedef u32 dma_addr_t;

// size bytes (a block of 1 << order pages, zeroed), their physical address through handle;
// null when there is no memory. A null device, or one whose coherent mask is below 32 bits,
// gets memory below 16 MB; so does every block of more than one page, which must be one
// physical run for the device.
void* dma_alloc_coherent(device* dev, size_t size, dma_addr_t* handle, int gfp);
void dma_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t handle);

}  // namespace tavro
