// qvdsk: the root disk qvda. A disk of the registry with no request queue and no data: its
// partition qvda1 names the installation root, which the drive file system shows. Nothing is
// ever read from it or written to it.
#include "os2/qvdisk.h"

#include "asm/errno.h"
#include "linux/fs.h"
#include "linux/genhd.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/string.h"
#include "os2/qvdaemon.h"

namespace tavro {

namespace {

constexpr int kRootDiskMinors = 28;
constexpr u32 kRootDiskSectors = 0x10000;  // 32 MiB

int major;

// The disk has no ioctl of its own. Answering 0 would make the generic layer report success
// for commands nobody served (a read-only flag set without the administrator test, a flush
// that flushes nothing, an output never written).
int qvdskdev_ioctl(inode*, file*, unsigned int, unsigned long) { return -EINVAL; }
int qvdskdev_media_changed(gendisk*) { return 0; }
int qvdskdev_revalidate_disk(gendisk*) { return 0; }

block_device_operations qvdskdev_ops = {nullptr, nullptr, qvdskdev_ioctl, qvdskdev_media_changed,
                                        qvdskdev_revalidate_disk, nullptr};

}  // namespace

qvdisk_data_t qvdisk_data;
gendisk* qvdisk;

int qvdskdev_init(void) {
  major = register_blkdev(0, "qvd");
  // A negative answer would become the disk's major and its numbers garbage.
  if (major < 0) panic("Unable to get a major for the root disk\n");
  u32 current_disk = 0, drive_map = 0;
  if (QV_DOSQUERYCURRENTDISK(&current_disk, &drive_map)) panic("Failed querying OS/2 drive map\n");
  qvdisk_data.driveMap = drive_map;
  if (!qvdisk_data.driveMap) panic("Root mount point is unreachable\n");
  qvdisk = alloc_disk(kRootDiskMinors);
  if (!qvdisk) panic("Unable to allocate root disk\n");
  qvdisk->major = major;
  qvdisk->first_minor = 1;
  qvdisk->fops = &qvdskdev_ops;
  qvdisk->private_data = &qvdisk_data;
  strlcpy(qvdisk->disk_name, "qvda", sizeof qvdisk->disk_name);
  strlcpy(qvdisk->devfs_name, "qvda/0", sizeof qvdisk->devfs_name);
  qvdisk->capacity = kRootDiskSectors;
  add_disk(qvdisk);
  return 0;
}
subsys_initcall(qvdskdev_init);

}  // namespace tavro
