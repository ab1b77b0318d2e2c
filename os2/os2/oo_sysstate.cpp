// The switches every part of the start-up uses: the system state and the one that lets OS/2 go
// on with its own start-up. Apart from the init thread and the kernel starter, so that callers
// of these pull in nothing else.
#include "os2/qvinit.h"
#include "os2/qvscrio.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace tavro {

void QV_set_sysstate(u32 set, u32 clear) {
  qv_sysstate |= set;
  qv_sysstate &= ~clear;
}

void QV_set_continue_startup(void) {
  QV_close_screen();
  if (P_INIT_COUNT) *P_INIT_COUNT = 0;
}

}  // namespace tavro
