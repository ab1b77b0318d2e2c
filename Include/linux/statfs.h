// The user records of file-system statistics and of utime.
#pragma once
#include "linux/fs.h"

namespace tavro {

// The kernel's record as it is.
struct statfs : kstatfs {} __packed;
static_assert(sizeof(statfs) == 64);

struct statfs64 {
  u32 f_type;
  u32 f_bsize;
  u64 f_blocks;
  u64 f_bfree;
  u64 f_bavail;
  u64 f_files;
  u64 f_ffree;
  s32 f_fsid[2];
  u32 f_namelen;
  u32 f_frsize;
  u32 f_spare[5];
} __packed;
static_assert(__builtin_offsetof(statfs64, f_blocks) == 8);
static_assert(__builtin_offsetof(statfs64, f_ffree) == 40);
static_assert(__builtin_offsetof(statfs64, f_fsid) == 48);
static_assert(__builtin_offsetof(statfs64, f_namelen) == 56);
static_assert(__builtin_offsetof(statfs64, f_frsize) == 60);
static_assert(sizeof(statfs64) == 84);

struct utimbuf {
  s32 actime;
  s32 modtime;
} __packed;
static_assert(sizeof(utimbuf) == 8);

}  // namespace tavro
