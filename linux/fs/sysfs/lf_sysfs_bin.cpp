// lf_sysfs_bin: binary files, read and written through the attribute's own operations in
// chunks of at most a page, within the file's size when it has one.
#include "asm/errno.h"
#include "asm/page.h"
#include "asm/semaphore.h"
#include "asm/uaccess.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/fs/sysfs/lf_sysfs.h"
#include "linux/module.h"
#include "linux/slab.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

kobject* object_of(file* f) { return static_cast<kobject*>(f->f_dentry->d_parent->d_fsdata); }
binary_attribute* attribute_of(file* f) { return static_cast<binary_attribute*>(f->f_dentry->d_fsdata); }

// The count cut to a page and to the size: false when off lies beyond the size.
bool cut(file* f, loff_t off, size_t* count) {
  loff_t size = i_size_read(f->f_dentry->d_inode);
  if (*count > PAGE_SIZE) *count = PAGE_SIZE;
  if (size) {
    if (off > size) return false;
    if (off + (loff_t)*count > size) *count = (size_t)(size - off);
  }
  return true;
}

int read(file* f, char* userbuf, unsigned int n, loff_t* off) {
  auto* buffer = static_cast<char*>(f->private_data);
  loff_t offs = *off;
  size_t count = n;
  if (!cut(f, offs, &count)) return 0;
  ssize_t got = attribute_of(f)->read(object_of(f), buffer, offs, count);
  if (got < 0) return (int)got;
  // An attribute answering more than it was asked for cannot make the copy overrun the
  // caller's buffer or the page.
  if ((size_t)got > count) got = (ssize_t)count;
  if (copy_to_user(userbuf, buffer, (u32)got)) return -EFAULT;
  *off = offs + got;
  return (int)got;
}

int write(file* f, const char* userbuf, unsigned int n, loff_t* off) {
  auto* buffer = static_cast<char*>(f->private_data);
  loff_t offs = *off;
  size_t count = n;
  if (!cut(f, offs, &count)) return 0;
  if (copy_from_user(buffer, userbuf, count)) return -EFAULT;
  ssize_t put = attribute_of(f)->write(object_of(f), buffer, offs, count);
  if (put > 0) *off = offs + put;
  return (int)put;
}

int open(inode*, file* f) {
  kobject* kobj = kobject_get(object_of(f));
  binary_attribute* attr = attribute_of(f);
  if (!kobj || !attr) {
    kobject_put(kobj);
    return -EINVAL;
  }
  if (!try_module_get(attr->attr.owner)) {
    kobject_put(kobj);
    return -ENODEV;
  }
  int error = -EACCES;
  bool allowed = !((f->f_mode & FILE_MODE_WRITE) && !attr->write) && !((f->f_mode & FILE_MODE_READ) && !attr->read);
  if (allowed) {
    error = -ENOMEM;
    f->private_data = kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (f->private_data) return 0;
  }
  module_put(attr->attr.owner);
  kobject_put(kobj);
  return error;
}

int release(inode*, file* f) {
  module* owner = attribute_of(f)->attr.owner;
  kobject_put(object_of(f));
  module_put(owner);
  kfree(f->private_data);
  return 0;
}

}  // namespace

const file_operations sysfs_bin_fops = {
    .owner = nullptr,
    .llseek = generic_file_llseek,
    .read = read,
    .aio_read = nullptr,
    .write = write,
    .aio_write = nullptr,
    .readdir = nullptr,
    .poll = nullptr,
    .ioctl = nullptr,
    .mmap = nullptr,
    .open = open,
    .flush = nullptr,
    .release = release,
};

int sysfs_create_bin_file(kobject* kobj, binary_attribute* attr) {
  if (!kobj || !attr || !kobj->dentry) return -EINVAL;
  dentry* dir = kobj->dentry;
  down(&dir->d_inode->i_sem);
  int error;
  dentry* d = sysfs_get_dentry(dir, attr->attr.name);
  if (IS_ERR(d)) {
    error = (int)PTR_ERR(d);
  } else {
    // Only a new entry takes the attribute: an existing file of the name keeps its own.
    error = sysfs_create(d, S_IFREG | (attr->attr.mode & 07777), nullptr);
    if (!error) {
      d->d_fsdata = attr;
      i_size_write(d->d_inode, attr->size);
      d->d_inode->i_fop = &sysfs_bin_fops;
    }
    sysfs_put_lookup(d);
  }
  up(&dir->d_inode->i_sem);
  return error;
}
EXPORT_SYMBOL(sysfs_create_bin_file);

int sysfs_remove_bin_file(kobject* kobj, binary_attribute* attr) {
  sysfs_hash_and_remove(kobj->dentry, attr->attr.name);
  return 0;
}
EXPORT_SYMBOL(sysfs_remove_bin_file);

}  // namespace tavro
