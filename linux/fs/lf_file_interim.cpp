// Stand-ins for file locks and leases, until their layer exists. Each keeps its real signature
// and the least it can honestly do.
#include "asm/errno.h"
#include "linux/aio.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fcntl.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/fs/lf_interim.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/seq_file.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/uio.h"
#include "os2/qv_host_services.h"

namespace tavro {

// No lock record can be made before the lock layer exists, so a lock found on the inode can
// only be another owner's.
int locks_mandatory_locked(inode* inode) { return inode->i_flock ? -EAGAIN : 0; }

// Nor has an exec's old descriptor table a lock to hand over.
void steal_locks(files_struct*) {}
EXPORT_SYMBOL(steal_locks);

// Nor can a lock be taken, tested or in the way: the commands refuse without reading their
// record, no byte range is locked (the tests are noted; a test may make them refuse), a close
// has no lock to drop.
int fcntl_getlk(file*, flock*) { return -ENOLCK; }
int fcntl_setlk(file*, unsigned int, flock*) { return -ENOLCK; }
int fcntl_getlk64(file*, flock64*) { return -ENOLCK; }
int fcntl_setlk64(file*, unsigned int, flock64*) { return -ENOLCK; }
qv_locks_interim_trace qv_locks_interim;
int locks_mandatory_area(int read_write, inode*, file*, loff_t offset, size_t count) {
  qv_locks_interim.calls++;
  qv_locks_interim.last_read_write = read_write;
  qv_locks_interim.last_offset = offset;
  qv_locks_interim.last_count = count;
  return qv_locks_interim.answer;
}
EXPORT_SYMBOL(locks_mandatory_area);
void locks_remove_posix(file*, fl_owner_t) {}
EXPORT_SYMBOL(locks_remove_posix);

// No lease can be taken, so none is broken.
int fcntl_setlease(unsigned int, file*, long) { return -EINVAL; }
int fcntl_getlease(file*) { return -EINVAL; }
int __break_lease(inode*, unsigned int) { return 0; }
EXPORT_SYMBOL(__break_lease);

// No flock-style lock can be taken yet.
void locks_remove_flock(file*) {}

}  // namespace tavro
