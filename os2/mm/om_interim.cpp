// Stand-ins until their subsystems exist.
#include "os2/mm/om_interim.h"

#include "asm/thread_info.h"
#include "linux/module.h"

namespace tavro {

unsigned long nr_blockdev_pages(void) { return 0; }

}  // namespace tavro
