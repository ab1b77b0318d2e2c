// Stand-ins for vmalloc and the user mappings: vmalloc hands out kmalloc blocks (physically
// contiguous, so a virtually contiguous one), and no block is mapped into a process.
#include "dev32/qvioctl_interim.h"
#include "linux/slab.h"
#include "linux/vmalloc.h"

namespace tavro {

void* vmalloc(unsigned long size) { return size ? kmalloc(size, GFP_KERNEL) : nullptr; }
void vfree(void* addr) { kfree(addr); }
u32 QV_map_vm_to_user(void*, u32) { return 0; }

}  // namespace tavro
