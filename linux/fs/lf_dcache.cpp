// lf_dcache: the dentry cache. Every name the kernel has seen stays in memory under its parent
// and is found again through one hash table keyed by (parent, name hash); look-ups walk a chain
// without dcache_lock, relying on d_bucket, d_move_count, the rename sequence and the grace
// period every freed dentry waits for. Dentries nobody holds sit on dentry_unused and are
// freed by pruning with a second chance for the recently used. This file also holds the start
// of the file system's caches (vfs_caches_init) and getcwd.
#include "linux/dcache.h"

#include "asm/errno.h"
#include "asm/page.h"
#include "asm/uaccess.h"
#include "linux/err.h"
#include "linux/fs_struct.h"
#include "linux/gfp.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/rcupdate.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/swap.h"
#include "linux/syscalls.h"
#include "os2/mm/om_slab.h"

namespace tavro {

namespace {
constexpr const char* kModule = "lf_dcache";
// A name this long or shorter lives in d_iname with its terminating zero.
constexpr u32 kInlineName = sizeof(((dentry*)nullptr)->d_iname) - 1;
constexpr int kDefaultSeeks = 2;
}  // namespace

// Guards the child, alias and unused lists, changes to the hash chains and updates of the
// dentry_stat counters. Lock order is dcache_lock, then rename_lock, then d_lock; __d_lookup takes
// a d_lock alone.
spinlock_t dcache_lock = SPIN_LOCK_UNLOCKED;
EXPORT_SYMBOL(dcache_lock);
// Written by d_move only; d_lookup and is_subdir read its sequence and repeat when a rename
// overlapped them.
seqlock_t rename_lock = SEQLOCK_UNLOCKED;
// dput adds at the head and prune_dcache takes from the tail, so the longest unused go first. A
// dentry on it may still have a nonzero count, because __d_lookup does not take it off.
LIST_HEAD(dentry_unused);
dentry_stat_t dentry_stat = {.nr_dentry = 0, .nr_unused = 0, .age_limit = 45, .want_pages = 0, .dummy = {0, 0}};
// Zero means that dcache_init picks the size from the memory; a boot option can set it first.
unsigned long dhash_entries;
kmem_cache_t* names_cachep;
EXPORT_SYMBOL(names_cachep);

kmem_cache_t* dentry_cache;

namespace {

hlist_head* dentry_hashtable;
// The mask is the bucket count minus one and the shift its base-two logarithm; both are set once
// in dcache_init.
u32 d_hash_mask, d_hash_shift;

// Mixes the parent's address into the name hash so that equal names in different directories
// spread out. With 1024 buckets (shift 10, mask 1023), a parent at 0x1000 and hash 5 give 32 + 5 =
// 37; 37 >> 10 is 0, so bucket 37.
hlist_head* d_hash(const dentry* parent, u32 hash) {
  hash += reinterpret_cast<u32>(parent) / 128;
  hash ^= hash >> d_hash_shift;
  return dentry_hashtable + (hash & d_hash_mask);
}

// An external name is a separately allocated qstr; an inline one has d_qstr pointing at the
// dentry's own d_name.
bool dname_external(const dentry* d) { return d->d_qstr != &d->d_name; }

// Runs after the grace period. The external name goes here with the dentry, since a lock-free
// look-up may still be comparing it.
void d_callback(void* arg) {
  auto* d = static_cast<dentry*>(arg);
  if (dname_external(d)) kfree(d->d_qstr);
  kmem_cache_free(dentry_cache, d);
}

// Lock-free readers may still stand on it: the memory goes after a grace period.
void d_free(dentry* d) {
  // d_release runs at once, while lock-free readers may still hold the pointer; only the memory
  // waits.
  if (d->d_op && d->d_op->d_release) d->d_op->d_release(d);
  call_rcu(&d->d_rcu, d_callback, d);
}

// Entered with the dentry's lock and dcache_lock, which it releases; the inode is let go
// outside both.
void dentry_iput(dentry* d) {
  inode* i = d->d_inode;
  if (!i) {
    spin_unlock(&d->d_lock);
    spin_unlock(&dcache_lock);
    return;
  }
  // The dentry becomes negative and leaves the inode's alias list before the locks drop, so nobody
  // finds the inode through it while the reference is being given up.
  d->d_inode = nullptr;
  list_del_init(&d->d_alias);
  spin_unlock(&d->d_lock);
  spin_unlock(&dcache_lock);
  if (d->d_op && d->d_op->d_iput)
    d->d_op->d_iput(d, i);
  else
    iput(i);
}

// Frees an unreferenced dentry taken off the unused list: entered with its lock and
// dcache_lock, left with dcache_lock held again.
void prune_one_dentry(dentry* d) {
  // Unhashing first keeps __d_lookup from taking a new reference once dentry_iput has released the
  // lock.
  __d_drop(d);
  list_del(&d->d_child);
  dentry_stat.nr_dentry--;
  dentry_iput(d);
  // Read before d_free, which hands the dentry over for freeing.
  dentry* parent = d->d_parent;
  d_free(d);
  // Drops the reference the child held on its parent. It must happen without dcache_lock, because
  // dput may take that lock itself. A root is its own parent and holds no such reference.
  if (parent != d) dput(parent);
  spin_lock(&dcache_lock);
}

// Needs dcache_lock. An empty d_lru means "not on the list", so removal must use list_del_init, or
// a second call would unlink it again and count it down twice.
void take_off_unused(dentry* d) {
  if (list_empty(&d->d_lru)) return;
  list_del_init(&d->d_lru);
  dentry_stat.nr_unused--;
}

// The first hashed, connected alias; else the last disconnected one; with a reference.
dentry* __d_find_alias(inode* inode) {
  dentry* discon = nullptr;
  for (list_head* l = inode->i_dentry.next; l != &inode->i_dentry; l = l->next) {
    dentry* alias = list_entry(l, dentry, d_alias);
    if (d_unhashed(alias)) continue;
    if (!(alias->d_flags & DENTRY_DISCONNECTED)) return dget_locked(alias);
    // Keeps looking: a connected alias further on is preferred to this one.
    discon = alias;
  }
  return discon ? dget_locked(discon) : nullptr;
}

// The walks below parent are depth-first without recursion: a child with children is entered,
// and leaving a directory resumes behind it in its parent's list.
template <typename Visit>
void walk_below(dentry* parent, Visit visit) {
  // With children A (holding A1) and B, the calls are A, A1, A again with leaving set, then B. The
  // starting dentry itself is never visited. The caller holds dcache_lock throughout, which keeps
  // the lists still.
  dentry* this_parent = parent;
  list_head* next = this_parent->d_subdirs.next;
  for (;;) {
    while (next != &this_parent->d_subdirs) {
      dentry* d = list_entry(next, dentry, d_child);
      // Advanced before the visit, so that without a descent the walk goes on with the next
      // sibling.
      next = next->next;
      // visit answers 1 to descend into d, -1 to stop, 0 to go on.
      int step = visit(d, false);
      if (step < 0) return;
      if (step > 0 && !list_empty(&d->d_subdirs)) {
        this_parent = d;
        next = this_parent->d_subdirs.next;
      }
    }
    if (this_parent == parent) return;
    // The resume point is taken before the leaving call for the directory.
    next = this_parent->d_child.next;
    dentry* left = this_parent;
    this_parent = this_parent->d_parent;
    if (visit(left, true) < 0) return;
  }
}

}  // namespace

// Needs dcache_lock, since a count going from 0 to 1 takes the dentry off the unused list.
dentry* dget_locked(dentry* d) {
  atomic_inc(&d->d_count);
  if (atomic_read(&d->d_count) == 1) take_off_unused(d);
  return d;
}
EXPORT_SYMBOL(dget_locked);

void dput(dentry* d) {
  while (d) {
    // Only the drop to zero takes dcache_lock; other releases stay cheap.
    if (!atomic_dec_and_lock(&d->d_count, &dcache_lock)) return;
    spin_lock(&d->d_lock);
    // A lock-free look-up may have taken a reference between the count reaching zero and d_lock
    // being held; the dentry then belongs to that user.
    if (atomic_read(&d->d_count)) {
      spin_unlock(&d->d_lock);
      spin_unlock(&dcache_lock);
      return;
    }
    // A file system can refuse caching through d_delete; such a dentry is unhashed and freed
    // below, as is one that was already unhashed.
    if (d->d_op && d->d_op->d_delete && d->d_op->d_delete(d)) {
      __d_drop(d);
    } else if (!d_unhashed(d)) {
      // A dentry found by a lock-free look-up may still be on the list; it keeps its place and is
      // not counted again.
      if (list_empty(&d->d_lru)) {
        d->d_vfs_flags |= DENTRY_REFERENCED;
        list_add(&d->d_lru, &dentry_unused);
        dentry_stat.nr_unused++;
      }
      spin_unlock(&d->d_lock);
      spin_unlock(&dcache_lock);
      return;
    }
    take_off_unused(d);
    list_del(&d->d_child);
    dentry_stat.nr_dentry--;
    dentry_iput(d);
    // Going up by loop instead of recursion keeps stack use constant, however long the chain of
    // parents released this way.
    dentry* parent = d->d_parent;
    d_free(d);
    // The reference the child held on its parent goes the same way.
    d = parent == d ? nullptr : parent;
  }
}
EXPORT_SYMBOL(dput);

// Unhashes the dentry so that later look-ups miss it. Returns 0 when done or already unhashed, and
// -EBUSY for a directory somebody else is using.
int d_invalidate(dentry* d) {
  spin_lock(&dcache_lock);
  if (d_unhashed(d)) {
    spin_unlock(&dcache_lock);
    return 0;
  }
  if (!list_empty(&d->d_subdirs)) {
    // shrink_dcache_parent takes dcache_lock itself, so it is released around the call; __d_drop
    // below tolerates a dentry unhashed in the meantime.
    spin_unlock(&dcache_lock);
    shrink_dcache_parent(d);
    spin_lock(&dcache_lock);
  }
  spin_lock(&d->d_lock);
  // One reference is the caller's own; more than one means another user or a remaining child.
  if (atomic_read(&d->d_count) > 1 && d->d_inode && S_ISDIR(d->d_inode->i_mode)) {
    spin_unlock(&d->d_lock);
    spin_unlock(&dcache_lock);
    return -EBUSY;
  }
  __d_drop(d);
  spin_unlock(&d->d_lock);
  spin_unlock(&dcache_lock);
  return 0;
}
EXPORT_SYMBOL(d_invalidate);

dentry* d_find_alias(inode* inode) {
  spin_lock(&dcache_lock);
  dentry* d = __d_find_alias(inode);
  spin_unlock(&dcache_lock);
  return d;
}
EXPORT_SYMBOL(d_find_alias);

// Frees the inode's unreferenced aliases one at a time. Each dput releases dcache_lock, so the
// list is searched again from its start.
void d_prune_aliases(inode* inode) {
  for (;;) {
    dentry* found = nullptr;
    spin_lock(&dcache_lock);
    for (list_head* l = inode->i_dentry.next; l != &inode->i_dentry; l = l->next) {
      dentry* d = list_entry(l, dentry, d_alias);
      if (!atomic_read(&d->d_count)) {
        found = dget_locked(d);
        // Unhashed while still held, so the dput below frees it instead of putting it back on the
        // unused list.
        __d_drop(found);
        break;
      }
    }
    spin_unlock(&dcache_lock);
    if (!found) return;
    dput(found);
  }
}
EXPORT_SYMBOL(d_prune_aliases);

// count limits the entries examined, not those freed: one that is in use or gets its second chance
// also uses up a turn.
void prune_dcache(int count) {
  spin_lock(&dcache_lock);
  for (; count > 0; count--) {
    list_head* tmp = dentry_unused.prev;
    if (tmp == &dentry_unused) break;
    list_del_init(tmp);
    dentry_stat.nr_unused--;
    dentry* d = list_entry(tmp, dentry, d_lru);
    spin_lock(&d->d_lock);
    // Taken by a look-up while it sat on the list: its dput puts it back.
    if (atomic_read(&d->d_count)) {
      spin_unlock(&d->d_lock);
      continue;
    }
    if (d->d_vfs_flags & DENTRY_REFERENCED) {
      // The flag is cleared and the dentry moves to the head; if it is not released again through
      // dput before reaching the tail, it is freed there.
      d->d_vfs_flags &= ~DENTRY_REFERENCED;
      list_add(&d->d_lru, &dentry_unused);
      dentry_stat.nr_unused++;
      spin_unlock(&d->d_lock);
      continue;
    }
    prune_one_dentry(d);
  }
  spin_unlock(&dcache_lock);
}

// The first pass gathers this super block's dentries at the head, so the restarts of the second
// pass find them without crossing the rest of the list.
void shrink_dcache_sb(super_block* sb) {
  spin_lock(&dcache_lock);
  for (list_head* next = dentry_unused.next; next != &dentry_unused;) {
    list_head* tmp = next;
    next = tmp->next;
    if (list_entry(tmp, dentry, d_lru)->d_sb != sb) continue;
    list_del(tmp);
    list_add(tmp, &dentry_unused);
  }
  // Each free drops dcache_lock, so the scan starts again from the head after it.
  bool freed;
  // A freed child may put its parent on the unused list, and the restart picks that up too. The
  // loop ends after a full scan that frees nothing.
  do {
    freed = false;
    for (list_head* next = dentry_unused.next; next != &dentry_unused;) {
      list_head* tmp = next;
      next = tmp->next;
      dentry* d = list_entry(tmp, dentry, d_lru);
      if (d->d_sb != sb) continue;
      dentry_stat.nr_unused--;
      list_del_init(tmp);
      spin_lock(&d->d_lock);
      // In use again through a look-up; it stays off the list until its dput returns it.
      if (atomic_read(&d->d_count)) {
        spin_unlock(&d->d_lock);
        continue;
      }
      prune_one_dentry(d);
      freed = true;
      break;
    }
  } while (freed);
  spin_unlock(&dcache_lock);
}
EXPORT_SYMBOL(shrink_dcache_sb);

// Answers 1 if parent itself or something below it is a mount point; the walk stops at the first
// one.
int have_submounts(dentry* parent) {
  spin_lock(&dcache_lock);
  bool mounted = d_mountpoint(parent);
  if (!mounted)
    walk_below(parent, [&](dentry* d, bool leaving) {
      if (leaving) return 0;
      if (d_mountpoint(d)) {
        mounted = true;
        return -1;
      }
      return 1;
    });
  spin_unlock(&dcache_lock);
  return mounted;
}
EXPORT_SYMBOL(have_submounts);

namespace {

// The unused dentries below parent go to the tail of dentry_unused, leaves before the
// directories they pin: their number.
int select_parent(dentry* parent) {
  int found = 0;
  spin_lock(&dcache_lock);
  walk_below(parent, [&](dentry* d, bool leaving) {
    if (leaving) return 0;
    // Those already on the list are moved as well, so the unused ones found here sit together at
    // the tail, where prune_dcache(found) starts.
    take_off_unused(d);
    if (!atomic_read(&d->d_count)) {
      list_add_tail(&d->d_lru, &dentry_unused);
      dentry_stat.nr_unused++;
      found++;
    }
    return 1;
  });
  spin_unlock(&dcache_lock);
  return found;
}

}  // namespace

// Several rounds are needed, as a child pins its parent and a referenced dentry gets a second
// chance. With b inside a, both just released: round one clears b's flag, round two frees b and
// parks a, round three clears a's flag, round four frees a, and round five finds nothing.
void shrink_dcache_parent(dentry* parent) {
  int found;
  while ((found = select_parent(parent)) != 0) prune_dcache(found);
}
EXPORT_SYMBOL(shrink_dcache_parent);

// Same rounds as shrink_dcache_parent, but over one hash chain, such as the s_anon list
// d_alloc_anon fills, whose dentries hang below no parent.
void shrink_dcache_anon(hlist_head* head) {
  int found;
  do {
    found = 0;
    spin_lock(&dcache_lock);
    for (hlist_node* n = head->first; n; n = n->next) {
      dentry* d = hlist_entry(n, dentry, d_hash);
      take_off_unused(d);
      if (!atomic_read(&d->d_count)) {
        list_add_tail(&d->d_lru, &dentry_unused);
        dentry_stat.nr_unused++;
        found++;
      }
    }
    spin_unlock(&dcache_lock);
    prune_dcache(found);
  } while (found);
}
EXPORT_SYMBOL(shrink_dcache_anon);

// With nr zero it only reports the count. Without __GFP_FS the allocating caller may be inside a
// file system, and pruning could enter it again through iput.
int shrink_dcache_memory(int nr, unsigned int gfp_mask) {
  if (nr && (gfp_mask & __GFP_FS)) prune_dcache(nr);
  return dentry_stat.nr_unused;
}

// The new dentry is unhashed and negative, with one reference for the caller; null means memory
// ran out and nothing is left behind.
dentry* d_alloc(dentry* parent, const qstr* name) {
  auto* d = static_cast<dentry*>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
  if (!d) return nullptr;
  unsigned char* str;
  if (name->len > kInlineName) {
    // The rounding always leaves room for the terminating zero: 47 gives 63 & ~15 = 48 bytes, and
    // 48 gives 64.
    auto* q = static_cast<qstr*>(kmalloc(sizeof(qstr) + ((name->len + 16) & ~15u), GFP_KERNEL));
    if (!q) {
      kmem_cache_free(dentry_cache, d);
      return nullptr;
    }
    q->name = q->name_str;
    q->len = name->len;
    q->hash = name->hash;
    d->d_qstr = q;
    str = q->name_str;
  } else {
    d->d_qstr = &d->d_name;
    str = d->d_iname;
  }
  memcpy(str, name->name, name->len);
  str[name->len] = 0;
  d->d_name.name = str;
  d->d_name.len = name->len;
  d->d_name.hash = name->hash;

  atomic_set(&d->d_count, 1);
  spin_lock_init(&d->d_lock);
  d->d_vfs_flags = DENTRY_UNHASHED;
  d->d_flags = 0;
  d->d_inode = nullptr;
  d->d_parent = nullptr;
  d->d_move_count = 0;
  d->d_sb = nullptr;
  d->d_op = nullptr;
  d->d_fsdata = nullptr;
  d->d_mounted = 0;
  d->d_cookie = nullptr;
  d->d_time = 0;
  d->d_bucket = nullptr;
  INIT_HLIST_NODE(&d->d_hash);
  memset(&d->d_rcu, 0, sizeof d->d_rcu);
  INIT_LIST_HEAD(&d->d_lru);
  INIT_LIST_HEAD(&d->d_subdirs);
  INIT_LIST_HEAD(&d->d_alias);
  if (parent) {
    // This reference is dropped when the child is freed, in dput or prune_one_dentry, so a parent
    // outlives its children.
    d->d_parent = dget(parent);
    d->d_sb = parent->d_sb;
  } else {
    // Linked to itself, so that the list_del on freeing or in d_move is harmless for a dentry
    // without siblings.
    INIT_LIST_HEAD(&d->d_child);
  }
  spin_lock(&dcache_lock);
  if (parent) list_add(&d->d_child, &parent->d_subdirs);
  dentry_stat.nr_dentry++;
  spin_unlock(&dcache_lock);
  return d;
}
EXPORT_SYMBOL(d_alloc);

// A null inode leaves the dentry negative, a cached "no such name". Otherwise the caller's inode
// reference passes to the dentry, and dentry_iput gives it up later. The dentry must not already
// be on an alias list.
void d_instantiate(dentry* entry, inode* inode) {
  if (!list_empty(&entry->d_alias)) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  spin_lock(&dcache_lock);
  if (inode) list_add(&entry->d_alias, &inode->i_dentry);
  entry->d_inode = inode;
  spin_unlock(&dcache_lock);
}
EXPORT_SYMBOL(d_instantiate);

dentry* d_alloc_root(inode* root_inode) {
  if (!root_inode) return nullptr;
  qstr name;
  name.name = reinterpret_cast<const unsigned char*>("/");
  name.len = 1;
  name.hash = 0;
  dentry* d = d_alloc(nullptr, &name);
  if (d) {
    d->d_sb = root_inode->i_sb;
    // Being its own parent is what marks a root and ends the walks upward. On failure the inode
    // reference stays with the caller.
    d->d_parent = d;
    d_instantiate(d, root_inode);
  }
  return d;
}
EXPORT_SYMBOL(d_alloc_root);

// Finds or makes a dentry for an inode whose name is not known. The inode reference is used up
// whenever a dentry is returned; on null the caller still owns it.
dentry* d_alloc_anon(inode* inode) {
  dentry* res = d_find_alias(inode);
  if (res) {
    iput(inode);
    return res;
  }
  qstr anonstring;
  anonstring.name = reinterpret_cast<const unsigned char*>("");
  anonstring.len = 0;
  anonstring.hash = 0;
  dentry* tmp = d_alloc(nullptr, &anonstring);
  if (!tmp) return nullptr;
  tmp->d_parent = tmp;
  spin_lock(&dcache_lock);
  // The allocation ran without dcache_lock, so another task may have added an alias; a directory
  // must not get a second one here.
  if (S_ISDIR(inode->i_mode) && !list_empty(&inode->i_dentry)) {
    // Found a dentry meanwhile: that one is the answer.
    res = dget_locked(list_entry(inode->i_dentry.next, dentry, d_alias));
    spin_unlock(&dcache_lock);
    // tmp is unhashed and has no inode, so this frees it and leaves the inode alone.
    dput(tmp);
    iput(inode);
    return res;
  }
  spin_lock(&tmp->d_lock);
  tmp->d_sb = inode->i_sb;
  tmp->d_inode = inode;
  tmp->d_bucket = d_hash(tmp, 0);
  tmp->d_flags |= DENTRY_DISCONNECTED;
  tmp->d_vfs_flags &= ~DENTRY_UNHASHED;
  list_add(&tmp->d_alias, &inode->i_dentry);
  // Hashed on the super block's own list rather than in the main table, as it has no name to be
  // looked up by.
  hlist_add_head(&tmp->d_hash, &inode->i_sb->s_anon);
  spin_unlock(&tmp->d_lock);
  spin_unlock(&dcache_lock);
  return tmp;
}
EXPORT_SYMBOL(d_alloc_anon);

// Attaches the inode to entry and hashes it, returning null. If a directory already has a hashed
// alias, that alias is moved to entry's name and place and returned with a reference; the caller
// must then use it instead of entry.
dentry* d_splice_alias(inode* inode, dentry* entry) {
  if (inode && S_ISDIR(inode->i_mode)) {
    spin_lock(&dcache_lock);
    dentry* alias = __d_find_alias(inode);
    if (alias) {
      spin_unlock(&dcache_lock);
      d_rehash(entry);
      d_move(alias, entry);
      // The alias already holds its own inode reference, so the caller's is surplus.
      iput(inode);
      return alias;
    }
    list_add(&entry->d_alias, &inode->i_dentry);
    entry->d_inode = inode;
    spin_unlock(&dcache_lock);
    d_rehash(entry);
    return nullptr;
  }
  d_instantiate(entry, inode);
  d_rehash(entry);
  return nullptr;
}
EXPORT_SYMBOL(d_splice_alias);

// Takes no dcache_lock, so a null answer can be false if a rename runs alongside; d_lookup covers
// that case. A hit carries a reference.
dentry* __d_lookup(dentry* parent, qstr* name) {
  u32 len = name->len, hash = name->hash;
  const unsigned char* str = name->name;
  hlist_head* head = d_hash(parent, hash);
  for (hlist_node* n = head->first; n; n = n->next) {
    dentry* d = hlist_entry(n, dentry, d_hash);
    // Keeps the compiler from using values of the dentry's fields that it read earlier.
    asm volatile("" ::: "memory");
    // Moved to another chain by a rename while we stood on it: the walk is no longer ours.
    if (d->d_bucket != head) break;
    // Noted before the name is compared and checked again under d_lock; a difference means the
    // name may have changed during the comparison.
    u32 move_count = d->d_move_count;
    if (d->d_name.hash != hash || d->d_parent != parent) continue;
    qstr* q = d->d_qstr;
    if (parent->d_op && parent->d_op->d_compare) {
      // d_compare answers nonzero for a mismatch.
      if (parent->d_op->d_compare(parent, q, name)) continue;
    } else if (q->len != len || memcmp(q->name, str, len)) {
      continue;
    }
    dentry* found = nullptr;
    spin_lock(&d->d_lock);
    if (move_count == d->d_move_count && !d_unhashed(d)) {
      // Taken under d_lock, which dput and the pruners hold when they check the count. The dentry
      // stays on the unused list, and they cope with that.
      atomic_inc(&d->d_count);
      found = d;
    }
    spin_unlock(&d->d_lock);
    return found;
  }
  return nullptr;
}

// A hit is final, but a miss counts only if no rename ran meanwhile, since the walk may have been
// carried off its chain.
dentry* d_lookup(dentry* parent, qstr* name) {
  dentry* d;
  u32 seq;
  do {
    seq = read_seqbegin(&rename_lock);
    d = __d_lookup(parent, name);
    if (d) break;
  } while (read_seqretry(&rename_lock, seq));
  return d;
}
EXPORT_SYMBOL(d_lookup);

// Checks a pointer that may be stale: first that it lies in the dentry slab, before it is read,
// then that it is hashed under parent. Answer 1 comes with a reference.
int d_validate(dentry* entry, dentry* parent) {
  if (!kmem_ptr_validate(dentry_cache, entry) || entry->d_parent != parent) return 0;
  spin_lock(&dcache_lock);
  hlist_head* base = d_hash(parent, entry->d_name.hash);
  for (hlist_node* n = base->first; n; n = n->next) {
    if (hlist_entry(n, dentry, d_hash) == entry) {
      dget_locked(entry);
      spin_unlock(&dcache_lock);
      return 1;
    }
  }
  spin_unlock(&dcache_lock);
  return 0;
}
EXPORT_SYMBOL(d_validate);

// Needs dcache_lock and may be called twice. hlist_del_rcu leaves the node's next pointer for
// walkers standing on it; d_bucket stays set and d_move still uses it.
void __d_drop(dentry* entry) {
  if (d_unhashed(entry)) return;
  entry->d_vfs_flags |= DENTRY_UNHASHED;
  hlist_del_rcu(&entry->d_hash);
}

void d_drop(dentry* entry) {
  spin_lock(&dcache_lock);
  __d_drop(entry);
  spin_unlock(&dcache_lock);
}

void d_delete(dentry* entry) {
  spin_lock(&dcache_lock);
  spin_lock(&entry->d_lock);
  // The caller is the only user: the dentry gives up its inode but stays hashed, so the next
  // look-up finds a cached "no such name". dentry_iput releases both locks.
  if (atomic_read(&entry->d_count) == 1) {
    dentry_iput(entry);
    return;
  }
  // Others still use it, so they keep the inode and only the name disappears from look-ups.
  __d_drop(entry);
  spin_unlock(&entry->d_lock);
  spin_unlock(&dcache_lock);
}
EXPORT_SYMBOL(d_delete);

// The entry must be unhashed; adding a hashed one again would damage its chain. d_bucket is set
// before the insertion, or __d_lookup would break off its walk at this entry.
void d_rehash(dentry* entry) {
  spin_lock(&dcache_lock);
  hlist_head* list = d_hash(entry->d_parent, entry->d_name.hash);
  entry->d_vfs_flags &= ~DENTRY_UNHASHED;
  entry->d_bucket = list;
  hlist_add_head_rcu(&entry->d_hash, list);
  spin_unlock(&dcache_lock);
}
EXPORT_SYMBOL(d_rehash);

// Gives entry the name and place of target, which ends up unhashed in entry's old place. Reference
// counts do not change.
void d_move(dentry* entry, dentry* target) {
  if (!entry->d_inode) printk(KERN_WARNING "VFS: moving negative dcache entry\n");
  spin_lock(&dcache_lock);
  write_seqlock(&rename_lock);
  // Locking the lower address first gives a pair the same order whichever way round it is passed.
  dentry* first = entry < target ? entry : target;
  dentry* second = entry < target ? target : entry;
  spin_lock(&first->d_lock);
  spin_lock(&second->d_lock);

  // A target that was never hashed has no chain of its own yet: it is the one it would get.
  hlist_head* bucket = target->d_bucket ? target->d_bucket : d_hash(target->d_parent, target->d_name.hash);
  // If entry is already hashed on the right chain, it stays where it is.
  if (d_unhashed(entry) || entry->d_bucket != bucket) {
    if (!d_unhashed(entry)) hlist_del_rcu(&entry->d_hash);
    entry->d_bucket = bucket;
    hlist_add_head_rcu(&entry->d_hash, bucket);
    entry->d_vfs_flags &= ~DENTRY_UNHASHED;
  }
  __d_drop(target);
  list_del(&entry->d_child);
  list_del(&target->d_child);

  // The names: entry takes target's, target entry's; an inline name stays in its own storage.
  bool entry_inline = !dname_external(entry), target_inline = !dname_external(target);
  // Saved before entry's fields are overwritten, since target takes them over below.
  const unsigned char* entry_name = entry->d_name.name;
  qstr* entry_qstr = entry->d_qstr;
  memcpy(entry->d_iname, target->d_iname, sizeof entry->d_iname);
  // An inline name must be pointed to in entry's own storage, as target may be freed first. An
  // external block changes owner instead, so d_callback frees it exactly once.
  entry->d_name.name = target_inline ? entry->d_iname : target->d_name.name;
  entry->d_qstr = target_inline ? &entry->d_name : target->d_qstr;
  target->d_name.name = entry_inline ? target->d_iname : entry_name;
  target->d_qstr = entry_inline ? &target->d_name : entry_qstr;
  u32 len = entry->d_name.len, hash = entry->d_name.hash;
  entry->d_name.len = target->d_name.len;
  entry->d_name.hash = target->d_name.hash;
  target->d_name.len = len;
  target->d_name.hash = hash;

  // A root entry, such as a disconnected one, takes over target's parent together with target's
  // reference on it; target becomes its own parent. Otherwise the two parents are swapped along
  // with their references.
  if (IS_ROOT(entry)) {
    entry->d_parent = target->d_parent;
    target->d_parent = target;
    INIT_LIST_HEAD(&target->d_child);
  } else {
    dentry* parent = entry->d_parent;
    entry->d_parent = target->d_parent;
    target->d_parent = parent;
    list_add(&target->d_child, &target->d_parent->d_subdirs);
  }
  list_add(&entry->d_child, &entry->d_parent->d_subdirs);
  // Tells a look-up that sampled the old count that its comparison no longer holds.
  entry->d_move_count++;
  spin_unlock(&second->d_lock);
  spin_unlock(&first->d_lock);
  write_sequnlock(&rename_lock);
  spin_unlock(&dcache_lock);
}
EXPORT_SYMBOL(d_move);

// Climbs from new_dentry; a dentry counts as below itself. A rename during the climb could mix two
// paths, hence the repeat.
int is_subdir(dentry* new_dentry, dentry* old_dentry) {
  int result;
  u32 seq;
  do {
    seq = read_seqbegin(&rename_lock);
    result = 0;
    for (dentry* d = new_dentry;; d = d->d_parent) {
      if (d == old_dentry) {
        result = 1;
        break;
      }
      if (IS_ROOT(d)) break;
    }
  } while (read_seqretry(&rename_lock, seq));
  return result;
}
EXPORT_SYMBOL(is_subdir);

ino_t find_inode_number(dentry* dir, qstr* name) {
  name->hash = full_name_hash(name->name, name->len);
  // The file system may replace the hash with its own, for example to ignore case, so this must
  // come before the look-up.
  if (dir->d_op && dir->d_op->d_hash && dir->d_op->d_hash(dir, name) != 0) return 0;
  ino_t ino = 0;
  dentry* d = d_lookup(dir, name);
  if (d) {
    // A negative dentry gives 0, the same as a name not in the cache or a failed d_hash.
    if (d->d_inode) ino = d->d_inode->i_ino;
    dput(d);
  }
  return ino;
}
EXPORT_SYMBOL(find_inode_number);

// Takes one reference from each hashed dentry with an inode below root, not from root itself.
// Nothing is freed here, as the counts fall without dput. Subtrees under an unhashed or negative
// dentry are not entered.
void d_genocide(dentry* root) {
  spin_lock(&dcache_lock);
  walk_below(root, [](dentry* d, bool leaving) {
    if (leaving) {
      atomic_dec(&d->d_count);
      return 0;
    }
    if (d_unhashed(d) || !d->d_inode) return 0;
    // A directory loses its reference when the walk leaves it.
    if (!list_empty(&d->d_subdirs)) return 1;
    atomic_dec(&d->d_count);
    return 0;
  });
  spin_unlock(&dcache_lock);
}
EXPORT_SYMBOL(d_genocide);

// Writes the path backwards from the end of the buffer, so the result usually starts inside it.
// With 16 bytes and /usr/bin, the zero goes to offset 15, "/bin" starts at 11 and "/usr" at 7, and
// buffer + 7 is returned.
char* __d_path(dentry* entry, vfsmount* vfsmnt, dentry* root, vfsmount* rootmnt, char* buffer,
               int buflen) {
  char* end = buffer + buflen;
  *--end = 0;
  buflen--;
  // An unhashed dentry that is not a root has lost its name, so the path gets this suffix.
  if (!IS_ROOT(entry) && d_unhashed(entry)) {
    buflen -= 10;
    end -= 10;
    if (buflen < 0) return ERR_PTR<char>(-ENAMETOOLONG);
    memcpy(end, " (deleted)", 10);
  }
  if (buflen < 1) return ERR_PTR<char>(-ENAMETOOLONG);
  char* retval = end - 1;
  *retval = '/';
  for (;;) {
    if (entry == root && vfsmnt == rootmnt) return retval;
    // At the root of a mount the climb goes on from the mount point in the parent mount and adds
    // no name, so the mounted root's own name does not appear.
    if (entry == vfsmnt->mnt_root || IS_ROOT(entry)) {
      spin_lock(&vfsmount_lock);
      // A mount that is its own parent is the topmost one.
      if (vfsmnt->mnt_parent == vfsmnt) {
        spin_unlock(&vfsmount_lock);
        break;
      }
      entry = vfsmnt->mnt_mountpoint;
      vfsmnt = vfsmnt->mnt_parent;
      spin_unlock(&vfsmount_lock);
      continue;
    }
    int namelen = (int)entry->d_name.len;
    buflen -= namelen + 1;
    if (buflen < 0) return ERR_PTR<char>(-ENAMETOOLONG);
    end -= namelen;
    memcpy(end, entry->d_name.name, (u32)namelen);
    *--end = '/';
    retval = end;
    entry = entry->d_parent;
  }
  // The top of a tree that is not the task's root: its root's name over the leading slash.
  int namelen = (int)entry->d_name.len;
  buflen -= namelen;
  if (buflen < 0) return ERR_PTR<char>(-ENAMETOOLONG);
  // The name's last character replaces the slash already there: for "/" nothing moves, while a
  // name of five characters starts four bytes earlier.
  retval -= namelen - 1;
  memcpy(retval, entry->d_name.name, (u32)namelen);
  return retval;
}

// The answer points into buf, not necessarily at its start, or is an error pointer. The references
// keep the task's root alive after fs->lock is released, and dcache_lock holds off d_move during
// the climb.
char* d_path(dentry* entry, vfsmount* vfsmnt, char* buf, int buflen) {
  fs_struct* fs = current->fs;
  read_lock(&fs->lock);
  vfsmount* rootmnt = mntget(fs->rootmnt);
  dentry* root = dget(fs->root);
  read_unlock(&fs->lock);
  spin_lock(&dcache_lock);
  char* res = __d_path(entry, vfsmnt, root, rootmnt, buf, buflen);
  spin_unlock(&dcache_lock);
  dput(root);
  mntput(rootmnt);
  return res;
}
EXPORT_SYMBOL(d_path);

long sys_getcwd(char* buf, unsigned long size) {
  // The path is built in a kernel page because copying to user memory can fault and sleep, which
  // must not happen under dcache_lock.
  char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
  if (!page) return -ENOMEM;
  fs_struct* fs = current->fs;
  read_lock(&fs->lock);
  vfsmount* pwdmnt = mntget(fs->pwdmnt);
  dentry* pwd = dget(fs->pwd);
  vfsmount* rootmnt = mntget(fs->rootmnt);
  dentry* root = dget(fs->root);
  read_unlock(&fs->lock);

  long error = -ENOENT;
  spin_lock(&dcache_lock);
  // Before any mount a task has no working directory at all.
  if (pwd && pwdmnt && (IS_ROOT(pwd) || !d_unhashed(pwd))) {
    char* cwd = __d_path(pwd, pwdmnt, root, rootmnt, page, PAGE_SIZE);
    spin_unlock(&dcache_lock);
    if (IS_ERR(cwd)) {
      error = PTR_ERR(cwd);
    } else {
      // Includes the terminating zero: "/usr" gives 5, which is also the value returned on
      // success.
      unsigned long len = (unsigned long)(page + PAGE_SIZE - cwd);
      error = -ERANGE;
      if (len <= size) error = copy_to_user(buf, cwd, len) ? -EFAULT : (long)len;
    }
  } else {
    spin_unlock(&dcache_lock);
  }
  dput(pwd);
  mntput(pwdmnt);
  dput(root);
  mntput(rootmnt);
  free_page(reinterpret_cast<unsigned long>(page));
  return error;
}

// ---- start-up ----

int qv_hash_entries_option(char* str, unsigned long* entries) {
  // Answers 1 when the option was taken. Base 0 accepts decimal, octal with a leading 0 and
  // hexadecimal with 0x.
  if (!str) return 0;
  *entries = simple_strtoul(str, &str, 0);
  return 1;
}

namespace {

int set_dhash_entries(char* str) { return qv_hash_entries_option(str, &dhash_entries); }

}  // namespace

__setup("dhash_entries=", set_dhash_entries);

// The smallest power-of-two run of pages that holds the bytes: with 4096-byte pages, 20000 bytes
// need order 3, since order 2 gives only 16384.
u32 qv_hash_table_order(u64 bytes) {
  u32 order = 0;
  while (((u64)PAGE_SIZE << order) < bytes) order++;
  return order;
}

void* qv_alloc_hash_table(u64 entries, u32* order, u32* buckets, u32* shift) {
  // Falls back to half the size each time the pages cannot be had. Null means that not even a
  // single page was available.
  for (int o = (int)qv_hash_table_order(entries * sizeof(hlist_head)); o >= 0; o--) {
    // Counted from the pages actually obtained, so it can be more or less than entries. With
    // 4-byte heads and 4096-byte pages, order 3 gives 8192 buckets and shift 13.
    u64 nr = ((u64)PAGE_SIZE << o) / sizeof(hlist_head);
    void* table = reinterpret_cast<void*>(__get_free_pages(GFP_ATOMIC, (u32)o));
    if (!table) continue;
    *order = (u32)o;
    *buckets = (u32)nr;
    *shift = 0;
    while ((1ull << *shift) < nr) (*shift)++;
    return table;
  }
  return nullptr;
}

void dcache_init(unsigned long mempages) {
  dentry_cache = kmem_cache_create("dentry_cache", sizeof(dentry), 0, SLAB_RECLAIM_ACCOUNT, nullptr,
                                   nullptr);
  if (!dentry_cache) panic("Cannot create dentry cache");
  set_shrinker(kDefaultSeeks, shrink_dcache_memory);
  if (!dhash_entries) dhash_entries = mempages / 2;
  u32 order = 0, buckets = 0;
  dentry_hashtable = static_cast<hlist_head*>(qv_alloc_hash_table(dhash_entries, &order, &buckets, &d_hash_shift));
  if (!dentry_hashtable) panic("Failed to allocate dcache hash table\n");
  // Works as a mask only because the bucket count is a power of two.
  d_hash_mask = buckets - 1;
  printk(KERN_INFO "Dentry cache hash table entries: %d (order: %ld, %ld bytes)\n", (int)buckets,
         (long)order, (long)(PAGE_SIZE << order));
  // The pages were not requested zeroed, so each chain must be made empty before the first
  // look-up.
  for (u32 i = 0; i < buckets; i++) INIT_HLIST_HEAD(&dentry_hashtable[i]);
}

void vfs_caches_init(unsigned long mempages) {
  // What the kernel uses already, one and a half times, is kept out of the sizing; a driver
  // larger than the memory leaves one page, never a count wrapped past zero.
  s64 used = (s64)mempages - (s64)nr_free_pages();
  // With 10000 pages and 8000 free, 2000 are used, 3000 are reserved and 7000 size the tables.
  // With only 2000 free the reserve is 12000, so the result becomes 1.
  s64 reserve = used > 0 ? used * 3 / 2 : 0;
  s64 left = (s64)mempages - reserve;
  mempages = left > 0 ? (unsigned long)left : 1;

  names_cachep = kmem_cache_create("names_cache", PAGE_SIZE, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
  if (!names_cachep) panic("Cannot create names SLAB cache");
  filp_cachep = kmem_cache_create("filp", sizeof(file), 0, SLAB_HWCACHE_ALIGN, filp_ctor, filp_dtor);
  if (!filp_cachep) panic("Cannot create filp SLAB cache");
  // d_alloc needs dentry_cache and the hash table, so this must come before anything that makes a
  // dentry.
  dcache_init(mempages);
  inode_init(mempages);
  files_init(mempages);
  mnt_init(mempages);
  bdev_cache_init();
  chrdev_init();
}

}  // namespace tavro
