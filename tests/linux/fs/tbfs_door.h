// tbfs on RAM disks backed by image files on the programs' drive, used the way programs use it:
// the host formats the images, harness tasks register the disks over them, programs mount
// tbfs through the door and move file data with plain and O_DIRECT calls, and the host-side
// reader finds what reached the images. Shared by the tests that store files with one machine
// and read them back with a second one over the same drive.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/disks_fixture.h"
#include "tests/linux/drivers/block/ramdisk.h"
#include "tests/linux/fs/tbfs.h"
#include "tests/linux/fs/tbfs_image.h"

namespace tbfs_door {

using namespace tavro;
using door::Door;

// The bytes a test stores: byte `at` of a file of seed `seed`.
inline uint8_t pattern(uint64_t at, uint8_t seed) { return (uint8_t)(at * 7 + (at >> 9) + seed * 31); }

// ---- host code ----

// A fresh image of `blocks` blocks of bs bytes written to file.
void write_image(const std::filesystem::path& file, uint32_t blocks, uint32_t bs);
// The image file as the host-side reader finds it.
tbfs::Reading read_image(const std::filesystem::path& file);
const tbfs::File* find(const tbfs::Reading& r, const std::string& name);
// Where bytes differs from what it should hold: "same", or the size or first byte that differs.
std::string compare(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& want);

// ---- driver code ----

// tbfs registered (once per machine).
int register_tbfs();
// Disk d, named name, over the image (an OS/2 path such as "C:\\TMRD0.IMG") of `sectors`
// sectors with the scheduler e (null: noop), and its node at node: 0 or the failing step's.
long register_backed(tmrd::RamDisk& d, const char* name, u32 sectors, elevator_s* e, const char* image,
                     const char* node);

// ---- program code ----

// mkdir of dir, then the mount of tbfs from node on it: the first error, or 0.
long mount_tbfs(Door& d, sim::ProgramContext& ctx, const char* node, const char* dir);
// The unmount of dir, then its rmdir: the first error, or 0.
long unmount(Door& d, sim::ProgramContext& ctx, const char* dir);
// Opens path (made when missing) with flags added to O_RDWR, writes len bytes of pattern(seed)
// from file offset pos in writes of at most chunk bytes out of page-aligned memory of the
// program's own; with `fsync` syncs it, and closes it. The bytes written, or the first error.
long write_pattern(Door& d, sim::ProgramContext& ctx, const char* path, uint64_t pos, uint32_t len, uint8_t seed,
                   uint32_t chunk, uint32_t flags = 0, bool fsync = false);
// What a program read of a file from its start, in reads of chunk bytes into page-aligned
// memory of its own until one comes back short: the bytes, or the error that stopped it.
struct Read {
  long error = 0;
  std::vector<uint8_t> bytes;
};
Read read_file(Door& d, sim::ProgramContext& ctx, const char* path, uint32_t chunk, uint32_t flags = 0);

}  // namespace tbfs_door
