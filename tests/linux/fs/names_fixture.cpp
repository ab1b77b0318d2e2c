/*
 * Boots the machine for path-walk and mount tests and gives them probes that report plain values.
 * SetUp goes in order: boot, note the drive, register ramfs, then count cache objects as the
 * baseline that later counts are held against. Kernel structures are touched inside run(), whose
 * bodies write to the caller's locals. TearDown checks that the drive is unchanged.
 */
#include "tests/linux/fs/names_fixture.h"

#include <cstring>
#include <ostream>

#include "asm/errno.h"
#include "asm/page.h"
#include "linux/dcache.h"
#include "linux/gfp.h"
#include "linux/mm.h"
#include "linux/fs_struct.h"
#include "linux/mount.h"
#include "linux/rcupdate.h"
#include "linux/sched.h"
#include "linux/string.h"
#include "linux/syscalls.h"

extern "C" int QVRX_INITCALL_6init_ramfs_fs(void);

namespace names {

std::ostream& operator<<(std::ostream& os, const Found& f) {
  if (f.err) return os << "error " << f.err;
  return os << "mode 0" << std::oct << f.mode << std::dec << " links " << f.nlink << " rdev 0x" << std::hex
            << f.rdev << std::dec << " on " << f.fs;
}

Found found(umode_t mode, u32 nlink, const std::string& fs, tavro::dev_t rdev) {
  Found f;
  f.err = 0;
  f.mode = mode;
  f.nlink = nlink;
  f.rdev = rdev;
  f.fs = fs;
  return f;
}

Found missing(int err) {
  Found f;
  f.err = err;
  return f;
}

std::ostream& operator<<(std::ostream& os, const InUse& u) {
  return os << u.dentries << " dentries, " << u.inodes << " inodes, " << u.mounts << " mounts, " << u.names
            << " names";
}

char* put(sim::ProgramContext& ctx, const std::string& s) {
  auto* p = static_cast<char*>(ctx.alloc(static_cast<uint32_t>(s.size() + 1)));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

u32 addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

long mount_ramfs(sim::ProgramContext& ctx, door::Door& d, const std::string& at) {
  u32 dir = addr(put(ctx, at)), ramfs = addr(put(ctx, "ramfs"));
  long r = d.call(nr::sys_mkdir, {dir, 0755});
  return r ? r : d.call(nr::sys_mount, {ramfs, dir, ramfs, 0, 0});
}

KernelNames::KernelNames() : page_(reinterpret_cast<char*>(__get_free_page(GFP_KERNEL))) {}
KernelNames::~KernelNames() { free_page(reinterpret_cast<unsigned long>(page_)); }

char* KernelNames::operator()(const char* s) {
  u32 n = (u32)tavro::strlen(s) + 1;
  // The NUL is counted in n. With 4090 bytes used, "/t" takes 3 and fits at 4093, while "/t/a/b"
  // takes 7, comes to 4097 and gives null.
  if (!page_ || used_ + n > PAGE_SIZE) return nullptr;
  char* at = page_ + used_;
  tavro::memcpy(at, s, n);
  used_ += n;
  return at;
}

void Names::SetUp() {
  boot();
  drive_before_ = drive_state();
  ASSERT_EQ(initcall(QVRX_INITCALL_6init_ramfs_fs), 0);
  baseline_ = in_use();
}

void Names::TearDown() { EXPECT_EQ(drive_state(), drive_before_) << "the calls changed the drive"; }

long Names::kernel(const std::function<long()>& body) {
  // A start value that is neither 0 nor a negative error, so a body that did not finish cannot
  // pass for a success.
  long answer = 0x7EEEEEEE;
  run([&] { answer = body(); });
  return answer;
}

Found Names::find(const std::string& path, unsigned int flags) {
  Found f;
  const char* fs = nullptr;  // the host's strings are made outside the task
  run([&] {
    nameidata nd;
    f.err = path_lookup(path.c_str(), flags, &nd);
    // A failed walk leaves no references to release, and the other fields keep their defaults, so
    // the result equals missing(err).
    if (f.err) return;
    inode* i = nd.dentry->d_inode;
    f.mode = i->i_mode;
    f.nlink = i->i_nlink;
    f.rdev = i->i_rdev;
    fs = nd.mnt->mnt_sb->s_type->name;
    path_release(&nd);
  });
  if (fs) f.fs = fs;
  return f;
}

InUse Names::in_use() {
  run([] {
    fs_struct* fs = current->fs;
    shrink_dcache_parent(fs->rootmnt->mnt_root);
    // Freed dentries wait for a grace period.
    synchronize_kernel();
  });
  InUse u;
  u.dentries = objects_in_use(cache_named("dentry_cache"));
  u.inodes = objects_in_use(cache_named("inode_cache"));
  u.mounts = objects_in_use(cache_named("mnt_cache"));
  u.names = objects_in_use(cache_named("names_cache"));
  return u;
}

void Names::remove_t() {
  run([] {
    KernelNames k;
    char* t = k("/t");
    // The mount goes first because rmdir refuses a mount point. Both answers are dropped: where a
    // test has already unmounted /t, the umount fails and the rmdir still does its part.
    sys_umount(t, MNT_DETACH);
    sys_rmdir(t);
  });
}

}  // namespace names
