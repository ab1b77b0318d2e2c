// Coherent DMA memory from the page allocator. The processor and devices see the same memory
// without caching differences, so the pages only have to be reachable and physically
// contiguous for the device.
#include "asm/dma-mapping.h"
#include "asm/page.h"
#include "linux/device.h"
#include "linux/gfp.h"
#include "linux/string.h"
#include "os2/qvmemobj.h"

namespace tavro {

namespace {

// The smallest n with 4096 << n >= size; size 0 wraps to a block no allocator can give.
u32 get_order(u32 size) {
  size = (size - 1) >> (PAGE_SHIFT - 1);
  u32 order = (u32)-1;
  do {
    size >>= 1;
    order++;
  } while (size);
  return order;
}

}  // namespace

void* dma_alloc_coherent(device* dev, size_t size, dma_addr_t* handle, int gfp) {
  gfp &= ~(__GFP_DMA | __GFP_HIGHMEM);
  if (!dev || dev->coherent_dma_mask < 0xFFFFFFFF) gfp |= GFP_DMA;
  u32 order = get_order(size);
  // Only the DMA request gives one physical run; without it a block of several pages is
  // scattered, and a device writing from its start would reach other memory.
  if (order > 0) gfp |= GFP_DMA;
  auto* ret = reinterpret_cast<void*>(__get_free_pages((unsigned int)gfp, order));
  if (ret) {
    memset(ret, 0, size);
    *handle = QV__pa(ret);
  }
  return ret;
}

void dma_free_coherent(device*, size_t size, void* vaddr, dma_addr_t) {
  free_pages(reinterpret_cast<unsigned long>(vaddr), get_order(size));
}

}  // namespace tavro
