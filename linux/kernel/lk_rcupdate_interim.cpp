// Stand-in for the wait for a read-copy-update grace period, until its code exists. It returns
// at once: with one processor whose ring 0 is not preempted, no lock-free reader is inside its
// walk while the caller runs.
#include "linux/module.h"
#include "linux/rcupdate.h"

namespace tavro {

void synchronize_kernel(void) {}
EXPORT_SYMBOL(synchronize_kernel);

}  // namespace tavro
