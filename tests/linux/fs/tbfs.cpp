/*
 * A small block-device file system for tests: superblock, one bitmap block, an inode table, and a
 * root directory of one block. Page reads and writes, writeback, bmap and direct I/O all reach the
 * device through map_block, which turns a file block into a device block and allocates from the
 * bitmap when asked. Mounting builds an Info, reached from the superblock, whose semaphore covers
 * bitmap, inode table and directory. Mount options choose between page routines, and the global
 * switches make allocation or mapping fail on demand. Changed metadata is put on an inode's list,
 * from which fsync writes it.
 */
#include "tests/linux/fs/tbfs.h"

#include "asm/errno.h"
#include "linux/buffer_head.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/mpage.h"
#include "linux/pagemap.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "tests/linux/fs/tbfs_layout.h"

namespace tbfs {

using namespace tavro;

// A negative value turns a switch off; the 0 is the count of allocations made since the last
// reset. With enospc_after at 2, two blocks are handed out and the third request gets -ENOSPC.
Switches switches = {-1, -1, 0};
void reset_switches() { switches = {-1, -1, 0}; }

namespace {

struct Info {
  Super disk;
  buffer_head* super_bh;   // held while mounted
  buffer_head* bitmap_bh;  // held while mounted
  // nobh decides the page operations of each file, cont only the prepare_write of the ordinary
  // ones, so with both set nobh wins.
  bool nobh, cont;
  semaphore lock;              // over the bitmap, the inode table and the directory
  loff_t cont_bytes[kInodes];  // what cont_prepare_write has filled, per inode
};
Info* info_of(super_block* sb) { return static_cast<Info*>(sb->s_fs_info); }

extern const address_space_operations page_ops, nobh_page_ops;
extern const file_operations file_ops, dir_ops;
extern const inode_operations file_inode_ops, dir_inode_ops;
extern const super_operations super_ops;

// The buffer of a metadata block, read when needed; null on a read error. A block whose
// write failed holds newer bytes than the device: it is kept, not read again over them.
buffer_head* read_block(super_block* sb, u32 block) {
  buffer_head* bh = sb_getblk(sb, block);
  if (!bh) return nullptr;
  // Waits for any transfer under way, so the flags are judged when it has ended. The buffer handed
  // back carries a reference that the caller must drop.
  lock_buffer(bh);
  if (!buffer_uptodate(bh) && buffer_write_io_error(bh)) set_buffer_uptodate(bh);
  unlock_buffer(bh);
  if (buffer_uptodate(bh)) return bh;
  ll_rw_block(READ, 1, &bh);
  wait_on_buffer(bh);
  if (buffer_uptodate(bh)) return bh;
  brelse(bh);
  return nullptr;
}

// The buffer of ino's inode-table block, and where in it the inode lies.
buffer_head* inode_block(super_block* sb, u32 ino, Inode** at) {
  // Inodes are numbered from the start of the table: with eight to a block, inode 10 is entry 2 of
  // the second block. The pointer reaches into the buffer, so it is good only while the caller
  // holds that; when the answer is null it is left unset.
  u32 per = sb->s_blocksize / sizeof(Inode);
  buffer_head* bh = read_block(sb, kInodeTable + ino / per);
  if (bh) *at = reinterpret_cast<Inode*>(bh->b_data) + ino % per;
  return bh;
}

// A free block, marked used (the switches may refuse it): its number, or a negative error.
long allocate(super_block* sb) {
  Info* in = info_of(sb);
  if (switches.enospc_after >= 0 && switches.allocations >= switches.enospc_after) return -ENOSPC;
  u8* bits = reinterpret_cast<u8*>(in->bitmap_bh->b_data);
  for (u32 b = in->disk.first_data; b < in->disk.blocks; b++) {
    // Block b is bit b % 8 of byte b / 8: block 19 is bit 3 of byte 2. The search starts at
    // first_data, so the metadata blocks before it are never handed out.
    if (bits[b / 8] & (1u << (b % 8))) continue;
    bits[b / 8] |= (u8)(1u << (b % 8));
    mark_buffer_dirty(in->bitmap_bh);
    // The count lives twice, in the Info and in the superblock's buffer; release does the same in
    // reverse. Both functions need in->lock held by the caller.
    in->disk.free_blocks--;
    reinterpret_cast<Super*>(in->super_bh->b_data)->free_blocks = in->disk.free_blocks;
    mark_buffer_dirty(in->super_bh);
    switches.allocations++;
    return b;
  }
  return -ENOSPC;
}

void release(super_block* sb, u32 b) {
  Info* in = info_of(sb);
  u8* bits = reinterpret_cast<u8*>(in->bitmap_bh->b_data);
  bits[b / 8] &= (u8) ~(1u << (b % 8));
  mark_buffer_dirty(in->bitmap_bh);
  in->disk.free_blocks++;
  reinterpret_cast<Super*>(in->super_bh->b_data)->free_blocks = in->disk.free_blocks;
  mark_buffer_dirty(in->super_bh);
}

// A fresh zeroed block of metadata, dirty and associated with inode.
long allocate_zeroed(inode* inode) {
  super_block* sb = inode->i_sb;
  long b = allocate(sb);
  if (b < 0) return b;
  // Taken without a read, since every byte is overwritten; marking it up to date afterwards keeps
  // read_block from fetching the old contents over the zeros.
  buffer_head* bh = sb_getblk(sb, (u32)b);
  if (!bh) {
    release(sb, (u32)b);
    return -EIO;
  }
  lock_buffer(bh);
  tavro::memset(bh->b_data, 0, bh->b_size);
  set_buffer_uptodate(bh);
  unlock_buffer(bh);
  mark_buffer_dirty_inode(bh, inode);
  brelse(bh);
  return b;
}

// Maps file block iblock; allocates it (and the indirect block) when create. The last direct
// block is a boundary: its indirect block, allocated next, follows it on the device.
int map_block(inode* inode, u32 iblock, buffer_head* bh_result, int create) {
  super_block* sb = inode->i_sb;
  if (switches.eio_block >= 0 && (u32)switches.eio_block == iblock) {
    // Fires once, for whichever inode asks for this file block first, and is then off.
    switches.eio_block = -1;
    return -EIO;
  }
  const u32 per = sb->s_blocksize / 4;
  // One indirect block of 4-byte numbers: 1024-byte blocks give 256 slots beyond the direct ones.
  // Past them a read sees a hole and a write gets -EFBIG.
  if (iblock >= kDirect + per) return create ? -EFBIG : 0;
  Info* in = info_of(sb);
  down(&in->lock);
  int err = 0;
  Inode* di;
  buffer_head* ibh = inode_block(sb, (u32)inode->i_ino, &di);
  buffer_head* xbh = nullptr;  // the indirect block, when the slot lies there
  u32* slot = nullptr;
  if (!ibh) {
    err = -EIO;
    goto out;
  }
  if (iblock < kDirect) {
    slot = &di->direct[iblock];
  } else {
    if (!di->indirect) {
      // No error and no mapping: the caller takes the unmapped buffer for a hole and shows zeros.
      if (!create) goto out;
      long b = allocate_zeroed(inode);
      if (b < 0) {
        err = (int)b;
        goto out;
      }
      di->indirect = (u32)b;
      mark_buffer_dirty_inode(ibh, inode);
    }
    xbh = read_block(sb, di->indirect);
    if (!xbh) {
      err = -EIO;
      goto out;
    }
    slot = reinterpret_cast<u32*>(xbh->b_data) + (iblock - kDirect);
  }
  if (!*slot) {
    if (!create) goto out;
    long b = allocate(sb);
    if (b < 0) {
      err = (int)b;
      goto out;
    }
    *slot = (u32)b;
    // The slot lies in the indirect block if one was read, else in the inode itself; whichever
    // holds it goes on the inode's list, so fsync writes it.
    mark_buffer_dirty_inode(xbh ? xbh : ibh, inode);
    inode->i_blocks += sb->s_blocksize >> 9;
    // Tells the page routines that the device's bytes here are stale, so they zero what the write
    // does not cover; the data block is not cleared here.
    set_buffer_new(bh_result);
    // A cont mount allocates in order from the end of what is filled: the filled area now
    // reaches past this block, which the page routines zero around the write.
    loff_t end = (loff_t)(iblock + 1) << inode->i_blkbits;
    if (in->cont && in->cont_bytes[inode->i_ino] < end) in->cont_bytes[inode->i_ino] = end;
  }
  map_bh(bh_result, sb, *slot);
  if (iblock == kDirect - 1) set_buffer_boundary(bh_result);
out:
  brelse(xbh);
  brelse(ibh);
  up(&in->lock);
  return err;
}

// Direct I/O maps one block a call.
int map_blocks(inode* inode, u32 iblock, unsigned long, buffer_head* bh_result, int create) {
  int err = map_block(inode, iblock, bh_result, create);
  if (!err) bh_result->b_size = 1u << inode->i_blkbits;
  return err;
}

int readpage(file*, page* page) { return block_read_full_page(page, map_block); }
int readpages(file*, address_space* mapping, list_head* pages, unsigned nr_pages) {
  return mpage_readpages(mapping, pages, nr_pages, map_block);
}
int writepage(page* page, writeback_control* wbc) { return block_write_full_page(page, map_block, wbc); }
int writepages(address_space* mapping, writeback_control* wbc) { return mpage_writepages(mapping, wbc, map_block); }
int prepare_write(file*, page* page, unsigned from, unsigned to) {
  inode* inode = page->mapping->host;
  Info* in = info_of(inode->i_sb);
  // cont_prepare_write fills the gap between the recorded end and the write with zeros, so the
  // write leaves no hole: with 1000 bytes filled, a write at 5000 first fills 1000 to 5000.
  if (in->cont) return cont_prepare_write(page, from, to, map_block, &in->cont_bytes[inode->i_ino]);
  return block_prepare_write(page, from, to, map_block);
}
int nobh_prepare(file*, page* page, unsigned from, unsigned to) {
  return nobh_prepare_write(page, from, to, map_block);
}
unsigned bmap(address_space* mapping, unsigned block) { return generic_block_bmap(mapping, block, map_block); }
int direct_io(int rw, kiocb* iocb, const iovec* iov, loff_t offset, unsigned long nr_segs) {
  inode* inode = iocb->ki_filp->f_dentry->d_inode->i_mapping->host;
  return (int)__blockdev_direct_IO(rw, iocb, inode, inode->i_sb->s_bdev, iov, offset, nr_segs, map_blocks,
                                   nullptr, 1);
}

const address_space_operations page_ops = {
    .writepage = writepage,
    .readpage = readpage,
    .sync_page = block_sync_page,
    .writepages = writepages,
    .set_page_dirty = nullptr,
    .readpages = readpages,
    .prepare_write = prepare_write,
    .commit_write = generic_commit_write,
    .bmap = bmap,
    .invalidatepage = nullptr,
    .releasepage = nullptr,
    .direct_IO = direct_io,
};
// The same as page_ops but for prepare and commit, which belong together: pages prepared without
// buffers must be committed by the routine that expects none.
const address_space_operations nobh_page_ops = {
    .writepage = writepage,
    .readpage = readpage,
    .sync_page = block_sync_page,
    .writepages = writepages,
    .set_page_dirty = nullptr,
    .readpages = readpages,
    .prepare_write = nobh_prepare,
    .commit_write = nobh_commit_write,
    .bmap = bmap,
    .invalidatepage = nullptr,
    .releasepage = nullptr,
    .direct_IO = direct_io,
};

// Copies the inode's size into its table block, dirty and associated with it.
int store_inode(inode* inode, bool associate) {
  Inode* di;
  Info* in = info_of(inode->i_sb);
  down(&in->lock);
  buffer_head* bh = inode_block(inode->i_sb, (u32)inode->i_ino, &di);
  if (bh) {
    di->size = (u64)inode->i_size;
    if (associate) {
      mark_buffer_dirty_inode(bh, inode);
    } else {
      mark_buffer_dirty(bh);
    }
    brelse(bh);
  }
  up(&in->lock);
  return bh ? 0 : -EIO;
}

// The data pages are written and waited for by the caller; here the blocks of metadata the
// inode dirtied, and its table block even when that is on the list of another inode of the
// same block (a buffer is on one inode's list at a time).
int fsync(file*, dentry* dentry, int) {
  inode* inode = dentry->d_inode;
  int err = store_inode(inode, true);
  int ret = sync_mapping_buffers(inode->i_mapping);
  Inode* di;
  // A write that failed in the sync above is remembered in ret, because read_block takes such a
  // buffer as valid again and the check below would not see it.
  buffer_head* bh = err ? nullptr : inode_block(inode->i_sb, (u32)inode->i_ino, &di);
  if (bh) {
    sync_dirty_buffer(bh);
    if (!buffer_uptodate(bh)) err = -EIO;
    brelse(bh);
  }
  return err ? err : ret;
}

void write_inode(inode* inode, int) {
  if (inode->i_ino != kRootIno) store_inode(inode, false);
}

// Frees the blocks past the new size; the partial block's tail is zeroed.
void truncate(inode* inode) {
  super_block* sb = inode->i_sb;
  Info* in = info_of(sb);
  // Done before the lock is taken: block_truncate_page calls map_block, which takes in->lock
  // itself and would wait for ever.
  if (in->nobh) {
    nobh_truncate_page(inode->i_mapping, inode->i_size);
  } else {
    block_truncate_page(inode->i_mapping, inode->i_size, map_block);
  }
  const u32 bs = sb->s_blocksize, per = bs / 4;
  // Rounded up, so a partly used block stays: with 1024-byte blocks a size of 1025 keeps 2, and a
  // size of 0 keeps none.
  const u32 keep = (u32)((inode->i_size + bs - 1) / bs);
  down(&in->lock);
  Inode* di;
  buffer_head* ibh = inode_block(sb, (u32)inode->i_ino, &di);
  if (ibh) {
    for (u32 n = keep; n < kDirect; n++)
      if (di->direct[n]) {
        release(sb, di->direct[n]);
        di->direct[n] = 0;
      }
    if (di->indirect) {
      buffer_head* xbh = read_block(sb, di->indirect);
      if (xbh) {
        u32* map = reinterpret_cast<u32*>(xbh->b_data);
        bool any = false;
        for (u32 k = 0; k < per; k++) {
          if (kDirect + k < keep) {
            any = any || map[k];
          } else if (map[k]) {
            release(sb, map[k]);
            map[k] = 0;
          }
        }
        mark_buffer_dirty_inode(xbh, inode);
        if (!any) {
          // Drops the buffer's dirty state along with the reference, so the dead map is not
          // written later over a block that may have been given to another use.
          bforget(xbh);
          release(sb, di->indirect);
          di->indirect = 0;
        } else {
          brelse(xbh);
        }
      }
    }
    di->size = (u64)inode->i_size;
    mark_buffer_dirty_inode(ibh, inode);
    brelse(ibh);
  }
  up(&in->lock);
  // Otherwise a later write further out would take the cut-off range as filled already and not
  // zero it.
  if (in->cont_bytes[inode->i_ino] > inode->i_size) in->cont_bytes[inode->i_ino] = inode->i_size;
}

inode* get_inode(super_block* sb, u32 ino) {
  inode* inode = iget_locked(sb, ino);
  // An inode already in memory comes back as it is, with its reference; only a new one arrives
  // locked and is filled in below.
  if (!inode || !(inode->i_state & INODE_NEW)) return inode;
  Inode* di;
  buffer_head* bh = inode_block(sb, ino, &di);
  if (!bh) {
    make_bad_inode(inode);
    unlock_new_inode(inode);
    iput(inode);
    return nullptr;
  }
  inode->i_mode = (umode_t)di->mode;
  inode->i_nlink = di->links;
  inode->i_size = (loff_t)di->size;
  inode->i_blksize = sb->s_blocksize;
  brelse(bh);
  Info* in = info_of(sb);
  in->cont_bytes[ino] = inode->i_size;
  if (S_ISDIR(inode->i_mode)) {
    inode->i_op = &dir_inode_ops;
    inode->i_fop = &dir_ops;
  } else {
    inode->i_op = &file_inode_ops;
    inode->i_fop = &file_ops;
    inode->i_mapping->a_ops = in->nobh ? &nobh_page_ops : &page_ops;
  }
  unlock_new_inode(inode);
  return inode;
}

// The root's one block of entries, read; null on a read error.
buffer_head* root_entries(super_block* sb) {
  Inode* di;
  buffer_head* ibh = inode_block(sb, kRootIno, &di);
  if (!ibh) return nullptr;
  u32 b = di->direct[0];
  brelse(ibh);
  return read_block(sb, b);
}

// The closing zero is part of the match, so "ab" does not match an entry "abc".
bool same_name(const DirEntry& e, const qstr& name) {
  return name.len <= kNameMax && !tavro::memcmp(e.name, name.name, name.len) && e.name[name.len] == 0;
}

dentry* lookup(inode* dir, dentry* dentry, nameidata*) {
  // The parameter hides the type dentry, hence the qualified name.
  if (dentry->d_name.len > kNameMax) return ERR_PTR<tavro::dentry>(-ENAMETOOLONG);
  super_block* sb = dir->i_sb;
  Info* in = info_of(sb);
  down(&in->lock);
  buffer_head* bh = root_entries(sb);
  u32 ino = 0;
  if (bh) {
    DirEntry* e = reinterpret_cast<DirEntry*>(bh->b_data);
    for (u32 n = 0; n < sb->s_blocksize / sizeof(DirEntry); n++)
      if (e[n].ino && same_name(e[n], dentry->d_name)) ino = e[n].ino;
    brelse(bh);
  }
  up(&in->lock);
  if (!bh) return ERR_PTR<tavro::dentry>(-EIO);
  inode* inode = nullptr;
  if (ino) {
    inode = get_inode(sb, ino);
    if (!inode) return ERR_PTR<tavro::dentry>(-EIO);
  }
  // With no entry found inode is null: the name is then cached as missing, and create can later
  // fill in this same dentry.
  d_instantiate(dentry, inode);
  d_rehash(dentry);
  return nullptr;
}

// A regular file: a free inode and a free entry of the root, both dirtied with the root.
int create(inode* dir, dentry* dentry, int mode, nameidata*) {
  if (dentry->d_name.len > kNameMax) return -ENAMETOOLONG;
  super_block* sb = dir->i_sb;
  Info* in = info_of(sb);
  down(&in->lock);
  // Stands unless a read fails: it answers for a full directory as well as for no free inode, a
  // free one being one whose mode is 0.
  int err = -ENOSPC;
  u32 ino = 0;
  buffer_head* dbh = root_entries(sb);
  if (!dbh) {
    up(&in->lock);
    return -EIO;
  }
  DirEntry* e = reinterpret_cast<DirEntry*>(dbh->b_data);
  DirEntry* slot = nullptr;
  for (u32 n = 0; n < sb->s_blocksize / sizeof(DirEntry) && !slot; n++)
    if (!e[n].ino) slot = &e[n];
  for (u32 i = kRootIno + 1; i < kInodes && slot && !ino; i++) {
    Inode* di;
    buffer_head* ibh = inode_block(sb, i, &di);
    if (!ibh) {
      err = -EIO;
      break;
    }
    if (!di->mode) {
      tavro::memset(di, 0, sizeof *di);
      di->mode = S_IFREG | ((u32)mode & 07777);
      di->links = 1;
      mark_buffer_dirty_inode(ibh, dir);
      ino = i;
    }
    brelse(ibh);
  }
  if (ino) {
    slot->ino = ino;
    tavro::memset(slot->name, 0, sizeof slot->name);
    tavro::memcpy(slot->name, dentry->d_name.name, dentry->d_name.len);
    mark_buffer_dirty_inode(dbh, dir);
  }
  brelse(dbh);
  up(&in->lock);
  if (!ino) return err;
  inode* inode = get_inode(sb, ino);
  if (!inode) return -EIO;
  d_instantiate(dentry, inode);
  return 0;
}

// Empty pieces are skipped, so "nobh,,cont" sets both; an unknown word gives -EINVAL, and a null
// string sets nothing.
int parse(Info* in, const char* options) {
  for (const char* p = options; p && *p;) {
    const char* end = p;
    while (*end && *end != ',') end++;
    u32 len = (u32)(end - p);
    if (len == 4 && !tavro::memcmp(p, "nobh", 4)) {
      in->nobh = true;
    } else if (len == 4 && !tavro::memcmp(p, "cont", 4)) {
      in->cont = true;
    } else if (len) {
      return -EINVAL;
    }
    p = *end ? end + 1 : end;
  }
  return 0;
}

int fill_super(super_block* sb, void* data, int) {
  Info* in = static_cast<Info*>(kmalloc(sizeof(Info), GFP_KERNEL));
  if (!in) return -ENOMEM;
  // Zeroed so that the failure path can pass buffers not yet read to brelse, which accepts null.
  tavro::memset(in, 0, sizeof *in);
  init_MUTEX(&in->lock);
  int err = parse(in, static_cast<const char*>(data));
  if (err) {
    kfree(in);
    return err;
  }
  err = -EINVAL;
  // The real block size is in the superblock, so that is first read with 512-byte blocks, the
  // smallest size allowed; the buffer is dropped before the size changes.
  if (!sb_set_blocksize(sb, 512)) goto fail;
  {
    buffer_head* bh = sb_bread(sb, kSuperBlock);
    if (!bh) {
      err = -EIO;
      goto fail;
    }
    tavro::memcpy(&in->disk, bh->b_data, sizeof in->disk);
    brelse(bh);
  }
  {
    const Super& d = in->disk;
    // A power of two has no bit in common with itself less one: 1024 & 1023 is 0, 1536 & 1535 is
    // not. The limit on blocks follows from the single bitmap block: 1024 bytes give 8192 bits.
    if (d.magic != kMagic || d.block_size < 512 || d.block_size > 4096 || (d.block_size & (d.block_size - 1)) ||
        d.inode_blocks != inode_blocks(d.block_size) || d.first_data != kInodeTable + d.inode_blocks ||
        d.first_data >= d.blocks || d.blocks > d.block_size * 8)
      goto fail;
    if (sb_set_blocksize(sb, (int)d.block_size) != (int)d.block_size) goto fail;
  }
  err = -EIO;
  in->super_bh = sb_bread(sb, kSuperBlock);
  in->bitmap_bh = sb_bread(sb, kBitmapBlock);
  if (!in->super_bh || !in->bitmap_bh) goto fail;
  // Needed before get_inode, which looks up the Info through the superblock.
  sb->s_fs_info = in;
  sb->s_magic = kMagic;
  sb->s_maxbytes = (loff_t)(kDirect + in->disk.block_size / 4) * in->disk.block_size;
  sb->s_op = &super_ops;
  {
    inode* root = get_inode(sb, kRootIno);
    if (!root) goto fail;
    if (!S_ISDIR(root->i_mode)) {
      iput(root);
      err = -EINVAL;
      goto fail;
    }
    // Takes over the reference on root when it succeeds; when it fails, the reference is still to
    // be dropped here.
    sb->s_root = d_alloc_root(root);
    if (!sb->s_root) {
      iput(root);
      err = -ENOMEM;
      goto fail;
    }
  }
  return 0;
fail:
  sb->s_fs_info = nullptr;
  brelse(in->super_bh);
  brelse(in->bitmap_bh);
  kfree(in);
  return err;
}

void put_super(super_block* sb) {
  Info* in = info_of(sb);
  brelse(in->super_bh);
  brelse(in->bitmap_bh);
  sb->s_fs_info = nullptr;
  kfree(in);
}

super_block* get_sb(file_system_type* t, int flags, const char* dev_name, void* data) {
  return get_sb_bdev(t, flags, dev_name, data, fill_super);
}

const file_operations file_ops = {
    .owner = nullptr,
    .llseek = generic_file_llseek,
    .read = generic_file_read,
    .aio_read = generic_file_aio_read,
    .write = generic_file_write,
    .aio_write = generic_file_aio_write,
    .readdir = nullptr,
    .poll = nullptr,
    .ioctl = nullptr,
    .mmap = generic_file_mmap,
    .open = generic_file_open,
    .flush = nullptr,
    .release = nullptr,
    .fsync = fsync,
    .aio_fsync = nullptr,
    .fasync = nullptr,
    .lock = nullptr,
    .readv = generic_file_readv,
    .writev = generic_file_writev,
    .sendfile = generic_file_sendfile,
};
const file_operations dir_ops = simple_dir_operations;
const inode_operations file_inode_ops = {.truncate = truncate};
const inode_operations dir_inode_ops = {.create = create, .lookup = lookup};
const super_operations super_ops = {.write_inode = write_inode, .put_super = put_super};

}  // namespace

// Lets code outside the unnamed namespace use the same mapping, with its lock and switches.
int get_block(inode* inode, u32 iblock, buffer_head* bh_result, int create) {
  return map_block(inode, iblock, bh_result, create);
}

file_system_type type = {"tbfs", FSTYPE_REQUIRES_DEV, get_sb, kill_block_super, nullptr, nullptr, {nullptr, nullptr}};

}  // namespace tbfs
