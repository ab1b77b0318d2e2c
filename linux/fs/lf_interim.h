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

}  // namespace tavro
