// The memory devices of major 1: physical and kernel virtual memory, null, zero and full, the
// I/O ports, the random devices and the kernel-log writer, behind one dispatching open, each
// shown in the class "mem".
//
// Physical memory ends at the physical address of high_memory, which is 0 here: every read and
// write of 1:1 is refused before it touches memory. Kernel virtual memory is read and written
// only through vread and vwrite, so only vmalloc areas are reached. No device maps anything:
// the layer below makes no page-table mappings.
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/device.h"
#include "linux/fs.h"
#include "linux/gfp.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/random.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/vmalloc.h"
#include "os2/cpu.h"
#include "os2/qvmemobj.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned int MEM_MAJOR = 1;
constexpr unsigned long PAGE = 4096;
// Below this a zero read clears the buffer in one go.
constexpr unsigned long ZERO_IN_ONE_GO = 4 * PAGE;

unsigned long physical_end() { return QV__pa(high_memory); }

int read_mem(file*, char* buf, unsigned int count, loff_t* ppos) {
  unsigned long p = (unsigned long)*ppos, end = physical_end();
  if (p >= end) return -EFAULT;
  if (count > end - p) count = (unsigned int)(end - p);
  if (copy_to_user(buf, QV__va((u32)p), count)) return -EFAULT;
  *ppos += count;
  return (int)count;
}

// Writes below an end: the direct part of 1:1 and of 1:2.
int do_write_mem(char* to, const char* buf, unsigned int count, loff_t* ppos) {
  if (copy_from_user(to, buf, count)) return -EFAULT;
  *ppos += count;
  return (int)count;
}

int write_mem(file*, const char* buf, unsigned int count, loff_t* ppos) {
  unsigned long p = (unsigned long)*ppos, end = physical_end();
  if (p >= end) return -EFAULT;
  if (count > end - p) count = (unsigned int)(end - p);
  return do_write_mem(static_cast<char*>(QV__va((u32)p)), buf, count, ppos);
}

// The boundary is high_memory, null here: everything goes through the bounce page.
int read_kmem(file*, char* buf, unsigned int count, loff_t* ppos) {
  unsigned long p = (unsigned long)*ppos, boundary = (unsigned long)high_memory;
  long read = 0;
  if (p < boundary) {
    unsigned long direct = boundary - p < count ? boundary - p : count;
    if (copy_to_user(buf, reinterpret_cast<const void*>(p), direct)) return -EFAULT;
    count -= (unsigned int)direct;
    buf += direct;
    p += direct;
    read += (long)direct;
  }
  if (count) {
    char* kbuf = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!kbuf) return -ENOMEM;
    while (count) {
      unsigned long len = count < PAGE ? count : PAGE;
      long got = vread(kbuf, reinterpret_cast<char*>(p), len);
      if (!got) break;
      if (copy_to_user(buf, kbuf, (unsigned long)got)) {
        free_page((unsigned long)kbuf);
        return -EFAULT;
      }
      count -= (unsigned int)got;
      buf += got;
      p += (unsigned long)got;
      read += got;
    }
    free_page((unsigned long)kbuf);
  }
  *ppos = (loff_t)(u32)p;
  return (int)read;
}

int write_kmem(file*, const char* buf, unsigned int count, loff_t* ppos) {
  unsigned long p = (unsigned long)*ppos, boundary = (unsigned long)high_memory;
  long wrote = 0;
  if (p < boundary) {
    unsigned int direct = boundary - p < count ? (unsigned int)(boundary - p) : count;
    int ret = do_write_mem(reinterpret_cast<char*>(p), buf, direct, ppos);
    if (ret != (int)direct) return ret;
    p += direct;
    buf += direct;
    count -= direct;
    wrote += direct;
  }
  if (count) {
    char* kbuf = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!kbuf) return wrote ? (int)wrote : -ENOMEM;
    while (count) {
      unsigned long len = count < PAGE ? count : PAGE;
      // copy_from_user moves all or nothing.
      if (copy_from_user(kbuf, buf, len)) {
        free_page((unsigned long)kbuf);
        return wrote ? (int)wrote : -EFAULT;
      }
      long put = vwrite(kbuf, reinterpret_cast<char*>(p), len);
      if (!put) break;
      count -= (unsigned int)put;
      buf += put;
      p += (unsigned long)put;
      wrote += put;
    }
    free_page((unsigned long)kbuf);
  }
  *ppos = (loff_t)(u32)p;
  return (int)wrote;
}

constexpr unsigned long LAST_PORT = 65535;

// The buffer was checked whole: each byte is stored or loaded as put_user does, with nothing
// between the check and the last byte that could block.
int read_port(file*, char* buf, unsigned int count, loff_t* ppos) {
  unsigned long i = (unsigned long)*ppos;
  if (!access_ok(VERIFY_WRITE, buf, count)) return -EFAULT;
  char* tmp = buf;
  while (count-- > 0 && i <= LAST_PORT) *static_cast<volatile char*>(tmp++) = (char)inb((u32)i++);
  *ppos = (loff_t)i;
  return (int)(tmp - buf);
}

int write_port(file*, const char* buf, unsigned int count, loff_t* ppos) {
  unsigned long i = (unsigned long)*ppos;
  if (!access_ok(VERIFY_READ, buf, count)) return -EFAULT;
  const char* tmp = buf;
  while (count-- > 0 && i <= LAST_PORT) outb((u8)*static_cast<const volatile char*>(tmp++), (u32)i++);
  *ppos = (loff_t)i;
  return (int)(tmp - buf);
}

int read_null(file*, char*, unsigned int, loff_t*) { return 0; }
int write_null(file*, const char*, unsigned int count, loff_t*) { return (int)count; }
int write_full(file*, const char*, unsigned int, loff_t*) { return -ENOSPC; }

// The bytes clear_user cleared of len at buf.
unsigned long cleared(char* buf, unsigned long len) { return len - clear_user(buf, len); }

// The middle part is cleared page by page: the layer below has no zero pages to map in.
int read_zero(file*, char* buf, unsigned int count, loff_t*) {
  if (!count) return 0;
  if (!access_ok(VERIFY_WRITE, buf, count)) return -EFAULT;
  unsigned long done = 0, left = count;
  if (left < ZERO_IN_ONE_GO) {
    done = cleared(buf, left);
  } else {
    for (;;) {
      unsigned long to_page = PAGE - ((unsigned long)(buf + done) & (PAGE - 1));
      unsigned long len = left < to_page ? left : to_page;
      unsigned long c = cleared(buf + done, len);
      done += c;
      left -= c;
      if (c != len || !left) break;
      cond_resched();
    }
  }
  return done ? (int)done : -EFAULT;
}

loff_t memory_lseek(file* file, loff_t offset, int orig) {
  inode* node = file->f_dentry->d_inode;
  down(&node->i_sem);
  loff_t ret = unbounded_seek(file, offset, orig);
  up(&node->i_sem);
  return ret;
}

loff_t null_lseek(file* file, loff_t, int) { return file->f_pos = 0; }

int open_port(inode*, file*) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

// printk keeps at most 1024 bytes of it; the writer is told all of it went.
int kmsg_write(file*, const char* buf, unsigned int count, loff_t*) {
  char* tmp = static_cast<char*>(kmalloc(count + 1, GFP_KERNEL));
  if (!tmp) return -ENOMEM;
  int ret = -EFAULT;
  if (!copy_from_user(tmp, buf, count)) {
    tmp[count] = 0;
    printk("%s", tmp);
    ret = (int)count;
  }
  kfree(tmp);
  return ret;
}

file_operations mem_fops = {
    .llseek = memory_lseek, .read = read_mem, .write = write_mem, .open = open_port};
file_operations kmem_fops = {
    .llseek = memory_lseek, .read = read_kmem, .write = write_kmem, .open = open_port};
file_operations null_fops = {.llseek = null_lseek, .read = read_null, .write = write_null};
file_operations port_fops = {
    .llseek = memory_lseek, .read = read_port, .write = write_port, .open = open_port};
file_operations zero_fops = {.llseek = null_lseek, .read = read_zero, .write = write_null};
file_operations full_fops = {.llseek = null_lseek, .read = read_zero, .write = write_full};
file_operations kmsg_fops = {.write = kmsg_write};

struct mem_dev {
  unsigned int minor;
  const char* name;
  umode_t mode;  // carried, not used
  file_operations* fops;
} __packed;
static_assert(sizeof(mem_dev) == 14);

const mem_dev devlist[] = {
    {1, "mem", 0640, &mem_fops},
    {2, "kmem", 0640, &kmem_fops},
    {3, "null", 0666, &null_fops},
    {4, "port", 0640, &port_fops},
    {5, "zero", 0666, &zero_fops},
    {7, "full", 0666, &full_fops},
    {8, "random", 0644, &random_fops},
    {9, "urandom", 0644, &urandom_fops},
    {11, "kmsg", 0644, &kmsg_fops},
};

int memory_open(inode* inode, file* filp) {
  const mem_dev* dev = nullptr;
  for (const mem_dev& d : devlist)
    if (d.minor == iminor(inode)) dev = &d;
  if (!dev) return -ENXIO;
  filp->f_op = dev->fops;
  return dev->fops->open ? dev->fops->open(inode, filp) : 0;
}

file_operations memory_fops = {.open = memory_open};

simple_class_rec* mem_class;

int chr_dev_init(void) {
  if (register_chrdev(MEM_MAJOR, "mem", &memory_fops)) printk("unable to get major %d for memory devs\n", MEM_MAJOR);
  mem_class = class_simple_create(nullptr, "mem");
  for (const mem_dev& d : devlist) class_simple_device_add(mem_class, MKDEV(MEM_MAJOR, d.minor), nullptr, "%s", d.name);
  return 0;
}

}  // namespace

fs_initcall(chr_dev_init);

}  // namespace tavro
