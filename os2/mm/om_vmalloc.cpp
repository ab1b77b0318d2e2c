// Large kernel areas over page blocks. An area's pages are one block of the page allocator, so
// its address is that block's and nothing is entered into a page table; the area records keep
// the Linux bookkeeping by address.
//
// A new record is placed among the others at a placeholder address in the window, where it
// always lands in front of every mapped area (those lie in the kernel half). Once it gets its
// real address it moves to its place in ascending order, which vread and vwrite rely on.
#include "linux/vmalloc.h"

#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/hardirq.h"
#include "linux/notifier.h"
#include "linux/sched.h"
#include "linux/smp.h"
#include "os2/qvmemobj.h"
#include "os2/qvvars.h"

namespace tavro {

vm_struct* vmlist;
rwlock_t vmlist_lock __qv_aligned(4) = RW_LOCK_UNLOCKED;

namespace {

constexpr const char* kModule = "om_vmalloc";
constexpr u32 kGuard = PAGE_SIZE;

u32 addr_of(const vm_struct* area) { return reinterpret_cast<u32>(area->addr); }

// Links the record behind prev (null: at the head); the caller holds the write lock.
void link_after(vm_struct* prev, vm_struct* area) {
  area->next = prev ? prev->next : vmlist;
  if (prev)
    prev->next = area;
  else
    vmlist = area;
}

// Takes the record off vmlist; the caller holds the write lock.
void unlink_area(vm_struct* area) {
  vm_struct* prev = nullptr;
  for (vm_struct* tmp = vmlist; tmp; prev = tmp, tmp = tmp->next) {
    if (tmp != area) continue;
    if (prev)
      prev->next = area->next;
    else
      vmlist = area->next;
    return;
  }
}

// Links the record in ascending address order, after any area at the same address; the
// caller holds the write lock.
void link_in_order(vm_struct* area) {
  vm_struct* prev = nullptr;
  for (vm_struct* tmp = vmlist; tmp && addr_of(tmp) <= addr_of(area); tmp = tmp->next) prev = tmp;
  link_after(prev, area);
}

// Undoes get_vm_area for a record that never got its pages.
void drop_area(vm_struct* area) {
  write_lock(&vmlist_lock);
  unmap_vm_area(area);
  unlink_area(area);
  write_unlock(&vmlist_lock);
  kfree(area);
}

// Clears the page-table entries of [address, end) inside the table of one directory entry.
void unmap_ptes(pte_t* table, u32 address, u64 end) {
  for (u32 i = (address >> PAGE_SHIFT) % PTRS_PER_PTE; i < PTRS_PER_PTE && address < end;
       i++, address += PAGE_SIZE) {
    u32 old = __atomic_exchange_n(&table[i].pte_low, 0u, __ATOMIC_SEQ_CST);
    if (old && !(old & (_PAGE_PRESENT | _PAGE_PROTNONE)))
      printk("<2>Whee.. Swapped out page in kernel page table\n");
  }
}

// The walk of vread (to_buf: gaps read as zeros) and vwrite (gaps skipped), in list order;
// the bytes of buf used.
long copy_areas(char* buf, u32 at, unsigned long count, bool to_buf) {
  char* const start = buf;
  if (at + count < at) count = 0u - at;
  read_lock(&vmlist_lock);
  for (vm_struct* area = vmlist; area && count; area = area->next) {
    u32 base = addr_of(area), readable_end = base + area->size - kGuard;
    if (at >= readable_end) continue;
    for (; at < base && count; at++, count--, buf++)
      if (to_buf) *buf = 0;
    for (; at < readable_end && count; at++, count--, buf++) {
      char* byte = reinterpret_cast<char*>(at);
      if (to_buf)
        *buf = *byte;
      else
        *byte = *buf;
    }
  }
  read_unlock(&vmlist_lock);
  return buf - start;
}

void __vunmap(void* addr, bool deallocate) {
  if (!addr) return;
  if (reinterpret_cast<u32>(addr) & ~PAGE_MASK) {
    printk("<3>Trying to vfree() bad address (%p)\n", addr);
    return;
  }
  vm_struct* area = remove_vm_area(addr);
  if (!area) {
    printk("<3>Trying to vfree() nonexistent vm area (%p)\n", addr);
    return;
  }
  if (deallocate) {
    for (u32 i = 0; i < area->nr_pages; i++) {
      if (!area->pages[i]) {
        QV_BUG(kModule, __LINE__);
        return;
      }
      __free_pages(area->pages[i], 0);
    }
    kfree(area->pages);
  }
  kfree(area);
}

}  // namespace

vm_struct* __get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
                         unsigned long end) {
  auto* area = static_cast<vm_struct*>(kmalloc(sizeof(vm_struct), GFP_KERNEL));
  if (!area) return nullptr;
  if (size + kGuard < size) {
    kfree(area);
    return nullptr;
  }
  size += kGuard;

  u32 candidate = start;
  vm_struct* prev = nullptr;
  write_lock(&vmlist_lock);
  for (vm_struct* tmp = vmlist; tmp; prev = tmp, tmp = tmp->next) {
    if (addr_of(tmp) < candidate) continue;
    if (candidate + size < candidate) goto refused;
    if (candidate + size <= addr_of(tmp)) break;
    candidate = addr_of(tmp) + tmp->size;
    if (candidate > end - size) goto refused;
  }
  link_after(prev, area);
  area->flags = flags;
  area->addr = reinterpret_cast<void*>(candidate);
  area->size = size;
  area->pages = nullptr;
  area->nr_pages = 0;
  area->phys_addr = 0;
  write_unlock(&vmlist_lock);
  return area;

refused:
  write_unlock(&vmlist_lock);
  kfree(area);
  return nullptr;
}

vm_struct* get_vm_area(unsigned long size, unsigned long flags) {
  return __get_vm_area(size, flags, VMALLOC_START, VMALLOC_END);
}

vm_struct* remove_vm_area(void* addr) {
  write_lock(&vmlist_lock);
  vm_struct* area = vmlist;
  while (area && area->addr != addr) area = area->next;
  if (area) {
    unmap_vm_area(area);
    unlink_area(area);
  }
  write_unlock(&vmlist_lock);
  return area;
}

int map_vm_area(vm_struct* area, pgprot_t, page*** pages) {
  write_lock(&vmlist_lock);
  unlink_area(area);
  area->addr = page_address((*pages)[0]);
  link_in_order(area);
  write_unlock(&vmlist_lock);
  return 0;
}

void unmap_vm_area(vm_struct* area) {
  u32 address = addr_of(area);
  u64 end = (u64)address + area->size;
  for (u64 at = address; at < end; at = (at & ~(u64)(PGDIR_SIZE - 1)) + PGDIR_SIZE) {
    pgd_t* dir = &swapper_pg_dir[pgd_index((u32)at)];
    if (dir->pgd == 0) continue;
    if ((dir->pgd & ~PAGE_MASK & ~_PAGE_ACCESSED) != (_KERNPG_TABLE & ~_PAGE_ACCESSED)) {
      // The line is that of the Linux source this message names.
      printk("%s:%d: bad pmd %08lx.\n", kModule, 51, (unsigned long)dir->pgd);
      dir->pgd = 0;
      continue;
    }
    auto* table = static_cast<pte_t*>(QV__va(dir->pgd & PAGE_MASK));
    if (table) unmap_ptes(table, (u32)at, end);
  }
  flush_tlb_all();
}

void* __vmalloc(unsigned long size, int gfp_mask, pgprot_t prot) {
  if (size == 0 || size > PAGE_MASK) return nullptr;  // PAGE_MASK + 1 rounds to 0
  size = (size + PAGE_SIZE - 1) & PAGE_MASK;
  u32 nr = size >> PAGE_SHIFT;
  if (nr > num_physpages) return nullptr;

  vm_struct* area = get_vm_area(size, VM_ALLOC);
  if (!area) return nullptr;
  area->nr_pages = nr;
  area->pages = static_cast<page**>(kmalloc(nr * sizeof(page*), gfp_mask & ~__GFP_HIGHMEM));
  if (!area->pages) {
    drop_area(area);
    return nullptr;
  }
  memset(area->pages, 0, nr * sizeof(page*));
  page* first = QV_alloc_num_pages((unsigned int)gfp_mask, nr);
  if (!first) {
    kfree(area->pages);
    drop_area(area);
    return nullptr;
  }
  for (u32 i = 0; i < nr; i++) area->pages[i] = first + i;
  page** pages = area->pages;
  if (map_vm_area(area, prot, &pages)) {
    vfree(area->addr);
    return nullptr;
  }
  return area->addr;
}
EXPORT_SYMBOL(__vmalloc);

void* vmalloc(unsigned long size) { return __vmalloc(size, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL); }
EXPORT_SYMBOL(vmalloc);

void* vmalloc_32(unsigned long size) { return __vmalloc(size, GFP_KERNEL, PAGE_KERNEL); }
EXPORT_SYMBOL(vmalloc_32);

void vfree(void* addr) {
  if (in_interrupt()) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  __vunmap(addr, true);
}
EXPORT_SYMBOL(vfree);

void vunmap(void* addr) {
  if (in_interrupt()) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  __vunmap(addr, false);
}
EXPORT_SYMBOL(vunmap);

void* vmap(page** pages, unsigned int count, unsigned long flags, pgprot_t prot) {
  if (count == 0 || count > num_physpages) return nullptr;
  u32 irq, index;
  spin_lock_irqsave(&qv_pages_lock, irq);
  qv_pg_entry* qpe = QV_get_qpe_from_page(pages[0], &index);
  bool linear = qpe && count <= qpe->num_pages - index;
  for (u32 i = 1; linear && i < count; i++) linear = pages[i] == pages[0] + i;
  spin_unlock_irqrestore(&qv_pages_lock, irq);
  if (!linear) return nullptr;

  vm_struct* area = get_vm_area((unsigned long)count << PAGE_SHIFT, flags);
  if (!area) return nullptr;
  if (map_vm_area(area, prot, &pages)) {
    vunmap(area->addr);
    return nullptr;
  }
  return area->addr;
}
EXPORT_SYMBOL(vmap);

long vread(char* buf, char* addr, unsigned long count) {
  return copy_areas(buf, reinterpret_cast<u32>(addr), count, true);
}

long vwrite(char* buf, char* addr, unsigned long count) {
  return copy_areas(buf, reinterpret_cast<u32>(addr), count, false);
}

}  // namespace tavro
