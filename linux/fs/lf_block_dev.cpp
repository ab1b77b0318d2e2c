// lf_block_dev: block devices. Each disk or partition is a record in an inode of the internal
// file system "bdev", whose mapping is the device's page cache: device nodes, mounts and the
// buffer layer all reach the device through it. Opening finds the disk of the number and keeps
// the partition bookkeeping; claims let one holder (a mount) have a device to itself.
#include "asm/errno.h"
#include "asm/page.h"
#include "asm/thread_info.h"
#include "asm/uaccess.h"
#include "linux/aio.h"
#include "linux/backing-dev.h"
#include "linux/blkdev.h"
#include "linux/buffer_head.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/genhd.h"
#include "linux/kdev_t.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/mpage.h"
#include "linux/namei.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/smp_lock.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/uio.h"
#include "os2/mm/om_slab.h"

#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
// Operation tables and static records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavro {

namespace {

// Turns a device number into a counted record, opens it against its driver, and serves file reads
// and writes from the record's own page cache. A path or node goes through bd_acquire to bdget,
// then do_open, which attaches the disk; blkdev_put undoes one open and drops one reference. A
// partition's first open also opens its whole disk and keeps that open until the partition's last
// close. bd_sem guards a record's open state, while bdev_lock guards the lists, node bindings and
// claims. A claim needs an open device and must be released before the matching put.
constexpr unsigned long kCtorVerify = 4;
constexpr u32 kBdevMagic = 0x62646576;

kmem_cache_t* bdev_cachep;
vfsmount* bd_mnt;
// Over all_bdevs, every bd_inodes list, the inodes' binding to their devices and the claims.
spinlock_t bdev_lock = SPIN_LOCK_UNLOCKED;
list_head all_bdevs = {&all_bdevs, &all_bdevs};

// Steps back from the embedded inode to the record around it, so the result has meaning only for
// inodes that came from bdev_alloc_inode.
bdev_inode* BDEV_I(inode* i) {
  return reinterpret_cast<bdev_inode*>(reinterpret_cast<char*>(i) - __builtin_offsetof(bdev_inode, vfs_inode));
}

inode* bdev_alloc_inode(super_block*) {
  auto* ei = static_cast<bdev_inode*>(kmem_cache_alloc(bdev_cachep, GFP_KERNEL));
  return ei ? &ei->vfs_inode : nullptr;
}

void bdev_destroy_inode(inode* i) { kmem_cache_free(bdev_cachep, BDEV_I(i)); }

// The slab runs this when an object is first built, not at each allocation. A freed record must
// therefore go back with its semaphores up, its lists empty and its open and claim counts at zero,
// since bdget does not reset them all.
void init_once(void* object, kmem_cache_t*, unsigned long flags) {
  // Does the work for a plain construct call only; a call that also carries kCtorVerify leaves the
  // object alone.
  if ((flags & (kCtorVerify | SLAB_CTOR_CONSTRUCTOR)) != SLAB_CTOR_CONSTRUCTOR) return;
  auto* ei = static_cast<bdev_inode*>(object);
  block_device* bdev = &ei->bdev;
  memset(bdev, 0, sizeof *bdev);
  sema_init(&bdev->bd_sem, 1);
  sema_init(&bdev->bd_mount_sem, 1);
  INIT_LIST_HEAD(&bdev->bd_inodes);
  INIT_LIST_HEAD(&bdev->bd_list);
  inode_init_once(&ei->vfs_inode);
}

// Under bdev_lock.
void __bd_forget(inode* i) {
  // Unlinking with a re-initialised entry lets the inode be bound or forgotten again later.
  // Pointing i_mapping back at the inode's own i_data keeps it from reaching into a record that
  // may be freed.
  list_del_init(&i->i_devices);
  i->i_bdev = nullptr;
  i->i_mapping = &i->i_data;
}

// Bound nodes hold no reference on the record, so they must be cut loose before its memory goes.
// Each __bd_forget removes the list's first entry, which is what ends the loop.
void bdev_clear_inode(inode* i) {
  block_device* bdev = &BDEV_I(i)->bdev;
  spin_lock(&bdev_lock);
  while (!list_empty(&bdev->bd_inodes)) __bd_forget(list_entry(bdev->bd_inodes.next, inode, i_devices));
  list_del_init(&bdev->bd_list);
  spin_unlock(&bdev_lock);
}

// generic_delete_inode makes the last iput destroy the inode instead of leaving it cached, so a
// record lives just as long as somebody holds a reference.
const super_operations bdev_sops = {.alloc_inode = bdev_alloc_inode,
                                    .destroy_inode = bdev_destroy_inode,
                                    .drop_inode = generic_delete_inode,
                                    .statfs = simple_statfs,
                                    .clear_inode = bdev_clear_inode};

super_block* bd_get_sb(file_system_type* fs_type, int, const char*, void*) {
  return get_sb_pseudo(fs_type, "bdev:", &bdev_sops, kBdevMagic);
}

file_system_type bd_type = {"bdev", 0, bd_get_sb, kill_anon_super, nullptr, nullptr, {nullptr, nullptr}};

// Callbacks for iget5_locked, which runs them under its hash lock: they must not sleep. The test
// compares the full device number because different numbers can share a hash value.
int bdev_test(inode* i, void* data) { return BDEV_I(i)->bdev.bd_dev == *static_cast<dev_t*>(data); }
int bdev_set(inode* i, void* data) {
  BDEV_I(i)->bdev.bd_dev = *static_cast<dev_t*>(data);
  return 0;
}

// Gives log2 of a power of two from 512 up. For 4096 the size halves to 2048, 1024, 512 and 256
// while bits goes 9, 10, 11, 12, so the result is 12; 512 gives 9.
u32 blksize_bits(u32 size) {
  u32 bits = 8;
  do {
    bits++;
    size >>= 1;
  } while (size > 256);
  return bits;
}

// The device's size in soft blocks; all ones while the size is unknown.
u32 max_block(block_device* bdev) {
  loff_t size = i_size_read(bdev->bd_inode);
  if (!size) return ~0u;
  // Rounds down, so a tail shorter than a block cannot be reached: 10240 bytes in 4096-byte blocks
  // give 2, and the valid blocks are 0 and 1.
  return (u32)(size >> blksize_bits(bdev->bd_block_size));
}

// Throws the cache away without writing anything back. Both callers run sync_blockdev first;
// without that, dirty data would be lost.
void kill_bdev(block_device* bdev) {
  invalidate_bdev(bdev, 1);
  truncate_inode_pages(bdev->bd_inode->i_mapping, 0);
}

}  // namespace

int blkdev_get_block(inode* i, u32 iblock, buffer_head* bh, int create) {
  if (iblock >= max_block(I_BDEV(i))) return create ? -EIO : 0;  // a read past the end: a hole
  // File block and device block are the same number here, since the file is the device itself.
  bh->b_bdev = I_BDEV(i);
  bh->b_blocknr = iblock;
  set_buffer_mapped(bh);
  return 0;
}

namespace {

int blkdev_get_blocks(inode* i, u32 iblock, unsigned long max_blocks, buffer_head* bh, int) {
  // The sum is taken in 64 bits: block 0xFFFFFFFF plus 2 would wrap to 1 in 32 bits and pass the
  // test. A run that crosses the end is refused whole, not shortened.
  if ((u64)iblock + max_blocks > max_block(I_BDEV(i))) return -EIO;
  bh->b_bdev = I_BDEV(i);
  bh->b_blocknr = iblock;
  // The whole run is mapped at once: 8 blocks with i_blkbits 12 make b_size 32768.
  bh->b_size = (u32)max_blocks << i->i_blkbits;
  set_buffer_mapped(bh);
  return 0;
}

int blkdev_writepage(page* p, writeback_control* wbc) { return block_write_full_page(p, blkdev_get_block, wbc); }
int blkdev_readpage(file*, page* p) { return block_read_full_page(p, blkdev_get_block); }
int blkdev_prepare_write(file*, page* p, unsigned int from, unsigned int to) {
  return block_prepare_write(p, from, to, blkdev_get_block);
}
int blkdev_commit_write(file*, page* p, unsigned int from, unsigned int to) {
  return block_commit_write(p, from, to);
}
int blkdev_direct_IO(int rw, kiocb* iocb, const iovec* iov, loff_t offset, unsigned long nr_segs) {
  // The host of f_mapping is the record's inode. The inode of the opened node would be wrong for
  // I_BDEV.
  inode* i = iocb->ki_filp->f_mapping->host;
  return __blockdev_direct_IO(rw, iocb, i, I_BDEV(i), iov, offset, nr_segs, blkdev_get_blocks, nullptr, 0);
}

// Takes over the caller's reference to bdev: success keeps it for the later blkdev_put, and every
// failure drops it here. Callers must not put the record again after an error.
int do_open(block_device* bdev, file* filp) {
  int part = 0;
  int ret = -ENXIO;
  // From here on the file works on the device's cache, whichever node it was opened through; the
  // other file operations find the record by way of this mapping.
  filp->f_mapping = bdev->bd_inode->i_mapping;
  lock_kernel();
  // Also sets part: 0 for the whole disk, otherwise the partition's number counted from 1. The
  // disk and its driver module are held from here and have to be given back on each path that does
  // not store them.
  gendisk* disk = get_gendisk(bdev->bd_dev, &part);
  if (!disk) {
    unlock_kernel();
    bdput(bdev);
    return ret;
  }
  // Read while the disk is still held, because the paths below put the disk before they put the
  // module.
  module* owner = disk->fops->owner;

  down(&bdev->bd_sem);
  if (!bdev->bd_openers) {
    bdev->bd_disk = disk;
    // Pointing at itself marks a whole disk. For a partition it is provisional: if opening the
    // whole disk fails, out_first sees no other device to close.
    bdev->bd_contains = bdev;
    if (!part) {
      ret = 0;
      if (disk->fops->open) {
        ret = disk->fops->open(bdev->bd_inode, filp);
        if (ret) goto out_first;
      }
      if (!bdev->bd_openers) {
        // Capacity counts 512-byte sectors, so 2880 sectors become 1474560 bytes. The cast comes
        // before the shift to keep large disks from overflowing 32 bits.
        bd_set_size(bdev, (loff_t)disk->capacity << 9);
        backing_dev_info* bdi = blk_get_backing_dev_info(bdev);
        bdev->bd_inode->i_data.backing_dev_info = bdi ? bdi : &default_backing_dev_info;
      }
      // check_disk_change only leaves the mark; the partition table is read again here, with
      // bd_sem held.
      if (bdev->bd_invalidated) rescan_partitions(disk, bdev);
    } else {
      block_device* whole = bdget(disk_devt(disk));
      ret = -ENOMEM;
      if (!whole) goto out_first;
      // Recursion one level deep, since the whole disk has part 0. On failure the call has already
      // dropped the reference bdget gave.
      ret = blkdev_get(whole, filp->f_mode, filp->f_flags);
      if (ret) goto out_first;
      bdev->bd_contains = whole;
      down(&whole->bd_sem);
      // Counts opens of the disk's partitions, not partitions in use: two opens of one partition
      // and one of another make 3.
      whole->bd_part_count++;
      hd_struct* p = disk->part[part - 1];
      bdev->bd_inode->i_data.backing_dev_info = whole->bd_inode->i_data.backing_dev_info;
      // Tested under the whole disk's bd_sem, which the rescans in this function also hold, so the
      // entry cannot be replaced by one of them between the test and the kobject_get.
      if (!(disk->flags & GENHD_FL_UP) || !p || !p->nr_sects) {
        whole->bd_part_count--;
        up(&whole->bd_sem);
        ret = -ENXIO;
        goto out_first;
      }
      // Keeps the partition entry alive for as long as bd_part points to it; the last blkdev_put
      // gives it back.
      kobject_get(&p->kobj);
      bdev->bd_part = p;
      bd_set_size(bdev, (loff_t)p->nr_sects << 9);
      up(&whole->bd_sem);
    }
  } else {
    // The record holds the disk and its module from its first open.
    put_disk(disk);
    module_put(owner);
    if (bdev->bd_contains == bdev) {
      if (bdev->bd_disk->fops->open) {
        // A whole disk's driver is called at every open, and blkdev_put calls release just as
        // often. A failure here leaves the earlier openers' state alone and drops only this
        // caller's reference.
        ret = bdev->bd_disk->fops->open(bdev->bd_inode, filp);
        if (ret) goto out;
      }
      if (bdev->bd_invalidated) rescan_partitions(bdev->bd_disk, bdev);
    } else {
      // A later open of a partition does not open the whole disk again; the open made the first
      // time still stands, and only the count goes up.
      down(&bdev->bd_contains->bd_sem);
      bdev->bd_contains->bd_part_count++;
      up(&bdev->bd_contains->bd_sem);
    }
  }
  bdev->bd_openers++;
  up(&bdev->bd_sem);
  unlock_kernel();
  // Not ret: a later open of a partition arrives here with ret still at its initial -ENXIO.
  return 0;

out_first:
  // Undoes a failed first open, so that the next attempt finds bd_openers at 0 and starts afresh.
  // The whole disk is closed only if bd_contains had already moved to it.
  bdev->bd_disk = nullptr;
  bdev->bd_inode->i_data.backing_dev_info = &default_backing_dev_info;
  if (bdev != bdev->bd_contains) blkdev_put(bdev->bd_contains);
  bdev->bd_contains = nullptr;
  put_disk(disk);
  module_put(owner);
out:
  up(&bdev->bd_sem);
  unlock_kernel();
  bdput(bdev);
  return ret;
}

loff_t block_llseek(file* filp, loff_t offset, int origin) {
  // Sizes come from the device's inode, not the node's. A position exactly at the end is allowed,
  // one byte beyond it gives -EINVAL.
  inode* bd_inode = filp->f_mapping->host;
  down(&bd_inode->i_sem);
  loff_t size = i_size_read(bd_inode);
  if (origin == 2)
    offset += size;
  else if (origin == 1)
    offset += filp->f_pos;
  loff_t ret = -EINVAL;
  if (offset >= 0 && offset <= size) {
    if (offset != filp->f_pos) filp->f_pos = offset;
    ret = offset;
  }
  up(&bd_inode->i_sem);
  return ret;
}

int block_fsync(file* filp, dentry*, int) { return sync_blockdev(I_BDEV(filp->f_mapping->host)); }

int blkdev_file_write(file* filp, const char* buf, unsigned int count, loff_t* ppos) {
  iovec local = {const_cast<char*>(buf), count};
  return generic_file_write_nolock(filp, &local, 1, ppos);
}

int blkdev_file_aio_write(kiocb* iocb, const char* buf, unsigned int count, loff_t) {
  iovec local = {const_cast<char*>(buf), count};
  // The position is taken from the iocb, and the offset argument is ignored.
  return generic_file_aio_write_nolock(iocb, &local, 1, &iocb->ki_pos);
}

int block_ioctl(inode*, file* filp, unsigned int cmd, unsigned long arg) {
  return blkdev_ioctl(filp->f_mapping->host, filp, cmd, arg);
}

int blkdev_close(inode*, file* filp) {
  block_device* bdev = I_BDEV(filp->f_mapping->host);
  // A file is its own holder only after an exclusive open in blkdev_open. The claim goes first
  // because bd_release follows bd_contains, which the last blkdev_put clears.
  if (bdev->bd_holder == filp) bd_release(bdev);
  return blkdev_put(bdev);
}

// The marker a whole disk holds while its partitions are claimed.
void* const kPartitionsClaimed = reinterpret_cast<void*>(&bd_claim);

}  // namespace

super_block* blockdev_superblock;

const address_space_operations def_blk_aops = {
    .writepage = blkdev_writepage,
    .readpage = blkdev_readpage,
    .sync_page = block_sync_page,
    .writepages = generic_writepages,
    .set_page_dirty = nullptr,  // device pages are dirtied through their buffers
    .readpages = nullptr,
    .prepare_write = blkdev_prepare_write,
    .commit_write = blkdev_commit_write,
    .bmap = nullptr,
    .invalidatepage = nullptr,
    .releasepage = nullptr,
    .direct_IO = blkdev_direct_IO,
};

// The inode handed to ioctl and release is the device node's, so these operations ignore it and go
// through f_mapping, which do_open has redirected.
file_operations def_blk_fops = {
    .owner = nullptr,
    .llseek = block_llseek,
    .read = generic_file_read,
    .aio_read = generic_file_aio_read,
    .write = blkdev_file_write,
    .aio_write = blkdev_file_aio_write,
    .readdir = nullptr,
    .poll = nullptr,
    .ioctl = block_ioctl,
    .mmap = generic_file_mmap,
    .open = blkdev_open,
    .flush = nullptr,
    .release = blkdev_close,
    .fsync = block_fsync,
    .aio_fsync = nullptr,
    .fasync = nullptr,
    .lock = nullptr,
    .readv = generic_file_readv,
    .writev = generic_file_write_nolock,
    .sendfile = generic_file_sendfile,
    .sendpage = nullptr,
    .get_unmapped_area = nullptr,
    .fcntl = nullptr,
};
EXPORT_SYMBOL(def_blk_fops);

// Only for inodes of the bdev file system. Given a device node's inode it would compute an address
// in unrelated memory; bd_acquire is the way from a node.
block_device* I_BDEV(inode* i) { return &BDEV_I(i)->bdev; }
EXPORT_SYMBOL(I_BDEV);

// Has to run before the first bdget, which needs blockdev_superblock. The slab cache comes before
// the mount because the mount allocates its root inode through bdev_alloc_inode.
void bdev_cache_init(void) {
  bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev_inode), 0, SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT,
                                  init_once, nullptr);
  if (!bdev_cachep) panic("Cannot create bdev_cache SLAB cache");
  if (register_filesystem(&bd_type)) panic("Cannot register bdev pseudo-fs");
  bd_mnt = kern_mount(&bd_type);
  if (IS_ERR(bd_mnt)) panic("Cannot create bdev pseudo-fs");
  blockdev_superblock = bd_mnt->mnt_sb;
}

block_device* bdget(dev_t dev) {
  // The hash is a plain sum, so 8:1 and 7:2 both give 9 and bdev_test tells them apart. The caller
  // owns one reference, to be dropped with bdput or passed to an open.
  inode* i = iget5_locked(blockdev_superblock, MAJOR(dev) + MINOR(dev), bdev_test, bdev_set, &dev);
  if (!i) return nullptr;
  block_device* bdev = &BDEV_I(i)->bdev;
  // A new inode comes back locked, and others looking up the same number wait until
  // unlock_new_inode. The fields must be complete before that call.
  if (i->i_state & INODE_NEW) {
    bdev->bd_contains = nullptr;
    bdev->bd_inode = i;
    bdev->bd_block_size = 1u << i->i_blkbits;
    bdev->bd_part_count = 0;
    bdev->bd_invalidated = 0;
    i->i_mode = S_IFBLK;
    i->i_rdev = dev;
    i->i_bdev = bdev;
    i->i_data.a_ops = &def_blk_aops;
    mapping_set_gfp_mask(&i->i_data, GFP_KERNEL);
    i->i_data.backing_dev_info = &default_backing_dev_info;
    spin_lock(&bdev_lock);
    list_add(&bdev->bd_list, &all_bdevs);
    spin_unlock(&bdev_lock);
    unlock_new_inode(i);
  }
  return bdev;
}
EXPORT_SYMBOL(bdget);

void bdput(block_device* bdev) { iput(bdev->bd_inode); }
EXPORT_SYMBOL(bdput);

block_device* bd_acquire(inode* i) {
  spin_lock(&bdev_lock);
  block_device* bdev = i->i_bdev;
  // The cached pointer carries no reference, so igrab may find the inode already being freed; the
  // slow path then gets a fresh record.
  if (bdev && igrab(bdev->bd_inode)) {
    spin_unlock(&bdev_lock);
    return bdev;
  }
  spin_unlock(&bdev_lock);
  // Called without the spinlock because the look-up can allocate and sleep. Another opener may
  // bind the node meanwhile, so i_bdev is tested again before linking; linking twice would corrupt
  // the list.
  bdev = bdget(i->i_rdev);
  if (!bdev) return nullptr;
  spin_lock(&bdev_lock);
  if (i->i_bdev) __bd_forget(i);  // bound to a record on its way out
  i->i_bdev = bdev;
  i->i_mapping = bdev->bd_inode->i_mapping;
  list_add(&i->i_devices, &bdev->bd_inodes);
  spin_unlock(&bdev_lock);
  return bdev;
}

void bd_forget(inode* i) {
  spin_lock(&bdev_lock);
  if (i->i_bdev) __bd_forget(i);
  spin_unlock(&bdev_lock);
}

unsigned long nr_blockdev_pages(void) {
  unsigned long n = 0;
  spin_lock(&bdev_lock);
  for (list_head* l = all_bdevs.next; l != &all_bdevs; l = l->next)
    n += list_entry(l, block_device, bd_list)->bd_inode->i_mapping->nrpages;
  spin_unlock(&bdev_lock);
  return n;
}

int set_blocksize(block_device* bdev, int size) {
  // A power of two shares no bit with the number below it: 1024 & 1023 is 0, but 1536 & 1535 is
  // 1024 and is refused.
  if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1))) return -EINVAL;
  if (size < bdev_hardsect_size(bdev)) return -EINVAL;
  if (bdev->bd_block_size != (u32)size) {
    // Dirty data goes out while the old block size still applies. The cache is emptied after the
    // change, since its pages may carry buffers cut to the old size.
    sync_blockdev(bdev);
    bdev->bd_block_size = (u32)size;
    bdev->bd_inode->i_blkbits = blksize_bits((u32)size);
    kill_bdev(bdev);
  }
  return 0;
}
EXPORT_SYMBOL(set_blocksize);

// Returns the size on success and 0 on failure, the reverse of set_blocksize. The superblock's
// fields change only once the device has accepted the size.
int sb_set_blocksize(super_block* sb, int size) {
  if (set_blocksize(sb->s_bdev, size)) return 0;
  sb->s_blocksize = (u32)size;
  sb->s_blocksize_bits = (u8)blksize_bits((u32)size);
  return size;
}
EXPORT_SYMBOL(sb_set_blocksize);

int sb_min_blocksize(super_block* sb, int size) {
  int minsize = bdev_hardsect_size(sb->s_bdev);
  // A request for 1024 on a device with 2048-byte sectors becomes 2048, which callers learn from
  // the return value.
  if (size < minsize) size = minsize;
  return sb_set_blocksize(sb, size);
}
EXPORT_SYMBOL(sb_min_blocksize);

void bd_set_size(block_device* bdev, loff_t size) {
  u32 bsize = (u32)bdev_hardsect_size(bdev);
  i_size_write(bdev->bd_inode, size);
  // Doubles the block size while the device stays a whole number of blocks, up to a page. For
  // 10240 bytes and 512-byte sectors it passes 512 and 1024, then stops at 2048 because that bit
  // is set in the size.
  while (bsize < PAGE_CACHE_SIZE) {
    if (size & bsize) break;
    bsize <<= 1;
  }
  bdev->bd_block_size = bsize;
  bdev->bd_inode->i_blkbits = blksize_bits(bsize);
}
EXPORT_SYMBOL(bd_set_size);

int blkdev_get(block_device* bdev, int mode, unsigned int flags) {
  // A kernel open has no file of its own: one made for the call carries mode and flags.
  file fake_file = {};
  dentry fake_dentry = {};
  fake_file.f_mode = (u16)mode;
  fake_file.f_flags = flags;
  fake_file.f_dentry = &fake_dentry;
  fake_dentry.d_inode = bdev->bd_inode;
  return do_open(bdev, &fake_file);
}
EXPORT_SYMBOL(blkdev_get);

int blkdev_open(inode* i, file* filp) {
  filp->f_flags |= FILE_FL_LARGEFILE;
  block_device* bdev = bd_acquire(i);
  if (!bdev) return -ENOMEM;
  int res = do_open(bdev, filp);
  if (res) return res;
  if (!(filp->f_flags & FILE_FL_EXCL)) return 0;
  // The file itself is the holder, which blkdev_close recognises. If the claim fails, blkdev_put
  // undoes both the open and the reference.
  res = bd_claim(bdev, filp);
  if (!res) return 0;
  blkdev_put(bdev);
  return res;
}
EXPORT_SYMBOL(blkdev_open);

int blkdev_put(block_device* bdev) {
  int ret = 0;
  inode* bd_inode = bdev->bd_inode;
  gendisk* disk = bdev->bd_disk;
  down(&bdev->bd_sem);
  lock_kernel();
  // The last close writes back and empties the cache before the driver's release and before the
  // disk is let go, while the device can still take the data.
  if (!--bdev->bd_openers) {
    sync_blockdev(bdev);
    kill_bdev(bdev);
  }
  if (bdev->bd_contains == bdev) {
    if (disk->fops->release) ret = disk->fops->release(bd_inode, nullptr);
  } else {
    down(&bdev->bd_contains->bd_sem);
    bdev->bd_contains->bd_part_count--;
    up(&bdev->bd_contains->bd_sem);
  }
  if (!bdev->bd_openers) {
    // Read before put_disk, which may free the disk.
    module* owner = disk->fops->owner;
    put_disk(disk);
    module_put(owner);
    if (bdev->bd_contains != bdev) {
      kobject_put(&bdev->bd_part->kobj);
      bdev->bd_part = nullptr;
    }
    bdev->bd_disk = nullptr;
    bdev->bd_inode->i_data.backing_dev_info = &default_backing_dev_info;
    // Closes the whole disk that this partition's first open had opened.
    if (bdev != bdev->bd_contains) blkdev_put(bdev->bd_contains);
    bdev->bd_contains = nullptr;
  }
  unlock_kernel();
  up(&bdev->bd_sem);
  // Comes last: it may free the record, and with it the semaphore released just above.
  bdput(bdev);
  return ret;
}
EXPORT_SYMBOL(blkdev_put);

block_device* open_by_devnum(dev_t dev, unsigned int mode) {
  block_device* bdev = bdget(dev);
  if (!bdev) return ERR_PTR<block_device>(-ENOMEM);
  // On failure the reference from bdget is already gone, so only the error is returned.
  int err = blkdev_get(bdev, (int)mode, (mode & FILE_MODE_WRITE) ? FILE_FL_RDWR : FILE_FL_RDONLY);
  return err ? ERR_PTR<block_device>(err) : bdev;
}
EXPORT_SYMBOL(open_by_devnum);

// With partition 1 claimed by A, the whole disk holds the marker: B may still claim partition 2,
// but a claim on the whole disk gets -EBUSY. A claimed whole disk likewise refuses its partitions.
// The same holder may claim repeatedly and must release as often. The device must be open, as
// bd_contains is followed.
int bd_claim(block_device* bdev, void* holder) {
  int res;
  spin_lock(&bdev_lock);
  if (bdev->bd_holder == holder)
    res = 0;
  else if (bdev->bd_holder)
    res = -EBUSY;
  else if (bdev->bd_contains == bdev)
    res = 0;
  else if (bdev->bd_contains->bd_holder == kPartitionsClaimed)
    res = 0;
  else if (bdev->bd_contains->bd_holder)
    res = -EBUSY;
  else
    res = 0;
  if (!res) {
    // For a whole disk both halves hit the same record, so one claim counts 2, and the holder must
    // be stored after the marker to replace it. bd_release takes both counts off again.
    bdev->bd_contains->bd_holders++;
    bdev->bd_contains->bd_holder = kPartitionsClaimed;
    bdev->bd_holders++;
    bdev->bd_holder = holder;
  }
  spin_unlock(&bdev_lock);
  return res;
}
EXPORT_SYMBOL(bd_claim);

void bd_release(block_device* bdev) {
  spin_lock(&bdev_lock);
  if (!--bdev->bd_contains->bd_holders) bdev->bd_contains->bd_holder = nullptr;
  if (!--bdev->bd_holders) bdev->bd_holder = nullptr;
  spin_unlock(&bdev_lock);
}
EXPORT_SYMBOL(bd_release);

// Hands back a referenced record that is not yet open. The path is released only after bd_acquire,
// because it keeps the node's inode alive until then.
block_device* lookup_bdev(const char* path) {
  if (!path || !*path) return ERR_PTR<block_device>(-EINVAL);
  nameidata nd;
  int error = path_lookup(path, ND_FOLLOW, &nd);
  if (error) return ERR_PTR<block_device>(error);
  inode* i = nd.dentry->d_inode;
  block_device* bdev = nullptr;
  if (!i)
    error = -ENOENT;
  else if (!S_ISBLK(i->i_mode))
    error = -ENOTBLK;
  else if (nd.mnt->mnt_flags & MNT_NODEV)
    error = -EACCES;
  else if (!(bdev = bd_acquire(i)))
    error = -ENOMEM;
  path_release(&nd);
  return error ? ERR_PTR<block_device>(error) : bdev;
}

block_device* open_bdev_excl(const char* path, int flags, void* holder) {
  int mode = FILE_MODE_READ;
  if (!((u32)flags & MS_RDONLY)) mode |= FILE_MODE_WRITE;
  block_device* bdev = lookup_bdev(path);
  if (IS_ERR(bdev)) return bdev;
  int error = blkdev_get(bdev, mode, 0);
  if (error) return ERR_PTR<block_device>(error);
  // Stays the result when writing is asked of a read-only device; no claim is tried then, and the
  // open is undone below.
  error = -EACCES;
  if (!(mode & FILE_MODE_WRITE) || !bdev_read_only(bdev)) error = bd_claim(bdev, holder);
  if (!error) return bdev;
  blkdev_put(bdev);
  return ERR_PTR<block_device>(error);
}
EXPORT_SYMBOL(open_bdev_excl);

void close_bdev_excl(block_device* bdev) {
  // Must precede the put, which may clear bd_contains and free the record.
  bd_release(bdev);
  blkdev_put(bdev);
}
EXPORT_SYMBOL(close_bdev_excl);

// Needs an open device, since it follows bd_disk. Returns 1 after a media change; busy inodes are
// only reported and do not stop the revalidation.
int check_disk_change(block_device* bdev) {
  gendisk* disk = bdev->bd_disk;
  block_device_operations* bdops = disk->fops;
  if (!bdops->media_changed || !bdops->media_changed(disk)) return 0;
  if (__invalidate_device(bdev, 0)) printk("VFS: busy inodes on changed media.\n");
  if (bdops->revalidate_disk) bdops->revalidate_disk(disk);
  // A disk with a single minor has no room for partitions, so no rescan is requested.
  if (disk->minors > 1) bdev->bd_invalidated = 1;
  return 1;
}
EXPORT_SYMBOL(check_disk_change);

int ioctl_by_bdev(block_device* bdev, unsigned int cmd, unsigned long arg) {
  thread_info* ti = current_thread_info();
  u32 old = ti->addr_limit;
  // Lets the ioctl's user-copy routines accept a kernel address in arg. The old limit must be
  // restored on every way out, or the task would keep the wider one.
  ti->addr_limit = KERNEL_DS;
  int res = blkdev_ioctl(bdev->bd_inode, nullptr, cmd, arg);
  ti->addr_limit = old;
  return res;
}
EXPORT_SYMBOL(ioctl_by_bdev);

int generic_writepages(address_space* mapping, writeback_control* wbc) {
  // Without a get_block function the pages go out one by one through the mapping's own writepage.
  return mpage_writepages(mapping, wbc, nullptr);
}

}  // namespace tavro
