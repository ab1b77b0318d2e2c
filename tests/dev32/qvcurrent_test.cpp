// Linux tasks on OS/2 threads: the records of OS/2 callers and task threads, who frees their
// tasks, the host half of the task switch, and the capture of a started program.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/host_threads_fixture.h"
#include "tests/dev32/linux_tasks_fixture.h"
#include "sim/cpu/clock.h"
#include "sim/os2/events.h"
#include "sim/cpu/flat_stack.h"
#include "sim/cpu/stack_switch.h"

#include "asm/errno.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "os2/cpu.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"

namespace {

using namespace tavro;
using host_threads::HostThreads;

// Checks how code on OS/2 threads gets a Linux `current`, keeps a record of it and gives it up.
// Requests run on THREAD_SIZE stacks and take snapshots while inside; the assertions come after
// the stack is left, when the record or task may already be gone. Helper threads and the test body
// share file-level globals, and wait_until polls a flag or a list until the other side has got far
// enough. Later tests drive QV_switch_to between two threads that block on each other's task
// address, and let a loader wait until a program's first utility request arrives on the stack it
// registered.
u32 records() {
  u32 n = 0;
  list_head* pos;
  list_for_each(pos, &qv_current_list) n++;
  return n;
}

// Holds values copied while the request is inside. After the leave, ti, task and rec serve only
// for comparing addresses, since what they point to may be freed.
struct Entered {
  thread_info* ti;
  task_struct* task;
  qv_current* rec;
  u32 flags;
  s32 state, pid;
  char comm[16];
};

// Enters but does not leave: the caller owes a QV_leave_current() on the same stack, unless the
// record is meant to stay.
void enter_and_note(Entered* e) {
  QV_enter_current();
  e->ti = current_thread_info();
  e->task = current;
  // The lookup runs with interrupts off. The saved flags are put back instead of switching
  // interrupts on, so a caller that already had them off keeps them off.
  u32 f = cpu_save_flags();
  cpu_cli();
  e->rec = QV_get_qvcurrent_from_ti(e->ti);
  cpu_restore_flags(f);
  e->flags = e->rec ? e->rec->current_flags : 0;
  e->state = e->task->state;
  e->pid = e->task->pid;
  memcpy(e->comm, e->task->comm, 16);
}

using Tasks = HostThreads;

struct Nested {
  Entered inner;
  thread_info* rec_ti;
  task_struct* ti_task_after;
  u32 records_inside;
};
void inner_request(void* arg) {
  auto* n = static_cast<Nested*>(arg);
  enter_and_note(&n->inner);
  // Read before the leave, because the record may not outlive it.
  n->rec_ti = n->inner.rec ? n->inner.rec->thread_info : nullptr;
  QV_leave_current();
  // The stack belongs to the test and not to the request, so its thread_info can still be read
  // after the leave.
  n->ti_task_after = current_thread_info()->task;
}

// No init task exists here, so there is nothing to fork from: both requests get zeroed tasks
// (state 0, pid 0) and total_forks stays 0.
TEST_F(Tasks, RequestsBeforeTheInitTaskGetOwnZeroedTasksFreedWithoutExit) {
  Entered outer = {};
  Nested n = {};
  // The thread_info lies at the low end of the block and the stack grows down towards it, so the
  // start address is the end of the block.
  u32 other_top = reinterpret_cast<u32>(new_stack()) + THREAD_SIZE;
  on_flat([&] {
    enter_and_note(&outer);
    // Another request of the same OS/2 thread on a stack of its own.
    sim::run_on_stack(other_top, inner_request, &n);
    // Counted between the two leaves: the inner record must already be gone while the outer one is
    // still listed, which gives 1.
    n.records_inside = records();
    QV_leave_current();
  });
  ASSERT_NE(outer.rec, nullptr);
  EXPECT_NE(n.inner.rec, outer.rec);
  EXPECT_EQ(n.rec_ti, n.inner.ti);
  EXPECT_EQ(n.inner.flags, QV_CUR_OWN_TASK | QV_CUR_OS2_CALLER);
  EXPECT_EQ(n.inner.state, 0);
  EXPECT_EQ(n.inner.pid, 0);
  EXPECT_EQ(n.ti_task_after, nullptr);
  EXPECT_EQ(n.records_inside, 1u);  // only the outer request's
  EXPECT_EQ(records(), 0u);
  EXPECT_EQ(total_forks, 0u);
}

// Forks of the init task are queued by the scheduler, which runs.
class Booted : public linux_tasks::LinuxTasks {};

// A global, because the lambda that runs on the pool stack captures nothing. The test reads the
// other fields only after done, which is written last.
struct OsCaller {
  Entered e;
  u32 records_before, records_after;
  int threads_inside, threads_after;
  task_struct* found_after;
  volatile u32 done;
} os_caller;

// An OS/2 caller's request on a stack of the generic pool, as a strategy request runs.
void os2_caller_thread() {
  qv_run_on_pool_stack([] {
    os_caller.records_before = records();
    enter_and_note(&os_caller.e);
    // Read inside the request, so the forked task is counted: the test expects one more than
    // before the thread started.
    os_caller.threads_inside = nr_threads;
    QV_leave_current();
    os_caller.records_after = records();
    os_caller.threads_after = nr_threads;
    // The pid lookup needs tasklist_lock held for reading. It comes after the leave, so a null
    // answer shows that the task can no longer be found by its pid.
    read_lock(&tasklist_lock);
    os_caller.found_after = find_task_by_pid(os_caller.e.pid);
    read_unlock(&tasklist_lock);
  });
  os_caller.done = 1;
}

TEST_F(Booted, RequestsAfterTheInitTaskGetAForkThatLinuxExitsAndFrees) {
  boot();
  ASSERT_NE(qv_init_task, nullptr);
  // Both baselines are taken after boot, so tasks that booting itself created do not disturb the
  // differences.
  const u32 forks = total_forks;
  const int threads = nr_threads;
  start_thread(os2_caller_thread);
  ASSERT_TRUE(wait_until([] { return os_caller.done != 0; }));
  EXPECT_EQ(os_caller.e.flags, QV_CUR_SET_UP | QV_CUR_OS2_CALLER);  // the host no longer owns it
  EXPECT_STREQ(os_caller.e.comm, "init");
  EXPECT_GT(os_caller.e.pid, 1);
  EXPECT_EQ(total_forks, forks + 1);
  EXPECT_EQ(os_caller.threads_inside, threads + 1);
  // Exited, released and freed on leave: nobody is there to reap it.
  EXPECT_EQ(os_caller.threads_after, threads);
  EXPECT_EQ(os_caller.found_after, nullptr);
  EXPECT_EQ(os_caller.records_after, os_caller.records_before);
}

// The record made by QV_add_this_current() must be found again by the enter. A second record would
// show as a different pointer and as a count of 2. Nothing leaves here, so the one record is still
// listed at the end.
TEST_F(Tasks, TaskThreadEnteringCurrentKeepsItsRecord) {
  static task_struct own;
  own.pid = 5;
  qv_current* registered = nullptr;
  Entered e = {};
  on_flat(
      [&] {
        QV_add_this_current();
        u32 f = cpu_save_flags();
        cpu_cli();
        registered = QV_get_qvcurrent_from_ti(current_thread_info());
        cpu_restore_flags(f);
        enter_and_note(&e);
      },
      &own);
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(e.rec, registered);
  EXPECT_EQ(e.task, &own);
  EXPECT_EQ(e.flags, QV_CUR_SET_UP);
  EXPECT_EQ(records(), 1u);
}

// ---- the switch ----

task_struct prev_task, next_task;
sim::Events* events;
// 0xFF is neither of the plausible counts 0 and 1, so a next_thread that never got past its block
// is told apart from one that counted no waiter.
volatile u32 next_waiting, prev_blocked_when_next_ran = 0xFF, prev_back;
task_struct* volatile prev_switch_answer;

// The event is just the address, used as a number; waker and sleeper have to pass the same task's
// address.
void block_on(const void* event) {
  devhlp_regs r = {};
  r.fn = DevHlp_ProcBlock;
  r.ebx = reinterpret_cast<u32>(event);
  r.edi = 0xFFFFFFFF;
  ZAV_StackThunkDevHlp(&r);
}

void next_thread() {
  next_waiting = 1;
  block_on(&next_task);
  // Runs once QV_switch_to has woken this thread. A count of 1 says prev was already asleep on its
  // own event, so the ProcRun below finds a sleeper to wake.
  prev_blocked_when_next_ran = events->blocked_on(reinterpret_cast<u32>(&prev_task));
  devhlp_regs r = {};
  r.fn = DevHlp_ProcRun;
  r.ebx = reinterpret_cast<u32>(&prev_task);
  ZAV_StackThunkDevHlp(&r);
}

void prev_thread() {
  qv_run_on_pool_stack([] {
    thread_info* ti = current_thread_info();
    // The stack and its task must point at each other before the switch, as they would for a
    // running task.
    ti->task = &prev_task;
    prev_task.thread_info = ti;
    // Comes back only after next_thread has run the event of prev_task.
    prev_switch_answer = QV_switch_to(&prev_task, &next_task);
    prev_back = 1;
  });
}

TEST_F(Tasks, SwitchMakesNextReadyBeforePrevBlocks) {
  // Set before either thread starts, since next_thread uses it.
  events = &tm_.machine().events();
  start_thread(next_thread);
  // ProcRun wakes only threads that are already blocked and is not remembered, so prev may start
  // only when next is really asleep.
  ASSERT_TRUE(wait_until([] { return events->blocked_on(reinterpret_cast<u32>(&next_task)) == 1; }));
  start_thread(prev_thread);
  ASSERT_TRUE(wait_until([] { return prev_back != 0; }));
  EXPECT_EQ(prev_blocked_when_next_ran, 1u);
  EXPECT_EQ(qv_current_task, &prev_task);
  EXPECT_EQ(prev_switch_answer, &prev_task);  // the answer of the architecture's hook
}

TEST_F(Tasks, DyingTaskSwitchingToItselfLeavesTheInitOrIdleTaskCurrent) {
  static task_struct init_tmpl, idle, dying;
  struct {
    // The idle task is set in both rounds, so the first row also shows that the init task is
    // preferred; idle is chosen only when qv_init_task is null.
    task_struct* init;
    task_struct* want;
  } cases[] = {{&init_tmpl, &init_tmpl}, {nullptr, &idle}};
  qv_idle_task = &idle;
  for (auto& c : cases) {
    qv_init_task = c.init;
    dying.state = TASK_ZOMBIE;
    on_flat(
        [] {
          // Taken anew in each round, from the stack this round runs on.
          dying.thread_info = current_thread_info();
          QV_switch_to(&dying, &dying);
        },
        &dying);
    EXPECT_EQ(qv_current_task, c.want);
  }
}

// A task thread whose task exits for good: its thread ends at the last switch, the host drops
// only its record, and the task with its stack waits for its parent.
task_struct exiting_task;
volatile u32 exit_came_back;
// The exit is marked and the state set to zombie before the switch to itself. A return from that
// switch would set exit_came_back, which the test requires to stay 0.
void exiting_code(u32) {
  task_struct* me = current;
  QV_set_task_regular_exit(me);
  me->state = TASK_ZOMBIE;
  QV_switch_to(me, me);
  exit_came_back = 1;
}

TEST_F(Tasks, ExitingTaskThreadEndsAndLeavesItsTaskToLinux) {
  tm_.ring0([] { ASSERT_NE(ZAV_start_service_thread(&zav_service_thread_id), 0u); });
  thread_info* ti = new_stack();
  ti->task = &exiting_task;
  exiting_task.thread_info = ti;
  // The thread starts 64 bytes below the end of the block, which leaves that much room above its
  // first stack pointer.
  u32 esp = reinterpret_cast<u32>(ti) + THREAD_SIZE - 64;
  s32 tid = 0;
  on_flat([&] { tid = QV_StartNewTask(esp, reinterpret_cast<u32>(exiting_code), 0, QV_START_WAIT); });
  ASSERT_GT(tid, 0);
  // The thread ends in its own time, so the test waits until its record turns up on the exit list.
  ASSERT_TRUE(wait_until([] { return !list_empty(&qv_exit_list); }));
  EXPECT_EQ(list_entry(qv_exit_list.next, qv_current, list)->task, &exiting_task);
  on_flat([] { QV_free_unused_task_structs(); });
  EXPECT_TRUE(list_empty(&qv_exit_list));
  EXPECT_EQ(records(), 0u);
  EXPECT_EQ(exit_came_back, 0u);
  // Reading through ti after the cleanup checks that the stack and its link to the task were left
  // alone.
  EXPECT_EQ(ti->task, &exiting_task);
  EXPECT_EQ(s32{exiting_task.state}, TASK_ZOMBIE);
}

// ---- capture ----

TEST_F(Tasks, RegistrationsByPidAndTid) {
  thread_info* ti = new_stack();
  int first = 1, again = 1;
  on_flat([&] {
    first = QV_set_ti_for_pidtid(ti, 10, 1);
    again = QV_set_ti_for_pidtid(ti, 10, 1);
    QV_set_ti_for_pidtid(ti, 11, 1);
    QV_set_ti_for_pidtid(ti, 12, 1);
    // New entries go to the front, so the list is 12, 11, 10 at this point. Removing 11 unlinks an
    // entry from the middle and leaves "12 10 ".
    QV_unset_ti_for_pidtid(ti, 11, 1);  // behind the head
  });
  EXPECT_EQ(first, 0);
  EXPECT_EQ(again, -EBUSY);
  std::string pids;
  for (PDDStack* s = qv_UtlStackRoot; s; s = s->next) pids += std::to_string(s->pid) + " ";
  EXPECT_EQ(pids, "12 10 ");
}

constexpr u16 kProgramPid = 77;
task_struct loader_task;
thread_info* loader_ti;
// loader_came_back is set both after the wait and after the pool stack is left, so either way back
// shows that the loader's thread went on.
volatile u32 loader_registered, loader_came_back;
task_struct* program_current;
volatile u32 program_done;

void loader_thread() {
  qv_run_on_pool_stack([] {
    loader_ti = current_thread_info();
    loader_ti->task = &loader_task;
    loader_task.thread_info = loader_ti;
    QV_set_ti_for_pidtid(loader_ti, kProgramPid, 1);
    // Set only after the registration, so that program_thread finds an entry at qv_UtlStackRoot.
    loader_registered = 1;
    QV_UtilStackWaitForCaptureAndExit(kProgramPid, 1, 0);
    loader_came_back = 1;
  });
  loader_came_back = 1;
}

void program_request(void*) {
  QV_enter_utl_current();
  program_current = current;
  QV_leave_utl_current(QV_UTL_CLOSE);
}

// The program's first utility request, on the registered stack as the util allocator gives it.
void program_thread() {
  PDDStack* e = qv_UtlStackRoot;
  // The entry counts as in use only while the request runs. The bit is cleared afterwards, so the
  // final flags hold just what the capture and the close left.
  e->flags |= PDDSTACK_INUSE;
  // Gives the switch slot a place on this thread's own stack, 4096 bytes below this frame and
  // rounded down to 16: 0x12345678 becomes 0x12344670.
  volatile char here = 0;
  *sim_stack_switch_slot() = (reinterpret_cast<u32>(&here) - 4096) & ~15u;
  sim::run_on_stack(e->base + THREAD_SIZE, program_request, nullptr);
  *sim_stack_switch_slot() = 0;
  e->flags &= ~PDDSTACK_INUSE;
  program_done = 1;
}

class Capture : public HostThreads {
 protected:
  Capture() : HostThreads(10.0) { P_INIT_COUNT = &init_count_; }
  // Starts at 0xFF so that both outcomes show: a wait that gives up brings it to 0, a capture
  // leaves it as it is.
  u16 init_count_ = 0xFF;
};

TEST_F(Capture, FirstRequestIsCapturedAcknowledgedAndItsCloseMarksFreeMe) {
  start_thread(loader_thread);
  ASSERT_TRUE(wait_until([] { return loader_registered != 0; }));
  start_thread(program_thread);
  ASSERT_TRUE(wait_until([] { return program_done != 0; }));
  PDDStack* e = qv_UtlStackRoot;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->flags, PDDSTACK_CAPTURED | PDDSTACK_ACKED | PDDSTACK_FREEME);
  EXPECT_EQ(program_current, &loader_task);  // the program's thread runs the loader's task
  EXPECT_EQ(loader_came_back, 0u);
  EXPECT_EQ(init_count_, 0xFF);

  on_flat([] { QV_check_utl_freeme(); });
  EXPECT_EQ(qv_UtlStackRoot, nullptr);
  EXPECT_EQ(loader_ti->task, &loader_task);  // the entry went, the task's stack stays
}

TEST_F(Capture, CaptureThatNeverComesGivesUpAfterFiveSeconds) {
  qv_printk_clear();
  sim::Clock& clock = tm_.machine().clock();
  // Taken before the loader starts, so the measured machine time covers its whole wait. No program
  // thread is started in this test.
  uint64_t start = clock.now_ms();
  start_thread(loader_thread);
  ASSERT_TRUE(wait_until([this] { return init_count_ == 0; }, 3000));
  EXPECT_GE(clock.now_ms() - start, 5000u);
  EXPECT_NE(std::string(qv_printk_text()).find("<4>Wait for PID=77 failed\n"), std::string::npos);
  PDDStack* e = qv_UtlStackRoot;
  ASSERT_NE(e, nullptr);
  // Neither CAPTURED nor ACKED is set: the entry was given up and only waits to be freed.
  EXPECT_EQ(e->flags, PDDSTACK_FREEME);
  on_flat([] { QV_check_utl_freeme(); });
  EXPECT_EQ(qv_UtlStackRoot, nullptr);
  EXPECT_EQ(loader_ti->task, &loader_task);
  EXPECT_EQ(loader_came_back, 1u);  // the loader's task keeps its thread and goes on
}

}  // namespace
