// Stand-ins for the page cache and write-back that the memory layer calls before their own
// code exists. Each does the least its callers can rely on and notes its calls here, so that
// tests of the callers can see them.
#pragma once
#include "linux/types.h"

namespace tavro {

struct address_space;

struct qv_mm_interim_trace {
  u32 truncate_inode_pages;       // calls
  address_space* truncated;       // the last call's mapping and offset
  loff_t truncated_from;
  u32 wakeup_bdflush;             // calls
};
extern qv_mm_interim_trace qv_mm_interim;

}  // namespace tavro
