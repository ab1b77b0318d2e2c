// Attribute changes and the bad inode: who may change what, how a checked change is applied
// (truncation, times, the set-group-id bit, dirtying), what notify_change makes of the set-id
// removals and what it tells the directory's watchers; every operation of a bad inode.
#include <gtest/gtest.h>

#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/vfs_fixture.h"

#include "asm/errno.h"
#include "linux/capability.h"
#include "linux/err.h"
#include "linux/mount.h"
#include "linux/namei.h"
#include "linux/sched.h"

namespace {

using namespace tavro;
using vfs::sb_calls;
using vfs::test_type;

// Each test runs its kernel calls in a lambda given to run(), copies results into captured locals
// and checks them after run() returns. The fixture boots a machine and mounts the test file system
// first, so a test body only makes a file with file(), may take on an identity with become(), and
// issues its request. The table-driven suites feed one such body from rows that hold request and
// expected outcome. State outside the fixture, namely the file system type and the record kept by
// the setattr stub, is reset before it is used again.
constexpr u32 kOwner = 500, kOther = 501;
// The file belongs to group 100, both named callers run with group 200, and 300 is neither of
// these, so a request can name the file's group, the caller's, or one foreign to both.
constexpr u32 kGroup = 100, kCallersGroup = 200, kForeignGroup = 300;

// The caller: its file-system ids and the capabilities it holds.
struct Caller {
  u32 fsuid, fsgid, caps;
};

// Clearing PF_SUPERPRIV matters as much as setting the ids: the flag stays on the task once a
// capability has been used, so only a cleared flag lets a test attribute it to the call that
// follows.
void become(const Caller& c) {
  current->fsuid = c.fsuid;
  current->fsgid = c.fsgid;
  current->cap_effective = c.caps;
  current->flags &= ~PF_SUPERPRIV;
}

class Attr : public vfs::VfsMachine {
 protected:
  void SetUp() override {
    boot();
    // test_type is a global that outlives a test, so its list link and owner are cleared before it
    // is registered with the newly booted machine.
    test_type.next = nullptr;
    test_type.owner = nullptr;
    run([this] {
      register_filesystem(&test_type);
      mnt_ = do_kern_mount("testfs", 0, "dev", nullptr);
    });
    // A fatal failure in SetUp keeps the test body from running, so file() can rely on a valid
    // mount.
    ASSERT_FALSE(IS_ERR(mnt_));
    use_notify_caches();
  }
  // Driver code: a file of the owner and group above, named under the root.
  dentry* file(umode_t mode = S_IFREG | 0644) {
    dentry* d = vfs::add_child(mnt_->mnt_root, "f", 9, mode);
    if (d) {
      d->d_inode->i_uid = kOwner;
      d->d_inode->i_gid = kGroup;
      // Second 1 is the baseline for the time checks: a request that takes effect brings second
      // 77, so a 1 that remains proves nothing was copied.
      d->d_inode->i_mtime = d->d_inode->i_ctime = {1, 0};
    }
    return d;
  }
  vfsmount* mnt_ = nullptr;
};

// ---- the rights ----

struct Right {
  const char* name;
  Caller caller;
  u32 valid;
  u32 uid, gid;
  umode_t mode;
  int answer;
  bool privileged;     // the grant used a capability
  umode_t mode_after;  // ia_mode as the check leaves it
};
void PrintTo(const Right& c, std::ostream* os) { *os << c.name; }

class Rights : public Attr, public ::testing::WithParamInterface<Right> {};

// The answer starts at 99, which no row expects, so a check that never ran cannot pass as success.
// The mode is compared only for rows with IA_MODE, because the check may rewrite ia_mode in place
// and the rewritten value is part of its result.
TEST_P(Rights, AreCheckedInOrderAndAGrantingCapabilityIsNoted) {
  const Right& c = GetParam();
  int answer = 99;
  bool privileged = false;
  umode_t mode_after = 0;
  run([&] {
    dentry* d = file();
    become(c.caller);
    iattr a = {};
    a.ia_valid = c.valid;
    a.ia_uid = c.uid;
    a.ia_gid = c.gid;
    a.ia_mode = c.mode;
    answer = inode_change_ok(d->d_inode, &a);
    privileged = current->flags & PF_SUPERPRIV;
    mode_after = a.ia_mode;
  });
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(privileged, c.privileged);
  if (c.valid & IA_MODE) EXPECT_EQ(mode_after, c.mode_after);
}

// Both callers hold no capability and sit outside the file's group 100. Even the owner therefore
// loses set-group-id on a plain chmod.
constexpr Caller kTheOwner = {kOwner, kCallersGroup, 0};
constexpr Caller kAStranger = {kOther, kCallersGroup, 0};
constexpr u32 kCapChown = 1u << CAP_CHOWN, kCapFowner = 1u << CAP_FOWNER, kCapFsetid = 1u << CAP_FSETID;

// The set-group-id rows turn on which group is judged. With IA_MODE alone it is the file's group
// 100, the caller has 200, and 02755 becomes 0755 while the answer stays 0. With IA_GID naming 200
// the new group counts and 02755 survives. CAP_FSETID also keeps the bit, but then the use of
// privilege is noted. IA_FORCE skips the checks, so 02700 comes back untouched and no privilege is
// recorded.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rights,
    ::testing::Values(
        Right{"TheOwnerKeepsItsOwnId", kTheOwner, IA_UID, kOwner, 0, 0, 0, false, 0},
        Right{"TheOwnerMayNotGiveItAway", kTheOwner, IA_UID, kOther, 0, 0, -EPERM, false, 0},
        Right{"ChangeOwnerCapabilityMay", {kOther, kCallersGroup, kCapChown}, IA_UID, kOther, 0, 0, 0, true, 0},
        Right{"AGroupTheCallerIsIn", kTheOwner, IA_GID, 0, kCallersGroup, 0, 0, false, 0},
        Right{"TheGroupItHas", kAStranger, IA_GID, 0, kGroup, 0, 0, false, 0},
        Right{"AForeignGroup", kTheOwner, IA_GID, 0, kForeignGroup, 0, -EPERM, false, 0},
        Right{"AStrangersChmod", kAStranger, IA_MODE, 0, 0, 0600, -EPERM, false, 0600},
        Right{"FileOwnerCapabilityMayChmod", {kOther, kCallersGroup, kCapFowner}, IA_MODE, 0, 0, 0600, 0, true, 0600},
        Right{"SetGroupIdOutsideTheGroupIsDroppedSilently", kTheOwner, IA_MODE, 0, 0, 02755, 0, false, 0755},
        Right{"SetGroupIdInTheNewGroupStays", kTheOwner, IA_MODE | IA_GID, 0, kCallersGroup, 02755, 0, false, 02755},
        Right{"SetIdCapabilityKeepsIt", {kOwner, kCallersGroup, kCapFsetid}, IA_MODE, 0, 0, 02755, 0, true, 02755},
        Right{"AStrangerSettingTimes", kAStranger, IA_ATIME | IA_ATIME_SET, 0, 0, 0, -EPERM, false, 0},
        Right{"TheOwnerSettingTimes", kTheOwner, IA_MTIME | IA_MTIME_SET, 0, 0, 0, 0, false, 0},
        Right{"ForcePassesAll", kAStranger, IA_FORCE | IA_UID | IA_MODE, kOther, 0, 02700, 0, false, 02700}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- applying ----

// A truncation request to size, its times second 77.
iattr size_change(loff_t size) {
  iattr a = {};
  a.ia_valid = IA_SIZE;
  a.ia_size = size;
  a.ia_mtime = a.ia_ctime = {77, 0};
  return a;
}

// Going from 100 to 100 leaves nothing to truncate, so inode_setattr adds the two time bits to the
// request and carries on to the copying step, which stores second 77 and marks the inode dirty.
// INODE_DIRTY is compared as a whole mask, so a partly dirty inode would fail.
TEST_F(Attr, ATruncationToTheSameSizeStampsBothTimesAndDirtiesEverything) {
  inode* i = nullptr;
  int answer = -1;
  run([&] {
    dentry* d = file();
    i = d->d_inode;
    i_size_write(i, 100);
    iattr a = size_change(100);
    answer = inode_setattr(i, &a);
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(i->i_mtime.tv_sec, 77);
  EXPECT_EQ(i->i_ctime.tv_sec, 77);
  EXPECT_EQ(i->i_state & INODE_DIRTY, INODE_DIRTY);
}

// With IA_SIZE alone, 100 to 10 truncates and returns before the copying step. The owner 501 put
// in the request is ignored, the modification time stays 1 and this path sets no dirty bit.
TEST_F(Attr, ASizeAloneToAnotherSizeCopiesNothingElseAndATruncationErrorComesBack) {
  inode* i = nullptr;
  int answers[2] = {-1, -1};
  loff_t size = 0;
  run([&] {
    dentry* d = file();
    i = d->d_inode;
    i_size_write(i, 100);
    iattr a = size_change(10);
    a.ia_uid = kOther;
    answers[0] = inode_setattr(i, &a);
    size = i_size_read(i);
    // One byte past the file system's limit makes the truncation fail. IA_CTIME is added so that
    // there is something left to apply, and the unchanged second 1 shows that the error returned
    // first.
    a.ia_size = i->i_sb->s_maxbytes + 1;
    a.ia_valid = IA_SIZE | IA_CTIME;
    answers[1] = inode_setattr(i, &a);
  });
  EXPECT_EQ(answers[0], 0);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(i->i_uid, kOwner);
  EXPECT_EQ(i->i_mtime.tv_sec, 1);
  EXPECT_EQ(i->i_state & INODE_DIRTY, 0u);
  EXPECT_EQ(answers[1], -EFBIG);
  EXPECT_EQ(i->i_ctime.tv_sec, 1) << "nothing is applied after a failed truncation";
}

// The same rule as in the rights check, but enforced again at the moment of applying, without
// inode_change_ok having run. The group in the request is the one judged: 300 strips 02755 to
// 0755, 200 keeps it.
TEST_F(Attr, AModeLosesSetGroupIdOutsideTheGroupItIsGiven) {
  umode_t modes[2] = {};
  run([&] {
    dentry* d = file();
    become(kTheOwner);
    for (u32 gid : {kForeignGroup, kCallersGroup}) {
      iattr a = {};
      a.ia_valid = IA_MODE | IA_GID;
      a.ia_mode = S_IFREG | 02755;
      a.ia_gid = gid;
      inode_setattr(d->d_inode, &a);
      // The comparison serves as index: slot 0 holds the result for the foreign group, slot 1 the
      // one for the caller's group.
      modes[gid == kCallersGroup] = d->d_inode->i_mode;
    }
  });
  EXPECT_EQ(modes[0], S_IFREG | 0755);
  EXPECT_EQ(modes[1], S_IFREG | 02755);
}

// ---- notify_change ----

struct Request {
  const char* name;
  umode_t mode;
  u32 valid;
  // A zero here also means that no watcher is signalled, since a request that has become empty
  // ends before both steps.
  u32 setattr_valid;  // what the file system's setattr gets; 0: no call
  umode_t set_mode;   // the mode it is given
};
void PrintTo(const Request& c, std::ostream* os) { *os << c.name; }

// The stub receives no context argument, so its record has to be global. Tests clear it before
// use; answer is the one field that flows the other way, from the test into the stub.
struct SetattrCalls {
  u32 calls;
  u32 valid;
  umode_t mode;
  int answer;
} setattr_calls;

int recording_setattr(dentry*, iattr* attr) {
  setattr_calls.calls++;
  setattr_calls.valid = attr->ia_valid;
  setattr_calls.mode = attr->ia_mode;
  return setattr_calls.answer;
}

// Only setattr is filled. With it present notify_change hands the request over instead of checking
// and applying it itself, so the stub sees exactly what the set-id handling produced.
inode_operations recording_iops = {.create = nullptr, .lookup = nullptr, .link = nullptr, .unlink = nullptr,
                                   .symlink = nullptr, .mkdir = nullptr, .rmdir = nullptr, .mknod = nullptr,
                                   .rename = nullptr, .readlink = nullptr, .follow_link = nullptr,
                                   .truncate = nullptr, .permission = nullptr, .setattr = recording_setattr,
                                   .getattr = nullptr, .setxattr = nullptr, .getxattr = nullptr,
                                   .listxattr = nullptr, .removexattr = nullptr};

class Requests : public Attr, public ::testing::WithParamInterface<Request> {};

TEST_P(Requests, TurnTheSetIdRemovalsIntoAModeAndAnEmptyOneIntoNothing) {
  const Request& c = GetParam();
  setattr_calls = {};
  int answer = -1;
  u32 signals = 0;
  run([&] {
    dentry* d = file(c.mode);
    d->d_inode->i_op = &recording_iops;
    // The watch sits on the root because that is the file's parent directory. It lives only inside
    // the lambda, so its count has to be copied out before the scope ends.
    vfs::DirWatch watch(mnt_->mnt_root, mnt_);
    iattr a = {};
    a.ia_valid = c.valid;
    answer = notify_change(d, &a);
    signals = watch.count();
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(setattr_calls.calls, c.setattr_valid ? 1u : 0u);
  if (c.setattr_valid) {
    EXPECT_EQ(setattr_calls.valid, c.setattr_valid);
    EXPECT_EQ(setattr_calls.mode, c.set_mode);
  }
  EXPECT_EQ(signals, c.setattr_valid ? 1u : 0u);
}

// The kill bits never reach setattr; they turn into IA_MODE with a computed mode, and other bits
// such as IA_FORCE pass through. Mode 02745 gives the group no execute right, so its 02000 bit
// marks locking and is left alone. For 06755 both removals fold into one call with 0755.
INSTANTIATE_TEST_SUITE_P(
    Cases, Requests,
    ::testing::Values(
        Request{"KillSuidWithoutTheBitIsNothing", S_IFREG | 0755, IA_KILL_SUID, 0, 0},
        Request{"KillSuidDropsIt", S_IFREG | 04755, IA_KILL_SUID | IA_FORCE, IA_MODE | IA_FORCE, S_IFREG | 0755},
        Request{"KillSgidWithoutGroupExecuteIsALockMark", S_IFREG | 02745, IA_KILL_SGID, 0, 0},
        Request{"KillSgidOfAGroupExecutable", S_IFREG | 02755, IA_KILL_SGID, IA_MODE, S_IFREG | 0755},
        Request{"BothAtOnce", S_IFREG | 06755, IA_KILL_SUID | IA_KILL_SGID, IA_MODE, S_IFREG | 0755}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Attr, ASetattrSlotDecidesAlone) {
  setattr_calls = {};
  // The generic check refuses with -EPERM, so -EROFS can only have come from the stub. The owner
  // stays 500 because applying the change is the slot's job too, and this one just records.
  setattr_calls.answer = -EROFS;
  int answer = 0;
  u32 uid = 0;
  u32 signals = 0;
  run([&] {
    dentry* d = file();
    d->d_inode->i_op = &recording_iops;
    vfs::DirWatch watch(mnt_->mnt_root, mnt_);
    become(kAStranger);  // the generic check would refuse: it is not asked
    iattr a = {};
    a.ia_valid = IA_UID;
    a.ia_uid = kOther;
    answer = notify_change(d, &a);
    uid = d->d_inode->i_uid;
    signals = watch.count();
  });
  EXPECT_EQ(answer, -EROFS);
  EXPECT_EQ(setattr_calls.calls, 1u);
  EXPECT_EQ(uid, kOwner);
  EXPECT_EQ(signals, 0u) << "a failed change tells nobody";
}

struct Event {
  const char* name;
  u32 valid;
  unsigned long mask;
};
void PrintTo(const Event& c, std::ostream* os) { *os << c.name; }

class Events : public Attr, public ::testing::WithParamInterface<Event> {};

// The Size row shows why the mask must come from the original request: 50 to 50 makes
// inode_setattr add both times, and the BothTimes row maps that pair to 0x20. The expected 2 holds
// only if the added bits are not counted.
TEST_P(Events, TellTheDirectoryWhatTheRequestAskedBeforeItWasWidened) {
  const Event& c = GetParam();
  int answer = -1;
  u32 signals = 0;
  unsigned long events = 0;
  run([&] {
    dentry* d = file();
    vfs::DirWatch watch(mnt_->mnt_root, mnt_);
    i_size_write(d->d_inode, 50);
    iattr a = {};
    a.ia_valid = c.valid;
    a.ia_uid = kOwner;
    a.ia_gid = kGroup;
    a.ia_mode = S_IFREG | 0600;
    a.ia_size = 50;  // the same size: inode_setattr adds both times
    answer = notify_change(d, &a);
    signals = watch.count();
    events = watch.events();
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(signals, 1u) << "one report, to the file's directory";
  EXPECT_EQ(events, c.mask);
}

// The two times are judged together: access time alone gives 1 and modification time alone gives
// 2, yet asking for both gives 0x20 rather than the sum 3.
INSTANTIATE_TEST_SUITE_P(Cases, Events,
                         ::testing::Values(Event{"Owner", IA_UID, 0x20}, Event{"Group", IA_GID, 0x20},
                                           Event{"Mode", IA_MODE, 0x20},
                                           Event{"BothTimes", IA_ATIME | IA_MTIME, 0x20},
                                           Event{"AccessTimeAlone", IA_ATIME, 1},
                                           Event{"ModificationTimeAlone", IA_MTIME, 2},
                                           Event{"Size", IA_SIZE, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the bad inode ----

TEST_F(Attr, EveryOperationOfABadInodeFailsWithEioInItsOwnWidth) {
  // Results keep the type their operation returns, because a narrower field would hide an error
  // code that was not widened correctly. The struct starts zeroed, so an operation left out of the
  // calls below would show up as 0 instead of -EIO.
  struct {
    int create, link, unlink, symlink, mkdir, rmdir, mknod, rename, readlink, follow, permission, setattr,
        getattr, setxattr, getxattr, listxattr, removexattr;
    dentry* lookup;
    loff_t llseek;
    int read, aio_read, write, aio_write, readdir, ioctl, mmap, open, flush, release, fsync, aio_fsync, fasync,
        lock, readv, writev, sendfile, sendpage;
    unsigned int poll;
    unsigned long area;
    bool fcntl_null, owner_null, bad, hashed, walk_released;
  } r = {};
  // Both start at the opposite of what is expected, so a failed look-up cannot pass.
  bool fresh_is_new = false, fresh_is_bad = true;
  inode* bad = nullptr;
  inode* fresh = nullptr;
  run([&] {
    dentry* d = file();
    bad = d->d_inode;
    make_bad_inode(bad);
    const inode_operations* o = bad->i_op;
    const file_operations* f = bad->i_fop;
    // Most pointers handed over from here on are null or merely the same dentry again: the
    // operations are expected to answer without looking at them. follow_link is the exception and
    // gets a properly referenced walk.
    r.create = o->create(bad, d, 0, nullptr);
    r.lookup = o->lookup(bad, d, nullptr);
    r.link = o->link(d, bad, d);
    r.unlink = o->unlink(bad, d);
    r.symlink = o->symlink(bad, d, "x");
    r.mkdir = o->mkdir(bad, d, 0);
    r.rmdir = o->rmdir(bad, d);
    r.mknod = o->mknod(bad, d, 0, 0);
    r.rename = o->rename(bad, d, bad, d);
    r.readlink = o->readlink(d, nullptr, 0);
    {
      // The link ends the walk that follows it, which lets its references go.
      s32 mounts = atomic_read(&mnt_->mnt_count), roots = atomic_read(&mnt_->mnt_root->d_count);
      nameidata nd = {};
      nd.mnt = mntget(mnt_);
      nd.dentry = dget(mnt_->mnt_root);
      r.follow = o->follow_link(d, &nd);
      r.walk_released = atomic_read(&mnt_->mnt_count) == mounts && atomic_read(&mnt_->mnt_root->d_count) == roots;
    }
    r.permission = o->permission(bad, 0, nullptr);
    r.setattr = o->setattr(d, nullptr);
    r.getattr = o->getattr(nullptr, d, nullptr);
    r.setxattr = o->setxattr(d, "a", nullptr, 0, 0);
    r.getxattr = o->getxattr(d, "a", nullptr, 0);
    r.listxattr = o->listxattr(d, nullptr, 0);
    r.removexattr = o->removexattr(d, "a");
    r.llseek = f->llseek(nullptr, 0, 0);
    r.read = f->read(nullptr, nullptr, 0, nullptr);
    r.aio_read = f->aio_read(nullptr, nullptr, 0, 0);
    r.write = f->write(nullptr, nullptr, 0, nullptr);
    r.aio_write = f->aio_write(nullptr, nullptr, 0, 0);
    r.readdir = f->readdir(nullptr, nullptr, nullptr);
    r.poll = f->poll(nullptr, nullptr);
    r.ioctl = f->ioctl(bad, nullptr, 0, 0);
    r.mmap = f->mmap(nullptr, nullptr);
    r.open = f->open(bad, nullptr);
    r.flush = f->flush(nullptr);
    r.release = f->release(bad, nullptr);
    r.fsync = f->fsync(nullptr, d, 0);
    r.aio_fsync = f->aio_fsync(nullptr, 0);
    r.fasync = f->fasync(0, nullptr, 0);
    r.lock = f->lock(nullptr, 0, nullptr);
    r.readv = f->readv(nullptr, nullptr, 0, nullptr);
    r.writev = f->writev(nullptr, nullptr, 0, nullptr);
    r.sendfile = f->sendfile(nullptr, nullptr, 0, nullptr, nullptr);
    r.sendpage = f->sendpage(nullptr, nullptr, 0, 0, nullptr, 0);
    r.area = f->get_unmapped_area(nullptr, 0, 0, 0, 0);
    // This slot is expected to be empty rather than to hold a failing function.
    r.fcntl_null = f->fcntl == nullptr;
    r.owner_null = f->owner == nullptr;
    r.bad = is_bad_inode(bad);
    r.hashed = !hlist_unhashed(&bad->i_hash);
    // Same superblock and number 9 as the bad inode. As that one has left the hash, the look-up
    // cannot find it and must set up a new inode.
    fresh = iget_locked(bad->i_sb, 9);
    // INODE_NEW has to be read before unlock_new_inode clears it. The unlock itself is required,
    // since others looking up this number would wait on the locked inode.
    fresh_is_new = fresh && (fresh->i_state & INODE_NEW);
    if (fresh) {
      fresh_is_bad = is_bad_inode(fresh);
      unlock_new_inode(fresh);
    }
  });
  for (int v : {r.create, r.link, r.unlink, r.symlink, r.mkdir, r.rmdir, r.mknod, r.rename, r.readlink, r.follow,
                r.permission, r.setattr, r.getattr, r.setxattr, r.getxattr, r.listxattr, r.removexattr, r.read,
                r.aio_read, r.write, r.aio_write, r.readdir, r.ioctl, r.mmap, r.open, r.flush, r.release, r.fsync,
                r.aio_fsync, r.fasync, r.lock, r.readv, r.writev, r.sendfile, r.sendpage})
    EXPECT_EQ(v, -EIO);
  EXPECT_EQ(r.lookup, ERR_PTR<dentry>(-EIO));
  // EIO is 5, so an error widened from an unsigned 32-bit value would read 4294967291 here instead
  // of -5.
  EXPECT_EQ(r.llseek, (loff_t)-EIO) << "all 64 bits";
  EXPECT_EQ(r.poll, (unsigned int)-EIO);
  EXPECT_EQ(r.area, (unsigned long)-EIO);
  EXPECT_TRUE(r.fcntl_null);
  EXPECT_TRUE(r.owner_null);
  EXPECT_TRUE(r.bad);
  EXPECT_FALSE(r.hashed);
  EXPECT_TRUE(r.walk_released);
  // The file was made with 0644; turning it bad leaves a regular file with no permission bits.
  EXPECT_EQ(bad->i_mode, S_IFREG);
  EXPECT_NE(fresh, bad);
  EXPECT_TRUE(fresh_is_new) << "a later look-up reads it afresh";
  EXPECT_FALSE(fresh_is_bad);
}

}  // namespace
