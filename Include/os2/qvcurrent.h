// The Linux `current` of OS/2 threads: the records that bind an OS/2 thread to a Linux task,
// the short-lived tasks of OS/2 callers, the identity lent to interrupt code, the host half
// of the task switch and the capture of programs the loader starts.
#pragma once
#include "asm/atomic.h"
#include "linux/list.h"
#include "linux/types.h"

namespace tavro {

struct task_struct;
struct thread_info;
struct PDDStack;
struct spinlock_t;

struct qv_current {
  list_head list;  // on qv_current_list or qv_exit_list
  u16 os2_pid;
  u16 os2_tid;
  u32 current_flags;  // QV_CUR_*
  struct thread_info* thread_info;
  task_struct* task;
} __packed;
static_assert(sizeof(qv_current) == 24);

enum : u32 {
  QV_CUR_SET_UP = 0x1,        // forked from the init task, or a task thread's own task
  QV_CUR_OWN_TASK = 0x2,      // the task_struct is this record's to free
  QV_CUR_REGULAR_EXIT = 0x4,  // the thread ends at the task's last switch
  QV_CUR_EXITED = 0x8,        // the task exited through the door: leave lets go of it only
  QV_CUR_OS2_CALLER = 0x10,   // made by QV_enter_current for an OS/2 thread's call
};

extern list_head qv_current_list, qv_exit_list;
extern spinlock_t qv_current_lock, qv_utlstack_lock;
extern task_struct* qv_current_task;
extern struct thread_info* qv_current_thread_info;

// Calls of the entry and exit pairs, so that callers can be checked for having entered.
struct qv_current_calls_t {
  u32 enter, leave, enter_utl, leave_utl, last_utl_flags;
};
extern qv_current_calls_t qv_current_calls;

// Look-ups; the caller holds qv_current_lock (util ones: qv_utlstack_lock).
qv_current* QV_get_qvcurrent_from_ti(struct thread_info* ti);
qv_current* QV_get_qvcurrent_from_tsk(task_struct* task);
qv_current* QV_get_qvcurrent_from_pidtid(u16 pid, u16 tid);
PDDStack* QV_find_utlstack_pidtid(u16 pid, u16 tid);
PDDStack* QV_find_utlstack_ti(struct thread_info* ti);
int QV_is_utl_current(struct thread_info* ti);

// Around every request of the main, daemon and helper devices and every inter-driver call.
void QV_enter_current(void);
void QV_leave_current(void);
// Around every request of the utility device; flags is QV_UTL_CLOSE for a CLOSE request.
void QV_enter_utl_current(void);
void QV_leave_utl_current(u32 flags);
enum : u32 { QV_UTL_CLOSE = 2 };
void QV_enter_init_current(void);
// 1 when the running stack's record names a task that is set up (QV_CUR_SET_UP): one forked
// for an OS/2 caller, a task thread's, or a captured program's; else 0.
int QV_current_is_set_up(void);
task_struct* QV_add_this_current(void);
// 0, or the fork's error (dst is then left as it was copied, for the caller to clear).
int QV_init_task(task_struct* src, task_struct* dst, struct thread_info* src_ti,
                 struct thread_info* dst_ti);
// 1 for the task of an OS/2 caller (made by QV_enter_current) or of a captured program: its
// program addresses are the calling OS/2 process's memory. 0 for kernel tasks.
int QV_is_os2_caller(task_struct* task);
// For the task of an uncaptured OS/2 caller (QV_CUR_OS2_CALLER), whose task and thread-group
// id are new at every call: a key of its OS/2 process that stays, 0x40000000 + its OS/2 pid,
// above every Linux id. 0 for any other task.
u32 QV_os2_caller_key(task_struct* task);
void QV_exit_task(task_struct* task);
// For the task of an OS/2 program's request (a captured program's on its registered stack, or
// one forked for the request): marks the records so that the host lets go of the task once
// the request has left its stack, instead of ending it again, and answers 1. 0 for any other
// task (a kernel thread ends as Linux ends it).
int QV_door_caller_exits(void);

void QV_enter_irq_current(void);
void QV_leave_irq_current(void);

void QV_set_current_task(task_struct* task);
task_struct* QV_switch_to(task_struct* prev, task_struct* next);
void QV_set_task_regular_exit(task_struct* task);
[[noreturn]] void QV_DoTaskExit(void);
void QV_free_unused_task_structs(void);
s8 QV_Block(u32 event, s32 timeout);
// ProcBlock (DevHlp 0x04) of a thread that may be the running task: other threads run and
// record themselves meanwhile, so the task that was recorded when it blocked is recorded again
// when it goes on. Answers ProcBlock's status.
u8 QV_block_as_current(u32 event, u32 timeout_ms, u32 interruptible);
u32 QV_Run(u32 event);
int QV_is_new_task(task_struct* cur, task_struct* task);
// Starts the thread of a newly built task: 1, or 0 when its thread could not be created.
int QV_wake_up_forked_process(task_struct* task);

int QV_set_ti_for_pidtid(struct thread_info* ti, u16 pid, u16 tid);
int QV_unset_ti_for_pidtid(struct thread_info* ti, u16 pid, u16 tid);
// The program loader's registration in two steps, so that nothing is started that could not be
// registered: an entry's memory first (null without), then its binding, which cannot fail. An
// entry left for the pair is an ended process's (OS/2 reuses only free ids): it is given up
// to the service thread, and the new one takes its place.
PDDStack* QV_alloc_utl_entry(void);
// An uncaptured caller's task runs on a pool stack that goes back to the pool with its request:
// an exec moves the task to a stack of its own first. prepare fills in what the move needs:
// 0, 1 when the caller is on no pool stack (nothing to move), -ENOMEM; move relinks the task
// there and answers the new thread_info; move_back undoes it (the program never came) and
// frees what prepare took. A wait for the capture with QV_CAPTURE_POOL_CALLER completes the
// caller's request and gives its pool stack back, cleared.
struct moved_task;
struct qv_stack_move {
  struct thread_info* pool;  // where the task stood
  struct thread_info* own;   // its 8 KB-aligned stack from now on
  moved_task* record;
};
int QV_prepare_stack_move(qv_stack_move* m);
struct thread_info* QV_move_to_own_stack(qv_stack_move* m);
void QV_move_back_to_pool_stack(qv_stack_move* m);
// Frees what prepare took, for a load that fails before the move.
void QV_move_back_to_pool_stack_unused(qv_stack_move* m);
enum : u32 { QV_CAPTURE_POOL_CALLER = 2 };
// Marks the entry of ti as the one a running request of its captured program holds.
void QV_mark_utl_captured(struct thread_info* ti);
void QV_bind_utl_entry(PDDStack* entry, struct thread_info* ti, u16 pid, u16 tid);
// Loads between their program's start and its binding: a program's open of the utility
// device waits while there is one and it has no binding yet.
extern atomic_t qv_execs_starting;
int QV_has_utl_entry(u16 pid, u16 tid);
// The end of a start (bound or failed): the opens waiting for it look again.
void QV_exec_start_ended(void);
// From a utility device's open: waits (bounded) while a start is in flight and the caller's
// thread has no binding.
void QV_wait_for_exec_start(u16 pid, u16 tid);
// Does not return once the program has captured the caller's stack; returns at once without
// an entry, and after 5 s when the capture never came (the entry is then marked free).
void QV_UtilStackWaitForCaptureAndExit(u16 pid, u16 tid, u32 captured_caller);
void QV_check_utl_freeme(void);
void QV_process_start_error(u16 pid);

// Hook of the task reference counts: gives back a task's stack block where the host made it
// (a pool or util stack is not kfree's). Answers 1 when the host took it.
int QV_release_task_stack(struct thread_info* ti);
// The same for the task structure: the host's own (an OS/2 caller's, allocated by
// QV_enter_current) goes back to where it came from. Answers 1 when the host took it.
int QV_release_task_struct(task_struct* task);

// A thread_info for kernel work: the default execution domain, no flags, CPU 0, preemption
// count 0, the kernel's address limit, no restart.
void QV_prepare_thread_info(struct thread_info* ti);

// The OS/2 process and thread id of the calling thread.
u16 qv_caller_pid(void);
u16 qv_caller_tid(void);

}  // namespace tavro
