// Directory notification: the events a directory's watchers hear (fcntl F_NOTIFY).
#pragma once
#include "linux/fs.h"

namespace tavro {

constexpr unsigned long DN_CREATE = 0x4;   // a name was made in the directory
constexpr unsigned long DN_DELETE = 0x8;   // a name was removed
constexpr unsigned long DN_RENAME = 0x10;  // a name was moved within it

// Tells the directory's watchers of the event.
void __inode_dir_notify(inode* dir, unsigned long event);
// Only when a watcher asked for it.
inline void inode_dir_notify(inode* dir, unsigned long event) {
  if (dir->i_dnotify_mask & event) __inode_dir_notify(dir, event);
}

}  // namespace tavro
