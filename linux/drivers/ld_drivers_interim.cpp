// Stand-ins for the start-up of the deadline and anticipatory schedulers and for the device
// model's power management, until their code exists: each initcall sets nothing up and answers
// -ENOSYS, and adding and removing a device does nothing for its power.
#include "asm/errno.h"
#include "linux/device.h"
#include "linux/init.h"

namespace tavro {

namespace {

int as_slab_setup(void) { return -ENOSYS; }
int deadline_slab_setup(void) { return -ENOSYS; }
int firmware_class_init(void) { return -ENOSYS; }
void firmware_class_exit(void) {}

}  // namespace

subsys_initcall(as_slab_setup);
subsys_initcall(deadline_slab_setup);
__initcall(firmware_class_init);
module_exit(firmware_class_exit);

// Power management does not exist yet: a device gets no "power" group, and a detached device is
// put in no state.
int device_pm_add(device*) { return 0; }
void device_pm_remove(device*) {}
void device_detach_shutdown(device*) {}

}  // namespace tavro
