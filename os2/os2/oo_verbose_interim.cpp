// The initialisation's boot-screen writers, until the phase handler that owns them exists:
// the same behaviour, without its temporary buffer (the text goes out in pieces instead).
#include "dev32/qventry.h"
#include "os2/devhlp.h"
#include "os2/qvlog.h"
#include "os2/qvscrio.h"
#include "os2/qvvars.h"
#include "linux/string.h"

namespace tavro {

u32 qv_verbose;

void QV_WriteString(const char* text) {
  // A level prefix colours the whole text, so every piece carries it.
  bool level = text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>' && text[3];
  char prefix_digit = level ? text[1] : 0;
  char piece[128];
  u32 n = 0;
  for (; *text; text++) {
    if (n + 3 > sizeof piece) {
      piece[n] = 0;
      QV_scr_put_string(piece);
      n = 0;
      if (level) {
        memcpy(piece, "<0>", 3);
        piece[1] = prefix_digit;
        n = 3;
      }
    }
    if (*text == '\n') piece[n++] = '\r';
    piece[n++] = *text;
  }
  piece[n] = 0;
  if (n) QV_scr_put_string(piece);
}

void QV_Verbose(const char* text) {
  if (qv_verbose) QV_WriteString(text);
  // The 16-bit half waits on INIT_COUNT's address for text to show and for the count to move.
  if (P_INIT_COUNT && *P_INIT_COUNT == 0xFF && INIT_COUNT_PTR) DevHlp_ProcRunWake(INIT_COUNT_PTR);
}

}  // namespace tavro
