// kmalloc and kfree while there are no slab caches: the host allocator serves them itself.
// This file is the one switch between the two: the slab allocator takes these names over
// (falling back to __QV_malloc_gfp and __QV_free where it has no cache) and this file goes.
#include "linux/slab.h"
#include "os2/qvmemobj.h"

namespace tavro {

void* kmalloc(size_t size, int flags) { return __QV_malloc_gfp(size, flags); }

void kfree(const void* block) {
  if (block) __QV_free(block);
}

}  // namespace tavro
