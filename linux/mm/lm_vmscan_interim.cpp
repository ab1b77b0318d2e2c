// Stand-in for reclaim until its code exists: no memory node frees anything, so there is
// nothing to answer but 0, and no swap is set up (-ENOSYS).
#include "asm/errno.h"
#include "linux/init.h"
#include "linux/swap.h"

namespace tavro {

int shrink_all_memory(int) { return 0; }

namespace {
int kswapd_init(void) { return -ENOSYS; }
}  // namespace
__initcall(kswapd_init);

}  // namespace tavro
