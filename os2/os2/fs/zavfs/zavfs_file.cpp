// File operations of the drive file system: each Linux open is one OS/2 open through the
// security helpers, data move at ring 0 at the file position, without page cache. Positions
// end at OS/2's limit of 2 GB - 1: nothing is read there, a write there is refused, so no
// position ever wraps to another one of 32 bits.
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/slab.h"
#include "linux/smp_lock.h"
#include "linux/string.h"
#include "linux/time.h"
#include "os2/os2/fs/zavfs/zavfs.h"
#include "os2/qvdaemon.h"
#include "os2/qvsechlp.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

const char kSource[] = "oofl_file";

int entered(const char* what) {
  printk("Function %s{%s} entered\n", what, kSource);
  return -ENOENT;
}

// OS/2's open mode by the Linux access mode: fail-on-error, deny none, the access. Access
// mode 3 (neither read nor write, for ioctls) opens read-only: OS/2 refuses an open without a
// sharing mode (0x2000), and the VFS lets such a file neither read nor write.
const u32 kOpenMode[4] = {0x2040, 0x2041, 0x2042, 0x2040};

zavfs_filep_priv_f* priv_of(file* f) { return static_cast<zavfs_filep_priv_f*>(f->private_data); }

int fof_open(inode* inode, file* f) {
  auto* p = static_cast<zavfs_filep_priv_f*>(kmalloc(sizeof(zavfs_filep_priv_f), GFP_KERNEL));
  if (!p) return -ENOMEM;
  memset(p, 0, sizeof *p);
  f->private_data = p;
  p->ulOpenMode = kOpenMode[f->f_flags & FILE_FL_ACCMODE];
  // The VFS made a missing file already and refused O_EXCL on an existing one.
  p->ulOpenFlags = (f->f_flags & FILE_FL_CREAT) ? 0x11 : 0x01;
  u32 handle = 0;
  u16 rc = SecHlpOpen(ZAVFS_I(inode)->linkinfo.name, &handle, p->ulOpenFlags, p->ulOpenMode);
  if (rc || !handle) {
    f->private_data = nullptr;
    kfree(p);
    return rc ? zavfs_errno(rc) : -EIO;
  }
  p->ulHandle = handle;
  u32 size;
  if (SecHlpQFileSize(handle, &size) == 0) inode->i_size = size;
  return 0;
}

int fof_release(inode*, file* f) {
  zavfs_filep_priv_f* p = priv_of(f);
  if (!p) return -ENOENT;
  if (!p->ulHandle) return -EBADF;
  SecHlpClose(p->ulHandle);
  f->private_data = nullptr;
  kfree(p);
  return 0;
}

// The handle of a file being read or written, or the error.
int handle_of(file* f, const void* buf, u32* handle) {
  if (!buf) return -EFAULT;
  zavfs_filep_priv_f* p = priv_of(f);
  if (!p) return -ENOENT;
  if (!p->ulHandle) return -EBADF;
  *handle = p->ulHandle;
  return 0;
}

int fof_read(file* f, char* buf, unsigned int count, loff_t* ppos) {
  u32 handle;
  if (int err = handle_of(f, buf, &handle)) return err;
  loff_t pos = ppos ? *ppos : f->f_pos;
  if (pos < 0) return -EINVAL;
  if (pos >= ZAVFS_MAXBYTES || count == 0) return 0;
  if ((loff_t)count > ZAVFS_MAXBYTES - pos) count = (u32)(ZAVFS_MAXBYTES - pos);
  if (!access_ok(VERIFY_WRITE, buf, count)) return -EFAULT;
  u32 done = count;
  u16 rc = SecHlpRead(handle, &done, buf, 0, (u32)pos);
  if (rc) return zavfs_errno(rc);
  if (ppos) *ppos = pos + done;
  return (int)done;
}

int fof_write(file* f, const char* buf, unsigned int count, loff_t* ppos) {
  u32 handle;
  if (int err = handle_of(f, buf, &handle)) return err;
  inode* inode = f->f_dentry->d_inode;
  loff_t pos = ppos ? *ppos : f->f_pos;
  if (f->f_flags & FILE_FL_APPEND) {
    // OS/2's own end, just before the write: what another program appended meanwhile stays.
    u32 size;
    u16 rc = SecHlpQFileSize(handle, &size);
    if (rc) return zavfs_errno(rc);
    pos = size;
  }
  if (pos < 0) return -EINVAL;
  if (count == 0) return 0;
  if (pos >= ZAVFS_MAXBYTES) return -EFBIG;
  if ((loff_t)count > ZAVFS_MAXBYTES - pos) count = (u32)(ZAVFS_MAXBYTES - pos);
  if (!access_ok(VERIFY_READ, buf, count)) return -EFAULT;
  u32 done = count;
  u16 rc = SecHlpWrite(handle, &done, buf, 0, (u32)pos);
  if (rc) return zavfs_errno(rc);
  if (pos + done > inode->i_size) inode->i_size = pos + done;
  inode->i_mtime = current_kernel_time();
  if (ppos) *ppos = pos + done;
  return (int)done;
}

int fof_ioctl(inode*, file*, unsigned int, unsigned long) { return -ENOTTY; }
int fof_mmap(file*, vm_area_struct*) { return -ENODEV; }
// Every write is on OS/2 when it returns.
int fof_fsync(file*, dentry*, int) { return 0; }
int fof_fasync(int, file*, int) { return entered("fof_fasync"); }
int fof_sendfile(file*, loff_t*, unsigned int, read_actor_t, void*) { return entered("fof_sendfile"); }
int fof_sendpage(file*, page*, int, unsigned int, loff_t*, int) { return entered("fof_sendpage"); }

// Sets the OS/2 size; 0 or errno.
int set_os2_size(inode* inode, loff_t size) {
  u32 handle;
  int err = zavfs_open_inode_for_maintenance(inode, &handle);
  if (err) return err;
  int rc = QV_DOSSETFILESIZE(handle, (u32)size);
  QV_DOSCLOSE(handle);
  return zavfs_errno(rc);
}

// Called by the truncation code once i_size changed: only a size still pending goes to OS/2
// (iof_setattr has set it already).
void iof_truncate(inode* inode) {
  zavfs_inode_info* zi = ZAVFS_I(inode);
  if (!(zi->ia_valid & IA_SIZE)) return;
  if (set_os2_size(inode, inode->i_size) == 0)
    zi->ia_valid &= ~IA_SIZE;
  else
    __mark_inode_dirty(inode, INODE_DIRTY);
}

int iof_setattr(dentry* d, iattr* attr) {
  inode* inode = d->d_inode;
  zavfs_inode_info* zi = ZAVFS_I(inode);
  lock_kernel();
  int err = inode_change_ok(inode, attr);
  unlock_kernel();
  if (err) return err;
  // The size first: a size OS/2 refuses changes nothing, and its errno is the answer.
  if (attr->ia_valid & IA_SIZE) {
    if (attr->ia_size < 0) return -EINVAL;
    if (attr->ia_size > ZAVFS_MAXBYTES) return -EFBIG;
    err = set_os2_size(inode, attr->ia_size);
    if (err) return err;
  }
  lock_kernel();
  zi->ia_valid |= attr->ia_valid & 0x1FF & ~IA_SIZE;
  err = inode_setattr(inode, attr);
  unlock_kernel();
  if (err) return err;
  zavfs_write_inode(inode, 1);
  return 0;
}

}  // namespace

// fcntl, readv, writev, poll and lock are the VFS's own.
const file_operations zavfs_file_fops = {
    .owner = nullptr,
    .llseek = nullptr,
    .read = fof_read,
    .aio_read = nullptr,
    .write = fof_write,
    .aio_write = nullptr,
    .readdir = nullptr,
    .poll = nullptr,
    .ioctl = fof_ioctl,
    .mmap = fof_mmap,
    .open = fof_open,
    .flush = nullptr,
    .release = fof_release,
    .fsync = fof_fsync,
    .aio_fsync = nullptr,
    .fasync = fof_fasync,
    .lock = nullptr,
    .readv = nullptr,
    .writev = nullptr,
    .sendfile = fof_sendfile,
    .sendpage = fof_sendpage,
    .get_unmapped_area = nullptr,
    .fcntl = nullptr,
};

const inode_operations zavfs_file_iops = {.truncate = iof_truncate, .setattr = iof_setattr};

}  // namespace tavro
