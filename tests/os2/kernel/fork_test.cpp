// Fork as kernel threads and the host use it: failures that leave no trace, what a child
// shares and what it gets of its own, vfork and stopped children, the child's frame and start,
// and thread-local storage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/os2/kernel/task_life_fixture.h"
#include "sim/memory/address_space.h"
#include "sim/harness.h"
#include "sim/machine.h"
#include "sim/memory/vm.h"

#include "asm/bitops.h"
#include "asm/desc.h"
#include "asm/errno.h"
#include "asm/resource.h"
#include "asm/processor.h"
#include "asm/uaccess.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/fs_struct.h"
#include "linux/kernel.h"
#include "linux/pid.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/syscalls.h"
#include "os2/mm/om_slab.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"

extern "C" {
// A forked child's first code after the gate: records %eax and the stack, then exits.
void fork_child_entry(void);
extern tavro::u32 fork_child_eax;
extern volatile tavro::u32 fork_child_ran;
// C linkage gives the function a plain symbol name, and it must not return because do_exit ends
// the task.
[[noreturn]] void qv_test_child_exit(long code) { tavro::do_exit(code); }
}

namespace {

using namespace tavro;
using task_life::Counters;
using task_life::TaskLife;

constexpr u32 kUnmapped = 0x1000;  // below the user limit, mapped by nobody
// Tests that call do_fork directly pass these themselves, to get a child that shares the address
// space like a kernel thread.
constexpr u32 kKernelThread = CLONE_VM | CLONE_UNTRACED;

// run_fail_case is a plain function run inside a task, so it reaches the fixture's machine through
// this pointer.
sim::Machine* g_machine;

int return_zero(void*) { return 0; }

// A frame as the gate leaves it for a fork-type call whose child starts at the test's entry.
pt_regs fork_frame() {
  pt_regs regs = {};
  regs.xds = regs.xes = 0x7B;
  // With -1 here the frame does not look like one of a system call, which would hold its number.
  regs.orig_eax = -1;
  regs.eip = reinterpret_cast<u32>(&fork_child_entry);
  regs.xcs = 0x60;
  // Contains 0x200, the interrupt flag, so the child starts with interrupts enabled.
  regs.eflags = 0x286;
  return regs;
}

// ---- failures ----

enum class Setup { None, RefuseThread, FullTable, UserLimit, FailCache, NoIds, Killed };

// One row names the obstacle to set up, the call to make and the error to expect.
struct FailCase {
  const char* what;
  Setup setup;
  // A pointer to the cache variable, not its value, because the caches are created at run time,
  // after the table may have been built. It is followed only when the row runs.
  kmem_cache_t** cache;  // FailCache: the cache, or null for the stack's size class
  u32 flags;             // for do_fork; kernel_thread's when kernel_thread is set
  bool through_kernel_thread;
  bool parent_tid;
  long want;
};

struct FailRun {
  const FailCase* c;
  long result;
  Counters before, after;
  bool found_after;
};

// Takes a snapshot, sets up one obstacle, forks, removes the obstacle and takes a second snapshot.
// The undoing runs for all rows alike, so each limit is saved beforehand whether or not the row
// changes it.
void run_fail_case(void* arg) {
  auto* r = static_cast<FailRun*>(arg);
  const FailCase* c = r->c;
  r->before = task_life::read_counters();
  int saved_max = max_threads, saved_pid_max = pid_max, saved_last = last_pid;
  switch (c->setup) {
    case Setup::RefuseThread:
      g_machine->refuse_thread_create(1);
      break;
    case Setup::FullTable:
      // With the limit equal to the present number of threads, one more is already too many.
      max_threads = nr_threads;
      break;
    case Setup::UserLimit:
      // Under the user limit the parent tid address, which nobody mapped, is refused with -EFAULT.
      current_thread_info()->addr_limit = USER_DS;
      break;
    case Setup::FailCache:
      // A null cache in the row stands for the kernel stack, which comes from the general cache
      // for THREAD_SIZE.
      qv_slab_fail_cache = c->cache ? *c->cache : kmem_find_general_cachep(THREAD_SIZE, GFP_KERNEL);
      qv_slab_fail_after = 0;
      break;
    case Setup::NoIds:
      // Under a pid_max of 301 only 300 is left after the wrap, and it is taken.
      pid_max = RESERVED_PIDS + 1;
      // The next candidate is then 301, which is not below a pid_max of 301, so the search has to
      // wrap.
      last_pid = RESERVED_PIDS;
      set_bit(RESERVED_PIDS, pidmap_array[0].page);
      break;
    case Setup::Killed:
      // Puts the signal straight into the pending set; the fork only has to find it there to give
      // up with -EINTR.
      sigaddset(&current->pending.signal, SIGKILL);
      break;
    case Setup::None:
      break;
  }
  pt_regs regs = fork_frame();
  if (c->through_kernel_thread)
    r->result = kernel_thread(return_zero, nullptr, c->flags);
  else
    r->result = do_fork(c->flags, 0, &regs, 0, c->parent_tid ? reinterpret_cast<s32*>(kUnmapped) : nullptr,
                        nullptr);
  // The injected failure is turned off first, so that nothing after the call can run into it.
  qv_slab_fail_cache = nullptr;
  max_threads = saved_max;
  // Cleared only in the row that set it, since in other rows the bit could belong to a living
  // task.
  if (c->setup == Setup::NoIds) clear_bit(RESERVED_PIDS, pidmap_array[0].page);
  pid_max = saved_pid_max;
  last_pid = saved_last;
  current_thread_info()->addr_limit = KERNEL_DS;
  // Without this the running task would go on looking as if it were being killed.
  sigdelset(&current->pending.signal, SIGKILL);
  g_machine->refuse_thread_create(0);
  // Read after all limits are back, so a difference from the first snapshot comes from the fork
  // itself.
  r->after = task_life::read_counters();
  // A lookup makes sense only for a positive result, which is a pid; a negative one is an error.
  r->found_after = r->result > 0 && task_life::task_of((int)r->result);
}

class ForkFailure : public TaskLife, public ::testing::WithParamInterface<FailCase> {
 protected:
  ForkFailure() { g_machine = &tm_.machine(); }
};

TEST_P(ForkFailure, FailsAndLeavesNoTrace) {
  const FailCase& c = GetParam();
  static FailRun run;
  run = {&c, 0, {}, {}, false};
  // The log is emptied so that a "Badness" found below was printed during this row.
  qv_printk_clear();
  ASSERT_TRUE(run_task(run_fail_case, &run));
  EXPECT_EQ(run.result, c.want);
  EXPECT_FALSE(run.found_after);
  EXPECT_EQ(task_life::differences(run.before, run.after, false), "");
  EXPECT_EQ(run.after.forks, run.before.forks);
  // Kernel warnings begin with this word, so its absence shows that the cleanup tripped no check
  // on the way out.
  EXPECT_EQ(std::string(qv_printk_text()).find("Badness"), std::string::npos);
}

// Two rows call do_fork directly because kernel_thread adds CLONE_VM. That flag would make
// CLONE_SIGHAND valid, and would share the address space where the last row needs a copy to fail.
// The other flag errors are a thread without shared signal handlers and a new namespace together
// with a shared fs context.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForkFailure,
    ::testing::Values(
        FailCase{"NoThreadForTheChild", Setup::RefuseThread, nullptr, SIGCHLD, true, false, -EAGAIN},
        FailCase{"SighandWithoutVm", Setup::None, nullptr, CLONE_SIGHAND | SIGCHLD, false, false, -EINVAL},
        FailCase{"ThreadWithoutSighand", Setup::None, nullptr, CLONE_THREAD, true, false, -EINVAL},
        FailCase{"NewNamespaceWithSharedFs", Setup::None, nullptr, CLONE_NEWNS | CLONE_FS, true, false, -EINVAL},
        FailCase{"TaskTableFull", Setup::FullTable, nullptr, SIGCHLD, true, false, -EAGAIN},
        FailCase{"NoIdLeftBelowPidMax", Setup::NoIds, nullptr, SIGCHLD, true, false, -EAGAIN},
        FailCase{"TheCallerIsBeingKilled", Setup::Killed, nullptr, SIGCHLD, true, false, -EINTR},
        FailCase{"ParentTidNotWritable", Setup::UserLimit, nullptr, kKernelThread | CLONE_PARENT_SETTID | SIGCHLD,
                 false, true, -EFAULT},
        FailCase{"NoTaskStructure", Setup::FailCache, &task_struct_cachep, SIGCHLD, true, false, -ENOMEM},
        FailCase{"NoStack", Setup::FailCache, nullptr, SIGCHLD, true, false, -ENOMEM},
        FailCase{"NoFileTable", Setup::FailCache, &files_cachep, SIGCHLD, true, false, -ENOMEM},
        FailCase{"NoFsContext", Setup::FailCache, &fs_cachep, SIGCHLD, true, false, -ENOMEM},
        FailCase{"NoSignalHandlers", Setup::FailCache, &sighand_cachep, SIGCHLD, true, false, -ENOMEM},
        FailCase{"NoSignalState", Setup::FailCache, &signal_cachep, SIGCHLD, true, false, -ENOMEM},
        FailCase{"NoAddressSpace", Setup::FailCache, &mm_cachep, SIGCHLD, false, false, -ENOMEM}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.what); });

// ---- sharing ----

struct Lent {
  s32 users_before, users_during, users_after;
  mm_struct* child_mm;
  mm_struct* child_active;
  volatile u32 go;
};

TEST_F(TaskLife, AKernelThreadOfATaskWithoutAnAddressSpaceUsesInitMmUntilItExits) {
  static Lent l;
  l = {};
  ASSERT_TRUE(run_task(
      [](void* a) {
        auto* l = static_cast<Lent*>(a);
        // Drops the task's own address space, so the child has none to share and falls back on
        // init_mm.
        exit_mm(current);
        l->users_before = atomic_read(&init_mm.mm_users);
        int pid = kernel_thread(
            [](void* a) {
              auto* l = static_cast<Lent*>(a);
              l->child_mm = current->mm;
              l->child_active = current->active_mm;
              // Counted from inside the child, while it still holds its reference.
              l->users_during = atomic_read(&init_mm.mm_users);
              return 0;
            },
            l, SIGCHLD);
        // The child has exited once it is collected, so the count read next no longer includes it.
        task_life::reap(pid);
        l->users_after = atomic_read(&init_mm.mm_users);
      },
      &l));
  EXPECT_EQ(l.child_mm, &init_mm);
  EXPECT_EQ(l.child_active, &init_mm);
  EXPECT_EQ(l.users_during, l.users_before + 1);
  EXPECT_EQ(l.users_after, l.users_before);
}

// Filled by the request thread while it has a task, and compared by the test after that thread is
// done.
struct Os2Task {
  task_struct* task;
  task_struct* tmpl;
  mm_struct* mm;
  files_struct* files;
  fs_struct* fs;
  sighand_struct* sighand;
  signal_struct* signal;
  s32 pgrp, session;
  tty_struct* tty;
  u32 slice;
  s32 exit_signal;
  volatile u32 done;
} os2_task;

// The fields are copied between enter and leave, because the task belongs to the thread only for
// that time. Without captures, the lambda can hand its results back only through the global.
void os2_request_thread() {
  qv_run_on_pool_stack([] {
    QV_enter_current();
    task_struct* me = current;
    os2_task.task = me;
    os2_task.mm = me->mm;
    os2_task.files = me->files;
    os2_task.fs = me->fs;
    os2_task.sighand = me->sighand;
    os2_task.signal = me->signal;
    os2_task.pgrp = me->signal->pgrp;
    os2_task.session = me->signal->session;
    os2_task.tty = me->signal->tty;
    os2_task.slice = me->time_slice;
    os2_task.exit_signal = me->exit_signal;
    QV_leave_current();
  });
  // Set after the leave, so the waiting test goes on only when the thread has given its task back.
  os2_task.done = 1;
}

TEST_F(TaskLife, AnOs2CallersTaskSharesTheTemplateButForItsOwnSignalState) {
  task_struct* tmpl = qv_init_task;
  ASSERT_EQ(tmpl, init_process());
  tmpl->signal->pgrp = 41;
  tmpl->signal->session = 42;
  // An invented address, used only for comparing. It is taken out of the template as soon as the
  // thread is done, before other code could follow it.
  auto* tty = reinterpret_cast<tty_struct*>(0xC0DE0000);
  tmpl->signal->tty = tty;
  // An odd value shows the rounding: (31 + 1) / 2 is 16 and half of that is 8, whereas 31 / 2
  // would give 15 and then 7.
  tmpl->time_slice = 31;
  os2_task = {};
  start_thread(os2_request_thread);
  ASSERT_TRUE(wait_until([] { return os2_task.done != 0; }));
  tmpl->signal->tty = nullptr;
  EXPECT_EQ(os2_task.mm, tmpl->mm);
  EXPECT_EQ(os2_task.files, tmpl->files);
  EXPECT_EQ(os2_task.fs, tmpl->fs);
  EXPECT_EQ(os2_task.sighand, tmpl->sighand);
  // The signal state is a separate object, but it starts with the template's process group,
  // session and terminal.
  EXPECT_NE(os2_task.signal, tmpl->signal);
  EXPECT_EQ(os2_task.pgrp, 41);
  EXPECT_EQ(os2_task.session, 42);
  EXPECT_EQ(os2_task.tty, tty);
  EXPECT_EQ(os2_task.slice, 8u);  // (31 + 1) / 2, then halved against itself
  // An exit signal of -1 means that the end of this task is not signalled to a parent.
  EXPECT_EQ(os2_task.exit_signal, -1);
}

struct Vfork {
  volatile u32 child_done;
  u32 seen_by_parent;
  int yields;
};

// The child yields 20 times before it sets child_done, which gives a parent that was not held back
// many chances to run. Only a parent suspended until the child's exit reads 1 right after
// kernel_thread returns.
TEST_F(TaskLife, AVforkParentResumesOnlyAfterTheChildExits) {
  static Vfork v;
  v = {};
  ASSERT_TRUE(run_task(
      [](void* a) {
        auto* v = static_cast<Vfork*>(a);
        int pid = kernel_thread(
            [](void* a) {
              auto* v = static_cast<Vfork*>(a);
              for (int i = 0; i < 20; i++) {
                v->yields++;
                yield();
              }
              v->child_done = 1;
              return 0;
            },
            v, CLONE_VFORK | SIGCHLD);
        // This is the first read after the fork call and must come before the reap, which would
        // wait for the child anyway.
        v->seen_by_parent = v->child_done;
        task_life::reap(pid);
      },
      &v));
  EXPECT_EQ(v.seen_by_parent, 1u);
  EXPECT_EQ(v.yields, 20);
}

struct Stopped {
  volatile u32 ran;
  s32 state;
  bool sigstop, sigpending;
  u32 forks_before, forks_after;
  long reaped;
};

TEST_F(TaskLife, AStoppedChildStaysStoppedWithSigstopPending) {
  static Stopped s;
  s = {};
  ASSERT_TRUE(run_task(
      [](void* a) {
        auto* s = static_cast<Stopped*>(a);
        s->forks_before = total_forks;
        int pid = kernel_thread(
            [](void* a) {
              static_cast<Stopped*>(a)->ran = 1;
              return 0;
            },
            s, CLONE_STOPPED | SIGCHLD);
        task_struct* child = task_life::task_of(pid);
        // A stopped child counts as a completed fork, so the total has already grown by one.
        s->forks_after = total_forks;
        // Gives the child ten chances to run before its state is looked at.
        for (int i = 0; i < 10; i++) yield();
        s->state = child->state;
        s->sigstop = sigismember(&child->pending.signal, SIGSTOP);
        s->sigpending = test_tsk_thread_flag(child, TIF_SIGPENDING);
        // Let it go, as a continue would, and collect it.
        sigdelset(&child->pending.signal, SIGSTOP);
        // The flag announces the pending signal, so it is cleared together with it; left set, it
        // would point to a signal that is gone.
        clear_tsk_thread_flag(child, TIF_SIGPENDING);
        child->state = TASK_RUNNING;
        // The child has not run yet, so it is started by the call meant for new children.
        wake_up_forked_process(child);
        s->reaped = task_life::reap(pid);
      },
      &s));
  EXPECT_EQ(s.state, TASK_STOPPED);
  EXPECT_TRUE(s.sigstop);
  EXPECT_TRUE(s.sigpending);
  EXPECT_EQ(s.forks_after, s.forks_before + 1);
  EXPECT_GT(s.reaped, 0);
  EXPECT_EQ(s.ran, 1u);
}

// The process limit is half the thread limit, 20 / 2 = 10, and is set as both the soft and the
// hard value.
TEST(ForkInit, A256PageMachineGets20ThreadsAndAProcessLimitOf10) {
  sim::TestMachine tm;
  static task_struct boot;
  tm.on_flat_stack(
      [](void*) {
        // The slab allocator must be up first, because fork_init creates a cache for task
        // structures.
        kmem_cache_init();
        fork_init(256);
      },
      nullptr, &boot);
  EXPECT_EQ(max_threads, 20);
  EXPECT_EQ(init_task.rlim[RLIMIT_NPROC].rlim_cur, 10u);
  EXPECT_EQ(init_task.rlim[RLIMIT_NPROC].rlim_max, 10u);
}

// ---- the child's frame and start ----

struct Frames {
  long pid;
  u32 child_esp;
  volatile u32 ran;
  long reaped;
  u32 eax;
};

// A task's stack area has thread_info at its base and the saved registers at the very top, so the
// frame starts one pt_regs below base + THREAD_SIZE. The task must not have been reaped yet.
u32 frame_esp_of(int pid) {
  task_struct* p = task_life::task_of(pid);
  auto* frame = reinterpret_cast<pt_regs*>(reinterpret_cast<u8*>(p->thread_info) + THREAD_SIZE) - 1;
  return frame->esp;
}

enum class Call { Fork, CloneOwnStack, CloneCallersStack };

struct FrameCase {
  const char* what;
  Call call;
  u32 flags;
  u32 stack;  // ecx
  u32 esp;    // the caller's
  u32 want_esp;
};

class ChildFrame : public TaskLife, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(ChildFrame, StartsAtTheEntryWithEaxZeroAndItsStack) {
  const FrameCase& c = GetParam();
  static Frames f;
  // Lets the task function, a lambda without captures, reach the row under test.
  static const FrameCase* now;
  now = &c;
  f = {};
  fork_child_ran = 0;
  // A value other than 0, so a child that recorded nothing is not taken for one that started with
  // %eax 0.
  fork_child_eax = 0xEEEEEEEE;
  ASSERT_TRUE(run_task(
      [](void* a) {
        auto* f = static_cast<Frames*>(a);
        pt_regs regs = fork_frame();
        regs.esp = now->esp;
        if (now->call == Call::Fork) {
          f->pid = sys_fork(regs);
        } else {
          // sys_clone takes its arguments from the saved registers: the flags from ebx and the new
          // stack from ecx.
          regs.ebx = now->flags;
          regs.ecx = now->stack;
          f->pid = sys_clone(regs);
        }
        // Leaves at once when the call fails, and the ASSERT_GT on the pid then reports it.
        if (f->pid <= 0) return;
        // Read before the reap, which releases the child's task and stack.
        f->child_esp = frame_esp_of((int)f->pid);
        f->reaped = task_life::reap((int)f->pid);
      },
      &f));
  ASSERT_GT(f.pid, 0);  // a real pid: bit 12 asked for none
  EXPECT_EQ(f.reaped, f.pid);
  EXPECT_EQ(fork_child_ran, 1u);
  // A zero in %eax is how a child tells itself from its parent, which receives the pid.
  EXPECT_EQ(fork_child_eax, 0u);
  EXPECT_EQ(f.child_esp, c.want_esp);
}

// A stack argument of 0 means the caller's own stack pointer: 0x00BFF000 goes in as esp and must
// come out in the child's frame. A nonzero one, 0x00AFF000, replaces it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChildFrame,
    ::testing::Values(FrameCase{"Fork", Call::Fork, 0, 0, 0x00BFF000, 0x00BFF000},
                      FrameCase{"CloneWithItsOwnStack", Call::CloneOwnStack, SIGCHLD, 0x00AFF000, 0x00BFF000, 0x00AFF000},
                      FrameCase{"CloneWithStack0TakesTheCallersAndIgnoresBit12", Call::CloneCallersStack,
                                SIGCHLD | CLONE_IDLETASK, 0, 0x00BFF000, 0x00BFF000}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.what); });

// ---- thread-local storage ----

// A user_desc of the thread-area calls: entry, base, limit, flags.
struct Desc {
  u32 entry, base, limit;
  u8 flags;
};

// Together with a base and limit of 0, these two flags form the empty descriptor, which asks for a
// slot to be cleared.
constexpr u8 kEmptyFlags = USER_DESC_READ_EXEC_ONLY | USER_DESC_SEG_NOT_PRESENT;
constexpr u8 kDataFlags = USER_DESC_SEG_32BIT | USER_DESC_LIMIT_IN_PAGES | USER_DESC_USEABLE | 0x02;

struct Tls {
  user_desc* u;  // in machine memory
  long results[8];
  u32 numbers[8];
  desc_struct slots[3], gdt[3];
  user_desc got;
  long fork_result;
};

void put_desc(user_desc* u, const Desc& d) {
  u->entry_number = d.entry;
  u->base_addr = d.base;
  u->limit = d.limit;
  u->flags = d.flags;
}

// Pages of program memory: one the program may read but not write, one it may write.
u32 g_read_only, g_writable;

class ThreadArea : public TaskLife {
 protected:
  // Sets up the memory the thread-area calls work on: a fixed block for the tests' own descriptor
  // and two pages of program memory. The page addresses are kept in globals so that task functions
  // can reach them.
  ThreadArea() {
    uint32_t block = 0;
    EXPECT_EQ(tm_.machine().vm().alloc(VMDHA_FIXED, 4096, sim::kAnyPhys, &block), 0);
    tls_.u = reinterpret_cast<user_desc*>(block);
    g_read_only = tm_.machine().vm().low_allocate(4096);
    g_writable = tm_.machine().vm().low_allocate(4096);
    EXPECT_NE(g_read_only, 0u);
    EXPECT_NE(g_writable, 0u);
  }
  Tls tls_ = {};
};

// Points to the running test's record. Every test gets a new fixture, so each sets it again before
// starting its task.
Tls* g_tls;

TEST_F(ThreadArea, FreeSlotsAreHandedOutInOrderUntilNoneIsLeft) {
  g_tls = &tls_;
  ASSERT_TRUE(run_task(
      [](void*) {
        Tls* t = g_tls;
        // Four requests for three slots, so the last one must fail with -ESRCH.
        for (int i = 0; i < 4; i++) {
          // An entry number of 0xFFFFFFFF asks for a free slot. The call replaces it with the
          // slot's number, so the record is filled again for each round, with a different base
          // each time.
          put_desc(t->u, {0xFFFFFFFF, 0x10000u * (i + 1), 0xFFFFF, kDataFlags});
          t->results[i] = sys_set_thread_area(t->u);
          t->numbers[i] = t->u->entry_number;
        }
        // The task's own array and the processor's table are both copied, since a set must change
        // both: one is kept for later switches and the other is in use now.
        memcpy(t->slots, current->thread.tls_array, sizeof t->slots);
        memcpy(t->gdt, &cpu_gdt_table[0][GDT_ENTRY_TLS_MIN], sizeof t->gdt);
      },
      nullptr));
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(tls_.results[i], 0) << i;
    // The slots are entries 6, 7 and 8 of the descriptor table.
    EXPECT_EQ(tls_.numbers[i], 6u + i) << i;
  }
  EXPECT_EQ(tls_.results[3], -ESRCH);
  EXPECT_EQ(std::memcmp(tls_.slots, tls_.gdt, sizeof tls_.slots), 0);
  // Rules out that the two copies are equal only because both are empty.
  EXPECT_NE(tls_.slots[2].a + tls_.slots[2].b, 0u);
}

TEST_F(ThreadArea, SetThenGetGivesTheSameFieldsAndAnEmptyOneClearsTheSlot) {
  g_tls = &tls_;
  ASSERT_TRUE(run_task(
      [](void*) {
        Tls* t = g_tls;
        put_desc(t->u, {7, 0x12345678, 0xABCDE, kDataFlags});
        t->results[0] = sys_set_thread_area(t->u);
        // The base, limit and flags are wiped first, so whatever is found afterwards was filled in
        // by the get call.
        put_desc(t->u, {7, 0, 0, 0});
        t->results[1] = sys_get_thread_area(t->u);
        t->got = *t->u;
        put_desc(t->u, {7, 0, 0, kEmptyFlags});
        t->results[2] = sys_set_thread_area(t->u);
        memcpy(t->slots, current->thread.tls_array, sizeof t->slots);
        // Entry 5 lies just below the first thread slot, 6, so setting and getting it are both
        // refused.
        put_desc(t->u, {5, 0, 0, 0});
        t->results[3] = sys_set_thread_area(t->u);
        t->results[4] = sys_get_thread_area(t->u);
      },
      nullptr));
  EXPECT_EQ(tls_.results[0], 0);
  EXPECT_EQ(tls_.results[1], 0);
  EXPECT_EQ(tls_.got.entry_number, 7u);
  EXPECT_EQ(tls_.got.base_addr, 0x12345678u);
  EXPECT_EQ(tls_.got.limit, 0xABCDEu);
  EXPECT_EQ(tls_.got.flags, kDataFlags);
  EXPECT_EQ(tls_.results[2], 0);
  // Entry 7 is the second slot, 7 - 6 = 1, and both its words must be zero after the empty
  // descriptor.
  EXPECT_EQ(tls_.slots[1].a, 0u);
  EXPECT_EQ(tls_.slots[1].b, 0u);
  EXPECT_EQ(tls_.results[3], -EINVAL);
  EXPECT_EQ(tls_.results[4], -EINVAL);
}

TEST_F(ThreadArea, AnEmptyDescriptorFailsAForkWithSettls) {
  g_tls = &tls_;
  ASSERT_TRUE(run_task(
      [](void*) {
        Tls* t = g_tls;
        put_desc(t->u, {6, 0, 0, kEmptyFlags});
        pt_regs regs = fork_frame();
        // With CLONE_SETTLS the descriptor's address is taken from the saved esi. An empty
        // descriptor is no storage to give a child, so the fork fails with -EINVAL.
        regs.esi = reinterpret_cast<u32>(t->u);
        t->fork_result = do_fork(kKernelThread | CLONE_SETTLS | SIGCHLD, 0, &regs, 0, nullptr, nullptr);
      },
      nullptr));
  EXPECT_EQ(tls_.fork_result, -EINVAL);
}

TEST_F(ThreadArea, AnEntryNumberThatCannotBeWrittenBackFails) {
  g_tls = &tls_;
  // The program's record asks for a free slot from a page it may only read.
  put_desc(reinterpret_cast<user_desc*>(g_read_only), {0xFFFFFFFF, 0x1000, 0xFFFFF, kDataFlags});
  put_desc(reinterpret_cast<user_desc*>(g_writable), {0xFFFFFFFF, 0x1000, 0xFFFFF, kDataFlags});
  // Done after the record is filled in, as the page can no longer be written from here on.
  ASSERT_TRUE(tm_.machine().vm().set_writable(g_read_only, false));
  ASSERT_TRUE(run_task(
      [](void*) {
        Tls* t = g_tls;
        current_thread_info()->addr_limit = USER_DS;
        // The record can be read, but the chosen number cannot be stored, so the call must fail
        // before it takes the slot. The next call cannot even read its record.
        t->results[0] = sys_set_thread_area(reinterpret_cast<user_desc*>(g_read_only));
        t->results[1] = sys_set_thread_area(reinterpret_cast<user_desc*>(kUnmapped));
        // Copied before the call that succeeds, which fills the first slot.
        memcpy(t->slots, current->thread.tls_array, sizeof t->slots);
        // The same from a page the program may write: the number goes back.
        t->results[2] = sys_set_thread_area(reinterpret_cast<user_desc*>(g_writable));
        current_thread_info()->addr_limit = KERNEL_DS;
      },
      nullptr));
  EXPECT_EQ(tls_.results[0], -EFAULT);
  EXPECT_EQ(tls_.results[1], -EFAULT);
  EXPECT_EQ(reinterpret_cast<user_desc*>(g_read_only)->entry_number, 0xFFFFFFFFu);
  EXPECT_EQ(tls_.slots[0].a + tls_.slots[0].b, 0u);  // nothing was set
  EXPECT_EQ(tls_.results[2], 0);
  // Number 6 is the first slot, so the two failed calls did not use one up.
  EXPECT_EQ(reinterpret_cast<user_desc*>(g_writable)->entry_number, 6u);
}

// ---- the child tid, the file table, the LDT ----

struct Tid {
  s32 word;
  long answer;
  int pid;
  s32 bad_word;
};

TEST_F(TaskLife, TheClearedChildTidIsStoredAtExitOnlyWhereItMayBeWritten) {
  static Tid t;
  // The word starts at 5, so the 0 stored at exit can be told from a word nobody touched.
  t = {5, 0, 0, 7};
  ASSERT_TRUE(run_task(
      [](void* a) {
        auto* t = static_cast<Tid*>(a);
        int good = kernel_thread(
            [](void* a) {
              auto* t = static_cast<Tid*>(a);
              // Registers the address to be cleared at exit and returns the caller's pid, which is
              // compared with the one the parent received.
              t->answer = sys_set_tid_address(&t->word);
              return 0;
            },
            t, SIGCHLD);
        // The word is written while the child exits, so it is looked at only after the child has
        // been collected.
        task_life::reap(good);
        t->pid = good;
        // A task under the user limit whose tid address nobody mapped gets nothing stored.
        int bad = kernel_thread(
            [](void*) {
              // Under this limit the address is checked as a program address, and the exit has to
              // go through although nothing can be stored.
              current_thread_info()->addr_limit = USER_DS;
              sys_set_tid_address(reinterpret_cast<int*>(kUnmapped));
              return 0;
            },
            nullptr, SIGCHLD);
        task_life::reap(bad);
      },
      &t));
  EXPECT_EQ(t.answer, t.pid);
  EXPECT_EQ(t.word, 0);
}

struct Table {
  files_struct parent_files;
  file* array[64];
  file files[2];
  dentry dent;  // the files' dentry and inode: a close looks at them
  inode ino;
  int copied;
  s32 max_fds;
  bool same40, same3, open40, high_clear;
  s32 counts_during[2], counts_after[2];
};

TEST_F(TaskLife, ACopiedFileTableGrowsBeyondItsBuiltInArrayForADescriptorAt40) {
  static Table t;
  t = {};
  ASSERT_TRUE(run_task(
      [](void* a) {
        auto* t = static_cast<Table*>(a);
        files_struct* f = &t->parent_files;
        atomic_set(&f->count, 1);
        spin_lock_init(&f->file_lock);
        // Larger than the array built into a files_struct, so a copy that has to reach descriptor
        // 40 needs an array of its own.
        f->max_fds = 64;
        f->max_fdset = QV_FD_SETSIZE;
        f->fd = t->array;
        f->open_fds = &f->open_fds_init;
        f->close_on_exec = &f->close_on_exec_init;
        t->ino.i_mode = S_IFREG | 0644;
        t->dent.d_inode = &t->ino;
        for (file& x : t->files) {
          // One reference for the parent's table; the copy must add its own.
          atomic_set(&x.f_count, 1);
          x.f_dentry = &t->dent;
        }
        t->array[3] = &t->files[0];
        t->array[40] = &t->files[1];
        // Each word holds 32 descriptors: 3 is bit 3 of word 0, and 40 = 32 + 8 is bit 8 of word
        // 1.
        f->open_fds->fds_bits[0] = 1u << 3;
        f->open_fds->fds_bits[1] = 1u << 8;
        static task_struct parent, child;
        parent.files = f;
        // Without CLONE_FILES the table is copied, not shared. A failure leaves copied at 0, which
        // the test checks first.
        if (copy_files(&parent, 0, &child)) return;
        files_struct* n = child.files;
        t->max_fds = n->max_fds;
        t->same3 = n->fd[3] == &t->files[0];
        t->same40 = n->fd[40] == &t->files[1];
        t->open40 = n->open_fds->fds_bits[1] == 1u << 8;
        // Slots past the parent's open files must be null, up to the last one of the grown array,
        // or closing the table would follow stray pointers.
        t->high_clear = n->fd[63] == nullptr && n->fd[n->max_fds - 1] == nullptr;
        for (int i = 0; i < 2; i++) t->counts_during[i] = atomic_read(&t->files[i].f_count);
        // Drops the only reference to the copy and so closes its files: each count goes from 2
        // back to 1, and the parent's files stay open.
        put_files_struct(n);
        for (int i = 0; i < 2; i++) t->counts_after[i] = atomic_read(&t->files[i].f_count);
        t->copied = 1;
      },
      &t));
  ASSERT_EQ(t.copied, 1);
  EXPECT_GT(t.max_fds, NR_OPEN_DEFAULT);
  EXPECT_TRUE(t.same3);
  EXPECT_TRUE(t.same40);
  EXPECT_TRUE(t.open40);
  EXPECT_TRUE(t.high_clear);
  EXPECT_EQ(t.counts_during[0], 2);
  EXPECT_EQ(t.counts_during[1], 2);
  EXPECT_EQ(t.counts_after[0], 1);
  EXPECT_EQ(t.counts_after[1], 1);
}

TEST(ReleaseThread, ADeadTaskWithAnLdtLeftIsReported) {
  sim::TestMachine tm;
  static task_struct dead;
  static mm_struct mm;
  static u32 ldt[2];
  // A size other than 0 marks an LDT as still present, and it appears in the message as "/1>".
  mm.context.size = 1;
  mm.context.ldt = ldt;
  dead.mm = &mm;
  std::strcpy(dead.comm, "gone");
  qv_printk_clear();
  // The lambda can name the dead task without a capture because it is static.
  tm.on_flat_stack([](void*) { release_thread(&dead); }, nullptr, &dead);
  std::string text = qv_printk_text();
  // The name is padded to 8 characters, hence the run of spaces before "gone". The address after
  // "<" is not fixed, so the text is checked in pieces around it.
  EXPECT_NE(text.find("WARNING: dead process     gone still has LDT? <"), std::string::npos) << text;
  EXPECT_NE(text.find("/1>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("kernel BUG at oak_process:"), std::string::npos) << text;
}

}  // namespace
