/*
 * Builds the machine in stages that depend on each other. prepare() attaches the daemon, boots,
 * runs the initcalls and makes the disk's node; SetUp() then mounts the drive, moves the mount
 * onto "/" and keeps its pointers. From there run() and kernel() start tasks on those pointers,
 * while rootfs() leaves a task at its original root. Hooks record daemon commands and helper calls
 * under lock_, and the host-side helpers reach the same files without passing through the kernel.
 */
#include "tests/os2/fs/zavfs/zavfs_fixture.h"
#include "tests/linux/fs/names_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

#include "sim/os2/threads.h"
#include "asm/uaccess.h"
#include "linux/dcache.h"
#include "linux/genhd.h"
#include "linux/kdev_t.h"
#include "linux/fs_struct.h"
#include "linux/mm.h"
#include "linux/mount.h"
#include "linux/namei.h"
#include "linux/sched.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "os2/qvdaemon.h"
#include "os2/qvdisk.h"
#include "os2/qvinit.h"
#include "os2/qvvars.h"
#include "os2/qvzavfs.h"

extern "C" int QVRX_INITCALL_4device_init(void);
extern "C" int QVRX_INITCALL_4init_bio(void);
extern "C" int QVRX_INITCALL_4qvdskdev_init(void);
extern "C" int QVRX_INITCALL_6init_zavfs(void);

namespace zavfs {

namespace {
// os2_open() and os2_close() both act as this process, so TearDown() can close whatever a test
// that stopped early left open.
constexpr uint16_t kHolderPid = 1000;
}  // namespace

void ZavfsMachine::prepare() {
  // The memory a booted system finds: without it every allocation reclaims, and unused
  // dentries and inodes go at once.
  num_physpages = linux_tasks::kMemPages;
  qv_totavail_pages = linux_tasks::kMemPages;
  std::filesystem::create_directories(host("home"));
  // key_of() and os2_open() spell out this same prefix and host() maps it to the TAVRO directory,
  // so they must change together.
  tavro::strlcpy(qv_root_path, "C:\\TAVRO\\", sizeof qv_root_path);
  // As at the system's start, the daemon is attached before the kernel runs.
  start_machine_daemon();
  boot();
  os2_.on_daemon_command = [this](uint32_t cmd) {
    // The log's lines go through the daemon too; they ask nothing of the drive.
    if (cmd == QV_DMN_CMD_LOG) return;
    // Atomic and outside the lock, so it can be read without lock_. clear_traces() leaves it
    // alone: it keeps growing while commands_ starts again.
    command_count_++;
    std::lock_guard g(lock_);
    commands_.push_back(cmd);
  };
  os2_.on_helper_call = [this](const sim::HelperCall& call) {
    std::lock_guard g(lock_);
    helpers_.push_back(call);
  };
  ASSERT_EQ(initcall(QVRX_INITCALL_4device_init), 0);
  ASSERT_EQ(initcall(QVRX_INITCALL_4init_bio), 0);
  rootfs([] {
    buffer_init();
    return 0L;
  });
  ASSERT_EQ(initcall(QVRX_INITCALL_4qvdskdev_init), 0);
  ASSERT_EQ(initcall(QVRX_INITCALL_6init_zavfs), 0);
  use_notify_caches();
  use_lock_cache();
  // The root partition's node, as the root mount makes it.
  long made = rootfs([] {
    names::KernelNames k;
    long err = sys_mkdir(k("/dev"), 0755);
    if (err) return err;
    // A partition's minor follows its disk's first one, so partition 1 is first_minor + 1.
    return sys_mknod(k("/dev/qvda1"), S_IFBLK | 0600,
                     new_encode_dev(MKDEV(qvdisk->major, qvdisk->first_minor + 1)));
  });
  ASSERT_EQ(made, 0);
  clear_traces();
}

long ZavfsMachine::mount_root() {
  return rootfs([] {
    names::KernelNames k;
    char* dir = k("/root");
    long err = sys_mkdir(dir, 0755);
    // A /root left by an earlier call is accepted; any other mkdir error is the answer and no
    // mount is tried.
    return err && err != -EEXIST ? err : sys_mount(k("/dev/qvda1"), dir, k("zavfs"), 0, nullptr);
  });
}

void ZavfsMachine::SetUp() {
  prepare();
  ASSERT_EQ(mount_root(), 0);
  // The mount moved onto "/", as the root mount moves it; the walk's references to its root
  // stay the fixture's.
  long err = rootfs([this] {
    names::KernelNames k;
    nameidata nd;
    // The lookup crosses the mount just made, so nd holds the zavfs mount and its root, not the
    // rootfs directory. MS_MOVE keeps the same vfsmount, so both pointers stay good after the
    // move.
    long e = path_lookup(k("/root"), ND_FOLLOW, &nd);
    if (e) return e;
    e = sys_mount(k("/root"), k("/"), nullptr, MS_MOVE, nullptr);
    if (e) {
      path_release(&nd);
      return e;
    }
    mnt_ = nd.mnt;
    root_ = nd.dentry;
    sb_ = mnt_->mnt_sb;
    return 0L;
  });
  ASSERT_EQ(err, 0);
  // Process 1 (every uncaptured door caller) starts from the zavfs root too.
  static ZavfsMachine* self;
  // The callback captures nothing and gets a null argument, so it finds the fixture through this
  // static, set anew for each test.
  self = this;
  linux_tasks::run_as_pid1(tm_, [](void*) {
    set_fs_root(current->fs, self->mnt_, self->root_);
    set_fs_pwd(current->fs, self->mnt_, self->root_);
  }, nullptr);
  clear_traces();
}

void ZavfsMachine::TearDown() {
  // The hooks capture this and write to members that are destroyed before the base class, so they
  // are detached here.
  os2_.on_daemon_command = nullptr;
  os2_.on_helper_call = nullptr;
  os2_.daemon_refusals().clear();
  os2_.helper_refusals().clear();
  os2_.files().close_all(kHolderPid);
}

// Needs mnt_ and root_, which SetUp() fills after the move; earlier steps must use rootfs().
void ZavfsMachine::run(const std::function<void()>& body, const char* name) {
  VfsMachine::run(
      [&] {
        current_thread_info()->addr_limit = KERNEL_DS;
        set_fs_root(current->fs, mnt_, root_);
        set_fs_pwd(current->fs, mnt_, root_);
        body();
      },
      name);
}

long ZavfsMachine::kernel(const std::function<long()>& body) {
  // Stays as the answer if body never returns one; being positive, it matches neither 0 nor a
  // negative errno.
  long answer = 0x7EEEEEEE;
  run([&] { answer = body(); });
  return answer;
}

long ZavfsMachine::rootfs(const std::function<long()>& body) {
  long answer = 0x7EEEEEEE;
  VfsMachine::run([&] {
    current_thread_info()->addr_limit = KERNEL_DS;
    answer = body();
  });
  return answer;
}

void ZavfsMachine::write_host(const std::string& rel, const std::string& bytes) {
  std::filesystem::create_directories(host(rel).parent_path());
  std::ofstream(host(rel), std::ios::binary) << bytes;
}

// A missing file reads as an empty string, just like an empty one; a test that cares must check
// existence itself.
std::string ZavfsMachine::read_host(const std::string& rel) const {
  std::ifstream in(host(rel), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {
// The side file's key for a name: "home/t.txt" gives "C:\TAVRO\HOME\T.TXT". Only ASCII letters are
// folded.
std::string key_of(const std::string& rel) {
  std::string k = "C:\\TAVRO\\" + rel;
  for (char& c : k) {
    if (c == '/') c = '\\';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return k;
}
}  // namespace

void ZavfsMachine::replace_host(const std::string& rel, const std::string& bytes) {
  std::filesystem::remove(host(rel));
  // Without this the new file would inherit the old one's EAs, since records are found by name.
  os2_.files().meta().erase(key_of(rel));
  write_host(rel, bytes);
}

bool ZavfsMachine::record(const std::string& rel, sim::Meta* out) {
  // Checked first because record() would answer defaults for a missing object; *out is then left
  // untouched.
  if (!std::filesystem::exists(host(rel))) return false;
  *out = os2_.files().meta().record(key_of(rel), host(rel).string());
  return true;
}

bool ZavfsMachine::ea(const std::string& rel, const std::string& name, std::string* value) {
  return os2_.files().meta().ea_get(key_of(rel), name, value);
}

s32 ZavfsMachine::seconds_of(uint16_t date, uint16_t time) { return (s32)sim::os2_seconds(date, time); }

std::vector<uint32_t> ZavfsMachine::commands() {
  // The copy is made under the lock, so a caller can walk it while the hook appends.
  std::lock_guard g(lock_);
  return commands_;
}

std::vector<sim::HelperCall> ZavfsMachine::helper_calls() {
  std::lock_guard g(lock_);
  return helpers_;
}

void ZavfsMachine::clear_traces() {
  std::lock_guard g(lock_);
  commands_.clear();
  helpers_.clear();
}

// Answers DosOpen's return code, 0 on success; the action taken is dropped.
uint16_t ZavfsMachine::os2_open(const std::string& rel, uint32_t flags, uint32_t mode, uint32_t* handle) {
  uint32_t action = 0;
  return sim::Os2Api(os2_, kHolderPid).DosOpen(("C:\\TAVRO\\" + rel).c_str(), handle, &action, 0, 0, flags, mode);
}

void ZavfsMachine::os2_close(uint32_t handle) { sim::Os2Api(os2_, kHolderPid).DosClose(handle); }

}  // namespace zavfs
