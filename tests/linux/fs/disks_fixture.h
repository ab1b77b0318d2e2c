// The machine the disk and block-device tests start from: the name-space machine (rootfs as
// every task's root, ramfs registered) with the machine's daemon attached, sysfs inside the
// kernel, the disk registry and the bio pools started by their initcalls and the buffer heads'
// cache made, with the root disk's initcall run unless a test asks otherwise. Driver-side helpers make test disks and device nodes.
#pragma once
#include <string>

#include "tests/linux/fs/names_fixture.h"
#include "tests/linux/fs/sysfs_fixture.h"

#include "linux/genhd.h"
#include "linux/module.h"

extern "C" int QVRX_INITCALL_4device_init(void);
extern "C" int QVRX_INITCALL_4init_bio(void);
extern "C" int QVRX_INITCALL_4qvdskdev_init(void);

namespace disks {

using namespace tavro;

// ---- driver code ----

// What a test disk's driver was asked.
struct DriverCalls {
  u32 open, release, ioctl, revalidate;
};
extern DriverCalls driver_calls;
// The module record that owns the test disks' driver.
extern module test_owner;
extern block_device_operations test_disk_ops;

// A disk of the test driver: no queue, the name, major, first minor, minors and capacity given;
// added when add (its scan declares nothing: the parser knows only the root disk).
gendisk* make_disk(const char* name, int major, int first_minor, int minors, u32 capacity, bool add = true);
// The node at path (kernel memory) of the device number, by sys_mknod: its answer.
long make_node(const char* path, int mode, tavro::dev_t dev);
// One read of a sysfs file below the sysfs root into t (t->n the count or the error).
void read_attr(const char* path, vfs::Text* t);

// ---- host code ----

class Disks : public names::Names {
 protected:
  explicit Disks(bool root_disk = true, const door::DriveDir& drive = {}, bool registry = true)
      : Names(drive), root_disk_(root_disk), registry_(registry) {}
  void SetUp() override;
  // The text a fresh open of the sysfs file reads, or "(error N)".
  std::string cat(const char* path);
  // Whether the sysfs entry exists.
  bool exists(const char* path);
  // How often the daemon was asked command cmd.
  size_t asked(uint32_t cmd);

  bool root_disk_;
  bool registry_;  // the registry's initcall runs in SetUp
  bool bio_pools_ = true;  // and, with it, the bio pools' (a test that makes them itself clears it)
};

}  // namespace disks
