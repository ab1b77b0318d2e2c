// The timer wheel.
#pragma once

namespace tavro {

// Sets up the boot CPU's wheel and its softirq; called by sched_init.
void init_timers(void);

}  // namespace tavro
