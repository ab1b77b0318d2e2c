// Directory notification: the events a directory's watchers hear (fcntl F_NOTIFY).
#pragma once
#include "linux/fs.h"

namespace tavro {

constexpr unsigned long DN_ACCESS = 0x1;   // a file in it was read
constexpr unsigned long DN_MODIFY = 0x2;   // a file in it was written
constexpr unsigned long DN_CREATE = 0x4;   // a name was made in the directory
constexpr unsigned long DN_DELETE = 0x8;   // a name was removed
constexpr unsigned long DN_RENAME = 0x10;  // a name was moved within it
constexpr unsigned long DN_ATTRIB = 0x20;  // a file in it changed attributes
constexpr unsigned long DN_MULTISHOT = 0x80000000;  // keep the request after it fires

// Tells the directory's watchers of the event.
void __inode_dir_notify(inode* dir, unsigned long event);
// Only when a watcher asked for it.
inline void inode_dir_notify(inode* dir, unsigned long event) {
  if (dir->i_dnotify_mask & event) __inode_dir_notify(dir, event);
}

// F_NOTIFY's request of the events in arg on the directory file; every close of a file drops
// the requests the table made on it.
int fcntl_dirnotify(int fd, file* filp, unsigned long arg);
void dnotify_flush(file* filp, struct files_struct* id);

}  // namespace tavro
