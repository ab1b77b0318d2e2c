// lf_inode: the inode cache. Every in-memory inode comes from here (or from its file system's
// alloc_inode), is found again by (super block, number) or a file system's own key through one
// hash table, sits on exactly one list (in use, unused, its super block's dirty or I/O list)
// and is torn down when its last reference goes, when memory is short or when its instance
// is shut down. Waits for a locked or a freeing inode use eight shared wait-queue heads.
#include "asm/errno.h"
#include "asm/page.h"
#include "linux/backing-dev.h"
#include "linux/dcache.h"
#include "linux/fs.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/swap.h"
#include "linux/time.h"
#include "linux/wait.h"
#include "os2/mm/om_slab.h"

namespace tavro {

namespace {
// An inode is handed out with a reference, and inode_lock guards its moves between lists.
// iget_locked and iget5_locked search the hash table and, on a miss, insert a locked new inode
// that the caller fills in and opens with unlock_new_inode, while others asking for it sleep. The
// last iput deletes an inode without links and otherwise normally leaves it cached, for a later
// lookup to revive or prune_icache to reclaim. Teardown marks the inode freeing under the lock,
// then drops its pages, clears it and gives its memory back.
constexpr const char* kModule = "lf_inode";
constexpr int kDefaultSeeks = 2;
// Tied to the shift in i_waitq_head, which keeps three bits and so yields 0 to 7: change both
// together.
constexpr u32 kWaitHeads = 8;
constexpr unsigned long kCtorVerify = 4;
}  // namespace

// Guards the inode lists, the hash chains, changes to inodes_stat and the two number counters
// below. It is a spinlock, so it is dropped around anything that may sleep.
spinlock_t inode_lock = SPIN_LOCK_UNLOCKED;
LIST_HEAD(inode_in_use);
LIST_HEAD(inode_unused);
inodes_stat_t inodes_stat;
// Zero means that inode_init picks the size from the amount of memory.
unsigned long ihash_entries;

namespace {

// Keeps prune_icache and invalidate_inodes apart, since each holds inodes on a private list where
// the other could not see them.
DECLARE_MUTEX(iprune_sem);
kmem_cache_t* inode_cachep;
hlist_head* inode_hashtable;
u32 i_hash_mask, i_hash_shift;
// last_ino numbers the inodes of new_inode without looking for duplicates; counter belongs to
// iunique, which does look.
ino_t last_ino;
ino_t counter;

#define QV_WAIT_HEAD(n) __WAIT_QUEUE_HEAD_INITIALIZER(i_wait_queue_heads[n])
wait_queue_head_t i_wait_queue_heads[kWaitHeads] = {QV_WAIT_HEAD(0), QV_WAIT_HEAD(1), QV_WAIT_HEAD(2),
                                                     QV_WAIT_HEAD(3), QV_WAIT_HEAD(4), QV_WAIT_HEAD(5),
                                                     QV_WAIT_HEAD(6), QV_WAIT_HEAD(7)};
#undef QV_WAIT_HEAD

// Shared empty tables, so that a fresh inode's operation pointers are not null and callers need
// test only the member they want.
const address_space_operations empty_aops = {};
const inode_operations empty_iops = {};
const file_operations empty_fops = {};

// Mixes the super block's address into the key, so equal numbers on different instances tend to
// part. With shift 10 and mask 1023, sb 0xC0100080 and key 5 give 0x1802001 + 5 = 0x1802006;
// adding that shifted by 10 (0x6008) gives 0x180800E, bucket 14.
hlist_head* hash(const super_block* sb, unsigned long hashval) {
  u32 t = (u32)hashval + (reinterpret_cast<u32>(sb) >> 7);
  t = t + (t >> i_hash_shift);
  return inode_hashtable + (t & i_hash_mask);
}

// The multiplication spreads the address into the high bits and the top three pick the head.
// Different inodes can share a head, so a sleeper may be woken for another inode.
wait_queue_head_t* i_waitq_head(const inode* i) {
  return &i_wait_queue_heads[(reinterpret_cast<u32>(i) * 0x9E370001u) >> 29];
}

u32 sb_flags(const inode* i) { return i->i_sb ? i->i_sb->s_flags : 0; }

const super_operations* ops_of(const inode* i) { return i->i_sb ? i->i_sb->s_op : nullptr; }

// Sets the fields that differ from one use of the memory to the next; the locks, list heads and
// hash node must already be as inode_init_once leaves them. i_state is left alone, so the caller
// sets it before the inode can be found.
inode* alloc_inode(super_block* sb) {
  inode* i = sb->s_op && sb->s_op->alloc_inode ? sb->s_op->alloc_inode(sb)
                                               : static_cast<inode*>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
  if (!i) return nullptr;
  address_space* mapping = &i->i_data;
  i->i_sb = sb;
  i->i_blkbits = sb->s_blocksize_bits;
  i->i_flags = 0;
  atomic_set(&i->i_count, 1);
  i->i_sock = 0;
  i->i_op = &empty_iops;
  i->i_fop = &empty_fops;
  i->i_nlink = 1;
  atomic_set(&i->i_writecount, 0);
  i->i_size = 0;
  i->i_blocks = 0;
  i->i_bytes = 0;
  i->i_generation = 0;
  i->i_pipe = nullptr;
  i->i_bdev = nullptr;
  i->i_cdev = nullptr;
  i->i_rdev = 0;
  i->i_security = nullptr;
  i->dirtied_when = 0;
  i->u.generic_ip = nullptr;
  mapping->a_ops = &empty_aops;
  mapping->host = i;
  mapping->flags = 0;
  mapping_set_gfp_mask(mapping, GFP_HIGHUSER);
  mapping->assoc_mapping = nullptr;
  mapping->backing_dev_info = &default_backing_dev_info;
  // On a block device, writeback and read-ahead settings come from the device's own mapping
  // instead of the default.
  if (sb->s_bdev) mapping->backing_dev_info = sb->s_bdev->bd_inode->i_mapping->backing_dev_info;
  i->i_mapping = mapping;
  return i;
}

void destroy_inode(inode* i) {
  // An inode with buffers still attached is reported and not freed, as the buffers would be left
  // on a list inside freed memory.
  if (inode_has_buffers(i)) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  const super_operations* op = ops_of(i);
  if (op && op->destroy_inode)
    op->destroy_inode(i);
  else
    kmem_cache_free(inode_cachep, i);
}

void init_once(void* object, kmem_cache_t*, unsigned long flags) {
  // Only a plain constructor call initialises the object; a verifying call must leave its contents
  // as they are.
  if ((flags & (kCtorVerify | SLAB_CTOR_CONSTRUCTOR)) == SLAB_CTOR_CONSTRUCTOR)
    inode_init_once(static_cast<inode*>(object));
}

// Expects inodes already unhashed, unreferenced and marked freeing, on a list private to the
// caller. It runs without inode_lock because truncation and clear_inode may sleep, and settles
// nr_inodes once at the end.
void dispose_list(list_head* head) {
  int nr_disposed = 0;
  while (!list_empty(head)) {
    inode* i = list_entry(head->next, inode, i_list);
    list_del(&i->i_list);
    if (i->i_data.nrpages) truncate_inode_pages(&i->i_data, 0);
    clear_inode(i);
    destroy_inode(i);
    nr_disposed++;
  }
  spin_lock(&inode_lock);
  inodes_stat.nr_inodes -= nr_disposed;
  spin_unlock(&inode_lock);
}

// With inode_lock held: the unreferenced inodes of sb on head move to dispose; 1 when some
// inode of sb is referenced.
int invalidate_list(list_head* head, super_block* sb, list_head* dispose) {
  int busy = 0, count = 0;
  for (list_head* next = head->next; next != head;) {
    list_head* tmp = next;
    // The successor is taken first, because list_move below relinks this entry into dispose.
    next = next->next;
    inode* i = list_entry(tmp, inode, i_list);
    if (i->i_sb != sb) continue;
    invalidate_inode_buffers(i);
    if (!atomic_read(&i->i_count)) {
      // Unhashing and marking happen under one hold of the lock, so no lookup can find an inode
      // that is about to be disposed of.
      hlist_del_init(&i->i_hash);
      list_move(&i->i_list, dispose);
      i->i_state |= INODE_FREEING;
      count++;
      continue;
    }
    busy = 1;
  }
  // Unreferenced inodes count as unused even on the dirty and I/O lists, so this holds for
  // whichever list was walked.
  inodes_stat.nr_unused -= count;
  return busy;
}

bool can_unuse(inode* i) {
  return !i->i_state && !inode_has_buffers(i) && !atomic_read(&i->i_count) && !i->i_data.nrpages;
}

void prune_icache(int nr_to_scan) {
  // The shrinkers run from the scheduler, in the idle task and in any task that blocks with
  // nothing else to run, whatever that task holds: the unmount's own invalidate_inodes holds
  // the semaphore while it writes and waits. A pass never sleeps on it; it skips instead.
  if (down_trylock(&iprune_sem)) return;
  LIST_HEAD(freeable);
  int nr_pruned = 0;
  unsigned long reap = 0;
  spin_lock(&inode_lock);
  for (int scanned = 0; scanned < nr_to_scan; scanned++) {
    if (list_empty(&inode_unused)) break;
    // Inodes enter at the front, so the tail holds those unused longest. One that cannot go now is
    // moved to the front, which lets the scan reach others.
    inode* i = list_entry(inode_unused.prev, inode, i_list);
    if (i->i_state || atomic_read(&i->i_count)) {
      list_move(&i->i_list, &inode_unused);
      continue;
    }
    if (inode_has_buffers(i) || i->i_data.nrpages) {
      // The reference keeps the inode in memory while the lock is dropped to strip its buffers and
      // pages.
      __iget(i);
      spin_unlock(&inode_lock);
      if (remove_inode_buffers(i)) reap += invalidate_inode_pages(&i->i_data);
      iput(i);
      spin_lock(&inode_lock);
      // The usual iput puts the inode back at the front of the unused list. If it is not there, or
      // is in use or dirty again, it may have changed while the lock was free and is left for
      // another pass.
      if (i != list_entry(inode_unused.next, inode, i_list) || !can_unuse(i)) continue;
    }
    hlist_del_init(&i->i_hash);
    list_move(&i->i_list, &freeable);
    i->i_state |= INODE_FREEING;
    nr_pruned++;
  }
  inodes_stat.nr_unused -= nr_pruned;
  spin_unlock(&inode_lock);
  // Done before the semaphore is released: an unmount waiting in invalidate_inodes must not finish
  // while inodes of its instance are still on this private list.
  dispose_list(&freeable);
  up(&iprune_sem);
  if (current->flags & PF_KSWAPD)
    mod_page_state(kswapd_inodesteal, (long)reap);
  else
    mod_page_state(pginodesteal, (long)reap);
}

// With inode_lock held: sleeps once on the inode's head, for a freeing inode to go.
void __wait_on_freeing_inode(inode* i) {
  DEFINE_WAIT(wait);
  wait_queue_head_t* wq = i_waitq_head(i);
  // Joining the queue before inode_lock is dropped means the wake-up cannot be missed. After the
  // sleep the inode may be freed memory, so only the static queue head is used.
  prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
  spin_unlock(&inode_lock);
  schedule();
  finish_wait(wq, &wait);
  spin_lock(&inode_lock);
}

// Called with inode_lock held, which match therefore runs under. The result carries no reference,
// so the caller must take one before unlocking. After a wait the chain may have changed, and the
// search starts again from its head.
template <typename Match>
inode* find_in(super_block* sb, hlist_head* head, Match match) {
  for (;;) {
    hlist_node* n = head->first;
    inode* i = nullptr;
    for (; n; n = n->next) {
      i = hlist_entry(n, inode, i_hash);
      if (i->i_sb == sb && match(i)) break;
    }
    if (!n) return nullptr;
    if (!(i->i_state & (INODE_FREEING | INODE_CLEARED))) return i;
    __wait_on_freeing_inode(i);
  }
}

inode* find_inode(super_block* sb, hlist_head* head, int (*test)(inode*, void*), void* data) {
  return find_in(sb, head, [&](inode* i) { return test(i, data) != 0; });
}

inode* find_inode_fast(super_block* sb, hlist_head* head, unsigned long ino) {
  return find_in(sb, head, [&](inode* i) { return i->i_ino == ino; });
}

// The search found nothing: a new inode, unless another task made the same one meanwhile.
template <typename Find, typename Set>
inode* get_new(super_block* sb, hlist_head* head, Find find, Set set) {
  // Allocated before the lock is taken, since allocation may sleep; that gap is why the search is
  // repeated below.
  inode* i = alloc_inode(sb);
  if (!i) return nullptr;
  spin_lock(&inode_lock);
  inode* old = find();
  if (!old) {
    // set gives the inode its identity before it is hashed, so a search never compares a
    // half-identified entry. It runs under the spinlock and must not sleep.
    if (!set(i)) {
      spin_unlock(&inode_lock);
      destroy_inode(i);
      return nullptr;
    }
    inodes_stat.nr_inodes++;
    list_add(&i->i_list, &inode_in_use);
    hlist_add_head(&i->i_hash, head);
    // Locked and new: other finders get a reference but sleep in wait_on_inode until
    // unlock_new_inode.
    i->i_state = INODE_LOCKED | INODE_NEW;
    spin_unlock(&inode_lock);
    return i;
  }
  // Another task won the race. The reference is taken before unlocking so that its inode cannot go
  // away, and the spare one, never listed or hashed, is simply freed.
  __iget(old);
  spin_unlock(&inode_lock);
  destroy_inode(i);
  wait_on_inode(old);
  return old;
}

// Returns a referenced inode that is no longer locked, or null. The wait comes after the unlock
// because it may sleep, and the reference keeps the inode alive meanwhile.
template <typename Find>
inode* take_found(Find find) {
  spin_lock(&inode_lock);
  inode* i = find();
  if (i) {
    __iget(i);
    spin_unlock(&inode_lock);
    wait_on_inode(i);
    return i;
  }
  spin_unlock(&inode_lock);
  return nullptr;
}

// Entered with inode_lock held and the count at zero; returns with the lock released. A hashed
// inode of an active instance stays cached, while an unhashed one could not be found again and is
// torn down at once.
void generic_forget_inode(inode* i) {
  super_block* sb = i->i_sb;
  if (!hlist_unhashed(&i->i_hash)) {
    if (!(i->i_state & (INODE_DIRTY | INODE_LOCKED))) list_move(&i->i_list, &inode_unused);
    // Counted even when a dirty or locked inode stays on its present list; __iget takes the count
    // back in the same way.
    inodes_stat.nr_unused++;
    spin_unlock(&inode_lock);
    if (!sb || (sb->s_flags & SB_ACTIVE)) return;
    // The instance is being shut down: the inode is written and goes.
    write_inode_now(i, 1);
    spin_lock(&inode_lock);
    inodes_stat.nr_unused--;
    hlist_del_init(&i->i_hash);
  }
  list_del_init(&i->i_list);
  i->i_state |= INODE_FREEING;
  inodes_stat.nr_inodes--;
  spin_unlock(&inode_lock);
  if (i->i_data.nrpages) truncate_inode_pages(&i->i_data, 0);
  clear_inode(i);
  destroy_inode(i);
}

// With one-second resolution, 10.2 s and 10.9 s are equal, so no write is caused by a change the
// instance could not store.
bool times_differ(const inode* i, const timespec* old, const timespec* now) {
  if (sb_flags(i) & SB_ONE_SECOND) return old->tv_sec != now->tv_sec;
  return old->tv_sec != now->tv_sec || old->tv_nsec != now->tv_nsec;
}

}  // namespace

// Puts the memory into the idle state that alloc_inode relies on. A file system with its own
// alloc_inode has to see to this for its objects as well.
void inode_init_once(inode* i) {
  memset(i, 0, sizeof *i);
  INIT_HLIST_NODE(&i->i_hash);
  INIT_LIST_HEAD(&i->i_dentry);
  INIT_LIST_HEAD(&i->i_devices);
  sema_init(&i->i_sem, 1);
  init_rwsem(&i->i_alloc_sem);
  INIT_RADIX_TREE(&i->i_data.page_tree, GFP_ATOMIC);
  spin_lock_init(&i->i_data.tree_lock);
  sema_init(&i->i_data.i_shared_sem, 1);
  atomic_set(&i->i_data.truncate_count, 0);
  INIT_LIST_HEAD(&i->i_data.private_list);
  spin_lock_init(&i->i_data.private_lock);
  INIT_LIST_HEAD(&i->i_data.i_mmap);
  INIT_LIST_HEAD(&i->i_data.i_mmap_shared);
  spin_lock_init(&i->i_lock);
  seqcount_init(&i->i_size_seqcount);
}
EXPORT_SYMBOL(inode_init_once);

void clear_inode(inode* i) {
  invalidate_inode_buffers(i);
  // The caller must have dropped all pages and set INODE_FREEING, and may clear an inode just
  // once.
  if (i->i_data.nrpages || !(i->i_state & INODE_FREEING) || (i->i_state & INODE_CLEARED)) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  wait_on_inode(i);
  const super_operations* op = ops_of(i);
  if (op && op->clear_inode) op->clear_inode(i);
  if (i->i_bdev) bd_forget(i);
  if (i->i_cdev) cd_forget(i);
  // Assigned rather than added: iput and generic_delete_inode compare the whole word with
  // INODE_CLEARED.
  i->i_state = INODE_CLEARED;
}
EXPORT_SYMBOL(clear_inode);

// Walks all four lists under one hold of the lock, so an inode cannot slip from one to another
// unseen. A nonzero answer means referenced inodes remain.
int invalidate_inodes(super_block* sb) {
  LIST_HEAD(throw_away);
  down(&iprune_sem);
  spin_lock(&inode_lock);
  int busy = invalidate_list(&inode_in_use, sb, &throw_away);
  busy |= invalidate_list(&inode_unused, sb, &throw_away);
  busy |= invalidate_list(&sb->s_dirty, sb, &throw_away);
  busy |= invalidate_list(&sb->s_io, sb, &throw_away);
  spin_unlock(&inode_lock);
  dispose_list(&throw_away);
  up(&iprune_sem);
  return busy;
}
EXPORT_SYMBOL(invalidate_inodes);

int __invalidate_device(block_device* bdev, int do_sync) {
  if (do_sync) fsync_bdev(bdev);
  int res = 0;
  super_block* sb = get_super(bdev);
  if (sb) {
    // Cached dentries hold references to inodes; dropping them first lets invalidate_inodes find
    // those inodes unreferenced.
    shrink_dcache_sb(sb);
    res = invalidate_inodes(sb);
    drop_super(sb);
  }
  invalidate_bdev(bdev, 0);
  return res;
}
EXPORT_SYMBOL(__invalidate_device);

int shrink_icache_memory(int nr, unsigned int gfp_mask) {
  // A zero nr just asks for the count. Without __GFP_FS the allocating task may hold file system
  // locks, and pruning could call back into that file system.
  if (nr && (gfp_mask & __GFP_FS)) prune_icache(nr);
  return inodes_stat.nr_unused;
}

// The inode is listed but not hashed, so lookups miss it, and unless it is hashed later the last
// iput frees it.
inode* new_inode(super_block* sb) {
  inode* i = alloc_inode(sb);
  if (!i) return nullptr;
  spin_lock(&inode_lock);
  inodes_stat.nr_inodes++;
  list_add(&i->i_list, &inode_in_use);
  i->i_ino = ++last_ino;
  i->i_state = 0;
  spin_unlock(&inode_lock);
  return i;
}
EXPORT_SYMBOL(new_inode);

// To be called once the inode is filled in. The bits are cleared before the wake-up because
// sleepers test INODE_LOCKED again.
void unlock_new_inode(inode* i) {
  i->i_state &= ~(INODE_LOCKED | INODE_NEW);
  wake_up_inode(i);
}
EXPORT_SYMBOL(unlock_new_inode);

// Needs inode_lock held. A first reference takes the inode out of the unused count; a dirty or
// locked one stays on its list, where writeback expects it.
void __iget(inode* i) {
  if (atomic_read(&i->i_count)) {
    atomic_inc(&i->i_count);
    return;
  }
  atomic_inc(&i->i_count);
  if (!(i->i_state & (INODE_DIRTY | INODE_LOCKED))) list_move(&i->i_list, &inode_in_use);
  inodes_stat.nr_unused--;
}

inode* igrab(inode* i) {
  spin_lock(&inode_lock);
  // An inode being torn down cannot be revived, so the caller gets null.
  if (i->i_state & INODE_FREEING)
    i = nullptr;
  else
    __iget(i);
  spin_unlock(&inode_lock);
  return i;
}
EXPORT_SYMBOL(igrab);

// Yields a number above max_reserved that no hashed inode of sb has. With counter 0 and
// max_reserved 10, the first candidate is 11 and counter becomes 12; after a wrap it skips the
// reserved range again.
ino_t iunique(super_block* sb, ino_t max_reserved) {
  spin_lock(&inode_lock);
  for (;;) {
    if (counter <= max_reserved) {
      counter = max_reserved + 1;
      continue;
    }
    ino_t res = counter++;
    if (!find_inode_fast(sb, hash(sb, res), res)) {
      spin_unlock(&inode_lock);
      return res;
    }
  }
}
EXPORT_SYMBOL(iunique);

inode* ilookup5(super_block* sb, unsigned long hashval, int (*test)(inode*, void*), void* data) {
  hlist_head* head = hash(sb, hashval);
  return take_found([&] { return find_inode(sb, head, test, data); });
}
EXPORT_SYMBOL(ilookup5);

inode* ilookup(super_block* sb, unsigned long ino) {
  hlist_head* head = hash(sb, ino);
  return take_found([&] { return find_inode_fast(sb, head, ino); });
}
EXPORT_SYMBOL(ilookup);

// If the result has INODE_NEW set, the caller must fill it in and call unlock_new_inode. Null
// means that allocation failed or set returned nonzero. hashval must be the same for each request
// for one inode, or the search looks in the wrong chain.
inode* iget5_locked(super_block* sb, unsigned long hashval, int (*test)(inode*, void*),
                    int (*set)(inode*, void*), void* data) {
  hlist_head* head = hash(sb, hashval);
  auto find = [&] { return find_inode(sb, head, test, data); };
  if (inode* i = take_found(find)) return i;
  return get_new(sb, head, find, [&](inode* i) { return set(i, data) == 0; });
}
EXPORT_SYMBOL(iget5_locked);

inode* iget_locked(super_block* sb, unsigned long ino) {
  hlist_head* head = hash(sb, ino);
  auto find = [&] { return find_inode_fast(sb, head, ino); };
  if (inode* i = take_found(find)) return i;
  return get_new(sb, head, find, [&](inode* i) {
    i->i_ino = ino;
    return true;
  });
}
EXPORT_SYMBOL(iget_locked);

// The inode must not be hashed yet, and hashval must be the key that later lookups pass.
void __insert_inode_hash(inode* i, unsigned long hashval) {
  hlist_head* head = hash(i->i_sb, hashval);
  spin_lock(&inode_lock);
  hlist_add_head(&i->i_hash, head);
  spin_unlock(&inode_lock);
}
EXPORT_SYMBOL(__insert_inode_hash);

void remove_inode_hash(inode* i) {
  spin_lock(&inode_lock);
  // Leaves the node marked unhashed, which makes generic_forget_inode free the inode at its last
  // reference.
  hlist_del_init(&i->i_hash);
  spin_unlock(&inode_lock);
}
EXPORT_SYMBOL(remove_inode_hash);

// Entered with inode_lock held. The inode stays hashed while it is deleted, so a lookup of the
// same number waits instead of building a second inode over unfinished deletion.
void generic_delete_inode(inode* i) {
  const super_operations* op = ops_of(i);
  list_del_init(&i->i_list);
  i->i_state |= INODE_FREEING;
  inodes_stat.nr_inodes--;
  spin_unlock(&inode_lock);
  if (i->i_data.nrpages) truncate_inode_pages(&i->i_data, 0);
  // A file system's delete_inode ends with clear_inode itself.
  if (op && op->delete_inode)
    op->delete_inode(i);
  else
    clear_inode(i);
  spin_lock(&inode_lock);
  // Unhashed before the wake-up, so that woken searchers no longer find it and go on.
  hlist_del_init(&i->i_hash);
  spin_unlock(&inode_lock);
  wake_up_inode(i);
  if (i->i_state != INODE_CLEARED) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  destroy_inode(i);
}
EXPORT_SYMBOL(generic_delete_inode);

void generic_drop_inode(inode* i) {
  if (!i->i_nlink)
    generic_delete_inode(i);
  else
    generic_forget_inode(i);
}

void iput(inode* i) {
  if (!i) return;
  if (i->i_state == INODE_CLEARED) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  const super_operations* op = ops_of(i);
  if (op && op->put_inode) op->put_inode(i);
  // The lock is taken just when the count drops to zero, so no lookup can take a new reference
  // between the two.
  if (!atomic_dec_and_lock(&i->i_count, &inode_lock)) return;
  // Both are entered with inode_lock held and release it.
  if (op && op->drop_inode)
    op->drop_inode(i);
  else
    generic_drop_inode(i);
}
EXPORT_SYMBOL(iput);

// Zero also stands for a mapping that has no bmap operation.
int bmap(inode* i, int block) {
  const address_space_operations* a_ops = i->i_mapping->a_ops;
  return a_ops && a_ops->bmap ? (int)a_ops->bmap(i->i_mapping, (unsigned int)block) : 0;
}
EXPORT_SYMBOL(bmap);

void update_atime(inode* i) {
  u32 flags = sb_flags(i);
  if ((flags & MS_NOATIME) || (i->i_flags & INODE_FL_NOATIME)) return;
  if ((flags & MS_NODIRATIME) && S_ISDIR(i->i_mode)) return;
  if (flags & MS_RDONLY) return;
  timespec now = current_kernel_time();
  if (times_differ(i, &i->i_atime, &now)) {
    i->i_atime = now;
    mark_inode_dirty_sync(i);
  } else {
    // A change below the instance's resolution is kept but is nothing to write.
    i->i_atime = now;
  }
}
EXPORT_SYMBOL(update_atime);

void inode_update_time(inode* i, int ctime_too) {
  if ((i->i_flags & INODE_FL_NOCMTIME) || (sb_flags(i) & MS_RDONLY)) return;
  timespec now = current_kernel_time();
  // Compared before the stored time is overwritten; both results are joined so that the inode is
  // marked dirty at most once.
  bool sync_it = times_differ(i, &i->i_mtime, &now);
  i->i_mtime = now;
  if (ctime_too) {
    sync_it |= times_differ(i, &i->i_ctime, &now);
    i->i_ctime = now;
  }
  if (sync_it) mark_inode_dirty_sync(i);
}
EXPORT_SYMBOL(inode_update_time);

int inode_needs_sync(inode* i) {
  u32 flags = sb_flags(i);
  if ((flags & MS_SYNCHRONOUS) || (i->i_flags & INODE_FL_SYNC)) return 1;
  // Directories also answer to the directory-only flags, which do not affect other inodes.
  if (S_ISDIR(i->i_mode) &&
      ((flags & (MS_SYNCHRONOUS | MS_DIRSYNC)) || (i->i_flags & (INODE_FL_SYNC | INODE_FL_DIRSYNC))))
    return 1;
  return 0;
}
EXPORT_SYMBOL(inode_needs_sync);

void __wait_on_inode(inode* i) {
  wait_queue_head_t* wq = i_waitq_head(i);
  DECLARE_WAITQUEUE(wait, current);
  add_wait_queue(wq, &wait);
  for (;;) {
    // The state is set before the test: a wake-up arriving between the test and schedule makes the
    // task runnable again instead of being lost.
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!(i->i_state & INODE_LOCKED)) break;
    schedule();
  }
  remove_wait_queue(wq, &wait);
  __set_current_state(TASK_RUNNING);
}

void wake_up_inode(inode* i) {
  wait_queue_head_t* wq = i_waitq_head(i);
  // Wakes all sleepers, since those on a shared head may be waiting for different inodes.
  if (waitqueue_active(wq)) wake_up_all(wq);
}

// Device numbers are kept for character and block devices alone. For another mode i_mode is still
// set, but i_fop keeps its earlier value.
void init_special_inode(inode* i, umode_t mode, dev_t rdev) {
  i->i_mode = mode;
  if (S_ISCHR(mode)) {
    i->i_fop = &def_chr_fops;
    i->i_rdev = rdev;
  } else if (S_ISBLK(mode)) {
    i->i_fop = &def_blk_fops;
    i->i_rdev = rdev;
  } else if (S_ISFIFO(mode)) {
    i->i_fop = &def_fifo_fops;
  } else if (S_ISSOCK(mode)) {
    i->i_fop = &bad_sock_fops;
  } else {
    printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o)\n", mode);
  }
}
EXPORT_SYMBOL(init_special_inode);

namespace {

int set_ihash_entries(char* str) { return qv_hash_entries_option(str, &ihash_entries); }

}  // namespace

__setup("ihash_entries=", set_ihash_entries);

void inode_init(unsigned long mempages) {
  for (wait_queue_head_t& wq : i_wait_queue_heads) init_waitqueue_head(&wq);
  // One entry for every four pages: 32768 pages ask for 8192.
  if (!ihash_entries) ihash_entries = mempages >> 2;
  u32 order = 0, buckets = 0;
  inode_hashtable = static_cast<hlist_head*>(qv_alloc_hash_table(ihash_entries, &order, &buckets, &i_hash_shift));
  if (!inode_hashtable) panic("Failed to allocate inode hash table\n");
  // Works as a mask only for a power of two: 1024 buckets give 0x3FF.
  i_hash_mask = buckets - 1;
  printk("Inode-cache hash table entries: %d (order: %ld, %ld bytes)\n", (int)buckets, (long)order,
         (long)(PAGE_SIZE << order));
  for (u32 i = 0; i < buckets; i++) INIT_HLIST_HEAD(&inode_hashtable[i]);
  inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0, SLAB_HWCACHE_ALIGN, init_once, nullptr);
  if (!inode_cachep) panic("cannot create inode slab cache");
  // Registered last, as the shrinker may run as soon as it is known and needs the lists and cache
  // ready.
  set_shrinker(kDefaultSeeks, shrink_icache_memory);
}

}  // namespace tavro
