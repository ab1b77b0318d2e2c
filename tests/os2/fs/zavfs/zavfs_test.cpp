// The drive file system mounted from the root partition over C:\TAVRO with the machine's own
// daemon: the mount and its record, names that never reach OS/2, the conversion of OS/2
// paths, inodes filled from OS/2's information and the side file, file data through the
// security helpers (through the door, in programs' own memory), size and attribute changes
// and what OS/2 refuses of them, and the sync calls. Every case also checks the OS/2 side:
// the host's bytes and names, the side file's records, the daemon's and helpers' traces.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/os2/fs/zavfs/zavfs_fixture.h"
#include "tests/linux/fs/names_fixture.h"
#include "tests/dev32/syscall_numbers.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fcntl.h"
#include "linux/fs_struct.h"
#include "linux/file.h"
#include "linux/mm.h"
#include "linux/mman.h"
#include "linux/mount.h"
#include "linux/namei.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/uio.h"
#include "os2/qvdaemon.h"
#include "os2/qvinit.h"
#include "linux/poll.h"
#include "os2/qvioctl.h"
#include "os2/qvzavfs.h"

extern "C" int QVRX_INITCALL_6init_zavfs(void);
// Declared here so that a test can run the file system's exit call itself, from a kernel task.
extern "C" void QVRX_EXITCALL_exit_zavfs(void);

namespace {

using namespace tavro;
using door::Door;
using door::pread64;
using door::pwrite64;
using names::addr;
using names::put;
namespace fs = std::filesystem;

constexpr u32 O_RD = FILE_FL_RDONLY, O_WR = FILE_FL_WRONLY, O_RW = FILE_FL_RDWR;


// sys_open of a name copied into kernel memory (a host literal is no memory of the machine's).
long kopen(const char* path, int flags, int mode) {
  // The holder of the copied name stays in scope until sys_open has returned. Callers run this
  // inside a kernel task, through run, kernel or rootfs.
  names::KernelNames k;
  return sys_open(k(path), flags, mode);
}

// One answer and what it should be. Tests collect rows while a program runs and compare them with
// expect_rows after it has ended, so one wrong answer does not cut the program short.
struct Row {
  std::string label;
  long got, expect;
};
void expect_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) EXPECT_EQ(r.got, r.expect) << r.label;
}

// What a kernel task found of an inode.
struct Seen {
  // The starting values are ones no successful lookup leaves: an err of 1 is neither success nor a
  // negative errno, and a size of -2 shows that nothing was filled in.
  int err = 1;
  u32 ino = 0, mode = 0, nlink = 0, uid = 0, gid = 0, blocks = 0;
  loff_t size = -2;
  s32 atime = 0, mtime = 0, ctime = 0;
};

// Helpers for tests on a mounted drive. Lookups and attribute changes run in a kernel task and
// hand plain values back, so the checks need no inode held; the side file and the helper traces
// are read directly from the simulated OS/2.
class Zavfs : public zavfs::ZavfsMachine {
 protected:
  // The inode behind a path, from a task.
  Seen see(const std::string& path) {
    // The fields are copied while path_lookup's reference still holds the inode, and path_release
    // then gives it back. After a failed lookup there is nothing to release, and the fields other
    // than err keep their starting values.
    Seen s;
    run([&] {
      nameidata nd;
      s.err = path_lookup(path.c_str(), ND_FOLLOW, &nd);
      if (s.err) return;
      inode* i = nd.dentry->d_inode;
      s.ino = i->i_ino;
      s.mode = i->i_mode;
      s.nlink = i->i_nlink;
      s.uid = i->i_uid;
      s.gid = i->i_gid;
      s.blocks = i->i_blocks;
      s.size = i->i_size;
      s.atime = i->i_atime.tv_sec;
      s.mtime = i->i_mtime.tv_sec;
      s.ctime = i->i_ctime.tv_sec;
      path_release(&nd);
    });
    return s;
  }
  // notify_change of the path's inode with the change, from a task.
  int change(const std::string& path, const iattr& attr) {
    // notify_change expects the inode's i_sem to be held, so it is taken around the call as the
    // system calls do. It may also alter the iattr it is given, so it gets a copy and the caller
    // can use its own again.
    return (int)kernel([&]() -> long {
      nameidata nd;
      int err = path_lookup(path.c_str(), ND_FOLLOW, &nd);
      if (err) return err;
      iattr a = attr;
      down(&nd.dentry->d_inode->i_sem);
      err = notify_change(nd.dentry, &a);
      up(&nd.dentry->d_inode->i_sem);
      path_release(&nd);
      return err;
    });
  }
  std::string ea_text(const std::string& rel, const std::string& name) {
    std::string v;
    // A missing EA reads as "(none)", which keeps it apart from one that is there but empty.
    return ea(rel, name, &v) ? v : std::string("(none)");
  }
  std::vector<sim::HelperCall> helpers(uint32_t which) {
    std::vector<sim::HelperCall> out;
    for (const sim::HelperCall& c : helper_calls())
      if (c.helper == which) out.push_back(c);
    return out;
  }
  // A new file whose modification time is set to `seconds` while an OS/2 program denies the
  // maintenance open: the change is accepted and stays pending; the holder then closes.
  void pending_mtime(const std::string& rel, s32 seconds, u32 more = 0) {
    // The holder opens with sharing mode 0x10, which denies others both reading and writing, so
    // the time cannot be written yet although the change answers 0. The record is read before the
    // holder closes to prove that the time is really pending. The mode is always filled in but
    // counts only when the caller passes IA_MODE in more.
    write_host(rel, "p");
    uint32_t h = 0;
    // An ASSERT in a helper leaves only the helper; the calling test goes on and fails at its own
    // checks.
    ASSERT_EQ(os2_open(rel, 1, 0x10, &h), 0);
    iattr a = {};
    a.ia_valid = IA_MTIME | IA_MTIME_SET | more;
    a.ia_mtime = {seconds, 0};
    a.ia_mode = S_IFREG | 0600;
    EXPECT_EQ(change("/" + rel, a), 0);
    sim::Meta m;
    ASSERT_TRUE(record(rel, &m));
    // Stamps come in pairs of date and time: 2 and 3 hold the last access, 4 and 5 the last write.
    EXPECT_NE(seconds_of(m.stamps[4], m.stamps[5]), seconds) << "refused: not there yet";
    os2_close(h);
  }
};

// ---- the mount ----

TEST_F(Zavfs, TheRootPartitionShowsTheInstallationRootWritableWithItsConstants) {
  u32 ino = 0, magic = 0, bsize = 0, flags = 0;
  loff_t maxbytes = 0;
  std::string name, xname, xroot, root;
  kstatfs st = {};
  int statfs_err = 1;
  const file_system_type* type = nullptr;
  run([&] {
    inode* i = root_->d_inode;
    ino = i->i_ino;
    magic = sb_->s_magic;
    bsize = sb_->s_blocksize;
    flags = sb_->s_flags;
    maxbytes = sb_->s_maxbytes;
    type = sb_->s_type;
    statfs_err = vfs_statfs(sb_, &st);
  });
  zavfs_inode_info* zi = ZAVFS_I(root_->d_inode);
  name = zi->linkinfo.name;
  xname = zi->linkinfo.xname;
  zavfs_super_info* si = ZAVFS_SB(sb_);
  root = si->rootpath;
  xroot = si->xrootpath;
  EXPECT_EQ(ino, 2u);
  EXPECT_EQ(name, "C:/TAVRO");
  EXPECT_EQ(xname, "");
  // xname is no copy but a pointer into name, just behind the 8 characters of "C:/TAVRO". For the
  // root it therefore points at the closing zero and reads as empty.
  EXPECT_EQ(zi->linkinfo.xname, zi->linkinfo.name + 8);
  EXPECT_EQ(root, "C:/TAVRO");
  EXPECT_EQ(xroot, "/");
  EXPECT_EQ(std::string(sb_->s_id), "qvda1");
  EXPECT_EQ(magic, 0x28177128u);
  EXPECT_EQ(bsize, 4096u);
  EXPECT_EQ(maxbytes, 0x7FFFFFFF);
  EXPECT_EQ(flags & 1, 0u) << "writable";
  EXPECT_EQ(flags & 0x90, 0x90u);
  EXPECT_EQ(std::string(type->name), "zavfs");
  EXPECT_EQ(type->fs_flags, 1);
  EXPECT_EQ(statfs_err, 0);
  EXPECT_EQ(st.f_type, 0x28177128u);
  EXPECT_EQ(st.f_bsize, 4096u);
  EXPECT_EQ(st.f_namelen, 254u);
  // Head and entry point at each other, so this mount is the only one on the circular list.
  EXPECT_EQ(zavfs_sblist.next, &si->list);
  EXPECT_EQ(si->list.next, &zavfs_sblist);
}

// SetUp stops at prepare(), so a test can arrange refusals, host files or qv_root_path before it
// calls mount_root itself, or can work without a mount. TearDown is empty, so a test that needs an
// unmount does it in its own body.
class ZavfsUnmounted : public Zavfs {
 protected:
  void SetUp() override { prepare(); }
  void TearDown() override {}
};

TEST_F(ZavfsUnmounted, ARootOs2DoesNotDescribeFailsTheMountAndFreesItsRecord) {
  // The mount asks the daemon about its root. Error 2, file not found, has to come back as
  // -ENOENT, with the super block's record off the list and no inode left in the cache. Clearing
  // the refusal and mounting again then shows that the failure left nothing behind.
  os2_.daemon_refusals().refuse(QV_DMN_CMD_GETFILEINFO, 2);
  EXPECT_EQ(mount_root(), -ENOENT);
  EXPECT_TRUE(list_empty(&zavfs_sblist));
  EXPECT_EQ(objects_in_use(cache_named("zavfs_inode_cache")), 0u);
  os2_.daemon_refusals().clear();
  EXPECT_EQ(mount_root(), 0) << "nothing of the failed mount is in the way";
}

TEST_F(ZavfsUnmounted, AnUnmountDestroysEveryInodeAndTakesTheRecordOffTheList) {
  write_host("home/a", "a");
  write_host("b", "bb");
  ASSERT_EQ(mount_root(), 0);
  // Static, so that a lambda without captures can fill them in.
  static long looked, unmounted;
  static u32 listed;
  rootfs([] {
    nameidata a, b;
    looked = path_lookup("/root/home/a", ND_FOLLOW, &a);
    if (looked) return 0L;
    looked = path_lookup("/root/b", ND_FOLLOW, &b);
    if (looked) {
      // The first name is already held here; without this release the failed lookup of the second
      // would leave a reference on the mount.
      path_release(&a);
      return 0L;
    }
    // The instance's own list, while the names are held: the root, home, a and b.
    list_head* pos;
    list_for_each(pos, &ZAVFS_SB(a.mnt->mnt_sb)->inode_list) listed++;
    // Both names have to be given back before the unmount: a held dentry or mount makes sys_umount
    // answer that it is busy.
    path_release(&a);
    path_release(&b);
    // An array and not a literal, since sys_umount takes a pointer to writable characters.
    char dir[] = "/root";
    unmounted = sys_umount(dir, 0);
    return 0L;
  });
  EXPECT_EQ(looked, 0);
  EXPECT_EQ(listed, 4u);
  EXPECT_EQ(unmounted, 0);
  EXPECT_EQ(objects_in_use(cache_named("zavfs_inode_cache")), 0u);
  EXPECT_TRUE(list_empty(&zavfs_sblist));
}

TEST_F(ZavfsUnmounted, ADeviceMountedTwiceIsOneInstanceOnceOnTheList) {
  ASSERT_EQ(mount_root(), 0);
  // The second mount finds the super block of the same device and shares it. If it added its
  // record again, the walk below would count 2 or never come back to the head.
  long again = rootfs([] {
    names::KernelNames k;
    long err = sys_mkdir(k("/again"), 0755);
    return err ? err : sys_mount(k("/dev/qvda1"), k("/again"), k("zavfs"), 0, nullptr);
  });
  EXPECT_EQ(again, 0);
  u32 listed = 0;
  list_head* pos;
  list_for_each(pos, &zavfs_sblist) listed++;
  EXPECT_EQ(listed, 1u) << "the super block that came back keeps its place";
  EXPECT_EQ(std::string(list_entry(zavfs_sblist.next, zavfs_super_info, list)->xrootpath), "/");
}

TEST_F(ZavfsUnmounted, AnEmptyDriveRootHasTwoLinksAndItsPathsConvert) {
  char tmpl[] = "/tmp/tavro-zavfs-d-XXXXXX";
  std::string d = mkdtemp(tmpl);
  ASSERT_TRUE(os2_.drives().map('D', d));
  // Has to be set before the mount, which takes the root path of qvda1 from it. The trailing
  // backslash goes, which leaves "D:" as the root path.
  tavro::strlcpy(qv_root_path, "D:\\", sizeof qv_root_path);
  ASSERT_EQ(mount_root(), 0);
  static u32 ino, nlink, mode;
  static int converted;
  static char out[ZAVFS_PATH], root[ZAVFS_PATH];
  rootfs([] {
    nameidata nd;
    long err = path_lookup("/root", ND_FOLLOW, &nd);
    if (err) return err;
    strlcpy(root, ZAVFS_SB(nd.mnt->mnt_sb)->rootpath, sizeof root);
    ino = nd.dentry->d_inode->i_ino;
    nlink = nd.dentry->d_inode->i_nlink;
    mode = nd.dentry->d_inode->i_mode;
    path_release(&nd);
    // Nothing named x or y exists on the fresh drive, so the conversion works on the text alone.
    // The small drive letter shows that the root is matched without regard to case.
    converted = QV_os2path_to_qv("d:\\x\\y", out);
    return 0L;
  });
  EXPECT_EQ(ino, 2u);
  EXPECT_EQ(mode & S_IFMT, (u32)S_IFDIR);
  EXPECT_EQ(nlink, 2u) << "a drive's root lists no \".\" or \"..\"";
  EXPECT_EQ(std::string(root), "D:");
  EXPECT_EQ(converted, 0);
  EXPECT_EQ(std::string(out), "/x/y");
  // The unmount comes first, because the directory that backs drive D is deleted right after it.
  rootfs([] {
    char dir[] = "/root";
    return sys_umount(dir, 0);
  });
  sim::remove_drive_root(d);
}

TEST_F(ZavfsUnmounted, TheExitCallUnregistersTheTypeAndFreesItsCache) {
  // Run without a mount, so no inode is in use when the cache is destroyed. The missing message,
  // the cache that can no longer be found and the -ENODEV of a later mount show three separate
  // parts of the clean-up.
  rootfs([] {
    QVRX_EXITCALL_exit_zavfs();
    return 0L;
  });
  EXPECT_FALSE(printed("zavfs_inode_cache: not all structures were freed"));
  EXPECT_EQ(cache_named("zavfs_inode_cache"), nullptr);
  EXPECT_EQ(mount_root(), -ENODEV) << "no such type";
}

TEST_F(ZavfsUnmounted, AWriteToTheRootPartitionAndItsFsyncFailWithoutHanging) {
  static long wrote, synced, fd;
  // Assigned here and not only at the definition, because statics keep their values when the test
  // is repeated in one process. A 1 left in wrote or synced is accepted by none of the checks
  // below.
  wrote = synced = fd = 1;
  rootfs([] {
    names::KernelNames k;
    fd = sys_open(k("/dev/qvda1"), O_RW, 0);
    if (fd < 0) return fd;
    char* page = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    tavro::memset(page, 'w', 4096);
    wrote = sys_write((unsigned int)fd, page, 4096);
    synced = sys_fsync((unsigned int)fd);
    kfree(page);
    sys_close((unsigned int)fd);
    return 0L;
  });
  ASSERT_GE(fd, 0);
  // A write to a block device may stop in the page cache and look complete, 4096 bytes, until
  // fsync sends it out. The error may therefore show at either call, but it has to show at one of
  // them.
  EXPECT_TRUE(wrote == -EIO || synced == -EIO) << "write " << wrote << ", fsync " << synced;
  EXPECT_TRUE(wrote == -EIO || wrote == 4096) << wrote;
  EXPECT_TRUE(synced == -EIO || synced == 0) << synced;
}

// ---- names ----

TEST_F(Zavfs, NamesOs2CannotHoldNeverReachItAndLeaveTheDriveAsItWas) {
  struct NameRow {
    std::string name;
    long create, lookup;
  };
  // Creating a name OS/2 cannot hold is an invalid argument, while looking it up just finds
  // nothing, so the two columns differ. Names that are too long answer -ENAMETOOLONG both ways.
  const std::vector<NameRow> rows = {
      {std::string(252, 'a') + "...", -ENAMETOOLONG, -ENAMETOOLONG},
      {std::string(251, 'n'), -ENAMETOOLONG, -ENAMETOOLONG},  // C:/TAVRO/ and 251: 260
      {"...", -EINVAL, -ENOENT},
      {". ", -EINVAL, -ENOENT},
      {"a:b", -EINVAL, -ENOENT},
      {"a\\b", -EINVAL, -ENOENT},
      {"a*", -EINVAL, -ENOENT},
      {"a?", -EINVAL, -ENOENT},
      {"\"", -EINVAL, -ENOENT},
      {"<", -EINVAL, -ENOENT},
      {">", -EINVAL, -ENOENT},
      {"|", -EINVAL, -ENOENT},
      {"\x01", -EINVAL, -ENOENT},
      {"a\\..\\..\\x", -EINVAL, -ENOENT},
      {"..\\..\\x", -EINVAL, -ENOENT},
      {"c:x", -EINVAL, -ENOENT},
  };
  std::string before = host_tree();
  for (const NameRow& r : rows) {
    std::string path = "/" + r.name;
    long created = 1, looked = 1;
    // Cleared for each name, so a command or helper call found below belongs to this row. Empty
    // traces are the point of the test: the name was refused before OS/2 was asked.
    clear_traces();
    run([&] {
      created = kopen(path.c_str(), FILE_FL_CREAT | O_WR, 0644);
      if (created >= 0) sys_close((unsigned int)created);
      nameidata nd;
      looked = path_lookup(path.c_str(), ND_FOLLOW, &nd);
      if (!looked) path_release(&nd);
    });
    EXPECT_EQ(created, r.create) << r.name;
    EXPECT_EQ(looked, r.lookup) << r.name;
    EXPECT_TRUE(commands().empty()) << r.name << ": " << commands().size() << " commands";
    EXPECT_TRUE(helper_calls().empty()) << r.name;
  }
  EXPECT_EQ(host_tree(), before);
}

TEST_F(Zavfs, AcceptedNamesAreCreatedTrimmedAndOs2ResolvesTheirCase) {
  struct NameRow {
    std::string name, host;
  };
  // The second column is the name expected on the host: trailing dots and blanks are gone and
  // bytes above 0x7F unchanged. The 250 letters and the 9 characters of "C:/TAVRO/" make 259, the
  // longest path allowed.
  const std::vector<NameRow> rows = {{"y.", "y"}, {"z ", "z"}, {"\xe9t\xe9", "\xe9t\xe9"}, {std::string(250, 'l'), std::string(250, 'l')}};
  for (const NameRow& r : rows) {
    std::string path = "/" + r.name;
    long fd = kernel([&] { return kopen(path.c_str(), FILE_FL_CREAT | O_WR, 0644); });
    EXPECT_GE(fd, 0) << r.name;
    if (fd >= 0) kernel([&] { return sys_close((unsigned int)fd); });
    EXPECT_TRUE(fs::is_regular_file(host(r.host))) << r.name;
  }
  write_host("foo", "x");
  long upper = 1, mixed = 1;
  // Starts at 99, so the 0 expected below can come only from the subtraction.
  u32 asked = 99;
  run([&] {
    nameidata a, b;
    upper = path_lookup("/FOO", ND_FOLLOW, &a);
    if (upper) return;
    // Counted while /FOO is still held, so its dentry cannot leave the cache; a rise would mean
    // that /Foo went to the daemon again.
    u32 before = command_count_;
    mixed = path_lookup("/Foo", ND_FOLLOW, &b);
    asked = command_count_ - before;
    if (!mixed) {
      // Reuses the lookup's 0 as the answer to a second question: it stays 0 only when both
      // spellings led to the same dentry.
      mixed = b.dentry == a.dentry ? 0 : 1;
      path_release(&b);
    }
    path_release(&a);
  });
  EXPECT_EQ(upper, 0);
  EXPECT_EQ(mixed, 0) << "one dentry";
  EXPECT_EQ(asked, 0u) << "the dentry cache answers Foo";
  EXPECT_EQ(see("/nothing").err, -ENOENT);
}

// ---- OS/2 paths ----

TEST_F(Zavfs, Os2PathsConvertOnlyUnderAWholeRootComponentAndNeverOverflow) {
  struct PathRow {
    std::string os2;
    int err;
    std::string expect;
  };
  // The root has to match as a whole component: "C:\TAVRO2" goes on after the prefix and "C:\TAVR"
  // stops short of it, so both are outside the mount. The last row has 9 + 250 = 259 characters
  // and still fits.
  const std::vector<PathRow> rows = {
      {"c:\\tavro\\etc\\passwd", 0, "/etc/passwd"},
      {"C:\\TAVRO", 0, "/"},
      {"C:\\TAVRO\\", 0, "/"},
      {"C:/TAVRO/home/t.txt", 0, "/home/t.txt"},
      {"C:\\TAVRO2\\x", -ENOENT, ""},
      {"C:\\TAVR", -ENOENT, ""},
      {"D:\\x", -ENOENT, ""},
      {"C:\\TAVRO\\" + std::string(250, 'p'), 0, "/" + std::string(250, 'p')},
  };
  for (const PathRow& r : rows) {
    char out[ZAVFS_PATH + 16];
    std::memset(out, '#', sizeof out);
    int err = 1;
    run([&] { err = QV_os2path_to_qv(r.os2.c_str(), out); });
    EXPECT_EQ(err, r.err) << r.os2;
    if (!r.err) EXPECT_EQ(std::string(out), r.expect) << r.os2;
    else EXPECT_EQ(out[0], '#') << r.os2 << ": the output is left";
  }
  // 260 bytes without a zero: too long, the output left.
  char in[ZAVFS_PATH];
  std::memset(in, 'q', sizeof in);
  // Copies 9 characters and no zero. The path begins correctly under the root, so its missing end
  // is the only reason to refuse it.
  std::memcpy(in, "C:\\TAVRO\\", 9);
  char out[ZAVFS_PATH];
  std::memset(out, '#', sizeof out);
  int err = 1;
  run([&] { err = QV_os2path_to_qv(in, out); });
  EXPECT_EQ(err, -ENAMETOOLONG);
  EXPECT_EQ(out[0], '#');
}

TEST_F(Zavfs, TheUtilityDevicesConversionAnswersForTheMount) {
  _QVIOCPA_LFS_OS2PATHTOQV got = {};
  uint16_t status = 0;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* p = static_cast<_QVIOCPA_LFS_OS2PATHTOQV*>(ctx.alloc(sizeof(_QVIOCPA_LFS_OS2PATHTOQV)));
    std::memset(p, 0, sizeof *p);
    std::strcpy(p->os2path, "c:\\tavro\\etc\\passwd");
    // A value the conversion does not answer, so the 0 checked below must have been written by the
    // call.
    p->rc = 77;
    status = d.ioctl(QV_IOCTL_UTL, QV_UTL_OS2PATHTOQV, p, sizeof *p);
    // Copied out while the program still runs, since p lies in that program's memory.
    got = *p;
    return 0;
  });
  // Bit 15 of an OS/2 request status marks an error.
  EXPECT_EQ(status & 0x8000, 0);
  EXPECT_EQ(got.rc, 0);
  EXPECT_EQ(std::string(got.qvpath), "/etc/passwd");
}

TEST_F(Zavfs, AFilesOs2PathIsItsDrivesOwnWithinItsBuffer) {
  write_host("home/t.txt", "t");
  // The call is told of 8 bytes only; the other 16 are a guard that has to keep its '#' marks.
  char zav[64], small[8 + 16];
  std::memset(zav, '#', sizeof zav);
  std::memset(small, '#', sizeof small);
  int a = 1, b = 1;
  run([&] {
    file* f = filp_open("/home/t.txt", O_RD, 0);
    if (IS_ERR(f)) return;
    a = QV_os2path_from_file(f, zav, sizeof zav);
    b = QV_os2path_from_file(f, small, 8);
    filp_close(f, nullptr);
  });
  EXPECT_EQ(a, 0);
  EXPECT_EQ(std::string(zav), "C:\\TAVRO\\home\\t.txt");
  EXPECT_EQ(b, 0);
  // Seven characters and the closing zero fill the 8 bytes: a path that is too long is cut and
  // still terminated, and the call answers 0.
  EXPECT_EQ(std::string(small), "C:\\TAVR");
  EXPECT_EQ(std::string(small + 8, 16), std::string(16, '#')) << "nothing past the buffer";
}

TEST_F(ZavfsUnmounted, ARootfsFilesPathIsItsLinuxPathWithinItsBuffer) {
  static char name[16];
  static int c;
  c = 1;
  std::memset(name, '#', sizeof name);
  rootfs([] {
    file* f = filp_open("/dev/qvda1", O_RD, 0);
    if (IS_ERR(f)) return PTR_ERR(f);
    // A file outside the drive gives its Linux path. "/dev/qvda1" in 4 bytes leaves room for "/de"
    // and the zero, and the 12 bytes behind stay as they were.
    c = QV_os2path_from_file(f, name, 4);
    filp_close(f, nullptr);
    return 0L;
  });
  EXPECT_EQ(c, 0);
  EXPECT_EQ(std::string(name), "/de");
  EXPECT_EQ(std::string(name + 4, 12), std::string(12, '#')) << "nothing past the buffer";
}

// ---- inodes ----

TEST_F(Zavfs, InodesAreFilledFromOs2sInformationAndTheSideFile) {
  write_host("f", "12345");
  fs::create_directories(host("d/s1"));
  fs::create_directories(host("d/s2"));
  write_host("d/file", "x");
  fs::create_directories(host("e"));
  write_host("m", "m");
  fs::create_directories(host("md"));
  write_host("own", "o");
  sim::MetaStore& meta = os2_.files().meta();
  // Modes are stored as decimal text with the closing zero counted, hence 6 bytes for "33188",
  // which is octal 0100644. On the directory the file type in that number is ignored: only the
  // permissions are taken, and the mode becomes 040644.
  ASSERT_EQ(meta.ea_set("C:\\TAVRO\\M", host("m").string(), "QV_MODE", std::string("33188", 6)), 0);
  ASSERT_EQ(meta.ea_set("C:\\TAVRO\\MD", host("md").string(), "QV_MODE", std::string("33188", 6)), 0);
  ASSERT_EQ(meta.ea_set("C:\\TAVRO\\OWN", host("own").string(), "QV_UID", std::string("5", 2)), 0);
  ASSERT_EQ(meta.ea_set("C:\\TAVRO\\OWN", host("own").string(), "QV_GID", std::string("6", 2)), 0);
  struct FillRow {
    std::string rel;
    u32 mode, nlink, uid, gid;
  };
  const std::vector<FillRow> rows = {
      // A directory counts its subdirectories with "." and "..", two at least.
      {"f", 0100777, 1, 0, 0},  {"d", 040777, 4, 0, 0},   {"e", 040777, 2, 0, 0},
      {"m", 0100644, 1, 0, 0},  {"md", 040644, 2, 0, 0},  {"own", 0100777, 1, 5, 6},
  };
  for (const FillRow& r : rows) {
    Seen s = see("/" + r.rel);
    ASSERT_EQ(s.err, 0) << r.rel;
    EXPECT_EQ(s.mode, r.mode) << r.rel;
    EXPECT_EQ(s.nlink, r.nlink) << r.rel;
    EXPECT_EQ(s.uid, r.uid) << r.rel;
    EXPECT_EQ(s.gid, r.gid) << r.rel;
    EXPECT_GE(s.ino, 3u) << r.rel;
  }
  // Size, blocks and times as OS/2 shows them.
  sim::FileStatus st;
  std::string key = "C:\\TAVRO\\F";
  ASSERT_TRUE(meta.status(key, host("f").string(), &st));
  Seen f = see("/f");
  EXPECT_EQ(f.size, 5);
  EXPECT_EQ(f.blocks, st.cbFileAlloc / 512);
  EXPECT_NE(f.blocks, 0xFFFFFFFFu);
  EXPECT_EQ(f.ctime, seconds_of(st.cdate, st.ctime));
  EXPECT_EQ(f.atime, seconds_of(st.adate, st.atime));
  EXPECT_EQ(f.mtime, seconds_of(st.wdate, st.wtime));
  // The root of the mount: a directory with its subdirectories and two.
  Seen root = see("/");
  EXPECT_EQ(root.ino, 2u);
  EXPECT_EQ(root.mode & S_IFMT, (u32)S_IFDIR);
  EXPECT_GE(root.nlink, 2u);
}

TEST_F(Zavfs, PathInformationOs2WithholdsIsFoundBySearchingForThePath) {
  write_host("home/fe", "fe");
  struct ExistRow {
    const char* label;
    uint16_t refusal;  // of DosQueryPathInfo
    const char* path;
    int exists;
    bool searched;
  };
  // Error 32, a sharing violation, says only that the file is busy, so its existence has to be
  // found by a search. Errors 2 and 3 already say that nothing is there and are taken at their
  // word, even though home/fe exists on the host.
  const std::vector<ExistRow> rows = {
      {"answered", 0, "C:/TAVRO/home/fe", 1, false},
      {"held open elsewhere: searched", 32, "C:/TAVRO/home/fe", 1, true},
      {"searched, not there", 32, "C:/TAVRO/home/none", 0, true},
      {"not found: not searched", 2, "C:/TAVRO/home/fe", 0, false},
      {"no path: not searched", 3, "C:/TAVRO/home/fe", 0, false},
  };
  for (const ExistRow& r : rows) {
    if (r.refusal) os2_.daemon_refusals().refuse(223, r.refusal);
    clear_traces();
    // Neither of the two answers, so a task that never ran cannot pass for "not there".
    int exists = -1;
    run([&] { exists = zavfs_file_exists(r.path); });
    os2_.daemon_refusals().clear();
    EXPECT_EQ(exists, r.exists) << r.label;
    std::vector<uint32_t> asked = commands();
    // 264 is the command that starts a search and 263 the one that closes it. A search that found
    // something has to be closed again, or its handle would stay open in the daemon.
    bool searched = std::find(asked.begin(), asked.end(), 264u) != asked.end();
    EXPECT_EQ(searched, r.searched) << r.label;
    if (searched && r.exists) EXPECT_NE(std::find(asked.begin(), asked.end(), 263u), asked.end()) << r.label << ": the search is closed";
  }
}

TEST_F(Zavfs, ALinkMastersChildrenAreKeptOnlyWhenTheirPathsReadWhole) {
  write_host("home/master", "m");
  sim::MetaStore& meta = os2_.files().meta();
  std::string key = "C:\\TAVRO\\HOME\\MASTER", h = host("home/master").string();
  // The master claims three children, but only the first can be read whole: 20 characters and a
  // zero make its 21 bytes. The second fills all 260 bytes and the third does not exist, so one
  // entry is left.
  ASSERT_EQ(meta.ea_set(key, h, "QV_LC", std::string("3", 2)), 0);
  ASSERT_EQ(meta.ea_set(key, h, "QV_LB_1", std::string("C:/TAVRO/home/child1", 21)), 0);
  ASSERT_EQ(meta.ea_set(key, h, "QV_LB_2", std::string(260, 'L')), 0);  // no room for its zero
  // QV_LB_3 missing: its read answers nothing.
  static u32 entries;
  static char first[ZAVFS_PATH];
  static bool terminated;
  run([] {
    zavfs_fileinfo* r = zavfs_get_fullfileinfo("C:/TAVRO/home/master", "C:/TAVRO");
    if (!r) return;
    list_head* pos;
    list_for_each(pos, &r->linkinfo.list) {
      zavfs_linkinfo* e = list_entry(pos, zavfs_linkinfo, list);
      if (entries++ == 0) tavro::strlcpy(first, e->name, sizeof first);
      // Bounded by the buffer's size, so a name without a closing zero is noticed and not read
      // past its end.
      terminated = tavro::strnlen(e->name, ZAVFS_PATH) < ZAVFS_PATH;
    }
    zavfs_free_fileinfo(r);
  });
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(std::string(first), "C:/TAVRO/home/child1");
  EXPECT_TRUE(terminated);
  // The name still resolves to the master's own inode (the children are the link layer's).
  EXPECT_EQ(see("/home/master").err, 0);
}

// ---- file data ----

TEST_F(Zavfs, TheFourAccessModesReachTheHelperAsTheOpenModeTableSays) {
  write_host("home/m", "mode");
  std::vector<long> opened, reads, writes;
  clear_traces();
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    char* buf = static_cast<char*>(ctx.alloc(8));
    u32 name = addr(put(ctx, "/home/m"));
    for (u32 acc = 0; acc < 4; acc++) {
      long fd = d.call(nr::sys_open, {name, acc, 0});
      opened.push_back(fd);
      if (fd < 0) continue;
      // Access mode 3 allows neither reading nor writing. Its open succeeds, and the two calls
      // then have to be refused with -EBADF, which is why each list below holds a single answer.
      if (acc == 3) {
        reads.push_back(d.call(nr::sys_read, {(u32)fd, addr(buf), 4}));
        writes.push_back(d.call(nr::sys_write, {(u32)fd, addr(buf), 4}));
      }
      d.call(nr::sys_close, {(u32)fd});
    }
    return 0;
  });
  ASSERT_EQ(opened.size(), 4u);
  for (long fd : opened) EXPECT_GE(fd, 0);
  EXPECT_EQ(reads, (std::vector<long>{-EBADF}));
  EXPECT_EQ(writes, (std::vector<long>{-EBADF}));
  std::vector<sim::HelperCall> opens = helpers(sim::kHelperOpen);
  ASSERT_EQ(opens.size(), 4u);
  // Mode 3 as read-only: OS/2 refuses 0x2000, an open without a sharing mode.
  const uint32_t modes[4] = {0x2040, 0x2041, 0x2042, 0x2040};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(opens[i].mode, modes[i]) << i;
    EXPECT_EQ(opens[i].flags, 0x01u) << i;
    EXPECT_EQ(opens[i].path, "C:/TAVRO/home/m");
  }
  EXPECT_EQ(read_host("home/m"), "mode");
}

TEST_F(Zavfs, AWriteGrowsTheSizeAndMovesTheModificationTime) {
  write_host("home/empty", "");
  // Puts the modification time back to 1982. OS/2 stamps have steps of two seconds, so a write
  // right after the creation might otherwise leave the same time.
  iattr old = {};
  old.ia_valid = IA_MTIME | IA_MTIME_SET;
  old.ia_mtime = {400000000, 0};
  ASSERT_EQ(change("/home/empty", old), 0);
  std::vector<Row> rows;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    char* buf = static_cast<char*>(ctx.alloc(100));
    std::memset(buf, 'w', 100);
    long fd = d.call(nr::sys_open, {addr(put(ctx, "/home/empty")), O_WR, 0});
    rows.push_back({"open", fd >= 0, 1});
    rows.push_back({"write 100", d.call(nr::sys_write, {(u32)fd, addr(buf), 100}), 100});
    // SEEK_END goes by the inode's size, so it shows that the write moved the size kept in memory
    // and not only the host file.
    rows.push_back({"SEEK_END", d.call(nr::sys_lseek, {(u32)fd, 0, 2}), 100});
    rows.push_back({"close", d.call(nr::sys_close, {(u32)fd}), 0});
    return 0;
  });
  expect_rows(rows);
  Seen s = see("/home/empty");
  EXPECT_EQ(s.size, 100);
  EXPECT_GT(s.mtime, 400000000);
  EXPECT_EQ(read_host("home/empty"), std::string(100, 'w'));
}

TEST_F(Zavfs, AppendsWriteAtOs2sEndAfterWhatAnOs2ProgramAppended) {
  write_host("home/log", "");
  std::vector<Row> rows;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    u32 name = addr(put(ctx, "/home/log"));
    long a = d.call(nr::sys_open, {name, O_WR, 0});
    rows.push_back({"write 10", d.call(nr::sys_write, {(u32)a, addr(put(ctx, "0123456789")), 10}), 10});
    // An OS/2 program appends 7 bytes between.
    uint32_t h = 0, end = 0, done = 0;
    sim::Os2Api api(os2_, 1000);
    uint32_t action = 0;
    rows.push_back({"OS/2 open", api.DosOpen("C:\\TAVRO\\home\\log", &h, &action, 0, 0, 1, 0x42), 0});
    // Method 2 counts from the end, so the 7 bytes land behind the 10 already written.
    api.DosSetFilePtr(h, 0, 2, &end);
    rows.push_back({"OS/2 append", api.DosWrite(h, "OS2-APP", 7, &done), 0});
    api.DosClose(h);
    // An append at the 10 bytes known from the first write would overwrite "OS2-A". The end has to
    // come from OS/2, so the 5 bytes start at 17 and the position afterwards is 22.
    long b = d.call(nr::sys_open, {name, O_WR | FILE_FL_APPEND, 0});
    rows.push_back({"append 5", d.call(nr::sys_write, {(u32)b, addr(put(ctx, "tail!")), 5}), 5});
    rows.push_back({"the position is behind the data", d.call(nr::sys_lseek, {(u32)b, 0, 1}), 22});
    d.call(nr::sys_close, {(u32)a});
    d.call(nr::sys_close, {(u32)b});
    return 0;
  });
  expect_rows(rows);
  EXPECT_EQ(read_host("home/log"), "0123456789OS2-APPtail!");
}

TEST_F(Zavfs, CreateAndAppendOpensAnExistingFileBelowAnUncachedDirectory) {
  write_host("sub/exist", "abc");
  long fd = 1, wrote = 0;
  run([&] {
    // Nothing has looked up sub before, so the open has to find both the directory and the file in
    // it. The file exists, so the create flag must neither fail nor empty it, and "de" goes behind
    // "abc".
    fd = kopen("/sub/exist", FILE_FL_CREAT | FILE_FL_APPEND | O_WR, 0644);
    if (fd < 0) return;
    wrote = sys_write((unsigned int)fd, "de", 2);
    sys_close((unsigned int)fd);
  });
  EXPECT_GE(fd, 0);
  EXPECT_EQ(wrote, 2);
  EXPECT_EQ(read_host("sub/exist"), "abcde");
  long excl = kernel([] { return kopen("/sub/exist", FILE_FL_CREAT | FILE_FL_EXCL | O_WR, 0644); });
  EXPECT_EQ(excl, -EEXIST) << "the VFS refuses O_EXCL itself";
}

TEST_F(Zavfs, PositionsAtOrPastOs2sLimitReadNothingAndRefuseWritesLeavingTheHost) {
  write_host("home/big", "0123456789");
  std::string before = host_tree();
  std::vector<Row> rows;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    char* buf = static_cast<char*>(ctx.alloc(16));
    long fd = d.call(nr::sys_open, {addr(put(ctx, "/home/big")), O_RW, 0});
    rows.push_back({"pread64 at 2 GB", pread64(d, (u32)fd, buf, 4, 1ull << 31), 0});
    rows.push_back({"pwrite64 at 2 GB", pwrite64(d, (u32)fd, buf, 4, 1ull << 31), -EFBIG});
    // Cut to 32 bits this position would be 10, exactly the end of the file: the read would still
    // answer 0, but the write below would add 4 bytes to the host file. The -EFBIG and the
    // unchanged host tree rule that out.
    rows.push_back({"pread64 at 4 GB + 10", pread64(d, (u32)fd, buf, 4, (1ull << 32) + 10), 0});
    rows.push_back({"pwrite64 at 4 GB + 10", pwrite64(d, (u32)fd, buf, 4, (1ull << 32) + 10), -EFBIG});
    // An ordinary position on the same descriptor still works after the refusals.
    rows.push_back({"pread64 at 2", pread64(d, (u32)fd, buf, 4, 2), 4});
    d.call(nr::sys_close, {(u32)fd});
    return 0;
  });
  expect_rows(rows);
  EXPECT_EQ(host_tree(), before);
}

TEST_F(Zavfs, AnOs2DenyWriteHolderRefusesAWriteOpenButNotARead) {
  write_host("home/held", "held");
  uint32_t h = 0;
  // Sharing mode 0x20 denies others only writing, so the same holder stops one open and lets the
  // other through.
  ASSERT_EQ(os2_open("home/held", 1, 0x20, &h), 0);
  long wr = kernel([] { return kopen("/home/held", O_WR, 0); });
  long rd = kernel([] {
    long fd = kopen("/home/held", O_RD, 0);
    if (fd >= 0) sys_close((unsigned int)fd);
    return fd;
  });
  os2_close(h);
  EXPECT_EQ(wr, -EBUSY);
  EXPECT_GE(rd, 0);
  EXPECT_EQ(read_host("home/held"), "held");
}

TEST_F(Zavfs, DescriptorCallsTheVfsAnswersWorkAndMappingIsNoDevice) {
  write_host("home/v", "");
  std::vector<Row> rows;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    long fd = d.call(nr::sys_open, {addr(put(ctx, "/home/v")), O_RW, 0});
    u32 n = (u32)fd;
    // F_DUPFD gives the lowest free descriptor from 10 upwards, so the answer is known and 10 can
    // be closed by number later.
    rows.push_back({"F_DUPFD", d.call(nr::sys_fcntl, {n, FCNTL_DUPFD, 10}), 10});
    rows.push_back({"F_SETFD", d.call(nr::sys_fcntl, {n, FCNTL_SETFD, 1}), 0});
    rows.push_back({"F_GETFD", d.call(nr::sys_fcntl, {n, FCNTL_GETFD, 0}), 1});
    rows.push_back({"F_SETFL", d.call(nr::sys_fcntl, {n, FCNTL_SETFL, FILE_FL_APPEND}), 0});
    rows.push_back({"F_GETFL has O_APPEND", d.call(nr::sys_fcntl, {n, FCNTL_GETFL, 0}) & FILE_FL_APPEND, FILE_FL_APPEND});
    auto* segs = static_cast<iovec*>(ctx.alloc(2 * sizeof(iovec)));
    segs[0] = {put(ctx, "ab"), 2};
    segs[1] = {put(ctx, "cde"), 3};
    rows.push_back({"writev", d.call(nr::sys_writev, {n, addr(segs), 2}), 5});
    rows.push_back({"lseek 0", d.call(nr::sys_lseek, {n, 0, 0}), 0});
    char* in = static_cast<char*>(ctx.alloc(8));
    // Read back in pieces of 1 and 4 after writing 2 and 3, so a segment boundary that was lost or
    // counted twice would show in the joined bytes.
    segs[0] = {in, 1};
    segs[1] = {in + 1, 4};
    rows.push_back({"readv", d.call(nr::sys_readv, {n, addr(segs), 2}), 5});
    rows.push_back({"read back", std::memcmp(in, "abcde", 5), 0});
    d.call(nr::sys_close, {10});
    d.call(nr::sys_close, {n});
    return 0;
  });
  expect_rows(rows);
  EXPECT_EQ(read_host("home/v"), "abcde");
  long synced = 1, ioctl = 0, slots = 0;
  unsigned long mapped = 0;
  run([&] {
    long fd = kopen("/home/v", O_RD, 0);
    if (fd < 0) return;
    synced = sys_fsync((unsigned int)fd);
    file* f = fget((unsigned int)fd);
    // do_mmap_pgoff returns an address or a negative errno in an unsigned long, which is why the
    // result is cast back before it is compared.
    mapped = do_mmap_pgoff(f, 0, 4096, PROT_READ, MAP_SHARED, 0);
    ioctl = f->f_op->ioctl(f->f_dentry->d_inode, f, 0x5401, 0);
    // Each missing operation adds 1, so 5 means that all five slots are null and the calls above
    // went through the general code.
    slots = (f->f_op->fcntl == nullptr) + (f->f_op->readv == nullptr) + (f->f_op->writev == nullptr) +
            (f->f_op->poll == nullptr) + (f->f_op->lock == nullptr);
    fput(f);
    sys_close((unsigned int)fd);
  });
  EXPECT_EQ(synced, 0);
  EXPECT_EQ((long)mapped, -ENODEV);
  EXPECT_EQ(ioctl, -ENOTTY);
  EXPECT_EQ(slots, 5) << "fcntl, readv, writev, poll and lock are the VFS's";
}

TEST_F(Zavfs, Os2sAnswersBecomeTheirOwnErrnos) {
  write_host("home/full", "");
  // 112 is OS/2's error for a full disk. The refusal is set for the write helper alone, so the
  // open before it succeeds.
  os2_.helper_refusals().refuse(sim::kHelperWrite, 112);
  long wrote = 0, opened = 0;
  run([&] {
    long fd = kopen("/home/full", O_WR, 0);
    if (fd < 0) return;
    wrote = sys_write((unsigned int)fd, "x", 1);
    sys_close((unsigned int)fd);
  });
  EXPECT_EQ(wrote, -ENOSPC);
  // 5 is access denied. This time the open helper refuses, so no descriptor comes back and there
  // is nothing to close.
  os2_.helper_refusals().refuse(sim::kHelperOpen, 5);
  opened = kernel([] { return kopen("/home/full", O_RD, 0); });
  EXPECT_EQ(opened, -EACCES);
  os2_.helper_refusals().clear();
  EXPECT_EQ(read_host("home/full"), "");
}

TEST_F(Zavfs, ReadsAndWritesThroughPointersAProgramDoesNotOwnAnswerEfaultAndTouchNothing) {
  write_host("home/bp", "bytes");
  std::string before = host_tree();
  std::vector<std::string> bad_reads, bad_writes;
  long fd = -1;
  run_program([&](sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    Door d(ctx);
    fd = d.call(nr::sys_open, {addr(put(ctx, "/home/bp")), O_RW, 0});
    if (fd < 0) return 1;
    u32 n = (u32)fd;
    bad_reads = bad_.refused(5, [&](u32 p) {
      // Back to the start before each pointer, so that 5 bytes are there to be read: at the end of
      // the file a read could answer 0 without ever using the pointer.
      d.call(nr::sys_lseek, {n, 0, 0});
      return d.call(nr::sys_read, {n, p, 5});
    });
    bad_writes = bad_.refused(5, [&](u32 p) {
      d.call(nr::sys_lseek, {n, 0, 0});
      return d.call(nr::sys_write, {n, p, 5});
    }, false);
    d.call(nr::sys_close, {n});
    return 0;
  });
  EXPECT_GE(fd, 0);
  // What follows << is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(bad_reads.empty()) << bad_reads.front();
  EXPECT_TRUE(bad_writes.empty()) << bad_writes.front();
  EXPECT_EQ(host_tree(), before);
}

// ---- sizes ----

TEST_F(Zavfs, SizeChangesReachOs2OrAreRefusedWithNothingChanged) {
  write_host("home/s", std::string(300, 's'));
  // This descriptor stays open over the next size changes, so each has to work beside it.
  long fd = kernel([] { return kopen("/home/s", O_RW, 0); });
  ASSERT_GE(fd, 0);
  iattr to = {};
  to.ia_valid = IA_SIZE;
  to.ia_size = 0;
  EXPECT_EQ(change("/home/s", to), 0);
  EXPECT_EQ(fs::file_size(host("home/s")), 0u) << "beside an open file";
  // Growing works as well as shrinking: the host file becomes 10000 bytes long without a write.
  to.ia_size = 10000;
  EXPECT_EQ(change("/home/s", to), 0);
  EXPECT_EQ(fs::file_size(host("home/s")), 10000u);
  EXPECT_EQ(see("/home/s").size, 10000);
  // O_TRUNC beside the other open.
  long trunc = kernel([] {
    long t = kopen("/home/s", O_WR | FILE_FL_TRUNC, 0);
    if (t >= 0) sys_close((unsigned int)t);
    return t;
  });
  EXPECT_GE(trunc, 0);
  EXPECT_EQ(fs::file_size(host("home/s")), 0u);
  kernel([&] { return sys_close((unsigned int)fd); });
  // An OS/2 program that denies reading and writing: refused, nothing changed.
  write_host("home/s", "keep");
  uint32_t h = 0;
  // Sharing mode 0x10 keeps everybody else out, so OS/2 refuses the resize and the answer is
  // -EBUSY. The contents are read only after the holder has closed.
  ASSERT_EQ(os2_open("home/s", 1, 0x10, &h), 0);
  to.ia_size = 1;
  EXPECT_EQ(change("/home/s", to), -EBUSY);
  os2_close(h);
  EXPECT_EQ(read_host("home/s"), "keep");
  // A file deleted on the host is not made again.
  write_host("home/gone", "g");
  nameidata held;
  // The lookup's reference is kept beyond this task, so the dentry and its inode survive while the
  // host file is removed underneath. The size change then meets an inode whose file is gone; the
  // task below releases the reference.
  long found = kernel([&] { return (long)path_lookup("/home/gone", ND_FOLLOW, &held); });
  ASSERT_EQ(found, 0);
  fs::remove(host("home/gone"));
  long changed = kernel([&] {
    iattr t = to;
    down(&held.dentry->d_inode->i_sem);
    long err = notify_change(held.dentry, &t);
    up(&held.dentry->d_inode->i_sem);
    path_release(&held);
    return err;
  });
  // OS/2 answers 110 (the open failed): no errno of its own.
  EXPECT_EQ(changed, -EIO);
  EXPECT_FALSE(fs::exists(host("home/gone")));
}

// ---- attributes ----

TEST_F(Zavfs, ModeOwnerAndTimesGoToTheSideFile) {
  write_host("home/a", "a");
  iattr a = {};
  a.ia_valid = IA_MODE;
  a.ia_mode = S_IFREG | 0640;
  EXPECT_EQ(change("/home/a", a), 0);
  // 33184 is octal 0100640, the file type together with the permissions.
  EXPECT_EQ(ea_text("home/a", "QV_MODE"), std::string("33184", 6));
  // Only fields named in ia_valid count, so the mode left over from the change above is not
  // applied again.
  a.ia_valid = IA_UID | IA_GID;
  a.ia_uid = 5;
  a.ia_gid = 6;
  EXPECT_EQ(change("/home/a", a), 0);
  EXPECT_EQ(ea_text("home/a", "QV_UID"), std::string("5", 2));
  EXPECT_EQ(ea_text("home/a", "QV_GID"), std::string("6", 2));
  // The _SET flags ask for the given times; without them the change would use the current time.
  a.ia_valid = IA_ATIME | IA_MTIME | IA_ATIME_SET | IA_MTIME_SET;
  a.ia_atime = {900000000, 0};
  a.ia_mtime = {1000000001, 0};
  EXPECT_EQ(change("/home/a", a), 0);
  sim::Meta m;
  ASSERT_TRUE(record("home/a", &m));
  EXPECT_EQ(seconds_of(m.stamps[2], m.stamps[3]), 900000000);
  EXPECT_EQ(seconds_of(m.stamps[4], m.stamps[5]), 1000000000) << "to the even second";
}

TEST_F(Zavfs, AFileCreatedShowsItsModeFromItsFirstAppearanceAndAfterEviction) {
  long fd = kernel([] {
    // A umask of 022 takes nothing away from 0600, so the mode expected below is 0100600, in
    // decimal 33152.
    current->fs->umask = 022;
    return kopen("/home/new", FILE_FL_CREAT | O_WR, 0600);
  });
  ASSERT_GE(fd, 0);
  // Written with the file: no program ever saw it without its mode.
  EXPECT_EQ(ea_text("home/new", "QV_MODE"), std::string("33152", 6));
  EXPECT_EQ(ea_text("home/new", "QV_UID"), std::string("0", 2));
  EXPECT_EQ(ea_text("home/new", "QV_GID"), std::string("0", 2));
  kernel([&] { return sys_close((unsigned int)fd); });
  Seen first = see("/home/new");
  EXPECT_EQ(first.mode, 0100600u);
  run([&] {
    // Unused dentries go first because each holds its inode; only then can invalidate_inodes drop
    // them. The next lookup has to build the inode anew from OS/2 and the side file, so a mode
    // kept only in memory would be lost.
    shrink_dcache_parent(root_);
    invalidate_inodes(sb_);
  });
  Seen after = see("/home/new");
  EXPECT_EQ(after.mode, 0100600u);
  EXPECT_NE(after.ino, first.ino) << "evicted: a new number";
}

TEST_F(Zavfs, ATimeChangeOs2RefusesStaysPendingUntilSyncAfterTheHolderCloses) {
  pending_mtime("home/p", 1200000000);
  // pending_mtime has closed the holder by now, so this second try at writing the time can open
  // the file.
  EXPECT_EQ(kernel([] { return sys_sync(); }), 0);
  sim::Meta m;
  ASSERT_TRUE(record("home/p", &m));
  EXPECT_EQ(seconds_of(m.stamps[4], m.stamps[5]), 1200000000);
}

// ---- sync ----

TEST_F(Zavfs, SyncAndFsyncAnswerAsTheirTableSays) {
  u32 before = qv_do_sync_calls;
  EXPECT_EQ(kernel([] { return sys_sync(); }), 0);
  EXPECT_EQ(qv_do_sync_calls, before + 1);
  EXPECT_FALSE(printed("Emergency Sync complete"));
  EXPECT_EQ(kernel([] { return sys_fsync(77); }), -EBADF);
  EXPECT_EQ(kernel([] { return sys_fdatasync(77); }), -EBADF);
  long dir = kernel([] {
    long fd = kopen("/", O_RD | FILE_FL_DIRECTORY, 0);
    long err = fd < 0 ? fd : sys_fsync((unsigned int)fd);
    if (fd >= 0) sys_close((unsigned int)fd);
    return err;
  });
  EXPECT_EQ(dir, 0) << "a directory's fsync takes its listing again";
  // The synchronous-write flag is set only for the call.
  write_host("home/f", "f");
  static u32 flags_in_call;
  // A static copy of the file's operations in which only fsync is replaced. Both it and
  // flags_in_call are static because the replacement is a plain function pointer and cannot
  // capture anything.
  static file_operations probe;
  // All bits set, so the flag counts as still on unless the line after the call really ran.
  u32 flags_after = 0xFFFFFFFF;
  long answer = 1;
  run([&] {
    long fd = kopen("/home/f", O_RD, 0);
    if (fd < 0) return;
    file* f = fget((unsigned int)fd);
    probe = *f->f_op;
    probe.fsync = [](file*, dentry*, int) {
      flags_in_call = current->flags;
      return -EIO;
    };
    const file_operations* real = f->f_op;
    f->f_op = &probe;
    answer = sys_fdatasync((unsigned int)fd);
    flags_after = current->flags;
    // The real table goes back before the file is given up, so that nothing afterwards reaches the
    // probe.
    f->f_op = real;
    fput(f);
    sys_close((unsigned int)fd);
  });
  EXPECT_EQ(answer, -EIO) << "the operation's error comes back";
  EXPECT_NE(flags_in_call & PF_SYNCWRITE, 0u);
  EXPECT_EQ(flags_after & PF_SYNCWRITE, 0u);
}

TEST_F(Zavfs, TheEndOfInitialisationWithItsSyncFlagWritesAPendingChange) {
  pending_mtime("home/init", 1400000000);
  static std::atomic<int> stage{0};
  static s32 rc = 1;
  uint16_t pid = start_program(
      [](sim::ProgramContext& ctx) {
        Door d(ctx);
        auto* p = static_cast<_QVIOCPA_UTL_INIT_FINISHED*>(ctx.alloc(sizeof(_QVIOCPA_UTL_INIT_FINISHED)));
        p->rc = 77;
        p->exit_flags = QV_INIT_FINISHED_SYNC;
        // stage is 1 before the call and 2 after it, so the final check proves that the ioctl came
        // back and did not merely end with the program.
        stage = 1;
        d.ioctl(QV_IOCTL_UTL, QV_UTL_INIT_FINISHED, p, sizeof *p);
        rc = p->rc;
        stage = 2;
        return 0;
      },
      true);
  // The record is read as soon as initialisation has ended and before any shutdown. A shutdown
  // syncs as well and would hide a time that was not written here.
  ASSERT_TRUE(wait_until([this] { return init_count_ == 0; }, 20000));
  sim::Meta m;
  ASSERT_TRUE(record("home/init", &m));
  EXPECT_EQ(seconds_of(m.stamps[4], m.stamps[5]), 1400000000) << "written before OS/2 went on";
  // The program's call is still to return, so the machine is shut down in its two steps before the
  // program is waited for. Only after that wait are stage and rc final.
  shutdown(0);
  shutdown(1);
  wait_program(pid);
  EXPECT_EQ(stage, 2);
  EXPECT_EQ(rc, 0);
}

TEST_F(Zavfs, ShutdownSyncsOnceAndWritesWhatWasPending) {
  // The mode needs no open: its EA is written at once; the time waits for the holder.
  pending_mtime("home/sd", 1300000000, IA_MODE);
  EXPECT_EQ(ea_text("home/sd", "QV_MODE"), std::string("33152", 6));
  u32 before = qv_do_sync_calls;
  shutdown(0);
  // Exactly one sync for the first step of the shutdown; the pending time has to be on the side
  // file before the second step is run.
  EXPECT_EQ(qv_do_sync_calls, before + 1);
  sim::Meta m;
  ASSERT_TRUE(record("home/sd", &m));
  EXPECT_EQ(seconds_of(m.stamps[4], m.stamps[5]), 1300000000);
  shutdown(1);
}

// A drive file has no poll operation: poll and select find it ready for reading and writing.
TEST_F(Zavfs, ADriveFileIsReadyForPollAndSelect) {
  write_host("home/ready", "r");
  std::vector<Row> rows;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    long fd = d.call(nr::sys_open, {addr(put(ctx, "/home/ready")), O_RW, 0});
    auto* pfd = static_cast<tavro::pollfd*>(ctx.alloc(sizeof(tavro::pollfd)));
    *pfd = {(s32)fd, (s16)0xFFFF, 0};
    rows.push_back({"poll", d.call(nr::sys_poll, {addr(pfd), 1, 0}), 1});
    // 0x145 is POLLIN, POLLOUT, POLLRDNORM and POLLWRNORM together: 1 + 4 + 0x40 + 0x100.
    rows.push_back({"... answers the default mask", pfd->revents, 0x145});
    // Two descriptor sets of 128 bytes, 1024 bits each: the read set starts at word 0 and the
    // write set at word 32.
    auto* sets = static_cast<u32*>(ctx.alloc(2 * 128));
    std::memset(sets, 0, 2 * 128);
    sets[0] = sets[32] = 1u << fd;
    // select counts a descriptor once for each set it is ready in, so one file gives 2. The shift
    // above holds only for descriptors below 32, which fits a program that has opened a single
    // file.
    rows.push_back({"select for reading and writing", d.call(nr::sys_select, {(u32)fd + 1, addr(sets), addr(sets + 32), 0, 0}), 2});
    d.call(nr::sys_close, {(u32)fd});
    return 0;
  });
  expect_rows(rows);
}

}  // namespace
