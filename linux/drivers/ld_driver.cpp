// ld_driver: drivers, kobjects in their bus's "drivers" set, attached to the matching unbound
// devices when they register and detached from all of theirs when they go. Unregistering
// returns only once the kobject is released, so that the caller may free the record.
#include "asm/errno.h"
#include "asm/semaphore.h"
#include "linux/device.h"
#include "linux/drivers/ld_base.h"
#include "linux/module.h"

namespace tavro {

namespace {

sysfs_ops driver_attr_ops = attr_ops<driver_attr, device_driver, to_drv>();

void driver_release(kobject* kobj) { up(&to_drv(kobj)->unload_sem); }

int bus_add_driver(device_driver* drv) {
  bus_type* bus = get_bus(drv->bus);
  if (!bus) return 0;
  int error = kobject_set_name(&drv->kobj, "%s", drv->name);
  if (!error) {
    drv->kobj.kset = &bus->drivers;
    error = kobject_register(&drv->kobj);
  }
  if (error) {
    put_bus(bus);
    return error;
  }
  down_write(&bus->subsys.rwsem);
  driver_attach(drv);
  up_write(&bus->subsys.rwsem);
  return 0;
}

void bus_remove_driver(device_driver* drv) {
  bus_type* bus = drv->bus;
  if (!bus) return;
  down_write(&bus->subsys.rwsem);
  // Each release unlinks the device from the list being walked.
  for (list_head* l = drv->devices.next, *next = l->next; l != &drv->devices; l = next, next = l->next)
    device_release_driver(list_entry(l, device, driver_list));
  up_write(&bus->subsys.rwsem);
  kobject_unregister(&drv->kobj);
  put_bus(bus);
}

}  // namespace

kobj_type driver_ktype = {driver_release, &driver_attr_ops, nullptr};

int driver_register(device_driver* drv) {
  INIT_LIST_HEAD(&drv->devices);
  init_MUTEX_LOCKED(&drv->unload_sem);
  return bus_add_driver(drv);
}
EXPORT_SYMBOL(driver_register);

void driver_unregister(device_driver* drv) {
  bus_remove_driver(drv);
  down(&drv->unload_sem);
  up(&drv->unload_sem);
}
EXPORT_SYMBOL(driver_unregister);

device_driver* get_driver(device_driver* drv) { return drv ? to_drv(kobject_get(&drv->kobj)) : nullptr; }
EXPORT_SYMBOL(get_driver);

void put_driver(device_driver* drv) { kobject_put(&drv->kobj); }
EXPORT_SYMBOL(put_driver);

int driver_create_file(device_driver* drv, driver_attr* attr) {
  if (!get_driver(drv)) return -EINVAL;
  int error = sysfs_create_file(&drv->kobj, &attr->attr);
  put_driver(drv);
  return error;
}
EXPORT_SYMBOL(driver_create_file);

void driver_remove_file(device_driver* drv, driver_attr* attr) {
  if (!get_driver(drv)) return;
  sysfs_remove_file(&drv->kobj, &attr->attr);
  put_driver(drv);
}
EXPORT_SYMBOL(driver_remove_file);

}  // namespace tavro
