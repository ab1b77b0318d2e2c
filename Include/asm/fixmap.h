// Fixed kernel mappings: slot i is the page at 0xFFFFF000 - i * 4096. Nothing in this system
// sets one: swapper_pg_dir has no page table to enter them in.
#pragma once
#include "asm/pgtable.h"

namespace tavro {

constexpr u32 FIXADDR_TOP = 0xFFFFF000;
constexpr u32 __end_of_fixed_addresses = 29;

inline u32 __fix_to_virt(u32 idx) { return FIXADDR_TOP - (idx << PAGE_SHIFT); }

// Maps a slot to a physical address; a slot of 29 or more is a consistency failure.
void __set_fixmap(u32 idx, unsigned long phys, pgprot_t flags);
// The page-table entry of vaddr in the kernel directory: frame * 4096 | flags. A missing
// directory entry is a consistency failure.
void set_pte_pfn(unsigned long vaddr, unsigned long pfn, pgprot_t flags);
// A 4 MB directory entry: vaddr on 4 MB and pfn a multiple of 1024, else a message and
// nothing written.
void set_pmd_pfn(unsigned long vaddr, unsigned long pfn, pgprot_t flags);

}  // namespace tavro
