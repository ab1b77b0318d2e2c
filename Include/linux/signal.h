// Signals: the records a signal travels in, sending and queueing them, the masks and handler
// table, waiting for them and telling parents of their children. Signals are queued, waited
// for and cancel each other; the system-call exit acts on them only for OS/2 programs' calls
// (os2/arch/kernel/oak_signal).
#pragma once
#include "linux/sched.h"
#include "linux/types.h"

// Signal numbers of the i386 kernel interface (the host's own headers give them the same).
#ifndef SIGHUP
#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGSTKFLT 16
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGURG 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGWINCH 28
#define SIGIO 29
#define SIGPWR 30
#define SIGSYS 31
#endif
#ifndef SIG_DFL
#define SIG_DFL 0
#define SIG_IGN 1
#endif
#ifndef SIG_DFL
#define SIG_DFL 0
#define SIG_IGN 1
#endif
#ifndef SIG_BLOCK
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2
#endif
// Action flags.
#ifndef SA_NOCLDSTOP
#define SA_NOCLDSTOP 0x00000001
#define SA_NOCLDWAIT 0x00000002
#endif
#ifndef SA_NOMASK
#define SA_NOMASK 0x40000000
#define SA_ONESHOT 0x80000000
#endif

// The C library's <signal.h> gives these names other meanings; the driver's are the kernel's.
#undef _NSIG
#undef SIGRTMIN
#undef sigmask
#define _NSIG 64
#define SIGRTMIN 32

namespace tavro {

// The handler words of the table: default and ignore (the C library's SIG_DFL and SIG_IGN are
// pointers); any other value is an address in a program.
constexpr u32 SIGH_DFL = 0;
constexpr u32 SIGH_IGN = 1;

// si_code: the high 16 bits say which view of the union holds the details.
constexpr s32 __SI_KILL = 0;
constexpr s32 __SI_TIMER = 0x10000;
constexpr s32 __SI_POLL = 0x20000;
constexpr s32 __SI_FAULT = 0x30000;
constexpr s32 __SI_CHLD = 0x40000;
constexpr s32 __SI_RT = 0x50000;
constexpr s32 __SI_MESGQ = 0x60000;
constexpr s32 SI_USER = 0;
constexpr s32 SI_KERNEL = 0x80;
constexpr s32 SI_QUEUE = -1;
constexpr s32 SI_TIMER = __SI_TIMER | 0xFFFE;  // -2 as a program sees it
constexpr s32 SI_TKILL = -6;
constexpr s32 CLD_EXITED = __SI_CHLD | 1;
constexpr s32 CLD_KILLED = __SI_CHLD | 2;
constexpr s32 CLD_DUMPED = __SI_CHLD | 3;
constexpr s32 CLD_TRAPPED = __SI_CHLD | 4;
constexpr s32 CLD_STOPPED = __SI_CHLD | 5;
constexpr s32 POLL_IN = __SI_POLL | 1;
constexpr s32 POLL_OUT = __SI_POLL | 2;
constexpr s32 POLL_MSG = __SI_POLL | 3;
constexpr s32 POLL_ERR = __SI_POLL | 4;
constexpr s32 POLL_PRI = __SI_POLL | 5;
constexpr s32 POLL_HUP = __SI_POLL | 6;

// One signal's information, as programs see it too (128 bytes).
struct siginfo {
  s32 si_signo;
  s32 si_errno;
  s32 si_code;
  union {
    u32 pad[29];
    struct {
      s32 pid;
      u32 uid;
    } __packed kill;
    struct {
      s32 tid;
      s32 overrun;
      u32 sigval;
      s32 sys_private;  // the timer's requeue generation; never shown to a program
    } __packed timer;
    struct {
      s32 pid;
      u32 uid;
      u32 sigval;
    } __packed rt;
    struct {
      s32 pid;
      u32 uid;
      s32 status;
      u32 utime, stime;
    } __packed chld;
    struct {
      u32 addr;
    } __packed fault;
    struct {
      s32 band;
      s32 fd;
    } __packed poll;
  } __packed fields;
} __packed;
typedef siginfo siginfo_t;
static_assert(sizeof(siginfo) == 128);
static_assert(__builtin_offsetof(siginfo, fields) == 12);

// The special values a kernel sender passes for info.
#define SEND_SIG_NOINFO (reinterpret_cast<::tavro::siginfo*>(0))  // as from the current task
#define SEND_SIG_PRIV (reinterpret_cast<::tavro::siginfo*>(1))    // from the kernel
#define SEND_SIG_FORCED (reinterpret_cast<::tavro::siginfo*>(2))  // marked, no entry queued
inline bool is_si_special(const siginfo* info) { return reinterpret_cast<u32>(info) <= 2; }

// A queued signal. A preallocated entry belongs to a POSIX timer and is never freed by a queue.
struct sigqueue {
  list_head list;
  spinlock_t* lock;  // the siglock of the queue a preallocated entry was put on
  u32 flags;
  siginfo info;
} __packed;
static_assert(sizeof(sigqueue) == 144);
static_assert(__builtin_offsetof(sigqueue, info) == 16);
constexpr u32 SIGQUEUE_PREALLOC = 1;

// A handler entry as programs pass it: the table's own entry, 20 bytes.
struct sigaction {
  u32 sa_handler_;
  u32 sa_flags;
  u32 sa_restorer;
  sigset_t sa_mask;
} __packed;
static_assert(sizeof(sigaction) == 20);

// How a POSIX timer tells of its expiry (64 bytes).
constexpr s32 SIGEV_SIGNAL = 0;
constexpr s32 SIGEV_NONE = 1;
constexpr s32 SIGEV_THREAD = 2;
constexpr s32 SIGEV_THREAD_ID = 4;
struct sigevent {
  u32 sigev_value;
  s32 sigev_signo;
  s32 sigev_notify;
  union {
    u32 pad[13];
    s32 tid;  // SIGEV_THREAD_ID
  } __packed un;
} __packed;
static_assert(sizeof(sigevent) == 64);

// Signal sets in words of the i386 layout: signal n is bit (n - 1) % 32 of word (n - 1) / 32.
inline u32 sigmask(int sig) { return 1u << ((sig - 1) % 32); }
inline void sigaddsetmask(sigset_t* set, u32 mask) { set->sig[0] |= mask; }
inline void sigdelsetmask(sigset_t* set, u32 mask) { set->sig[0] &= ~mask; }
inline bool sigisemptyset(const sigset_t* set) { return !(set->sig[0] | set->sig[1]); }
inline void siginitset(sigset_t* set, u32 mask) {
  set->sig[0] = mask;
  set->sig[1] = 0;
}
inline void siginitsetinv(sigset_t* set, u32 mask) {
  set->sig[0] = ~mask;
  set->sig[1] = 0xFFFFFFFF;
}
inline void signotset(sigset_t* set) {
  set->sig[0] = ~set->sig[0];
  set->sig[1] = ~set->sig[1];
}
inline void sigorsets(sigset_t* r, const sigset_t* a, const sigset_t* b) {
  r->sig[0] = a->sig[0] | b->sig[0];
  r->sig[1] = a->sig[1] | b->sig[1];
}
inline void sigandsets(sigset_t* r, const sigset_t* a, const sigset_t* b) {
  r->sig[0] = a->sig[0] & b->sig[0];
  r->sig[1] = a->sig[1] & b->sig[1];
}
inline void signandsets(sigset_t* r, const sigset_t* a, const sigset_t* b) {
  r->sig[0] = a->sig[0] & ~b->sig[0];
  r->sig[1] = a->sig[1] & ~b->sig[1];
}

// The fixed sets of the rules (word 0 only: all are classic signals).
constexpr u32 SIG_KERNEL_ONLY_MASK = 1u << (SIGKILL - 1) | 1u << (SIGSTOP - 1);
constexpr u32 SIG_KERNEL_IGNORE_MASK =
    1u << (SIGCHLD - 1) | 1u << (SIGCONT - 1) | 1u << (SIGURG - 1) | 1u << (SIGWINCH - 1);
constexpr u32 SIG_KERNEL_STOP_MASK =
    1u << (SIGSTOP - 1) | 1u << (SIGTSTP - 1) | 1u << (SIGTTIN - 1) | 1u << (SIGTTOU - 1);
constexpr u32 SIG_KERNEL_COREDUMP_MASK =
    1u << (SIGQUIT - 1) | 1u << (SIGILL - 1) | 1u << (SIGTRAP - 1) | 1u << (SIGABRT - 1) |
    1u << (SIGBUS - 1) | 1u << (SIGFPE - 1) | 1u << (SIGSEGV - 1) | 1u << (SIGXCPU - 1) |
    1u << (SIGXFSZ - 1) | 1u << (SIGSYS - 1);
inline bool sig_in_mask(int sig, u32 mask) { return sig >= 1 && sig < SIGRTMIN && (mask >> (sig - 1) & 1); }
inline bool sig_kernel_only(int sig) { return sig_in_mask(sig, SIG_KERNEL_ONLY_MASK); }
inline bool sig_kernel_ignore(int sig) { return sig_in_mask(sig, SIG_KERNEL_IGNORE_MASK); }
inline bool sig_kernel_stop(int sig) { return sig_in_mask(sig, SIG_KERNEL_STOP_MASK); }
inline bool sig_kernel_coredump(int sig) { return sig_in_mask(sig, SIG_KERNEL_COREDUMP_MASK); }

// The limit of entries queued at once (sysctl "rtsig-max") and the entries allocated.
extern int max_queued_signals;
extern atomic_t nr_queued_signals;

// The start-up step that makes the "sigqueue" cache; panics without it.
void signals_init(void);

// ---- sending (info: a record or SEND_SIG_*) ----

// To one thread, no permission check: 0, -errno, or 1 when a timer's signal was ignored.
int send_sig_info(int sig, siginfo* info, task_struct* p);
// priv marks a signal sent by the kernel itself. 0 or a negative errno.
int send_sig(int sig, task_struct* p, int priv);
// Unblocks and un-ignores the signal first.
int force_sig_info(int sig, siginfo* info, task_struct* t);
void force_sig(int sig, task_struct* p);
void force_sig_specific(int sig, task_struct* t);
// To the thread group of p, after the permission check; the send_ form takes tasklist_lock.
int group_send_sig_info(int sig, siginfo* info, task_struct* p);
int send_group_sig_info(int sig, siginfo* info, task_struct* p);
// The caller holds p's siglock.
int __group_send_sig_info(int sig, siginfo* info, task_struct* p);
// By pid, to every task of a process group, to the session leaders of a session.
int kill_proc_info(int sig, siginfo* info, int pid);
int kill_pg_info(int sig, siginfo* info, int pgrp);
int __kill_pg_info(int sig, siginfo* info, int pgrp);  // the caller holds tasklist_lock
int kill_sl_info(int sig, siginfo* info, int sess);
int kill_proc(int pid, int sig, int priv);
int kill_pg(int pgrp, int sig, int priv);
int kill_sl(int sess, int sig, int priv);
// Sets TIF_SIGPENDING and wakes the task from an interruptible sleep (and a stop, resume 1).
void signal_wake_up(task_struct* t, int resume);

// Preallocated entries of POSIX timers. The sends answer 0, or 1 when the signal is ignored.
sigqueue* sigqueue_alloc(void);
void sigqueue_free(sigqueue* q);
int send_sigqueue(int sig, sigqueue* q, task_struct* p);
int send_group_sigqueue(int sig, sigqueue* q, task_struct* p);

// ---- pending sets and masks ----

// The lowest pending signal not in mask, private queue first, its information into info;
// 0 for none. The caller holds the task's siglock.
int dequeue_signal(task_struct* tsk, sigset_t* mask, siginfo* info);
// TIF_SIGPENDING from the pending sets and the blocked mask.
void recalc_sigpending_tsk(task_struct* t);
void recalc_sigpending(void);
// how: SIG_BLOCK, SIG_UNBLOCK, SIG_SETMASK; 0 or -EINVAL. The callers keep SIGKILL and
// SIGSTOP out of set.
int sigprocmask(int how, sigset_t* set, sigset_t* oldset);
// A notifier asked before a signal of mask is dequeued; none has a caller here.
void block_all_signals(int (*notifier)(void* priv), void* priv, sigset_t* mask);
void unblock_all_signals(void);
// sig 1..64; act or oact may be null. 0, -EINVAL, or -ERESTARTNOINTR while a signal is pending.
int do_sigaction(int sig, const k_sigaction* act, k_sigaction* oact);
// 0 or -EFAULT; the copy shows what the signal's class defines.
int copy_siginfo_to_user(siginfo* to, const siginfo* from);

// ---- clean-up and parents ----

// Empties a pending set and frees its queued entries.
void flush_sigqueue(sigpending* queue);
// Clears TIF_SIGPENDING and the task's own pending signals.
void flush_signals(task_struct* t);
// Every handler back to SIG_DFL (ignored ones too with force_default).
void flush_signal_handlers(task_struct* t, int force_default);
// The last thread of a group frees the shared signal state and handlers; the __ forms are
// for callers that hold tasklist_lock for writing.
void exit_signal(task_struct* tsk);
void exit_sighand(task_struct* tsk);
void __exit_signal(task_struct* tsk);
void __exit_sighand(task_struct* tsk);
// Tells the parent that a child exited or stopped and wakes its waiters. The caller of
// do_notify_parent holds tasklist_lock; notify_parent takes it and ignores sig -1.
void notify_parent(task_struct* tsk, int sig);
void do_notify_parent(task_struct* tsk, int sig);
void __wake_up_parent(task_struct* p, task_struct* parent);
// Tells the other threads of the group to exit.
void zap_other_threads(task_struct* p);

}  // namespace tavro
