// The commands of fcntl, in the i386 numbering, and the services of the layers that own some
// of them (locks, leases, directory notification). The host C library's F_* macros may be
// there already, so the commands carry names of their own.
#pragma once
#include "linux/dnotify.h"
#include "linux/fs.h"
#include "linux/types.h"

namespace tavro {

struct fasync_struct;

constexpr unsigned int FCNTL_DUPFD = 0;
constexpr unsigned int FCNTL_GETFD = 1;
constexpr unsigned int FCNTL_SETFD = 2;
constexpr unsigned int FCNTL_GETFL = 3;
constexpr unsigned int FCNTL_SETFL = 4;
constexpr unsigned int FCNTL_GETLK = 5;
constexpr unsigned int FCNTL_SETLK = 6;
constexpr unsigned int FCNTL_SETLKW = 7;
constexpr unsigned int FCNTL_SETOWN = 8;
constexpr unsigned int FCNTL_GETOWN = 9;
constexpr unsigned int FCNTL_SETSIG = 10;
constexpr unsigned int FCNTL_GETSIG = 11;
constexpr unsigned int FCNTL_GETLK64 = 12;   // 12 to 14 only through fcntl64
constexpr unsigned int FCNTL_SETLK64 = 13;
constexpr unsigned int FCNTL_SETLKW64 = 14;
constexpr unsigned int FCNTL_SETLEASE = 1024;
constexpr unsigned int FCNTL_GETLEASE = 1025;
constexpr unsigned int FCNTL_NOTIFY = 1026;

// The close-on-exec bit of F_GETFD and F_SETFD.
constexpr unsigned long FD_CLOEXEC_BIT = 1;
// The f_flags bits F_SETFL may change.
constexpr u32 SETFL_MASK = FILE_FL_APPEND | FILE_FL_NONBLOCK | FILE_FL_FASYNC | FILE_FL_DIRECT;
static_assert(SETFL_MASK == 0x6C00);

// The owner of a table's POSIX locks and directory requests: the table.
typedef struct files_struct* fl_owner_t;

// The lock types of F_GETLK, F_SETLK and F_SETLEASE (the host C library's F_* names may be
// there), the operations of flock and the kinds of lock record.
constexpr u8 FCNTL_RDLCK = 0;
constexpr u8 FCNTL_WRLCK = 1;
constexpr u8 FCNTL_UNLCK = 2;
constexpr unsigned int FLOCK_SH = 1;
constexpr unsigned int FLOCK_EX = 2;
constexpr unsigned int FLOCK_NB = 4;
constexpr unsigned int FLOCK_UN = 8;
constexpr unsigned int FLOCK_MAND = 0x20;   // a share-mode lock: LOCK_READ and LOCK_WRITE say what it allows
constexpr unsigned int FLOCK_READ = 0x40;
constexpr unsigned int FLOCK_WRITE = 0x80;
constexpr u8 FL_POSIX = 0x1;
constexpr u8 FL_FLOCK = 0x2;
constexpr u8 FL_ACCESS = 0x8;   // a test only: never inserted
constexpr u8 FL_LEASE = 0x20;
constexpr u8 FL_SLEEP = 0x80;   // the requester may wait
constexpr u8 F_INPROGRESS = 0x10;  // a lease break under way, ORed into its type
constexpr loff_t OFFSET_MAX = 0x7FFFFFFFFFFFFFFFLL;  // a range's end: to the end of the file

// What a lock manager keeps in a record; copied with it, never read here.
struct nfs_lock_info {
  u32 state;
  u32 flags;
  void* host;
} __packed;
static_assert(sizeof(nfs_lock_info) == 12);

// One lock, lease or waiting request. On an inode's i_flock list: flock locks first, leases
// as a run at the head, each POSIX owner's locks together in ascending start order. A waiting
// request's fl_next is the lock it waits for.
struct file_lock {
  file_lock* fl_next;
  list_head fl_link;   // on file_lock_list (granted) or blocked_list (waiting)
  list_head fl_block;  // the requests waiting for this lock; a request's link in its blocker's
  fl_owner_t fl_owner;
  u32 fl_pid;          // with fl_owner, the POSIX owner (see posix_owner_key)
  wait_queue_head_t fl_wait;
  file* fl_file;
  u8 fl_flags;         // FL_*
  u8 fl_type;          // FCNTL_*LCK; flock's FLOCK_MAND bits; a lease's F_INPROGRESS
  loff_t fl_start;     // inclusive
  loff_t fl_end;       // inclusive; OFFSET_MAX to the end of the file
  void (*fl_notify)(file_lock* fl);  // instead of waking fl_wait when the blocker goes
  void (*fl_insert)(file_lock* fl);
  void (*fl_remove)(file_lock* fl);
  fasync_struct* fl_fasync;   // a lease holder's SIGIO
  unsigned long fl_break_time;  // a lease break's deadline in ticks, 0 none
  union {
    nfs_lock_info nfs_fl;
  } fl_u;
} __packed;
static_assert(__builtin_offsetof(file_lock, fl_link) == 4);
static_assert(__builtin_offsetof(file_lock, fl_block) == 12);
static_assert(__builtin_offsetof(file_lock, fl_owner) == 20);
static_assert(__builtin_offsetof(file_lock, fl_pid) == 24);
static_assert(__builtin_offsetof(file_lock, fl_wait) == 28);
static_assert(__builtin_offsetof(file_lock, fl_file) == 40);
static_assert(__builtin_offsetof(file_lock, fl_flags) == 44);
static_assert(__builtin_offsetof(file_lock, fl_type) == 45);
static_assert(__builtin_offsetof(file_lock, fl_start) == 46);
static_assert(__builtin_offsetof(file_lock, fl_end) == 54);
static_assert(__builtin_offsetof(file_lock, fl_notify) == 62);
static_assert(__builtin_offsetof(file_lock, fl_insert) == 66);
static_assert(__builtin_offsetof(file_lock, fl_remove) == 70);
static_assert(__builtin_offsetof(file_lock, fl_fasync) == 74);
static_assert(__builtin_offsetof(file_lock, fl_break_time) == 78);
static_assert(__builtin_offsetof(file_lock, fl_u) == 82);
static_assert(sizeof(file_lock) == 94);

// The user records of the lock commands (i386).
struct flock {
  s16 l_type;
  s16 l_whence;
  s32 l_start;
  s32 l_len;
  s32 l_pid;
} __packed;
static_assert(sizeof(flock) == 16);

struct flock64 {
  s16 l_type;
  s16 l_whence;
  s64 l_start;
  s64 l_len;
  s32 l_pid;
} __packed;
static_assert(__builtin_offsetof(flock64, l_start) == 4);
static_assert(__builtin_offsetof(flock64, l_len) == 12);
static_assert(__builtin_offsetof(flock64, l_pid) == 20);
static_assert(sizeof(flock64) == 24);

// Every granted lock, newest first; guarded by the big kernel lock.
extern list_head file_lock_list;

// The descriptor's close-on-exec bit set (flag non-zero) or cleared.
void set_close_on_exec(unsigned int fd, int flag);
// fcntl's commands on an open file: the file's own fcntl operation, else the generic switch.
long do_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg, file* filp);
long generic_file_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg, file* filp);

// POSIX locks: the lock commands on the caller's record; the test of a read (1) or write (2)
// of count bytes at offset against mandatory locks (0 or -errno); a table's locks dropped at
// every close of a file.
int fcntl_getlk(file* filp, flock* l);
int fcntl_setlk(file* filp, unsigned int cmd, flock* l);
int fcntl_getlk64(file* filp, flock64* l);
int fcntl_setlk64(file* filp, unsigned int cmd, flock64* l);
int locks_mandatory_area(int read_write, inode* inode, file* filp, loff_t offset, size_t count);
void locks_remove_posix(file* filp, fl_owner_t owner);
constexpr int FLOCK_VERIFY_READ = 1;
constexpr int FLOCK_VERIFY_WRITE = 2;

// Leases: taken and read by fcntl; broken for an opening of mode (the open flags) or a
// truncation, once the caller saw a lock on the inode: 0 or -errno.
int fcntl_setlease(unsigned int fd, file* filp, long arg);
int fcntl_getlease(file* filp);
int __break_lease(inode* inode, unsigned int mode);
// The time a reader of the inode's modification time should see: now while a write lease is
// held on it, else i_mtime.
void lease_get_mtime(inode* inode, timespec* time);
// Changes a lease at that place of its inode's list to the type; F_UNLCK removes it: 0 or
// -EINVAL.
int lease_modify(file_lock** before, int arg);

// The lock records and their rules, for file systems and lock managers. Records come from
// locks_alloc_lock (null without memory) and go back with locks_free_lock.
file_lock* locks_alloc_lock(void);
void locks_free_lock(file_lock* fl);
void locks_init_lock(file_lock* fl);
// Owner, pid, file, flags, type, range, the three routines and fl_u.
void locks_copy_lock(file_lock* new_fl, file_lock* fl);
// Applies a POSIX request without waiting: 0, -EAGAIN (queued on the blocker when it may
// sleep), -EDEADLK, -ENOLCK.
int posix_lock_file(file* filp, file_lock* request);
// The first POSIX lock in the way of fl, or null.
file_lock* posix_test_lock(file* filp, file_lock* fl);
// 1 when waiting for blocker would close a cycle of waiting owners.
int posix_locks_deadlock(file_lock* caller_fl, file_lock* block_fl);
void posix_block_lock(file_lock* blocker, file_lock* waiter);
void posix_unblock_lock(file* filp, file_lock* waiter);
// 1 when no lock forbids reading (writing) len bytes at start.
int lock_may_read(inode* inode, loff_t start, unsigned long len);
int lock_may_write(inode* inode, loff_t start, unsigned long len);
// The report of every lock and waiting request, one line each, the window of length bytes
// from offset: the bytes kept, *start set to buffer.
int get_locks_status(char* buffer, char** start, loff_t offset, int length);
// The POSIX owner's pid of the current task: its thread-group id, or for an uncaptured OS/2
// caller (whose task is new at every call) a key of its OS/2 process.
u32 posix_owner_key(void);

}  // namespace tavro
