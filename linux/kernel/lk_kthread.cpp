// Kernel threads made through `events`. Every creation waits until its thread sleeps before
// its function, and one stop at a time goes through the global stop record.
#include "linux/kthread.h"

#include "asm/errno.h"
#include "asm/semaphore.h"
#include "linux/file.h"
#include "linux/fs_struct.h"
#include "linux/kernel.h"
#include "linux/signal.h"
#include "linux/spinlock.h"
#include "linux/workqueue.h"

namespace tavro {

namespace {

constexpr const char* kModule = "lk_kthread";
constexpr int kBindStartedLine = 162;

// CLONE_FS | CLONE_FILES with SIGCHLD at exit: kthread drops both for init_task's at once.
constexpr u32 kThreadCloneFlags = CLONE_FS | CLONE_FILES | SIGCHLD;
static_assert(kThreadCloneFlags == 0x611);

kthread_stop_info stop_info;
DECLARE_MUTEX(kthread_stop_lock);

// The file-system context and files of init_task, in place of the creator's.
void kthread_exit_files(void) {
  task_struct* tsk = current;
  exit_fs(tsk);
  tsk->fs = init_task.fs;
  atomic_inc(&tsk->fs->count);
  exit_files(tsk);
  tsk->files = init_task.files;
  atomic_inc(&tsk->files->count);
}

int kthread(void* arg) {
  auto* create = static_cast<kthread_create_info*>(arg);
  kthread_exit_files();
  // The record lives on the creator's stack until `started`.
  int (*threadfn)(void*) = create->threadfn;
  void* data = create->data;
  sigset_t blocked;
  sigfillset(&blocked);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  flush_signals(current);
  set_cpus_allowed(current, 1u << 0);

  __set_current_state(TASK_INTERRUPTIBLE);
  complete(&create->started);
  schedule();

  int ret = -EINTR;
  if (!kthread_should_stop()) ret = threadfn(data);
  if (kthread_should_stop()) {
    stop_info.err = ret;
    complete(&stop_info.done);
  }
  return 0;
}

// The work function of a creation; on `events`, or called by the creator itself.
void keventd_create_kthread(void* arg) {
  auto* create = static_cast<kthread_create_info*>(arg);
  int pid = kernel_thread(kthread, create, kThreadCloneFlags);
  if (pid < 0) {
    create->result = ERR_PTR<task_struct>(pid);
  } else {
    wait_for_completion(&create->started);
    read_lock(&tasklist_lock);
    create->result = find_task_by_pid(pid);
    read_unlock(&tasklist_lock);
  }
  complete(&create->done);
}

}  // namespace

task_struct* kthread_create(int (*threadfn)(void*), void* data, const char* namefmt, ...) {
  kthread_create_info create;
  create.threadfn = threadfn;
  create.data = data;
  init_completion(&create.started);
  init_completion(&create.done);
  DECLARE_WORK(work, keventd_create_kthread, &create);

  if (keventd_up()) {
    schedule_work(&work);
    wait_for_completion(&create.done);
  } else {
    work.func(work.data);
  }
  if (!IS_ERR(create.result)) {
    va_list args;
    va_start(args, namefmt);
    vsnprintf(create.result->comm, sizeof create.result->comm, namefmt, args);
    va_end(args);
  }
  return create.result;
}

void kthread_bind(task_struct* k, unsigned int cpu) {
  if (k->state != TASK_INTERRUPTIBLE) {
    QV_BUG(kModule, kBindStartedLine);
    return;
  }
  wait_task_inactive(k);
  set_task_cpu(k, cpu);
  k->cpus_allowed = 1u << cpu;
}

int kthread_stop(task_struct* k) {
  down(&kthread_stop_lock);
  // The reference keeps the task while it is woken: it may run to its exit at once.
  get_task_struct(k);
  init_completion(&stop_info.done);
  __atomic_store_n(&stop_info.k, k, __ATOMIC_SEQ_CST);
  wake_up_process(k);
  put_task_struct(k);
  wait_for_completion(&stop_info.done);
  stop_info.k = nullptr;
  int ret = stop_info.err;
  up(&kthread_stop_lock);
  return ret;
}

int kthread_should_stop(void) { return __atomic_load_n(&stop_info.k, __ATOMIC_SEQ_CST) == current; }

}  // namespace tavro
