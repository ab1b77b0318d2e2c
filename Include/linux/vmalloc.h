// Large kernel areas. No kernel page table is built: the pages of an area are one block of the
// page allocator, linearly contiguous though not physically, and the area's address is that
// block's. The area records stay, so areas are found by address as Linux finds them.
#pragma once
#include "asm/pgtable.h"
#include "asm/spinlock.h"
#include "linux/types.h"

namespace tavro {

struct page;

// Kinds of area (vm_struct.flags).
constexpr u32 VM_IOREMAP = 0x1;
constexpr u32 VM_ALLOC = 0x2;
constexpr u32 VM_MAP = 0x4;

struct vm_struct {
  void* addr;      // the block's first page once mapped; a placeholder before
  u32 size;        // bytes, one guard page included (no page stands behind it)
  u32 flags;
  page** pages;    // nr_pages descriptors; null for an area over the caller's pages
  u32 nr_pages;
  u32 phys_addr;   // 0
  vm_struct* next;
} __packed;
static_assert(sizeof(vm_struct) == 28);
static_assert(__builtin_offsetof(vm_struct, pages) == 12);
static_assert(__builtin_offsetof(vm_struct, next) == 24);

// Every area, in ascending address order once mapped; writers create and remove areas, readers
// are vread and vwrite.
extern vm_struct* vmlist;
extern rwlock_t vmlist_lock;

// Where new area records get their placeholder address: high_memory + 16 MB - 1 rounded down
// to 8 MB, up to -61440.
constexpr u32 VMALLOC_START = 0x00800000;
constexpr u32 VMALLOC_END = 0xFFFF1000;

// An area of size bytes, rounded up to pages, or null: for 0 bytes, for a rounding that wraps
// and for more pages than num_physpages. The descriptor array is one kmalloc block, which
// caps an area at 32768 pages (128 MB). prot is not used.
void* __vmalloc(unsigned long size, int gfp_mask, pgprot_t prot);
void* vmalloc(unsigned long size);     // GFP_KERNEL | __GFP_HIGHMEM
void* vmalloc_32(unsigned long size);  // GFP_KERNEL
// Remove the area that starts exactly at addr; vfree also frees its pages, vunmap keeps them.
// Null is ignored. Not in interrupt context (a consistency failure; the area stays).
void vfree(void* addr);
void vunmap(void* addr);
// An area over count pages of the caller: the address of the first, or null. Only consecutive
// descriptors of one page block form a linear range, so any other set is refused.
void* vmap(page** pages, unsigned int count, unsigned long flags, pgprot_t prot);

// A new area record of size bytes (and a guard page) on vmlist, or null.
vm_struct* get_vm_area(unsigned long size, unsigned long flags);
vm_struct* __get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
                         unsigned long end);
// Unlinks and answers the area whose addr is exactly addr, or null.
vm_struct* remove_vm_area(void* addr);
// Gives the area the address of its first page (and its place on vmlist); always 0.
int map_vm_area(vm_struct* area, pgprot_t prot, page*** pages);
// Clears the area's range in the kernel page directory and flushes the TLB.
void unmap_vm_area(vm_struct* area);

// Copy between buf and the areas from addr: gaps read as zeros (vread) or are skipped
// (vwrite), guard pages are never touched. The bytes of buf used.
long vread(char* buf, char* addr, unsigned long count);
long vwrite(char* buf, char* addr, unsigned long count);

}  // namespace tavro
