// The shared objects of the virtual file system and the five operation tables through which
// the core calls a file system. Loadable modules are compiled against exactly this layout:
// every member follows the previous one with no gap.
#pragma once
#include "asm/atomic.h"
#include "asm/rwsem.h"
#include "asm/semaphore.h"
#include "asm/spinlock.h"
#include "linux/kdev_t.h"
#include "linux/list.h"
#include "linux/radix-tree.h"
#include "linux/rcupdate.h"
#include "linux/seqlock.h"
#include "linux/time.h"
#include "linux/types.h"
#include "linux/wait.h"

namespace tavro {

struct address_space;
struct backing_dev_info;
struct block_device;
struct cdev;
struct dentry;
struct dnotify_struct;
struct file;
struct file_lock;
struct file_system_type;
struct inode;
struct iattr;
struct iovec;
struct kiocb;
struct kstat;
struct kstatfs;
struct module;
struct nameidata;
struct page;
struct pipe_inode_info;
struct qstr;
struct poll_table_struct;
struct read_descriptor_t;
struct seq_file;
struct super_block;
struct vfsmount;
struct vm_area_struct;
struct writeback_control;
struct dquot_operations;
struct quotactl_ops;
struct export_operations;
struct quota_format_type;

typedef u32 ino_t;
typedef u32 dev_t;
typedef u16 umode_t;

// Mode bits in the Linux encoding, as the C library's macros of the same names may already be.
#ifndef S_IFMT
#define S_IFMT 00170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#endif
#ifndef S_ISUID
#define S_ISUID 0004000
#endif
#ifndef S_ISGID
#define S_ISGID 0002000
#endif
#ifndef S_ISVTX
#define S_ISVTX 0001000
#endif
#ifndef S_IRWXU
#define S_IRWXU 00700
#define S_IRUSR 00400
#define S_IWUSR 00200
#define S_IXUSR 00100
#define S_IRWXG 00070
#define S_IRGRP 00040
#define S_IWGRP 00020
#define S_IRWXO 00007
#define S_IROTH 00004
#define S_IWOTH 00002
#define S_IXOTH 00001
#endif
#ifndef S_IXGRP
#define S_IXGRP 00010
#endif
#ifndef S_ISDIR
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)
#endif

// Mount flags (s_flags, and the flags of mount and of get_sb).
constexpr u32 MS_RDONLY = 0x1;
constexpr u32 MS_NOSUID = 0x2;
constexpr u32 MS_NODEV = 0x4;
constexpr u32 MS_NOEXEC = 0x8;
constexpr u32 MS_SYNCHRONOUS = 0x10;
constexpr u32 MS_REMOUNT = 0x20;
constexpr u32 MS_MANDLOCK = 0x40;     // mandatory locking may be in force on this mount
constexpr u32 MS_DIRSYNC = 0x80;
constexpr u32 MS_NOATIME = 0x400;
constexpr u32 MS_NODIRATIME = 0x800;
constexpr u32 MS_BIND = 0x1000;
constexpr u32 MS_MOVE = 0x2000;
constexpr u32 MS_REC = 0x4000;
constexpr u32 MS_VERBOSE = 0x8000;
constexpr u32 MS_POSIXACL = 0x10000;  // the file system applies no umask itself
// The bits a remount may change.
constexpr u32 MS_RMT_MASK = MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_NOATIME | MS_NODIRATIME;
static_assert(MS_RMT_MASK == 0xC51);

// s_flags bits beyond the mount flags.
constexpr u32 SB_ONE_SECOND = 0x20000;   // times are kept to the second
constexpr u32 SB_ACTIVE = 0x40000000;    // set up and alive
constexpr u32 SB_NOUSER = 0x80000000;    // never mounted from user space
// The instance outlived its teardown with inodes still held: its record, number and type
// stay for as long as the system runs.
constexpr u32 SB_BUSY_KEPT = 0x10000000;

// fs_flags of a file-system type.
constexpr s32 FSTYPE_REQUIRES_DEV = 1;   // lives on a block device; listed without "nodev"
constexpr s32 FSTYPE_REVAL_DOT = 0x4000;
constexpr s32 FSTYPE_ODD_RENAME = 0x8000;

// d_vfs_flags bits: the cache's own.
constexpr u32 DENTRY_REFERENCED = 8;     // used since the last pruning pass
constexpr u32 DENTRY_UNHASHED = 16;      // in no hash chain
// d_flags bits: the file system's.
constexpr u32 DENTRY_MOVED_AWAY = 2;
constexpr u32 DENTRY_DISCONNECTED = 4;   // an anonymous dentry not yet in the tree

// A live super block's s_count carries this bias besides one count per passive holder.
constexpr s32 SUPER_BIAS = 1 << 30;

// Locked words (locks, atomic counts, semaphore counts) never straddle a 64-byte line: for a
// record placed at a multiple of `align` (a power of two), a word at `offset` qualifies at
// every such placement.
constexpr bool qv_locked_word_fits(u32 offset, u32 align) {
  for (u32 at = 0; at < 64; at += (align < 64 ? align : 64))
    if ((at + offset) % 64 > 60) return false;
  return true;
}

// Callbacks of readdir and sendfile.
typedef int (*filldir_t)(void* buf, const char* name, int namlen, loff_t offset, ino_t ino,
                         unsigned int d_type);
typedef int (*read_actor_t)(read_descriptor_t* desc, page* page, unsigned long offset,
                            unsigned long size);

// ---- operation tables, in slot order ----

struct super_operations {
  inode* (*alloc_inode)(super_block* sb);
  void (*destroy_inode)(inode* inode);
  void (*read_inode)(inode* inode);
  void (*dirty_inode)(inode* inode);
  void (*write_inode)(inode* inode, int sync);
  void (*put_inode)(inode* inode);
  void (*drop_inode)(inode* inode);
  void (*delete_inode)(inode* inode);
  void (*put_super)(super_block* sb);
  void (*write_super)(super_block* sb);
  int (*sync_fs)(super_block* sb, int wait);
  void (*write_super_lockfs)(super_block* sb);
  void (*unlockfs)(super_block* sb);
  int (*statfs)(super_block* sb, kstatfs* buf);
  int (*remount_fs)(super_block* sb, int* flags, char* data);
  void (*clear_inode)(inode* inode);
  void (*umount_begin)(super_block* sb);
  int (*show_options)(seq_file* m, vfsmount* mnt);
} __packed;
static_assert(sizeof(super_operations) == 18 * 4);

struct inode_operations {
  int (*create)(inode* dir, dentry* dentry, int mode, nameidata* nd);
  dentry* (*lookup)(inode* dir, dentry* dentry, nameidata* nd);
  int (*link)(dentry* old_dentry, inode* dir, dentry* dentry);
  int (*unlink)(inode* dir, dentry* dentry);
  int (*symlink)(inode* dir, dentry* dentry, const char* target);
  int (*mkdir)(inode* dir, dentry* dentry, int mode);
  int (*rmdir)(inode* dir, dentry* dentry);
  int (*mknod)(inode* dir, dentry* dentry, int mode, unsigned int dev);
  int (*rename)(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
  int (*readlink)(dentry* dentry, char* buffer, int buflen);
  int (*follow_link)(dentry* dentry, nameidata* nd);
  void (*truncate)(inode* inode);
  int (*permission)(inode* inode, int mask, nameidata* nd);
  int (*setattr)(dentry* dentry, iattr* attr);
  int (*getattr)(vfsmount* mnt, dentry* dentry, kstat* stat);
  int (*setxattr)(dentry* dentry, const char* name, const void* value, unsigned int size,
                  int flags);
  int (*getxattr)(dentry* dentry, const char* name, void* value, unsigned int size);
  int (*listxattr)(dentry* dentry, char* list, unsigned int size);
  int (*removexattr)(dentry* dentry, const char* name);
} __packed;
static_assert(sizeof(inode_operations) == 19 * 4);
static_assert(__builtin_offsetof(inode_operations, truncate) == 11 * 4);

struct file_operations {
  module* owner;
  loff_t (*llseek)(file* file, loff_t offset, int origin);
  int (*read)(file* file, char* buf, unsigned int count, loff_t* ppos);
  int (*aio_read)(kiocb* iocb, char* buf, unsigned int count, loff_t pos);
  int (*write)(file* file, const char* buf, unsigned int count, loff_t* ppos);
  int (*aio_write)(kiocb* iocb, const char* buf, unsigned int count, loff_t pos);
  int (*readdir)(file* file, void* dirent, filldir_t filldir);
  unsigned int (*poll)(file* file, poll_table_struct* wait);
  int (*ioctl)(inode* inode, file* file, unsigned int cmd, unsigned long arg);
  int (*mmap)(file* file, vm_area_struct* vma);
  int (*open)(inode* inode, file* file);
  int (*flush)(file* file);
  int (*release)(inode* inode, file* file);
  int (*fsync)(file* file, dentry* dentry, int datasync);
  int (*aio_fsync)(kiocb* iocb, int datasync);
  int (*fasync)(int fd, file* file, int on);
  int (*lock)(file* file, int cmd, file_lock* fl);
  int (*readv)(file* file, const iovec* vector, unsigned long count, loff_t* ppos);
  int (*writev)(file* file, const iovec* vector, unsigned long count, loff_t* ppos);
  int (*sendfile)(file* file, loff_t* ppos, unsigned int count, read_actor_t actor,
                  void* target);
  int (*sendpage)(file* file, page* page, int offset, unsigned int size, loff_t* ppos,
                  int more);
  unsigned long (*get_unmapped_area)(file* file, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags);
  int (*fcntl)(int fd, unsigned int cmd, unsigned long arg, file* file);
} __packed;
static_assert(sizeof(file_operations) == 23 * 4);

// A table whose only operation is open (the special files' tables before their layers exist).
constexpr file_operations fops_with_open(int (*open)(inode* inode, file* file)) {
  file_operations f = {};
  f.open = open;
  return f;
}

struct dentry_operations {
  int (*d_revalidate)(dentry* dentry, nameidata* nd);
  int (*d_hash)(dentry* parent, qstr* name);
  int (*d_compare)(dentry* parent, qstr* a, qstr* b);
  int (*d_delete)(dentry* dentry);
  void (*d_release)(dentry* dentry);
  void (*d_iput)(dentry* dentry, inode* inode);
} __packed;
static_assert(sizeof(dentry_operations) == 6 * 4);

struct address_space_operations {
  int (*writepage)(page* page, writeback_control* wbc);
  int (*readpage)(file* file, page* page);
  int (*sync_page)(page* page);
  int (*writepages)(address_space* mapping, writeback_control* wbc);
  int (*set_page_dirty)(page* page);
  int (*readpages)(file* file, address_space* mapping, list_head* pages, unsigned int nr_pages);
  int (*prepare_write)(file* file, page* page, unsigned int from, unsigned int to);
  int (*commit_write)(file* file, page* page, unsigned int from, unsigned int to);
  unsigned int (*bmap)(address_space* mapping, unsigned int block);
  int (*invalidatepage)(page* page, unsigned long offset);
  int (*releasepage)(page* page, int gfp_mask);
  int (*direct_IO)(int rw, kiocb* iocb, const iovec* iov, loff_t offset,
                   unsigned long nr_segs);
} __packed;
static_assert(sizeof(address_space_operations) == 12 * 4);

// ---- the objects ----

// The page cache of one inode or block device.
struct address_space {
  inode* host;
  radix_tree_root page_tree;  // cached pages by index
  spinlock_t tree_lock;       // over page_tree and nrpages
  u32 nrpages;
  u32 writeback_index;        // where the next cyclic write-back resumes
  const address_space_operations* a_ops;
  list_head i_mmap;           // private mappings of the object
  list_head i_mmap_shared;    // shared mappings
  semaphore i_shared_sem;     // over both mapping lists
  atomic_t truncate_count;    // truncations, compared by page-fault code
  u32 flags;                  // low 16 bits: allocation flags of new pages
  struct backing_dev_info* backing_dev_info;
  spinlock_t private_lock;
  list_head private_list;
  address_space* assoc_mapping;
} __packed;
static_assert(__builtin_offsetof(address_space, host) == 0);
static_assert(__builtin_offsetof(address_space, page_tree) == 4);
static_assert(__builtin_offsetof(address_space, tree_lock) == 16);
static_assert(__builtin_offsetof(address_space, nrpages) == 20);
static_assert(__builtin_offsetof(address_space, writeback_index) == 24);
static_assert(__builtin_offsetof(address_space, a_ops) == 28);
static_assert(__builtin_offsetof(address_space, i_mmap) == 32);
static_assert(__builtin_offsetof(address_space, i_mmap_shared) == 40);
static_assert(__builtin_offsetof(address_space, i_shared_sem) == 48);
static_assert(__builtin_offsetof(address_space, truncate_count) == 68);
static_assert(__builtin_offsetof(address_space, flags) == 72);
static_assert(__builtin_offsetof(address_space, backing_dev_info) == 76);
static_assert(__builtin_offsetof(address_space, private_lock) == 80);
static_assert(__builtin_offsetof(address_space, private_list) == 84);
static_assert(__builtin_offsetof(address_space, assoc_mapping) == 92);
static_assert(sizeof(address_space) == 96);

// i_state bits.
constexpr u32 INODE_DIRTY_SYNC = 1;
constexpr u32 INODE_DIRTY_DATASYNC = 2;
constexpr u32 INODE_DIRTY_PAGES = 4;
constexpr u32 INODE_DIRTY = 7;
constexpr u32 INODE_LOCKED = 8;
constexpr u32 INODE_FREEING = 16;
constexpr u32 INODE_CLEARED = 32;
constexpr u32 INODE_NEW = 64;

// i_flags bits.
constexpr u32 INODE_FL_SYNC = 1;
constexpr u32 INODE_FL_NOATIME = 2;
constexpr u32 INODE_FL_APPEND = 8;
constexpr u32 INODE_FL_IMMUTABLE = 16;
constexpr u32 INODE_FL_DEAD = 32;
constexpr u32 INODE_FL_DIRSYNC = 128;
constexpr u32 INODE_FL_NOCMTIME = 256;

// One file-system object in memory.
struct inode {
  hlist_node i_hash;          // unhashed while i_hash.pprev is null
  list_head i_list;           // in use, unused, dirty or under I/O
  list_head i_dentry;         // the dentries naming it
  ino_t i_ino;
  atomic_t i_count;
  umode_t i_mode;
  u32 i_nlink;
  u32 i_uid;
  u32 i_gid;
  dev_t i_rdev;
  loff_t i_size;              // under i_size_seqcount
  timespec i_atime;
  timespec i_mtime;
  timespec i_ctime;
  u32 i_blkbits;
  u32 i_blksize;
  u32 i_version;
  u32 i_blocks;
  u16 i_bytes;
  spinlock_t i_lock;          // over i_blocks and i_bytes
  semaphore i_sem;
  rw_semaphore i_alloc_sem;
  const inode_operations* i_op;
  const file_operations* i_fop;
  super_block* i_sb;
  file_lock* i_flock;
  address_space* i_mapping;   // i_data unless a device inode shares its device's
  address_space i_data;
  list_head i_devices;
  pipe_inode_info* i_pipe;
  block_device* i_bdev;
  cdev* i_cdev;
  s32 i_cindex;
  u32 i_dnotify_mask;
  dnotify_struct* i_dnotify;
  u32 i_state;
  u32 dirtied_when;           // jiffies when it first became dirty
  u32 i_flags;
  u8 i_sock;
  atomic_t i_writecount;      // writers; negative while writing is denied
  void* i_security;
  u32 i_generation;
  union {
    void* generic_ip;
  } __packed u;
  seqcount_t i_size_seqcount;
} __packed;
static_assert(__builtin_offsetof(inode, i_hash) == 0);
static_assert(__builtin_offsetof(inode, i_list) == 8);
static_assert(__builtin_offsetof(inode, i_dentry) == 16);
static_assert(__builtin_offsetof(inode, i_ino) == 24);
static_assert(__builtin_offsetof(inode, i_count) == 28);
static_assert(__builtin_offsetof(inode, i_mode) == 32);
static_assert(__builtin_offsetof(inode, i_nlink) == 34);
static_assert(__builtin_offsetof(inode, i_uid) == 38);
static_assert(__builtin_offsetof(inode, i_gid) == 42);
static_assert(__builtin_offsetof(inode, i_rdev) == 46);
static_assert(__builtin_offsetof(inode, i_size) == 50);
static_assert(__builtin_offsetof(inode, i_atime) == 58);
static_assert(__builtin_offsetof(inode, i_mtime) == 66);
static_assert(__builtin_offsetof(inode, i_ctime) == 74);
static_assert(__builtin_offsetof(inode, i_blkbits) == 82);
static_assert(__builtin_offsetof(inode, i_blksize) == 86);
static_assert(__builtin_offsetof(inode, i_version) == 90);
static_assert(__builtin_offsetof(inode, i_blocks) == 94);
static_assert(__builtin_offsetof(inode, i_bytes) == 98);
static_assert(__builtin_offsetof(inode, i_lock) == 100);
static_assert(__builtin_offsetof(inode, i_sem) == 104);
static_assert(__builtin_offsetof(inode, i_alloc_sem) == 124);
static_assert(__builtin_offsetof(inode, i_op) == 140);
static_assert(__builtin_offsetof(inode, i_fop) == 144);
static_assert(__builtin_offsetof(inode, i_sb) == 148);
static_assert(__builtin_offsetof(inode, i_flock) == 152);
static_assert(__builtin_offsetof(inode, i_mapping) == 156);
static_assert(__builtin_offsetof(inode, i_data) == 160);
static_assert(__builtin_offsetof(inode, i_devices) == 256);
static_assert(__builtin_offsetof(inode, i_pipe) == 264);
static_assert(__builtin_offsetof(inode, i_bdev) == 268);
static_assert(__builtin_offsetof(inode, i_cdev) == 272);
static_assert(__builtin_offsetof(inode, i_cindex) == 276);
static_assert(__builtin_offsetof(inode, i_dnotify_mask) == 280);
static_assert(__builtin_offsetof(inode, i_dnotify) == 284);
static_assert(__builtin_offsetof(inode, i_state) == 288);
static_assert(__builtin_offsetof(inode, dirtied_when) == 292);
static_assert(__builtin_offsetof(inode, i_flags) == 296);
static_assert(__builtin_offsetof(inode, i_sock) == 300);
static_assert(__builtin_offsetof(inode, i_writecount) == 301);
static_assert(__builtin_offsetof(inode, i_security) == 305);
static_assert(__builtin_offsetof(inode, i_generation) == 309);
static_assert(__builtin_offsetof(inode, u) == 313);
static_assert(__builtin_offsetof(inode, i_size_seqcount) == 317);
static_assert(sizeof(inode) == 321);

// The size is two words: readers retry while a writer is between them.
inline loff_t i_size_read(const inode* i) {
  loff_t size;
  u32 seq;
  do {
    seq = read_seqcount_begin(&i->i_size_seqcount);
    size = i->i_size;
  } while (read_seqcount_retry(&i->i_size_seqcount, seq));
  return size;
}

// Writers serialise among themselves (i_sem).
inline void i_size_write(inode* i, loff_t size) {
  write_seqcount_begin(&i->i_size_seqcount);
  i->i_size = size;
  write_seqcount_end(&i->i_size_seqcount);
}

// Owner of a file for asynchronous notification.
struct fown_struct {
  rwlock_t lock;
  s32 pid;        // negative: a process group
  u32 uid, euid;
  s32 signum;
  void* security;
} __packed;
static_assert(__builtin_offsetof(fown_struct, lock) == 0);
static_assert(__builtin_offsetof(fown_struct, pid) == 4);
static_assert(__builtin_offsetof(fown_struct, uid) == 8);
static_assert(__builtin_offsetof(fown_struct, euid) == 12);
static_assert(__builtin_offsetof(fown_struct, signum) == 16);
static_assert(__builtin_offsetof(fown_struct, security) == 20);
static_assert(sizeof(fown_struct) == 24);

// Read-ahead state of one open file.
struct file_ra_state {
  u32 start, size, next_size, prev_page, ahead_start, ahead_size, serial_cnt, average, ra_pages,
      mmap_hit, mmap_miss;
} __packed;
static_assert(sizeof(file_ra_state) == 44);

// A counted name; a long one is followed by its bytes, name pointing there.
struct qstr {
  const unsigned char* name;  // not necessarily terminated
  u32 len;
  u32 hash;
  unsigned char name_str[0];
} __packed;
static_assert(__builtin_offsetof(qstr, name) == 0);
static_assert(__builtin_offsetof(qstr, len) == 4);
static_assert(__builtin_offsetof(qstr, hash) == 8);
static_assert(sizeof(qstr) == 12);

// One name in the directory tree.
struct dentry {
  atomic_t d_count;
  spinlock_t d_lock;
  u32 d_vfs_flags;
  inode* d_inode;             // null for a name known not to exist
  list_head d_lru;
  list_head d_child;
  list_head d_subdirs;
  list_head d_alias;          // on the inode's i_dentry
  u32 d_time;
  const dentry_operations* d_op;
  super_block* d_sb;
  u32 d_flags;
  s32 d_mounted;
  void* d_fsdata;
  rcu_head d_rcu;
  void* d_cookie;
  u32 d_move_count;
  qstr* d_qstr;               // d_name, or a separate record for a long name
  dentry* d_parent;           // a root is its own parent
  qstr d_name;
  hlist_node d_hash;
  hlist_head* d_bucket;
  unsigned char d_iname[24];
} __packed;
static_assert(__builtin_offsetof(dentry, d_count) == 0);
static_assert(__builtin_offsetof(dentry, d_lock) == 4);
static_assert(__builtin_offsetof(dentry, d_vfs_flags) == 8);
static_assert(__builtin_offsetof(dentry, d_inode) == 12);
static_assert(__builtin_offsetof(dentry, d_lru) == 16);
static_assert(__builtin_offsetof(dentry, d_child) == 24);
static_assert(__builtin_offsetof(dentry, d_subdirs) == 32);
static_assert(__builtin_offsetof(dentry, d_alias) == 40);
static_assert(__builtin_offsetof(dentry, d_time) == 48);
static_assert(__builtin_offsetof(dentry, d_op) == 52);
static_assert(__builtin_offsetof(dentry, d_sb) == 56);
static_assert(__builtin_offsetof(dentry, d_flags) == 60);
static_assert(__builtin_offsetof(dentry, d_mounted) == 64);
static_assert(__builtin_offsetof(dentry, d_fsdata) == 68);
static_assert(__builtin_offsetof(dentry, d_rcu) == 72);
static_assert(__builtin_offsetof(dentry, d_cookie) == 88);
static_assert(__builtin_offsetof(dentry, d_move_count) == 92);
static_assert(__builtin_offsetof(dentry, d_qstr) == 96);
static_assert(__builtin_offsetof(dentry, d_parent) == 100);
static_assert(__builtin_offsetof(dentry, d_name) == 104);
static_assert(__builtin_offsetof(dentry, d_hash) == 116);
static_assert(__builtin_offsetof(dentry, d_bucket) == 124);
static_assert(__builtin_offsetof(dentry, d_iname) == 128);
static_assert(sizeof(dentry) == 152);

// mnt_flags bits.
constexpr s32 MNT_NOSUID = 1;
constexpr s32 MNT_NODEV = 2;
constexpr s32 MNT_NOEXEC = 4;

// One mount of a super block's tree into the name space.
struct vfsmount {
  list_head mnt_hash;
  vfsmount* mnt_parent;       // itself while not attached
  dentry* mnt_mountpoint;
  dentry* mnt_root;
  super_block* mnt_sb;
  list_head mnt_mounts;
  list_head mnt_child;
  atomic_t mnt_count;
  s32 mnt_flags;
  char* mnt_devname;
  list_head mnt_list;
} __packed;
static_assert(__builtin_offsetof(vfsmount, mnt_hash) == 0);
static_assert(__builtin_offsetof(vfsmount, mnt_parent) == 8);
static_assert(__builtin_offsetof(vfsmount, mnt_mountpoint) == 12);
static_assert(__builtin_offsetof(vfsmount, mnt_root) == 16);
static_assert(__builtin_offsetof(vfsmount, mnt_sb) == 20);
static_assert(__builtin_offsetof(vfsmount, mnt_mounts) == 24);
static_assert(__builtin_offsetof(vfsmount, mnt_child) == 32);
static_assert(__builtin_offsetof(vfsmount, mnt_count) == 40);
static_assert(__builtin_offsetof(vfsmount, mnt_flags) == 44);
static_assert(__builtin_offsetof(vfsmount, mnt_devname) == 48);
static_assert(__builtin_offsetof(vfsmount, mnt_list) == 52);
static_assert(sizeof(vfsmount) == 60);

// One file-system type, owned by the code that registers it.
struct file_system_type {
  const char* name;
  s32 fs_flags;  // FSTYPE_REQUIRES_DEV 1: listed without "nodev"
  super_block* (*get_sb)(file_system_type* type, int flags, const char* dev_name, void* data);
  void (*kill_sb)(super_block* sb);
  module* owner;
  file_system_type* next;  // null at the end and while unregistered
  list_head fs_supers;
} __packed;
static_assert(__builtin_offsetof(file_system_type, name) == 0);
static_assert(__builtin_offsetof(file_system_type, fs_flags) == 4);
static_assert(__builtin_offsetof(file_system_type, get_sb) == 8);
static_assert(__builtin_offsetof(file_system_type, kill_sb) == 12);
static_assert(__builtin_offsetof(file_system_type, owner) == 16);
static_assert(__builtin_offsetof(file_system_type, next) == 20);
static_assert(__builtin_offsetof(file_system_type, fs_supers) == 24);
static_assert(sizeof(file_system_type) == 32);

// An in-memory super block with an anonymous device, the magic and a root of that name; or an
// error pointer.
super_block* get_sb_pseudo(file_system_type* type, const char* name, const super_operations* ops,
                           u32 magic);
// ---- the library of in-memory file systems ----

// One file of simple_fill_super's table: a null name skips the entry, "" ends the table.
struct tree_descr {
  const char* name;
  const file_operations* ops;
  s32 mode;
} __packed;
static_assert(sizeof(tree_descr) == 12);

// The generic attributes with the blocks of the cached pages; the statistics of an instance
// kept in memory (block 4096, names up to 255 bytes).
int simple_getattr(vfsmount* mnt, dentry* dentry, kstat* stat);
int simple_statfs(super_block* sb, kstatfs* buf);
// The name is not there: the dentry made negative and hashed, null; -ENAMETOOLONG past 255.
dentry* simple_lookup(inode* dir, dentry* dentry, nameidata* nd);
int simple_sync_file(file* file, dentry* dentry, int datasync);
// Directories read from the dentry tree: a cursor dentry keeps an open directory's place.
int dcache_dir_open(inode* inode, file* file);
int dcache_dir_close(inode* inode, file* file);
loff_t dcache_dir_lseek(file* file, loff_t offset, int origin);
int dcache_readdir(file* filp, void* dirent, filldir_t filldir);
ssize_t generic_read_dir(file* filp, char* buf, size_t size, loff_t* ppos);
// Lists the directory through its readdir with i_sem held: its answer, -ENOTDIR without
// one, -ENOENT for a removed directory.
int vfs_readdir(file* filp, filldir_t filler, void* buf);
extern const file_operations simple_dir_operations;
extern const inode_operations simple_dir_inode_operations;
// The name-space operations by link counts; every positive dentry holds one pin.
int simple_link(dentry* old_dentry, inode* dir, dentry* dentry);
int simple_empty(dentry* dentry);
int simple_unlink(inode* dir, dentry* dentry);
int simple_rmdir(inode* dir, dentry* dentry);
int simple_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
// Pages that are the file: zeros to read, zero-filled around a write, dirtied at its end.
int simple_readpage(file* file, page* page);
int simple_prepare_write(file* file, page* page, unsigned int from, unsigned int to);
int simple_commit_write(file* file, page* page, unsigned int offset, unsigned int to);
// A root and one regular file per table entry, numbered by its index: 0 or -ENOMEM.
int simple_fill_super(super_block* s, int magic, tree_descr* files);
// One internal mount of the type kept for its users, counted in *count.
int simple_pin_fs(const char* name, vfsmount** mount, int* count);
void simple_release_fs(vfsmount** mount, int* count);
// Start-up: the type of the first root, which user mounts refuse.
int init_rootfs(void);

// The lowest free descriptor of the current task, reserved; or a negative errno.
int get_unused_fd(void);
void put_unused_fd(unsigned int fd);
// The reserved descriptor now refers to the file.
void fd_install(unsigned int fd, file* file);
// Records pid (with the caller's ids) as the owner the file's signal goes to: 0.
int f_setown(file* filp, unsigned long arg, int force);
// f_setown's owner cleared.
void f_delown(file* filp);
// The owner's signal (signum, else SIGIO) for reason (a POLL_* code), to the task or, for a
// negative pid, to its process group; send_sigurg sends SIGURG: 1 when an owner was set.
void send_sigio(fown_struct* fown, int fd, int reason);
int send_sigurg(fown_struct* fown);

// One file on a driver's list of files that asked for SIGIO.
constexpr s32 FASYNC_MAGIC = 0x4601;
struct fasync_struct {
  s32 magic;
  s32 fa_fd;
  fasync_struct* fa_next;
  file* fa_file;
} __packed;
static_assert(sizeof(fasync_struct) == 16);
// Adds (on) or removes the file: 1 when the list changed, 0 when not, -ENOMEM.
int fasync_helper(int fd, file* filp, int on, fasync_struct** fapp);
// Signals the owner of every file on the list; the __ form with fasync_lock held for reading.
void kill_fasync(fasync_struct** fp, int sig, int reason);
void __kill_fasync(fasync_struct* fa, int sig, int reason);
extern rwlock_t fasync_lock;
constexpr u16 FILE_MODE_READ = 1;
constexpr u16 FILE_MODE_WRITE = 2;

// The open flags, kept in f_flags. The host C library's O_* values differ (O_SYNC), so these
// carry names of their own.
constexpr u32 FILE_FL_ACCMODE = 3;     // 0 read, 1 write, 2 both; 3 checks as both, opens neither
constexpr u32 FILE_FL_RDONLY = 0;
constexpr u32 FILE_FL_WRONLY = 1;
constexpr u32 FILE_FL_RDWR = 2;
constexpr u32 FILE_FL_CREAT = 0x40;
constexpr u32 FILE_FL_EXCL = 0x80;
constexpr u32 FILE_FL_NOCTTY = 0x100;
constexpr u32 FILE_FL_TRUNC = 0x200;
constexpr u32 FILE_FL_APPEND = 0x400;
constexpr u32 FILE_FL_NONBLOCK = 0x800;
constexpr u32 FILE_FL_SYNC = 0x1000;
constexpr u32 FILE_FL_FASYNC = 0x2000;
constexpr u32 FILE_FL_DIRECT = 0x4000;
constexpr u32 FILE_FL_LARGEFILE = 0x8000;
constexpr u32 FILE_FL_DIRECTORY = 0x10000;
constexpr u32 FILE_FL_NOFOLLOW = 0x20000;

// One open file.
struct file {
  list_head f_list;
  dentry* f_dentry;
  vfsmount* f_vfsmnt;
  const file_operations* f_op;
  atomic_t f_count;
  u32 f_flags;
  u16 f_mode;
  loff_t f_pos;
  fown_struct f_owner;
  u32 f_uid, f_gid;
  s32 f_error;
  file_ra_state f_ra;
  u32 f_version;
  void* f_security;
  void* private_data;
  address_space* f_mapping;
} __packed;
static_assert(__builtin_offsetof(file, f_list) == 0);
static_assert(__builtin_offsetof(file, f_dentry) == 8);
static_assert(__builtin_offsetof(file, f_vfsmnt) == 12);
static_assert(__builtin_offsetof(file, f_op) == 16);
static_assert(__builtin_offsetof(file, f_count) == 20);
static_assert(__builtin_offsetof(file, f_flags) == 24);
static_assert(__builtin_offsetof(file, f_mode) == 28);
static_assert(__builtin_offsetof(file, f_pos) == 30);
static_assert(__builtin_offsetof(file, f_owner) == 38);
static_assert(__builtin_offsetof(file, f_uid) == 62);
static_assert(__builtin_offsetof(file, f_gid) == 66);
static_assert(__builtin_offsetof(file, f_error) == 70);
static_assert(__builtin_offsetof(file, f_ra) == 74);
static_assert(__builtin_offsetof(file, f_version) == 118);
static_assert(__builtin_offsetof(file, f_security) == 122);
static_assert(__builtin_offsetof(file, private_data) == 126);
static_assert(__builtin_offsetof(file, f_mapping) == 130);
static_assert(sizeof(file) == 134);

// One more reference on an open file.
inline void get_file(file* f) { atomic_inc(&f->f_count); }
// Forbids writing to the file's inode for as long as a mapped program needs it: 0 with the
// write count lowered (it is then negative), or -ETXTBSY while the inode is open for writing.
int deny_write_access(file* f);
// -EAGAIN when another owner holds a POSIX lock on the inode, else 0.
int locks_mandatory_locked(inode* inode);
// Moves the POSIX locks of a descriptor table an exec leaves behind to the task's new one.
void steal_locks(struct files_struct* files);

// Quota state: nothing in this system keeps quotas, the record keeps its place.
struct mem_dqinfo {
  quota_format_type* dqi_format;
  list_head dqi_dirty_list;
  u32 dqi_flags, dqi_bgrace, dqi_igrace;
  u8 dqi_priv[12];
} __packed;
static_assert(sizeof(mem_dqinfo) == 36);

struct quota_info {
  u32 flags;
  semaphore dqio_sem;
  semaphore dqonoff_sem;
  rw_semaphore dqptr_sem;
  file* files[2];
  mem_dqinfo info[2];
  void* ops[2];
} __packed;
static_assert(sizeof(quota_info) == 148);

// One mounted file-system instance.
struct super_block {
  list_head s_list;
  dev_t s_dev;
  u32 s_blocksize;
  u32 s_old_blocksize;
  u8 s_blocksize_bits;
  u8 s_dirt;
  loff_t s_maxbytes;          // the largest file
  file_system_type* s_type;
  const super_operations* s_op;
  dquot_operations* dq_op;
  quotactl_ops* s_qcop;
  export_operations* s_export_op;
  u32 s_flags;
  u32 s_magic;
  dentry* s_root;
  rw_semaphore s_umount;
  semaphore s_lock;
  s32 s_count;
  s32 s_syncing;
  s32 s_need_sync_fs;
  atomic_t s_active;
  void* s_security;
  list_head s_dirty;          // dirty inodes, most recent first
  list_head s_io;             // inodes of the current write-back pass
  hlist_head s_anon;
  list_head s_files;
  block_device* s_bdev;
  list_head s_instances;
  quota_info s_dquot;
  s32 s_frozen;
  wait_queue_head_t s_wait_unfrozen;
  char s_id[32];
  void* s_fs_info;
  semaphore s_vfs_rename_sem;
} __packed;
static_assert(__builtin_offsetof(super_block, s_list) == 0);
static_assert(__builtin_offsetof(super_block, s_dev) == 8);
static_assert(__builtin_offsetof(super_block, s_blocksize) == 12);
static_assert(__builtin_offsetof(super_block, s_old_blocksize) == 16);
static_assert(__builtin_offsetof(super_block, s_blocksize_bits) == 20);
static_assert(__builtin_offsetof(super_block, s_dirt) == 21);
static_assert(__builtin_offsetof(super_block, s_maxbytes) == 22);
static_assert(__builtin_offsetof(super_block, s_type) == 30);
static_assert(__builtin_offsetof(super_block, s_op) == 34);
static_assert(__builtin_offsetof(super_block, dq_op) == 38);
static_assert(__builtin_offsetof(super_block, s_qcop) == 42);
static_assert(__builtin_offsetof(super_block, s_export_op) == 46);
static_assert(__builtin_offsetof(super_block, s_flags) == 50);
static_assert(__builtin_offsetof(super_block, s_magic) == 54);
static_assert(__builtin_offsetof(super_block, s_root) == 58);
static_assert(__builtin_offsetof(super_block, s_umount) == 62);
static_assert(__builtin_offsetof(super_block, s_lock) == 78);
static_assert(__builtin_offsetof(super_block, s_count) == 98);
static_assert(__builtin_offsetof(super_block, s_syncing) == 102);
static_assert(__builtin_offsetof(super_block, s_need_sync_fs) == 106);
static_assert(__builtin_offsetof(super_block, s_active) == 110);
static_assert(__builtin_offsetof(super_block, s_security) == 114);
static_assert(__builtin_offsetof(super_block, s_dirty) == 118);
static_assert(__builtin_offsetof(super_block, s_io) == 126);
static_assert(__builtin_offsetof(super_block, s_anon) == 134);
static_assert(__builtin_offsetof(super_block, s_files) == 138);
static_assert(__builtin_offsetof(super_block, s_bdev) == 146);
static_assert(__builtin_offsetof(super_block, s_instances) == 150);
static_assert(__builtin_offsetof(super_block, s_dquot) == 158);
static_assert(__builtin_offsetof(super_block, s_frozen) == 306);
static_assert(__builtin_offsetof(super_block, s_wait_unfrozen) == 310);
static_assert(__builtin_offsetof(super_block, s_id) == 322);
static_assert(__builtin_offsetof(super_block, s_fs_info) == 354);
static_assert(__builtin_offsetof(super_block, s_vfs_rename_sem) == 358);
static_assert(sizeof(super_block) == 378);

// alloc_super places every super block this far past a 64-byte boundary, so that none of its
// locked words (s_umount's count lies at 62) straddles a line.
constexpr u32 QV_SUPER_PLACEMENT = 32;
#define QV_SB_LOCKED(member) \
  static_assert(qv_locked_word_fits(QV_SUPER_PLACEMENT + __builtin_offsetof(super_block, member), 64))
QV_SB_LOCKED(s_umount.count);
QV_SB_LOCKED(s_umount.wait_lock);
QV_SB_LOCKED(s_lock.count);
QV_SB_LOCKED(s_lock.wait.lock);
QV_SB_LOCKED(s_active);
QV_SB_LOCKED(s_dquot.dqio_sem.count);
QV_SB_LOCKED(s_dquot.dqio_sem.wait.lock);
QV_SB_LOCKED(s_dquot.dqonoff_sem.count);
QV_SB_LOCKED(s_dquot.dqonoff_sem.wait.lock);
QV_SB_LOCKED(s_dquot.dqptr_sem.count);
QV_SB_LOCKED(s_dquot.dqptr_sem.wait_lock);
QV_SB_LOCKED(s_wait_unfrozen.lock);
QV_SB_LOCKED(s_vfs_rename_sem.count);
QV_SB_LOCKED(s_vfs_rename_sem.wait.lock);
#undef QV_SB_LOCKED

// Inodes and files come from caches aligned to the cache line (128 bytes); dentries, mounts
// and block devices are word-aligned records whose locked words are words.
#define QV_LOCKED(type, member, align) \
  static_assert(qv_locked_word_fits(__builtin_offsetof(type, member), align))
QV_LOCKED(inode, i_count, 128);
QV_LOCKED(inode, i_lock, 128);
QV_LOCKED(inode, i_sem.count, 128);
QV_LOCKED(inode, i_sem.wait.lock, 128);
QV_LOCKED(inode, i_alloc_sem.count, 128);
QV_LOCKED(inode, i_alloc_sem.wait_lock, 128);
QV_LOCKED(inode, i_data.tree_lock, 128);
QV_LOCKED(inode, i_data.i_shared_sem.count, 128);
QV_LOCKED(inode, i_data.i_shared_sem.wait.lock, 128);
QV_LOCKED(inode, i_data.truncate_count, 128);
QV_LOCKED(inode, i_data.private_lock, 128);
QV_LOCKED(inode, i_writecount, 128);
QV_LOCKED(file, f_count, 128);
QV_LOCKED(file, f_owner.lock, 128);
QV_LOCKED(dentry, d_count, 4);
QV_LOCKED(dentry, d_lock, 4);
QV_LOCKED(vfsmount, mnt_count, 4);

// File-system statistics, as statfs fills them.
struct kstatfs {
  u32 f_type;
  u32 f_bsize;
  u32 f_blocks;
  u32 f_bfree;
  u32 f_bavail;
  u32 f_files;
  u32 f_ffree;
  s32 f_fsid[2];
  u32 f_namelen;
  u32 f_frsize;
  u32 f_spare[5];
} __packed;
static_assert(__builtin_offsetof(kstatfs, f_type) == 0);
static_assert(__builtin_offsetof(kstatfs, f_bsize) == 4);
static_assert(__builtin_offsetof(kstatfs, f_blocks) == 8);
static_assert(__builtin_offsetof(kstatfs, f_bfree) == 12);
static_assert(__builtin_offsetof(kstatfs, f_bavail) == 16);
static_assert(__builtin_offsetof(kstatfs, f_files) == 20);
static_assert(__builtin_offsetof(kstatfs, f_ffree) == 24);
static_assert(__builtin_offsetof(kstatfs, f_fsid) == 28);
static_assert(__builtin_offsetof(kstatfs, f_namelen) == 36);
static_assert(__builtin_offsetof(kstatfs, f_frsize) == 40);
static_assert(__builtin_offsetof(kstatfs, f_spare) == 44);
static_assert(sizeof(kstatfs) == 64);

// A file's attributes, as stat reports them.
struct kstat {
  u32 ino;
  dev_t dev;
  umode_t mode;
  u16 nlink;
  u32 uid;
  u32 gid;
  dev_t rdev;
  loff_t size;
  timespec atime;
  timespec mtime;
  timespec ctime;
  u32 blksize;
  u32 blocks;
} __packed;
static_assert(__builtin_offsetof(kstat, ino) == 0);
static_assert(__builtin_offsetof(kstat, dev) == 4);
static_assert(__builtin_offsetof(kstat, mode) == 8);
static_assert(__builtin_offsetof(kstat, nlink) == 10);
static_assert(__builtin_offsetof(kstat, uid) == 12);
static_assert(__builtin_offsetof(kstat, gid) == 16);
static_assert(__builtin_offsetof(kstat, rdev) == 20);
static_assert(__builtin_offsetof(kstat, size) == 24);
static_assert(__builtin_offsetof(kstat, atime) == 32);
static_assert(__builtin_offsetof(kstat, mtime) == 40);
static_assert(__builtin_offsetof(kstat, ctime) == 48);
static_assert(__builtin_offsetof(kstat, blksize) == 56);
static_assert(__builtin_offsetof(kstat, blocks) == 60);
static_assert(sizeof(kstat) == 64);
// The attributes of the inode, the size read consistently.
void generic_fillattr(inode* inode, kstat* stat);
// The file system's getattr, else the inode's attributes (blocks from the super block when
// its blksize is 0).
int vfs_getattr(vfsmount* mnt, dentry* dentry, kstat* stat);
// By a user name following a final link, by one not following it, by descriptor.
int vfs_stat(char* name, kstat* stat);
int vfs_lstat(char* name, kstat* stat);
int vfs_fstat(unsigned int fd, kstat* stat);
// The inode's byte count: i_blocks of 512 bytes and the rest in i_bytes, under i_lock (but
// inode_set_bytes).
void inode_add_bytes(inode* inode, loff_t bytes);
void inode_sub_bytes(inode* inode, loff_t bytes);
loff_t inode_get_bytes(inode* inode);
void inode_set_bytes(inode* inode, loff_t bytes);

// The record of ustat (system call 62).
struct ustat {
  s32 f_tfree;      // free blocks
  u32 f_tinode;     // free inodes
  char f_fname[6];
  char f_fpack[6];
} __packed;
static_assert(__builtin_offsetof(ustat, f_tfree) == 0);
static_assert(__builtin_offsetof(ustat, f_tinode) == 4);
static_assert(__builtin_offsetof(ustat, f_fname) == 8);
static_assert(__builtin_offsetof(ustat, f_fpack) == 14);
static_assert(sizeof(ustat) == 20);

struct hd_struct;
struct gendisk;

// One disk or partition, named by its device number.
struct block_device {
  dev_t bd_dev;
  inode* bd_inode;            // of the bdev file system: the device's page cache
  s32 bd_openers;
  semaphore bd_sem;           // over open and close
  semaphore bd_mount_sem;     // held from a freeze to its thaw, and across a mount's set-up
  list_head bd_inodes;        // device special inodes bound through i_devices
  void* bd_holder;
  s32 bd_holders;
  block_device* bd_contains;  // the whole disk while open
  u32 bd_block_size;
  hd_struct* bd_part;
  u32 bd_part_count;
  s32 bd_invalidated;
  gendisk* bd_disk;
  list_head bd_list;
  u32 bd_private;
} __packed;
static_assert(__builtin_offsetof(block_device, bd_dev) == 0);
static_assert(__builtin_offsetof(block_device, bd_inode) == 4);
static_assert(__builtin_offsetof(block_device, bd_openers) == 8);
static_assert(__builtin_offsetof(block_device, bd_sem) == 12);
static_assert(__builtin_offsetof(block_device, bd_mount_sem) == 32);
static_assert(__builtin_offsetof(block_device, bd_inodes) == 52);
static_assert(__builtin_offsetof(block_device, bd_holder) == 60);
static_assert(__builtin_offsetof(block_device, bd_holders) == 64);
static_assert(__builtin_offsetof(block_device, bd_contains) == 68);
static_assert(__builtin_offsetof(block_device, bd_block_size) == 72);
static_assert(__builtin_offsetof(block_device, bd_part) == 76);
static_assert(__builtin_offsetof(block_device, bd_part_count) == 80);
static_assert(__builtin_offsetof(block_device, bd_invalidated) == 84);
static_assert(__builtin_offsetof(block_device, bd_disk) == 88);
static_assert(__builtin_offsetof(block_device, bd_list) == 92);
static_assert(__builtin_offsetof(block_device, bd_private) == 100);
static_assert(sizeof(block_device) == 104);
QV_LOCKED(block_device, bd_sem.count, 4);
QV_LOCKED(block_device, bd_sem.wait.lock, 4);
QV_LOCKED(block_device, bd_mount_sem.count, 4);
QV_LOCKED(block_device, bd_mount_sem.wait.lock, 4);
#undef QV_LOCKED

// ---- services of the file systems that the page cache calls ----

// For a locked page: 0 while it is under write-back; else the mapping's releasepage, or the
// buffers are dropped; non-zero when they were released.
int try_to_release_page(page* page, int gfp_mask);
// Drops the state of the buffers of a locked page from offset on; at offset 0 also releases
// them and answers whether that worked. 1 for a page without buffers.
int block_invalidatepage(page* page, unsigned long offset);
// Marks a page of a mapping with buffers dirty (the buffer layer's set_page_dirty).
int __set_page_dirty_buffers(page* page);

// ---- inode write-back and attribute changes ----

// Records the INODE_DIRTY_* flags on the inode; an inode that was clean joins the dirty list
// with the current jiffies as dirtying time.
void __mark_inode_dirty(inode* inode, int flags);
inline void mark_inode_dirty(inode* inode) { __mark_inode_dirty(inode, (int)INODE_DIRTY); }
inline void mark_inode_dirty_sync(inode* inode) { __mark_inode_dirty(inode, (int)INODE_DIRTY_SYNC); }

// The inode counts the periodic write-back and the sysctl read: inodes in existence and the
// unreferenced ones kept.
struct inodes_stat_t {
  s32 nr_inodes;
  s32 nr_unused;
  s32 dummy[5];
} __packed;
static_assert(sizeof(inodes_stat_t) == 28);
extern inodes_stat_t inodes_stat;

// Calls write_super of every dirty super block.
void sync_supers(void);
// Writes the inode (sync: and waits for the write).
int write_inode_now(inode* inode, int sync);
// Writes the inode as wbc asks: the page writers' first error, or 0.
int sync_inode(inode* inode, writeback_control* wbc);
// The dirty inodes of one instance (wait: waiting for each write), of every instance (wait: a
// second round that waits).
void sync_inodes_sb(super_block* sb, int wait);
void sync_inodes(int wait);
// The write-back of a device belongs to one pdflush thread at a time: 1 when the caller now
// owns it; released by its owner.
int writeback_acquire(backing_dev_info* bdi);
void writeback_release(backing_dev_info* bdi);
// For tests: called with every writeback_inodes request as it arrives.
extern void (*qv_writeback_inodes_hook)(writeback_control* wbc);

// For O_SYNC writes and fsync: what to write of an inode.
constexpr int OSYNC_METADATA = 1;
constexpr int OSYNC_DATA = 2;
constexpr int OSYNC_INODE = 4;
int generic_osync_inode(inode* inode, address_space* mapping, int what);

// A requested attribute change.
struct iattr {
  u32 ia_valid;               // IA_* bits
  umode_t ia_mode;
  u32 ia_uid;
  u32 ia_gid;
  loff_t ia_size;
  timespec ia_atime;
  timespec ia_mtime;
  timespec ia_ctime;
  u32 ia_attr_flags;
} __packed;
static_assert(sizeof(iattr) == 50);

constexpr u32 IA_MODE = 1;
constexpr u32 IA_UID = 2;
constexpr u32 IA_GID = 4;
constexpr u32 IA_SIZE = 8;
constexpr u32 IA_ATIME = 16;
constexpr u32 IA_MTIME = 32;
constexpr u32 IA_CTIME = 64;
constexpr u32 IA_ATIME_SET = 128;
constexpr u32 IA_MTIME_SET = 256;
constexpr u32 IA_FORCE = 512;         // no permission check
constexpr u32 IA_KILL_SUID = 2048;    // drop set-user-id
constexpr u32 IA_KILL_SGID = 4096;    // drop set-group-id of a group-executable file


// Applies the change to the dentry's inode: 0 or -errno.
int notify_change(dentry* dentry, iattr* attr);
// Whether the caller may make the change: 0, or -EPERM. A set-group-id bit it may not keep is
// taken out of the request.
int inode_change_ok(inode* inode, iattr* attr);
// Applies a checked change to the inode and dirties it: 0 or the truncation's error.
int inode_setattr(inode* inode, iattr* attr);
// The directory-notification events of a change.
unsigned long setattr_mask(u32 ia_valid);

// The llseek of files in the page cache: the new position, or -EINVAL below 0 or past
// s_maxbytes.
loff_t generic_file_llseek(file* file, loff_t offset, int origin);

// Tells the watchers of the dentry's directory of the events (DN_* bits).
void dnotify_parent(dentry* dentry, unsigned long event);

// An inode its file system could not read: unhashed, every operation -EIO.
void make_bad_inode(inode* inode);
int is_bad_inode(inode* inode);

// The block device of a block-device inode.
block_device* I_BDEV(inode* inode);

// ---- the generic file operations over the page cache ----

// Directions of direct I/O and of the congestion waits.
constexpr int READ = 0;
constexpr int WRITE = 1;

// The state of one read through the cache: bytes delivered, bytes still wanted, where they go
// (a user buffer, or the target file of sendfile) and the first error.
struct read_descriptor_t {
  size_t written;
  size_t count;
  char* buf;
  int error;
} __packed;
static_assert(sizeof(read_descriptor_t) == 16);

// The buffered read loop from *ppos, handing each page to actor.
void do_generic_mapping_read(address_space* mapping, file_ra_state* ra, file* filp,
                             loff_t* ppos, read_descriptor_t* desc, read_actor_t actor);
// Copies the page bytes to desc's user buffer; sendfile's actor hands them to the target's
// sendpage. Each answers the bytes it took.
int file_read_actor(read_descriptor_t* desc, page* page, unsigned long offset,
                    unsigned long size);
int file_send_actor(read_descriptor_t* desc, page* page, unsigned long offset,
                    unsigned long size);

// The read entry points: bytes read, or -errno.
ssize_t __generic_file_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs,
                                loff_t* ppos);
ssize_t generic_file_aio_read(kiocb* iocb, char* buf, size_t count, loff_t pos);
ssize_t generic_file_read(file* filp, char* buf, size_t count, loff_t* ppos);
ssize_t generic_file_readv(file* filp, const iovec* iov, unsigned long nr_segs, loff_t* ppos);
ssize_t generic_file_sendfile(file* in_file, loff_t* ppos, size_t count, read_actor_t actor,
                              void* target);

// The limits of a write of *count bytes at *pos: 0 with both possibly cut, or -errno.
int generic_write_checks(file* filp, loff_t* pos, size_t* count, int isblk);
// The write entry points: bytes written, or -errno. The _nolock forms expect i_sem held.
ssize_t generic_file_aio_write_nolock(kiocb* iocb, const iovec* iov, unsigned long nr_segs,
                                      loff_t* ppos);
ssize_t generic_file_write_nolock(file* filp, const iovec* iov, unsigned long nr_segs,
                                  loff_t* ppos);
ssize_t generic_file_aio_write(kiocb* iocb, const char* buf, size_t count, loff_t pos);
ssize_t generic_file_write(file* filp, const char* buf, size_t count, loff_t* ppos);
ssize_t generic_file_writev(file* filp, const iovec* iov, unsigned long nr_segs, loff_t* ppos);
// Direct I/O through the mapping's direct_IO, after writing and waiting for its cached pages.
ssize_t generic_file_direct_IO(int rw, kiocb* iocb, const iovec* iov, loff_t offset,
                               unsigned long nr_segs);
// Drops set-user-id and set-group-id before a write: 0 or -errno.
int remove_suid(dentry* dentry);

// ---- services of the file layer for tasks ----

struct kmem_cache_s;
struct pt_regs;
struct files_struct;

// 4096-byte path-name buffers.
extern struct kmem_cache_s* names_cachep;
// A kernel copy of a program's path name, or an error pointer (-ENAMETOOLONG, -EFAULT...).
char* getname(const char* filename);
void putname(const char* name);
// Starts the named program for the calling task: 0 or -errno. Only sys_execve calls it: the
// name is its names_cachep buffer, which a load that hands the task over frees itself.
int do_execve(char* filename, char** argv, char** envp, pt_regs* regs);
// Closes a file of a table: its pending error or its flush result.
int filp_close(file* filp, files_struct* id);

// The file layer's statistics and switches, as the sysctl tables read and set them.
struct files_stat_struct {
  s32 nr_files;
  s32 nr_free_files;
  s32 max_files;
} __packed;
static_assert(sizeof(files_stat_struct) == 12);
extern int leases_enable;
extern int dir_notify_enable;
extern int lease_break_time;  // seconds
// Non-zero: every inode dirtying prints a line.
extern int block_dump;

// Character devices by major: 0 (or the major given out for 0), or a negative errno.
int register_chrdev(unsigned int major, const char* name, file_operations* fops);
int unregister_chrdev(unsigned int major, const char* name);
// The minor number of the device an inode stands for.
inline unsigned int iminor(const inode* inode) { return MINOR(inode->i_rdev); }
inline unsigned int imajor(const inode* inode) { return MAJOR(inode->i_rdev); }

// ---- the inode cache ----

// Over the two lists below, every super block's s_dirty and s_io, the inode hash, i_state and
// inodes_stat.
extern spinlock_t inode_lock;
// Inodes with references and no dirty state; hashed inodes with neither, newest at the head.
extern list_head inode_in_use;
extern list_head inode_unused;

// Zeroes the inode and makes its lists, locks and semaphores ready: the cache's constructor,
// also for a file system's own inode records.
void inode_init_once(inode* inode);
// A fresh inode of the super block in use, unhashed, numbered from a counter; null without
// memory.
inode* new_inode(super_block* sb);
// The end of an inode's life with its file system: state exactly INODE_CLEARED.
void clear_inode(inode* inode);
// With inode_lock held: one more reference, back in use when it was unused.
void __iget(inode* inode);
// The inode with one more reference, or null while it is being freed.
inode* igrab(inode* inode);
// Drops one inode reference; the last decides between keeping, writing and deleting.
void iput(inode* inode);
// The decisions of the last reference, entered with inode_lock held.
void generic_drop_inode(inode* inode);
void generic_delete_inode(inode* inode);

// The inode of (sb, hashval) matching test, or a new one made by set, INODE_NEW and locked
// for its caller to fill and unlock_new_inode; null without memory or when set refuses.
inode* iget5_locked(super_block* sb, unsigned long hashval, int (*test)(inode*, void*),
                    int (*set)(inode*, void*), void* data);
// The same by inode number.
inode* iget_locked(super_block* sb, unsigned long ino);
// The search alone: the live inode with a reference, or null.
inode* ilookup5(super_block* sb, unsigned long hashval, int (*test)(inode*, void*), void* data);
inode* ilookup(super_block* sb, unsigned long ino);
// The new inode is filled: its waiters go on.
void unlock_new_inode(inode* inode);
// A number above max_reserved that no hashed inode of sb has.
ino_t iunique(super_block* sb, ino_t max_reserved);
void __insert_inode_hash(inode* inode, unsigned long hashval);
inline void insert_inode_hash(inode* inode) { __insert_inode_hash(inode, inode->i_ino); }
void remove_inode_hash(inode* inode);
// Frees every unreferenced inode of sb: 1 when some are still referenced, else 0.
int invalidate_inodes(super_block* sb);
// Drops what is cached of a device: the invalidate_inodes answer of its instance, or 0.
int __invalidate_device(block_device* bdev, int do_sync);
// The memory shrinker: prunes nr with a mask that allows file-system calls; the unused count.
int shrink_icache_memory(int nr, unsigned int gfp_mask);

// Sleeps while the inode is INODE_LOCKED; wakes its waiters.
void __wait_on_inode(inode* inode);
inline void wait_on_inode(inode* inode) {
  if (inode->i_state & INODE_LOCKED) __wait_on_inode(inode);
}
void wake_up_inode(inode* inode);

// Stamps the access time from the kernel's clock unless the mount or the inode forbids it.
void update_atime(inode* inode);
// Stamps the modification time (and the change time when ctime_too is 1); nothing for a
// no-change-time inode or a read-only mount.
void inode_update_time(inode* inode, int ctime_too);
// 1 when changes to the inode are to be written at once.
int inode_needs_sync(inode* inode);
// The device block of a file block, or 0.
int bmap(inode* inode, int block);
// A device, FIFO or socket node: its mode and its operations.
void init_special_inode(inode* inode, umode_t mode, dev_t rdev);
// Start-up: the inode cache and its hash table, sized from the pages of memory.
void inode_init(unsigned long mempages);
extern unsigned long ihash_entries;

// The operations of special files: a FIFO's open attaches its pipe (linux/pipe_fs_i.h); a
// socket's refuses, as there are no sockets.
extern file_operations def_chr_fops;
extern file_operations def_blk_fops;
extern file_operations def_fifo_fops;
extern file_operations bad_sock_fops;

// ---- open files ----

// Over every file list: each super block's s_files and the terminals' lists.
extern spinlock_t files_lock;
// File objects made by the cache (in use or kept), the unused count and the limit.
extern files_stat_struct files_stat;
// Start-up: the limit, from the pages of memory.
void files_init(unsigned long mempages);
// The cache of file objects and its constructor and destructor, which count them.
extern struct kmem_cache_s* filp_cachep;
void filp_ctor(void* object, struct kmem_cache_s* cache, unsigned long flags);
void filp_dtor(void* object, struct kmem_cache_s* cache, unsigned long flags);
// A zeroed file holding one reference, or null (at the limit, or without memory).
file* get_empty_filp(void);
// Drops a reference; the last one releases the file.
void fput(file* f);
void __fput(file* f);
// Releases a file that was never fully opened.
void put_filp(file* file);
// Moves the file to list (null: stays); takes it off its list.
void file_move(file* f, list_head* list);
void file_kill(file* f);
// 1 when no open file of sb stops it going read-only.
int fs_may_remount_ro(super_block* sb);
// A caller-owned file, counted nowhere: the open operation's answer.
int open_private_file(file* f, dentry* dentry, int flags);
void close_private_file(file* f);

// ---- opening and closing ----

// A file open by the name (kernel memory) with the open flags and the mode of a file it makes:
// the file, or an error pointer.
file* filp_open(const char* filename, int flags, int mode);
// The walk of an open: flag holds the access as file-mode bits (FILE_MODE_*) and the other
// open flags; the file is made (with mode) under O_CREAT. 0 with nd holding what to open, or
// -errno with nothing held. may_open: the checks on what was found, O_TRUNC's truncation.
int open_namei(const char* pathname, int flag, int mode, nameidata* nd);
int may_open(nameidata* nd, int acc_mode, int flag);

// A file open on the pair with the open flags: it takes over the caller's references on both,
// which a failure drops. An error pointer: -ENFILE, -ETXTBSY, the open operation's error,
// -EINVAL for O_DIRECT without direct I/O.
file* dentry_open(dentry* dentry, vfsmount* mnt, int flags);
// The writer count of the inode raised (0), or -ETXTBSY while writing is denied.
int get_write_access(inode* inode);
// The file's size changed to length under i_sem and i_alloc_sem: 0 or -errno.
int do_truncate(dentry* dentry, loff_t length);
// The open operation of file systems that check large files: -EFBIG without O_LARGEFILE for a
// file past 2 GB - 1, else 0.
int generic_file_open(inode* inode, file* filp);

// ---- reading, writing and seeking ----

// Reads and writes of count bytes at *pos, which the file's operation advances: bytes, or
// -EBADF (not open for it), -EINVAL (no operation), a mandatory lock's refusal, the
// operation's error.
ssize_t vfs_read(file* filp, char* buf, size_t count, loff_t* pos);
ssize_t vfs_write(file* filp, const char* buf, size_t count, loff_t* pos);
ssize_t vfs_readv(file* filp, const iovec* vec, unsigned long vlen, loff_t* pos);
ssize_t vfs_writev(file* filp, const iovec* vec, unsigned long vlen, loff_t* pos);
// The read and write of a file that has only aio_read and aio_write: one synchronous request,
// waited for when queued; *ppos becomes its end position whatever the result.
ssize_t do_sync_read(file* filp, char* buf, size_t len, loff_t* ppos);
ssize_t do_sync_write(file* filp, const char* buf, size_t len, loff_t* ppos);
// llseek flavours: bounded by s_maxbytes under the big kernel lock; only by 0; none (-ESPIPE).
// A change of position clears f_version.
loff_t remote_llseek(file* filp, loff_t offset, int origin);
loff_t default_llseek(file* filp, loff_t offset, int origin);
loff_t no_llseek(file* filp, loff_t offset, int origin);
// The seek of a device without an end (memory, ports, CPU registers): origin 0 sets the
// position, 1 moves it, unbounded; any other origin is -EINVAL. The caller holds the lock that
// guards f_pos for the device.
loff_t unbounded_seek(file* filp, loff_t offset, int origin);
// The operations of read-only files in the page cache.
extern const file_operations generic_ro_fops;

// ---- super blocks and file-system types ----

// 0, -EBUSY when a type of the name exists or the record is linked, -EINVAL for null.
int register_filesystem(file_system_type* fs);
// 0, or -EINVAL when it is not registered.
int unregister_filesystem(file_system_type* fs);
// The type of that name with a reference on its module (a module is asked for once when none
// is registered), or null.
file_system_type* get_fs_type(const char* name);
void put_filesystem(file_system_type* fs);
// One line per type, "nodev\t<name>" or "\t<name>", while fewer than 4016 bytes are written:
// the length.
int get_filesystem_list(char* buf);

// Every instance in creation order, through s_list.
extern list_head super_blocks;
// Over super_blocks, every fs_supers, s_count and s_need_sync_fs.
extern spinlock_t sb_lock;

// The instance test finds, or a new one made by set; its s_umount held for writing either
// way. An error pointer when set refuses or without memory.
super_block* sget(file_system_type* type, int (*test)(super_block*, void*),
                  int (*set)(super_block*, void*), void* data);
// The mounted instance on the device (or of the device number) with a passive reference and
// s_umount held for reading; null when none.
super_block* get_super(block_device* bdev);
super_block* user_get_super(dev_t dev);
void drop_super(super_block* sb);
// With sb_lock held: drops a passive reference, freeing the record with the last one.
void put_super_locked(super_block* sb);
// Drops an active reference; the last one shuts the instance down.
void deactivate_super(super_block* sb);

typedef int (*fill_super_t)(super_block* sb, void* data, int silent);
// The generic get_sb bodies: a new instance each time, one per type, one per device.
super_block* get_sb_nodev(file_system_type* fs_type, int flags, void* data, fill_super_t fill_super);
super_block* get_sb_single(file_system_type* fs_type, int flags, void* data, fill_super_t fill_super);
super_block* get_sb_bdev(file_system_type* fs_type, int flags, const char* dev_name, void* data,
                         fill_super_t fill_super);
// The generic kill_sb bodies.
void generic_shutdown_super(super_block* sb);
void kill_anon_super(super_block* sb);
void kill_litter_super(super_block* sb);
void kill_block_super(super_block* sb);
// An anonymous device number (major 0) for the instance: 0, -ENOMEM or -EMFILE.
int set_anon_super(super_block* sb, void* data);
// Start-up of the anonymous numbers.
void unnamed_dev_init(void);

// An instance of the type mounted nowhere, its root held; or an error pointer.
vfsmount* do_kern_mount(const char* fstype, int flags, const char* name, void* data);
vfsmount* kern_mount(file_system_type* type);

// Writes the dirty instances (write_super), and syncs the writable ones (sync_fs).
void sync_filesystems(int wait);
// Applies new mount flags and options: 0, -EACCES, -EBUSY or the file system's error.
int do_remount_sb(super_block* sb, int flags, void* data, int force);
// Remounts every writable block-device instance read-only, on a write-back thread.
void emergency_remount(void);
inline void lock_super(super_block* sb) { down(&sb->s_lock); }
inline void unlock_super(super_block* sb) { up(&sb->s_lock); }

// ---- the services of layers built later, as the VFS core calls them ----

// File-system statistics: 0 or -errno.
int vfs_statfs(super_block* sb, kstatfs* buf);
// Writes an instance's data, a device's dirty data: 0 or -errno.
int fsync_super(super_block* sb);
// Calls of the sync steps (sync, SHUTDOWN, laptop mode), for tests.
extern u32 qv_do_sync_calls;
int fsync_bdev(block_device* bdev);
// The generic fsync of simple file systems: the inode, write_super whatever s_dirt says, the
// device.
int file_fsync(file* filp, dentry* dentry, int datasync);
// Blocks writes to the instance on the device and syncs it: the instance (or null), with
// bd_mount_sem and its s_umount held until thaw_bdev.
super_block* freeze_bdev(block_device* bdev);
void thaw_bdev(block_device* bdev, super_block* sb);
// A sync handed to a pdflush thread, waiting for nothing.
void emergency_sync(void);
// Buffers of an inode: whether it has any; dropped, freed (1 when none is left).
int inode_has_buffers(inode* inode);
void invalidate_inode_buffers(inode* inode);
int remove_inode_buffers(inode* inode);
void invalidate_bdev(block_device* bdev, int destroy_dirty_buffers);
// The device bindings of an inode being cleared.
void bd_forget(inode* inode);
void cd_forget(inode* inode);
struct cdev;
void cdev_put(cdev* p);
void bdev_cache_init(void);
void chrdev_init(void);
// The flock-style locks of the file.
void locks_remove_flock(file* filp);
// The bdev file system's instance, whose inodes belong to many devices; null until it exists.
extern super_block* blockdev_superblock;
// Writes a device's dirty data (null: nothing): 0 or -errno.
int sync_blockdev(block_device* bdev);
// Writes the buffers dirtied on behalf of a mapping: 0 or -errno.
int sync_mapping_buffers(address_space* mapping);
// A block device by path, claimed by holder; or an error pointer.
block_device* open_bdev_excl(const char* path, int flags, void* holder);
void close_bdev_excl(block_device* bdev);
// The device's name into buf (32 bytes): buf.
const char* bdevname(block_device* bdev, char* buf);
// The soft block size of a device, of an instance (0 for a size the device refuses).
int set_blocksize(block_device* bdev, int size);
int sb_set_blocksize(super_block* sb, int size);
// The same, raised to the device's hardware sector size first.
int sb_min_blocksize(super_block* sb, int size);

// ---- block devices ----

// A device's record and the bdev inode whose mapping is its page cache, in one object.
struct bdev_inode {
  block_device bdev;
  inode vfs_inode;
} __packed;
static_assert(__builtin_offsetof(bdev_inode, vfs_inode) == 104);
static_assert(sizeof(bdev_inode) == 425);

// The address-space operations of every device's mapping.
extern const address_space_operations def_blk_aops;
// The record of a device number with a reference on it (made on first use); null without memory.
block_device* bdget(dev_t dev);
void bdput(block_device* bdev);
// The record of a device special inode, bound to it; null without memory.
block_device* bd_acquire(inode* inode);
// Opens the device for a kernel user with that mode (FILE_MODE_*) and file flags: 0 or
// -errno, and the caller's reference dropped on failure.
int blkdev_get(block_device* bdev, int mode, unsigned int flags);
// Closes one open and drops the caller's reference: the driver's release answer.
int blkdev_put(block_device* bdev);
// The open of a block special file (def_blk_fops).
int blkdev_open(inode* inode, file* filp);
block_device* open_by_devnum(dev_t dev, unsigned int mode);
// The record of a block special file by path, bound to its node; or an error pointer.
block_device* lookup_bdev(const char* path);
// One holder at a time (and a whole disk not while its partitions are held): 0 or -EBUSY.
int bd_claim(block_device* bdev, void* holder);
void bd_release(block_device* bdev);
// The device's size in bytes, and the largest soft block size up to a page that divides it.
void bd_set_size(block_device* bdev, loff_t size);
// 1 when the driver reports a changed medium (what was cached of it dropped), else 0.
int check_disk_change(block_device* bdev);
// A block ioctl from kernel code: arg may point into the kernel.
int ioctl_by_bdev(block_device* bdev, unsigned int cmd, unsigned long arg);
// Pages cached in every block device's mapping.
unsigned long nr_blockdev_pages(void);
// The mapping's dirty pages through its writepage.
int generic_writepages(address_space* mapping, writeback_control* wbc);

}  // namespace tavro
