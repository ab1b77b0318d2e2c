// Stand-in for the inode cache's access-time stamp, until the virtual file system exists: the
// time comes from OS/2's clock (seconds since 1970), there is no mount to ask and nothing
// writes the inode back.
#include "linux/fs.h"
#include "linux/fs/lf_interim.h"
#include "linux/module.h"
#include "os2/infoseg.h"
#include "os2/qvvars.h"

namespace tavro {

qv_fs_interim_trace qv_fs_interim;

void update_atime(inode* inode) {
  qv_fs_interim.update_atime++;
  qv_fs_interim.atime_inode = inode;
  if (inode->i_flags & INODE_FL_NOATIME) return;
  inode->i_atime.tv_sec = qv_InfoSegGDTPtr ? (s32)qv_InfoSegGDTPtr->SIS_BigTime : 0;
  inode->i_atime.tv_nsec = 0;
}
EXPORT_SYMBOL(update_atime);

}  // namespace tavro
