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
static_assert(sizeof(address_space) == 96);
static_assert(__builtin_offsetof(address_space, page_tree) == 4);
static_assert(__builtin_offsetof(address_space, a_ops) == 28);
static_assert(__builtin_offsetof(address_space, i_mmap) == 32);
static_assert(__builtin_offsetof(address_space, i_mmap_shared) == 40);
static_assert(__builtin_offsetof(address_space, i_shared_sem) == 48);
static_assert(__builtin_offsetof(address_space, truncate_count) == 68);
static_assert(__builtin_offsetof(address_space, flags) == 72);
static_assert(__builtin_offsetof(address_space, backing_dev_info) == 76);
static_assert(__builtin_offsetof(address_space, private_list) == 84);
static_assert(__builtin_offsetof(address_space, assoc_mapping) == 92);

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
static_assert(sizeof(inode) == 321);
static_assert(__builtin_offsetof(inode, i_ino) == 24);
static_assert(__builtin_offsetof(inode, i_mode) == 32);
static_assert(__builtin_offsetof(inode, i_size) == 50);
static_assert(__builtin_offsetof(inode, i_blkbits) == 82);
static_assert(__builtin_offsetof(inode, i_bytes) == 98);
static_assert(__builtin_offsetof(inode, i_sem) == 104);
static_assert(__builtin_offsetof(inode, i_alloc_sem) == 124);
static_assert(__builtin_offsetof(inode, i_op) == 140);
static_assert(__builtin_offsetof(inode, i_sb) == 148);
static_assert(__builtin_offsetof(inode, i_mapping) == 156);
static_assert(__builtin_offsetof(inode, i_data) == 160);
static_assert(__builtin_offsetof(inode, i_devices) == 256);
static_assert(__builtin_offsetof(inode, i_state) == 288);
static_assert(__builtin_offsetof(inode, i_sock) == 300);
static_assert(__builtin_offsetof(inode, i_writecount) == 301);
static_assert(__builtin_offsetof(inode, u) == 313);
static_assert(__builtin_offsetof(inode, i_size_seqcount) == 317);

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
static_assert(__builtin_offsetof(dentry, d_inode) == 12);
static_assert(__builtin_offsetof(dentry, d_rcu) == 72);
static_assert(__builtin_offsetof(dentry, d_name) == 104);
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
static_assert(__builtin_offsetof(vfsmount, mnt_count) == 40);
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
static_assert(sizeof(file_system_type) == 32);

// 0, -EBUSY when a type of the name exists or the record is linked, -EINVAL for null.
int register_filesystem(file_system_type* fs);
// An internal instance of the type, mounted nowhere; or an error pointer.
vfsmount* kern_mount(file_system_type* type);
// An in-memory super block with an anonymous device, the magic and a root of that name; or an
// error pointer.
super_block* get_sb_pseudo(file_system_type* type, const char* name, const super_operations* ops,
                           u32 magic);
void kill_anon_super(super_block* sb);
// The lowest free descriptor of the current task, reserved; or a negative errno.
int get_unused_fd(void);
void put_unused_fd(unsigned int fd);
// The reserved descriptor now refers to the file.
void fd_install(unsigned int fd, file* file);
// A zeroed file holding one reference, or null.
file* get_empty_filp(void);
// Releases a file that was never installed.
void put_filp(file* file);
// Records pid (with the caller's ids) as the owner the file's signal goes to: 0.
int f_setown(file* filp, unsigned long arg, int force);
// The owner's signal (SIGIO when none is set) with band, to the task or the process group.
void send_sigio(fown_struct* fown, int fd, int band);
// Drops one inode reference.
void iput(inode* inode);

constexpr u16 FILE_MODE_READ = 1;
constexpr u16 FILE_MODE_WRITE = 2;

// f_flags bits beyond the access mode. The host C library's O_* values differ (O_SYNC), so
// these carry names of their own.
constexpr u32 FILE_FL_APPEND = 0x400;
constexpr u32 FILE_FL_SYNC = 0x1000;
constexpr u32 FILE_FL_DIRECT = 0x4000;
constexpr u32 FILE_FL_LARGEFILE = 0x8000;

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
static_assert(sizeof(file) == 134);
static_assert(__builtin_offsetof(file, f_mode) == 28);
static_assert(__builtin_offsetof(file, f_pos) == 30);
static_assert(__builtin_offsetof(file, f_owner) == 38);
static_assert(__builtin_offsetof(file, f_uid) == 62);
static_assert(__builtin_offsetof(file, f_ra) == 74);
static_assert(__builtin_offsetof(file, f_version) == 118);
static_assert(__builtin_offsetof(file, f_mapping) == 130);

// One more reference on an open file.
inline void get_file(file* f) { atomic_inc(&f->f_count); }
// Drops a reference; the last one releases the file.
void fput(file* f);
// Forbids writing to the file's inode for as long as a mapped program needs it: 0 with the
// write count lowered (it is then negative), or -ETXTBSY while the inode is open for writing.
int deny_write_access(file* f);
// -EAGAIN when another owner holds a POSIX lock on the inode, else 0.
int locks_mandatory_locked(inode* inode);

// Mode bits, as the C library's macros of the same names may already be.
#ifndef S_ISUID
#define S_ISUID 0004000
#endif
#ifndef S_ISGID
#define S_ISGID 0002000
#endif
#ifndef S_IXGRP
#define S_IXGRP 0000010
#endif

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

// s_flags mount bits.
constexpr u32 MS_RDONLY = 0x1;
constexpr u32 MS_SYNCHRONOUS = 0x10;
constexpr u32 MS_MANDLOCK = 0x40;     // mandatory locking may be in force on this mount

// s_flags bits beyond the mount flags.
constexpr u32 SB_ONE_SECOND = 0x20000;
constexpr u32 SB_ACTIVE = 0x40000000;
constexpr u32 SB_NOUSER = 0x80000000;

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
static_assert(sizeof(super_block) == 378);
static_assert(__builtin_offsetof(super_block, s_blocksize_bits) == 20);
static_assert(__builtin_offsetof(super_block, s_maxbytes) == 22);
static_assert(__builtin_offsetof(super_block, s_type) == 30);
static_assert(__builtin_offsetof(super_block, s_flags) == 50);
static_assert(__builtin_offsetof(super_block, s_umount) == 62);
static_assert(__builtin_offsetof(super_block, s_lock) == 78);
static_assert(__builtin_offsetof(super_block, s_dirty) == 118);
static_assert(__builtin_offsetof(super_block, s_anon) == 134);
static_assert(__builtin_offsetof(super_block, s_dquot) == 158);
static_assert(__builtin_offsetof(super_block, s_frozen) == 306);
static_assert(__builtin_offsetof(super_block, s_id) == 322);
static_assert(__builtin_offsetof(super_block, s_vfs_rename_sem) == 358);

// ---- services of the file systems that the page cache calls ----

// Stamps the access time unless the inode forbids it.
void update_atime(inode* inode);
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
// Stamps the modification time (and the change time when ctime_too is 1) and marks the inode
// dirty; nothing for a no-change-time inode or a read-only mount.
void inode_update_time(inode* inode, int ctime_too);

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
// Until the file layer exists getname fails with -ENOSYS; the names it was asked for, for tests.
constexpr u32 QV_EXEC_NAMES = 8, QV_EXEC_NAME_SIZE = 64;
extern char qv_exec_names[QV_EXEC_NAMES][QV_EXEC_NAME_SIZE];
extern u32 qv_exec_name_count;
// Starts the named program for the calling task: 0 or -errno.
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
extern files_stat_struct files_stat;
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

}  // namespace tavro
