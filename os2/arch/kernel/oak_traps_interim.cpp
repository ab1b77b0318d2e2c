// Stand-ins for the traps and the NMI code until they exist: no trap is set up, no
// system-device class (-ENOSYS), and "nmi_watchdog=" leaves its word unclaimed.
#include "asm/errno.h"
#include "linux/init.h"

namespace tavro {

namespace {

int init_lapic_nmi_sysfs(void) { return -ENOSYS; }
int setup_nmi_watchdog(char*) { return 0; }

}  // namespace

late_initcall(init_lapic_nmi_sysfs);
__setup("nmi_watchdog=", setup_nmi_watchdog);

void trap_init(void) {}

}  // namespace tavro
