// Inode write-back on the test file system: where dirtying puts an inode, one inode written
// while another task writes it and the four places it goes afterwards, passes over the
// instances (oldest first, budgets, ages, devices, congestion, pdflush ownership, newest
// instance first), sync, sync_supers, the synchronous-write helper, and an unmount racing
// a pass whose write_inode sleeps.
#include <gtest/gtest.h>

#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/vfs_fixture.h"

#include "asm/errno.h"
#include "linux/err.h"
#include "linux/jiffies.h"
#include "linux/mount.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/writeback.h"
#include "os2/mm/om_slab.h"

namespace {

using namespace tavro;
using vfs::sb_calls;
using vfs::test_type;
using vfs::type_calls;

// The test inodes' mapping: writepages records and answers as the test says.
struct Pages {
  // Keeps counting past the 32 slots of order: a 33rd call is counted, but its host is not stored.
  u32 calls;
  inode* order[32];
  s32 per_call;                // pages it counts as written (nr_to_write lowered by it)
  s32 skipped;                 // pages it counts as skipped (pages_skipped raised by it)
  int answer;
  void (*hook)(inode* host);   // runs inside writepages
  u32 flags_seen;              // the writing task's flags, at the last call
} pages;

int test_writepages(address_space* mapping, writeback_control* wbc) {
  if (pages.calls < std::size(pages.order)) pages.order[pages.calls] = mapping->host;
  pages.calls++;
  pages.flags_seen = current->flags;
  // The hook runs before skipped and answer are read below, so it can set them for the very call
  // it runs in; the skipped-pages test does.
  if (pages.hook) pages.hook(mapping->host);
  // No page is cleaned here. One made by dirty_page stays tagged dirty after the call, so
  // write-back finds a mapping with pages left over.
  wbc->nr_to_write -= pages.per_call;
  wbc->pages_skipped += pages.skipped;
  return pages.answer;
}

// __set_page_dirty_nobuffers tags the page in the mapping and marks the host INODE_DIRTY_PAGES, so
// dirtying a test page dirties its inode as well.
address_space_operations test_aops = {
    .writepage = nullptr,
    .readpage = nullptr,
    .sync_page = nullptr,
    .writepages = test_writepages,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .readpages = nullptr,
    .prepare_write = nullptr,
    .commit_write = nullptr,
    .bmap = nullptr,
    .invalidatepage = nullptr,
    .releasepage = nullptr,
    .direct_IO = nullptr,
};

backing_dev_info test_bdi, other_bdi;

// A hashed regular inode of the instance with one reference, its mapping the test's.
inode* make(super_block* sb, unsigned long ino, umode_t mode = S_IFREG | 0644) {
  // Gives either a new inode, locked and marked INODE_NEW, or the cached one with one more
  // reference. A cached inode keeps its mode, and the argument has no effect.
  inode* i = iget_locked(sb, ino);
  if (!i) return nullptr;
  if (i->i_state & INODE_NEW) {
    i->i_mode = mode;
    i->i_mapping->a_ops = &test_aops;
    i->i_mapping->backing_dev_info = &test_bdi;
    // Comes last: it drops the new inode's lock and wakes whoever waits for this number, so the
    // mapping must be complete by now.
    unlock_new_inode(i);
  }
  return i;
}

// A cached page of the inode, dirty and tagged.
void dirty_page(inode* i) {
  // The page comes back locked and with a reference for the caller. The unlock and the release
  // below undo both; the page cache's own reference keeps the page.
  page* p = find_or_create_page(i->i_mapping, 0, GFP_KERNEL);
  if (!p) return;
  SetPageUptodate(p);
  set_page_dirty(p);
  unlock_page(p);
  page_cache_release(p);
}

// Dirtying adds at the head and a pass starts from the oldest, at the tail, so "first" means most
// recently listed.
bool first_on(list_head* head, inode* i) { return head->next == &i->i_list; }
bool on(list_head* head, inode* i) {
  for (list_head* l = head->next; l != head; l = l->next)
    if (l == &i->i_list) return true;
  return false;
}

class InodeWriteback : public vfs::VfsMachine {
 protected:
  void SetUp() override {
    boot();
    pages = {};
    // One page per call makes a budget count inodes: a pass that wrote two has lowered nr_to_write
    // by 2, even if no page exists.
    pages.per_call = 1;
    // Tests set bits in state and raise memory_backed on this global. Both return to 0 here, so
    // congestion or an owner set by one test does not reach the next.
    test_bdi = {32, 0, 0, nullptr, nullptr, default_unplug_io_fn, nullptr};
    other_bdi = test_bdi;
    // register_filesystem refuses a type whose next is already set, and test_type outlives the
    // booted machine, so a link left by an earlier test would make it fail.
    test_type.next = nullptr;
    test_type.owner = nullptr;
    run([] { register_filesystem(&test_type); });
  }
  super_block* instance() {
    vfsmount* m = nullptr;
    run([&] { m = do_kern_mount("testfs", 0, "dev", nullptr); });
    EXPECT_FALSE(IS_ERR(m));
    // Slots follow the order of the calls, so mounts_[1] belongs to the second instance, which the
    // unmount test relies on. A test can mount at most eight.
    mounts_[nmounts_++] = m;
    return IS_ERR(m) ? nullptr : m->mnt_sb;
  }
  vfsmount* mounts_[8] = {};
  int nmounts_ = 0;
};

writeback_control request(u32 mode, s32 budget = 1024) {
  // What is not set below stays zero: no age limit, no chosen device, blocking, not periodic. Each
  // test adds just the restriction it is about.
  writeback_control wbc = {};
  wbc.sync_mode = mode;
  wbc.nr_to_write = budget;
  return wbc;
}

// ---- dirtying ----

struct Dirtying {
  const char* name;
  bool hashed;
  umode_t mode;
  u32 state;       // i_state before
  int flags;
  bool listed;
  u32 dirty_inode_calls;
};
void PrintTo(const Dirtying& c, std::ostream* os) { *os << c.name; }

class Dirty : public InodeWriteback, public ::testing::WithParamInterface<Dirtying> {};

TEST_P(Dirty, PutsACleanListableInodeAtTheHeadOfItsInstancesDirtyList) {
  const Dirtying& c = GetParam();
  super_block* sb = instance();
  inode* i = nullptr;
  u32 before = 0, after = 0;
  run([&] {
    // new_inode leaves the inode out of the hash but puts it on inode_in_use, where the unlisted
    // cases look for it afterwards.
    i = c.hashed ? make(sb, 20, c.mode) : new_inode(sb);
    i->i_mode = c.mode;
    i->i_state |= c.state;
    before = jiffies;
    __mark_inode_dirty(i, c.flags);
    after = jiffies;
  });
  EXPECT_EQ(i->i_state, c.state | (u32)c.flags);
  EXPECT_EQ(first_on(&sb->s_dirty, i), c.listed);
  // Unsigned differences hold across a wrap of jiffies: with before 0xFFFFFFFE and after 1 the
  // span is 3, and a stamp of 0 gives 2, which lies within it.
  if (c.listed) EXPECT_TRUE(i->dirtied_when - before <= after - before);
  else EXPECT_TRUE(on(&inode_in_use, i));
  // The file system hears of SYNC and DATASYNC but not of PAGES alone. Being unhashed makes no
  // difference to that, so the unhashed SYNC case counts a call too.
  EXPECT_EQ(sb_calls.dirty_inode, c.dirty_inode_calls);
  // No writer stands behind a lock bit set by hand, so a later waiter for this inode would sleep
  // with nobody to wake it.
  i->i_state &= ~(INODE_LOCKED | INODE_FREEING | INODE_CLEARED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dirty,
    ::testing::Values(Dirtying{"Hashed", true, S_IFREG | 0644, 0, (int)INODE_DIRTY_SYNC, true, 1},
                      Dirtying{"DataSyncTellsTheFileSystem", true, S_IFREG | 0644, 0, (int)INODE_DIRTY_DATASYNC, true, 1},
                      Dirtying{"PagesAloneDoNot", true, S_IFREG | 0644, 0, (int)INODE_DIRTY_PAGES, true, 0},
                      Dirtying{"UnhashedGetsTheBitsOnly", false, S_IFREG | 0644, 0, (int)INODE_DIRTY_SYNC, false, 1},
                      Dirtying{"AnUnhashedBlockDeviceIsListed", false, S_IFBLK | 0600, 0, (int)INODE_DIRTY_PAGES, true, 0},
                      Dirtying{"LockedIsLeftToItsWriter", true, S_IFREG | 0644, INODE_LOCKED, (int)INODE_DIRTY_PAGES, false, 0},
                      Dirtying{"FreeingIsOnNoList", true, S_IFREG | 0644, INODE_FREEING, (int)INODE_DIRTY_PAGES, false, 0},
                      Dirtying{"ClearedIsOnNoList", true, S_IFREG | 0644, INODE_CLEARED, (int)INODE_DIRTY_PAGES, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InodeWriteback, DirtiedAgainAnInodeKeepsItsPlaceAndItsTime) {
  super_block* sb = instance();
  inode *a = nullptr, *b = nullptr;
  u32 a_time = 0, a_time_after = 0;
  run([&] {
    a = make(sb, 21);
    b = make(sb, 22);
    mark_inode_dirty_sync(a);
    a_time = a->dirtied_when;
    a->dirtied_when -= 50;  // older than b for certain
    a_time = a->dirtied_when;
    mark_inode_dirty_sync(b);
    // PAGES is a new bit for a, so its state does change; but a was dirty already, so it is
    // neither moved to the head nor stamped again.
    __mark_inode_dirty(a, (int)INODE_DIRTY_PAGES);
    a_time_after = a->dirtied_when;
  });
  EXPECT_TRUE(first_on(&sb->s_dirty, b));
  // Had the second dirtying moved a to the head, b would now be at the tail and the next pass
  // would write b first.
  EXPECT_EQ(sb->s_dirty.prev, &a->i_list);
  EXPECT_EQ(a_time_after, a_time);
  EXPECT_EQ(a->i_state, INODE_DIRTY_SYNC | INODE_DIRTY_PAGES);
}

TEST_F(InodeWriteback, BlockDumpPrintsTheDirtyingTasksLine) {
  super_block* sb = instance();
  int pid = 0;
  run([&] {
    inode* i = make(sb, 23);
    block_dump = 1;
    mark_inode_dirty_sync(i);
    mark_inode_dirty_sync(i);  // nothing changes: no line
    block_dump = 0;
    pid = current->pid;
  }, "dumper");
  EXPECT_EQ(count_of("dumper(" + std::to_string(pid) + "): dirtied file\n"), 1u);
}

// ---- one inode ----

TEST_F(InodeWriteback, ARequestThatMeetsAnotherWriterReListsWithoutWaitingAndWriteInodeNowWaits) {
  super_block* sb = instance();
  static completion release;
  init_completion(&release);
  static inode* i;
  run([&] {
    i = make(sb, 30);
    mark_inode_dirty_sync(i);
  });
  sb_calls.hold_write = &release;
  // start is given this object's address, so it must live until its task has finished; the last
  // wait of the test sees to that.
  std::function<void()> writer = [] { write_inode_now(i, 1); };
  task_struct* tw = start(&writer, "writer");
  ASSERT_TRUE(wait_until([&] { return sb_calls.writing && blocked(tw); }));
  // Cleared once the first writer sleeps in write_inode, so the second write runs straight through
  // when its turn comes.
  sb_calls.hold_write = nullptr;
  int answer = -1;
  run([&] {
    // The first writer cleared the dirty bits before it called write_inode, so this sets the bit
    // anew and it outlasts that write. The inode is locked, so no list changes here.
    mark_inode_dirty_sync(i);
    writeback_control wbc = request(WB_SYNC_NONE);
    // WB_SYNC_NONE does not wait for a locked inode: it moves it to the head of the dirty list and
    // answers 0 with nothing written.
    answer = sync_inode(i, &wbc);
  });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(sb_calls.write_inode, 1u) << "it did not wait for the writer";
  EXPECT_TRUE(first_on(&sb->s_dirty, i));
  volatile u32 waited = 0;
  std::function<void()> second = [&] {
    write_inode_now(i, 1);
    waited = 1;
  };
  task_struct* ts = start(&second, "second");
  // write_inode_now asks with WB_SYNC_ALL, which sleeps until the lock is dropped. Without seeing
  // the task blocked first, the two checks below could hold merely because it had not run yet.
  ASSERT_TRUE(wait_until([&] { return blocked(ts); }));
  EXPECT_EQ(waited, 0u);
  EXPECT_EQ(sb_calls.write_inode, 1u);
  // The first writer returns and drops the inode's lock, which wakes the second; that one finds
  // the bit set in between and writes again.
  on_flat([] { complete(&release); }, &init_task);
  ASSERT_TRUE(wait_until([&] { return finished(tw) && finished(ts); }));
  EXPECT_EQ(sb_calls.write_inode, 2u) << "the second writer wrote the inode dirtied meanwhile";
  EXPECT_EQ(sb_calls.write_sync, 1);
  EXPECT_EQ(i->i_state & (INODE_DIRTY | INODE_LOCKED), 0u);
}

struct Placement {
  const char* name;
  bool for_kupdate;
  // Gives the inode a page that test_writepages does not clean, so the mapping is still tagged
  // dirty after the write.
  bool leave_pages;
  bool redirty;
  // When false, the count is 0 during the write, which decides between the unused and the in-use
  // list for a clean inode.
  bool referenced;
  enum Where { DirtyTail, DirtyHead, Io, InUse, Unused } where;
  bool new_time;
};
void PrintTo(const Placement& c, std::ostream* os) { *os << c.name; }

class Placements : public InodeWriteback, public ::testing::WithParamInterface<Placement> {};

TEST_P(Placements, AfterItsWriteAnInodeGoesWhereItsStateSays) {
  const Placement& c = GetParam();
  super_block* sb = instance();
  static inode* other;
  inode* i = nullptr;
  u32 old_time = 0;
  bool placed = false;
  // The hook fires after the write has cleared the dirty bits and while the inode is locked, so
  // the new bit survives and the placement step finds the inode dirty again.
  if (c.redirty) pages.hook = [](inode* host) { mark_inode_dirty_sync(host); };
  run([&] {
    i = make(sb, 40);
    other = make(sb, 41);
    if (c.leave_pages) dirty_page(i);
    mark_inode_dirty_sync(i);
    // Set back 100 ticks so that a fresh stamp differs from it even if jiffies has not moved
    // since.
    i->dirtied_when -= 100;
    old_time = i->dirtied_when;
    // The inode is on the pass's list, and another one waits on the dirty list.
    list_splice(&sb->s_dirty, &sb->s_io);
    // list_splice leaves the old head pointing at the entries it moved; without this the next
    // dirtying would link into the chain of s_io.
    INIT_LIST_HEAD(&sb->s_dirty);
    // A second inode makes head and tail different places. Alone on the list, i would pass the
    // DirtyTail and the DirtyHead check alike.
    mark_inode_dirty_sync(other);
    if (!c.referenced) {
      // As its last iput leaves a dirty inode: unused, still listed.
      spin_lock(&inode_lock);
      atomic_dec(&i->i_count);
      inodes_stat.nr_unused++;
      spin_unlock(&inode_lock);
    }
    writeback_control wbc = request(WB_SYNC_NONE);
    wbc.for_kupdate = c.for_kupdate;
    sync_inode(i, &wbc);
    // Where the write left it, seen before anything else may move it.
    switch (c.where) {
      case Placement::DirtyTail: placed = sb->s_dirty.prev == &i->i_list; break;
      case Placement::DirtyHead: placed = first_on(&sb->s_dirty, i); break;
      case Placement::Io: placed = on(&sb->s_io, i); break;
      case Placement::InUse: placed = on(&inode_in_use, i); break;
      case Placement::Unused: placed = on(&inode_unused, i); break;
    }
  });
  EXPECT_TRUE(placed);
  EXPECT_EQ(i->dirtied_when != old_time, c.new_time);
  if (c.leave_pages) EXPECT_TRUE(i->i_state & INODE_DIRTY_PAGES);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Placements,
    ::testing::Values(
        Placement{"APeriodicPassLeavingPagesPutsItAtTheTailWithItsTime", true, true, false, true, Placement::DirtyTail, false},
        Placement{"AnyOtherPassLeavingPagesPutsItAtTheHeadAnew", false, true, false, true, Placement::DirtyHead, true},
        Placement{"DirtiedMeanwhileItWaitsOnTheDirtyListWithItsAge", false, false, true, true, Placement::DirtyHead, false},
        Placement{"CleanAndHeldItIsInUse", false, false, false, true, Placement::InUse, false},
        Placement{"CleanAndUnheldItIsUnused", false, false, false, false, Placement::Unused, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InodeWriteback, APageWritersErrorComesBackAndABadInodeIsNotWritten) {
  super_block* sb = instance();
  pages.answer = -EIO;
  int answer = 0;
  run([&] {
    inode* i = make(sb, 50);
    mark_inode_dirty_sync(i);
    answer = write_inode_now(i, 1);
  });
  EXPECT_EQ(answer, -EIO);
  // An error from writepages does not keep the attributes back: write_inode still ran, and -EIO
  // was kept for the return.
  EXPECT_EQ(sb_calls.write_inode, 1u);
  pages.answer = 0;
  u32 calls_before = pages.calls;
  run([&] {
    inode* bad = make(sb, 51);
    make_bad_inode(bad);
    mark_inode_dirty_sync(bad);
    write_inode_now(bad, 1);
  });
  EXPECT_EQ(sb_calls.write_inode, 1u) << "the bad inode's attributes went nowhere";
  // make_bad_inode leaves the mapping's operations in place, so writepages is still called once
  // and just write_inode is left out.
  EXPECT_EQ(pages.calls, calls_before + 1);
}

// ---- passes ----

TEST_F(InodeWriteback, APassWritesTheOldestFirstWithinItsBudget) {
  super_block* sb = instance();
  inode* in[3] = {};
  s32 left[2] = {};
  run([&] {
    for (int n = 0; n < 3; n++) {
      in[n] = make(sb, 60 + n);
      mark_inode_dirty_sync(in[n]);
    }
    // Inode 60's one counted page uses up the budget of 1. Inodes 61 and 62 stay listed for the
    // next pass, which lowers 1024 to 1022.
    writeback_control one = request(WB_SYNC_NONE, 1);
    writeback_inodes(&one);
    left[0] = one.nr_to_write;
    writeback_control rest = request(WB_SYNC_NONE);
    writeback_inodes(&rest);
    left[1] = rest.nr_to_write;
  });
  ASSERT_EQ(sb_calls.write_inode, 3u);
  EXPECT_EQ(left[0], 0) << "a budget of one wrote one inode";
  EXPECT_EQ(left[1], 1024 - 2);
  for (int n = 0; n < 3; n++) EXPECT_EQ(sb_calls.written[n], in[n]) << n;
}

TEST_F(InodeWriteback, AnInodeDirtiedDuringAPassWaitsForTheNext) {
  super_block* sb = instance();
  static inode* late;
  inode* early = nullptr;
  run([&] {
    early = make(sb, 70);
    late = make(sb, 71);
    mark_inode_dirty_sync(early);
  });
  // The pass has already taken the dirty list over to its own, so late lands on a list it no
  // longer reads. The check on host keeps late from dirtying itself during its own write in the
  // second pass.
  pages.hook = [](inode* host) {
    if (host != late) mark_inode_dirty_sync(late);
  };
  run([] {
    writeback_control wbc = request(WB_SYNC_NONE);
    writeback_inodes(&wbc);
  });
  EXPECT_EQ(sb_calls.write_inode, 1u);
  EXPECT_EQ(sb_calls.written[0], early);
  EXPECT_TRUE(first_on(&sb->s_dirty, late));
  run([] {
    writeback_control wbc = request(WB_SYNC_NONE);
    writeback_inodes(&wbc);
  });
  EXPECT_EQ(sb_calls.write_inode, 2u);
  EXPECT_EQ(sb_calls.written[1], late);
}

struct Stop {
  const char* name;
  bool old_enough_only;  // older_than_this between the two inodes' times
  bool foreign_bdi;
  bool congested;
  bool nonblocking;
  u32 written;
  bool congestion_seen;
};
void PrintTo(const Stop& c, std::ostream* os) { *os << c.name; }

class Stops : public InodeWriteback, public ::testing::WithParamInterface<Stop> {};

TEST_P(Stops, APassEndsAtTheFirstInodeItMayNotWrite) {
  const Stop& c = GetParam();
  super_block* sb = instance();
  writeback_control seen = {};
  run([&] {
    inode* old = make(sb, 80);
    inode* young = make(sb, 81);
    mark_inode_dirty_sync(old);
    old->dirtied_when -= 1000;
    mark_inode_dirty_sync(young);
    young->dirtied_when -= 10;
    // The bit stops a nonblocking pass, which notes encountered_congestion before anything is
    // written; a blocking pass does not look at it.
    if (c.congested) test_bdi.state |= 1u << BDI_write_congested;
    writeback_control wbc = request(WB_SYNC_NONE);
    // In ticks, old lies 1000 back, young 10 back and the limit 500 back. So old is written, and
    // young, the next in age, ends the pass.
    unsigned long limit = jiffies - 500;
    if (c.old_enough_only) wbc.older_than_this = &limit;
    if (c.foreign_bdi) wbc.bdi = &other_bdi;
    wbc.nonblocking = c.nonblocking;
    writeback_inodes(&wbc);
    seen = wbc;
  });
  EXPECT_EQ(sb_calls.write_inode, c.written);
  EXPECT_EQ(seen.encountered_congestion, c.congestion_seen ? 1 : 0);
  test_bdi.state = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Stops,
    ::testing::Values(Stop{"NothingInTheWayWritesBoth", false, false, false, false, 2, false},
                      Stop{"OlderThanThisStopsAtTheYoungOne", true, false, false, false, 1, false},
                      Stop{"AForeignDeviceStopsIt", false, true, false, false, 0, false},
                      Stop{"ANonBlockingPassMeetingCongestionNotesIt", false, false, true, true, 0, true},
                      Stop{"ABlockingPassWritesThroughCongestion", false, false, true, false, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InodeWriteback, AnInodeWhosePagesWereSkippedGoesBackToTheDirtyList) {
  super_block* sb = instance();
  inode *skipping = nullptr, *other = nullptr;
  run([&] {
    skipping = make(sb, 86);
    other = make(sb, 87);
    mark_inode_dirty_sync(skipping);
    mark_inode_dirty_sync(other);
  });
  // Gives 1 for inode 86 and 0 for 87, set at each call so that the value for 86 does not carry
  // over. The pass compares pages_skipped before and after an inode to tell whose pages were
  // passed over.
  pages.hook = [](inode* host) { pages.skipped = host->i_ino == 86; };
  run([] {
    writeback_control wbc = request(WB_SYNC_NONE);
    writeback_inodes(&wbc);
  });
  // Skipped pages send an inode back to the dirty list but do not hold up its attributes, so both
  // were written.
  EXPECT_EQ(sb_calls.write_inode, 2u);
  EXPECT_TRUE(first_on(&sb->s_dirty, skipping));
  EXPECT_TRUE(on(&inode_in_use, other));
}

TEST_F(InodeWriteback, AMemoryBackedMappingEndsThePassOfItsInstance) {
  super_block* sb = instance();
  // This is looked at before the inode is written, so neither writepages nor write_inode runs.
  test_bdi.memory_backed = 1;
  run([&] {
    inode* i = make(sb, 85);
    mark_inode_dirty_sync(i);
    writeback_control wbc = request(WB_SYNC_NONE);
    writeback_inodes(&wbc);
  });
  EXPECT_EQ(sb_calls.write_inode, 0u);
  EXPECT_EQ(pages.calls, 0u);
}

TEST_F(InodeWriteback, AWritebackThreadTakesOnlyADeviceNobodyElseWrites) {
  super_block* sb = instance();
  u32 state_after = 0;
  u32 flags_in_write = 0;
  run([&] {
    inode* i = make(sb, 90);
    mark_inode_dirty_sync(i);
    // PF_FLUSHER marks the task as a write-back thread. Without it the BDI_pdflush bit would not
    // be consulted, and the first pass would write.
    current->flags |= PF_FLUSHER;
    test_bdi.state |= 1u << BDI_pdflush;  // another pdflush thread has it
    writeback_control wbc = request(WB_SYNC_NONE);
    writeback_inodes(&wbc);
    test_bdi.state = 0;
    writeback_control again = request(WB_SYNC_NONE);
    writeback_inodes(&again);
    state_after = test_bdi.state;
    flags_in_write = pages.flags_seen;
    current->flags &= ~PF_FLUSHER;
  });
  EXPECT_EQ(sb_calls.write_inode, 1u);
  EXPECT_NE(flags_in_write & PF_FLUSHER, 0u);
  EXPECT_EQ(state_after, 0u) << "the device was given back";
  // Giving back a device that is not held is a kernel BUG, so silence shows that the refused pass
  // did not release what it had not taken.
  EXPECT_FALSE(printed("kernel BUG"));
}

TEST_F(InodeWriteback, TheNewestInstanceIsWrittenFirst) {
  super_block* older = instance();
  super_block* newer = instance();
  inode *a = nullptr, *b = nullptr;
  run([&] {
    a = make(older, 100);
    // The same number on purpose: inodes are looked up by instance and number together, so a and b
    // are two inodes.
    b = make(newer, 100);
    mark_inode_dirty_sync(a);
    mark_inode_dirty_sync(b);
    writeback_control wbc = request(WB_SYNC_NONE);
    writeback_inodes(&wbc);
  });
  ASSERT_EQ(sb_calls.write_inode, 2u);
  // By age a would come first. Age orders inodes within an instance; between instances their place
  // in the list of super blocks decides.
  EXPECT_EQ(sb_calls.written[0], b);
  EXPECT_EQ(sb_calls.written[1], a);
}

TEST_F(InodeWriteback, SyncWritesEveryInstanceOncePerRoundAndWaitsInTheSecond) {
  super_block* sbs[2] = {instance(), instance()};
  inode* in[2] = {};
  s32 syncing[2] = {};
  run([&] {
    for (int n = 0; n < 2; n++) {
      in[n] = make(sbs[n], 110);
      // test_writepages leaves this page dirty, so round two still finds the inode to write, and
      // the last check leaves INODE_DIRTY_PAGES out.
      dirty_page(in[n]);
      mark_inode_dirty_sync(in[n]);
    }
    sync_inodes(1);
    // s_syncing marks an instance as visited, so a walk that starts over does not take it twice.
    // It is cleared before each round and stays 1 after the last.
    for (int n = 0; n < 2; n++) syncing[n] = sbs[n]->s_syncing;
  });
  // Round one starts each write (the attributes without waiting) and keeps the inode
  // listed; round two writes its pages again and waits.
  EXPECT_EQ(pages.calls, 4u);
  EXPECT_EQ(sb_calls.write_inode, 2u);
  EXPECT_EQ(sb_calls.write_sync, 0);
  for (int n = 0; n < 2; n++) {
    EXPECT_EQ(syncing[n], 1) << n;
    EXPECT_EQ(in[n]->i_state & (INODE_DIRTY_SYNC | INODE_DIRTY_DATASYNC), 0u) << n;
  }
}

TEST_F(InodeWriteback, SyncSupersWritesEachDirtyInstanceOnce) {
  super_block* a = instance();
  super_block* b = instance();
  super_block* clean = instance();
  (void)clean;
  // A write_super that leaves its instance dirty is called once per pass, not for ever.
  sb_calls.keep_dirt = true;
  run([&] {
    a->s_dirt = 1;
    b->s_dirt = 1;
    sync_supers();
  });
  EXPECT_EQ(sb_calls.write_super, 2u);
  // The walk holds an instance by an extra s_count while write_super may sleep; a count back at
  // SUPER_BIAS shows that the reference was dropped.
  EXPECT_EQ(a->s_count, SUPER_BIAS);
  EXPECT_EQ(b->s_count, SUPER_BIAS);
}

struct Osync {
  const char* name;
  int what;
  u32 state;          // dirty bits of the inode before, besides its dirty page
  u32 writepages;
  u32 write_inode;
};
void PrintTo(const Osync& c, std::ostream* os) { *os << c.name; }

class OsyncInode : public InodeWriteback, public ::testing::WithParamInterface<Osync> {};

TEST_P(OsyncInode, WritesWhatItIsAskedWithTheSyncWriteMarkForTheCallOnly) {
  const Osync& c = GetParam();
  super_block* sb = instance();
  // Starts with all bits set, so the final check fails if the task did not get as far as storing
  // its flags.
  u32 flags_after = 0xFFFFFFFF;
  int answer = -1;
  run([&] {
    inode* i = make(sb, 120);
    // This alone marks the inode INODE_DIRTY_PAGES, so it is dirty in every row; c.state adds
    // attribute bits on top.
    dirty_page(i);
    if (c.state) __mark_inode_dirty(i, (int)c.state);
    answer = generic_osync_inode(i, i->i_mapping, c.what);
    flags_after = current->flags;
  });
  EXPECT_EQ(answer, 0);
  // OSYNC_DATA writes the mapping once and write_inode_now once more, so data with a DATASYNC
  // inode makes 2. Metadata with DIRTY_SYNC takes neither step and makes 0.
  EXPECT_EQ(pages.calls, c.writepages);
  if (c.writepages) EXPECT_NE(pages.flags_seen & PF_SYNCWRITE, 0u);
  EXPECT_EQ(sb_calls.write_inode, c.write_inode);
  if (c.write_inode) {
    EXPECT_NE(sb_calls.written_flags & PF_SYNCWRITE, 0u);
    EXPECT_EQ(sb_calls.write_sync, 1);
  }
  EXPECT_EQ(flags_after & PF_SYNCWRITE, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OsyncInode,
    ::testing::Values(Osync{"DataWritesThePages", OSYNC_DATA, 0, 1, 0},
                      Osync{"MetadataAloneWritesNoPages", OSYNC_METADATA, INODE_DIRTY_SYNC, 0, 0},
                      Osync{"InodeWritesADirtyInode", OSYNC_INODE, INODE_DIRTY_SYNC, 1, 1},
                      Osync{"ADataSyncInodeIsWrittenUnasked", OSYNC_METADATA | OSYNC_DATA, INODE_DIRTY_DATASYNC, 2, 1},
                      Osync{"DirtyPagesAloneLeaveTheAttributesAlone", OSYNC_INODE, 0, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the race of a pass with an unmount ----

// Task A writes the newer instance X, its write_inode asleep; task B drops X's last active
// reference meanwhile. B's teardown waits for A; A goes on to the older instance Y.
TEST_F(InodeWriteback, AnUnmountWaitsForAPassThatHoldsItsInstance) {
  super_block* y = instance();
  super_block* x = instance();
  vfsmount* x_mount = mounts_[1];
  static completion release;
  init_completion(&release);
  static inode *x_inode, *y_inode;
  run([&] {
    y_inode = make(y, 130);
    mark_inode_dirty_sync(y_inode);
    iput(y_inode);
    x_inode = make(x, 130);
    mark_inode_dirty_sync(x_inode);
    // Only the dirty list holds it now: the pass's reference is the one that counts.
    iput(x_inode);
  });
  // The size class that super_block records come from. The count covers whatever else lives there,
  // so the two readings are taken right around the pass and the unmount.
  kmem_cache_s* records = kmem_find_general_cachep(sizeof(super_block) + 96, GFP_KERNEL);
  u32 records_before = 0;
  run([&] { records_before = objects_in_use(records); });
  sb_calls.hold_write = &release;
  std::function<void()> pass = [] {
    writeback_control wbc = request(WB_SYNC_NONE);
    writeback_inodes(&wbc);
  };
  task_struct* a = start(&pass, "pass");
  ASSERT_TRUE(wait_until([&] { return sb_calls.writing && blocked(a); }));
  EXPECT_EQ(sb_calls.last_written, x_inode);
  sb_calls.hold_write = nullptr;
  std::function<void()> unmount = [x_mount] { mntput(x_mount); };
  task_struct* b = start(&unmount, "unmount");
  // B has dropped the last active reference and needs s_umount for writing, while the pass holds
  // it for reading; so B sleeps before kill_sb.
  ASSERT_TRUE(wait_until([&] { return blocked(b); }));
  EXPECT_EQ(type_calls.kill_sb, 0u) << "the teardown waits for the pass";
  // A returns from write_inode, lets go of the inode and then of s_umount, which lets B go on. A's
  // s_count reference keeps X's record alive until A has stepped to Y.
  on_flat([] { complete(&release); }, &init_task);
  ASSERT_TRUE(wait_until([&] { return finished(a) && finished(b); }));
  EXPECT_EQ(sb_calls.write_inode, 2u);
  EXPECT_EQ(sb_calls.written[1], y_inode) << "the pass went on to the older instance";
  EXPECT_EQ(type_calls.kill_sb, 1u);
  // The pass's reference on X's inode was gone before the teardown looked; one still held would be
  // reported as busy.
  EXPECT_EQ(count_of("VFS: Busy inodes after unmount"), 0u);
  EXPECT_FALSE(printed("kernel BUG"));
  u32 records_after = 0;
  run([&] { records_after = objects_in_use(records); });
  EXPECT_EQ(records_after, records_before - 1) << "X's record was freed, once";
}

}  // namespace
