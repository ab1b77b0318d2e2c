// The dentry cache: every name the kernel has seen, under its parent, found again through one
// hash table keyed by parent and name; unreferenced dentries stay on an unused list until
// memory pressure or an unmount frees them.
#pragma once
#include "asm/atomic.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/seqlock.h"
#include "linux/types.h"

namespace tavro {

// The name hash of the path walk: per byte c, h = (h + (c << 4) + (c >> 4)) * 11, from 0.
inline u32 init_name_hash(void) { return 0; }
inline u32 partial_name_hash(u32 c, u32 prevhash) {
  return (prevhash + (c << 4) + (c >> 4)) * 11;
}
inline u32 end_name_hash(u32 hash) { return hash; }
inline u32 full_name_hash(const unsigned char* name, u32 len) {
  u32 hash = init_name_hash();
  while (len--) hash = partial_name_hash(*name++, hash);
  return end_name_hash(hash);
}

// Over the hash table, the unused list, every d_subdirs, d_child and d_alias list, and d_inode.
extern spinlock_t dcache_lock;
// Written around every d_move, read by the lock-free look-ups that must notice a rename.
extern seqlock_t rename_lock;
// Dentries with no reference, newest at the head.
extern list_head dentry_unused;
// The cache of dentry objects.
extern struct kmem_cache_s* dentry_cache;

// The dentry cache's statistics, as the sysctl tables read them.
struct dentry_stat_t {
  s32 nr_dentry;
  s32 nr_unused;
  s32 age_limit;
  s32 want_pages;
  s32 dummy[2];
} __packed;
static_assert(sizeof(dentry_stat_t) == 24);
extern dentry_stat_t dentry_stat;

inline int d_unhashed(const dentry* d) { return (d->d_vfs_flags & DENTRY_UNHASHED) != 0; }
inline int IS_ROOT(const dentry* d) { return d == d->d_parent; }
inline int d_mountpoint(const dentry* d) { return d->d_mounted != 0; }

// The entry with one more reference; null stays null. Taking one on an entry nobody holds is a
// consistency failure (the unused list must be left through dget_locked).
inline dentry* dget(dentry* d) {
  if (!d) return d;
  if (!atomic_read(&d->d_count)) {
    qv_report_bug("lf_dcache", __LINE__);
    return d;
  }
  atomic_inc(&d->d_count);
  return d;
}
// With dcache_lock held: one more reference, off the unused list when it was the first.
dentry* dget_locked(dentry* d);
// Drops a reference; null is allowed. The last one of a hashed entry keeps it cached.
void dput(dentry* d);

// A new unhashed child of parent (null: none) named name, with one reference; null without
// memory.
dentry* d_alloc(dentry* parent, const qstr* name);
// The root "/" of the inode's tree; null for a null inode or without memory.
dentry* d_alloc_root(inode* root_inode);
// An alias of the inode (its reference then dropped), or a new disconnected dentry on its
// super block's s_anon keeping the caller's reference; null without memory.
dentry* d_alloc_anon(inode* inode);
// The dentry names the inode (null: negative); the caller's inode reference passes to it.
void d_instantiate(dentry* entry, inode* inode);
// For a look-up that found a directory that may have a disconnected dentry already.
dentry* d_splice_alias(inode* inode, dentry* entry);
// The hashed, connected alias of the inode with a reference; else its last disconnected one;
// else null.
dentry* d_find_alias(inode* inode);
// Drops every unreferenced alias of the inode.
void d_prune_aliases(inode* inode);

// The child of parent named name with a reference, or null.
dentry* d_lookup(dentry* parent, qstr* name);
dentry* __d_lookup(dentry* parent, qstr* name);
// 1 with a reference when the pointer is a live child of parent, else 0.
int d_validate(dentry* entry, dentry* parent);
// The inode number of dir's child named name, or 0.
ino_t find_inode_number(dentry* dir, qstr* name);
// 1 when old_dentry is new_dentry or one of its ancestors.
int is_subdir(dentry* new_dentry, dentry* old_dentry);
// 1 when parent or a dentry below it is a mount point.
int have_submounts(dentry* parent);

// Hashes the entry under its parent.
void d_rehash(dentry* entry);
// Unhashes it (dcache_lock held).
void __d_drop(dentry* entry);
void d_drop(dentry* entry);
// A name removed: the only user's dentry turns negative, a shared one is unhashed.
void d_delete(dentry* entry);
// 0 when unhashed; -EBUSY for a directory still in use.
int d_invalidate(dentry* entry);
// entry takes target's name and place.
void d_move(dentry* entry, dentry* target);

// Frees up to count unused dentries, second chance for the recently used.
void prune_dcache(int count);
// Frees every unused dentry of the super block.
void shrink_dcache_sb(super_block* sb);
// Frees the unused dentries below parent, then those of a super block's s_anon chain.
void shrink_dcache_parent(dentry* parent);
void shrink_dcache_anon(hlist_head* head);
// The memory shrinker: prunes nr with a mask that allows file-system calls; the unused count.
int shrink_dcache_memory(int nr, unsigned int gfp_mask);
// Drops the pinning reference of every hashed positive dentry below root.
void d_genocide(dentry* root);

// The path from root to the entry at the end of buffer (dcache_lock held), or an error
// pointer (-ENAMETOOLONG).
char* __d_path(dentry* entry, vfsmount* vfsmnt, dentry* root, vfsmount* rootmnt, char* buffer,
               int buflen);
// The same from the current task's root.
char* d_path(dentry* entry, vfsmount* vfsmnt, char* buf, int buflen);

// Start-up: the dentry cache and its hash table, sized from the pages of memory.
void dcache_init(unsigned long mempages);
// The boot option "dhash_entries=": buckets wanted, 0 for the default.
extern unsigned long dhash_entries;
// The hash-size boot options: the number (base 0) into *entries; 0 when given no text at all.
int qv_hash_entries_option(char* str, unsigned long* entries);
// The smallest order of pages that holds bytes.
u32 qv_hash_table_order(u64 bytes);
// The hash tables of the caches: pages for `entries` 4-byte heads, taken atomically, one order
// lower after each refusal down to order 0; null when even that is refused. The order, the
// buckets it holds and their log2 come back.
void* qv_alloc_hash_table(u64 entries, u32* order, u32* buckets, u32* shift);

}  // namespace tavro
