// Stand-ins for the file-system services the memory layer calls, until their parts of the
// virtual file system exist. Each does the least its callers rely on and notes its calls here,
// so that tests of the memory layer can see them.
#pragma once
#include "linux/types.h"

namespace tavro {

struct page;

struct qv_fs_interim_trace {
  u32 block_invalidatepage;       // calls for pages with buffers
  page* invalidated;              // the last such call's page and offset
  unsigned long invalidated_from;
};
extern qv_fs_interim_trace qv_fs_interim;

// The page I/O of block-mapped mappings asked for: no block reaches a device yet, so each
// fails at once (a read or a write), or marks what it was handed.
struct qv_page_io_interim_trace {
  u32 read_full_page, write_full_page, prepare_write, commit_write, sync_page, direct_io;
};
extern qv_page_io_interim_trace qv_page_io_interim;

// The directory notifications sent: their count and the last one.
struct qv_dnotify_interim_trace {
  u32 calls;
  struct dentry* last_dentry;
  unsigned long last_event;
};
extern qv_dnotify_interim_trace qv_dnotify_interim;

// The directory events sent: their count, the first kQvDirEvents of them in order.
constexpr u32 kQvDirEvents = 16;
struct qv_dir_notify_interim_trace {
  u32 calls;
  struct {
    struct inode* dir;
    unsigned long event;
  } sent[kQvDirEvents];
};
extern qv_dir_notify_interim_trace qv_dir_notify_interim;

// The closes that would drop a directory request: their count and the last one's file and
// descriptor table.
struct qv_dnotify_flush_trace {
  u32 calls;
  struct file* last_file;
  struct files_struct* last_owner;
};
extern qv_dnotify_flush_trace qv_dnotify_flush_interim;

// The mandatory-lock tests of byte ranges made: their count, the last one's access (1 read,
// 2 write), offset and count, and what they answer (0: the range is free).
struct qv_locks_interim_trace {
  u32 calls;
  int last_read_write;
  loff_t last_offset;
  size_t last_count;
  int answer;
};
extern qv_locks_interim_trace qv_locks_interim;

}  // namespace tavro
