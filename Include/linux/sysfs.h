// The sysfs presence of kernel objects: attributes, their show/store table, and the directory
// and file services the kobject core calls.
#pragma once
#include "linux/types.h"

namespace tavro {

struct kobject;
struct module;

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
// dentry. 0, -EINVAL for a null object, -EFAULT when sysfs is not mounted, or the error.
int sysfs_create_dir(kobject* kobj);
// Removes the object's directory with every file in it.
void sysfs_remove_dir(kobject* kobj);
// Renames the object's directory and gives the object the new name (kobject_set_name).
void sysfs_rename_dir(kobject* kobj, const char* new_name);
// The attribute's file in the object's directory: 0, -EINVAL for a null argument, or the error.
int sysfs_create_file(kobject* kobj, const attribute* attr);
void sysfs_remove_file(kobject* kobj, const attribute* attr);
// Start-up: the sysfs type registered and mounted internally; 0 or -errno.
int sysfs_init(void);

}  // namespace tavro
