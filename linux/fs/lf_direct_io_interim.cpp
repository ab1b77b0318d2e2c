// Stand-in for the buffer cache's part in direct I/O, until buffer heads of devices exist: no
// device block is cached, so a freshly allocated block has no stale buffer to forget.
#include "linux/buffer_head.h"
#include "linux/module.h"

namespace tavro {

void unmap_underlying_metadata(block_device*, u32) {}
EXPORT_SYMBOL(unmap_underlying_metadata);

}  // namespace tavro
