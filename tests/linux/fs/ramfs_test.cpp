// ramfs, rootfs and the library of in-memory file systems, on instances mounted by the level-6
// initcall's type: directory listings and seeks through the cursor, the name-space operations
// by link counts, the set-group-id inheritance, long names, file data in the page cache only,
// statistics, teardown, pseudo and filled instances, and pinned internal mounts. Operations
// are called on d_alloc dentries looked up first, as the path walk would; files are opened
// with open_private_file at the kernel's address limit. Nothing reaches the drive.
#include <gtest/gtest.h>

#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/vfs_fixture.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/err.h"
#include "linux/mount.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/string.h"
#include "linux/swap.h"
#include "linux/writeback.h"
#include "os2/mm/om_slab.h"

// The type's registration is called directly by SetUp, so that "ramfs" can be mounted by name
// before a test body starts.
extern "C" int QVRX_INITCALL_6init_ramfs_fs(void);

namespace {

using namespace tavro;
using vfs::sb_calls;
using vfs::test_type;
using vfs::type_calls;

constexpr u32 kRamfsMagic = 0x858458F6;

// What readdir handed its callback, up to a number of entries after which it refuses.
struct Listing {
  // Counts every accepted entry, also those past the 16 that are stored, so readers of the arrays
  // must bound the index by both n and 16.
  u32 n;
  // A slot takes 31 bytes and the terminator, and fill does not compare the length, so names
  // listed by these tests have to stay that short.
  char names[16][32];
  loff_t offsets[16];
  u32 types[16];
  u32 refuse_after;  // 0: never
};

// A refusal comes before the count goes up, so n stays at refuse_after. With 3, the dots and one
// child are taken and the fourth call is answered -EINVAL.
int fill(void* buf, const char* name, int len, loff_t offset, tavro::ino_t, unsigned int type) {
  auto* l = static_cast<Listing*>(buf);
  if (l->refuse_after && l->n == l->refuse_after) return -EINVAL;
  if (l->n < 16) {
    tavro::memcpy(l->names[l->n], name, (u32)len);
    // The name is passed with its length and copied without a terminator, which names_of needs to
    // read the slot as a string.
    l->names[l->n][len] = 0;
    l->offsets[l->n] = offset;
    l->types[l->n] = type;
  }
  l->n++;
  return 0;
}

// Renders a listing as one comparable string, name then type in brackets, with a space after each
// entry, the last one too. Type 4 is a directory and 8 a regular file, so a directory "a" gives
// "a(4) ".
std::string names_of(const Listing& l) {
  std::string s;
  for (u32 i = 0; i < l.n && i < 16; i++) s += std::string(l.names[i]) + "(" + std::to_string(l.types[i]) + ") ";
  return s;
}

// Driver code: the child of parent named name, looked up as the path walk would (a new name
// is hashed negative), with one reference; null without memory.
dentry* lookup(dentry* parent, const char* name) {
  qstr q = vfs::name_of(name);
  // A hit comes back with a reference taken, as a fresh d_alloc does, so callers drop exactly one
  // reference either way.
  dentry* d = d_lookup(parent, &q);
  if (d) return d;
  d = d_alloc(parent, &q);
  if (!d) return nullptr;
  // The file system's lookup answers null when it has used the dentry it was given. IS_ERR is
  // false for null, so that normal case goes on to return d.
  dentry* other = parent->d_inode->i_op->lookup(parent->d_inode, d, nullptr);
  if (IS_ERR(other)) {
    // The new dentry is dropped before the error is passed on, so a caller that gets an error
    // pointer has nothing to release.
    dput(d);
    return other;
  }
  return d;
}

// Driver code: the operations as the name-space calls would make them; each drops the
// caller's reference and answers the operation's result.
int mkdir_in(dentry* parent, const char* name, int mode = 0755) {
  dentry* d = lookup(parent, name);
  int err = parent->d_inode->i_op->mkdir(parent->d_inode, d, mode);
  dput(d);
  return err;
}
int create_in(dentry* parent, const char* name, int mode = 0644) {
  dentry* d = lookup(parent, name);
  int err = parent->d_inode->i_op->create(parent->d_inode, d, mode, nullptr);
  dput(d);
  return err;
}
int unlink_in(dentry* parent, const char* name) {
  dentry* d = lookup(parent, name);
  int err = parent->d_inode->i_op->unlink(parent->d_inode, d);
  // The file system's unlink changes the inode's links but leaves the name in the dentry cache.
  // Without d_delete a later lookup would still find the removed inode there. After a failure the
  // name must stay, hence the test of err.
  if (!err) d_delete(d);
  dput(d);
  return err;
}
int rmdir_in(dentry* parent, const char* name) {
  dentry* d = lookup(parent, name);
  int err = parent->d_inode->i_op->rmdir(parent->d_inode, d);
  if (!err) d_delete(d);
  dput(d);
  return err;
}
// As sys_rename: the file system's rename, then the dentry move.
int rename_in(dentry* from_dir, const char* from, dentry* to_dir, const char* to) {
  dentry* old_d = lookup(from_dir, from);
  dentry* new_d = lookup(to_dir, to);
  int err = from_dir->d_inode->i_op->rename(from_dir->d_inode, old_d, to_dir->d_inode, new_d);
  // The file system's rename settles link counts and directories, while the cached names change
  // only here. Without the move, looking up the new name would not give the moved inode. Both
  // references are still held at this point and are dropped afterwards.
  if (!err) d_move(old_d, new_d);
  dput(new_d);
  dput(old_d);
  return err;
}

class Ramfs : public vfs::VfsMachine {
 protected:
  // The drive is recorded after boot, so what the boot itself does to it is not held against the
  // test. Registration has to come before the mount, which finds the type by its name.
  void SetUp() override {
    boot();
    drive_before_ = drive_state();
    ASSERT_EQ(initcall(QVRX_INITCALL_6init_ramfs_fs), 0);
    mnt_ = mount("ramfs");
    ASSERT_FALSE(IS_ERR(mnt_));
    root_ = mnt_->mnt_root;
  }
  // Runs after the tests of the derived fixtures as well, so they too must leave the drive as it
  // was after boot.
  void TearDown() override { EXPECT_EQ(drive_state(), drive_before_) << "the drive changed"; }
  vfsmount* mount(const char* type) {
    vfsmount* m = nullptr;
    run([&] { m = do_kern_mount(type, 0, type, nullptr); });
    return m;
  }
  // The directory's listing from its position, in one readdir.
  Listing list(file* dir, u32 refuse_after = 0) {
    static Listing l;
    // The record is static and keeps the previous listing, so it is emptied before each use.
    // Otherwise n would go on from the old count and old names would show up again.
    l = {};
    l.refuse_after = refuse_after;
    run([dir] { dir->f_op->readdir(dir, &l, fill); });
    return l;
  }
  vfsmount* mnt_ = nullptr;
  dentry* root_ = nullptr;
  std::string drive_before_;
};

// ---- listing and seeking ----

TEST_F(Ramfs, AFreshDirectoryListsDotsOnlyThenItsChildrenNewestFirstWithTheirTypes) {
  static file dir;
  int opened = -1;
  run([&] { opened = open_private_file(&dir, root_, 0); });
  ASSERT_EQ(opened, 0);
  EXPECT_EQ(names_of(list(&dir)), ".(4) ..(4) ");
  run([&] {
    mkdir_in(root_, "a");
    create_in(root_, "b");
    // The first listing left the position at 2, behind the dots. Going back to 0 makes the second
    // listing start with them again.
    dir.f_op->llseek(&dir, 0, 0);
  });
  Listing l = list(&dir);
  // New children are linked in at the head of the parent's list, so "b", made after "a", is listed
  // first.
  EXPECT_EQ(names_of(l), ".(4) ..(4) b(8) a(4) ");
  // The dots take offsets 0 and 1, so "b" is at 2 and "a" at 3, and the position ends at 4, one
  // past the last entry.
  EXPECT_EQ(l.offsets[2], 2);
  EXPECT_EQ(l.offsets[3], 3);
  EXPECT_EQ(dir.f_pos, 4);
  run([&] { close_private_file(&dir); });
}

TEST_F(Ramfs, SeekingCountsLiveChildrenAndRefusesTheEndAndNegativeOffsets) {
  static file dir;
  loff_t answers[4] = {};
  run([&] {
    // Created in reverse, because listings run newest first: the order becomes a, b, c.
    for (const char* n : {"c", "b", "a"}) create_in(root_, n);
    open_private_file(&dir, root_, 0);
    // Offsets 0 and 1 are the dots and 2 is "a", so an absolute seek to 3 resumes at "b".
    answers[0] = dir.f_op->llseek(&dir, 3, 0);
  });
  EXPECT_EQ(answers[0], 3);
  EXPECT_EQ(names_of(list(&dir)), "b(8) c(8) ") << "resumed after the first live child";
  run([&] {
    // The listing before this ended at position 5, two dots and three children. Seeking from the
    // end is refused, and 5 - 10 = -5 is refused as negative. Neither moves the position, so the
    // last seek gives 5 + 1 = 6, which is accepted although it lies past the last child.
    answers[1] = dir.f_op->llseek(&dir, 0, 2);
    answers[2] = dir.f_op->llseek(&dir, -10, 1);
    answers[3] = dir.f_op->llseek(&dir, 1, 1);
  });
  EXPECT_EQ(answers[1], -EINVAL);
  EXPECT_EQ(answers[2], -EINVAL);
  EXPECT_EQ(answers[3], 6);
  run([&] { close_private_file(&dir); });
}

TEST_F(Ramfs, AFailingFilldirStopsTheListingAndAChildGoneMeanwhileIsSkipped) {
  static file dir;
  int answer = -1;
  run([&] {
    for (const char* n : {"c", "b", "a"}) create_in(root_, n);
    open_private_file(&dir, root_, 0);
  });
  static Listing l;
  l = {};
  // Three entries are accepted, the dots and "a". The refused "b" does not advance the position,
  // which therefore stays at 3.
  l.refuse_after = 3;
  run([&] { answer = dir.f_op->readdir(&dir, &l, fill); });
  EXPECT_EQ(answer, 0) << "a refusal only stops the listing";
  EXPECT_EQ(names_of(l), ".(4) ..(4) a(8) ");
  EXPECT_EQ(dir.f_pos, 3);
  // "b" is the entry the listing would resume at. The cursor sits behind "a" in the list of
  // children, so the next readdir steps over the removed name and goes on with "c" instead of
  // losing its place.
  run([&] { unlink_in(root_, "b"); });
  EXPECT_EQ(names_of(list(&dir)), "c(8) ");
  run([&] { close_private_file(&dir); });
}

// ---- the name space ----

TEST_F(Ramfs, MkdirAndRmdirKeepTheParentsLinksAndANonEmptyDirectoryStays) {
  u32 links[3] = {};
  int answers[3] = {};
  run([&] {
    links[0] = root_->d_inode->i_nlink;
    mkdir_in(root_, "d");
    links[1] = root_->d_inode->i_nlink;
    dentry* d = lookup(root_, "d");
    // The child makes the first rmdir fail with -ENOTEMPTY. Once the child is unlinked the same
    // call succeeds and the root's count falls from 3 back to 2, as the ".." of "d" no longer
    // counts.
    create_in(d, "child");
    answers[0] = rmdir_in(root_, "d");
    answers[1] = unlink_in(d, "child");
    dput(d);
    answers[2] = rmdir_in(root_, "d");
    links[2] = root_->d_inode->i_nlink;
  });
  EXPECT_EQ(links[0], 2u);
  EXPECT_EQ(links[1], 3u);
  EXPECT_EQ(answers[0], -ENOTEMPTY);
  EXPECT_EQ(answers[1], 0);
  EXPECT_EQ(answers[2], 0);
  EXPECT_EQ(links[2], 2u);
}

struct Rename {
  const char* name;
  bool dir;            // the moved object is a directory
  bool target_exists;  // of the same kind
  bool target_full;    // with a child
  bool across;         // into another directory
  int answer;
  u32 from_links, to_links;  // of the two parents after (root 2 + subdirectories)
};
// googletest picks this overload up by argument type and prints the case's name in its messages
// instead of the raw bytes of the record.
void PrintTo(const Rename& c, std::ostream* os) { *os << c.name; }

class Renames : public Ramfs, public ::testing::WithParamInterface<Rename> {};

TEST_P(Renames, ReplaceTheTargetKeepingTheLinkCounts) {
  const Rename& c = GetParam();
  // Not an answer a rename gives, so a body that never ran cannot pass for a success.
  int answer = 99;
  u32 from_links = 0, to_links = 0, moved_links = 0;
  tavro::ino_t moved_ino = 0, found_ino = 0;
  run([&] {
    mkdir_in(root_, "from");
    mkdir_in(root_, "to");
    dentry* from = lookup(root_, "from");
    // Within one directory "to" is the same dentry with a second reference, so the two dput calls
    // at the end balance in both cases, and both link counts are read from one inode.
    dentry* to = c.across ? lookup(root_, "to") : dget(from);
    if (c.dir) mkdir_in(from, "x"); else create_in(from, "x");
    if (c.target_exists) {
      if (c.dir) mkdir_in(to, "y"); else create_in(to, "y");
      if (c.target_full) {
        dentry* y = lookup(to, "y");
        create_in(y, "inside");
        dput(y);
      }
    }
    dentry* x = lookup(from, "x");
    // The inode number identifies the moved object afterwards, when it should be found under "y".
    moved_ino = x->d_inode->i_ino;
    dput(x);
    answer = rename_in(from, "x", to, "y");
    from_links = from->d_inode->i_nlink;
    to_links = to->d_inode->i_nlink;
    // After a refused rename "y" is still the old target, so the inode number and links read here
    // are compared only when the expected answer is 0.
    dentry* y = lookup(to, "y");
    found_ino = y->d_inode ? y->d_inode->i_ino : 0;
    moved_links = y->d_inode ? y->d_inode->i_nlink : 0;
    dput(y);
    dput(to);
    dput(from);
  });
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(from_links, c.from_links);
  EXPECT_EQ(to_links, c.to_links);
  if (!c.answer) {
    EXPECT_EQ(found_ino, moved_ino);
    EXPECT_EQ(moved_links, c.dir ? 2u : 1u);
  }
}

// The link counts follow from the subdirectories left. Moving a directory across takes "from" from
// 3 to 2 and "to" from 2 to 3. Over an existing empty directory "to" already has 3 and keeps it,
// as one subdirectory replaces another. A refused rename leaves both at 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, Renames,
    ::testing::Values(Rename{"FileOverFile", false, true, false, true, 0, 2, 2},
                      Rename{"DirectoryOverAnEmptyOne", true, true, false, true, 0, 2, 3},
                      Rename{"DirectoryAcrossDirectories", true, false, false, true, 0, 2, 3},
                      Rename{"FileWithinADirectory", false, false, false, false, 0, 2, 2},
                      Rename{"OverANonEmptyDirectory", true, true, true, true, -ENOTEMPTY, 3, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ramfs, ASetGroupIdDirectoryGivesItsGroupAndToASubdirectoryTheBit) {
  u32 gids[3] = {};
  umode_t modes[3] = {};
  run([&] {
    // Set to something other than the directory's 77, so the test can tell an inherited group from
    // the caller's own. The directory's bit and group must be in place before the three objects
    // are made, since both are handed down at creation.
    current->fsgid = 5;
    root_->d_inode->i_mode |= S_ISGID;
    root_->d_inode->i_gid = 77;
    create_in(root_, "f");
    mkdir_in(root_, "d");
    dentry* link = lookup(root_, "l");
    root_->d_inode->i_op->symlink(root_->d_inode, link, "f");
    dput(link);
    const char* names[] = {"f", "d", "l"};
    for (int n = 0; n < 3; n++) {
      dentry* d = lookup(root_, names[n]);
      gids[n] = d->d_inode->i_gid;
      modes[n] = d->d_inode->i_mode;
      dput(d);
    }
  });
  EXPECT_EQ(gids[0], 77u);
  // The file takes the group but not the set-group-id bit, which only the subdirectory below
  // receives.
  EXPECT_EQ(modes[0], S_IFREG | 0644);
  EXPECT_EQ(gids[1], 77u);
  EXPECT_EQ(modes[1], S_IFDIR | S_ISGID | 0755);
  EXPECT_EQ(gids[2], 77u);
  EXPECT_EQ(modes[2], S_IFLNK | 0777);
}

TEST_F(Ramfs, ANameOver255BytesIsTooLongAnd255IsANegativeEntry) {
  static char longest[257];
  dentry *over = nullptr, *at = nullptr;
  bool at_hashed = false, at_negative = false;
  run([&] {
    // The array is static and one byte longer than what is filled, so its last byte is the
    // terminator of a 256-byte name. Clearing byte 255 then cuts the name to 255, the longest
    // allowed.
    tavro::memset(longest, 'n', 256);
    over = lookup(root_, longest);
    longest[255] = 0;
    at = lookup(root_, longest);
    at_hashed = !d_unhashed(at);
    at_negative = at->d_inode == nullptr;
    dput(at);
  });
  EXPECT_EQ(over, ERR_PTR<dentry>(-ENAMETOOLONG));
  EXPECT_TRUE(at_hashed);
  EXPECT_TRUE(at_negative);
}

// ---- data ----

TEST_F(Ramfs, WrittenBytesReadBackUnwrittenOnesAreZerosAndTheStatisticsShowIt) {
  static file f;
  constexpr u32 kRead = 5010;
  static char got[kRead];
  int wrote = 0, read = 0;
  kstat st = {};
  kstatfs sfs = {};
  u32 dirty_before = 0, dirty_after = 0;
  bool tagged = false, page_dirty = false, listed = true;
  u32 state = 0;
  run([&] {
    create_in(root_, "data");
    dentry* d = lookup(root_, "data");
    open_private_file(&f, d, 2);
    // The buffer comes from kmalloc and is no user address. With the limit raised, the file's read
    // and write accept it where they would otherwise expect user memory.
    current_thread_info()->addr_limit = KERNEL_DS;
    auto* buf = static_cast<char*>(kmalloc(kRead, GFP_KERNEL));
    tavro::memcpy(buf, "hello", 6);
    page_state ps;
    get_page_state(&ps);
    dirty_before = ps.nr_dirty;
    // Offset 5000 is byte 904 of the second page (5000 - 4096), so the write creates page 1 of the
    // file and leaves page 0 as a hole.
    loff_t pos = 5000;
    wrote = f.f_op->write(&f, buf, 6, &pos);
    get_page_state(&ps);
    dirty_after = ps.nr_dirty;
    address_space* mapping = d->d_inode->i_mapping;
    page* p = find_get_page(mapping, 1);
    if (p) {
      page_dirty = PageDirty(p);
      tagged = mapping_tagged(mapping, PAGECACHE_TAG_DIRTY);
      page_cache_release(p);
    }
    state = d->d_inode->i_state;
    listed = !list_empty(&d->d_sb->s_dirty);
    // Must come before the read: reading the hole can bring page 0 into the cache, and the block
    // count follows the cached pages. With one page it is 4096 / 512 = 8.
    d->d_inode->i_op->getattr(mnt_, d, &st);
    d->d_sb->s_op->statfs(d->d_sb, &sfs);
    pos = 0;
    // Asks for 5010 bytes, but the file ends at 5000 + 6, so the read stops short at 5006.
    read = f.f_op->read(&f, buf, kRead, &pos);
    if (read > 0) tavro::memcpy(got, buf, (size_t)read);
    kfree(buf);
    dput(d);
  });
  EXPECT_EQ(wrote, 6);
  EXPECT_EQ(read, 5006);
  EXPECT_EQ(std::string(got, read > 0 ? read : 0), std::string(5000, '\0') + std::string("hello", 6));
  EXPECT_EQ(st.size, 5006);
  EXPECT_EQ(st.blocks, 8u) << "one cached page: the write left the first page uncached";
  EXPECT_EQ(st.blksize, 4096u);
  EXPECT_EQ(sfs.f_type, kRamfsMagic);
  EXPECT_EQ(sfs.f_bsize, 4096u);
  EXPECT_EQ(sfs.f_namelen, 255u);
  // The page holds the file's only copy: it is dirty and tagged, but memory-backed, so it
  // counts for no write-back, and the unhashed inode waits on no list.
  EXPECT_TRUE(page_dirty);
  EXPECT_TRUE(tagged);
  EXPECT_EQ(dirty_after, dirty_before);
  EXPECT_EQ(state & INODE_DIRTY_PAGES, INODE_DIRTY_PAGES);
  EXPECT_FALSE(listed);
  EXPECT_FALSE(printed("Not Implemented"));
}

TEST_F(Ramfs, ALinksTargetIsADirtyPageWithoutTheBufferLayer) {
  bool dirty = false;
  char target[8] = {};
  run([&] {
    dentry* l = lookup(root_, "link");
    root_->d_inode->i_op->symlink(root_->d_inode, l, "target");
    page* p = find_get_page(l->d_inode->i_mapping, 0);
    if (p) {
      dirty = PageDirty(p);
      // Seven bytes are the six letters and the zero behind them. They are copied while the
      // reference from find_get_page keeps the page.
      tavro::memcpy(target, page_address(p), 7);
      page_cache_release(p);
    }
    dput(l);
  });
  EXPECT_TRUE(dirty);
  EXPECT_STREQ(target, "target");
  EXPECT_FALSE(printed("Not Implemented"));
}

// ---- instances ----

TEST_F(Ramfs, EachMountIsANewInstanceRootfsRefusesUsersAndTeardownGivesEverythingBack) {
  vfsmount* again = mount("ramfs");
  ASSERT_FALSE(IS_ERR(again));
  EXPECT_NE(again->mnt_sb, mnt_->mnt_sb);
  vfsmount* root_mount = nullptr;
  int registered = -1;
  run([&] {
    registered = init_rootfs();
    root_mount = do_kern_mount("rootfs", 0, "rootfs", nullptr);
  });
  EXPECT_EQ(registered, -EBUSY) << "the start-up registered it";
  ASSERT_FALSE(IS_ERR(root_mount));
  EXPECT_TRUE(root_mount->mnt_sb->s_flags & SB_NOUSER);
  EXPECT_FALSE(mnt_->mnt_sb->s_flags & SB_NOUSER);
  s32 dentries[2] = {}, inodes[2] = {};
  run([&] {
    // Taken while the second mount's root exists but before it has children. Four more dentries
    // and inodes are then added and must all go, together with the root, which leaves each count
    // one lower than here.
    dentries[0] = dentry_stat.nr_dentry;
    inodes[0] = inodes_stat.nr_inodes;
    dentry* root = again->mnt_root;
    mkdir_in(root, "d");
    dentry* d = lookup(root, "d");
    create_in(d, "f");
    mkdir_in(d, "e");
    dput(d);
    create_in(root, "g");
    // Gives up the reference the mount came with, so "again" must not be used after this. The
    // references to its dentries were dropped before, as one still held would keep an inode busy
    // during teardown.
    mntput(again);
    dentries[1] = dentry_stat.nr_dentry;
    inodes[1] = inodes_stat.nr_inodes;
  });
  // The root and its instance's inode go too.
  EXPECT_EQ(dentries[1], dentries[0] - 1);
  EXPECT_EQ(inodes[1], inodes[0] - 1);
  EXPECT_FALSE(printed("Busy inodes"));
}

TEST_F(Ramfs, APseudoInstanceHasItsNamedRootAndARefusedAllocationLeavesNothing) {
  static file_system_type pseudo = {"pseudotest", 0, nullptr, kill_anon_super, nullptr, nullptr, {nullptr, nullptr}};
  super_block* sb = nullptr;
  super_block* refused = nullptr;
  bool empty_after = false;
  run([&] {
    // Registration would normally set up this list. The type is handed straight to get_sb_pseudo
    // and never registered, so the test has to do it.
    INIT_LIST_HEAD(&pseudo.fs_supers);
    sb = get_sb_pseudo(&pseudo, "pseudo:", nullptr, 0x1234);
    // The new super block is returned with s_umount held for writing, and the caller has to let it
    // go.
    if (!IS_ERR(sb)) up_write(&sb->s_umount);
    qv_slab_fail_cache = dentry_cache;
    // Zero successful allocations are allowed first, so the second instance is refused its root
    // dentry. Clearing the cache pointer afterwards lets later allocations work again.
    qv_slab_fail_after = 0;
    refused = get_sb_pseudo(&pseudo, "other:", nullptr, 0x1234);
    qv_slab_fail_cache = nullptr;
    // The list is a ring through its head: if the first instance follows the head and the head
    // follows that instance, there is no other one in it.
    empty_after = pseudo.fs_supers.next == &sb->s_instances && sb->s_instances.next == &pseudo.fs_supers;
  });
  ASSERT_FALSE(IS_ERR(sb));
  EXPECT_EQ(sb->s_flags, SB_NOUSER | SB_ACTIVE);
  EXPECT_EQ(sb->s_maxbytes, -1) << "all ones";
  EXPECT_EQ(sb->s_blocksize, 1024u);
  EXPECT_EQ(sb->s_blocksize_bits, 10);
  EXPECT_EQ(sb->s_magic, 0x1234u);
  EXPECT_NE(sb->s_op->statfs, nullptr);
  dentry* root = sb->s_root;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(root->d_name.name), root->d_name.len), "pseudo:");
  EXPECT_EQ(root->d_parent, root);
  EXPECT_EQ(root->d_inode->i_mode, S_IFDIR | 0600);
  EXPECT_EQ(root->d_inode->i_uid, 0u);
  EXPECT_EQ(refused, ERR_PTR<super_block>(-ENOMEM));
  EXPECT_TRUE(empty_after) << "only the first instance is left";
}

TEST_F(Ramfs, AFilledInstanceNumbersItsFilesByTableIndexAndAFailureLeavesNothing) {
  static const file_operations fops = {};
  // "one" and "two" stand at indexes 1 and 2, which is where the expected inode numbers come from.
  // "never" is an entry the fill must not reach.
  static tree_descr files[] = {{nullptr, nullptr, 0}, {"one", &fops, 0600}, {"two", &fops, 0444}, {"", nullptr, 0},
                               {"never", &fops, 0}};
  static super_block fake;
  tavro::ino_t inos[2] = {};
  umode_t modes[2] = {};
  int answers[2] = {-1, -1};
  s32 dentries[2] = {}, inodes[2] = {};
  run([&] {
    super_block* sb = mnt_->mnt_sb;
    // A fill of its own on a record beside the mounted one, which it only reads.
    fake = *sb;
    fake.s_root = nullptr;
    answers[0] = simple_fill_super(&fake, 0x4321, files);
    const char* names[] = {"one", "two"};
    for (int n = 0; n < 2; n++) {
      qstr q = vfs::name_of(names[n]);
      dentry* d = d_lookup(fake.s_root, &q);
      inos[n] = d && d->d_inode ? d->d_inode->i_ino : 0;
      modes[n] = d && d->d_inode ? d->d_inode->i_mode : 0;
      dput(d);
    }
    qstr q = vfs::name_of("never");
    dentry* never = d_lookup(fake.s_root, &q);
    // Spoils the first answer on purpose, so that finding this entry fails the check for 0 further
    // down.
    if (never) answers[0] = -100;
    // The order matters. The fill keeps a reference on each child, which d_genocide drops; only
    // then can the shrink free the children, and the root goes last. The counts taken afterwards
    // are the base line for the failing fill.
    d_genocide(fake.s_root);
    shrink_dcache_parent(fake.s_root);
    dput(fake.s_root);
    dentries[0] = dentry_stat.nr_dentry;
    inodes[0] = inodes_stat.nr_inodes;
    fake.s_root = nullptr;
    qv_slab_fail_cache = dentry_cache;
    // Counts the allocations that still succeed, so the dentry of "two" is refused when part of
    // the tree already exists and has to be undone.
    qv_slab_fail_after = 2;  // the root and "one"
    answers[1] = simple_fill_super(&fake, 0x4321, files);
    qv_slab_fail_cache = nullptr;
    dentries[1] = dentry_stat.nr_dentry;
    inodes[1] = inodes_stat.nr_inodes;
  });
  EXPECT_EQ(answers[0], 0);
  EXPECT_EQ(inos[0], 1u);
  EXPECT_EQ(inos[1], 2u);
  EXPECT_EQ(modes[0], S_IFREG | 0600);
  EXPECT_EQ(modes[1], S_IFREG | 0444);
  EXPECT_EQ(answers[1], -ENOMEM);
  EXPECT_EQ(fake.s_root, nullptr);
  EXPECT_EQ(dentries[1], dentries[0]);
  EXPECT_EQ(inodes[1], inodes[0]);
}

// ---- pinned mounts ----

// A type whose first mount waits for the test, so that two first pins race.
completion hold_mount;
// Number of mounts begun since SetUp. It is volatile because one task raises it while the test
// polls it.
volatile u32 mounting;

// The increment comes after the test, so the first caller sees 0 and waits on hold_mount, while a
// second sees 1 and mounts straight away. In this way the later pin can overtake the earlier one.
super_block* held_get_sb(file_system_type* type, int flags, const char*, void* data) {
  if (!mounting++) wait_for_completion(&hold_mount);
  return get_sb_nodev(type, flags, data, [](super_block* sb, void*, int) -> int {
    sb->s_op = &vfs::test_sops;
    inode* root = new_inode(sb);
    if (!root) return -ENOMEM;
    root->i_mode = S_IFDIR | 0755;
    sb->s_root = d_alloc_root(root);
    return sb->s_root ? 0 : -ENOMEM;
  });
}
// Instances torn down since SetUp, which shows when a release or a lost race really got rid of a
// super block.
u32 held_kills;
void held_kill(super_block* sb) {
  held_kills++;
  kill_anon_super(sb);
}
file_system_type held_type = {"pintest", 0, held_get_sb, held_kill, nullptr, nullptr, {nullptr, nullptr}};

class Pins : public Ramfs {
 protected:
  // The type is a static object that outlives a test's machine, so its link from an earlier
  // registration is cleared; register_filesystem refuses a type that still has one. The completion
  // is left completed, so mounts do not wait unless a test sets it up again.
  void SetUp() override {
    Ramfs::SetUp();
    mounting = 0;
    held_kills = 0;
    held_type.next = nullptr;
    run([] {
      init_completion(&hold_mount);
      complete_all(&hold_mount);
      register_filesystem(&held_type);
    });
  }
  static bool instances_of(u32 n) {
    u32 k = 0;
    // The list is circular and the head is no instance, so the walk ends on reaching the head
    // again.
    for (list_head* l = held_type.fs_supers.next; l != &held_type.fs_supers; l = l->next) k++;
    return k == n;
  }
};

// The pair that simple_pin_fs and simple_release_fs work on: the first pin stores the mount here,
// and the release that brings the count to 0 sets it back to null.
vfsmount* pinned;
int pin_count;

TEST_F(Pins, TwoPinsAndTwoReleasesTearTheInstanceDownAndALaterPinMountsAnew) {
  int counts[3] = {};
  bool one_instance = false;
  run([&] {
    simple_pin_fs("pintest", &pinned, &pin_count);
    simple_pin_fs("pintest", &pinned, &pin_count);
    counts[0] = pin_count;
    one_instance = instances_of(1);
    counts[1] = atomic_read(&pinned->mnt_count);
    simple_release_fs(&pinned, &pin_count);
    simple_release_fs(&pinned, &pin_count);
    counts[2] = pin_count;
  });
  EXPECT_EQ(counts[0], 2);
  EXPECT_TRUE(one_instance);
  EXPECT_EQ(counts[1], 2) << "one reference per pin, none left over";
  EXPECT_EQ(counts[2], 0);
  EXPECT_EQ(pinned, nullptr);
  EXPECT_EQ(held_kills, 1u) << "the last release tore the instance down";
  EXPECT_TRUE(instances_of(0));
  run([&] { simple_pin_fs("pintest", &pinned, &pin_count); });
  ASSERT_NE(pinned, nullptr);
  EXPECT_EQ(mounting, 2u) << "a new instance was mounted";
  EXPECT_TRUE(instances_of(1));
}

TEST_F(Pins, TwoRacingFirstPinsKeepOneMount) {
  // Undoes the completion from SetUp, so that the first mount now blocks inside held_get_sb.
  run([] { init_completion(&hold_mount); });
  std::function<void()> pin = [] { simple_pin_fs("pintest", &pinned, &pin_count); };
  task_struct* a = start(&pin, "first");
  // The second pin may start only when the first is asleep in its mount. Until then nothing shows
  // that the first has already found no mount stored and begun one of its own.
  ASSERT_TRUE(wait_until([&] { return mounting == 1 && blocked(a); }));
  task_struct* b = start(&pin, "second");
  // The second pin still finds no mount stored, makes its own without waiting and stores it, all
  // while the first is held.
  ASSERT_TRUE(wait_until([&] { return finished(b); }));
  // Wakes the first pin, which finds a mount stored meanwhile. It takes its reference on that one
  // and drops its own, hence one kill, a count of 2 and a single instance.
  on_flat([] { complete(&hold_mount); }, &init_task);
  ASSERT_TRUE(wait_until([&] { return finished(a); }));
  EXPECT_EQ(pin_count, 2);
  ASSERT_NE(pinned, nullptr);
  EXPECT_EQ(atomic_read(&pinned->mnt_count), 2);
  EXPECT_EQ(held_kills, 1u) << "the mount that lost the race went";
  EXPECT_TRUE(instances_of(1));
  run([] {
    simple_release_fs(&pinned, &pin_count);
    simple_release_fs(&pinned, &pin_count);
  });
  // One kill came from the lost race and the second from the last release.
  EXPECT_EQ(held_kills, 2u);
  EXPECT_TRUE(instances_of(0));
}

}  // namespace
