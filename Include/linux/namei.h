// The path walk: a name becomes a (mount, dentry) pair, component by component, through the
// dentry cache, the file systems' lookup, mounted trees and symbolic links.
#pragma once
#include "linux/fs.h"
#include "linux/types.h"

namespace tavro {

// What an open asks of the walk.
struct open_intent {
  s32 flags;
  s32 create_mode;
} __packed;
static_assert(sizeof(open_intent) == 8);

// The state of one walk. After success it holds one reference on dentry and one on mnt.
struct nameidata {
  tavro::dentry* dentry;
  vfsmount* mnt;
  qstr last;     // with ND_PARENT: the last component, pointing into the caller's name
  u32 flags;     // ND_*
  s32 last_type; // ND_LAST_*
  union {
    open_intent open;
  } __packed intent;
} __packed;
static_assert(__builtin_offsetof(nameidata, dentry) == 0);
static_assert(__builtin_offsetof(nameidata, mnt) == 4);
static_assert(__builtin_offsetof(nameidata, last) == 8);
static_assert(__builtin_offsetof(nameidata, flags) == 20);
static_assert(__builtin_offsetof(nameidata, last_type) == 24);
static_assert(__builtin_offsetof(nameidata, intent) == 28);
static_assert(sizeof(nameidata) == 36);

// A (mount, dentry) pair.
struct path {
  vfsmount* mnt;
  tavro::dentry* dentry;
} __packed;
static_assert(sizeof(path) == 8);

// Lookup flags.
constexpr u32 ND_FOLLOW = 1;       // follow a link in the last component
constexpr u32 ND_DIRECTORY = 2;    // the result must be a directory
constexpr u32 ND_CONTINUE = 4;     // set while an intermediate component is looked up
constexpr u32 ND_PARENT = 16;      // stop at the parent of the last component
constexpr u32 ND_NOALT = 32;       // no alternative root
constexpr u32 ND_OPEN = 256;
constexpr u32 ND_CREATE = 512;
constexpr u32 ND_ACCESS = 1024;

// Kinds of last component.
constexpr s32 ND_LAST_NORM = 0;
constexpr s32 ND_LAST_ROOT = 1;    // only slashes, or no walk at all
constexpr s32 ND_LAST_DOT = 2;
constexpr s32 ND_LAST_DOTDOT = 3;
constexpr s32 ND_LAST_BIND = 4;

// Permission masks; the low three are access's X_OK, W_OK and R_OK.
constexpr int ACC_EXEC = 1;
constexpr int ACC_WRITE = 2;
constexpr int ACC_READ = 4;
constexpr int ACC_APPEND = 8;

// Symbolic links followed: nested at once, and in one walk.
constexpr s32 MAX_NESTED_LINKS = 5;
constexpr s32 MAX_WALK_LINKS = 40;

// The walk from the task's root (a name beginning with "/") or working directory: 0, or
// -errno with nothing held.
int path_lookup(const char* name, unsigned int flags, nameidata* nd);
// The walk from the start point already in nd; path_walk starts a new count of links.
int path_walk(const char* name, nameidata* nd);
int link_path_walk(const char* name, nameidata* nd);
// path_lookup of a name in the caller's memory.
int __user_walk(const char* name, unsigned int flags, nameidata* nd);
inline int user_path_walk(const char* name, nameidata* nd) { return __user_walk(name, ND_FOLLOW, nd); }
inline int user_path_walk_link(const char* name, nameidata* nd) { return __user_walk(name, 0, nd); }
// Drops what a successful walk holds.
void path_release(nameidata* nd);

// The child of base named name, found or made (possibly negative), with a reference; or an
// error pointer. The caller holds base's i_sem.
dentry* lookup_hash(qstr* name, dentry* base);
// The same for len bytes of a kernel name: -EACCES for an empty name or one with "/" or NUL.
dentry* lookup_one_len(const char* name, dentry* base, int len);

// The caller may do mask (ACC_*) to the inode: 0 or -errno. permission asks the inode's own
// operation first and never passes ACC_APPEND on.
int permission(inode* inode, int mask, nameidata* nd);
int vfs_permission(inode* inode, int mask);

// One step into the mount on the pair (1), or none there (0); one step from a mount's root to
// its mount point (1), or at the top (0). The references move with the pair.
int follow_down(vfsmount** mnt, dentry** dentry);
int follow_up(vfsmount** mnt, dentry** dentry);

// The walk goes on at a link's text held in kernel memory (an error pointer: its error): 0 or
// -errno, nd released on failure. Followed from open's own loop, last.name then points to a
// names-cache copy the caller frees.
int vfs_follow_link(nameidata* nd, const char* link);
// The link's text (at most buflen bytes, no NUL) into the caller's buffer: its length or -errno.
int vfs_readlink(dentry* dentry, char* buffer, int buflen, const char* link);
// Links whose text lies in page 0 of the inode.
int page_readlink(dentry* dentry, char* buffer, int buflen);
int page_follow_link(dentry* dentry, nameidata* nd);
// The target (len counts its terminating zero) into page 0: 0 or -errno.
int page_symlink(inode* inode, const char* symname, int len);
extern const inode_operations page_symlink_inode_operations;

// The name-space operations; the caller holds the parent directories' i_sem.
int vfs_create(inode* dir, dentry* dentry, int mode, nameidata* nd);
int vfs_mknod(inode* dir, dentry* dentry, int mode, dev_t dev);
int vfs_mkdir(inode* dir, dentry* dentry, int mode);
int vfs_symlink(inode* dir, dentry* dentry, const char* oldname);
int vfs_link(dentry* old_dentry, inode* dir, dentry* new_dentry);
int vfs_unlink(inode* dir, dentry* dentry);
int vfs_rmdir(inode* dir, dentry* dentry);
int vfs_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
// After a walk with ND_PARENT: the dentry of the last component (negative when it is to be
// made), with the parent's i_sem held whatever the answer; the caller releases it.
dentry* lookup_create(nameidata* nd, int is_dir);
// Both parents' i_sem in the order that cannot deadlock: the child of one on the way to the
// other when there is one (the "trap"), else null.
dentry* lock_rename(dentry* p1, dentry* p2);
void unlock_rename(dentry* p1, dentry* p2);

}  // namespace tavro
