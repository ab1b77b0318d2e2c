// ld_class: classes, subsystems below "class", and their class devices: a directory in the
// class's, linked to the physical device ("device") and its driver ("driver"). Interfaces of a
// class are told of each class device added and removed, under the class's semaphore.
#include "asm/errno.h"
#include "linux/device.h"
#include "linux/drivers/ld_base.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/string.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Gives related devices one common directory and tells interested parties as members come and go.
// class_device_add puts a class device below its class, lists it in children and calls the
// interfaces registered so far; class_interface_register does the converse, calling a new
// interface for the children already there, so neither order of arrival misses a pair. The class's
// rwsem, held for writing, guards both lists and covers these calls. A class device holds a
// reference on its class from class_device_add to class_device_del, and an interface holds one
// until it is unregistered.
constexpr const char kModule[] = "ld_class";

// The kobject lies three levels deep, in kset within subsys within class_, so three offsets are
// taken off to reach the record.
class_* to_class(kobject* kobj) {
  return reinterpret_cast<class_*>(reinterpret_cast<char*>(kobj) - __builtin_offsetof(class_, subsys) -
                                   __builtin_offsetof(subsystem, kset) - __builtin_offsetof(struct kset, kobj));
}
// Null passes through, so class_device_get can wrap the result of kobject_get directly.
class_device* to_class_dev(kobject* kobj) {
  return kobj ? reinterpret_cast<class_device*>(reinterpret_cast<char*>(kobj) - __builtin_offsetof(class_device, kobj))
              : nullptr;
}
class_device* of_children(list_head* l) { return list_entry(l, class_device, node); }
class_iface* of_interfaces(list_head* l) { return list_entry(l, class_iface, node); }

sysfs_ops class_attr_ops = attr_ops<class_attr, class_, to_class>();

void class_release(kobject* kobj) {
  class_* cls = to_class(kobj);
  // Without a class_release the record is left alone, which suits one that was not allocated.
  if (cls->class_release) cls->class_release(cls);
}
kobj_type class_ktype = {class_release, &class_attr_ops, nullptr};

sysfs_ops class_dev_attr_ops = attr_ops<class_dev_attr, class_device, to_class_dev>();

// A class device without a class has nobody to free it: it is reported and left.
void class_dev_release(kobject* kobj) {
  class_device* cd = to_class_dev(kobj);
  class_* cls = cd->class_;
  if (cls && cls->release) {
    // The release may free the record, as that of the simple classes does, so nothing may touch cd
    // after it.
    cls->release(cd);
    return;
  }
  printk(KERN_ERR "Device class '%s' does not have a release() function, it is broken and must be fixed.\n",
         cd->class_id);
  QV_WARN("class_dev_release", kModule, __LINE__);
}
kobj_type class_dev_ktype = {class_dev_release, &class_dev_attr_ops, nullptr};

// Only class devices of a class are announced (hot-plug events are never sent).
int class_hotplug_filter(struct kset*, kobject* kobj) {
  // The type is compared first because to_class_dev merely subtracts an offset, and would make a
  // false pointer from a kobject of another kind.
  if (get_ktype(kobj) != &class_dev_ktype) return 0;
  return to_class_dev(kobj)->class_ != nullptr;
}
// Reads the class without a test, relying on the filter to have turned away a class device that
// has none.
const char* class_hotplug_name(struct kset*, kobject* kobj) { return to_class_dev(kobj)->class_->name; }
int class_hotplug(struct kset*, kobject* kobj, char** envp, int num_envp, char* buffer, int buffer_size) {
  class_device* cd = to_class_dev(kobj);
  if (!cd->class_->hotplug) return 0;
  return cd->class_->hotplug(cd, envp, num_envp, buffer, buffer_size);
}
kset_hotplug_ops class_event_ops = {class_hotplug_filter, class_hotplug_name, class_hotplug};

subsystem class_subsys = {.kset = {.subsys = nullptr,
                                   .ktype = &class_ktype,
                                   .list = {nullptr, nullptr},
                                   .kobj = {.k_name = nullptr, .name = "class"},
                                   .hotplug_ops = nullptr}};

// Every class device's set: only initialised, so it has no directory of its own.
subsystem class_obj_subsys = {.kset = {.subsys = nullptr,
                                       .ktype = &class_dev_ktype,
                                       .list = {nullptr, nullptr},
                                       .kobj = {.k_name = nullptr, .name = "class_obj"},
                                       .hotplug_ops = &class_event_ops}};

}  // namespace

// Must run before a class or class device is registered, since both join sets prepared here.
int classes_init(void) {
  int error = subsystem_register(&class_subsys);
  if (error) return error;
  subsystem_init(&class_obj_subsys);
  // The set is initialised without being registered, so its pointer back to the subsystem is put
  // in by hand.
  class_obj_subsys.kset.subsys = &class_obj_subsys;
  return 0;
}

int class_register(class_* cls) {
  // Both lists are made empty before the class is registered, as class_device_add and
  // class_interface_register walk them.
  INIT_LIST_HEAD(&cls->children);
  INIT_LIST_HEAD(&cls->interfaces);
  int error = kobject_set_name(&cls->subsys.kset.kobj, "%s", cls->name);
  if (error) return error;
  // Membership of this set brings class_ktype with it, and so class_release at the last put.
  cls->subsys.kset.kobj.kset = &class_subsys.kset;
  return subsystem_register(&cls->subsys);
}
EXPORT_SYMBOL(class_register);

void class_unregister(class_* cls) { subsystem_unregister(&cls->subsys); }
EXPORT_SYMBOL(class_unregister);

class_* class_get(class_* cls) {
  subsystem* s = cls ? subsys_get(&cls->subsys) : nullptr;
  return s ? cls : nullptr;
}
EXPORT_SYMBOL(class_get);

void class_put(class_* cls) {
  if (cls) subsys_put(&cls->subsys);
}
EXPORT_SYMBOL(class_put);

int class_create_file(class_* cls, const class_attr* attr) {
  if (!cls) return -EINVAL;
  return sysfs_create_file(&cls->subsys.kset.kobj, &attr->attr);
}
EXPORT_SYMBOL(class_create_file);

void class_remove_file(class_* cls, const class_attr* attr) {
  if (cls) sysfs_remove_file(&cls->subsys.kset.kobj, &attr->attr);
}
EXPORT_SYMBOL(class_remove_file);

class_device* class_device_get(class_device* cd) { return cd ? to_class_dev(kobject_get(&cd->kobj)) : nullptr; }
EXPORT_SYMBOL(class_device_get);

void class_device_put(class_device* cd) {
  if (cd) kobject_put(&cd->kobj);
}
EXPORT_SYMBOL(class_device_put);

// Leaves the record with one reference, the caller's, to be dropped by class_device_unregister or
// class_device_put.
void class_device_initialize(class_device* cd) {
  cd->kobj.kset = &class_obj_subsys.kset;
  kobject_init(&cd->kobj);
  INIT_LIST_HEAD(&cd->node);
}
EXPORT_SYMBOL(class_device_initialize);

// Needs class_device_initialize first. It works under a reference of its own, dropped at done on
// success and failure alike. A null cd or an empty class_id gives -EINVAL.
int class_device_add(class_device* cd) {
  class_* parent = nullptr;
  int error = -EINVAL;
  cd = class_device_get(cd);
  if (!cd || !cd->class_id[0]) goto done;

  parent = class_get(cd->class_);
  kobject_set_name(&cd->kobj, "%s", cd->class_id);
  // Without a class, the parent the caller may have set in the kobject stands.
  if (parent) cd->kobj.parent = &parent->subsys.kset.kobj;
  error = kobject_add(&cd->kobj);
  if (error) goto done;

  if (parent) {
    // Listing and telling happen under one hold of the semaphore: an interface registered at the
    // same moment either finds cd among the children or is in the list walked here, so its add is
    // called once for cd.
    down_write(&parent->subsys.rwsem);
    list_add_tail(&cd->node, &parent->children);
    for (list_head* l = parent->interfaces.next; l != &parent->interfaces; l = l->next) {
      class_iface* iface = of_interfaces(l);
      if (iface->add) iface->add(cd);
    }
    up_write(&parent->subsys.rwsem);
  }
  if (cd->dev) {
    sysfs_create_link(&cd->kobj, &cd->dev->kobj, "device");
    if (cd->dev->driver) sysfs_create_link(&cd->kobj, &cd->dev->driver->kobj, "driver");
  }

done:
  // On success the class reference stays for class_device_del to drop. parent may be null here,
  // which class_put accepts.
  if (error) class_put(parent);
  class_device_put(cd);
  return error;
}
EXPORT_SYMBOL(class_device_add);

int class_device_register(class_device* cd) {
  class_device_initialize(cd);
  return class_device_add(cd);
}
EXPORT_SYMBOL(class_device_register);

void class_device_del(class_device* cd) {
  class_* parent = cd->class_;
  if (parent) {
    down_write(&parent->subsys.rwsem);
    // Taken off the list under the same hold that tells the interfaces, so one registered later
    // does not meet cd.
    list_del_init(&cd->node);
    for (list_head* l = parent->interfaces.next; l != &parent->interfaces; l = l->next) {
      class_iface* iface = of_interfaces(l);
      if (iface->remove) iface->remove(cd);
    }
    up_write(&parent->subsys.rwsem);
  }
  sysfs_remove_link(&cd->kobj, "device");
  sysfs_remove_link(&cd->kobj, "driver");
  kobject_del(&cd->kobj);
  // Drops the reference from class_device_add, last, because the steps above still use the class's
  // semaphore and directory.
  class_put(parent);
}
EXPORT_SYMBOL(class_device_del);

void class_device_unregister(class_device* cd) {
  class_device_del(cd);
  // Drops the reference from class_device_initialize; if it was the last, class_dev_release runs
  // and cd may be gone.
  class_device_put(cd);
}
EXPORT_SYMBOL(class_device_unregister);

int class_device_rename(class_device* cd, char* new_name) {
  cd = class_device_get(cd);
  if (!cd) return -EINVAL;
  strlcpy(cd->class_id, new_name, BUS_ID_SIZE);
  // The kobject takes its name from class_id rather than new_name, so a name cut at BUS_ID_SIZE is
  // cut alike in both.
  kobject_rename(&cd->kobj, cd->class_id);
  class_device_put(cd);
  return 0;
}

int class_device_create_file(class_device* cd, const class_dev_attr* attr) {
  if (!cd) return -EINVAL;
  return sysfs_create_file(&cd->kobj, &attr->attr);
}
EXPORT_SYMBOL(class_device_create_file);

void class_device_remove_file(class_device* cd, const class_dev_attr* attr) {
  if (cd) sysfs_remove_file(&cd->kobj, &attr->attr);
}
EXPORT_SYMBOL(class_device_remove_file);

// add runs with the class's semaphore held for writing, so it must not add or delete class devices
// of the same class: that would wait for the semaphore its own caller holds.
int class_interface_register(class_iface* iface) {
  if (!iface || !iface->class_) return -ENODEV;
  class_* parent = class_get(iface->class_);
  if (!parent) return -EINVAL;
  down_write(&parent->subsys.rwsem);
  list_add_tail(&iface->node, &parent->interfaces);
  // Catches up on earlier arrivals: with two children present, add is called twice, in the order
  // they were added.
  if (iface->add)
    for (list_head* l = parent->children.next; l != &parent->children; l = l->next) iface->add(of_children(l));
  up_write(&parent->subsys.rwsem);
  return 0;
}
EXPORT_SYMBOL(class_interface_register);

void class_interface_unregister(class_iface* iface) {
  class_* parent = iface->class_;
  if (!parent) return;
  down_write(&parent->subsys.rwsem);
  list_del_init(&iface->node);
  // Children still present get a remove, which balances the add calls of an interface that leaves
  // before them.
  if (iface->remove)
    for (list_head* l = parent->children.next; l != &parent->children; l = l->next) iface->remove(of_children(l));
  up_write(&parent->subsys.rwsem);
  class_put(parent);
}
EXPORT_SYMBOL(class_interface_unregister);

}  // namespace tavro
