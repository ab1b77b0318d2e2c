// The DevHlp call path. Until the driver first moves to a flat stack it calls the DevHlp entry
// directly on the thread's own stack; the flat-stack path comes with the stack pools.
#include "os2/cpu.h"
#include "os2/devhlp.h"

namespace tavro {

// 16:16 address of OS/2's DevHlp entry, copied from every INIT packet.
u32 DevHelpFnPtr;

int DevHlp(devhlp_regs* r) {
  r->flags = 0;
  cpu_callf16(DevHelpFnPtr, r);
  return r->flags & X86_EFLAGS_CF;
}

}  // namespace tavro
