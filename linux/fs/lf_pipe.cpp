// lf_pipe: the pipe buffer shared by FIFOs and anonymous pipes (reading, writing, polling,
// FIONREAD, SIGIO lists, the ends' opens and releases), and pipefs, where anonymous pipes'
// inodes live.
#include "asm/errno.h"
#include "asm/page.h"
#include "asm/uaccess.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/gfp.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/pipe_fs_i.h"
#include "linux/poll.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/time.h"
#include "linux/uio.h"

// Wait queues and user records are reached through the addresses of their packed fields.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

namespace {

// Moves bytes between tasks through a ring buffer hung on the inode, where start marks the oldest
// byte and len the number held. Readers take from start and writers add at start + len, both under
// i_sem, and both sleep on one wait queue through pipe_wait when they cannot go on. The counts of
// readers and writers decide end of file, SIGPIPE and when the buffer is freed. do_pipe builds an
// anonymous pipe on the pipefs mount, so init_pipe_fs has to succeed first; each end then works
// through its own operation table.
constexpr unsigned int FIONREAD = 0x541B;
constexpr u32 kPipefsMagic = 0x50495045;

// Valid only between pipe_new, which sets i_pipe, and free_pipe_info, which clears it.
pipe_inode_info* info_of(inode* i) { return i->i_pipe; }

// A place in a vector of the caller's segments; copies move it on, never the vector itself.
struct seg_cursor {
  const iovec* iov;
  u32 off;
};

// The sum is not range-checked here; do_readv_writev has already refused oversized lengths and
// sums for the vectored calls.
size_t iov_total(const iovec* iov, unsigned long nr_segs) {
  size_t total = 0;
  for (unsigned long i = 0; i < nr_segs; i++) total += iov[i].iov_len;
  return total;
}

// len bytes between the buffer and the segments from the cursor on, empty segments skipped:
// 0, or non-zero when a segment could not be reached (the cursor then stays where it was).
int copy_segments(seg_cursor* at, char* kbuf, size_t len, bool to_user) {
  // Works on a copy, so a fault halfway leaves the caller's cursor unmoved. The caller must keep
  // len within what the segments still hold, because the skipping loop has no end check of its
  // own.
  seg_cursor c = *at;
  while (len) {
    while (c.off >= c.iov->iov_len) {
      c.iov++;
      c.off = 0;
    }
    size_t n = c.iov->iov_len - c.off;
    if (n > len) n = len;
    char* ubuf = static_cast<char*>(c.iov->iov_base) + c.off;
    if (to_user ? copy_to_user(ubuf, kbuf, n) : copy_from_user(kbuf, ubuf, n)) return 1;
    kbuf += n;
    len -= n;
    c.off += (u32)n;
  }
  *at = c;
  return 0;
}

}  // namespace

// Called with i_sem held, and returns with it held again. The task queues itself before up(), so a
// wake-up that arrives between up() and schedule() is not lost. Callers must re-test the pipe's
// state afterwards, since a signal or another task may have come first.
void pipe_wait(inode* inode) {
  DEFINE_WAIT(wait);
  prepare_to_wait(&info_of(inode)->wait, &wait, TASK_INTERRUPTIBLE);
  up(&inode->i_sem);
  schedule();
  finish_wait(&info_of(inode)->wait, &wait);
  down(&inode->i_sem);
}

namespace {

int pipe_readv(file* filp, const iovec* iov, unsigned long nr_segs, loff_t* ppos) {
  inode* inode = filp->f_dentry->d_inode;
  // A pipe has no positions: only the file's own f_pos is accepted, which turns away pread and its
  // private position.
  if (ppos != &filp->f_pos) return -ESPIPE;
  size_t total_len = iov_total(iov, nr_segs);
  if (!total_len) return 0;

  seg_cursor to = {iov, 0};
  int do_wakeup = 0;
  int ret = 0;
  down(&inode->i_sem);
  pipe_inode_info* info = info_of(inode);
  for (;;) {
    u32 size = info->len;
    if (size) {
      // One pass copies at most up to the end of the buffer. With 4096 bytes, start 4000 and len
      // 200, the first pass takes 96 and the mask brings start back to 0; the second takes the
      // other 104.
      size_t chars = PIPE_SIZE - info->start;
      if (chars > total_len) chars = total_len;
      if (chars > size) chars = size;
      // On a fault start and len stay put, so the bytes remain in the pipe; bytes from earlier
      // passes are still reported.
      if (copy_segments(&to, info->base + info->start, chars, true)) {
        if (!ret) ret = -EFAULT;
        break;
      }
      ret += (int)chars;
      info->start = (info->start + (u32)chars) & (PIPE_SIZE - 1);
      info->len -= (u32)chars;
      total_len -= chars;
      do_wakeup = 1;
      if (!total_len) break;
    }
    if (info->len) continue;  // the data wrapped
    // Tested only once the buffer is empty, so data left by departed writers is read first; after
    // that ret stays 0, which means end of file.
    if (!info->writers) break;
    // Having read something, a reader returns, unless a writer waits for the room it made.
    if (!info->waiting_writers) {
      if (ret) break;
      if (filp->f_flags & FILE_FL_NONBLOCK) {
        ret = -EAGAIN;
        break;
      }
    }
    if (signal_pending(current)) {
      if (!ret) ret = -ERESTARTSYS;
      break;
    }
    // Writers must hear of the new room before this task sleeps, or both sides could wait for each
    // other.
    if (do_wakeup) {
      wake_up_interruptible_sync(&info->wait);
      kill_fasync(&info->fasync_writers, SIGIO, POLL_OUT);
    }
    pipe_wait(inode);
  }
  // The final wake-up comes after the semaphore is released, so a woken writer does not run
  // straight into it.
  up(&inode->i_sem);
  if (do_wakeup) {
    wake_up_interruptible(&info->wait);
    kill_fasync(&info->fasync_writers, SIGIO, POLL_OUT);
  }
  if (ret > 0) update_atime(inode);
  return ret;
}

// The plain read is a vectored read of one segment, so both share the same loop.
int pipe_read(file* filp, char* buf, unsigned int count, loff_t* ppos) {
  iovec iov = {buf, count};
  return pipe_readv(filp, &iov, 1, ppos);
}

int pipe_writev(file* filp, const iovec* iov, unsigned long nr_segs, loff_t* ppos) {
  inode* inode = filp->f_dentry->d_inode;
  if (ppos != &filp->f_pos) return -ESPIPE;
  size_t total_len = iov_total(iov, nr_segs);
  if (!total_len) return 0;

  seg_cursor from = {iov, 0};
  // Up to PIPE_BUF bytes go in one piece: the write waits until there is room for all.
  size_t min = total_len <= PIPE_BUF ? total_len : 1;
  int do_wakeup = 0;
  int ret = 0;
  down(&inode->i_sem);
  pipe_inode_info* info = info_of(inode);
  for (;;) {
    // Tested on every pass, as the last reader may leave while the writer sleeps. The signal is
    // sent even after a partial write, but the count already written is returned instead of
    // -EPIPE.
    if (!info->readers) {
      send_sig(SIGPIPE, current, 0);
      if (!ret) ret = -EPIPE;
      break;
    }
    u32 free = PIPE_SIZE - info->len;
    if (free >= min) {
      // The first free byte, wrapped to the buffer's start when needed.
      u32 end = (info->start + info->len) & (PIPE_SIZE - 1);
      size_t chars = PIPE_SIZE - end;
      do_wakeup = 1;
      if (chars > total_len) chars = total_len;
      if (chars > free) chars = free;
      if (copy_segments(&from, info->base + end, chars, false)) {
        if (!ret) ret = -EFAULT;
        break;
      }
      ret += (int)chars;
      info->len += (u32)chars;
      total_len -= chars;
      if (!total_len) break;
    }
    // Without min = 1 a wrapped small write would stall. Take 200 bytes with start 104 and len
    // 3896: 96 go in at offset 4000, leaving 104 free, which is below the first min of 200. The
    // second pass puts in those 104 with i_sem still held, so the write stays in one piece.
    if (info->len < PIPE_SIZE && ret) {
      min = 1;  // the buffer wrapped: the rest goes in as room comes
      continue;
    }
    if (filp->f_flags & FILE_FL_NONBLOCK) {
      if (!ret) ret = -EAGAIN;
      break;
    }
    if (signal_pending(current)) {
      if (!ret) ret = -ERESTARTSYS;
      break;
    }
    if (do_wakeup) {
      wake_up_interruptible_sync(&info->wait);
      kill_fasync(&info->fasync_readers, SIGIO, POLL_IN);
      do_wakeup = 0;
    }
    // Changed only under i_sem, as pipe_wait drops and retakes it in between. A reader that sees
    // it non-zero keeps going instead of returning early.
    info->waiting_writers++;
    pipe_wait(inode);
    info->waiting_writers--;
  }
  up(&inode->i_sem);
  if (do_wakeup) {
    wake_up_interruptible(&info->wait);
    kill_fasync(&info->fasync_readers, SIGIO, POLL_IN);
  }
  if (ret > 0) inode_update_time(inode, 1);
  return ret;
}

int pipe_write(file* filp, const char* buf, unsigned int count, loff_t* ppos) {
  iovec iov = {const_cast<char*>(buf), count};
  return pipe_writev(filp, &iov, 1, ppos);
}

// Fill the read or write slot that an end does not offer; vectored calls fall back on these slots
// where readv or writev is null.
int bad_pipe_r(file*, char*, unsigned int, loff_t*) { return -EBADF; }
int bad_pipe_w(file*, const char*, unsigned int, loff_t*) { return -EBADF; }

int pipe_ioctl(inode* pino, file*, unsigned int cmd, unsigned long arg) {
  if (cmd != FIONREAD) return -EINVAL;
  return put_user((int)info_of(pino)->len, reinterpret_cast<int*>(arg));
}

// Without a lock: the counts are read as they are.
unsigned int pipe_poll(file* filp, poll_table* wait) {
  inode* inode = filp->f_dentry->d_inode;
  pipe_inode_info* info = info_of(inode);
  poll_wait(filp, &info->wait, wait);
  // Writable is reported only for an empty buffer, so a write of up to PIPE_BUF then fits whole; a
  // partly filled pipe reports readable alone.
  unsigned int mask = info->len ? POLLIN | POLLRDNORM : POLLOUT | POLLWRNORM;
  // An equal f_version holds POLLHUP back. do_pipe sets f_version to 0 while w_counter starts at
  // 1, so an anonymous pipe reports it as soon as the writers are gone.
  if (!info->writers && filp->f_version != info->w_counter) mask |= POLLHUP;
  if (!info->readers) mask |= POLLERR;
  return mask;
}

// The last end to go frees the buffer. Otherwise sleepers on both sides are woken, so that readers
// notice missing writers and writers notice missing readers.
int pipe_release(inode* inode, u32 decr, u32 decw) {
  down(&inode->i_sem);
  pipe_inode_info* info = info_of(inode);
  info->readers -= decr;
  info->writers -= decw;
  if (!info->readers && !info->writers) {
    free_pipe_info(inode);
  } else {
    wake_up_interruptible(&info->wait);
    kill_fasync(&info->fasync_readers, SIGIO, POLL_IN);
    kill_fasync(&info->fasync_writers, SIGIO, POLL_OUT);
  }
  up(&inode->i_sem);
  return 0;
}

// The second list is touched only if the first call succeeded; positive results from fasync_helper
// are flattened to 0.
int fasync_on(file* filp, int fd, int on, bool readers, bool writers) {
  inode* inode = filp->f_dentry->d_inode;
  down(&inode->i_sem);
  int retval = 0;
  if (readers) retval = fasync_helper(fd, filp, on, &info_of(inode)->fasync_readers);
  if (writers && retval >= 0) retval = fasync_helper(fd, filp, on, &info_of(inode)->fasync_writers);
  up(&inode->i_sem);
  return retval < 0 ? retval : 0;
}

int pipe_read_fasync(int fd, file* filp, int on) { return fasync_on(filp, fd, on, true, false); }
int pipe_write_fasync(int fd, file* filp, int on) { return fasync_on(filp, fd, on, false, true); }
int pipe_rdwr_fasync(int fd, file* filp, int on) { return fasync_on(filp, fd, on, true, true); }

// The file leaves the SIGIO list before pipe_release, which may free the structure holding that
// list. Both steps take i_sem themselves, so neither may run inside the other.
int pipe_read_release(inode* inode, file* filp) {
  pipe_read_fasync(-1, filp, 0);
  return pipe_release(inode, 1, 0);
}
int pipe_write_release(inode* inode, file* filp) {
  pipe_write_fasync(-1, filp, 0);
  return pipe_release(inode, 0, 1);
}
int pipe_rdwr_release(inode* inode, file* filp) {
  pipe_rdwr_fasync(-1, filp, 0);
  // Gives back exactly the counts pipe_rdwr_open took, both derived from f_mode.
  return pipe_release(inode, (filp->f_mode & FILE_MODE_READ) != 0, (filp->f_mode & FILE_MODE_WRITE) != 0);
}

int pipe_open(inode* inode, u32 incr, u32 incw) {
  down(&inode->i_sem);
  info_of(inode)->readers += incr;
  info_of(inode)->writers += incw;
  up(&inode->i_sem);
  return 0;
}
int pipe_read_open(inode* inode, file*) { return pipe_open(inode, 1, 0); }
int pipe_write_open(inode* inode, file*) { return pipe_open(inode, 0, 1); }
int pipe_rdwr_open(inode* inode, file* filp) {
  return pipe_open(inode, (filp->f_mode & FILE_MODE_READ) != 0, (filp->f_mode & FILE_MODE_WRITE) != 0);
}

// The table of one kind of end: what reads, writes, opens, releases and asks for SIGIO.
constexpr file_operations end_fops(int (*read)(file*, char*, unsigned int, loff_t*),
                                   int (*write)(file*, const char*, unsigned int, loff_t*),
                                   int (*open)(inode*, file*), int (*release)(inode*, file*),
                                   int (*fasync)(int, file*, int),
                                   int (*readv)(file*, const iovec*, unsigned long, loff_t*),
                                   int (*writev)(file*, const iovec*, unsigned long, loff_t*)) {
  file_operations f = {};
  f.llseek = no_llseek;
  f.read = read;
  f.write = write;
  f.poll = pipe_poll;
  f.ioctl = pipe_ioctl;
  f.open = open;
  f.release = release;
  f.fasync = fasync;
  f.readv = readv;
  f.writev = writev;
  return f;
}

constexpr file_operations read_end_fops() {
  return end_fops(pipe_read, bad_pipe_w, pipe_read_open, pipe_read_release, pipe_read_fasync, pipe_readv, nullptr);
}
constexpr file_operations write_end_fops() {
  return end_fops(bad_pipe_r, pipe_write, pipe_write_open, pipe_write_release, pipe_write_fasync, nullptr,
                  pipe_writev);
}
constexpr file_operations rdwr_end_fops() {
  return end_fops(pipe_read, pipe_write, pipe_rdwr_open, pipe_rdwr_release, pipe_rdwr_fasync, pipe_readv,
                  pipe_writev);
}

}  // namespace

const file_operations read_fifo_fops = read_end_fops();
const file_operations write_fifo_fops = write_end_fops();
const file_operations rdwr_fifo_fops = rdwr_end_fops();
const file_operations read_pipe_fops = read_end_fops();
const file_operations write_pipe_fops = write_end_fops();
const file_operations rdwr_pipe_fops = rdwr_end_fops();

// The caller must make sure no end still uses the buffer.
void free_pipe_info(inode* inode) {
  pipe_inode_info* info = info_of(inode);
  inode->i_pipe = nullptr;
  free_page(reinterpret_cast<unsigned long>(info->base));
  kfree(info);
}

// Returns the same inode on success; on null the inode is unchanged and still the caller's. Both
// counts start at zero, so the caller or the open routines must raise them.
inode* pipe_new(inode* inode) {
  unsigned long page = __get_free_page(GFP_USER);
  if (!page) return nullptr;
  auto* info = static_cast<pipe_inode_info*>(kmalloc(sizeof(pipe_inode_info), GFP_KERNEL));
  if (!info) {
    free_page(page);
    return nullptr;
  }
  memset(info, 0, sizeof *info);
  init_waitqueue_head(&info->wait);
  info->base = reinterpret_cast<char*>(page);
  info->r_counter = info->w_counter = 1;
  inode->i_pipe = info;
  return inode;
}

namespace {

vfsmount* pipe_mnt;

// Returning 1 makes the dcache drop the entry at its last reference instead of keeping it.
int pipefs_delete_dentry(dentry*) { return 1; }

constexpr dentry_operations pipefs_ops() {
  dentry_operations d = {};
  d.d_delete = pipefs_delete_dentry;
  return d;
}
dentry_operations pipefs_dentry_operations = pipefs_ops();

inode* get_pipe_inode() {
  inode* inode = new_inode(pipe_mnt->mnt_sb);
  if (!inode) return nullptr;
  if (!pipe_new(inode)) {
    iput(inode);
    return nullptr;
  }
  // Set by hand, because do_pipe installs its two files without going through the open routines.
  info_of(inode)->readers = info_of(inode)->writers = 1;
  inode->i_fop = &rdwr_pipe_fops;
  // Dirty from the start, so that nothing ever queues it for write-back.
  inode->i_state = INODE_DIRTY;
  inode->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
  inode->i_uid = current->fsuid;
  inode->i_gid = current->fsgid;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
  inode->i_blksize = PAGE_SIZE;
  return inode;
}

}  // namespace

// Everything that can fail is done before the descriptors are installed, so each failure only has
// to undo reservations.
int do_pipe(int* fd) {
  int error = -ENFILE;
  file* f1 = get_empty_filp();
  if (!f1) return error;
  file* f2 = get_empty_filp();
  if (!f2) {
    put_filp(f1);
    return error;
  }
  inode* inode = pipe_mnt ? get_pipe_inode() : nullptr;
  if (!inode) {
    put_filp(f2);
    put_filp(f1);
    return error;
  }
  // One failure branch serves three cases, told apart by i, j and d. If i is 5 and j is -EMFILE,
  // only descriptor 5 is given back and error holds -EMFILE.
  int i = get_unused_fd(), j = -1;
  error = i;
  if (i >= 0) error = j = get_unused_fd();
  dentry* d = nullptr;
  if (j >= 0) {
    char name[32];
    snprintf(name, sizeof name, "[%lu]", (unsigned long)inode->i_ino);
    qstr q;
    q.name = reinterpret_cast<const unsigned char*>(name);
    q.len = (u32)strlen(name);
    q.hash = (u32)inode->i_ino;
    d = d_alloc(pipe_mnt->mnt_sb->s_root, &q);
    error = -ENOMEM;
  }
  if (!d) {
    if (j >= 0) put_unused_fd((unsigned int)j);
    if (i >= 0) put_unused_fd((unsigned int)i);
    // No file was opened on the inode, so pipe_release never runs and the buffer has to be freed
    // here.
    free_pipe_info(inode);
    iput(inode);
    put_filp(f2);
    put_filp(f1);
    return error;
  }
  d->d_op = &pipefs_dentry_operations;
  d_instantiate(d, inode);
  d_rehash(d);
  // Two mount references, one for each file; likewise the dentry's first reference plus dget make
  // two.
  f1->f_vfsmnt = f2->f_vfsmnt = mntget(mntget(pipe_mnt));
  f1->f_dentry = f2->f_dentry = dget(d);
  f1->f_mapping = f2->f_mapping = inode->i_mapping;
  f1->f_pos = f2->f_pos = 0;
  f1->f_flags = FILE_FL_RDONLY;
  f1->f_op = &read_pipe_fops;
  f1->f_mode = FILE_MODE_READ;
  f1->f_version = 0;
  f2->f_flags = FILE_FL_WRONLY;
  f2->f_op = &write_pipe_fops;
  f2->f_mode = FILE_MODE_WRITE;
  f2->f_version = 0;
  // From here other threads can use the descriptors, so both files must be completely filled in.
  fd_install((unsigned int)i, f1);
  fd_install((unsigned int)j, f2);
  fd[0] = i;
  fd[1] = j;
  return 0;
}

namespace {

super_block* pipefs_get_sb(file_system_type* fs_type, int, const char*, void*) {
  return get_sb_pseudo(fs_type, "pipe:", nullptr, kPipefsMagic);
}

file_system_type pipe_fs_type = {"pipefs", 0, pipefs_get_sb, kill_anon_super, nullptr, nullptr, {nullptr, nullptr}};

int init_pipe_fs(void) {
  int err = register_filesystem(&pipe_fs_type);
  if (err) return err;
  vfsmount* mnt = kern_mount(&pipe_fs_type);
  if (IS_ERR(mnt)) {
    unregister_filesystem(&pipe_fs_type);
    return (int)PTR_ERR(mnt);
  }
  // Set only after the mount succeeded; until then do_pipe finds null and answers -ENFILE.
  pipe_mnt = mnt;
  return 0;
}

void exit_pipe_fs(void) {
  unregister_filesystem(&pipe_fs_type);
  mntput(pipe_mnt);
  pipe_mnt = nullptr;
}

}  // namespace

__initcall(init_pipe_fs);
module_exit(exit_pipe_fs);

}  // namespace tavro
