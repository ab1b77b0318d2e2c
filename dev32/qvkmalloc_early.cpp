// The one switch between the allocators behind kmalloc: the slab allocator serves it, and
// hands a request to the host allocator itself while the request's size class has no cache
// yet (early start-up); kfree, which gives such blocks back to the host, lives there too.
#include "linux/slab.h"
#include "os2/mm/om_slab.h"

namespace tavro {

void* kmalloc(size_t size, int flags) { return __kmalloc(size, flags); }

}  // namespace tavro
