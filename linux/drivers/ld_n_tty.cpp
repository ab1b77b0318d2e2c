// The N_TTY line discipline: canonical line editing, signal and flow-control characters, echo
// and the input conversions of the termios on the way in; output processing and the cursor
// column on the way out; and its ioctls, the settings in termios and termio form.
//
// A loadable driver may leave out most of its operations: each is called only when present, a
// missing chars_in_buffer counting as nothing held and a missing write_room as no room.
#include "asm/bitops.h"
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/ctype.h"
#include "linux/drivers/ld_tty.h"
#include "linux/gfp.h"
#include "linux/hardirq.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/poll.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/tty.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace {

// Ring positions in read_buf wrap with & (N - 1), which is right only while N is a power of two.
// n_tty_attach gets a single page for the buffer, so N must also fit in a page.
constexpr int N = N_TTY_BUF_SIZE;
// The driver is throttled when n_tty_room falls below 128 and released when a read leaves at most
// 128 bytes held. The wide gap between the two points keeps the driver from being switched on and
// off with every few bytes.
constexpr int THROTTLE_BELOW = 128, UNTHROTTLE_AT = 128, WRITABLE_BELOW = 256;
constexpr int OUT_BLOCK = 80;

// Bits of ntty_bits.
enum : u8 { LNEXT = 1, ERASING = 2, RAW = 4, REAL_RAW = 8, ICANON_ON = 16, CLOSING = 32 };
inline bool nb(const tty_struct* tty, u8 bit) { return tty->ntty_bits & bit; }
inline void set_nb(tty_struct* tty, u8 bit, bool on) {
  tty->ntty_bits = on ? (u8)(tty->ntty_bits | bit) : (u8)(tty->ntty_bits & ~bit);
}

// True when at least one bit of f is set, so a mask of several flags asks for any of them. A field
// of several bits such as TABDLY has to be compared whole instead, as n_tty_out_char does.
inline bool I(const tty_struct* tty, tcflag_t f) { return tty->termios->c_iflag & f; }
inline bool O(const tty_struct* tty, tcflag_t f) { return tty->termios->c_oflag & f; }
inline bool L(const tty_struct* tty, tcflag_t f) { return tty->termios->c_lflag & f; }
inline unsigned char CC(const tty_struct* tty, int v) { return tty->termios->c_cc[v]; }

// With IUTF8, a byte of the form 10xxxxxx belongs to the character before it. In 0xC3 0xA9 the
// second byte gives 0xA9 & 0xC0 = 0x80, so the pair takes one column and goes with one erase.
inline bool continuation(unsigned char c, const tty_struct* tty) { return I(tty, IUTF8) && (c & 0xC0) == 0x80; }

int room_of_driver(tty_struct* tty) { return tty->driver->write_room ? tty->driver->write_room(tty) : 0; }
int held_by_driver(tty_struct* tty) { return tty->driver->chars_in_buffer ? tty->driver->chars_in_buffer(tty) : 0; }
void flush_chars(tty_struct* tty) {
  if (tty->driver->flush_chars) tty->driver->flush_chars(tty);
}
// Goes straight to the driver with no output processing and no change of tty->column. A caller
// whose bytes move the cursor has to correct the column itself.
void put_char(unsigned char c, tty_struct* tty) { tty->driver->put_char(tty, c); }

// The caller holds read_lock. A byte that finds the buffer full is dropped without notice.
void put_locked(unsigned char c, tty_struct* tty) {
  if (tty->read_cnt >= N) return;
  tty->read_buf[tty->read_head] = (char)c;
  tty->read_head = (tty->read_head + 1) & (N - 1);
  tty->read_cnt++;
}

void n_tty_put(unsigned char c, tty_struct* tty) {
  u32 flags;
  spin_lock_irqsave(&tty->read_lock, flags);
  put_locked(c, tty);
  spin_unlock_irqrestore(&tty->read_lock, flags);
}

// The throttle bit is tested and cleared in one step, so one throttle call is answered by at most
// one unthrottle. While tty->count is 0 the bit is left set for a later call.
void n_tty_resume_input(tty_struct* tty) {
  if (tty->count && test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->driver->unthrottle)
    tty->driver->unthrottle(tty);
}

// Forgets all input, finished lines and the current one alike. canon_head has to return to 0
// together with read_head, as a difference between them means an unfinished line. The emptied
// buffer has room again, hence the unthrottle at the end.
void n_tty_reset_input(tty_struct* tty) {
  u32 flags;
  spin_lock_irqsave(&tty->read_lock, flags);
  tty->read_head = tty->read_tail = tty->read_cnt = 0;
  spin_unlock_irqrestore(&tty->read_lock, flags);
  set_nb(tty, ERASING, false);
  tty->canon_head = 0;
  tty->canon_data = 0;
  memset(tty->read_flags, 0, sizeof tty->read_flags);
  n_tty_resume_input(tty);
}

// In canonical mode only a finished line counts, however many bytes are waiting. Otherwise amount
// bytes are needed, and 0 is taken as 1.
bool n_tty_input_ready(tty_struct* tty, int amount) {
  if (nb(tty, ICANON_ON)) return tty->canon_data != 0;
  return tty->read_cnt >= (amount ? amount : 1);
}

// ---- output ----

int n_tty_out_char(unsigned char c, tty_struct* tty) {
  // The result -1 means that no byte was written, so n_tty_output can wait and offer the same
  // character again. 0 means the character is dealt with, which includes a carriage return that
  // ONOCR suppresses.
  int space = room_of_driver(tty);
  if (!space) return -1;
  if (O(tty, OPOST)) {
    switch (c) {
      case '\n':
        if (O(tty, ONLRET)) tty->column = 0;
        if (O(tty, ONLCR)) {
          // Both bytes go out or neither. If '\r' were sent into the last free place, the retry of
          // the newline would send it a second time.
          if (space < 2) return -1;
          put_char('\r', tty);
          tty->column = 0;
        }
        // canon_column remembers where the cursor stood at the start of a line. column_before_tab
        // counts from it when a tab is erased.
        tty->canon_column = tty->column;
        break;
      case '\r':
        if (O(tty, ONOCR) && tty->column == 0) return 0;
        if (O(tty, OCRNL)) {
          c = '\n';
          if (O(tty, ONLRET)) tty->canon_column = tty->column = 0;
          break;
        }
        tty->canon_column = tty->column = 0;
        break;
      case '\t': {
        // The distance to the next multiple of 8: at column 10, 10 & 7 is 2, so the tab is worth 6
        // columns and ends at 16.
        unsigned int spaces = 8 - (tty->column & 7);
        if ((tty->termios->c_oflag & TABDLY) == XTABS) {
          // The expanded tab is written whole or not at all, because a retry would start again
          // with the full number of spaces.
          if ((unsigned)space < spaces) return -1;
          tty->column += spaces;
          tty->driver->write(tty, 0, reinterpret_cast<const unsigned char*>("        "), (int)spaces);
          return 0;
        }
        tty->column += spaces;
        break;
      }
      case '\b':
        if (tty->column > 0) tty->column--;
        break;
      default:
        if (O(tty, OLCUC)) c = toupper(c);
        // Control characters and UTF-8 continuation bytes leave the cursor where it is.
        if (!iscntrl(c) && !continuation(c, tty)) tty->column++;
        break;
    }
  }
  put_char(c, tty);
  return 0;
}

// A run of the caller's bytes that need no more than the column kept: at most 80 and the
// driver's room, up to the first that n_tty_out_char must write. The count written or -EFAULT.
ssize_t n_tty_out_block(tty_struct* tty, const unsigned char* ubuf, unsigned int nr) {
  int space = room_of_driver(tty);
  if (space <= 0) return 0;
  if (nr > (unsigned)space) nr = (unsigned)space;
  if (nr > (unsigned)OUT_BLOCK) nr = OUT_BLOCK;
  // The conversions below change bytes in place, so they work on this copy and the caller's buffer
  // stays untouched.
  unsigned char buf[OUT_BLOCK];
  if (copy_from_user(buf, ubuf, nr)) return -EFAULT;
  unsigned int i = 0;
  for (; i < nr; i++) {
    unsigned char c = buf[i];
    bool stop = false;
    switch (c) {
      case '\n':
        if (O(tty, ONLRET)) tty->column = 0;
        if (O(tty, ONLCR)) {
          // This newline becomes two bytes, which a run written in place cannot hold. The run ends
          // before it, and n_tty_output fetches the same byte again for n_tty_out_char.
          stop = true;
          break;
        }
        tty->canon_column = tty->column;
        break;
      case '\r':
        if (O(tty, ONOCR) && tty->column == 0) {
          // This carriage return must vanish from the output, so it too is left to n_tty_out_char.
          stop = true;
          break;
        }
        if (O(tty, OCRNL)) {
          buf[i] = '\n';
          if (O(tty, ONLRET)) tty->canon_column = tty->column = 0;
          break;
        }
        tty->canon_column = tty->column = 0;
        break;
      case '\t':
        // A tab may have to become several spaces, so it always ends the run.
        stop = true;
        break;
      case '\b':
        if (tty->column > 0) tty->column--;
        break;
      default:
        if (O(tty, OLCUC)) buf[i] = toupper(c);
        if (!iscntrl(c)) tty->column++;
        break;
    }
    if (stop) break;
  }
  // Bytes that n_tty_out_char gave to put_char earlier are pushed on before the block that follows
  // them is written.
  flush_chars(tty);
  if (!i) return 0;
  return tty->driver->write(tty, 0, buf, (int)i);
}

// With ECHOCTL a control character shows as a caret and the character with bit 0x40 flipped: 0x03
// gives ^C and 0x7F gives ^?. Tab is left out so that it still moves the cursor. A newline would
// show as ^J here, which is why receive_char sends newlines to n_tty_out_char instead.
void n_tty_echo(unsigned char c, tty_struct* tty) {
  if (L(tty, ECHOCTL) && iscntrl(c) && c != '\t') {
    put_char('^', tty);
    put_char(c ^ 0x40, tty);
    tty->column += 2;
  } else {
    n_tty_out_char(c, tty);
  }
}

// Closes the group that ECHOPRT opens with a backslash. Typing abc, erasing two characters and
// typing x shows abc\cb/x. Nothing happens when no group is open.
void n_tty_end_erase(tty_struct* tty) {
  if (!nb(tty, ERASING)) return;
  put_char('/', tty);
  tty->column++;
  set_nb(tty, ERASING, false);
}

// Drops the current line without echo of its characters.
void drop_line(tty_struct* tty) {
  u32 flags;
  spin_lock_irqsave(&tty->read_lock, flags);
  // The mask gives the line's length across the wrap too: with canon_head at N - 2 and read_head
  // at 1 the result is 3.
  tty->read_cnt -= (int)((tty->read_head - tty->canon_head) & (N - 1));
  tty->read_head = (int)tty->canon_head;
  spin_unlock_irqrestore(&tty->read_lock, flags);
}

// Steps back, writes a blank over the character and steps back again, which clears one column. The
// stored column stops at 0.
void rub_column(tty_struct* tty) {
  put_char('\b', tty);
  put_char(' ', tty);
  put_char('\b', tty);
  if (tty->column > 0) tty->column--;
}

// The column the line had reached before a tab just erased.
unsigned int column_before_tab(tty_struct* tty) {
  // read_head must already have moved back over the erased tab, as the walk covers what is left of
  // the line. With canon_column 2 and "ab" left the result is 4. The tab had reached column 8, so
  // the caller sends four backspaces.
  unsigned int col = tty->canon_column;
  for (unsigned long tail = tty->canon_head; tail != (unsigned long)tty->read_head; tail = (tail + 1) & (N - 1)) {
    unsigned char c = (unsigned char)tty->read_buf[tail];
    if (c == '\t')
      col = (col | 7) + 1;
    else if (iscntrl(c))
      col += L(tty, ECHOCTL) ? 2 : 0;
    else if (!continuation(c, tty))
      col++;
  }
  return col;
}

// receive_char passes only the erase, word erase or kill character, so whatever is not one of the
// first two is handled as kill. Each turn of the main loop removes one whole character from the
// buffer first and then repairs the display to match.
void n_tty_rubout(unsigned char c, tty_struct* tty) {
  enum { ERASE, WERASE, KILL } kill_type;
  // The current line is empty. Finished lines lie before canon_head and can no longer be edited.
  if ((unsigned long)tty->read_head == tty->canon_head) return;
  if (c == CC(tty, VERASE)) {
    kill_type = ERASE;
  } else if (c == CC(tty, VWERASE)) {
    kill_type = WERASE;
  } else {
    if (!L(tty, ECHO)) {
      drop_line(tty);
      return;
    }
    // Wiping the line from the screen needs all three flags. Without them the line is dropped in
    // one step, the kill character is echoed, and ECHOK adds a newline so that typing goes on
    // below the old text.
    if (!L(tty, ECHOK) || !L(tty, ECHOKE) || !L(tty, ECHOE)) {
      drop_line(tty);
      n_tty_end_erase(tty);
      n_tty_echo(CC(tty, VKILL), tty);
      if (L(tty, ECHOK)) n_tty_out_char('\n', tty);
      return;
    }
    kill_type = KILL;
  }

  int seen_alnums = 0;
  while ((unsigned long)tty->read_head != tty->canon_head) {
    int head = tty->read_head;
    // Moves back over continuation bytes to the byte that starts the character, but not past the
    // start of the line.
    do {
      head = (head - 1) & (N - 1);
      c = (unsigned char)tty->read_buf[head];
    } while (continuation(c, tty) && (unsigned long)head != tty->canon_head);
    // The start of the line was reached without finding a leading byte, so these bytes are not a
    // whole character and stay.
    if (continuation(c, tty)) break;
    // Word erase first takes the characters after the word, then the word, and stops at the next
    // one that is not a letter, digit or underscore. From "foo bar, " it leaves "foo ".
    if (kill_type == WERASE) {
      if (isalnum(c) || c == '_')
        seen_alnums++;
      else if (seen_alnums)
        break;
    }
    // The number of bytes in this one character, 2 for 0xC3 0xA9. The subtraction is masked
    // because the character may lie across the end of the ring.
    int cnt = (tty->read_head - head) & (N - 1);
    u32 flags;
    spin_lock_irqsave(&tty->read_lock, flags);
    tty->read_head = head;
    tty->read_cnt -= cnt;
    spin_unlock_irqrestore(&tty->read_lock, flags);
    if (L(tty, ECHO)) {
      if (L(tty, ECHOPRT)) {
        // The first erased character opens the group with a backslash, and ERASING keeps it open
        // until n_tty_end_erase.
        if (!nb(tty, ERASING)) {
          put_char('\\', tty);
          tty->column++;
          set_nb(tty, ERASING, true);
        }
        n_tty_echo(c, tty);
        // Only read_head has moved, so the remaining bytes of the character are still in the
        // buffer and can be sent after the first.
        while (--cnt > 0) {
          head = (head + 1) & (N - 1);
          put_char((unsigned char)tty->read_buf[head], tty);
        }
      } else if (kill_type == ERASE && !L(tty, ECHOE)) {
        // Without ECHOE the erased character is not wiped from the screen. The erase character
        // itself is echoed as a sign of the erase.
        n_tty_echo(CC(tty, VERASE), tty);
      } else if (c == '\t') {
        unsigned int col = column_before_tab(tty);
        // The column is unsigned. Resetting a value this large to 0 also keeps the loop below from
        // sending a huge number of backspaces.
        if (tty->column > 0x80000000u) tty->column = 0;
        while (tty->column > col) {
          put_char('\b', tty);
          if (tty->column > 0) tty->column--;
        }
      } else {
        // A control character echoed as ^X covers two columns and is rubbed out twice. Without
        // ECHOCTL it is not rubbed out at all.
        if (iscntrl(c) && L(tty, ECHOCTL)) rub_column(tty);
        if (!iscntrl(c) || L(tty, ECHOCTL)) rub_column(tty);
      }
    }
    if (kill_type == ERASE) break;
  }
  if ((unsigned long)tty->read_head == tty->canon_head) n_tty_end_erase(tty);
}

// A terminal with no foreground group gets no signal but is still flushed. A break passes flush as
// 1 and discards input and output in any case, while the signal characters pass 0 and so respect
// NOFLSH.
void n_tty_signal(int sig, tty_struct* tty, int flush) {
  if (tty->pgrp > 0) kill_pg(tty->pgrp, sig, 1);
  if (flush || !L(tty, NOFLSH)) {
    n_tty_flush_buffer(tty);
    if (tty->driver->flush_buffer) tty->driver->flush_buffer(tty);
  }
}

// ---- input ----

void wake_readers(tty_struct* tty) {
  if (waitqueue_active(&tty->read_wait)) wake_up_interruptible(&tty->read_wait);
}

// The flags are tried in order, and IGNBRK wins over BRKINT. With PARMRK the reader gets the bytes
// FF 00 00, otherwise a single 0.
void receive_break(tty_struct* tty) {
  if (I(tty, IGNBRK)) return;
  if (I(tty, BRKINT)) {
    n_tty_signal(SIGINT, tty, 1);
    return;
  }
  if (I(tty, PARMRK)) {
    n_tty_put(0xFF, tty);
    n_tty_put(0, tty);
  }
  n_tty_put(0, tty);
  wake_readers(tty);
}

// With PARMRK a bad byte 0x41 arrives as FF 00 41. With only INPCK it is replaced by 0, and with
// neither it is stored as it came.
void receive_parity_error(tty_struct* tty, unsigned char c) {
  if (I(tty, IGNPAR)) return;
  if (I(tty, PARMRK)) {
    n_tty_put(0xFF, tty);
    n_tty_put(0, tty);
    n_tty_put(c, tty);
  } else if (I(tty, INPCK)) {
    n_tty_put(0, tty);
  } else {
    n_tty_put(c, tty);
  }
  wake_readers(tty);
}

void receive_overrun(tty_struct* tty) {
  tty->num_overrun++;
  // Overruns are counted and reported together, so a flood of them prints at most about one
  // message a second. The count starts again after each message.
  if (time_before(tty->overrun_time, jiffies - HZ)) {
    printk("%s: %d input overrun(s)\n", tty->name, tty->num_overrun);
    tty->overrun_time = jiffies;
    tty->num_overrun = 0;
  }
}

// Ends a line with c (0 for an end-of-file mark). A full buffer has no room for it: its last
// byte is marked as the end instead, so the whole buffer reads as one line.
void terminate_line(unsigned char c, tty_struct* tty) {
  u32 flags;
  spin_lock_irqsave(&tty->read_lock, flags);
  bool counted = true;
  if (tty->read_cnt < N) {
    // The mark belongs to the slot that c is about to fill, so it has to be set before put_locked
    // moves read_head on.
    set_bit(tty->read_head, tty->read_flags);
    put_locked(c, tty);
  } else {
    int last = (tty->read_head - 1) & (N - 1);
    counted = !test_and_set_bit(last, tty->read_flags);  // already a line's end: nothing new
  }
  // From here on everything before read_head belongs to finished lines. Rubout and reprint stop at
  // this point.
  tty->canon_head = (unsigned long)tty->read_head;
  if (counted) tty->canon_data++;
  spin_unlock_irqrestore(&tty->read_lock, flags);
  if (!counted) return;
  kill_fasync(&tty->fasync, SIGIO, POLL_IN);
  wake_readers(tty);
}

// With echo on and the buffer all but full: a BEL, and false (the character is dropped).
bool echo_room(tty_struct* tty) {
  if (tty->read_cnt < N - 1) return true;
  put_char('\a', tty);
  return false;
}

// Under PARMRK a real 0xFF is doubled, so a reader can tell it from the FF 00 that introduces a
// marked error.
void store(unsigned char c, tty_struct* tty) {
  if (I(tty, PARMRK) && c == 0xFF) n_tty_put(c, tty);
  n_tty_put(c, tty);
}

// The starting column has to be noted before the first echo moves the cursor, or a later tab erase
// would count from the wrong place.
void echo_at_line_start(unsigned char c, tty_struct* tty) {
  if ((unsigned long)tty->read_head == tty->canon_head) tty->canon_column = tty->column;
  n_tty_echo(c, tty);
}

// The order of the tests decides what a character does: restart of stopped output, stripping and
// lower case, literal text, carriage return and newline conversion, flow control, signals, and
// line editing last. A character used by one step does not reach the next, so one that is both
// VINTR and VERASE sends the signal while ISIG is on.
void receive_char(tty_struct* tty, unsigned char c) {
  if (nb(tty, RAW)) {
    n_tty_put(c, tty);
    return;
  }
  // With IXANY the character that restarts the output is used up by doing so. A stop made through
  // TCXONC sets TTY_FLOW_STOPPED and is not undone by typing.
  if (tty_bit(tty, TTY_STOPPED) && !tty_bit(tty, TTY_FLOW_STOPPED) && I(tty, IXON) && I(tty, IXANY)) {
    start_tty(tty);
    return;
  }
  // Stripping comes before the comparisons, so with ISTRIP a received 0x83 acts as 0x03.
  if (I(tty, ISTRIP)) c &= 0x7F;
  if (I(tty, IUCLC) && L(tty, IEXTEN)) c = tolower(c);
  // While the terminal closes, input is thrown away. The start and stop characters still work, as
  // output may have to be held or released.
  if (nb(tty, CLOSING)) {
    if (I(tty, IXON)) {
      if (c == CC(tty, VSTART))
        start_tty(tty);
      else if (c == CC(tty, VSTOP))
        stop_tty(tty);
    }
    return;
  }
  // The quick path for ordinary text: a character without a bit in the map needs none of the tests
  // below. After VLNEXT the next character comes this way even if it is special, and LNEXT is
  // cleared so that it covers just one.
  if (!test_bit(c, tty->process_char_map) || nb(tty, LNEXT)) {
    n_tty_end_erase(tty);
    set_nb(tty, LNEXT, false);
    if (L(tty, ECHO)) {
      if (!echo_room(tty)) return;
      echo_at_line_start(c, tty);
    }
    store(c, tty);
    return;
  }
  if (c == '\r') {
    // The conversion is done before the line tests, so a carriage return turned into a newline
    // ends a line. The two conversions are alternatives, and a character is never turned back.
    if (I(tty, IGNCR)) return;
    if (I(tty, ICRNL)) c = '\n';
  } else if (c == '\n' && I(tty, INLCR)) {
    c = '\r';
  }
  if (I(tty, IXON)) {
    // Flow-control characters are neither stored nor echoed. If start and stop are set to the same
    // character, start wins.
    if (c == CC(tty, VSTART)) {
      start_tty(tty);
      return;
    }
    if (c == CC(tty, VSTOP)) {
      stop_tty(tty);
      return;
    }
  }
  if (L(tty, ISIG)) {
    int sig = c == CC(tty, VINTR) ? SIGINT : c == CC(tty, VQUIT) ? SIGQUIT : c == CC(tty, VSUSP) ? SIGTSTP : 0;
    if (sig) {
      n_tty_signal(sig, tty, 0);
      return;
    }
  }
  if (nb(tty, ICANON_ON)) {
    if (c == CC(tty, VERASE) || c == CC(tty, VKILL) || (c == CC(tty, VWERASE) && L(tty, IEXTEN))) {
      n_tty_rubout(c, tty);
      return;
    }
    if (c == CC(tty, VLNEXT) && L(tty, IEXTEN)) {
      // The caret followed by a backspace leaves the cursor on the caret, so the echo of the
      // literal character overwrites it. The column is unchanged in the end.
      set_nb(tty, LNEXT, true);
      if (L(tty, ECHO)) {
        n_tty_end_erase(tty);
        if (L(tty, ECHOCTL)) {
          put_char('^', tty);
          put_char('\b', tty);
        }
      }
      return;
    }
    // Shows the unfinished line again on a fresh row, from canon_head to read_head. The buffer
    // itself is not changed.
    if (c == CC(tty, VREPRINT) && L(tty, ECHO) && L(tty, IEXTEN)) {
      n_tty_end_erase(tty);
      n_tty_echo(c, tty);
      n_tty_out_char('\n', tty);
      for (unsigned long tail = tty->canon_head; tail != (unsigned long)tty->read_head; tail = (tail + 1) & (N - 1))
        n_tty_echo((unsigned char)tty->read_buf[tail], tty);
      return;
    }
    // ECHONL shows the newline even when ECHO is off, as when a password is typed.
    if (c == '\n') {
      if (L(tty, ECHO) || L(tty, ECHONL)) {
        if (!echo_room(tty)) return;
        n_tty_out_char('\n', tty);
      }
      terminate_line(c, tty);
      return;
    }
    if (c == CC(tty, VEOF)) {
      // TTY_PUSH records that this mark ends a line with text in it. read_chan needs it to tell
      // such a mark from an end of file on an empty line.
      if (tty->canon_head != (unsigned long)tty->read_head) set_bit(TTY_PUSH, &tty->flags);
      terminate_line(0, tty);
      return;
    }
    if (c == CC(tty, VEOL) || (c == CC(tty, VEOL2) && L(tty, IEXTEN))) {
      if (L(tty, ECHO)) {
        if (!echo_room(tty)) return;
        echo_at_line_start(c, tty);
      }
      // The first 0xFF is stored as ordinary data, and the second of the pair becomes the marked
      // end of the line.
      if (I(tty, PARMRK) && c == 0xFF) n_tty_put(c, tty);
      terminate_line(c, tty);
      return;
    }
  }
  n_tty_end_erase(tty);
  if (L(tty, ECHO)) {
    if (!echo_room(tty)) return;
    // n_tty_echo would show a newline as ^J under ECHOCTL, so it goes out as a real one.
    if (c == '\n')
      n_tty_out_char('\n', tty);
    else
      echo_at_line_start(c, tty);
  }
  store(c, tty);
}

// In canonical mode with no finished line the answer is the full N, even if the buffer is full.
// Throttling then would keep out the very character that ends the line and lets a reader make
// room. The surplus is dropped by put_locked instead.
int n_tty_room(tty_struct* tty) {
  if (nb(tty, ICANON_ON) && !tty->canon_data) return N;
  int left = N - 1 - tty->read_cnt;
  return left > 0 ? left : 0;
}

void n_tty_take_input(tty_struct* tty, const unsigned char* cp, char* fp, int count) {
  if (!tty->read_buf) return;
  if (nb(tty, REAL_RAW)) {
    u32 flags;
    spin_lock_irqsave(&tty->read_lock, flags);
    // Two pieces cover the wrap: with read_head at N - 3, an empty buffer and 5 bytes, the first
    // copies 3 and the second 2. Bytes beyond the free room are dropped.
    for (int piece = 0; piece < 2 && count > 0; piece++) {
      int i = N - tty->read_cnt;
      if (N - tty->read_head < i) i = N - tty->read_head;
      if (count < i) i = count;
      memcpy(tty->read_buf + tty->read_head, cp, (size_t)i);
      tty->read_head = (tty->read_head + i) & (N - 1);
      tty->read_cnt += i;
      cp += i;
      count -= i;
    }
    spin_unlock_irqrestore(&tty->read_lock, flags);
  } else {
    for (int i = 0; i < count; i++) {
      // Without an fp array all the bytes are ordinary data.
      int flag = fp ? (unsigned char)fp[i] : 0;
      switch (flag) {
        case 0:
          receive_char(tty, cp[i]);
          break;
        case 1:
          receive_break(tty);
          break;
        case 2:
        case 3:
          receive_parity_error(tty, cp[i]);
          break;
        case 4:
          receive_overrun(tty);
          break;
        default:
          printk("%s: unknown flag %d\n", tty->name, flag);
          break;
      }
    }
    // Echo went out byte by byte through put_char, so the driver is told to start sending once the
    // whole batch is processed.
    flush_chars(tty);
  }
  // Outside canonical mode readers are woken only when enough bytes are held for them. In
  // canonical mode terminate_line does the waking.
  if (!nb(tty, ICANON_ON) && tty->read_cnt >= tty->minimum_to_wake) {
    kill_fasync(&tty->fasync, SIGIO, POLL_IN);
    wake_readers(tty);
  }
  // The bit makes sure the driver is throttled once, until n_tty_resume_input clears it.
  if (n_tty_room(tty) < THROTTLE_BELOW && !test_and_set_bit(TTY_THROTTLED, &tty->flags) && tty->driver->throttle)
    tty->driver->throttle(tty);
}

// ---- settings ----

void n_tty_apply_termios(tty_struct* tty, termios*) {
  if (!tty) return;
  set_nb(tty, ICANON_ON, L(tty, ICANON));
  // The hardware handles input itself, so both raw bits are set and bytes are copied unexamined.
  if (test_bit(TTY_HW_COOK_IN, &tty->flags)) {
    set_nb(tty, RAW, true);
    set_nb(tty, REAL_RAW, true);
    return;
  }
  // Any one of these settings means that receive_char has to look at characters, so the map is
  // built. Without them the raw paths at the end apply.
  if (I(tty, ISTRIP | IUCLC | IGNCR | ICRNL | INLCR) || L(tty, ICANON) || I(tty, IXON) || L(tty, ISIG) ||
      L(tty, ECHO) || I(tty, PARMRK)) {
    // Interrupts stay off while the map is cleared and refilled, so an interrupt on this processor
    // cannot find it half built.
    u32 flags = cpu_save_flags();
    cpu_cli();
    memset(tty->process_char_map, 0, sizeof tty->process_char_map);
    // Each character that receive_char tests for after its map check must be marked here under the
    // matching flags. One left out would be stored as plain text and its function would not work.
    auto mark = [tty](unsigned char c) { set_bit(c, tty->process_char_map); };
    if (I(tty, IGNCR) || I(tty, ICRNL)) mark('\r');
    if (I(tty, INLCR)) mark('\n');
    if (L(tty, ICANON)) {
      mark(CC(tty, VERASE));
      mark(CC(tty, VKILL));
      mark(CC(tty, VEOF));
      mark('\n');
      mark(CC(tty, VEOL));
      if (L(tty, IEXTEN)) {
        mark(CC(tty, VWERASE));
        mark(CC(tty, VLNEXT));
        mark(CC(tty, VEOL2));
        if (L(tty, ECHO)) mark(CC(tty, VREPRINT));
      }
    }
    if (I(tty, IXON)) {
      mark(CC(tty, VSTART));
      mark(CC(tty, VSTOP));
    }
    if (L(tty, ISIG)) {
      mark(CC(tty, VINTR));
      mark(CC(tty, VQUIT));
      mark(CC(tty, VSUSP));
    }
    // A 0 byte thus takes the ordinary path at the map check and is not matched against entries of
    // c_cc that are switched off.
    clear_bit(0, tty->process_char_map);  // 0 is the disabled character
    cpu_restore_flags(flags);
    set_nb(tty, RAW, false);
    set_nb(tty, REAL_RAW, false);
    return;
  }
  set_nb(tty, RAW, true);
  // The block copy never looks at the error flags. It is allowed only if breaks need neither
  // signal nor mark, bad parity needs no handling, and the driver declares support. Otherwise RAW
  // alone still goes byte by byte, so that flagged bytes are treated properly.
  bool real = (I(tty, IGNBRK) || (!I(tty, BRKINT) && !I(tty, PARMRK))) && (I(tty, IGNPAR) || !I(tty, INPCK)) &&
              (tty->driver->flags & TTY_DRIVER_REAL_RAW);
  set_nb(tty, REAL_RAW, real);
}

// A buffer that is already there is used again and cleared. In interrupt context the allocation
// must not sleep, hence GFP_ATOMIC.
int n_tty_attach(tty_struct* tty) {
  if (!tty) return -EINVAL;
  if (!tty->read_buf) {
    tty->read_buf = reinterpret_cast<char*>(get_zeroed_page(in_interrupt() ? GFP_ATOMIC : GFP_KERNEL));
    if (!tty->read_buf) return -ENOMEM;
  }
  memset(tty->read_buf, 0, N);
  n_tty_reset_input(tty);
  tty->column = 0;
  n_tty_apply_termios(tty, nullptr);
  tty->minimum_to_wake = 1;
  set_nb(tty, CLOSING, false);
  return 0;
}

void n_tty_detach(tty_struct* tty) {
  n_tty_flush_buffer(tty);
  if (tty->read_buf) free_page(reinterpret_cast<unsigned long>(tty->read_buf));
  // The null pointer is what later calls check: n_tty_take_input ignores its bytes and read_chan
  // returns -EIO.
  tty->read_buf = nullptr;
}

void n_tty_wakeup_writer(tty_struct* tty) {
  if (!tty->fasync) return;
  set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
  kill_fasync(&tty->fasync, SIGIO, POLL_OUT);
}

// ---- reading, writing, polling ----

int put_byte(unsigned char c, unsigned char* b) { return copy_to_user(b, &c, 1) ? -EFAULT : 0; }

// The contiguous run from read_tail, at most nr bytes; -EFAULT on a fault, nothing taken.
int copy_run(tty_struct* tty, unsigned char** b, size_t* nr) {
  // Stops at the end of the ring, so read_chan calls it twice. With read_tail at N - 2 and 5 bytes
  // held, the first call takes 2 and the second 3.
  int n = N - tty->read_tail;
  if (tty->read_cnt < n) n = tty->read_cnt;
  if ((size_t)n > *nr) n = (int)*nr;
  if (!n) return 0;
  // Bytes the caller's buffer refuses stay for the next read.
  if (copy_to_user(*b, tty->read_buf + tty->read_tail, (unsigned long)n)) return -EFAULT;
  u32 flags;
  spin_lock_irqsave(&tty->read_lock, flags);
  tty->read_tail = (tty->read_tail + n) & (N - 1);
  // The count is lowered by n rather than set, since input may have been added during the copy to
  // the caller.
  tty->read_cnt -= n;
  spin_unlock_irqrestore(&tty->read_lock, flags);
  *b += n;
  *nr -= (size_t)n;
  return 0;
}

// Up to 64 bytes of the current line (an end-of-file mark not delivered) into the caller's
// buffer, taken from the line only once the copy succeeded: -EFAULT with nothing taken, 1 when
// the line's end was taken, else 0.
int copy_line_run(tty_struct* tty, unsigned char** b, size_t* nr) {
  unsigned char run[64];
  int taken = 0, out = 0, tail = tty->read_tail;
  bool eol = false;
  // The loop also stops when the caller's room is used up, so an end-of-file mark right after the
  // last byte that fits stays for the next read.
  while (taken < tty->read_cnt && (size_t)out < *nr && out < (int)sizeof run) {
    eol = test_bit(tail, tty->read_flags);
    unsigned char c = (unsigned char)tty->read_buf[tail];
    // A 0 is left out only where it is marked as a line's end; an unmarked 0 is data. For "hi" and
    // an end-of-file mark, three bytes are taken and two delivered.
    if (!eol || c) run[out++] = c;
    taken++;
    tail = (tail + 1) & (N - 1);
    if (eol) break;
  }
  if (out && copy_to_user(*b, run, (unsigned long)out)) return -EFAULT;
  u32 flags;
  spin_lock_irqsave(&tty->read_lock, flags);
  if (eol) {
    // tail has already moved past the marked slot, so the mark is one step back. If it stayed, the
    // next byte stored in that slot would look like the end of a line.
    clear_bit((tail - 1) & (N - 1), tty->read_flags);
    if (--tty->canon_data < 0) tty->canon_data = 0;
  }
  tty->read_tail = tail;
  tty->read_cnt -= taken;
  spin_unlock_irqrestore(&tty->read_lock, flags);
  *b += out;
  *nr -= (size_t)out;
  return eol ? 1 : 0;
}

// Job control of a read: 0 to go on, -EIO or -ERESTARTSYS (after SIGTTIN) from a background
// group of the terminal's session.
int read_job_control(tty_struct* tty, file* file) {
  // Job control applies only to a process whose controlling terminal this is, and not to the
  // console file.
  if (tty_console_file(file) || current->signal->tty != tty) return 0;
  if (tty->pgrp <= 0) {
    printk("read_chan: tty->pgrp <= 0!\n");
    return 0;
  }
  if (process_group(current) == tty->pgrp) return 0;
  // A SIGTTIN that is ignored, or sent to an orphaned group, would not stop the reader, so the
  // read fails instead of repeating without end.
  if (is_ignored(SIGTTIN) || is_orphaned_pgrp(process_group(current))) return -EIO;
  kill_pg(process_group(current), SIGTTIN, 1);
  return -ERESTARTSYS;
}

ssize_t read_chan(tty_struct* tty, file* file, unsigned char* buf, size_t nr) {
  // A second turn happens only when a read delivered nothing but took the end mark of a line whose
  // text had already been read.
  for (;;) {
    if (!tty->read_buf) {
      printk("n_tty_read_chan: called with read_buf == NULL?!?\n");
      return -EIO;
    }
    int retval = read_job_control(tty, file);
    if (retval) return retval;

    int minimum = 0;
    long time = 0, timeout = MAX_SCHEDULE_TIMEOUT;
    // VTIME counts tenths of a second, so 5 gives HZ / 2. With VMIN set, the timer starts only
    // after the first bytes. With VMIN 0 it limits the wait for the first byte, and if both are 0
    // the read returns at once with what is there.
    if (!nb(tty, ICANON_ON)) {
      time = (HZ / 10) * CC(tty, VTIME);
      minimum = CC(tty, VMIN);
      if (minimum) {
        // Each byte has to restart the timer between bytes, so the reader must be woken for every
        // one of them.
        if (time)
          tty->minimum_to_wake = 1;
        else if (!waitqueue_active(&tty->read_wait) || tty->minimum_to_wake > minimum)
          tty->minimum_to_wake = (u16)minimum;
      } else {
        timeout = time;
        time = 0;
        tty->minimum_to_wake = 1;
        minimum = 1;
      }
    }

    bool nonblock = file->f_flags & FILE_FL_NONBLOCK;
    if (nonblock) {
      // The semaphore lets one reader in at a time, so the bytes of a line are not split among
      // readers that run together.
      if (down_trylock(&tty->atomic_read)) return -EAGAIN;
    } else if (down_interruptible(&tty->atomic_read)) {
      return -ERESTARTSYS;
    }
    DECLARE_WAITQUEUE(wait, current);
    add_wait_queue(&tty->read_wait, &wait);
    set_bit(TTY_DONT_FLIP, &tty->flags);
    unsigned char* b = buf;
    while (nr) {
      // In packet mode a status change is delivered alone as a one-byte read. If data has already
      // been copied, the read ends and the status waits for the next one.
      if (tty_bit(tty, TTY_PACKET) && tty->link->ctrl_status) {
        if (b != buf) break;
        unsigned char cs = tty->link->ctrl_status;
        tty->link->ctrl_status = 0;
        if (put_byte(cs, b)) {
          retval = -EFAULT;
          break;
        }
        b++;
        nr--;
        break;
      }
      // The state is set before input is checked. A wakeup that comes between the check and the
      // sleep then makes the task runnable again and is not lost.
      set_current_state(TASK_INTERRUPTIBLE);
      // Lowers the wakeup level to what is still missing: with a minimum of 10 and 4 bytes copied
      // it becomes 6.
      int still = minimum - (int)(b - buf);
      if (still < tty->minimum_to_wake && still >= 1) tty->minimum_to_wake = (u16)still;
      if (!n_tty_input_ready(tty, 0)) {
        // The closed other side is looked at only when no input is ready, so data that arrived
        // before the close can still be read.
        if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
          retval = -EIO;
          break;
        }
        if (tty_hung_up_p(file)) break;
        // Either the timer ran out or no waiting was asked for. The read returns what it has,
        // possibly 0 bytes.
        if (!timeout) break;
        if (nonblock) {
          retval = -EAGAIN;
          break;
        }
        if (signal_pending(current)) {
          retval = -ERESTARTSYS;
          break;
        }
        clear_bit(TTY_DONT_FLIP, &tty->flags);
        timeout = schedule_timeout(timeout);
        set_bit(TTY_DONT_FLIP, &tty->flags);
        continue;
      }
      set_current_state(TASK_RUNNING);
      // A leading 0 byte tells the packet-mode reader that data follows, as a status byte is never
      // 0.
      if (tty_bit(tty, TTY_PACKET) && b == buf) {
        if (put_byte(0, b)) {
          retval = -EFAULT;
          break;
        }
        b++;
        nr--;
      }
      if (nb(tty, ICANON_ON)) {
        // A line's bytes go out in runs, each taken only once the caller's buffer took it.
        while (nr && tty->read_cnt) {
          // The result 1 means the line's end was taken, so one read gives at most one line. 0
          // means only that a run was full, and the loop goes on.
          int r = copy_line_run(tty, &b, &nr);
          if (r < 0) retval = -EFAULT;
          if (r) break;
        }
        if (retval == -EFAULT) break;
      } else {
        if (copy_run(tty, &b, &nr) || copy_run(tty, &b, &nr)) {
          retval = -EFAULT;
          break;
        }
      }
      if (n_tty_chars_in_buffer(tty) <= UNTHROTTLE_AT) n_tty_resume_input(tty);
      if (b - buf >= minimum) break;
      // Data has arrived, so the time allowed for the next byte starts afresh.
      if (time) timeout = time;
    }
    clear_bit(TTY_DONT_FLIP, &tty->flags);
    up(&tty->atomic_read);
    remove_wait_queue(&tty->read_wait, &wait);
    if (!waitqueue_active(&tty->read_wait)) tty->minimum_to_wake = (u16)minimum;
    set_current_state(TASK_RUNNING);

    ssize_t size = b - buf;
    if (size) {
      // Room was left over, so the read was not cut short by the size of its buffer and no lone
      // end mark has to be skipped later.
      if (nr) clear_bit(TTY_PUSH, &tty->flags);
      return size;
    }
    // Text "abc" ended by VEOF and read with room for 3 leaves only the mark. The next read
    // delivers nothing, and returning 0 would look like the end of the file. The bit sends it
    // round once more, while a mark on an empty line does return 0.
    if (!test_and_clear_bit(TTY_PUSH, &tty->flags)) return retval;
  }
}

ssize_t n_tty_output(tty_struct* tty, file* file, const unsigned char* buf, size_t nr) {
  if (L(tty, TOSTOP) && !tty_console_file(file)) {
    int r = tty_check_change(tty);
    if (r) return r;
  }
  const unsigned char* b = buf;
  ssize_t retval = 0;
  DECLARE_WAITQUEUE(wait, current);
  add_wait_queue(&tty->write_wait, &wait);
  for (;;) {
    // The task is marked as sleeping before bytes are offered, so a wakeup from a driver that
    // gains room in the meantime is not missed by schedule().
    set_current_state(TASK_INTERRUPTIBLE);
    if (signal_pending(current)) {
      retval = -ERESTARTSYS;
      break;
    }
    // For a pair of linked terminals, output fails once nobody has the other side open.
    if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
      retval = -EIO;
      break;
    }
    if (O(tty, OPOST) && !test_bit(TTY_HW_COOK_OUT, &tty->flags)) {
      // Blocks and single characters take turns: n_tty_out_block writes as far as it can, then
      // n_tty_out_char handles the byte that stopped it. If that byte finds no room, the loop ends
      // with b still on it, and it is tried again after the wait.
      while (nr > 0) {
        ssize_t num = n_tty_out_block(tty, b, (unsigned)nr);
        if (num < 0) {
          if (num == -EAGAIN) break;
          retval = num;
          goto out;
        }
        b += num;
        nr -= (size_t)num;
        if (!nr) break;
        unsigned char c;
        if (get_user(c, b)) {
          retval = -EFAULT;
          goto out;
        }
        if (n_tty_out_char(c, tty) < 0) break;
        b++;
        nr--;
      }
      flush_chars(tty);
    } else {
      int c = tty->driver->write(tty, 1, b, (int)nr);
      if (c < 0) {
        retval = c;
        goto out;
      }
      b += c;
      nr -= (size_t)c;
    }
    if (!nr) break;
    if (file->f_flags & FILE_FL_NONBLOCK) {
      retval = -EAGAIN;
      break;
    }
    schedule();
  }
out:
  set_current_state(TASK_RUNNING);
  remove_wait_queue(&tty->write_wait, &wait);
  // Bytes already written count for more than an error or a signal. The caller gets the short
  // count and sees the error only if nothing went out.
  return b - buf ? b - buf : retval;
}

unsigned int n_tty_poll_events(tty_struct* tty, file* file, poll_table_struct* wait) {
  unsigned int mask = 0;
  poll_wait(file, &tty->read_wait, wait);
  poll_wait(file, &tty->write_wait, wait);
  // With VTIME set one byte is enough to be readable. Without it VMIN bytes are needed, the same
  // amount a read would wait for.
  if (n_tty_input_ready(tty, CC(tty, VTIME) ? 0 : CC(tty, VMIN))) mask |= POLLIN | POLLRDNORM;
  // A master's read answers the status at once: readable too.
  if (tty_bit(tty, TTY_PACKET) && tty->link && tty->link->ctrl_status) mask |= POLLPRI | POLLIN | POLLRDNORM;
  if (test_bit(TTY_OTHER_CLOSED, &tty->flags) || tty_hung_up_p(file)) mask |= POLLHUP;
  // Nothing is readable yet, so the wakeup level is set to match the test above: VMIN 8 with VTIME
  // 0 wakes the poller at 8 bytes.
  if (!(mask & (POLLHUP | POLLIN | POLLRDNORM)))
    tty->minimum_to_wake = CC(tty, VMIN) && !CC(tty, VTIME) ? CC(tty, VMIN) : 1;
  if (held_by_driver(tty) < WRITABLE_BELOW && room_of_driver(tty) > 0) mask |= POLLOUT | POLLWRNORM;
  return mask;
}

// ---- the discipline's ioctls ----

constexpr unsigned int TCGETS = 0x5401, TCSETS = 0x5402, TCSETSW = 0x5403, TCSETSF = 0x5404, TCGETA = 0x5405,
                       TCSETA = 0x5406, TCSETAW = 0x5407, TCSETAF = 0x5408, TCXONC = 0x540A, TCFLSH = 0x540B,
                       TIOCOUTQ = 0x5411, TIOCGSOFTCAR = 0x5419, TIOCSSOFTCAR = 0x541A, TIOCINQ = 0x541B,
                       TIOCPKT = 0x5420, TIOCGLCKTRMIOS = 0x5456, TIOCSLCKTRMIOS = 0x5457;
// Bits that combine into one option: TCSETAF passes all three, 7 in total.
enum : int { SET_FLUSH = 1, SET_WAIT = 2, SET_TERMIO = 4 };
// Four 16-bit flag words, one byte of c_line and eight characters: 8 + 1 + 8 = 17. The padding
// that sizeof would add is left out.
constexpr int TERMIO_READ = 17;  // what a termio exchanges: the flag words, c_line, the control characters

// Takes the locked bits from old and the rest from now: with now 1100, old 1010 and locked 0110 in
// binary, the result is 1010.
u32 keep_locked(u32 now, u32 old, u32 locked) { return (now & ~locked) | (old & locked); }

void apply_termios(tty_struct* tty, const termios* new_termios) {
  // The old settings are needed after the overwrite: for the locked fields, to detect changes, and
  // for the set_termios calls at the end.
  termios old = *tty->termios;
  u32 flags = cpu_save_flags();
  cpu_cli();
  termios* t = tty->termios;
  *t = *new_termios;
  if (const termios* lk = tty->termios_locked) {
    t->c_iflag = keep_locked(t->c_iflag, old.c_iflag, lk->c_iflag);
    t->c_oflag = keep_locked(t->c_oflag, old.c_oflag, lk->c_oflag);
    t->c_cflag = keep_locked(t->c_cflag, old.c_cflag, lk->c_cflag);
    t->c_lflag = keep_locked(t->c_lflag, old.c_lflag, lk->c_lflag);
    // For c_line and the control characters any nonzero lock byte keeps the whole value, not
    // single bits.
    if (lk->c_line) t->c_line = old.c_line;
    for (int i = 0; i < NCCS; i++)
      if (lk->c_cc[i]) t->c_cc[i] = old.c_cc[i];
  } else {
    printk(KERN_WARNING "Warning?!? termios_locked is NULL.\n");
  }
  bool canon_change = (old.c_lflag ^ t->c_lflag) & ICANON;
  // Line marks mean nothing after a change of mode. With canon_head moved to read_tail, all unread
  // bytes count as the current, unfinished line when canonical mode is switched on.
  if (canon_change) {
    memset(tty->read_flags, 0, sizeof tty->read_flags);
    tty->canon_head = (unsigned long)tty->read_tail;
    tty->canon_data = 0;
    set_nb(tty, ERASING, false);
  }
  cpu_restore_flags(flags);
  // Bytes of an unfinished line become readable once canonical mode ends, so sleeping readers have
  // to look again.
  if (canon_change && !L(tty, ICANON) && tty->read_cnt) wake_up_interruptible(&tty->read_wait);

  if (tty->link && tty_bit(tty->link, TTY_PACKET)) {
    // The other side may handle flow control itself only while the usual characters are set, 19
    // for stop (^S) and 17 for start (^Q). It is told when this changes, and the two status bits
    // replace each other.
    auto flow = [](const termios& x) { return (x.c_iflag & IXON) && x.c_cc[VSTOP] == 19 && x.c_cc[VSTART] == 17; };
    bool old_flow = flow(old), new_flow = flow(*t);
    if (old_flow != new_flow) {
      tty->ctrl_status = (u8)(tty->ctrl_status & ~(TIOCPKT_NOSTOP | TIOCPKT_DOSTOP));
      tty->ctrl_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
      wake_up_interruptible(&tty->link->read_wait);
    }
  }
  if (tty->driver->set_termios) tty->driver->set_termios(tty, &old);
  // The discipline has to work out its bits and character map again. Until then receive_char still
  // follows the old settings.
  if (tty->ldisc.set_termios) tty->ldisc.set_termios(tty, &old);
}

int set_termios(tty_struct* tty, const void* arg, int opt) {
  int retval = tty_check_change(tty);
  if (retval) return retval;
  // Starts from the current settings, because a termio carries only the low 16 bits of each flag
  // word and the first NCC control characters. The rest must survive.
  termios tmp = *tty->termios;
  if (opt & SET_TERMIO) {
    // Read whole before anything is used: a fault anywhere changes nothing.
    termio t;
    if (copy_from_user(&t, arg, TERMIO_READ)) return -EFAULT;
    tmp.c_iflag = (tmp.c_iflag & 0xFFFF0000u) | t.c_iflag;
    tmp.c_oflag = (tmp.c_oflag & 0xFFFF0000u) | t.c_oflag;
    tmp.c_cflag = (tmp.c_cflag & 0xFFFF0000u) | t.c_cflag;
    tmp.c_lflag = (tmp.c_lflag & 0xFFFF0000u) | t.c_lflag;
    memcpy(tmp.c_cc, t.c_cc, NCC);
  } else if (copy_from_user(&tmp, arg, sizeof tmp)) {
    return -EFAULT;
  }
  if ((opt & SET_FLUSH) && tty->ldisc.flush_buffer) tty->ldisc.flush_buffer(tty);
  if (opt & SET_WAIT) {
    tty_wait_until_sent(tty, 0);
    // A signal during the wait leaves the settings as they were, though input may already have
    // been flushed.
    if (signal_pending(current)) return -EINTR;
  }
  apply_termios(tty, &tmp);
  return 0;
}

// Written whole (its fields, not the padding): a record that faults anywhere gets nothing,
// rather than its first fields and -EFAULT.
int get_termio(tty_struct* tty, void* arg) {
  const termios* t = tty->termios;
  termio out = {};
  out.c_iflag = (u16)t->c_iflag;
  out.c_oflag = (u16)t->c_oflag;
  out.c_cflag = (u16)t->c_cflag;
  out.c_lflag = (u16)t->c_lflag;
  out.c_line = t->c_line;
  memcpy(out.c_cc, t->c_cc, NCC);
  return copy_to_user(arg, &out, TERMIO_READ) ? -EFAULT : 0;
}

// Bytes of complete lines, end-of-file marks not counted.
int complete_line_bytes(tty_struct* tty) {
  if (!tty->canon_data || !tty->read_buf) return 0;
  unsigned long tail = (unsigned long)tty->read_tail;
  // Counts from read_tail to the end of the last finished line. For "ab", a newline and a lone
  // end-of-file mark that is 4, and the marked 0 is taken off below to give 3.
  int nr = (int)((tty->canon_head - tail) & (N - 1));
  if (!nr) nr = N;  // a full buffer ended as one line
  int bytes = nr;
  for (int i = 0; i < nr; i++, tail = (tail + 1) & (N - 1))
    if (test_bit((int)tail, tty->read_flags) && !tty->read_buf[tail]) bytes--;
  return bytes;
}

// 0 stops output and 1 restarts it, each acting only if the state changes. 2 and 3 send the stop
// or start character to the other end of the line, and a character set to 0 sends nothing but
// still succeeds.
int flow_control(tty_struct* tty, unsigned long arg) {
  int retval = tty_check_change(tty);
  if (retval) return retval;
  switch (arg) {
    case 0:
      if (!tty_bit(tty, TTY_FLOW_STOPPED)) {
        tty_set(tty, TTY_FLOW_STOPPED, true);
        stop_tty(tty);
      }
      return 0;
    case 1:
      if (tty_bit(tty, TTY_FLOW_STOPPED)) {
        tty_set(tty, TTY_FLOW_STOPPED, false);
        start_tty(tty);
      }
      return 0;
    case 2:
    case 3: {
      unsigned char c = CC(tty, arg == 2 ? VSTOP : VSTART);
      if (c) send_prio_char(tty, (char)c);
      return 0;
    }
  }
  return -EINVAL;
}

// 0 discards input, 1 output and 2 both.
int flush(tty_struct* tty, unsigned long arg) {
  int retval = tty_check_change(tty);
  if (retval) return retval;
  if (arg > 2) return -EINVAL;
  if (arg != 1 && tty->ldisc.flush_buffer) tty->ldisc.flush_buffer(tty);
  if (arg != 0 && tty->driver->flush_buffer) tty->driver->flush_buffer(tty);
  return 0;
}

}  // namespace

void n_tty_flush_buffer(tty_struct* tty) {
  n_tty_reset_input(tty);
  if (tty->link && tty_bit(tty->link, TTY_PACKET)) {
    // The status is kept on this side and read through the link: read_chan on the packet-mode side
    // finds it as tty->link->ctrl_status.
    tty->ctrl_status |= TIOCPKT_FLUSHREAD;
    wake_up_interruptible(&tty->link->read_wait);
  }
}

ssize_t n_tty_chars_in_buffer(tty_struct* tty) {
  u32 flags;
  ssize_t n = 0;
  spin_lock_irqsave(&tty->read_lock, flags);
  if (!nb(tty, ICANON_ON)) {
    n = tty->read_cnt;
  } else if (tty->canon_data) {
    // Only finished lines are counted, with their end marks. With canon_head 2 and read_tail N - 3
    // the result is 5. Equal positions give N, the full buffer that ends as one line.
    n = (ssize_t)(tty->canon_head > (unsigned long)tty->read_tail ? tty->canon_head - (unsigned long)tty->read_tail
                                                                     : tty->canon_head + N - (unsigned long)tty->read_tail);
  }
  spin_unlock_irqrestore(&tty->read_lock, flags);
  return n;
}

int n_tty_ioctl(tty_struct* tty, file*, unsigned int cmd, unsigned long arg) {
  // On a pty master the settings commands work on the linked slave's termios. Flow control,
  // flushing and the byte counts use the tty that was passed in.
  tty_struct* real_tty = tty_is_pty_master(tty) && tty->link ? tty->link : tty;
  void* p = reinterpret_cast<void*>(arg);
  switch (cmd) {
    case TCGETS:
      return copy_to_user(p, real_tty->termios, sizeof(termios)) ? -EFAULT : 0;
    case TCSETS:
      return set_termios(real_tty, p, 0);
    case TCSETSW:
      return set_termios(real_tty, p, SET_WAIT);
    case TCSETSF:
      return set_termios(real_tty, p, SET_FLUSH | SET_WAIT);
    case TCGETA:
      return get_termio(real_tty, p);
    case TCSETA:
      return set_termios(real_tty, p, SET_TERMIO);
    case TCSETAW:
      return set_termios(real_tty, p, SET_TERMIO | SET_WAIT);
    case TCSETAF:
      return set_termios(real_tty, p, SET_TERMIO | SET_FLUSH | SET_WAIT);
    case TCXONC:
      return flow_control(tty, arg);
    case TCFLSH:
      return flush(tty, arg);
    case TIOCOUTQ:
      return put_user(held_by_driver(tty), static_cast<int*>(p));
    case TIOCINQ: {
      int n = L(tty, ICANON) ? complete_line_bytes(tty) : tty->read_cnt;
      return put_user(n, static_cast<int*>(p));
    }
    case TIOCGLCKTRMIOS:
      return copy_to_user(p, real_tty->termios_locked, sizeof(termios)) ? -EFAULT : 0;
    case TIOCSLCKTRMIOS: {
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      termios tmp;
      if (copy_from_user(&tmp, p, sizeof tmp)) return -EFAULT;
      *real_tty->termios_locked = tmp;
      return 0;
    }
    case TIOCPKT: {
      if (!tty_is_pty_master(tty)) return -ENOTTY;
      int on;
      if (get_user(on, static_cast<const int*>(p))) return -EFAULT;
      if (on) {
        // The status is cleared only when packet mode is switched on. Asking for it again must not
        // lose a change that has not been read yet.
        if (!tty_bit(tty, TTY_PACKET)) {
          tty_set(tty, TTY_PACKET, true);
          tty->link->ctrl_status = 0;
        }
      } else {
        tty_set(tty, TTY_PACKET, false);
      }
      return 0;
    }
    case TIOCGSOFTCAR:
      return put_user((tty->termios->c_cflag & CLOCAL) ? 1 : 0, static_cast<int*>(p));
    case TIOCSSOFTCAR: {
      int on;
      if (get_user(on, static_cast<const int*>(p))) return -EFAULT;
      tty->termios->c_cflag = (tty->termios->c_cflag & ~CLOCAL) | (on ? CLOCAL : 0);
      return 0;
    }
  }
  return -ENOIOCTLCMD;
}
EXPORT_SYMBOL(n_tty_ioctl);

// The entries are matched by position, so their order must follow the members of tty_ldisc.
tty_ldisc tty_ldisc_N_TTY = {
    TTY_LDISC_MAGIC,   const_cast<char*>("n_tty"), 0,           0,
    n_tty_attach,      n_tty_detach,               n_tty_flush_buffer, n_tty_chars_in_buffer,
    read_chan,         n_tty_output,               n_tty_ioctl, n_tty_apply_termios,
    n_tty_poll_events, n_tty_take_input,           n_tty_room,  n_tty_wakeup_writer,
    nullptr};

}  // namespace tavro
