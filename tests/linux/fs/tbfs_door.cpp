/*
 * Carries a tbfs image through a test: formats it into a host file, brings up a RAM disk with a
 * device node, mounts it for a captured program, and moves patterned data through the system-call
 * door. The written image can then be parsed back and its files compared with the expected bytes.
 * The program-side helpers return a negative errno on failure, and path strings are first put into
 * the program's own memory because the calls take addresses there.
 */
#include "tests/linux/fs/tbfs_door.h"

#include <fstream>
#include <iterator>

#include "tests/dev32/syscall_numbers.h"
#include "tests/linux/fs/names_fixture.h"

#include "linux/fs.h"
#include "linux/kdev_t.h"

namespace tbfs_door {

using names::addr;
using names::put;

void write_image(const std::filesystem::path& file, uint32_t blocks, uint32_t bs) {
  std::vector<uint8_t> image = tbfs::format(blocks, bs);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), (std::streamsize)image.size());
}

tbfs::Reading read_image(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return tbfs::read(image);
}

const tbfs::File* find(const tbfs::Reading& r, const std::string& name) {
  for (const auto& f : r.files)
    if (f.name == name) return &f;
  return nullptr;
}

// Sizes are compared first, so the loop can index both vectors by one bound; the answer describes
// bytes, not want.
std::string compare(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& want) {
  if (bytes.size() != want.size()) return "size " + std::to_string(bytes.size());
  for (size_t i = 0; i < bytes.size(); i++)
    if (bytes[i] != want[i]) return "byte " + std::to_string(i) + " is " + std::to_string(bytes[i]);
  return "same";
}

int register_tbfs() { return register_filesystem(&tbfs::type); }

long register_backed(tmrd::RamDisk& d, const char* name, u32 sectors, elevator_s* e, const char* image,
                     const char* node) {
  tmrd::Limits limits = {};
  limits.elevator = e;
  if (int err = tmrd::setup(d, name, sectors, limits, image)) return err;
  names::KernelNames k;
  return disks::make_node(k(node), S_IFBLK | 0600, MKDEV((u32)d.major, 0));
}

// The directory is made here, so it must not exist yet; if the mount then fails, it stays behind.
long mount_tbfs(Door& d, sim::ProgramContext& ctx, const char* node, const char* dir) {
  u32 at = addr(put(ctx, dir));
  if (long made = d.call(nr::sys_mkdir, {at, 0755})) return made;
  return d.call(nr::sys_mount, {addr(put(ctx, node)), at, addr(put(ctx, "tbfs")), 0, 0});
}

// The rmdir is tried even after a failed umount, whose error takes precedence in the answer.
long unmount(Door& d, sim::ProgramContext& ctx, const char* dir) {
  u32 at = addr(put(ctx, dir));
  long gone = d.call(nr::sys_umount, {at, 0});
  long removed = d.call(nr::sys_rmdir, {at});
  return gone ? gone : removed;
}

namespace {

// Page-aligned memory of the program's own, freed with the object.
class Buffer {
 public:
  Buffer(sim::ProgramContext& ctx, uint32_t len) : ctx_(ctx) {
    if (ctx_.api->DosAllocMem(&mem_, len)) mem_ = nullptr;
  }
  ~Buffer() {
    if (mem_) ctx_.api->DosFreeMem(mem_);
  }
  uint8_t* bytes() const { return static_cast<uint8_t*>(mem_); }

 private:
  sim::ProgramContext& ctx_;
  void* mem_ = nullptr;
};

}  // namespace

// Opens without truncating, so bytes outside pos to pos + len keep their old content. With len
// 10000 and chunk 4096 the writes are 4096, 4096 and 1808 bytes.
long write_pattern(Door& d, sim::ProgramContext& ctx, const char* path, uint64_t pos, uint32_t len, uint8_t seed,
                   uint32_t chunk, uint32_t flags, bool fsync) {
  Buffer buf(ctx, chunk);
  if (!buf.bytes()) return -ENOMEM;
  long fd = d.call(nr::sys_open, {addr(put(ctx, path)), FILE_FL_CREAT | FILE_FL_RDWR | flags, 0644});
  if (fd < 0) return fd;
  long done = 0;
  while ((uint32_t)done < len) {
    uint32_t n = len - (uint32_t)done < chunk ? len - (uint32_t)done : chunk;
    // Refilled from done on each pass, so after a short write the next one starts with the right
    // pattern byte.
    for (uint32_t i = 0; i < n; i++) buf.bytes()[i] = pattern(pos + (uint64_t)done + i, seed);
    long w = door::pwrite64(d, (u32)fd, buf.bytes(), n, pos + (uint64_t)done);
    // A write of zero bytes would repeat forever, so it becomes -EIO; any error replaces the count
    // already written.
    if (w <= 0) {
      done = w ? w : -EIO;
      break;
    }
    done += w;
  }
  if (fsync && done >= 0) {
    long synced = d.call(nr::sys_fsync, {(u32)fd});
    if (synced) done = synced;
  }
  long closed = d.call(nr::sys_close, {(u32)fd});
  // An earlier error wins over the one from close.
  return done >= 0 && closed ? closed : done;
}

Read read_file(Door& d, sim::ProgramContext& ctx, const char* path, uint32_t chunk, uint32_t flags) {
  Read r;
  Buffer buf(ctx, chunk);
  if (!buf.bytes()) {
    r.error = -ENOMEM;
    return r;
  }
  long fd = d.call(nr::sys_open, {addr(put(ctx, path)), FILE_FL_RDONLY | flags, 0});
  if (fd < 0) {
    r.error = fd;
    return r;
  }
  for (;;) {
    long n = door::pread64(d, (u32)fd, buf.bytes(), chunk, r.bytes.size());
    if (n < 0) {
      r.error = n;
      break;
    }
    r.bytes.insert(r.bytes.end(), buf.bytes(), buf.bytes() + n);
    // A short read ends the file. An 8192-byte file read by 4096 takes a third read, which answers
    // 0.
    if ((uint32_t)n < chunk) break;
  }
  d.call(nr::sys_close, {(u32)fd});
  return r;
}

}  // namespace tbfs_door
