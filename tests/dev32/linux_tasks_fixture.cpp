// The scheduler and fork on a test machine, without the test framework
// (tests/dev32/linux_tasks.h).
#include "tests/dev32/linux_tasks.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "asm/errno.h"
#include "asm/pgtable.h"
#include "asm/timer.h"
#include "asm/uaccess.h"
#include "linux/hardirq.h"
#include "linux/init.h"
#include "linux/interrupt.h"
#include "linux/irq.h"
#include "linux/list.h"
#include "linux/pid.h"
#include "linux/radix-tree.h"
#include "linux/signal.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "dev32/qventry.h"
#include "os2/kernel/ok_sched.h"
#include "os2/mm/om_slab.h"
#include "os2/qvcurrent.h"
#include "os2/qvinit.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"
#include "sim/os2/events.h"

namespace linux_tasks {

namespace {

struct Slot {
  task_struct* volatile task;
  Body body;
  void* arg;
  const char* name;
  volatile u32 finished;
};

Slot slots[kMaxTasks];
volatile u32 slots_used;
volatile u32 booted, idle_loop_returned;
bool with_tick, vfs_caches;
task_struct* volatile pid1;

// Newest first: a task structure freed and made again belongs to the later slot.
Slot* slot_of(const task_struct* p) {
  for (u32 n = slots_used; n-- > 0;)
    if (n < (u32)kMaxTasks && slots[n].task == p) return &slots[n];
  return nullptr;
}

int task_start(void* arg) {
  auto* s = static_cast<Slot*>(arg);
  task_struct* me = current;
  s->task = me;
  strlcpy(me->comm, s->name, sizeof me->comm);
  s->body(s->arg);
  s->finished = 1;
  return 0;
}

// Pid 1 sleeps for good: it is the template of OS/2 callers' tasks.
Body volatile pid1_job;
void* volatile pid1_arg;
volatile u32 pid1_busy;  // with a job, which may never come back (a captured init program)

int init_main(void*) {
  pid1 = current;
  strlcpy(current->comm, "init", sizeof current->comm);
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
    if (Body job = __atomic_exchange_n(&pid1_job, nullptr, __ATOMIC_SEQ_CST)) {
      pid1_busy = 1;
      job(pid1_arg);
      pid1_busy = 0;
    }
    else
      flush_signals(current);  // as init drops what it does not handle; else it would not sleep
  }
}

void boot_start(u32) {
  // As start_kernel: interrupts off from the descriptors to the clock.
  if (with_tick) {
    cpu_cli();
    init_IRQ();
  }
  pidhash_init();
  sched_init();
  if (with_tick) {
    softirq_init();
    time_init();
    cpu_sti();
  }
  kmem_cache_init();
  // As the booted driver does once its memory is set up: interrupts find their stacks ready,
  // and are taken even while memory is refused.
  QV_ReInit_Stacks(4);
  pidmap_init();
  pgtable_cache_init();
  fork_init(kMemPages);
  proc_caches_init();
  if (vfs_caches) {
    unnamed_dev_init();
    vfs_caches_init(kMemPages);
    radix_tree_init();
  }
  signals_init();
  init_idle(current, smp_processor_id());
  kernel_thread(init_main, nullptr, CLONE_FS | CLONE_SIGHAND);
  booted = 1;
  cpu_idle();
  idle_loop_returned = 1;
}

bool wait_until(const std::function<bool()>& done, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void on_flat(sim::TestMachine& tm, const std::function<void()>& body, void* task) {
  tm.on_flat(body, task);
}

task_struct* task_of(int pid) {
  read_lock(&tasklist_lock);
  task_struct* p = find_task_by_pid(pid);
  read_unlock(&tasklist_lock);
  return p;
}

}  // namespace

void allocate(sim::TestMachine&) {
  for (Slot& s : slots) s = {};
  slots_used = 0;
  vfs_caches = false;
  booted = idle_loop_returned = 0;
  pid1 = nullptr;
}

void with_vfs_caches() { vfs_caches = true; }

bool boot(sim::TestMachine& tm, bool tick) {
  with_tick = tick;
  u32 service = 0;
  tm.ring0([&] { service = ZAV_start_service_thread(&zav_service_thread_id); });
  if (!service) return false;
  QV_init_init_task();
  constexpr u32 kNotIdleYet = 0xFFFFFFFF;
  irq_stat[0].idle_timestamp = kNotIdleYet;
  u32 top = reinterpret_cast<u32>(&init_thread_union) + THREAD_SIZE;
  on_flat(tm, [top] { QV_StartNewTask(top, reinterpret_cast<u32>(boot_start), 0, 0); }, nullptr);
  // Settled: pid 1 has registered its thread and sleeps, and the idle task waits in its idle
  // routine (it stamps the time before each call of it).
  sim::Events& events = tm.machine().events();
  bool settled = wait_until([&] {
    return booted && pid1 && qv_current_available && pid1->state == TASK_INTERRUPTIBLE &&
           events.blocked_on(reinterpret_cast<u32>(pid1)) != 0 &&
           irq_stat[0].idle_timestamp != kNotIdleYet &&
           events.blocked_on(reinterpret_cast<u32>(&init_task)) != 0;
  });
  child_reaper = pid1;
  return settled;
}

int spawn_pid(Body body, void* arg, const char* name, Prepare prepare, u32 flags) {
  u32 n = __atomic_fetch_add(&slots_used, 1u, __ATOMIC_SEQ_CST);
  if (n >= (u32)kMaxTasks) return -EAGAIN;
  Slot& s = slots[n];
  s.body = body;
  s.arg = arg;
  s.name = name;
  // A child to prepare is forked stopped, so that it is not queued before it is ready.
  int pid = kernel_thread(task_start, &s, prepare ? flags | CLONE_STOPPED : flags);
  if (pid <= 0) return pid;
  task_struct* p = task_of(pid);
  if (!p) return pid;
  s.task = p;
  if (prepare) {
    prepare(p, arg);
    sigdelset(&p->pending.signal, SIGSTOP);
    clear_tsk_thread_flag(p, TIF_SIGPENDING);
    p->state = TASK_RUNNING;
    wake_up_forked_process(p);
  }
  return pid;
}

task_struct* spawn(Body body, void* arg, const char* name, Prepare prepare, u32 flags) {
  int pid = spawn_pid(body, arg, name, prepare, flags);
  return pid > 0 ? task_of(pid) : nullptr;
}

task_struct* start_task(sim::TestMachine& tm, Body body, void* arg, const char* name,
                        Prepare prepare, u32 flags) {
  task_struct* p = nullptr;
  on_flat(
      tm,
      [&] {
        current_thread_info()->addr_limit = KERNEL_DS;
        p = spawn(body, arg, name, prepare, flags);
      },
      &init_task);
  return p;
}

long collect(sim::TestMachine& tm, int pid, u32* status) {
  long got = 0;
  on_flat(
      tm,
      [&] {
        current_thread_info()->addr_limit = KERNEL_DS;
        got = sys_wait4(pid, status, WNOHANG, nullptr);
      },
      &init_task);
  return got;
}

bool run_task(sim::TestMachine& tm, Body body, void* arg, const char* name, Prepare prepare) {
  constexpr int kBoundMs = 20000;
  task_struct* t = start_task(tm, body, arg, name, prepare);
  if (!t) return false;
  const int pid = t->pid;
  if (!wait_until([t] { return finished(t); }, kBoundMs)) return false;
  // A task that left the idle task's children (daemonize gives it to pid 1) is not ours to
  // collect.
  long got = 0;
  if (!wait_until([&] { return (got = collect(tm, pid)) != 0; }, kBoundMs) || (got != pid && got != -ECHILD))
    return false;
  // The host frees an ended thread's record, and with it the task's last reference, at a later
  // switch: pid 1, woken, makes two (unless it runs a job, the init program).
  return wait_until(
      [&] {
        if (list_empty(&qv_exit_list) || !pid1 || pid1_busy) return true;
        on_flat(tm, [] { wake_up_process(pid1); }, &init_task);
        return false;
      },
      kBoundMs);
}

void exit_task() { do_exit(0); }

bool idle_returned() { return idle_loop_returned != 0; }

bool pid1_started() { return pid1 != nullptr; }

bool finished(const task_struct* p) {
  Slot* s = slot_of(p);
  return s && s->finished;
}

task_struct* init_process() { return pid1; }

namespace {

const char* state_name(long state) {
  switch (state) {
    case TASK_RUNNING: return "running";
    case TASK_INTERRUPTIBLE: return "sleeping";
    case TASK_UNINTERRUPTIBLE: return "sleeping uninterruptibly";
    case TASK_STOPPED: return "stopped";
    case TASK_ZOMBIE: return "zombie";
    case TASK_DEAD: return "dead";
    default: return "in another state";
  }
}

// Read from the test's thread while the tasks may still change: a report, not a check.
std::string task_line(sim::TestMachine& tm, const char* what, const task_struct* t) {
  char line[160];
  std::snprintf(line, sizeof line, "  %s \"%.16s\" pid %d: %s%s%s\n", what, t->comm, t->pid,
                state_name(t->state), t->array ? ", on the runqueue" : "",
                tm.machine().events().blocked_on(reinterpret_cast<u32>(t)) ? ", its thread waits to be switched to" : "");
  return line;
}

}  // namespace

std::string describe(sim::TestMachine& tm) {
  std::string s = "tasks:\n";
  s += task_line(tm, "idle", &init_task);
  if (pid1) s += task_line(tm, "init", pid1);
  u32 used = slots_used < (u32)kMaxTasks ? slots_used : (u32)kMaxTasks;
  for (u32 n = 0; n < used; n++) {
    if (!slots[n].task) continue;
    s += task_line(tm, slots[n].finished ? "task (body returned)" : "task", slots[n].task);
  }
  runqueue* rq = cpu_rq(0);
  char line[160];
  std::snprintf(line, sizeof line, "runqueue: %u running, curr \"%.16s\"; the host records \"%.16s\" as running\n",
                rq->nr_running, rq->curr ? rq->curr->comm : "", qv_current_task ? qv_current_task->comm : "");
  s += line;
  s += tm.state([used](u32 id) -> std::string {
    auto* t = reinterpret_cast<const task_struct*>(id);
    if (t == &init_task) return "the idle task";
    if (pid1 && t == pid1) return "the init task";
    for (u32 n = 0; n < used; n++)
      if (slots[n].task == t) return std::string("task ") + slots[n].name;
    if (id == reinterpret_cast<u32>(&zav_service_thread_id)) return "the service thread's wake-up";
    return "";
  });
  return s;
}

void run_as_pid1(sim::TestMachine& tm, Body body, void* arg) {
  pid1_arg = arg;
  pid1_job = body;
  on_flat(tm, [] { wake_up_process(pid1); }, &init_task);
}

}  // namespace linux_tasks
