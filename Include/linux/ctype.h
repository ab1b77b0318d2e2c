// Character classes of ISO 8859-1, read from the library's table.
#pragma once
#include "linux/types.h"

namespace tavro {

enum : u8 {
  _U = 0x01,   // upper case
  _L = 0x02,   // lower case
  _D = 0x04,   // digit
  _C = 0x08,   // control
  _P = 0x10,   // punctuation
  _S = 0x20,   // white space
  _X = 0x40,   // hexadecimal letter
  _SP = 0x80,  // hard space
};

extern const unsigned char _ctype[256];

inline unsigned char __ismask(int c) { return _ctype[(unsigned char)c]; }
inline bool isalnum(int c) { return __ismask(c) & (_U | _L | _D); }
inline bool isalpha(int c) { return __ismask(c) & (_U | _L); }
inline bool iscntrl(int c) { return __ismask(c) & _C; }
inline bool isdigit(int c) { return __ismask(c) & _D; }
inline bool isgraph(int c) { return __ismask(c) & (_P | _U | _L | _D); }
inline bool islower(int c) { return __ismask(c) & _L; }
inline bool isprint(int c) { return __ismask(c) & (_P | _U | _L | _D | _SP); }
inline bool ispunct(int c) { return __ismask(c) & _P; }
inline bool isspace(int c) { return __ismask(c) & _S; }
inline bool isupper(int c) { return __ismask(c) & _U; }
inline bool isxdigit(int c) { return __ismask(c) & (_D | _X); }
inline unsigned char tolower(unsigned char c) { return isupper(c) ? c + 32 : c; }
inline unsigned char toupper(unsigned char c) { return islower(c) ? c - 32 : c; }

}  // namespace tavro
