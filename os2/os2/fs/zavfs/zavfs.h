// The drive file system's own records and the routines its files share. zavfs shows an OS/2
// directory tree to Linux: metadata through the daemon, file data through the security
// helpers at ring 0, and the Linux mode, owner and group in extended attributes.
#pragma once
#include "linux/fs.h"
#include "linux/list.h"
#include "linux/types.h"

namespace tavro {

constexpr u32 ZAVFS_PATH = 260;         // an OS/2 path with its zero
constexpr u32 ZAVFS_PATH_MAX = 259;     // its characters
constexpr u32 ZAVFS_NAME_MAX = 254;     // one name
constexpr u32 ZAVFS_MAGIC = 0x28177128;
constexpr u32 ZAVFS_BLOCK = 4096;
constexpr u32 ZAVFS_ROOT_INO = 2;
constexpr loff_t ZAVFS_MAXBYTES = 0x7FFFFFFF;  // OS/2's largest file

// One OS/2 path, '/' as separator: an inode's own or a link list's entry.
struct zavfs_linkinfo {
  list_head list;          // an unlisted record points at itself
  char name[ZAVFS_PATH];   // the full OS/2 path
  char* xname;             // name behind the mount's rootpath: "/..." or "" for the root
} __packed;
static_assert(sizeof(zavfs_linkinfo) == 272);
static_assert(__builtin_offsetof(zavfs_linkinfo, xname) == 268);

struct zavfs_super_info {
  void* sb;                      // left null
  char rootpath[ZAVFS_PATH];     // "C:/DIR" or "C:", no trailing separator
  char xrootpath[ZAVFS_PATH];    // the Linux path of the mount root when it was mounted
  list_head inode_list;          // every inode of the instance
  spinlock_t inode_list_lock;    // taken with interrupts off
  list_head list;                // on zavfs_sblist
} __packed;
static_assert(sizeof(zavfs_super_info) == 544);
static_assert(__builtin_offsetof(zavfs_super_info, inode_list) == 524);
static_assert(__builtin_offsetof(zavfs_super_info, list) == 536);

struct zavfs_inode_info {
  inode vfs_inode;
  u32 ia_valid;             // attribute changes not yet on OS/2 (IA_* bits)
  zavfs_linkinfo linkinfo;  // the inode's path; list: its link children
  u32 dirty_flag;           // 1: rewrite the link list's EAs, 2: and every child
  list_head list;           // on the instance's inode_list
} __packed;
static_assert(sizeof(inode) == 321);
static_assert(sizeof(zavfs_inode_info) == 609);
static_assert(__builtin_offsetof(zavfs_inode_info, linkinfo) == 325);
static_assert(__builtin_offsetof(zavfs_inode_info, dirty_flag) == 597);
static_assert(__builtin_offsetof(zavfs_inode_info, list) == 601);

// OS/2's FILESTATUS4; its first 24 bytes are FILESTATUS3.
struct zavfs_filestatus4 {
  u16 fdateCreation, ftimeCreation;
  u16 fdateLastAccess, ftimeLastAccess;
  u16 fdateLastWrite, ftimeLastWrite;
  u32 cbFile, cbFileAlloc, attrFile, cbList;
} __packed;
static_assert(sizeof(zavfs_filestatus4) == 28);
constexpr u32 ZAVFS_FILE_DIRECTORY = 0x10;

// What the daemon answers to QV_GETFILEINFO.
struct _QVGETFILEINFOSTRUCT {
  char fileName[ZAVFS_PATH];
  char linkName[ZAVFS_PATH];  // a link child's master, or empty
  zavfs_filestatus4 fs4;
  s32 num_subdirs, num_files, lc_count, link_broken, mode, uid, gid, symlink, flags;
} __packed;
static_assert(sizeof(_QVGETFILEINFOSTRUCT) == 584);
static_assert(__builtin_offsetof(_QVGETFILEINFOSTRUCT, num_subdirs) == 548);
static_assert(__builtin_offsetof(_QVGETFILEINFOSTRUCT, flags) == 580);

// The inode filler's copy of it.
struct zavfs_fileinfo {
  zavfs_filestatus4 fs4;
  s32 num_subdirs, num_files, mode, uid, gid, symlink, flags;  // flags: 1 mode, 2 uid, 4 gid
  zavfs_linkinfo linkinfo;  // name: the master's path; list: the children from the EAs
} __packed;
static_assert(sizeof(zavfs_fileinfo) == 328);

// An open file's private data.
struct zavfs_filep_priv_f {
  u32 ulHandle;  // never 0 in an open file
  u32 ulOpenFlags;
  u32 ulOpenMode;
} __packed;
static_assert(sizeof(zavfs_filep_priv_f) == 12);

// One entry of a directory's listing.
struct zavfs_dirent {
  u32 ino;                     // 0xFFFFFFFF until resolved
  u32 type;                    // 4 a directory, 8 anything else
  char fullname[ZAVFS_PATH];   // the full OS/2 path
  char* xname;                 // behind the mount's rootpath
  char* name;                  // the entry's own name
} __packed;
static_assert(sizeof(zavfs_dirent) == 276);
static_assert(__builtin_offsetof(zavfs_dirent, xname) == 268);
constexpr u32 ZAVFS_INO_UNRESOLVED = 0xFFFFFFFF;

// An open directory's private data: the listing taken at open (and at fsync).
struct zavfs_filep_priv_d {
  u32 num_ents;
  zavfs_dirent* dirinfo;       // a spare entry allocated with the listing
  zavfs_dirent* dirents;
  zavfs_dirent* old_dirinfo;   // null
  zavfs_dirent* old_dirents;   // null
} __packed;
static_assert(sizeof(zavfs_filep_priv_d) == 20);

inline zavfs_inode_info* ZAVFS_I(inode* i) { return reinterpret_cast<zavfs_inode_info*>(i); }
inline zavfs_super_info* ZAVFS_SB(super_block* sb) { return static_cast<zavfs_super_info*>(sb->s_fs_info); }

extern file_system_type zavfs_type;
extern list_head zavfs_sblist;
extern const dentry_operations zavfs_dentry_operations;
extern const file_operations zavfs_file_fops;
extern const inode_operations zavfs_file_iops;
extern const file_operations zavfs_dir_fops;
extern const inode_operations zavfs_dir_iops;
extern u32 g_ino;

// ---- mounts ----
// Whether the super block (inode, dentry) is one of zavfs's: its id begins with "qvd".
bool zavfs_owns_sb(const super_block* sb);
bool zavfs_owns(const inode* inode);
// The OS/2 root path of a partition named in s_id ("qvda1".."qvda27") into 260 bytes: 0,
// -ENODEV for another name, -ENAMETOOLONG when the root leaves no room for a name.
int zavfs_get_root_path_s(super_block* sb, char* buffer);
int zavfs_fill_super(super_block* sb, void* data, int silent);
int zavfs_statfs(super_block* sb, kstatfs* buf);
// The inode of the instance in use whose path is path (OS/2's case rules), referenced, or
// null: a file whose other name or open file holds its inode has that inode under every name.
inode* zavfs_cached_inode(super_block* sb, const char* path);

// ---- names and paths ----
u8 zavfs_upcase(u8 c);
void zavfs_adjust_length(const unsigned char* name, u32* len);
// 0 with *len trimmed, -ENAMETOOLONG or -EINVAL.
int zavfs_chk_name(const unsigned char* name, u32* len);
int zavfs_compare_names(super_block* sb, const unsigned char* a, u32 alen, const unsigned char* b,
                        u32 blen, int flag);
void zavfs_set_dentry_operations(dentry* d);
// The one builder of OS/2 paths below a directory: its path, '/', the checked and trimmed
// name, into 260 bytes. 0, the name check's error, or -ENAMETOOLONG for a result over 259
// characters; out is unchanged on failure.
int zavfs_build_path(char* out, const char* dir_path, const unsigned char* name, u32 len);
// Sets the inode's path and its part behind the mount's root.
void zavfs_set_inode_path(inode* inode, const char* path);

// ---- attributes ----
// OS/2 return code (or a wrapper's negative errno) as errno; create: 110 means it exists.
int zavfs_errno(int rc, bool create = false);
zavfs_linkinfo* zavfs_alloc_linkinfo(u32 root_len);
void zavfs_free_linkinfo(zavfs_linkinfo* entry);
zavfs_fileinfo* zavfs_alloc_fileinfo(u32 root_len);
void zavfs_free_fileinfo(zavfs_fileinfo* record);
zavfs_fileinfo* zavfs_get_fullfileinfo(const char* path, const char* root);
int zavfs_get_fileinfo(const char* path, void* buffer, u32 level);
int zavfs_file_exists(const char* path);
int zavfs_init_inode_type(inode* inode, zavfs_fileinfo* record);
int zavfs_init_inode(inode* inode, zavfs_fileinfo* record);
void zavfs_do_read_inode(inode* inode, const char* path);
// The maintenance handle of the inode's file (open only if it exists, deny none): 0 and the
// handle, the OS/2 code as errno, or -ENOENT for another file system's inode.
int zavfs_open_inode_for_maintenance(inode* inode, u32* handle);
// The FEA2LIST of "QV_MODE", "QV_UID" and "QV_GID" into room bytes: its length, 0 when it does
// not fit.
u32 zavfs_owner_eas(u8* out, u32 room, u32 mode, u32 uid, u32 gid);
// Creates a new file with its mode, owner and group EAs in the same call: 0 or errno
// (-EEXIST when it exists).
int zavfs_create_file(const char* path, u32 mode, u32 uid, u32 gid);
// Seconds since 1970 as the unsigned 32 bits of a time (OS/2's dates reach 2107).
u32 zavfs_date_qv2unix(u16 date, u16 time);
void zavfs_date_unix2qv(u32 seconds, u16* date, u16* time);
int zavfs_mark_inode_dirty(inode* inode, u32 bits);
int zavfs_write_ea(const char* ea_name, s32 value, inode* inode);
void zavfs_write_inode(inode* inode, int wait);

// ---- directories ----
// The checked OS/2 path of a name in a directory, in a kmalloc'd 260 bytes the caller frees:
// null with *err the builder's error or -ENOMEM.
char* zavfs_child_path(inode* dir, dentry* d, int* err);
u32 get_new_ino(void);
dentry* iod_lookup(inode* dir, dentry* dentry, nameidata* nd);
int iod_create(inode* dir, dentry* dentry, int mode, nameidata* nd);

// The message of an operation zavfs does not serve ("Function %s{%s} entered").
void zavfs_entered(const char* function);
// The listing of an open directory taken again, its position 0: 0, -ENOMEM or -ENOENT.
int zavfs_reopen_dir(file* filp);

// ---- hard links ----
// A child's master: its inode (referenced) when it lists the child, else an error after the
// message naming text.
inode* zavfs_linkmaster_lookup(inode* dir, dentry* dentry, nameidata* nd, zavfs_fileinfo* info,
                                const char* text);
// The children read from a master's EAs that name it join its list, each a link more.
int zavfs_add_link_childs(zavfs_fileinfo* info, inode* master, dentry* dentry);
int zavfs_rewrite_linklist(inode* master);
int iod_link(dentry* old_dentry, inode* dir, dentry* dentry);
int iod_unlink(inode* dir, dentry* dentry);
int iod_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
dentry* zavfs_lookup_create(nameidata* nd, int is_dir);

// The host layer's view: Include/os2/qvzavfs.h (QV_os2path_to_qv); the program loader's:
int QV_os2path_from_file(file* f, char* buffer, u32 length);

}  // namespace tavro
