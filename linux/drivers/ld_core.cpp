// ld_core: devices. Each is a kobject in "devices", its directory below its parent's (or the
// "devices" directory), holding "detach_state"; it joins its bus on add and leaves it on
// delete, and its record is freed by its release at the last put.
#include "asm/errno.h"
#include "linux/device.h"
#include "linux/drivers/ld_base.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/string.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Carries a device from registration to its last put and keeps the tree of parents and children.
// device_add enters it in sysfs, power management, its bus and its parent's list in that order,
// undoing the earlier steps when one fails; device_del takes it out largely in reverse. Two
// references matter: the one from device_initialize is the caller's until device_unregister or a
// put, and the one on the parent lasts from device_add to device_del. devices_subsys.rwsem guards
// the children lists.
constexpr const char kModule[] = "ld_core";
constexpr u32 kDeepestDetachState = 4;

sysfs_ops dev_attr_ops = attr_ops<dev_attr, device, to_dev>();

void device_release(kobject* kobj) {
  device* dev = to_dev(kobj);
  if (dev->release) {
    // The release may free dev, so nothing may touch it afterwards.
    dev->release(dev);
    return;
  }
  printk(KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
         dev->bus_id);
  QV_WARN("device_release", kModule, __LINE__);
}

ssize_t detach_show(device* dev, char* buf) { return sprintf(buf, "%u\n", dev->detach_state); }
ssize_t detach_store(device* dev, const char* buf, size_t count) {
  // Parsing stops at the first character that is no digit: "3\n" gives 3, while "5" is above the
  // limit and refused with -EINVAL.
  unsigned long state = simple_strtoul(buf, nullptr, 10);
  if (state > kDeepestDetachState) return -EINVAL;
  dev->detach_state = (u32)state;
  return (ssize_t)count;
}
dev_attr dev_attr_detach_state = {{"detach_state", nullptr, 0644}, detach_show, detach_store};
// Attributes that come with a device's directory through device_ktype, so device_add has no call
// for them; the null ends the list.
attribute* dev_default_attrs[] = {&dev_attr_detach_state.attr, nullptr};

kobj_type device_ktype = {device_release, &dev_attr_ops, dev_default_attrs};

// Only devices on a bus are announced (hot-plug events are never sent).
int dev_hotplug_filter(struct kset*, kobject* kobj) {
  // to_dev is valid just for a kobject inside a device, so the type is compared before the cast.
  if (get_ktype(kobj) != &device_ktype) return 0;
  return to_dev(kobj)->bus != nullptr;
}
const char* dev_hotplug_name(struct kset*, kobject* kobj) { return to_dev(kobj)->bus->name; }
int dev_hotplug(struct kset*, kobject* kobj, char** envp, int num_envp, char* buffer, int buffer_size) {
  device* dev = to_dev(kobj);
  if (!dev->bus->hotplug) return 0;
  return dev->bus->hotplug(dev, envp, num_envp, buffer, buffer_size);
}
kset_hotplug_ops device_event_ops = {dev_hotplug_filter, dev_hotplug_name, dev_hotplug};

}  // namespace

subsystem devices_subsys = {.kset = {.subsys = nullptr,
                                     .ktype = &device_ktype,
                                     .list = {nullptr, nullptr},
                                     .kobj = {.k_name = nullptr, .name = "devices"},
                                     .hotplug_ops = &device_event_ops}};

// Optional hooks, null until set. device_add calls the first once the device is in place;
// device_del calls the second while the device is still on its bus.
int (*platform_notify)(device* dev);
int (*platform_notify_remove)(device* dev);

int devices_init(void) { return subsystem_register(&devices_subsys); }

// Null gives null, so device_add can pass dev->parent without a test.
device* get_device(device* dev) { return dev ? to_dev(kobject_get(&dev->kobj)) : nullptr; }
EXPORT_SYMBOL(get_device);

void put_device(device* dev) {
  if (dev) kobject_put(&dev->kobj);
}
EXPORT_SYMBOL(put_device);

// Gives the record its first reference and makes its links point to themselves, so that a later
// list_del_init on a link that was not used changes nothing. It must come before device_add.
void device_initialize(device* dev) {
  dev->kobj.kset = &devices_subsys.kset;
  kobject_init(&dev->kobj);
  INIT_LIST_HEAD(&dev->node);
  INIT_LIST_HEAD(&dev->children);
  INIT_LIST_HEAD(&dev->driver_list);
  INIT_LIST_HEAD(&dev->bus_list);
  INIT_LIST_HEAD(&dev->dma_pools);
}
EXPORT_SYMBOL(device_initialize);

int device_add(device* dev) {
  device* parent = nullptr;
  int error = -EINVAL;
  dev = get_device(dev);
  if (!dev || !dev->bus_id[0]) goto done;

  parent = get_device(dev->parent);
  kobject_set_name(&dev->kobj, "%s", dev->bus_id);
  // Without a parent the kobject falls back on the directory of its set, "devices".
  if (parent) dev->kobj.parent = &parent->kobj;

  // A failure leaves the device as the caller gave it, with device_initialize's reference for
  // the caller's put: undoing kobject_add drops only its own (kobject_unregister would drop the
  // caller's too, releasing the device under its owner).
  error = kobject_add(&dev->kobj);
  if (error) goto done;
  error = device_pm_add(dev);
  if (error) {
    kobject_del(&dev->kobj);
    goto done;
  }
  error = bus_add_device(dev);
  if (error) {
    device_pm_remove(dev);
    kobject_del(&dev->kobj);
    goto done;
  }
  // Comes after the last step that can fail, so no error path has to take the device off its
  // parent's list.
  down_write(&devices_subsys.rwsem);
  if (parent) list_add_tail(&dev->node, &parent->children);
  up_write(&devices_subsys.rwsem);
  if (platform_notify) platform_notify(dev);

done:
  // On success the parent's reference stays until device_del. Both puts accept null, so the
  // earliest failures can end here too.
  if (error) put_device(parent);
  put_device(dev);
  return error;
}
EXPORT_SYMBOL(device_add);

int device_register(device* dev) {
  device_initialize(dev);
  return device_add(dev);
}
EXPORT_SYMBOL(device_register);

void device_del(device* dev) {
  device* parent = dev->parent;
  down_write(&devices_subsys.rwsem);
  if (parent) list_del_init(&dev->node);
  up_write(&devices_subsys.rwsem);
  if (platform_notify_remove) platform_notify_remove(dev);
  // The bus is left before the directory goes, so the driver's remove still finds the device's
  // kobject and power-management entry in place.
  bus_remove_device(dev);
  device_pm_remove(dev);
  kobject_del(&dev->kobj);
  // Dropped last, as the device's directory lay inside the parent's.
  put_device(parent);
}
EXPORT_SYMBOL(device_del);

void device_unregister(device* dev) {
  device_del(dev);
  put_device(dev);
}
EXPORT_SYMBOL(device_unregister);

// Stops at the first non-zero result of fn and returns it; no children gives 0. fn runs with
// devices_subsys.rwsem held for reading, so it must not add or delete a device, which takes it for
// writing.
int device_for_each_child(device* parent, void* data, int (*fn)(device*, void*)) {
  int error = 0;
  down_read(&devices_subsys.rwsem);
  for (list_head* l = parent->children.next; l != &parent->children; l = l->next) {
    error = fn(list_entry(l, device, node), data);
    if (error) break;
  }
  up_read(&devices_subsys.rwsem);
  return error;
}
EXPORT_SYMBOL(device_for_each_child);

int device_create_file(device* dev, dev_attr* attr) {
  int error = 0;
  if (get_device(dev)) {
    error = sysfs_create_file(&dev->kobj, &attr->attr);
    put_device(dev);
  }
  return error;
}
EXPORT_SYMBOL(device_create_file);

void device_remove_file(device* dev, dev_attr* attr) {
  if (get_device(dev)) {
    sysfs_remove_file(&dev->kobj, &attr->attr);
    put_device(dev);
  }
}
EXPORT_SYMBOL(device_remove_file);

}  // namespace tavro
