// The sysfs presence of kernel objects: attributes, their show/store table, and the directory
// and file services the kobject core calls.
#pragma once
#include "linux/types.h"

namespace tavro {

struct kobject;
struct module;
struct vfsmount;

struct attribute {
  const char* name;
  struct module* owner;
  u16 mode;
} __packed;
static_assert(sizeof(attribute) == 10);

struct sysfs_ops {
  ssize_t (*show)(kobject* kobj, attribute* attr, char* buf);
  ssize_t (*store)(kobject* kobj, attribute* attr, const char* buf, size_t count);
} __packed;
static_assert(sizeof(sysfs_ops) == 8);

// The object's directory under its parent's (or the root), named by its name; stored in its
// dentry. 0, -EINVAL for a null object, -EFAULT when sysfs is not mounted or the parent has
// no directory, or the error.
int sysfs_create_dir(kobject* kobj);
// Removes the object's directory with every file in it.
void sysfs_remove_dir(kobject* kobj);
// Renames the object's directory and gives the object the new name (kobject_set_name). A name
// taken in the parent's directory, or an object without a parent, keeps the old name.
void sysfs_rename_dir(kobject* kobj, const char* new_name);
// The attribute's file in the object's directory: 0, -EINVAL for a null argument, or the error.
int sysfs_create_file(kobject* kobj, const attribute* attr);
void sysfs_remove_file(kobject* kobj, const attribute* attr);
// Start-up: the sysfs type registered and mounted internally; 0 or -errno.
int sysfs_init(void);

// The internal mount sysfs_init made; null when mounting failed.
extern vfsmount* sysfs_mount;

// A file read and written in chunks of at most a page, at any offset below its size (0: no
// size is known).
struct binary_attribute {
  attribute attr;
  u32 size;
  ssize_t (*read)(kobject* kobj, char* buf, loff_t off, size_t count);
  ssize_t (*write)(kobject* kobj, char* buf, loff_t off, size_t count);
} __packed;
static_assert(sizeof(binary_attribute) == 22);

// Attribute files made and removed together, in a subdirectory when the group has a name.
struct attr_group {
  const char* name;
  attribute** attributes;  // null-terminated
} __packed;
static_assert(sizeof(attr_group) == 8);

// The file's modification time set and the directory's watchers told: 0, or -ENOENT when the
// object's directory has no such attribute.
int sysfs_update_file(kobject* kobj, const attribute* attr);
// 0, -EINVAL for a null argument, or the error.
int sysfs_create_bin_file(kobject* kobj, binary_attribute* attr);
int sysfs_remove_bin_file(kobject* kobj, binary_attribute* attr);
// Every file of the group, or none: 0 or the first error.
int sysfs_create_group(kobject* kobj, const attr_group* grp);
void sysfs_remove_group(kobject* kobj, const attr_group* grp);
// A link name in the object's directory to the target's directory, as a relative path: 0,
// -ENAMETOOLONG past 4095 characters, -ENOMEM, or the error.
int sysfs_create_link(kobject* kobj, kobject* target, const char* name);
void sysfs_remove_link(kobject* kobj, const char* name);

}  // namespace tavro
