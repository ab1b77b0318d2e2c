// Linux tasks on OS/2 threads: the records that bind them, the short-lived tasks of OS/2
// callers, the identity lent to interrupt code, the host half of the task switch and the
// capture of programs the loader starts.
//
// Who frees what. The host frees only what is its own: its qv_current records, its util
// entries, and a task_struct it allocated for an OS/2 caller and never gave to Linux (one
// that was not forked from the init task). A task that Linux knows (forked here, or a task
// thread's) belongs to the Linux reference counts from then on: its task_struct and its stack
// go when its last reference is dropped, and where either is one of the host's (a pool stack
// of a request, the structure QV_enter_current allocated) QV_release_task_stack and
// QV_release_task_struct take it back. A util stack is the stack of the Linux task it was
// registered for, so dropping its util entry never frees it.
//
// Of a task's references, the one of its running thread is the host's to drop, once the
// thread has left the stack: for a task thread when its record leaves the exit list, for an
// OS/2 caller's task in QV_leave_current after the stack's thread_info is cleared.
#include "os2/qvcurrent.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "dev32/qventry.h"
#include "linux/kernel.h"
#include "linux/kthread.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/time.h"
#include "linux/wait.h"
#include "os2/devhlp.h"
#include "os2/infoseg.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace tavro {

// Task structures QV_enter_current allocated that moved off their pool stack with an exec:
// still the host's to free.
struct moved_task {
  task_struct* task;
  moved_task* next;
};

LIST_HEAD(qv_current_list);
LIST_HEAD(qv_exit_list);
spinlock_t qv_current_lock = SPIN_LOCK_UNLOCKED;
spinlock_t qv_utlstack_lock = SPIN_LOCK_UNLOCKED;
task_struct* qv_current_task;
thread_info* qv_current_thread_info;
qv_current_calls_t qv_current_calls;

namespace {

constexpr u32 kTaskBytes = sizeof(task_struct);
constexpr u32 kThreadInfoBytes = sizeof(thread_info);
constexpr u32 kForkFrameBytes = 60;
// CLONE_VM, CLONE_FS, CLONE_FILES, CLONE_SIGHAND, CLONE_UNTRACED; exit signal SIGCHLD.
constexpr u32 kCloneForOs2Caller = 0x100 | 0x200 | 0x400 | 0x800 | 0x800000 | 17;
constexpr u32 kDeadParkMs = 10000;
constexpr u32 kAckPolls = 100;
constexpr u32 kAckPollMs = 100;

u32 lock_current() {
  u32 f;
  spin_lock_irqsave(&qv_current_lock, f);
  return f;
}
void unlock_current(u32 f) { spin_unlock_irqrestore(&qv_current_lock, f); }
u32 lock_utl() {
  u32 f;
  spin_lock_irqsave(&qv_utlstack_lock, f);
  return f;
}
void unlock_utl(u32 f) { spin_unlock_irqrestore(&qv_utlstack_lock, f); }

void link(thread_info* ti, task_struct* task) {
  ti->task = task;
  task->thread_info = ti;
}

thread_info* boot_ti() { return &init_thread_union.thread_info; }

thread_info* irq_source() {
  thread_info* src = qv_current_thread_info ? qv_current_thread_info : boot_ti();
  if (src->cpu > 1) src->cpu = 0;
  return src;
}

// Unlinks the first util entry that `match` accepts; the caller holds qv_utlstack_lock.
PDDStack* unlink_utl_locked(bool (*match)(const PDDStack*, u32, u32), u32 a, u32 b) {
  PDDStack* prev = nullptr;
  for (PDDStack* s = qv_UtlStackRoot; s; prev = s, s = s->next) {
    if (!match(s, a, b)) continue;
    if (prev)
      prev->next = s->next;
    else
      qv_UtlStackRoot = s->next;
    return s;
  }
  return nullptr;
}

bool is_pool_stack(u32 base) {
  u32 f = qv_switch_lock();
  bool pool = false;
  for (PDDStack* s = qv_StackRoot; s && !pool; s = s->next) pool = s->base == base;
  qv_switch_unlock(f);
  return pool;
}

moved_task* moved_tasks;

bool task_ended(const task_struct* t) { return t->state & (TASK_ZOMBIE | TASK_DEAD); }

PDDStack* find_utl_locked(bool (*match)(const PDDStack*, u32, u32), u32 a, u32 b) {
  for (PDDStack* s = qv_UtlStackRoot; s; s = s->next)
    if (match(s, a, b)) return s;
  return nullptr;
}

}  // namespace

void QV_prepare_thread_info(thread_info* ti) {
  ti->exec_domain = &default_exec_domain;
  ti->flags = 0;
  ti->cpu = 0;
  ti->preempt_count = 0;
  ti->addr_limit = KERNEL_DS;
  ti->restart_block.fn = do_no_restart_syscall;
}

u16 qv_caller_pid(void) {
  if (qv_is_smp || !qv_InfoSegLDTPtr) return _qv_current_pid();
  return qv_InfoSegLDTPtr->LIS_CurProcID;
}

u16 qv_caller_tid(void) {
  if (qv_is_smp || !qv_InfoSegLDTPtr) return _qv_current_tid();
  return qv_InfoSegLDTPtr->LIS_CurThrdID;
}

// ---- look-ups ----

qv_current* QV_get_qvcurrent_from_ti(thread_info* ti) {
  list_head* pos;
  list_for_each(pos, &qv_current_list) {
    qv_current* c = list_entry(pos, qv_current, list);
    if (c->thread_info == ti) return c;
  }
  return nullptr;
}

qv_current* QV_get_qvcurrent_from_tsk(task_struct* task) {
  list_head* pos;
  list_for_each(pos, &qv_current_list) {
    qv_current* c = list_entry(pos, qv_current, list);
    if (c->task == task) return c;
  }
  return nullptr;
}

qv_current* QV_get_qvcurrent_from_pidtid(u16 pid, u16 tid) {
  list_head* pos;
  list_for_each(pos, &qv_current_list) {
    qv_current* c = list_entry(pos, qv_current, list);
    if (c->os2_pid == pid && c->os2_tid == tid) return c;
  }
  return nullptr;
}

PDDStack* QV_find_utlstack_pidtid(u16 pid, u16 tid) {
  return find_utl_locked([](const PDDStack* s, u32 p, u32 t) { return s->pid == p && s->tid == t; },
                         pid, tid);
}

PDDStack* QV_find_utlstack_ti(thread_info* ti) {
  return find_utl_locked([](const PDDStack* s, u32 base, u32) { return s->base == base; },
                         reinterpret_cast<u32>(ti), 0);
}

int QV_is_utl_current(thread_info* ti) {
  u32 f = lock_utl();
  int found = QV_find_utlstack_ti(ti) != nullptr;
  unlock_utl(f);
  return found;
}

// ---- OS/2 callers ----

void QV_enter_current(void) {
  qv_current_calls.enter++;
  thread_info* ti = current_thread_info();
  u32 f = lock_current();
  qv_current* rec = QV_get_qvcurrent_from_ti(ti);
  unlock_current(f);
  if (!rec || !ti->task) QV_prepare_thread_info(ti);

  bool fresh = false;
  if (!rec) {
    rec = static_cast<qv_current*>(kmalloc(sizeof(qv_current), GFP_KERNEL));
    auto* task = static_cast<task_struct*>(kmalloc(kTaskBytes, GFP_KERNEL));
    if (!rec || !task) {
      kfree(rec);
      kfree(task);
      printk(KERN_WARNING "QV_enter_current: no memory for a task of %d.%d\n", qv_caller_pid(),
             qv_caller_tid());
      return;
    }
    memset(task, 0, kTaskBytes);
    link(ti, task);
    rec->thread_info = ti;
    rec->task = task;
    rec->os2_pid = qv_caller_pid();
    rec->os2_tid = qv_caller_tid();
    rec->current_flags = QV_CUR_OWN_TASK | QV_CUR_OS2_CALLER;
    fresh = true;
  }
  if (rec->task) {
    if (qv_init_task && !(rec->current_flags & QV_CUR_SET_UP)) {
      int err = QV_init_task(qv_init_task, rec->task, ti, ti);
      if (!err) {
        // Forked: from now on the task is Linux's, freed by its reference counts.
        rec->current_flags = (rec->current_flags | QV_CUR_SET_UP) & ~QV_CUR_OWN_TASK;
      } else {
        // The request goes on with a blank task of its own, as before the init task existed.
        printk(KERN_WARNING "QV_enter_current: no task for %d.%d (%d)\n", rec->os2_pid, rec->os2_tid, err);
        memset(rec->task, 0, kTaskBytes);
        QV_prepare_thread_info(ti);
        link(ti, rec->task);
      }
    } else {
      link(ti, rec->task);
    }
  }
  if (fresh) {
    f = lock_current();
    list_add(&rec->list, &qv_current_list);
    unlock_current(f);
  }
}

void QV_leave_current(void) {
  qv_current_calls.leave++;
  thread_info* ti = current_thread_info();
  if (QV_is_utl_current(ti)) return;  // a captured program keeps its task
  u32 f = lock_current();
  qv_current* rec = QV_get_qvcurrent_from_ti(ti);
  if (!rec || !rec->task) {
    unlock_current(f);
    return;
  }
  list_del(&rec->list);
  task_struct* task = rec->task;
  // A forked task is ended whenever its request leaves, even before the init task's thread
  // registered: nothing else would ever release it. One that exited through the door is
  // only let go of.
  bool exit = (rec->current_flags & QV_CUR_SET_UP) != 0;
  bool exited = (rec->current_flags & QV_CUR_EXITED) != 0;
  if (exit) {
    rec->current_flags &= ~QV_CUR_SET_UP;
    if (task == qv_current_task) {
      qv_current_task = nullptr;
      qv_current_thread_info = nullptr;
    }
  }
  unlock_current(f);
  if (exit) QV_exit_task(task);
  if (rec->current_flags & QV_CUR_OWN_TASK) {
    kfree(task);
    rec->task = nullptr;
    ti->task = nullptr;
  }
  kfree(rec);
  memset(ti, 0, kThreadInfoBytes);
  // The reference of the request's thread, now off the task.
  if (exit || exited) put_task_struct(task);
}

int QV_door_caller_exits(void) {
  thread_info* ti = current_thread_info();
  u32 f = lock_utl();
  PDDStack* e = QV_find_utlstack_ti(ti);
  if (e) e->flags |= PDDSTACK_FREEME | PDDSTACK_EXITED;
  unlock_utl(f);
  if (e) {
    QV_wakeup_service_thread();
    return 1;
  }
  // An uncaptured request runs on a stack of the generic pool.
  if (!is_pool_stack(reinterpret_cast<u32>(ti))) return 0;
  f = lock_current();
  qv_current* rec = QV_get_qvcurrent_from_ti(ti);
  bool caller = rec && (rec->current_flags & QV_CUR_SET_UP);
  if (caller) rec->current_flags = (rec->current_flags & ~QV_CUR_SET_UP) | QV_CUR_EXITED;
  unlock_current(f);
  return caller;
}

int QV_current_is_set_up(void) {
  u32 f = lock_current();
  qv_current* rec = QV_get_qvcurrent_from_ti(current_thread_info());
  int set_up = rec && (rec->current_flags & QV_CUR_SET_UP) ? 1 : 0;
  unlock_current(f);
  return set_up;
}

int QV_is_os2_caller(task_struct* task) {
  if (!task || !task->thread_info) return 0;
  // Still the program's once the host has dropped its records, at the task's end.
  if (test_ti_thread_flag(task->thread_info, QV_TIF_PROGRAM)) return 1;
  if (QV_is_utl_current(task->thread_info)) return 1;
  u32 f = lock_current();
  qv_current* rec = QV_get_qvcurrent_from_tsk(task);
  int caller = rec && (rec->current_flags & QV_CUR_OS2_CALLER) ? 1 : 0;
  unlock_current(f);
  return caller;
}

u32 QV_os2_caller_key(task_struct* task) {
  u32 f = lock_current();
  qv_current* rec = QV_get_qvcurrent_from_tsk(task);
  u32 key = rec && (rec->current_flags & QV_CUR_OS2_CALLER) ? 0x40000000u + rec->os2_pid : 0;
  unlock_current(f);
  return key;
}

void QV_enter_init_current(void) {
  thread_info* ti = current_thread_info();
  if (QV_is_utl_current(ti)) return;
  u32 f = lock_current();
  if (qv_current* rec = QV_get_qvcurrent_from_ti(ti)) rec->current_flags &= ~QV_CUR_SET_UP;
  unlock_current(f);
  QV_enter_current();
}

int QV_init_task(task_struct* src, task_struct* dst, thread_info* src_ti, thread_info* dst_ti) {
  pt_regs frame = {};
  frame.xds = frame.xes = 0x7B;
  frame.orig_eax = -1;
  frame.xcs = 0x60;
  frame.eflags = 0x286;
  if (dst != src) memcpy(dst, src, kTaskBytes);
  if (dst_ti != src_ti) memcpy(dst_ti, src_ti, kThreadInfoBytes);
  link(dst_ti, dst);
  // The fork writes its register frame at the top of dst's stack, where this call's own
  // frames may lie.
  u8 saved[kForkFrameBytes];
  u8* top = reinterpret_cast<u8*>(dst_ti) + THREAD_SIZE - kForkFrameBytes;
  memcpy(saved, top, kForkFrameBytes);
  task_struct* made = QV_copy_process(src, dst, kCloneForOs2Caller, 0, &frame, 0, nullptr, nullptr);
  if (IS_ERR(made)) {
    memcpy(top, saved, kForkFrameBytes);
    return (int)PTR_ERR(made);
  }
  dst->exit_signal = -1;
  wake_up_forked_process(dst);
  memcpy(top, saved, kForkFrameBytes);
  total_forks++;
  set_thread_flag(TIF_NEED_RESCHED);
  schedule_tail(src);
  return 0;
}

void QV_exit_task(task_struct* task) { QV_exit_current_exit(task); }

// ---- task threads ----

task_struct* QV_add_this_current(void) {
  thread_info* ti = current_thread_info();
  if (!ti->task) {
    task_struct* tmpl = qv_init_task ? qv_init_task : &init_task;
    if (tmpl->thread_info) memcpy(ti, tmpl->thread_info, kThreadInfoBytes);
    ti->task = tmpl;
  }
  u32 f = lock_current();
  qv_current* rec = QV_get_qvcurrent_from_ti(ti);
  unlock_current(f);
  if (!rec) {
    rec = static_cast<qv_current*>(kmalloc(sizeof(qv_current), GFP_KERNEL));
    if (rec) {
      rec->thread_info = ti;
      rec->task = ti->task;
      rec->os2_pid = qv_caller_pid();
      rec->os2_tid = qv_caller_tid();
      rec->current_flags = QV_CUR_SET_UP;
      f = lock_current();
      list_add(&rec->list, &qv_current_list);
      unlock_current(f);
    } else {
      printk(KERN_WARNING "QV_add_this_current: no memory for the record of a task thread\n");
    }
  }
  if (ti->task->pid == 1) qv_current_available = 1;
  // The new thread runs now: interrupts are the new task's, not those of the task that ran
  // before it.
  QV_set_current_task(ti->task);
  return ti->task;
}

// ---- interrupt identity ----

void QV_enter_irq_current(void) {
  thread_info* ti = current_thread_info();
  thread_info* src = irq_source();
  if (ti == src) return;
  memcpy(ti, src, kThreadInfoBytes);
  if (ti->task) ti->task->thread_info = ti;
}

void QV_leave_irq_current(void) {
  thread_info* ti = current_thread_info();
  thread_info* src = irq_source();
  if (ti != src) memcpy(src, ti, kThreadInfoBytes);
  if (src == boot_ti()) {
    init_task.thread_info = src;
    src->task = &init_task;
  } else {
    src->task = qv_current_task;
    if (qv_current_task) qv_current_task->thread_info = src;
  }
}

// ---- task switch and exit ----

void QV_set_current_task(task_struct* task) {
  u32 f = lock_current();
  if (!task || !task->thread_info) task = qv_idle_task;
  qv_current_task = task;
  qv_current_thread_info = task ? task->thread_info : nullptr;
  unlock_current(f);
}

s8 QV_Block(u32 event, s32 timeout) {
  return (s8)DevHlp_ProcBlockWait(event, timeout < 0 ? 0xFFFFFFFFu : (u32)timeout, 1);
}

u32 QV_Run(u32 event) { return DevHlp_ProcRunWake(event); }

u8 QV_block_as_current(u32 event, u32 timeout_ms, u32 interruptible) {
  task_struct* me = current;
  bool running = me && qv_current_task == me;
  u8 r = DevHlp_ProcBlockWait(event, timeout_ms, interruptible);
  if (running) QV_set_current_task(me);
  return r;
}

void QV_park_dead_thread(void) {
  for (;;) DevHlp_ProcBlockWait(reinterpret_cast<u32>(current_thread_info()), kDeadParkMs, 0);
}

task_struct* QV_switch_to(task_struct* prev, task_struct* next) {
  if (__atomic_load_n(&qv_linux_dead, __ATOMIC_SEQ_CST)) QV_park_dead_thread();
  task_struct* cur = current;
  bool dying = cur->state == TASK_ZOMBIE || cur->state == TASK_DEAD;
  QV_set_current_task(cur);
  task_struct* last = __switch_to(prev, next);
  if (next != prev) {
    // Next is made ready first; this thread reaches its block before next can run, as ring 0
    // is not preempted.
    QV_Run(reinterpret_cast<u32>(next));
    if (!__atomic_load_n(&qv_in_ISR, __ATOMIC_SEQ_CST) && !dying)
      QV_Block(reinterpret_cast<u32>(prev), -1);
  }
  QV_free_unused_task_structs();
  u32 f = lock_current();
  task_struct* now;
  if (!dying)
    now = cur;
  else if (next != prev)
    now = next;
  else
    now = qv_init_task ? qv_init_task : qv_idle_task;
  qv_current_task = now;
  qv_current_thread_info = now ? now->thread_info : nullptr;
  bool end_thread = false;
  if (dying) {
    qv_current* rec = QV_get_qvcurrent_from_tsk(cur);
    end_thread = rec && (rec->current_flags & QV_CUR_REGULAR_EXIT);
  }
  unlock_current(f);
  if (end_thread) QV_DoTaskExit();
  return last;
}

void QV_set_task_regular_exit(task_struct* task) {
  u32 f = lock_current();
  if (qv_current* rec = QV_get_qvcurrent_from_tsk(task)) rec->current_flags |= QV_CUR_REGULAR_EXIT;
  unlock_current(f);
}

void QV_DoTaskExit(void) {
  thread_info* ti = current_thread_info();
  u32 f = lock_current();
  if (qv_current* rec = QV_get_qvcurrent_from_ti(ti)) {
    list_del(&rec->list);
    list_add(&rec->list, &qv_exit_list);
  }
  unlock_current(f);
  ZAV_DoTaskExit();
}

// The record is the host's; of the task it holds only the reference of the ended thread,
// which has left the stack: the task and its stack go when Linux drops its own too.
void QV_free_unused_task_structs(void) {
  u32 f = lock_current();
  qv_current* rec = nullptr;
  if (!list_empty(&qv_exit_list)) {
    rec = list_entry(qv_exit_list.next, qv_current, list);
    list_del(&rec->list);
  }
  unlock_current(f);
  if (!rec) return;
  if (rec->task) put_task_struct(rec->task);
  kfree(rec);
}

int QV_release_task_stack(thread_info* ti) {
  u32 base = reinterpret_cast<u32>(ti);
  if (is_pool_stack(base)) return 1;
  // The task's own stack: a util entry still naming it goes first.
  u32 f = lock_utl();
  PDDStack* gone = unlink_utl_locked([](const PDDStack* s, u32 b, u32) { return s->base == b; }, base, 0);
  unlock_utl(f);
  kfree(gone);
  return 0;
}

// Only an OS/2 caller's task stands on a pool stack, and its structure is QV_enter_current's;
// so is that of a task an exec moved off its pool stack.
int QV_release_task_struct(task_struct* task) {
  moved_task* gone = nullptr;
  u32 f = lock_current();
  for (moved_task** m = &moved_tasks; *m; m = &(*m)->next)
    if ((*m)->task == task) {
      gone = *m;
      *m = gone->next;
      break;
    }
  unlock_current(f);
  if (!gone && !is_pool_stack(reinterpret_cast<u32>(task->thread_info))) return 0;
  kfree(gone);
  kfree(task);
  return 1;
}

int QV_prepare_stack_move(qv_stack_move* m) {
  thread_info* ti = current_thread_info();
  if (!is_pool_stack(reinterpret_cast<u32>(ti))) return 1;
  auto* own = static_cast<thread_info*>(kmalloc(THREAD_SIZE, GFP_KERNEL));
  auto* record = static_cast<moved_task*>(kmalloc(sizeof(moved_task), GFP_KERNEL));
  // The stack's base is found by masking: the block must lie on 8 KB, as fork's do.
  if (!own || !record || reinterpret_cast<u32>(own) % THREAD_SIZE) {
    kfree(own);
    kfree(record);
    return -ENOMEM;
  }
  m->pool = ti;
  m->own = own;
  m->record = record;
  return 0;
}

thread_info* QV_move_to_own_stack(qv_stack_move* m) {
  task_struct* task = m->pool->task;
  memcpy(m->own, m->pool, kThreadInfoBytes);
  link(m->own, task);
  m->record->task = task;
  u32 f = lock_current();
  m->record->next = moved_tasks;
  moved_tasks = m->record;
  // The request's record goes with the task: it is found by its stack.
  if (qv_current* rec = QV_get_qvcurrent_from_ti(m->pool)) rec->thread_info = m->own;
  unlock_current(f);
  QV_set_current_task(task);
  return m->own;
}

void QV_move_back_to_pool_stack(qv_stack_move* m) {
  task_struct* task = m->own->task;
  memcpy(m->pool, m->own, kThreadInfoBytes);
  link(m->pool, task);
  u32 f = lock_current();
  if (qv_current* rec = QV_get_qvcurrent_from_ti(m->own)) rec->thread_info = m->pool;
  for (moved_task** r = &moved_tasks; *r; r = &(*r)->next)
    if (*r == m->record) {
      *r = m->record->next;
      break;
    }
  unlock_current(f);
  QV_set_current_task(task);
  kfree(m->record);
  kfree(m->own);
}

void QV_move_back_to_pool_stack_unused(qv_stack_move* m) {
  kfree(m->record);
  kfree(m->own);
}

// On the kernel stack, once the program has taken the task (the request's record went with
// it, to be the program's): the pool stack is cleared and given back.
extern "C" void qv_leave_pool_stack(u32 base) {
  auto* ti = reinterpret_cast<thread_info*>(base);
  memset(ti, 0, kThreadInfoBytes);
  u32 f = qv_switch_lock();
  ZAV_StackFree(base + QV_STACK_SIZE);
  qv_switch_unlock(f);
}

int QV_is_new_task(task_struct* cur, task_struct* task) {
  if (task == cur || task == current || task == &init_task) return 0;
  u32 f = lock_current();
  bool has_record = QV_get_qvcurrent_from_tsk(task) != nullptr;
  unlock_current(f);
  if (has_record) return 0;
  return QV_is_utl_current(task->thread_info) ? 0 : 1;
}

int QV_wake_up_forked_process(task_struct* task) {
  task_struct* cur = current;
  if (!QV_is_new_task(cur, task)) return 1;
  return QV_StartNewTask(task->thread.esp, task->thread.eip, reinterpret_cast<u32>(cur), QV_START_WAIT) > 0;
}

// ---- capture ----

int QV_set_ti_for_pidtid(thread_info* ti, u16 pid, u16 tid) {
  auto* e = static_cast<PDDStack*>(kmalloc(sizeof(PDDStack), GFP_KERNEL));
  if (!e) return -ENOMEM;
  u32 f = lock_utl();
  if (QV_find_utlstack_pidtid(pid, tid)) {
    unlock_utl(f);
    kfree(e);
    return -EBUSY;
  }
  e->base = reinterpret_cast<u32>(ti);
  e->flags = 0;
  e->pid = pid;
  e->tid = tid;
  e->next = qv_UtlStackRoot;
  qv_UtlStackRoot = e;
  unlock_utl(f);
  return 0;
}

atomic_t qv_execs_starting;
DECLARE_WAIT_QUEUE_HEAD(qv_exec_start_wq);

void QV_exec_start_ended(void) {
  atomic_dec(&qv_execs_starting);
  wake_up_all(&qv_exec_start_wq);
}

void QV_wait_for_exec_start(u16 pid, u16 tid) {
  constexpr u32 kPollMs = 10, kBoundMs = 5000;
  for (u32 waited = 0; waited < kBoundMs; waited += kPollMs) {
    wait_queue_t wait;
    init_waitqueue_entry(&wait, current);
    prepare_to_wait(&qv_exec_start_wq, &wait, TASK_INTERRUPTIBLE);
    bool pending = atomic_read(&qv_execs_starting) && !QV_has_utl_entry(pid, tid);
    if (pending) schedule_timeout(msecs_to_jiffies(kPollMs) + 1);
    finish_wait(&qv_exec_start_wq, &wait);
    if (!pending) return;
  }
}

int QV_has_utl_entry(u16 pid, u16 tid) {
  u32 f = lock_utl();
  int found = QV_find_utlstack_pidtid(pid, tid) != nullptr;
  unlock_utl(f);
  return found;
}

PDDStack* QV_alloc_utl_entry(void) { return static_cast<PDDStack*>(kmalloc(sizeof(PDDStack), GFP_KERNEL)); }

void QV_mark_utl_captured(thread_info* ti) {
  u32 f = lock_utl();
  if (PDDStack* e = QV_find_utlstack_ti(ti)) e->flags |= PDDSTACK_INUSE | PDDSTACK_CAPTURED | PDDSTACK_ACKED;
  unlock_utl(f);
}

void QV_bind_utl_entry(PDDStack* e, thread_info* ti, u16 pid, u16 tid) {
  e->base = reinterpret_cast<u32>(ti);
  e->flags = 0;
  e->pid = pid;
  e->tid = tid;
  u32 f = lock_utl();
  // The old entry goes as a closed program's would; it names no thread any more.
  bool stale = false;
  for (PDDStack* old = QV_find_utlstack_pidtid(pid, tid); old; old = QV_find_utlstack_pidtid(pid, tid)) {
    old->pid = 0;
    old->tid = 0;
    old->flags |= PDDSTACK_FREEME;
    stale = true;
  }
  e->next = qv_UtlStackRoot;
  qv_UtlStackRoot = e;
  unlock_utl(f);
  if (stale) QV_wakeup_service_thread();
}

int QV_unset_ti_for_pidtid(thread_info*, u16 pid, u16 tid) {
  u32 f = lock_utl();
  PDDStack* gone = unlink_utl_locked(
      [](const PDDStack* s, u32 p, u32 t) { return s->pid == p && s->tid == t; }, pid, tid);
  unlock_utl(f);
  kfree(gone);
  return 0;
}

void QV_UtilStackWaitForCaptureAndExit(u16 pid, u16 tid, u32 captured_caller) {
  u32 f = lock_utl();
  PDDStack* e = QV_find_utlstack_pidtid(pid, tid);
  unlock_utl(f);
  if (!e) return;
  // Back only without a capture. Other tasks recorded themselves as running meanwhile; this
  // one runs on.
  task_struct* me = current;
  bool running = qv_current_task == me;
  ZAV_UtilStackWaitForCaptureAndExit(e, captured_caller);
  if (running) QV_set_current_task(me);
}

void QV_enter_utl_current(void) {
  qv_current_calls.enter_utl++;
  thread_info* ti = current_thread_info();
  u32 f = lock_utl();
  PDDStack* e = QV_find_utlstack_ti(ti);
  bool first = e && !(e->flags & PDDSTACK_CAPTURED);
  if (first) e->flags |= PDDSTACK_CAPTURED;
  unlock_utl(f);
  if (!e) {
    QV_enter_current();
    return;
  }
  // The loader polls for the capture and answers with the acknowledgement; go on without it
  // when it does not come. Both sides also run the other at once: an exec need not wait out
  // a poll.
  if (first) DevHlp_ProcRunWake(reinterpret_cast<u32>(e));
  for (u32 n = 0; first && n < kAckPolls && !(e->flags & PDDSTACK_ACKED); n++)
    DevHlp_ProcBlockWait(reinterpret_cast<u32>(e), kAckPollMs, 0);
  // Between its requests the task gave up the processor; it takes its turn again.
  if (ti->task && !task_ended(ti->task)) QV_sched_program_enters(ti->task);
}

void QV_leave_utl_current(u32 flags) {
  qv_current_calls.leave_utl++;
  qv_current_calls.last_utl_flags = flags;
  thread_info* ti = current_thread_info();
  u32 f = lock_utl();
  PDDStack* e = QV_find_utlstack_ti(ti);
  bool closed = e && (flags & QV_UTL_CLOSE);
  if (closed) e->flags |= PDDSTACK_FREEME;
  unlock_utl(f);
  if (closed) QV_wakeup_service_thread();
  if (!e) {
    QV_leave_current();
    return;
  }
  // Back at ring 3 the program runs no kernel code: its task gives up the processor (a task
  // that ended, by its exit or its CLOSE, is off the runqueue already; the init task outlives
  // its CLOSE, threadless, and must not be picked).
  if (ti->task && !task_ended(ti->task)) QV_sched_program_leaves(ti->task);
}

// Drops the entries of programs that closed the utility device (or were never captured).
// The stack is the Linux task's and stays; the reference of the program's thread on a task
// that exited goes with the entry, now that no request runs on the stack.
void QV_check_utl_freeme(void) {
  for (;;) {
    u32 f = lock_utl();
    PDDStack* gone = unlink_utl_locked(
        [](const PDDStack* s, u32, u32) {
          return (s->flags & (PDDSTACK_FREEME | PDDSTACK_INUSE)) == PDDSTACK_FREEME;
        },
        0, 0);
    if (gone) gone->flags |= PDDSTACK_INUSE;
    unlock_utl(f);
    if (!gone) return;
    task_struct* exited = nullptr;
    qv_current* rec = nullptr;
    if (gone->flags & PDDSTACK_EXITED) {
      auto* ti = reinterpret_cast<thread_info*>(gone->base);
      exited = ti->task;
      // The record of the thread that first ran the task there (its loader's, which ended at
      // the capture) goes too: left on the list it would name the structure once freed, and a
      // task forked later into the same memory would be taken for one that has a thread.
      f = lock_current();
      rec = QV_get_qvcurrent_from_ti(ti);
      if (rec && rec->task == exited)
        list_del(&rec->list);
      else
        rec = nullptr;
      unlock_current(f);
    }
    kfree(gone);
    kfree(rec);
    if (exited) put_task_struct(exited);
  }
}

void QV_process_start_error(u16 pid) {
  QV_enter_current();
  printk(KERN_WARNING "Wait for PID=%d failed\n", pid);
  QV_set_continue_startup();
  QV_leave_current();
}

}  // namespace tavro
