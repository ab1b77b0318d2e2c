/*
 * Boots a VFS machine for the open-file tests, mounts ramfs and a test file system on it, and
 * checks on the way out that nothing leaked. SetUp ends by noting the slab counts of open files
 * and name buffers, and TearDown compares against them after closing what is left in process 1's
 * table. Test bodies run as kernel tasks, with a table of their own or with process 1's. The
 * helpers return errors as null, an error pointer or a negative errno.
 */
#include "tests/linux/fs/files_fixture.h"

#include <gtest/gtest.h>

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fcntl.h"
#include "linux/mm.h"
#include "linux/mount.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"
#include "linux/vmalloc.h"
#include "linux/workqueue.h"
#include "os2/qvvars.h"

extern "C" int QVRX_INITCALL_6init_ramfs_fs(void);
extern "C" int QVRX_INITCALL_6aio_setup(void);

namespace files {

namespace {

void run_body(void* arg) { (*static_cast<const std::function<void()>*>(arg))(); }

// The child gives up its copy of the table for process 1's.
void share_process1_table(task_struct* child, void*) {
  // The child switches to the referenced shared table before its own is put, so its files pointer
  // never names a table it has given up.
  files_struct* own = child->files;
  child->files = get_files_struct(qv_init_task);
  put_files_struct(own);
}

}  // namespace

void FilesMachine::SetUp() {
  // The memory vmalloc measures an area against and the free memory the commit policy allows
  // mappings by, as a booted system finds them; grown tables and rings need them.
  num_physpages = linux_tasks::kMemPages;
  qv_totavail_pages = linux_tasks::kMemPages;
  boot();
  drive_before_ = drive_state();
  ASSERT_EQ(initcall(QVRX_INITCALL_6init_ramfs_fs), 0);
  // aio_setup creates a work queue, so the work queue code has to be ready before that initcall
  // runs.
  run([] { init_workqueues(); });
  ASSERT_EQ(initcall(QVRX_INITCALL_6aio_setup), 0);
  use_notify_caches();
  use_lock_cache();
  run([&] {
    register_filesystem(&vfs::test_type);
    ram_ = do_kern_mount("ramfs", 0, "ramfs", nullptr);
    test_ = kern_mount(&vfs::test_type);
  });
  ASSERT_FALSE(IS_ERR(ram_));
  ASSERT_FALSE(IS_ERR(test_));
  // Counted last, so files and name buffers that the set-up itself still holds belong to the
  // baseline.
  filp_before_ = objects_in_use(filp_cachep);
  names_before_ = objects_in_use(names_cachep);
}

void FilesMachine::TearDown() {
  files_struct* table = qv_init_task->files;
  int left = 0;
  run_in_process1([&] {
    // max_fds is the table's capacity. An empty slot answers -EBADF; any other answer, a failed
    // close included, means the descriptor was in use.
    for (int fd = 0; fd < table->max_fds; fd++)
      if (sys_close((unsigned int)fd) != -EBADF) left++;
  });
  EXPECT_EQ(left, 0) << "descriptors of process 1 the test left open";
  EXPECT_EQ(objects_in_use(filp_cachep), filp_before_) << "open files left";
  EXPECT_EQ(objects_in_use(names_cachep), names_before_) << "name buffers left";
  EXPECT_EQ(drive_state(), drive_before_) << "the drive changed";
}

void FilesMachine::run(const std::function<void()>& body, const char* name) {
  VfsMachine::run(
      [&] {
        current_thread_info()->addr_limit = KERNEL_DS;
        body();
      },
      name);
}

void FilesMachine::run_in_process1(const std::function<void()>& body) {
  const std::function<void()> kernel_ds = [&] {
    current_thread_info()->addr_limit = KERNEL_DS;
    body();
  };
  ASSERT_TRUE(run_task(run_body, const_cast<std::function<void()>*>(&kernel_ds), "process1", share_process1_table))
      << "the body did not return";
}

dentry* FilesMachine::ram_file(const char* name, umode_t mode) {
  dentry* root = ram_->mnt_root;
  qstr q = vfs::name_of(name);
  dentry* d = d_lookup(root, &q);
  // A positive dentry goes out with d_lookup's reference. A cached negative one falls through to
  // create, without a second dentry for the same name.
  if (d && d->d_inode) return d;
  if (!d) {
    d = d_alloc(root, &q);
    if (!d) return nullptr;
    // The ramfs lookup hashes the new dentry as a negative one, so later lookups of the name find
    // it.
    root->d_inode->i_op->lookup(root->d_inode, d, nullptr);
  }
  if (root->d_inode->i_op->create(root->d_inode, d, mode, nullptr)) {
    dput(d);
    return nullptr;
  }
  return d;
}

dentry* FilesMachine::test_file(const char* name, const file_operations* fops, umode_t mode) {
  // Static, so inode numbers go on across tests in one process: 100, 101 and so on.
  static unsigned long next_ino = 100;
  dentry* d = vfs::add_child(test_->mnt_root, name, next_ino++, mode);
  if (d) d->d_inode->i_fop = fops;
  return d;
}

file* FilesMachine::open_on(dentry* d, vfsmount* mnt, int flags) {
  // dentry_open consumes both references, on failure too; the extra ones leave the caller's
  // untouched.
  return dentry_open(dget(d), mntget(mnt), flags);
}

int FilesMachine::install(file* f) {
  int fd = get_unused_fd();
  if (fd < 0) {
    fput(f);
    return fd;
  }
  // The table now owns the file's reference, and closing the descriptor drops it.
  fd_install((unsigned int)fd, f);
  return fd;
}

bool vmalloced(const void* p) {
  bool found = false;
  read_lock(&vmlist_lock);
  for (vm_struct* v = vmlist; v && !found; v = v->next) found = v->addr == p;
  read_unlock(&vmlist_lock);
  return found;
}

files_struct* FilesMachine::other_owner() {
  static files_struct other;  // only its address is compared
  return &other;
}

int FilesMachine::other_owners_lock(file* f, u8 type, loff_t start, loff_t end) {
  file_lock* fl = locks_alloc_lock();
  if (!fl) return -ENOMEM;
  fl->fl_owner = other_owner();
  fl->fl_pid = 4242;
  fl->fl_file = f;
  fl->fl_flags = FL_POSIX;
  fl->fl_type = type;
  fl->fl_start = start;
  fl->fl_end = end;
  int answer = posix_lock_file(f, fl);
  // Freed whatever the answer: posix_lock_file records the lock in a file_lock of its own.
  locks_free_lock(fl);
  return answer;
}

}  // namespace files
