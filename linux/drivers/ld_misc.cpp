// Misc devices: registered units of major 10 with a minor each (a fixed one, or a dynamic one
// from 63 down), shown in the class "misc", all behind one dispatching open that switches a
// file to its unit's operations, asking for a module when no unit has the minor.
#include "linux/miscdevice.h"

#include "asm/errno.h"
#include "asm/semaphore.h"
#include "linux/device.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/kmod.h"
#include "linux/module.h"
#include "linux/string.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int DYNAMIC_MINORS = 64;

LIST_HEAD(misc_units);
DECLARE_MUTEX(misc_units_sem);
u8 misc_minor_map[DYNAMIC_MINORS / 8];
simple_class_rec* misc_devclass;

bool minor_used(int minor) { return misc_minor_map[minor / 8] & (1u << (minor % 8)); }
void set_minor(int minor) { misc_minor_map[minor / 8] |= (u8)(1u << (minor % 8)); }
void clear_minor(int minor) { misc_minor_map[minor / 8] &= (u8)~(1u << (minor % 8)); }

// The unit's operations with a reference on their owner, or null.
file_operations* unit_fops(int minor) {
  list_head* pos;
  list_for_each(pos, &misc_units) {
    misc_unit* c = list_entry(pos, misc_unit, list);
    if (c->minor != minor) continue;
    if (c->fops && try_module_get(c->fops->owner)) return c->fops;
    return nullptr;
  }
  return nullptr;
}

int misc_open(inode* inode, file* file) {
  int minor = (int)iminor(inode);
  down(&misc_units_sem);
  file_operations* new_fops = unit_fops(minor);
  if (!new_fops) {
    up(&misc_units_sem);
    request_module("char-major-%d-%d", MISC_MAJOR, minor);
    down(&misc_units_sem);
    new_fops = unit_fops(minor);
    if (!new_fops) {
      up(&misc_units_sem);
      return -ENODEV;
    }
  }
  int err = 0;
  const file_operations* old_fops = file->f_op;
  file->f_op = new_fops;
  if (file->f_op->open) {
    err = file->f_op->open(inode, file);
    if (err) {
      // The file keeps the dispatcher; the reference on it is taken again for the file.
      module_put(new_fops->owner);
      file->f_op = old_fops && try_module_get(old_fops->owner) ? old_fops : nullptr;
    }
  }
  if (old_fops) module_put(old_fops->owner);
  up(&misc_units_sem);
  return err;
}

file_operations misc_dispatch_fops = {.open = misc_open};

int misc_init(void) {
  misc_devclass = class_simple_create(nullptr, "misc");
  if (IS_ERR(misc_devclass)) return (int)PTR_ERR(misc_devclass);
  if (register_chrdev(MISC_MAJOR, "misc", &misc_dispatch_fops)) {
    printk("unable to get major %d for misc devices\n", MISC_MAJOR);
    class_simple_destroy(misc_devclass);
    return -EIO;
  }
  return 0;
}

}  // namespace

int misc_register(misc_unit* misc) {
  down(&misc_units_sem);
  list_head* pos;
  list_for_each(pos, &misc_units) {
    misc_unit* c = list_entry(pos, misc_unit, list);
    if (c->minor == misc->minor) {
      up(&misc_units_sem);
      return -EBUSY;
    }
  }
  if (misc->minor == MISC_DYNAMIC_MINOR) {
    int i = DYNAMIC_MINORS;
    while (--i >= 0 && minor_used(i)) {
    }
    if (i < 0) {
      up(&misc_units_sem);
      return -EBUSY;
    }
    misc->minor = i;
  }
  bool set_here = misc->minor >= 0 && misc->minor < DYNAMIC_MINORS;
  if (set_here) set_minor(misc->minor);
  if (!misc->devnode_name[0]) snprintf(misc->devnode_name, sizeof misc->devnode_name, "misc/%s", misc->name);
  class_device* made = class_simple_device_add(misc_devclass, MKDEV(MISC_MAJOR, (u32)misc->minor), misc->dev, "%s",
                                               misc->name);
  if (IS_ERR(made)) {
    // The minor goes back: the unit is not registered.
    if (set_here) clear_minor(misc->minor);
    up(&misc_units_sem);
    return (int)PTR_ERR(made);
  }
  list_add(&misc->list, &misc_units);
  up(&misc_units_sem);
  return 0;
}
EXPORT_SYMBOL(misc_register);

// Minor 0 is freed too, so that every minor a dynamic registration hands out comes back.
int misc_deregister(misc_unit* misc) {
  if (list_empty(&misc->list)) return -EINVAL;
  down(&misc_units_sem);
  list_del(&misc->list);
  class_simple_device_remove(MKDEV(MISC_MAJOR, (u32)misc->minor));
  if (misc->minor >= 0 && misc->minor < DYNAMIC_MINORS) clear_minor(misc->minor);
  up(&misc_units_sem);
  return 0;
}
EXPORT_SYMBOL(misc_deregister);

subsys_initcall(misc_init);

}  // namespace tavro
