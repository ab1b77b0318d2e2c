// Stand-ins for the file layer's services that fork, exec and exit call, until their code
// exists. Each body does the least its callers rely on. The descriptor tables grow here
// already, as a table copy needs it.
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/module.h"
#include "linux/mm.h"
#include "linux/pagemap.h"
#include "linux/aio.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/fs_struct.h"
#include "linux/kernel.h"
#include "linux/kthread.h"
#include "linux/mount.h"
#include "linux/namespace.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/vmalloc.h"
#include "os2/qv_host_services.h"

namespace tavro {

namespace {

constexpr int kNrOpenMax = 1024 * 1024;
constexpr int kFirstArray = 256;
constexpr int kFirstSet = 8 * 4096;
constexpr u32 kKmallocLimit = 4096;

void* alloc_table(u32 bytes) { return bytes > kKmallocLimit ? vmalloc(bytes) : kmalloc(bytes, GFP_KERNEL); }
void free_table(void* p, u32 bytes) {
  if (bytes > kKmallocLimit)
    vfree(p);
  else
    kfree(p);
}

}  // namespace

// No program can be started before program execution exists. The names asked for are kept,
// the last QV_EXEC_NAMES of them, for tests to read.
char qv_exec_names[QV_EXEC_NAMES][QV_EXEC_NAME_SIZE];
u32 qv_exec_name_count;

int do_execve(char* filename, char**, char**, pt_regs*) {
  strlcpy(qv_exec_names[qv_exec_name_count % QV_EXEC_NAMES], filename, QV_EXEC_NAME_SIZE);
  qv_exec_name_count++;
  return -ENOSYS;
}
EXPORT_SYMBOL(do_execve);

// Drops the table's reference on the file.
int filp_close(file* filp, files_struct*) {
  if (!atomic_read(&filp->f_count)) {
    printk(KERN_ERR "VFS: Close: file count is 0\n");
    return 0;
  }
  fput(filp);
  return 0;
}
EXPORT_SYMBOL(filp_close);

void exit_aio(mm_struct*) {}

// Grows the descriptor array beyond nr: 256, then 1024, then doubling.
int expand_fd_array(files_struct* files, int nr) {
  if (nr >= kNrOpenMax || files->max_fds >= kNrOpenMax) return -EMFILE;
  int nfds = files->max_fds;
  spin_unlock(&files->file_lock);
  if (nfds < kFirstArray) nfds = kFirstArray;
  else if (nfds < 1024) nfds = 1024;
  while (nfds <= nr) nfds *= 2;
  if (nfds > kNrOpenMax) nfds = kNrOpenMax;
  auto* array = static_cast<file**>(alloc_table((u32)nfds * sizeof(file*)));
  spin_lock(&files->file_lock);
  if (!array) return -ENOMEM;
  if (nfds <= files->max_fds) {
    // Grown meanwhile.
    spin_unlock(&files->file_lock);
    free_table(array, (u32)nfds * sizeof(file*));
    spin_lock(&files->file_lock);
    return 0;
  }
  int old = files->max_fds;
  memcpy(array, files->fd, (u32)old * sizeof(file*));
  memset(array + old, 0, (u32)(nfds - old) * sizeof(file*));
  file** old_array = files->fd;
  files->fd = array;
  files->max_fds = nfds;
  if (old) {
    spin_unlock(&files->file_lock);
    free_fd_array(old_array, old);
    spin_lock(&files->file_lock);
  }
  return 0;
}

// Grows both descriptor sets beyond nr: 32768 bits, then doubling.
int expand_fdset(files_struct* files, int nr) {
  if (files->max_fdset >= kNrOpenMax || nr >= kNrOpenMax) return -EMFILE;
  int nfds = files->max_fdset;
  spin_unlock(&files->file_lock);
  if (nfds < kFirstSet) nfds = kFirstSet;
  while (nfds <= nr) nfds *= 2;
  if (nfds > kNrOpenMax) nfds = kNrOpenMax;
  u32 bytes = (u32)nfds / 8;
  auto* open = static_cast<fd_set*>(alloc_table(bytes));
  auto* exec = static_cast<fd_set*>(alloc_table(bytes));
  spin_lock(&files->file_lock);
  if (!open || !exec) {
    spin_unlock(&files->file_lock);
    if (open) free_table(open, bytes);
    if (exec) free_table(exec, bytes);
    spin_lock(&files->file_lock);
    return -ENOMEM;
  }
  if (nfds <= files->max_fdset) {
    spin_unlock(&files->file_lock);
    free_table(open, bytes);
    free_table(exec, bytes);
    spin_lock(&files->file_lock);
    return 0;
  }
  int old = files->max_fdset;
  u32 old_bytes = (u32)old / 8;
  memcpy(open, files->open_fds, old_bytes);
  memcpy(exec, files->close_on_exec, old_bytes);
  memset(reinterpret_cast<u8*>(open) + old_bytes, 0, bytes - old_bytes);
  memset(reinterpret_cast<u8*>(exec) + old_bytes, 0, bytes - old_bytes);
  fd_set* old_open = files->open_fds;
  fd_set* old_exec = files->close_on_exec;
  files->open_fds = open;
  files->close_on_exec = exec;
  files->max_fdset = nfds;
  if (old) {
    spin_unlock(&files->file_lock);
    free_fdset(old_open, old);
    free_fdset(old_exec, old);
    spin_lock(&files->file_lock);
  }
  return 0;
}

void free_fd_array(file** array, int num) {
  if (!array) {
    printk(KERN_ERR "free_fd_array: array = 0 (num = %d)\n", num);
    return;
  }
  if (num <= NR_OPEN_DEFAULT) return;
  free_table(array, (u32)num * sizeof(file*));
}

void free_fdset(fd_set* set, int num) {
  if (num <= QV_FD_SETSIZE) return;
  free_table(set, (u32)num / 8);
}

}  // namespace tavro
