// DMA pools: small blocks of one size and alignment cut from chunks of coherent DMA memory,
// each with its kernel address and its bus address.
#pragma once
#include "asm/dma-mapping.h"
#include "linux/list.h"
#include "linux/spinlock.h"
#include "linux/wait.h"

namespace tavro {

struct device;

struct dma_block_pool {
  list_head pages;    // its chunks, newest first
  spinlock_t lock;    // taken with interrupts off: handlers may use the pool
  u32 per_page;       // blocks per chunk
  u32 block_size;
  device* dev;        // or null
  u32 chunk_size;
  char label[32];
  wait_queue_head_t waiters;  // allocators waiting for memory
  list_head dev_link;         // in the device's dma_pools
} __packed;
static_assert(sizeof(dma_block_pool) == 80);

// One chunk, its map behind it: a bit per block, set while free; bits past per_page stay set.
struct dma_pool_page {
  list_head link;
  void* cpu_addr;
  dma_addr_t bus_addr;
  u32 used;  // blocks handed out
  u32 free_map[];
} __packed;
static_assert(sizeof(dma_pool_page) == 20);

// A pool of blocks of size bytes (rounded up to the alignment, a power of two; 0 counts as 1)
// in chunks of chunk_size bytes (0: max(size, 4096)), or null for a size of 0, a chunk smaller
// than a block, or no memory. A pool of a device is listed in the device's file "pools".
dma_block_pool* dma_pool_create(const char* label, device* dev, size_t size, size_t align, size_t chunk_size);
// Frees every idle chunk; a chunk with a block still out is reported and left allocated.
void dma_pool_destroy(dma_block_pool* pool);
// A block and its bus address through handle, or null. With __GFP_WAIT in flags the caller
// sleeps for memory, a while at a time; without, it never sleeps.
void* dma_pool_alloc(dma_block_pool* pool, int flags, dma_addr_t* handle);
// A bus address no chunk holds is reported and changes nothing.
void dma_pool_free(dma_block_pool* pool, void* vaddr, dma_addr_t dma);

}  // namespace tavro
