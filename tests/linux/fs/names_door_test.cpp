// Names, links, mounts and the name-space operations as OS/2 programs make them through the
// door, with every name in the program's own memory, some of it placed where a hostile program
// puts it: at the end of its half, against a hole, in the driver's memory. After each table a
// kernel task looks at what was left, the caches hold what they held before, and the drive is
// as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/names_fixture.h"

#include "asm/errno.h"
#include "linux/err.h"
#include "linux/fs_struct.h"
#include "linux/mount.h"
#include "linux/namespace.h"
#include "linux/sched.h"
#include "linux/syscalls.h"
#include "os2/devhlp.h"

namespace {

using namespace tavro;
using door::BadPointers;
using door::Door;
using names::addr;
using names::found;
using names::KernelNames;
using names::missing;
using names::put;
using namespace names::calls;

constexpr u32 kPage = 4096;
constexpr u32 kUserTop = 0xC0000000;
// This is 0xBFFFF000. map() must have mapped this page before a test writes text that ends at
// kUserTop.
constexpr u32 kLastPage = kUserTop - kPage;

// One call of a table: its names (b: the second name of link, rename and symlink, the type
// of mount) placed in the program's memory, its mode and device.
struct Op {
  // The label printed when the answer differs from `want`; it plays no part in the call.
  const char* what;
  u32 nr;
  const char* a;
  const char* b;
  // Only mknod is given both. mkdir is given `mode` alone, and the other calls ignore the two
  // fields, so their rows carry 0.
  u32 mode, dev;
  // The exact answer of the call: 0, or a negative errno such as -ENOENT.
  long want;
};

// Picks the argument list from the call number and from whether `b` is set, since the calls take
// their names in different positions. The names are put into the program's memory first, so the
// door is handed program addresses and not the test's own string literals.
long make(Door& d, sim::ProgramContext& ctx, const Op& op) {
  u32 a = addr(put(ctx, op.a));
  // Mount has to be tested before `b`: its `b` is the type and belongs in third place, after a
  // null device name. The next line would pass it as the second argument, where mount expects the
  // directory.
  if (op.nr == nr::sys_mount) return d.call(nr::sys_mount, {0, a, addr(put(ctx, op.b)), 0, 0});
  // The order is the one the calls expect, old name and then new name. For symlink, `a` is the
  // text of the link and `b` the name that is made.
  if (op.b) return d.call(op.nr, {a, addr(put(ctx, op.b))});
  if (op.nr == nr::sys_mknod) return d.call(op.nr, {a, op.mode, op.dev});
  if (op.nr == nr::sys_mkdir) return d.call(op.nr, {a, op.mode});
  // What remains are the calls that take a single name, unlink and rmdir.
  return d.call(op.nr, {a});
}

// Adds the awkward addresses to the fixture: a page of driver memory that holds a good name, the
// hole and never mapped entries of `bad_`, and the last page of the program's half. map() is
// needed in each program that writes next to the hole or at the top, because place_before() stores
// straight through the address.
class NamesDoor : public names::Names {
 protected:
  NamesDoor() : bad_(tm_.machine()) {}
  void SetUp() override {
    Names::SetUp();
    // The assertion leaves SetUp() when the allocation fails, so the copy below does not write
    // through a `driver_` that is still 0.
    ASSERT_EQ(tm_.machine().vm().alloc(VMDHA_FIXED, kPage, sim::kAnyPhys, &driver_), 0);
    // Five bytes are the four characters of "/drv" and the NUL. The name is therefore well formed,
    // and a refusal can only be about where it lies.
    std::memcpy(reinterpret_cast<void*>(driver_), "/drv", 5);
  }

  // In the program: the hole page's neighbours mapped, and the last page below the kernel half.
  void map(sim::ProgramContext& ctx) {
    bad_.map_into(ctx);
    ASSERT_TRUE(tm_.machine().vm().map_program(kLastPage, kPage, true, ctx.pid));
  }
  // The first byte of the hole above the fixture's mapped page.
  u32 hole() const {
    // The entry's address is the last mapped byte, so the hole starts one byte further on. A
    // result of 0 means that the list has no entry of that name; it is not an address to place
    // text before.
    for (const BadPointers::Entry& e : bad_.list(2))
      if (std::string(e.name) == "into a hole") return e.addr + 1;
    return 0;
  }
  u32 never_mapped() const {
    for (const BadPointers::Entry& e : bad_.list(1))
      if (std::string(e.name) == "never mapped") return e.addr;
    return 0;
  }
  // text placed to end exactly at `end` (its NUL, when it has one, the last byte before it).
  static u32 place_before(u32 end, const std::string& text) {
    // For example, "/z" with its NUL is 3 bytes, so before 0xC0000000 it starts at 0xBFFFFFFD and
    // the NUL lies at 0xBFFFFFFF. The size counts a NUL only when the caller put one into the
    // string.
    u32 at = end - static_cast<u32>(text.size());
    std::memcpy(reinterpret_cast<void*>(at), text.data(), text.size());
    return at;
  }

  // Each call of the table from one uncaptured program, answering as the table says.
  template <size_t N>
  void expect_answers(const Op (&ops)[N]) {
    // The answers are collected inside the program and compared after it has ended. The rows run
    // in order through one Door, and later rows rely on what earlier ones made, so moving or
    // removing a row can change the answers of those after it.
    std::vector<long> got;
    run_program([&](sim::ProgramContext& ctx) {
      Door d(ctx);
      for (const Op& op : ops) got.push_back(make(d, ctx, op));
      return 0;
    });
    // Checked before the loop so that a program that ended early is reported here, instead of
    // `got` being read past its end.
    ASSERT_EQ(got.size(), N);
    for (size_t i = 0; i < N; i++) EXPECT_EQ(got[i], ops[i].want) << ops[i].what;
  }

  BadPointers bad_;
  u32 driver_ = 0;
};

// ---- names ----

TEST_F(NamesDoor, NamesAreCopiedFromTheProgramsOwnMemoryOnly) {
  // One name tried with two calls. Where a row makes only one of them, the other column is 0 on
  // both sides and says nothing.
  struct Row {
    const char* what;
    long mkdir, mount;
  };
  std::vector<Row> rows;
  run_program([&](sim::ProgramContext& ctx) {
    map(ctx);
    Door d(ctx);
    char* ramfs = put(ctx, "ramfs");
    auto both = [&](const char* what, u32 name) {
      // A braced list is evaluated from left to right, so mkdir comes before mount with the same
      // name. The type is a good one each time, which leaves the directory name as the only thing
      // that can fail.
      rows.push_back({what, d.call(nr::sys_mkdir, {name, 0755}), d.call(nr::sys_mount, {0, name, addr(ramfs), 0, 0})});
    };
    both("empty", addr(put(ctx, "")));
    both("null", 0);
    both("never mapped", never_mapped());
    // The two characters are the last mapped bytes and no NUL follows them, so reading on for the
    // end of the name runs into the hole and gives -EFAULT.
    both("running into a hole", place_before(hole(), "/a"));
    // The limit of 4096 bytes includes the NUL. A name with none in its first 4096 bytes is too
    // long, even though the memory can be read.
    both("4096 bytes without a NUL", addr(put(ctx, std::string(4096, 'a'))));
    // The longest name that fits: 4095 characters and the NUL make 4096 bytes. It is accepted as a
    // name and resolves to the root, which exists, hence -EEXIST and not -ENAMETOOLONG.
    rows.push_back({"4095 slashes", d.call(nr::sys_mkdir, {addr(put(ctx, std::string(4095, '/'))), 0755}), 0});
    rows.push_back({"NUL on the last byte", d.call(nr::sys_mkdir, {place_before(kUserTop, std::string("/z") + '\0'), 0755}),
                    0});
    // Ten readable bytes without a NUL, directly below the kernel half. The expected answer is
    // -ENAMETOOLONG, whereas the same situation at a hole gives -EFAULT: the end of the program's
    // half cuts the name short and is not treated as a bad address.
    rows.push_back({"ending 10 bytes below the kernel half",
                    d.call(nr::sys_mkdir, {place_before(kUserTop, std::string(10, 'b')), 0755}), 0});
    // The page is mapped and holds "/drv", yet a program must get -EFAULT for it. The kernel task
    // further down makes the directory from this same address.
    rows.push_back({"a driver address", d.call(nr::sys_mkdir, {driver_, 0755}), 0});
    // The name has to be written again because the ten bytes of 'b' overwrote it. The directory it
    // names was made by the "NUL on the last byte" row.
    rows.push_back({"mount on a name ending on the last byte", 0,
                    d.call(nr::sys_mount, {0, place_before(kUserTop, std::string("/z") + '\0'), addr(ramfs), 0, 0})});
    return 0;
  });
  const Row want[] = {{"empty", -ENOENT, -ENOENT},
                      {"null", -EFAULT, -EFAULT},
                      {"never mapped", -EFAULT, -EFAULT},
                      {"running into a hole", -EFAULT, -EFAULT},
                      {"4096 bytes without a NUL", -ENAMETOOLONG, -ENAMETOOLONG},
                      {"4095 slashes", -EEXIST, 0},
                      {"NUL on the last byte", 0, 0},
                      {"ending 10 bytes below the kernel half", -ENAMETOOLONG, 0},
                      {"a driver address", -EFAULT, 0},
                      {"mount on a name ending on the last byte", 0, 0}};
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].mkdir, want[i].mkdir) << want[i].what;
    EXPECT_EQ(rows[i].mount, want[i].mount) << want[i].what;
  }
  long from_kernel = kernel([&] { return sys_mkdir(reinterpret_cast<const char*>(driver_), 0700); });
  EXPECT_EQ(from_kernel, 0) << "a kernel task may name the driver's memory";
  // The type is ramfs because the lookup crosses onto the mount and sees its root, not the rootfs
  // directory underneath.
  EXPECT_EQ(find("/z"), found(S_IFDIR | 0755, 2, "ramfs"));
  EXPECT_EQ(find("/drv"), found(S_IFDIR | 0700, 2, "rootfs"));
  EXPECT_EQ(find("/a"), missing());
  // The mount has to go first, since rmdir of a mount point answers -EBUSY. Only the last result
  // is returned, so anything left behind has to show in the in_use() comparison below.
  kernel([] {
    KernelNames k;
    sys_umount(k("/z"), 0);
    sys_rmdir(k("/z"));
    return (long)sys_rmdir(k("/drv"));
  });
  EXPECT_EQ(in_use(), baseline_);
}

// ---- links ----

TEST_F(NamesDoor, LinksResolveWithinTheirLimitsAndNeverLeaveTheRoot) {
  std::vector<long> got;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    // One name makes a call with a mode, as mkdir takes it; two names make a call without one, as
    // symlink takes them. The answer goes into `got`, so each use needs its place in `want`.
    auto call = [&](u32 nr, std::initializer_list<std::string> names, u32 mode = 0755) {
      std::vector<u32> a;
      for (const std::string& n : names) a.push_back(addr(put(ctx, n)));
      long r = a.size() == 1 ? d.call(nr, {a[0], mode}) : d.call(nr, {a[0], a[1]});
      got.push_back(r);
    };
    call(nr::sys_mkdir, {"/t"});
    got.push_back(d.call(nr::sys_mount, {0, addr(put(ctx, "/t")), addr(put(ctx, "ramfs")), 0, 0}));
    call(nr::sys_mkdir, {"/t/x"});
    // The text is relative, so it is resolved from the directory that holds the link and leads to
    // /t/x. Each link made in the loop points to the one before it: l6 to l5, and so on down to
    // l1.
    call(nr::sys_symlink, {"x", "/t/l1"});
    for (int i = 2; i <= 6; i++)
      call(nr::sys_symlink, {"l" + std::to_string(i - 1), "/t/l" + std::to_string(i)});
    // Following l5 goes through l4, l3, l2 and l1, which is five links deep and still allowed.
    // Starting from l6 makes it six, and the answer is -ELOOP.
    call(nr::sys_mkdir, {"/t/l5/five"});
    call(nr::sys_mkdir, {"/t/l6/six"});
    // This link leads back to its own directory, so each "s/" in a path follows one link and stays
    // in /t. The links come one after another and are not nested, which tests the limit on the
    // total: 40 pass and 41 give -ELOOP.
    call(nr::sys_symlink, {".", "/t/s"});
    std::string forty = "/t/", forty_one = "/t/";
    for (int i = 0; i < 40; i++) forty += "s/";
    forty_one = forty + "s/";
    call(nr::sys_mkdir, {forty + "forty"});
    call(nr::sys_mkdir, {forty_one + "fortyone"});
    return 0;
  });
  std::vector<long> want = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -ELOOP, 0, 0, -ELOOP};
  EXPECT_EQ(got, want);
  EXPECT_EQ(find("/t/x/five"), found(S_IFDIR | 0755, 2, "ramfs")) << "through five nested links";
  EXPECT_EQ(find("/t/x/six"), missing());
  EXPECT_EQ(find("/t/forty"), found(S_IFDIR | 0755, 2, "ramfs"));
  EXPECT_EQ(find("/t/fortyone"), missing());

  // Process 1's root and working directory moved to /t: the uncaptured programs that share
  // them stay below.
  kernel([] {
    nameidata t;
    path_lookup("/t", ND_FOLLOW, &t);
    set_fs_root(init_process()->fs, t.mnt, t.dentry);
    set_fs_pwd(init_process()->fs, t.mnt, t.dentry);
    // set_fs_root() and set_fs_pwd() take references of their own, so the one that path_lookup()
    // gave is dropped here. Kept, it would hold the mount on /t busy.
    path_release(&t);
    return 0L;
  });
  std::vector<long> below;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    // With /t as the root, ".." at the top stays where it is, so the name comes out as /t/up.
    below.push_back(d.call(nr::sys_mkdir, {addr(put(ctx, "/../../up")), 0755}));
    // The link is made as /t/out. Its two steps up are taken when the next call follows it, and
    // they too stop at the program's root, which puts "through" directly in /t.
    below.push_back(d.call(nr::sys_symlink, {addr(put(ctx, "../..")), addr(put(ctx, "/out"))}));
    below.push_back(d.call(nr::sys_mkdir, {addr(put(ctx, "/out/through")), 0755}));
    // Starts from the working directory, /t: into x, back to /t, then two more steps up that go
    // nowhere, giving /t/rel.
    below.push_back(d.call(nr::sys_mkdir, {addr(put(ctx, "x/../../../rel")), 0755}));
    return 0;
  });
  // Has to come before remove_t(): as long as process 1 has its root and working directory in /t,
  // it holds references to that mount. Later programs that share them also need the real root
  // back.
  kernel([] {
    fs_struct* fs = init_process()->fs;
    vfsmount* rootfs = current->namespace_->root;
    set_fs_root(fs, rootfs, rootfs->mnt_root);
    set_fs_pwd(fs, rootfs, rootfs->mnt_root);
    return 0L;
  });
  EXPECT_EQ(below, (std::vector<long>{0, 0, 0, 0}));
  for (const char* name : {"/t/up", "/t/through", "/t/rel"}) EXPECT_EQ(find(name), found(S_IFDIR | 0755, 2, "ramfs")) << name;
  for (const char* name : {"/up", "/through", "/rel"}) EXPECT_EQ(find(name), missing()) << name;
  remove_t();
  EXPECT_EQ(in_use(), baseline_);
}

// ---- mounts ----

TEST_F(NamesDoor, MountCallsAnswerAsTheTableSays) {
  // Makes "testfs" a known type, so that the rows below can mount it and `vfs::type_calls` can
  // show the data that reached it.
  kernel([] { return (long)register_filesystem(&vfs::test_type); });
  struct Row {
    const char* what;
    long answer;
  };
  std::vector<Row> got;
  run_program([&](sim::ProgramContext& ctx) {
    map(ctx);
    Door d(ctx);
    // A null string becomes address 0, which is how the rows without a device name pass a null
    // pointer.
    auto p = [&](const char* s) { return s ? addr(put(ctx, s)) : 0u; };
    // `type` and `data` are addresses, not strings, so a row can place them against the hole or at
    // the end of the program's half, or leave them null for bind, move and remount.
    auto mount = [&](const char* what, const char* dev, const char* dir, u32 type, u32 flags, u32 data = 0) {
      got.push_back({what, d.call(nr::sys_mount, {p(dev), p(dir), type, flags, data})});
    };
    auto typed = [&](const char* t) { return p(t); };
    // The mkdir and mknod calls made directly here only prepare the tree, and their answers are
    // not recorded. If one fails, it shows in the mount rows that use its name.
    d.call(nr::sys_mkdir, {p("/t"), 0755});
    mount("ramfs on /t", nullptr, "/t", typed("ramfs"), 0);
    for (const char* dir : {"/t/ro", "/t/r2", "/t/dir", "/t/m", "/t/n", "/t/h", "/t/dt", "/t/dt2", "/t/b"})
      d.call(nr::sys_mkdir, {p(dir), 0755});
    d.call(nr::sys_mknod, {p("/t/file"), S_IFREG | 0644, 0});
    mount("old magic with read-only", nullptr, "/t/ro", typed("ramfs"), 0xC0ED0000 | MS_RDONLY);
    got.push_back({"making a name on it", d.call(nr::sys_mkdir, {p("/t/ro/x"), 0755})});
    // The kernel knows rootfs but does not let a program mount it: -EINVAL, against -ENODEV for a
    // type it does not know. Both attempts leave /t/r2 unmounted.
    mount("rootfs", nullptr, "/t/r2", typed("rootfs"), 0);
    mount("an unknown type", nullptr, "/t/r2", typed("nosuchfs"), 0);
    mount("a missing directory", nullptr, "/t/missing", typed("ramfs"), 0);
    mount("a directory bound onto a file", "/t/dir", "/t/file", 0, MS_BIND);
    mount("a directory bound onto a directory", "/t/dir", "/t/b", 0, MS_BIND);
    mount("a mount moved onto a file", "/t/ro", "/t/file", 0, MS_MOVE);
    mount("ramfs on /t/m", nullptr, "/t/m", typed("ramfs"), 0);
    d.call(nr::sys_mkdir, {p("/t/m/sub"), 0755});
    mount("a mount moved below itself", "/t/m", "/t/m/sub", 0, MS_MOVE);
    // /t/dir was the source of a bind, which does not make it the root of a mount. Remount and
    // umount both want such a root and answer -EINVAL.
    mount("a remount off a mount's root", nullptr, "/t/dir", 0, MS_REMOUNT);
    got.push_back({"a umount off a mount's root", d.call(nr::sys_umount, {p("/t/dir"), 0})});
    mount("ramfs without devices on /t/n", nullptr, "/t/n", typed("ramfs"), MS_NODEV);
    mount("a remount without set-id", nullptr, "/t/n", 0, MS_REMOUNT | MS_NOSUID);
    // The six bytes "ramfs" and NUL end right at the hole. The type counts as readable although a
    // whole page from its start is not, so the mount succeeds.
    mount("a type ending 6 bytes before a hole", nullptr, "/t/h", place_before(hole(), std::string("ramfs") + '\0'),
          0);
    // No NUL among these bytes, and only 256 of them before the kernel half. The mount must take
    // what is there and not fail for want of a full page.
    std::memset(reinterpret_cast<void*>(kUserTop - 256), 'D', 256);
    mount("data in the last 256 bytes", nullptr, "/t/dt", typed("testfs"), 0, kUserTop - 256);
    mount("unmapped data", nullptr, "/t/dt2", typed("testfs"), 0, never_mapped());
    // The bytes can be read, but without a NUL they are no type name: -EINVAL, where a path of
    // that kind gives -ENAMETOOLONG. /t/dt2 is free for this row because the one before it failed.
    mount("a type of 4096 bytes without a NUL", nullptr, "/t/dt2", addr(put(ctx, std::string(4096, 'x'))),
          0);
    return 0;
  });
  const Row want[] = {{"ramfs on /t", 0},
                      {"old magic with read-only", 0},
                      {"making a name on it", -EROFS},
                      {"rootfs", -EINVAL},
                      {"an unknown type", -ENODEV},
                      {"a missing directory", -ENOENT},
                      {"a directory bound onto a file", -ENOTDIR},
                      {"a directory bound onto a directory", 0},
                      {"a mount moved onto a file", -EINVAL},
                      {"ramfs on /t/m", 0},
                      {"a mount moved below itself", -ELOOP},
                      {"a remount off a mount's root", -EINVAL},
                      {"a umount off a mount's root", -EINVAL},
                      {"ramfs without devices on /t/n", 0},
                      {"a remount without set-id", 0},
                      {"a type ending 6 bytes before a hole", 0},
                      {"data in the last 256 bytes", 0},
                      {"unmapped data", -EFAULT},
                      {"a type of 4096 bytes without a NUL", -EINVAL}};
  ASSERT_EQ(got.size(), std::size(want));
  // Rows are matched by position alone and the label printed is the one in `want`, so both lists
  // must keep the same order.
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].answer, want[i].answer) << want[i].what;

  // What the mounts are now.
  s32 n_flags = -1;
  // The starting values, -1 above and 0 here, are ones the checks below reject, so a failed lookup
  // cannot pass for a good answer.
  u32 ro_flags = 0;
  kernel([&] {
    nameidata nd;
    // path_lookup() returns 0 on success and then holds references, so path_release() belongs
    // inside the branch. A reference left over would keep the mount busy for remove_t().
    if (!path_lookup("/t/n", ND_FOLLOW, &nd)) {
      n_flags = nd.mnt->mnt_flags;
      path_release(&nd);
    }
    if (!path_lookup("/t/ro", ND_FOLLOW, &nd)) {
      ro_flags = nd.mnt->mnt_sb->s_flags;
      path_release(&nd);
    }
    return 0L;
  });
  // Compared for equality, so the MNT_NODEV of the first mount must be gone as well.
  EXPECT_EQ(n_flags, MNT_NOSUID) << "the remount's flags replaced the mount's";
  // SB_ACTIVE is the kernel's own mark on a live instance and is masked out. Any other bit left
  // over from the mount flags would fail the comparison.
  EXPECT_EQ(ro_flags & ~SB_ACTIVE, MS_RDONLY) << "the magic is gone, the instance is read-only";
  // Three links are the usual two of a directory and one for its child "sub", so this is still the
  // root of the ramfs mounted there.
  EXPECT_EQ(find("/t/m"), found(S_IFDIR | 0755, 3, "ramfs")) << "not moved";
  EXPECT_EQ(find("/t/h"), found(S_IFDIR | 0755, 2, "ramfs"));
  EXPECT_EQ(find("/t/b"), found(S_IFDIR | 0755, 2, "ramfs")) << "the bound directory";
  EXPECT_EQ(find("/t/dt"), found(S_IFDIR | 0755, 2, "testfs"));
  EXPECT_EQ(find("/t/file"), found(S_IFREG | 0644, 1, "ramfs"));
  ASSERT_TRUE(vfs::type_calls.had_data);
  EXPECT_EQ(std::string(vfs::type_calls.data, 256), std::string(256, 'D'));
  // The length is given on both sides, so the comparison covers all 3840 bytes and does not stop
  // at the first NUL.
  EXPECT_EQ(std::string(vfs::type_calls.data + 256, 4096 - 256), std::string(4096 - 256, '\0'))
      << "the rest of the page is zeros";
  remove_t();
  EXPECT_EQ(in_use(), baseline_);
}

// ---- the name-space operations ----

TEST_F(NamesDoor, TheNameSpaceOperationsAnswerAsTheTableSays) {
  // Each row works on the tree the earlier rows left. After "link file file2" both names are one
  // inode, so renaming one onto the other answers 0 and removes neither; that is why the last row
  // can still unlink file2, which leaves /t/file with one link. The failing renames likewise leave
  // their names in place for the rows that follow.
  const Op ops[] = {
      {"mkdir /t", nr::sys_mkdir, "/t", nullptr, 0755, 0, 0},
      {"mount ramfs on /t", nr::sys_mount, "/t", "ramfs", 0, 0, 0},
      {"mkdir 07777", nr::sys_mkdir, "/t/d7777", nullptr, 07777, 0, 0},
      {"mknod a set-user-id file", nr::sys_mknod, "/t/suid", nullptr, S_IFREG | 04755, 0, 0},
      {"mknod of a directory mode", nr::sys_mknod, "/t/nodir", nullptr, S_IFDIR | 0755, 0, -EPERM},
      {"mknod of a link mode", nr::sys_mknod, "/t/nolink", nullptr, S_IFLNK | 0777, 0, -EINVAL},
      {"mknod of a FIFO", nr::sys_mknod, "/t/fifo", nullptr, S_IFIFO | 0644, 0x0501, 0},
      {"mknod of a character device", nr::sys_mknod, "/t/chr", nullptr, S_IFCHR | 0600, 0x0501, 0},
      {"mknod of a block device", nr::sys_mknod, "/t/blk", nullptr, S_IFBLK | 0600, 0x1230FE45, 0},
      {"mknod of a plain file", nr::sys_mknod, "/t/file", nullptr, 0644, 0, 0},
      {"mkdir dir", nr::sys_mkdir, "/t/dir", nullptr, 0755, 0, 0},
      {"unlink file/", nr::sys_unlink, "/t/file/", nullptr, 0, 0, -ENOTDIR},
      {"unlink dir/", nr::sys_unlink, "/t/dir/", nullptr, 0, 0, -EISDIR},
      {"unlink a missing x/", nr::sys_unlink, "/t/x/", nullptr, 0, 0, -ENOENT},
      {"mkdir newdir/", nr::sys_mkdir, "/t/newdir/", nullptr, 0755, 0, 0},
      {"mknod newfile/", nr::sys_mknod, "/t/newfile/", nullptr, S_IFREG | 0644, 0, -ENOENT},
      {"rmdir .", nr::sys_rmdir, "/t/dir/.", nullptr, 0, 0, -EINVAL},
      {"rmdir ..", nr::sys_rmdir, "/t/dir/..", nullptr, 0, 0, -ENOTEMPTY},
      {"rmdir /", nr::sys_rmdir, "/", nullptr, 0, 0, -EBUSY},
      {"mkdir the mount point", nr::sys_mkdir, "/t/mnt", nullptr, 0755, 0, 0},
      {"mount ramfs on it", nr::sys_mount, "/t/mnt", "ramfs", 0, 0, 0},
      {"rmdir a mount point", nr::sys_rmdir, "/t/mnt", nullptr, 0, 0, -EBUSY},
      {"mkdir dir/sub", nr::sys_mkdir, "/t/dir/sub", nullptr, 0755, 0, 0},
      {"rmdir a directory with a child", nr::sys_rmdir, "/t/dir", nullptr, 0, 0, -ENOTEMPTY},
      {"unlink a directory", nr::sys_unlink, "/t/newdir", nullptr, 0, 0, -EISDIR},
      {"link file file2", nr::sys_link, "/t/file", "/t/file2", 0, 0, 0},
      {"rename onto a hard link of itself", nr::sys_rename, "/t/file", "/t/file2", 0, 0, 0},
      {"rename dir into itself", nr::sys_rename, "/t/dir", "/t/dir/sub/in", 0, 0, -EINVAL},
      {"rename dir/sub onto dir", nr::sys_rename, "/t/dir/sub", "/t/dir", 0, 0, -ENOTEMPTY},
      {"rename a directory over a file", nr::sys_rename, "/t/newdir", "/t/file", 0, 0, -ENOTDIR},
      {"rename a file over a directory", nr::sys_rename, "/t/file", "/t/newdir", 0, 0, -EISDIR},
      {"rename a file with a trailing slash", nr::sys_rename, "/t/file/", "/t/other", 0, 0, -ENOTDIR},
      {"rename across mounts", nr::sys_rename, "/t/file", "/t/mnt/file", 0, 0, -EXDEV},
      {"link across mounts", nr::sys_link, "/t/file", "/t/mnt/file", 0, 0, -EXDEV},
      {"symlink lnk to file", nr::sys_symlink, "file", "/t/lnk", 0, 0, 0},
      {"link of a symlink", nr::sys_link, "/t/lnk", "/t/lnk2", 0, 0, 0},
      {"link of a directory", nr::sys_link, "/t/dir", "/t/dir2", 0, 0, -EPERM},
      {"mkdir an existing name", nr::sys_mkdir, "/t/file", nullptr, 0755, 0, -EEXIST},
      {"mknod an existing name", nr::sys_mknod, "/t/dir", nullptr, S_IFIFO | 0644, 0, -EEXIST},
      {"symlink an existing name", nr::sys_symlink, "x", "/t/file", 0, 0, -EEXIST},
      {"link to an existing name", nr::sys_link, "/t/file", "/t/dir", 0, 0, -EEXIST},
      {"rename a directory within /t", nr::sys_rename, "/t/newdir", "/t/renamed", 0, 0, 0},
      {"unlink the hard link", nr::sys_unlink, "/t/file2", nullptr, 0, 0, 0},
  };
  expect_answers(ops);

  // The umask of process 1, 022, applies to what its uncaptured programs make.
  const std::pair<const char*, names::Found> left[] = {
      {"/t/d7777", found(S_IFDIR | 01755, 2, "ramfs")},
      {"/t/suid", found(S_IFREG | 04755, 1, "ramfs")},
      {"/t/nodir", missing()},
      {"/t/nolink", missing()},
      {"/t/fifo", found(S_IFIFO | 0644, 1, "ramfs", 0)},
      {"/t/chr", found(S_IFCHR | 0600, 1, "ramfs", 0x00500001)},
      {"/t/blk", found(S_IFBLK | 0600, 1, "ramfs", 0x0FE12345)},
      {"/t/file", found(S_IFREG | 0644, 1, "ramfs")},
      {"/t/file2", missing()},
      {"/t/newfile", missing()},
      {"/t/mnt", found(S_IFDIR | 0755, 2, "ramfs")},
      {"/t/dir", found(S_IFDIR | 0755, 3, "ramfs")},
      {"/t/dir/sub", found(S_IFDIR | 0755, 2, "ramfs")},
      {"/t/renamed", found(S_IFDIR | 0755, 2, "ramfs")},
      {"/t/newdir", missing()},
      {"/t/dir2", missing()},
  };
  // The device numbers are regrouped: 0x0501 is major 5, minor 1 and is found as 0x00500001. In
  // 0x1230FE45 the major is 0xFE and the minor 0x12345, its high digits lying above the major,
  // which gives 0x0FE12345. The FIFO's 0x0501 is dropped. mkdir keeps only the sticky bit beyond
  // the permissions, so 07777 under umask 022 becomes 01755, while mknod keeps the set-user-id
  // bit.
  for (const auto& [name, want] : left) EXPECT_EQ(find(name), want) << name;
  // The link of the link is a second name of the link, not of its target.
  EXPECT_EQ(find("/t/lnk2", 0), found(S_IFLNK | 0777, 2, "ramfs"));
  // Without the 0 the link is followed: its text "file" is resolved from /t and leads to the plain
  // file.
  EXPECT_EQ(find("/t/lnk2"), found(S_IFREG | 0644, 1, "ramfs"));
  remove_t();
  EXPECT_EQ(in_use(), baseline_);
}

// ---- a whole session ----

TEST_F(NamesDoor, ASessionOfOneProgramIsTheTreeTheNextOnesSee) {
  // The link's text "a/b" is only looked up on use. After the rename of b to c it leads nowhere,
  // so mkdir through it gives -ENOENT, yet the name /t/l still exists and a new symlink there
  // gives -EEXIST. unlink removes the link itself, and the new one leads to c.
  const Op first[] = {
      {"mkdir /t", nr::sys_mkdir, "/t", nullptr, 0755, 0, 0},
      {"mount ramfs on it", nr::sys_mount, "/t", "ramfs", 0, 0, 0},
      {"mkdir from process 1's working directory, the root", nr::sys_mkdir, "t/a", nullptr, 0755, 0, 0},
      {"mkdir /t/a/b", nr::sys_mkdir, "/t/a/b", nullptr, 0700, 0, 0},
      {"symlink l to a/b", nr::sys_symlink, "a/b", "/t/l", 0, 0, 0},
      {"a FIFO through the link", nr::sys_mknod, "/t/l/fifo", nullptr, S_IFIFO | 0600, 0, 0},
      {"a file", nr::sys_mknod, "/t/a/file", nullptr, S_IFREG | 0640, 0, 0},
      {"its second name through the link", nr::sys_link, "/t/a/file", "/t/l/file", 0, 0, 0},
      {"rename b to c", nr::sys_rename, "/t/a/b", "/t/a/c", 0, 0, 0},
      {"the link's target moved away", nr::sys_mkdir, "/t/l/d", nullptr, 0755, 0, -ENOENT},
      {"the link again", nr::sys_symlink, "a/c", "/t/l", 0, 0, -EEXIST},
      {"the link removed", nr::sys_unlink, "/t/l", nullptr, 0, 0, 0},
      {"the link to c", nr::sys_symlink, "a/c", "/t/l", 0, 0, 0},
  };
  expect_answers(first);

  // A second program starts from the first one's tree. /t/l/file is now /t/a/c/file, the second
  // name of /t/a/file; removing it leaves the file one link, and the last row moves that to
  // /t/file.
  const Op second[] = {
      {"mkdir through the link", nr::sys_mkdir, "/t/l/d", nullptr, 0755, 0, 0},
      {"the FIFO moved with its directory", nr::sys_mknod, "/t/l/fifo", nullptr, S_IFIFO | 0600, 0, -EEXIST},
      {"rmdir of a full directory", nr::sys_rmdir, "/t/a", nullptr, 0, 0, -ENOTEMPTY},
      {"unlink the second name", nr::sys_unlink, "/t/l/file", nullptr, 0, 0, 0},
      {"rename the file up", nr::sys_rename, "/t/a/file", "/t/file", 0, 0, 0},
  };
  expect_answers(second);

  const std::pair<const char*, names::Found> left[] = {
      {"/t", found(S_IFDIR | 0755, 3, "ramfs")},
      {"/t/a", found(S_IFDIR | 0755, 3, "ramfs")},
      {"/t/a/b", missing()},
      {"/t/a/c", found(S_IFDIR | 0700, 3, "ramfs")},
      {"/t/l/fifo", found(S_IFIFO | 0600, 1, "ramfs")},
      {"/t/l/d", found(S_IFDIR | 0755, 2, "ramfs")},
      {"/t/file", found(S_IFREG | 0640, 1, "ramfs")},
      {"/t/a/c/file", missing()},
  };
  for (const auto& [name, w] : left) EXPECT_EQ(find(name), w) << name;
  // A captured program's task sees the same tree.
  long captured = 1;
  // `captured` starts as 1, which is not the expected answer, so the check for 0 also shows that
  // the call was made.
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    captured = d.call(nr::sys_rmdir, {addr(put(ctx, "/t/l/d"))});
    return 0;
  });
  EXPECT_EQ(captured, 0);
  // Looked up by its real path: /t/l leads to a/c, so the removal through the link must show here.
  EXPECT_EQ(find("/t/a/c/d"), missing());
  remove_t();
  EXPECT_EQ(in_use(), baseline_);
}

}  // namespace
