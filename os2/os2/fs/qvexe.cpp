// The OS/2 program format: a file that begins with "MZ" is started by the daemon as an OS/2
// process of its own, and the executing Linux task is handed over to that process's first
// thread, which then runs as the task through the utility device. No Linux address space is
// built.
#include "asm/errno.h"
#include "linux/binfmts.h"
#include "linux/dcache.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "os2/qvcurrent.h"
#include "os2/qvdaemon.h"
#include "os2/qvzavfs.h"

namespace tavro {

namespace {

constexpr u32 kPathBytes = 260;
constexpr u32 kArgBytes = 1024;
constexpr u32 kAsync = 1;
constexpr u16 kFirstThread = 1;
constexpr int kFileNotFound = 2, kPathNotFound = 3, kNotEnoughMemory = 8;

int load_qvexe_binary(linux_binprm* bprm, pt_regs* regs);
int qvexe_core_dump(long, pt_regs*, file*) { return -ENOMEM; }

}  // namespace

linux_binfmt qvexe_format = {nullptr, nullptr, load_qvexe_binary, nullptr, qvexe_core_dump, 4096};

namespace {

// A failed start never answers -ENOEXEC: the search would ask for a module and start the
// program again.
int start_errno(int rc) {
  if (rc < 0) return rc;
  if (rc == kFileNotFound || rc == kPathNotFound) return -ENOENT;
  if (rc == kNotEnoughMemory) return -ENOMEM;
  return -EACCES;
}

void set_brk(u32 start, u32 end) {
  start = (start + PAGE_SIZE - 1) & PAGE_MASK;
  end = (end + PAGE_SIZE - 1) & PAGE_MASK;
  if (end > start) do_brk(start, end - start);
}

// The execution record's pages, new address space and file, which a load that succeeds owns.
void release_binprm(linux_binprm* bprm) {
  free_arg_pages(bprm);
  if (bprm->mm) mmdrop(bprm->mm);
  bprm->mm = nullptr;
  if (file* f = bprm->file) {
    atomic_inc(&f->f_dentry->d_inode->i_writecount);
    fput(f);
  }
  bprm->file = nullptr;
}

// Freed exactly once: by the hand-over before it leaves, or on the way out of a failed load.
struct buffers {
  char* path;
  char* failed;
  char* args;
  void release() {
    kfree(path);
    kfree(failed);
    kfree(args);
    path = failed = args = nullptr;
  }
  ~buffers() { release(); }
};

int load_qvexe_binary(linux_binprm* bprm, pt_regs*) {
  if (bprm->buf[0] != 'M' || bprm->buf[1] != 'Z') return -ENOEXEC;
  // OS/2 resolves a path on its own drive: a file of any other file system than the drive's
  // would be named by its Linux path, outside the installation root.
  if (strncmp(bprm->file->f_dentry->d_sb->s_id, "qvda", 4) != 0) return -EACCES;
  buffers b = {static_cast<char*>(kmalloc(kPathBytes, GFP_KERNEL)),
               static_cast<char*>(kmalloc(kPathBytes, GFP_KERNEL)),
               static_cast<char*>(kmalloc(kArgBytes, GFP_KERNEL))};
  if (!b.path || !b.failed || !b.args) return -ENOMEM;
  if (int err = QV_os2path_from_file(bprm->file, b.path, kPathBytes)) return err;
  memset(b.failed, 0, kPathBytes);
  memset(b.args, 0, kArgBytes);
  u32 path_len = strlen(b.path), name_len = strlen(bprm->filename);
  if (path_len + 1 + name_len + 2 > kArgBytes) return -E2BIG;
  memcpy(b.args, b.path, path_len);
  memcpy(b.args + path_len + 1, bprm->filename, name_len);
  // The binding's memory before anything starts: a program that could not be handed the task
  // would run beside the caller.
  PDDStack* entry = QV_alloc_utl_entry();
  if (!entry) return -ENOMEM;
  // An uncaptured caller's task stands on a pool stack, which its request gives back: the
  // task gets a stack of its own.
  qv_stack_move move;
  int on_pool = QV_prepare_stack_move(&move);
  if (on_pool < 0) {
    kfree(entry);
    return on_pool;
  }

  RESULTCODES res = {};
  // From the start until the binding, the program's open of the door waits for it.
  atomic_inc(&qv_execs_starting);
  int rc = QV_DOSEXECPGM(b.failed, (s32)kPathBytes, kAsync, b.args, (s32)(path_len + name_len + 2), nullptr, 0,
                         &res, b.path);
  if (rc) {
    QV_exec_start_ended();
    kfree(entry);
    if (on_pool == 0) QV_move_back_to_pool_stack_unused(&move);
    printk("DosExecPgm(%s) failed\n", b.path);
    printk("Result code   : %d\n", rc);
    printk("Failing module: %s\n", b.failed);
    return start_errno(rc);
  }
  u16 pid = (u16)res.codeTerminate;
  if (int err = flush_old_exec(bprm)) {
    QV_exec_start_ended();
    kfree(entry);
    if (on_pool == 0) QV_move_back_to_pool_stack_unused(&move);
    return err;
  }
  set_binfmt(&qvexe_format);
  mm_struct* mm = current->mm;
  if (mm) set_brk(mm->start_brk, mm->brk);
  release_binprm(bprm);
  b.release();
  current->did_exec = 1;

  thread_info* ti = current_thread_info();
  u32 captured = QV_is_utl_current(ti) ? 1 : 0;
  u16 own_pid = qv_caller_pid(), own_tid = qv_caller_tid();
  if (captured) QV_unset_ti_for_pidtid(ti, own_pid, own_tid);
  thread_info* bound = on_pool == 0 ? QV_move_to_own_stack(&move) : ti;
  QV_bind_utl_entry(entry, bound, pid, kFirstThread);
  QV_exec_start_ended();
  // The hand-over does not come back to sys_execve, which would free the name.
  putname(bprm->filename);
  bprm->filename = bprm->interp = nullptr;
  QV_UtilStackWaitForCaptureAndExit(pid, kFirstThread, on_pool == 0 ? QV_CAPTURE_POOL_CALLER : captured);
  // The program never came for its task (its entry is gone): the task ends as killed, its
  // thread going back to where it came from. The init task stays, its program not started.
  if (on_pool == 0) {
    QV_move_back_to_pool_stack(&move);
    QV_exit_door_caller(SIGKILL);
  } else if (current != child_reaper) {
    if (!captured) do_exit(SIGKILL);
    if (QV_set_ti_for_pidtid(ti, own_pid, own_tid) == 0) {
      QV_mark_utl_captured(ti);
      QV_exit_door_caller(SIGKILL);
    }
  }
  return QV_EXEC_NAME_TAKEN;
}

int init_qvexe_binfmt(void) { return register_binfmt(&qvexe_format); }
void exit_qvexe_binfmt(void) { unregister_binfmt(&qvexe_format); }

}  // namespace

__initcall(init_qvexe_binfmt);
module_exit(exit_qvexe_binfmt);

}  // namespace tavro
