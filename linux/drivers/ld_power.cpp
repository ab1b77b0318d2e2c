// ld_power: device power management. Every added device is on one of three lists, in the order
// it came to it: active, off (suspended) or off with interrupts (suspended late, its bus having
// asked to be tried again with interrupts off). A system suspend takes the active list from
// its tail, children before parents; a device is also suspended and resumed alone through its
// file power/state or as its driver detaches. device_shutdown tells every driver at the end.
#include "asm/errno.h"
#include "linux/device.h"
#include "linux/drivers/ld_base.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/sysdev.h"

namespace tavro {

namespace {

constexpr u32 kDetachShutdown = 4;

LIST_HEAD(dpm_active);
LIST_HEAD(dpm_off);
LIST_HEAD(dpm_off_irq);
// Guards the three lists and the runtime operations.
DECLARE_MUTEX(dpm_sem);

device* of_entry(list_head* l) { return list_entry(l, device, power.entry); }

int resume_device(device* dev) { return dev->bus && dev->bus->resume ? dev->bus->resume(dev) : 0; }

int suspend_device(device* dev, u32 state) {
  int error = dev->bus && dev->bus->suspend ? dev->bus->suspend(dev, state) : 0;
  if (error == 0) list_move(&dev->power.entry, &dpm_off);
  else if (error == -EAGAIN) list_move(&dev->power.entry, &dpm_off_irq);
  return error;
}

// Every device of the list, from its first, resumed back to the tail of dpm_active.
void resume_all(list_head* from) {
  while (!list_empty(from)) {
    device* dev = of_entry(from->next);
    list_move_tail(&dev->power.entry, &dpm_active);
    resume_device(dev);
  }
}

// A device resumed alone is on again: on dpm_active and in state 0, so that its file tells the
// truth and a system resume does not resume it a second time. dpm_sem held.
void runtime_resume(device* dev) {
  if (!dev->power.power_state) return;
  if (resume_device(dev)) return;
  dev->power.power_state = 0;
  list_move_tail(&dev->power.entry, &dpm_active);
}

ssize_t state_show(device* dev, char* buf) { return sprintf(buf, "%u\n", dev->power.power_state); }

ssize_t state_store(device* dev, const char* buf, size_t count) {
  char* end;
  u32 state = (u32)simple_strtoul(buf, &end, 10);
  if (*end) return -EINVAL;
  if (state) {
    int error = dpm_runtime_suspend(dev, state);
    if (error) return error;
  } else {
    dpm_runtime_resume(dev);
  }
  return (ssize_t)count;
}

dev_attr dev_attr_state = {{"state", nullptr, 0644}, state_show, state_store};
attribute* power_attrs[] = {&dev_attr_state.attr, nullptr};
const attr_group pm_attr_group = {"power", power_attrs};

}  // namespace

void device_pm_set_parent(device* dev, device* parent) {
  if (dev->power.pm_parent) atomic_dec(&dev->power.pm_parent->power.pm_users);
  dev->power.pm_parent = parent;
  if (parent) atomic_inc(&parent->power.pm_users);
}
EXPORT_SYMBOL(device_pm_set_parent);

int dpm_sysfs_add(device* dev) { return sysfs_create_group(&dev->kobj, &pm_attr_group); }
void dpm_sysfs_remove(device* dev) { sysfs_remove_group(&dev->kobj, &pm_attr_group); }

int device_pm_add(device* dev) {
  atomic_set(&dev->power.pm_users, 0);
  down(&dpm_sem);
  list_add_tail(&dev->power.entry, &dpm_active);
  device_pm_set_parent(dev, dev->parent);
  int error = dpm_sysfs_add(dev);
  if (error) {
    // Undone whole: the parent does not count a child that never came.
    device_pm_set_parent(dev, nullptr);
    list_del_init(&dev->power.entry);
  }
  up(&dpm_sem);
  return error;
}

void device_pm_remove(device* dev) {
  down(&dpm_sem);
  dpm_sysfs_remove(dev);
  if (dev->power.pm_parent) atomic_dec(&dev->power.pm_parent->power.pm_users);
  list_del_init(&dev->power.entry);
  up(&dpm_sem);
}

int device_suspend(u32 state) {
  int error = 0;
  down(&dpm_sem);
  while (!list_empty(&dpm_active)) {
    error = suspend_device(of_entry(dpm_active.prev), state);
    if (error == -EAGAIN) error = 0;
    if (error) {
      resume_all(&dpm_off);
      break;
    }
  }
  up(&dpm_sem);
  return error;
}
EXPORT_SYMBOL(device_suspend);

void device_resume(void) {
  down(&dpm_sem);
  resume_all(&dpm_off);
  up(&dpm_sem);
}
EXPORT_SYMBOL(device_resume);

// With interrupts off and no other task running: no lock.
int device_power_down(u32 state) {
  // Each success moves the device to dpm_off: the previous one is taken first, so that the walk
  // visits each once and stays on this list.
  for (list_head *l = dpm_off_irq.prev, *prev; l != &dpm_off_irq; l = prev) {
    prev = l->prev;
    int error = suspend_device(of_entry(l), state);
    if (error) {
      resume_all(&dpm_off_irq);
      return error;
    }
  }
  int error = sysdev_suspend(state);
  if (error) resume_all(&dpm_off_irq);
  return error;
}
EXPORT_SYMBOL(device_power_down);

void device_power_up(void) {
  sysdev_resume();
  resume_all(&dpm_off_irq);
}
EXPORT_SYMBOL(device_power_up);

int dpm_runtime_suspend(device* dev, u32 state) {
  int error = 0;
  down(&dpm_sem);
  if (dev->power.power_state != state) {
    runtime_resume(dev);
    error = suspend_device(dev, state);
    if (!error) dev->power.power_state = state;
  }
  up(&dpm_sem);
  return error;
}

void dpm_runtime_resume(device* dev) {
  down(&dpm_sem);
  runtime_resume(dev);
  up(&dpm_sem);
}

void dpm_set_power_state(device* dev, u32 state) {
  down(&dpm_sem);
  dev->power.power_state = state;
  up(&dpm_sem);
}

void device_detach_shutdown(device* dev) {
  if (!dev->detach_state) return;
  if (dev->detach_state == kDetachShutdown) {
    if (dev->driver && dev->driver->shutdown) dev->driver->shutdown(dev);
    return;
  }
  dpm_runtime_suspend(dev, dev->detach_state);
}

void device_shutdown(void) {
  down_write(&devices_subsys.rwsem);
  list_head* devices = &devices_subsys.kset.list;
  for (list_head* l = devices->prev; l != devices; l = l->prev) {
    device* dev = to_dev(list_entry(l, kobject, entry));
    if (dev->driver && dev->driver->shutdown) dev->driver->shutdown(dev);
  }
  up_write(&devices_subsys.rwsem);
  sysdev_shutdown();
}

}  // namespace tavro
