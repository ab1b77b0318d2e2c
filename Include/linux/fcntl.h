// The commands of fcntl, in the i386 numbering, and the services of the layers that own some
// of them (locks, leases, directory notification). The host C library's F_* macros may be
// there already, so the commands carry names of their own.
#pragma once
#include "linux/dnotify.h"
#include "linux/fs.h"
#include "linux/types.h"

namespace tavro {

struct flock;
struct flock64;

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

}  // namespace tavro
