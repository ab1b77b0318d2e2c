/*
 * Prepares the machine the disk tests run on and supplies a driver that counts how it is called.
 * SetUp attaches the daemon, brings up the name space, then starts the registry, the bio pools,
 * the buffer heads' cache and the root disk in that order. The driver's operations add to
 * driver_calls, which SetUp clears together with the module record, so counts start from zero in
 * each test. The free helpers are kernel-side code, and the fixture's methods wrap such code in
 * run().
 */
#include "tests/linux/fs/disks_fixture.h"

#include <algorithm>

#include "asm/errno.h"
#include "linux/kdev_t.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/syscalls.h"

namespace disks {

DriverCalls driver_calls;
module test_owner;

namespace {

int test_open(inode*, file*) {
  driver_calls.open++;
  return 0;
}
int test_release(inode*, file*) {
  driver_calls.release++;
  return 0;
}
int test_ioctl(inode*, file*, unsigned int, unsigned long) {
  driver_calls.ioctl++;
  return -ENOTTY;
}
int test_revalidate(gendisk*) {
  driver_calls.revalidate++;
  return 0;
}

}  // namespace

block_device_operations test_disk_ops = {test_open, test_release, test_ioctl, nullptr, test_revalidate, &test_owner};

gendisk* make_disk(const char* name, int major, int first_minor, int minors, u32 capacity, bool add) {
  gendisk* disk = alloc_disk(minors);
  if (!disk) return nullptr;
  disk->major = major;
  disk->first_minor = first_minor;
  disk->fops = &test_disk_ops;
  strlcpy(disk->disk_name, name, sizeof disk->disk_name);
  disk->capacity = capacity;
  if (add) add_disk(disk);
  return disk;
}

long make_node(const char* path, int mode, tavro::dev_t dev) { return sys_mknod(path, mode, new_encode_dev(dev)); }

void read_attr(const char* path, vfs::Text* t) {
  file f;
  t->n = vfs::sysfs_open(path, 0, &f);
  // A nonzero answer from the open stays in t->n as the error; a file that did open is read and
  // closed.
  if (t->n) return;
  vfs::sysfs_read(&f, t);
  vfs::sysfs_close(&f);
}

void Disks::SetUp() {
  // As at the system's start, the daemon is attached before the kernel runs.
  start_machine_daemon();
  Names::SetUp();
  driver_calls = {};
  tavro::memset(&test_owner, 0, sizeof test_owner);
  // A test that starts the registry itself stops here, with the daemon and name space up but no
  // buffer heads' cache either.
  if (!registry_) return;
  ASSERT_EQ(initcall(QVRX_INITCALL_4device_init), 0);
  if (bio_pools_) ASSERT_EQ(initcall(QVRX_INITCALL_4init_bio), 0);
  run([] { buffer_init(); });
  if (root_disk_) {
    ASSERT_EQ(initcall(QVRX_INITCALL_4qvdskdev_init), 0);
  }
}

std::string Disks::cat(const char* path) {
  static vfs::Text t;
  run([&] { read_attr(path, &t); });
  return t.n < 0 ? "(error " + std::to_string(t.n) + ")" : vfs::text_of(t);
}

bool Disks::exists(const char* path) {
  bool found = false;
  run([&] {
    dentry* d = vfs::sysfs_find(path);
    found = d != nullptr;
    dput(d);
  });
  return found;
}

size_t Disks::asked(uint32_t cmd) {
  std::vector<uint32_t> all = daemon_commands();
  return (size_t)std::count(all.begin(), all.end(), cmd);
}

}  // namespace disks
