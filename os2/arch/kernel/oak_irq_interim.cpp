// Stand-ins for the system devices of the interrupt controller and the timer, and for the
// interrupt and clock options, until their code exists: nothing is registered (-ENOSYS) and the
// options leave their words unclaimed.
#include "asm/errno.h"
#include "linux/init.h"

namespace tavro {

namespace {

int i8259A_init_sysfs(void) { return -ENOSYS; }
int init_timer_sysfs(void) { return -ENOSYS; }
int noirqdebug_setup(char*) { return 0; }
int clock_setup(char*) { return 0; }

}  // namespace

device_initcall(i8259A_init_sysfs);
device_initcall(init_timer_sysfs);
__setup("noirqdebug", noirqdebug_setup);
__setup("clock=", clock_setup);

}  // namespace tavro
