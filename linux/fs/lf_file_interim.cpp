// Stand-ins for FIFO nodes, file locks, leases and the text helpers of sequential files, until
// their layers exist. Each keeps its real signature and the least it can honestly do.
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

// No pipe can be made yet: a FIFO node cannot be opened.
namespace {
int no_fifo_open(inode*, file*) { return -ENXIO; }
}  // namespace

file_operations def_fifo_fops = fops_with_open(no_fifo_open);

// No flock-style lock can be taken yet.
void locks_remove_flock(file*) {}

// The text helpers append to the record's buffer; count == size marks the overflow that makes
// the reader grow the buffer and show the record again.
namespace {

void put_escaped(char*& p, char c) {
  *p++ = '\\';
  *p++ = (char)('0' + ((c & 0300) >> 6));
  *p++ = (char)('0' + ((c & 070) >> 3));
  *p++ = (char)('0' + (c & 07));
}

int overflow(seq_file* m) {
  m->count = m->size;
  return -1;
}

}  // namespace

int seq_escape(seq_file* m, const char* s, const char* esc) {
  char* end = m->buf + m->size;
  char* p = m->buf + m->count;
  for (char c; (c = *s) != 0 && p < end; s++) {
    if (!strchr(esc, c)) {
      *p++ = c;
    } else if (p + 3 < end) {
      put_escaped(p, c);
    } else {
      return overflow(m);
    }
  }
  m->count = (u32)(p - m->buf);
  return 0;
}
EXPORT_SYMBOL(seq_escape);

int seq_puts(seq_file* m, const char* s) {
  u32 len = (u32)strlen(s);
  if (m->count + len >= m->size) return overflow(m);
  memcpy(m->buf + m->count, s, len);
  m->count += len;
  return 0;
}
EXPORT_SYMBOL(seq_puts);

int seq_printf(seq_file* m, const char* fmt, ...) {
  if (m->count >= m->size) return overflow(m);
  va_list args;
  va_start(args, fmt);
  int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
  va_end(args);
  if (m->count + (u32)len >= m->size) return overflow(m);
  m->count += (u32)len;
  return 0;
}
EXPORT_SYMBOL(seq_printf);

// d_path writes the path at the end of the free space; it is moved down to the text's end,
// escaped on the way, as long as an escape does not overtake what is still to be moved.
int seq_path(seq_file* m, vfsmount* mnt, dentry* dentry, const char* esc) {
  if (m->count >= m->size) return overflow(m);
  char* s = m->buf + m->count;
  char* p = d_path(dentry, mnt, s, (int)(m->size - m->count));
  if (IS_ERR(p)) return overflow(m);
  while (s <= p) {
    char c = *p++;
    if (!c) {
      int written = (int)(s - (m->buf + m->count));
      m->count = (u32)(s - m->buf);
      return written;
    }
    if (!strchr(esc, c)) {
      *s++ = c;
    } else if (s + 4 > p) {
      break;
    } else {
      put_escaped(s, c);
    }
  }
  return overflow(m);
}
EXPORT_SYMBOL(seq_path);

}  // namespace tavro
