// Switches and counts of the sysfs stand-ins, for tests.
#pragma once
#include "linux/sysfs.h"

namespace tavro {

// Not 0: every sysfs_create_dir answers it.
extern int qv_sysfs_dir_error;
// Not 0: sysfs_create_file answers it for qv_sysfs_fail_attr (for every file when that is null).
extern int qv_sysfs_file_error;
extern const attribute* qv_sysfs_fail_attr;
// Directories made and not yet removed.
extern int qv_sysfs_dirs;

}  // namespace tavro
