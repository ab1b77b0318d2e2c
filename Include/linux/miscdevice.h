// Misc devices: small drivers that share major 10, one minor each.
#pragma once
#include "linux/list.h"
#include "linux/types.h"

namespace tavro {

struct device;
struct file_operations;

constexpr int MISC_MAJOR = 10;
constexpr int MISC_DYNAMIC_MINOR = 255;

struct misc_unit {
  int minor;  // MISC_DYNAMIC_MINOR asks for one from 63 down; replaced by it
  const char* name;
  file_operations* fops;
  list_head list;
  device* dev;
  char devnode_name[64];  // "misc/<name>" when left empty
} __packed;
static_assert(sizeof(misc_unit) == 88);

// 0 or a negative errno (-EBUSY: the minor is taken, or none is free).
int misc_register(misc_unit* misc);
int misc_deregister(misc_unit* misc);

}  // namespace tavro
