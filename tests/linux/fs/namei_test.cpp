// The path walk at the kernel level, over rootfs and ramfs: component hashes, the root and
// slashes, dots and "..", the parent of a last component, the permission check, single
// components, links in page 0, and the revalidation of cached names on a file system that
// asks for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/names_fixture.h"

#include "asm/errno.h"
#include "linux/capability.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs_struct.h"
#include "linux/mount.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;
using names::found;
using names::KernelNames;
using names::missing;

class Walk : public names::Names {};

// ---- components ----

TEST_F(Walk, ComponentsHashAsTheReferenceGives) {
  struct Case {
    const char* name;
    // Each byte c turns the hash h into (h + c * 16 + c / 16) * 11, starting from 0. For "a", 97,
    // that is (1552 + 6) * 11 = 17138. The byte 0xE9 is there because it must count as 233 and not
    // as a negative char: (3728 + 14) * 11 = 41162.
    u32 hash;
    s32 type;
  };
  const Case cases[] = {{"a", 17138, ND_LAST_NORM},
                        {"abc", 2281642, ND_LAST_NORM},
                        {"dev", 2354693, ND_LAST_NORM},
                        {"..", 97416, ND_LAST_DOTDOT},
                        {"\xE9", 41162, ND_LAST_NORM}};
  for (const Case& c : cases) {
    u32 hash = 0, len = 0;
    s32 type = -1;
    // A name right under the root is walked with ND_PARENT, which leaves the last component
    // unresolved in nd.last. The names therefore need not exist.
    std::string name = std::string("/") + c.name;
    long err = kernel([&] {
      nameidata nd;
      int e = path_lookup(name.c_str(), ND_PARENT, &nd);
      if (e) return (long)e;
      hash = nd.last.hash;
      len = nd.last.len;
      type = nd.last_type;
      path_release(&nd);
      return 0L;
    });
    EXPECT_EQ(err, 0) << c.name;
    EXPECT_EQ(hash, c.hash) << c.name;
    // Also checks the length: a wrong len would make the hash over the same bytes come out
    // differently.
    EXPECT_EQ(hash, full_name_hash(reinterpret_cast<const unsigned char*>(c.name), len)) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
}

TEST_F(Walk, OnlySlashesNameTheRootAndAnEmptyNameNothing) {
  s32 type = -1;
  bool at_root = false;
  long empty = 0;
  kernel([&] {
    nameidata nd;
    // No component is ever read from a path of slashes, so the walk ends where it started and
    // reports the root type.
    if (path_lookup("///", 0, &nd)) return 0L;
    type = nd.last_type;
    // Place is a pair: the dentry has to match, and the mount it is seen through as well.
    at_root = nd.dentry == current->fs->root && nd.mnt == current->fs->rootmnt;
    path_release(&nd);
    KernelNames k;
    // The empty string is refused when the name is copied in, before any walk, so there is nothing
    // to release.
    empty = __user_walk(k(""), 0, &nd);
    return 0L;
  });
  EXPECT_EQ(type, ND_LAST_ROOT);
  EXPECT_TRUE(at_root);
  EXPECT_EQ(empty, -ENOENT);
}

TEST_F(Walk, TrailingSlashesAskForADirectory) {
  kernel([] {
    KernelNames k;
    sys_mkdir(k("/a"), 0755);
    sys_mkdir(k("/a/b"), 0755);
    return (long)sys_mknod(k("/a/f"), S_IFREG | 0644, 0);
  });
  // The expected values are the mode, the link count and the file system's name. A new directory
  // has two links, its name and its own dot.
  EXPECT_EQ(find("/a//b///"), found(S_IFDIR | 0755, 2, "rootfs"));
  EXPECT_EQ(find("a//b"), found(S_IFDIR | 0755, 2, "rootfs")) << "from the working directory, the root";
  EXPECT_EQ(find("/a//f"), found(S_IFREG | 0644, 1, "rootfs"));
  // The slash after f asks for a directory, so the walk that succeeds one line above fails here.
  // The next line gets the same answer because f would have to be searched.
  EXPECT_EQ(find("/a//f/"), missing(-ENOTDIR));
  EXPECT_EQ(find("/a/f/b"), missing(-ENOTDIR));
  EXPECT_EQ(find("/a/x/b"), missing(-ENOENT));
}

TEST_F(Walk, DotDotStaysAtTheRootAndClimbsOutOfAMount) {
  struct Where {
    // True if the walk ended at the process's root, in the mount of that root. A test of the file
    // system's name alone would not tell the root from another directory of rootfs.
    bool rootfs_root;
    const char* fs;
  };
  Where got[5] = {};
  kernel([&] {
    KernelNames k;
    sys_mkdir(k("/t"), 0755);
    // The root of this ramfs covers /t, so ".." from it has to leave the mount first and then
    // climb from the covered directory.
    sys_mount(k("none"), k("/t"), k("ramfs"), 0, nullptr);
    int n = 0;
    for (const char* name : {"/..", "/../..", "/t/..", "/t/../t/..", "/t/d/../.."}) {
      nameidata nd;
      if (path_lookup(name, ND_FOLLOW, &nd)) {
        // A failed walk has already let its references go; releasing nd here would drop them
        // twice.
        got[n++] = {false, "error"};
        continue;
      }
      got[n++] = {nd.dentry == current->fs->root && nd.mnt == current->fs->rootmnt, nd.mnt->mnt_sb->s_type->name};
      path_release(&nd);
    }
    return 0L;
  });
  for (size_t i = 0; i < 4; i++) {
    EXPECT_TRUE(got[i].rootfs_root) << i;
    EXPECT_STREQ(got[i].fs, "rootfs") << i;
  }
  // ".." is not worked out on the text: "d/.." needs d to exist, because the walk has to enter it.
  EXPECT_STREQ(got[4].fs, "error") << "d does not exist in the ramfs";
  EXPECT_EQ(find("/t/"), found(S_IFDIR | 0755, 2, "ramfs"));
  remove_t();
  EXPECT_EQ(find("/t"), missing());
  // Compares the machine's count of objects in use with the one before the test, so a reference
  // lost in any of the walks shows here.
  EXPECT_EQ(in_use(), baseline_);
}

TEST_F(Walk, AParentWalkStopsBeforeTheLastComponent) {
  struct Got {
    long err;
    bool on_a;
    // Zeroed with the array, so a copied name of up to three bytes is terminated although
    // nd.last.name is not.
    char last[4];
    char after;
    s32 type;
  };
  Got got[4] = {};
  kernel([&] {
    KernelNames k;
    sys_mkdir(k("/a"), 0755);
    nameidata a;
    // Holds /a for comparison, by dentry and mount, with the place each parent walk stops at.
    path_lookup("/a", 0, &a);
    int n = 0;
    for (const char* name : {"/a/b/", "/a/.", "/a/..", "/a/b"}) {
      nameidata nd;
      Got& g = got[n++];
      g.err = path_lookup(name, ND_PARENT, &nd);
      if (g.err) continue;
      g.on_a = nd.dentry == a.dentry && nd.mnt == a.mnt;
      if (nd.last.len < sizeof g.last) tavro::memcpy(g.last, nd.last.name, nd.last.len);
      // The name in nd.last points into the path itself, so the byte after its length is the
      // path's next character. It tells "/a/b/" from "/a/b" although both give the last component
      // "b".
      g.after = (char)nd.last.name[nd.last.len];
      g.type = nd.last_type;
      path_release(&nd);
    }
    path_release(&a);
    return 0L;
  });
  EXPECT_EQ(got[0].err, 0);
  EXPECT_TRUE(got[0].on_a);
  EXPECT_STREQ(got[0].last, "b");
  EXPECT_EQ(got[0].after, '/') << "a trailing slash shows right after the name";
  EXPECT_EQ(got[0].type, ND_LAST_NORM);
  // For "." and ".." the walk also stops in /a and leaves the dots to the caller, told apart by
  // their type.
  EXPECT_TRUE(got[1].on_a);
  EXPECT_EQ(got[1].type, ND_LAST_DOT);
  EXPECT_TRUE(got[2].on_a);
  EXPECT_EQ(got[2].type, ND_LAST_DOTDOT);
  EXPECT_EQ(got[3].after, '\0');
}

TEST_F(Walk, AFailedWalkHoldsNothing) {
  kernel([] {
    KernelNames k;
    sys_mkdir(k("/t"), 0755);
    return (long)sys_mount(k("none"), k("/t"), k("ramfs"), 0, nullptr);
  });
  s32 mounts[2] = {};
  long errs[3] = {};
  kernel([&] {
    nameidata t;
    // This walk is kept until the end, so the mount cannot go and both counts contain the same
    // reference.
    path_lookup("/t", ND_FOLLOW, &t);
    mounts[0] = atomic_read(&t.mnt->mnt_count);
    nameidata nd;
    // The three walks end differently: at a missing directory in the middle, at a missing last
    // name, and with success before a last dot. Only the successful one owns references that need
    // releasing.
    errs[0] = path_lookup("/t/missing/x", 0, &nd);
    errs[1] = path_lookup("/t/missing", 0, &nd);
    errs[2] = path_lookup("/t/./", ND_PARENT, &nd);
    if (!errs[2]) path_release(&nd);
    mounts[1] = atomic_read(&t.mnt->mnt_count);
    path_release(&t);
    return 0L;
  });
  EXPECT_EQ(errs[0], -ENOENT);
  EXPECT_EQ(errs[1], -ENOENT);
  EXPECT_EQ(errs[2], 0);
  // Equal counts mean the two failed walks gave back the mount reference they took when they
  // crossed into /t.
  EXPECT_EQ(mounts[1], mounts[0]);
  remove_t();
  EXPECT_EQ(in_use(), baseline_);
}

// ---- permission ----

struct Perm {
  const char* name;
  umode_t mode;
  u32 uid, gid;      // the inode's
  u32 fsuid, fsgid;  // the caller's
  // A bit mask with one bit for each capability number, as kOverride below is built.
  u32 caps;          // cap_effective
  int mask;
  bool rdonly, immutable;
  int want;
  // Whether the check must have marked the caller with PF_SUPERPRIV, that is, whether a capability
  // was what granted the access.
  bool superpriv;
};
void PrintTo(const Perm& c, std::ostream* os) { *os << c.name; }

constexpr u32 kOverride = 1u << CAP_DAC_OVERRIDE;
constexpr u32 kReadSearch = 1u << CAP_DAC_READ_SEARCH;
constexpr umode_t F = S_IFREG, D = S_IFDIR;

// The class of the caller is chosen first and then only its bits count: with mode 0044 the owner
// is refused although the group and others may read. Read-only and immutable refusals come before
// the capabilities, so a full set does not help. CAP_DAC_OVERRIDE executes a file if it has some
// execute bit; CAP_DAC_READ_SEARCH grants reading, and searching in directories, but no writing.
const Perm kPerms[] = {
    {"OwnerReads", F | 0400, 5, 5, 5, 9, 0, ACC_READ, false, false, 0, false},
    {"OwnerBitsDecideForTheOwner", F | 0044, 5, 5, 5, 5, 0, ACC_READ, false, false, -EACCES, false},
    {"GroupBitsForTheGroup", F | 0040, 5, 6, 7, 6, 0, ACC_READ, false, false, 0, false},
    {"OtherBitsForOthers", F | 0004, 5, 6, 7, 8, 0, ACC_READ, false, false, 0, false},
    {"AllAskedBitsNeeded", F | 0604, 5, 6, 7, 8, 0, ACC_READ | ACC_WRITE, false, false, -EACCES, false},
    {"ReadOnlyFileSystemRefusesWritingAFile", F | 0666, 5, 5, 5, 5, 0, ACC_WRITE, true, false, -EROFS, false},
    {"ReadOnlyFileSystemRefusesWritingADirectory", D | 0777, 5, 5, 5, 5, 0, ACC_WRITE, true, false, -EROFS, false},
    {"ReadOnlyFileSystemRefusesWritingALink", S_IFLNK | 0777, 5, 5, 5, 5, 0, ACC_WRITE, true, false, -EROFS, false},
    {"ReadOnlyFileSystemLetsADeviceNodeBeWritten", S_IFCHR | 0666, 5, 5, 5, 5, 0, ACC_WRITE, true, false, 0, false},
    {"ReadOnlyFileSystemLetsAFileBeRead", F | 0444, 5, 5, 5, 5, 0, ACC_READ, true, false, 0, false},
    {"ImmutableRefusesWritingToAnyone", F | 0666, 5, 5, 5, 5, CAP_FULL_SET, ACC_WRITE, false, true, -EACCES, false},
    {"OverrideWritesAnything", F | 0000, 5, 5, 7, 8, kOverride, ACC_WRITE, false, false, 0, true},
    {"OverrideExecutesWithAnExecuteBit", F | 0100, 5, 5, 7, 8, kOverride, ACC_EXEC, false, false, 0, true},
    {"OverrideDoesNotExecuteWithoutOne", F | 0666, 5, 5, 7, 8, kOverride, ACC_EXEC, false, false, -EACCES, false},
    {"OverrideSearchesADirectory", D | 0000, 5, 5, 7, 8, kOverride, ACC_EXEC, false, false, 0, true},
    {"ReadSearchReadsAFile", F | 0000, 5, 5, 7, 8, kReadSearch, ACC_READ, false, false, 0, true},
    {"ReadSearchDoesNotWrite", F | 0000, 5, 5, 7, 8, kReadSearch, ACC_WRITE, false, false, -EACCES, false},
    {"ReadSearchSearchesADirectory", D | 0000, 5, 5, 7, 8, kReadSearch, ACC_EXEC | ACC_READ, false, false, 0, true},
    {"ReadSearchDoesNotWriteADirectory", D | 0000, 5, 5, 7, 8, kReadSearch, ACC_WRITE | ACC_EXEC, false, false,
     -EACCES, false},
    {"ReadSearchDoesNotExecuteAFile", F | 0100, 5, 5, 7, 8, kReadSearch, ACC_EXEC, false, false, -EACCES, false},
    {"GrantedByTheBitsUsesNoPrivilege", F | 0777, 5, 5, 7, 8, CAP_FULL_SET, ACC_READ, false, false, 0, false},
};

class PermissionTest : public names::Names, public ::testing::WithParamInterface<Perm> {};

TEST_P(PermissionTest, FollowsTheModeThenTheCapabilities) {
  const Perm& c = GetParam();
  int got = 1, through_permission = 1;
  bool superpriv = false;
  kernel([&] {
    // The inode and super block are made up and hold just the fields set below. They are static
    // and keep the values of the case before, hence the two memsets.
    static super_block sb;
    static inode i;
    tavro::memset(&sb, 0, sizeof sb);
    tavro::memset(&i, 0, sizeof i);
    sb.s_flags = c.rdonly ? MS_RDONLY : 0;
    i.i_sb = &sb;
    i.i_mode = c.mode;
    i.i_uid = c.uid;
    i.i_gid = c.gid;
    i.i_flags = c.immutable ? INODE_FL_IMMUTABLE : 0;
    task_struct* t = current;
    // The checks read the caller's identity from current, so the case's ids and capabilities are
    // written straight into the running task.
    t->fsuid = c.fsuid;
    t->fsgid = c.fsgid;
    t->cap_effective = c.caps;
    // The flag is sticky: without clearing it, a privilege used earlier in this task would be
    // taken for one used by the check.
    t->flags &= ~PF_SUPERPRIV;
    got = vfs_permission(&i, c.mask);
    // Read before the call of permission below, which can set the flag again for the same reasons.
    superpriv = t->flags & PF_SUPERPRIV;
    through_permission = permission(&i, c.mask | ACC_APPEND, nullptr);
    return 0L;
  });
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(superpriv, c.superpriv);
  EXPECT_EQ(through_permission, c.want) << "permission drops ACC_APPEND";
}

INSTANTIATE_TEST_SUITE_P(Cases, PermissionTest, ::testing::ValuesIn(kPerms),
                         [](const auto& info) { return std::string(info.param.name); });

// What the hook was last asked for; -1 means that it has not been called.
int g_asked_mask = -1;
int record_permission(inode*, int mask, nameidata*) {
  g_asked_mask = mask;
  // An answer the mode bits would not give: the inode in the test below has mode 0777, so -EPERM
  // can only have come from here.
  return -EPERM;
}

TEST_F(Walk, AnInodesOwnPermissionDecidesAndNeverSeesAppend) {
  int answer = 0;
  kernel([&] {
    static inode_operations ops;
    static inode i;
    tavro::memset(&ops, 0, sizeof ops);
    tavro::memset(&i, 0, sizeof i);
    ops.permission = record_permission;
    i.i_op = &ops;
    i.i_mode = S_IFREG | 0777;
    answer = permission(&i, ACC_WRITE | ACC_APPEND, nullptr);
    return 0L;
  });
  EXPECT_EQ(answer, -EPERM);
  // The hook gets the write bit alone; ACC_APPEND was taken out before the call.
  EXPECT_EQ(g_asked_mask, ACC_WRITE);
}

TEST_F(Walk, SearchPermissionIsCheckedOnEveryDirectoryPassed) {
  kernel([] {
    KernelNames k;
    // Mode 0700 lets the owner alone search /a. Its child is open to all, so a refusal for /a/b
    // must come from passing through /a.
    sys_mkdir(k("/a"), 0700);
    sys_mkdir(k("/a/b"), 0755);
    return 0L;
  });
  long as_other = 0, as_owner = 0;
  bool superpriv = true;
  kernel([&] {
    task_struct* t = current;
    // Without this the walk could pass by capability. With the set empty, the ids and the mode
    // bits decide, for fsuid 0 too.
    t->cap_effective = 0;
    t->fsuid = 7;
    t->flags &= ~PF_SUPERPRIV;
    nameidata nd;
    as_other = path_lookup("/a/b", 0, &nd);
    if (!as_other) path_release(&nd);
    // A refused walk must not mark the task as having used a privilege.
    superpriv = t->flags & PF_SUPERPRIV;
    // fsuid 0 owns /a, so its owner bits grant the search with the capabilities still empty.
    t->fsuid = 0;
    as_owner = path_lookup("/a/b", 0, &nd);
    if (!as_owner) path_release(&nd);
    return 0L;
  });
  EXPECT_EQ(as_other, -EACCES);
  EXPECT_FALSE(superpriv);
  EXPECT_EQ(as_owner, 0);
}

// ---- single components ----

TEST_F(Walk, LookupOneLenRefusesWhatIsNoSingleName) {
  long got[4] = {};
  kernel([&] {
    dentry* root = current->fs->root;
    inode* dir = root->d_inode;
    // lookup_one_len expects the caller to hold the directory's semaphore, since it may add a
    // dentry to that directory.
    down(&dir->i_sem);
    int n = 0;
    // The length counts, not the terminator: "a\0b" is passed as three bytes, so the zero byte
    // within the name is seen and refused like the slash.
    for (auto [name, len] : {std::pair<const char*, int>{"", 0}, {"a/b", 3}, {"a\0b", 3}}) {
      dentry* d = lookup_one_len(name, root, len);
      got[n++] = IS_ERR(d) ? PTR_ERR(d) : 0;
      if (!IS_ERR(d)) dput(d);
    }
    dentry* d = lookup_one_len("ab", root, 2);
    // 1 stands for a name with an inode and 2 for one without. "ab" does not exist, so a dentry
    // comes back that has to be released like any other.
    got[n++] = IS_ERR(d) ? PTR_ERR(d) : d->d_inode ? 1 : 2;
    if (!IS_ERR(d)) dput(d);
    up(&dir->i_sem);
    return 0L;
  });
  EXPECT_EQ(std::vector<long>(got, got + 4), (std::vector<long>{-EACCES, -EACCES, -EACCES, 2}))
      << "a name not there is a negative dentry";
}

// ---- links in page 0 ----

TEST_F(Walk, ReadlinkCutsAtTheBufferAndWritesNoTerminator) {
  int whole = 0, cut = 0;
  char buf[16];
  kernel([&] {
    KernelNames k;
    sys_symlink(k("target"), k("/l"));
    nameidata nd;
    // Without ND_FOLLOW the walk stops at the link itself, whose readlink is then called directly.
    if (path_lookup("/l", 0, &nd)) return 0L;
    char* out = k("xxxxxxxxxxxxxxx");
    whole = nd.dentry->d_inode->i_op->readlink(nd.dentry, out, 15);
    // The buffer is filled again so that the second call's writes can be told from the first
    // one's.
    tavro::memcpy(out, "xxxxxxxxxxxxxxx", 15);
    cut = nd.dentry->d_inode->i_op->readlink(nd.dentry, out, 3);
    tavro::memcpy(buf, out, sizeof buf);
    path_release(&nd);
    return 0L;
  });
  EXPECT_EQ(whole, 6);
  EXPECT_EQ(cut, 3);
  // Three bytes of "target" and then the old filling: a terminator would show as a zero in the
  // fourth place.
  EXPECT_EQ(std::string(buf, 5), "tarxx");
}

TEST_F(Walk, ALinkOfLengthOneIsEmptyAndLeadsToItsDirectory) {
  long made = 1;
  int len = -1;
  bool in_its_directory = false;
  kernel([&] {
    KernelNames k;
    sys_mkdir(k("/d"), 0755);
    nameidata nd;
    path_lookup("/d/e", ND_PARENT, &nd);
    // Returns with the semaphore of the parent directory held, on an error as well, so the up
    // below is done on both paths.
    dentry* e = lookup_create(&nd, 0);
    // The empty target goes in below the system call, which would refuse an empty name with
    // -ENOENT as the user walk does.
    made = IS_ERR(e) ? PTR_ERR(e) : vfs_symlink(nd.dentry->d_inode, e, "");
    if (!IS_ERR(e)) dput(e);
    up(&nd.dentry->d_inode->i_sem);
    path_release(&nd);
    nameidata link;
    // Looks at the link itself, to read its length of 0. The walk with ND_FOLLOW further down goes
    // through it.
    path_lookup("/d/e", 0, &link);
    char* out = k("xxxx");
    len = link.dentry->d_inode->i_op->readlink(link.dentry, out, 4);
    path_release(&link);
    nameidata d, through;
    path_lookup("/d", 0, &d);
    if (!path_lookup("/d/e", ND_FOLLOW, &through)) {
      // An empty target has no component to walk, so the walk stays in the directory that holds
      // the link.
      in_its_directory = through.dentry == d.dentry;
      path_release(&through);
    }
    path_release(&d);
    return 0L;
  });
  EXPECT_EQ(made, 0);
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(in_its_directory);
}

int unreadable_page(file*, page* p) {
  // The read is reported as started, and the page is unlocked without being marked up to date,
  // which is how a failed read looks to the one waiting for the page.
  unlock_page(p);  // not up to date
  return 0;
}

TEST_F(Walk, ALinkWhosePageCannotBeReadFailsWithEio) {
  int read = 0, followed = 0;
  kernel([&] {
    KernelNames k;
    sys_symlink(k("target"), k("/l"));
    nameidata nd;
    if (path_lookup("/l", 0, &nd)) return 0L;
    address_space* mapping = nd.dentry->d_inode->i_mapping;
    // Static, because the inode's mapping is left pointing at it after this body has returned. It
    // is a copy of the real table with readpage replaced.
    static address_space_operations broken;
    broken = *mapping->a_ops;
    broken.readpage = unreadable_page;
    // sys_symlink left the text in a cached page that is up to date. Without dropping it, readlink
    // would be served from the cache and the broken readpage would not be called.
    truncate_inode_pages(mapping, 0);
    mapping->a_ops = &broken;
    read = nd.dentry->d_inode->i_op->readlink(nd.dentry, k("xxxxxxxx"), 8);
    nameidata walk;
    // Following the link reads the same page, so the walk must hand the read error on instead of
    // treating the text as empty.
    followed = path_lookup("/l", ND_FOLLOW, &walk);
    if (!followed) path_release(&walk);
    path_release(&nd);
    return 0L;
  });
  EXPECT_EQ(read, -EIO);
  EXPECT_EQ(followed, -EIO);
}

// Open follows a last link itself (no link is being followed then) and reads the last name
// after the link's text is gone: the walk gives it a copy of its own.
TEST_F(Walk, ALinkFollowedByItselfLeavesACopyOfTheLastName) {
  long err = 1;
  bool own_copy = false;
  char last[8] = {};
  kernel([&] {
    KernelNames k;
    sys_mkdir(k("/d"), 0755);
    nameidata nd;
    // The link is followed from the root: "d/name" is relative, so the walk needs a starting place
    // that holds references.
    path_lookup("/", 0, &nd);
    nd.flags = ND_PARENT;
    char* text = k("d/name");
    // Puts the task in the state of one that is following no link, the case in which the last name
    // must be copied.
    current->total_link_count = 0;
    err = vfs_follow_link(&nd, text);
    if (err) return 0L;
    // Two proofs of a copy: the pointer is an object of the names cache, and it is not text + 2,
    // where "name" begins within "d/name".
    own_copy = kmem_ptr_validate(names_cachep, nd.last.name) && reinterpret_cast<const char*>(nd.last.name) != text + 2;
    tavro::memcpy(last, nd.last.name, nd.last.len);
    // The copy belongs to the caller and is given back to the names cache; the count of names at
    // the end of the test would show it if it were left.
    putname(reinterpret_cast<const char*>(nd.last.name));
    path_release(&nd);
    return 0L;
  });
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(own_copy);
  EXPECT_STREQ(last, "name");
  EXPECT_EQ(in_use().names, baseline_.names);
}

// ---- revalidation ----

// A file system whose cached names can be made stale: its lookup knows "f" (a file) and "d"
// (a directory) and stamps each dentry it fills with the number of the call.
struct Reval {
  u32 lookups;
  u32 revalidations;
  // Read by the revalidation hook, so setting it makes the answer for every dentry of both test
  // file systems the same.
  bool stale;
};
Reval reval;

int reval_revalidate(dentry*, nameidata*) {
  // Counted also when the answer is good. The answer 0 means that the cached dentry may no longer
  // be used, 1 that it may.
  reval.revalidations++;
  return reval.stale ? 0 : 1;
}
dentry_operations reval_dops = {reval_revalidate, nullptr, nullptr, nullptr, nullptr, nullptr};
dentry* reval_lookup(inode* dir, dentry* d, nameidata*);
inode_operations reval_dir_iops;

inode* reval_inode(super_block* sb, umode_t mode) {
  inode* i = new_inode(sb);
  if (!i) return nullptr;
  i->i_mode = mode;
  if (S_ISDIR(mode)) {
    // Directories of any depth share the one table, so a lookup of "d" within "d" works as well.
    // Files keep what new_inode gave them.
    i->i_op = &reval_dir_iops;
    i->i_nlink = 2;
  }
  return i;
}

dentry* reval_lookup(inode* dir, dentry* d, nameidata*) {
  reval.lookups++;
  // Set before the name is known to exist, so a cached name without an inode is revalidated too.
  d->d_op = &reval_dops;
  // The stamp is the count after this call, so the first lookup gives 1. Two walks that see the
  // same number saw the same dentry filling.
  d->d_fsdata = reinterpret_cast<void*>(static_cast<uintptr_t>(reval.lookups));
  inode* i = nullptr;
  if (d->d_name.len == 1 && d->d_name.name[0] == 'f') i = reval_inode(dir->i_sb, S_IFREG | 0644);
  if (d->d_name.len == 1 && d->d_name.name[0] == 'd') i = reval_inode(dir->i_sb, S_IFDIR | 0755);
  // For any other name i is still null, and the dentry becomes a negative one.
  d_instantiate(d, i);
  // Hashing puts the dentry into the cache. Without it the next walk would call lookup again and
  // there would be nothing to revalidate.
  d_rehash(d);
  // Null says that the dentry passed in is the one to use.
  return nullptr;
}

int reval_fill(super_block* sb, void*, int) {
  sb->s_blocksize = 4096;
  sb->s_blocksize_bits = 12;
  inode* root = reval_inode(sb, S_IFDIR | 0755);
  if (!root) return -ENOMEM;
  sb->s_root = d_alloc_root(root);
  if (!sb->s_root) {
    // d_alloc_root has not taken over the inode when it fails, so it is released here.
    iput(root);
    return -ENOMEM;
  }
  // The root does not pass through reval_lookup, so its operations are set by hand. The walk of a
  // dot in the root depends on them.
  sb->s_root->d_op = &reval_dops;
  return 0;
}

super_block* reval_get_sb(file_system_type* type, int flags, const char*, void* data) {
  return get_sb_nodev(type, flags, data, reval_fill);
}

file_system_type reval_type = {"revalfs", 0, reval_get_sb, kill_anon_super, nullptr, nullptr, {nullptr, nullptr}};
// Differs from the type above in its name and in the flag that has the walk revalidate a dentry
// reached by a dot.
file_system_type reval_dot_type = {"revaldotfs", FSTYPE_REVAL_DOT, reval_get_sb, kill_anon_super, nullptr, nullptr,
                                   {nullptr, nullptr}};

class Revalidation : public names::Names {
 protected:
  void SetUp() override {
    Names::SetUp();
    // The counters and the switch are global, so each test starts them afresh; the stamps checked
    // below count from 1.
    reval = {};
    reval_dir_iops = {};
    // Filled in here and not where the table is defined, and before the mounts, because their root
    // inodes already point at the table.
    reval_dir_iops.lookup = reval_lookup;
    ASSERT_EQ(kernel([] {
                KernelNames k;
                register_filesystem(&reval_type);
                register_filesystem(&reval_dot_type);
                sys_mkdir(k("/r"), 0755);
                sys_mkdir(k("/dot"), 0755);
                // The answers of the registrations are not looked at: a type that is not
                // registered shows as a failed mount here.
                long a = sys_mount(k("none"), k("/r"), k("revalfs"), 0, nullptr);
                long b = sys_mount(k("none"), k("/dot"), k("revaldotfs"), 0, nullptr);
                return a ? a : b;
              }),
              0);
  }
};

TEST_F(Revalidation, AStaleUnusedFileIsLookedUpAfresh) {
  uintptr_t stamps[2] = {};
  long errs[2] = {1, 1};
  kernel([&] {
    for (int round = 0; round < 2; round++) {
      // The first round fills the cache and the second finds the cached dentry stale.
      reval.stale = round == 1;
      nameidata nd;
      errs[round] = path_lookup("/r/f", 0, &nd);
      if (errs[round]) continue;
      stamps[round] = reinterpret_cast<uintptr_t>(nd.dentry->d_fsdata);
      // Turned off before the release, so that the hook answers normally for whatever comes after
      // the walk.
      reval.stale = false;
      // After this release nobody uses the dentry, which is why the second round may drop it. The
      // next test shows the other case.
      path_release(&nd);
    }
    return 0L;
  });
  EXPECT_EQ(errs[0], 0);
  EXPECT_EQ(errs[1], 0);
  EXPECT_EQ(stamps[0], 1u);
  EXPECT_EQ(stamps[1], 2u) << "the stale dentry was dropped and the name looked up again";
  EXPECT_EQ(reval.lookups, 2u);
}

TEST_F(Revalidation, AStaleDirectoryInUseStaysTheOneDentryOfItsName) {
  long walked = 1;
  bool same = false, hash_same = false;
  u32 lookups_before = 0, lookups_after = 0;
  kernel([&] {
    nameidata d;
    if (path_lookup("/r/d", 0, &d)) return 0L;
    // The working directory takes references of its own, so the dentry stays in use after
    // path_release and dir stays valid.
    set_fs_pwd(current->fs, d.mnt, d.dentry);
    dentry* dir = d.dentry;
    path_release(&d);
    reval.stale = true;
    nameidata nd;
    // The hook calls the dentry stale, but it cannot be dropped while it is in use, so the walk
    // has to return it instead of making another.
    walked = path_lookup("/r/d", 0, &nd);
    if (!walked) {
      same = nd.dentry == dir;
      path_release(&nd);
    }
    // Taken after the walk, so the difference covers the call of lookup_hash alone.
    lookups_before = reval.lookups;
    dentry* parent = dir->d_parent;
    // lookup_hash is called with the parent's semaphore held, as a create or a remove would call
    // it.
    down(&parent->d_inode->i_sem);
    qstr name = vfs::name_of("d");
    dentry* again = lookup_hash(&name, parent);
    up(&parent->d_inode->i_sem);
    hash_same = again == dir;
    if (!IS_ERR(again)) dput(again);
    lookups_after = reval.lookups;
    reval.stale = false;
    return 0L;
  });
  EXPECT_EQ(walked, 0) << "the working directory stays reachable";
  EXPECT_TRUE(same);
  EXPECT_TRUE(hash_same) << "lookup_hash made no second dentry for the name";
  // The file system was not asked again, which would have been the way to a second dentry for the
  // same directory.
  EXPECT_EQ(lookups_after, lookups_before);
}

TEST_F(Revalidation, AFileSystemThatRevalidatesDotsEndsAStaleWalkWithEstale) {
  long fresh = 1, stale = 1, plain = 1;
  s32 mounts[2] = {};
  kernel([&] {
    nameidata root;
    // Held through the test: it keeps the mount and gives the count that the walks must leave
    // unchanged.
    path_lookup("/dot/", 0, &root);
    mounts[0] = atomic_read(&root.mnt->mnt_count);
    nameidata nd;
    fresh = path_lookup("/dot/.", 0, &nd);
    if (!fresh) path_release(&nd);
    reval.stale = true;
    // A dot is not looked up by name, so there is no fresh lookup to fall back on, and a stale
    // answer has to end the walk.
    stale = path_lookup("/dot/.", 0, &nd);
    if (!stale) path_release(&nd);
    // The switch is still on here. This walk succeeds because its file system type lacks the flag,
    // so the hook is not consulted for the dot.
    plain = path_lookup("/r/.", 0, &nd);
    if (!plain) path_release(&nd);
    reval.stale = false;
    mounts[1] = atomic_read(&root.mnt->mnt_count);
    path_release(&root);
    return 0L;
  });
  EXPECT_EQ(fresh, 0);
  EXPECT_EQ(stale, -ESTALE);
  EXPECT_EQ(mounts[1], mounts[0]) << "the refused walk let its references go";
  EXPECT_EQ(plain, 0) << "a file system without the flag is not asked about dots";
}

}  // namespace
