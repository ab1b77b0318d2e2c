// Wait queues and completions, with Linux tasks sleeping on them in a booted scheduler.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"
#include "sim/os2/events.h"

#include "linux/completion.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/wait.h"
#include "os2/kernel/ok_sched.h"

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

// Puts Linux tasks to sleep on a wait queue head or a completion, wakes them from the test's side,
// and checks who came back and what is still linked. A task body reports through volatile fields
// of a static record, which the test thread polls with wait_until. Before a wake-up that counts on
// sleepers, the test waits until the tasks are really asleep, then issues it through on_flat. The
// head and the completion are shared file-level objects, so a test initialises the one it uses
// before starting its tasks.
class Waits : public LinuxTasks {
 protected:
  bool blocked(const void* event) {
    return tm_.machine().events().blocked_on(reinterpret_cast<u32>(event)) != 0;
  }
  // A null array means the scheduler has taken the task off its run queue; the second condition
  // asks that something is also blocked on the task's own address. Waiting for both keeps a test
  // from sending its wake-up while the task is still on its way to sleep.
  bool asleep(task_struct* p) { return p->array == nullptr && blocked(p); }
};

u64 runqueues_switches() { return runqueues[0].nr_switches; }

// Walks the circular list until it is back at the head, so an empty queue gives 0. It takes no
// lock: call it only while nobody is changing the queue.
u32 entries(const wait_queue_head_t* q) {
  u32 n = 0;
  for (const list_head* pos = q->task_list.next; pos != &q->task_list; pos = pos->next) n++;
  return n;
}

wait_queue_head_t q;

struct QueueSleeper {
  bool exclusive;
  volatile u32 woken;
};

// Sleeps once, without the usual loop on a condition, so a single wake-up ends the wait. woken is
// set after finish_wait, so a test that sees it knows the entry is off the queue.
void sleep_on_q(void* a) {
  auto* s = static_cast<QueueSleeper*>(a);
  DEFINE_WAIT(wait);
  if (s->exclusive)
    prepare_to_wait_exclusive(&q, &wait, TASK_INTERRUPTIBLE);
  else
    prepare_to_wait(&q, &wait, TASK_INTERRUPTIBLE);
  schedule();
  finish_wait(&q, &wait);
  s->woken = 1;
}

// Two plain entries, then two exclusive ones, all four tasks asleep.
TEST_F(Waits, WakeUpStopsAfterTheExclusiveCountAndZeroWakesEveryEntry) {
  struct Case {
    int nr_exclusive;
    // Plain entries do not use up the count. With 1, tasks 0 and 1 wake, task 2 uses up the count
    // and task 3 sleeps on; with 0 the count never runs out and all four wake.
    bool woken[4];
  } cases[] = {{1, {true, true, true, false}}, {0, {true, true, true, true}}};
  boot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nr_exclusive);
    init_waitqueue_head(&q);
    static QueueSleeper s[4];
    task_struct* t[4];
    for (int i = 0; i < 4; i++) {
      s[i] = {i >= 2, 0};
      t[i] = start_task(sleep_on_q, &s[i], "sleeper");
      ASSERT_TRUE(wait_until([&] { return asleep(t[i]); }));
    }
    ASSERT_EQ(entries(&q), 4u);
    int nr = c.nr_exclusive;
    on_flat([nr] { __wake_up(&q, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, nr); });
    for (int i = 0; i < 4; i++) {
      if (c.woken[i]) EXPECT_TRUE(wait_until([&] { return s[i].woken != 0; })) << i;
    }
    // A task that wrongly stays asleep shows up as a timeout, but one wrongly woken needs time to
    // set its flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (int i = 0; i < 4; i++) EXPECT_EQ(s[i].woken != 0, c.woken[i]) << i;
    // Releases the sleeper the count left behind, so that the next case can initialise the head
    // again.
    on_flat([] { wake_up_all(&q); });
    for (int i = 0; i < 4; i++) ASSERT_TRUE(wait_until([&] { return s[i].woken != 0; }));
    EXPECT_EQ(entries(&q), 0u);
  }
}

completion done;

struct Waiter {
  volatile u32 returned;
};

void wait_done(void* a) {
  wait_for_completion(&done);
  static_cast<Waiter*>(a)->returned = 1;
}

TEST_F(Waits, CompleteWakesOneWaiterInArrivalOrder) {
  init_completion(&done);
  boot();
  static Waiter w[2];
  task_struct* t[2];
  for (int i = 0; i < 2; i++) {
    t[i] = start_task(wait_done, &w[i], "waiter");
    // The first waiter must be asleep before the second starts, or the arrival order would be
    // open.
    ASSERT_TRUE(wait_until([&] { return asleep(t[i]); }));
  }
  on_flat([] { complete(&done); });
  ASSERT_TRUE(wait_until([] { return w[0].returned != 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(w[1].returned, 0u);
  EXPECT_TRUE(asleep(t[1]));
  on_flat([] { complete(&done); });
  EXPECT_TRUE(wait_until([] { return w[1].returned != 0; }));
  // Two calls of complete added two and the two waiters took one each.
  EXPECT_EQ(done.done, 0u);
}

TEST_F(Waits, AfterCompleteAllLaterWaitsReturnAtOnce) {
  init_completion(&done);
  boot();
  struct Later {
    u64 switches_before, switches_after;
    volatile u32 returned;
  };
  static Later l = {0, 0, 0};
  // Comes before any waiter exists and raises the count by 0x7FFFFFFF. The five waits below take
  // one each without sleeping, which leaves 0x7FFFFFFA.
  on_flat([] { complete_all(&done); });
  start_task(+[](void* a) {
    auto* l = static_cast<Later*>(a);
    l->switches_before = runqueues_switches();
    for (int i = 0; i < 5; i++) wait_for_completion(&done);
    l->switches_after = runqueues_switches();
    l->returned = 1;
  }, &l, "later");
  ASSERT_TRUE(wait_until([] { return l.returned != 0; }));
  EXPECT_EQ(l.switches_after, l.switches_before);
  EXPECT_EQ(done.done, 0x7FFFFFFFu - 5);
}

TEST_F(Waits, PrepareToWaitTwiceLinksOnceAndSetsTheStateEachTime) {
  init_waitqueue_head(&q);
  boot();
  struct Twice {
    u32 entries_after;
    s32 state_after;
    volatile u32 done;
  };
  static Twice tw = {0, -1, 0};
  start_task(+[](void* a) {
    auto* tw = static_cast<Twice*>(a);
    DEFINE_WAIT(wait);
    prepare_to_wait(&q, &wait, TASK_INTERRUPTIBLE);
    prepare_to_wait(&q, &wait, TASK_UNINTERRUPTIBLE);
    // Read before finish_wait, which unlinks the entry and sets the task running again.
    tw->entries_after = entries(&q);
    tw->state_after = current->state;
    finish_wait(&q, &wait);
    tw->done = 1;
  }, &tw, "twice");
  ASSERT_TRUE(wait_until([] { return tw.done != 0; }));
  EXPECT_EQ(tw.entries_after, 1u);
  EXPECT_EQ(tw.state_after, TASK_UNINTERRUPTIBLE);
  EXPECT_EQ(entries(&q), 0u);
}

// The head's lock is held while the woken task finishes its wait: an entry the wake-up already
// unlinked needs no lock, so finish_wait returns.
TEST_F(Waits, FinishWaitAfterAnAutoRemovingWakeUpTakesNoLock) {
  init_waitqueue_head(&q);
  boot();
  struct Finish {
    bool linked_after_wake;
    volatile u32 asleep, done;
  };
  static Finish f = {true, 0, 0};
  task_struct* p = start_task(+[](void* a) {
    auto* f = static_cast<Finish*>(a);
    DEFINE_WAIT(wait);
    prepare_to_wait(&q, &wait, TASK_INTERRUPTIBLE);
    f->asleep = 1;
    schedule();
    f->linked_after_wake = !list_empty(&wait.task_list);
    spin_lock(&q.lock);
    finish_wait(&q, &wait);
    spin_unlock(&q.lock);
    f->done = 1;
  }, &f, "finisher");
  // The flag is set before schedule(), so it does not yet prove that the task sleeps; asleep(p)
  // does.
  ASSERT_TRUE(wait_until([&] { return f.asleep && asleep(p); }));
  on_flat([] { wake_up(&q); });
  ASSERT_TRUE(wait_until([] { return f.done != 0; }));
  EXPECT_FALSE(f.linked_after_wake);
}

TEST_F(Waits, SyncWakeUpOfANullHeadDoesNothing) {
  boot();
  bool returned = false;
  on_flat([&] {
    __wake_up_sync(nullptr, TASK_INTERRUPTIBLE, 1);
    returned = true;
  });
  EXPECT_TRUE(returned);
}

// The older sleeps: the entry is gone once the sleeper is back, whoever woke it.
TEST_F(Waits, SleepOnQueuesTheTaskUntilAWakeUp) {
  init_waitqueue_head(&q);
  boot();
  struct Old {
    bool interruptible;
    volatile u32 returned;
  };
  for (bool interruptible : {false, true}) {
    SCOPED_TRACE(interruptible ? "interruptible_sleep_on" : "sleep_on");
    static Old o;
    // The static is initialised only once, so the second round has to clear returned itself.
    o = {interruptible, 0};
    task_struct* p = start_task(+[](void* a) {
      auto* o = static_cast<Old*>(a);
      if (o->interruptible)
        interruptible_sleep_on(&q);
      else
        sleep_on(&q);
      o->returned = 1;
    }, &o, "old");
    ASSERT_TRUE(wait_until([&] { return asleep(p); }));
    EXPECT_EQ(s32{p->state}, interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(entries(&q), 1u);
    on_flat([] { wake_up(&q); });
    ASSERT_TRUE(wait_until([] { return o.returned != 0; }));
    EXPECT_EQ(entries(&q), 0u);
  }
}

}  // namespace
