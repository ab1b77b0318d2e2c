// The in-test tty driver, registered through the exported interface as a loadable driver
// would, on major 240 (pairs on 241 and 242), and the test as the other end of its lines.
//
// Line mode: write, put_char and flush_chars append to a capture within a room the test sets;
// write_room answers what is left of it (0 while stopped); chars_in_buffer counts what is not
// yet sent, and sending wakes the writers (and the discipline's write_wakeup with flag 5).
// Input goes through the flip buffer, from a task or from the handler of a line the driver
// requested. Every other operation records its call with jiffies; any can be left out.
//
// Pair mode: a master (type 4, subtype 1, raw settings) and a slave (subtype 2) whose writes
// go to the other side's receive_buf within its receive_room.
#pragma once
#include "tests/linux/drivers/chr_fixture.h"

#include "asm/bitops.h"
#include "asm/errno.h"
#include "linux/interrupt.h"
#include "linux/jiffies.h"
#include "linux/drivers/ld_tty.h"
#include "linux/signal.h"

namespace ttyfx {

using namespace tavro;
using namespace chr;

constexpr int kMajor = 240, kMasterMajor = 241, kSlaveMajor = 242;
constexpr int kLines = 4;
constexpr int kIrq = 11;

enum Op : int {
  OP_THROTTLE, OP_UNTHROTTLE, OP_STOP, OP_START, OP_HANGUP, OP_FLUSH, OP_SET_TERMIOS, OP_BREAK_ON, OP_BREAK_OFF,
  OP_XCHAR, OP_IOCTL, OP_CLOSE, OP_WAIT_SENT, OP_TIOCMSET, OP_COUNT
};

// One line's end as the test sees it.
struct End {
  char cap[70000];
  u32 cap_len;
  int room;       // what the line may hold unsent
  int held;       // appended, not yet sent
  bool hold;      // keep what is appended as unsent until send()
  u32 writes[16]; // the sizes of write calls (the first 16)
  u32 nwrites;
  u32 calls[OP_COUNT];
  unsigned long at[OP_COUNT];  // jiffies of the last call
  char xchars[8];
  u32 nx;
  u32 tiocm_set, tiocm_clear;
  int ioctl_answer;
  unsigned int last_ioctl;
  int signal_on_write;  // sent to the writer by the next write
};

struct Driver {
  End ends[kLines + 2];
  tty_driver* line;
  tty_driver* master;
  tty_driver* slave;
  // Operations left out at registration (bits of Omit).
  u32 omit;
  // Input the line's handler delivers at the next interrupt: bytes of line irq_index.
  unsigned char irq_chars[1024];
  char irq_flags[1024];
  int irq_count, irq_index;
  tty_struct* irq_tty;
};
inline Driver g_drv;

enum Omit : u32 {
  NO_CHARS_IN_BUFFER = 1, NO_FLUSH_CHARS = 2, NO_THROTTLE = 4, NO_STOP_START = 8, NO_BREAK = 16,
  NO_XCHAR = 32, NO_IOCTL = 64, NO_TIOCM = 128, NO_FLUSH_BUFFER = 256, NO_WRITE_ROOM = 512
};

// Lines 0-3 of the line driver, then the master and the slave.
inline End& end_of(tty_struct* tty) {
  if (tty->driver == g_drv.master) return g_drv.ends[kLines];
  if (tty->driver == g_drv.slave) return g_drv.ends[kLines + 1];
  return g_drv.ends[tty->index];
}
inline void note(tty_struct* tty, Op op) {
  End& e = end_of(tty);
  e.calls[op]++;
  e.at[op] = jiffies;
}

inline void append(End& e, const unsigned char* b, int n) {
  if (e.cap_len + (u32)n <= sizeof e.cap) {
    tavro::memcpy(e.cap + e.cap_len, b, (size_t)n);
    e.cap_len += (u32)n;
  }
  if (e.hold) e.held += n;
}

inline int fx_write(tty_struct* tty, int from_user, const unsigned char* buf, int count) {
  End& e = end_of(tty);
  if (e.nwrites < 16) e.writes[e.nwrites] = (u32)count;
  e.nwrites++;
  int left = tty_bit(tty, TTY_STOPPED) ? 0 : e.room - e.held;
  int n = count < left ? count : left;
  if (n <= 0) return 0;
  if (from_user) {
    static unsigned char tmp[4096];
    for (int done = 0; done < n;) {
      int k = n - done < (int)sizeof tmp ? n - done : (int)sizeof tmp;
      if (copy_from_user(tmp, buf + done, (unsigned long)k)) return done ? done : -EFAULT;
      append(e, tmp, k);
      done += k;
    }
  } else {
    append(e, buf, n);
  }
  if (e.signal_on_write) {
    send_sig(e.signal_on_write, current, 1);
    e.signal_on_write = 0;
  }
  return n;
}
inline void fx_put_char(tty_struct* tty, unsigned char c) { append(end_of(tty), &c, 1); }
inline void fx_flush_chars(tty_struct*) {}
inline int fx_write_room(tty_struct* tty) {
  End& e = end_of(tty);
  return tty_bit(tty, TTY_STOPPED) ? 0 : (e.room > e.held ? e.room - e.held : 0);
}
inline int fx_chars_in_buffer(tty_struct* tty) { return end_of(tty).held; }
inline int fx_ioctl(tty_struct* tty, file*, unsigned int cmd, unsigned long) {
  note(tty, OP_IOCTL);
  end_of(tty).last_ioctl = cmd;
  return end_of(tty).ioctl_answer;
}
inline void fx_throttle(tty_struct* t) { note(t, OP_THROTTLE); }
inline void fx_unthrottle(tty_struct* t) { note(t, OP_UNTHROTTLE); }
inline void fx_stop(tty_struct* t) { note(t, OP_STOP); }
inline void fx_start(tty_struct* t) { note(t, OP_START); }
inline void fx_hangup(tty_struct* t) { note(t, OP_HANGUP); }
inline void fx_flush_buffer(tty_struct* t) {
  note(t, OP_FLUSH);
  end_of(t).held = 0;
}
inline void fx_set_termios(tty_struct* t, termios*) { note(t, OP_SET_TERMIOS); }
inline void fx_break_ctl(tty_struct* t, int state) { note(t, state ? OP_BREAK_ON : OP_BREAK_OFF); }
inline void fx_send_xchar(tty_struct* t, char c) {
  note(t, OP_XCHAR);
  End& e = end_of(t);
  if (e.nx < 8) e.xchars[e.nx++] = c;
}
inline void fx_wait_until_sent(tty_struct* t, int) { note(t, OP_WAIT_SENT); }
inline int fx_tiocmset(tty_struct* t, file*, unsigned int set, unsigned int clear) {
  note(t, OP_TIOCMSET);
  end_of(t).tiocm_set = set;
  end_of(t).tiocm_clear = clear;
  return 0;
}
inline int fx_open(tty_struct*, file*) { return 0; }
inline void fx_close(tty_struct* t, file*) { note(t, OP_CLOSE); }

// Driver code: what was held unsent is sent; the writers wake.
inline void send(tty_struct* tty) {
  end_of(tty).held = 0;
  wake_up_interruptible(&tty->write_wait);
  if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && tty->ldisc.write_wakeup) tty->ldisc.write_wakeup(tty);
}

inline void fill_ops(tty_operations* ops) {
  u32 o = g_drv.omit;
  *ops = {};
  ops->open = fx_open;
  ops->close = fx_close;
  ops->write = fx_write;
  ops->put_char = fx_put_char;
  if (!(o & NO_FLUSH_CHARS)) ops->flush_chars = fx_flush_chars;
  if (!(o & NO_WRITE_ROOM)) ops->write_room = fx_write_room;
  if (!(o & NO_CHARS_IN_BUFFER)) ops->chars_in_buffer = fx_chars_in_buffer;
  if (!(o & NO_IOCTL)) ops->ioctl = fx_ioctl;
  ops->set_termios = fx_set_termios;
  if (!(o & NO_THROTTLE)) {
    ops->throttle = fx_throttle;
    ops->unthrottle = fx_unthrottle;
  }
  if (!(o & NO_STOP_START)) {
    ops->stop = fx_stop;
    ops->start = fx_start;
  }
  ops->hangup = fx_hangup;
  if (!(o & NO_BREAK)) ops->break_ctl = fx_break_ctl;
  if (!(o & NO_FLUSH_BUFFER)) ops->flush_buffer = fx_flush_buffer;
  ops->wait_until_sent = fx_wait_until_sent;
  if (!(o & NO_XCHAR)) ops->send_xchar = fx_send_xchar;
  if (!(o & NO_TIOCM)) ops->tiocmset = fx_tiocmset;
}

// Driver code: the line driver registered (4 lines on 240), every end with a room of 64 KB.
inline tty_driver* register_line_driver(int flags = 0) {
  static tty_operations ops;
  fill_ops(&ops);
  tty_driver* d = alloc_tty_driver(kLines);
  d->driver_name = "fixture";
  d->name = "ttyF";
  d->major = kMajor;
  d->type = TTY_DRIVER_TYPE_SERIAL;
  d->init_termios = tty_std_termios;
  d->flags = flags;
  tty_set_operations(d, &ops);
  if (tty_register_driver(d)) return nullptr;
  g_drv.line = d;
  for (End& e : g_drv.ends) {
    e.room = 65536;
    e.ioctl_answer = -ENOIOCTLCMD;
  }
  return d;
}

// ---- pairs ----

// The discipline echoes through the partner's write while it takes these bytes, so a
// program's bytes go over in small pieces on the stack, never through a buffer shared
// between calls, and kernel bytes go over as they are.
inline int pair_write(tty_struct* tty, int from_user, const unsigned char* buf, int count) {
  tty_struct* to = tty->link;
  int done = 0;
  while (done < count) {
    if (!to || tty_bit(tty, TTY_STOPPED) || !to->ldisc.receive_buf) break;
    int room = to->ldisc.receive_room ? to->ldisc.receive_room(to) : 0;
    int n = count - done < room ? count - done : room;
    if (n <= 0) break;
    if (!from_user) {
      to->ldisc.receive_buf(to, buf + done, nullptr, n);
    } else {
      unsigned char piece[64];
      if (n > (int)sizeof piece) n = sizeof piece;
      if (copy_from_user(piece, buf + done, (unsigned long)n)) return done ? done : -EFAULT;
      to->ldisc.receive_buf(to, piece, nullptr, n);
    }
    done += n;
  }
  return done;
}
inline int pair_write_room(tty_struct* tty) {
  tty_struct* to = tty->link;
  if (!to || tty_bit(tty, TTY_STOPPED) || !to->ldisc.receive_room) return 0;
  return to->ldisc.receive_room(to);
}
inline void pair_put_char(tty_struct* tty, unsigned char c) { pair_write(tty, 0, &c, 1); }
inline void pair_unthrottle(tty_struct* tty) {
  if (tty->link) wake_up_interruptible(&tty->link->write_wait);
}
inline void pair_close(tty_struct* tty, file*) {
  if (!tty->link) return;
  set_bit(TTY_OTHER_CLOSED, &tty->link->flags);
  wake_up_interruptible(&tty->link->read_wait);
}

// Driver code: the pair registered, one pair of lines: master on 241, slave on 242.
inline void register_pair_driver() {
  static tty_operations ops;
  ops = {};
  ops.open = fx_open;
  ops.close = pair_close;
  ops.write = pair_write;
  ops.put_char = pair_put_char;
  ops.write_room = pair_write_room;
  ops.unthrottle = pair_unthrottle;
  tty_driver* m = alloc_tty_driver(1);
  tty_driver* s = alloc_tty_driver(1);
  m->name = "ptyF";
  m->major = kMasterMajor;
  m->type = TTY_DRIVER_TYPE_PTY;
  m->subtype = PTY_TYPE_MASTER;
  m->init_termios = tty_std_termios;
  m->init_termios.c_iflag = 0;
  m->init_termios.c_oflag = 0;
  m->init_termios.c_lflag = 0;
  m->other = s;
  s->name = "ttyQ";
  s->major = kSlaveMajor;
  s->type = TTY_DRIVER_TYPE_PTY;
  s->subtype = PTY_TYPE_SLAVE;
  s->init_termios = tty_std_termios;
  s->other = m;
  tty_set_operations(m, &ops);
  tty_set_operations(s, &ops);
  tty_register_driver(m);
  tty_register_driver(s);
  g_drv.master = m;
  g_drv.slave = s;
}

// ---- input ----

inline void sleep_a_tick() {
  set_current_state(TASK_UNINTERRUPTIBLE);
  schedule_timeout(1);
}

// Driver code: n characters (with their flags, or all normal) through the flip buffer, at most
// 512 per half, each half pushed; waits for a pushed half to be taken before the next, and for
// the last unless a reader holds the flip.
inline void input(tty_struct* tty, const void* chars, int n, const char* flags = nullptr) {
  auto* p = static_cast<const unsigned char*>(chars);
  while (n > 0) {
    while (tty->flip.count >= TTY_FLIPBUF_SIZE) sleep_a_tick();
    int k = TTY_FLIPBUF_SIZE - tty->flip.count;
    if (k > n) k = n;
    u32 f;
    spin_lock_irqsave(&tty->read_lock, f);
    tavro::memcpy(tty->flip.char_buf_ptr, p, (size_t)k);
    if (flags)
      tavro::memcpy(tty->flip.flag_buf_ptr, flags, (size_t)k);
    else
      tavro::memset(tty->flip.flag_buf_ptr, 0, (size_t)k);
    tty->flip.char_buf_ptr += k;
    tty->flip.flag_buf_ptr += k;
    tty->flip.count += k;
    spin_unlock_irqrestore(&tty->read_lock, f);
    tty_flip_buffer_push(tty);
    p += k;
    if (flags) flags += k;
    n -= k;
  }
  // The events thread has moved it (or the reader's hold on the flip defers it).
  while ((tty->flip.work.pending & 1) && !test_bit(TTY_DONT_FLIP, &tty->flags)) sleep_a_tick();
}
inline void input(tty_struct* tty, const char* s) { input(tty, s, (int)tavro::strlen(s)); }

}  // namespace ttyfx
