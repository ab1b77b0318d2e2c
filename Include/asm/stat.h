// The i386 stat records as programs receive them: the old 16-bit record (30 bytes, no padding
// before the size), stat and stat64.
#pragma once
#include "linux/types.h"

// A test that includes the host C library's stat header gets these as macros of the host's
// record; here they are the fields.
#undef st_atime
#undef st_mtime
#undef st_ctime

namespace tavro {

struct __old_kernel_stat {
  u16 st_dev;
  u16 st_ino;
  u16 st_mode;
  u16 st_nlink;
  u16 st_uid;
  u16 st_gid;
  u16 st_rdev;
  u32 st_size;
  u32 st_atime;
  u32 st_mtime;
  u32 st_ctime;
} __packed;
static_assert(__builtin_offsetof(__old_kernel_stat, st_rdev) == 12);
static_assert(__builtin_offsetof(__old_kernel_stat, st_size) == 14);
static_assert(__builtin_offsetof(__old_kernel_stat, st_atime) == 18);
static_assert(__builtin_offsetof(__old_kernel_stat, st_ctime) == 26);
static_assert(sizeof(__old_kernel_stat) == 30);

struct stat {
  u32 st_dev;
  u32 st_ino;
  u16 st_mode;
  u16 st_nlink;
  u16 st_uid;
  u16 st_gid;
  u32 st_rdev;
  u32 st_size;
  u32 st_blksize;
  u32 st_blocks;
  u32 st_atime;
  u32 st_atime_nsec;
  u32 st_mtime;
  u32 st_mtime_nsec;
  u32 st_ctime;
  u32 st_ctime_nsec;
  u32 __unused4;
  u32 __unused5;
} __packed;
static_assert(__builtin_offsetof(stat, st_rdev) == 16);
static_assert(__builtin_offsetof(stat, st_size) == 20);
static_assert(__builtin_offsetof(stat, st_blocks) == 28);
static_assert(__builtin_offsetof(stat, st_atime) == 32);
static_assert(__builtin_offsetof(stat, st_ctime_nsec) == 52);
static_assert(sizeof(stat) == 64);

struct stat64 {
  u64 st_dev;
  u32 __pad0;
  u32 __st_ino;
  u32 st_mode;
  u32 st_nlink;
  u32 st_uid;
  u32 st_gid;
  u64 st_rdev;
  u32 __pad3;
  s64 st_size;
  u32 st_blksize;
  u32 st_blocks;
  u32 __pad4;
  u32 st_atime;
  u32 st_atime_nsec;
  u32 st_mtime;
  u32 st_mtime_nsec;
  u32 st_ctime;
  u32 st_ctime_nsec;
  u64 st_ino;
} __packed;
static_assert(__builtin_offsetof(stat64, __st_ino) == 12);
static_assert(__builtin_offsetof(stat64, st_mode) == 16);
static_assert(__builtin_offsetof(stat64, st_rdev) == 32);
static_assert(__builtin_offsetof(stat64, st_size) == 44);
static_assert(__builtin_offsetof(stat64, st_blksize) == 52);
static_assert(__builtin_offsetof(stat64, st_blocks) == 56);
static_assert(__builtin_offsetof(stat64, st_atime) == 64);
static_assert(__builtin_offsetof(stat64, st_ino) == 88);
static_assert(sizeof(stat64) == 96);

}  // namespace tavro
