// The machine the path-walk, mount and name-space tests start from: the VFS machine, whose boot
// mounts rootfs as every task's root and working directory, with ramfs registered by its
// initcall. Kernel-level helpers look names up as a kernel task would; door-level helpers
// place names in a program's own memory. After each test the drive is as it was.
#pragma once
#include <functional>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/vfs_fixture.h"
#include "tests/dev32/syscall_numbers.h"

#include "linux/namei.h"

namespace names {

using namespace tavro;

// The numbers of the calls programs make through the door.
namespace calls {
}  // namespace calls

// What a kernel-level path_lookup found.
struct Found {
  int err = 1;
  umode_t mode = 0;
  u32 nlink = 0;
  tavro::dev_t rdev = 0;
  std::string fs;  // the type of its mount's instance
  bool operator==(const Found&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Found& f);
// A directory, file, node... on the file system of that type, as expected.
Found found(umode_t mode, u32 nlink, const std::string& fs, tavro::dev_t rdev = 0);
Found missing(int err = -2);

// Objects of the caches a walk or a mount uses, handed out.
struct InUse {
  u32 dentries = 0, inodes = 0, mounts = 0, names = 0;
  bool operator==(const InUse&) const = default;
};
std::ostream& operator<<(std::ostream& os, const InUse& u);

// A copy of s (with its NUL) in the program's data area.
char* put(sim::ProgramContext& ctx, const std::string& s);
u32 addr(const void* p);
// From a program: the directory `at` made and a ramfs mounted on it through its door. Answers 0,
// or the first call's error.
long mount_ramfs(sim::ProgramContext& ctx, door::Door& d, const std::string& at);

// Driver code: names in kernel memory, as kernel callers hand them to the system calls (a host
// literal is no memory of the machine's); freed with the record.
class KernelNames {
 public:
  KernelNames();
  ~KernelNames();
  KernelNames(const KernelNames&) = delete;
  KernelNames& operator=(const KernelNames&) = delete;
  char* operator()(const char* s);

 private:
  char* page_;
  u32 used_ = 0;
};

class Names : public vfs::VfsMachine {
 protected:
  // The clock ticks: a grace period ends.
  explicit Names(const door::DriveDir& drive = {}) : VfsMachine(config(10.0), true, drive) {}
  void SetUp() override;
  void TearDown() override;

  // body's answer, run as a kernel task (kernel addressing, its own copy of pid 1's root and
  // working directory).
  long kernel(const std::function<long()>& body);
  // The name looked up by a kernel task with the flags.
  Found find(const std::string& path, unsigned int flags = ND_FOLLOW);
  // The handed-out objects, after the unused dentries of the root have been freed (a removed
  // name stays cached as a negative dentry until memory is short) and their grace period ran.
  InUse in_use();
  // The mounts on /t (and every one below) detached, then /t removed, by a kernel task.
  void remove_t();

  InUse baseline_;
  std::string drive_before_;
};

}  // namespace names
