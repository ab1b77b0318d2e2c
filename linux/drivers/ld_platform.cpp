// ld_platform: the platform bus, whose devices are known by name rather than found by probing;
// a driver drives the devices of its name.
#include "asm/errno.h"
#include "linux/device.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/string.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Binds devices to drivers by name and takes a bound driver through its power levels.
// platform_bus_init registers the root device and the bus type; platform_device_register then
// fills in a device's parent, bus and bus_id and hands it to device_register. From there the
// callbacks in platform_bus_type do the work: platform_match compares names, and platform_suspend
// and platform_resume call the device's driver level by level.
plat_device* to_plat_device(device* dev) {
  return reinterpret_cast<plat_device*>(reinterpret_cast<char*>(dev) - __builtin_offsetof(plat_device, dev));
}

int platform_match(device* dev, device_driver* drv) {
  return strncmp(to_plat_device(dev)->name, drv->name, BUS_ID_SIZE) == 0;
}

constexpr u32 kSuspendLevels[] = {SUSPEND_DISABLE, SUSPEND_SAVE_STATE, SUSPEND_POWER_DOWN};
constexpr u32 kResumeLevels[] = {RESUME_POWER_ON, RESUME_RESTORE_STATE, RESUME_ENABLE};

// The driver's levels in order, stopping at the first that fails.
int platform_suspend(device* dev, u32 state) {
  device_driver* drv = dev->driver;
  // Having no driver or no hook counts as success, so such a device does not stop a system
  // suspend.
  if (!drv || !drv->suspend) return 0;
  int error = 0;
  for (u32 level : kSuspendLevels)
    if ((error = drv->suspend(dev, state, level))) break;
  return error;
}

int platform_resume(device* dev) {
  device_driver* drv = dev->driver;
  if (!drv || !drv->resume) return 0;
  int error = 0;
  for (u32 level : kResumeLevels)
    if ((error = drv->resume(dev, level))) break;
  return error;
}

}  // namespace

device platform_bus = {.bus_id = "platform"};
EXPORT_SYMBOL(platform_bus);

bus_type platform_bus_type = {.name = "platform",
                              .match = platform_match,
                              .suspend = platform_suspend,
                              .resume = platform_resume};
EXPORT_SYMBOL(platform_bus_type);

int platform_bus_init(void) {
  device_register(&platform_bus);
  return bus_register(&platform_bus_type);
}

int platform_device_register(plat_device* pdev) {
  if (!pdev) return -EINVAL;
  // A parent the caller has set is kept.
  if (!pdev->dev.parent) pdev->dev.parent = &platform_bus;
  pdev->dev.bus = &platform_bus_type;
  // A name "uart" with id 1 gives "uart1". Matching uses the bare name, so devices differing only
  // in id share a driver.
  snprintf(pdev->dev.bus_id, BUS_ID_SIZE, "%s%u", pdev->name, pdev->id);
  return device_register(&pdev->dev);
}
EXPORT_SYMBOL(platform_device_register);

void platform_device_unregister(plat_device* pdev) {
  if (pdev) device_unregister(&pdev->dev);
}
EXPORT_SYMBOL(platform_device_unregister);

}  // namespace tavro
