// The machine the tbfs tests start from: the disks' machine with the in-test RAM disk holding
// an image of the host-side formatter, its node /tmrd and the mount point /t. Driver-side
// helpers write and read files through the VFS as a program's calls would; host-side helpers
// look at the device's memory directly.
#pragma once
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/disks_fixture.h"
#include "tests/linux/drivers/block/ramdisk.h"
#include "tests/linux/fs/tbfs.h"
#include "tests/linux/fs/tbfs_image.h"

namespace tbfs_tests {

using namespace tavro;

constexpr u32 kCapacity = 512;  // sectors: 256 KB, the disk's size unless a test asks another

// The bytes the helpers write: a function of the offset and a seed.
inline u8 pattern(u32 at, u8 seed) { return (u8)(at * 7 + (at >> 9) + seed); }

// ---- driver code ----

// Writes len bytes of pattern(seed) to the file at path (made when missing) from offset `at`,
// in 64 KB calls: the bytes written, or the first call's error. The file stays open as *fd
// unless fd is null.
long write_file(names::KernelNames& k, const char* path, u32 len, u8 seed, int* fd = nullptr, u32 at = 0);
// Whether the file at path reads back as len bytes of pattern(seed).
bool reads_back(names::KernelNames& k, const char* path, u32 len, u8 seed);
// The disk mounted on /t with the options (none when null): the answer.
long mount_t(names::KernelNames& k, const char* options = nullptr);
// /t unmounted and mounted again, nothing of its files left cached: the first failure's answer.
long remount_t(names::KernelNames& k, const char* options = nullptr);

// ---- host code ----

class Tbfs : public disks::Disks {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A fresh image of block size bs over capacity sectors on the disk, its node /tmrd and the
  // mount point /t.
  void make_disk(u32 bs, u32 capacity = kCapacity);
  // The device's memory, whole.
  std::vector<uint8_t> device() const;
  static const tbfs::File* find(const tbfs::Reading& r, const std::string& name);
  // The inode ino as the device holds it.
  static tbfs::Inode inode_on_device(u32 bs, u32 ino);
  // The device read with the host-side reader, which must find the image whole and its bitmap
  // matching: the root's file of that name, null when it is missing.
  const tbfs::File* file_on_device(const std::string& name);
  // The same file copied, which must be there; empty when missing.
  tbfs::File on_device(const char* name);

  tbfs::Reading seen_;  // the last file_on_device's reading
  u32 capacity_ = 0;    // sectors
};

}  // namespace tbfs_tests
