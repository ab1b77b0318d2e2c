// The character-class table of ISO 8859-1.
#include "linux/ctype.h"

namespace tavro {

namespace {
constexpr unsigned char classify(int c) {
  // Tab to carriage return are white space as well as control characters.
  if (c < 0x20 || c == 0x7F) return (c >= 0x09 && c <= 0x0D) ? (_C | _S) : _C;
  if (c == 0x20) return _S | _SP;
  if (c >= '0' && c <= '9') return _D;
  if (c >= 'A' && c <= 'F') return _U | _X;
  if (c >= 'G' && c <= 'Z') return _U;
  if (c >= 'a' && c <= 'f') return _L | _X;
  if (c >= 'g' && c <= 'z') return _L;
  // The ranges are tested in ascending order, so what is left below 0x7F, such as '!' or '[', is
  // punctuation.
  if (c < 0x7F) return _P;
  if (c < 0xA0) return 0;
  if (c == 0xA0) return _S | _SP;
  // 0xD7 and 0xF7 are the multiplication and division signs, set among the letters.
  if (c < 0xC0 || c == 0xD7 || c == 0xF7) return _P;
  // 0xDF, the sharp s, is a lower-case letter and falls through.
  if (c < 0xDF) return _U;
  return _L;
}

struct table {
  unsigned char v[256];
  constexpr table() : v() {
    for (int c = 0; c < 256; c++) v[c] = classify(c);
  }
};
// Filled in by the compiler, so _ctype needs no start-up code.
constexpr table kTable;
}  // namespace

// 32 groups of 8 entries make up the 256.
const unsigned char _ctype[256] = {
#define R(i) kTable.v[i], kTable.v[i + 1], kTable.v[i + 2], kTable.v[i + 3], kTable.v[i + 4], \
             kTable.v[i + 5], kTable.v[i + 6], kTable.v[i + 7]
    R(0),   R(8),   R(16),  R(24),  R(32),  R(40),  R(48),  R(56),  R(64),  R(72),  R(80),
    R(88),  R(96),  R(104), R(112), R(120), R(128), R(136), R(144), R(152), R(160), R(168),
    R(176), R(184), R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248),
#undef R
};

}  // namespace tavro
