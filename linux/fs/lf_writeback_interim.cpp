// Stand-ins for the inode write-back of the virtual file system, until it exists. Every dirty
// inode is on one list, newest at the head, whatever its super block, and a pass writes the
// pages of the oldest first; an inode written clean goes back to the inode cache's lists.
// Inode attributes are written only by write_inode_now, through the file system's slot.
#include "asm/bitops.h"
#include "linux/backing-dev.h"
#include "linux/fs.h"
#include "linux/fs/lf_interim.h"
#include "linux/jiffies.h"
#include "linux/list.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/spinlock.h"
#include "linux/writeback.h"

namespace tavro {

LIST_HEAD(qv_dirty_inodes);

namespace {

inode* inode_of(list_head* l) { return list_entry(l, inode, i_list); }

bool dirtied_after(const inode* i, unsigned long when) { return (long)(i->dirtied_when - when) > 0; }

}  // namespace

void __mark_inode_dirty(inode* inode, int flags) {
  super_block* sb = inode->i_sb;
  if ((flags & (int)(INODE_DIRTY_SYNC | INODE_DIRTY_DATASYNC)) && sb && sb->s_op &&
      sb->s_op->dirty_inode)
    sb->s_op->dirty_inode(inode);
  if ((inode->i_state & (u32)flags) == (u32)flags) return;
  spin_lock(&inode_lock);
  bool was_dirty = inode->i_state & INODE_DIRTY;
  inode->i_state |= (u32)flags;
  if (!was_dirty) {
    inode->dirtied_when = jiffies;
    if (inode->i_list.next) list_del(&inode->i_list);
    list_add(&inode->i_list, &qv_dirty_inodes);
  }
  spin_unlock(&inode_lock);
}
EXPORT_SYMBOL(__mark_inode_dirty);

// The pass takes the whole list, so that inodes dirtied meanwhile wait for the next one, and
// puts back what it did not finish in its old order behind them.
void writeback_inodes(writeback_control* wbc) {
  if (!qv_fs_interim.writeback_inodes++) qv_fs_interim.first_wbc = *wbc;
  qv_fs_interim.last_wbc = *wbc;
  LIST_HEAD(io);
  LIST_HEAD(kept);
  spin_lock(&inode_lock);
  if (!list_empty(&qv_dirty_inodes)) {
    io.next = qv_dirty_inodes.next;
    io.prev = qv_dirty_inodes.prev;
    io.next->prev = &io;
    io.prev->next = &io;
    INIT_LIST_HEAD(&qv_dirty_inodes);
  }
  while (!list_empty(&io) && wbc->nr_to_write > 0) {
    inode* i = inode_of(io.prev);
    list_del(&i->i_list);
    address_space* mapping = i->i_mapping;
    if ((wbc->older_than_this && dirtied_after(i, *wbc->older_than_this)) ||
        (wbc->bdi && mapping->backing_dev_info != wbc->bdi)) {
      list_add(&i->i_list, &kept);
      continue;
    }
    // Off every list while it is written: nobody else takes it meanwhile.
    INIT_LIST_HEAD(&i->i_list);
    spin_unlock(&inode_lock);
    do_writepages(mapping, wbc);
    spin_lock(&inode_lock);
    if (!mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) i->i_state &= ~INODE_DIRTY_PAGES;
    if (i->i_state & INODE_DIRTY)
      list_add(&i->i_list, &kept);
    else
      list_add(&i->i_list, atomic_read(&i->i_count) ? &inode_in_use : &inode_unused);
  }
  while (!list_empty(&io)) {
    list_head* l = io.next;
    list_del(l);
    list_add_tail(l, &qv_dirty_inodes);
  }
  while (!list_empty(&kept)) {
    list_head* l = kept.next;
    list_del(l);
    list_add_tail(l, &qv_dirty_inodes);
  }
  spin_unlock(&inode_lock);
}

int writeback_in_progress(backing_dev_info* bdi) { return test_bit(BDI_pdflush, &bdi->state); }

void sync_supers(void) { qv_fs_interim.sync_supers++; }

int write_inode_now(inode* inode, int sync) {
  super_block* sb = inode->i_sb;
  if (sb && sb->s_op && sb->s_op->write_inode) sb->s_op->write_inode(inode, sync);
  return 0;
}
EXPORT_SYMBOL(write_inode_now);

// The data is written and waited for; the inode itself has no file system to go to.
int generic_osync_inode(inode*, address_space* mapping, int what) {
  qv_fs_interim.osync++;
  qv_fs_interim.osync_what = what;
  if (!(what & OSYNC_DATA)) return 0;
  int err = filemap_fdatawrite(mapping);
  int err2 = filemap_fdatawait(mapping);
  return err ? err : err2;
}
EXPORT_SYMBOL(generic_osync_inode);

}  // namespace tavro
