// The system-call gate as kernel tasks call it: the table and its unserved numbers, the exit
// work (rescheduling, tracing, other work reported once), the restart codes, the caller's
// registers and stack words, and a new task's start through ret_from_fork.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/linux_tasks_fixture.h"

#include "asm/errno.h"
#include "asm/syscall.h"
#include "tests/os2/arch/probe_row.h"
#include "asm/uaccess.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "os2/qvioctl.h"

extern "C" {
tavro::u32 gate_with_slots(tavro::u32 nr, tavro::u32 eflags_word);
tavro::u32 registers_after_syscall5(tavro::u32 nr);
void start_child(tavro::u32 child_esp);
void child_landing(void);
extern tavro::u32 gate_result, child_eax, child_landed;
}

namespace {

using namespace tavro;
using probe_rows::count;
using probe_rows::entry_of;
using probe_rows::ProbeRow;

// ---- probes: row functions of the test (driver code: no C library) ----

long g_answer;
long probe_answer(void) { return g_answer; }

long probe_resched(void) {
  current_thread_info()->flags |= 1u << TIF_NEED_RESCHED;
  return 77;
}

long probe_other_work(void) {
  current_thread_info()->flags |= 1u << TIF_SINGLESTEP;
  return 5;
}

// Overwrites the six argument words of its frame, as a frame-taking call may.
long probe_clobber(pt_regs regs) {
  volatile pt_regs* frame = &regs;
  frame->ebx = 0xBAD00001;
  frame->ecx = 0xBAD00002;
  frame->edx = 0xBAD00003;
  frame->esi = 0xBAD00004;
  frame->edi = 0xBAD00005;
  frame->ebp = 0xBAD00006;
  return 9;
}

u32 g_args[5];
long probe_args(u32 a1, u32 a2, u32 a3, u32 a4, u32 a5) {
  g_args[0] = a1;
  g_args[1] = a2;
  g_args[2] = a3;
  g_args[3] = a4;
  g_args[4] = a5;
  return 0;
}

u8 g_record[390];
long probe_uname(void* name) { return copy_to_user(name, g_record, sizeof g_record) ? -EFAULT : 0; }

constexpr u32 kRow = 17;  // any row will do for a probe

class Gate : public host_threads::HostThreads {
 protected:
  Gate() {
    task_.pid = task_.tgid = 31;
    qv_printk_clear();
  }
  // body as the kernel task on a stack of its own, starting with `flags`.
  void as_kernel_task(const std::function<void()>& body, u32 flags = 0) {
    on_flat(
        [&] {
          current_thread_info()->addr_limit = KERNEL_DS;
          current_thread_info()->flags = flags;
          body();
          flags_after_ = current_thread_info()->flags;
        },
        &task_);
  }
  std::string printed() { return qv_printk_text(); }

  task_struct task_{};
  u32 flags_after_ = 0;
};

TEST_F(Gate, UnservedNumbersAnswerEnosys) {
  ProbeRow past_the_end(NR_syscalls, entry_of(probe_answer));  // the word after the last row
  g_answer = 1234;
  long uname = 0, ni = 0, past = 0, minus_one = 0;
  as_kernel_task([&] {
    uname = QV_SYSCALL1(109, 0);
    ni = QV_SYSCALL0(17);
    past = QV_SYSCALL0(NR_syscalls);
    minus_one = QV_SYSCALL0(0xFFFFFFFF);
  });
  EXPECT_EQ(uname, -ENOSYS);
  EXPECT_EQ(ni, -ENOSYS);
  EXPECT_EQ(past, -ENOSYS);
  EXPECT_EQ(minus_one, -ENOSYS);
  EXPECT_EQ(printed(), "In Function sys_uname{oo_syscall}: Not Implemented!\n");
}

TEST_F(Gate, RestartCodesReachTheCallerAsEintr) {
  struct Case {
    long answer, want;
  } const cases[] = {{-512, -EINTR}, {-513, -EINTR}, {-514, -EINTR}, {-515, -515},
                     {-516, -EINTR}, {-511, -511},   {-517, -517},   {3, 3}};
  ProbeRow row(kRow, entry_of(probe_answer));
  for (const Case& c : cases) {
    long got = 0;
    g_answer = c.answer;
    as_kernel_task([&] { got = QV_SYSCALL0(kRow); });
    EXPECT_EQ(got, c.want) << c.answer;
  }
}

TEST_F(Gate, TracingReportsOnEntryAndExitAndKeepsTheResult) {
  ProbeRow row(kRow, entry_of(probe_answer));
  g_answer = 42;
  for (u32 bit : {TIF_SYSCALL_TRACE, TIF_SYSCALL_AUDIT}) {
    qv_printk_clear();
    long got = 0;
    as_kernel_task([&] { got = QV_SYSCALL0(kRow); }, 1u << bit);
    EXPECT_EQ(got, 42) << bit;
    EXPECT_EQ(count(printed(), "In Function do_syscall_trace{oo_todo}: Not Implemented!\n"), 2u)
        << bit;
  }
}

TEST_F(Gate, OtherWorkIsReportedOncePerTaskAndInheritedSilence) {
  ProbeRow row(kRow, entry_of(probe_other_work));
  long first = 0, second = 0, child = 0;
  as_kernel_task([&] {
    first = QV_SYSCALL0(kRow);
    second = QV_SYSCALL0(kRow);
  });
  EXPECT_EQ(first, 5);
  EXPECT_EQ(second, 5);
  const std::string notify = "In Function do_notify_resume{oak_signal}: Not Implemented!\n";
  EXPECT_EQ(count(printed(), notify), 1u);
  EXPECT_NE(flags_after_ & (1u << QV_TIF_NOTIFY_SHOWN), 0u);
  EXPECT_NE(flags_after_ & (1u << TIF_SINGLESTEP), 0u);  // nothing delivered it
  // A fork copies the flags, mark and all.
  qv_printk_clear();
  as_kernel_task([&] { child = QV_SYSCALL0(kRow); }, flags_after_);
  EXPECT_EQ(child, 5);
  EXPECT_EQ(count(printed(), notify), 0u);
}

TEST_F(Gate, Vm86BitInTheEflagsSlotIsNoVm86Frame) {
  ProbeRow row(kRow, entry_of(probe_other_work));
  u32 got = 0;
  as_kernel_task([&] { got = gate_with_slots(kRow, X86_EFLAGS_VM); });
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(count(printed(), "do_notify_resume"), 1u);
  EXPECT_EQ(count(printed(), "save_v86_state"), 0u);
}

TEST_F(Gate, CallerRegistersSurviveARowThatOverwritesItsArguments) {
  ProbeRow row(kRow, entry_of(probe_clobber));
  u32 changed = 0xFF;
  as_kernel_task([&] { changed = registers_after_syscall5(kRow); });
  EXPECT_EQ(changed, 0u);
  EXPECT_EQ(gate_result, 9u);
}

TEST_F(Gate, ArgumentsArriveInOrderAndOnlyThosePassed) {
  ProbeRow row(kRow, entry_of(probe_args));
  for (u32 argc = 0; argc <= 5; argc++) {
    std::memset(g_args, 0xEE, sizeof g_args);
    as_kernel_task([&] {
      switch (argc) {
        case 0: QV_SYSCALL0(kRow); break;
        case 1: QV_SYSCALL1(kRow, 101); break;
        case 2: QV_SYSCALL2(kRow, 101, 102); break;
        case 3: QV_SYSCALL3(kRow, 101, 102, 103); break;
        case 4: QV_SYSCALL4(kRow, 101, 102, 103, 104); break;
        case 5: QV_SYSCALL5(kRow, 101, 102, 103, 104, 105); break;
      }
    });
    for (u32 i = 0; i < 5; i++) EXPECT_EQ(g_args[i], i < argc ? 101 + i : 0u) << argc << " " << i;
  }
}

TEST_F(Gate, KernelTasksReachTheForkRows) {
  g_answer = 600;
  for (u32 nr : {2u, 120u, 190u}) {
    ProbeRow row(nr, entry_of(probe_answer));
    long got = 0;
    as_kernel_task([&] { got = QV_SYSCALL0(nr); });
    EXPECT_EQ(got, 600) << nr;
  }
}

TEST_F(Gate, KernelTaskCopiesToDriverMemory) {
  for (size_t i = 0; i < sizeof g_record; i++) g_record[i] = static_cast<u8>(i);
  uint32_t block = 0;
  ASSERT_EQ(tm_.machine().vm().alloc(VMDHA_FIXED, 4096, sim::kAnyPhys, &block), 0);
  ProbeRow row(kRow, entry_of(probe_uname));
  long got = 1;
  as_kernel_task([&] { got = QV_SYSCALL1(kRow, block); });
  EXPECT_EQ(got, 0);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(block), g_record, sizeof g_record), 0);
}

TEST_F(Gate, NewTaskStartsThroughRetFromForkWithResultZero) {
  thread_info* child = new_stack();
  task_struct child_task{};
  child->task = &child_task;
  child_task.thread_info = child;
  // The frame copy_thread leaves at the top of the child's stack: eax 0, eip the child's code.
  auto* frame = reinterpret_cast<pt_regs*>(reinterpret_cast<u8*>(child) + THREAD_SIZE) - 1;
  *frame = {};
  frame->eax = 0;
  frame->eip = reinterpret_cast<u32>(&child_landing);
  frame->orig_eax = -1;
  u32* start = reinterpret_cast<u32*>(frame) - 2;
  start[0] = 0;                              // the start's return address, discarded
  start[1] = reinterpret_cast<u32>(&task_);  // the task that started it
  as_kernel_task([&] { start_child(reinterpret_cast<u32>(start)); });
  EXPECT_EQ(child_landed, 1u);
  EXPECT_EQ(child_eax, 0u);
}

// A task of the running scheduler: the rescheduling bit set during the call takes it through
// schedule on the way out.
class GateOnTasks : public linux_tasks::LinuxTasks {};

struct ReschedRun {
  long result;
  u32 flags;
};

TEST_F(GateOnTasks, ReschedulingBitPassesThroughScheduleAndKeepsTheResult) {
  ProbeRow row(kRow, entry_of(probe_resched));
  boot();
  static ReschedRun run;
  run = {0, 0xFFFFFFFF};
  task_struct* p = start_task(
      [](void* arg) {
        auto* r = static_cast<ReschedRun*>(arg);
        r->result = QV_SYSCALL0(kRow);
        r->flags = current_thread_info()->flags;
      },
      &run);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(wait_until([p] { return finished(p); }));
  EXPECT_EQ(run.result, 77);
  EXPECT_EQ(run.flags & (1u << TIF_NEED_RESCHED), 0u);
}

}  // namespace
