// Stand-ins for the file-system services the memory layer calls, until their parts of the
// virtual file system exist. Each does the least its callers rely on and notes its calls here,
// so that tests of the memory layer can see them.
#pragma once
#include "linux/types.h"
#include "linux/writeback.h"

namespace tavro {

struct inode;
struct list_head;
struct page;

struct qv_fs_interim_trace {
  u32 block_invalidatepage;       // calls for pages with buffers
  page* invalidated;              // the last such call's page and offset
  unsigned long invalidated_from;
  u32 writeback_inodes;           // calls
  writeback_control first_wbc;    // the first and the last call's control, at entry
  writeback_control last_wbc;
  u32 sync_supers;                // calls
  u32 notify_change;              // calls, and the last one's request bits
  u32 notify_valid;
  u32 osync;                      // calls of generic_osync_inode, and the last one's bits
  int osync_what;
};
extern qv_fs_interim_trace qv_fs_interim;

// The character-device registrations made, the last one's major, name and operations, and a
// switch that refuses the next registration (-EBUSY).
struct qv_chrdev_interim_trace {
  u32 registered, unregistered;
  unsigned int major;
  const char* name;
  const struct file_operations* fops;
  bool refuse_next;
};
extern qv_chrdev_interim_trace qv_chrdev_interim;

// The dirty inodes of every super block, newest at the head, under inode_lock.
extern list_head qv_dirty_inodes;

}  // namespace tavro
