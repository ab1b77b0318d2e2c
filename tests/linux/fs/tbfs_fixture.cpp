/*
 * Puts a formatted tbfs image in the RAM disk and reaches it from two sides: through the VFS
 * inside run(), and straight from rd.data on the host. A test calls make_disk before it mounts.
 * The device helpers bypass the page cache, so they miss data not yet written back.
 */
#include "tests/linux/fs/tbfs_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "linux/err.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/kdev_t.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/syscalls.h"

namespace tbfs_tests {

using names::KernelNames;
using tmrd::rd;

long write_file(KernelNames& k, const char* path, u32 len, u8 seed, int* fd, u32 at) {
  int f = (int)sys_open(k(path), FILE_FL_CREAT | FILE_FL_RDWR, 0644);
  if (f < 0) return f;
  constexpr u32 kChunk = 64 * 1024;  // within kmalloc's sizes
  char* buf = static_cast<char*>(kmalloc(len < kChunk ? len : kChunk, GFP_KERNEL));
  file* filp = fget((unsigned)f);
  loff_t pos = at;
  long n = 0;
  // Bytes follow the file offset, not the chunk, so a short write resumes with the right ones. A
  // len of 150000 goes out as 65536, 65536 and 18928.
  for (u32 done = 0; done < len;) {
    u32 part = len - done < kChunk ? len - done : kChunk;
    for (u32 i = 0; i < part; i++) buf[i] = (char)pattern(at + done + i, seed);
    long got = vfs_write(filp, buf, part, &pos);
    if (got <= 0) {
      // An error after some progress keeps the count, so callers compare the result with len.
      if (!n) n = got;
      break;
    }
    n += got;
    done += (u32)got;
  }
  fput(filp);
  kfree(buf);
  if (fd) {
    *fd = f;
  } else {
    sys_close((unsigned)f);
  }
  return n;
}

bool reads_back(KernelNames& k, const char* path, u32 len, u8 seed) {
  file* filp = filp_open(k(path), FILE_FL_RDONLY, 0);
  if (IS_ERR(filp)) return false;
  // One byte of room beyond len exposes a longer file: 101 bytes where 100 are expected return 101
  // and fail.
  char* buf = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
  loff_t pos = 0;
  long n = vfs_read(filp, buf, len + 1, &pos);
  bool same = n == (long)len;
  for (u32 i = 0; same && i < len; i++) same = (u8)buf[i] == pattern(i, seed);
  kfree(buf);
  filp_close(filp, nullptr);
  return same;
}

long mount_t(KernelNames& k, const char* options) {
  return sys_mount(k("/tmrd"), k("/t"), k("tbfs"), 0, options ? k(options) : nullptr);
}

long remount_t(KernelNames& k, const char* options) {
  long err = sys_umount(k("/t"), 0);
  return err ? err : mount_t(k, options);
}

void Tbfs::SetUp() {
  Disks::SetUp();
  tbfs::reset_switches();
}

void Tbfs::TearDown() {
  run([] {
    unregister_filesystem(&tbfs::type);
    tmrd::teardown();
  });
}

void Tbfs::make_disk(u32 bs, u32 capacity) {
  capacity_ = capacity;
  // Formatted outside run(), as the formatter is hosted code. 512 sectors at 4096-byte blocks give
  // 64 blocks.
  std::vector<uint8_t> image = tbfs::format(capacity * 512 / bs, bs);
  // Stays nonzero when the disk's setup fails, so the assertion below catches the early return.
  long made = 1;
  run([&] {
    if (tmrd::setup(capacity)) return;
    tavro::memcpy(rd.data, image.data(), image.size());
    KernelNames k;
    register_filesystem(&tbfs::type);
    made = disks::make_node(k("/tmrd"), S_IFBLK | 0600, MKDEV((u32)rd.major, 0));
    if (!made) made = sys_mkdir(k("/t"), 0755);
  });
  ASSERT_EQ(made, 0);
}

std::vector<uint8_t> Tbfs::device() const { return std::vector<uint8_t>(rd.data, rd.data + capacity_ * 512); }

const tbfs::File* Tbfs::find(const tbfs::Reading& r, const std::string& name) {
  for (const auto& f : r.files)
    if (f.name == name) return &f;
  return nullptr;
}

tbfs::Inode Tbfs::inode_on_device(u32 bs, u32 ino) {
  tbfs::Inode i;
  // With 4096-byte blocks inode 2 lies at 2 * 4096 + 2 * 64 = 8320.
  std::memcpy(&i, rd.data + (size_t)tbfs::kInodeTable * bs + ino * sizeof i, sizeof i);
  return i;
}

// The result points into seen_, so the next call invalidates it; on_device returns a copy instead.
const tbfs::File* Tbfs::file_on_device(const std::string& name) {
  seen_ = tbfs::read(device());
  EXPECT_EQ(seen_.error, "");
  EXPECT_TRUE(seen_.bitmap_matches);
  return seen_.error.empty() ? find(seen_, name) : nullptr;
}

tbfs::File Tbfs::on_device(const char* name) {
  const tbfs::File* f = file_on_device(name);
  EXPECT_TRUE(f) << name << " is on the device";
  return f ? *f : tbfs::File{};
}

}  // namespace tbfs_tests
