// Stand-in for reclaim until its code exists: no memory node frees anything, so there is
// nothing to answer but 0.
#include "linux/swap.h"

namespace tavro {

int shrink_all_memory(int) { return 0; }

}  // namespace tavro
