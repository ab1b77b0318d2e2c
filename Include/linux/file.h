// A task's table of open files: the descriptor array and the open and close-on-exec sets,
// built in for the first 32 descriptors and 1024 bits and grown by the file layer beyond.
#pragma once
#include "asm/atomic.h"
#include "asm/spinlock.h"
#include "linux/types.h"

namespace tavro {

struct file;

constexpr int NR_OPEN_DEFAULT = 32;
constexpr int QV_FD_SETSIZE = 1024;

// A descriptor set of 1024 bits (larger ones are arrays of more words).
struct fd_set {
  u32 fds_bits[QV_FD_SETSIZE / 32];
} __packed;
static_assert(sizeof(fd_set) == 128);

struct files_struct {
  atomic_t count;
  spinlock_t file_lock;  // guards the array and the sets
  s32 max_fds;
  s32 max_fdset;
  s32 next_fd;
  file** fd;             // fd_array or a grown array
  fd_set* close_on_exec;
  fd_set* open_fds;
  fd_set close_on_exec_init;
  fd_set open_fds_init;
  file* fd_array[NR_OPEN_DEFAULT];
} __packed;
static_assert(sizeof(files_struct) == 416);
static_assert(__builtin_offsetof(files_struct, fd_array) == 288);

// Growth of a table to hold descriptor nr, with file_lock held (dropped while they allocate and
// free, held again on return): 0, also when another task grew it meanwhile; -EMFILE at the
// ceiling; -ENOMEM. expand_files grows the sets, then the array, as needed: 1 when something
// grew (the caller looks again), 0 when nothing had to.
int expand_fd_array(files_struct* files, int nr);
int expand_fdset(files_struct* files, int nr);
int expand_files(files_struct* files, int nr);
// Storage of grown tables, by size: up to a page from kmalloc, larger from vmalloc. What the
// table embeds (32 descriptors, 1024 bits) is never freed.
file** alloc_fd_array(int num);
void free_fd_array(file** array, int num);
fd_set* alloc_fdset(int bits);
void free_fdset(fd_set* set, int num);

// The file of a descriptor of the table, or null; file_lock held (or the table unshared).
inline file* fcheck_files(files_struct* files, unsigned int fd) {
  return fd < (unsigned int)files->max_fds ? files->fd[fd] : nullptr;
}

// The open file of the current task's descriptor fd with one reference more, or null.
file* fget(unsigned int fd);
void fput(file* f);
// The same without a reference (*fput_needed 0) when no other task can reach the table;
// else as fget (*fput_needed 1 when a file was found).
file* fget_light(unsigned int fd, int* fput_needed);
inline void fput_light(file* f, int fput_needed) {
  if (fput_needed) fput(f);
}

// The table of the task with one reference more, or null.
files_struct* get_files_struct(struct task_struct* task);
void put_files_struct(files_struct* files);
// 32 times the index + 1 of the highest non-zero word of the first size / 32 words of the
// open set; 32 when all are zero.
int count_open_files(files_struct* files, int size);
// Makes the current task's table its own; 0 or -errno.
int unshare_files(void);
// The new task's table: the parent's (null: the current task's) shared with CLONE_FILES, or a
// copy grown to hold its open descriptors; 0 or -errno.
int copy_files(struct task_struct* parent, u32 clone_flags, struct task_struct* tsk);

}  // namespace tavro
