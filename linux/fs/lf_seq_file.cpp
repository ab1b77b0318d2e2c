// lf_seq_file: sequential text files. An iterator's records are shown one at a time into a
// buffer that grows by doubling until a record fits, and read and sought as text; the helpers
// show writes with append to that buffer, count == size marking the overflow that has the
// record shown again in a larger one.
#include "asm/errno.h"
#include "asm/page.h"
#include "asm/uaccess.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/seq_file.h"
#include "linux/slab.h"
#include "linux/string.h"

// Wait queues and user records are reached through the addresses of their packed fields.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

int seq_open(file* file, seq_operations* op) {
  auto* p = static_cast<seq_file*>(kmalloc(sizeof(seq_file), GFP_KERNEL));
  if (!p) return -ENOMEM;
  memset(p, 0, sizeof *p);
  sema_init(&p->sem, 1);
  p->op = op;
  file->private_data = p;
  return 0;
}
EXPORT_SYMBOL(seq_open);

namespace {

bool no_record(void* p) { return !p || IS_ERR(p); }

int grow(seq_file* m) {
  kfree(m->buf);
  m->size <<= 1;
  m->buf = static_cast<char*>(kmalloc(m->size, GFP_KERNEL));
  return m->buf ? 0 : -ENOMEM;
}

int first_buffer(seq_file* m) {
  if (m->buf) return 0;
  m->size = PAGE_SIZE;
  m->buf = static_cast<char*>(kmalloc(m->size, GFP_KERNEL));
  return m->buf ? 0 : -ENOMEM;
}

}  // namespace

ssize_t seq_read(file* file, char* buf, size_t size, loff_t* ppos) {
  auto* m = static_cast<seq_file*>(file->private_data);
  if (ppos != &file->f_pos) return -EPIPE;
  down(&m->sem);
  size_t copied = 0;
  long err = first_buffer(m);
  void* p = nullptr;
  loff_t pos = 0;
  if (err) goto done;
  // What the last read left of its record first.
  if (m->count) {
    size_t n = m->count < size ? m->count : size;
    if (copy_to_user(buf, m->buf + m->from, n)) {
      err = -EFAULT;
      goto done;
    }
    m->count -= (u32)n;
    m->from += (u32)n;
    size -= n;
    buf += n;
    copied += n;
    if (!m->count) m->index++;
    if (!size) goto done;
  }
  // At least one record in the buffer, the buffer doubled until it fits.
  for (;;) {
    pos = m->index;
    p = m->op->start(m, &pos);
    err = IS_ERR(p) ? PTR_ERR(p) : 0;
    if (no_record(p)) break;
    err = m->op->show(m, p);
    if (err) break;
    if (m->count < m->size) goto fill;
    m->op->stop(m, p);
    m->count = 0;
    if (grow(m)) {
      err = -ENOMEM;
      goto done;
    }
  }
  m->op->stop(m, p);
  m->count = 0;
  goto done;
fill:
  // More records while more is wanted and each fits whole.
  while (m->count < size) {
    u32 offs = m->count;
    loff_t next = pos;
    p = m->op->next(m, p, &next);
    if (no_record(p)) {
      err = IS_ERR(p) ? PTR_ERR(p) : 0;
      break;
    }
    err = m->op->show(m, p);
    if (err || m->count == m->size) {
      m->count = offs;
      break;
    }
    pos = next;
  }
  m->op->stop(m, p);
  {
    size_t n = m->count < size ? m->count : size;
    if (copy_to_user(buf, m->buf, n)) {
      err = -EFAULT;
      goto done;
    }
    copied += n;
    m->count -= (u32)n;
    if (m->count)
      m->from = (u32)n;
    else
      pos++;
    m->index = pos;
  }
done:
  ssize_t ret;
  if (!copied) {
    ret = (ssize_t)err;
  } else {
    ret = (ssize_t)copied;
    *ppos += (loff_t)copied;
  }
  up(&m->sem);
  return ret;
}
EXPORT_SYMBOL(seq_read);

namespace {

// Walks the records to the byte offset: the record holding it is in the buffer, from its byte.
// -EAGAIN when a record did not fit (the buffer is then twice as large).
int traverse(seq_file* m, loff_t offset) {
  loff_t pos = 0;
  int error = 0;
  m->index = 0;
  m->count = m->from = 0;
  if (!offset) return 0;
  if (first_buffer(m)) return -ENOMEM;
  void* p = m->op->start(m, &m->index);
  while (p) {
    if (IS_ERR(p)) {
      error = (int)PTR_ERR(p);
      break;
    }
    error = m->op->show(m, p);
    if (error) break;
    if (m->count == m->size) {
      m->op->stop(m, p);
      m->count = 0;
      return grow(m) ? -ENOMEM : -EAGAIN;
    }
    if (pos + m->count > offset) {
      m->from = (u32)(offset - pos);
      m->count -= m->from;
      break;
    }
    pos += m->count;
    m->count = 0;
    if (pos == offset) {
      m->index++;
      break;
    }
    p = m->op->next(m, p, &m->index);
  }
  m->op->stop(m, p);
  return error;
}

}  // namespace

loff_t seq_lseek(file* file, loff_t offset, int origin) {
  auto* m = static_cast<seq_file*>(file->private_data);
  loff_t retval = -EINVAL;
  down(&m->sem);
  switch (origin) {
    case 1:
      offset = (loff_t)((u64)offset + (u64)file->f_pos);
      [[fallthrough]];
    case 0:
      if (offset < 0) break;
      retval = offset;
      if (offset != file->f_pos) {
        while ((retval = traverse(m, offset)) == -EAGAIN) {
        }
        if (retval) {
          file->f_pos = 0;
          m->index = 0;
          m->count = 0;
        } else {
          retval = file->f_pos = offset;
        }
      }
  }
  up(&m->sem);
  return retval;
}
EXPORT_SYMBOL(seq_lseek);

int seq_release(inode*, file* file) {
  auto* m = static_cast<seq_file*>(file->private_data);
  kfree(m->buf);
  kfree(m);
  return 0;
}
EXPORT_SYMBOL(seq_release);

int seq_release_private(inode* inode, file* file) {
  auto* m = static_cast<seq_file*>(file->private_data);
  kfree(m->private_);
  m->private_ = nullptr;
  return seq_release(inode, file);
}
EXPORT_SYMBOL(seq_release_private);

namespace {

void* single_start(seq_file*, loff_t* pos) { return *pos ? nullptr : reinterpret_cast<void*>(1); }
void* single_next(seq_file*, void*, loff_t* pos) {
  ++*pos;
  return nullptr;
}
void single_stop(seq_file*, void*) {}

}  // namespace

int single_open(file* file, int (*show)(seq_file* m, void* v), void* data) {
  auto* op = static_cast<seq_operations*>(kmalloc(sizeof(seq_operations), GFP_KERNEL));
  if (!op) return -ENOMEM;
  op->start = single_start;
  op->next = single_next;
  op->stop = single_stop;
  op->show = show;
  int res = seq_open(file, op);
  if (res) {
    kfree(op);
    return res;
  }
  static_cast<seq_file*>(file->private_data)->private_ = data;
  return 0;
}
EXPORT_SYMBOL(single_open);

int single_release(inode* inode, file* file) {
  seq_operations* op = static_cast<seq_file*>(file->private_data)->op;
  int res = seq_release(inode, file);
  kfree(op);
  return res;
}
EXPORT_SYMBOL(single_release);

// ---- the helpers show writes with ----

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

int seq_putc(seq_file* m, char c) {
  if (m->count >= m->size) return -1;
  m->buf[m->count++] = c;
  return 0;
}
EXPORT_SYMBOL(seq_putc);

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
