// ld_sys: system devices, in classes below devices/system. Auxiliary drivers of a class, and
// global ones of every class, are told of each device added and removed and of shutdown,
// suspend and resume; system_subsys's semaphore orders their lists and the notifications.
#include "asm/errno.h"
#include "linux/device.h"
#include "linux/drivers/ld_base.h"
#include "linux/module.h"
#include "linux/sysdev.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Links three levels through their kobjects: system_subsys lists the classes, and a class's kset
// lists its devices. Drivers hang on plain lists instead, one per class and one global.
// Registering a device makes its kobject visible first and then calls the drivers' add under the
// semaphore; unregistering goes the other way round. Suspend and shutdown walk the classes
// backwards, resume walks them forwards with the order of the callbacks turned round too.
// system_bus_init has to run before a class registers.
sys_device* to_sysdev(kobject* kobj) {
  return reinterpret_cast<sys_device*>(reinterpret_cast<char*>(kobj) - __builtin_offsetof(sys_device, kobj));
}
// A class stands in the subsystem's list by the kobject inside its kset, so both offsets come off.
sysdev_class* to_sysdev_class(kobject* kobj) {
  return reinterpret_cast<sysdev_class*>(reinterpret_cast<char*>(kobj) - __builtin_offsetof(sysdev_class, kset) -
                                         __builtin_offsetof(struct kset, kobj));
}
sysdev_drv* of_entry(list_head* l) { return list_entry(l, sysdev_drv, entry); }
sys_device* of_member(list_head* l) { return to_sysdev(list_entry(l, kobject, entry)); }

sysfs_ops sysdev_attr_ops = attr_ops<sysdev_attr, sys_device, to_sysdev>();
// There is no release function: dropping the last reference frees nothing, and the device's memory
// stays with its owner.
kobj_type sysdev_ktype = {nullptr, &sysdev_attr_ops, nullptr};

// The list links are null until subsystem_register sets them up, so nothing may walk the classes
// before system_bus_init.
subsystem system_subsys = {.kset = {.subsys = nullptr,
                                    .ktype = &sysdev_ktype,
                                    .list = {nullptr, nullptr},
                                    .kobj = {.k_name = nullptr, .name = "system"},
                                    .hotplug_ops = nullptr}};

LIST_HEAD(sysdev_global_drivers);

// Each driver of the list, in order, with fn.
template <typename Fn>
void each_driver(list_head* drivers, Fn fn) {
  // The next link is read after fn returns, so fn must not take its driver off the list.
  for (list_head* l = drivers->next; l != drivers; l = l->next) fn(of_entry(l));
}
template <typename Fn>
void each_member(struct kset* k, Fn fn) {
  for (list_head* l = k->list.next; l != &k->list; l = l->next) fn(of_member(l));
}

}  // namespace

int system_bus_init(void) {
  system_subsys.kset.kobj.parent = &devices_subsys.kset.kobj;
  return subsystem_register(&system_subsys);
}

int sysdev_class_register(sysdev_class* cls) {
  INIT_LIST_HEAD(&cls->drivers);
  cls->kset.subsys = &system_subsys;
  // This membership puts the class into the list that shutdown, suspend and resume walk.
  cls->kset.kobj.kset = &system_subsys.kset;
  return kset_register(&cls->kset);
}
EXPORT_SYMBOL(sysdev_class_register);

void sysdev_class_unregister(sysdev_class* cls) { kset_unregister(&cls->kset); }
EXPORT_SYMBOL(sysdev_class_unregister);

int sysdev_driver_register(sysdev_class* cls, sysdev_drv* drv) {
  down_write(&system_subsys.rwsem);
  // The reference on the class's kset is held as long as the driver is registered;
  // sysdev_driver_unregister gives it back.
  if (cls && kset_get(&cls->kset)) {
    list_add_tail(&drv->entry, &cls->drivers);
    // A driver that comes late is told of the devices the class already has.
    if (drv->add) each_member(&cls->kset, [drv](sys_device* dev) { drv->add(dev); });
  } else {
    // A global driver gets no such catch-up: it hears only of devices registered from now on.
    list_add_tail(&drv->entry, &sysdev_global_drivers);
  }
  up_write(&system_subsys.rwsem);
  return 0;
}
EXPORT_SYMBOL(sysdev_driver_register);

void sysdev_driver_unregister(sysdev_class* cls, sysdev_drv* drv) {
  down_write(&system_subsys.rwsem);
  list_del_init(&drv->entry);
  if (cls) {
    if (drv->remove) each_member(&cls->kset, [drv](sys_device* dev) { drv->remove(dev); });
    kset_put(&cls->kset);
  }
  up_write(&system_subsys.rwsem);
}
EXPORT_SYMBOL(sysdev_driver_unregister);

int sysdev_register(sys_device* sysdev) {
  sysdev_class* cls = sysdev->cls;
  if (!cls) return -EINVAL;
  sysdev->kobj.kset = &cls->kset;
  sysdev->kobj.ktype = &sysdev_ktype;
  // The name is the class's name and the id: class "cpu" with id 0 gives "cpu0".
  int error = kobject_set_name(&sysdev->kobj, "%s%d", kobject_name(&cls->kset.kobj), (int)sysdev->id);
  // The kobject is registered before the drivers hear of the device, so that their add can already
  // create files on it.
  if (!error) error = kobject_register(&sysdev->kobj);
  if (error) return error;
  // The callbacks run with the semaphore held; one that registers or unregisters a device or
  // driver here would wait for itself.
  down_write(&system_subsys.rwsem);
  auto add = [sysdev](sysdev_drv* drv) {
    if (drv->add) drv->add(sysdev);
  };
  each_driver(&sysdev_global_drivers, add);
  each_driver(&cls->drivers, add);
  up_write(&system_subsys.rwsem);
  return 0;
}
EXPORT_SYMBOL(sysdev_register);

void sysdev_unregister(sys_device* sysdev) {
  down_write(&system_subsys.rwsem);
  auto remove = [sysdev](sysdev_drv* drv) {
    if (drv->remove) drv->remove(sysdev);
  };
  // The drivers go first, while the kobject is still registered and files they made on it can be
  // removed.
  each_driver(&sysdev_global_drivers, remove);
  if (sysdev->cls) each_driver(&sysdev->cls->drivers, remove);
  up_write(&system_subsys.rwsem);
  kobject_unregister(&sysdev->kobj);
}
EXPORT_SYMBOL(sysdev_unregister);

int sysdev_create_file(sys_device* s, sysdev_attr* a) { return sysfs_create_file(&s->kobj, &a->attr); }
EXPORT_SYMBOL(sysdev_create_file);

void sysdev_remove_file(sys_device* s, sysdev_attr* a) { sysfs_remove_file(&s->kobj, &a->attr); }
EXPORT_SYMBOL(sysdev_remove_file);

void sysdev_shutdown(void) {
  down_write(&system_subsys.rwsem);
  list_head* classes = &system_subsys.kset.list;
  // Backwards through the classes; for one device the global drivers come first, then the class's
  // drivers, then the class itself.
  for (list_head* c = classes->prev; c != classes; c = c->prev) {
    sysdev_class* cls = to_sysdev_class(list_entry(c, kobject, entry));
    each_member(&cls->kset, [cls](sys_device* sysdev) {
      auto shutdown = [sysdev](sysdev_drv* drv) {
        if (drv->shutdown) drv->shutdown(sysdev);
      };
      each_driver(&sysdev_global_drivers, shutdown);
      each_driver(&cls->drivers, shutdown);
      if (cls->shutdown) cls->shutdown(sysdev);
    });
  }
  up_write(&system_subsys.rwsem);
}

// Meant for the one-threaded moment with interrupts off: no lock is taken.
int sysdev_suspend(u32 state) {
  list_head* classes = &system_subsys.kset.list;
  // The same order as in sysdev_shutdown. The answer is 0 whatever the callbacks do.
  for (list_head* c = classes->prev; c != classes; c = c->prev) {
    sysdev_class* cls = to_sysdev_class(list_entry(c, kobject, entry));
    each_member(&cls->kset, [cls, state](sys_device* sysdev) {
      auto suspend = [sysdev, state](sysdev_drv* drv) {
        if (drv->suspend) drv->suspend(sysdev, state);
      };
      each_driver(&sysdev_global_drivers, suspend);
      each_driver(&cls->drivers, suspend);
      if (cls->suspend) cls->suspend(sysdev, state);
    });
  }
  return 0;
}

int sysdev_resume(void) {
  list_head* classes = &system_subsys.kset.list;
  // The mirror of sysdev_suspend: classes forwards, and for one device the class itself, its
  // drivers, then the global ones. Within a driver list both walk from front to back.
  for (list_head* c = classes->next; c != classes; c = c->next) {
    sysdev_class* cls = to_sysdev_class(list_entry(c, kobject, entry));
    each_member(&cls->kset, [cls](sys_device* sysdev) {
      auto resume = [sysdev](sysdev_drv* drv) {
        if (drv->resume) drv->resume(sysdev);
      };
      if (cls->resume) cls->resume(sysdev);
      each_driver(&cls->drivers, resume);
      each_driver(&sysdev_global_drivers, resume);
    });
  }
  return 0;
}

}  // namespace tavro
