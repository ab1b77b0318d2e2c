// The machine sysfs tests start from: the VFS fixture with sysfs mounted inside the kernel, and
// helpers that find, list, open, read and write sysfs entries by path from the sysfs root.
// Driver-side helpers use no C library: they fill fixed records the host side reads after.
#pragma once
#include <string>
#include <vector>

#include "tests/linux/fs/vfs_fixture.h"

#include "linux/sysfs.h"

namespace vfs {

// ---- driver code ----

// The entry at path below the sysfs root ("" is the root) with a reference, or null when a
// component is missing or negative.
dentry* sysfs_find(const char* path);

// The entry's inode as the path's lookup finds it: found false for none.
struct Stat {
  bool found;
  u32 mode, nlink;
  loff_t size;
};
Stat sysfs_stat(const char* path);

// Names from dcache_readdir with a collecting callback, without "." and "..", and their types.
struct Listing {
  u32 n;
  char names[64][32];
  u32 types[64];
};
void sysfs_list(const char* path, Listing* l);

// An open of the entry with open_private_file (flags: 0 read, 1 write, 2 both): 0 or the
// open's error; a missing entry -ENOENT.
int sysfs_open(const char* path, int flags, file* f);
void sysfs_close(file* f);

// What one read or write moved, through a kernel buffer.
struct Text {
  int n;  // the count, or the error
  char bytes[8192];
};
// One read of count bytes at the file's position into t.
void sysfs_read(file* f, Text* t, u32 count = 4096);
// One write of len bytes of text at the file's position: the count or the error.
int sysfs_write(file* f, const char* text, u32 len);

// Entries and inodes in existence, to see a cycle leave nothing behind.
struct Counts {
  s32 dentries, inodes;
  bool operator==(const Counts&) const = default;
};
Counts sysfs_counts();

// ---- host code ----

std::vector<std::string> names_of(const Listing& l);
inline std::string text_of(const Text& t) { return t.n > 0 ? std::string(t.bytes, (size_t)t.n) : ""; }

class SysfsMachine : public VfsMachine {
 protected:
  using VfsMachine::VfsMachine;
  void SetUp() override;
  // The device model's start-up, on a task, as the first kernel thread runs it.
  void driver_init();
  // Whether the path's entry exists, and its inode.
  bool exists(const char* path);
  Stat stat(const char* path);
  // What a fresh open reads from position 0 in one read, or "(error N)".
  std::string cat(const char* path);
  // The names in the directory at path.
  std::vector<std::string> list(const char* path);
  // The text of the link at path, read from its page; "" for none.
  std::string link_text(const char* path);
};

}  // namespace vfs
