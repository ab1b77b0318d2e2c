// The device model: devices, the buses they sit on and the drivers that bind to them, classes
// of devices and the platform bus, each with its place in sysfs.
#pragma once
#include "asm/semaphore.h"
#include "linux/kobject.h"
#include "linux/list.h"
#include "linux/types.h"

namespace tavro {

struct bus_type;
struct device_driver;
struct device;
struct class_;
struct class_device;

// The longest name a device has on its bus, with its NUL.
constexpr u32 BUS_ID_SIZE = KOBJ_NAME_LEN;

// Power state of one device.
struct dev_pm_info {
  u32 power_state;  // 0 on, else the state the device was put in
  void* saved_state;
  atomic_t pm_users;  // children naming this device as their power parent
  device* pm_parent;
  list_head entry;
} __packed;
static_assert(sizeof(dev_pm_info) == 24);

struct device {
  list_head node;         // in the parent's children
  list_head bus_list;     // in the bus's device list
  list_head driver_list;  // in the driver's devices
  list_head children;
  device* parent;
  kobject kobj;
  char bus_id[BUS_ID_SIZE];  // its name on the bus and its directory's, NUL-terminated
  bus_type* bus;
  device_driver* driver;  // null while unbound
  void* driver_data;
  void* platform_data;
  dev_pm_info power;
  u32 power_state;
  void* saved_state;
  u32 detach_state;       // state to put it in when its driver detaches, 0 to 4
  u64* dma_mask;
  u64 coherent_dma_mask;  // what coherent DMA memory it can reach
  list_head dma_pools;
  void (*release)(device* dev);  // frees the record at the last put
} __packed;
static_assert(__builtin_offsetof(device, kobj) == 36);
static_assert(__builtin_offsetof(device, bus_id) == 88);
static_assert(__builtin_offsetof(device, power) == 124);
static_assert(__builtin_offsetof(device, coherent_dma_mask) == 164);
static_assert(sizeof(device) == 184);

// A bus: its directory bus/<name> with "devices" (a link per device) and "drivers".
struct bus_type {
  const char* name;
  subsystem subsys;   // its rwsem serialises binding and the two lists
  struct kset drivers;
  struct kset devices;  // its list holds the devices, through bus_list
  int (*match)(device* dev, device_driver* drv);  // non-zero: drv can drive dev
  device* (*add)(device* parent, char* bus_id);
  int (*hotplug)(device* dev, char** envp, int num_envp, char* buffer, int buffer_size);
  int (*suspend)(device* dev, u32 state);
  int (*resume)(device* dev);
} __packed;
static_assert(__builtin_offsetof(bus_type, drivers) == 92);
static_assert(__builtin_offsetof(bus_type, match) == 236);
static_assert(sizeof(bus_type) == 256);

struct device_driver {
  const char* name;
  bus_type* bus;
  semaphore unload_sem;  // up when the kobject is released
  kobject kobj;
  list_head devices;     // bound devices, through driver_list
  int (*probe)(device* dev);
  int (*remove)(device* dev);
  void (*shutdown)(device* dev);
  int (*suspend)(device* dev, u32 state, u32 level);
  int (*resume)(device* dev, u32 level);
} __packed;
static_assert(__builtin_offsetof(device_driver, kobj) == 28);
static_assert(sizeof(device_driver) == 108);

// Attribute files of buses, drivers and devices.
struct bus_attr {
  attribute attr;
  ssize_t (*show)(bus_type* bus, char* page);
  ssize_t (*store)(bus_type* bus, const char* page, size_t count);
} __packed;
static_assert(sizeof(bus_attr) == 18);

struct driver_attr {
  attribute attr;
  ssize_t (*show)(device_driver* drv, char* page);
  ssize_t (*store)(device_driver* drv, const char* page, size_t count);
} __packed;
static_assert(sizeof(driver_attr) == 18);

struct dev_attr {
  attribute attr;
  ssize_t (*show)(device* dev, char* page);
  ssize_t (*store)(device* dev, const char* page, size_t count);
} __packed;
static_assert(sizeof(dev_attr) == 18);

inline device* to_dev(kobject* kobj) {
  return kobj ? reinterpret_cast<device*>(reinterpret_cast<char*>(kobj) - __builtin_offsetof(device, kobj)) : nullptr;
}
inline device_driver* to_drv(kobject* kobj) {
  return kobj ? reinterpret_cast<device_driver*>(reinterpret_cast<char*>(kobj) - __builtin_offsetof(device_driver, kobj))
              : nullptr;
}

// ---- buses ----

// Start-up: the "bus" directory.
int buses_init(void);
// The bus's directories; 0 whatever they report.
int bus_register(bus_type* bus);
void bus_unregister(bus_type* bus);
bus_type* get_bus(bus_type* bus);
void put_bus(bus_type* bus);
bus_type* find_bus(const char* name);
int bus_create_file(bus_type* bus, bus_attr* attr);
void bus_remove_file(bus_type* bus, bus_attr* attr);
// fn on each device (driver) after start, under the bus's semaphore for reading, with a
// reference on it: the first non-zero answer, 0, or -EINVAL for a bus that cannot be held.
int bus_for_each_dev(bus_type* bus, device* start, void* data, int (*fn)(device* dev, void* data));
int bus_for_each_drv(bus_type* bus, device_driver* start, void* data, int (*fn)(device_driver* drv, void* data));
// The unbound devices tried again: how many became bound.
int bus_rescan_devices(bus_type* bus);
// The device joins its bus (bound when a driver matches) with its link, and leaves it.
int bus_add_device(device* dev);
void bus_remove_device(device* dev);
int device_bind_driver(device* dev);
void device_release_driver(device* dev);
void driver_attach(device_driver* drv);

// ---- devices ----

// Start-up: the "devices" directory.
int devices_init(void);
void device_initialize(device* dev);
// 0, -EINVAL for an empty bus_id, or the error; on failure no reference is kept.
int device_add(device* dev);
int device_register(device* dev);
void device_del(device* dev);
void device_unregister(device* dev);
device* get_device(device* dev);
void put_device(device* dev);
int device_for_each_child(device* parent, void* data, int (*fn)(device* dev, void* data));
// The device of that bus_id on the bus, or null; no reference is taken.
device* device_find(const char* name, bus_type* bus);
int device_create_file(device* dev, dev_attr* attr);
void device_remove_file(device* dev, dev_attr* attr);
// Platform code told of every device added, and of every one about to go; null: none.
extern int (*platform_notify)(device* dev);
extern int (*platform_notify_remove)(device* dev);

// ---- drivers ----

int driver_register(device_driver* drv);
// Returns once the driver's kobject has been released: the record may then be freed.
void driver_unregister(device_driver* drv);
device_driver* get_driver(device_driver* drv);
void put_driver(device_driver* drv);
int driver_create_file(device_driver* drv, driver_attr* attr);
void driver_remove_file(device_driver* drv, driver_attr* attr);

// ---- power management ----

// 0, or the error that undoes the add: the device on the active list with its "power" group.
int device_pm_add(device* dev);
void device_pm_remove(device* dev);
// The device whose power follows parent's (null: none); each parent counts its pm_users.
void device_pm_set_parent(device* dev, device* parent);
// The device put in its detach_state as its driver goes.
void device_detach_shutdown(device* dev);
// Every active device suspended through its bus, last added first: 0 (a device that asks to
// wait for interrupts off goes on the late list), or the error after every suspended device
// was resumed.
int device_suspend(u32 state);
// Every suspended device resumed, in the order it was suspended in.
void device_resume(void);
// With interrupts off: the late devices and the system devices suspended; 0 or the error,
// with the late devices back on.
int device_power_down(u32 state);
void device_power_up(void);
// One device put in a state (non-zero) and taken out of it, as its file power/state does.
int dpm_runtime_suspend(device* dev, u32 state);
void dpm_runtime_resume(device* dev);
void dpm_set_power_state(device* dev, u32 state);
// Every bound driver's shutdown, last registered device first, then the system devices'.
void device_shutdown(void);

// ---- classes ----

// A class: its directory class/<name> with a directory per class device.
struct class_ {
  const char* name;
  subsystem subsys;
  list_head children;    // its class devices, through node
  list_head interfaces;  // its class_iface records
  int (*hotplug)(class_device* dev, char** envp, int num_envp, char* buffer, int buffer_size);
  void (*release)(class_device* dev);  // frees a class device of the class
  void (*class_release)(class_* cls);  // frees the class
} __packed;
static_assert(sizeof(class_) == 120);

struct class_device {
  list_head node;   // in the class's children
  kobject kobj;
  struct class_* class_;
  device* dev;      // the physical device, or null
  void* class_data;
  char class_id[BUS_ID_SIZE];  // its directory's name, NUL-terminated
} __packed;
static_assert(sizeof(class_device) == 92);

// An observer told of every class device added to and removed from its class.
struct class_iface {
  list_head node;
  struct class_* class_;
  int (*add)(class_device* dev);
  void (*remove)(class_device* dev);
} __packed;
static_assert(sizeof(class_iface) == 20);

struct class_attr {
  attribute attr;
  ssize_t (*show)(class_* cls, char* page);
  ssize_t (*store)(class_* cls, const char* page, size_t count);
} __packed;
static_assert(sizeof(class_attr) == 18);

struct class_dev_attr {
  attribute attr;
  ssize_t (*show)(class_device* dev, char* page);
  ssize_t (*store)(class_device* dev, const char* page, size_t count);
} __packed;
static_assert(sizeof(class_dev_attr) == 18);

// Start-up: the "class" directory, and the set of class devices.
int classes_init(void);
int class_register(class_* cls);
void class_unregister(class_* cls);
class_* class_get(class_* cls);
void class_put(class_* cls);
int class_create_file(class_* cls, const class_attr* attr);
void class_remove_file(class_* cls, const class_attr* attr);

void class_device_initialize(class_device* dev);
// 0, -EINVAL for an empty class_id, or the error (-EFAULT without a class).
int class_device_add(class_device* dev);
int class_device_register(class_device* dev);
void class_device_del(class_device* dev);
void class_device_unregister(class_device* dev);
// The class_id becomes the name's first 19 characters, and its directory's name: 0 or -EINVAL.
int class_device_rename(class_device* dev, char* new_name);
class_device* class_device_get(class_device* dev);
void class_device_put(class_device* dev);
int class_device_create_file(class_device* dev, const class_dev_attr* attr);
void class_device_remove_file(class_device* dev, const class_dev_attr* attr);

// 0, -ENODEV without a class, -EINVAL when the class cannot be held.
int class_interface_register(class_iface* iface);
void class_interface_unregister(class_iface* iface);

// A class whose devices show only their number, in "dev".
struct simple_class_rec {
  class_dev_attr attr;
  struct class_ class_;
} __packed;
static_assert(sizeof(simple_class_rec) == 138);

struct simple_class_dev {
  list_head node;  // in the list of every simple class device, newest first
  u32 dev;         // its number
  class_device class_dev;
} __packed;
static_assert(sizeof(simple_class_dev) == 104);

// A simple class, or an error pointer.
simple_class_rec* class_simple_create(module* owner, const char* name);
void class_simple_destroy(simple_class_rec* cs);
// A class device of the number named by fmt, or an error pointer (-ENODEV for a class that
// is null or an error pointer).
class_device* class_simple_device_add(simple_class_rec* cs, u32 dev, device* device, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int class_simple_set_hotplug(simple_class_rec* cs,
                             int (*hotplug)(class_device* dev, char** envp, int num_envp, char* buffer,
                                            int buffer_size));
// The newest class device of the number goes; an unknown number changes nothing.
void class_simple_device_remove(u32 dev);

// ---- the platform bus ----

struct plat_device {
  const char* name;
  u32 id;
  device dev;
} __packed;
static_assert(sizeof(plat_device) == 192);

// Suspend and resume levels of a platform driver.
constexpr u32 SUSPEND_SAVE_STATE = 1;
constexpr u32 SUSPEND_DISABLE = 2;
constexpr u32 SUSPEND_POWER_DOWN = 3;
constexpr u32 RESUME_POWER_ON = 0;
constexpr u32 RESUME_RESTORE_STATE = 1;
constexpr u32 RESUME_ENABLE = 2;

// devices/platform, and the bus "platform".
extern device platform_bus;
extern bus_type platform_bus_type;
int platform_bus_init(void);
// Named "%s%u" from name and id, below platform_bus unless it has a parent: 0 or the error.
int platform_device_register(plat_device* pdev);
void platform_device_unregister(plat_device* pdev);

// ---- firmware ----

// Start-up: the "firmware" directory, in which subsystems register.
int firmware_init(void);
int firmware_register(subsystem* s);
void firmware_unregister(subsystem* s);

}  // namespace tavro
