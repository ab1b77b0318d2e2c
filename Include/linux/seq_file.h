// Sequential text files: an iterator over kernel records (start, next, stop, show) read as
// text, one record's text buffered at a time.
#pragma once
#include "asm/semaphore.h"
#include "linux/types.h"

namespace tavro {

struct seq_file;
struct vfsmount;
struct dentry;
struct file;
struct inode;

struct seq_operations {
  void* (*start)(seq_file* m, loff_t* pos);
  void (*stop)(seq_file* m, void* v);
  void* (*next)(seq_file* m, void* v, loff_t* pos);
  int (*show)(seq_file* m, void* v);
} __packed;
static_assert(sizeof(seq_operations) == 16);

struct seq_file {
  char* buf;
  u32 size;
  u32 from;
  u32 count;     // bytes not yet delivered; size marks an overflow
  loff_t index;  // the next record for start
  semaphore sem;
  seq_operations* op;
  void* private_;
} __packed;
static_assert(__builtin_offsetof(seq_file, index) == 16);
static_assert(__builtin_offsetof(seq_file, sem) == 24);
static_assert(__builtin_offsetof(seq_file, op) == 44);
static_assert(sizeof(seq_file) == 52);

// The helpers show writes with: 0, or -1 with the overflow mark set when the text does not
// fit. seq_escape writes each character of esc as a backslash and three octal digits;
// seq_path the path of (mnt, dentry) the same way, answering the bytes written.
int seq_escape(seq_file* m, const char* s, const char* esc);
int seq_puts(seq_file* m, const char* s);
int seq_printf(seq_file* m, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int seq_path(seq_file* m, vfsmount* mnt, dentry* dentry, const char* esc);
// One byte: 0, or -1 without the overflow mark when the buffer is full.
int seq_putc(seq_file* m, char c);

// The file's seq_file, made on the operations (private_data): 0 or -ENOMEM.
int seq_open(file* file, seq_operations* op);
// read and llseek of such files: a record that does not fit the buffer is shown again in one
// twice as large, never delivered in part. A positional read answers -EPIPE.
ssize_t seq_read(file* file, char* buf, size_t size, loff_t* ppos);
loff_t seq_lseek(file* file, loff_t offset, int origin);
int seq_release(inode* inode, file* file);
// The same after freeing the seq_file's private data.
int seq_release_private(inode* inode, file* file);
// A file of one record, shown by show with data as the seq_file's private: 0 or -ENOMEM.
int single_open(file* file, int (*show)(seq_file* m, void* v), void* data);
int single_release(inode* inode, file* file);

}  // namespace tavro
