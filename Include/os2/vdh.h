// Services of OS/2's virtual DOS machine manager that the driver imports (module "MVDM"), and
// the OS/2 kernel values it imports from DOSCALLS.
#pragma once
#include "os2/cpu.h"

namespace tavro {

extern os2_import qvimp_vdh_create_thread, qvimp_vdh_exit_thread, qvimp_dos_flat_ds,
    qvimp_dos_io_delay_count;

// 150: a ring-0 thread starting at `routine` on its own kernel stack; answers non-zero and
// stores the thread id, 0 on failure. May give up the processor.
inline u32 VDHCreateThread(u32* tid, void (*routine)()) {
  return os2_entry<u32 (*)(u32*, void (*)())>(qvimp_vdh_create_thread)(tid, routine);
}
// 151: ends the calling thread; called on its kernel stack; never returns.
[[noreturn]] inline void VDHExitThread() {
  os2_entry<void (*)()>(qvimp_vdh_exit_thread)();
  __builtin_unreachable();
}

// DOSCALLS 370: the flat data selector.
inline u16 os2_flat_ds() { return (u16)qvimp_dos_flat_ds.address; }
// DOSCALLS 427: the I/O delay count.
inline u32 os2_io_delay_count() { return *reinterpret_cast<const u32*>(qvimp_dos_io_delay_count.address); }

}  // namespace tavro
