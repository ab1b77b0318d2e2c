// Reclaim through the shrinkers: registration and removal, the proportional scan of
// shrink_slab with the credit a shrinker carries between calls, the host's pass over every
// shrinker, shrink_all_memory, a shrink that finds another one running, and the scheduler's
// self-block reaching a registered shrinker.
#include "tests/mm/page_cache_fixture.h"

#include <string>
#include <vector>

#include "linux/gfp.h"
#include "linux/swap.h"
#include "os2/mm/om_slab.h"
#include "tests/mm/counting_shrinker.h"

namespace page_cache {
namespace {

constexpr u32 kCalls = 64;

// What the test shrinkers were asked, in call order.
struct Asked {
  int objects;          // what a count query answers
  u32 calls;
  int nr[kCalls];
  bool reclaim_state_seen;
};
Asked a, b;

int record(Asked* s, int nr) {
  if (s->calls < kCalls) s->nr[s->calls] = nr;
  s->calls++;
  if (current->reclaim_state) s->reclaim_state_seen = true;
  return s->objects;
}
int shrink_a(int nr, unsigned int) { return record(&a, nr); }
int shrink_b(int nr, unsigned int) { return record(&b, nr); }

std::vector<int> asked(const Asked& s) {
  return std::vector<int>(s.nr, s.nr + (s.calls < kCalls ? s.calls : kCalls));
}
std::vector<int> scans(std::initializer_list<int> batches) {
  std::vector<int> v;
  for (int n : batches) v.push_back(n);
  return v;
}

class Shrinkers : public PageCache {
 protected:
  Shrinkers() {
    a = {};
    b = {};
  }
  shrinker* add(int seeks, shrinker_t fn) {
    shrinker* s = nullptr;
    run([&] { s = set_shrinker(seeks, fn); });
    return s;
  }
  void shrink(unsigned long scanned) {
    run([scanned] { shrink_slab(scanned, GFP_KERNEL); });
  }
};

TEST_F(Shrinkers, ARegisteredShrinkerOwesNothingAndRemovalPoisonsItsLinks) {
  shrinker* s = add(DEFAULT_SEEKS, shrink_a);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->shrinker, shrink_a);
  EXPECT_EQ(s->seeks, 2);
  EXPECT_EQ(s->nr, 0);
  run([s] { remove_shrinker(s); });
  EXPECT_EQ(reinterpret_cast<u32>(s->list.next), 0x00100100u);
  EXPECT_EQ(reinterpret_cast<u32>(s->list.prev), 0x00200200u);
  run([] { QV_call_shrinkers(10); });
  EXPECT_EQ(a.calls, 0u);
}

TEST_F(Shrinkers, FewObjectsAreOwedUntilTheCreditPassesABatch) {
  a.objects = 5;
  shrinker* s = add(DEFAULT_SEEKS, shrink_a);
  shrink(10);
  EXPECT_EQ(s->nr, 100);
  EXPECT_EQ(asked(a), scans({0}));  // the count query alone
  u32 before = per_cpu__page_states.slabs_scanned;
  shrink(10);
  EXPECT_EQ(s->nr, 0);
  EXPECT_EQ(asked(a), scans({0, 0, 128, 72}));
  EXPECT_EQ(per_cpu__page_states.slabs_scanned - before, 200u);
}

TEST_F(Shrinkers, AHundredObjectsAreScannedTwentyTimesOverInBatches) {
  a.objects = 100;
  add(DEFAULT_SEEKS, shrink_a);
  u32 before = per_cpu__page_states.slabs_scanned;
  shrink(10);
  std::vector<int> want = {0};
  for (int i = 0; i < 15; i++) want.push_back(128);
  want.push_back(80);
  EXPECT_EQ(asked(a), want);
  EXPECT_EQ(per_cpu__page_states.slabs_scanned - before, 2000u);
}

// Mended: a cost of 0 divided the scan count by zero at ring 0.
TEST_F(Shrinkers, ACostOfZeroCountsAsOne) {
  a.objects = 5;
  shrinker* s = add(0, shrink_a);
  shrink(10);
  EXPECT_EQ(asked(a), scans({0, 128, 72}));
  EXPECT_EQ(s->seeks, 0);
  EXPECT_EQ(s->nr, 0);
}

TEST_F(Shrinkers, TheHostsPassAsksEveryShrinkerNewestFirst) {
  add(DEFAULT_SEEKS, shrink_a);
  add(DEFAULT_SEEKS, shrink_b);
  int answer = -1;
  run([&] { answer = QV_call_shrinkers(10); });
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(asked(a), scans({0, 10}));
  EXPECT_EQ(asked(b), scans({0, 10}));
}

TEST_F(Shrinkers, WithNoShrinkerThePassAnswersZero) {
  int answer = -1;
  run([&] { answer = QV_call_shrinkers(10); });
  EXPECT_EQ(answer, 0);
}

// A shrinker that shrinks again while it is called: the semaphore is taken, so the inner
// passes call nobody, itself included.
Asked inner;
int shrink_again(int nr, unsigned int gfp) {
  record(&inner, nr);
  if (nr) {
    u32 before = inner.calls;
    shrink_slab(10, gfp);
    QV_call_shrinkers(10);
    inner.objects = inner.calls == before ? 1 : -1;
  }
  return 0;
}

TEST_F(Shrinkers, AShrinkThatFindsAnotherRunningCallsNobody) {
  inner = {};
  add(DEFAULT_SEEKS, shrink_again);
  run([] { QV_call_shrinkers(10); });
  EXPECT_EQ(asked(inner), scans({0, 10}));
  EXPECT_EQ(inner.objects, 1);
}

TEST_F(Shrinkers, ShrinkAllMemoryFreesNoPagesAndCallsEveryShrinker) {
  add(DEFAULT_SEEKS, shrink_a);
  add(DEFAULT_SEEKS, shrink_b);
  int freed = -1;
  reclaim_state* left = reinterpret_cast<reclaim_state*>(1);
  run([&] {
    freed = shrink_all_memory(10000);
    left = current->reclaim_state;
  });
  EXPECT_EQ(freed, 0);
  EXPECT_EQ(asked(a), scans({0, 10000}));
  EXPECT_EQ(asked(b), scans({0, 10000}));
  EXPECT_EQ(left, nullptr);
  EXPECT_FALSE(a.reclaim_state_seen);
}

TEST_F(Shrinkers, WithoutMemoryForTheRecordRegistrationAnswersNull) {
  shrinker* s = reinterpret_cast<shrinker*>(1);
  run([&] {
    qv_slab_fail_cache = kmem_find_general_cachep(sizeof(shrinker), GFP_KERNEL);
    qv_slab_fail_after = 0;
    s = set_shrinker(DEFAULT_SEEKS, shrink_a);
    qv_slab_fail_cache = nullptr;
    QV_call_shrinkers(10);
  });
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(a.calls, 0u);
}

TEST_F(Shrinkers, TheSchedulersSelfBlockReachesARegisteredShrinkerWithTen) {
  run([] { counting_shrinker::install(); });
  boot();
  static volatile u32 done;
  start_task(+[](void*) {
    schedule();  // alone: the task picks itself again and blocks for 10 ms
    done = 1;
  }, nullptr, "alone");
  ASSERT_TRUE(wait_until([] { return done != 0; }));
  EXPECT_GE(counting_shrinker::shrinks.calls, 1u);
  EXPECT_EQ(counting_shrinker::shrinks.last_n, 10);
}

}  // namespace
}  // namespace page_cache
