// The processor's description: what the boot code and CPU identification found.
#pragma once
#include "linux/types.h"

namespace tavro {

struct cpuinfo_x86 {
  u8 x86;         // family
  u8 x86_vendor;  // 0 Intel ... 255 none recognised
  u8 x86_model;
  u8 x86_mask;    // stepping
  u8 wp_works_ok;
  u8 hlt_works_ok;
  u8 hard_math;   // an FPU answered
  u8 rfu;
  s32 cpuid_level;  // -1: no CPUID
  u32 x86_capability[6];
  char x86_vendor_id[16];
  char x86_model_id[64];
  s32 x86_cache_size;  // KB, -1 unknown
  s32 fdiv_bug;
  s32 f00f_bug;
  s32 coma_bug;
  u32 loops_per_jiffy;
} __packed;
static_assert(sizeof(cpuinfo_x86) == 136);
static_assert(__builtin_offsetof(cpuinfo_x86, cpuid_level) == 8);
static_assert(__builtin_offsetof(cpuinfo_x86, x86_vendor_id) == 36);
static_assert(__builtin_offsetof(cpuinfo_x86, x86_cache_size) == 116);

constexpr u32 X86_FEATURE_FPU = 1u << 0;    // capability word 0
constexpr u32 X86_FEATURE_APIC = 1u << 9;
constexpr u32 X86_VENDOR_INTEL = 0;
constexpr u32 X86_VENDOR_UNKNOWN = 255;

constexpr u32 X86_EFLAGS_AC = 0x40000;
constexpr u32 X86_EFLAGS_ID = 0x200000;

extern cpuinfo_x86 new_cpu_data;   // filled by startup_32
extern cpuinfo_x86 boot_cpu_data;  // new_cpu_data's copy, completed by identify_cpu
extern u8 mca_pentium_flag;        // "mca-pentium"; nothing reads it

}  // namespace tavro
