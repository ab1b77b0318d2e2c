// Stand-ins for the start-up of the I/O schedulers and the character devices, and for the device
// model's power management, until their code exists: each initcall sets nothing up and answers
// -ENOSYS, the "elevator=" handler leaves its word unclaimed, adding and removing a device does
// nothing for its power, and no entropy pool takes interrupt or disk timings yet.
#include "asm/errno.h"
#include "linux/device.h"
#include "linux/init.h"
#include "linux/random.h"

namespace tavro {

namespace {

int tty_class_init(void) { return -ENOSYS; }
int as_slab_setup(void) { return -ENOSYS; }
int deadline_slab_setup(void) { return -ENOSYS; }
int misc_init(void) { return -ENOSYS; }
int chr_dev_init(void) { return -ENOSYS; }
int elevator_global_init(void) { return -ENOSYS; }
int firmware_class_init(void) { return -ENOSYS; }
void firmware_class_exit(void) {}
int rand_initialize(void) { return -ENOSYS; }
int tty_init(void) { return -ENOSYS; }
int elevator_setup(char*) { return 0; }

}  // namespace

postcore_initcall(tty_class_init);
subsys_initcall(as_slab_setup);
subsys_initcall(deadline_slab_setup);
subsys_initcall(misc_init);
fs_initcall(chr_dev_init);
__initcall(elevator_global_init);
__initcall(firmware_class_init);
module_exit(firmware_class_exit);
__initcall(rand_initialize);
__initcall(tty_init);
__setup("elevator=", elevator_setup);

// Power management does not exist yet: a device gets no "power" group, and a detached device is
// put in no state.
int device_pm_add(device*) { return 0; }
void device_pm_remove(device*) {}
void device_detach_shutdown(device*) {}

void rand_initialize_irq(int) {}
// No entropy is gathered from disks yet: a disk gets no timing state.
void rand_initialize_disk(gendisk*) {}
void add_interrupt_randomness(int) {}
EXPORT_SYMBOL(add_interrupt_randomness);

// The console initcall table is empty: there is no console driver.
void console_init(void) {
  for (initcall_t* call = __con_initcall_start; call < __con_initcall_end; call++) (*call)();
}

}  // namespace tavro
