// lf_sysfs_group: attribute groups, made whole or not at all, in the object's directory or in
// a subdirectory of the group's name.
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/fs/sysfs/lf_sysfs.h"
#include "linux/module.h"

namespace tavro {

namespace {

// By name, also those never made.
void remove_files(dentry* dir, const attr_group* grp) {
  for (attribute** attr = grp->attributes; *attr; attr++) sysfs_hash_and_remove(dir, (*attr)->name);
}

int create_files(dentry* dir, const attr_group* grp) {
  int error = 0;
  for (attribute** attr = grp->attributes; *attr && !error; attr++) error = sysfs_add_file(dir, *attr);
  if (error) remove_files(dir, grp);
  return error;
}

}  // namespace

int sysfs_create_group(kobject* kobj, const attr_group* grp) {
  dentry* dir;
  if (grp->name) {
    int error = sysfs_create_subdir(kobj, grp->name, &dir);
    if (error) return error;
  } else {
    dir = kobj->dentry;
  }
  dir = dget(dir);
  int error = create_files(dir, grp);
  if (error && grp->name) sysfs_remove_subdir(dir);
  dput(dir);
  return error;
}
EXPORT_SYMBOL(sysfs_create_group);

void sysfs_remove_group(kobject* kobj, const attr_group* grp) {
  dentry* dir;
  if (grp->name) {
    dir = sysfs_get_dentry(kobj->dentry, grp->name);
    if (IS_ERR(dir)) return;
    // A group never made has no directory to empty.
    if (!dir->d_inode) {
      sysfs_put_lookup(dir);
      return;
    }
  } else {
    dir = dget(kobj->dentry);
  }
  remove_files(dir, grp);
  if (grp->name) sysfs_remove_subdir(dir);
  dput(dir);
}
EXPORT_SYMBOL(sysfs_remove_group);

}  // namespace tavro
