// Fixed-width types of the kernel interface. Freestanding: only the compiler's own headers.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

namespace tavro {

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef u8 __u8;
typedef u16 __u16;
typedef u32 __u32;
typedef u64 __u64;
typedef s32 __s32;
typedef s64 __s64;

typedef int32_t ssize_t;
typedef int32_t loff_t_lo;
typedef int64_t loff_t;
typedef u32 gfp_t;

// Integer types of the i386 system-call interface.
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned short mode_t;
typedef long off_t;
typedef long time_t;
typedef int clockid_t;
typedef int timer_t;

static_assert(sizeof(void*) == 4, "the driver is built for 32-bit i386");
static_assert(sizeof(long) == 4 && sizeof(size_t) == 4, "ILP32");

}  // namespace tavro

// Kernel structures are byte-packed: every member follows the previous one directly.
#define __packed __attribute__((packed))
// Records with locked words inside are placed on this boundary so that no locked
// operation straddles a cache line.
#define __qv_aligned(n) __attribute__((aligned(n)))
