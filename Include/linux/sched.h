// The task structure and the running task. Loadable modules rely on this layout: every member
// follows the previous one with no gap.
#pragma once
#include "asm/atomic.h"
#include "asm/desc.h"
#include "asm/mmu.h"
#include "asm/ptrace.h"
#include "asm/rwsem.h"
#include "asm/spinlock.h"
#include "asm/thread_info.h"
#include "linux/aio.h"
#include "linux/completion.h"
#include "linux/list.h"
#include "linux/percpu.h"
#include "linux/rbtree.h"
#include "linux/smp.h"
#include "linux/spinlock.h"
#include "linux/wait.h"
#include "linux/work_struct.h"

namespace tavro {

constexpr s32 TASK_RUNNING = 0;
constexpr s32 TASK_INTERRUPTIBLE = 1;
constexpr s32 TASK_UNINTERRUPTIBLE = 2;
constexpr s32 TASK_STOPPED = 4;
constexpr s32 TASK_ZOMBIE = 8;
constexpr s32 TASK_DEAD = 16;

// Task flags.
constexpr u32 PF_EXITING = 0x00000004;
constexpr u32 PF_DEAD = 0x00000008;
constexpr u32 PF_FORKNOEXEC = 0x00000040;
constexpr u32 PF_SUPERPRIV = 0x00000100;
constexpr u32 PF_MEMALLOC = 0x00000800;  // reclaiming memory: may use the reserves
constexpr u32 PF_FLUSHER = 0x00002000;  // a pdflush write-back thread
constexpr u32 PF_FREEZE = 0x00004000;
constexpr u32 PF_NOFREEZE = 0x00008000;  // never frozen for suspend
constexpr u32 PF_KSWAPD = 0x00040000;    // the page-out thread
constexpr u32 PF_SYNCWRITE = 0x00200000; // a synchronous write is in progress

// Scheduling policies and priorities: 0..99 real-time, 100..139 normal (120 + nice), 140 the
// idle task.
// Macros, as the C library's of the same names and values may already be.
#ifndef SCHED_NORMAL
#define SCHED_NORMAL 0
#endif
#ifndef SCHED_FIFO
#define SCHED_FIFO 1
#endif
#ifndef SCHED_RR
#define SCHED_RR 2
#endif
constexpr s32 MAX_USER_RT_PRIO = 100;
constexpr s32 MAX_RT_PRIO = MAX_USER_RT_PRIO;
constexpr s32 MAX_PRIO = MAX_RT_PRIO + 40;
constexpr u32 MAX_TIMESLICE = 62;  // ticks
constexpr u32 MIN_TIMESLICE = 3;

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
struct tty_struct;
struct backing_dev_info;
struct io_context;
struct siginfo;

struct sigset_t {
  u32 sig[2];
} __packed;
static_assert(sizeof(sigset_t) == 8);

// Signal n (1..64) is bit (n - 1) % 32 of word (n - 1) / 32.
inline void sigaddset(sigset_t* set, int sig) { set->sig[(sig - 1) / 32] |= 1u << ((sig - 1) % 32); }
inline void sigdelset(sigset_t* set, int sig) { set->sig[(sig - 1) / 32] &= ~(1u << ((sig - 1) % 32)); }
inline bool sigismember(const sigset_t* set, int sig) {
  return (set->sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1;
}
inline void sigemptyset(sigset_t* set) { set->sig[0] = set->sig[1] = 0; }
inline void sigfillset(sigset_t* set) { set->sig[0] = set->sig[1] = 0xFFFFFFFF; }

struct sigpending {
  list_head list;  // queued entries with their information
  sigset_t signal;
} __packed;
static_assert(sizeof(sigpending) == 16);

inline void init_sigpending(sigpending* p) {
  sigemptyset(&p->signal);
  INIT_LIST_HEAD(&p->list);
}

// A handler-table entry: 0 is SIG_DFL, 1 SIG_IGN, anything else a program's address.
// `sa_handler` is a macro of the C library in test binaries; the member carries a trailing
// underscore and keeps its place.
struct k_sigaction {
  u32 sa_handler_;
  u32 sa_flags;
  u32 sa_restorer;
  sigset_t sa_mask;
} __packed;
static_assert(sizeof(k_sigaction) == 20);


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

struct vm_area_struct;

// An address space: its areas, its references and its bookkeeping. OS/2 manages the memory
// itself; these are Linux's records of it.
struct mm_struct {
  vm_area_struct* mmap;        // the areas, by address
  rb_root mm_rb;               // the same areas as a tree
  vm_area_struct* mmap_cache;  // the area found last
  u32 free_area_cache;         // where the next search for a free range starts
  u32* pgd;
  atomic_t mm_users;           // tasks using the space (mmput)
  atomic_t mm_count;           // references to the record, mm_users counting as one (mmdrop)
  s32 map_count;
  rw_semaphore mmap_sem;
  spinlock_t page_table_lock;
  list_head mmlist;
  u32 start_code, end_code, start_data, end_data;
  u32 start_brk, brk, start_stack;
  u32 arg_start, arg_end, env_start, env_end;
  u32 rss, total_vm, locked_vm;  // pages
  u32 def_flags;
  u32 cpu_vm_mask;             // CPUs that may cache its translations
  u32 dumpable;                // bit 0
  mm_context_t context;
  s32 core_waiters;
  completion* core_startup_done;
  completion core_done;
  rwlock_t ioctx_list_lock;
  kioctx* ioctx_list;
  kioctx default_kioctx;
} __packed;
static_assert(__builtin_offsetof(mm_struct, mm_users) == 20);
static_assert(__builtin_offsetof(mm_struct, mmap_sem) == 32);
static_assert(__builtin_offsetof(mm_struct, context) == 128);
static_assert(sizeof(mm_struct) == 364);

// The kernel's own address space, borrowed by every task that has none.
extern mm_struct init_mm;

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

// The signal state a thread group shares.
struct signal_struct {
  atomic_t count;
  task_struct* curr_target;  // the next thread to try for a group signal
  sigpending shared_pending;
  s32 group_exit;            // the whole group is exiting
  s32 group_exit_code;
  task_struct* group_exit_task;
  s32 notify_count;
  s32 group_stop_count;
  list_head posix_timers;
  s32 pgrp;
  s32 tty_old_pgrp;
  s32 session;
  s32 leader;                // the group leads its session
  struct tty_struct* tty;
} __packed;
static_assert(sizeof(signal_struct) == 72);

// The handlers the threads of a group share, one per signal 1..64.
struct sighand_struct {
  atomic_t count;
  k_sigaction action[64];
  spinlock_t siglock;
} __packed;
static_assert(sizeof(sighand_struct) == 1288);

// The accounting record of one user id.
struct user_struct {
  atomic_t __count;    // references
  atomic_t processes;  // tasks with this real user id
  atomic_t files;
  list_head uidhash_list;
  u32 uid;
} __packed;
static_assert(sizeof(user_struct) == 24);

// Supplementary groups: up to 32 in small_block, more in pages of 1024.
struct group_info {
  s32 ngroups;
  atomic_t usage;
  u32 small_block[32];
  s32 nblocks;
  u32* blocks[0];
} __packed;
static_assert(sizeof(group_info) == 140);

// Clone flags: the low byte is the signal sent to the parent at exit. Macros, as the C
// library's of the same names and values may already be.
#ifndef CLONE_VM
#define CSIGNAL 0x000000ff
#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_PTRACE 0x00002000
#define CLONE_VFORK 0x00004000
#define CLONE_PARENT 0x00008000
#define CLONE_THREAD 0x00010000
#define CLONE_NEWNS 0x00020000
#define CLONE_SETTLS 0x00080000
#define CLONE_PARENT_SETTID 0x00100000
#define CLONE_CHILD_CLEARTID 0x00200000
#define CLONE_UNTRACED 0x00800000
#define CLONE_CHILD_SETTID 0x01000000
#endif
#ifndef CLONE_IDLETASK
#define CLONE_IDLETASK 0x00001000
#endif
#ifndef CLONE_STOPPED
#define CLONE_STOPPED 0x02000000
#endif

// Tracing flags (ptrace).
constexpr u32 PT_PTRACED = 0x00000001;
constexpr u32 PT_TRACE_FORK = 0x00000010;
constexpr u32 PT_TRACE_VFORK = 0x00000020;
constexpr u32 PT_TRACE_CLONE = 0x00000040;
constexpr u32 PT_TRACE_VFORK_DONE = 0x00000100;
constexpr u32 PT_TRACE_EXIT = 0x00000200;

// Wait options; any bit of 0x1FFFFFFC is invalid.
#ifndef WNOHANG
#define WNOHANG 1
#define WUNTRACED 2
#endif
#ifndef __WALL
#define __WNOTHREAD 0x20000000
#define __WALL 0x40000000
#define __WCLONE 0x80000000
#endif

// The task named by the thread information of the stack in use.
task_struct* get_current(void);
#define current ::tavro::get_current()

#define set_task_state(tsk, state_value) \
  ((void)__atomic_exchange_n(&(tsk)->state, (state_value), __ATOMIC_SEQ_CST))
#define set_current_state(state_value) set_task_state(current, state_value)
#define __set_current_state(state_value) (current->state = (state_value))

// The list of every thread-group leader, headed by init_task, and the lock of that list, the
// parent and child links and the pid hashes. Taken before any runqueue lock.
extern rwlock_t tasklist_lock;

// The boot task and its stack (the architecture layer owns them).
union thread_union {
  struct thread_info thread_info;
  u32 stack[THREAD_SIZE / 4];
};
extern task_struct init_task;
extern thread_union init_thread_union;
extern u32 total_forks;

inline void set_tsk_thread_flag(task_struct* t, u32 flag) { set_ti_thread_flag(t->thread_info, flag); }
inline void clear_tsk_thread_flag(task_struct* t, u32 flag) { clear_ti_thread_flag(t->thread_info, flag); }
inline bool test_tsk_thread_flag(task_struct* t, u32 flag) { return test_ti_thread_flag(t->thread_info, flag); }
inline void set_tsk_need_resched(task_struct* t) { set_tsk_thread_flag(t, TIF_NEED_RESCHED); }
inline void clear_tsk_need_resched(task_struct* t) { clear_tsk_thread_flag(t, TIF_NEED_RESCHED); }
inline bool signal_pending(task_struct* t) { return test_tsk_thread_flag(t, TIF_SIGPENDING); }
inline bool need_resched(void) { return test_thread_flag(TIF_NEED_RESCHED); }
inline u32 task_cpu(const task_struct* t) { return t->thread_info->cpu; }
inline void set_task_cpu(task_struct* t, u32 cpu) { t->thread_info->cpu = cpu; }
inline bool rt_task(const task_struct* t) { return t->prio < MAX_RT_PRIO; }

// ---- the scheduler ----

// Gives up the processor; returns when the caller runs again (at once for a dying task).
void schedule(void);
// 1 when the task was put on the runqueue, 0 otherwise; state_mask: the states it may leave.
int try_to_wake_up(task_struct* p, unsigned int state_mask, int sync);
int wake_up_process(task_struct* p);  // interruptible, uninterruptible or stopped
int wake_up_state(task_struct* p, unsigned int state);
// One tick's work for the running task.
void scheduler_tick(int user_ticks, int sys_ticks);
// A captured program's task: off the runqueue once its request has ended (the processor goes
// to the next runnable task, the program's thread does not block), and back on it at its next
// request, which waits for the scheduler only while another task runs.
void QV_sched_program_leaves(task_struct* p);
void QV_sched_program_enters(task_struct* p);
// Fork and exit: a null parent is the current task.
void QV_sched_fork(task_struct* parent, task_struct* child);
void sched_fork(task_struct* child);
// Queues a new task and has the host start its thread: 0, or -EAGAIN (the task is taken off
// the runqueue again) when no thread could be started for it.
int wake_up_forked_process(task_struct* p);
void sched_exit(task_struct* p);
// The first code of a new task, with the task that ran before it.
void schedule_tail(task_struct* prev);
void init_idle(task_struct* idle, int cpu);
void sched_init(void);
int migration_init(void);
// Waits until the task is off the runqueue.
void wait_task_inactive(task_struct* p);
void kick_process(task_struct* p);
int idle_cpu(int cpu);
int task_curr(const task_struct* p);
int task_prio(const task_struct* p);
int task_nice(const task_struct* p);
unsigned long nr_running(void);
unsigned long nr_uninterruptible(void);
unsigned long nr_iowait(void);
unsigned long long nr_context_switches(void);
void show_state(void);
void show_task(task_struct* p);
// schedule() counted as sleeping for I/O.
void io_schedule(void);
long io_schedule_timeout(long timeout);

// ---- the policy calls ----

// To and from the callers of the policy system calls.
struct sched_param {
  s32 sched_priority;
} __packed;
static_assert(sizeof(sched_param) == 4);

void set_user_nice(task_struct* p, long nice);
int set_cpus_allowed(task_struct* p, u32 new_mask);
void yield(void);
void __cond_resched(void);
// Gives up the processor when a reschedule is pending.
inline void cond_resched(void) {
  if (need_resched()) __cond_resched();
}
// The caller holds the task's runqueue lock and the task is off the queue.
void __setscheduler(task_struct* p, int policy, int prio);

long schedule_timeout(long timeout);
constexpr s32 MAX_SCHEDULE_TIMEOUT = 0x7FFFFFFF;

// The architecture's switch hook: the host switches the threads, so it does nothing.
task_struct* __switch_to(task_struct* prev, task_struct* next);
// The return address the task's saved stack pointer shows.
unsigned long thread_saved_pc(task_struct* tsk);
// The stack of the task (null: the current one) from sp (null: its saved stack pointer).
void show_stack(task_struct* task, unsigned long* sp);

// ---- the idle loop ----

void cpu_idle(void);
void default_idle(void);
void poll_idle(void);
int idle_setup(char* str);  // "idle=": 1, the option consumed
void disable_hlt(void);
void enable_hlt(void);
extern void (*pm_idle)(void);
extern int hlt_counter;

// ---- references ----

// Frees a task whose last reference was dropped.
void __put_task_struct(task_struct* tsk);
inline void get_task_struct(task_struct* tsk) { atomic_inc(&tsk->usage); }
inline void put_task_struct(task_struct* tsk) {
  if (atomic_dec_and_test(&tsk->usage)) __put_task_struct(tsk);
}
// Frees an address-space record whose last mm_count reference was dropped.
void __mmdrop(mm_struct* mm);
inline void mmdrop(mm_struct* mm) {
  if (atomic_dec_and_test(&mm->mm_count)) __mmdrop(mm);
}

// A task's alloc_lock guards its fs, files, group_info and comm against other tasks.
inline void task_lock(task_struct* p) { spin_lock(&p->alloc_lock); }
inline void task_unlock(task_struct* p) { spin_unlock(&p->alloc_lock); }
inline bool thread_group_leader(const task_struct* p) { return p->pid == p->tgid; }
inline int process_group(const task_struct* p) { return p->signal ? p->signal->pgrp : 0; }

// The task with that pid, or null; the caller holds tasklist_lock.
task_struct* find_task_by_pid(int pid);
// The next thread of p's thread group (p itself for a group of one).
task_struct* next_thread(const task_struct* p);
inline task_struct* next_task(const task_struct* p) {
  return list_entry(p->tasks.next, task_struct, tasks);
}
// Every thread of every thread-group leader but init_task. The caller holds tasklist_lock.
#define do_each_thread(g, t) \
  for (g = t = &::tavro::init_task; (g = t = ::tavro::next_task(g)) != &::tavro::init_task;) do
#define while_each_thread(g, t) while ((t = ::tavro::next_thread(t)) != g)

// ---- fork ----

struct kmem_cache_s;

// Tasks in existence and their limit; forks so far; per CPU, the thread-group leaders with a
// non-zero pid.
extern int nr_threads;
extern int max_threads;
DECLARE_PER_CPU(unsigned long, process_counts);
// The task that adopts orphans.
extern task_struct* child_reaper;
// The list of every address space that is not init_mm's, and its length.
extern spinlock_t mmlist_lock;
extern int mmlist_nr;
extern struct kmem_cache_s* task_struct_cachep;
extern struct kmem_cache_s* sighand_cachep;
extern struct kmem_cache_s* signal_cachep;
extern struct kmem_cache_s* files_cachep;
extern struct kmem_cache_s* fs_cachep;
extern struct kmem_cache_s* vm_area_cachep;
extern struct kmem_cache_s* mm_cachep;
// Per-user accounting: the superuser's record, always present. find_user and alloc_uid
// answer a record with a reference taken (find_user null when there is none, alloc_uid null
// when none can be made); free_uid drops a reference (null is allowed); switch_uid moves the
// current task to another user's record.
extern user_struct root_user;
user_struct* find_user(uid_t uid);
user_struct* alloc_uid(uid_t uid);
void free_uid(user_struct* up);
void switch_uid(user_struct* new_user);

// A macro, as the C library's of the same name and value may already be.
#ifndef NGROUPS_MAX
#define NGROUPS_MAX 65536
#endif

// Supplementary groups. The init task's list; groups_alloc answers a list of n with one
// reference (null without memory), groups_free frees a list whose last reference went;
// set_current_groups sorts a list and gives it to the current task (0); groups_search
// answers whether the sorted list holds gid; in_group_p and in_egroup_p whether the current
// task's fsgid or egid, or its list, is gid.
constexpr s32 NGROUPS_SMALL = 32;
constexpr s32 NGROUPS_PER_BLOCK = 1024;
extern group_info init_groups;
group_info* groups_alloc(int gidsetsize);
void groups_free(group_info* gi);
int set_current_groups(group_info* gi);
int groups_search(group_info* gi, gid_t gid);
int in_group_p(gid_t gid);
int in_egroup_p(gid_t gid);
inline gid_t& GROUP_AT(group_info* gi, int i) { return gi->blocks[i / NGROUPS_PER_BLOCK][i % NGROUPS_PER_BLOCK]; }
inline void get_group_info(group_info* gi) {
  if (gi) atomic_inc(&gi->usage);
}
inline void put_group_info(group_info* gi) {
  if (gi && atomic_dec_and_test(&gi->usage)) groups_free(gi);
}
// Resource usage of the task (who 0), of its reaped children (-1) or of both (-2).
struct rusage;
int getrusage(task_struct* p, int who, struct rusage* ru);
// Services of the device layer the exit path calls.
void exit_io_context(void);
void disassociate_ctty(int on_exit);

// Fork with an explicit parent (null: current) and a ready-made task (null: a copy of
// current); the new task or a negative errno in its place. A task given by the host is the
// current task during the call.
task_struct* QV_copy_process(task_struct* parent, task_struct* task, u32 clone_flags,
                             u32 stack_start, pt_regs* regs, u32 stack_size,
                             s32* parent_tidptr, s32* child_tidptr);
task_struct* copy_process(u32 clone_flags, u32 stack_start, pt_regs* regs, u32 stack_size,
                          s32* parent_tidptr, s32* child_tidptr);
// The child's pid, or -errno.
long do_fork(u32 clone_flags, u32 stack_start, pt_regs* regs, u32 stack_size,
             s32* parent_tidptr, s32* child_tidptr);
// A copy of the task with a stack and thread_info of its own and usage 2, or null.
task_struct* dup_task_struct(task_struct* orig);
void free_task(task_struct* tsk);
void fork_init(u32 mempages);
void proc_caches_init(void);
// The threads of thread-group leaders with a non-zero pid.
int nr_processes(void);

// Address spaces: mm_users counts the tasks using one (mmput), mm_count the references to
// the record, all users together holding one (mmdrop).
mm_struct* mm_alloc(void);
mm_struct* mm_init(mm_struct* mm);
void mmput(mm_struct* mm);
// mm with one more user, or null when it has none left.
mm_struct* mmgrab(mm_struct* mm);
// At exit and exec: completes a vfork and clears the child tid.
void mm_release(task_struct* tsk, mm_struct* mm);
void exit_mm(task_struct* tsk);

// ---- exit and wait ----

[[noreturn]] void do_exit(long code);
[[noreturn]] void complete_and_exit(completion* comp, long code);
[[noreturn]] void do_group_exit(int exit_code);
// Releases a short-lived task as do_exit would, and returns to the host.
void QV_exit_current_exit(task_struct* task);
// Ends the task of the current OS/2 program's request with code, as its exit through the door
// does (the program's thread goes on): 1, or 0 when the caller is no OS/2 program's request.
int QV_exit_door_caller(long code);
void release_task(task_struct* p);
void unhash_process(task_struct* p);
void __unhash_process(task_struct* p);
void exit_files(task_struct* tsk);
int session_of_pgrp(int pgrp);
int will_become_orphaned_pgrp(int pgrp, task_struct* ignored_task);
int is_orphaned_pgrp(int pgrp);
// Kernel threads detaching themselves.
void daemonize(const char* name, ...) __attribute__((format(printf, 1, 2)));
void reparent_to_init(void);
void set_special_pids(int session, int pgrp);
void __set_special_pids(int session, int pgrp);
int allow_signal(int sig);
int disallow_signal(int sig);

// ---- the i386 side of a task ----

// A kernel thread running fn(arg), then do_exit with its result: the child's pid or -errno.
int kernel_thread(int (*fn)(void*), void* arg, u32 flags);
// The child's frame at the top of its stack and its start at ret_from_fork; `from` (null:
// the current task) gives its I/O bitmap. 0 or -errno.
int copy_thread(task_struct* from, int nr, u32 clone_flags, u32 esp, u32 unused, task_struct* p,
                pt_regs* regs);
void prepare_to_copy(task_struct* tsk);
void exit_thread(void);
void flush_thread(void);
void release_thread(task_struct* dead_task);
void release_x86_irqs(task_struct* tsk);
unsigned long get_wchan(task_struct* p);

extern struct exec_domain default_exec_domain;
long do_no_restart_syscall(struct restart_block* param);


}  // namespace tavro
