// The task structure and the running task. Loadable modules rely on this layout: every member
// follows the previous one with no gap.
#pragma once
#include "asm/atomic.h"
#include "asm/ptrace.h"
#include "asm/spinlock.h"
#include "asm/thread_info.h"
#include "linux/list.h"
#include "linux/wait.h"

namespace tavro {

constexpr s32 TASK_RUNNING = 0;
constexpr s32 TASK_INTERRUPTIBLE = 1;
constexpr s32 TASK_UNINTERRUPTIBLE = 2;
constexpr s32 TASK_STOPPED = 4;
constexpr s32 TASK_ZOMBIE = 8;
constexpr s32 TASK_DEAD = 16;

struct mm_struct;
struct linux_binfmt;
struct completion;
struct group_info;
struct user_struct;
struct sem_undo_list;
struct fs_struct;
struct files_struct;
struct namespace_;
struct signal_struct;
struct sighand_struct;
struct prio_array;
struct tvec_t_base_s;
struct reclaim_state;
struct dentry;
struct backing_dev_info;
struct io_context;
struct siginfo;

struct sigset_t {
  u32 sig[2];
} __packed;
static_assert(sizeof(sigset_t) == 8);

struct sigpending {
  list_head list;
  sigset_t signal;
} __packed;
static_assert(sizeof(sigpending) == 16);

struct timer_list {
  list_head entry;
  u32 expires;
  spinlock_t lock;
  u32 magic;
  void (*function)(u32);
  u32 data;
  tvec_t_base_s* base;
} __packed;
static_assert(sizeof(timer_list) == 32);

struct pid {
  s32 nr;
  atomic_t count;
  struct task_struct* task;
  list_head task_list;
  list_head hash_chain;
} __packed;
static_assert(sizeof(pid) == 28);

struct pid_link {
  list_head pid_chain;
  struct pid* pidptr;
  struct pid pid;
} __packed;
static_assert(sizeof(pid_link) == 40);

struct rlimit {
  u32 rlim_cur, rlim_max;
} __packed;

struct desc_struct {
  u32 a, b;
} __packed;

struct sysv_sem {
  sem_undo_list* undo_list;
} __packed;

struct thread_struct {
  desc_struct tls_array[3];
  u32 esp0, sysenter_cs, eip, esp, fs, gs;
  u32 debugreg[8];
  u32 cr2, trap_no, error_code;
  u8 i387[512];
  void* vm86_info;
  u32 screen_bitmap, v86flags, v86mask, saved_esp0, saved_fs, saved_gs;
  u32* io_bitmap_ptr;
} __packed;
static_assert(sizeof(thread_struct) == 636);
static_assert(__builtin_offsetof(thread_struct, eip) == 32);
static_assert(__builtin_offsetof(thread_struct, esp) == 36);

constexpr u32 RLIM_NLIMITS = 11;

struct task_struct {
  volatile s32 state;
  struct thread_info* thread_info;
  atomic_t usage;
  u32 flags;
  u32 ptrace;
  s32 lock_depth;  // big-kernel-lock nesting; -1 when not held
  s32 prio, static_prio;
  list_head run_list;
  prio_array* array;
  u32 sleep_avg;
  s32 interactive_credit;
  u64 timestamp;
  s32 activated;
  u32 policy;
  u32 cpus_allowed;
  u32 time_slice, first_time_slice;
  list_head tasks;
  list_head ptrace_children, ptrace_list;
  mm_struct* mm;
  mm_struct* active_mm;
  linux_binfmt* binfmt;
  s32 exit_code;
  s32 exit_signal;
  s32 pdeath_signal;
  u32 personality;
  u8 did_exec;
  s32 pid, tgid;
  task_struct* real_parent;
  task_struct* parent;
  list_head children;
  list_head sibling;
  task_struct* group_leader;
  pid_link pids[4];
  wait_queue_head_t wait_chldexit;
  completion* vfork_done;
  s32* set_child_tid;
  s32* clear_child_tid;
  u32 rt_priority;
  u32 it_real_value, it_prof_value, it_virt_value, it_real_incr, it_prof_incr, it_virt_incr;
  timer_list real_timer;
  u32 utime, stime, cutime, cstime;
  u32 nvcsw, nivcsw, cnvcsw, cnivcsw;
  u64 start_time;
  u32 min_flt, maj_flt, cmin_flt, cmaj_flt;
  u32 uid, euid, suid, fsuid, gid, egid, sgid, fsgid;
  struct group_info* group_info;
  u32 cap_effective, cap_inheritable, cap_permitted;
  u8 keep_capabilities;
  user_struct* user;
  rlimit rlim[RLIM_NLIMITS];
  u16 used_math;
  char comm[16];
  s32 link_count, total_link_count;
  sysv_sem sysvsem;
  thread_struct thread;
  fs_struct* fs;
  files_struct* files;
  struct namespace_* namespace_;  // Linux's `namespace`, a C++ keyword
  signal_struct* signal;
  sighand_struct* sighand;
  sigset_t blocked, real_blocked;
  sigpending pending;
  u32 sas_ss_sp, sas_ss_size;
  int (*notifier)(void*);
  void* notifier_data;
  sigset_t* notifier_mask;
  void* security;
  void* audit_context;
  u32 parent_exec_id, self_exec_id;
  spinlock_t alloc_lock, proc_lock, switch_lock;
  void* journal_info;
  struct reclaim_state* reclaim_state;
  dentry* proc_dentry;
  struct backing_dev_info* backing_dev_info;
  struct io_context* io_context;
  u32 ptrace_message;
  siginfo* last_siginfo;
} __packed;
static_assert(sizeof(task_struct) == 1404);
static_assert(__builtin_offsetof(task_struct, state) == 0);
static_assert(__builtin_offsetof(task_struct, thread_info) == 4);
static_assert(__builtin_offsetof(task_struct, usage) == 8);
static_assert(__builtin_offsetof(task_struct, flags) == 12);
static_assert(__builtin_offsetof(task_struct, ptrace) == 16);
static_assert(__builtin_offsetof(task_struct, lock_depth) == 20);
static_assert(__builtin_offsetof(task_struct, exit_signal) == 120);
static_assert(__builtin_offsetof(task_struct, pid) == 133);
static_assert(__builtin_offsetof(task_struct, pids) == 169);
static_assert(__builtin_offsetof(task_struct, real_timer) == 381);
static_assert(__builtin_offsetof(task_struct, comm) == 612);
static_assert(__builtin_offsetof(task_struct, thread) == 640);
static_assert(__builtin_offsetof(task_struct, fs) == 1276);
static_assert(__builtin_offsetof(task_struct, last_siginfo) == 1400);

// The task named by the thread information of the stack in use.
task_struct* get_current(void);
#define current ::tavro::get_current()

// The boot task and its stack (the architecture layer owns them).
union thread_union {
  struct thread_info thread_info;
  u32 stack[THREAD_SIZE / 4];
};
extern task_struct init_task;
extern thread_union init_thread_union;
extern u32 total_forks;

// Services of the scheduler and the wait queues that the host layer calls.
void schedule(void);
long schedule_timeout(long timeout);
void schedule_tail(task_struct* prev);
void wake_up_forked_process(task_struct* p);
void sleep_on(wait_queue_head_t* q);
long sleep_on_timeout(wait_queue_head_t* q, long timeout);
task_struct* __switch_to(task_struct* prev, task_struct* next);

constexpr s32 MAX_SCHEDULE_TIMEOUT = 0x7FFFFFFF;

// Fork with an explicit parent (null: current) and a ready-made task (null: a copy of
// current); the new task or a negative errno in its place.
task_struct* QV_copy_process(task_struct* parent, task_struct* task, u32 clone_flags,
                             u32 stack_start, pt_regs* regs, u32 stack_size,
                             s32* parent_tidptr, s32* child_tidptr);
// Releases a short-lived task as do_exit would, and returns to the host.
void QV_exit_current_exit(task_struct* task);

extern struct exec_domain default_exec_domain;
long do_no_restart_syscall(struct restart_block* param);


}  // namespace tavro
