// ld_init: the device model's start-up, before the initcalls: the directories of the
// subsystems in their order, the platform bus, the system devices and the processors' class.
#include "linux/cpu.h"
#include "linux/device.h"
#include "linux/init.h"
#include "linux/sysdev.h"

namespace tavro {

void driver_init(void) {
  devices_init();
  buses_init();
  classes_init();
  firmware_init();
  platform_bus_init();
  system_bus_init();
  cpu_dev_init();
}

}  // namespace tavro
