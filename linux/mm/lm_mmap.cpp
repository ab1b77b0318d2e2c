// The areas of an address space: found through a one-entry cache and a red-black tree, kept in
// a sorted list beside it, merged with compatible neighbours, split, grown and removed; the
// break, mappings and their removal, and the tear-down of a whole space.
//
// This is bookkeeping only. The programs that own the areas are OS/2 programs whose memory
// OS/2 manages: mapping or unmapping here changes no page of a program, and the page-table
// work the areas would drive is done by stubs that touch nothing (unmap_vmas only counts).
//
// Lock order: mmap_sem (held for writing by the callers of every change), then a file
// mapping's i_shared_sem, then the descriptor's page_table_lock.
#include "asm/errno.h"
#include "asm/resource.h"
#include "asm/tlb.h"
#include "linux/capability.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/mman.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/security.h"
#include "linux/slab.h"
#include "linux/swap.h"
#include "linux/syscalls.h"
#include "os2/mm/om_slab.h"
#include "os2/qv_host_services.h"
#include "os2/qv_syscall_stubs.h"

// Areas and descriptors are packed records (a layout modules share), yet always word-aligned:
// they come from slab caches. Links into them are taken freely.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

// Private mappings are never writable through their entries (a write would copy first);
// shared writable ones are.
pgprot_t protection_map[16] = {
    __pgprot(0xA0), __pgprot(0x25), __pgprot(0x25), __pgprot(0x25),
    __pgprot(0x25), __pgprot(0x25), __pgprot(0x25), __pgprot(0x25),
    __pgprot(0xA0), __pgprot(0x25), __pgprot(0x27), __pgprot(0x27),
    __pgprot(0x25), __pgprot(0x25), __pgprot(0x27), __pgprot(0x27),
};

int sysctl_overcommit_memory = 0;
int sysctl_overcommit_ratio = 50;
int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;
EXPORT_SYMBOL(sysctl_overcommit_memory);
EXPORT_SYMBOL(sysctl_overcommit_ratio);
EXPORT_SYMBOL(sysctl_max_map_count);

namespace {

constexpr const char* kModule = "lm_mmap";
// Areas with any of these are never merged: I/O, not copied, not expanded, reserved.
constexpr u32 VM_SPECIAL = VM_IO | VM_DONTCOPY | VM_DONTEXPAND | VM_RESERVED;
// What every mapping may become, and what the break's areas are.
constexpr u32 VM_MAY_ALL = VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
constexpr u32 VM_DATA_DEFAULT_FLAGS = VM_READ | VM_WRITE | VM_EXEC | VM_MAY_ALL;

u32 page_align(u32 len) { return (len + PAGE_SIZE - 1) & PAGE_MASK; }
u32 pages(u32 bytes) { return bytes >> PAGE_SHIFT; }
vm_area_struct* vma_of(rb_node* node) { return rb_entry(node, vm_area_struct, vm_rb); }
inode* inode_of(file* f) { return f->f_dentry->d_inode; }
address_space* mapping_of(vm_area_struct* vma) {
  return vma->vm_file ? inode_of(vma->vm_file)->i_mapping : nullptr;
}

vm_area_struct* alloc_area(void) {
  return static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, SLAB_KERNEL));
}

// An area of mm over [start, end) with no file and no operations, not linked; null without
// memory.
vm_area_struct* new_area(mm_struct* mm, u32 start, u32 end, u32 flags, u32 pgoff) {
  vm_area_struct* vma = alloc_area();
  if (!vma) return nullptr;
  vma->vm_mm = mm;
  vma->vm_start = start;
  vma->vm_end = end;
  vma->vm_next = nullptr;
  vma->vm_flags = flags;
  vma->vm_page_prot = protection_map[flags & 0x0F];
  vma->vm_ops = nullptr;
  vma->vm_pgoff = pgoff;
  vma->vm_file = nullptr;
  vma->vm_private_data = nullptr;
  INIT_LIST_HEAD(&vma->shared);
  return vma;
}
void free_area(vm_area_struct* vma) { kmem_cache_free(vm_area_cachep, vma); }

// ---- linking ----

void __vma_link_list(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev,
                     rb_node* rb_parent) {
  if (prev) {
    vma->vm_next = prev->vm_next;
    prev->vm_next = vma;
    return;
  }
  // First by address: what follows is the area the tree search ended under, which sorts right
  // after it.
  mm->mmap = vma;
  vma->vm_next = rb_parent ? vma_of(rb_parent) : nullptr;
}

// The caller holds the mapping's i_shared_sem.
void __vma_link_file(vm_area_struct* vma) {
  file* f = vma->vm_file;
  if (!f) return;
  inode* i = inode_of(f);
  address_space* mapping = i->i_mapping;
  if (vma->vm_flags & VM_DENYWRITE) atomic_dec(&i->i_writecount);
  list_add_tail(&vma->shared, vma->vm_flags & VM_SHARED ? &mapping->i_mmap_shared
                                                        : &mapping->i_mmap);
}

void __vma_link(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node** rb_link,
                rb_node* rb_parent) {
  __vma_link_list(mm, vma, prev, rb_parent);
  __vma_link_rb(mm, vma, rb_link, rb_parent);
  __vma_link_file(vma);
}

void vma_link(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node** rb_link,
              rb_node* rb_parent) {
  address_space* mapping = mapping_of(vma);
  if (mapping) down(&mapping->i_shared_sem);
  spin_lock(&mm->page_table_lock);
  __vma_link(mm, vma, prev, rb_link, rb_parent);
  spin_unlock(&mm->page_table_lock);
  if (mapping) up(&mapping->i_shared_sem);
  mm->map_count++;
}

void __vma_unlink(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev) {
  prev->vm_next = vma->vm_next;
  rb_erase(&vma->vm_rb, &mm->mm_rb);
  if (mm->mmap_cache == vma) mm->mmap_cache = prev;
}

// The caller holds the mapping's i_shared_sem.
void __remove_shared_vm_struct(vm_area_struct* vma, inode* i) {
  if (!i) return;
  if (vma->vm_flags & VM_DENYWRITE) atomic_inc(&i->i_writecount);
  list_del_init(&vma->shared);
}

// ---- merging ----

bool is_mergeable_vma(vm_area_struct* vma, file* f, u32 vm_flags) {
  if (vma->vm_ops && vma->vm_ops->close) return false;
  if (vma->vm_file != f) return false;
  if (vma->vm_flags != vm_flags) return false;
  return !vma->vm_private_data;
}

// vma could take [.., start of vma) of size pages at vm_pgoff in front of it.
bool can_vma_merge_before(vm_area_struct* vma, u32 vm_flags, file* f, u32 vm_pgoff, u32 size) {
  if (!is_mergeable_vma(vma, f, vm_flags)) return false;
  return !f || vma->vm_pgoff == vm_pgoff + size;
}

// vma could take a range at vm_pgoff right behind it.
bool can_vma_merge_after(vm_area_struct* vma, u32 vm_flags, file* f, u32 vm_pgoff) {
  if (!is_mergeable_vma(vma, f, vm_flags)) return false;
  return !f || vma->vm_pgoff + pages(vma->vm_end - vma->vm_start) == vm_pgoff;
}

// Grows prev, or the area after it, over [addr, end) instead of making a new area; prev may
// then swallow its successor. Null when neither can. Without prev the tree parent is the
// area that would follow: callers pass a parent only when the tree is not empty.
vm_area_struct* vma_merge(mm_struct* mm, vm_area_struct* prev, rb_node* rb_parent, u32 addr,
                          u32 end, u32 vm_flags, file* f, u32 pgoff) {
  if (vm_flags & VM_SPECIAL) return nullptr;
  inode* i = f ? inode_of(f) : nullptr;
  semaphore* i_shared_sem = f ? &f->f_mapping->i_shared_sem : nullptr;
  spinlock_t* lock = &mm->page_table_lock;
  vm_area_struct* next;

  if (!prev) {
    if (!rb_parent) return nullptr;
    next = vma_of(rb_parent);
  } else {
    if (prev->vm_end == addr && can_vma_merge_after(prev, vm_flags, f, pgoff)) {
      bool need_up = false;
      if (f && prev->vm_next && prev->vm_next->vm_file == f) {
        down(i_shared_sem);
        need_up = true;
      }
      spin_lock(lock);
      prev->vm_end = end;
      next = prev->vm_next;
      if (next && prev->vm_end == next->vm_start &&
          can_vma_merge_before(next, vm_flags, f, pgoff, pages(end - addr))) {
        prev->vm_end = next->vm_end;
        __vma_unlink(mm, next, prev);
        __remove_shared_vm_struct(next, i);
        spin_unlock(lock);
        if (need_up) up(i_shared_sem);
        if (f) fput(f);
        mm->map_count--;
        free_area(next);
        return prev;
      }
      spin_unlock(lock);
      if (need_up) up(i_shared_sem);
      return prev;
    }
    next = prev->vm_next;
  }

  if (!next || end != next->vm_start ||
      !can_vma_merge_before(next, vm_flags, f, pgoff, pages(end - addr)))
    return nullptr;
  if (f) down(i_shared_sem);
  spin_lock(lock);
  next->vm_start = addr;
  next->vm_pgoff -= pages(end - addr);
  spin_unlock(lock);
  if (f) up(i_shared_sem);
  return next;
}

// ---- removal ----

// The areas from vma that start below end leave the list and the tree (in reverse order,
// chained through vm_next). The caller holds page_table_lock.
vm_area_struct* detach_vmas_to_be_unmapped(mm_struct* mm, vm_area_struct* vma,
                                           vm_area_struct* prev, u32 end) {
  vm_area_struct** insertion = prev ? &prev->vm_next : &mm->mmap;
  vm_area_struct* touched = nullptr;
  do {
    vm_area_struct* next = vma->vm_next;
    vma->vm_next = touched;
    touched = vma;
    rb_erase(&vma->vm_rb, &mm->mm_rb);
    mm->map_count--;
    vma = next;
  } while (vma && vma->vm_start < end);
  *insertion = vma;
  mm->mmap_cache = nullptr;
  return touched;
}

// Page tables of whole directory ranges in [start, end) that no area around prev still uses.
void free_pgtables(mmu_gather* tlb, vm_area_struct* prev, u32 start, u32 end) {
  u32 first = start & ~(PGDIR_SIZE - 1);
  u32 last = end + PGDIR_SIZE - 1;
  mm_struct* mm = tlb->mm;
  if (!prev) {
    prev = mm->mmap;
    if (!prev) goto no_mmaps;
    if (prev->vm_end > start) {
      if (last > prev->vm_start) last = prev->vm_start;
      goto no_mmaps;
    }
  }
  for (;;) {
    vm_area_struct* next = prev->vm_next;
    if (next) {
      if (next->vm_start < start) {
        prev = next;
        continue;
      }
      if (last > next->vm_start) last = next->vm_start;
    }
    if (prev->vm_end > first) first = prev->vm_end + PGDIR_SIZE - 1;
    break;
  }
no_mmaps:
  if (last < first) return;
  u32 start_index = pgd_index(first), end_index = pgd_index(last);
  if (end_index > start_index) clear_page_tables(tlb, start_index, (int)(end_index - start_index));
}

// The page-table side of a removal, over the detached areas; the pages they had charged go
// back. The caller holds page_table_lock.
void unmap_region(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, u32 start, u32 end) {
  unsigned long nr_accounted = 0;
  lru_add_drain();
  mmu_gather* tlb = tlb_gather_mmu(mm, 0);
  unmap_vmas(&tlb, mm, vma, start, end, &nr_accounted, nullptr);
  vm_unacct_memory((long)nr_accounted);
  free_pgtables(tlb, prev, start, end);
  tlb_finish_mmu(tlb, start, end);
}

// Releases a detached area: the descriptor's counts, the free-range search, the file.
void unmap_vma(mm_struct* mm, vm_area_struct* area) {
  u32 len = area->vm_end - area->vm_start;
  mm->total_vm -= pages(len);
  if (area->vm_flags & VM_LOCKED) mm->locked_vm -= pages(len);
  if (area->vm_start >= TASK_UNMAPPED_BASE && area->vm_start < mm->free_area_cache)
    mm->free_area_cache = area->vm_start;
  remove_shared_vm_struct(area);
  if (area->vm_ops && area->vm_ops->close) area->vm_ops->close(area);
  if (area->vm_file) fput(area->vm_file);
  free_area(area);
}

// Clears [addr, addr + len) for a new area: the first area ending above addr, and where the
// new one goes. Null in *ok when a removal failed.
vm_area_struct* clear_range(mm_struct* mm, u32 addr, u32 len, vm_area_struct** prev,
                            rb_node*** rb_link, rb_node** rb_parent, bool* ok) {
  *ok = true;
  for (;;) {
    vm_area_struct* vma = find_vma_prepare(mm, addr, prev, rb_link, rb_parent);
    if (!vma || vma->vm_start >= addr + len) return vma;
    if (do_munmap(mm, addr, len)) {
      *ok = false;
      return nullptr;
    }
  }
}

bool over_limit(u64 bytes, int resource) {
  u32 limit = current->rlim[resource].rlim_cur;
  return limit != RLIM_INFINITY && bytes > limit;
}

}  // namespace

// ---- look-ups ----

vm_area_struct* find_vma(mm_struct* mm, unsigned long addr) {
  if (!mm) return nullptr;
  vm_area_struct* vma = mm->mmap_cache;
  if (vma && vma->vm_end > addr && vma->vm_start <= addr) return vma;
  vma = nullptr;
  for (rb_node* node = mm->mm_rb.rb_node; node;) {
    vm_area_struct* tmp = vma_of(node);
    if (tmp->vm_end > addr) {
      vma = tmp;
      if (tmp->vm_start <= addr) break;
      node = node->rb_left;
    } else {
      node = node->rb_right;
    }
  }
  if (vma) mm->mmap_cache = vma;
  return vma;
}
EXPORT_SYMBOL(find_vma);

vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long addr, vm_area_struct** pprev) {
  vm_area_struct *vma = nullptr, *prev = nullptr;
  if (mm) {
    // An address below the first area finds it with no area before.
    vma = mm->mmap;
    for (rb_node* node = mm->mm_rb.rb_node; node;) {
      vm_area_struct* tmp = vma_of(node);
      if (addr < tmp->vm_end) {
        node = node->rb_left;
      } else {
        prev = tmp;
        if (!prev->vm_next || addr < prev->vm_next->vm_end) break;
        node = node->rb_right;
      }
    }
  }
  *pprev = prev;
  return prev ? prev->vm_next : vma;
}

vm_area_struct* find_vma_prepare(mm_struct* mm, unsigned long addr, vm_area_struct** pprev,
                                 rb_node*** rb_link, rb_node** rb_parent) {
  rb_node** link = &mm->mm_rb.rb_node;
  rb_node *parent = nullptr, *rb_prev = nullptr;
  vm_area_struct* vma = nullptr;
  while (*link) {
    parent = *link;
    vm_area_struct* tmp = vma_of(parent);
    if (tmp->vm_end > addr) {
      vma = tmp;
      // Inside an area: no new area can start here, and the caller unmaps first.
      if (tmp->vm_start <= addr) break;
      link = &parent->rb_left;
    } else {
      rb_prev = parent;
      link = &parent->rb_right;
    }
  }
  *pprev = rb_prev ? vma_of(rb_prev) : nullptr;
  *rb_link = link;
  *rb_parent = parent;
  return vma;
}

// ---- linking ----

void __vma_link_rb(mm_struct* mm, vm_area_struct* vma, rb_node** rb_link, rb_node* rb_parent) {
  rb_link_node(&vma->vm_rb, rb_parent, rb_link);
  rb_insert_color(&vma->vm_rb, &mm->mm_rb);
}

namespace {

// Where a free-standing area goes; an overlap with the area after it is a consistency failure.
bool place_of(mm_struct* mm, vm_area_struct* vma, vm_area_struct** prev, rb_node*** rb_link,
              rb_node** rb_parent) {
  vm_area_struct* next = find_vma_prepare(mm, vma->vm_start, prev, rb_link, rb_parent);
  if (next && next->vm_start < vma->vm_end) {
    QV_BUG(kModule, __LINE__);
    return false;
  }
  return true;
}

}  // namespace

void __insert_vm_struct(mm_struct* mm, vm_area_struct* vma) {
  vm_area_struct* prev;
  rb_node **rb_link, *rb_parent;
  if (!place_of(mm, vma, &prev, &rb_link, &rb_parent)) return;
  __vma_link(mm, vma, prev, rb_link, rb_parent);
  mm->map_count++;
}

void insert_vm_struct(mm_struct* mm, vm_area_struct* vma) {
  vm_area_struct* prev;
  rb_node **rb_link, *rb_parent;
  if (place_of(mm, vma, &prev, &rb_link, &rb_parent)) vma_link(mm, vma, prev, rb_link, rb_parent);
}

void remove_shared_vm_struct(vm_area_struct* vma) {
  file* f = vma->vm_file;
  if (!f) return;
  inode* i = inode_of(f);
  down(&i->i_mapping->i_shared_sem);
  __remove_shared_vm_struct(vma, i);
  up(&i->i_mapping->i_shared_sem);
}

// ---- new ranges ----

unsigned long get_unmapped_area(file* f, unsigned long addr, unsigned long len,
                                unsigned long pgoff, unsigned long flags) {
  if (flags & MAP_FIXED) {
    if (addr > TASK_SIZE - len) return -ENOMEM;
    if (addr & ~PAGE_MASK) return -EINVAL;
    return addr;
  }
  if (f && f->f_op && f->f_op->get_unmapped_area)
    return f->f_op->get_unmapped_area(f, addr, len, pgoff, flags);

  mm_struct* mm = current->mm;
  if (len > TASK_SIZE) return -ENOMEM;
  if (addr) {
    // A hint in the last page would round to 0: it cannot be used.
    u64 hint = ((u64)addr + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1);
    vm_area_struct* vma = hint <= TASK_SIZE - len ? find_vma(mm, (u32)hint) : nullptr;
    if (hint <= TASK_SIZE - len && (!vma || hint + len <= vma->vm_start)) return (u32)hint;
  }
  u32 start = mm->free_area_cache;
  u32 at = start;
  for (;;) {
    vm_area_struct* vma = find_vma(mm, at);
    for (;; vma = vma->vm_next) {
      // Here at < vma->vm_end, or no area is left.
      if (at > TASK_SIZE - len) break;
      if (!vma || at + len <= vma->vm_start) {
        mm->free_area_cache = at + len;
        return at;
      }
      at = vma->vm_end;
    }
    // Once more from the bottom, for holes below where the search began.
    if (start == TASK_UNMAPPED_BASE) return -ENOMEM;
    start = at = TASK_UNMAPPED_BASE;
  }
}
EXPORT_SYMBOL(get_unmapped_area);

unsigned long do_mmap_pgoff(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff) {
  mm_struct* mm = current->mm;
  if (f) {
    if (!f->f_op || !f->f_op->mmap) return -ENODEV;
    if ((prot & PROT_EXEC) && (f->f_vfsmnt->mnt_flags & MNT_NOEXEC)) return -EPERM;
  }
  if (!len) return addr;
  len = page_align(len);
  if (!len || len > TASK_SIZE) return -EINVAL;
  if (pgoff + pages(len) < pgoff) return -EINVAL;
  if (mm->map_count > sysctl_max_map_count) return -ENOMEM;

  addr = get_unmapped_area(f, addr, len, pgoff, flags);
  if (addr & ~PAGE_MASK) return addr;

  u32 vm_flags = (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) |
                 (flags & (MAP_GROWSDOWN | MAP_DENYWRITE | MAP_EXECUTABLE | MAP_LOCKED)) |
                 mm->def_flags | VM_MAY_ALL;
  if (flags & MAP_LOCKED) {
    if (!capable(CAP_IPC_LOCK)) return -EPERM;
    vm_flags |= VM_LOCKED;
  }
  if ((vm_flags & VM_LOCKED) && over_limit(((u64)mm->locked_vm << PAGE_SHIFT) + len, RLIMIT_MEMLOCK))
    return -EAGAIN;

  inode* i = f ? inode_of(f) : nullptr;
  switch (flags & MAP_TYPE) {
    case MAP_SHARED:
      if (f) {
        if ((prot & PROT_WRITE) && !(f->f_mode & FILE_MODE_WRITE)) return -EACCES;
        if ((i->i_flags & INODE_FL_APPEND) && (f->f_mode & FILE_MODE_WRITE)) return -EACCES;
        if ((i->i_sb->s_flags & MS_MANDLOCK) && (i->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID &&
            locks_mandatory_locked(i))
          return -EAGAIN;
      }
      vm_flags |= VM_SHARED | VM_MAYSHARE;
      if (f && !(f->f_mode & FILE_MODE_WRITE)) vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
      if (f && !(f->f_mode & FILE_MODE_READ)) return -EACCES;
      break;
    case MAP_PRIVATE:
      if (f && !(f->f_mode & FILE_MODE_READ)) return -EACCES;
      break;
    default:
      return -EINVAL;
  }

  vm_area_struct *vma, *prev;
  rb_node **rb_link, *rb_parent;
  bool cleared;
  clear_range(mm, addr, len, &prev, &rb_link, &rb_parent, &cleared);
  if (!cleared) return -ENOMEM;

  if (over_limit(((u64)mm->total_vm << PAGE_SHIFT) + len, RLIMIT_AS)) return -ENOMEM;

  u32 charged = 0;
  if (!(flags & MAP_NORESERVE) || sysctl_overcommit_memory > 1) {
    if (vm_flags & VM_SHARED) {
      // Shared memory is charged by its object; the flag only tells shmem_zero_setup.
      vm_flags |= VM_ACCOUNT;
    } else if (vm_flags & VM_WRITE) {
      charged = pages(len);
      if (cap_vm_enough_memory((long)charged)) return -ENOMEM;
      vm_flags |= VM_ACCOUNT;
    }
  }

  int error;
  bool correct_wcount = false;
  if (!f && !(vm_flags & VM_SHARED) && rb_parent &&
      vma_merge(mm, prev, rb_parent, addr, addr + len, vm_flags, nullptr, 0))
    goto out;

  vma = new_area(mm, addr, addr + len, vm_flags, pgoff);
  error = -ENOMEM;
  if (!vma) goto unacct_error;

  if (f) {
    error = -EINVAL;
    if (vm_flags & (VM_GROWSDOWN | VM_GROWSUP)) goto free_vma;
    if (vm_flags & VM_DENYWRITE) {
      error = deny_write_access(f);
      if (error) goto free_vma;
      correct_wcount = true;
    }
    vma->vm_file = f;
    get_file(f);
    error = f->f_op->mmap(f, vma);
    if (error) goto unmap_and_free_vma;
  } else if (vm_flags & VM_SHARED) {
    error = shmem_zero_setup(vma);
    if (error) goto free_vma;
  }
  // The charge of shared memory is its object's, not the area's.
  if ((vm_flags & (VM_SHARED | VM_ACCOUNT)) == (VM_SHARED | VM_ACCOUNT)) vma->vm_flags &= ~VM_ACCOUNT;

  // A driver's mmap may have moved the area.
  addr = vma->vm_start;
  if (!f || !rb_parent ||
      !vma_merge(mm, prev, rb_parent, addr, addr + len, vma->vm_flags, f, pgoff)) {
    vma_link(mm, vma, prev, rb_link, rb_parent);
    // The area holds its own denial now (__vma_link_file); the one taken above goes back.
    if (correct_wcount) atomic_inc(&i->i_writecount);
  } else {
    if (correct_wcount) atomic_inc(&i->i_writecount);
    fput(f);
    free_area(vma);
  }
out:
  mm->total_vm += pages(len);
  if (vm_flags & VM_LOCKED) {
    mm->locked_vm += pages(len);
    make_pages_present(addr, addr + len);
  }
  if (flags & MAP_POPULATE) {
    up_write(&mm->mmap_sem);
    sys_remap_file_pages(addr, len, 0, pgoff, flags & MAP_NONBLOCK);
    down_write(&mm->mmap_sem);
  }
  return addr;

unmap_and_free_vma:
  if (correct_wcount) atomic_inc(&i->i_writecount);
  vma->vm_file = nullptr;
  fput(f);
  // Whatever the mmap operation entered goes again.
  zap_page_range(vma, vma->vm_start, vma->vm_end - vma->vm_start, nullptr);
free_vma:
  free_area(vma);
unacct_error:
  if (charged) vm_unacct_memory((long)charged);
  return (unsigned long)error;
}
EXPORT_SYMBOL(do_mmap_pgoff);

// ---- the break ----

unsigned long do_brk(unsigned long addr, unsigned long len) {
  mm_struct* mm = current->mm;
  len = page_align(len);
  if (!len) return addr;
  if (addr + len > TASK_SIZE || addr + len < addr) return -EINVAL;
  if ((mm->def_flags & VM_LOCKED) &&
      over_limit(((u64)mm->locked_vm << PAGE_SHIFT) + len, RLIMIT_MEMLOCK))
    return -EAGAIN;

  vm_area_struct* prev;
  rb_node **rb_link, *rb_parent;
  bool cleared;
  clear_range(mm, addr, len, &prev, &rb_link, &rb_parent, &cleared);
  if (!cleared) return -ENOMEM;

  if (over_limit(((u64)mm->total_vm << PAGE_SHIFT) + len, RLIMIT_AS)) return -ENOMEM;
  if (mm->map_count > sysctl_max_map_count) return -ENOMEM;
  if (cap_vm_enough_memory((long)pages(len))) return -ENOMEM;

  u32 flags = VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT | mm->def_flags;
  if (!rb_parent || !vma_merge(mm, prev, rb_parent, addr, addr + len, flags, nullptr, 0)) {
    vm_area_struct* vma = new_area(mm, addr, addr + len, flags, 0);
    if (!vma) {
      vm_unacct_memory((long)pages(len));
      return -ENOMEM;
    }
    vma_link(mm, vma, prev, rb_link, rb_parent);
  }
  mm->total_vm += pages(len);
  if (flags & VM_LOCKED) {
    mm->locked_vm += pages(len);
    make_pages_present(addr, addr + len);
  }
  return addr;
}
EXPORT_SYMBOL(do_brk);

unsigned long sys_brk(unsigned long brk) {
  mm_struct* mm = current->mm;
  // A task without an address space of its own has no break to move.
  if (!mm) return 0;
  down_write(&mm->mmap_sem);
  if (brk >= mm->end_code) {
    u32 newbrk = page_align(brk), oldbrk = page_align(mm->brk);
    if (oldbrk == newbrk) {
      mm->brk = brk;
    } else if (brk <= mm->brk) {
      // Shrinking is always allowed.
      if (!do_munmap(mm, newbrk, oldbrk - newbrk)) mm->brk = brk;
    } else {
      u32 rlim = current->rlim[RLIMIT_DATA].rlim_cur;
      if ((rlim == RLIM_INFINITY || brk - mm->start_data <= rlim) &&
          !find_vma_intersection(mm, oldbrk, newbrk + PAGE_SIZE) &&
          do_brk(oldbrk, newbrk - oldbrk) == oldbrk)
        mm->brk = brk;
    }
  }
  unsigned long retval = mm->brk;
  up_write(&mm->mmap_sem);
  return retval;
}

// ---- removal ----

int do_munmap(mm_struct* mm, unsigned long start, size_t len) {
  if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start) return -EINVAL;
  len = page_align(len);
  if (!len) return -EINVAL;

  vm_area_struct* prev;
  vm_area_struct* vma = find_vma_prev(mm, start, &prev);
  if (!vma) return 0;
  u32 end = start + len;
  if (vma->vm_start >= end) return 0;

  // Splits first, so that only whole areas are removed: the lower split keeps the old area
  // below start, the upper one makes a new area below end.
  if (start > vma->vm_start) {
    if (split_vma(mm, vma, start, 0)) return -ENOMEM;
    prev = vma;
  }
  vm_area_struct* last = find_vma(mm, end);
  if (last && end > last->vm_start && split_vma(mm, last, end, 1)) return -ENOMEM;
  vma = prev ? prev->vm_next : mm->mmap;

  spin_lock(&mm->page_table_lock);
  vma = detach_vmas_to_be_unmapped(mm, vma, prev, end);
  unmap_region(mm, vma, prev, start, end);
  spin_unlock(&mm->page_table_lock);

  while (vma) {
    vm_area_struct* next = vma->vm_next;
    unmap_vma(mm, vma);
    vma = next;
  }
  return 0;
}
EXPORT_SYMBOL(do_munmap);

long sys_munmap(unsigned long addr, size_t len) {
  mm_struct* mm = current->mm;
  if (!mm) return -EINVAL;
  down_write(&mm->mmap_sem);
  int ret = do_munmap(mm, addr, len);
  up_write(&mm->mmap_sem);
  return ret;
}

int split_vma(mm_struct* mm, vm_area_struct* vma, unsigned long addr, int new_below) {
  if (mm->map_count >= sysctl_max_map_count) return -ENOMEM;
  vm_area_struct* created = alloc_area();
  if (!created) return -ENOMEM;
  *created = *vma;
  INIT_LIST_HEAD(&created->shared);
  if (new_below) {
    created->vm_end = addr;
  } else {
    created->vm_start = addr;
    created->vm_pgoff += pages(addr - vma->vm_start);
  }
  if (created->vm_file) get_file(created->vm_file);
  if (created->vm_ops && created->vm_ops->open) created->vm_ops->open(created);

  address_space* mapping = mapping_of(vma);
  if (mapping) down(&mapping->i_shared_sem);
  spin_lock(&mm->page_table_lock);
  if (new_below) {
    vma->vm_start = addr;
    vma->vm_pgoff += pages(addr - created->vm_start);
  } else {
    vma->vm_end = addr;
  }
  __insert_vm_struct(mm, created);
  spin_unlock(&mm->page_table_lock);
  if (mapping) up(&mapping->i_shared_sem);
  return 0;
}

// ---- stacks ----

int expand_stack(vm_area_struct* vma, unsigned long address) {
  mm_struct* mm = vma->vm_mm;
  address &= PAGE_MASK;
  spin_lock(&mm->page_table_lock);
  u32 grow = pages(vma->vm_start - address);
  if (cap_vm_enough_memory((long)grow)) {
    spin_unlock(&mm->page_table_lock);
    return -ENOMEM;
  }
  if (over_limit(vma->vm_end - address, RLIMIT_STACK) ||
      over_limit((u64)(mm->total_vm + grow) << PAGE_SHIFT, RLIMIT_AS)) {
    spin_unlock(&mm->page_table_lock);
    vm_unacct_memory((long)grow);
    return -ENOMEM;
  }
  vma->vm_start = address;
  vma->vm_pgoff -= grow;
  mm->total_vm += grow;
  if (vma->vm_flags & VM_LOCKED) mm->locked_vm += grow;
  spin_unlock(&mm->page_table_lock);
  return 0;
}

vm_area_struct* find_extend_vma(mm_struct* mm, unsigned long addr) {
  addr &= PAGE_MASK;
  vm_area_struct* vma = find_vma(mm, addr);
  if (!vma) return nullptr;
  if (vma->vm_start <= addr) return vma;
  if (!(vma->vm_flags & VM_GROWSDOWN)) return nullptr;
  u32 start = vma->vm_start;
  if (expand_stack(vma, addr)) return nullptr;
  if (vma->vm_flags & VM_LOCKED) make_pages_present(addr, start);
  return vma;
}

// ---- copies and the whole space ----

vm_area_struct* copy_vma(vm_area_struct** vmap, unsigned long addr, unsigned long len,
                         unsigned long pgoff) {
  vm_area_struct* vma = *vmap;
  u32 vma_start = vma->vm_start;
  mm_struct* mm = vma->vm_mm;
  vm_area_struct* prev;
  rb_node **rb_link, *rb_parent;
  find_vma_prepare(mm, addr, &prev, &rb_link, &rb_parent);
  vm_area_struct* created =
      vma_merge(mm, prev, rb_parent, addr, addr + len, vma->vm_flags, vma->vm_file, pgoff);
  if (created) {
    // The source may have been merged into the copy.
    if (vma_start >= created->vm_start && vma_start < created->vm_end) *vmap = created;
    return created;
  }
  created = alloc_area();
  if (!created) return nullptr;
  *created = *vma;
  INIT_LIST_HEAD(&created->shared);
  created->vm_start = addr;
  created->vm_end = addr + len;
  created->vm_pgoff = pgoff;
  if (created->vm_file) get_file(created->vm_file);
  if (created->vm_ops && created->vm_ops->open) created->vm_ops->open(created);
  vma_link(mm, created, prev, rb_link, rb_parent);
  return created;
}

// The copy shares the file with its original and sits right after it on the mapping's list,
// so that a walk of the list meets a fork's areas beside their parents'.
void vma_copy_file_part(vm_area_struct* orig, vm_area_struct* copy) {
  file* f = copy->vm_file;
  inode* i = inode_of(f);
  get_file(f);
  if (copy->vm_flags & VM_DENYWRITE) atomic_dec(&i->i_writecount);
  down(&i->i_mapping->i_shared_sem);
  list_add(&copy->shared, &orig->shared);
  up(&i->i_mapping->i_shared_sem);
}

void exit_mmap(mm_struct* mm) {
  unsigned long nr_accounted = 0;
  lru_add_drain();
  spin_lock(&mm->page_table_lock);
  mmu_gather* tlb = tlb_gather_mmu(mm, 1);
  mm->map_count -= unmap_vmas(&tlb, mm, mm->mmap, 0, ~0ul, &nr_accounted, nullptr);
  vm_unacct_memory((long)nr_accounted);
  if (mm->map_count) {
    spin_unlock(&mm->page_table_lock);
    QV_BUG(kModule, __LINE__);
    return;
  }
  clear_page_tables(tlb, 0, (int)USER_PTRS_PER_PGD);
  tlb_finish_mmu(tlb, 0, TASK_SIZE);

  vm_area_struct* vma = mm->mmap;
  mm->mmap = mm->mmap_cache = nullptr;
  mm->mm_rb.rb_node = nullptr;
  mm->rss = 0;
  mm->total_vm = 0;
  mm->locked_vm = 0;
  spin_unlock(&mm->page_table_lock);

  // Closed and freed without the descriptor's locks: close and fput may sleep.
  while (vma) {
    vm_area_struct* next = vma->vm_next;
    remove_shared_vm_struct(vma);
    if (vma->vm_ops && vma->vm_ops->close) vma->vm_ops->close(vma);
    if (vma->vm_file) fput(vma->vm_file);
    free_area(vma);
    vma = next;
  }
}

}  // namespace tavro
