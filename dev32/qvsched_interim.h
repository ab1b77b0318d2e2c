// Stand-ins for the kernel services the threads, waits and tasks of the host layer call
// before their own code exists. Each does the least its callers can rely on and notes its
// calls here, so that tests of the callers can see them.
#pragma once
#include "linux/types.h"

namespace tavro {

struct qv_sched_interim_trace {
  u32 do_irq;                       // do_IRQ calls
  u32 last_irq_line;
  void (*irq_handler)(u32 line);    // the one handler do_IRQ runs, when set
  u32 do_softirq;
  void (*softirq_hook)(void);       // run by do_softirq, when set
};
extern qv_sched_interim_trace qv_sched_interim;

}  // namespace tavro
