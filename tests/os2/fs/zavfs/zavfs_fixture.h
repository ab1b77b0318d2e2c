// The machine the drive file system's tests start from: the VFS machine with the machine's
// own TAVROD.EXE attached before the kernel runs, the installation root C:\TAVRO\ on the
// programs' drive, the disk registry and the root disk started, zavfs registered by its
// initcall, mounted from the node /dev/qvda1 on /root of rootfs and moved onto "/". Tasks
// of the tests (and process 1, which every uncaptured door caller uses) have the zavfs root
// as their root and working directory, as after the root mount.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "sim/drives/eastore.h"
#include "sim/os2/os2api.h"
#include "tests/linux/fs/vfs_fixture.h"

#include "linux/fs.h"
#include "os2/os2/fs/zavfs/zavfs.h"

namespace zavfs {

using namespace tavro;

class ZavfsMachine : public vfs::VfsMachine {
 protected:
  ZavfsMachine() : VfsMachine(10.0, false) {}
  explicit ZavfsMachine(double clock_factor) : VfsMachine(clock_factor, false) {}
  explicit ZavfsMachine(const door::DriveDir& drive) : VfsMachine(config(10.0), false, drive) {}
  void SetUp() override;
  void TearDown() override;
  // What SetUp does before the mount: the root on the drive, the daemon, boot, the disks'
  // and zavfs's initcalls with the buffer heads' cache, the root partition's node.
  void prepare();
  // mkdir /root on rootfs (when missing) and mount the root partition there: the answer.
  long mount_root();

  // body on a task whose root and working directory are the zavfs root, at the kernel's
  // address limit (its system calls take kernel buffers).
  void run(const std::function<void()>& body, const char* name = "zavfs");
  // The same, answering what the body answers.
  long kernel(const std::function<long()>& body);
  // body's answer on a task whose root is rootfs's, at the kernel's address limit.
  long rootfs(const std::function<long()>& body);

  // The host path of an OS/2 name below C:\TAVRO ("home/t.txt").
  std::filesystem::path host(const std::string& rel) const { return drive_root() / "TAVRO" / rel; }
  void write_host(const std::string& rel, const std::string& bytes);
  std::string read_host(const std::string& rel) const;
  // The host file replaced by a new one with those bytes, as a host tool makes it: no EAs.
  void replace_host(const std::string& rel, const std::string& bytes);
  // An EA of an object below C:\TAVRO as the side file keeps it (without the name's case).
  bool ea(const std::string& rel, const std::string& name, std::string* value);
  // The side file's record of an object below C:\TAVRO (or the defaults OS/2 shows for one
  // without a record); false when the host has no such object.
  bool record(const std::string& rel, sim::Meta* out);
  // An OS/2 date and time of the side file as seconds of the host's calendar.
  static s32 seconds_of(uint16_t date, uint16_t time);
  // Every host file below the drive's directory with its bytes, and the side file.
  std::string host_tree() const { return drive_state(); }

  // The daemon commands fetched and the helper calls made since the last clear_traces().
  std::vector<uint32_t> commands();
  std::vector<sim::HelperCall> helper_calls();
  void clear_traces();

  // An OS/2 program's open of a file below C:\TAVRO (pid 1000 of the machine's tables),
  // and its close.
  uint16_t os2_open(const std::string& rel, uint32_t flags, uint32_t mode, uint32_t* handle);
  void os2_close(uint32_t handle);

  // Daemon commands fetched so far (but the log's), for driver code to read.
  std::atomic<uint32_t> command_count_{0};

  // Pointers a hostile program passes (made before the boot, mapped into a program by
  // bad_.map_into).
  door::BadPointers bad_{tm_.machine()};

  vfsmount* mnt_ = nullptr;  // the zavfs mount
  dentry* root_ = nullptr;   // its root
  super_block* sb_ = nullptr;

 private:
  std::mutex lock_;
  std::vector<uint32_t> commands_;
  std::vector<sim::HelperCall> helpers_;
};

}  // namespace zavfs
