// The root disk qvda: a disk of the registry that holds no data and no queue, whose partition
// qvda1 names the installation root for the drive file system.
#pragma once
#include "linux/types.h"

namespace tavro {

struct gendisk;

// The disk's private data: the OS/2 drive map (bit 0 drive A:) the daemon gave at start-up.
struct qvdisk_data_t {
  u32 driveMap;
} __packed;
static_assert(sizeof(qvdisk_data_t) == 4);
extern qvdisk_data_t qvdisk_data;

// The root disk, once its initcall has made it; null before.
extern gendisk* qvdisk;

// Start-up (initcall): registers "qvd", asks the daemon for the drive map and adds qvda, whose
// scan declares qvda1. Every failure panics.
int qvdskdev_init(void);

}  // namespace tavro
