// Stand-ins for the file-system services the page cache calls, until the virtual file system
// exists. Each does the least its callers rely on and notes its calls here, so that tests of
// the page cache can see them.
#pragma once
#include "linux/types.h"

namespace tavro {

struct inode;
struct page;

struct qv_fs_interim_trace {
  u32 update_atime;               // calls
  inode* atime_inode;             // the last one's inode
  u32 block_invalidatepage;       // calls for pages with buffers
  page* invalidated;              // the last such call's page and offset
  unsigned long invalidated_from;
};
extern qv_fs_interim_trace qv_fs_interim;

}  // namespace tavro
