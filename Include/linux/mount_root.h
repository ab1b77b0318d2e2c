// The root file system's boot options and its mount.
#pragma once
#include "linux/fs.h"
#include "linux/types.h"

namespace tavro {

constexpr u32 ROOT_OPTION_SIZE = 64;

extern char root_option_text[ROOT_OPTION_SIZE];  // "root=", at most 63 characters
extern const char* root_device_name;             // the name in messages, once resolved
extern u32 ROOT_DEV;                             // major in the top 12 bits, minor in the low 20
extern u32 root_mountflags;
extern const char* root_mount_options;           // "rootflags="
extern const char* root_fs_types;                // "rootfstype=", comma-separated
extern int rd_doload;                            // "load_ramdisk=" & 3; nothing reads it

// Mounts the root and makes it the calling thread's root; returns only on success.
void prepare_namespace(void);
// A device text ("/dev/qvda1", "3:1", hexadecimal "0301") as a device number; 0 when none.
u32 name_to_dev_t(const char* name);
// Mounts the device at name (kernel memory) on "/root" with each candidate type and changes
// into it; returns only on success (every failure ends in panic).
void mount_block_root(const char* name, u32 flags);

}  // namespace tavro
