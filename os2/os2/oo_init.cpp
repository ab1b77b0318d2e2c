// The init thread: after the phases it reads OS/2's system values, checks the previous boot
// and runs the boot script, whose "init" starts the kernel starter. Also the start-up check.
#include "asm/thread_info.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "os2/devhlp.h"
#include "os2/qvcurrent.h"
#include "os2/qvdaemon.h"
#include "os2/qvinit.h"
#include "os2/qvlog.h"
#include "os2/qvmemobj.h"
#include "os2/qvscrio.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"
#include "os2/qvdispatch.h"

namespace tavro {


namespace {

// Creates the init thread and carries it from the end of OS/2's phases to the boot script.
// QV_start_init_thread gives the thread a task and stack of its own; QV_init_thread then waits,
// reads the system values and looks in the previous log for the success line. If that check
// returns 1, the script is not run and qv_kernel_running is not set here.
constexpr u32 kPollMs = 10;
constexpr u32 kOpenExisting = 1;
constexpr u32 kReadDenyNone = 0x40;
constexpr u32 kCheckLineSize = 4096;
constexpr char kSuccessLine[] = "OS2: InitComplete reached";
constexpr char kPreviousLog[] = "TAVRO32.LO0";

// True for counts 1 to 0xFE; 0, 0xFF or a missing counter ends the wait in QV_init_thread.
bool phases_running() { return P_INIT_COUNT && *P_INIT_COUNT >= 1 && *P_INIT_COUNT <= 0xFE; }

void block_ms(const void* event, u32 ms) { DevHlp_ProcBlockWait(reinterpret_cast<u32>(event), ms, 1); }

void init_thread_entry(u32) { QV_init_thread(); }

// Only the address matters, as the event to block on; the value is not read.
u32 countdown_event;

void countdown() {
  char text[48];
  for (int i = 0; i < 5; i++) {
    // The trailing blanks cover the leftover "s" when "2 seconds" shrinks to "1 second", since \r
    // makes each text overwrite the last.
    snprintf(text, sizeof text, "<6>Pausing for %d second%s  \r", 5 - i, i < 4 ? "s" : "");
    QV_scr_put_string(text);
    block_ms(&countdown_event, 1000);
  }
  snprintf(text, sizeof text, "%41s\r", "");
  QV_scr_put_string(text);
}

}  // namespace

int QV_start_init_thread(void) {
  auto* task = static_cast<task_struct*>(kmalloc(sizeof(task_struct), GFP_KERNEL));
  // The stack must be 8 KB-aligned: current_thread_info masks the stack pointer.
  auto* stack = static_cast<u8*>(__QV_malloc_gfp(THREAD_SIZE, GFP_KERNEL));
  if (!task || !stack) {
    kfree(task);
    if (stack) __QV_free(stack);
    return -1;
  }
  memcpy(task, &init_task, sizeof(task_struct));
  auto* ti = reinterpret_cast<thread_info*>(stack);
  memcpy(ti, init_task.thread_info ? init_task.thread_info : &init_thread_union.thread_info, sizeof(thread_info));
  // The copied structures still refer to the boot task, so both links are set anew; otherwise
  // current in this thread would be init_task.
  ti->task = task;
  task->thread_info = ti;
  // The stack grows down from stack + THREAD_SIZE towards the thread_info at its low end, where
  // masking the stack pointer finds it.
  s32 tid = QV_StartNewTask(reinterpret_cast<u32>(stack) + THREAD_SIZE, reinterpret_cast<u32>(init_thread_entry), 0,
                            QV_START_WAIT);
  return tid > 0 ? 0 : -1;
}

void QV_init_core(void) { QV_init_doublefault(); }

int QV_init_thread(void) {
  while (phases_running()) block_ms(P_INIT_COUNT, kPollMs);
  cpu_callout_map |= 1;
  printk("Querying system info...");
  QV_init_sysvars();
  printk(" O.K.\n");
  qv_exit_kernel = 0;
  if (QV_check_last_startup() == 1) {
    QV_set_continue_startup();
    return 0;
  }
  if (qv_is_smp) {
    // The second bound keeps the shift within the width of the map; 4 CPUs give 0xF.
    for (u32 i = 0; i < qv_num_cpus && i < 8 * sizeof cpu_callout_map; i++) cpu_callout_map |= 1ul << i;
    printk("SMP detected with %d CPUs\n", (int)qv_num_cpus);
  } else {
    printk("No SMP detected\n");
  }
  QV_init_core();
  QV_process_script("boot\\boot");
  qv_kernel_running = 1;
  if (qv_daemon_pid == 0) {
    printk("Daemon not started!\n");
    QV_set_continue_startup();
  }
  return 0;
}

// Returns 1 only if the log opens and no line begins with the success text. A log that can't be
// opened, as when none exists, or a failed allocation counts as no failure.
int QV_check_log_file(const char* path) {
  char* line = static_cast<char*>(kmalloc(kCheckLineSize, GFP_KERNEL));
  if (!line) return 0;
  int failed = 0;
  u32 handle = 0;
  if (QV_si_open(path, &handle, kOpenExisting, kReadDenyNone) == 0) {
    failed = 1;
    u32 size = kCheckLineSize;
    while (QV_si_linein(handle, &size, line)) {
      if (strncmp(line, kSuccessLine, sizeof kSuccessLine - 1) == 0) {
        failed = 0;
        break;
      }
      // QV_si_linein replaced size with the length of the line, so the full buffer size is
      // restored before the next read.
      size = kCheckLineSize;
    }
    QV_si_close(handle);
  }
  kfree(line);
  return failed;
}

// Returns 1 only for a failed previous start with the check enabled. With the check disabled it
// warns, counts down and still returns 0, so the boot goes on.
int QV_check_last_startup(void) {
  char* path = static_cast<char*>(kmalloc(QV_SCRIPT_NAME_SIZE, GFP_KERNEL));
  if (!path) return 0;
  snprintf(path, QV_SCRIPT_NAME_SIZE, "%s%s", qv_log_path, kPreviousLog);
  printk("Checking last startup ...");
  int failed = QV_check_log_file(path);
  kfree(path);
  QV_set_sysstate(0, QV_SYS_PRE_CHECK | QV_SYS_FAILED);
  if (!failed) {
    printk(" O.K.\n");
    return 0;
  }
  int answer = 0;
  printk("<4> unsuccessfull!");
  if (qv_do_last_startup_check) {
    qv_startup_ok = 0;
    printk("<0> TAVRO32.SYS not initialized\n");
    QV_set_sysstate(QV_SYS_FAILED, 0);
    answer = 1;
  } else {
    printk("\n");
    printk("<6>Automatic startup check disabled.\n");
    printk("<6>If TAVRO32.SYS traps try enabling startup check (remove /NOSTARTCHECK)\n");
  }
  countdown();
  return answer;
}

}  // namespace tavro
