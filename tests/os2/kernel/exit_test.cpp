// Exit and wait as kernel threads see them: statuses and wait options, a sleeping waiter, the
// clone signal rule, stops reported once, an unwritable status, and the reparenting of
// children and zombies.
#include <gtest/gtest.h>

// The machine's headers first: the Linux headers define `current`.
#include "tests/os2/kernel/task_life_fixture.h"

#include "asm/bitops.h"
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/pid.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/syscalls.h"

namespace {

using namespace tavro;
using task_life::TaskLife;

// As a pid argument, -1 makes the wait calls accept any child of the caller.
constexpr int kAnyChild = -1;
constexpr u32 kUnmapped = 0x1000;  // below the user limit, mapped by nobody

// ---- children ----

struct Child {
  // Volatile because another task sets it while the child keeps reading it.
  volatile u32 go;  // the child may end
  int exit_how;     // 0 sys_exit(3), 1 return 5, 2 run until go
};

// The two ways out give different statuses. sys_exit shifts its argument up by 8 bits, so 3
// becomes 0x300, while a returned 5 becomes the exit code as it is.
int child_main(void* arg) {
  auto* c = static_cast<Child*>(arg);
  switch (c->exit_how) {
    case 0:
      // The child stays alive until the releaser has seen the parent asleep, so the parent's wait
      // cannot find a finished child straight away.
      task_life::wait_for([](void* c) { return static_cast<Child*>(c)->go != 0; }, c);
      sys_exit(3);
      return 0;
    case 1:
      return 5;
    default:
      task_life::wait_for([](void* c) { return static_cast<Child*>(c)->go != 0; }, c);
      return 0;
  }
}

// ---- exit and wait ----

enum class Waiter { Wait4, Waitpid };

// One row describes the child to make, the wait call to issue and the result to expect. The rows
// are built before any child exists, so they cannot hold a real pid.
struct WaitCase {
  const char* what;
  bool make_child;
  int exit_how;
  u32 exit_signal;
  // The options reach the wait call unchanged. A value of 4 is no known option and gives -EINVAL
  // although a child is there to be collected.
  int options;
  Waiter call;
  bool for_the_child;  // the pid argument: the child's, else any
  long want;           // kPid: the child's pid
  // Decides whether a status pointer or null is passed, and with it whether the status is
  // compared.
  bool stores;
  u32 status;
};
// Marks a row that expects the child's pid. It is neither 0 nor a negative error, so it cannot be
// mixed up with the other expected results; the test replaces it with run.pid.
constexpr long kPid = 1'000'000;

struct WaitRun {
  const WaitCase* c;
  long result;
  u32 status;
  bool waiter_slept;
  int pid;
};

// Runs as a kernel task: it makes the child, starts a releaser where the child waits for one,
// issues the wait, and then collects what the wait left behind.
void run_wait_case(void* arg) {
  auto* r = static_cast<WaitRun*>(arg);
  const WaitCase* c = r->c;
  // Static, as the child and the releaser use it from their own stacks. It keeps its contents
  // between rows, so the next line sets it anew.
  static Child child;
  child = {0, c->exit_how};
  // Stays 0 in the row without a child, which also skips the final reap.
  r->pid = 0;
  if (c->make_child) r->pid = kernel_thread(child_main, &child, c->exit_signal);
  // Differs from every expected status, so a wait that reports success without storing one is
  // noticed.
  r->status = 0xDEAD;
  // The child ends once this task sleeps in its wait: the exit wakes it.
  static task_struct* waiter;
  // Must be set before the releaser is spawned, since that task reads it to learn whose sleep to
  // watch.
  waiter = current;
  if (c->make_child && c->exit_how == 0)
    linux_tasks::LinuxTasks::spawn(
        [](void* ch) {
          // Only once the waiter really sleeps in its wait is the child let go. The wait must
          // therefore be ended by the wake-up at the child's exit, not by finding a zombie on its
          // first look.
          task_life::wait_for([](void*) { return task_life::sleeps_in_wait(waiter); }, nullptr);
          static_cast<Child*>(ch)->go = 1;
        },
        &child, "releaser", 0);
  pid_t pid = c->for_the_child ? r->pid : kAnyChild;
  unsigned int* status = c->stores ? &r->status : nullptr;
  r->result = c->call == Waiter::Wait4 ? sys_wait4(pid, status, c->options, nullptr)
                                       : sys_waitpid(pid, status, c->options);
  // Read before go is forced to 1 below. Up to here only the releaser sets go, and only after
  // seeing the sleep, so a nonzero value proves that the waiter slept.
  r->waiter_slept = child.go != 0;
  // Whatever is left is collected.
  child.go = 1;
  // Rows that end in 0 or in an error have not collected their child, and a child left over would
  // show up in the waits of later tasks.
  if (r->pid > 0) task_life::reap(r->pid);
}

class ExitWait : public TaskLife, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(ExitWait, ResultAndStatus) {
  const WaitCase& c = GetParam();
  static WaitRun run;
  run = {&c, 0, 0, false, 0};
  ASSERT_TRUE(run_task(run_wait_case, &run));
  // Puts the real pid where the row holds the kPid mark; other expected values are used as they
  // stand.
  long want = c.want == kPid ? run.pid : c.want;
  EXPECT_EQ(run.result, want);
  // A status is compared only when a child was reported. With WNOHANG and a running child the
  // result is 0 and there is no status to look at.
  if (c.stores && run.result > 0) {
    EXPECT_EQ(run.status, c.status);
  }
  // Only these rows have a releaser, so only they can tell whether the waiter slept.
  if (c.make_child && c.exit_how == 0) {
    EXPECT_TRUE(run.waiter_slept);
  }
  // Collected: nothing of the child is left.
  if (run.pid > 0) {
    EXPECT_EQ(task_life::task_of(run.pid), nullptr);
  }
}

// A child whose exit signal is not SIGCHLD counts as a clone child. A plain wait passes it over,
// __WCLONE sees only such children, and __WALL sees both kinds. With signal 33 the plain wait
// therefore fails with -ECHILD, and so does __WCLONE for an ordinary child: WNOHANG gives 0 only
// if some child qualifies.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitWait,
    ::testing::Values(
        WaitCase{"SysExit3GivesStatus0x300ToASleepingWait", true, 0, SIGCHLD, 0, Waiter::Wait4, true, kPid, true, 0x300},
        WaitCase{"AReturnOf5GivesStatus5", true, 1, SIGCHLD, 0, Waiter::Wait4, false, kPid, true, 5},
        WaitCase{"WaitpidGivesTheSame", true, 0, SIGCHLD, 0, Waiter::Waitpid, true, kPid, true, 0x300},
        WaitCase{"Option4IsInvalid", true, 1, SIGCHLD, 4, Waiter::Wait4, false, -EINVAL, true, 0},
        WaitCase{"NoChildrenGivesEchild", false, 0, SIGCHLD, 0, Waiter::Wait4, false, -ECHILD, true, 0},
        WaitCase{"NoHangWithARunningChildGives0", true, 2, SIGCHLD, WNOHANG, Waiter::Wait4, false, 0, true, 0},
        WaitCase{"Signal33IsNotSeenPlainly", true, 1, 33, 0, Waiter::Wait4, false, -ECHILD, true, 0},
        WaitCase{"Signal33IsSeenWithClone", true, 1, 33, (int)__WCLONE, Waiter::Wait4, false, kPid, true, 5},
        WaitCase{"Signal33IsSeenWithAll", true, 1, 33, (int)__WALL, Waiter::Wait4, false, kPid, true, 5},
        WaitCase{"Signal17IsNotSeenWithClone", true, 1, SIGCHLD, (int)(__WCLONE | WNOHANG), Waiter::Wait4, false, -ECHILD, true, 0}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.what); });

// ---- stops ----

struct StopRun {
  volatile u32 go;
  // Results of the three waits in the order they are made. The order matters, because reporting
  // the stop uses it up.
  long plain, untraced, again;
  u32 status;
  int pid;
};

TEST_F(TaskLife, AStopIsReportedOnlyWithUntracedAndOnce) {
  static StopRun run;
  run = {};
  ASSERT_TRUE(run_task(
      [](void* a) {
        auto* r = static_cast<StopRun*>(a);
        r->pid = kernel_thread(
            [](void* a) {
              auto* r = static_cast<StopRun*>(a);
              // A wake-up without go set sends the child back to sleep, so only the end of the
              // test lets it finish.
              while (!r->go) {
                set_current_state(TASK_INTERRUPTIBLE);
                schedule();
              }
              return 0;
            },
            r, SIGCHLD);
        task_struct* child = task_life::task_of(r->pid);
        // The array pointer is null once the task is off its run queue. Without this wait the
        // state written below could go to a child that is still running.
        task_life::wait_for([](void* c) { return static_cast<task_struct*>(c)->array == nullptr; }, child);
        // Stopped as a job-control signal would stop it.
        child->exit_code = SIGSTOP;
        // Set after exit_code, which holds the signal that the wait reports for a stopped child.
        child->state = TASK_STOPPED;
        // WNOHANG keeps all three waits from sleeping on a child that is alive and will not end by
        // itself. Without WUNTRACED the stop is ignored and the answer is 0, not an error, because
        // the child exists.
        r->plain = sys_wait4(r->pid, &r->status, WNOHANG, nullptr);
        r->untraced = sys_wait4(r->pid, &r->status, WNOHANG | WUNTRACED, nullptr);
        r->again = sys_wait4(r->pid, nullptr, WNOHANG | WUNTRACED, nullptr);
        // Set before the wake-up; otherwise the child could find go still 0, sleep again and leave
        // the reap waiting.
        r->go = 1;
        wake_up_process(child);
        task_life::reap(r->pid);
      },
      &run));
  EXPECT_EQ(run.plain, 0);
  EXPECT_EQ(run.untraced, run.pid);
  // A stop is encoded as the signal in the second byte and 0x7F in the low one: 19 * 256 + 0x7F is
  // 0x137F.
  EXPECT_EQ(run.status, (u32)SIGSTOP * 256 + 0x7F);
  EXPECT_EQ(run.again, 0);
}

// ---- a status that cannot be stored ----

struct FaultRun {
  long first, second;
  u32 status;
  s32 state_between;
  int pid;
};

// The zombie must survive a wait that cannot deliver its status, or the exit code would be lost.
// The second wait then reports the same pid with the code 7.
TEST_F(TaskLife, AnUnwritableStatusFailsAndTheZombieWaitsForTheNextWait) {
  static FaultRun run;
  run = {};
  ASSERT_TRUE(run_task(
      [](void* a) {
        auto* r = static_cast<FaultRun*>(a);
        r->pid = kernel_thread([](void*) { return 7; }, nullptr, SIGCHLD);
        task_struct* child = task_life::task_of(r->pid);
        // With the child already a zombie, the first wait goes straight to collecting it and fails
        // at the store, not while sleeping.
        task_life::wait_for([](void* c) { return static_cast<task_struct*>(c)->state == TASK_ZOMBIE; }, child);
        // A caller under the user limit, whose status pointer nobody mapped.
        current_thread_info()->addr_limit = USER_DS;
        r->first = sys_wait4(r->pid, reinterpret_cast<unsigned int*>(kUnmapped), 0, nullptr);
        // Reading the child here relies on the failed wait not having released the task structure.
        r->state_between = child->state;
        // The limit is raised again before the second wait, whose status pointer is the test's own
        // variable and not a program address.
        current_thread_info()->addr_limit = KERNEL_DS;
        r->second = sys_wait4(r->pid, &r->status, 0, nullptr);
      },
      &run));
  EXPECT_EQ(run.first, -EFAULT);
  EXPECT_EQ(run.state_between, TASK_ZOMBIE);
  EXPECT_EQ(run.second, run.pid);
  EXPECT_EQ(run.status, 7u);
}

// ---- reparenting ----

struct Orphans {
  // Three generations share this record: the reaper makes b, b makes c, and b exits first, leaving
  // c an orphan. The reaper notes what became of c before it collects it.
  volatile u32 go;
  int b, c;
  task_struct* c_task;
  task_struct* c_parent_after;
  s32 c_signal_after;
  long reaped_b, reaped_c;
  bool zombie_first;
};

// In the zombie variant it ends at once. Otherwise it lives until the reaper has looked at it, so
// that it is reparented while still running.
int grandchild(void* a) {
  auto* o = static_cast<Orphans*>(a);
  if (!o->zombie_first) task_life::wait_for([](void* o) { return static_cast<Orphans*>(o)->go != 0; }, o);
  return 0;
}

int middle(void* a) {
  auto* o = static_cast<Orphans*>(a);
  // Signal 33 differs from SIGCHLD, so the change made by the reparenting can be seen.
  o->c = kernel_thread(grandchild, o, 33);
  o->c_task = task_life::task_of(o->c);
  // Waiting for the zombie state makes sure that this task's exit hands over a finished child and
  // not a running one.
  if (o->zombie_first)
    task_life::wait_for([](void* o) { return static_cast<Orphans*>(o)->c_task->state == TASK_ZOMBIE; }, o);
  return 0;
}

void reaper_body(void* a) {
  auto* o = static_cast<Orphans*>(a);
  // Orphans go to child_reaper, so this task takes that place before any child is made.
  child_reaper = current;
  o->b = kernel_thread(middle, o, SIGCHLD);
  // When this wait returns, the middle task has exited and its child has been handed on, so the
  // new parent and signal can be read.
  o->reaped_b = sys_wait4(o->b, nullptr, 0, nullptr);
  o->c_parent_after = o->c_task->parent;
  o->c_signal_after = o->c_task->exit_signal;
  o->go = 1;
  // No __WALL or __WCLONE here: the wait succeeds only because the exit signal is no longer 33.
  o->reaped_c = sys_wait4(o->c, nullptr, 0, nullptr);
  // Given back before this task ends, as the global pointer would otherwise name a finished task.
  child_reaper = linux_tasks::LinuxTasks::init_process();
}

class Reparenting : public TaskLife, public ::testing::WithParamInterface<bool> {};

TEST_P(Reparenting, TheOrphanGoesToTheReaperWithSigchldAndIsCollectedThere) {
  static Orphans o;
  o = {};
  o.zombie_first = GetParam();
  // Static, because the task function is a lambda without captures and must reach it by name.
  static task_struct* reaper;
  ASSERT_TRUE(run_task(
      [](void* a) {
        reaper = current;
        reaper_body(a);
      },
      &o));
  EXPECT_EQ(o.reaped_b, o.b);
  EXPECT_EQ(o.c_parent_after, reaper);
  EXPECT_EQ(o.c_signal_after, SIGCHLD);
  // A plain wait sees it: its exit signal is 17 now.
  EXPECT_EQ(o.reaped_c, o.c);
}

INSTANTIATE_TEST_SUITE_P(Orphans, Reparenting, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AZombieGrandchild" : "ARunningGrandchild");
                         });

struct Detached {
  int pid;
  volatile u32 ended;
  long wait_result;
  bool found_after;
};

// A CLONE_THREAD child sends its parent no exit signal and is released by its own exit. The ended
// flag shows that it really ran, so the missing pid is not a thread that failed to start.
TEST_F(TaskLife, ADetachedThreadIsReleasedAtExitAndNeverReported) {
  static Detached d;
  d = {};
  ASSERT_TRUE(run_task(
      [](void* a) {
        auto* d = static_cast<Detached*>(a);
        d->pid = kernel_thread(
            [](void* a) {
              static_cast<Detached*>(a)->ended = 1;
              return 0;
            },
            d, CLONE_THREAD | CLONE_SIGHAND);
        // The pid can no longer be looked up once the task is released, and no wait has been
        // called up to this point.
        task_life::wait_for([](void* a) { return task_life::task_of(static_cast<Detached*>(a)->pid) == nullptr; }, d);
        d->found_after = task_life::task_of(d->pid) != nullptr;
        // __WALL rules out that the clone signal rule hides the thread: -ECHILD means there is no
        // child of either kind.
        d->wait_result = sys_wait4(kAnyChild, nullptr, (int)(__WALL | WNOHANG), nullptr);
      },
      &d));
  EXPECT_GT(d.pid, 1);
  EXPECT_EQ(d.ended, 1u);
  EXPECT_FALSE(d.found_after);
  EXPECT_EQ(d.wait_result, -ECHILD);
}

// ---- thread groups ----

struct Group {
  int leader, thread;
  volatile u32 go;
  bool leader_id_held, leader_tgid_hashed;
  long reaped;
  bool id_free_after;
};

// The leader's id is also the group's id, so it must not be handed out again while a thread of the
// group lives. The leader stays a zombie until then, and the final wait collects it and frees the
// id.
TEST_F(TaskLife, ALeaderThatExitsBeforeItsThreadsKeepsItsId) {
  static Group g;
  g = {};
  ASSERT_TRUE(run_task(
      [](void* a) {
        auto* g = static_cast<Group*>(a);
        g->leader = kernel_thread(
            [](void* a) {
              auto* g = static_cast<Group*>(a);
              g->thread = kernel_thread(
                  [](void* a) {
                    task_life::wait_for([](void* a) { return static_cast<Group*>(a)->go != 0; }, a);
                    return 0;
                  },
                  g, CLONE_THREAD | CLONE_SIGHAND);
              // The leader returns at once, while its thread still waits for go.
              return 0;
            },
            g, SIGCHLD);
        task_struct* leader = task_life::task_of(g->leader);
        task_life::wait_for([](void* l) { return static_cast<task_struct*>(l)->state == TASK_ZOMBIE; }, leader);
        // The pid hash is read under tasklist_lock, which keeps tasks from being linked or
        // unlinked during the lookup.
        read_lock(&tasklist_lock);
        g->leader_tgid_hashed = find_pid(PIDTYPE_TGID, g->leader) != nullptr;
        read_unlock(&tasklist_lock);
        // The quotient picks the bitmap page and the remainder the bit in it. With 32768 bits to a
        // page, id 300 is bit 300 of page 0.
        g->leader_id_held = test_bit(g->leader % BITS_PER_PAGE, pidmap_array[g->leader / BITS_PER_PAGE].page);
        // Set only after both checks, as the end of the thread makes the leader collectable and
        // its id free.
        g->go = 1;
        // The leader is collected once its last thread is gone.
        g->reaped = sys_wait4(g->leader, nullptr, 0, nullptr);
        g->id_free_after = !test_bit(g->leader % BITS_PER_PAGE, pidmap_array[g->leader / BITS_PER_PAGE].page);
      },
      &g));
  EXPECT_TRUE(g.leader_tgid_hashed);
  EXPECT_TRUE(g.leader_id_held);
  EXPECT_EQ(g.reaped, g.leader);
  EXPECT_TRUE(g.id_free_after);
}

// ---- group exit ----

struct GroupExit {
  int leader;
  u32 status;
  long reaped;
  bool leader_saw_kill;
};

TEST_F(TaskLife, AGroupExitEndsEveryThreadAndGivesTheGroupsCode) {
  static GroupExit g;
  g = {};
  ASSERT_TRUE(run_task(
      [](void* a) {
        auto* g = static_cast<GroupExit*>(a);
        g->leader = kernel_thread(
            [](void* a) {
              auto* g = static_cast<GroupExit*>(a);
              // The thread that ends the group is not the leader, so the code has to reach the
              // leader's status through the group.
              kernel_thread(
                  [](void*) {
                    sys_exit_group(2);
                    return 0;
                  },
                  nullptr, CLONE_THREAD | CLONE_SIGHAND);
              // Told by the group exit: SIGKILL pending and woken.
              while (!signal_pending(current)) {
                // The state is set before schedule so that the task really leaves the run queue;
                // the kill's wake-up brings it back to the loop test.
                set_current_state(TASK_INTERRUPTIBLE);
                schedule();
              }
              g->leader_saw_kill = sigismember(&current->pending.signal, SIGKILL);
              // The leader returns 0 here, yet the wait must report 2 * 256 = 0x200 from
              // sys_exit_group(2).
              return 0;
            },
            g, SIGCHLD);
        g->reaped = sys_wait4(g->leader, &g->status, 0, nullptr);
      },
      &g));
  EXPECT_TRUE(g.leader_saw_kill);
  EXPECT_EQ(g.reaped, g.leader);
  // The group's code, not the leader's own.
  EXPECT_EQ(g.status, 0x200u);
}

// ---- kernel threads detaching themselves ----

struct Daemon {
  volatile u32 done;
  char comm[16];
  mm_struct* mm;
  task_struct* parent;
  s32 exit_signal;
  tavro::sigset_t blocked;
  bool init_fs, init_files;
  s32 pgrp, session;
  long allow0, allow65, allow9, disallow9;
  bool nine_blocked_after_allow, nine_blocked_after_disallow;
  u32 nine_handler;
};

// All values are recorded by the thread itself, right after daemonize and around each signal call,
// and compared once the task is over.
TEST_F(TaskLife, DaemonizeGivesAKernelThreadToInit) {
  static Daemon d;
  d = {};
  ASSERT_TRUE(run_task(
      [](void* a) {
        kernel_thread(
            [](void* a) {
              auto* d = static_cast<Daemon*>(a);
              // The name is built as by printf, so "kd%d" with 5 becomes "kd5".
              daemonize("kd%d", 5);
              task_struct* me = current;
              tavro::memcpy(d->comm, me->comm, sizeof d->comm);
              d->mm = me->mm;
              d->parent = me->parent;
              d->exit_signal = me->exit_signal;
              d->blocked = me->blocked;
              // Being equal to init_task's pointers means that the thread shares these tables and
              // no longer holds those of its maker.
              d->init_fs = me->fs == init_task.fs;
              d->init_files = me->files == init_task.files;
              d->pgrp = me->signal->pgrp;
              d->session = me->signal->session;
              // Signal numbers run from 1 to 64, so 0 and 65 lie just outside each end and give
              // -EINVAL.
              d->allow0 = allow_signal(0);
              d->allow65 = allow_signal(65);
              d->allow9 = allow_signal(SIGKILL);
              // Read between allow and disallow, because the second call blocks the signal again
              // and would hide what the first one did.
              d->nine_blocked_after_allow = sigismember(&me->blocked, SIGKILL);
              // Actions are indexed from 0, so signal 9 is found in entry 8.
              d->nine_handler = me->sighand->action[SIGKILL - 1].sa_handler_;
              d->disallow9 = disallow_signal(SIGKILL);
              d->nine_blocked_after_disallow = sigismember(&me->blocked, SIGKILL);
              // Written last: the parent polls it and takes everything above as complete.
              d->done = 1;
              return 0;
            },
            a, SIGCHLD);
        // The thread belongs to child_reaper after daemonize, so its maker cannot wait for it as a
        // child and polls the flag.
        task_life::wait_for([](void* a) { return static_cast<Daemon*>(a)->done != 0; }, a);
      },
      &d));
  ASSERT_EQ(d.done, 1u);
  EXPECT_STREQ(d.comm, "kd5");
  EXPECT_EQ(d.mm, nullptr);
  EXPECT_EQ(d.parent, child_reaper);
  EXPECT_EQ(d.exit_signal, SIGCHLD);
  // The two words together hold 64 signals, and all of them are blocked.
  EXPECT_EQ(d.blocked.sig[0], 0xFFFFFFFFu);
  EXPECT_EQ(d.blocked.sig[1], 0xFFFFFFFFu);
  EXPECT_TRUE(d.init_fs);
  EXPECT_TRUE(d.init_files);
  EXPECT_EQ(d.pgrp, 1);
  EXPECT_EQ(d.session, 1);
  EXPECT_EQ(d.allow0, -EINVAL);
  EXPECT_EQ(d.allow65, -EINVAL);
  EXPECT_EQ(d.allow9, 0);
  EXPECT_FALSE(d.nine_blocked_after_allow);
  EXPECT_EQ(d.nine_handler, 2u);  // kept for a task without an address space
  EXPECT_EQ(d.disallow9, 0);
  EXPECT_TRUE(d.nine_blocked_after_disallow);
}

}  // namespace
