// The processor's description (what the boot code and CPU identification found), the
// task-state record of each CPU, and the thread-local-storage descriptor of the thread-area
// calls. The processor's own task-state segment belongs to OS/2: these are Linux's records,
// kept as data.
#pragma once
#include "asm/desc.h"
#include "linux/smp.h"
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
static_assert(__builtin_offsetof(cpuinfo_x86, hard_math) == 6);
static_assert(__builtin_offsetof(cpuinfo_x86, x86_capability) == 12);
static_assert(__builtin_offsetof(cpuinfo_x86, x86_model_id) == 52);
static_assert(__builtin_offsetof(cpuinfo_x86, fdiv_bug) == 120);
static_assert(__builtin_offsetof(cpuinfo_x86, coma_bug) == 128);
static_assert(__builtin_offsetof(cpuinfo_x86, loops_per_jiffy) == 132);

// Bits of capability word 0 (CPUID leaf 1's EDX).
constexpr u32 X86_FEATURE_FPU = 0;
constexpr u32 X86_FEATURE_PSE = 3;
constexpr u32 X86_FEATURE_TSC = 4;
constexpr u32 X86_FEATURE_MCE = 7;
constexpr u32 X86_FEATURE_APIC = 9;
constexpr u32 X86_FEATURE_PGE = 13;
constexpr u32 X86_FEATURE_MCA = 14;
constexpr u32 X86_FEATURE_PN = 18;  // processor serial number
constexpr u32 X86_FEATURE_FXSR = 24;
constexpr u32 X86_FEATURE_XMM = 25;
inline bool cpu_has(const cpuinfo_x86* c, u32 bit) { return c->x86_capability[0] >> bit & 1; }
inline void clear_cpu_cap(cpuinfo_x86* c, u32 bit) { c->x86_capability[0] &= ~(1u << bit); }
constexpr u32 X86_VENDOR_INTEL = 0;
constexpr u32 X86_VENDOR_UNKNOWN = 255;

constexpr u32 X86_EFLAGS_AC = 0x40000;
constexpr u32 X86_EFLAGS_ID = 0x200000;

extern cpuinfo_x86 new_cpu_data;   // filled by startup_32
extern cpuinfo_x86 boot_cpu_data;  // new_cpu_data's copy, completed by identify_cpu
extern cpuinfo_x86 cpu_data[NR_CPUS];  // per CPU; nothing fills it
extern u8 mca_pentium_flag;        // "mca-pentium"; nothing reads it

// The boot code: records the processor, checks the FPU and enters start_kernel with
// interrupts disabled.
extern "C" [[noreturn]] void startup_32(void);
extern u8 qv_startup_count;  // raised once by startup_32; nothing reads it
// Records the processor in new_cpu_data: the family, and with CPUID its vendor, model,
// stepping, highest leaf and leaf-1 feature word.
void startup_identify_cpu(void);
// Whether an FPU answers: from CPUID leaf 1 where it exists, else a status-word probe made
// between a save and a restore of the FPU state.
void startup_fpu_check(void);

// setup_arch's working copy of saved_command_line, which parse_args may cut up.
constexpr u32 COMMAND_LINE_SIZE = 256;
extern char command_line[COMMAND_LINE_SIZE];
// The memory bounds of init_mm, the boot CPU record, the working command line (*cmdline_p).
void setup_arch(char** cmdline_p);
int setup_memory(void);  // 0
// Instructions patched at run time for the processor: none. Given the bounds of a table of
// replacements, it changes nothing.
void apply_alternatives(void* start, void* end);
void alternative_instructions(void);

// Completes the boot CPU record from CPUID and applies the CPU options.
void identify_cpu(cpuinfo_x86* c);
// 1 when the EFLAGS identification bit can be toggled: the CPUID instruction exists.
int have_cpuid_p(void);
// The CPUID-based fields of the record.
void generic_identify(cpuinfo_x86* c);
// The brand string of leaves 0x80000002-4 into x86_model_id: 1, or 0 without those leaves.
int get_model_name(cpuinfo_x86* c);

// The CPU options: "nofxsr" sets cpu_fxsr_off (only the kernel's record loses FXSR and XMM),
// "serialnumber" clears cpu_serial_off (the serial number is kept), "cachesize=" sets
// cpu_cachesize_option (read by vendor cache reports only, so without effect). tsc_disable and
// disable_pse have no option here.
extern int cpu_fxsr_off;
extern int cpu_serial_off;
extern int cpu_cachesize_option;
extern int tsc_disable;
extern int disable_pse;

// The processor checks of start_kernel's end; the FPU's and the machine name's among them.
void check_cpu_bugs(void);
void check_fpu_works(void);
void check_hlt_works(void);


constexpr u32 IO_BITMAP_BITS = 1024;
constexpr u32 IO_BITMAP_BYTES = IO_BITMAP_BITS / 8;
constexpr u32 IO_BITMAP_LONGS = IO_BITMAP_BYTES / 4;
// An io_bitmap_base beyond the record: no bitmap.
constexpr u16 INVALID_IO_BITMAP_OFFSET = 0x8000;

// The i386 task-state segment, then the bitmap and its terminating word.
struct tss_struct {
  u16 back_link, __blh;
  u32 esp0;
  u16 ss0, __ss0h;
  u32 esp1;
  u16 ss1, __ss1h;
  u32 esp2;
  u16 ss2, __ss2h;
  u32 __cr3, eip, eflags;
  u32 eax, ecx, edx, ebx, esp, ebp, esi, edi;
  u16 es, __esh, cs, __csh, ss, __ssh, ds, __dsh, fs, __fsh, gs, __gsh, ldt, __ldth;
  u16 trace, io_bitmap_base;
  u32 io_bitmap[IO_BITMAP_LONGS + 1];
} __packed;
static_assert(__builtin_offsetof(tss_struct, io_bitmap_base) == 102);
static_assert(__builtin_offsetof(tss_struct, io_bitmap) == 104);

extern tss_struct init_tss[NR_CPUS];

// A thread-local-storage descriptor as the thread-area calls pass it (13 bytes).
struct user_desc {
  u32 entry_number;
  u32 base_addr;
  u32 limit;
  u8 flags;  // USER_DESC_*
} __packed;
static_assert(sizeof(user_desc) == 13);

enum : u8 {
  USER_DESC_SEG_32BIT = 0x01,
  USER_DESC_CONTENTS = 0x06,  // two bits
  USER_DESC_READ_EXEC_ONLY = 0x08,
  USER_DESC_LIMIT_IN_PAGES = 0x10,
  USER_DESC_SEG_NOT_PRESENT = 0x20,
  USER_DESC_USEABLE = 0x40,
};

// The i386 segment descriptor of a user_desc: low word base 0-15 and limit 0-15, high word the
// rest with privilege 3 and the code/data type.
void encode_user_desc(desc_struct* d, const user_desc* info);
// Base and limit 0, read-exec-only and not present, nothing else: an entry to clear.
bool user_desc_empty(const user_desc* info);

}  // namespace tavro
