// lf_attr: attribute changes. chmod, chown, truncate, utime and the writes that drop set-id
// bits all come through notify_change, which stamps the request's times, turns the set-id
// removals into mode changes, lets the file system's setattr decide or checks the caller's
// rights and applies the change itself, and tells the directory's watchers.
#include "asm/errno.h"
#include "linux/capability.h"
#include "linux/dcache.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/time.h"

namespace tavro {

namespace {

constexpr const char* kModule = "lf_attr";

// Directory-notification events.
constexpr unsigned long DN_ACCESS = 0x1;
constexpr unsigned long DN_MODIFY = 0x2;
constexpr unsigned long DN_ATTRIB = 0x20;

bool owns(const inode* inode) { return current->fsuid == inode->i_uid; }

}  // namespace

int inode_change_ok(inode* inode, iattr* attr) {
  u32 ia_valid = attr->ia_valid;
  if (ia_valid & IA_FORCE) return 0;
  if ((ia_valid & IA_UID) && !(owns(inode) && attr->ia_uid == inode->i_uid) && !capable(CAP_CHOWN))
    return -EPERM;
  if ((ia_valid & IA_GID) && !in_group_p(attr->ia_gid) && attr->ia_gid != inode->i_gid &&
      !capable(CAP_CHOWN))
    return -EPERM;
  if (ia_valid & IA_MODE) {
    if (!owns(inode) && !capable(CAP_FOWNER)) return -EPERM;
    // A set-group-id bit for a group the caller is not in is dropped, not refused.
    u32 gid = (ia_valid & IA_GID) ? attr->ia_gid : inode->i_gid;
    if (!in_group_p(gid) && !capable(CAP_FSETID)) attr->ia_mode &= (umode_t)~S_ISGID;
  }
  if ((ia_valid & (IA_ATIME_SET | IA_MTIME_SET)) && !owns(inode) && !capable(CAP_FOWNER)) return -EPERM;
  return 0;
}
EXPORT_SYMBOL(inode_change_ok);

int inode_setattr(inode* inode, iattr* attr) {
  u32 ia_valid = attr->ia_valid;
  if (ia_valid & IA_SIZE) {
    if (attr->ia_size != i_size_read(inode)) {
      int error = vmtruncate(inode, attr->ia_size);
      if (error || (ia_valid == IA_SIZE)) return error;
    } else {
      // A truncation to the size it has still counts as a change of the file.
      ia_valid |= IA_MTIME | IA_CTIME;
    }
  }
  if (ia_valid & IA_UID) inode->i_uid = attr->ia_uid;
  if (ia_valid & IA_GID) inode->i_gid = attr->ia_gid;
  if (ia_valid & IA_ATIME) inode->i_atime = attr->ia_atime;
  if (ia_valid & IA_MTIME) inode->i_mtime = attr->ia_mtime;
  if (ia_valid & IA_CTIME) inode->i_ctime = attr->ia_ctime;
  if (ia_valid & IA_MODE) {
    umode_t mode = attr->ia_mode;
    if (!in_group_p(inode->i_gid) && !capable(CAP_FSETID)) mode &= (umode_t)~S_ISGID;
    inode->i_mode = mode;
  }
  mark_inode_dirty(inode);
  return 0;
}
EXPORT_SYMBOL(inode_setattr);

unsigned long setattr_mask(u32 ia_valid) {
  unsigned long dn_mask = 0;
  if (ia_valid & (IA_UID | IA_GID | IA_MODE)) dn_mask |= DN_ATTRIB;
  if ((ia_valid & (IA_ATIME | IA_MTIME)) == (IA_ATIME | IA_MTIME)) {
    dn_mask |= DN_ATTRIB;
  } else {
    if (ia_valid & IA_ATIME) dn_mask |= DN_ACCESS;
    if (ia_valid & IA_MTIME) dn_mask |= DN_MODIFY;
  }
  if (ia_valid & IA_SIZE) dn_mask |= DN_MODIFY;
  return dn_mask;
}

int notify_change(dentry* dentry, iattr* attr) {
  inode* inode = dentry->d_inode;
  if (!inode) {
    QV_BUG(kModule, __LINE__);
    return -EIO;
  }
  umode_t mode = inode->i_mode;
  timespec now = current_kernel_time();
  attr->ia_ctime = now;
  if (!(attr->ia_valid & IA_ATIME_SET)) attr->ia_atime = now;
  if (!(attr->ia_valid & IA_MTIME_SET)) attr->ia_mtime = now;
  if (attr->ia_valid & IA_KILL_SUID) {
    attr->ia_valid &= ~IA_KILL_SUID;
    if (mode & S_ISUID) {
      if (!(attr->ia_valid & IA_MODE)) {
        attr->ia_valid |= IA_MODE;
        attr->ia_mode = mode;
      }
      attr->ia_mode &= (umode_t)~S_ISUID;
    }
  }
  if (attr->ia_valid & IA_KILL_SGID) {
    attr->ia_valid &= ~IA_KILL_SGID;
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
      if (!(attr->ia_valid & IA_MODE)) {
        attr->ia_valid |= IA_MODE;
        attr->ia_mode = mode;
      }
      attr->ia_mode &= (umode_t)~S_ISGID;
    }
  }
  if (!attr->ia_valid) return 0;
  // What the caller asked, before inode_setattr may add to it.
  unsigned long dn_mask = setattr_mask(attr->ia_valid);
  int error;
  if (inode->i_op && inode->i_op->setattr) {
    error = inode->i_op->setattr(dentry, attr);
  } else {
    error = inode_change_ok(inode, attr);
    if (!error) error = inode_setattr(inode, attr);
  }
  if (!error && dn_mask) dnotify_parent(dentry, dn_mask);
  return error;
}
EXPORT_SYMBOL(notify_change);

}  // namespace tavro
