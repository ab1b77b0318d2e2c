// OS/2 services in the kernel's shape: blocking and waking by event, and the machine-level
// requests of the reboot call, which belong to OS/2 and are refused here.
#include "os2/devhlp.h"
#include "os2/qv_host_services.h"

namespace tavro {

u8 QV_sleep(u32 event, u32 timeout) { return DevHlp_ProcBlockWait(event, timeout, 1); }

int QV_wakeup(u32 event, int) { return (int)DevHlp_ProcRunWake(event); }

// OS/2 owns the machine: restarting, halting or powering it off is its shutdown's business,
// so each request returns to its caller.
void machine_restart(char*) { QV_not_implemented("machine_restart", "oo_os2fn"); }
void machine_halt(void) { QV_not_implemented("machine_halt", "oo_os2fn"); }
void machine_power_off(void) { QV_not_implemented("machine_power_off", "oo_os2fn"); }

}  // namespace tavro
