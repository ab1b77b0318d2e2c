// The open instances of the driver's devices, newest first.
#include "asm/errno.h"
#include "linux/module.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "os2/qvdevlist.h"

namespace tavro {

// Keeps a heap entry for each successful open in a singly linked list, pushed at the head and
// unlinked by file id at close. Lookups walk it from the head, so the newest entry wins if an id
// occurs twice. Open and close change the links under tavrodevlock.
_TAVRO_DEVICE* tavro_root_device;
spinlock_t tavrodevlock = SPIN_LOCK_UNLOCKED;
s32 numOS2Opens;
u16 current_fileId;
const char* current_devName;
u32 current_autofree_flags;
const char devFileName[] = "tavro32.sys";

int QV_open_device_called(u16 fileId, const char* name) {
  auto* dev = static_cast<_TAVRO_DEVICE*>(kmalloc(sizeof(_TAVRO_DEVICE), GFP_KERNEL));
  current_fileId = 0;
  if (!dev) return -ENOMEM;
  dev->fileId = fileId;
  // Only the pointer is stored, so the caller's string must outlive the entry.
  dev->name = name;
  u32 flags;
  spin_lock_irqsave(&tavrodevlock, flags);
  dev->next = tavro_root_device;
  tavro_root_device = dev;
  spin_unlock_irqrestore(&tavrodevlock, flags);
  return 0;
}
EXPORT_SYMBOL(QV_open_device_called);

int QV_close_device_called(u16 fileId) {
  // Must precede the unlinking: the lookup that sets current_devName needs the entry still listed.
  QV_set_current_dev_fileId(fileId);
  QV_v4lx_close_file_related_devices(fileId);
  _TAVRO_DEVICE* gone = nullptr;
  u32 flags;
  spin_lock_irqsave(&tavrodevlock, flags);
  _TAVRO_DEVICE* prev = nullptr;
  for (_TAVRO_DEVICE* dev = tavro_root_device; dev; prev = dev, dev = dev->next) {
    if (dev->fileId == fileId) {
      // With ids 7, 5, 3 listed, closing 5 links 7 to 3; closing 7 has no predecessor and moves
      // the head to 5.
      if (prev)
        prev->next = dev->next;
      else
        tavro_root_device = dev->next;
      gone = dev;
      break;
    }
  }
  spin_unlock_irqrestore(&tavrodevlock, flags);
  // An unknown id leaves this null, which kfree ignores, and close still answers 0.
  kfree(gone);
  current_fileId = 0;
  return 0;
}
EXPORT_SYMBOL(QV_close_device_called);

_TAVRO_DEVICE* QV_get_tavrodevice_from_fileId(u16 fileId) {
  for (_TAVRO_DEVICE* dev = tavro_root_device; dev; dev = dev->next)
    if (dev->fileId == fileId) return dev;
  return nullptr;
}
EXPORT_SYMBOL(QV_get_tavrodevice_from_fileId);

_TAVRO_DEVICE* QV_get_other_tavrodevice_from_fileId(u16 fileId) {
  _TAVRO_DEVICE* self = QV_get_tavrodevice_from_fileId(fileId);
  if (!self) return nullptr;
  // Names are compared by content, so separate copies of one name match.
  for (_TAVRO_DEVICE* dev = tavro_root_device; dev; dev = dev->next)
    if (dev != self && strcmp(dev->name, self->name) == 0) return dev;
  return nullptr;
}
EXPORT_SYMBOL(QV_get_other_tavrodevice_from_fileId);

void QV_set_current_dev_fileId(u16 fileId) {
  current_fileId = fileId;
  // Id 0 means no current file and skips the search.
  _TAVRO_DEVICE* dev = fileId ? QV_get_tavrodevice_from_fileId(fileId) : nullptr;
  current_devName = dev ? dev->name : nullptr;
  current_autofree_flags = 1;
}
EXPORT_SYMBOL(QV_set_current_dev_fileId);

void QV_v4lx_close_file_related_devices(u16) {}

}  // namespace tavro
