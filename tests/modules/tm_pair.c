/* A pair of tty lines as a loadable driver: a master on major 241 (raw settings, as
   pseudo-terminal masters have) and a slave on 242, one line each. What one side writes goes
   to the other side's discipline within the room it offers; a close marks the partner's
   other side closed and wakes its readers. */
#include "tm_module.h"

#ifndef TM_NAME
#define TM_NAME "tm_pair"
#endif

extern struct module __this_module;

static struct tty_driver *tm_master, *tm_slave;
static struct tty_operations tm_ops;

static int tm_open(struct tty_struct *tty, struct file *f) {
  (void)tty;
  (void)f;
  return 0;
}

static int tm_room_of(struct tty_struct *tty) {
  struct tty_struct *to = tty->link;
  if (!to || (tty->bits & 1) || !to->ldisc.receive_buf || !to->ldisc.receive_room) return 0;
  return to->ldisc.receive_room(to);
}

/* The bytes go to the partner in small pieces: its discipline echoes through this same
   write while it takes them, so a buffer shared between calls would be overwritten. */
static int tm_write(struct tty_struct *tty, int from_user, const unsigned char *buf, int count) {
  int done = 0;
  while (done < count) {
    int room = tm_room_of(tty);
    if (room <= 0) break;
    int n = count - done < room ? count - done : room;
    if (!from_user) {
      tty->link->ldisc.receive_buf(tty->link, buf + done, 0, n);
    } else {
      unsigned char piece[64];
      if (n > (int)sizeof piece) n = sizeof piece;
      if (copy_from_user(piece, buf + done, (unsigned long)n)) return done ? done : -14;
      tty->link->ldisc.receive_buf(tty->link, piece, 0, n);
    }
    done += n;
  }
  return done;
}

static void tm_put_char(struct tty_struct *tty, unsigned char c) { tm_write(tty, 0, &c, 1); }
static int tm_write_room(struct tty_struct *tty) { return tm_room_of(tty); }

static void tm_unthrottle(struct tty_struct *tty) {
  if (tty->link) __wake_up(&tty->link->write_wait, TM_TASK_INTERRUPTIBLE, 1);
}

static void tm_close(struct tty_struct *tty, struct file *f) {
  (void)f;
  if (!tty->link) return;
  __asm__ __volatile__("lock; btsl %1, %0" : "+m"(tty->link->flags) : "Ir"(TM_TTY_OTHER_CLOSED) : "memory", "cc");
  __wake_up(&tty->link->read_wait, TM_TASK_INTERRUPTIBLE, 1);
}

static void tm_copy_termios(struct tm_termios *to, const struct tm_termios *from) {
  const unsigned char *f = (const unsigned char *)from;
  unsigned char *t = (unsigned char *)to;
  for (unsigned int i = 0; i < sizeof *to; i++) t[i] = f[i];
}

static void tm_side(struct tty_driver *d, const char *name, int major, short subtype, struct tty_driver *other) {
  d->owner = &__this_module;
  d->driver_name = "tm_pair";
  d->name = name;
  d->major = major;
  d->type = TM_TTY_DRIVER_TYPE_PTY;
  d->subtype = subtype;
  tm_copy_termios(&d->init_termios, &tty_std_termios);
  d->other = other;
  tty_set_operations(d, &tm_ops);
}

static int tm_pair_init(void) {
  int err = -12;
  tm_ops.open = tm_open;
  tm_ops.close = tm_close;
  tm_ops.write = tm_write;
  tm_ops.put_char = tm_put_char;
  tm_ops.write_room = tm_write_room;
  tm_ops.unthrottle = tm_unthrottle;
  tm_master = alloc_tty_driver(1);
  tm_slave = alloc_tty_driver(1);
  if (!tm_master || !tm_slave) goto failed;
  tm_side(tm_master, "ptyF", 241, TM_PTY_TYPE_MASTER, tm_slave);
  tm_master->init_termios.c_iflag = 0;
  tm_master->init_termios.c_oflag = 0;
  tm_master->init_termios.c_lflag = 0;
  tm_side(tm_slave, "ttyQ", 242, TM_PTY_TYPE_SLAVE, tm_master);
  err = tty_register_driver(tm_master);
  if (err) goto failed;
  err = tty_register_driver(tm_slave);
  if (!err) return 0;
  tty_unregister_driver(tm_master);
failed:
  if (tm_master) put_tty_driver(tm_master);
  if (tm_slave) put_tty_driver(tm_slave);
  return err;
}

static void tm_pair_exit(void) {
  tty_unregister_driver(tm_slave);
  tty_unregister_driver(tm_master);
  put_tty_driver(tm_slave);
  put_tty_driver(tm_master);
}

TM_THIS_MODULE(TM_NAME, tm_pair_init, tm_pair_exit);
MODULE_LICENSE("GPL");
MODULE_VERMAGIC(TM_VERMAGIC);
