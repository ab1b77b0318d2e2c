// The terminal settings record of i386 programs, which the kernel uses too, and the window
// size.
#pragma once
#include "linux/types.h"

namespace tavro {

typedef u8 cc_t;
typedef u32 tcflag_t;

constexpr int NCCS = 19;

struct termios {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;  // line discipline
  cc_t c_cc[NCCS];
} __packed;
static_assert(sizeof(termios) == 36);
static_assert(__builtin_offsetof(termios, c_line) == 16);
static_assert(__builtin_offsetof(termios, c_cc) == 17);

struct winsize {
  u16 ws_row, ws_col, ws_xpixel, ws_ypixel;
} __packed;
static_assert(sizeof(winsize) == 8);

// Indexes of c_cc.
enum : int {
  VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VEOF = 4, VTIME = 5, VMIN = 6, VSWTC = 7,
  VSTART = 8, VSTOP = 9, VSUSP = 10, VEOL = 11, VREPRINT = 12, VDISCARD = 13, VWERASE = 14,
  VLNEXT = 15, VEOL2 = 16,
};

constexpr tcflag_t ICRNL = 0000400, IXON = 0002000;
constexpr tcflag_t OPOST = 0000001, ONLCR = 0000004;
constexpr tcflag_t CBAUD = 0010017, B38400 = 0000017, CS8 = 0000060, CREAD = 0000200,
                   HUPCL = 0002000, CBAUDEX = 0010000;
constexpr tcflag_t ISIG = 0000001, ICANON = 0000002, ECHO = 0000010, ECHOE = 0000020,
                   ECHOK = 0000040, ECHOCTL = 0001000, ECHOKE = 0004000, IEXTEN = 0100000;

}  // namespace tavro
