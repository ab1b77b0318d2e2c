// System devices: processor-level devices (the interrupt controller, the timer, the CPUs) that
// sit on no bus, each in a class below devices/system, told of shutdown, suspend and resume
// through their class and through auxiliary drivers.
#pragma once
#include "linux/kobject.h"
#include "linux/list.h"
#include "linux/types.h"

namespace tavro {

struct sys_device;

struct sysdev_class {
  list_head drivers;  // its sysdev_drv records
  int (*shutdown)(sys_device* dev);
  int (*suspend)(sys_device* dev, u32 state);
  int (*resume)(sys_device* dev);
  struct kset kset;  // its kobject's name is the class name
} __packed;
static_assert(sizeof(sysdev_class) == 92);

struct sys_device {
  u32 id;
  sysdev_class* cls;
  kobject kobj;
} __packed;
static_assert(sizeof(sys_device) == 60);

// An auxiliary driver: of one class, or of every system device when registered without one.
struct sysdev_drv {
  list_head entry;
  int (*add)(sys_device* dev);
  int (*remove)(sys_device* dev);
  int (*shutdown)(sys_device* dev);
  int (*suspend)(sys_device* dev, u32 state);
  int (*resume)(sys_device* dev);
} __packed;
static_assert(sizeof(sysdev_drv) == 28);

struct sysdev_attr {
  attribute attr;
  ssize_t (*show)(sys_device* dev, char* page);
  ssize_t (*store)(sys_device* dev, const char* page, size_t count);
} __packed;
static_assert(sizeof(sysdev_attr) == 18);

// Start-up: devices/system.
int system_bus_init(void);
// 0 or a negative errno.
int sysdev_class_register(sysdev_class* cls);
void sysdev_class_unregister(sysdev_class* cls);
// Named "%s%d" from its class's name and id: 0, -EINVAL without a class, or the error.
int sysdev_register(sys_device* dev);
void sysdev_unregister(sys_device* dev);
// Of a class (told of the devices it has), or of every system device with a null class: 0.
int sysdev_driver_register(sysdev_class* cls, sysdev_drv* drv);
void sysdev_driver_unregister(sysdev_class* cls, sysdev_drv* drv);
int sysdev_create_file(sys_device* dev, sysdev_attr* attr);
void sysdev_remove_file(sys_device* dev, sysdev_attr* attr);
// Every system device told, the classes newest first; suspend and resume take no lock and
// answer 0.
void sysdev_shutdown(void);
int sysdev_suspend(u32 state);
int sysdev_resume(void);

}  // namespace tavro
