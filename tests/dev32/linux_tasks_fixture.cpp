// The scheduler on a test machine, without the test framework (tests/dev32/linux_tasks.h).
#include "tests/dev32/linux_tasks.h"

#include <chrono>
#include <functional>
#include <thread>

#include "linux/hardirq.h"
#include "linux/list.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "os2/qvcurrent.h"
#include "os2/qvinit.h"
#include "os2/qvthread.h"
#include "sim/events.h"
#include "sim/vm.h"
#include "dev32/qventry.h"

namespace linux_tasks {

namespace {

struct Slot {
  task_struct* task;
  thread_info* ti;
  Body body;
  void* arg;
  volatile u32 finished;
};

Slot slots[kMaxTasks];
volatile u32 slots_used;
// Pid 1 is the init program's, whose registration makes host waits go the Linux way: tests
// choose that themselves.
volatile s32 next_pid = 2;

volatile u32 booted, idle_loop_returned;

Slot* slot_of(const task_struct* p) {
  for (Slot& s : slots)
    if (s.task == p) return &s;
  return nullptr;
}

// The first code of a test task, called by its thread with the task that started it.
void task_start(u32 prev) {
  schedule_tail(reinterpret_cast<task_struct*>(prev));
  Slot* s = slot_of(current);
  s->body(s->arg);
  s->finished = 1;
  exit_task();
}

void boot_start(u32) {
  sched_init();
  init_idle(current, smp_processor_id());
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
  tm.on_flat_stack([](void* b) { (*static_cast<const std::function<void()>*>(b))(); },
                   const_cast<std::function<void()>*>(&body), task);
}

}  // namespace

void allocate(sim::TestMachine& tm) {
  for (Slot& s : slots) {
    s = {};
    uint32_t block = 0;
    if (tm.machine().vm().alloc(VMDHA_FIXED, 16384 + 4096, 0xFFFFFFFF, &block) != 0) continue;
    s.ti = reinterpret_cast<thread_info*>(ZAV_AlignMemory(block));
    // The task record sits behind the 8 KB stack block.
    s.task = reinterpret_cast<task_struct*>(reinterpret_cast<uint32_t>(s.ti) + THREAD_SIZE);
  }
}

bool boot(sim::TestMachine& tm) {
  u32 service = 0;
  tm.ring0([&] { service = ZAV_start_service_thread(&zav_service_thread_id); });
  if (!service) return false;
  QV_init_init_task();
  constexpr u32 kNotIdleYet = 0xFFFFFFFF;
  irq_stat[0].idle_timestamp = kNotIdleYet;
  u32 top = reinterpret_cast<u32>(&init_thread_union) + THREAD_SIZE;
  on_flat(tm, [top] { QV_StartNewTask(top, reinterpret_cast<u32>(boot_start), 0, 0); }, nullptr);
  // Settled: the idle task has served the reschedule init_idle asked for and waits in its
  // idle routine (it stamps the time before each call of it).
  sim::Events& events = tm.machine().events();
  return wait_until([&] {
    return booted && irq_stat[0].idle_timestamp != kNotIdleYet &&
           events.blocked_on(reinterpret_cast<u32>(&init_task)) != 0;
  });
}

task_struct* start_task(sim::TestMachine& tm, Body body, void* arg, const char* name,
                        Prepare prepare) {
  task_struct* p = nullptr;
  on_flat(tm, [&] { p = spawn(body, arg, name, prepare); }, &init_task);
  return p;
}

task_struct* spawn(Body body, void* arg, const char* name, Prepare prepare) {
  u32 n = __atomic_fetch_add(&slots_used, 1u, __ATOMIC_SEQ_CST);
  if (n >= (u32)kMaxTasks) return nullptr;
  Slot& s = slots[n];
  task_struct* parent = current;
  task_struct* p = s.task;
  thread_info* ti = s.ti;
  s.body = body;
  s.arg = arg;

  // The template: a copy of the parent and its thread information, linked to each other.
  tavro::memcpy(p, parent, sizeof *p);
  tavro::memcpy(ti, parent->thread_info, sizeof *ti);
  ti->task = p;
  p->thread_info = ti;
  ti->flags = 0;
  ti->preempt_count = 0;
  atomic_set(&p->usage, 2);
  p->flags = PF_FORKNOEXEC;
  p->lock_depth = -1;
  p->pid = p->tgid = __atomic_fetch_add(&next_pid, 1, __ATOMIC_SEQ_CST);
  tavro::strlcpy(p->comm, name, sizeof p->comm);
  p->mm = nullptr;
  p->active_mm = nullptr;
  p->set_child_tid = p->clear_child_tid = nullptr;
  p->real_parent = p->parent = parent;
  p->group_leader = p;
  INIT_LIST_HEAD(&p->children);
  INIT_LIST_HEAD(&p->ptrace_children);
  INIT_LIST_HEAD(&p->ptrace_list);
  init_waitqueue_head(&p->wait_chldexit);
  spin_lock_init(&p->alloc_lock);
  spin_lock_init(&p->proc_lock);
  p->thread.esp = reinterpret_cast<u32>(ti) + THREAD_SIZE - 64;
  p->thread.eip = reinterpret_cast<u32>(task_start);

  write_lock_irq(&tasklist_lock);
  list_add_tail(&p->tasks, &init_task.tasks);
  list_add_tail(&p->sibling, &parent->children);
  write_unlock_irq(&tasklist_lock);

  if (prepare) prepare(p, arg);
  sched_fork(p);
  wake_up_forked_process(p);
  return p;
}

void exit_task() {
  task_struct* me = current;
  QV_set_task_regular_exit(me);
  me->state = TASK_ZOMBIE;
  schedule();
  for (;;) {
  }
}

bool idle_returned() { return idle_loop_returned != 0; }

bool finished(const task_struct* p) {
  Slot* s = slot_of(p);
  return s && s->finished;
}

}  // namespace linux_tasks
