// Stand-ins for the tty layer's reading, writing, polling, control and hang-up, and for the
// N_TTY discipline, until their code exists: a line's reads, writes and ioctls fail with -EIO
// and it polls as nothing ready; its discipline opens and does nothing else. A session leader
// that gives up its terminal takes it from its session's tasks, without a signal or a hang-up.
#include "asm/errno.h"
#include "linux/module.h"
#include "linux/pid.h"
#include "linux/sched.h"
#include "linux/smp_lock.h"
#include "linux/tty.h"

namespace tavro {

namespace {

int n_tty_open(tty_struct*) { return 0; }
void n_tty_nothing(tty_struct*) {}
ssize_t n_tty_chars(tty_struct*) { return 0; }
ssize_t n_tty_read(tty_struct*, file*, unsigned char*, size_t) { return 0; }
ssize_t n_tty_write(tty_struct*, file*, const unsigned char*, size_t) { return 0; }
int n_tty_ioctl(tty_struct*, file*, unsigned int, unsigned long) { return -ENOIOCTLCMD; }
void n_tty_set_termios(tty_struct*, termios*) {}
unsigned int n_tty_poll(tty_struct*, file*, poll_table_struct*) { return 0; }
void n_tty_receive_buf(tty_struct*, const unsigned char*, char*, int) {}
int n_tty_receive_room(tty_struct*) { return 0; }

}  // namespace

tty_ldisc tty_ldisc_N_TTY = {
    TTY_LDISC_MAGIC, const_cast<char*>("n_tty"), 0, 0, n_tty_open, n_tty_nothing, n_tty_nothing, n_tty_chars,
    n_tty_read, n_tty_write, n_tty_ioctl, n_tty_set_termios, n_tty_poll, n_tty_receive_buf, n_tty_receive_room,
    n_tty_nothing, nullptr};

int tty_read(file*, char*, unsigned int, loff_t*) { return -EIO; }
int tty_write(file*, const char*, unsigned int, loff_t*) { return -EIO; }
int redirected_tty_write(file*, const char*, unsigned int, loff_t*) { return -EIO; }
unsigned int tty_poll(file*, poll_table_struct*) { return 0; }
int tty_ioctl(inode*, file*, unsigned int, unsigned long) { return -EIO; }
int tty_fasync(int, file*, int) { return 0; }
int dead_tty_read(file*, char*, unsigned int, loff_t*) { return -EIO; }
int dead_tty_write(file*, const char*, unsigned int, loff_t*) { return -EIO; }
unsigned int dead_tty_poll(file*, poll_table_struct*) { return 0; }
int dead_tty_ioctl(inode*, file*, unsigned int, unsigned long) { return -EIO; }
void do_tty_hangup(void*) {}
void flush_to_ldisc(void*) {}
void tty_wait_until_sent(tty_struct*, long) {}
EXPORT_SYMBOL(tty_wait_until_sent);

void disassociate_ctty(int) {
  lock_kernel();
  tty_struct* tty = current->signal->tty;
  if (tty) {
    tty->session = 0;
    tty->pgrp = -1;
  }
  read_lock(&tasklist_lock);
  task_struct* p;
  do_each_task_pid(current->signal->session, PIDTYPE_SID, p) p->signal->tty = nullptr;
  read_unlock(&tasklist_lock);
  current->signal->tty_old_pgrp = 0;
  unlock_kernel();
}

// A hang-up does nothing yet, so neither does hanging up a task's terminal.
void tty_vhangup(tty_struct*) {}
EXPORT_SYMBOL(tty_vhangup);

}  // namespace tavro
