// oak_ldt: the local descriptor table of each address space (system call 123), copied at fork
// and freed with the address space. It is data only: nothing loads it, and the LDT descriptor
// of the per-CPU table copy that points at it is written but never loaded either.
#include "asm/desc.h"

#include "asm/errno.h"
#include "asm/mmu_context.h"
#include "asm/page.h"
#include "asm/processor.h"
#include "asm/uaccess.h"
#include "linux/slab.h"
#include "linux/smp.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/vmalloc.h"

namespace tavro {

// The table of an address space that has none of its own.
desc_struct default_ldt[DEFAULT_LDT_ENTRIES];

namespace {

constexpr u32 LDT_ENTRIES = 8192;
constexpr u32 kGrowEntries = 512;  // a page of descriptors

void free_ldt(void* ldt, s32 entries) {
  if ((u32)entries * LDT_ENTRY_SIZE > PAGE_SIZE)
    vfree(ldt);
  else
    kfree(ldt);
}

// The LDT descriptor of this CPU for its own current address space.
void flush_ldt(void*) {
  if (current->active_mm) load_LDT_nolock(&current->active_mm->context, (u32)smp_processor_id());
}

// Grows the table to at least mincount entries, in whole pages of descriptors; with reload,
// the LDT descriptors of the CPUs follow it. The caller holds the table's semaphore.
int alloc_ldt(mm_context_t* pc, u32 mincount, bool reload) {
  if (mincount <= (u32)pc->size) return 0;
  u32 oldsize = (u32)pc->size;
  mincount = (mincount + kGrowEntries - 1) & ~(kGrowEntries - 1);
  u32 bytes = mincount * LDT_ENTRY_SIZE;
  void* newldt = bytes > PAGE_SIZE ? vmalloc(bytes) : kmalloc(bytes, GFP_KERNEL);
  if (!newldt) return -ENOMEM;
  if (oldsize) memcpy(newldt, pc->ldt, oldsize * LDT_ENTRY_SIZE);
  memset(static_cast<u8*>(newldt) + oldsize * LDT_ENTRY_SIZE, 0, (mincount - oldsize) * LDT_ENTRY_SIZE);
  void* oldldt = pc->ldt;
  pc->ldt = newldt;
  pc->size = (s32)mincount;
  if (reload) {
    u32 cpu = (u32)smp_processor_id();
    load_LDT_nolock(pc, cpu);
    if (current->mm->cpu_vm_mask != 1u << cpu) smp_call_function(flush_ldt, nullptr, 1, 1);
  }
  if (oldsize) free_ldt(oldldt, (s32)oldsize);
  return 0;
}

int read_ldt(mm_struct* mm, void* ptr, unsigned long bytecount) {
  if (!mm || !mm->context.size) return 0;
  if (bytecount > LDT_ENTRY_SIZE * LDT_ENTRIES) bytecount = LDT_ENTRY_SIZE * LDT_ENTRIES;
  down(&mm->context.sem);
  unsigned long size = (unsigned long)mm->context.size * LDT_ENTRY_SIZE;
  if (size > bytecount) size = bytecount;
  int err = copy_to_user(ptr, mm->context.ldt, size) ? -EFAULT : 0;
  up(&mm->context.sem);
  if (err) return err;
  // The rest of the caller's buffer reads as empty entries.
  if (size != bytecount) clear_user(static_cast<u8*>(ptr) + size, bytecount - size);
  return (int)bytecount;
}

int read_default_ldt(void* ptr, unsigned long bytecount) {
  unsigned long size = sizeof default_ldt;
  if (size > bytecount) size = bytecount;
  return copy_to_user(ptr, default_ldt, size) ? -EFAULT : (int)size;
}

int write_ldt(mm_struct* mm, const void* ptr, unsigned long bytecount, bool oldmode) {
  user_desc info;
  if (bytecount != sizeof info) return -EINVAL;
  if (copy_from_user(&info, ptr, sizeof info)) return -EFAULT;
  if (info.entry_number >= LDT_ENTRIES) return -EINVAL;
  // A conforming code segment only when not present, and not in the old mode at all.
  if ((info.flags & USER_DESC_CONTENTS) >> 1 == 3 && (oldmode || !(info.flags & USER_DESC_SEG_NOT_PRESENT)))
    return -EINVAL;
  // A task without an address space of its own has no table to write.
  if (!mm) return -EINVAL;

  down(&mm->context.sem);
  int error = 0;
  if (info.entry_number >= (u32)mm->context.size) error = alloc_ldt(&mm->context, info.entry_number + 1, true);
  if (!error) {
    desc_struct d = {0, 0};
    if (info.base_addr || info.limit || !(oldmode || user_desc_empty(&info))) {
      encode_user_desc(&d, &info);
      if (oldmode) d.b &= ~(1u << 20);
    }
    static_cast<desc_struct*>(mm->context.ldt)[info.entry_number] = d;
  }
  up(&mm->context.sem);
  return error;
}

}  // namespace

int sys_modify_ldt(int func, void* ptr, unsigned long bytecount) {
  mm_struct* mm = current->mm;
  switch (func) {
    case 0: return read_ldt(mm, ptr, bytecount);
    case 1: return write_ldt(mm, ptr, bytecount, true);
    case 2: return read_default_ldt(ptr, bytecount);
    case 0x11: return write_ldt(mm, ptr, bytecount, false);
  }
  return -ENOSYS;
}

int init_new_context(task_struct*, mm_struct* mm) {
  init_MUTEX(&mm->context.sem);
  mm->context.size = 0;
  mm->context.ldt = nullptr;
  mm_struct* old_mm = current->mm;
  if (!old_mm || old_mm->context.size <= 0) return 0;
  down(&old_mm->context.sem);
  int retval = alloc_ldt(&mm->context, (u32)old_mm->context.size, false);
  if (!retval) memcpy(mm->context.ldt, old_mm->context.ldt, (u32)old_mm->context.size * LDT_ENTRY_SIZE);
  up(&old_mm->context.sem);
  return retval;
}

void destroy_context(mm_struct* mm) {
  if (!mm->context.size) return;
  if (mm == current->active_mm) set_ldt_desc((u32)smp_processor_id(), default_ldt, DEFAULT_LDT_ENTRIES);
  free_ldt(mm->context.ldt, mm->context.size);
  mm->context.ldt = nullptr;
  mm->context.size = 0;
}

}  // namespace tavro
