// qvpart_root: the one partition parser. It reads no sector: the root disk's partition 1 is the
// installation root the daemon's drive map makes reachable.
#include "linux/fs.h"
#include "linux/genhd.h"
#include "linux/kernel.h"
#include "os2/qvdaemon.h"
#include "os2/qvdisk.h"
#include "os2/qvinit.h"

namespace tavro {

int qv_partition(parsed_partitions* state, block_device* bdev) {
  // Only the root disk holds the root partition: any other disk would get a phantom one, larger
  // than a small disk, whose I/O would reach its driver past the end.
  if (!qvdisk || bdev->bd_disk != qvdisk) return 0;
  u32 current_disk = 0, drive_map = 0;
  if (QV_DOSQUERYCURRENTDISK(&current_disk, &drive_map) || !drive_map) return 0;
  if (1 < state->limit) {
    state->parts[1].from = 0;
    state->parts[1].size = 4096;
    printk(" %s%d", state->name, 1);
  }
  printk(KERN_INFO " (root: (points to %s))\n      ", qv_root_path);
  printk("\r  \r");
  return 1;
}

}  // namespace tavro
