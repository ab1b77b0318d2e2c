// The initialisation's boot-screen writers, apart from the phases: printk uses them too.
#include "dev32/qventry.h"
#include "linux/kernel.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "os2/devhlp.h"
#include "os2/qvinit.h"
#include "os2/qvscrio.h"
#include "os2/qvvars.h"

namespace tavro {

u32 qv_verbose;

void QV_WriteString(const char* text) {
  u32 len = strlen(text);
  // printk brings interrupt-time text here too: the buffer must not be waited for.
  char* buf = static_cast<char*>(kmalloc(len * 2 + 1, GFP_ATOMIC));
  if (!buf) return;
  char* p = buf;
  for (; *text; text++) {
    if (*text == '\n') *p++ = '\r';
    *p++ = *text;
  }
  *p = 0;
  QV_scr_put_string(buf);
  kfree(buf);
}

void QV_Verbose(const char* text) {
  if (qv_verbose) QV_WriteString(text);
  // The 16-bit half waits on INIT_COUNT's address for text to show and for the count to move.
  if (P_INIT_COUNT && *P_INIT_COUNT == 0xFF && INIT_COUNT_PTR) DevHlp_ProcRunWake(INIT_COUNT_PTR);
}

void QV_writeLockErr(const char* segment, int error) {
  char number[16];
  snprintf(number, sizeof number, "%d ", error);
  QV_WriteString("ERROR: ");
  QV_WriteString(number);
  QV_WriteString("Unable to lock segment ");
  QV_WriteString(segment);
  QV_WriteString(" Exiting...\n");
}

}  // namespace tavro
