// Ring-0 threads: their creation and end, the service thread that runs softirqs and creates
// task threads one at a time, and the program loader's wait for a capture.
#include "os2/qvthread.h"

#include "asm/errno.h"
#include "dev32/qventry.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/timer.h"
#include "os2/devhlp.h"
#include "os2/qvcurrent.h"
#include "linux/hardirq.h"
#include "linux/interrupt.h"
#include "os2/qvvars.h"
#include "os2/vdh.h"

namespace tavro {

LIST_HEAD(qv_task_to_start_list);
spinlock_t qv_task_to_start_lock = SPIN_LOCK_UNLOCKED;
qv_started_task_t qv_started_task;
u32 zav_service_thread_id;
u32 zav_service_thread_block_time = 10;
atomic_t qv_softirq_wakes;
atomic_t qv_service_wakes;

namespace {

constexpr u32 kBusyBlockMs = 10;
constexpr u32 kIdleBlockMs = 10000;
constexpr u32 kStartPollMs = 10;
// A requester gives up on a start the service thread has not taken after this many polls.
constexpr u32 kStartPolls = 1000;
constexpr u32 kCapturePolls = 100;
constexpr u32 kCapturePollMs = 50;

u32 event_of(const void* p) { return reinterpret_cast<u32>(p); }

struct create_call {
  void (*routine)();
  u32* tid;
  u32 result;
};

void create_on_kernel_stack(void* arg) {
  auto* c = static_cast<create_call*>(arg);
  c->result = VDHCreateThread(c->tid, c->routine) ? *c->tid : 0;
}

// ProcBlock from the kernel stack (no stack switch around it).
void block_here(u32 event, u32 ms) {
  devhlp_regs r = {};
  r.fn = DevHlp_ProcBlock;
  r.ebx = event;
  r.edi = ms;
  r.ecx = 0;
  ZAV_StackThunkDevHlp(&r);
}

bool start_in_progress() {
  return qv_started_task.esp || qv_started_task.eip || qv_started_task.prev;
}

u16 failed_capture_pid;

void report_failed_capture() { QV_process_start_error(failed_capture_pid); }

}  // namespace

extern "C" u32 ZAV_CreateThread(void (*routine)(), u32* tid) {
  u32 local = 0;
  create_call c = {routine, tid ? tid : &local, 0};
  qv_kernel_call(create_on_kernel_stack, &c);
  return c.result;
}

extern "C" u32 ZAV_start_service_thread(u32* tid) {
  qv_started_task = {};
  return ZAV_CreateThread(ZAV_ServiceThread_Stub, tid);
}

void QV_wakeup_softirq(void) {
  atomic_inc(&qv_softirq_wakes);
  DevHlp_ProcRunWake(event_of(&zav_service_thread_id));
}

void QV_wakeup_service_thread(void) {
  atomic_inc(&qv_service_wakes);
  DevHlp_ProcRunWake(event_of(&zav_service_thread_id));
}

extern "C" void ZAV_ServiceThread_Stub(void) {
  while (zav_shutdown_level <= 2) {
    // A wake-up that came during the last round (its ProcRun found nobody blocked) is served
    // without blocking; with interrupts off none can slip in between the test and the block.
    u32 flags = cpu_save_flags();
    cpu_cli();
    if (atomic_read(&qv_softirq_wakes) == 0 && atomic_read(&qv_service_wakes) == 0)
      block_here(event_of(&zav_service_thread_id), zav_service_thread_block_time);
    cpu_restore_flags(flags);
    qv_run_on_pool_stack(QV_ServiceThread);
  }
  zav_service_thread_id = 0;
  VDHExitThread();
}

void QV_ServiceThread(void) {
  // Without the OS/2 tick the wheel turns here, every busy round while timers wait.
  bool turning = !__atomic_load_n(&qv_linux_dead, __ATOMIC_SEQ_CST) && QV_drive_wheel_without_tick();
  if (turning) atomic_inc(&qv_softirq_wakes);
  // After a panic at interrupt level no softirq runs again; the wake-ups are still taken, or
  // the loop would never block again.
  if (atomic_read(&qv_softirq_wakes) && __atomic_load_n(&qv_linux_dead, __ATOMIC_SEQ_CST)) {
    atomic_set(&qv_softirq_wakes, 0);
  } else if (atomic_read(&qv_softirq_wakes)) {
    QV_enter_irq_current();
    atomic_set(&qv_softirq_wakes, 0);
    do_softirq();
    QV_leave_irq_current();
  }
  // Entries of closed or ended programs go on every pass, not only after softirqs: with no
  // tick their tasks and stacks would wait for the next interrupt.
  atomic_set(&qv_service_wakes, 0);
  QV_check_utl_freeme();
  if (start_in_progress()) {
    zav_service_thread_block_time = kBusyBlockMs;
    return;
  }
  u32 flags;
  spin_lock_irqsave(&qv_task_to_start_lock, flags);
  if (list_empty(&qv_task_to_start_list)) {
    spin_unlock_irqrestore(&qv_task_to_start_lock, flags);
    zav_service_thread_block_time = turning ? kBusyBlockMs : kIdleBlockMs;
    return;
  }
  auto* start = list_entry(qv_task_to_start_list.next, qv_new_task_struct, list);
  list_del(&start->list);
  qv_started_task.prev = start->prev;
  qv_started_task.eip = start->eip;
  qv_started_task.esp = start->esp;
  spin_unlock_irqrestore(&qv_task_to_start_lock, flags);

  u32 tid = 0;
  if (ZAV_CreateThread(ZAV_TaskStub32, &tid)) {
    start->tid = tid;
  } else {
    // No thread will take the record: clear it, or every later start would wait behind it.
    qv_started_task = {};
    start->tid = 0;
  }
  if (start->flags & QV_START_WAIT) {
    // The last touch of a waited start: it lies on its requester's stack, which may go as
    // soon as the mark is seen.
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    start->flags = QV_START_CREATED;
  } else {
    kfree(start);
  }
  DevHlp_ProcRunWake(event_of(&qv_task_to_start_list));
  zav_service_thread_block_time = kBusyBlockMs;
}

s32 QV_StartNewTask(u32 esp, u32 eip, u32 prev, u32 flags) {
  if (in_interrupt()) flags &= ~QV_START_WAIT;
  // A waiting requester keeps its start on its own stack for as long as it waits, so that
  // once the new task runs its starter holds no memory for it; a start nobody waits for is
  // freed by the service thread.
  alignas(4) qv_new_task_struct waited;
  qv_new_task_struct* start = &waited;
  if (!(flags & QV_START_WAIT)) {
    start = static_cast<qv_new_task_struct*>(kmalloc(sizeof(qv_new_task_struct), GFP_KERNEL));
    if (!start) return -ENOMEM;
  }
  start->esp = esp;
  start->eip = eip;
  start->prev = prev;
  start->tid = 0;
  start->flags = flags & QV_START_WAIT;
  u32 irq;
  spin_lock_irqsave(&qv_task_to_start_lock, irq);
  list_add_tail(&start->list, &qv_task_to_start_list);
  spin_unlock_irqrestore(&qv_task_to_start_lock, irq);
  DevHlp_ProcRunWake(event_of(&zav_service_thread_id));
  if (!(flags & QV_START_WAIT)) return 0;

  for (u32 polls = 0; !(start->flags & QV_START_CREATED); polls++) {
    if (polls >= kStartPolls || !zav_service_thread_id) {
      // Nobody serves the queue: take the start back while it is still queued (a start the
      // service thread has taken is always finished by it).
      bool queued;
      spin_lock_irqsave(&qv_task_to_start_lock, irq);
      queued = start->list.next != nullptr;
      if (queued) list_del(&start->list);
      spin_unlock_irqrestore(&qv_task_to_start_lock, irq);
      if (queued) return 0;
    }
    DevHlp_ProcRunWake(event_of(&zav_service_thread_id));
    DevHlp_ProcBlockWait(event_of(&qv_task_to_start_list), kStartPollMs, 0);
  }
  return (s32)start->tid;
}

extern "C" u32 ZAV_TaskStackAlloc(void) { return __atomic_exchange_n(&qv_started_task.esp, 0u, __ATOMIC_SEQ_CST); }

// A task's stack belongs to its task.
extern "C" u32 ZAV_TaskStackFree(u32) { return 0; }

extern "C" void qv_task_begin(u32* eip, u32* prev) {
  *eip = __atomic_exchange_n(&qv_started_task.eip, 0u, __ATOMIC_SEQ_CST);
  QV_add_this_current();
  *prev = __atomic_exchange_n(&qv_started_task.prev, 0u, __ATOMIC_SEQ_CST);
}

extern "C" [[noreturn]] void qv_end_thread(void) { VDHExitThread(); }

extern "C" void ZAV_kernel_starter(void) {
  qv_run_on_pool_stack(QV_kernel_starter);
  VDHExitThread();
}

// On the kernel stack; the util stack now waits for the program's first request. Answers 1
// once the program has the stack, 0 when it never came: the loader then takes its stack up
// again. A request that took the stack (in use) captures it even if it has not marked it yet;
// the look and the free-me mark are one step under the lock the stack allocator runs under,
// so that no request can take the stack after the loader decided to keep it.
extern "C" int qv_wait_for_capture(PDDStack* entry) {
  constexpr u32 kTaken = PDDSTACK_CAPTURED | PDDSTACK_INUSE;
  // Once marked free-me the entry is the service thread's: read it first.
  u16 pid = entry->pid;
  for (u32 n = 0;; n++) {
    if (n) block_here(event_of(entry), kCapturePollMs);
    u32 f = qv_switch_lock();
    bool taken = entry->flags & kTaken;
    if (taken)
      entry->flags |= PDDSTACK_ACKED;
    else if (n == kCapturePolls) {
      // Given up: no late request of the program finds the entry.
      entry->flags |= PDDSTACK_FREEME;
      entry->pid = entry->tid = 0;
    }
    qv_switch_unlock(f);
    if (!taken && n == kCapturePolls) QV_wakeup_service_thread();
    if (taken) {
      DevHlp_ProcRunWake(event_of(entry));
      return 1;
    }
    if (n == kCapturePolls) break;
  }
  failed_capture_pid = pid;
  qv_run_on_pool_stack(report_failed_capture);
  if (P_INIT_COUNT) *P_INIT_COUNT = 0;
  return 0;
}

}  // namespace tavro
