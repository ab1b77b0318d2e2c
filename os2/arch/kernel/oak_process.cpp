// The i386 side of a task that the scheduler uses: the idle loop, which gives the processor
// back to OS/2 instead of halting it, and the switch hook, which has nothing to do because
// OS/2 switches the threads.
#include "asm/desc.h"
#include "linux/hardirq.h"
#include "linux/init.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/string.h"
#include "os2/cpu.h"
#include "os2/devhlp.h"
#include "os2/kernel/ok_sched.h"
#include "os2/qvvars.h"

namespace tavro {

void (*pm_idle)(void);
int hlt_counter;
desc_struct cpu_gdt_table[NR_CPUS][GDT_ENTRIES];

namespace {

constexpr u32 kIdleBlockMs = 10;
constexpr u32 kPollBlockMs = 1;

void block_on_self(u32 ms) { DevHlp_ProcBlockWait(reinterpret_cast<u32>(current), ms, 0); }

}  // namespace

void disable_hlt(void) { hlt_counter++; }
EXPORT_SYMBOL(disable_hlt);
void enable_hlt(void) { hlt_counter--; }
EXPORT_SYMBOL(enable_hlt);

// Up to 10 ms in OS/2: anything that runs the task's address, or the time-out, ends it.
void default_idle(void) { block_on_self(kIdleBlockMs); }

// Polls the rescheduling bit. A spin at ring 0 would keep every other OS/2 thread (the
// service thread, OS/2 callers, woken tasks) off the processor until a device interrupt came,
// so each pass gives it back to OS/2 for 1 ms.
void poll_idle(void) {
  cpu_sti();
  if (test_and_clear_thread_flag(TIF_NEED_RESCHED)) {
    set_thread_flag(TIF_NEED_RESCHED);
    return;
  }
  set_thread_flag(TIF_POLLING_NRFLAG);
  while (!test_thread_flag(TIF_NEED_RESCHED)) block_on_self(kPollBlockMs);
  clear_thread_flag(TIF_POLLING_NRFLAG);
}

// The boot task's last loop: idle until something is runnable, until the host ends the
// kernel. A switch to another task may leave a borrowed address space for the task that
// resumes to drop; the idle task resumes in its idle routine as often as in schedule.
void cpu_idle(void) {
  qv_idle_task = current;
  while (!qv_exit_kernel) {
    while (!need_resched() && !qv_exit_kernel) {
      void (*idle)(void) = pm_idle ? pm_idle : default_idle;
      irq_stat[smp_processor_id()].idle_timestamp = jiffies;
      idle();
      finish_prev_mm(this_rq());
    }
    if (qv_exit_kernel) break;
    schedule();
  }
}

// Boot option "idle=".
int idle_setup(char* str) {
  if (!strncmp(str, "poll", 4)) {
    printk("using polling idle threads.\n");
    pm_idle = poll_idle;
  } else if (!strncmp(str, "halt", 4)) {
    printk("using halt in idle threads.\n");
    pm_idle = default_idle;
  }
  return 1;
}
__setup("idle=", idle_setup);

task_struct* __switch_to(task_struct* prev, task_struct*) { return prev; }

unsigned long thread_saved_pc(task_struct* tsk) {
  return reinterpret_cast<const u32*>(tsk->thread.esp)[3];
}

}  // namespace tavro
