// Work queues and their threads, as Linux tasks of a booted scheduler with the clock running.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"
#include "sim/os2/events.h"

#include "asm/errno.h"
#include "linux/completion.h"
#include "linux/interrupt.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/kthread.h"
#include "linux/slab.h"
#include "linux/sched.h"
#include "linux/string.h"
#include "linux/workqueue.h"
#include "os2/cpu.h"
#include "os2/kernel/ok_sched.h"

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

// Queues work items from Linux tasks, from an interrupt handler and from work functions, and
// checks when, in what order and on which thread they run. The test thread hands its steps to
// in_task, which returns once that task has finished; the work functions run on a queue's thread
// and add to log_ through note, and the test polls log_.n before it reads the entries.
// schedule_work relies on the queue that init_workqueues creates, so boot_with_events comes first
// in the tests that use it directly. Items, completions and answers are static or file-level,
// because the captureless bodies cannot reach locals and an item must outlive the task that queued
// it.
constexpr u32 kInterruptsEnabled = 0x200;

class Workqueues : public LinuxTasks {
 protected:
  Workqueues() : LinuxTasks(10.0, true) {}
  // Boots, and creates `events` from a task.
  void boot_with_events() {
    boot();
    in_task(+[](void*) { init_workqueues(); }, nullptr);
  }
  // body(arg) as a Linux task; returns once it has returned.
  void in_task(linux_tasks::Body body, void* arg, const char* name = "tester") {
    task_struct* p = start_task(body, arg, name);
    // On a timeout the assertion leaves only in_task: the test is marked failed, but its caller
    // goes on with the next statement.
    ASSERT_TRUE(wait_until([p] { return LinuxTasks::finished(p); }));
  }
};

// What the work functions saw, in the order they ran.
struct Log {
  int order[32];
  u32 flags[32];
  char comm[32][16];
  u32 at[32];  // jiffies
  // Number of entries filled. Nothing here sets it back, so the counts the tests expect hold only
  // from an untouched log.
  volatile int n;
} log_;

// Fills entry n first and raises n last, so a poller that sees n == 2 finds entries 0 and 1
// complete. There is no lock: it relies on one thread at a time calling it. Calls beyond 32
// entries are dropped.
void note(int id) {
  int i = log_.n;
  if (i >= 32) return;
  log_.order[i] = id;
  log_.flags[i] = cpu_save_flags();
  tavro::memcpy(log_.comm[i], current->comm, 16);
  log_.at[i] = jiffies;
  log_.n = i + 1;
}

// The argument is the number itself, not an address: an item set up with id(7) logs 7.
void noted(void* arg) { note((int)reinterpret_cast<uintptr_t>(arg)); }

int entries(const list_head* head) {
  int n = 0;
  for (const list_head* pos = head->next; pos != head; pos = pos->next) n++;
  return n;
}

void* id(int n) { return reinterpret_cast<void*>((uintptr_t)n); }

// ---- queueing ----

TEST_F(Workqueues, SecondScheduleOfAPendingItemAnswersZeroAndTheItemRunsOnce) {
  static int answers[2];
  static work_struct w;
  boot_with_events();
  in_task(+[](void*) {
    INIT_WORK(&w, noted, id(1));
    answers[0] = schedule_work(&w);
    answers[1] = schedule_work(&w);
    // Waits for the item, so the log is final when in_task returns.
    flush_scheduled_work();
  }, nullptr);
  EXPECT_EQ(answers[0], 1);
  EXPECT_EQ(answers[1], 0);
  EXPECT_EQ(log_.n, 1);
  EXPECT_STREQ(log_.comm[0], "events/0");
}

// The pending bit is clear while the function runs, so it can queue itself again.
TEST_F(Workqueues, ItemQueuedAgainByItsOwnFunctionRunsAgain) {
  static work_struct w;
  static int requeued[3];
  boot_with_events();
  in_task(+[](void*) {
    INIT_WORK(&w, +[](void*) {
      // Taken before note raises it. The runs see 0, 1 and 2; the first two queue the item again
      // and the third does not, which makes three runs.
      int n = log_.n;
      note(n);
      if (n < 2) requeued[n] = schedule_work(&w);
    }, nullptr);
    schedule_work(&w);
  }, nullptr);
  ASSERT_TRUE(wait_until([] { return log_.n == 3; }));
  EXPECT_EQ(requeued[0], 1);
  EXPECT_EQ(requeued[1], 1);
  EXPECT_EQ(w.pending, 0u);
}

// Items run in queue order with interrupts enabled; the second sleeps on a completion that
// another task completes, and the third waits for it.
TEST_F(Workqueues, ItemsRunInQueueOrderWithInterruptsEnabledAndMaySleep) {
  static work_struct w[3];
  static completion released;
  boot_with_events();
  in_task(+[](void*) {
    init_completion(&released);
    INIT_WORK(&w[0], noted, id(0));
    INIT_WORK(&w[1], +[](void*) {
      // Sleeps on the queue's only thread, so item 2 cannot start until the completion comes.
      wait_for_completion(&released);
      note(1);
    }, nullptr);
    INIT_WORK(&w[2], noted, id(2));
    for (work_struct& item : w) schedule_work(&item);
  }, nullptr);
  ASSERT_TRUE(wait_until([] { return log_.n == 1; }));
  // Gives item 2 time to run out of turn, which would raise the count above 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(log_.n, 1);
  start_task(+[](void*) { complete(&released); }, nullptr, "releaser");
  ASSERT_TRUE(wait_until([] { return log_.n == 3; }));
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(log_.order[i], i);
    // Bit 9 of the saved processor flags is the interrupt flag.
    EXPECT_NE(log_.flags[i] & kInterruptsEnabled, 0u) << i;
  }
}

work_struct from_irq;
// schedule_work answers 0 or 1, so -1 shows that the handler has not run.
int irq_answer = -1;

irqreturn_t queue_from_handler(int, void*, pt_regs*) {
  irq_answer = schedule_work(&from_irq);
  return IRQ_HANDLED;
}

TEST_F(Workqueues, ItemQueuedByAnInterruptHandlerRunsOnTheWorker) {
  static int registered = -1;
  boot_with_events();
  in_task(+[](void*) {
    // The item is set up before the handler is registered, since the handler may queue it from
    // then on.
    INIT_WORK(&from_irq, noted, id(7));
    registered = request_irq(5, queue_from_handler, 0, "queuer", &from_irq);
  }, nullptr);
  ASSERT_EQ(registered, 0);
  tm_.raise_irq(5);
  ASSERT_TRUE(wait_until([] { return log_.n == 1; }));
  EXPECT_EQ(irq_answer, 1);
  EXPECT_EQ(log_.order[0], 7);
  EXPECT_STREQ(log_.comm[0], "events/0");
}

// The timer holds the item back for the delay; while it waits on its timer, and then on the
// list behind an item that sleeps, a second call answers 0.
TEST_F(Workqueues, DelayedItemRunsNoEarlierThanItsDelayAndIsPendingMeanwhile) {
  static work_struct delayed, sleeper;
  static completion released;
  static u32 queued_at;
  static int answers[4];
  constexpr u32 kDelay = 31;  // 100 ms, about three OS/2 ticks
  boot_with_events();
  in_task(+[](void*) {
    INIT_WORK(&delayed, noted, id(0));
    // The delay counts from now, not from the last OS/2 tick.
    queued_at = qv_jiffies_now();
    answers[0] = schedule_delayed_work(&delayed, kDelay);
    answers[1] = schedule_delayed_work(&delayed, kDelay);
    // The item is pending on its timer, so asking for an immediate run does not bring it forward
    // either.
    answers[2] = schedule_work(&delayed);
  }, nullptr);
  ASSERT_TRUE(wait_until([] { return log_.n == 1; }));
  EXPECT_EQ(answers[0], 1);
  EXPECT_EQ(answers[1], 0);
  EXPECT_EQ(answers[2], 0);
  // The difference is unsigned, so it stays right even if jiffies wraps between the two readings.
  EXPECT_GE(log_.at[0] - queued_at, kDelay);
  EXPECT_STREQ(log_.comm[0], "events/0");

  in_task(+[](void*) {
    init_completion(&released);
    INIT_WORK(&sleeper, +[](void*) {
      wait_for_completion(&released);
      note(1);
    }, nullptr);
    // Queued first so that it occupies the thread. The delayed item then leaves its timer after
    // one jiffy and has to stay on the list, still pending, until the sleeper is released.
    schedule_work(&sleeper);
    schedule_delayed_work(&delayed, 1);
  }, nullptr);
  // Off its timer, on the list behind the sleeper.
  ASSERT_TRUE(wait_until([] { return !timer_pending(&delayed.timer) && !list_empty(&delayed.entry); }));
  in_task(+[](void*) {
    answers[3] = schedule_delayed_work(&delayed, kDelay);
    complete(&released);
  }, nullptr);
  ASSERT_TRUE(wait_until([] { return log_.n == 3; }));
  EXPECT_EQ(answers[3], 0);
  // The sleeper logs 1 before the delayed item logs its 0 for the second time.
  EXPECT_EQ(log_.order[1], 1);
  EXPECT_EQ(log_.order[2], 0);
}

// ---- flushing ----

struct Flush {
  // The two items in before are queued ahead of the flush, during is queued while the flush waits.
  // The first of before and during each sleep on a completion of their own, so the test decides
  // when either may end.
  work_struct before[2], during;
  completion release_before, release_during;
  volatile u32 flushed, during_done;
};
Flush fl;

TEST_F(Workqueues, FlushWaitsForItemsQueuedBeforeItAndNotForLaterOnes) {
  boot_with_events();
  in_task(+[](void*) {
    init_completion(&fl.release_before);
    init_completion(&fl.release_during);
    INIT_WORK(&fl.before[0], +[](void*) {
      wait_for_completion(&fl.release_before);
      note(0);
    }, nullptr);
    INIT_WORK(&fl.before[1], noted, id(1));
    INIT_WORK(&fl.during, +[](void*) {
      wait_for_completion(&fl.release_during);
      fl.during_done = 1;
    }, nullptr);
    schedule_work(&fl.before[0]);
    schedule_work(&fl.before[1]);
  }, nullptr);
  // Started without waiting for its end: the flush cannot return until release_before is completed
  // further down.
  start_task(+[](void*) {
    flush_scheduled_work();
    fl.flushed = 1;
  }, nullptr, "flusher");
  // The flusher reports nothing until it is done, so there is no flag to poll; the pause lets it
  // begin its wait before the late item is queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  in_task(+[](void*) { schedule_work(&fl.during); }, nullptr, "late");
  EXPECT_EQ(fl.flushed, 0u);
  in_task(+[](void*) { complete(&fl.release_before); }, nullptr, "releaser");
  ASSERT_TRUE(wait_until([] { return fl.flushed != 0; }));
  // Both earlier items have logged. The late one never logs; it only sets during_done.
  EXPECT_EQ(log_.n, 2);
  EXPECT_EQ(fl.during_done, 0u);  // still asleep: it did not hold the flush up
  in_task(+[](void*) { complete(&fl.release_during); }, nullptr, "releaser");
  EXPECT_TRUE(wait_until([] { return fl.during_done != 0; }));
}

// On events/0 a flush runs the items behind the caller itself instead of waiting for them.
TEST_F(Workqueues, FlushFromAWorkFunctionRunsTheRemainingItemsItself) {
  static work_struct w[3];
  boot_with_events();
  in_task(+[](void*) {
    INIT_WORK(&w[0], +[](void*) {
      note(0);
      // Waiting here would never end, as this thread is the one that has to run the items. It runs
      // w[1] and w[2] in place, so the log reads 0, 1, 2 and then 3.
      flush_scheduled_work();
      note(3);
    }, nullptr);
    INIT_WORK(&w[1], noted, id(1));
    INIT_WORK(&w[2], noted, id(2));
    for (work_struct& item : w) schedule_work(&item);
  }, nullptr);
  ASSERT_TRUE(wait_until([] { return log_.n == 4; }));
  for (int i = 0; i < 4; i++) EXPECT_EQ(log_.order[i], i);
}

// Each level queues the next and flushes: the fourth run of the list reports and goes on.
struct Nest {
  work_struct w[5];
  volatile int deepest;
} nest;

// Logs only after its flush has returned, so the deepest level comes first. Level 1 queues item 2
// and flushes, which runs level 2 inside level 1, and so on to level 4, which queues nothing; the
// log then reads 4, 3, 2, 1.
void nest_level(void* arg) {
  int level = (int)reinterpret_cast<uintptr_t>(arg);
  nest.deepest = level;
  if (level < 4) {
    schedule_work(&nest.w[level + 1]);
    flush_scheduled_work();
  }
  note(level);
}

TEST_F(Workqueues, NestingDeeperThanThreePrintsTheDepthAndGoesOn) {
  boot_with_events();
  in_task(+[](void*) {
    for (int i = 1; i <= 4; i++) INIT_WORK(&nest.w[i], nest_level, id(i));
    // Empties the captured kernel messages, so that the text searched below comes from this run.
    qv_printk_clear();
    schedule_work(&nest.w[1]);
  }, nullptr);
  ASSERT_TRUE(wait_until([] { return log_.n == 4; }));
  std::string text = qv_printk_text();
  EXPECT_NE(text.find("run_workqueue: recursion depth exceeded: 4\n"), std::string::npos) << text;
  // Three nested runs are still accepted without a message.
  EXPECT_EQ(text.find("depth exceeded: 3"), std::string::npos) << text;
  EXPECT_EQ(nest.deepest, 4);
  for (int i = 0; i < 4; i++) EXPECT_EQ(log_.order[i], 4 - i);
}

// ---- queues and their threads ----

struct Queues {
  workqueue_struct *multi, *single;
  char multi_comm[16], single_comm[16];
  s32 nice;
  u32 flags;
  tavro::sigset_t blocked;
  u32 sigchld_handler;
  int up_before, up_after;
};

TEST_F(Workqueues, ThreadsAreNamedByTheQueueAndRunAtNiceMinusTenWithSignalsBlocked) {
  static Queues q;
  boot();
  in_task(+[](void*) {
    q.up_before = keventd_up();
    init_workqueues();
    q.up_after = keventd_up();
    q.multi = create_workqueue("kblockd");
    q.single = create_singlethread_workqueue("khelper");
    // Leaves the null pointer for the assertions outside to report instead of following it here.
    if (!q.multi || !q.single) return;
    task_struct* t = q.multi->cpu_wq[0].thread;
    tavro::memcpy(q.multi_comm, t->comm, 16);
    tavro::memcpy(q.single_comm, q.single->cpu_wq[0].thread->comm, 16);
  }, nullptr);
  ASSERT_NE(q.multi, nullptr);
  ASSERT_NE(q.single, nullptr);
  EXPECT_EQ(q.up_before, 0);
  EXPECT_EQ(q.up_after, 1);
  // A queue with a thread per CPU adds the CPU number to the name; a single-threaded one uses the
  // name as it is.
  EXPECT_STREQ(q.multi_comm, "kblockd/0");
  EXPECT_STREQ(q.single_comm, "khelper");
  // A node that points to itself is on no list: the single-threaded queue stays off the global
  // list of queues, while the other one is linked there.
  EXPECT_EQ(q.single->list.next, &q.single->list);
  EXPECT_NE(q.multi->list.next, &q.multi->list);

  // The worker's own set-up, once it has run.
  task_struct* t = q.single->cpu_wq[0].thread;
  // A new thread may be off the run queue before it has run at all, so the flag shows that it has
  // begun its set-up, and the null array that it has gone to sleep since.
  ASSERT_TRUE(wait_until([t] { return (t->flags & PF_NOFREEZE) != 0 && t->array == nullptr; }));
  EXPECT_EQ(task_nice(t), -10);
  EXPECT_EQ(t->blocked.sig[0], 0xFFFFFFFFu);
  EXPECT_EQ(t->blocked.sig[1], 0xFFFFFFFFu);
  EXPECT_EQ(t->sighand->action[SIGCHLD - 1].sa_handler_, (u32)SIG_IGN);
  // Signals count from 1, so both the table index and the mask bit are one less than the number:
  // SIGCHLD is 17, which gives bit 16, or 0x10000.
  EXPECT_EQ(t->sighand->action[SIGCHLD - 1].sa_mask.sig[0], 1u << (SIGCHLD - 1));
}

TEST_F(Workqueues, NameOfElevenCharactersIsRefused) {
  // Starts as a non-null value, so that the null seen later must come from the call.
  static workqueue_struct* wq = reinterpret_cast<workqueue_struct*>(1);
  boot();
  in_task(+[](void*) {
    qv_printk_clear();
    wq = create_workqueue("elevenchars");
  }, nullptr);
  EXPECT_EQ(wq, nullptr);
  EXPECT_NE(std::string(qv_printk_text()).find("kernel BUG at lk_workqueue:319!"),
            std::string::npos);
}

TEST_F(Workqueues, CurrentIsKeventdOnlyOnEvents) {
  static int before = -1, on_task = -1, on_events = -1, on_other = -1;
  static work_struct w, other;
  static workqueue_struct* wq;
  boot();
  in_task(+[](void*) {
    qv_printk_clear();
    // Asked before the events queue exists: the call reports a kernel BUG, which the test looks
    // for, and still returns 0.
    before = current_is_keventd();
    init_workqueues();
    on_task = current_is_keventd();
    INIT_WORK(&w, +[](void*) { on_events = current_is_keventd(); }, nullptr);
    INIT_WORK(&other, +[](void*) { on_other = current_is_keventd(); }, nullptr);
    wq = create_workqueue("other");
    schedule_work(&w);
    queue_work(wq, &other);
    // A flush covers one queue only, so both are flushed before the task ends and the answers are
    // read.
    flush_scheduled_work();
    flush_workqueue(wq);
  }, nullptr);
  EXPECT_EQ(before, 0);
  EXPECT_NE(std::string(qv_printk_text()).find("kernel BUG at lk_workqueue:425!"),
            std::string::npos);
  EXPECT_EQ(on_task, 0);
  EXPECT_EQ(on_events, 1);
  EXPECT_EQ(on_other, 0);
}

// ---- creation failure and destruction ----

// Without a thread the queue is taken apart: NULL, the record freed, nothing left on the list
// of queues, no thread stopped.
TEST_F(Workqueues, QueueWithoutAThreadIsNullAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    int singlethread;
  } cases[] = {{"multi-threaded", 0}, {"single-threaded", 1}};
  boot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static workqueue_struct* wq;
    static int single;
    static bool list_unchanged, record_freed;
    single = c.singlethread;
    in_task(+[](void*) {
      list_head* first = workqueues.next;
      // The record is the next block of its size kmalloc hands out, and the first again after.
      void* block = kmalloc(sizeof(workqueue_struct), GFP_KERNEL);
      kfree(block);
      int saved = max_threads;
      // With the limit at the present number of threads no further one can be created, so the
      // queue fails for want of its thread. The limit is put back right after the call.
      max_threads = nr_threads;
      wq = __create_workqueue("nothread", single);
      max_threads = saved;
      // Checks the link in both directions, so a half-undone insertion would show. On an empty
      // list first is the head itself and the test holds as well.
      list_unchanged = workqueues.next == first && first->prev == &workqueues;
      void* again = kmalloc(sizeof(workqueue_struct), GFP_KERNEL);
      record_freed = again == block;
      kfree(again);
    }, nullptr);
    EXPECT_EQ(wq, nullptr);
    EXPECT_TRUE(list_unchanged);
    EXPECT_TRUE(record_freed);
  }
}

TEST_F(Workqueues, DestroyRunsPendingItemsStopsTheThreadAndFreesTheQueue) {
  static workqueue_struct* wq;
  static work_struct w[2];
  static task_struct* thread;
  static int ran_at_destroy = -1, queues_during = -1, queues_after = -1;
  boot_with_events();
  in_task(+[](void*) {
    wq = create_workqueue("doomed");
    queues_during = entries(&workqueues);
    if (!wq) return;
    thread = wq->cpu_wq[0].thread;
    // Holds the task record beyond the thread's exit, because the test still reads its state after
    // the queue is gone; put_task_struct at the end gives the reference back.
    get_task_struct(thread);
    INIT_WORK(&w[0], noted, id(0));
    INIT_WORK(&w[1], noted, id(1));
    queue_work(wq, &w[0]);
    queue_work(wq, &w[1]);
    destroy_workqueue(wq);
    // Read right after destroy_workqueue returns: both items must have run by then, with no flush
    // by the caller.
    ran_at_destroy = log_.n;
    queues_after = entries(&workqueues);
  }, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(ran_at_destroy, 2);
  EXPECT_STREQ(log_.comm[0], "doomed/0");
  EXPECT_TRUE(wait_until([] { return (thread->state & (TASK_ZOMBIE | TASK_DEAD)) != 0; }));
  EXPECT_EQ(queues_during, 2);  // with "events"
  EXPECT_EQ(queues_after, 1);
  on_flat([] { put_task_struct(thread); });
}

}  // namespace
