// ld_class_simple: classes whose devices publish only a device number, in their file "dev",
// for drivers that need no operations of their own. Each record is one allocation, freed by
// the class's release.
#include "asm/errno.h"
#include "linux/device.h"
#include "linux/err.h"
#include "linux/kdev_t.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"

namespace tavro {

namespace {

// Every simple class device, newest first.
LIST_HEAD(simple_class_devs);
// Held for the list steps alone: registering and unregistering a class device take a semaphore and
// may sleep, so they stay outside it.
spinlock_t simple_class_devs_lock = SPIN_LOCK_UNLOCKED;

// class_dev is embedded in the record, so taking off its offset gives back the pointer that
// kmalloc returned and kfree needs.
simple_class_dev* of_class_dev(class_device* cd) {
  return reinterpret_cast<simple_class_dev*>(reinterpret_cast<char*>(cd) - __builtin_offsetof(simple_class_dev, class_dev));
}

// A device of major 4 and minor 64 reads as "4:64".
ssize_t show_dev(class_device* cd, char* buf) {
  u32 dev = of_class_dev(cd)->dev;
  return sprintf(buf, "%u:%u\n", MAJOR(dev), MINOR(dev));
}

void release_simple_dev(class_device* cd) { kfree(of_class_dev(cd)); }

// Reached through class_release at the class's last put, which comes later than
// class_simple_destroy while devices still hold the class.
void class_simple_release(class_* cls) {
  kfree(reinterpret_cast<char*>(cls) - __builtin_offsetof(simple_class_rec, class_));
}

// Lets callers pass on the result of class_simple_create untested: its error pointers are turned
// away like null.
bool invalid(simple_class_rec* cs) { return !cs || IS_ERR(cs); }

}  // namespace

simple_class_rec* class_simple_create(module* owner, const char* name) {
  auto* cs = static_cast<simple_class_rec*>(kmalloc(sizeof(simple_class_rec), GFP_KERNEL));
  if (!cs) return ERR_PTR<simple_class_rec>(-ENOMEM);
  // Zeroing leaves hotplug and the attribute's store null, and both are tested before they are
  // called.
  memset(cs, 0, sizeof *cs);
  cs->class_.name = name;
  cs->class_.class_release = class_simple_release;
  cs->class_.release = release_simple_dev;
  cs->attr.attr.name = "dev";
  cs->attr.attr.mode = 0444;
  cs->attr.attr.owner = owner;
  cs->attr.show = show_dev;
  int error = class_register(&cs->class_);
  if (error) {
    kfree(cs);
    return ERR_PTR<simple_class_rec>(error);
  }
  return cs;
}
EXPORT_SYMBOL(class_simple_create);

void class_simple_destroy(simple_class_rec* cs) {
  if (!invalid(cs)) class_unregister(&cs->class_);
}
EXPORT_SYMBOL(class_simple_destroy);

// Returns the new class device or an error pointer, not null. The formatted name is cut to
// BUS_ID_SIZE - 1 characters; an empty one makes the registration fail with -EINVAL.
class_device* class_simple_device_add(simple_class_rec* cs, u32 dev, device* device, const char* fmt, ...) {
  if (invalid(cs)) return ERR_PTR<class_device>(-ENODEV);
  auto* s_dev = static_cast<simple_class_dev*>(kmalloc(sizeof(simple_class_dev), GFP_KERNEL));
  if (!s_dev) return ERR_PTR<class_device>(-ENOMEM);
  memset(s_dev, 0, sizeof *s_dev);
  s_dev->dev = dev;
  s_dev->class_dev.dev = device;
  s_dev->class_dev.class_ = &cs->class_;
  va_list args;
  va_start(args, fmt);
  vsnprintf(s_dev->class_dev.class_id, BUS_ID_SIZE, fmt, args);
  va_end(args);
  int error = class_device_register(&s_dev->class_dev);
  if (error) {
    kfree(s_dev);
    return ERR_PTR<class_device>(error);
  }
  class_device_create_file(&s_dev->class_dev, &cs->attr);
  spin_lock(&simple_class_devs_lock);
  // Listed after registration has succeeded, so class_simple_device_remove does not meet a
  // half-registered record.
  list_add(&s_dev->node, &simple_class_devs);
  spin_unlock(&simple_class_devs_lock);
  return &s_dev->class_dev;
}
EXPORT_SYMBOL(class_simple_device_add);

int class_simple_set_hotplug(simple_class_rec* cs,
                             int (*hotplug)(class_device*, char**, int, char*, int)) {
  if (invalid(cs)) return -ENODEV;
  cs->class_.hotplug = hotplug;
  return 0;
}
EXPORT_SYMBOL(class_simple_set_hotplug);

// Removes one device per call: if two share a number, the newer goes first, as list_add puts new
// records in front. An unknown number does nothing.
void class_simple_device_remove(u32 dev) {
  simple_class_dev* found = nullptr;
  spin_lock(&simple_class_devs_lock);
  for (list_head* l = simple_class_devs.next; l != &simple_class_devs; l = l->next) {
    simple_class_dev* s_dev = list_entry(l, simple_class_dev, node);
    if (s_dev->dev == dev) {
      found = s_dev;
      // Unlinked while the lock is held, so two callers cannot both claim the record.
      list_del(&found->node);
      break;
    }
  }
  spin_unlock(&simple_class_devs_lock);
  if (found) class_device_unregister(&found->class_dev);
}
EXPORT_SYMBOL(class_simple_device_remove);

}  // namespace tavro
