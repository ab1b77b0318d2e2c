// User mappings of kernel memory. A vmalloc area is linear only (its pages need not be
// physically contiguous), so a program gets the kernel range itself mapped into its process
// with VMGlobalToProcess, never a physical range that only starts at the same page. Records are
// matched by key and process together: one process's key never answers another's mapping.
#include "os2/qvmmap.h"

#include "asm/errno.h"
#include "linux/mm.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "os2/devhlp.h"
#include "os2/qvcurrent.h"
#include "os2/qvmemobj.h"

namespace tavro {

qv_mmap_handle mmap_handle __qv_aligned(4) = {1, SPIN_LOCK_UNLOCKED};
vm_mapped_mem* vm_mapped_mem_root;

namespace {

constexpr s32 kLastKey = 255;

// Keys run 1 to 255 and start again at 1, for every user of the counter.
u32 next_key() {
  u32 f;
  spin_lock_irqsave(&mmap_handle.lock, f);
  u32 key = (u32)mmap_handle.counter;
  mmap_handle.counter = mmap_handle.counter >= kLastKey ? 1 : mmap_handle.counter + 1;
  spin_unlock_irqrestore(&mmap_handle.lock, f);
  return key;
}

}  // namespace

int QV_remap_page_range(vm_area_struct*, u32 key, void* kernel, u32 size) {
  u16 pid = qv_caller_pid();
  u32 addr = reinterpret_cast<u32>(kernel);
  u32 f;
  spin_lock_irqsave(&mmap_handle.lock, f);
  for (vm_mapped_mem* m = vm_mapped_mem_root; m; m = m->next) {
    if (m->kernel_addr == addr && m->size == size && m->pid == pid) {
      m->key = key;
      spin_unlock_irqrestore(&mmap_handle.lock, f);
      return 0;
    }
  }
  spin_unlock_irqrestore(&mmap_handle.lock, f);

  auto* m = static_cast<vm_mapped_mem*>(kmalloc(sizeof(vm_mapped_mem), GFP_KERNEL));
  if (!m) return -EINVAL;
  m->key = key;
  m->pid = pid;
  m->size = size;
  m->kernel_addr = addr;
  m->phys_addr = QV__pa(kernel);
  u32 user = 0;
  if (DevHlp_VMGlobalToProcessRange(VMDHGP_WRITE, addr, size, &user)) {
    kfree(m);
    return -EINVAL;
  }
  m->user_addr = user;
  spin_lock_irqsave(&mmap_handle.lock, f);
  m->next = vm_mapped_mem_root;
  vm_mapped_mem_root = m;
  spin_unlock_irqrestore(&mmap_handle.lock, f);
  return 0;
}

vm_mapped_mem* QV_get_mapped_mem(u32 key) {
  u16 pid = qv_caller_pid();
  u32 f;
  spin_lock_irqsave(&mmap_handle.lock, f);
  vm_mapped_mem* m = vm_mapped_mem_root;
  while (m && !(m->key == key && m->pid == pid)) m = m->next;
  spin_unlock_irqrestore(&mmap_handle.lock, f);
  return m;
}

int QV_free_vm_mappings(void* kernel) {
  u32 addr = reinterpret_cast<u32>(kernel);
  vm_mapped_mem* gone = nullptr;
  u32 f;
  spin_lock_irqsave(&mmap_handle.lock, f);
  vm_mapped_mem* prev = nullptr;
  for (vm_mapped_mem* m = vm_mapped_mem_root; m;) {
    vm_mapped_mem* next = m->next;
    if (m->kernel_addr != addr) {
      prev = m;
    } else {
      if (prev)
        prev->next = next;
      else
        vm_mapped_mem_root = next;
      m->next = gone;
      gone = m;
    }
    m = next;
  }
  spin_unlock_irqrestore(&mmap_handle.lock, f);
  while (gone) {
    vm_mapped_mem* m = gone;
    gone = m->next;
    DevHlp_VMFreeBlock(m->user_addr);
    kfree(m);
  }
  return 0;
}

u32 QV_map_vm_to_user(void* kernel, u32 size) {
  u32 key = next_key();
  if (remap_page_range(nullptr, key, reinterpret_cast<u32>(kernel), size, __pgprot(0))) return 0;
  vm_mapped_mem* m = QV_get_mapped_mem(key);
  return m ? m->user_addr : 0;
}

u32 QV_v4lx_get_num_devices(void) { return 0; }
int QV_v4lx_enum_devices(u32, void*) { return 0; }
void* QV_v4lx_get_opened_device(file*) { return nullptr; }
int QV_v4lx_open_device(u32, file*) { return -ENXIO; }
int QV_v4lx_close_device(file*) { return -ENXIO; }
void QV_v4lx_close_file_related_devices(file*) {}
int QV_v4lx_ioctl(file*, u32, u32) { return 0; }
int QV_v4lx_read(file*, char*, u32) { return 0; }

int QV_v4lx_mmap(file*, u32*) {
  next_key();
  return -ENXIO;
}

}  // namespace tavro
