// Stand-ins for the start-up of the device model, the block layer and the character devices,
// until their code exists: each initcall sets nothing up and answers -ENOSYS, the "elevator="
// handler leaves its word unclaimed, and the device model's start-up does nothing. System
// devices are only checked and accepted, and no entropy pool takes interrupt timings yet.
#include "asm/errno.h"
#include "linux/cpu.h"
#include "linux/drivers/ld_interim.h"
#include "linux/init.h"
#include "linux/random.h"
#include "linux/sysdev.h"

namespace tavro {

namespace {

int tty_class_init(void) { return -ENOSYS; }
int as_slab_setup(void) { return -ENOSYS; }
int deadline_slab_setup(void) { return -ENOSYS; }
int device_init(void) { return -ENOSYS; }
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
subsys_initcall(device_init);
subsys_initcall(misc_init);
fs_initcall(chr_dev_init);
__initcall(elevator_global_init);
__initcall(firmware_class_init);
module_exit(firmware_class_exit);
__initcall(rand_initialize);
__initcall(tty_init);
__setup("elevator=", elevator_setup);

void driver_init(void) {}

int sysdev_class_register(sysdev_class*) { return 0; }
EXPORT_SYMBOL(sysdev_class_register);

int sysdev_register(sys_device* dev) { return dev->cls ? 0 : -EINVAL; }
EXPORT_SYMBOL(sysdev_register);

// Processors are counted and accepted.
qv_drivers_interim_trace qv_drivers_interim;
sysdev_class cpu_sysdev_class;
EXPORT_SYMBOL(cpu_sysdev_class);

int register_cpu(cpu* cpu, int num, node*) {
  qv_drivers_interim.register_cpu++;
  qv_drivers_interim.cpu = cpu;
  qv_drivers_interim.cpu_num = num;
  cpu->sysdev.id = (u32)num;
  cpu->sysdev.cls = &cpu_sysdev_class;
  return 0;
}

void rand_initialize_irq(int) {}
void add_interrupt_randomness(int) {}
EXPORT_SYMBOL(add_interrupt_randomness);

// The console initcall table is empty: there is no console driver.
void console_init(void) {
  for (initcall_t* call = __con_initcall_start; call < __con_initcall_end; call++) (*call)();
}

}  // namespace tavro
