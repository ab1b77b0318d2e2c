// lf_fs_writeback: inode write-back. An inode whose attributes or pages become dirty goes to
// the head of its super block's s_dirty, so the tail holds the oldest; a pass moves the dirty
// list to s_io and writes from its tail, each inode's pages through its mapping and its
// attributes through write_inode, with INODE_LOCKED set while it is in flight. The memory
// layer's periodic and background write-out, sync and the single-file callers (fsync, O_SYNC
// writes) all come through here.
#include "asm/bitops.h"
#include "asm/errno.h"
#include "linux/backing-dev.h"
#include "linux/fs.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/list.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/swap.h"
#include "linux/writeback.h"

namespace tavro {

int block_dump;

void (*qv_writeback_inodes_hook)(writeback_control* wbc);

namespace {

constexpr const char* kModule = "lf_fs_writeback";
constexpr s32 kWriteAll = 0x7FFFFFFF;

// A locked no-op on the stack: no load or store moves across it.
inline void full_barrier() { asm volatile("lock; addl $0, (%%esp)" : : : "memory", "cc"); }

inode* inode_of(list_head* l) { return list_entry(l, inode, i_list); }
super_block* sb_entry(list_head* l) { return list_entry(l, super_block, s_list); }

bool is_flusher() { return (current->flags & PF_FLUSHER) != 0; }

void write_inode(inode* inode, int sync) {
  const super_operations* op = inode->i_sb->s_op;
  if (op->write_inode && !is_bad_inode(inode)) op->write_inode(inode, sync);
}

// Entered and left with inode_lock held, which it drops around the writes.
int __sync_single_inode(inode* inode, writeback_control* wbc) {
  super_block* sb = inode->i_sb;
  address_space* mapping = inode->i_mapping;
  int wait = wbc->sync_mode == WB_SYNC_ALL;
  if (inode->i_state & INODE_LOCKED) {
    QV_BUG(kModule, __LINE__);
    return 0;
  }
  u32 dirty = inode->i_state & INODE_DIRTY;
  inode->i_state |= INODE_LOCKED;
  inode->i_state &= ~INODE_DIRTY;
  spin_unlock(&inode_lock);

  int ret = do_writepages(mapping, wbc);
  if (dirty & (INODE_DIRTY_SYNC | INODE_DIRTY_DATASYNC)) write_inode(inode, wait);
  if (wait) {
    int err = filemap_fdatawait(mapping);
    if (!ret) ret = err;
  }

  spin_lock(&inode_lock);
  inode->i_state &= ~INODE_LOCKED;
  if (!(inode->i_state & INODE_FREEING)) {
    if (!(inode->i_state & INODE_DIRTY) && mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) {
      // Pages were left: a periodic pass takes the inode again first, keeping its age;
      // any other pass queues it behind every other dirty inode.
      inode->i_state |= INODE_DIRTY_PAGES;
      if (wbc->for_kupdate) {
        list_move_tail(&inode->i_list, &sb->s_dirty);
      } else {
        inode->dirtied_when = jiffies;
        list_move(&inode->i_list, &sb->s_dirty);
      }
    } else if (inode->i_state & INODE_DIRTY) {
      // Dirtied again while it was written (a change its file system could not store yet):
      // it waits on the dirty list, keeping its age, for the next pass. Left where the pass
      // found it, the same pass would take it again for ever.
      list_move(&inode->i_list, &sb->s_dirty);
    } else if (atomic_read(&inode->i_count)) {
      list_move(&inode->i_list, &inode_in_use);
    } else {
      list_move(&inode->i_list, &inode_unused);
    }
  }
  wake_up_inode(inode);
  return ret;
}

// Entered and left with inode_lock held.
int __writeback_single_inode(inode* inode, writeback_control* wbc) {
  if (wbc->sync_mode != WB_SYNC_ALL && (inode->i_state & INODE_LOCKED)) {
    // Another task writes it: it goes back to the dirty list, nobody waits.
    list_move(&inode->i_list, &inode->i_sb->s_dirty);
    return 0;
  }
  while (inode->i_state & INODE_LOCKED) {
    __iget(inode);
    spin_unlock(&inode_lock);
    __wait_on_inode(inode);
    iput(inode);
    spin_lock(&inode_lock);
  }
  return __sync_single_inode(inode, wbc);
}

// Whether the pass goes on past an inode it may not write here: only the block-device
// instance holds inodes of many devices, so only there does one such inode not end it.
bool skip_to_next(super_block* sb, inode* inode) {
  if (sb != blockdev_superblock) return false;
  list_move(&inode->i_list, &sb->s_dirty);
  return true;
}

// Entered and left with inode_lock held.
void sync_sb_inodes(super_block* sb, writeback_control* wbc) {
  unsigned long start = jiffies;
  if (!wbc->for_kupdate || list_empty(&sb->s_io)) {
    list_splice(&sb->s_dirty, &sb->s_io);
    INIT_LIST_HEAD(&sb->s_dirty);
  }
  while (!list_empty(&sb->s_io)) {
    inode* inode = inode_of(sb->s_io.prev);
    backing_dev_info* bdi = inode->i_mapping->backing_dev_info;
    if (bdi->memory_backed) {
      if (skip_to_next(sb, inode)) continue;
      break;
    }
    if (wbc->nonblocking && bdi_write_congested(bdi)) {
      wbc->encountered_congestion = 1;
      if (skip_to_next(sb, inode)) continue;
      break;
    }
    if (wbc->bdi && bdi != wbc->bdi) {
      if (skip_to_next(sb, inode)) continue;
      break;
    }
    // Dirtied after this pass began: left for the next, so that writers cannot keep a
    // pass going for ever.
    if (time_after(inode->dirtied_when, start)) break;
    if (wbc->older_than_this && time_after(inode->dirtied_when, *wbc->older_than_this)) break;
    // Two write-back threads never work on one device.
    if (is_flusher() && !writeback_acquire(bdi)) break;
    if (inode->i_state & INODE_FREEING) {
      QV_BUG(kModule, __LINE__);
      if (is_flusher()) writeback_release(bdi);
      break;
    }
    __iget(inode);
    s32 pages_skipped = wbc->pages_skipped;
    __writeback_single_inode(inode, wbc);
    if (wbc->sync_mode == WB_SYNC_HOLD) {
      inode->dirtied_when = jiffies;
      list_move(&inode->i_list, &sb->s_dirty);
    }
    if (is_flusher()) writeback_release(bdi);
    // Pages it could not write: it waits on the dirty list.
    if (wbc->pages_skipped != pages_skipped) list_move(&inode->i_list, &sb->s_dirty);
    spin_unlock(&inode_lock);
    iput(inode);
    spin_lock(&inode_lock);
    if (wbc->nr_to_write <= 0) break;
  }
}

void set_sb_syncing(int val) {
  spin_lock(&sb_lock);
  for (list_head* l = super_blocks.prev; l != &super_blocks; l = l->prev) sb_entry(l)->s_syncing = val;
  spin_unlock(&sb_lock);
}

// The newest instance this round has not synced, with a passive reference and s_umount held
// for reading; null when every one was taken.
super_block* get_super_to_sync() {
  for (;;) {
    spin_lock(&sb_lock);
    super_block* sb = nullptr;
    for (list_head* l = super_blocks.prev; l != &super_blocks; l = l->prev) {
      if (sb_entry(l)->s_syncing) continue;
      sb = sb_entry(l);
      break;
    }
    if (!sb) {
      spin_unlock(&sb_lock);
      return nullptr;
    }
    sb->s_syncing = 1;
    sb->s_count++;
    spin_unlock(&sb_lock);
    down_read(&sb->s_umount);
    if (sb->s_root) return sb;
    drop_super(sb);
  }
}

void sync_round(int wait) {
  set_sb_syncing(0);
  while (super_block* sb = get_super_to_sync()) {
    sync_inodes_sb(sb, wait);
    sync_blockdev(sb->s_bdev);
    drop_super(sb);
  }
}

}  // namespace

void __mark_inode_dirty(inode* inode, int flags) {
  super_block* sb = inode->i_sb;
  u32 bits = (u32)flags;
  // Page dirtying alone tells the file system nothing.
  if ((bits & (INODE_DIRTY_SYNC | INODE_DIRTY_DATASYNC)) && sb && sb->s_op->dirty_inode) sb->s_op->dirty_inode(inode);
  // Every bit already set: nothing to do, and no lock for the common case of a page dirtied
  // again.
  full_barrier();
  if ((inode->i_state & bits) == bits) return;
  if (block_dump) printk("%s(%d): dirtied file\n", current->comm, current->pid);
  spin_lock(&inode_lock);
  if ((inode->i_state & bits) != bits) {
    bool was_dirty = (inode->i_state & INODE_DIRTY) != 0;
    inode->i_state |= bits;
    // A locked inode is placed by its writer when it is done; unhashed ones (but a block
    // device's), dying ones and those of no instance are on no list.
    bool listed = sb && !(inode->i_state & (INODE_LOCKED | INODE_FREEING | INODE_CLEARED)) &&
                  (S_ISBLK(inode->i_mode) || !hlist_unhashed(&inode->i_hash));
    // An inode that was dirty keeps its place: s_dirty stays in the order of dirtying.
    if (listed && !was_dirty) {
      inode->dirtied_when = jiffies;
      list_move(&inode->i_list, &sb->s_dirty);
    }
  }
  spin_unlock(&inode_lock);
}
EXPORT_SYMBOL(__mark_inode_dirty);

// Every instance is held (a passive reference, s_umount for reading) while its inodes are
// written: a write_inode may sleep, and an unmount meanwhile would free what the walk stands
// on. An instance being set up, remounted or torn down is passed by.
void writeback_inodes(writeback_control* wbc) {
  if (qv_writeback_inodes_hook) qv_writeback_inodes_hook(wbc);
  spin_lock(&inode_lock);
  spin_lock(&sb_lock);
  list_head* l = super_blocks.prev;
  while (l != &super_blocks) {
    super_block* sb = sb_entry(l);
    if (list_empty(&sb->s_dirty) && list_empty(&sb->s_io)) {
      l = l->prev;
      continue;
    }
    sb->s_count++;
    spin_unlock(&sb_lock);
    if (down_read_trylock(&sb->s_umount)) {
      if (sb->s_root) sync_sb_inodes(sb, wbc);
      up_read(&sb->s_umount);
    }
    spin_lock(&sb_lock);
    // An instance that left the list meanwhile has no links: the walk starts again from
    // the newest.
    l = sb->s_list.prev ? sb->s_list.prev : super_blocks.prev;
    put_super_locked(sb);
    if (wbc->nr_to_write <= 0) break;
  }
  spin_unlock(&sb_lock);
  spin_unlock(&inode_lock);
}

void sync_inodes_sb(super_block* sb, int wait) {
  page_state ps;
  get_page_state(&ps);
  writeback_control wbc = {};
  wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_HOLD;
  s32 budget = (s32)((ps.nr_dirty + ps.nr_unstable) * 2) + (inodes_stat.nr_inodes - inodes_stat.nr_unused);
  wbc.nr_to_write = budget * 3 / 2;
  spin_lock(&inode_lock);
  sync_sb_inodes(sb, &wbc);
  spin_unlock(&inode_lock);
}

// A first round starts every write; with wait, a second one waits for them.
void sync_inodes(int wait) {
  sync_round(0);
  if (wait) sync_round(1);
}

int write_inode_now(inode* inode, int sync) {
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_ALL;
  wbc.nr_to_write = kWriteAll;
  spin_lock(&inode_lock);
  int ret = __writeback_single_inode(inode, &wbc);
  spin_unlock(&inode_lock);
  if (sync) wait_on_inode(inode);
  return ret;
}
EXPORT_SYMBOL(write_inode_now);

int sync_inode(inode* inode, writeback_control* wbc) {
  spin_lock(&inode_lock);
  int ret = __writeback_single_inode(inode, wbc);
  spin_unlock(&inode_lock);
  return ret;
}
EXPORT_SYMBOL(sync_inode);

int generic_osync_inode(inode* inode, address_space* mapping, int what) {
  int err = 0;
  current->flags |= PF_SYNCWRITE;
  if (what & OSYNC_DATA) err = filemap_fdatawrite(mapping);
  if (what & (OSYNC_METADATA | OSYNC_DATA)) {
    int err2 = sync_mapping_buffers(mapping);
    if (!err) err = err2;
  }
  if (what & OSYNC_DATA) {
    int err2 = filemap_fdatawait(mapping);
    if (!err) err = err2;
  }
  spin_lock(&inode_lock);
  bool write_it = (inode->i_state & INODE_DIRTY) &&
                  ((what & OSYNC_INODE) || (inode->i_state & INODE_DIRTY_DATASYNC));
  spin_unlock(&inode_lock);
  if (write_it)
    write_inode_now(inode, 1);
  else
    wait_on_inode(inode);
  current->flags &= ~PF_SYNCWRITE;
  return err;
}
EXPORT_SYMBOL(generic_osync_inode);

int writeback_acquire(backing_dev_info* bdi) { return !test_and_set_bit(BDI_pdflush, &bdi->state); }

int writeback_in_progress(backing_dev_info* bdi) { return test_bit(BDI_pdflush, &bdi->state); }

void writeback_release(backing_dev_info* bdi) {
  if (!test_and_clear_bit(BDI_pdflush, &bdi->state)) QV_BUG(kModule, __LINE__);
}

}  // namespace tavro
