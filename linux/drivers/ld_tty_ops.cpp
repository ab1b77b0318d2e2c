// The tty core's side of an open line: reads and writes through the discipline (writes in
// chunks), polling, the core's ioctls with job control, console redirection, stopping and
// starting output, the hang-up of a line and of a controlling terminal, the secure attention
// key, the flip buffer that carries a driver's input to the discipline, the wait for output
// to drain and the baud-rate helpers drivers use.
#include "asm/bitops.h"
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/drivers/ld_tty.h"
#include "linux/file.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/pid.h"
#include "linux/poll.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/smp_lock.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/time.h"
#include "linux/tty.h"
#include "linux/workqueue.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace {

constexpr unsigned int TCSBRK = 0x5409, TIOCEXCL = 0x540C, TIOCNXCL = 0x540D, TIOCSCTTY = 0x540E,
                       TIOCGPGRP = 0x540F, TIOCSPGRP = 0x5410, TIOCSTI = 0x5412, TIOCGWINSZ = 0x5413,
                       TIOCSWINSZ = 0x5414, TIOCMGET = 0x5415, TIOCMBIS = 0x5416, TIOCMBIC = 0x5417,
                       TIOCMSET = 0x5418, TIOCCONS = 0x541D, FIONBIO = 0x5421, TIOCNOTTY = 0x5422,
                       TIOCSETD = 0x5423, TIOCGETD = 0x5424, TCSBRKP = 0x5425, TIOCSBRK = 0x5427,
                       TIOCCBRK = 0x5428, TIOCGSID = 0x5429;
// Callers of tiocmset can change only these bits; the mask strips the rest from both the set and
// the clear word before the driver sees them.
constexpr u32 TIOCM_MASK = 0xE006;  // RTS, DTR, OUT1, OUT2, LOOP
// Bounds how much one call into the discipline handles, so a large write gives up the kernel lock
// and checks for signals between chunks.
constexpr int WRITE_CHUNK = 16384;
constexpr unsigned int DEAD_POLL = 0x15D;
constexpr int CAP_SYS_ADMIN_ = CAP_SYS_ADMIN;

// The file that takes console output instead, or null. The pointer owns a reference taken in
// tioccons. Whoever clears it under console_redirect_lock must fput it after dropping the lock.
file* console_redirect;
spinlock_t console_redirect_lock = SPIN_LOCK_UNLOCKED;

// The cast is unchecked, so the file operations pass the result to tty_paranoia_check before using
// the line.
tty_struct* line_of(file* f) { return static_cast<tty_struct*>(f->private_data); }
inode* inode_of(file* f) { return f->f_dentry->d_inode; }

}  // namespace

// ---- reading and writing ----

int tty_read(file* file, char* buf, unsigned int count, loff_t* ppos) {
  // A terminal has no positions. A pread-style call passes a pointer other than the file's own
  // f_pos, which is how it is recognised and refused.
  if (ppos != &file->f_pos) return -ESPIPE;
  tty_struct* tty = line_of(file);
  inode* ino = inode_of(file);
  if (tty_paranoia_check(tty, ino, "tty_read")) return -EIO;
  if (test_bit(TTY_IO_ERROR, &tty->flags)) return -EIO;
  int i = -EIO;
  lock_kernel();
  if (tty->ldisc.read) i = (int)tty->ldisc.read(tty, file, reinterpret_cast<unsigned char*>(buf), count);
  unlock_kernel();
  // The access time moves only when bytes were delivered, not on end of file or an error.
  if (i > 0) ino->i_atime = current_kernel_time();
  return i;
}

namespace {

// Holds atomic_write for the whole request so that two writers' output cannot mix, but takes the
// kernel lock afresh for each chunk. A count of 40000 goes down as 16384, 16384 and 7232 bytes if
// the discipline accepts each chunk whole.
int chunked_write(tty_struct* tty, file* file, const char* buf, unsigned int count) {
  if (down_interruptible(&tty->atomic_write)) return -ERESTARTSYS;
  int written = 0, ret = 0;
  // With this flag the discipline must see the request as one piece, so the whole count goes down
  // in a single call and its result is returned as it is.
  if (test_bit(TTY_NO_WRITE_SPLIT, &tty->flags)) {
    lock_kernel();
    written = (int)tty->ldisc.write(tty, file, reinterpret_cast<const unsigned char*>(buf), count);
    unlock_kernel();
    up(&tty->atomic_write);
    if (written > 0) inode_of(file)->i_mtime = current_kernel_time();
    return written;
  }
  for (;;) {
    unsigned int size = count < (unsigned)WRITE_CHUNK ? count : (unsigned)WRITE_CHUNK;
    lock_kernel();
    ret = (int)tty->ldisc.write(tty, file, reinterpret_cast<const unsigned char*>(buf), size);
    unlock_kernel();
    if (ret <= 0) break;
    // The discipline may take less than it was offered. The buffer and count advance by what it
    // took, and the next round offers the rest.
    written += ret;
    buf += ret;
    count -= (unsigned)ret;
    if (!count) break;
    ret = -ERESTARTSYS;
    // A signal ends the write between chunks. At least one chunk has gone out by then, so the
    // caller gets the short count and not the restart error.
    if (signal_pending(current)) break;
    cond_resched();
  }
  up(&tty->atomic_write);
  // Bytes already written outrank a later error. An error is returned only when nothing was
  // accepted.
  if (written) {
    inode_of(file)->i_mtime = current_kernel_time();
    return written;
  }
  return ret;
}

}  // namespace

int tty_write(file* file, const char* buf, unsigned int count, loff_t* ppos) {
  if (ppos != &file->f_pos) return -ESPIPE;
  tty_struct* tty = line_of(file);
  if (tty_paranoia_check(tty, inode_of(file), "tty_write")) return -EIO;
  if (!tty->driver->write || test_bit(TTY_IO_ERROR, &tty->flags) || !tty->ldisc.write) return -EIO;
  return chunked_write(tty, file, buf, count);
}

// Sends console output to the redirect target if there is one. The reference is taken under the
// lock, so a concurrent TIOCCONS or hang-up cannot free the target during vfs_write, which may
// sleep and so must run outside the spinlock.
int redirected_tty_write(file* file, const char* buf, unsigned int count, loff_t* ppos) {
  struct file* p = nullptr;
  spin_lock(&console_redirect_lock);
  if (console_redirect) {
    get_file(console_redirect);
    p = console_redirect;
  }
  spin_unlock(&console_redirect_lock);
  if (!p) return tty_write(file, buf, count, ppos);
  int res = -ESPIPE;
  // The target's own f_pos is passed, because a target that is itself a tty refuses any other
  // position pointer.
  if (ppos == &file->f_pos) res = (int)vfs_write(p, buf, count, &p->f_pos);
  fput(p);
  return res;
}

unsigned int tty_poll(file* filp, poll_table_struct* wait) {
  tty_struct* tty = line_of(filp);
  if (tty_paranoia_check(tty, inode_of(filp), "tty_poll")) return 0;
  return tty->ldisc.poll ? tty->ldisc.poll(tty, filp, wait) : 0;
}

int tty_fasync(int fd, file* filp, int on) {
  tty_struct* tty = line_of(filp);
  if (tty_paranoia_check(tty, inode_of(filp), "tty_fasync")) return 0;
  // Nothing to take off: the list's lock (which turns interrupts back on) is left alone, as
  // the release of a line at a task's exit and the hang-up's walk of the files need.
  if (!on && !tty->fasync) return 0;
  int retval = fasync_helper(fd, filp, on, &tty->fasync);
  // Zero means the list did not change and a negative value is an error. Only a real addition or
  // removal goes on to adjust the wake threshold and the owner.
  if (retval <= 0) return retval;
  if (on) {
    // The threshold is touched only while nobody sleeps on read_wait, so a waiting reader keeps
    // the value it sleeps with. It goes back to the full buffer size once the last async listener
    // is gone.
    if (!waitqueue_active(&tty->read_wait)) tty->minimum_to_wake = 1;
    // A line without a foreground group (-1 after a hang-up) tells the caller, not process 1.
    s32 owner = tty->pgrp > 0 ? -tty->pgrp : current->pid;
    // A negative owner names a process group: with pgrp 812 the owner is -812 and the whole group
    // gets the signals, while a positive value names a single process.
    retval = f_setown(filp, (unsigned long)owner, 0);
    if (retval) return retval;
  } else if (!tty->fasync && !waitqueue_active(&tty->read_wait)) {
    tty->minimum_to_wake = N_TTY_BUF_SIZE;
  }
  return 0;
}

// ---- dead lines ----

int dead_tty_read(file* file, char*, unsigned int, loff_t* ppos) { return ppos != &file->f_pos ? -ESPIPE : 0; }
// On a hung-up line reads report end of file with 0 while writes fail, so a reading program
// finishes normally and a writing one learns that the line is gone.
int dead_tty_write(file* file, const char*, unsigned int, loff_t* ppos) {
  return ppos != &file->f_pos ? -ESPIPE : -EIO;
}
unsigned int dead_tty_poll(file*, poll_table_struct*) { return DEAD_POLL; }
int dead_tty_ioctl(inode*, file*, unsigned int cmd, unsigned long) { return cmd == TIOCSPGRP ? -ENOTTY : -EIO; }

// The operations table is the only mark of a hung-up file: do_tty_hangup swaps it, and this
// compares the pointer.
int tty_hung_up_p(file* filp) { return filp->f_op == &dead_tty_file_ops; }
EXPORT_SYMBOL(tty_hung_up_p);

// ---- job control ----

int is_ignored(int sig) {
  // The action table starts at signal 1, hence the index sig - 1.
  return sigismember(&current->blocked, sig) || current->sighand->action[sig - 1].sa_handler_ == SIG_IGN;
}

// Decides whether the caller may change the line's state. Zero means go ahead, which covers a line
// that is not the caller's controlling terminal, a foreground caller and one that blocks or
// ignores SIGTTOU. Other background callers have their group signalled and get -ERESTARTSYS, so
// the call is retried once the group is continued.
int tty_check_change(tty_struct* tty) {
  if (current->signal->tty != tty) return 0;
  if (tty->pgrp <= 0) {
    printk(KERN_WARNING "tty_check_change: tty->pgrp <= 0!\n");
    return 0;
  }
  if (process_group(current) == tty->pgrp) return 0;
  if (is_ignored(SIGTTOU)) return 0;
  // An orphaned group has no parent in its session to continue it after a stop, so it gets an
  // error instead of the signal.
  if (is_orphaned_pgrp(process_group(current))) return -EIO;
  kill_pg(process_group(current), SIGTTOU, 1);
  return -ERESTARTSYS;
}
EXPORT_SYMBOL(tty_check_change);

// ---- stopping and starting output ----

void stop_tty(tty_struct* tty) {
  if (tty_bit(tty, TTY_STOPPED)) return;
  tty_set(tty, TTY_STOPPED, true);
  // In packet mode the reader on the other end of the pty learns of the stop through ctrl_status.
  // The opposite bit is cleared first, so a reader that was slow to look sees only the latest
  // state.
  if (tty->link && tty_bit(tty->link, TTY_PACKET)) {
    tty->ctrl_status = (u8)((tty->ctrl_status & ~TIOCPKT_START) | TIOCPKT_STOP);
    wake_up_interruptible(&tty->link->read_wait);
  }
  if (tty->driver->stop) tty->driver->stop(tty);
}
EXPORT_SYMBOL(stop_tty);

void start_tty(tty_struct* tty) {
  // Output held by TTY_FLOW_STOPPED stays stopped here, whatever the caller asked for.
  if (!tty_bit(tty, TTY_STOPPED) || tty_bit(tty, TTY_FLOW_STOPPED)) return;
  tty_set(tty, TTY_STOPPED, false);
  if (tty->link && tty_bit(tty->link, TTY_PACKET)) {
    tty->ctrl_status = (u8)((tty->ctrl_status & ~TIOCPKT_STOP) | TIOCPKT_START);
    wake_up_interruptible(&tty->link->read_wait);
  }
  if (tty->driver->start) tty->driver->start(tty);
  // The discipline gets its chance to push pending output before sleeping writers are woken to add
  // more.
  if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && tty->ldisc.write_wakeup) tty->ldisc.write_wakeup(tty);
  wake_up_interruptible(&tty->write_wait);
}
EXPORT_SYMBOL(start_tty);

// ---- hang-up ----

namespace {

// SIGHUP, then SIGCONT, to the thread group of a session leader; the caller holds tasklist_lock.
void hup_leader(task_struct* p) {
  group_send_sig_info(SIGHUP, SEND_SIG_PRIV, p);
  group_send_sig_info(SIGCONT, SEND_SIG_PRIV, p);
}

}  // namespace

// Hangs the line up in a fixed order: drop the console redirection, turn open files into dead
// ones, discard buffered data, return to N_TTY, signal the session, and only then clear the state
// those steps read. Null is accepted and ignored.
void do_tty_hangup(void* data) {
  auto* tty = static_cast<tty_struct*>(data);
  if (!tty) return;
  file* f = nullptr;
  spin_lock(&console_redirect_lock);
  // Only a redirection that points at this line is taken away. Its reference is dropped at the
  // very end, after the locks, because the last fput runs the file's release.
  if (console_redirect && line_of(console_redirect) == tty) {
    f = console_redirect;
    console_redirect = nullptr;
  }
  spin_unlock(&console_redirect_lock);

  lock_kernel();
  tty_count_check(tty, "do_tty_hangup");
  file* cons_filp = nullptr;
  int closecount = 0;
  spin_lock(&files_lock);
  list_head* l;
  list_for_each(l, &tty->tty_files) {
    file* filp = list_entry(l, file, f_list);
    // A file opened through the console keeps its operations and stays usable. It is remembered,
    // since it decides below how the driver is told, and it is not counted in closecount.
    if (filp->f_op->write == redirected_tty_write) cons_filp = filp;
    if (filp->f_op->write != tty_write) continue;
    closecount++;
    tty_fasync(-1, filp, 0);
    filp->f_op = &dead_tty_file_ops;
  }
  spin_unlock(&files_lock);

  u32 flags = cpu_save_flags();
  cpu_cli();
  if (tty->ldisc.flush_buffer) tty->ldisc.flush_buffer(tty);
  if (tty->driver->flush_buffer) tty->driver->flush_buffer(tty);
  // The flush has just made room, so a discipline that was waiting to write is told about it.
  if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && tty->ldisc.write_wakeup) tty->ldisc.write_wakeup(tty);
  cpu_restore_flags(flags);

  // Sleepers in both directions are woken so they can notice the hang-up instead of waiting for
  // input or space that will not come.
  wake_up_interruptible(&tty->write_wait);
  wake_up_interruptible(&tty->read_wait);

  if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) *tty->termios = tty->driver->init_termios;

  // A line on another discipline falls back to N_TTY. The old close runs before module_put,
  // because its code lives in the module that the put may let go. A failed open is only logged,
  // and the hang-up carries on.
  if (tty->ldisc.num != ldiscs[N_TTY].num) {
    if (tty->ldisc.close) tty->ldisc.close(tty);
    module_put(tty->ldisc.owner);
    tty->ldisc = ldiscs[N_TTY];
    tty->termios->c_line = N_TTY;
    if (tty->ldisc.open) {
      int i = tty->ldisc.open(tty);
      if (i < 0) printk(KERN_ERR "do_tty_hangup: N_TTY open: error %d\n", -i);
    }
  }

  read_lock(&tasklist_lock);
  // Every process of the session that has this line as its controlling terminal loses it, but only
  // the session leader is signalled here.
  if (tty->session > 0) {
    task_struct* p;
    do_each_task_pid(tty->session, PIDTYPE_SID, p) {
      if (p->signal->tty == tty) p->signal->tty = nullptr;
      if (!p->signal->leader) continue;
      hup_leader(p);
      // The foreground group is saved with the leader because pgrp is reset below. When the leader
      // later calls disassociate_ctty without a terminal, that group is still found and signalled.
      if (tty->pgrp > 0) p->signal->tty_old_pgrp = tty->pgrp;
    }
  }
  read_unlock(&tasklist_lock);

  tty->flags = 0;
  tty->session = 0;
  tty->pgrp = -1;
  tty->ctrl_status = 0;

  // While a console file is still open the line remains in use, so the driver sees one close for
  // each file made dead: three such files give three closes. Without a console file, a single
  // hangup call does the job.
  if (cons_filp) {
    if (tty->driver->close)
      for (int n = 0; n < closecount; n++) tty->driver->close(tty, cons_filp);
  } else if (tty->driver->hangup) {
    tty->driver->hangup(tty);
  }
  unlock_kernel();
  if (f) fput(f);
}

// Only queues the work and returns, so the line is not yet hung up when this call comes back.
// tty_vhangup does the work before returning.
void tty_hangup(tty_struct* tty) { schedule_work(&tty->hangup_work); }
EXPORT_SYMBOL(tty_hangup);

void tty_vhangup(tty_struct* tty) {
  if (tty) do_tty_hangup(tty);
}
EXPORT_SYMBOL(tty_vhangup);

// Detaches the caller's session from its terminal. A nonzero on_exit means the leader is exiting,
// in which case a line that is not a pty is hung up as well.
void disassociate_ctty(int on_exit) {
  lock_kernel();
  tty_struct* tty = current->signal->tty;
  if (!tty) {
    // The terminal is already gone, perhaps through a hang-up that left its foreground group here.
    // That group still gets its SIGHUP, followed by SIGCONT so stopped members can act on it.
    int old = current->signal->tty_old_pgrp;
    if (old) {
      kill_pg(old, SIGHUP, on_exit);
      kill_pg(old, SIGCONT, on_exit);
    }
    unlock_kernel();
    return;
  }
  // Read before the hang-up, which sets tty->pgrp to -1 and would leave no group to signal.
  int tty_pgrp = tty->pgrp;
  if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) tty_vhangup(tty);
  if (tty_pgrp > 0) {
    kill_pg(tty_pgrp, SIGHUP, on_exit);
    if (!on_exit) kill_pg(tty_pgrp, SIGCONT, on_exit);
  }
  // The hang-up above may have just stored the group here. Clearing it keeps a later call from
  // signalling the same group again.
  current->signal->tty_old_pgrp = 0;
  tty->session = 0;
  tty->pgrp = -1;
  tty_clear_session(current->signal->session);
  unlock_kernel();
}

// ---- the secure attention key ----

namespace {

// The first descriptor of the task's table open on the line, or -1. The caller holds the
// task's lock and its table's.
int fd_open_on(files_struct* files, tty_struct* tty) {
  // Empty slots are skipped. Files already made dead by a hang-up no longer have tty_read as their
  // read operation, so they do not match.
  for (s32 i = 0; i < files->max_fds; i++) {
    file* filp = files->fd[i];
    if (filp && filp->f_op->read == tty_read && filp->private_data == tty) return (int)i;
  }
  return -1;
}

// Discards buffered data, then kills the processes it finds by walking the line's session under
// tasklist_lock.
void tty_sak_work(void* data) {
  auto* tty = static_cast<tty_struct*>(data);
  int session = tty->session;
  if (tty->ldisc.flush_buffer) tty->ldisc.flush_buffer(tty);
  if (tty->driver->flush_buffer) tty->driver->flush_buffer(tty);
  read_lock(&tasklist_lock);
  task_struct* p;
  do_each_task_pid(session, PIDTYPE_SID, p) {
    // With a positive session every process in the walk is killed here. The descriptor search
    // below is reached only when the session is zero or less and the process has a different
    // controlling terminal or none.
    if (p->signal->tty == tty || session > 0) {
      printk(KERN_NOTICE "SAK: killed process %d (%s): p->signal->session==tty->session\n", p->pid, p->comm);
      send_sig(SIGKILL, p, 1);
      continue;
    }
    // The task lock keeps p->files from going away while its table is searched, and file_lock
    // keeps the table itself steady. Both are released before the signal is sent.
    task_lock(p);
    int fd = -1;
    if (p->files) {
      spin_lock(&p->files->file_lock);
      fd = fd_open_on(p->files, tty);
      spin_unlock(&p->files->file_lock);
    }
    task_unlock(p);
    if (fd >= 0) {
      printk(KERN_NOTICE "SAK: killed process %d (%s): fd#%d opened to the tty\n", p->pid, p->comm, fd);
      send_sig(SIGKILL, p, 1);
    }
  }
  read_unlock(&tasklist_lock);
}

}  // namespace

void do_SAK(tty_struct* tty) {
  if (!tty) return;
  INIT_WORK(&tty->SAK_work, tty_sak_work, tty);
  schedule_work(&tty->SAK_work);
}
EXPORT_SYMBOL(do_SAK);

// ---- the flip buffer ----

void flush_to_ldisc(void* private_) {
  auto* tty = static_cast<tty_struct*>(private_);
  // Someone needs the buffers left in place for now, so the flip is retried one tick later and the
  // data stays where it is.
  if (test_bit(TTY_DONT_FLIP, &tty->flags)) {
    schedule_delayed_work(&tty->flip.work, 1);
    return;
  }
  unsigned char* cp;
  char* fp;
  u32 flags;
  spin_lock_irqsave(&tty->read_lock, flags);
  // The buffer has two halves, and buf_num names the one the driver is filling. With buf_num 1 the
  // second half goes to the discipline and the driver is pointed at the start of the first; with 0
  // it is the reverse.
  if (tty->flip.buf_num) {
    cp = tty->flip.char_buf + TTY_FLIPBUF_SIZE;
    fp = tty->flip.flag_buf + TTY_FLIPBUF_SIZE;
    tty->flip.buf_num = 0;
    tty->flip.char_buf_ptr = reinterpret_cast<char*>(tty->flip.char_buf);
    tty->flip.flag_buf_ptr = reinterpret_cast<unsigned char*>(tty->flip.flag_buf);
  } else {
    cp = tty->flip.char_buf;
    fp = tty->flip.flag_buf;
    tty->flip.buf_num = 1;
    tty->flip.char_buf_ptr = reinterpret_cast<char*>(tty->flip.char_buf + TTY_FLIPBUF_SIZE);
    tty->flip.flag_buf_ptr = reinterpret_cast<unsigned char*>(tty->flip.flag_buf + TTY_FLIPBUF_SIZE);
  }
  // The count is taken and zeroed under the same lock as the switch of halves, so it belongs
  // wholly to the half being handed over.
  int count = tty->flip.count;
  tty->flip.count = 0;
  spin_unlock_irqrestore(&tty->read_lock, flags);
  // Called with the lock released: the driver can fill the other half while the discipline works
  // through this one.
  if (tty->ldisc.receive_buf) tty->ldisc.receive_buf(tty, cp, fp, count);
}

// A low-latency line runs the discipline at once in the caller's own context. Otherwise the push
// waits one tick, and input arriving meanwhile joins the same batch.
void tty_flip_buffer_push(tty_struct* tty) {
  if (tty_bit(tty, TTY_LOW_LATENCY))
    flush_to_ldisc(tty);
  else
    schedule_delayed_work(&tty->flip.work, 1);
}
EXPORT_SYMBOL(tty_flip_buffer_push);

// ---- draining output and baud rates ----

void tty_wait_until_sent(tty_struct* tty, long timeout) {
  if (!tty->driver->chars_in_buffer) return;
  DECLARE_WAITQUEUE(wait, current);
  add_wait_queue(&tty->write_wait, &wait);
  if (!timeout) timeout = MAX_SCHEDULE_TIMEOUT;
  bool interrupted = false;
  for (;;) {
    // The state is set before the buffer is checked. A wake-up that falls between the check and
    // schedule_timeout then makes the task runnable again instead of being lost.
    set_current_state(TASK_INTERRUPTIBLE);
    if (signal_pending(current)) {
      interrupted = true;
      break;
    }
    if (!tty->driver->chars_in_buffer(tty)) break;
    timeout = schedule_timeout(timeout);
    if (!timeout) break;
  }
  set_current_state(TASK_RUNNING);
  if (!interrupted && tty->driver->wait_until_sent) tty->driver->wait_until_sent(tty, (int)timeout);
  // The wait entry lives on this stack frame, so every way out of the loop has to pass through
  // here.
  remove_wait_queue(&tty->write_wait, &wait);
}
EXPORT_SYMBOL(tty_wait_until_sent);

// Gets a flow-control character out even on a stopped line. Without a send_xchar method, the line
// is started just long enough to write the character and then stopped again.
void send_prio_char(tty_struct* tty, char ch) {
  if (tty->driver->send_xchar) {
    tty->driver->send_xchar(tty, ch);
    return;
  }
  bool was_stopped = tty_bit(tty, TTY_STOPPED);
  if (was_stopped) start_tty(tty);
  tty->driver->write(tty, 0, reinterpret_cast<const unsigned char*>(&ch), 1);
  if (was_stopped) stop_tty(tty);
}

namespace {
// The position is the speed code: 0 to 15 are the plain codes and 16 to 30 the extended ones.
// Inserting or reordering entries shifts the speeds that follow.
const int baud_table[] = {0,      50,     75,      110,     134,     150,     200,     300,
                          600,    1200,   1800,    2400,    4800,    9600,    19200,   38400,
                          57600,  115200, 230400,  460800,  500000,  576000,  921600,  1000000,
                          1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
constexpr int baud_count = sizeof baud_table / sizeof baud_table[0];
static_assert(baud_count == 31);
}  // namespace

// Turns the speed code in c_cflag into bits per second. Plain code 13 gives 9600. With CBAUDEX
// set, low bits of 2 become index 17, which is 115200. An extended code outside the table returns
// 0 and also clears CBAUDEX in the caller's termios.
int tty_termios_baud_rate(termios* t) {
  u32 cbaud = t->c_cflag & CBAUD;
  if (cbaud & CBAUDEX) {
    cbaud &= ~CBAUDEX;
    if (cbaud < 1 || cbaud + 15 > (u32)baud_count - 1) {
      t->c_cflag &= ~CBAUDEX;
      return 0;
    }
    cbaud += 15;
  }
  return baud_table[cbaud];
}
EXPORT_SYMBOL(tty_termios_baud_rate);

int tty_get_baud_rate(tty_struct* tty) {
  int baud = tty_termios_baud_rate(tty->termios);
  // 38400 doubles as a request for the line's alternative speed: with alt_speed at 115200, this
  // returns 115200 though the termios still says 38400. The warning appears once until TTY_WARNED
  // is cleared.
  if (baud == 38400 && tty->alt_speed) {
    if (!tty_bit(tty, TTY_WARNED)) {
      printk(KERN_WARNING "Use of setserial/setrocket to set SPD_* flags is deprecated\n");
      tty_set(tty, TTY_WARNED, true);
    }
    baud = tty->alt_speed;
  }
  return baud;
}
EXPORT_SYMBOL(tty_get_baud_rate);

// ---- the core's ioctls ----

namespace {

// Switches the break on, sleeps for the duration and switches it off again on every path. A signal
// cuts the break short and gives -EINTR.
int send_break(tty_struct* tty, long duration) {
  set_current_state(TASK_INTERRUPTIBLE);
  tty->driver->break_ctl(tty, -1);
  if (!signal_pending(current))
    schedule_timeout(duration);
  else
    set_current_state(TASK_RUNNING);
  tty->driver->break_ctl(tty, 0);
  return signal_pending(current) ? -EINTR : 0;
}

// A break of arg tenths of a second; arg 0 a quarter second, a count past the clock's range no limit.
long breakp_ticks(unsigned long arg) {
  if (!arg) return HZ / 4;
  // Comparing against the limit divided by HZ / 10 keeps the multiplication below from
  // overflowing. With HZ at 1000, an arg of 3 gives 300 ticks.
  if (arg >= (unsigned long)MAX_SCHEDULE_TIMEOUT / (HZ / 10)) return MAX_SCHEDULE_TIMEOUT;
  return (long)arg * (HZ / 10);
}

// True when the request comes through a pty master, asking about its other end, or when the line
// is the caller's own controlling terminal.
bool own_or_master(tty_struct* tty, tty_struct* real_tty) {
  return tty != real_tty || current->signal->tty == real_tty;
}

// Feeds one character to the discipline as if it had been typed. Doing so on a line other than
// one's controlling terminal needs CAP_SYS_ADMIN.
int tiocsti(tty_struct* tty, const char* p) {
  if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN_)) return -EPERM;
  char ch;
  if (get_user(ch, p)) return -EFAULT;
  char mbz = 0;
  if (tty->ldisc.receive_buf)
    tty->ldisc.receive_buf(tty, reinterpret_cast<const unsigned char*>(&ch), &mbz, 1);
  return 0;
}

int tiocswinsz(tty_struct* tty, tty_struct* real_tty, const winsize* arg) {
  winsize tmp;
  if (copy_from_user(&tmp, arg, sizeof tmp)) return -EFAULT;
  // Setting the same size again is a success that signals nobody, so programs are not made to
  // redraw for nothing.
  if (!memcmp(&tmp, &tty->winsize, sizeof tmp)) return 0;
  if (tty->pgrp > 0) kill_pg(tty->pgrp, SIGWINCH, 1);
  // The other end's group is signalled only if it differs, so a shared group gets a single
  // SIGWINCH.
  if (real_tty->pgrp != tty->pgrp && real_tty->pgrp > 0) kill_pg(real_tty->pgrp, SIGWINCH, 1);
  tty->winsize = tmp;
  real_tty->winsize = tmp;
  return 0;
}

int tioccons(file* file) {
  // Issued on the console itself, the request ends the redirection and needs CAP_SYS_ADMIN. Issued
  // on another line, it makes that line the target.
  if (tty_console_file(file)) {
    if (!capable(CAP_SYS_ADMIN_)) return -EPERM;
    spin_lock(&console_redirect_lock);
    struct file* f = console_redirect;
    console_redirect = nullptr;
    spin_unlock(&console_redirect_lock);
    if (f) fput(f);
    return 0;
  }
  spin_lock(&console_redirect_lock);
  // There is one target at a time. A second request is refused, even from the same file, until the
  // redirection is ended or its line hangs up.
  if (console_redirect) {
    spin_unlock(&console_redirect_lock);
    return -EBUSY;
  }
  get_file(file);
  console_redirect = file;
  spin_unlock(&console_redirect_lock);
  return 0;
}

int tiocsctty(tty_struct* tty, unsigned long arg) {
  signal_struct* sig = current->signal;
  // A leader that already holds this line gets success, so repeating the request is harmless.
  if (sig->leader && sig->session == tty->session) return 0;
  if (!sig->leader || sig->tty) return -EPERM;
  if (tty->session > 0) {
    // Taking a line from another session needs both an arg of exactly 1 and CAP_SYS_ADMIN. The old
    // session is detached first, so the line does not serve two sessions.
    if (arg == 1 && capable(CAP_SYS_ADMIN_))
      tty_clear_session(tty->session);
    else
      return -EPERM;
  }
  task_lock(current);
  sig->tty = tty;
  task_unlock(current);
  sig->tty_old_pgrp = 0;
  tty->session = sig->session;
  tty->pgrp = process_group(current);
  return 0;
}

int tiocspgrp(tty_struct* real_tty, const int* p) {
  int retval = tty_check_change(real_tty);
  // The orphaned-group error from the job-control check is reported as -ENOTTY for this command,
  // while a restart request passes through unchanged.
  if (retval == -EIO) return -ENOTTY;
  if (retval) return retval;
  if (!current->signal->tty || current->signal->tty != real_tty || real_tty->session != current->signal->session)
    return -ENOTTY;
  int pgrp;
  if (get_user(pgrp, p)) return -EFAULT;
  if (pgrp < 0) return -EINVAL;
  // The new foreground group must belong to the caller's own session; otherwise a process could
  // hand the terminal to an unrelated session.
  if (session_of_pgrp(pgrp) != current->signal->session) return -EPERM;
  real_tty->pgrp = pgrp;
  return 0;
}

int tiocmset(tty_struct* tty, file* file, unsigned int cmd, const u32* p) {
  if (!tty->driver->tiocmset) return -EINVAL;
  u32 val;
  int retval = get_user(val, p);
  if (retval) return retval;
  // TIOCMBIS and TIOCMBIC leave unnamed lines alone, while TIOCMSET states them all. With TIOCMSET
  // and a val of 0x0002, the driver is told to set 0x0002 and clear 0xE004.
  u32 set = 0, clear = 0;
  if (cmd == TIOCMBIS) set = val;
  if (cmd == TIOCMBIC) clear = val;
  if (cmd == TIOCMSET) {
    set = val;
    clear = ~val;
  }
  return tty->driver->tiocmset(tty, file, set & TIOCM_MASK, clear & TIOCM_MASK);
}

}  // namespace

int tty_ioctl(inode* inode, file* file, unsigned int cmd, unsigned long arg) {
  tty_struct* tty = line_of(file);
  if (tty_paranoia_check(tty, inode, "tty_ioctl")) return -EINVAL;
  // For a pty master this is the slave end, where the session and foreground group that job
  // control asks about are kept. For other lines it is the line itself.
  tty_struct* real_tty = tty_is_pty_master(tty) && tty->link ? tty->link : tty;
  void* p = reinterpret_cast<void*>(arg);

  // Break requests to a driver without break_ctl are all answered here, so the direct break_ctl
  // calls further down need no check for null.
  if (!tty->driver->break_ctl) {
    switch (cmd) {
      case TIOCSBRK:
      case TIOCCBRK:
        return tty->driver->ioctl ? tty->driver->ioctl(tty, file, cmd, arg) : -EINVAL;
      case TCSBRK:
      case TCSBRKP: {
        if (!tty->driver->ioctl) return 0;
        int r = tty->driver->ioctl(tty, file, cmd, arg);
        // A driver that does not know the command counts as success for the timed breaks, whereas
        // TIOCSBRK and TIOCCBRK hand its error back.
        return r == -ENOIOCTLCMD ? 0 : r;
      }
    }
  }

  switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP: {
      // These commands change the line, so a background caller is held off first. All but TIOCCBRK
      // then wait for pending output, so that the change does not affect data already written.
      int retval = tty_check_change(tty);
      if (retval) return retval;
      if (cmd != TIOCCBRK) {
        tty_wait_until_sent(tty, 0);
        if (signal_pending(current)) return -EINTR;
      }
      break;
    }
  }

  switch (cmd) {
    case TIOCSTI:
      return tiocsti(tty, static_cast<const char*>(p));
    case TIOCGWINSZ:
      return copy_to_user(p, &tty->winsize, sizeof(winsize)) ? -EFAULT : 0;
    case TIOCSWINSZ:
      return tiocswinsz(tty, real_tty, static_cast<const winsize*>(p));
    case TIOCCONS:
      return real_tty == tty ? tioccons(file) : -EINVAL;
    case FIONBIO: {
      int nonblock;
      if (get_user(nonblock, static_cast<const int*>(p))) return -EFAULT;
      if (nonblock)
        file->f_flags |= FILE_FL_NONBLOCK;
      else
        file->f_flags &= ~FILE_FL_NONBLOCK;
      return 0;
    }
    case TIOCEXCL:
      set_bit(TTY_EXCLUSIVE, &tty->flags);
      return 0;
    case TIOCNXCL:
      clear_bit(TTY_EXCLUSIVE, &tty->flags);
      return 0;
    case TIOCNOTTY:
      if (current->signal->tty != tty) return -ENOTTY;
      // Only the session leader detaches the whole session and signals its foreground group. Any
      // other process just drops its own terminal.
      if (current->signal->leader) disassociate_ctty(0);
      task_lock(current);
      current->signal->tty = nullptr;
      task_unlock(current);
      return 0;
    case TIOCSCTTY:
      return tiocsctty(tty, arg);
    case TIOCGPGRP:
      if (!own_or_master(tty, real_tty)) return -ENOTTY;
      return put_user(real_tty->pgrp, static_cast<int*>(p));
    case TIOCSPGRP:
      return tiocspgrp(real_tty, static_cast<const int*>(p));
    case TIOCGSID:
      if (!own_or_master(tty, real_tty) || real_tty->session <= 0) return -ENOTTY;
      return put_user(real_tty->session, static_cast<int*>(p));
    case TIOCGETD:
      return put_user(tty->ldisc.num, static_cast<int*>(p));
    case TIOCSETD: {
      int ldisc;
      if (get_user(ldisc, static_cast<const int*>(p))) return -EFAULT;
      return tty_switch_ldisc(tty, ldisc);
    }
    case TIOCSBRK:
      tty->driver->break_ctl(tty, -1);
      return 0;
    case TIOCCBRK:
      tty->driver->break_ctl(tty, 0);
      return 0;
    case TCSBRK:
      // A nonzero arg asks only for the drain, which has already happened above, so no break is
      // sent.
      return arg ? 0 : send_break(tty, HZ / 4);
    case TCSBRKP:
      return send_break(tty, breakp_ticks(arg));
    case TIOCMGET: {
      if (!tty->driver->tiocmget) return -EINVAL;
      int r = tty->driver->tiocmget(tty, file);
      if (r < 0) return r;
      return put_user(r, static_cast<int*>(p));
    }
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCMSET:
      return tiocmset(tty, file, cmd, static_cast<const u32*>(p));
  }
  // Commands not handled above go to the driver first and then to the discipline. -ENOIOCTLCMD
  // means "not mine" and passes the request on; any other result is final.
  if (tty->driver->ioctl) {
    int r = tty->driver->ioctl(tty, file, cmd, arg);
    if (r != -ENOIOCTLCMD) return r;
  }
  if (tty->ldisc.ioctl) {
    int r = tty->ldisc.ioctl(tty, file, cmd, arg);
    if (r != -ENOIOCTLCMD) return r;
  }
  return -EINVAL;
}

}  // namespace tavro
