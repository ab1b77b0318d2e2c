// The sysfs services of the kobject core, until sysfs itself exists: a directory is only a
// mark in the object (a non-null dentry), a file nothing, and a test can make either fail.
#include "linux/fs/sysfs_interim.h"

#include "asm/errno.h"
#include "linux/kobject.h"
#include "linux/module.h"

namespace tavro {

int qv_sysfs_dir_error;
int qv_sysfs_file_error;
const attribute* qv_sysfs_fail_attr;
int qv_sysfs_dirs;

namespace {

// What a directory's dentry points at until there are dentries.
char directory_mark;

}  // namespace

int sysfs_create_dir(kobject* kobj) {
  if (!kobj) return -EINVAL;
  if (qv_sysfs_dir_error) return qv_sysfs_dir_error;
  kobj->dentry = reinterpret_cast<struct dentry*>(&directory_mark);
  qv_sysfs_dirs++;
  return 0;
}
EXPORT_SYMBOL(sysfs_create_dir);

void sysfs_remove_dir(kobject* kobj) {
  if (!kobj->dentry) return;
  kobj->dentry = nullptr;
  qv_sysfs_dirs--;
}
EXPORT_SYMBOL(sysfs_remove_dir);

void sysfs_rename_dir(kobject* kobj, const char* new_name) { kobject_set_name(kobj, "%s", new_name); }
EXPORT_SYMBOL(sysfs_rename_dir);

int sysfs_create_file(kobject* kobj, const attribute* attr) {
  if (!kobj || !attr) return -EINVAL;
  if (qv_sysfs_file_error && (!qv_sysfs_fail_attr || qv_sysfs_fail_attr == attr))
    return qv_sysfs_file_error;
  return 0;
}
EXPORT_SYMBOL(sysfs_create_file);

void sysfs_remove_file(kobject*, const attribute*) {}
EXPORT_SYMBOL(sysfs_remove_file);

// There is no sysfs type to mount yet.
int sysfs_init(void) { return 0; }

}  // namespace tavro
