// panic: reports, marks the system state, lets OS/2's start-up go on if it still waits for
// the driver, and parks the panicking thread for good while OS/2 goes on. bust_spinlocks
// belongs with it.
#include "linux/console.h"
#include "linux/hardirq.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "os2/devhlp.h"
#include "os2/qvinit.h"
#include "os2/qvmemobj.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace tavro {

int panic_timeout = 100;
int panic_on_oops;
namespace {

constexpr u32 kParkMs = 10000;
constexpr int kStableMemstatFlags = 31;

bool init_pending() { return P_INIT_COUNT && *P_INIT_COUNT != 0; }

[[noreturn]] void park_for_good() {
  for (;;) DevHlp_ProcBlockWait(reinterpret_cast<u32>(current), kParkMs, 0);
}

// Nothing preempts ring 0, so a panic that stopped where it stands would hold OS/2 for ever:
// the Linux side is marked dead instead, and the host runs none of it again.
[[noreturn]] void panic_in_interrupt() {
  QV_set_sysstate(QV_SYS_PANIC, 0);
  qv_current_available = 0;
  // The wait for stable memory statistics sleeps: it is left out here.
  if (init_pending()) {
    printk("\nTrying to continue system startup\n");
    QV_set_continue_startup();
  }
  // Marked dead only once OS/2's start-up may go on: whoever sees the mark sees that too.
  __atomic_store_n(&qv_linux_dead, 1u, __ATOMIC_SEQ_CST);
  // Back into the host's interrupt entry, which ends the interrupt without running any more of
  // the handler; a softirq on a thread, or an interrupt count without an entry, parks instead.
  if (in_irq()) QV_irq_abandon();
  park_for_good();
}

}  // namespace

void panic(const char* fmt, ...) {
  printk(KERN_EMERG "**** PANIC! ****\n");
  QV_set_sysstate(QV_SYS_FAILED, 0);
  va_list args;
  va_start(args, fmt);
  vprintk(fmt, args);
  va_end(args);
  if (in_interrupt()) panic_in_interrupt();
  if (init_pending()) {
    QV_wait_for_stable_memstat(kStableMemstatFlags);
    printk("\nTrying to continue system startup\n");
    QV_set_continue_startup();
  }
  if (qv_sysstate & QV_SYS_PANIC) {
    QV_set_sysstate(QV_SYS_PANIC, 0);
    qv_current_available = 0;
    park_for_good();
  }
  QV_set_sysstate(QV_SYS_PANIC, 0);
  // A task sleeps for good, off the run queue: left runnable, it would take its turn on the
  // processor for ever, and every OS/2 caller's request would wait out its time slices. The
  // boot task (pid 0) is the idle task, which never sleeps: it gives the processor away for
  // ever instead.
  for (;;) {
    if (current->pid) set_current_state(TASK_UNINTERRUPTIBLE);
    schedule();
  }
}

void bust_spinlocks(int yes) {
  if (yes) {
    oops_in_progress = 1;
    return;
  }
  oops_in_progress = 0;
  // There is no console to unblank; one printk at the highest level flushes what waits.
  int saved = console_printk[0];
  console_printk[0] = 15;
  printk(" ");
  console_printk[0] = saved;
}

}  // namespace tavro
