// The inode cache: one inode per number however many tasks ask, waits for a new or a freeing
// inode, the decisions of the last reference, numbers made unique, invalidation of an instance,
// special files, time stamps, and pruning by the shrinkers while the machine idles.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/vfs_fixture.h"

#include "asm/errno.h"
#include "linux/mm.h"
#include "linux/pagemap.h"
#include "linux/sched.h"

namespace {

using namespace tavro;
using vfs::name_of;
using vfs::sb_calls;

// An instance made by hand, with the test file system's operations: the inode cache needs no
// more of it.
super_block g_sb;

// Every test shares g_sb, so it is wiped first. The list heads must then be initialised, because a
// zeroed head holds null pointers rather than an empty list. The two block size fields must agree:
// 1 << 12 is 4096.
void setup_sb(u32 flags) {
  memset(&g_sb, 0, sizeof g_sb);
  INIT_LIST_HEAD(&g_sb.s_list);
  INIT_LIST_HEAD(&g_sb.s_dirty);
  INIT_LIST_HEAD(&g_sb.s_io);
  INIT_LIST_HEAD(&g_sb.s_files);
  INIT_LIST_HEAD(&g_sb.s_instances);
  INIT_HLIST_HEAD(&g_sb.s_anon);
  g_sb.s_op = &vfs::test_sops;
  g_sb.s_flags = flags;
  g_sb.s_blocksize = 4096;
  g_sb.s_blocksize_bits = 12;
}

// The inode of that number, filled when new.
inode* get(unsigned long ino, umode_t mode = S_IFREG | 0644) {
  // A new inode comes back locked, and other tasks asking for the number sleep until
  // unlock_new_inode. One already cached keeps its mode and the argument is ignored. Either way
  // the caller owns one reference.
  inode* i = iget_locked(&g_sb, ino);
  if (i && (i->i_state & INODE_NEW)) {
    i->i_mode = mode;
    unlock_new_inode(i);
  }
  return i;
}

bool cached(unsigned long ino) {
  // ilookup takes a reference, so the question itself ends in an iput; tests that count put_inode
  // calls have to allow for it.
  inode* i = ilookup(&g_sb, ino);
  if (i) iput(i);
  return i != nullptr;
}

class Inodes : public vfs::VfsMachine {
 protected:
  // The instance is prepared before SetUp boots the machine; tests that need other flags overwrite
  // g_sb.s_flags afterwards.
  explicit Inodes(bool tick = false) : VfsMachine(10.0, tick) { setup_sb(SB_ACTIVE); }
  void SetUp() override { boot(); }
  // Lets the test body release a waiting task while the tasks it started are blocked.
  void complete_from_here(completion* c) {
    on_flat([c] { complete(c); }, &init_task);
  }
};

// The first task stops between getting inode 5 and filling it. The second finds the same inode in
// the hash and must sleep inside iget_locked until the first unlocks it.
TEST_F(Inodes, TwoTasksAskingForOneNumberShareOneInodeTheSecondWaitingUntilItIsFilled) {
  static completion filled;
  init_completion(&filled);
  inode *a = nullptr, *b = nullptr;
  volatile u32 a_new = 0, b_returned = 0;
  u32 b_state = 0xFFFF;
  s32 made = 0;
  std::function<void()> first = [&] {
    s32 before = inodes_stat.nr_inodes;
    a = iget_locked(&g_sb, 5);
    made = inodes_stat.nr_inodes - before;
    a_new = a && (a->i_state & INODE_NEW);
    wait_for_completion(&filled);
    a->i_mode = S_IFREG | 0600;
    unlock_new_inode(a);
  };
  std::function<void()> second = [&] {
    b = iget_locked(&g_sb, 5);
    b_state = b ? b->i_state : 0xFFFF;
    b_returned = 1;
  };
  task_struct* ta = start(&first, "first");
  // Both conditions are needed: being blocked alone could be a wait that comes before the inode
  // exists.
  ASSERT_TRUE(wait_until([&] { return a_new && blocked(ta); }));
  task_struct* tb = start(&second, "second");
  ASSERT_TRUE(wait_until([&] { return blocked(tb); }));
  EXPECT_EQ(b_returned, 0u);
  complete_from_here(&filled);
  ASSERT_TRUE(wait_until([&] { return finished(ta) && finished(tb); }));
  EXPECT_EQ(a, b);
  EXPECT_EQ(made, 1);
  // The state was read straight after iget_locked returned, so clear bits show that the second
  // task woke only once the inode was filled.
  EXPECT_EQ(b_state & (INODE_LOCKED | INODE_NEW), 0u);
  EXPECT_EQ(b->i_mode, S_IFREG | 0600);
  // One reference for each task; neither puts its own.
  EXPECT_EQ(atomic_read(&b->i_count), 2);
}

// The match callback of iget5_locked and ilookup5: nonzero means this is the inode sought.
int same_key(inode* i, void* data) { return i->i_ino == *static_cast<unsigned long*>(data); }
// The set callback: a nonzero answer makes iget5_locked throw away the inode it allocated and
// return null.
int refuse(inode*, void*) { return -EINVAL; }

TEST_F(Inodes, ASetThatRefusesGivesNullAndHashesNothing) {
  inode *got = nullptr, *found = nullptr;
  s32 before = 0, after = 0;
  run([&] {
    unsigned long key = 77;
    before = inodes_stat.nr_inodes;
    // The key serves twice, as the hash value and, by address, as the data both callbacks receive.
    got = iget5_locked(&g_sb, key, same_key, refuse, &key);
    found = ilookup5(&g_sb, key, same_key, &key);
    after = inodes_stat.nr_inodes;
  });
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(after, before);
}

TEST_F(Inodes, ALookupMeetingAFreeingInodeWaitsUntilItIsGoneThenGetsAFreshOne) {
  static completion deleted;
  init_completion(&deleted);
  // The test file system's delete_inode waits on this completion, which keeps the inode in its
  // freeing state for as long as the test needs.
  sb_calls.hold_delete = &deleted;
  inode* old = nullptr;
  run([&] {
    old = get(7);
    // With no links left, the last iput deletes the inode instead of caching it.
    old->i_nlink = 0;
  });
  u32 fresh_state = 0;
  volatile u32 looked_up = 0;
  std::function<void()> drop = [&] { iput(old); };
  std::function<void()> look = [&] {
    inode* i = iget_locked(&g_sb, 7);
    fresh_state = i ? i->i_state : 0;
    looked_up = 1;
  };
  task_struct* td = start(&drop, "drop");
  ASSERT_TRUE(wait_until([&] { return sb_calls.deleting && blocked(td); }));
  task_struct* tl = start(&look, "look");
  ASSERT_TRUE(wait_until([&] { return blocked(tl); }));
  EXPECT_EQ(looked_up, 0u);
  complete_from_here(&deleted);
  ASSERT_TRUE(wait_until([&] { return finished(td) && finished(tl); }));
  EXPECT_EQ(sb_calls.delete_inode, 1u);
  // The old inode had been filled and unlocked, so these two bits show that the lookup ended with
  // a newly allocated one.
  EXPECT_EQ(fresh_state, INODE_LOCKED | INODE_NEW);
}

struct LastIput {
  const char* label;
  u32 nlink;
  u32 sb_flags;
  // The expected outcome. In each row an inode that is not kept is either deleted, or written and
  // then freed.
  bool deleted, written, kept;
};

class LastIputs : public Inodes, public ::testing::WithParamInterface<LastIput> {};

// Link count and SB_ACTIVE decide. No links: deleted, even though dirty. Links on an active
// instance: moved to the unused list, still dirty and unwritten. Links without SB_ACTIVE: written
// out, then freed.
TEST_P(LastIputs, DecideBetweenDeletingCachingAndWritingOut) {
  const LastIput& c = GetParam();
  g_sb.s_flags = c.sb_flags;
  inodes_stat_t before{}, after{};
  bool kept = false;
  run([&] {
    inode* i = get(9);
    i->i_nlink = c.nlink;
    // Its attributes changed: only a dirty inode has anything to write.
    mark_inode_dirty_sync(i);
    // Taken while the reference is still held, so a kept inode shows up afterwards as one more
    // unused.
    before = inodes_stat;
    iput(i);
    after = inodes_stat;
    kept = cached(9);
  });
  // A kept inode is put twice, by the iput above and by the one inside cached(9). Otherwise the
  // lookup finds nothing and the count stays at 1.
  EXPECT_EQ(sb_calls.put_inode, c.kept ? 2u : 1u) << "put_inode on every iput";
  EXPECT_EQ(sb_calls.delete_inode, c.deleted ? 1u : 0u);
  EXPECT_EQ(sb_calls.write_inode, c.written ? 1u : 0u);
  // The inode is freed right after the write, so the write has to be a waiting one.
  if (c.written) EXPECT_EQ(sb_calls.write_sync, 1);
  EXPECT_EQ(sb_calls.clear_inode, c.kept ? 0u : 1u);
  EXPECT_EQ(after.nr_inodes, before.nr_inodes - (c.kept ? 0 : 1));
  EXPECT_EQ(after.nr_unused, before.nr_unused + (c.kept ? 1 : 0));
  EXPECT_EQ(kept, c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LastIputs,
    ::testing::Values(LastIput{"NoLinksIsDeleted", 0, SB_ACTIVE, true, false, false},
                      LastIput{"LinksOnAnActiveInstanceStayCached", 1, SB_ACTIVE, false, false, true},
                      LastIput{"LinksOnAnInstanceGoingAwayAreWrittenAndFreed", 1, 0, false, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Inodes, IputOfAClearedInodeIsAConsistencyFailure) {
  s32 count = 0;
  run([&] {
    inode* i = new_inode(&g_sb);
    // clear_inode insists on the freeing state itself; without this bit the failure would come
    // from there and not from iput.
    i->i_state |= INODE_FREEING;
    clear_inode(i);
    iput(i);
    count = atomic_read(&i->i_count);
  });
  // iput checks for a cleared inode before it drops the reference, so the count is still 1.
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(printed("kernel BUG at lf_inode:"));
}

TEST_F(Inodes, UniqueNumbersStartAboveTheReservedOnesAndSkipThoseInUse) {
  tavro::ino_t got[3] = {};
  run([&] {
    got[0] = iunique(&g_sb, 10);
    got[1] = iunique(&g_sb, 10);
    get(13);
    get(14);
    // The counter goes on from the previous call. It stands at 13, finds 13 and 14 in the cache
    // and returns 15. Nothing holds 11 or 12, yet they are not handed out again.
    got[2] = iunique(&g_sb, 10);
  });
  EXPECT_EQ(std::vector<tavro::ino_t>(got, got + 3), (std::vector<tavro::ino_t>{11, 12, 15}));
}

TEST_F(Inodes, InvalidatingAnInstanceFreesItsUnusedInodesAndReportsAHeldOne) {
  int busy = 0, idle = 1;
  bool held_found = false, other_found = true;
  s32 freed = 0;
  run([&] {
    inode* held = get(20);
    // The instance is active and the inodes have links, so iput caches them: they still count in
    // nr_inodes when before is read.
    for (unsigned long n : {21ul, 22ul}) iput(get(n));
    s32 before = inodes_stat.nr_inodes;
    busy = invalidate_inodes(&g_sb);
    freed = before - inodes_stat.nr_inodes;
    held_found = cached(20);
    other_found = cached(21) || cached(22);
    // Once the last holder lets go, the second invalidation finds nothing busy and answers 0.
    iput(held);
    idle = invalidate_inodes(&g_sb);
  });
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(freed, 2);
  EXPECT_TRUE(held_found);
  EXPECT_FALSE(other_found);
  EXPECT_EQ(idle, 0);
}

// The instance's inodes, cleared while invalidate_inodes holds the pruning semaphore, give up
// the processor with nothing else to run: the scheduler's shrinker pass in that task skips
// the pruning it would wait for (it waited on itself for ever), and the invalidation ends.
TEST_F(Inodes, AnInodeClearedDuringInvalidationMayScheduleWithTheShrinkersRunning) {
  // Static because clear_inode is a plain function pointer: its lambda cannot capture, and the
  // operations table must stay valid while g_sb points at it.
  static super_operations yielding;
  static u32 yields;
  yielding = vfs::test_sops;
  yielding.clear_inode = [](inode*) {
    yields++;
    // A task that schedules while marked running stays on the run queue and comes back without
    // anyone waking it.
    set_current_state(TASK_RUNNING);
    schedule();
  };
  yields = 0;
  int busy = 1;
  s32 freed = 0;
  g_sb.s_op = &yielding;
  run([&] {
    for (unsigned long n : {31ul, 32ul}) iput(get(n));
    s32 before = inodes_stat.nr_inodes;
    busy = invalidate_inodes(&g_sb);
    freed = before - inodes_stat.nr_inodes;
  });
  g_sb.s_op = &vfs::test_sops;
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(freed, 2);
  // One yield for each of the two inodes freed.
  EXPECT_EQ(yields, 2u);
}

struct Special {
  const char* label;
  umode_t mode;
  const file_operations* fops;  // null: left as it was
  bool rdev;
  int opened;  // what the open of a file opened for neither reading nor writing answers
};

class SpecialInodes : public Inodes, public ::testing::WithParamInterface<Special> {};

TEST_P(SpecialInodes, GetTheOperationsOfTheirType) {
  const Special& c = GetParam();
  const file_operations* fop = nullptr;
  tavro::dev_t rdev = 0;
  umode_t mode = 0;
  int opened = 0;
  const file_operations* before = nullptr;
  run([&] {
    inode* i = new_inode(&g_sb);
    // The operations a new inode starts with; the bogus type must leave exactly these in place.
    before = i->i_fop;
    init_special_inode(i, c.mode, MKDEV(3, 1));
    fop = i->i_fop;
    rdev = i->i_rdev;
    mode = i->i_mode;
    // Static storage zeroes it, so its mode has neither the read nor the write bit. That is what
    // makes the fifo's open answer -EINVAL.
    static file opening;
    if (fop && fop->open) opened = fop->open(i, &opening);
  });
  EXPECT_EQ(mode, c.mode);
  EXPECT_EQ(fop, c.fops ? c.fops : before);
  EXPECT_EQ(rdev, c.rdev ? MKDEV(3, 1) : 0u);
  if (c.fops) EXPECT_EQ(opened, c.opened);
  // Compares both ways: the message must appear for the regular file and must be absent for the
  // four real special types. The mode is printed in octal.
  EXPECT_EQ(printed("<7>init_special_inode: bogus i_mode (100644)\n"), c.fops == nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Types, SpecialInodes,
    ::testing::Values(Special{"Character", S_IFCHR | 0600, &def_chr_fops, true, -ENXIO},
                      Special{"Block", S_IFBLK | 0600, &def_blk_fops, true, -ENXIO},
                      Special{"Fifo", S_IFIFO | 0600, &def_fifo_fops, false, -EINVAL},
                      Special{"Socket", S_IFSOCK | 0600, &bad_sock_fops, false, -ENXIO},
                      Special{"RegularIsBogus", S_IFREG | 0644, nullptr, false, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// Times: the machine has no clock tick, so the kernel's time stands still through a body.
struct Stamp {
  const char* label;
  u32 sb_flags;
  u32 i_flags;
  umode_t mode;
  // Stands for both effects, the new time and the dirty bit: the test expects them together or not
  // at all.
  bool stamped;
};

class AccessTimes : public Inodes, public ::testing::WithParamInterface<Stamp> {};

TEST_P(AccessTimes, AreStampedAndDirtyTheInodeUnlessTheMountOrTheInodeForbids) {
  const Stamp& c = GetParam();
  g_sb.s_flags = SB_ACTIVE | c.sb_flags;
  tavro::timespec now{}, atime{};
  u32 state = 0;
  run([&] {
    inode* i = get(30, c.mode);
    i->i_flags = c.i_flags;
    // A time far from the present, so that equality with now can only come from a stamp.
    i->i_atime = {1, 0};
    // Read before the update; the exact comparison below holds because the clock does not move
    // between the two.
    now = current_kernel_time();
    update_atime(i);
    atime = i->i_atime;
    state = i->i_state;
  });
  EXPECT_EQ(atime.tv_sec == now.tv_sec && atime.tv_nsec == now.tv_nsec, c.stamped);
  EXPECT_EQ((state & INODE_DIRTY_SYNC) != 0, c.stamped);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, AccessTimes,
    ::testing::Values(Stamp{"Plain", 0, 0, S_IFREG | 0644, true},
                      Stamp{"NoAtimeMount", MS_NOATIME, 0, S_IFREG | 0644, false},
                      Stamp{"NoAtimeInode", 0, INODE_FL_NOATIME, S_IFREG | 0644, false},
                      Stamp{"NoDirAtimeOnADirectory", MS_NODIRATIME, 0, S_IFDIR | 0755, false},
                      Stamp{"NoDirAtimeOnAFile", MS_NODIRATIME, 0, S_IFREG | 0644, true},
                      Stamp{"ReadOnlyMount", MS_RDONLY, 0, S_IFREG | 0644, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Inodes, WithOneSecondTimesASubSecondChangeIsStoredButNotWritten) {
  struct Got {
    tavro::timespec now, atime;
    u32 state;
  } fine{}, coarse{};
  for (auto [flags, got] : {std::pair{0u, &fine}, std::pair{SB_ONE_SECOND, &coarse}}) {
    g_sb.s_flags = SB_ACTIVE | flags;
    run([&] {
      inode* i = new_inode(&g_sb);
      got->now = current_kernel_time();
      // Flipping the lowest bit moves the time by one nanosecond within the same second: 500
      // becomes 501, and 999999998 becomes 999999999, still a valid value.
      i->i_atime = {got->now.tv_sec, got->now.tv_nsec ^ 1};
      update_atime(i);
      got->atime = i->i_atime;
      got->state = i->i_state;
    });
  }
  EXPECT_EQ(fine.atime.tv_nsec, fine.now.tv_nsec);
  EXPECT_TRUE(fine.state & INODE_DIRTY_SYNC);
  EXPECT_EQ(coarse.atime.tv_nsec, coarse.now.tv_nsec);
  // With one-second times only the seconds are compared to decide on dirtying. They are equal
  // here, so the exact time is kept in memory and no write is asked for.
  EXPECT_FALSE(coarse.state & INODE_DIRTY_SYNC);
}

struct Modify {
  const char* label;
  u32 sb_flags;
  u32 i_flags;
  // Handed to inode_update_time: nonzero asks for the change time to be stamped along with the
  // modification time.
  int ctime_too;
  bool mtime, ctime;
};

class ModifyTimes : public Inodes, public ::testing::WithParamInterface<Modify> {};

TEST_P(ModifyTimes, FollowTheMountAndTheInode) {
  const Modify& c = GetParam();
  g_sb.s_flags = SB_ACTIVE | c.sb_flags;
  tavro::timespec mtime{}, ctime{};
  u32 state = 0;
  run([&] {
    inode* i = new_inode(&g_sb);
    i->i_flags = c.i_flags;
    // Both times start at second 1, and any other second afterwards counts as stamped.
    i->i_mtime = i->i_ctime = {1, 0};
    inode_update_time(i, c.ctime_too);
    mtime = i->i_mtime;
    ctime = i->i_ctime;
    state = i->i_state;
  });
  EXPECT_EQ(mtime.tv_sec != 1, c.mtime);
  EXPECT_EQ(ctime.tv_sec != 1, c.ctime);
  // Following mtime is enough, since no row expects ctime to change without it.
  EXPECT_EQ((state & INODE_DIRTY_SYNC) != 0, c.mtime);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, ModifyTimes,
    ::testing::Values(Modify{"Modification", 0, 0, 0, true, false}, Modify{"AndChange", 0, 0, 1, true, true},
                      Modify{"NoCmtimeInode", 0, INODE_FL_NOCMTIME, 1, false, false},
                      Modify{"ReadOnlyMount", MS_RDONLY, 0, 1, false, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Inodes, SynchronousWritesFollowTheMountAndTheInode) {
  struct Case {
    u32 sb_flags, i_flags;
    umode_t mode;
    int needs;
  };
  // The synchronous flag counts for files and directories alike, whether set on the mount or on
  // the inode. The dirsync flag counts for directories only, so the same flag gives 0 with S_IFREG
  // and 1 with S_IFDIR.
  const Case cases[] = {
      {0, 0, S_IFREG, 0},
      {MS_SYNCHRONOUS, 0, S_IFREG, 1},
      {0, INODE_FL_SYNC, S_IFREG, 1},
      {MS_DIRSYNC, 0, S_IFREG, 0},
      {MS_DIRSYNC, 0, S_IFDIR, 1},
      {0, INODE_FL_DIRSYNC, S_IFDIR, 1},
      {0, INODE_FL_DIRSYNC, S_IFREG, 0},
      {MS_SYNCHRONOUS, 0, S_IFDIR, 1},
  };
  for (const Case& c : cases) {
    g_sb.s_flags = SB_ACTIVE | c.sb_flags;
    // Neither answer in the table is -1, so a body that did not run fails the row.
    int needs = -1;
    run([&] {
      inode* i = new_inode(&g_sb);
      i->i_mode = c.mode;
      i->i_flags = c.i_flags;
      needs = inode_needs_sync(i);
    });
    EXPECT_EQ(needs, c.needs) << c.sb_flags << " " << c.i_flags << " " << c.mode;
  }
}

TEST_F(Inodes, PruningCountsThePagesItDropsAndNeedsFileSystemCalls) {
  page_state before{}, after{};
  bool after_nofs = false, after_fs = true;
  run([&] {
    inode* i = get(40);
    // The page comes back locked and with a reference. Both are given up below, leaving only the
    // page cache's hold, because a locked or otherwise used page would not be dropped with the
    // inode.
    page* p = find_or_create_page(i->i_mapping, 0, GFP_KERNEL);
    SetPageUptodate(p);
    unlock_page(p);
    page_cache_release(p);
    iput(i);
    get_full_page_state(&before);
    // This mask and the next differ only in bit 0x80, which permits file system calls. Without it
    // the shrinker must leave the inode alone.
    shrink_icache_memory(10, 0x50);
    after_nofs = cached(40);
    shrink_icache_memory(10, 0xD0);
    get_full_page_state(&after);
    after_fs = cached(40);
  });
  EXPECT_TRUE(after_nofs);
  EXPECT_FALSE(after_fs);
  // The one page attached above is the whole difference.
  EXPECT_EQ(after.pginodesteal, before.pginodesteal + 1);
}

// Nothing is held: the idle task's shrinker calls free them all but a name used again. The idle
// task runs them from its self-block, when it is asked to reschedule with nothing else to run.
class IdleShrink : public Inodes {
 protected:
  bool idled_until(const std::function<bool()>& done) {
    return wait_until(
        [&] {
          // Asked again at each poll, since the idle task runs the shrinkers only when told to
          // reschedule.
          on_flat([] { set_tsk_need_resched(&init_task); });
          return done();
        },
        120000);
  }
};

TEST_F(IdleShrink, TwoThousandUnusedDentriesAndInodesShrinkWhileTheMachineIdles) {
  constexpr int kNames = 2000;
  static char names[kNames][8];
  // The longest name, n1999, takes six bytes with its terminator and fits the eight.
  for (int n = 0; n < kNames; n++) std::snprintf(names[n], sizeof names[n], "n%d", n);
  dentry *root = nullptr, *reused = nullptr;
  inodes_stat_t made{};
  dentry_stat_t made_d{};
  run([&] {
    root = d_alloc_root(get(1, S_IFDIR | 0755));
    for (int n = 0; n < kNames; n++) {
      qstr q = name_of(names[n]);
      dentry* d = d_alloc(root, &q);
      // The dentry takes over the reference get returned, so the inode becomes unused only when
      // its dentry is freed.
      d_instantiate(d, get(100 + (unsigned long)n));
      // Hashing has to come before dput: the last put of a hashed dentry leaves it on the unused
      // list, while an unhashed one would be freed at once.
      d_rehash(d);
      dput(d);
    }
    made = inodes_stat;
    made_d = dentry_stat;
    // Used again while it waits on the list.
    qstr q = name_of(names[kNames - 1]);
    // This reference is kept beyond the body. The shrinker takes the name off the unused list but
    // cannot free it, so nr_unused can reach 0 while the dentry lives on.
    reused = d_lookup(root, &q);
  });
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(made_d.nr_unused, kNames);
  // Every other name goes, with its inode.
  ASSERT_TRUE(idled_until([] { return dentry_stat.nr_unused == 0 && inodes_stat.nr_unused == 0; }))
      << dentry_stat.nr_unused << " " << inodes_stat.nr_unused;
  // Of 2000 names 1999 go. The root, whose reference is never dropped, and the reused name remain,
  // each with its inode.
  EXPECT_EQ(dentry_stat.nr_dentry, made_d.nr_dentry - (kNames - 1));
  EXPECT_EQ(inodes_stat.nr_inodes, made.nr_inodes - (kNames - 1));
  bool survived = false;
  run([&] {
    dput(reused);
    qstr q = name_of(names[kNames - 1]);
    dentry* d = d_lookup(root, &q);
    // The reference was dropped just before, so finding the same dentry shows that it was still
    // hashed and cached, not made anew.
    survived = d == reused;
    // Nothing holds the name any more, so the final wait expects it to be pruned like the others.
    dput(d);
  });
  EXPECT_TRUE(survived);
  ASSERT_TRUE(idled_until([] { return dentry_stat.nr_unused == 0 && inodes_stat.nr_unused == 0; }));
}

}  // namespace
