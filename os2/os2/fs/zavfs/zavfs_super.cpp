// Mounts and the inode cache of the drive file system. An instance is mounted on a partition
// of the root disk: qvda1 shows the installation root, qvda2 to qvda27 the drives A: to Z:.
// It keeps no blocks and no page cache; each inode carries the OS/2 path it stands for.
#include "asm/errno.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/fs_struct.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "os2/mm/om_slab.h"
#include "os2/os2/fs/zavfs/zavfs.h"
#include "os2/qvinit.h"

namespace tavro {

// Ties a mounted super block to an OS/2 directory or drive and finds its inodes by path.
// zavfs_get_sb mounts through zavfs_fill_super, which turns the device id into a root path,
// attaches a zavfs_super_info and reads the root inode. Inodes come from one slab cache and stay
// on their super block's inode_list, under inode_list_lock, from allocation to destruction, where
// zavfs_cached_inode searches them. The zavfs_super_info must therefore outlive the inodes of its
// mount.
list_head zavfs_sblist = LIST_HEAD_INIT(zavfs_sblist);

namespace {

const char kSource[] = "oofl_inode";
kmem_cache_t* zavfs_inode_cachep;

void entered(const char* what) { printk("Function %s{%s} entered\n", what, kSource); }

// The slab allocator runs this when it sets up an object, not on each allocation, so
// zavfs_alloc_inode has to reset the fields outside vfs_inode itself.
void zavfs_init_once(void* object, kmem_cache_t*, unsigned long flags) {
  // Constructing, not verifying.
  if ((flags & 5) == 1) inode_init_once(&static_cast<zavfs_inode_info*>(object)->vfs_inode);
}

int zavfs_init_inodecache() {
  zavfs_inode_cachep = kmem_cache_create("zavfs_inode_cache", sizeof(zavfs_inode_info), 0,
                                         SLAB_RECLAIM_ACCOUNT | SLAB_HWCACHE_ALIGN, zavfs_init_once,
                                         nullptr);
  return zavfs_inode_cachep ? 0 : -ENOMEM;
}

void zavfs_destroy_inodecache() {
  if (kmem_cache_destroy(zavfs_inode_cachep)) printk("<6>zavfs_inode_cache: not all structures were freed\n");
}

inode* zavfs_alloc_inode(super_block* sb) {
  auto* zi = static_cast<zavfs_inode_info*>(kmem_cache_alloc(zavfs_inode_cachep, GFP_KERNEL));
  if (!zi) return nullptr;
  INIT_LIST_HEAD(&zi->linkinfo.list);
  zi->linkinfo.name[0] = 0;
  zi->linkinfo.xname = zi->linkinfo.name;
  zi->ia_valid = 0;
  zi->dirty_flag = 0;
  zavfs_super_info* si = ZAVFS_SB(sb);
  unsigned long flags;
  spin_lock_irqsave(&si->inode_list_lock, flags);
  // The inode is listed while its name is still empty, so a search for a real path passes over it
  // until the name is filled in.
  list_add(&zi->list, &si->inode_list);
  spin_unlock_irqrestore(&si->inode_list_lock, flags);
  return &zi->vfs_inode;
}

// Frees the link records chained to the embedded linkinfo, which itself goes with the inode. The
// inode must leave inode_list before its memory is freed, or zavfs_cached_inode would walk into
// freed memory.
void zavfs_destroy_inode(inode* inode) {
  zavfs_inode_info* zi = ZAVFS_I(inode);
  while (!list_empty(&zi->linkinfo.list)) {
    list_head* l = zi->linkinfo.list.next;
    list_del(l);
    zavfs_free_linkinfo(list_entry(l, zavfs_linkinfo, list));
  }
  zavfs_super_info* si = ZAVFS_SB(inode->i_sb);
  unsigned long flags;
  spin_lock_irqsave(&si->inode_list_lock, flags);
  list_del(&zi->list);
  spin_unlock_irqrestore(&si->inode_list_lock, flags);
  kmem_cache_free(zavfs_inode_cachep, zi);
}

void zavfs_read_inode(inode* inode) {
  if (!zavfs_owns(inode) || inode->i_ino != ZAVFS_ROOT_INO) return;
  zavfs_inode_info* zi = ZAVFS_I(inode);
  zavfs_super_info* si = ZAVFS_SB(inode->i_sb);
  strlcpy(zi->linkinfo.name, si->rootpath, ZAVFS_PATH);
  // xname points at the terminator of the root's name: for "A:" that is offset 2, an empty string.
  zi->linkinfo.xname = zi->linkinfo.name + strnlen(si->rootpath, ZAVFS_PATH);
  zavfs_do_read_inode(inode, zi->linkinfo.name);
}

void zavfs_put_super(super_block* sb) {
  kfree(sb->s_fs_info);
  sb->s_fs_info = nullptr;
}

int zavfs_sync_fs(super_block*, int) { return 0; }

void zavfs_delete_inode(inode* inode) {
  entered("zavfs_delete_inode");
  clear_inode(inode);
}

void zavfs_write_super_lockfs(super_block*) { entered("zavfs_write_super_lockfs"); }
void zavfs_unlockfs(super_block*) { entered("zavfs_unlockfs"); }

int zavfs_remount_fs(super_block*, int*, char*) {
  entered("zavfs_remount_fs");
  return 0;
}

// The initialisers are positional, so they must keep the member order of super_operations; a null
// slot leaves that operation to the VFS default.
const super_operations zavfs_super_operations = {
    zavfs_alloc_inode,  zavfs_destroy_inode, zavfs_read_inode, nullptr,
    zavfs_write_inode,  nullptr,             nullptr,          zavfs_delete_inode,
    zavfs_put_super,    nullptr,             zavfs_sync_fs,    zavfs_write_super_lockfs,
    zavfs_unlockfs,     zavfs_statfs,        zavfs_remount_fs, nullptr,
    nullptr,            nullptr,
};

super_block* zavfs_get_sb(file_system_type* type, int flags, const char* dev_name, void* data) {
  super_block* sb = get_sb_bdev(type, flags, dev_name, data, zavfs_fill_super);
  if (IS_ERR(sb)) return sb;
  zavfs_super_info* si = ZAVFS_SB(sb);
  // A super block that came back (the device mounted again) keeps its place.
  if (list_empty(&si->list)) list_add(&si->list, &zavfs_sblist);
  vfsmount* root = mntget(current->fs->rootmnt);
  char* buf = static_cast<char*>(kmalloc(ZAVFS_PATH, GFP_KERNEL));
  if (buf) {
    char* path = d_path(sb->s_root, root, buf, ZAVFS_PATH);
    // d_path returns a pointer into buf, not a string of its own, so the copy must come before
    // kfree.
    if (!IS_ERR(path)) strlcpy(si->xrootpath, path, ZAVFS_PATH);
    kfree(buf);
  }
  if (!si->xrootpath[0]) strlcpy(si->xrootpath, "/", ZAVFS_PATH);
  mntput(root);
  return sb;
}

// The list node lies inside the zavfs_super_info that zavfs_put_super frees during
// kill_block_super, so it is unlinked first. After a failed zavfs_fill_super s_fs_info is null and
// there is nothing to unlink.
void zavfs_kill_sb(super_block* sb) {
  if (sb->s_fs_info) list_del_init(&ZAVFS_SB(sb)->list);
  kill_block_super(sb);
}

int init_zavfs(void) {
  int err = zavfs_init_inodecache();
  if (err) return err;
  return register_filesystem(&zavfs_type);
}

void exit_zavfs(void) {
  // Unregistering first keeps a new mount from allocating out of a cache that is about to go.
  unregister_filesystem(&zavfs_type);
  zavfs_destroy_inodecache();
}

}  // namespace

// Returns the inode with a reference added by igrab, which the caller must drop with iput, or null
// when none matches. Case is ignored, so "a:/README" finds "A:/Readme". If igrab refuses an inode
// that is being freed, found stays null and the scan goes on.
inode* zavfs_cached_inode(super_block* sb, const char* path) {
  zavfs_super_info* si = ZAVFS_SB(sb);
  inode* found = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&si->inode_list_lock, flags);
  for (list_head* l = si->inode_list.next; l != &si->inode_list && !found; l = l->next) {
    zavfs_inode_info* zi = list_entry(l, zavfs_inode_info, list);
    inode* i = &zi->vfs_inode;
    // Only one some name or open file holds: an unused one is read again from OS/2.
    if (i->i_nlink && atomic_read(&i->i_count) && !(i->i_state & (INODE_NEW | INODE_FREEING | INODE_CLEARED)) &&
        !strnicmp(zi->linkinfo.name, path, ZAVFS_PATH))
      found = igrab(i);
  }
  spin_unlock_irqrestore(&si->inode_list_lock, flags);
  return found;
}

file_system_type zavfs_type = {"zavfs", 1, zavfs_get_sb, zavfs_kill_sb, nullptr, nullptr, {nullptr, nullptr}};

// Tests only the "qvd" prefix, so it accepts more device ids than zavfs_get_root_path_s, which
// wants "qvda" and a number from 1 to 27.
bool zavfs_owns_sb(const super_block* sb) { return sb && !strncmp(sb->s_id, "qvd", 3); }
bool zavfs_owns(const inode* inode) { return inode && zavfs_owns_sb(inode->i_sb); }

// Writes the OS/2 root path for the device id, without a trailing slash. qvda2 gives 'A' + 0, so
// "A:", and qvda27 gives 'A' + 25, so "Z:". A missing number, a third digit or another character
// yields -ENODEV.
int zavfs_get_root_path_s(super_block* sb, char* buffer) {
  const char* id = sb->s_id;
  if (strncmp(id, "qvda", 4)) return -ENODEV;
  u32 n = 0, digits = 0;
  for (const char* p = id + 4; *p; p++, digits++) {
    if (*p < '0' || *p > '9' || digits == 2) return -ENODEV;
    n = n * 10 + (u32)(*p - '0');
  }
  if (digits == 0 || n < 1 || n > 27) return -ENODEV;
  if (n > 1) {
    buffer[0] = (char)('A' + n - 2);
    buffer[1] = ':';
    buffer[2] = 0;
    return 0;
  }
  u32 len = strnlen(qv_root_path, QV_ROOT_PATH_SIZE);
  // "C:\TAVRO\" loses its last backslash here and becomes "C:/TAVRO" below. An empty root path
  // ends in -ENAMETOOLONG as well.
  if (len && qv_root_path[len - 1] == '\\') len--;
  // The root and a separator and one name must fit an OS/2 path.
  if (len == 0 || len + 2 > ZAVFS_PATH_MAX) return -ENAMETOOLONG;
  for (u32 i = 0; i < len; i++) buffer[i] = qv_root_path[i] == '\\' ? '/' : qv_root_path[i];
  buffer[len] = 0;
  if (buffer[len - 1] == '/') buffer[len - 1] = 0;
  return 0;
}

int zavfs_fill_super(super_block* sb, void*, int) {
  char root[ZAVFS_PATH];
  int err = zavfs_get_root_path_s(sb, root);
  if (err) return err;
  auto* si = static_cast<zavfs_super_info*>(kmalloc(sizeof(zavfs_super_info), GFP_KERNEL));
  if (!si) return -ENOMEM;
  memset(si, 0, sizeof *si);
  si->inode_list_lock = SPIN_LOCK_UNLOCKED;
  INIT_LIST_HEAD(&si->inode_list);
  INIT_LIST_HEAD(&si->list);
  memcpy(si->rootpath, root, ZAVFS_PATH);
  // s_fs_info and s_op must both be set before iget_locked, which calls zavfs_alloc_inode through
  // s_op, and that links the new inode into this structure's list.
  sb->s_fs_info = si;
  sb_set_blocksize(sb, ZAVFS_BLOCK);
  sb->s_op = &zavfs_super_operations;
  sb->s_magic = ZAVFS_MAGIC;
  sb->s_maxbytes = ZAVFS_MAXBYTES;
  // Writable, synchronous, directories too: every change goes to OS/2 at once. MS_RDONLY is
  // cleared even when the boot script asks for a read-only root.
  sb->s_flags = (sb->s_flags & ~1u) | 0x90;

  inode* root_inode = iget_locked(sb, ZAVFS_ROOT_INO);
  err = -ENOMEM;
  if (root_inode) {
    // A new inode comes back locked; it is filled before unlock_new_inode lets others waiting for
    // it go on.
    if (root_inode->i_state & INODE_NEW) {
      sb->s_op->read_inode(root_inode);
      unlock_new_inode(root_inode);
    }
    err = -ENOENT;  // no OS/2 information for the root: no operations to mount with
    if (root_inode->i_op == &zavfs_dir_iops && !is_bad_inode(root_inode)) {
      dentry* d = d_alloc_root(root_inode);
      if (d) {
        // The dentry now owns the inode reference, so iput is only for the failure paths.
        sb->s_root = d;
        zavfs_set_dentry_operations(d);
        return 0;
      }
      err = -ENOMEM;
    }
    iput(root_inode);
  }
  // This follows iput because destroying the root inode still takes inode_list_lock through
  // s_fs_info.
  sb->s_fs_info = nullptr;
  kfree(si);
  return err;
}

// Sets only the type, block size and name length; the block and file counts stay as the caller
// passed them.
int zavfs_statfs(super_block*, kstatfs* buf) {
  entered("zavfs_statfs");
  buf->f_type = ZAVFS_MAGIC;
  buf->f_bsize = ZAVFS_BLOCK;
  buf->f_namelen = ZAVFS_NAME_MAX;
  return 0;
}

__initcall(init_zavfs);
module_exit(exit_zavfs);

}  // namespace tavro
