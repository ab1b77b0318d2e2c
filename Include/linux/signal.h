// Sending signals from the kernel.
#pragma once
#include "linux/types.h"

// Signal numbers of the i386 kernel interface (the host's own headers give them the same).
#ifndef SIGHUP
#define SIGHUP 1
#define SIGKILL 9
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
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

namespace tavro {

struct task_struct;
struct siginfo;

// Sends sig to the task; priv marks a signal sent by the kernel itself. 0 or a negative errno.
int send_sig(int sig, task_struct* p, int priv);
// To the thread group of p, after the permission check; to every task of a process group.
int group_send_sig_info(int sig, siginfo* info, task_struct* p);
int kill_pg_info(int sig, siginfo* info, int pgrp);
// Sets TIF_SIGPENDING and wakes the task from an interruptible sleep (and a stop, resume 1).
void signal_wake_up(task_struct* t, int resume);
// TIF_SIGPENDING from the pending sets and the blocked mask.
void recalc_sigpending_tsk(task_struct* t);
void recalc_sigpending(void);
// how: SIG_BLOCK, SIG_UNBLOCK, SIG_SETMASK; 0 or -EINVAL.
int sigprocmask(int how, struct sigset_t* set, struct sigset_t* oldset);
// Clears TIF_SIGPENDING and the task's own pending signals.
void flush_signals(task_struct* t);
// Every handler of the task back to the default; ignored ones stay unless force_default.
void flush_signal_handlers(task_struct* t, int force_default);
// The current task's handler table entry for sig: the old one into oact, act (when given)
// stored. 0, -EINVAL (sig outside 1..64, or SIGKILL or SIGSTOP changed) or -ERESTARTNOINTR.
int do_sigaction(int sig, const struct k_sigaction* act, struct k_sigaction* oact);
// The last thread of a group frees the shared signal state and handlers; the __ forms are
// for callers that hold tasklist_lock for writing.
void exit_signal(task_struct* tsk);
void exit_sighand(task_struct* tsk);
void __exit_signal(task_struct* tsk);
void __exit_sighand(task_struct* tsk);
// Tells the parent that a child exited or stopped and wakes its waiters.
void do_notify_parent(task_struct* tsk, int sig);
void __wake_up_parent(task_struct* p, task_struct* parent);
// Tells the other threads of the group to exit.
void zap_other_threads(task_struct* p);

}  // namespace tavro
