// lf_sysfs_inode: the inodes and pinned entries of sysfs, name look-ups, and the removal of a
// file or link by name.
#include "asm/errno.h"
#include "asm/page.h"
#include "asm/semaphore.h"
#include "linux/backing-dev.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/fs/sysfs/lf_sysfs.h"
#include "linux/namei.h"
#include "linux/sched.h"
#include "linux/string.h"
#include "linux/time.h"
#include "linux/writeback.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// A link's page is its only copy: dirtied like any page without buffers (never handed to the
// buffer layer), and the memory-backed device keeps it out of the dirty counts.
const address_space_operations sysfs_page_ops = {
    .writepage = nullptr,
    .readpage = simple_readpage,
    .sync_page = nullptr,
    .writepages = nullptr,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .readpages = nullptr,
    .prepare_write = simple_prepare_write,
    .commit_write = simple_commit_write,
};

// No read-ahead, nothing written back.
backing_dev_info sysfs_bdi = {0, 0, 1, nullptr, nullptr, nullptr, nullptr};

}  // namespace

inode* sysfs_new_inode(umode_t mode) {
  inode* i = new_inode(sysfs_sb);
  if (!i) return nullptr;
  i->i_mode = mode;
  i->i_uid = current->fsuid;
  i->i_gid = current->fsgid;
  i->i_blksize = PAGE_SIZE;
  i->i_blocks = 0;
  i->i_atime = i->i_mtime = i->i_ctime = current_kernel_time();
  i->i_mapping->a_ops = &sysfs_page_ops;
  i->i_mapping->backing_dev_info = &sysfs_bdi;
  return i;
}

int sysfs_create(dentry* d, int mode, int (*init)(inode*)) {
  if (!d) return -ENOENT;
  if (d->d_inode) return -EEXIST;
  inode* i = sysfs_new_inode((umode_t)mode);
  if (!i) return -ENOMEM;
  if (init) {
    int error = init(i);
    if (error) {
      iput(i);
      return error;
    }
  }
  d_instantiate(d, i);
  dget(d);  // the pin
  return 0;
}

dentry* sysfs_get_dentry(dentry* parent, const char* name) {
  qstr q;
  q.name = reinterpret_cast<const unsigned char*>(name);
  q.len = strlen(name);
  q.hash = full_name_hash(q.name, q.len);
  return lookup_hash(&q, parent);
}

void sysfs_put_lookup(dentry* d) {
  if (!d->d_inode) d_drop(d);
  dput(d);
}

void sysfs_hash_and_remove(dentry* dir, const char* name) {
  if (!dir) return;
  down(&dir->d_inode->i_sem);
  dentry* victim = sysfs_get_dentry(dir, name);
  if (!IS_ERR(victim)) {
    if (victim->d_inode && victim->d_parent->d_inode == dir->d_inode) {
      d_delete(victim);
      simple_unlink(dir->d_inode, victim);
    }
    sysfs_put_lookup(victim);
  }
  up(&dir->d_inode->i_sem);
}

}  // namespace tavro
