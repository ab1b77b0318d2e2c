// The list of open instances of the driver's devices, and the request being served. Kernel
// modules may use the five operations: they are exported.
#pragma once
#include "asm/spinlock.h"
#include "linux/types.h"

namespace tavro {

struct _TAVRO_DEVICE {
  _TAVRO_DEVICE* next;
  u16 fileId;        // OS/2 system file number of the open instance
  const char* name;  // name of the device file
} __packed;
static_assert(sizeof(_TAVRO_DEVICE) == 10);
static_assert(__builtin_offsetof(_TAVRO_DEVICE, name) == 6);

extern _TAVRO_DEVICE* tavro_root_device;  // newest first
extern spinlock_t tavrodevlock;            // writers only, with interrupts disabled
extern s32 numOS2Opens;
extern u16 current_fileId;                 // 0 outside a request
extern const char* current_devName;
extern u32 current_autofree_flags;
extern const char devFileName[];           // "tavro32.sys"

// 0, or -ENOMEM when no record can be had (the instance stays unrecorded).
int QV_open_device_called(u16 fileId, const char* name);
// 0; a file without a record changes nothing.
int QV_close_device_called(u16 fileId);
// Look-ups walk the list without the lock.
_TAVRO_DEVICE* QV_get_tavrodevice_from_fileId(u16 fileId);
// Another instance of the same device file, or null.
_TAVRO_DEVICE* QV_get_other_tavrodevice_from_fileId(u16 fileId);
void QV_set_current_dev_fileId(u16 fileId);
// Devices tied to an open instance are closed with it; there are none.
void QV_v4lx_close_file_related_devices(u16 fileId);

}  // namespace tavro
