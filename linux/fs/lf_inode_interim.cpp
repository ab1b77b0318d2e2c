// Stand-in for attribute changes, until their code exists: only the removal of the set-id
// bits is applied.
#include "linux/fs.h"
#include "linux/fs/lf_interim.h"
#include "linux/module.h"

namespace tavro {

qv_fs_interim_trace qv_fs_interim;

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
