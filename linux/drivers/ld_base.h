// What the parts of the device model share.
#pragma once
#include "linux/device.h"

namespace tavro {

// "devices": every device's kobject is a member; its rwsem guards every children list.
extern subsystem devices_subsys;
// The kobject type of drivers, imposed by each bus's driver set.
extern kobj_type driver_ktype;

// The sysfs operations of an attribute record {attribute, show(T*, page), store(T*, page,
// count)} of objects of type T, found from their kobject by of; a missing show or store
// answers 0.
template <typename Attr, typename T, T* (*of)(kobject*)>
ssize_t attr_show(kobject* kobj, attribute* attr, char* buf) {
  auto* a = reinterpret_cast<Attr*>(attr);
  return a->show ? a->show(of(kobj), buf) : 0;
}
template <typename Attr, typename T, T* (*of)(kobject*)>
ssize_t attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count) {
  auto* a = reinterpret_cast<Attr*>(attr);
  return a->store ? a->store(of(kobj), buf, count) : 0;
}
template <typename Attr, typename T, T* (*of)(kobject*)>
constexpr sysfs_ops attr_ops() {
  return {attr_show<Attr, T, of>, attr_store<Attr, T, of>};
}

inline bus_type* to_bus(kobject* kobj) {
  return reinterpret_cast<bus_type*>(reinterpret_cast<char*>(kobj) - __builtin_offsetof(bus_type, subsys) -
                                     __builtin_offsetof(subsystem, kset) - __builtin_offsetof(struct kset, kobj));
}

}  // namespace tavro
