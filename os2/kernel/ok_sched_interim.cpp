// Stand-ins for the services of later layers that the scheduler calls: the read-copy-update
// tick and the stack reports of the traps. Each keeps its real signature and the least it can
// honestly do; its own code replaces it.
#include "linux/module.h"
#include "linux/nmi.h"
#include "linux/rcupdate.h"
#include "linux/sched.h"

namespace tavro {

// The batches of read-copy-update start with its tasklet; until then a tick only counts the
// quiescent state it stands for.
void rcu_check_callbacks(int cpu, int user) {
  if (user || idle_cpu(cpu)) rcu_qsctr_inc(cpu);
}

// No unwinder: nothing to show.
void show_stack(task_struct*, unsigned long*) {}
void touch_nmi_watchdog(void) {}

}  // namespace tavro
