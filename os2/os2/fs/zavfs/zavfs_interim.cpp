// Stand-ins for the hard-link emulation until it exists: no master is ever found, children
// read from a master's EAs are dropped, and no link list is written.
#include "asm/errno.h"
#include "linux/err.h"
#include "linux/kernel.h"
#include "os2/os2/fs/zavfs/zavfs.h"

namespace tavro {

dentry* zavfs_linkmaster_lookup(inode*, dentry*, nameidata*, zavfs_fileinfo*, const char* text) {
  printk("<4>%s's link master not found!\n", text);
  return ERR_PTR<dentry>(-ENOENT);
}

int zavfs_add_link_childs(zavfs_fileinfo* info, inode*, dentry*) {
  while (!list_empty(&info->linkinfo.list)) {
    list_head* l = info->linkinfo.list.next;
    list_del(l);
    zavfs_free_linkinfo(list_entry(l, zavfs_linkinfo, list));
  }
  return 0;
}

int zavfs_rewrite_linklist(inode*) { return 0; }

}  // namespace tavro
