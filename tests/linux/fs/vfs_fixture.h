// The machine every file-system test starts from: the door machine (tests/dev32/door_fixture.h)
// whose boot also builds the file system's caches as start_kernel does, with helpers to run
// driver code on tasks, to run initcalls, and to see that a test left the programs' drive as
// it found it.
#pragma once
#include <functional>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/door_fixture.h"

#include "linux/backing-dev.h"
#include "linux/completion.h"
#include "linux/dcache.h"
#include "linux/fs.h"
#include "linux/genhd.h"
#include "linux/module.h"
#include "linux/init.h"

namespace vfs {

using namespace tavro;

// What the test file system's super operations were asked, and how they answer. One record:
// each test runs in a process of its own.
struct SbCalls {
  u32 read_inode, dirty_inode, write_inode, put_inode, delete_inode, clear_inode;
  u32 put_super, write_super, sync_fs, statfs, remount_fs;
  inode* last_written;
  inode* last_deleted;
  int write_sync;
  int sync_wait;
  int remount_flags;        // *flags as remount_fs found them
  int remount_answer;       // what remount_fs answers
  int remount_sets;         // ORed into *flags by remount_fs
  completion* hold_delete;  // when set, delete_inode waits for it before it clears the inode
  volatile u32 deleting;    // a delete_inode waits
  completion* hold_write;   // when set, write_inode waits for it after it recorded the call
  volatile u32 writing;     // a write_inode waits
  inode* written[32];       // write_inode's inodes in call order (the first 32)
  u32 written_flags;        // the writing task's flags, at the last write_inode
  bool keep_dirt;           // write_super leaves s_dirt set
};
extern SbCalls sb_calls;
// The test file system's super operations: every slot above records its call; delete_inode
// ends in clear_inode as it must; statfs fills 100 free blocks and 50 free inodes.
extern super_operations test_sops;

// The test file system's types: "testfs" makes a new instance at every mount (get_sb_nodev),
// "testsingle" shares one (get_sb_single), "testbdev" lives on the test device (get_sb_bdev).
// Their fill_super gives the instance the operations above and a directory root, inode 1 from
// iget_locked under d_alloc_root; it can be made to fail.
struct TypeCalls {
  u32 fill_super, kill_sb;
  int fill_error;    // what fill_super answers when not 0, before it makes anything
  int silent;        // the last fill_super's
  bool had_data;     // the last fill_super's data: whether it had a page, and the page
  char data[4096];
  super_block* last_killed;
};
extern TypeCalls type_calls;
extern file_system_type test_type, test_single_type, test_bdev_type;
constexpr u32 kTestMagic = 0x7E57F500;

// Driver code: a hashed child of parent naming the inode of that number of parent's instance,
// with one reference; null without memory.
dentry* add_child(dentry* parent, const char* name, unsigned long ino, umode_t mode = S_IFREG | 0644);

// The test disk: 8:1, one minor, "tda", 1 MiB, no queue, its driver's module a test record;
// its node /testdisk is what "testbdev" mounts, whatever name it is given. Made by
// VfsMachine::use_test_device.
struct TestDisk {
  gendisk* disk;
  block_device_operations fops;
  module owner;
};
extern TestDisk test_disk;
constexpr u32 kTestDiskMajor = 8, kTestDiskMinor = 1;

// A name as the cache keeps it, with the path walk's hash; the bytes stay the caller's.
inline qstr name_of(const char* s) {
  qstr q;
  q.name = reinterpret_cast<const unsigned char*>(s);
  q.len = 0;
  while (s[q.len]) q.len++;
  q.hash = full_name_hash(q.name, q.len);
  return q;
}

// Driver code, on a task: the current task's own directory-notification requests on a
// directory, one per event bit of mask (DN_ACCESS to DN_ATTRIB), each kept after it fires and
// reported as descriptor fd_base + the bit's index with one real-time signal, so that the
// events are read from the signals queued for the task. VfsMachine::use_notify_caches makes the
// requests' cache first.
class DirWatch {
 public:
  static constexpr int kSignal = 33;
  DirWatch(dentry* dir, vfsmount* mnt, unsigned long mask = 0x3F, int fd_base = 100);
  ~DirWatch();  // closes the files, which drops the requests; every signal is flushed
  // The events whose signals are queued (OR of DN_* bits), and how many signals.
  unsigned long events() const;
  u32 count() const;
  // The events of the signals queued for any watch, in order, as descriptors (fd_base + bit
  // index): how many there are, the first max in out.
  static u32 sequence(int* out, u32 max);
  // Forgets the signals queued so far.
  static void clear();

 private:
  int fd_base_;
  file* files_[6] = {};
};

class VfsMachine : public door::DoorMachine {
 protected:
  explicit VfsMachine(double clock_factor = 10.0, bool tick = false);
  VfsMachine(const sim::MachineConfig& config, bool tick, const door::DriveDir& drive = {});

  // body on a task of its own, forked by the idle task; returns once the body has. Bodies are
  // driver code: they record, the test checks afterwards.
  void run(const std::function<void()>& body, const char* name = "vfs");
  // The same, started and left running: the task.
  task_struct* start(const std::function<void()>* body, const char* name = "vfs");
  // An initcall's answer, run on a task as the first kernel thread runs it.
  int initcall(initcall_t fn);
  // The caches of directory-notification requests and of SIGIO lists made (once), as their
  // initcalls make them.
  void use_notify_caches();
  // The cache of lock records made (once), as its initcall makes it.
  void use_lock_cache();
  // The disk registry's start (once), the test disk added and its node made.
  void use_test_device();
  // Every host file under the drive's directory with its bytes (but the programs' own files),
  // and the drive's side file.
  std::string drive_state() const;
  // Objects of a slab cache that are handed out (neither in a free slab nor kept per CPU).
  static u32 objects_in_use(struct kmem_cache_s* cache);
  // The slab cache of that name ("mnt_cache", "names_cache"...), or null.
  static struct kmem_cache_s* cache_named(const char* name);
  // What printk has kept holds text.
  bool printed(const std::string& text) { return printk_text().find(text) != std::string::npos; }
  // How often printk has kept the text.
  size_t count_of(const std::string& text) {
    std::string all = printk_text();
    size_t n = 0;
    for (size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size()) n++;
    return n;
  }
};

}  // namespace vfs
