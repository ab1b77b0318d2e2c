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

constexpr tcflag_t IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10, ISTRIP = 0x20,
                   INLCR = 0x40, IGNCR = 0x80, ICRNL = 0x100, IUCLC = 0x200, IXON = 0x400, IXANY = 0x800,
                   IUTF8 = 0x4000;
constexpr tcflag_t OPOST = 0x1, OLCUC = 0x2, ONLCR = 0x4, OCRNL = 0x8, ONOCR = 0x10, ONLRET = 0x20,
                   TABDLY = 0x1800, XTABS = 0x1800;
constexpr tcflag_t CBAUD = 0010017, B9600 = 0000015, B38400 = 0000017, CS8 = 0000060, CREAD = 0000200,
                   HUPCL = 0002000, CLOCAL = 0004000, CBAUDEX = 0010000;
constexpr tcflag_t ISIG = 0x1, ICANON = 0x2, ECHO = 0x8, ECHOE = 0x10, ECHOK = 0x20, ECHONL = 0x40,
                   NOFLSH = 0x80, TOSTOP = 0x100, ECHOCTL = 0x200, ECHOPRT = 0x400, ECHOKE = 0x800,
                   IEXTEN = 0x8000;

// The older settings record: the low 16 bits of each flag word and 8 control characters.
constexpr int NCC = 8;
struct termio {
  u16 c_iflag, c_oflag, c_cflag, c_lflag;
  u8 c_line;
  u8 c_cc[NCC];
  u8 pad;
} __packed;
static_assert(sizeof(termio) == 18);
static_assert(__builtin_offsetof(termio, c_cc) == 9);

}  // namespace tavro
