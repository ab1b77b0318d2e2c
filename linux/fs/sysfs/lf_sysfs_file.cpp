// lf_sysfs_file: attribute files. Their text is made by the object's show into one page when a
// read starts at position 0, and handed to its store from one page per write; each open file
// has its own page, and keeps its object and the attribute's module referenced.
#include "asm/errno.h"
#include "asm/page.h"
#include "asm/semaphore.h"
#include "asm/uaccess.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/fs/sysfs/lf_sysfs.h"
#include "linux/gfp.h"
#include "linux/module.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/time.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned long kDnotifyModify = 2;

struct sysfs_open_buffer {
  u32 count;   // bytes of text the last show made
  char* page;  // allocated at the first read or write
  sysfs_ops* ops;
} __packed;
static_assert(sizeof(sysfs_open_buffer) == 12);

subsystem* to_subsys(kobject* k) {
  return reinterpret_cast<subsystem*>(reinterpret_cast<char*>(k) - __builtin_offsetof(subsystem, kset) -
                                      __builtin_offsetof(struct kset, kobj));
}
subsys_attr* to_subsys_attr(attribute* a) { return reinterpret_cast<subsys_attr*>(a); }

// Objects without a type: their subsystem's own attributes.
ssize_t subsys_show(kobject* kobj, attribute* attr, char* page) {
  subsys_attr* sattr = to_subsys_attr(attr);
  return sattr->show ? sattr->show(to_subsys(kobj), page) : 0;
}
ssize_t subsys_store(kobject* kobj, attribute* attr, const char* page, size_t count) {
  subsys_attr* sattr = to_subsys_attr(attr);
  return sattr->store ? sattr->store(to_subsys(kobj), page, count) : 0;
}
sysfs_ops sysfs_subsys_ops = {subsys_show, subsys_store};

kobject* object_of(file* f) { return static_cast<kobject*>(f->f_dentry->d_parent->d_fsdata); }
attribute* attribute_of(file* f) { return static_cast<attribute*>(f->f_dentry->d_fsdata); }

int fill_read_buffer(file* f, sysfs_open_buffer* buffer) {
  if (!buffer->page) buffer->page = reinterpret_cast<char*>(get_zeroed_page(GFP_KERNEL));
  if (!buffer->page) return -ENOMEM;
  ssize_t count = buffer->ops->show(object_of(f), attribute_of(f), buffer->page);
  if (count < 0) return (int)count;
  // A show cannot make more than its page: a longer answer would have reads copy from beyond.
  buffer->count = (u32)count > PAGE_SIZE ? PAGE_SIZE : (u32)count;
  return 0;
}

int sysfs_read_file(file* f, char* buf, unsigned int count, loff_t* ppos) {
  auto* buffer = static_cast<sysfs_open_buffer*>(f->private_data);
  if (*ppos == 0) {
    int error = fill_read_buffer(f, buffer);
    if (error) return error;
  }
  if (*ppos >= buffer->count) return 0;
  u32 n = buffer->count - (u32)*ppos;
  if (count < n) n = count;
  if (copy_to_user(buf, buffer->page + *ppos, n)) return -EFAULT;
  *ppos += n;
  return (int)n;
}

int sysfs_write_file(file* f, const char* buf, unsigned int count, loff_t* ppos) {
  auto* buffer = static_cast<sysfs_open_buffer*>(f->private_data);
  if (!buffer->page) buffer->page = reinterpret_cast<char*>(get_zeroed_page(GFP_KERNEL));
  if (!buffer->page) return -ENOMEM;
  if (count >= PAGE_SIZE) count = PAGE_SIZE - 1;
  if (copy_from_user(buffer->page, buf, count)) return -EFAULT;
  // The text ends where this write's does, whatever a longer earlier write left behind: a
  // store that parses it reads no stale tail.
  buffer->page[count] = 0;
  if (!count) return 0;
  ssize_t stored = buffer->ops->store(object_of(f), attribute_of(f), buffer->page, count);
  if (stored > 0) *ppos += stored;
  return (int)stored;
}

// The kset's type decides, then the object's own; an object without either is a subsystem's.
sysfs_ops* ops_for(kobject* kobj) {
  if (kobj->kset && kobj->kset->ktype) return kobj->kset->ktype->sysfs_ops;
  if (kobj->ktype) return kobj->ktype->sysfs_ops;
  return &sysfs_subsys_ops;
}

int sysfs_open_file(inode* i, file* f) {
  kobject* kobj = kobject_get(object_of(f));
  attribute* attr = attribute_of(f);
  if (!kobj || !attr) {
    kobject_put(kobj);
    return -EINVAL;
  }
  if (!try_module_get(attr->owner)) {
    kobject_put(kobj);
    return -ENODEV;
  }
  int error = -EACCES;
  sysfs_ops* ops = ops_for(kobj);
  bool allowed = ops != nullptr;
  if (allowed && (f->f_mode & FILE_MODE_WRITE)) allowed = (i->i_mode & 0222) && ops->store;
  if (allowed && (f->f_mode & FILE_MODE_READ)) allowed = (i->i_mode & 0444) && ops->show;
  if (allowed) {
    error = -ENOMEM;
    auto* buffer = static_cast<sysfs_open_buffer*>(kmalloc(sizeof(sysfs_open_buffer), GFP_KERNEL));
    if (buffer) {
      memset(buffer, 0, sizeof *buffer);
      buffer->ops = ops;
      f->private_data = buffer;
      return 0;
    }
  }
  module_put(attr->owner);
  kobject_put(kobj);
  return error;
}

int sysfs_release(inode*, file* f) {
  module* owner = attribute_of(f)->owner;
  auto* buffer = static_cast<sysfs_open_buffer*>(f->private_data);
  kobject_put(object_of(f));
  module_put(owner);
  if (buffer) {
    if (buffer->page) free_page(reinterpret_cast<unsigned long>(buffer->page));
    kfree(buffer);
  }
  return 0;
}

int init_file(inode* i) {
  i_size_write(i, PAGE_SIZE);
  i->i_fop = &sysfs_attr_fops;
  return 0;
}

}  // namespace

const file_operations sysfs_attr_fops = {
    .owner = nullptr,
    .llseek = generic_file_llseek,
    .read = sysfs_read_file,
    .aio_read = nullptr,
    .write = sysfs_write_file,
    .aio_write = nullptr,
    .readdir = nullptr,
    .poll = nullptr,
    .ioctl = nullptr,
    .mmap = nullptr,
    .open = sysfs_open_file,
    .flush = nullptr,
    .release = sysfs_release,
};

int sysfs_add_file(dentry* dir, const attribute* attr) {
  // An object without a directory has no place for files.
  if (!dir) return -ENOENT;
  down(&dir->d_inode->i_sem);
  int error;
  dentry* d = sysfs_get_dentry(dir, attr->name);
  if (IS_ERR(d)) {
    error = (int)PTR_ERR(d);
  } else {
    error = sysfs_create(d, S_IFREG | (attr->mode & 07777), init_file);
    if (!error) d->d_fsdata = const_cast<attribute*>(attr);
    sysfs_put_lookup(d);
  }
  up(&dir->d_inode->i_sem);
  return error;
}

int sysfs_create_file(kobject* kobj, const attribute* attr) {
  if (!kobj || !attr) return -EINVAL;
  return sysfs_add_file(kobj->dentry, attr);
}
EXPORT_SYMBOL(sysfs_create_file);

int sysfs_update_file(kobject* kobj, const attribute* attr) {
  dentry* dir = kobj->dentry;
  int res = -ENOENT;
  if (!dir) return res;
  down(&dir->d_inode->i_sem);
  dentry* victim = sysfs_get_dentry(dir, attr->name);
  if (!IS_ERR(victim)) {
    if (victim->d_inode && victim->d_parent->d_inode == dir->d_inode) {
      victim->d_inode->i_mtime = current_kernel_time();
      dnotify_parent(victim, kDnotifyModify);
      res = 0;
    }
    sysfs_put_lookup(victim);
  }
  up(&dir->d_inode->i_sem);
  return res;
}
EXPORT_SYMBOL(sysfs_update_file);

void sysfs_remove_file(kobject* kobj, const attribute* attr) { sysfs_hash_and_remove(kobj->dentry, attr->name); }
EXPORT_SYMBOL(sysfs_remove_file);

}  // namespace tavro
