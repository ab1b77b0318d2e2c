// Stand-ins for the services of later layers that the scheduler calls: the stack reports of
// the traps. Each keeps its real signature and the least it can honestly do; its own code
// replaces it.
#include "linux/module.h"
#include "linux/nmi.h"
#include "linux/sched.h"

namespace tavro {

// No unwinder: nothing to show.
void show_stack(task_struct*, unsigned long*) {}
void touch_nmi_watchdog(void) {}

}  // namespace tavro
