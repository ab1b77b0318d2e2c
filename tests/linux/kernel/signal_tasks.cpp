// Harness tasks whose signal state a test chooses (tests/linux/kernel/signal_tasks.h).
#include "tests/linux/kernel/signal_tasks.h"

#include "linux/pid.h"
#include "linux/spinlock.h"
#include "linux/wait.h"

namespace signal_tasks {

Identity next;

namespace {

wait_queue_head_t park_wq = __WAIT_QUEUE_HEAD_INITIALIZER(park_wq);
volatile u32 released;

// Moves the task's id of the type to nr in the hashes; the caller holds tasklist_lock.
void move_id(task_struct* t, pid_type type, s32* field, s32 nr) {
  if (*field == nr) return;
  detach_pid(t, type);
  *field = nr;
  attach_pid(t, type, nr);
}

}  // namespace

void give_signal_state(task_struct* t, void*) {
  for (int sig = 1; sig <= 64; sig++)
    if (sig != SIGKILL && sig != SIGSTOP) t->sighand->action[sig - 1].sa_handler_ = next.handler;
  t->uid = t->euid = t->suid = t->fsuid = next.uid;
  t->gid = t->egid = t->sgid = t->fsgid = next.uid;
  t->cap_effective = next.caps;
  t->flags &= ~PF_SUPERPRIV;
  write_lock_irq(&tasklist_lock);
  move_id(t, PIDTYPE_PGID, &t->signal->pgrp, next.pgrp);
  move_id(t, PIDTYPE_SID, &t->signal->session, next.session);
  write_unlock_irq(&tasklist_lock);
}

void park(void*) {
  DEFINE_WAIT(wait);
  for (;;) {
    prepare_to_wait(&park_wq, &wait, TASK_UNINTERRUPTIBLE);
    if (released) break;
    schedule();
  }
  finish_wait(&park_wq, &wait);
}

void release_parked() {
  released = 1;
  wake_up_all(&park_wq);
}

}  // namespace signal_tasks
