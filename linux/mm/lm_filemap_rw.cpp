// The generic file operations of the page cache: the buffered read loop with its actors,
// vectored and asynchronous reads, sendfile, direct I/O, the limits of a write, the buffered
// write loop, the removal of set-id bits on write, and the readahead system call.
//
// Program memory is reached only through the copy routines, which lock what they copy and
// report what they could not: a program can free or unmap its buffer while the loop sleeps
// (page reads, page locks, allocation, the file system, throttling), so nothing here touches
// a user address itself. A short copy keeps the bytes already moved and reports them.
#include "linux/fs.h"

#include "asm/errno.h"
#include "asm/resource.h"
#include "asm/uaccess.h"
#include "linux/aio.h"
#include "linux/backing-dev.h"
#include "linux/blkdev.h"
#include "linux/capability.h"
#include "linux/file.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/pagevec.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/string.h"
#include "linux/swap.h"
#include "linux/syscalls.h"
#include "linux/uio.h"
#include "linux/writeback.h"

// Positions are handed on by address, as the operation tables take them; a file's f_pos lies
// at offset 30 of the packed record, which i386 reads and writes unaligned.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

namespace {

constexpr const char* kModule = "lm_filemap_rw";
// The largest file a program that did not ask for large files may write.
constexpr loff_t kMaxNonLfs = 0x7FFFFFFF;

bool is_block_device(const inode* i) { return (i->i_mode & 0170000) == 0060000; }
bool is_sync(const inode* i) {
  return (i->i_sb && (i->i_sb->s_flags & MS_SYNCHRONOUS)) || (i->i_flags & INODE_FL_SYNC);
}

// Sums the segments, keeping those from the first one the caller cannot reach off the list:
// the byte count, -EINVAL for a length or a sum that turns negative, -EFAULT when the first
// segment is out of reach.
ssize_t check_segments(const iovec* iov, unsigned long* nr_segs, int type) {
  size_t count = 0;
  for (unsigned long seg = 0; seg < *nr_segs; seg++) {
    const iovec* iv = &iov[seg];
    count += iv->iov_len;
    if ((ssize_t)(count | iv->iov_len) < 0) return -EINVAL;
    if (access_ok(type, iv->iov_base, iv->iov_len)) continue;
    if (seg == 0) return -EFAULT;
    *nr_segs = seg;
    count -= iv->iov_len;
    break;
  }
  return (ssize_t)count;
}

// ---- the read loop ----

enum class Got { Page, Restart, Failed };

// Reads a locked page in: Page when it came up to date (the caller's reference stays),
// Failed with the error in desc and the reference dropped.
Got read_in(address_space* mapping, file* filp, page* p, read_descriptor_t* desc) {
  int error = mapping->a_ops->readpage(filp, p);
  if (!error) {
    if (PageUptodate(p)) return Got::Page;
    wait_on_page_locked(p);
    if (PageUptodate(p)) return Got::Page;
    error = -EIO;
  }
  desc->error = error;
  page_cache_release(p);
  return Got::Failed;
}

// The page at index, up to date and with a reference. Restart when it left the cache while
// the caller slept; Failed with desc->error set when the read ends. *spare is the call's one
// spare page: a spare not used for this miss serves the next one.
Got get_page(address_space* mapping, file_ra_state* ra, file* filp, u32 index, page** spare,
             read_descriptor_t* desc, page** out) {
  for (;;) {
    page* p = find_get_page(mapping, index);
    if (!p) {
      handle_ra_miss(mapping, ra, index);
      if (!*spare) {
        *spare = page_cache_alloc_cold(mapping);
        if (!*spare) {
          desc->error = -ENOMEM;
          return Got::Failed;
        }
      }
      int error = add_to_page_cache_lru(*spare, mapping, index, GFP_KERNEL);
      if (error == -EEXIST) continue;
      if (error) {
        desc->error = error;
        return Got::Failed;
      }
      p = *spare;
      *spare = nullptr;
      *out = p;
      return read_in(mapping, filp, p, desc);
    }
    *out = p;
    // An up-to-date page is read without its lock.
    if (PageUptodate(p)) return Got::Page;
    lock_page(p);
    if (!p->mapping) {
      unlock_page(p);
      page_cache_release(p);
      return Got::Restart;
    }
    if (PageUptodate(p)) {
      unlock_page(p);
      return Got::Page;
    }
    return read_in(mapping, filp, p, desc);
  }
}

void do_generic_file_read(file* filp, loff_t* ppos, read_descriptor_t* desc, read_actor_t actor) {
  do_generic_mapping_read(filp->f_mapping, &filp->f_ra, filp, ppos, desc, actor);
}

// ---- copies from the writer ----

// Advances the segment cursor by bytes.
void advance_iovec(const iovec** iovp, size_t* basep, size_t bytes) {
  const iovec* iov = *iovp;
  size_t base = *basep;
  while (bytes) {
    size_t copy = min_t<size_t>(bytes, iov->iov_len - base);
    bytes -= copy;
    base += copy;
    if (iov->iov_len == base) {
      iov++;
      base = 0;
    }
  }
  *iovp = iov;
  *basep = base;
}

// Copies segment by segment from base in the first one; stops at the first segment that
// cannot be had, leaving the rest of the destination as it was. The bytes copied.
size_t copy_from_user_iovec(char* vaddr, const iovec* iov, size_t base, size_t bytes) {
  size_t copied = 0;
  while (bytes) {
    size_t copy = min_t<size_t>(bytes, iov->iov_len - base);
    if (copy && __copy_from_user_ll(vaddr, static_cast<char*>(iov->iov_base) + base, copy))
      break;
    copied += copy;
    bytes -= copy;
    vaddr += copy;
    base = 0;
    iov++;
  }
  return copied;
}

// The piece's bytes from the writer's segments into the page, tried twice: the bytes copied.
size_t copy_piece(page* p, u32 offset, const iovec* iov, size_t base, size_t bytes,
                  unsigned long nr_segs) {
  char* kaddr = static_cast<char*>(page_address(p)) + offset;
  if (nr_segs == 1) {
    const char* buf = static_cast<const char*>(iov->iov_base) + base;
    unsigned long left = __copy_from_user_ll(kaddr, buf, bytes);
    if (left) left = __copy_from_user_ll(kaddr, buf, bytes);
    return bytes - left;
  }
  size_t copied = copy_from_user_iovec(kaddr, iov, base, bytes);
  if (copied != bytes) copied = copy_from_user_iovec(kaddr, iov, base, bytes);
  return copied;
}

// The locked page at index with a reference, or null without memory. A page added here gets
// a reference more for the caller's LRU vector, which goes to the lists when full.
page* grab_page_for_write(address_space* mapping, u32 index, page** spare, pagevec* lru_pvec) {
  for (;;) {
    page* p = find_lock_page(mapping, index);
    if (p) return p;
    if (!*spare) {
      *spare = page_cache_alloc(mapping);
      if (!*spare) return nullptr;
    }
    int err = add_to_page_cache(*spare, mapping, index, GFP_KERNEL);
    if (err == -EEXIST) continue;
    if (err) return nullptr;
    p = *spare;
    *spare = nullptr;
    page_cache_get(p);
    if (!pagevec_add(lru_pvec, p)) __pagevec_lru_add(lru_pvec);
    return p;
  }
}

// Writes through the page cache from the segment cursor: the bytes written, or the status of
// the first piece that failed when none were.
ssize_t buffered_write(file* filp, address_space* mapping, const iovec* cur_iov, size_t iov_base,
                       unsigned long nr_segs, loff_t* ppos, size_t count, pagevec* lru_pvec) {
  inode* inode = mapping->host;
  const address_space_operations* a_ops = mapping->a_ops;
  loff_t pos = *ppos;
  page* spare = nullptr;
  ssize_t written = 0;
  long status = 0;
  do {
    u32 offset = (u32)pos & ~PAGE_CACHE_MASK;
    u32 index = (u32)(pos >> PAGE_CACHE_SHIFT);
    size_t bytes = min_t<size_t>(PAGE_CACHE_SIZE - offset, count);
    page* p = grab_page_for_write(mapping, index, &spare, lru_pvec);
    if (!p) {
      status = -ENOMEM;
      break;
    }
    loff_t isize = i_size_read(inode);
    bool was_uptodate = PageUptodate(p);
    status = a_ops->prepare_write(filp, p, offset, offset + (u32)bytes);
    size_t copied = 0;
    if (!status) copied = copy_piece(p, offset, cur_iov, iov_base, bytes, nr_segs);
    if (status || !copied) {
      // Nothing of this piece became file data: blocks prepare_write set up beyond the size
      // are trimmed off again.
      unlock_page(p);
      page_cache_release(p);
      if (pos + (loff_t)bytes > isize) vmtruncate(inode, isize);
      if (!status) status = -EFAULT;
      break;
    }
    // Only what was copied is committed. In a page that was not up to date the rest of the
    // piece still holds earlier memory, which must never become file data.
    if (copied != bytes && !was_uptodate)
      memset(static_cast<char*>(page_address(p)) + offset + copied, 0, bytes - copied);
    status = a_ops->commit_write(filp, p, offset, offset + (u32)copied);
    if (!status) status = (long)copied;
    if (status >= 0) {
      written += status;
      count -= (size_t)status;
      pos += status;
      advance_iovec(&cur_iov, &iov_base, (size_t)status);
      if (copied != bytes) status = -EFAULT;
    }
    unlock_page(p);
    mark_page_accessed(p);
    page_cache_release(p);
    if (status < 0) break;
    balance_dirty_pages_ratelimited(mapping);
    cond_resched();
  } while (count);
  *ppos = pos;
  if (spare) page_cache_release(spare);
  return written ? written : status;
}

}  // namespace

// ---- reading ----

void do_generic_mapping_read(address_space* mapping, file_ra_state* ra, file* filp,
                             loff_t* ppos, read_descriptor_t* desc, read_actor_t actor) {
  inode* inode = mapping->host;
  u32 index = (u32)(*ppos >> PAGE_CACHE_SHIFT);
  u32 offset = (u32)*ppos & ~PAGE_CACHE_MASK;
  page* spare = nullptr;
  for (;;) {
    // The size again for every page: a truncation may have cut the file meanwhile.
    loff_t isize = i_size_read(inode);
    u32 end_index = (u32)(isize >> PAGE_CACHE_SHIFT);
    if (index > end_index) break;
    u32 nr = PAGE_CACHE_SIZE;
    if (index == end_index) {
      nr = (u32)isize & ~PAGE_CACHE_MASK;
      if (nr <= offset) break;
    }
    cond_resched();
    page_cache_readahead(mapping, ra, filp, index);
    nr -= offset;
    page* p = nullptr;
    Got got = get_page(mapping, ra, filp, index, &spare, desc, &p);
    if (got == Got::Restart) continue;
    if (got == Got::Failed) break;
    if (!offset) mark_page_accessed(p);
    u32 ret = (u32)actor(desc, p, offset, nr);
    offset += ret;
    index += offset >> PAGE_CACHE_SHIFT;
    offset &= ~PAGE_CACHE_MASK;
    page_cache_release(p);
    if (ret != nr || !desc->count) break;
  }
  *ppos = ((loff_t)index << PAGE_CACHE_SHIFT) + offset;
  if (spare) page_cache_release(spare);
  update_atime(inode);
}
EXPORT_SYMBOL(do_generic_mapping_read);

int file_read_actor(read_descriptor_t* desc, page* page, unsigned long offset,
                    unsigned long size) {
  unsigned long count = desc->count;
  if (size > count) size = count;
  const char* kaddr = static_cast<const char*>(page_address(page)) + offset;
  unsigned long left = __copy_to_user_ll(desc->buf, kaddr, size);
  if (left) left = __copy_to_user_ll(desc->buf, kaddr, size);
  if (left) {
    size -= left;
    desc->error = -EFAULT;
  }
  desc->count = count - size;
  desc->written += size;
  desc->buf += size;
  return (int)size;
}

int file_send_actor(read_descriptor_t* desc, page* page, unsigned long offset,
                    unsigned long size) {
  file* target = reinterpret_cast<file*>(desc->buf);
  unsigned long count = desc->count;
  if (size > count) size = count;
  int written = target->f_op->sendpage(target, page, (int)offset, size, &target->f_pos,
                                       size < count);
  if (written < 0) {
    desc->error = written;
    written = 0;
  }
  desc->count = count - (unsigned long)written;
  desc->written += (size_t)written;
  return written;
}

ssize_t __generic_file_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs,
                                loff_t* ppos) {
  file* filp = iocb->ki_filp;
  ssize_t count = check_segments(iov, &nr_segs, VERIFY_WRITE);
  if (count < 0) return count;
  if (filp->f_flags & FILE_FL_DIRECT) {
    inode* inode = filp->f_mapping->host;
    loff_t pos = *ppos;
    ssize_t retval = 0;
    if (!count) return 0;
    if (pos < i_size_read(inode)) {
      retval = generic_file_direct_IO(READ, iocb, iov, pos, nr_segs);
      if (retval >= 0 && !is_sync_kiocb(iocb)) retval = -EIOCBQUEUED;
      if (retval > 0) *ppos = pos + retval;
    }
    update_atime(inode);
    return retval;
  }
  ssize_t retval = 0;
  if (!count) return 0;
  for (unsigned long seg = 0; seg < nr_segs; seg++) {
    read_descriptor_t desc;
    desc.written = 0;
    desc.buf = static_cast<char*>(iov[seg].iov_base);
    desc.count = iov[seg].iov_len;
    if (!desc.count) continue;
    desc.error = 0;
    do_generic_file_read(filp, ppos, &desc, file_read_actor);
    retval += (ssize_t)desc.written;
    if (!retval) return desc.error;
    // A segment that got less than it asked ends the read: its copy failed, or the file
    // ended. Later segments must not get the bytes meant for it.
    if (desc.count) break;
  }
  return retval;
}
EXPORT_SYMBOL(__generic_file_aio_read);

ssize_t generic_file_aio_read(kiocb* iocb, char* buf, size_t count, loff_t pos) {
  if (pos != iocb->ki_pos) {
    QV_BUG(kModule, __LINE__);
    return -EINVAL;
  }
  iovec local_iov = {buf, count};
  return __generic_file_aio_read(iocb, &local_iov, 1, &iocb->ki_pos);
}
EXPORT_SYMBOL(generic_file_aio_read);

ssize_t generic_file_readv(file* filp, const iovec* iov, unsigned long nr_segs, loff_t* ppos) {
  kiocb iocb;
  init_sync_kiocb(&iocb, filp);
  iocb.ki_pos = *ppos;
  ssize_t ret = __generic_file_aio_read(&iocb, iov, nr_segs, ppos);
  if (ret == -EIOCBQUEUED) ret = wait_on_sync_kiocb(&iocb);
  return ret;
}
EXPORT_SYMBOL(generic_file_readv);

ssize_t generic_file_read(file* filp, char* buf, size_t count, loff_t* ppos) {
  iovec local_iov = {buf, count};
  return generic_file_readv(filp, &local_iov, 1, ppos);
}
EXPORT_SYMBOL(generic_file_read);

ssize_t generic_file_sendfile(file* in_file, loff_t* ppos, size_t count, read_actor_t actor,
                              void* target) {
  if (!count) return 0;
  read_descriptor_t desc;
  desc.written = 0;
  desc.count = count;
  desc.buf = static_cast<char*>(target);
  desc.error = 0;
  do_generic_file_read(in_file, ppos, &desc, actor);
  if (desc.written) return (ssize_t)desc.written;
  return desc.error;
}
EXPORT_SYMBOL(generic_file_sendfile);

ssize_t sys_readahead(int fd, loff_t offset, size_t count) {
  file* filp = fget((unsigned int)fd);
  if (!filp) return -EBADF;
  ssize_t ret = -EBADF;
  if (filp->f_mode & FILE_MODE_READ) {
    address_space* mapping = filp->f_mapping;
    u32 start = (u32)(offset >> PAGE_CACHE_SHIFT);
    u32 end = (u32)((offset + count - 1) >> PAGE_CACHE_SHIFT);
    if (!mapping || !mapping->a_ops || !mapping->a_ops->readpage) {
      ret = -EINVAL;
    } else {
      force_page_cache_readahead(mapping, filp, start, max_sane_readahead(end - start + 1));
      ret = 0;
    }
  }
  fput(filp);
  return ret;
}

// ---- direct I/O ----

ssize_t generic_file_direct_IO(int rw, kiocb* iocb, const iovec* iov, loff_t offset,
                               unsigned long nr_segs) {
  address_space* mapping = iocb->ki_filp->f_mapping;
  if (!mapping->a_ops->direct_IO) return -EINVAL;
  ssize_t retval = filemap_write_and_wait(mapping);
  if (retval) return retval;
  retval = mapping->a_ops->direct_IO(rw, iocb, iov, offset, nr_segs);
  // The cached pages the write went around are stale now.
  if (rw == WRITE && mapping->nrpages) invalidate_inode_pages2(mapping);
  return retval;
}
EXPORT_SYMBOL(generic_file_direct_IO);

// ---- writing ----

int generic_write_checks(file* filp, loff_t* pos, size_t* count, int isblk) {
  inode* inode = filp->f_mapping->host;
  if ((ssize_t)*count < 0 || *pos < 0) return -EINVAL;
  if (filp->f_error) {
    int err = filp->f_error;
    filp->f_error = 0;
    return err;
  }
  if (!isblk) {
    if (filp->f_flags & FILE_FL_APPEND) *pos = i_size_read(inode);
    u32 limit = current->rlim[RLIMIT_FSIZE].rlim_cur;
    if (limit != RLIM_INFINITY) {
      if (*pos >= (loff_t)limit) {
        send_sig(SIGXFSZ, current, 0);
        return -EFBIG;
      }
      if ((loff_t)*count > (loff_t)limit - *pos) *count = (size_t)((loff_t)limit - *pos);
    }
  }
  if (*pos + (loff_t)*count > kMaxNonLfs && !(filp->f_flags & FILE_FL_LARGEFILE)) {
    if (*pos >= kMaxNonLfs) {
      send_sig(SIGXFSZ, current, 0);
      return -EFBIG;
    }
    if ((loff_t)*count > kMaxNonLfs - *pos) *count = (size_t)(kMaxNonLfs - *pos);
  }
  if (!isblk) {
    loff_t maxbytes = inode->i_sb->s_maxbytes;
    // A write of nothing exactly at the limit is allowed.
    if (*pos >= maxbytes && (*count || *pos > maxbytes)) {
      send_sig(SIGXFSZ, current, 0);
      return -EFBIG;
    }
    if (*pos + (loff_t)*count > maxbytes) *count = (size_t)(maxbytes - *pos);
  } else {
    if (bdev_read_only(I_BDEV(inode))) return -EPERM;
    loff_t isize = i_size_read(inode);
    if (*pos >= isize && (*count || *pos > isize)) return -ENOSPC;
    if (*pos + (loff_t)*count > isize) *count = (size_t)(isize - *pos);
  }
  return 0;
}
EXPORT_SYMBOL(generic_write_checks);

int remove_suid(dentry* dentry) {
  umode_t mode = dentry->d_inode->i_mode;
  u32 kill = 0;
  if (mode & S_ISUID) kill = IA_KILL_SUID;
  if ((mode & S_ISGID) && (mode & S_IXGRP)) kill |= IA_KILL_SGID;
  if (!kill || capable(CAP_FSETID)) return 0;
  iattr newattrs = {};
  newattrs.ia_valid = IA_FORCE | kill;
  return notify_change(dentry, &newattrs);
}
EXPORT_SYMBOL(remove_suid);

ssize_t generic_file_aio_write_nolock(kiocb* iocb, const iovec* iov, unsigned long nr_segs,
                                      loff_t* ppos) {
  file* filp = iocb->ki_filp;
  address_space* mapping = filp->f_mapping;
  inode* inode = mapping->host;
  const int isblk = is_block_device(inode);
  ssize_t ocount = check_segments(iov, &nr_segs, VERIFY_READ);
  if (ocount < 0) return ocount;
  size_t count = (size_t)ocount;
  loff_t pos = *ppos;
  pagevec lru_pvec;
  pagevec_init(&lru_pvec, 0);
  // Reclaim may write this device's pages from this task.
  current->backing_dev_info = mapping->backing_dev_info;
  ssize_t written = 0;
  ssize_t err = generic_write_checks(filp, &pos, &count, isblk);
  if (err || !count) goto out;
  err = remove_suid(filp->f_dentry);
  if (err) goto out;
  inode_update_time(inode, 1);

  if (filp->f_flags & FILE_FL_DIRECT) {
    if (count != (size_t)ocount) nr_segs = iov_shorten(const_cast<iovec*>(iov), nr_segs, count);
    written = generic_file_direct_IO(WRITE, iocb, iov, pos, nr_segs);
    if (written > 0) {
      loff_t end = pos + written;
      if (end > i_size_read(inode) && !isblk) {
        i_size_write(inode, end);
        mark_inode_dirty(inode);
      }
      *ppos = end;
    }
    // The data went to the device directly; the metadata follows for O_SYNC.
    if (written >= 0 && (filp->f_flags & FILE_FL_SYNC))
      generic_osync_inode(inode, mapping, OSYNC_METADATA);
    if (written == (ssize_t)count && !is_sync_kiocb(iocb)) written = -EIOCBQUEUED;
    if (written < 0 || written == (ssize_t)count) {
      err = written;
      goto out;
    }
    // A short direct write (into a hole) goes on through the cache from where it stopped.
    pos += written;
    count -= (size_t)written;
  }
  {
    const iovec* cur_iov = iov;
    size_t iov_base = 0;
    advance_iovec(&cur_iov, &iov_base, (size_t)written);
    loff_t at = pos;
    ssize_t buffered = buffered_write(filp, mapping, cur_iov, iov_base, nr_segs, &at, count,
                                      &lru_pvec);
    *ppos = at;
    long status = buffered < 0 ? buffered : 0;
    if (buffered > 0) written += buffered;
    if (status >= 0 && ((filp->f_flags & FILE_FL_SYNC) || is_sync(inode)))
      status = generic_osync_inode(inode, mapping, OSYNC_METADATA | OSYNC_DATA);
    // The buffered rest of a direct write must reach the device as the direct part did.
    if ((filp->f_flags & FILE_FL_DIRECT) && buffered > 0) status = filemap_write_and_wait(mapping);
    err = written ? written : status;
  }
out:
  pagevec_lru_add(&lru_pvec);
  current->backing_dev_info = nullptr;
  return err;
}
EXPORT_SYMBOL(generic_file_aio_write_nolock);

ssize_t generic_file_write_nolock(file* filp, const iovec* iov, unsigned long nr_segs,
                                  loff_t* ppos) {
  kiocb iocb;
  init_sync_kiocb(&iocb, filp);
  iocb.ki_pos = *ppos;
  ssize_t ret = generic_file_aio_write_nolock(&iocb, iov, nr_segs, ppos);
  if (ret == -EIOCBQUEUED) ret = wait_on_sync_kiocb(&iocb);
  return ret;
}
EXPORT_SYMBOL(generic_file_write_nolock);

ssize_t generic_file_aio_write(kiocb* iocb, const char* buf, size_t count, loff_t pos) {
  if (pos != iocb->ki_pos) {
    QV_BUG(kModule, __LINE__);
    return -EINVAL;
  }
  inode* inode = iocb->ki_filp->f_mapping->host;
  iovec local_iov = {const_cast<char*>(buf), count};
  down(&inode->i_sem);
  ssize_t ret = generic_file_aio_write_nolock(iocb, &local_iov, 1, &iocb->ki_pos);
  up(&inode->i_sem);
  return ret;
}
EXPORT_SYMBOL(generic_file_aio_write);

ssize_t generic_file_writev(file* filp, const iovec* iov, unsigned long nr_segs, loff_t* ppos) {
  inode* inode = filp->f_mapping->host;
  down(&inode->i_sem);
  ssize_t ret = generic_file_write_nolock(filp, iov, nr_segs, ppos);
  up(&inode->i_sem);
  return ret;
}
EXPORT_SYMBOL(generic_file_writev);

ssize_t generic_file_write(file* filp, const char* buf, size_t count, loff_t* ppos) {
  iovec local_iov = {const_cast<char*>(buf), count};
  return generic_file_writev(filp, &local_iov, 1, ppos);
}
EXPORT_SYMBOL(generic_file_write);

}  // namespace tavro
