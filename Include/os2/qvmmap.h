// User mappings of kernel memory: kernel ranges that an OS/2 program can address itself, each
// recorded with the process it was mapped into under a small rolling key. Also the entry points
// of a video-device interface for which this system has no devices.
#pragma once
#include "asm/spinlock.h"
#include "linux/types.h"

namespace tavro {

struct file;
struct vm_area_struct;

struct vm_mapped_mem {
  vm_mapped_mem* next;  // newest first
  u32 key;              // 1 to 255
  u16 pid;              // the OS/2 process the range is mapped into
  u32 size;
  u32 kernel_addr;
  u32 phys_addr;        // of the first page only: the pages need not be contiguous
  u32 user_addr;
} __packed;
static_assert(sizeof(vm_mapped_mem) == 26);
static_assert(__builtin_offsetof(vm_mapped_mem, pid) == 8);
static_assert(__builtin_offsetof(vm_mapped_mem, size) == 10);
static_assert(__builtin_offsetof(vm_mapped_mem, user_addr) == 22);

// The next key and the list; the lock is always taken with interrupts disabled, and no DevHlp
// is called under it.
struct qv_mmap_handle {
  s32 counter;
  spinlock_t lock;
} __packed;
extern qv_mmap_handle mmap_handle;
extern vm_mapped_mem* vm_mapped_mem_root;

// Maps [kernel, kernel + size) into the calling process under key; a range the process has
// mapped already only gets the new key. 0, or -EINVAL when no record or mapping can be made.
// vma is not used.
int QV_remap_page_range(vm_area_struct* vma, u32 key, void* kernel, u32 size);
// The calling process's mapping under key, or null.
vm_mapped_mem* QV_get_mapped_mem(u32 key);
// Unmaps and forgets every mapping of the kernel address, in any process. 0.
int QV_free_vm_mappings(void* kernel);
// The address at which the calling process sees [kernel, kernel + size), or 0.
u32 QV_map_vm_to_user(void* kernel, u32 size);

// Video devices: there are none.
u32 QV_v4lx_get_num_devices(void);                       // 0
int QV_v4lx_enum_devices(u32 index, void* info);         // 0
void* QV_v4lx_get_opened_device(file* f);                // null
int QV_v4lx_open_device(u32 index, file* f);             // -ENXIO
int QV_v4lx_close_device(file* f);                       // -ENXIO
void QV_v4lx_close_file_related_devices(file* f);
int QV_v4lx_ioctl(file* f, u32 cmd, u32 arg);            // 0
int QV_v4lx_read(file* f, char* buf, u32 count);         // 0
// Takes a key as a mapping would, then -ENXIO: no device is ever open.
int QV_v4lx_mmap(file* f, u32* user_addr);

}  // namespace tavro
