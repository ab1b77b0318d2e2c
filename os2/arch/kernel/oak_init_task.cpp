// The boot task and its records: the kernel's own address space, the one every task without its
// own borrows; the 8 KB block the boot task runs on; and the i386 task-state records, kept as
// data only (OS/2 owns the processor's).
#include "asm/processor.h"
#include "linux/file.h"
#include "linux/fs_struct.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "os2/qvcurrent.h"
#include "os2/qvinit.h"

namespace tavro {

// The records below name only what is not zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The built-in descriptor array and sets of init_files lie at aligned places of the record.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

mm_struct init_mm = {
    .mmap = nullptr,
    .mm_rb = {nullptr},
    .mmap_cache = nullptr,
    // Mappings made in it start where any address space's do, never at address 0.
    .free_area_cache = TASK_UNMAPPED_BASE,
    .pgd = nullptr,
    .mm_users = ATOMIC_INIT(2),
    .mm_count = ATOMIC_INIT(1),
    .map_count = 0,
    .mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
    .page_table_lock = SPIN_LOCK_UNLOCKED,
    .mmlist = LIST_HEAD_INIT(init_mm.mmlist),
    // OS/2 programs' tasks share init_mm, and with it one local descriptor table.
    .context = {0, __SEMAPHORE_INITIALIZER(init_mm.context.sem, 1), nullptr},
    .ioctx_list_lock = RW_LOCK_UNLOCKED,
    // The context of the synchronous requests of door callers and kernel threads, as
    // init_default_kioctx sets up every other address space's.
    .default_kioctx = {.users = ATOMIC_INIT(1),
                       .mm = &init_mm,
                       .wait = __WAIT_QUEUE_HEAD_INITIALIZER(init_mm.default_kioctx.wait),
                       .ctx_lock = SPIN_LOCK_UNLOCKED,
                       .active_reqs = LIST_HEAD_INIT(init_mm.default_kioctx.active_reqs),
                       .run_list = LIST_HEAD_INIT(init_mm.default_kioctx.run_list),
                       .max_reqs = 0xFFFFFFFF},
};
EXPORT_SYMBOL(init_mm);

namespace {

constexpr u32 kInfinity = 0xFFFFFFFF;
constexpr u32 kStackLimit = 8 * 1024 * 1024;
constexpr u32 kOpenFiles = 1024;
constexpr u32 kLockedBytes = 8 * 4096;
constexpr s32 kUmask = 0022;

}  // namespace

// No root, working directory or mount before the file layer.
fs_struct init_fs = {
    .count = ATOMIC_INIT(1),
    .lock = RW_LOCK_UNLOCKED,
    .umask = kUmask,
};

files_struct init_files = {
    .count = ATOMIC_INIT(1),
    .file_lock = SPIN_LOCK_UNLOCKED,
    .max_fds = NR_OPEN_DEFAULT,
    .max_fdset = QV_FD_SETSIZE,
    .next_fd = 0,
    .fd = &init_files.fd_array[0],
    .close_on_exec = &init_files.close_on_exec_init,
    .open_fds = &init_files.open_fds_init,
};

signal_struct init_signals = {
    .count = ATOMIC_INIT(1),
    .shared_pending = {LIST_HEAD_INIT(init_signals.shared_pending.list), {{0, 0}}},
    .posix_timers = LIST_HEAD_INIT(init_signals.posix_timers),
};

sighand_struct init_sighand = {
    .count = ATOMIC_INIT(1),
    .action = {},
    .siglock = SPIN_LOCK_UNLOCKED,
};

// Running, its own parent and group leader, nice 0 with a slice, every CPU, no big kernel
// lock, the kernel's address space to lend, the superuser with every capability but the
// transfer of capabilities; its thread_info comes from QV_init_init_task, its process limit
// from fork_init.
task_struct init_task = {
    .state = TASK_RUNNING,
    .usage = ATOMIC_INIT(2),
    .lock_depth = -1,
    .prio = 120,
    .static_prio = 120,
    .run_list = LIST_HEAD_INIT(init_task.run_list),
    .policy = SCHED_NORMAL,
    .cpus_allowed = 0xFFFFFFFF,
    .time_slice = 31,
    .tasks = LIST_HEAD_INIT(init_task.tasks),
    .ptrace_children = LIST_HEAD_INIT(init_task.ptrace_children),
    .ptrace_list = LIST_HEAD_INIT(init_task.ptrace_list),
    .active_mm = &init_mm,
    .real_parent = &init_task,
    .parent = &init_task,
    .children = LIST_HEAD_INIT(init_task.children),
    .sibling = LIST_HEAD_INIT(init_task.sibling),
    .group_leader = &init_task,
    .wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_task.wait_chldexit),
    .group_info = &init_groups,
    .cap_effective = 0xFFFFFEFF,
    .cap_inheritable = 0,
    .cap_permitted = 0xFFFFFFFF,
    .user = &root_user,
    .rlim = {{kInfinity, kInfinity},       // CPU time
             {kInfinity, kInfinity},       // file size
             {kInfinity, kInfinity},       // data
             {kStackLimit, kInfinity},     // stack
             {0, kInfinity},               // core
             {kInfinity, kInfinity},       // resident set
             {0, 0},                       // processes: fork_init
             {kOpenFiles, kOpenFiles},     // open files
             {kLockedBytes, kLockedBytes}, // locked memory
             {kInfinity, kInfinity},       // address space
             {kInfinity, kInfinity}},      // file locks
    .comm = "swapper",
    .fs = &init_fs,
    .files = &init_files,
    .signal = &init_signals,
    .sighand = &init_sighand,
    .pending = {LIST_HEAD_INIT(init_task.pending.list), {{0, 0}}},
    .alloc_lock = SPIN_LOCK_UNLOCKED,
    .proc_lock = SPIN_LOCK_UNLOCKED,
    .switch_lock = SPIN_LOCK_UNLOCKED,
};
EXPORT_SYMBOL(init_task);

// A static block rather than an allocation: it is there before any allocator, the kernel
// starter and the interrupt identity name it from the start, and its set-up cannot fail.
thread_union init_thread_union __attribute__((aligned(THREAD_SIZE)));
static_assert(__alignof__(init_thread_union) == THREAD_SIZE, "current_thread_info masks the stack pointer");

tss_struct init_tss[NR_CPUS];

int QV_init_init_task(void) {
  thread_info* ti = &init_thread_union.thread_info;
  init_task.thread_info = ti;
  ti->task = &init_task;
  QV_prepare_thread_info(ti);

  tss_struct* t = &init_tss[0];
  t->esp0 = reinterpret_cast<u32>(&init_thread_union) + THREAD_SIZE;
  t->ss0 = 0x68;
  t->esp1 = reinterpret_cast<u32>(t + 1);
  t->ss1 = 0x60;
  t->ldt = 17;
  t->io_bitmap_base = INVALID_IO_BITMAP_OFFSET;
  // Every port refused, and the word behind the bitmap that ends it.
  for (u32 i = 0; i < IO_BITMAP_LONGS + 1; i++) t->io_bitmap[i] = 0xFFFFFFFF;
  return 0;
}

}  // namespace tavro
