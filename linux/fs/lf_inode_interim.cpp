// Stand-ins for the inode cache's time stamps and for attribute changes, until the virtual
// file system exists: the access time comes from OS/2's clock (seconds since 1970), the
// modification and change times from the kernel's time of day; there is no mount to ask but
// the inode's super block, and nothing writes the inode back.
#include "linux/fs.h"
#include "linux/fs/lf_interim.h"
#include "linux/module.h"
#include "linux/time.h"
#include "os2/infoseg.h"
#include "os2/qvvars.h"

namespace tavro {

qv_fs_interim_trace qv_fs_interim;

namespace {

timespec now() {
  timespec t;
  t.tv_sec = qv_InfoSegGDTPtr ? (s32)qv_InfoSegGDTPtr->SIS_BigTime : 0;
  t.tv_nsec = 0;
  return t;
}

}  // namespace

void update_atime(inode* inode) {
  qv_fs_interim.update_atime++;
  qv_fs_interim.atime_inode = inode;
  if (inode->i_flags & INODE_FL_NOATIME) return;
  inode->i_atime = now();
}
EXPORT_SYMBOL(update_atime);

void inode_update_time(inode* inode, int ctime_too) {
  qv_fs_interim.inode_update_time++;
  qv_fs_interim.update_ctime = ctime_too;
  if (inode->i_flags & INODE_FL_NOCMTIME) return;
  if (inode->i_sb && (inode->i_sb->s_flags & MS_RDONLY)) return;
  timespec t = current_kernel_time();
  inode->i_mtime = t;
  if (ctime_too) inode->i_ctime = t;
  __mark_inode_dirty(inode, (int)INODE_DIRTY_SYNC);
}
EXPORT_SYMBOL(inode_update_time);

// Only the removal of the set-id bits is applied: nothing else asks for a change yet.
int notify_change(dentry* dentry, iattr* attr) {
  qv_fs_interim.notify_change++;
  qv_fs_interim.notify_valid = attr->ia_valid;
  inode* inode = dentry->d_inode;
  if (attr->ia_valid & IA_KILL_SUID) inode->i_mode &= (umode_t)~S_ISUID;
  if ((attr->ia_valid & IA_KILL_SGID) && (inode->i_mode & S_IXGRP))
    inode->i_mode &= (umode_t)~S_ISGID;
  return 0;
}
EXPORT_SYMBOL(notify_change);

}  // namespace tavro
