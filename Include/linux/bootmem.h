// Early memory of the start-up. There is no boot bitmap: each request is one OS/2 memory
// object of its own.
#pragma once
#include "linux/types.h"

namespace tavro {

struct pglist_data;
// The one memory node. Nothing fills it: there are no zones.
extern pglist_data contig_page_data;

// VMAlloc flag word of boot memory: 0x2000 as for every other non-DMA request, and fixed,
// because the pid hashes in it are changed with interrupts disabled.
constexpr u32 QV_BOOTMEM_FLAGS = 0x2002;

// size bytes of OS/2 memory, not cleared; align and goal are ignored. Null when OS/2 refuses.
void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
// Gives the memory back to OS/2; size is ignored.
void free_bootmem(unsigned long addr, unsigned long size);
// No boot bitmap is kept: 0.
unsigned long init_bootmem(unsigned long start, unsigned long pages);
unsigned long init_bootmem_core(pglist_data* pgdat, unsigned long mapstart, unsigned long start,
                                unsigned long end);
// Not provided: each reports itself as not implemented (free_all_bootmem frees 0 pages).
void reserve_bootmem(unsigned long addr, unsigned long size);
unsigned long free_all_bootmem(void);

}  // namespace tavro
