// ldb_ioctl: the generic block-device ioctls (read-only flag, re-reading the partition table,
// sizes, flushes, read-ahead, block size, partition editing) and the SCSI generic and CD-ROM
// packet ioctls built as packet requests on a disk's queue.
#include "asm/errno.h"
#include "asm/param.h"
#include "asm/uaccess.h"
#include "linux/blkdev.h"
#include "linux/capability.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/genhd.h"
#include "linux/gfp.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "asm/semaphore.h"
#include "linux/slab.h"
#include "linux/string.h"

#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

// Command lengths by opcode group.
const u8 scsi_command_size[8] = {6, 10, 10, 12, 16, 12, 10, 10};
EXPORT_SYMBOL(scsi_command_size);

namespace {

// Codes that blkdev_ioctl handles itself. BLKBSZGET, BLKBSZSET and BLKGETSIZE64 are full 32-bit
// codes, so they must match the caller's value exactly, high bits included.
enum : unsigned int {
  BLKROSET = 0x125D, BLKROGET = 0x125E, BLKRRPART = 0x125F, BLKGETSIZE = 0x1260, BLKFLSBUF = 0x1261,
  BLKRASET = 0x1262, BLKRAGET = 0x1263, BLKFRASET = 0x1264, BLKFRAGET = 0x1265, BLKSECTGET = 0x1267,
  BLKSSZGET = 0x1268, BLKPG = 0x1269, BLKBSZGET = 0x80041270, BLKBSZSET = 0x40041271,
  BLKGETSIZE64 = 0x80041272,
};
// Codes answered by scsi_ioctl_on. blkdev_ioctl has no case for them: they fall to its default,
// which hands them to the driver, and a driver can pass them on to the exported scsi_cmd_ioctl.
enum : unsigned int {
  SCSI_IOCTL_SEND_COMMAND = 1, SG_SET_TIMEOUT = 0x2201, SG_GET_TIMEOUT = 0x2202, SG_EMULATED_HOST = 0x2203,
  SG_GET_RESERVED_SIZE = 0x2272, SG_SET_RESERVED_SIZE = 0x2275, SG_GET_VERSION_NUM = 0x2282, SG_IO = 0x2285,
  CDROMEJECT = 0x5309, CDROMCLOSETRAY = 0x5319, SCSI_IOCTL_GET_IDLUN = 0x5382, SCSI_IOCTL_GET_BUS_NUMBER = 0x5386,
  CDROM_SEND_PACKET = 0x5393,
};
constexpr int BLKPG_ADD_PARTITION = 1;
constexpr int BLKPG_DEL_PARTITION = 2;
// In jiffies, so one minute. sg_io falls back on it last, after the caller's timeout and the
// queue's sg_timeout.
constexpr u32 BLK_DEFAULT_TIMEOUT = 60 * HZ;

// Read straight from user memory, so the layout is fixed: three 4-byte fields and a 4-byte pointer
// make the 16 bytes asserted below. The data field is itself a user address and needs its own
// copy.
struct blkpg_ioctl_arg {
  s32 op;
  s32 flags;
  s32 datalen;
  void* data;
} __packed;
static_assert(sizeof(blkpg_ioctl_arg) == 16);

// Here start and length are in bytes, while the gendisk and hd_struct work in 512-byte sectors;
// blkpg_ioctl converts them.
struct blkpg_partition {
  s64 start;
  s64 length;
  s32 pno;
  char devname[64];
  char volname[64];
} __packed;
static_assert(sizeof(blkpg_partition) == 148);

// Goes both ways: the caller fills the fields down to usr_ptr, and sg_io writes the results from
// status onwards. cdrom_send_packet builds one in kernel memory to reuse the same path.
struct sg_io_hdr {
  s32 interface_id;
  s32 dxfer_direction;
  u8 cmd_len;
  u8 mx_sb_len;
  u16 iovec_count;
  u32 dxfer_len;
  void* dxferp;
  u8* cmdp;
  u8* sbp;
  u32 timeout;
  u32 flags;
  s32 pack_id;
  void* usr_ptr;
  u8 status;
  u8 masked_status;
  u8 msg_status;
  u8 sb_len_wr;
  u16 host_status;
  u16 driver_status;
  s32 resid;
  u32 duration;
  u32 info;
} __packed;
static_assert(sizeof(sg_io_hdr) == 64);

struct cdrom_generic_command {
  u8 cmd[12];
  u8* buffer;
  u32 buflen;
  s32 stat;
  void* sense;
  u8 data_direction;
  s32 quiet;
  s32 timeout;
  void* reserved;
} __packed;
static_assert(sizeof(cdrom_generic_command) == 41);

// sg_io looks at the direction only when dxfer_len is nonzero, so NONE and UNKNOWN pass with an
// empty transfer and give -EINVAL with a data length.
enum : int { SG_DXFER_NONE = -1, SG_DXFER_TO_DEV = -2, SG_DXFER_FROM_DEV = -3, SG_DXFER_TO_FROM_DEV = -4,
             SG_DXFER_UNKNOWN = -5 };

int put_int(unsigned long arg, int val) { return put_user(val, reinterpret_cast<int*>(arg)); }
int put_long(unsigned long arg, long val) { return put_user(val, reinterpret_cast<long*>(arg)); }

// Treats both ranges as half-open, so neighbours may touch. With p at sector 100 for 50 sectors, a
// start of 150 is free and a start of 149 collides. A null or zero-length p is an unused slot and
// never overlaps.
bool overlaps(u32 start, u32 length, const hd_struct* p) {
  return p && p->nr_sects && !(start + length <= p->start_sect || start >= p->start_sect + p->nr_sects);
}

int blkpg_ioctl(block_device* bdev, blkpg_ioctl_arg* arg) {
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  blkpg_ioctl_arg a;
  blkpg_partition p;
  if (copy_from_user(&a, arg, sizeof(a))) return -EFAULT;
  if (copy_from_user(&p, a.data, sizeof(p))) return -EFAULT;
  gendisk* disk = bdev->bd_disk;
  // Partitions are edited only through the whole disk, whose bd_contains is itself.
  if (bdev != bdev->bd_contains) return -EINVAL;
  int part = p.pno;
  // Number 0 is the whole disk, and partition n lives in part[n - 1], so the valid numbers run
  // from 1 to minors - 1. This check also keeps the array index below in range.
  if (part <= 0 || part >= disk->minors) return -EINVAL;
  switch (a.op) {
    case BLKPG_ADD_PARTITION: {
      // Bytes to sectors, rounding down: a start of 1048576 becomes sector 2048. The range check
      // that follows lets the later casts to u32 keep the full value.
      s64 start = p.start >> 9, length = p.length >> 9;
      if (start < 0 || length < 0 || start > 0xFFFFFFFFll || length > 0xFFFFFFFFll) return -EINVAL;
      // A partition past the disk's end would hand the driver sectors it does not have.
      if ((u64)start + (u64)length > disk->capacity) return -EINVAL;
      // Held from the slot check to add_partition, so that two callers taking this semaphore
      // cannot both find the same slot or range free.
      down(&bdev->bd_sem);
      int ret = 0;
      // A slot whose hd_struct exists but has no sectors counts as free and can be reused.
      if (disk->part[part - 1] && disk->part[part - 1]->nr_sects) ret = -EBUSY;
      for (int i = 0; !ret && i < disk->minors - 1; i++)
        if (overlaps((u32)start, (u32)length, disk->part[i])) ret = -EBUSY;
      if (!ret) add_partition(disk, part, (u32)start, (u32)length);
      up(&bdev->bd_sem);
      return ret;
    }
    case BLKPG_DEL_PARTITION: {
      hd_struct* hd = disk->part[part - 1];
      if (!hd || !hd->nr_sects) return -ENXIO;
      block_device* bdevp = bdget(disk_devt(disk) + (u32)part);
      if (!bdevp) return -ENOMEM;
      // The partition's semaphore is taken first and the whole disk's inside it. Keep this order,
      // and pair each exit after bdget with bdput.
      down(&bdevp->bd_sem);
      // With the semaphore held, an open partition is refused rather than removed under its users.
      if (bdevp->bd_openers) {
        up(&bdevp->bd_sem);
        bdput(bdevp);
        return -EBUSY;
      }
      // Dirty data must be written out before the cached buffers are dropped, and both must happen
      // while the partition still exists.
      fsync_bdev(bdevp);
      invalidate_bdev(bdevp, 0);
      down(&bdev->bd_sem);
      delete_partition(disk, part);
      up(&bdev->bd_sem);
      up(&bdevp->bd_sem);
      bdput(bdevp);
      return 0;
    }
    default:
      return -EINVAL;
  }
}

int blkdev_reread_part(block_device* bdev) {
  gendisk* disk = bdev->bd_disk;
  // A disk with a single minor has no numbers left for partitions, so there is no table to read
  // again.
  if (disk->minors == 1 || bdev != bdev->bd_contains) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  // Does not wait: if someone else holds the semaphore, the caller gets -EBUSY at once.
  if (down_trylock(&bdev->bd_sem)) return -EBUSY;
  int res = rescan_partitions(disk, bdev);
  up(&bdev->bd_sem);
  return res;
}

int driver_ioctl(gendisk* disk, inode* inode, file* file, unsigned int cmd, unsigned long arg) {
  if (disk->fops->ioctl) return disk->fops->ioctl(inode, file, cmd, arg);
  return -ENOTTY;
}

// The driver's answer first when it has an ioctl; -EINVAL (or none) hands the code on.
bool driver_answered(gendisk* disk, inode* inode, file* file, unsigned int cmd, unsigned long arg, int* ret) {
  if (!disk->fops->ioctl) return false;
  *ret = disk->fops->ioctl(inode, file, cmd, arg);
  // Any other value counts as an answer, 0 and other errors alike, and the generic handling is
  // then skipped.
  return *ret != -EINVAL;
}

// ---- SCSI packets ----


int sg_io(request_queue* q, gendisk* disk, sg_io_hdr* hdr) {
  if (hdr->interface_id != 'S') return -EINVAL;
  if (hdr->cmd_len > 16) return -EINVAL;
  if (hdr->iovec_count) return -EOPNOTSUPP;
  // The limit is in sectors: with max_sectors at 255, at most 130560 bytes go in one command.
  if (hdr->dxfer_len > (u32)q->max_sectors << 9) return -EIO;
  int writing = 0;
  request* rq;
  if (hdr->dxfer_len) {
    switch (hdr->dxfer_direction) {
      case SG_DXFER_TO_FROM_DEV:
      case SG_DXFER_TO_DEV:
        writing = 1;
        break;
      case SG_DXFER_FROM_DEV:
        break;
      default:
        return -EINVAL;
    }
    rq = blk_rq_map_user(q, writing ? WRITE : READ, hdr->dxferp, hdr->dxfer_len);
    if (IS_ERR(rq)) return (int)PTR_ERR(rq);
  } else {
    rq = blk_get_request(q, READ, __GFP_WAIT);
  }
  // Kept from before execution, because the unmap at the end needs the bio that the data was
  // mapped with.
  bio* bio = rq->bio;
  rq->cmd_len = hdr->cmd_len;
  memset(rq->cmd, 0, sizeof(rq->cmd));
  memcpy(rq->cmd, hdr->cmdp, hdr->cmd_len);
  u8 sense[96];
  memset(sense, 0, sizeof(sense));
  rq->sense = sense;
  rq->sense_len = 0;
  rq->flags |= REQ_BLOCK_PC;
  // Milliseconds to jiffies: 10000 gives 3100. A caller's 0, and 1 to 3 through rounding, end up
  // as 0 and select the defaults on the next lines.
  rq->timeout = hdr->timeout * 310 / 1000;
  if (!rq->timeout) rq->timeout = q->sg_timeout;
  if (!rq->timeout) rq->timeout = BLK_DEFAULT_TIMEOUT;
  u32 start_time = (u32)jiffies;
  blk_execute_rq(q, disk, rq);
  hdr->status = (u8)rq->errors;
  // Drops the lowest bit and keeps the next five: a status of 2 gives 1, which also sets info to
  // 1.
  hdr->masked_status = (hdr->status >> 1) & 0x1F;
  hdr->msg_status = 0;
  hdr->host_status = 0;
  hdr->driver_status = 0;
  hdr->info = hdr->masked_status ? 1 : 0;
  hdr->resid = (s32)rq->data_len;
  hdr->duration = ((u32)jiffies - start_time) * 1000 / 310;
  hdr->sb_len_wr = 0;
  int ret = 0;
  if (rq->sense_len && hdr->sbp) {
    // Copies no more than the caller has room for and no more than the device supplied. A failed
    // copy is remembered in ret instead of returned, so that the request is still unmapped.
    u32 len = hdr->mx_sb_len < rq->sense_len ? hdr->mx_sb_len : rq->sense_len;
    if (!copy_to_user(hdr->sbp, rq->sense, len))
      hdr->sb_len_wr = (u8)len;
    else
      ret = -EFAULT;
  }
  // The sense buffer is on this stack frame, so the request must not keep pointing at it.
  rq->sense = nullptr;
  if (blk_rq_unmap_user(rq, hdr->dxferp, bio, hdr->dxfer_len)) return -EFAULT;
  return ret;
}

int sg_io_ioctl(request_queue* q, gendisk* disk, unsigned long arg) {
  sg_io_hdr hdr;
  u8 cmd[16];
  if (copy_from_user(&hdr, reinterpret_cast<void*>(arg), sizeof(hdr))) return -EFAULT;
  if (hdr.cmd_len > 16) return -EINVAL;
  if (copy_from_user(cmd, hdr.cmdp, hdr.cmd_len)) return -EFAULT;
  u8* user_cmd = hdr.cmdp;
  // sg_io reads the command with memcpy, so it gets the kernel copy. The user's pointer is put
  // back before the header is copied out, which keeps a kernel stack address from reaching the
  // caller.
  hdr.cmdp = cmd;
  int err = sg_io(q, disk, &hdr);
  // On -EFAULT the caller's header is left as it was, even if the command has already run. Other
  // errors still copy it back.
  if (err == -EFAULT) return err;
  hdr.cmdp = user_cmd;
  if (copy_to_user(reinterpret_cast<void*>(arg), &hdr, sizeof(hdr))) return -EFAULT;
  return err;
}

// Translates the CD-ROM packet form into an sg_io_hdr and lets sg_io do the work, then folds the
// result back into the caller's structure.
int cdrom_send_packet(request_queue* q, gendisk* disk, unsigned long arg) {
  cdrom_generic_command cgc;
  if (copy_from_user(&cgc, reinterpret_cast<void*>(arg), sizeof(cgc))) return -EFAULT;
  sg_io_hdr hdr;
  memset(&hdr, 0, sizeof(hdr));
  u32 t = (u32)cgc.timeout;
  // The clamp keeps the product within 32 bits: the largest value let through, 1385473299, gives
  // 4294967226.
  hdr.timeout = t > 1385473299u ? 0xFFFFFFFFu : (u32)((u64)t * 310 / 100);
  hdr.interface_id = 'S';
  hdr.cmd_len = 12;
  switch (cgc.data_direction) {
    case 0: hdr.dxfer_direction = SG_DXFER_UNKNOWN; break;
    case 1: hdr.dxfer_direction = SG_DXFER_TO_DEV; break;
    case 2: hdr.dxfer_direction = SG_DXFER_FROM_DEV; break;
    case 3: hdr.dxfer_direction = SG_DXFER_NONE; break;
    default: return -EINVAL;
  }
  hdr.dxferp = cgc.buffer;
  hdr.dxfer_len = cgc.buflen;
  hdr.sbp = static_cast<u8*>(cgc.sense);
  if (hdr.sbp) hdr.mx_sb_len = 64;
  u8 cmd[12];
  if (copy_from_user(cmd, reinterpret_cast<cdrom_generic_command*>(arg)->cmd, 12)) return -EFAULT;
  hdr.cmdp = cmd;
  int err = sg_io(q, disk, &hdr);
  if (err == -EFAULT) return err;
  // sg_io reports a failed command only through the status byte; here it becomes an error code,
  // returned and also stored in stat.
  if (hdr.status) err = -EIO;
  cgc.stat = err;
  // On return buflen holds the residue, the bytes not transferred, rather than the length asked
  // for.
  cgc.buflen = (u32)hdr.resid;
  if (copy_to_user(reinterpret_cast<void*>(arg), &cgc, sizeof(cgc))) return -EFAULT;
  return err;
}

// The user block at sic holds in_len at byte 0, out_len at byte 4 and the command from byte 8,
// with any input data right behind the command. Results go back to byte 8, over the command.
// Returns 0, a negative error, or the positive low byte of the request's errors.
int send_command(request_queue* q, gendisk* disk, u8* sic) {
  u32 in_len, out_len;
  if (!sic) return -EINVAL;
  if (get_user(in_len, reinterpret_cast<u32*>(sic))) return -EFAULT;
  if (get_user(out_len, reinterpret_cast<u32*>(sic + 4))) return -EFAULT;
  if (in_len > 4096 || out_len > 4096) return -EINVAL;
  u8 opcode;
  if (get_user(opcode, sic + 8)) return -EFAULT;
  // One buffer serves both directions, so it takes the larger length: 512 in and 36 out allocate
  // 512.
  u32 bytes = in_len > out_len ? in_len : out_len;
  char* buffer = nullptr;
  if (bytes) {
    buffer = static_cast<char*>(kmalloc(bytes, q->bounce_gfp | GFP_USER));
    if (!buffer) return -ENOMEM;
    // Cleared so that a device returning less than out_len does not expose old kernel memory to
    // the caller.
    memset(buffer, 0, bytes);
  }
  request* rq = blk_get_request(q, in_len ? WRITE : READ, __GFP_WAIT);
  // The top three bits of the opcode pick the length: 0x28 is group 1 and takes 10 bytes, 0xA8 is
  // group 5 and takes 12.
  int cmdlen = scsi_command_size[(opcode >> 5) & 7];
  int err = -EFAULT;
  u8 sense[96];
  rq->cmd_len = (u32)cmdlen;
  memset(rq->cmd, 0, sizeof(rq->cmd));
  if (copy_from_user(rq->cmd, sic + 8, (u32)cmdlen)) goto error;
  if (in_len && copy_from_user(buffer, sic + 8 + cmdlen, in_len)) goto error;
  switch (opcode) {
    // Two hours for these opcodes and five minutes for the next pair, against the one-minute
    // default.
    case 0x04: case 0x1D: rq->timeout = 7200 * HZ; break;
    case 0xA5: case 0xB8: rq->timeout = 300 * HZ; break;
    default: rq->timeout = BLK_DEFAULT_TIMEOUT; break;
  }
  memset(sense, 0, sizeof(sense));
  rq->sense = sense;
  rq->sense_len = 0;
  rq->data = buffer;
  rq->data_len = bytes;
  rq->flags |= REQ_BLOCK_PC;
  blk_execute_rq(q, disk, rq);
  err = rq->errors & 0xFF;
  if (err) {
    // A failed command returns up to 16 bytes of sense data in place of output.
    if (rq->sense_len && copy_to_user(sic + 8, rq->sense, rq->sense_len < 16 ? rq->sense_len : 16)) err = -EFAULT;
  } else if (out_len && copy_to_user(sic + 8, buffer, out_len)) {
    err = -EFAULT;
  }
// Success ends here too. buffer may be null when both lengths are 0, which kfree accepts.
error:
  rq->sense = nullptr;
  kfree(buffer);
  blk_put_request(rq);
  return err;
}

// Sends a six-byte command without data; how goes into byte 4, 2 for eject and 3 for closing the
// tray.
int tray_command(request_queue* q, gendisk* disk, u8 how) {
  request* rq = blk_get_request(q, WRITE, __GFP_WAIT);
  rq->flags |= REQ_BLOCK_PC;
  rq->data = nullptr;
  rq->data_len = 0;
  rq->timeout = BLK_DEFAULT_TIMEOUT;
  memset(rq->cmd, 0, sizeof(rq->cmd));
  rq->cmd[0] = 0x1B;
  rq->cmd[4] = how;
  rq->cmd_len = 6;
  int err = blk_execute_rq(q, disk, rq);
  blk_put_request(rq);
  return err;
}

int scsi_ioctl_on(request_queue* q, gendisk* disk, unsigned int cmd, unsigned long arg) {
  int val;
  switch (cmd) {
    case SG_GET_VERSION_NUM: return put_int(arg, 30527);
    case SCSI_IOCTL_GET_IDLUN: return put_int(arg, 0);
    case SCSI_IOCTL_GET_BUS_NUMBER: return put_int(arg, 0);
    case SG_SET_TIMEOUT: {
      int err = get_user(val, reinterpret_cast<int*>(arg));
      if (err) return err;
      // Stored at three times the caller's unit and divided again on reading: 100 is kept as 300
      // and reported as 100.
      q->sg_timeout = (u32)val * 3;
      return 0;
    }
    // The timeout is the ioctl's return value itself; arg is not used.
    case SG_GET_TIMEOUT: return (int)(q->sg_timeout / 3);
    case SG_GET_RESERVED_SIZE: return put_int(arg, (int)q->sg_reserved_size);
    case SG_SET_RESERVED_SIZE: {
      int err = get_user(val, reinterpret_cast<int*>(arg));
      if (err) return err;
      // The shift binds before the comparison, so the bound is max_sectors in bytes.
      if (val < 0 || val > (int)q->max_sectors << 9) return -EINVAL;
      q->sg_reserved_size = (u32)val;
      return 0;
    }
    case SG_EMULATED_HOST: return put_int(arg, 1);
    case SG_IO: return sg_io_ioctl(q, disk, arg);
    case CDROM_SEND_PACKET: return cdrom_send_packet(q, disk, arg);
    case CDROMEJECT: return tray_command(q, disk, 2);
    case CDROMCLOSETRAY: return tray_command(q, disk, 3);
    case SCSI_IOCTL_SEND_COMMAND:
      if (!arg) return -EINVAL;
      return send_command(q, disk, reinterpret_cast<u8*>(arg));
    default: return -ENOTTY;
  }
}

}  // namespace

int scsi_cmd_ioctl(gendisk* disk, unsigned int cmd, unsigned long arg) {
  request_queue* q = disk->queue;
  // A nonzero result from blk_get_queue means no reference was obtained. Otherwise the reference
  // is held for the whole command and dropped by the call after it, so do not return in between.
  if (!q || blk_get_queue(q)) return -ENXIO;
  int err = scsi_ioctl_on(q, disk, cmd, arg);
  blk_cleanup_queue(q);
  return err;
}
EXPORT_SYMBOL(scsi_cmd_ioctl);

int blkdev_ioctl(inode* inode, file* file, unsigned int cmd, unsigned long arg) {
  block_device* bdev = inode->i_bdev;
  gendisk* disk = bdev->bd_disk;
  request_queue* q = disk->queue;
  int ret, n;
  switch (cmd) {
    case BLKROSET:
      if (driver_answered(disk, inode, file, cmd, arg, &ret)) return ret;
      if (!capable(CAP_SYS_ADMIN)) return -EACCES;
      if (get_user(n, reinterpret_cast<int*>(arg))) return -EFAULT;
      set_device_ro(bdev, n);
      return 0;
    case BLKROGET:
      return put_int(arg, bdev_read_only(bdev) != 0);
    case BLKRRPART:
      return blkdev_reread_part(bdev);
    case BLKGETSIZE: {
      u64 sectors = (u64)i_size_read(bdev->bd_inode) >> 9;
      // The result is a long, which is 32 bits here, so sizes from 2 TiB up are refused;
      // BLKGETSIZE64 reports those in bytes.
      if (sectors > 0xFFFFFFFFull) return -EFBIG;
      return put_long(arg, (long)sectors);
    }
    case BLKFLSBUF:
      if (!capable(CAP_SYS_ADMIN)) return -EACCES;
      if (driver_answered(disk, inode, file, cmd, arg, &ret)) return ret;
      // Reached only if the driver has not answered. Writing out comes before invalidating, so
      // that no dirty data is lost.
      fsync_bdev(bdev);
      invalidate_bdev(bdev, 0);
      return 0;
    case BLKRASET:
    case BLKFRASET:
      if (!capable(CAP_SYS_ADMIN)) return -EACCES;
      if (!q) return -ENOTTY;
      // arg is the value itself, in 512-byte sectors, and is rounded down to whole 4096-byte
      // pages: 12 becomes 1 page and reads back as 8.
      q->backing_dev_info.ra_pages = (u32)arg * 512 / 4096;
      return 0;
    case BLKRAGET:
    case BLKFRAGET:
      if (!arg) return -EINVAL;
      if (!q) return -ENOTTY;
      return put_long(arg, (long)(q->backing_dev_info.ra_pages * 4096 / 512));
    case BLKSECTGET:
      if (!q) return -ENOTTY;
      // Writes two bytes, unlike the int-sized answers of the neighbouring cases.
      return copy_to_user(reinterpret_cast<void*>(arg), &q->max_sectors, sizeof(u16)) ? -EFAULT : 0;
    case BLKSSZGET:
      return put_int(arg, bdev_hardsect_size(bdev));
    case BLKPG:
      return blkpg_ioctl(bdev, reinterpret_cast<blkpg_ioctl_arg*>(arg));
    case BLKBSZGET:
      return put_int(arg, (int)bdev->bd_block_size);
    case BLKBSZSET:
      if (!capable(CAP_SYS_ADMIN)) return -EACCES;
      if (!arg) return -EINVAL;
      if (get_user(n, reinterpret_cast<int*>(arg))) return -EFAULT;
      // The claim, with the open file as holder, makes the change fail with -EBUSY when another
      // holder has the device. It is released whether or not set_blocksize succeeds.
      if (bd_claim(bdev, file) < 0) return -EBUSY;
      ret = set_blocksize(bdev, n);
      bd_release(bdev);
      return ret;
    case BLKGETSIZE64: {
      u64 size = (u64)i_size_read(bdev->bd_inode);
      return copy_to_user(reinterpret_cast<void*>(arg), &size, sizeof(size)) ? -EFAULT : 0;
    }
    default:
      return driver_ioctl(disk, inode, file, cmd, arg);
  }
}

}  // namespace tavro
