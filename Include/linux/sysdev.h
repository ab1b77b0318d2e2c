// System devices: processor-level devices (the interrupt controller, the timer, the CPUs) that
// sit on no bus, each in a class below devices/system.
#pragma once
#include "linux/kobject.h"
#include "linux/list.h"
#include "linux/types.h"

namespace tavro {

struct sys_device;

struct sysdev_class {
  list_head drivers;
  int (*shutdown)(sys_device* dev);
  int (*suspend)(sys_device* dev, u32 state);
  int (*resume)(sys_device* dev);
  struct kset kset;  // its kobject's name is the class name
} __packed;

struct sys_device {
  u32 id;
  sysdev_class* cls;
  kobject kobj;
} __packed;

// 0 or a negative errno.
int sysdev_class_register(sysdev_class* cls);
int sysdev_register(sys_device* dev);

}  // namespace tavro
