// Sending, queueing and taking signals, the masks, the handler table and the synchronous wait,
// made by Linux tasks of a booted scheduler on each other and on themselves. Each table's rows
// run in order in one task and print what they saw; the test compares the lines.
#include <gtest/gtest.h>

#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/kernel/signal_tasks.h"

#include "asm/errno.h"
#include "linux/capability.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"
#include "linux/time.h"

// Inside the driver's namespace, so that its names win over the C library's of the same
// spelling (sigset_t, sigqueue, snprintf).
namespace tavro {
namespace {

using linux_tasks::LinuxTasks;
using signal_tasks::Identity;
using signal_tasks::SignalTasks;

// Adds nothing to SignalTasks; it only gives both tables one suite name.
class Signals : public SignalTasks {};

constexpr u32 kHandler = 0x00012340;  // a program's address: neither default nor ignore
// Calls aimed at this pid must answer -3 (ESRCH), so no task may hold it.
constexpr int kMissing = 9999;

// One scenario: run writes a single line of at most size bytes, and the test compares that whole
// line with expect.
struct Row {
  const char* name;
  void (*run)(char* out, int size);
  const char* expect;
};

// What the rows of a table saw, filled by the task that runs them.
struct Seen {
  // At most 32 rows fit, and snprintf cuts a line at 95 characters and its terminator. Raise these
  // numbers before a table or a line outgrows them.
  char text[32][96];
  // Set after the last row has written its line. The test polls it from outside the task, hence
  // volatile.
  volatile u32 done;
};

// ---- helpers the rows call (driver code) ----

int entries(const sigpending* p, int sig) {
  // Counts queue entries rather than reading the signal's bit: a signal can be pending with its
  // bit set and no entry, and a real-time signal can have several entries behind one bit.
  int n = 0;
  for (const list_head* l = p->list.next; l != &p->list; l = l->next)
    if (list_entry(l, sigqueue, list)->info.si_signo == sig) n++;
  return n;
}
// Reads the bit and turns it into exactly 1 or 0, so that callers can add and combine the answers.
int pending_in(const sigpending* p, int sig) { return sigismember(&p->signal, sig) ? 1 : 0; }
// Looks in the task's private queue and in the one its group shares. The two answers are ORed, so
// a signal pending in both still counts as 1.
int pending_anywhere(const task_struct* t, int sig) {
  return pending_in(&t->pending, sig) | pending_in(&t->signal->shared_pending, sig);
}
siginfo queue_info(int code) {
  siginfo info;
  // Leaves si_signo at 0. sys_rt_sigqueueinfo takes the number as an argument, but a row that
  // hands the record to send_sig_info must set it itself.
  memset(&info, 0, sizeof info);
  info.si_code = code;
  info.fields.rt.sigval = 0x5A;
  return info;
}

// ---- sending ----

struct Targets {
  task_struct* same;      // the sender's uid and session, handlers at a program address
  task_struct* other;     // another uid, the same session
  task_struct* stranger;  // another uid and session
  task_struct* init;      // pid 1
};
// Filled by SendingTable before the sender starts. The first three tasks are parked in an
// uninterruptible sleep, so what the rows send them stays pending and can be inspected.
Targets g;

// The four answers are 0 for the same uid, -3 (ESRCH) for a missing pid, -1 (EPERM) for another
// uid, and 0 for that same uid once CAP_KILL is held.
void kill_zero(char* out, int size) {
  task_struct* me = current;
  int before = atomic_read(&nr_queued_signals);
  long a = sys_kill(g.same->pid, 0), b = sys_kill(kMissing, 0), c = sys_kill(g.other->pid, 0);
  me->cap_effective = 1u << CAP_KILL;
  long d = sys_kill(g.other->pid, 0);
  // Preparing the task cleared PF_SUPERPRIV, so finding it set shows that the capability was
  // really used.
  int super = (me->flags & PF_SUPERPRIV) ? 1 : 0;
  // Later rows expect the sender to be refused by tasks of another uid, so the capability must not
  // outlive this row.
  me->cap_effective = 0;
  snprintf(out, size, "%ld %ld %ld %ld super %d queued %d", a, b, c, d, super,
           atomic_read(&nr_queued_signals) - before);
}

// sys_kill feeds the shared queue and sys_tkill the private one. The second SIGUSR1 is dropped in
// each queue separately, giving 1 and 1, while signal 34 is queued twice. The row needs empty
// queues at the start; kill_zero leaves them so.
void second_instances(char* out, int size) {
  sys_kill(g.same->pid, SIGUSR1);
  sys_kill(g.same->pid, SIGUSR1);
  sys_tkill(g.same->pid, SIGUSR1);
  sys_tkill(g.same->pid, SIGUSR1);
  siginfo info = queue_info(SI_QUEUE);
  sys_rt_sigqueueinfo(g.same->pid, 34, &info);
  sys_rt_sigqueueinfo(g.same->pid, 34, &info);
  snprintf(out, size, "shared %d private %d rt %d", entries(&g.same->signal->shared_pending, SIGUSR1),
           entries(&g.same->pending, SIGUSR1), entries(&g.same->signal->shared_pending, 34));
}

// At the limit the real-time signal fails with -11 (EAGAIN), while SIGTERM is accepted but loses
// its record: taking it later yields number 15 with code, pid and uid all 0. The timer signal
// returns its own sys_private, 7, to say that it was not queued.
void queue_full(char* out, int size) {
  flush_signals(g.same);
  int room = max_queued_signals - atomic_read(&nr_queued_signals);
  // Raises the counter to the limit instead of really queueing that many signals.
  atomic_add(room, &nr_queued_signals);
  siginfo info = queue_info(SI_QUEUE);
  long rt = sys_rt_sigqueueinfo(g.same->pid, 34, &info);
  long term = sys_kill(g.same->pid, SIGTERM);
  siginfo timer = queue_info(SI_TIMER);
  timer.si_signo = SIGALRM;
  timer.fields.timer.sys_private = 7;
  int dropped = send_sig_info(SIGALRM, &timer, g.same);
  // Takes the same amount off again rather than storing the old count, so that changes made in
  // between are kept.
  atomic_sub(room, &nr_queued_signals);
  sigset_t mask;
  // Blocks every signal but SIGTERM. Lower numbers are taken first, so another pending one could
  // otherwise come out in its place.
  siginitsetinv(&mask, sigmask(SIGTERM));
  siginfo got;
  // dequeue_signal changes the queues of a task other than the caller, so the siglock must be held
  // around it.
  spin_lock_irq(&g.same->sighand->siglock);
  int taken = dequeue_signal(g.same, &mask, &got);
  spin_unlock_irq(&g.same->sighand->siglock);
  snprintf(out, size, "rt %ld term %ld timer %d taken %d code %d pid %d uid %u", rt, term, dropped,
           taken, got.si_code, got.fields.kill.pid, got.fields.kill.uid);
}

// Counts how many of the four stop signals are pending, each once even if it sits in both queues,
// so the result lies between 0 and 4.
int stops_pending(const task_struct* t) {
  int n = 0;
  for (int sig : {SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU}) n += pending_anywhere(t, sig);
  return n;
}

// Two stops go to the private queue and two to the shared one, so SIGCONT has to clear both: 4
// before, 0 after. The SIGTSTP that follows is private, yet removes the SIGCONT waiting in the
// shared queue.
void continue_and_stop(char* out, int size) {
  flush_signals(g.same);
  sys_tkill(g.same->pid, SIGSTOP);
  sys_kill(g.same->pid, SIGTSTP);
  sys_tkill(g.same->pid, SIGTTIN);
  sys_kill(g.same->pid, SIGTTOU);
  int before = stops_pending(g.same);
  sys_kill(g.same->pid, SIGCONT);
  int after = stops_pending(g.same), cont = pending_anywhere(g.same, SIGCONT);
  sys_tkill(g.same->pid, SIGTSTP);
  snprintf(out, size, "before %d after %d cont %d, then cont %d tstp %d", before, after, cont,
           pending_anywhere(g.same, SIGCONT), pending_anywhere(g.same, SIGTSTP));
}

void kernel_codes_and_everyone(char* out, int size) {
  // Signals left by earlier rows would be mistaken for ones that kill(-1) sent.
  for (task_struct* t : {g.same, g.other, g.init, current}) flush_signals(t);
  // SI_USER is 0, and codes from 0 up are reserved for the kernel, so the call is refused with -1
  // (EPERM).
  siginfo info = queue_info(SI_USER);
  long claimed = sys_rt_sigqueueinfo(g.same->pid, 34, &info);
  // Passes over pid 1 and the sender. The task with another uid refuses the signal, but that does
  // not fail the call as a whole, which still returns 0.
  long all = sys_kill(-1, SIGUSR2);
  snprintf(out, size, "%ld all %ld same %d other %d init %d self %d", claimed, all,
           pending_anywhere(g.same, SIGUSR2), pending_anywhere(g.other, SIGUSR2),
           pending_anywhere(g.init, SIGUSR2), pending_anywhere(current, SIGUSR2));
}

// Pid 0 is invalid (-22), a thread group that does not match the pid counts as not found (-3), the
// matching pair succeeds, and a missing pid gives -3.
void thread_kills(char* out, int size) {
  snprintf(out, size, "%ld %ld %ld %ld", sys_tkill(0, SIGUSR2),
           sys_tgkill(g.same->tgid + 1000, g.same->pid, SIGUSR2),
           sys_tgkill(g.same->tgid, g.same->pid, SIGUSR2), sys_tkill(kMissing, SIGUSR2));
}

// Neither target has the sender's uid. SIGCONT still reaches the first, which shares session 50,
// and is refused with -1 by the one in session 60.
void continue_in_the_session(char* out, int size) {
  snprintf(out, size, "%ld %ld", sys_kill(g.other->pid, SIGCONT), sys_kill(g.stranger->pid, SIGCONT));
}

void quit_a_group(char* out, int size) {
  // This row spawns from inside a task, without start(), so it sets next itself. The default
  // handler matters: SIGQUIT must be fatal here, which a handler address would prevent.
  signal_tasks::next = Identity{};
  task_struct* quitter = LinuxTasks::spawn(signal_tasks::park, nullptr, "quitter",
                                           signal_tasks::give_signal_state);
  long r = sys_kill(quitter->pid, SIGQUIT);
  // The quitter sleeps uninterruptibly, so the pending SIGKILL does not wake it and its records
  // can still be read. Code 3 is SIGQUIT's number.
  signal_struct* s = quitter->signal;
  snprintf(out, size, "%ld exit %d code %d stop %d kill %d", r, s->group_exit, s->group_exit_code,
           s->group_stop_count, pending_in(&quitter->pending, SIGKILL));
}

// SIGUSR2 (12) and SIGTERM (15) are private and SIGUSR1 (10) is shared. The private queue is
// emptied first, lowest number first, so 10 comes third although it is the smallest. The fourth
// call finds nothing and returns 0.
void dequeue_order(char* out, int size) {
  flush_signals(g.same);
  sys_tkill(g.same->pid, SIGUSR2);
  sys_kill(g.same->pid, SIGUSR1);
  sys_tkill(g.same->pid, SIGTERM);
  sigset_t none;
  sigemptyset(&none);
  siginfo info;
  int got[4];
  spin_lock_irq(&g.same->sighand->siglock);
  for (int& sig : got) sig = dequeue_signal(g.same, &none, &info);
  spin_unlock_irq(&g.same->sighand->siglock);
  snprintf(out, size, "%d %d %d %d", got[0], got[1], got[2], got[3]);
}

// Negative numbers are errno values: -1 EPERM, -3 ESRCH, -11 EAGAIN, -22 EINVAL. What one row
// leaves pending is still there for the next unless that row flushes it, so check the neighbours
// before moving a row.
const Row sending[] = {
    {"kill with signal 0 checks and queues nothing", kill_zero, "0 -3 -1 0 super 1 queued 0"},
    {"a second classic signal is dropped, a real-time one queues again", second_instances,
     "shared 1 private 1 rt 2"},
    {"at the queue limit", queue_full, "rt -11 term 0 timer 7 taken 15 code 0 pid 0 uid 0"},
    {"SIGCONT clears the stops from every queue, and the reverse", continue_and_stop,
     "before 4 after 0 cont 1, then cont 0 tstp 1"},
    {"a kernel code from a program; kill(-1)", kernel_codes_and_everyone,
     "-1 all 0 same 1 other 0 init 0 self 0"},
    {"tkill of pid 0, tgkill of another group, a missing pid", thread_kills, "-22 -3 0 -3"},
    {"SIGCONT within the session", continue_in_the_session, "0 -1"},
    {"a core-dumping signal ends the group at once", quit_a_group, "0 exit 1 code 3 stop 0 kill 1"},
    {"the private queue first, then the lowest number", dequeue_order, "12 15 10 0"},
};
// Must not exceed the 32 lines of Seen.
constexpr int kSending = sizeof sending / sizeof sending[0];

Seen seen_sending;

void run_sending(void*) {
  for (int i = 0; i < kSending; i++) sending[i].run(seen_sending.text[i], sizeof seen_sending.text[i]);
  seen_sending.done = 1;
}

// The targets are started first because the rows use g without checking it. The sender gets the
// same identity as the first target, so its uid is 100 and its session 50.
TEST_F(Signals, SendingTable) {
  boot();
  Identity mine;
  mine.handler = kHandler;
  g.same = start(signal_tasks::park, nullptr, "same", mine);
  Identity other = mine;
  other.uid = 200;
  g.other = start(signal_tasks::park, nullptr, "other", other);
  Identity stranger = other;
  stranger.uid = 300;
  stranger.session = stranger.pgrp = 60;
  g.stranger = start(signal_tasks::park, nullptr, "stranger", stranger);
  g.init = linux_tasks::init_process();
  start(run_sending, nullptr, "sender", mine);
  ASSERT_TRUE(wait_until([] { return seen_sending.done != 0; }, 10000));
  for (int i = 0; i < kSending; i++) EXPECT_EQ(std::string(seen_sending.text[i]), sending[i].expect) << sending[i].name;
}

// ---- waits and masks, on the task itself ----

task_struct* g_waiter;

// Sends SIGUSR1 to the waiter once it sleeps.
void interrupter(void*) {
  // Polls every two jiffies until the waiter is asleep. A signal sent earlier would already be
  // pending when the wait begins, and the row would not show a sleep being broken.
  while (g_waiter->state != TASK_INTERRUPTIBLE) {
    // schedule_timeout returns at once to a task still marked running, so the state must be set
    // before every call.
    set_current_state(TASK_INTERRUPTIBLE);
    schedule_timeout(2);
  }
  sys_tkill(g_waiter->pid, SIGUSR1);
}

// *took: the jiffies the wait lasted; *slept (if asked): whether the task slept in it at all,
// which answers "at once" whatever the clock did meanwhile (a tick moves jiffies by ten).
long wait_for(int sig, s32 sec, s32 nsec, siginfo* info, u32* took, bool* slept = nullptr) {
  // Covers one signal, in the first word of the set, so sig must be between 1 and 32.
  sigset_t set;
  siginitset(&set, sigmask(sig));
  timespec ts = {sec, nsec};
  u32 start = jiffies;
  // Counts voluntary context switches; any sleep inside the call raises it.
  u32 switches = current->nvcsw;
  long r = sys_rt_sigtimedwait(&set, info, &ts, sizeof set);
  *took = jiffies - start;
  if (slept) *slept = current->nvcsw != switches;
  return r;
}

// Pending signals are dropped before the mask is opened, so unblocking cannot make an old one
// deliverable in the next row.
void clean(task_struct* me) {
  flush_signals(me);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void zero_timeout(char* out, int size) {
  siginfo info;
  u32 took;
  bool slept = true;
  long r = wait_for(SIGUSR1, 0, 0, &info, &took, &slept);
  snprintf(out, size, "%ld at once %d", r, !slept);
}

// The five seconds must go unused. The result is the signal's number, 10, the code -6 is SI_TKILL,
// and the signal is no longer pending because the wait consumed it.
void already_pending(char* out, int size) {
  task_struct* me = current;
  sys_tkill(me->pid, SIGUSR1);
  siginfo info;
  u32 took;
  bool slept = true;
  long r = wait_for(SIGUSR1, 5, 0, &info, &took, &slept);
  snprintf(out, size, "%ld at once %d code %d pid ok %d pending %d", r, !slept, info.si_code,
           info.fields.kill.pid == me->tgid, signal_pending(me) ? 1 : 0);
}

void hundred_ms(char* out, int size) {
  siginfo info;
  u32 took;
  long r = wait_for(SIGUSR1, 0, 100000000, &info, &took);
  snprintf(out, size, "%ld 32 jiffies %d", r, took >= 32);
  // A wait that ended early replaces the line with its real length, so the failed comparison shows
  // the figure.
  if (took < 32) snprintf(out, size, "%ld took %u", r, took);
}

// SIGUSR1 is outside the awaited set, so it ends the wait with -4 (EINTR). The wait changes the
// mask while it sleeps; afterwards the SIGTERM bit, 0x4000, must be back and real_blocked empty.
void another_signal(char* out, int size) {
  task_struct* me = current;
  sigset_t blocked;
  siginitset(&blocked, sigmask(SIGTERM));
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
  // Set before the spawn, because the interrupter reads it as soon as it runs.
  g_waiter = me;
  int pid = linux_tasks::spawn_pid(interrupter, nullptr, "interrupter");
  siginfo info;
  u32 took;
  long r = wait_for(SIGUSR2, 5, 0, &info, &took);
  snprintf(out, size, "%ld early %d blocked %x real %x", r, took < 1000, me->blocked.sig[0],
           me->real_blocked.sig[0]);
  // The SIGUSR1 that broke the wait is still pending and would interrupt sys_wait4 too, so it goes
  // first.
  clean(me);
  // Reaps the interrupter. Later rows wait for any child, and one left here would be found in
  // place of theirs.
  sys_wait4(pid, nullptr, 0, nullptr);
}

// Both signals are pending but only SIGUSR2 is blocked, so both calls report its bit alone: 1 <<
// 11 is 0x800.
void pending_reports(char* out, int size) {
  task_struct* me = current;
  sigset_t usr2, set, big;
  siginitset(&usr2, sigmask(SIGUSR2));
  sys_rt_sigprocmask(SIG_BLOCK, &usr2, nullptr, sizeof usr2);
  sys_tkill(me->pid, SIGUSR2);
  sys_tkill(me->pid, SIGTERM);
  long r = sys_rt_sigpending(&set, sizeof set);
  old_sigset_t word = 0;
  long o = sys_sigpending(&word);
  // The set is 8 bytes long, so a size of 9 is refused with -22 (EINVAL).
  long too_big = sys_rt_sigpending(&big, 9);
  snprintf(out, size, "%ld %x %x old %ld %lx big %ld", r, set.sig[0], set.sig[1], o, word, too_big);
  clean(me);
}

// SIGKILL's action may be read but not changed, the set size must be exactly 8, and valid numbers
// run from 1 to 64.
void sigaction_refusals(char* out, int size) {
  struct sigaction act = {kHandler, 0, 0, {{0, 0}}}, old;
  snprintf(out, size, "%ld %ld %ld %ld %ld", sys_rt_sigaction(SIGKILL, &act, nullptr, 8),
           sys_rt_sigaction(SIGKILL, nullptr, &old, 8), sys_rt_sigaction(SIGUSR1, &act, nullptr, 4),
           sys_rt_sigaction(0, nullptr, &old, 8), sys_rt_sigaction(65, nullptr, &old, 8));
}

// The old call knows one word: it returns the first, 3, and clears the second, which held 5.
// SIGKILL (bit 0x100) and SIGSTOP (0x40000) cannot be blocked, so ffffffff becomes fffbfeff.
void ssetmask_all(char* out, int size) {
  task_struct* me = current;
  sigset_t both = {{0x3, 0x5}};
  sys_rt_sigprocmask(SIG_SETMASK, &both, nullptr, sizeof both);
  long old = sys_ssetmask((int)0xFFFFFFFF);
  snprintf(out, size, "old %lx now %x %x get %lx", old, me->blocked.sig[0], me->blocked.sig[1],
           sys_sgetmask());
  clean(me);
}

// Valid values of how are 0 to 2. The 0xEE filling shows that a refused call writes nothing to
// old, and the mask keeps the 0x10 set beforehand.
void how_three(char* out, int size) {
  task_struct* me = current;
  sigset_t set = {{0x10, 0}}, old = {{0xEE, 0xEE}};
  old_sigset_t word = 0x10;
  sys_rt_sigprocmask(SIG_SETMASK, &set, nullptr, sizeof set);
  long a = sys_rt_sigprocmask(3, &set, &old, sizeof set);
  long b = sys_sigprocmask(3, &word, nullptr);
  long c = sys_rt_sigprocmask(SIG_BLOCK, &set, &old, 4);
  snprintf(out, size, "%ld %ld %ld mask %x old %x", a, b, c, me->blocked.sig[0], old.sig[0]);
  clean(me);
}

// Returns the previous handler and installs a one-shot action that does not block its own signal;
// these are the two flags in c0000000.
void signal_call(char* out, int size) {
  task_struct* me = current;
  unsigned long old = sys_signal(SIGUSR1, reinterpret_cast<__sighandler_t>(0x4560));
  const k_sigaction& k = me->sighand->action[SIGUSR1 - 1];
  long kill = (long)sys_signal(SIGKILL, reinterpret_cast<__sighandler_t>(0x4560));
  snprintf(out, size, "old %lx now %x flags %x restorer %x mask %x kill %ld", old, k.sa_handler_,
           k.sa_flags, k.sa_restorer, k.sa_mask.sig[0], kill);
  // Later rows count on the handler the task started with.
  me->sighand->action[SIGUSR1 - 1].sa_handler_ = kHandler;
}

// SIGUSR1 waits in both queues and ignoring it empties both, whereas the two instances of signal
// 34 stay queued until clean().
void ignoring_discards(char* out, int size) {
  task_struct* me = current;
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);  // so that nothing pending stops the sigaction
  sys_tkill(me->pid, SIGUSR1);
  sys_kill(me->pid, SIGUSR1);
  siginfo info = queue_info(SI_QUEUE);
  sys_rt_sigqueueinfo(me->pid, 34, &info);
  sys_rt_sigqueueinfo(me->pid, 34, &info);
  struct sigaction ign = {SIGH_IGN, 0, 0, {{0, 0}}};
  long a = sys_rt_sigaction(SIGUSR1, &ign, nullptr, 8);
  long b = sys_rt_sigaction(34, &ign, nullptr, 8);
  snprintf(out, size, "%ld %ld usr1 %d rt %d", a, b, pending_anywhere(me, SIGUSR1),
           entries(&me->signal->shared_pending, 34));
  clean(me);
  me->sighand->action[SIGUSR1 - 1].sa_handler_ = kHandler;
  me->sighand->action[34 - 1].sa_handler_ = kHandler;
}

// The destination starts as 0xEE bytes, so a field that is not copied shows up: sys_private is
// kernel-internal and stays eeeeeeee. The unmapped address 0x1000 gives -14 (EFAULT).
void timer_copy(char* out, int size) {
  siginfo k, user;
  memset(&k, 0, sizeof k);
  k.si_signo = SIGALRM;
  k.si_code = SI_TIMER;
  k.fields.timer.tid = 5;
  k.fields.timer.overrun = 2;
  k.fields.timer.sigval = 0x77;
  k.fields.timer.sys_private = 9;
  memset(&user, 0xEE, sizeof user);
  long r = copy_siginfo_to_user(&user, &k);
  long bad = copy_siginfo_to_user(reinterpret_cast<siginfo*>(0x1000), &k);
  snprintf(out, size, "%ld %d %d id %d overrun %d value %x private %x bad %ld", r, user.si_signo,
           user.si_code, user.fields.timer.tid, user.fields.timer.overrun,
           user.fields.timer.sigval, (u32)user.fields.timer.sys_private, bad);
}

// With a signal pending the call backs out with -513 (ERESTARTNOINTR), to be repeated after
// delivery. Once clean() has dropped the signal, the same call succeeds.
void sigaction_while_pending(char* out, int size) {
  task_struct* me = current;
  sys_tkill(me->pid, SIGUSR1);
  struct sigaction act = {kHandler, 0, 0, {{0, 0}}};
  long r = sys_rt_sigaction(SIGUSR2, &act, nullptr, 8);
  clean(me);
  snprintf(out, size, "%ld then %ld", r, sys_rt_sigaction(SIGUSR2, &act, nullptr, 8));
}

void restart_and_pause(char* out, int size) {
  task_struct* me = current;
  long restart = sys_restart_syscall();
  // Must be pending before sys_pause, which would otherwise sleep with nobody to wake it.
  sys_tkill(me->pid, SIGUSR1);
  long pause = sys_pause();
  clean(me);
  snprintf(out, size, "%ld %ld", restart, pause);
}

void quick_child(void*) {}

// With SIGCHLD ignored the child leaves no zombie, so the wait ends with -10 (ECHILD) and no
// SIGCHLD is pending. This holds only if the task has no other child left.
void child_reaps_itself(char* out, int size) {
  task_struct* me = current;
  me->sighand->action[SIGCHLD - 1].sa_handler_ = SIGH_IGN;
  int pid = linux_tasks::spawn_pid(quick_child, nullptr, "child");
  u32 status = 0xFFFFFFFF;
  long r = sys_wait4(-1, &status, 0, nullptr);
  snprintf(out, size, "%ld pending %d forked %d", r, pending_anywhere(me, SIGCHLD), pid > 0);
  me->sighand->action[SIGCHLD - 1].sa_handler_ = kHandler;
}

// Reaping the child does not consume its SIGCHLD, so a wait with a zero timeout can still take it:
// signal 17, code 1 for a normal exit, and the child's pid.
void child_reported(char* out, int size) {
  task_struct* me = current;
  int pid = linux_tasks::spawn_pid(quick_child, nullptr, "child");
  u32 status = 0xFFFFFFFF;
  long r = sys_wait4(-1, &status, 0, nullptr);
  siginfo info;
  u32 took;
  long sig = wait_for(SIGCHLD, 0, 0, &info, &took);
  snprintf(out, size, "pid ok %d status %u sig %ld code %d child ok %d", r == pid, status, sig,
           info.si_code, info.fields.chld.pid == pid);
  clean(me);
}

// A positive first number is usually the signal taken. -513 and -514 are the kernel's internal
// restart codes, seen here because the rows call the functions directly.
const Row waits[] = {
    {"a zero timeout", zero_timeout, "-11 at once 1"},
    {"a pending signal", already_pending, "10 at once 1 code -6 pid ok 1 pending 0"},
    {"a 100 ms wait", hundred_ms, "-11 32 jiffies 1"},
    {"another signal", another_signal, "-4 early 1 blocked 4000 real 0"},
    {"sigpending reports only blocked signals", pending_reports, "0 800 0 old 0 800 big -22"},
    {"sigaction of SIGKILL, sigsetsize 4, numbers 0 and 65", sigaction_refusals, "-22 0 -22 -22 -22"},
    {"ssetmask of every bit", ssetmask_all, "old 3 now fffbfeff 0 get fffbfeff"},
    {"how 3", how_three, "-22 -22 -22 mask 10 old ee"},
    {"signal()", signal_call, "old 12340 now 4560 flags c0000000 restorer 0 mask 0 kill -22"},
    {"ignoring discards classic instances, real-time ones stay", ignoring_discards, "0 0 usr1 0 rt 2"},
    {"a timer signal's copy", timer_copy, "0 14 -2 id 5 overrun 2 value 77 private eeeeeeee bad -14"},
    {"sigaction while a signal is pending", sigaction_while_pending, "-513 then 0"},
    {"restart_syscall and pause", restart_and_pause, "-4 -514"},
    {"SIGCHLD ignored: a child reaps itself", child_reaps_itself, "-10 pending 0 forked 1"},
    {"a child's exit with a SIGCHLD handler", child_reported,
     "pid ok 1 status 0 sig 17 code 1 child ok 1"},
};
constexpr int kWaits = sizeof waits / sizeof waits[0];

Seen seen_waits;

void run_waits(void*) {
  for (int i = 0; i < kWaits; i++) waits[i].run(seen_waits.text[i], sizeof seen_waits.text[i]);
  seen_waits.done = 1;
}

// One task runs the whole table on itself, so each row has to leave the mask, the queues and the
// handlers as the next one expects them.
TEST_F(Signals, WaitsAndMasksTable) {
  boot();
  Identity mine;
  mine.handler = kHandler;
  start(run_waits, nullptr, "waiter", mine);
  ASSERT_TRUE(wait_until([] { return seen_waits.done != 0; }, 20000));
  for (int i = 0; i < kWaits; i++) EXPECT_EQ(std::string(seen_waits.text[i]), waits[i].expect) << waits[i].name;
}

}  // namespace
}  // namespace tavro
