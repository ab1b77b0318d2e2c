// Segment descriptors kept as data: the per-CPU copy of the global descriptor table and the
// default local descriptor table. OS/2 owns the processor's tables; none of these is loaded.
#pragma once
#include "linux/smp.h"

namespace tavro {

// One 8-byte descriptor as its two words.
struct desc_struct {
  u32 a, b;
} __packed;
static_assert(sizeof(desc_struct) == 8);

constexpr u32 GDT_ENTRIES = 32;
constexpr u32 GDT_ENTRY_TLS_MIN = 6;
constexpr u32 GDT_ENTRY_TLS_ENTRIES = 3;
constexpr u32 GDT_ENTRY_LDT = 17;
constexpr u32 LDT_ENTRY_SIZE = 8;
constexpr u32 DEFAULT_LDT_ENTRIES = 5;

extern desc_struct cpu_gdt_table[NR_CPUS][GDT_ENTRIES];
extern desc_struct default_ldt[DEFAULT_LDT_ENTRIES];

// Writes the LDT descriptor of `cpu`'s table copy for a table of `entries` descriptors at
// `base`: limit entries x 8 - 1, type 0x82 (present, LDT), flags 0.
inline void set_ldt_desc(u32 cpu, const void* base, u32 entries) {
  u32 b = reinterpret_cast<u32>(base);
  u32 limit = entries * LDT_ENTRY_SIZE - 1;
  cpu_gdt_table[cpu][GDT_ENTRY_LDT].a = (b & 0xFFFF) << 16 | (limit & 0xFFFF);
  cpu_gdt_table[cpu][GDT_ENTRY_LDT].b = (b & 0xFF000000) | (b >> 16 & 0xFF) | 0x82 << 8;
}

}  // namespace tavro
