// The per-CPU interrupt statistics record, with the word of pending softirqs.
#include "linux/hardirq.h"
#include "linux/module.h"

namespace tavro {

irq_cpustat_t irq_stat[NR_CPUS];
EXPORT_SYMBOL(irq_stat);

}  // namespace tavro
