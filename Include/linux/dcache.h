// References on directory entries.
#pragma once
#include "linux/types.h"

namespace tavro {

struct dentry;

// The entry with one more reference; null stays null.
dentry* dget(dentry* d);
// Drops a reference; null is allowed.
void dput(dentry* d);

// The dentry cache's statistics, as the sysctl tables read them.
struct dentry_stat_t {
  s32 nr_dentry;
  s32 nr_unused;
  s32 age_limit;
  s32 want_pages;
  s32 dummy[2];
} __packed;
static_assert(sizeof(dentry_stat_t) == 24);
extern dentry_stat_t dentry_stat;

}  // namespace tavro
