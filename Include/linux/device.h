// The device model's device record, as the architecture layer's DMA memory reads it. Its
// operations belong to the device model.
#pragma once
#include "linux/kobject.h"
#include "linux/list.h"
#include "linux/types.h"

namespace tavro {

struct bus_type;
struct device_driver;
struct device;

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
  list_head bus_list;
  list_head driver_list;
  list_head children;
  device* parent;
  kobject kobj;
  char bus_id[20];        // its name on the bus, NUL-terminated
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
  void (*release)(device* dev);
} __packed;
static_assert(__builtin_offsetof(device, kobj) == 36);
static_assert(__builtin_offsetof(device, bus_id) == 88);
static_assert(__builtin_offsetof(device, power) == 124);
static_assert(__builtin_offsetof(device, coherent_dma_mask) == 164);
static_assert(sizeof(device) == 184);

}  // namespace tavro
