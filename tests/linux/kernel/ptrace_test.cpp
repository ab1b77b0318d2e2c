// Process tracing as kernel code: attach and its refusals, the generic requests, detach, and
// the stop a traced fork reports, between Linux tasks that have address spaces of their own.
#include <gtest/gtest.h>

#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/kernel/signal_tasks.h"

#include "asm/errno.h"
#include "linux/capability.h"
#include "linux/kernel.h"
#include "linux/ptrace.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"
#include "linux/time.h"
#include "os2/qvcurrent.h"

extern "C" void qv_kernel_thread_helper(void);

// Inside the driver's namespace, so that its names win over the C library's.
namespace tavro {
namespace {

using linux_tasks::LinuxTasks;
using signal_tasks::Identity;

class Tracing : public signal_tasks::SignalTasks {};

constexpr u32 kHandler = 0x00012340;

// The next task prepared gets an address space of its own, dumpable or not.
volatile u32 g_dumpable = 1;

void with_mm(task_struct* child, void* arg) {
  signal_tasks::give_signal_state(child, arg);
  mm_struct* mm = mm_alloc();
  if (!mm) return;
  mm->dumpable = g_dumpable;
  spin_lock(&mmlist_lock);
  list_add(&mm->mmlist, &init_mm.mmlist);
  mmlist_nr++;
  spin_unlock(&mmlist_lock);
  child->mm = child->active_mm = mm;
}

task_struct* spawn_with_mm(linux_tasks::Body body, const char* name, Identity id, u32 dumpable) {
  signal_tasks::next = id;
  g_dumpable = dumpable;
  return LinuxTasks::spawn(body, nullptr, name, with_mm);
}

struct Seen {
  char text[8][128];
  volatile u32 done;
};
Seen seen;

// ---- the traced fork ----

volatile u32 g_go, g_forked_pid;

volatile u32 g_release_grandchild;

// Ends only once the tracer has seen the forker's stop, whose SIGCHLD it would otherwise race.
int grandchild(void*) {
  while (!g_release_grandchild) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_timeout(2);
  }
  return 0;
}

// Waits (without a signal waking it) for the tracer's go, then forks as fork does, not as
// kernel_thread, whose forks are never traced: a child starting at the kernel threads' first
// code, with SIGCHLD for its parent.
void forker(void*) {
  while (!g_go) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_timeout(2);
  }
  pt_regs regs = {};
  regs.ebx = reinterpret_cast<u32>(grandchild);
  regs.xds = regs.xes = 0x7B;
  regs.orig_eax = -1;
  regs.eip = reinterpret_cast<u32>(&qv_kernel_thread_helper);
  regs.xcs = 0x60;
  regs.eflags = 0x286;
  g_forked_pid = (u32)do_fork(SIGCHLD | CLONE_VM, 0, &regs, 0, nullptr, nullptr);
}

bool wait_state(task_struct* t, s32 state) {
  for (int i = 0; i < 3000 && t->state != state; i++) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_timeout(1);
  }
  return t->state == state;
}

void tracer(void*) {
  task_struct* me = current;
  Identity mine;
  mine.handler = kHandler;

  // Refusals: pid 1, oneself, a kernel thread, an OS/2 caller's task, another uid, a task
  // whose address space may not be dumped.
  signal_tasks::next = mine;
  task_struct* kthread =
      LinuxTasks::spawn(signal_tasks::park, nullptr, "kthread", signal_tasks::give_signal_state);
  task_struct* caller = spawn_with_mm(signal_tasks::park, "os2 caller", mine, 1);
  QV_set_ti_for_pidtid(caller->thread_info, 0x77, 1);  // the stack of a captured program
  Identity other = mine;
  other.uid = 200;
  task_struct* stranger = spawn_with_mm(signal_tasks::park, "stranger", other, 1);
  task_struct* secret = spawn_with_mm(signal_tasks::park, "secret", mine, 0);
  snprintf(seen.text[0], sizeof seen.text[0], "%d %d %d %d %d %d", ptrace_attach(linux_tasks::init_process()),
           ptrace_attach(me), ptrace_attach(kthread), ptrace_attach(caller), ptrace_attach(stranger),
           ptrace_attach(secret));
  QV_unset_ti_for_pidtid(caller->thread_info, 0x77, 1);

  // An attach: traced, SIGSTOP pending, not stopped; linked under the tracer; no second one.
  task_struct* t = spawn_with_mm(signal_tasks::park, "traced", mine, 1);
  task_struct* born_of = t->real_parent;
  int a = ptrace_attach(t);
  snprintf(seen.text[1], sizeof seen.text[1], "%d ptrace %x stop %d stopped %d parent %d real %d again %d",
           a, t->ptrace, sigismember(&t->pending.signal, SIGSTOP) ? 1 : 0,
           t->state == TASK_STOPPED, t->parent == me, t->real_parent == born_of, ptrace_attach(t));

  // Options.
  int o80 = ptrace_request(t, PTRACE_SETOPTIONS, 0, 0x80);
  int o41 = ptrace_request(t, PTRACE_SETOPTIONS, 0, 0x41);
  u32 opts = t->ptrace & PT_TRACE_MASK;
  int old = ptrace_request(t, PTRACE_OLDSETOPTIONS, 0, 0x02);
  snprintf(seen.text[2], sizeof seen.text[2], "%d %d %x old %d %x", o80, o41, opts, old,
           t->ptrace & PT_TRACE_MASK);

  // No siginfo to report; memory that cannot be pinned; detach with 65; the event message.
  siginfo info;
  char data[16];
  u32 msg = 0xEEEEEEEE;
  t->ptrace_message = 42;
  int ev = ptrace_request(t, PTRACE_GETEVENTMSG, 0, reinterpret_cast<long>(&msg));
  snprintf(seen.text[3], sizeof seen.text[3], "%d %d read %d write %d detach %d other %d event %d %u",
           ptrace_request(t, PTRACE_GETSIGINFO, 0, reinterpret_cast<long>(&info)),
           ptrace_request(t, PTRACE_SETSIGINFO, 0, reinterpret_cast<long>(&info)),
           ptrace_readdata(t, 0x10000000, data, sizeof data),
           ptrace_writedata(t, data, 0x10000000, sizeof data), ptrace_detach(t, 65),
           ptrace_request(t, 0x4204, 0, 0), ev, msg);
  int d = ptrace_detach(t, 0);
  snprintf(seen.text[4], sizeof seen.text[4], "%d ptrace %x parent back %d check %d", d, t->ptrace,
           t->parent == born_of, ptrace_check_attach(t, 1));

  // A traced fork stops the forker and tells the tracer; detach lets it go on.
  me->sighand->action[SIGCHLD - 1].sa_handler_ = kHandler;
  task_struct* f = spawn_with_mm(forker, "forker", mine, 1);
  ptrace_attach(f);
  ptrace_request(f, PTRACE_SETOPTIONS, 0, PTRACE_O_TRACEFORK);
  g_go = 1;
  bool stopped = wait_state(f, TASK_STOPPED);
  sigset_t chld;
  siginitset(&chld, sigmask(SIGCHLD));
  timespec zero = {0, 0};
  long sig = sys_rt_sigtimedwait(&chld, &info, &zero, sizeof chld);
  int check = ptrace_check_attach(f, 0);
  u32 code = (u32)f->exit_code;
  g_release_grandchild = 1;
  u32 message = f->ptrace_message;
  ptrace_detach(f, 0);
  bool went_on = wait_state(f, TASK_ZOMBIE);
  int forker_pid = f->pid;
  message = message == g_forked_pid && message != 0;
  snprintf(seen.text[5], sizeof seen.text[5],
           "stopped %d sig %ld code %x status %d pid %d check %d exit %x message %u on %d", stopped,
           sig, (u32)info.si_code, info.fields.chld.status, info.fields.chld.pid == f->pid, check,
           code, message, went_on);
  // The grandchild was traced from its birth: the tracer collects it.
  sys_wait4((int)g_forked_pid, nullptr, __WALL, nullptr);
  sys_wait4(forker_pid, nullptr, __WALL, nullptr);
  seen.done = 1;
}

TEST_F(Tracing, AttachRequestsDetachAndATracedFork) {
  boot();
  Identity mine;
  mine.handler = kHandler;
  start(tracer, nullptr, "tracer", mine);
  ASSERT_TRUE(wait_until([] { return seen.done != 0; }, 20000));
  const char* expect[] = {
      "-1 -1 -1 -1 -1 -1",
      "0 ptrace 1 stop 1 stopped 0 parent 1 real 1 again -1",
      "-22 0 204 old 0 10",
      "-22 -22 read -5 write -5 detach -5 other -5 event 0 42",
      "0 ptrace 0 parent back 1 check -3",
      "stopped 1 sig 17 code 4 status 5 pid 1 check 0 exit 105 message 1 on 1",
  };
  for (int i = 0; i < 6; i++) EXPECT_EQ(std::string(seen.text[i]), expect[i]) << i;
}

}  // namespace
}  // namespace tavro
