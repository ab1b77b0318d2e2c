// What the tty core's files share among themselves: the side of a pair a line is, the tasks of
// a session losing their terminal, and the small checks of the discipline.
#pragma once
#include "linux/poll.h"
#include "linux/tty.h"

namespace tavro {

inline bool tty_is_pty_master(const tty_struct* tty) {
  return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}
inline bool tty_is_pty_slave(const tty_struct* tty) {
  return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE;
}

// Bits of tty_struct.bits.
enum : u8 { TTY_STOPPED = 1, TTY_HW_STOPPED = 2, TTY_FLOW_STOPPED = 4, TTY_PACKET = 8, TTY_LOW_LATENCY = 16,
            TTY_WARNED = 32 };
inline bool tty_bit(const tty_struct* tty, u8 bit) { return tty->bits & bit; }
inline void tty_set(tty_struct* tty, u8 bit, bool on) { tty->bits = on ? (u8)(tty->bits | bit) : (u8)(tty->bits & ~bit); }

// Packet-mode status bits of ctrl_status.
enum : u8 { TIOCPKT_FLUSHREAD = 1, TIOCPKT_STOP = 4, TIOCPKT_START = 8, TIOCPKT_NOSTOP = 16, TIOCPKT_DOSTOP = 32 };

// Every task of the session loses its controlling terminal; the caller holds no lock.
void tty_clear_session(int session);
// The file writes as /dev/console does.
inline bool tty_console_file(const file* f) { return f->f_op && f->f_op->write == redirected_tty_write; }

}  // namespace tavro
