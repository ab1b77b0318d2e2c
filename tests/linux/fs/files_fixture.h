// The machine the tests of open files start from: the VFS machine with the work queues, the
// request caches and the directory-notification cache made, ramfs registered and one instance of it mounted, an instance of the test file system whose files carry operations a
// test fills in, and helpers that open files and install them in a task's table, in process
// 1's table (the one every uncaptured door caller uses) or in a task's own.
#pragma once
#include <functional>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/vfs_fixture.h"

#include "linux/file.h"
#include "linux/fs.h"

namespace files {

using namespace tavro;

// Driver code: whether the address is the start of a vmalloc area.
bool vmalloced(const void* p);

class FilesMachine : public vfs::VfsMachine {
 protected:
  // With tick, the boot starts the clock tick and the interrupt lines, as start_kernel does.
  explicit FilesMachine(bool tick = false, double clock_factor = 10.0) : VfsMachine(clock_factor, tick) {}
  // Boots, mounts ramfs and the test file system, notes the slab counts and the drive.
  void SetUp() override;
  // Every descriptor of process 1 closed, the counts back at what SetUp noted, the drive as
  // it was.
  void TearDown() override;

  // body on a task of its own, at the kernel's address limit: its system calls take kernel
  // buffers, as kernel callers pass them.
  void run(const std::function<void()>& body, const char* name = "files");
  // The same on a task that uses process 1's descriptor table, as an uncaptured door caller
  // does.
  void run_in_process1(const std::function<void()>& body);

  // Driver code. A regular file of the ramfs instance (made when absent), with one reference.
  dentry* ram_file(const char* name, umode_t mode = 0644);
  // A file of the test instance whose inode has the operations fops (null: none) and that mode.
  dentry* test_file(const char* name, const file_operations* fops, umode_t mode = S_IFREG | 0644);
  // dentry_open on new references of the pair: the file or an error pointer.
  static file* open_on(dentry* d, vfsmount* mnt, int flags);
  // The file under the current task's lowest free descriptor: the descriptor, or -errno with
  // the file's reference dropped.
  static int install(file* f);
  // Driver code. A POSIX lock of f's inode held by an owner no task is (its table the
  // fixture's other_owner): posix_lock_file's answer. locks_remove_posix(f, other_owner())
  // takes it away.
  static int other_owners_lock(file* f, u8 type, loff_t start, loff_t end);
  static files_struct* other_owner();

  vfsmount* ram_ = nullptr;   // the ramfs instance
  vfsmount* test_ = nullptr;  // the test file system's instance

 private:
  u32 filp_before_ = 0, names_before_ = 0;
  std::string drive_before_;
};

}  // namespace files
