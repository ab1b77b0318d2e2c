// lk_kmod: module requests through modprobe, and user programs started by the kernel as
// children of the khelper thread.
//
// A program that cannot be started is reported to its caller with the execve's error: the
// exec step records it and exits non-zero, and the waiting helper keeps it rather than the
// wait status, so a request for a module fails instead of answering "loaded".
#include "linux/kmod.h"

#include "asm/errno.h"
#include "linux/fs_struct.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"
#include "linux/workqueue.h"
#include "os2/qvioctl.h"

namespace tavro {

extern int errno;

char modprobe_path[KMOD_PATH_LEN] = "/sbin/modprobe";
atomic_t kmod_concurrent = ATOMIC_INIT(0);
int kmod_loop_msg;
workqueue_struct* khelper_wq;

namespace {

constexpr char kModule[] = "lk_kmod";
constexpr u32 kExecve = 11;
constexpr int kMaxModprobes = 50;
constexpr int kLoopMessages = 5;

char env_home[] = "HOME=/";
char env_term[] = "TERM=linux";
char env_path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
char* modprobe_envp[] = {env_home, env_term, env_path, nullptr};

// The exec step, in a thread of its own: signals and CPUs as a new program finds them, then
// execve through the gate. It returns only when the program could not be started.
int exec_usermodehelper(void* data) {
  subprocess_info* sub_info = static_cast<subprocess_info*>(data);
  task_struct* me = current;
  flush_signals(me);
  spin_lock_irq(&me->sighand->siglock);
  flush_signal_handlers(me, 1);
  sigemptyset(&me->blocked);
  recalc_sigpending();
  spin_unlock_irq(&me->sighand->siglock);
  set_cpus_allowed(me, ~0u);

  // Without a root directory no program can be found.
  long retval = -ENOENT;
  if (me->fs && me->fs->root) {
    retval = QV_SYSCALL3(kExecve, reinterpret_cast<u32>(sub_info->path),
                         reinterpret_cast<u32>(sub_info->argv), reinterpret_cast<u32>(sub_info->envp));
    if (retval >= -125 && retval <= -1) errno = (int)-retval;
  }
  sub_info->retval = (s32)retval;
  do_exit((-retval & 0xFF) << 8);
}

// Starts the exec step as its child and waits for it. The child's failure, when it recorded
// one, is the answer; otherwise its wait status.
int wait_for_helper(void* data) {
  subprocess_info* sub_info = static_cast<subprocess_info*>(data);
  k_sigaction sa = {};
  sa.sa_handler_ = SIG_IGN;
  sigaddset(&sa.sa_mask, SIGCHLD);
  do_sigaction(SIGCHLD, &sa, nullptr);
  allow_signal(SIGCHLD);

  sub_info->retval = 0;
  int pid = kernel_thread(exec_usermodehelper, sub_info, SIGCHLD);
  if (pid < 0) {
    sub_info->retval = pid;
  } else {
    unsigned int status = 0;
    long waited = sys_wait4(pid, &status, 0, nullptr);
    if (sub_info->retval == 0) sub_info->retval = waited < 0 ? (s32)waited : (s32)status;
  }
  complete(sub_info->complete);
  return 0;
}

// The work item, on khelper.
// The record lies on the caller's stack: once a waiting request's helper has completed it,
// the caller may be gone, so nothing of it is read after the helper starts.
void __call_usermodehelper(void* data) {
  subprocess_info* sub_info = static_cast<subprocess_info*>(data);
  int wait = sub_info->wait;
  int pid;
  if (wait)
    pid = kernel_thread(wait_for_helper, sub_info, CLONE_FS | CLONE_FILES | SIGCHLD);
  else
    pid = kernel_thread(exec_usermodehelper, sub_info, CLONE_VFORK | SIGCHLD);
  if (pid < 0) {
    sub_info->retval = pid;
    complete(sub_info->complete);
  } else if (!wait) {
    // The vfork has held this thread until the child's execve is over.
    complete(sub_info->complete);
  }
}

int usermodehelper_init(void) {
  khelper_wq = create_singlethread_workqueue("khelper");
  if (!khelper_wq) QV_BUG(kModule, __LINE__);
  return 0;
}

}  // namespace

__initcall(usermodehelper_init);

int call_usermodehelper(char* path, char** argv, char** envp, int wait) {
  if (!khelper_wq) return -EBUSY;
  if (path[0] == 0) return 0;
  DECLARE_COMPLETION(done);
  subprocess_info sub_info = {&done, path, argv, envp, wait, 0};
  work_struct work;
  INIT_WORK(&work, __call_usermodehelper, &sub_info);
  queue_work(khelper_wq, &work);
  wait_for_completion(&done);
  return sub_info.retval;
}
EXPORT_SYMBOL(call_usermodehelper);

int (*qv_request_module_hook)(const char* name);

int request_module(const char* fmt, ...) {
  char module_name[MODULE_NAME_LEN];
  va_list args;
  va_start(args, fmt);
  int len = vsnprintf(module_name, sizeof module_name, fmt, args);
  va_end(args);
  if (len >= (int)MODULE_NAME_LEN) return -ENAMETOOLONG;
  if (qv_request_module_hook) return qv_request_module_hook(module_name);

  int max_modprobes = max_threads / 2 < kMaxModprobes ? max_threads / 2 : kMaxModprobes;
  atomic_inc(&kmod_concurrent);
  if (atomic_read(&kmod_concurrent) > max_modprobes) {
    if (kmod_loop_msg++ < kLoopMessages)
      printk(KERN_ERR "request_module: runaway loop modprobe %s\n", module_name);
    atomic_dec(&kmod_concurrent);
    return -ENOMEM;
  }
  char quiet[] = "-q", dashes[] = "--";
  char* argv[] = {modprobe_path, quiet, dashes, module_name, nullptr};
  int ret = call_usermodehelper(modprobe_path, argv, modprobe_envp, 1);
  atomic_dec(&kmod_concurrent);
  return ret;
}
EXPORT_SYMBOL(request_module);

}  // namespace tavro
