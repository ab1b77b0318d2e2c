// Kernel threads, made by the creator itself before `events` exists and through events/0
// after, as Linux tasks of a booted scheduler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"
#include "sim/os2/events.h"

#include "asm/errno.h"
#include "linux/file.h"
#include "linux/interrupt.h"
#include "linux/fs_struct.h"
#include "linux/kernel.h"
#include "linux/kthread.h"
#include "linux/string.h"
#include "linux/sched.h"
#include "linux/workqueue.h"
#include "os2/kernel/ok_sched.h"

namespace {

using namespace tavro;
using linux_tasks::LinuxTasks;

class Kthreads : public LinuxTasks {
 protected:
  // body(arg) as a Linux task; returns once it has returned.
  void in_task(linux_tasks::Body body, void* arg) {
    task_struct* p = start_task(body, arg, "creator");
    ASSERT_TRUE(wait_until([p] { return LinuxTasks::finished(p); }));
  }
};

// What a thread function saw.
struct ThreadRun {
  volatile u32 runs;
  void* data;
  s32 result;  // the function's answer
  volatile u32 stop_seen;
};

int count_run(void* data) {
  auto* r = static_cast<ThreadRun*>(data);
  r->runs++;
  r->data = data;
  return r->result;
}

// Until asked to stop: sleeps, and answers its result.
int loop_until_stopped(void* data) {
  auto* r = static_cast<ThreadRun*>(data);
  r->runs++;
  while (!kthread_should_stop()) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (!kthread_should_stop()) schedule();
    __set_current_state(TASK_RUNNING);
  }
  r->stop_seen = 1;
  return r->result;
}

struct Made {
  bool through_events;
  ThreadRun run;
  task_struct* creator;
  task_struct* k;
  // At the return of kthread_create.
  s32 state;
  bool on_runqueue;
  char comm[16];
  fs_struct* fs;
  files_struct* files;
  tavro::sigset_t blocked;
  task_struct* parent;
  s32 fs_count_before, fs_count_after;
};

void make_thread(void* a) {
  auto* m = static_cast<Made*>(a);
  if (m->through_events) init_workqueues();
  m->creator = current;
  m->fs_count_before = atomic_read(&init_task.fs->count);
  m->k = kthread_create(count_run, &m->run, "made-%d", 7);
  if (IS_ERR(m->k)) return;
  get_task_struct(m->k);  // the test looks at it after it exited
  m->state = m->k->state;
  m->on_runqueue = m->k->array != nullptr;
  tavro::memcpy(m->comm, m->k->comm, sizeof m->comm);
  m->fs = m->k->fs;
  m->files = m->k->files;
  m->blocked = m->k->blocked;
  m->parent = m->k->parent;
  m->fs_count_after = atomic_read(&init_task.fs->count);
}

// The same thread either way: asleep before its function, named, with init_task's context
// and every signal blocked. Through events/0 it is that thread's child.
TEST_F(Kthreads, CreateGivesASleepingNamedThreadDirectlyAndThroughEvents) {
  boot();
  for (bool through_events : {false, true}) {
    SCOPED_TRACE(through_events ? "through events/0" : "direct");
    static Made m;
    m = {};
    m.through_events = through_events;
    m.run.result = 5;
    in_task(make_thread, &m);
    ASSERT_FALSE(IS_ERR(m.k));
    EXPECT_EQ(m.state, TASK_INTERRUPTIBLE);
    EXPECT_FALSE(m.on_runqueue);
    EXPECT_STREQ(m.comm, "made-7");
    EXPECT_EQ(m.fs, init_task.fs);
    EXPECT_EQ(m.files, init_task.files);
    EXPECT_EQ(m.fs_count_after, m.fs_count_before + 1);
    EXPECT_EQ(m.blocked.sig[0], 0xFFFFFFFFu);
    EXPECT_EQ(m.blocked.sig[1], 0xFFFFFFFFu);
    EXPECT_EQ(m.run.runs, 0u);
    if (through_events)
      EXPECT_STREQ(m.parent->comm, "events/0");
    else
      EXPECT_EQ(m.parent, m.creator);
    EXPECT_TRUE(wait_until([&] { return blocked(m.k); }));

    // A wake-up runs the function once with its data; the thread then exits.
    task_struct* k = m.k;
    on_flat([k] { wake_up_process(k); });
    EXPECT_TRUE(wait_until([k] { return (k->state & (TASK_ZOMBIE | TASK_DEAD)) != 0; }));
    EXPECT_EQ(m.run.runs, 1u);
    EXPECT_EQ(m.run.data, &m.run);
    on_flat([k] { put_task_struct(k); });
  }
}

struct Stop {
  ThreadRun run;
  bool wake_first;
  task_struct* k;
  int answer;
};

void stop_thread(void* a) {
  auto* s = static_cast<Stop*>(a);
  s->k = kthread_create(loop_until_stopped, &s->run, "stopper");
  if (IS_ERR(s->k)) return;
  if (s->wake_first) {
    wake_up_process(s->k);
    while (!s->run.runs) yield();
  }
  s->answer = kthread_stop(s->k);
}

// Stopped before any wake-up, the function never runs: -EINTR. Stopped while it runs, the
// answer is its function's.
TEST_F(Kthreads, StopAnswersMinusFourBeforeAWakeUpAndTheFunctionsResultAfter) {
  struct Case {
    bool wake_first;
    int answer;
    u32 runs;
  } cases[] = {{false, -EINTR, 0}, {true, 1234, 1}};
  boot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wake_first);
    static Stop s;
    s = {};
    s.run.result = 1234;
    s.wake_first = c.wake_first;
    in_task(stop_thread, &s);
    ASSERT_FALSE(IS_ERR(s.k));
    EXPECT_EQ(s.answer, c.answer);
    EXPECT_EQ(s.run.runs, c.runs);
    EXPECT_EQ(s.run.stop_seen, c.runs);
  }
}

TEST_F(Kthreads, NameIsCutToFifteenCharacters) {
  static Made m;
  static char comm[16];
  boot();
  in_task(+[](void*) {
    task_struct* k = kthread_create(count_run, &m.run, "%s-%s", "abcdefghij", "klmnopqrstu");
    if (IS_ERR(k)) return;
    tavro::memcpy(comm, k->comm, sizeof comm);
    kthread_stop(k);
  }, nullptr);
  EXPECT_EQ(std::string(comm, 16), std::string("abcdefghij-klmn\0", 16));
}

struct Bind {
  task_struct* k;
  u32 cpu, allowed;
};

// A new thread takes the CPU and a mask of it alone; a thread that runs is refused.
TEST_F(Kthreads, BindSetsTheCpuOfANewThreadAndRefusesARunningOne) {
  static Bind b;
  static ThreadRun run;
  boot();
  in_task(+[](void*) {
    b.k = kthread_create(count_run, &run, "bound");
    if (IS_ERR(b.k)) return;
    b.k->cpus_allowed = 0xF;
    kthread_bind(b.k, 0);
    b.cpu = task_cpu(b.k);
    b.allowed = b.k->cpus_allowed;
    kthread_stop(b.k);
  }, nullptr);
  EXPECT_EQ(b.cpu, 0u);
  EXPECT_EQ(b.allowed, 1u);

  // Woken, the thread is running: its CPU mask stays as it was.
  static ThreadRun looping;
  static u32 allowed_after;
  in_task(+[](void*) {
    task_struct* k = kthread_create(loop_until_stopped, &looping, "running");
    if (IS_ERR(k)) return;
    wake_up_process(k);
    k->cpus_allowed = 0x3;
    qv_printk_clear();
    kthread_bind(k, 0);
    allowed_after = k->cpus_allowed;
    kthread_stop(k);
  }, nullptr);
  std::string text = qv_printk_text();
  EXPECT_NE(text.find("kernel BUG at lk_kthread:162!"), std::string::npos) << text;
  EXPECT_EQ(allowed_after, 0x3u);
}

// With the task limit reached kernel_thread fails: the answer is its error as an error
// pointer, and nothing is named.
TEST_F(Kthreads, NoThreadGivesAnErrorPointer) {
  static task_struct* k;
  static ThreadRun run;
  boot();
  in_task(+[](void*) {
    int saved = max_threads;
    max_threads = nr_threads;
    k = kthread_create(count_run, &run, "never");
    max_threads = saved;
  }, nullptr);
  EXPECT_TRUE(IS_ERR(k));
  EXPECT_GE(reinterpret_cast<u32>(k), 0xFFFFFC19u);
  EXPECT_EQ(PTR_ERR(k), -EAGAIN);
  EXPECT_EQ(run.runs, 0u);
}

// The start-up's migration thread: real time at the top priority, recorded in the runqueue,
// asleep waiting for requests.
TEST_F(Kthreads, MigrationInitGivesARealTimeMigrationThread) {
  static int answer = -1;
  boot();
  in_task(+[](void*) { answer = migration_init(); }, nullptr);
  EXPECT_EQ(answer, 0);
  task_struct* m = runqueues[0].migration_thread;
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->comm, "migration/0");
  EXPECT_EQ(m->policy, (u32)SCHED_FIFO);
  EXPECT_EQ(m->rt_priority, 99u);
  EXPECT_EQ(m->prio, 0);
  EXPECT_EQ(m->cpus_allowed, 1u);
  EXPECT_TRUE(wait_until([&] { return m->state == TASK_INTERRUPTIBLE && m->array == nullptr &&
                                      blocked(m); }));
}

// ksoftirqd/0 is a kernel thread too; once running it sets itself to nice 19 and sleeps while
// nothing is pending.
TEST_F(Kthreads, SpawnKsoftirqdGivesKsoftirqdAtNiceNineteen) {
  static int answer = -1;
  boot();
  in_task(+[](void*) { answer = spawn_ksoftirqd(); }, nullptr);
  EXPECT_EQ(answer, 0);
  task_struct* k = per_cpu__ksoftirqd;
  ASSERT_NE(k, nullptr);
  EXPECT_STREQ(k->comm, "ksoftirqd/0");
  EXPECT_TRUE(wait_until([k] { return (k->flags & PF_NOFREEZE) && k->array == nullptr; }));
  EXPECT_EQ(task_nice(k), 19);
  EXPECT_EQ(k->cpus_allowed, 1u);
}

}  // namespace
