// Ring-0 threads, the service thread, the interrupt and timer glue and the host's blocking
// waits on OS/2 events.
#pragma once
#include "asm/atomic.h"
#include "linux/list.h"
#include "linux/types.h"
#include "linux/wait.h"

namespace tavro {

struct task_struct;
struct PDDStack;

// ---- threads ----

// One queued thread start.
struct qv_new_task_struct {
  list_head list;
  u32 esp;   // where the thread starts, on its task's own stack
  u32 eip;   // the task's first code, called with `prev`
  u32 prev;
  volatile u32 flags;  // QV_START_*
  u32 tid;
} __packed;
static_assert(sizeof(qv_new_task_struct) == 28);

enum : u32 {
  QV_START_WAIT = 0x1,     // the requester waits for the thread id
  QV_START_CREATED = 0x2,  // the service thread has made the thread (or given up on it)
};

// The start being handed from the service thread to the one thread it creates; all 0 idle.
struct qv_started_task_t {
  u32 esp, eip, prev;
} __packed;

extern list_head qv_task_to_start_list;
extern spinlock_t qv_task_to_start_lock;
extern qv_started_task_t qv_started_task;
extern u32 zav_service_thread_id;          // its address is the service thread's event
extern u32 zav_service_thread_block_time;  // ms of its next block [10]
extern atomic_t qv_softirq_wakes;
extern atomic_t qv_service_wakes;  // wake-ups for other work than softirqs

extern "C" {
// A ring-0 thread at `routine` (from a flat stack or the kernel stack): its id, or 0.
u32 ZAV_CreateThread(void (*routine)(), u32* tid);
u32 ZAV_start_service_thread(u32* tid);
void ZAV_ServiceThread_Stub(void);
void ZAV_TaskStub32(void);                 // assembly: the first code of every task thread
u32 ZAV_TaskStackAlloc(void);
u32 ZAV_TaskStackFree(u32 top);
[[noreturn]] void ZAV_DoTaskExit(void);    // assembly: off the task's stack, thread ended
void ZAV_kernel_starter(void);
// On a flat util stack inside a utility request: waits for the capture of `entry`; once
// captured, with `flag` 0 ends the thread, else completes the request with 0x0100 at its
// 16-bit stub (flag QV_CAPTURE_POOL_CALLER: the stack is a pool's, given back first).
// Returns, on the same stack, only when no capture came.
void ZAV_UtilStackWaitForCaptureAndExit(PDDStack* entry, u32 flag);
// Runs fn on a generic-pool stack; -1 when no stack could be had.
int qv_run_on_pool_stack(void (*fn)(void));
}

void QV_wakeup_softirq(void);
// Wakes the service thread for the util entries marked free-me, which it drops on every pass.
void QV_wakeup_service_thread(void);
// Thread id, 0 (not waited for, or the creation failed), or -12.
s32 QV_StartNewTask(u32 esp, u32 eip, u32 prev, u32 flags);
void QV_ServiceThread(void);
// Of the boot script's "init" command: the body of the kernel-starter thread.
void QV_kernel_starter(void);
// INIT_COUNT to 0: the main device's INIT completes and OS/2 goes on with its start-up.
void QV_set_continue_startup(void);

// ---- interrupts ----

struct qv_irq_state {
  atomic_t use_count;
  atomic_t handled;
} __packed;
static_assert(sizeof(qv_irq_state) == 8);

constexpr u32 QV_IRQ_LINES = 16;
extern qv_irq_state irq_states[QV_IRQ_LINES];
extern u32* const IRQHandlerArray[QV_IRQ_LINES];

int QV_RequestIrq(u32 line, u32 shared);
void QV_FreeIrq(u32 line);
void QV_set_irq_handled(u32 line);
u32 QV_irq_handled(u32 line);
void QV_EoiIrq(u32 line);
u32 QV_timer_started(void);
// Whether the OS/2 timer callback comes: registered, and delivery not stopped by SHUTDOWN.
bool QV_tick_running(void);
// From a handler inside QV_IRQEntry: leaves the handler for good and goes back to the entry,
// which ends the interrupt with one end of interrupt. Returns only when called outside one.
void QV_irq_abandon(void);
// Its way back: armed while QV_IRQEntry runs the handlers.
extern void* qv_irq_resume[5];
extern volatile u32 qv_irq_resume_armed;
// A task thread that finds the Linux side dead stops here for good.
[[noreturn]] void QV_park_dead_thread(void);
// The tick count from OS/2's millisecond counter (kept across its 32-bit wrap).
void qv_update_jiffies(void);

// ---- waits on OS/2 events ----

struct qv_waitid {
  list_head list;
  u32 id;
  s32 timeout;    // ms the OS/2 way, negative: none
  u32 blckflags;
  u32 flags;  // QV_WAIT_*, changed under qv_wait_list_lock
  wait_queue_head_t wq;
} __packed;
static_assert(sizeof(qv_waitid) == 36);

enum : u32 {
  QV_WAIT_LINUX = 0x1,  // sleeps on its own wait queue
  QV_WAIT_AGAIN = 0x2,  // moved: wait once more
  QV_WAIT_WOKEN = 0x4,  // a QV_RunOn came since the last round began
};

extern list_head qv_wait_list;
extern spinlock_t qv_wait_list_lock;

u32 QV_WaitOn(u32 id, s32 timeout, u32 blckflags);
u32 QV_RunOn(u32 id);
void QV_ReschedWaitOn(void);

}  // namespace tavro
