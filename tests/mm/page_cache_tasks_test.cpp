// The page lock and the page waits with Linux tasks sleeping on them: a contended lock_page,
// waiters sharing a wait head, find_lock_page of a page truncated meanwhile, the wait for the
// end of write-back, and two readers of one page whose read completes later.
#include "tests/mm/page_cache_fixture.h"

#include "linux/completion.h"
#include "linux/err.h"
#include "linux/gfp.h"
#include "linux/writeback.h"
#include "os2/kernel/ok_sched.h"

namespace page_cache {
namespace {

using test_mapping::Read;

TestFile f;

class PageTasks : public PageCache {
 protected:
  PageTasks() { test_mapping::init(&f, 16 * PAGE_SIZE); }
};

// ---- a contended lock ----

struct Holder {
  page* p;
  completion release;
  volatile u32 locked, done;
};

struct Locker {
  page* p;
  task_struct* task;
  volatile u32 owns, done;
};

void hold_until_released(void* arg) {
  auto* h = static_cast<Holder*>(arg);
  lock_page(h->p);
  h->locked = 1;
  wait_for_completion(&h->release);
  unlock_page(h->p);
  h->done = 1;
}

void lock_it(void* arg) {
  auto* l = static_cast<Locker*>(arg);
  l->task = current;
  lock_page(l->p);
  l->owns = PageLocked(l->p);
  l->done = 1;
}

TEST_F(PageTasks, ASecondLockerSleepsKicksTheIoAndOwnsTheLockAfterTheUnlock) {
  static Holder a;
  static Locker b;
  run([] {
    a.p = test_mapping::cached_page(&f, 0, true);
    init_completion(&a.release);
  });
  b.p = a.p;
  boot(hold_until_released, &a, "holder");
  ASSERT_TRUE(wait_until([] { return a.locked != 0; }));
  task_struct* tb = start_task(lock_it, &b, "locker");
  ASSERT_TRUE(wait_until([&] { return asleep(tb); }));
  EXPECT_EQ(b.done, 0u);
  EXPECT_GE(f.sync_page_calls, 1u);
  on_flat([] { complete(&a.release); });
  ASSERT_TRUE(wait_until([] { return b.done != 0 && a.done != 0; }));
  EXPECT_EQ(b.owns, 1u);
  EXPECT_TRUE(PageLocked(a.p));  // held by the second locker now
}

// Two descriptors of one block whose page lock waits share a wait head.
void pages_sharing_a_head(page* block, u32 n, page** first, page** second) {
  for (u32 i = 0; i < n; i++)
    for (u32 j = i + 1; j < n; j++)
      if (page_waitqueue(&block[i]) == page_waitqueue(&block[j])) {
        *first = &block[i];
        *second = &block[j];
        return;
      }
}

TEST_F(PageTasks, AWaiterStaysAsleepWhenOnlyAnotherPageOfItsHeadIsUnlocked) {
  static Locker b;
  static page* other;
  run([] {
    // 257 descriptors for 256 heads: two of them share one.
    page* block = alloc_pages(GFP_KERNEL, 9);
    pages_sharing_a_head(block, 512, &b.p, &other);
    if (!b.p) return;
    lock_page(b.p);
    lock_page(other);
  });
  ASSERT_NE(b.p, nullptr);
  boot();
  task_struct* tb = start_task(lock_it, &b, "locker");
  ASSERT_TRUE(wait_until([&] { return asleep(tb); }));
  u64 switches = runqueues[0].nr_switches;
  on_flat([] { unlock_page(other); });
  // Woken with the head, the waiter finds its own page still locked and sleeps again.
  ASSERT_TRUE(wait_until([&] { return runqueues[0].nr_switches > switches && asleep(tb); }));
  EXPECT_EQ(b.done, 0u);
  on_flat([] { unlock_page(b.p); });
  ASSERT_TRUE(wait_until([] { return b.done != 0; }));
  EXPECT_EQ(b.owns, 1u);
}

// ---- find_lock_page of a page truncated while the caller slept ----

// What a task's look-up of a page answered.
struct Lookup {
  task_struct* task;
  page* got;
  volatile u32 done;
};

void find_and_lock(void* arg) {
  auto* r = static_cast<Lookup*>(arg);
  r->task = current;
  r->got = find_lock_page(&f.ino.i_data, 2);
  r->done = 1;
}

TEST_F(PageTasks, FindLockPageOfAPageTruncatedWhileItSleptLooksUpAgain) {
  static Lookup r;
  static page* old_page;
  static page* new_page;
  run([] {
    old_page = test_mapping::cached_page(&f, 2, true);
    page_cache_get(old_page);  // the test's own, so that the descriptor outlives its removal
    lock_page(old_page);
  });
  boot();
  task_struct* t = start_task(find_and_lock, &r, "finder");
  ASSERT_TRUE(wait_until([&] { return asleep(t); }));
  on_flat([] {
    remove_from_page_cache(old_page);
    page_cache_release(old_page);  // the cache's reference
    new_page = test_mapping::cached_page(&f, 2, true);
    unlock_page(old_page);
  });
  ASSERT_TRUE(wait_until([] { return r.done != 0; }));
  EXPECT_EQ(r.got, new_page);
  EXPECT_TRUE(PageLocked(new_page));
  EXPECT_FALSE(PageLocked(old_page));
  EXPECT_EQ(page_count(old_page), 1);  // the finder gave its reference back
}

// ---- the end of write-back ----

struct BitWaiter {
  page* p;
  volatile u32 done;
};

void wait_for_writeback(void* arg) {
  auto* w = static_cast<BitWaiter*>(arg);
  wait_on_page_bit(w->p, PG_writeback);
  w->done = 1;
}

TEST_F(PageTasks, AWaitOnTheWriteBackBitEndsWithEndPageWriteback) {
  static BitWaiter w;
  run([] {
    w.p = test_mapping::cached_page(&f, 5, true);
    test_set_page_writeback(w.p);
  });
  boot();
  task_struct* t = start_task(wait_for_writeback, &w, "waiter");
  ASSERT_TRUE(wait_until([&] { return asleep(t); }));
  EXPECT_EQ(w.done, 0u);
  on_flat([] { end_page_writeback(w.p); });
  ASSERT_TRUE(wait_until([] { return w.done != 0; }));
  EXPECT_FALSE(PageWriteback(w.p));
}

// ---- two readers of one absent page ----

void read_page_six(void* arg) {
  auto* r = static_cast<Lookup*>(arg);
  r->task = current;
  r->got = read_cache_page(&f.ino.i_data, 6, test_mapping::read_filler, &f);
  r->done = 1;
}

TEST_F(PageTasks, TwoReadersOfAnAbsentPageWhoseReadCompletesLaterCauseOneRead) {
  static Lookup r1, r2;
  f.read = Read::Leave;
  boot();
  task_struct* t1 = start_task(read_page_six, &r1, "reader1");
  ASSERT_TRUE(wait_until([&] { return asleep(t1); }));
  task_struct* t2 = start_task(read_page_six, &r2, "reader2");
  ASSERT_TRUE(wait_until([&] { return asleep(t2); }));
  ASSERT_EQ(f.nleft, 1u);
  on_flat([] { test_mapping::complete_read(f.left[0]); });
  ASSERT_TRUE(wait_until([] { return r1.done != 0 && r2.done != 0; }));
  EXPECT_EQ(f.readpage_calls, 1u);
  EXPECT_EQ(r1.got, f.left[0]);
  EXPECT_EQ(r2.got, f.left[0]);
  EXPECT_TRUE(PageUptodate(r1.got));
  EXPECT_FALSE(PageLocked(r1.got));
}

}  // namespace
}  // namespace page_cache
