// The sleeping locks: counting semaphores and read-write semaphores with Linux tasks waiting
// on them in a booted scheduler, and atomic_dec_and_lock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"
#include "sim/os2/events.h"

#include "asm/errno.h"
#include "asm/semaphore.h"
#include "linux/hardirq.h"
#include "linux/rwsem.h"
#include "linux/irq.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "os2/qvthread.h"

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

class Locks : public LinuxTasks {
 protected:
  // Tests wait for this state before going on, so that a task is known to be off the run queue,
  // and not merely started, when the next one arrives or the lock is released.
  bool asleep(task_struct* p) { return p->array == nullptr && blocked(p); }
};

// Shared by several tests, which each set it up again with sema_init before booting.
semaphore sem;

// The flags are the whole conversation between a task and the test: the task raises holding and
// done, the test raises release. They are volatile because the other side changes them while a
// loop polls.
struct Holder {
  volatile u32 holding, release, done;
  u32 order;
};
// Raised while the semaphore is held, so two tasks cannot count at once as long as it has a single
// unit. Nothing resets it, so a further test using it would have to reckon from its current value.
volatile u32 grants;

void take_and_hold(void* a) {
  auto* h = static_cast<Holder*>(a);
  down(&sem);
  h->order = ++grants;
  h->holding = 1;
  while (!h->release) DevHlp_ProcBlockWait(reinterpret_cast<u32>(&h->release), 1, 0);
  up(&sem);
  h->done = 1;
}

TEST_F(Locks, DownSleepsUntilUpAndWaitersAreServedInArrivalOrder) {
  sema_init(&sem, 1);
  boot();
  // Static storage lets the lambdas without captures name the holders, and keeps them alive for
  // tasks that still look at them.
  static Holder h[3];
  task_struct* t[3];
  t[0] = start_task(take_and_hold, &h[0], "first");
  ASSERT_TRUE(wait_until([] { return h[0].holding != 0; }));
  // The free unit was taken without the slow path: nobody queued, no sleeper left over.
  EXPECT_EQ(atomic_read(&sem.count), 0);
  EXPECT_EQ(sem.sleepers, 0);
  EXPECT_TRUE(list_empty(&sem.wait.task_list));
  // Waiting for one task to fall asleep before starting the next is what fixes the arrival order
  // that is checked below.
  for (int i = 1; i < 3; i++) {
    t[i] = start_task(take_and_hold, &h[i], "waiter");
    ASSERT_TRUE(wait_until([&] { return asleep(t[i]); }));
  }
  EXPECT_EQ(atomic_read(&sem.count), -1);  // taken, with the sleepers' units folded in
  // The turn passes along a chain. Releasing the first holder lets the second in, which then holds
  // until its own flag is set, so done for one index can only come after all earlier releases.
  for (int i = 0; i < 3; i++) {
    h[i].release = 1;
    ASSERT_TRUE(wait_until([&] { return h[i].done != 0; })) << i;
  }
  // The first task took grant 1 without waiting, so the two sleepers must have received 2 and 3 in
  // the order in which they queued.
  EXPECT_EQ(h[1].order, 2u);
  EXPECT_EQ(h[2].order, 3u);
  EXPECT_EQ(atomic_read(&sem.count), 1);
  EXPECT_EQ(sem.sleepers, 0);
  EXPECT_TRUE(list_empty(&sem.wait.task_list));
}

TEST_F(Locks, TrylockOnATakenSemaphoreAnswersOneAndKeepsTheCount) {
  sema_init(&sem, 0);
  boot();
  // Starts at a value that the trylock does not return, so a call that never happened would fail
  // the check.
  int r = -1;
  on_flat([&] { r = down_trylock(&sem); });
  // Here 1 means that the semaphore was not obtained, the reverse of down_read_trylock further
  // down, where 1 means taken.
  EXPECT_EQ(r, 1);
  EXPECT_EQ(atomic_read(&sem.count), 0);
  EXPECT_EQ(sem.sleepers, 0);
}

TEST_F(Locks, InterruptibleDownWithASignalPendingAnswersEintrAndKeepsTheCount) {
  sema_init(&sem, 0);
  boot();
  struct Intr {
    int result;
    volatile u32 done;
  };
  static Intr in = {0, 0};
  start_task(+[](void* a) {
    auto* in = static_cast<Intr*>(a);
    // The task marks itself before the call. With no unit free, down_interruptible takes its
    // waiting path and finds the signal already pending.
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    in->result = down_interruptible(&sem);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    in->done = 1;
  }, &in, "signalled");
  ASSERT_TRUE(wait_until([] { return in.done != 0; }));
  EXPECT_EQ(in.result, -EINTR);
  // The failed attempt must give back the unit it had subtracted on entry, or a later up would
  // only cancel that debt.
  EXPECT_EQ(atomic_read(&sem.count), 0);
  EXPECT_EQ(sem.sleepers, 0);
  EXPECT_TRUE(list_empty(&sem.wait.task_list));
}

// ---- read-write semaphores ----

rw_semaphore rw;

// One record per task, with the same flag protocol as Holder. The writer flag chooses both the way
// in and the matching way out.
struct Rw {
  bool writer;
  volatile u32 holding, release, done;
  s32 count_after_release;
};

void take_rw(void* a) {
  auto* r = static_cast<Rw*>(a);
  if (r->writer)
    down_write(&rw);
  else
    down_read(&rw);
  r->holding = 1;
  while (!r->release) DevHlp_ProcBlockWait(reinterpret_cast<u32>(&r->release), 1, 0);
  if (r->writer)
    up_write(&rw);
  else
    up_read(&rw);
  // Read by the releasing task itself. The waiters it let in are already counted although they may
  // not have run yet, and they keep their units until the test sets their release flags.
  r->count_after_release = rw.count;
  r->done = 1;
}

TEST_F(Locks, WriterReleaseWakesTheQueuedReadersTogether) {
  init_rwsem(&rw);
  boot();
  static Rw w1 = {true, 0, 0, 0, 0}, w2 = {true, 0, 0, 0, 0};
  static Rw r[3];
  start_task(take_rw, &w1, "writer");
  ASSERT_TRUE(wait_until([] { return w1.holding != 0; }));
  // A writer adds one active unit and one waiting bias of -0x10000: 1 - 0x10000 = -0xFFFF.
  EXPECT_EQ(s32{rw.count}, -0xFFFF);
  task_struct* readers[3];
  for (int i = 0; i < 3; i++) {
    r[i] = {false, 0, 0, 0, 0};
    readers[i] = start_task(take_rw, &r[i], "reader");
    ASSERT_TRUE(wait_until([&] { return asleep(readers[i]); }));
  }
  task_struct* second = start_task(take_rw, &w2, "writer2");
  ASSERT_TRUE(wait_until([&] { return asleep(second); }));
  // The three readers and the second writer have each added another -0x10000 while asleep.
  EXPECT_EQ(s32{rw.count}, -0xFFFF - 4 * 0x10000);
  // The release grants the three readers at the head of the queue as one group and stops at the
  // writer behind them.
  w1.release = 1;
  ASSERT_TRUE(wait_until([] { return w1.done != 0; }));
  // Three readers active, one writer waiting.
  EXPECT_EQ(w1.count_after_release, 3 - 0x10000);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(wait_until([&] { return r[i].holding != 0; })) << i;
  EXPECT_TRUE(asleep(second));
  // The last of the three readers to leave hands the semaphore to the writer, which brings the
  // count back to that of a lone writer.
  for (Rw& reader : r) reader.release = 1;
  ASSERT_TRUE(wait_until([] { return w2.holding != 0; }));
  EXPECT_EQ(s32{rw.count}, -0xFFFF);
  w2.release = 1;
  ASSERT_TRUE(wait_until([] { return w2.done != 0; }));
  EXPECT_EQ(s32{rw.count}, 0);
  EXPECT_TRUE(list_empty(&rw.wait_list));
}

// A read trylock joins readers, never a writer that holds or waits: the count says which.
TEST(ReadTrylock, TakesOnlyWhatNoWriterHoldsOrWaitsFor) {
  // The states are set up by writing the count directly, with no tasks involved. A read is granted
  // while the count is not negative: 2 becomes 3, but 2 - 0x10000 is below zero and stays as it
  // was.
  struct Case {
    const char* state;
    s32 count;
    int taken;
    s32 after;
  } const cases[] = {{"free", 0, 1, 1},
                     {"two readers", 2, 1, 3},
                     {"a writer holds it", RWSEM_ACTIVE_WRITE_BIAS, 0, RWSEM_ACTIVE_WRITE_BIAS},
                     {"readers hold it, a writer waits", 2 + RWSEM_WAITING_BIAS, 0, 2 + RWSEM_WAITING_BIAS}};
  for (const Case& c : cases) {
    // This local semaphore hides the shared one of the same name.
    rw_semaphore sem;
    init_rwsem(&sem);
    sem.count = c.count;
    EXPECT_EQ(down_read_trylock(&sem), c.taken) << c.state;
    EXPECT_EQ(s32{sem.count}, c.after) << c.state;
  }
}

// The downgrading writer keeps its unit as a reader: the readers it lets in add only theirs.
TEST_F(Locks, DowngradeLetsTheQueuedReadersJoinTheWriterAsReaders) {
  init_rwsem(&rw);
  boot();
  struct Down {
    volatile u32 holding, downgrade, downgraded, release, done;
    s32 count_after_downgrade;
  };
  static Down d = {0, 0, 0, 0, 0, 0};
  start_task(+[](void* a) {
    auto* d = static_cast<Down*>(a);
    down_write(&rw);
    d->holding = 1;
    while (!d->downgrade) DevHlp_ProcBlockWait(reinterpret_cast<u32>(&d->downgrade), 1, 0);
    // Before this call the count is 1 - 3 * 0x10000: the writer's own pair and two sleeping
    // readers. Afterwards all the waiting biases are gone and three active units remain.
    downgrade_write(&rw);
    d->count_after_downgrade = rw.count;
    d->downgraded = 1;
    while (!d->release) DevHlp_ProcBlockWait(reinterpret_cast<u32>(&d->release), 1, 0);
    // The task is a reader by now, so it must leave as one; up_write would take away a bias that
    // is no longer in the count.
    up_read(&rw);
    d->done = 1;
  }, &d, "writer");
  ASSERT_TRUE(wait_until([] { return d.holding != 0; }));
  static Rw r[2];
  for (int i = 0; i < 2; i++) {
    r[i] = {false, 0, 0, 0, 0};
    task_struct* p = start_task(take_rw, &r[i], "reader");
    ASSERT_TRUE(wait_until([&] { return asleep(p); }));
  }
  d.downgrade = 1;
  ASSERT_TRUE(wait_until([] { return d.downgraded != 0; }));
  EXPECT_EQ(d.count_after_downgrade, 3);
  // The readers are seen holding before the first task is told to release, which shows that they
  // share the semaphore with it.
  for (Rw& reader : r) {
    EXPECT_TRUE(wait_until([&] { return reader.holding != 0; }));
    reader.release = 1;
  }
  d.release = 1;
  ASSERT_TRUE(wait_until([&] { return d.done && r[0].done && r[1].done; }));
  EXPECT_EQ(s32{rw.count}, 0);
}

// Tasks take the semaphore for reading or writing in a fixed pseudo-random order, give the
// processor away inside and outside, and are stopped anywhere by the timer's interrupts: no
// writer ever holds it together with anybody.
struct Storm {
  u32 seed;
  volatile u32 done;
};
// How many tasks are inside right now, counted by the tasks themselves and independently of the
// semaphore's own count.
volatile s32 readers_in, writers_in;
// Plain additions are enough for overlaps: an update lost between two tasks can make the number
// too small, but it cannot bring it back to zero.
volatile u32 overlaps, ticks;

irqreturn_t count_tick(int, void*, pt_regs*) {
  ticks = ticks + 1;
  return IRQ_HANDLED;
}

void storm(void* a) {
  auto* s = static_cast<Storm*>(a);
  u32 x = s->seed;
  for (int round = 0; round < 150; round++) {
    // A linear congruential step. Different bit ranges of x decide the kind of access, the two
    // yields and the length of the spin, so a seed fixes a task's choices but not how the tasks
    // interleave.
    x = x * 1103515245 + 12345;
    bool write = (x >> 16) % 3 == 0;
    if (write) {
      down_write(&rw);
      // Both kinds of holder add themselves first and look at the others second. Whichever of two
      // overlapping tasks enters later then sees the earlier one.
      if (__atomic_add_fetch(&writers_in, 1, __ATOMIC_SEQ_CST) != 1 || readers_in) overlaps = overlaps + 1;
    } else {
      down_read(&rw);
      __atomic_add_fetch(&readers_in, 1, __ATOMIC_SEQ_CST);
      if (writers_in) overlaps = overlaps + 1;
    }
    if ((x >> 20) & 1) yield();
    // Spins up to 4095 times while holding, to give the timer a chance to strike inside. The
    // volatile counter keeps the compiler from dropping the empty loop.
    for (volatile int spin = 0; spin < (int)((x >> 8) & 0xFFF); spin++) {
    }
    // The task must leave the count before it releases the semaphore; in the other order the next
    // holder could still see it and report an overlap that never was.
    if (write) {
      __atomic_sub_fetch(&writers_in, 1, __ATOMIC_SEQ_CST);
      up_write(&rw);
    } else {
      __atomic_sub_fetch(&readers_in, 1, __ATOMIC_SEQ_CST);
      up_read(&rw);
    }
    if ((x >> 24) & 1) yield();
  }
  s->done = 1;
}

TEST_F(Locks, UnderTimerInterruptsAWriterNeverOverlapsAnotherHolder) {
  init_rwsem(&rw);
  boot();
  int r = -1;
  // The handler is installed before any task starts, so the ticks fall into the storm.
  on_flat([&] {
    init_IRQ();
    r = request_irq(0, count_tick, SA_INTERRUPT, "ticks", nullptr);
  });
  ASSERT_EQ(r, 0);
  static Storm s[6];
  for (u32 i = 0; i < 6; i++) {
    s[i] = {0x5EED0000u + i, 0};
    start_task(storm, &s[i], "storm");
  }
  for (Storm& one : s) ASSERT_TRUE(wait_until([&] { return one.done != 0; }, 20000));
  EXPECT_EQ(overlaps, 0u);
  // Without this the test would also pass if no interrupt had ever arrived.
  EXPECT_GT(ticks, 0u);
  EXPECT_EQ(s32{rw.count}, 0);
  EXPECT_TRUE(list_empty(&rw.wait_list));
}

// ---- atomic_dec_and_lock ----

TEST_F(Locks, DecAndLockTakesTheLockOnlyForTheDropToZero) {
  // Only the drop from 1 to 0 takes the lock and answers 1. From 2 the count goes to 1 and the
  // lock keeps whatever state it had.
  struct Case {
    s32 count;
    bool lock_held_by_another;
    int result;
    s32 count_after;
    bool lock_held_after;
  } cases[] = {
      {2, false, 0, 1, false},
      {2, true, 0, 1, true},  // the lock is not even looked at
      {1, false, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    static atomic_t count;
    static spinlock_t lock;
    atomic_set(&count, c.count);
    spin_lock_init(&lock);
    // Zero in the lock word means taken. If the routine tried for the lock in this case it would
    // spin, as nobody is there to release it.
    if (c.lock_held_by_another) lock.lock = 0;
    int result = -1;
    on_flat([&] { result = atomic_dec_and_lock(&count, &lock); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(atomic_read(&count), c.count_after);
    // After a drop to zero the lock is still held on return, and releasing it falls to the caller.
    // Here the next pass simply initialises it again.
    EXPECT_EQ(spin_is_locked(&lock), c.lock_held_after);
  }
}

}  // namespace
