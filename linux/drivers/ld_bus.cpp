// ld_bus: buses, and the binding of devices to drivers. A bus is a subsystem below "bus" with
// a "devices" set (a link per device; its list holds the devices through bus_list) and a
// "drivers" set whose members are the drivers. The bus's semaphore, held for writing, orders
// every change of the two lists and every bind and unbind; walks hold it for reading.
#include "asm/errno.h"
#include "linux/device.h"
#include "linux/drivers/ld_base.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/string.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Pairs the devices of a bus with its drivers, from either side: a device joining a bus is offered
// to the drivers in list order, and driver_attach offers one driver to the devices that have none.
// Both paths go through bus_match, which ends in device_bind_driver; device_release_driver undoes
// the pairing. dev->driver is the shared mark of a bound device, so a failed probe has to clear it
// again. bus_register must come before devices or drivers join, since it sets up the two sets they
// are linked into.
sysfs_ops bus_attr_ops = attr_ops<bus_attr, bus_type, to_bus>();
kobj_type bus_ktype = {nullptr, &bus_attr_ops, nullptr};

subsystem bus_subsys = {.kset = {.subsys = nullptr,
                                 .ktype = &bus_ktype,
                                 .list = {nullptr, nullptr},
                                 .kobj = {.k_name = nullptr, .name = "bus"},
                                 .hotplug_ops = nullptr}};

device* of_bus_list(list_head* l) { return list_entry(l, device, bus_list); }
// A driver sits in its set by its kobject's entry, so the link leads to the kobject first and then
// to the driver; a device is linked by its own bus_list instead.
device_driver* of_driver_set(list_head* l) { return to_drv(list_entry(l, kobject, entry)); }

void report_probe(device_driver* drv, device* dev, int error) {
  printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev->bus_id, error);
}

// The bus's match, then the driver's probe; the bus's semaphore is held. -ENODEV: no match.
int bus_match(device* dev, device_driver* drv) {
  if (!dev->bus->match(dev, drv)) return -ENODEV;
  // Set before the probe, so that the probe can already read it, and because device_bind_driver
  // reaches the driver through it.
  dev->driver = drv;
  // A driver without a probe is bound on the match alone.
  if (drv->probe) {
    int error = drv->probe(dev);
    if (error) {
      dev->driver = nullptr;
      return error;
    }
  }
  device_bind_driver(dev);
  return 0;
}

// The first driver of the bus that takes the device: 1 when bound, else 0. A failing probe
// other than "no such device" is reported and the search goes on.
int device_probe_drivers(device* dev) {
  bus_type* bus = dev->bus;
  // A device that arrives with its driver already chosen skips match and probe, and is just listed
  // and linked.
  if (dev->driver) {
    device_bind_driver(dev);
    return 1;
  }
  if (!bus->match) return 0;
  // With drivers A (no match), B (probe gives -EIO) and C (probe gives 0), A is passed over
  // silently, B is reported, and C is bound and ends the search with 1.
  for (list_head* l = bus->drivers.list.next; l != &bus->drivers.list; l = l->next) {
    device_driver* drv = of_driver_set(l);
    int error = bus_match(dev, drv);
    if (!error) return 1;
    if (error != -ENODEV) report_probe(drv, dev, error);
  }
  return 0;
}

}  // namespace

int buses_init(void) { return subsystem_register(&bus_subsys); }

bus_type* get_bus(bus_type* bus) {
  subsystem* s = bus ? subsys_get(&bus->subsys) : nullptr;
  return s ? bus : nullptr;
}
EXPORT_SYMBOL(get_bus);

void put_bus(bus_type* bus) { subsys_put(&bus->subsys); }
EXPORT_SYMBOL(put_bus);

bus_type* find_bus(const char* name) {
  kobject* k = kset_find_obj(&bus_subsys.kset, name);
  return k ? to_bus(k) : nullptr;
}
EXPORT_SYMBOL(find_bus);

int bus_register(bus_type* bus) {
  kobject_set_name(&bus->subsys.kset.kobj, "%s", bus->name);
  // The set of bus_subsys places the bus below "bus" and gives it bus_ktype, so it must be in
  // place before subsystem_register adds the kobject.
  bus->subsys.kset.kobj.kset = &bus_subsys.kset;
  subsystem_register(&bus->subsys);

  kobject_set_name(&bus->devices.kobj, "devices");
  bus->devices.subsys = &bus->subsys;
  kset_register(&bus->devices);

  kobject_set_name(&bus->drivers.kobj, "drivers");
  bus->drivers.subsys = &bus->subsys;
  // The set's type applies to its member drivers, so it is stored before one can join.
  bus->drivers.ktype = &driver_ktype;
  kset_register(&bus->drivers);
  return 0;
}
EXPORT_SYMBOL(bus_register);

void bus_unregister(bus_type* bus) {
  // The two sets go before the subsystem whose directory holds them.
  kset_unregister(&bus->drivers);
  kset_unregister(&bus->devices);
  subsystem_unregister(&bus->subsys);
}
EXPORT_SYMBOL(bus_unregister);

int bus_create_file(bus_type* bus, bus_attr* attr) {
  // The reference keeps the bus in place while sysfs works on its kobject; a null bus ends here.
  if (!get_bus(bus)) return -EINVAL;
  int error = sysfs_create_file(&bus->subsys.kset.kobj, &attr->attr);
  put_bus(bus);
  return error;
}
EXPORT_SYMBOL(bus_create_file);

void bus_remove_file(bus_type* bus, bus_attr* attr) {
  if (!get_bus(bus)) return;
  sysfs_remove_file(&bus->subsys.kset.kobj, &attr->attr);
  put_bus(bus);
}
EXPORT_SYMBOL(bus_remove_file);

// Calls fn on the devices after start, or from the head when start is null, until fn returns
// non-zero, and hands that value back; an empty list gives 0. With devices A, B, C and start = A,
// fn sees B and C. fn runs with the bus's semaphore held for reading, so it must not call
// bus_add_device or bus_remove_device on this bus, which take it for writing.
int bus_for_each_dev(bus_type* bus, device* start, void* data, int (*fn)(device*, void*)) {
  bus = get_bus(bus);
  if (!bus) return -EINVAL;
  int error = 0;
  list_head* head = &bus->devices.list;
  down_read(&bus->subsys.rwsem);
  for (list_head* l = start ? start->bus_list.next : head->next; l != head; l = l->next) {
    device* dev = get_device(of_bus_list(l));
    error = fn(dev, data);
    put_device(dev);
    if (error) break;
  }
  up_read(&bus->subsys.rwsem);
  put_bus(bus);
  return error;
}
EXPORT_SYMBOL(bus_for_each_dev);

int bus_for_each_drv(bus_type* bus, device_driver* start, void* data, int (*fn)(device_driver*, void*)) {
  bus = get_bus(bus);
  if (!bus) return -EINVAL;
  int error = 0;
  list_head* head = &bus->drivers.list;
  down_read(&bus->subsys.rwsem);
  // start must be in this bus's set: from another list the walk would not meet head and stop.
  for (list_head* l = start ? start->kobj.entry.next : head->next; l != head; l = l->next) {
    device_driver* drv = get_driver(of_driver_set(l));
    error = fn(drv, data);
    put_driver(drv);
    if (error) break;
  }
  up_read(&bus->subsys.rwsem);
  put_bus(bus);
  return error;
}
EXPORT_SYMBOL(bus_for_each_drv);

// Offers the devices without a driver to the bus's drivers again and returns how many became
// bound; a null bus gives 0, the same as nothing newly bound.
int bus_rescan_devices(bus_type* bus) {
  int bound = 0;
  if (!get_bus(bus)) return 0;
  down_read(&bus->subsys.rwsem);
  for (list_head* l = bus->devices.list.next; l != &bus->devices.list; l = l->next) {
    device* dev = of_bus_list(l);
    if (!dev->driver && device_probe_drivers(dev)) bound++;
  }
  up_read(&bus->subsys.rwsem);
  put_bus(bus);
  return bound;
}
EXPORT_SYMBOL(bus_rescan_devices);

// The bus's device set holds no kobjects: its list links the devices by bus_list.
device* device_find(const char* name, bus_type* bus) {
  device* found = nullptr;
  if (!get_bus(bus)) return nullptr;
  down_read(&bus->subsys.rwsem);
  for (list_head* l = bus->devices.list.next; l != &bus->devices.list; l = l->next) {
    device* dev = of_bus_list(l);
    if (!strcmp(dev->bus_id, name)) {
      found = dev;
      break;
    }
  }
  up_read(&bus->subsys.rwsem);
  put_bus(bus);
  return found;
}
EXPORT_SYMBOL(device_find);

// dev->driver must be set by now, as both the list and the link's directory come from it. The
// device is listed before the link is made, so an error from here speaks of the link alone.
int device_bind_driver(device* dev) {
  list_add_tail(&dev->driver_list, &dev->driver->devices);
  return sysfs_create_link(&dev->driver->kobj, &dev->kobj, kobject_name(&dev->kobj));
}
EXPORT_SYMBOL(device_bind_driver);

void device_release_driver(device* dev) {
  device_driver* drv = dev->driver;
  // An unbound device is left as it is, so bus_remove_device can call this without a test.
  if (!drv) return;
  sysfs_remove_link(&drv->kobj, kobject_name(&dev->kobj));
  list_del_init(&dev->driver_list);
  device_detach_shutdown(dev);
  // remove runs while dev->driver still names the driver; once the field is cleared, driver_attach
  // and bus_rescan_devices count the device as free.
  if (drv->remove) drv->remove(dev);
  dev->driver = nullptr;
}
EXPORT_SYMBOL(device_release_driver);

// The mirror of device_probe_drivers: one driver, many devices. It goes on after a success, as a
// driver may serve several devices. bus_match wants the bus's semaphore held and nothing here
// takes it, so the caller must.
void driver_attach(device_driver* drv) {
  bus_type* bus = drv->bus;
  if (!bus->match) return;
  for (list_head* l = bus->devices.list.next; l != &bus->devices.list; l = l->next) {
    device* dev = of_bus_list(l);
    if (dev->driver) continue;
    int error = bus_match(dev, drv);
    if (error && error != -ENODEV) report_probe(drv, dev, error);
  }
}

// The reference on the bus is held until bus_remove_device.
int bus_add_device(device* dev) {
  bus_type* bus = get_bus(dev->bus);
  // Having no bus is no error: device_add carries on with such a device.
  if (!bus) return 0;
  down_write(&bus->subsys.rwsem);
  list_add_tail(&dev->bus_list, &bus->devices.list);
  // The result is not needed: a device that finds no driver stays listed, where driver_attach or a
  // rescan can reach it later.
  device_probe_drivers(dev);
  up_write(&bus->subsys.rwsem);
  sysfs_create_link(&bus->devices.kobj, &dev->kobj, dev->bus_id);
  return 0;
}
EXPORT_SYMBOL(bus_add_device);

void bus_remove_device(device* dev) {
  bus_type* bus = dev->bus;
  if (!bus) return;
  sysfs_remove_link(&bus->devices.kobj, dev->bus_id);
  down_write(&bus->subsys.rwsem);
  device_release_driver(dev);
  list_del_init(&dev->bus_list);
  up_write(&bus->subsys.rwsem);
  put_bus(bus);
}
EXPORT_SYMBOL(bus_remove_device);

}  // namespace tavro
