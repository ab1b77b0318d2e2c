// What an OS/2 program does with sysfs through the door, for the tests of the device model's
// files: mount it on /sys, read a file whole, write text on a fresh open, and unmount it.
#pragma once
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/door_fixture.h"
#include "tests/dev32/syscall_numbers.h"
#include "tests/linux/fs/names_fixture.h"

#include "linux/fs.h"

namespace sysfs_programs {

using door::Door;
using names::addr;
using names::put;
using tavro::u32;

inline std::string error(long e) { return "(error " + std::to_string(e) + ")"; }

// In the program: what one open reads from the start (up to max bytes), or the open's or the
// read's error.
inline std::string read_file(Door& d, sim::ProgramContext& ctx, const char* path, u32 max = 64) {
  long fd = d.call(nr::sys_open, {addr(put(ctx, path)), tavro::FILE_FL_RDONLY, 0});
  if (fd < 0) return error(fd);
  char* buf = put(ctx, std::string(max, '\0'));
  long n = d.call(nr::sys_read, {(u32)fd, addr(buf), max});
  d.call(nr::sys_close, {(u32)fd});
  return n < 0 ? error(n) : std::string(buf, (size_t)n);
}

// In the program: the answer of one write of text on a fresh open.
inline long write_file(Door& d, sim::ProgramContext& ctx, const char* path, const std::string& text) {
  long fd = d.call(nr::sys_open, {addr(put(ctx, path)), tavro::FILE_FL_WRONLY, 0});
  if (fd < 0) return fd;
  long n = d.call(nr::sys_write, {(u32)fd, addr(put(ctx, text)), (u32)text.size()});
  d.call(nr::sys_close, {(u32)fd});
  return n;
}

inline long mount_sys(Door& d, sim::ProgramContext& ctx) {
  u32 dir = addr(put(ctx, "/sys"));
  long made = d.call(nr::sys_mkdir, {dir, 0755});
  if (made) return made;
  return d.call(nr::sys_mount, {0, dir, addr(put(ctx, "sysfs")), 0, 0});
}

inline long unmount_sys(Door& d, sim::ProgramContext& ctx) {
  u32 dir = addr(put(ctx, "/sys"));
  long gone = d.call(nr::sys_umount, {dir, 0});
  long removed = d.call(nr::sys_rmdir, {dir});
  return gone ? gone : removed;
}

}  // namespace sysfs_programs
