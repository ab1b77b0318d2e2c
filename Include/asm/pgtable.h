// The i386 two-level page tables as the Linux side sees them. OS/2 owns paging: no table of
// this system is ever entered into the processor, so the kernel directory stays empty and the
// page-table operations of the memory layer report that nothing is mapped.
#pragma once
#include "asm/page.h"
#include "linux/types.h"

namespace tavro {

// One word each; entries are exchanged with locked instructions, so they keep their alignment.
struct pte_t {
  u32 pte_low;
};
struct pgd_t {
  u32 pgd;
};
// The middle level is folded into the directory.
struct pmd_t {
  pgd_t pud;
};
struct pgprot_t {
  u32 pgprot;
};
static_assert(sizeof(pte_t) == 4 && sizeof(pgd_t) == 4 && sizeof(pmd_t) == 4 &&
              sizeof(pgprot_t) == 4);

inline constexpr pgprot_t __pgprot(u32 v) { return pgprot_t{v}; }

constexpr u32 PGDIR_SHIFT = 22;
constexpr u32 PGDIR_SIZE = 1u << PGDIR_SHIFT;
constexpr u32 PTRS_PER_PGD = 1024;
constexpr u32 PTRS_PER_PTE = 1024;
constexpr u32 USER_PTRS_PER_PGD = PAGE_OFFSET / PGDIR_SIZE;

// Entry bits.
constexpr u32 _PAGE_PRESENT = 0x001;
constexpr u32 _PAGE_RW = 0x002;
constexpr u32 _PAGE_USER = 0x004;
constexpr u32 _PAGE_ACCESSED = 0x020;
constexpr u32 _PAGE_DIRTY = 0x040;
constexpr u32 _PAGE_PSE = 0x080;  // a large page in a directory entry
constexpr u32 _PAGE_PROTNONE = 0x080;  // a page-table entry with no access, still present
constexpr u32 _KERNPG_TABLE = _PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY;

constexpr pgprot_t PAGE_KERNEL = __pgprot(0x163);
constexpr pgprot_t PAGE_READONLY = __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED);

// The kernel page directory: 1024 entries, page-aligned; 768 to 1023 are the kernel part every
// new directory copies. Nothing fills it here.
extern pgd_t swapper_pg_dir[PTRS_PER_PGD];

// A zeroed page from the page allocator, so that its descriptor can be found; it is taken,
// with the cache of page directories, by pgtable_cache_init at start-up.
extern void* empty_zero_page;
// Creates the cache of page directories; a failure panics.
void pgtable_cache_init(void);

inline u32 pgd_index(u32 address) { return address >> PGDIR_SHIFT; }

// A not-present entry that records a file offset in pages: bits 1 to 5 and 8 to 31 hold it,
// the file bit 0x40 marks it.
constexpr u32 _PAGE_FILE = 0x040;
inline pte_t pgoff_to_pte(u32 off) { return pte_t{((off & 0x1F) << 1) | ((off >> 5) << 8) | _PAGE_FILE}; }
inline u32 pte_to_pgoff(pte_t pte) { return ((pte.pte_low >> 1) & 0x1F) | ((pte.pte_low >> 8) << 5); }

struct vm_area_struct;
struct mm_struct;

// Drop cached translations of this processor: all of them, one page of an area, or those of
// an address space.
void flush_tlb_all(void);
void flush_tlb_page(vm_area_struct* vma, unsigned long address);
void flush_tlb_mm(mm_struct* mm);

// A directory for a new address space from the "pgd" cache, or null: its user half zero, its
// kernel half swapper_pg_dir's. Its release.
pgd_t* pgd_alloc(mm_struct* mm);
void pgd_free(pgd_t* pgd);

}  // namespace tavro
