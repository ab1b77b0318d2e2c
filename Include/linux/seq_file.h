// Sequential text files: an iterator over kernel records (start, next, stop, show) read as
// text, one record's text buffered at a time.
#pragma once
#include "asm/semaphore.h"
#include "linux/types.h"

namespace tavro {

struct seq_file;
struct vfsmount;
struct dentry;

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

}  // namespace tavro
