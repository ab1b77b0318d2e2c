/*
 * Gives file-system tests a machine with small file system types that count and record the calls
 * made to them. A mount passes through one of the get functions to fill_test_super, which installs
 * test_sops and a root directory; the kill functions note the instance before they tear it down.
 * The records are process-wide and cleared by the VfsMachine constructor. VfsMachine runs test
 * code on kernel tasks, while DirWatch reads directory events back from the current task's queued
 * signals. The test disk must exist before "testbdev" is mounted, and the notification caches
 * before a DirWatch is made.
 */
#include "tests/linux/fs/vfs_fixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "sim/drives/eastore.h"

#include "asm/errno.h"
#include "linux/backing-dev.h"
#include "linux/dnotify.h"
#include "linux/err.h"
#include "linux/file.h"
#include "linux/signal.h"
#include "linux/kdev_t.h"
#include "linux/mount.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/sched.h"
#include "os2/mm/om_slab.h"

namespace vfs {

namespace fs = std::filesystem;

SbCalls sb_calls;

namespace {

void op_read_inode(inode*) { sb_calls.read_inode++; }
void op_dirty_inode(inode*) { sb_calls.dirty_inode++; }
void op_write_inode(inode* i, int sync) {
  // The count before this call is the index, so calls 1 to 32 fill slots 0 to 31; later ones are
  // counted but not stored here.
  if (sb_calls.write_inode < std::size(sb_calls.written)) sb_calls.written[sb_calls.write_inode] = i;
  sb_calls.write_inode++;
  sb_calls.last_written = i;
  sb_calls.write_sync = sync;
  sb_calls.written_flags = current->flags;
  // The pointer is read once, so a test may clear hold_write while the task waits. The writing
  // flag is raised before the wait, which lets a test see that the call has got this far.
  if (completion* hold = sb_calls.hold_write) {
    sb_calls.writing = 1;
    wait_for_completion(hold);
    sb_calls.writing = 0;
  }
}
void op_put_inode(inode*) { sb_calls.put_inode++; }
void op_delete_inode(inode* i) {
  sb_calls.delete_inode++;
  sb_calls.last_deleted = i;
  if (completion* hold = sb_calls.hold_delete) {
    sb_calls.deleting = 1;
    wait_for_completion(hold);
    sb_calls.deleting = 0;
  }
  // Comes last because the VFS expects a deleted inode to be cleared on return. It also calls
  // op_clear_inode, so one deletion raises both counters.
  clear_inode(i);
}
void op_clear_inode(inode*) { sb_calls.clear_inode++; }
void op_put_super(super_block*) { sb_calls.put_super++; }
void op_write_super(super_block* sb) {
  sb_calls.write_super++;
  // s_dirt marks a super block that still has to be written; with keep_dirt it stays marked after
  // the call.
  if (!sb_calls.keep_dirt) sb->s_dirt = 0;
}
int op_sync_fs(super_block*, int wait) {
  sb_calls.sync_fs++;
  sb_calls.sync_wait = wait;
  return 0;
}
int op_statfs(super_block*, kstatfs* buf) {
  sb_calls.statfs++;
  buf->f_bfree = 100;
  buf->f_ffree = 50;
  buf->f_bsize = 4096;
  return 0;
}
int op_remount_fs(super_block*, int* flags, char*) {
  sb_calls.remount_fs++;
  // Noted before remount_sets is mixed in, so the record shows what the caller passed. The flags
  // are changed even when the answer is an error.
  sb_calls.remount_flags = *flags;
  *flags |= sb_calls.remount_sets;
  return sb_calls.remount_answer;
}

}  // namespace

// A null slot leaves the VFS to its default: inodes come from its own cache, and the last iput
// deletes an inode whose i_nlink is 0.
super_operations test_sops = {
    .alloc_inode = nullptr,
    .destroy_inode = nullptr,
    .read_inode = op_read_inode,
    .dirty_inode = op_dirty_inode,
    .write_inode = op_write_inode,
    .put_inode = op_put_inode,
    .drop_inode = nullptr,
    .delete_inode = op_delete_inode,
    .put_super = op_put_super,
    .write_super = op_write_super,
    .sync_fs = op_sync_fs,
    .write_super_lockfs = nullptr,
    .unlockfs = nullptr,
    .statfs = op_statfs,
    .remount_fs = op_remount_fs,
    .clear_inode = op_clear_inode,
    .umount_begin = nullptr,
    .show_options = nullptr,
};

TypeCalls type_calls;
TestDisk test_disk;

namespace {

int fill_test_super(super_block* sb, void* data, int silent) {
  type_calls.fill_super++;
  type_calls.silent = silent;
  type_calls.had_data = data != nullptr;
  // Copies all 4096 bytes whatever the options' length, so data must point at a whole page.
  if (data) __builtin_memcpy(type_calls.data, data, sizeof type_calls.data);
  if (type_calls.fill_error) return type_calls.fill_error;
  sb->s_op = &test_sops;
  sb->s_magic = kTestMagic;
  // A device-backed instance already has its block size from get_sb_bdev; the others need one
  // here, with the bits matching: 1 << 12 is 4096.
  if (!sb->s_bdev) {
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
  }
  inode* root = iget_locked(sb, 1);
  if (!root) return -ENOMEM;
  // A new inode comes back locked. It is filled here, without read_inode, and must be unlocked, or
  // the next task to look it up would wait forever.
  if (root->i_state & INODE_NEW) {
    root->i_mode = S_IFDIR | 0755;
    root->i_nlink = 2;
    unlock_new_inode(root);
  }
  // On success the root dentry takes over the inode's reference; on failure it is still ours,
  // hence the iput.
  sb->s_root = d_alloc_root(root);
  if (!sb->s_root) {
    iput(root);
    return -ENOMEM;
  }
  return 0;
}

super_block* get_test_sb(file_system_type* type, int flags, const char*, void* data) {
  return get_sb_nodev(type, flags, data, fill_test_super);
}
// Only the first mount runs fill_test_super; later ones get the same instance.
super_block* get_single_sb(file_system_type* type, int flags, const char*, void* data) {
  return get_sb_single(type, flags, data, fill_test_super);
}
super_block* get_bdev_sb(file_system_type* type, int flags, const char*, void* data) {
  return get_sb_bdev(type, flags, "/testdisk", data, fill_test_super);
}

void note_kill(super_block* sb) {
  type_calls.kill_sb++;
  type_calls.last_killed = sb;
}
void kill_test_sb(super_block* sb) {
  note_kill(sb);
  kill_anon_super(sb);
}
void kill_bdev_sb(super_block* sb) {
  note_kill(sb);
  kill_block_super(sb);
}

}  // namespace

file_system_type test_type = {"testfs", 0, get_test_sb, kill_test_sb, nullptr, nullptr, {nullptr, nullptr}};
file_system_type test_single_type = {"testsingle", 0, get_single_sb, kill_test_sb, nullptr, nullptr,
                                     {nullptr, nullptr}};
file_system_type test_bdev_type = {"testbdev", FSTYPE_REQUIRES_DEV, get_bdev_sb, kill_bdev_sb, nullptr, nullptr,
                                   {nullptr, nullptr}};

dentry* add_child(dentry* parent, const char* name, unsigned long ino, umode_t mode) {
  qstr q = name_of(name);
  dentry* d = d_alloc(parent, &q);
  if (!d) return nullptr;
  // A number already in the instance gives the existing inode, so two names with one number act as
  // hard links, and mode counts only for a new inode.
  inode* i = iget_locked(parent->d_sb, ino);
  if (!i) {
    dput(d);
    return nullptr;
  }
  if (i->i_state & INODE_NEW) {
    i->i_mode = mode;
    unlock_new_inode(i);
  }
  // The inode is attached before the dentry is hashed, so a lookup cannot find the name without
  // its inode. The inode's reference passes to the dentry.
  d_instantiate(d, i);
  d_rehash(d);
  return d;
}

namespace {

bool g_disks_started;

int test_disk_ioctl(inode*, file*, unsigned int, unsigned long) { return -ENOTTY; }

// Driver code: the node of a device at path, made by the system call with a name of the kernel's.
long make_node(const char* path, int mode, u32 dev) {
  char* name = static_cast<char*>(kmalloc(256, GFP_KERNEL));
  strlcpy(name, path, 256);
  long answer = sys_mknod(name, mode, new_encode_dev(dev));
  kfree(name);
  return answer;
}

}  // namespace

void VfsMachine::use_test_device() {
  bool made = false;
  run([&] {
    if (!g_disks_started) {
      device_init();
      g_disks_started = true;
    }
    TestDisk& t = test_disk;
    tavro::memset(&t, 0, sizeof t);
    t.fops.ioctl = test_disk_ioctl;
    t.fops.owner = &t.owner;
    // Any failure leaves the body with made still false, and the assertion after the task reports
    // it.
    if (register_blkdev(kTestDiskMajor, "tda")) return;
    t.disk = alloc_disk(1);
    if (!t.disk) return;
    t.disk->major = kTestDiskMajor;
    t.disk->first_minor = kTestDiskMinor;
    t.disk->fops = &t.fops;
    strlcpy(t.disk->disk_name, "tda", sizeof t.disk->disk_name);
    // Counted in 512-byte sectors: 2048 of them make 1 MiB. Like the other fields it is set before
    // add_disk makes the disk visible.
    t.disk->capacity = 2048;
    add_disk(t.disk);
    made = make_node("/testdisk", S_IFBLK | 0600, MKDEV(kTestDiskMajor, kTestDiskMinor)) == 0;
  });
  ASSERT_TRUE(made) << "the test disk and its node";
}

namespace {

// arg is the address of the caller's std::function, which must live until the task has finished
// with it.
void run_body(void* arg) { (*static_cast<const std::function<void()>*>(arg))(); }

struct Initcall {
  initcall_t fn;
  int result;
};

void initcall_body(void* arg) {
  auto* c = static_cast<Initcall*>(arg);
  c->result = c->fn();
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

VfsMachine::VfsMachine(double clock_factor, bool tick) : VfsMachine(config(clock_factor), tick) {}

VfsMachine::VfsMachine(const sim::MachineConfig& config, bool tick, const door::DriveDir& drive)
    : DoorMachine(config, tick, drive) {
  // Asked for before the boot, which builds these caches.
  linux_tasks::with_vfs_caches();
  sb_calls = {};
  type_calls = {};
  // A type an earlier machine of the process registered still holds its links.
  for (file_system_type* t : {&test_type, &test_single_type, &test_bdev_type}) {
    t->next = nullptr;
    t->fs_supers = {nullptr, nullptr};
  }
}

// Returns while the task may still run, so body must outlive it; run waits for its task and can
// take a temporary.
task_struct* VfsMachine::start(const std::function<void()>* body, const char* name) {
  return start_task(run_body, const_cast<std::function<void()>*>(body), name);
}

void VfsMachine::run(const std::function<void()>& body, const char* name) {
  ASSERT_TRUE(run_task(run_body, const_cast<std::function<void()>*>(&body), name)) << name << " did not return";
}

// Opens the directory once per event bit, so each event has a descriptor of its own: mask 5 with
// base 100 gives 100 and 102. An open that fails leaves its slot null and that event unwatched.
DirWatch::DirWatch(dentry* dir, vfsmount* mnt, unsigned long mask, int fd_base) : fd_base_(fd_base) {
  for (int i = 0; i < 6; i++) {
    if (!(mask >> i & 1)) continue;
    file* f = dentry_open(dget(dir), mntget(mnt), FILE_FL_RDONLY);
    if (IS_ERR(f)) continue;
    // Set before the request is made: with a signal number the kernel queues the descriptor along
    // with each event, where plain SIGIO would carry none.
    f->f_owner.signum = kSignal;
    files_[i] = f;
    fcntl_dirnotify(fd_base + i, f, (1ul << i) | DN_MULTISHOT);
  }
}

// Must run on the task that made the watch, since requests are dropped by that task's files. The
// flush also takes signals queued for other watches.
DirWatch::~DirWatch() {
  for (file* f : files_)
    if (f) filp_close(f, current->files);
  clear();
}

// The return value counts all matching signals and may exceed max, so callers must bound their
// reads of out by both.
u32 DirWatch::sequence(int* out, u32 max) {
  u32 n = 0;
  list_head* head = &current->pending.list;
  for (list_head* l = head->next; l != head; l = l->next) {
    const siginfo& info = list_entry(l, tavro::sigqueue, list)->info;
    if (info.si_signo != kSignal) continue;
    if (n < max) out[n] = info.fields.poll.fd;
    n++;
  }
  return n;
}

unsigned long DirWatch::events() const {
  int fds[64];
  u32 n = sequence(fds, 64);
  unsigned long ev = 0;
  // Looks at the first 64 signals at most. With base 100, descriptor 102 gives bit 2, DN_CREATE;
  // descriptors outside the six belong to other watches.
  for (u32 i = 0; i < n && i < 64; i++)
    if (fds[i] >= fd_base_ && fds[i] < fd_base_ + 6) ev |= 1ul << (fds[i] - fd_base_);
  return ev;
}

u32 DirWatch::count() const {
  int fds[64];
  u32 n = sequence(fds, 64), mine = 0;
  for (u32 i = 0; i < n && i < 64; i++) mine += fds[i] >= fd_base_ && fds[i] < fd_base_ + 6;
  return mine;
}

void DirWatch::clear() { flush_signals(current); }

extern "C" int QVRX_INITCALL_6dnotify_init(void);
extern "C" int QVRX_INITCALL_6fasync_init(void);

void VfsMachine::use_notify_caches() {
  // The lookup by name keeps the initcall from creating the same cache twice.
  if (!cache_named("dnotify_cache")) EXPECT_EQ(initcall(QVRX_INITCALL_6dnotify_init), 0);
  if (!cache_named("fasync_cache")) EXPECT_EQ(initcall(QVRX_INITCALL_6fasync_init), 0);
}

extern "C" int QVRX_INITCALL_6filelock_init(void);
void VfsMachine::use_lock_cache() {
  if (!cache_named("file_lock_cache")) EXPECT_EQ(initcall(QVRX_INITCALL_6filelock_init), 0);
}

int VfsMachine::initcall(initcall_t fn) {
  // The preset result is not 0, so a task that never finished cannot pass for a successful
  // initcall.
  Initcall c = {fn, 0x7EEEEEEE};
  EXPECT_TRUE(run_task(initcall_body, &c, "initcall"));
  return c.result;
}

// A slab's inuse also counts objects parked in the per-CPU and shared arrays, so those are
// subtracted: 10 in use with 3 and 2 parked leaves 5. The shared array may be null.
u32 VfsMachine::objects_in_use(kmem_cache_s* cache) {
  s64 n = 0;
  for (list_head* head : {&cache->lists.slabs_full, &cache->lists.slabs_partial})
    for (list_head* l = head->next; l != head; l = l->next) n += list_entry(l, slab, list)->inuse;
  for (array_cache* ac : {cache->array[0], cache->lists.shared})
    if (ac) n -= ac->avail;
  return (u32)n;
}

kmem_cache_s* VfsMachine::cache_named(const char* name) {
  for (list_head* l = cache_chain.next; l != &cache_chain; l = l->next) {
    kmem_cache_s* c = list_entry(l, kmem_cache_s, next);
    // Also called from tasks' bodies: no library call.
    const char *a = c->name, *b = name;
    while (*a && *a == *b) a++, b++;
    // Equal here means both strings ended together; "mnt" against "mnt_cache" stops at zero
    // against '_' and does not match.
    if (*a == *b) return c;
  }
  return nullptr;
}

std::string VfsMachine::drive_state() const {
  std::vector<std::string> lines;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(drive_root())) {
    std::string rel = fs::relative(e.path(), drive_root()).string();
    // The program files the door machine writes for the programs a test starts.
    if (rel.rfind("DOOR", 0) == 0 && e.path().extension() == ".EXE") continue;
    lines.push_back(rel + (e.is_regular_file() ? "=" + contents(e.path()) : "/"));
  }
  // Directory iteration has no fixed order, so the lines are sorted to make two snapshots
  // comparable.
  std::sort(lines.begin(), lines.end());
  std::string state;
  for (const std::string& l : lines) state += l + "\n";
  fs::path side = sim::MetaStore::side_file(drive_root().string());
  // The "(none)" text tells a missing side file from an empty one.
  return state + "side: " + (fs::exists(side) ? contents(side) : std::string("(none)"));
}

}  // namespace vfs
