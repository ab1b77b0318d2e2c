// li_main: the kernel's start-up. start_kernel initialises the kernel in its fixed order on the
// boot task, starts the first kernel thread and becomes the idle task; the first kernel thread
// runs the initcalls, mounts the root and replaces itself with the init program.
#include "linux/init.h"

#include "asm/processor.h"
#include "linux/console.h"
#include "linux/delay.h"
#include "linux/fs.h"
#include "linux/interrupt.h"
#include "linux/kallsyms.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/mount_root.h"
#include "linux/moduleparam.h"
#include "linux/percpu.h"
#include "linux/radix-tree.h"
#include "linux/rcupdate.h"
#include "linux/rmap.h"
#include "linux/sched.h"
#include "linux/smp_lock.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "os2/cpu.h"
#include "os2/devhlp.h"
#include "os2/mm/om_slab.h"
#include "os2/qv_host_services.h"
#include "os2/qvinit.h"
#include "os2/qvioctl.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace tavro {

// Until calibrate_delay measures it.
unsigned long loops_per_jiffy = 4096;
EXPORT_SYMBOL(loops_per_jiffy);
const char* linux_banner = "Norvex version 0.9 (tavro@os2) (gcc version " __VERSION__ ") #2.6.6\n";
void (*late_time_init)(void);
int system_state;
int errno;

void copy_per_cpu_images(const qv_percpu_row* start, const qv_percpu_row* end) {
  for (const qv_percpu_row* row = start; row < end; row++) memcpy(row->live, row->image, *row->size);
}

void run_initcall_table(const initcall_t* start, const initcall_t* end) {
  s32 count = current_thread_info()->preempt_count;
  for (const initcall_t* call = start; call < end; call++) {
    unsigned long address = reinterpret_cast<unsigned long>(*call);
    if (initcall_debug) {
      printk(KERN_DEBUG "Calling initcall 0x%p", reinterpret_cast<void*>(address));
      __print_symbol(": %s()", address);
      printk("\n");
    }
    (*call)();
    const char* msg = nullptr;
    if (current_thread_info()->preempt_count != count) {
      msg = "preemption imbalance";
      current_thread_info()->preempt_count = count;
    }
    if (cpu_irqs_disabled()) {
      msg = "disabled interrupts";
      cpu_sti();
    }
    if (msg) printk("error in initcall at 0x%p: returned with %s\n", reinterpret_cast<void*>(address), msg);
  }
  flush_scheduled_work();
}

namespace {

constexpr u32 kExecve = 11;
constexpr u32 kStartDelayMs = 100;
constexpr u32 kParkMs = 10000;

// The failing execve comes back: its errno is kept, nothing else of it is used.
void exec_init_program(const char* path) {
  argv_init[0] = path;
  long r = QV_SYSCALL3(kExecve, reinterpret_cast<u32>(path), reinterpret_cast<u32>(argv_init),
                       reinterpret_cast<u32>(envp_init));
  if (r < 0 && r >= -125) errno = (int)-r;
}

void start_boot_threads(void) {
  migration_init();
  spawn_ksoftirqd();
}

void run_basic_setup(void) {
  driver_init();
  sysctl_init();
  sock_init();
  init_workqueues();
  run_initcall_table(__initcall_start, __initcall_end);
}

int init_thread_main(void*) {
  QV_ReschedWaitOn();
  // The boot task holds the big kernel lock until it turns idle.
  while (spin_is_locked(&kernel_flag)) schedule();
  lock_kernel();
  child_reaper = current;
  smp_prepare_cpus((unsigned)boot_max_cpus);
  start_boot_threads();
  populate_rootfs();
  run_basic_setup();

  if (sys_access("/init", 0) == 0)
    init_command = "/init";
  else
    prepare_namespace();
  free_initmem();
  unlock_kernel();
  qv_sysstate |= QV_SYS_KTHREAD_READY;
  system_state = SYSTEM_RUNNING;

  if (sys_open("/dev/console", FILE_FL_RDWR, 0) < 0) printk("Warning: unable to open an initial console.\n");
  sys_dup(0);
  sys_dup(0);

  QV_set_sysstate(QV_SYS_EXEC_INIT, 0);
  if (init_command) exec_init_program(init_command);
  exec_init_program("/sbin/init");
  exec_init_program("/etc/init");
  exec_init_program("/bin/init");
  exec_init_program("/bin/sh");
  panic("No init found.  Try passing init= option to kernel.");
}

// Nobody posts the event of the first block: it ends on its time-out, and OS/2's other threads
// run meanwhile.
[[noreturn]] void start_init_and_idle(void) {
  DevHlp_ProcBlockWait(reinterpret_cast<u32>(&init_thread_main), kStartDelayMs, 1);
  kernel_thread(init_thread_main, nullptr, CLONE_FS | CLONE_SIGHAND);
  unlock_kernel();
  cpu_idle();
  // The idle loop ends at shutdown; the boot task stays blocked from then on.
  for (;;) DevHlp_ProcBlockWait(reinterpret_cast<u32>(current), kParkMs, 1);
}

}  // namespace

void start_kernel(void) {
  char* command_line_copy;

  QV_set_sysstate(QV_SYS_KERNEL_START, 0);
  lock_kernel();
  printk("%s", linux_banner);
  setup_arch(&command_line_copy);
  copy_per_cpu_images(__per_cpu_start, __per_cpu_end);
  smp_prepare_boot_cpu();
  build_all_zonelists();
  page_alloc_init();
  printk("Kernel command line: %s\n", saved_command_line);
  parse_args("Booting kernel", command_line_copy, __start___param, (unsigned)(__stop___param - __start___param),
             handle_unknown_boot_option);
  sort_main_extable();
  trap_init();
  rcu_init();
  init_IRQ();
  pidhash_init();
  sched_init();
  softirq_init();
  time_init();
  console_init();
  if (deferred_panic) panic(deferred_panic, deferred_panic_arg);
  profile_init();
  cpu_sti();
  mem_init();
  kmem_cache_init();
  if (late_time_init) late_time_init();
  calibrate_delay();
  pidmap_init();
  pgtable_cache_init();
  pte_chain_init();
  fork_init(num_physpages);
  proc_caches_init();
  buffer_init();
  unnamed_dev_init();
  vfs_caches_init(num_physpages);
  radix_tree_init();
  signals_init();
  page_writeback_init();
  check_cpu_bugs();
  printk("POSIX conformance testing by UNIFIX\n");
  init_idle(current, (int)current_thread_info()->cpu);
  start_init_and_idle();
}

}  // namespace tavro
