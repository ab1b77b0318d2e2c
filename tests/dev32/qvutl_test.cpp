// The utility device through the machine: OS/2 programs calling Linux through the door
// (rows pointed at probes), the pointers they pass, and the init program's functions up to
// the end of OS/2's shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// The machine's headers first: the Linux headers define `current`.
#include "tests/dev32/door_fixture.h"
#include "sim/memory/address_space.h"
#include "sim/os2/threads.h"

#include "asm/errno.h"
#include "asm/syscall.h"
#include "tests/os2/arch/probe_row.h"
#include "asm/uaccess.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "os2/devhlp.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;
using probe_rows::count;
using probe_rows::entry_of;
using probe_rows::ProbeRow;
using namespace std::chrono_literals;
using door::Door;

// ---- probes: rows of the test (driver code: no C library) ----

long probe_getpid(void) { return current->tgid; }

// probe_args overwrites these words at each call, so a test copies them out before it calls again.
u32 g_args[5];
// Counted by probe_args and probe_answer and set to zero by the fixture's constructor, so a count
// of 0 proves that a refused call never got as far as its row.
std::atomic<u32> g_calls;
// It takes five words whatever argument count the program gave, which makes visible what the door
// puts in the places beyond that count.
long probe_args(u32 a1, u32 a2, u32 a3, u32 a4, u32 a5) {
  g_args[0] = a1;
  g_args[1] = a2;
  g_args[2] = a3;
  g_args[3] = a4;
  g_args[4] = a5;
  g_calls++;
  return 0;
}

// Set by a test before the call. A test of a refusal gives it a value the door would not answer
// itself, so that a row reached by mistake shows.
long g_answer;
long probe_answer(void) {
  g_calls++;
  return g_answer;
}

constexpr u32 kRecord = 390;  // a new_utsname
u8 g_record[kRecord];
// copy_to_user answers the number of bytes left uncopied, so a record that fits only in part is an
// -EFAULT like one that does not fit at all.
long probe_uname(void* name) { return copy_to_user(name, g_record, kRecord) ? -EFAULT : 0; }

char g_copied[300];
// The answer is the length without the NUL, so "abc" gives 3, or -EFAULT if memory ends before a
// NUL is found.
long probe_string(const char* s, long count) { return strncpy_from_user(g_copied, s, count); }

u32 g_value;
long probe_get_user(const u32* p) { return __get_user_4(p, &g_value); }

long probe_access_ok(const void* p, unsigned long n) { return access_ok(VERIFY_READ, p, n); }

// Leaves a work flag set in the calling task that is neither a signal nor a reschedule, so the way
// out of the call has to deal with it. The answer 5 shows that doing so does not disturb the
// result.
long probe_other_work(void) {
  current_thread_info()->flags |= 1u << TIF_SINGLESTEP;
  return 5;
}

// A handshake between the sleeping call and a second thread: the probe raises g_sleeping once it
// is inside, the thread does its work and then raises g_release. Both must be zero before each
// call, or the next call would not sleep and the thread would not wait for it.
std::atomic<u32> g_sleeping, g_release;
// Blocks on the address of g_release, but the tests set that word without waking anybody. Each
// wait therefore has a timeout of 10, after which the loop looks at the word again.
long probe_sleep(void) {
  g_sleeping = 1;
  while (!g_release) DevHlp_ProcBlockWait(reinterpret_cast<u32>(&g_release), 10, 0);
  return 123;
}

// A number that answers -ENOSYS when no probe is in its row (see UnservedNumbersAnswerEnosys), so
// borrowing it takes no real call away.
constexpr u32 kRow = 17;

class DoorTest : public door::DoorMachine {
 protected:
  // A factor of 10 lets the machine's clock run ten times as fast as the host's. The message text
  // is emptied here, before any boot, because tests count exact messages.
  explicit DoorTest(double clock_factor = 10.0) : DoorMachine(clock_factor) {
    qv_printk_clear();
    g_calls = 0;
  }
  // Program pages of the program at `at` (its own memory: another process's is not there in
  // its context).
  void map_own(sim::ProgramContext& ctx, u32 at, bool writable = true) {
    // A page that cannot be mapped ends the whole run: the answers expected of the pointer tests
    // rest on this layout.
    if (!tm_.machine().vm().map_program(at, kPageBytes, writable, ctx.pid)) std::abort();
  }
  static constexpr u32 kPageBytes = 4096;
  // Both counters are running totals. Tests that boot compare the difference with its value just
  // after boot rather than with zero, so locks held since start-up do not count.
  uint64_t locks_open() {
    sim::Vm& vm = tm_.machine().vm();
    return vm.locks_taken() - vm.locks_released();
  }
};

// ---- the system-call door ----

TEST_F(DoorTest, CapturedProgramCallsAsItsTaskWhateverTheUnusedWords) {
  ProbeRow row(kRow, entry_of(probe_getpid));
  boot();
  long pid = 0;
  _QVIOCPA_SYS_CALL pk{};
  task_struct* task = nullptr;
  run_captured(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        // No argument is announced, yet all six words are filled: they must neither disturb the
        // call nor be changed by it.
        pid = d.call_argc(kRow, 0, {11, 12, 13, 14, 15, 16});
        pk = d.packet();
        return 0;
      },
      &task);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(pid, task->tgid);
  EXPECT_EQ(pk.sysstate, qv_sysstate);
  // A finished call comes back with this flag cleared. A packet refused for its argument count
  // keeps it set, as MoreThanFiveArgumentsCallNothing checks.
  EXPECT_EQ(pk.retflags & QV_SYSCALL_RUNNING, 0u);
  EXPECT_EQ(pk.arg1, 11u);  // the input words stay as they were
}

// A loader whose program never asks gives up after 5 s: the failure is reported and OS/2's
// start-up goes on, while the loader's task keeps its thread and goes on (a runnable task
// without one would keep whoever switched to it waiting for good); the next program is
// captured as usual.
TEST_F(DoorTest, ALoaderWhoseProgramNeverAsksReportsItAndItsTaskGoesOn) {
  ProbeRow row(kRow, entry_of(probe_getpid));
  boot();
  // Static because the program's lambda captures nothing. It is set to false again below since a
  // static keeps its value if the test is repeated in one process.
  static std::atomic<bool> release;
  release = false;
  task_struct* loader = nullptr;
  uint16_t silent = start_program(
      [](sim::ProgramContext& ctx) {
        while (!release) ctx.api->DosSleep(1);
        return 0;
      },
      true, &loader);
  ASSERT_NE(loader, nullptr);
  // The loader has to finish while its program is still silent. Were the program released first,
  // its end could be what lets the loader go on, and the giving up would not be tested.
  ASSERT_TRUE(wait_until([&] { return finished(loader); }, 20000));
  release = true;
  EXPECT_EQ(wait_program(silent), 0u);
  // Zero means that OS/2's start-up has been let go; while it is held back the count is 0xFF, as
  // the SlowInit tests see it.
  EXPECT_EQ(init_count_, 0);
  EXPECT_EQ(count(printk_text(), "<4>Wait for PID=" + std::to_string(silent) + " failed\n"), 1u);
  long pid = 0;
  task_struct* task = nullptr;
  run_captured(
      [&](sim::ProgramContext& ctx) {
        Door d(ctx);
        pid = d.call(kRow, {});
        return 0;
      },
      &task);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(pid, task->tgid);
}

TEST_F(DoorTest, ArgcPassesExactlyThatManyWordsInOrder) {
  ProbeRow row(kRow, entry_of(probe_args));
  boot();
  u32 seen[6][5] = {};
  long results[6] = {};
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    for (u32 argc = 0; argc <= 5; argc++) {
      // Six nonzero words are passed each time, so one that slips past the count is seen. With
      // argc 2 the probe must get 101, 102, 0, 0, 0.
      results[argc] = d.call_argc(kRow, argc, {101, 102, 103, 104, 105, 106});
      std::memcpy(seen[argc], g_args, sizeof g_args);
    }
    return 0;
  });
  for (u32 argc = 0; argc <= 5; argc++) {
    EXPECT_EQ(results[argc], 0);
    for (u32 i = 0; i < 5; i++)
      EXPECT_EQ(seen[argc][i], i < argc ? 101 + i : 0u) << argc << " " << i;
  }
}

TEST_F(DoorTest, MoreThanFiveArgumentsCallNothing) {
  ProbeRow row(kRow, entry_of(probe_answer));
  boot();
  std::vector<_QVIOCPA_SYS_CALL> packets;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    // 6 is the first count over the limit. 0xFFFFFFFF is -1 when read as signed, so a signed
    // comparison with 5 would let it through.
    for (u32 argc : {6u, 0xFFFFFFFFu}) {
      d.call_argc(kRow, argc, {1, 2, 3, 4, 5, 6});
      packets.push_back(d.packet());
    }
    return 0;
  });
  ASSERT_EQ(packets.size(), 2u);
  for (const _QVIOCPA_SYS_CALL& pk : packets) {
    // -2 is also a plain error number that a call may answer. The running flag, still set, is what
    // tells a program that no call was made.
    EXPECT_EQ(pk.result, -2);
    EXPECT_EQ(pk.retflags & QV_SYSCALL_RUNNING, QV_SYSCALL_RUNNING);
    EXPECT_EQ(pk.sysstate, qv_sysstate);
  }
  EXPECT_EQ(g_calls, 0u);
}

TEST_F(DoorTest, UnservedNumbersAnswerEnosys) {
  // The probe sits one row past the last valid number: a bound check that is off by one would run
  // it, answer 0 or more and raise g_calls.
  ProbeRow past_the_end(NR_syscalls, entry_of(probe_answer));
  boot();
  long uname = 0, ni = 0, past = 0, minus_one = 0;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    uname = d.call(109, {0});
    ni = d.call(17, {});
    past = d.call(NR_syscalls, {});
    minus_one = d.call(0xFFFFFFFF, {});
    return 0;
  });
  EXPECT_EQ(uname, -ENOSYS);
  EXPECT_EQ(ni, -ENOSYS);
  EXPECT_EQ(past, -ENOSYS);
  EXPECT_EQ(minus_one, -ENOSYS);
  EXPECT_EQ(g_calls, 0u);
  EXPECT_EQ(count(qv_printk_text(), "In Function sys_uname{oo_syscall}: Not Implemented!\n"), 1u);
  // Together with the line above this shows that number 109 alone is reported; 17, NR_syscalls and
  // 0xFFFFFFFF are answered without a message.
  EXPECT_EQ(count(qv_printk_text(), "Not Implemented"), 1u);
}

TEST_F(DoorTest, ForkRowsAreRefusedToPrograms) {
  // A fork row that was reached would answer 7 instead of -ENOSYS.
  g_answer = 7;
  // The rows hold working functions, so the refusal has to come from the door's look at the number
  // and not from an empty row.
  ProbeRow fork(2, entry_of(probe_answer)), clone(120, entry_of(probe_answer)),
      vfork(190, entry_of(probe_answer));
  boot();
  long results[3] = {};
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    results[0] = d.call(2, {});
    results[1] = d.call(120, {0, 0});
    results[2] = d.call(190, {});
    return 0;
  });
  for (long r : results) EXPECT_EQ(r, -ENOSYS);
  EXPECT_EQ(g_calls, 0u);
}

TEST_F(DoorTest, CallOfATaskNotSetUpRunsNothing) {
  // No init task yet: the program's request gets a task that is only allocated.
  ProbeRow row(kRow, entry_of(probe_answer));
  _QVIOCPA_SYS_CALL pk{};
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    d.call(kRow, {});
    pk = d.packet();
    return 0;
  });
  EXPECT_EQ(pk.result, -ENOSYS);
  // Unlike a bad argument count, this refusal is a finished call: the result is an error number
  // and the running flag is cleared.
  EXPECT_EQ(pk.retflags & QV_SYSCALL_RUNNING, 0u);
  EXPECT_EQ(pk.sysstate, qv_sysstate);
  EXPECT_EQ(g_calls, 0u);
}

TEST_F(DoorTest, RestartCodesReachProgramsAsEintr) {
  ProbeRow row(kRow, entry_of(probe_answer));
  boot();
  // -515 lies between the restart codes but is not one of them, so a test for the whole range from
  // -516 to -512 would wrongly turn it into -EINTR.
  struct Case {
    long answer, want;
  } const cases[] = {{-512, -EINTR}, {-513, -EINTR}, {-514, -EINTR}, {-516, -EINTR}, {-515, -515}};
  long got[5] = {};
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    for (int i = 0; i < 5; i++) {
      g_answer = cases[i].answer;
      got[i] = d.call(kRow, {});
    }
    return 0;
  });
  for (int i = 0; i < 5; i++) EXPECT_EQ(got[i], cases[i].want) << cases[i].answer;
}

TEST_F(DoorTest, OtherWorkIsReportedOnceOverTwoCalls) {
  ProbeRow row(kRow, entry_of(probe_other_work));
  boot();
  long first = 0, second = 0;
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    first = d.call(kRow, {});
    second = d.call(kRow, {});
    return 0;
  });
  EXPECT_EQ(first, 5);
  EXPECT_EQ(second, 5);
  EXPECT_EQ(count(qv_printk_text(), "In Function do_notify_resume{oak_signal}: Not Implemented!\n"),
            1u);
}

// ---- pointers a program passes ----

constexpr u32 kPage = 4096;
constexpr u32 kTopPage = sim::kUserLimit - kPage;  // mapped
// With the page size of 4096 the page from kBelowHole + 4096 up to kTopPage stays unmapped, and
// that page is the hole.
constexpr u32 kBelowHole = kTopPage - 2 * kPage;   // mapped, with a hole above it
constexpr u32 kNeverMapped = sim::kLowLimit - 2 * kPage;

// One target for the 390-byte record and the answer it must give. Address 0 has two meanings, told
// apart by in_data: the program's own buffer or a real null pointer.
struct Pointer {
  const char* name;
  u32 addr;  // 0 with `in_data`: the program's own buffer
  bool in_data;
  long want;
};
// Found by the test library through the argument's namespace; without it a failing case would be
// printed as raw bytes.
void PrintTo(const Pointer& p, std::ostream* os) { *os << p.name; }

// The addresses of such blocks are known only once the machine has made them, so the table holds
// these marks and the test swaps in the real addresses. No case can therefore use 1 or 2 as an
// address of its own.
constexpr u32 kDriverBlock = 1;   // stands for a block of driver memory
constexpr u32 kOtherProgram = 2;  // stands for memory of another program

// IntoAHole has 100 good bytes and then 290 in the hole. WrappingEnd starts 128 bytes below 4 GB,
// so 390 bytes end at 0x106: a check that adds without looking for the carry would find that end
// well below the limit.
const Pointer kPointers[] = {
    {"OwnBuffer", 0, true, 0},
    {"LastBytesBelowTheKernel", sim::kUserLimit - kRecord, false, 0},
    {"Null", 0, false, -EFAULT},
    {"NeverMapped", kNeverMapped, false, -EFAULT},
    {"IntoAHole", kBelowHole + kPage - 100, false, -EFAULT},
    {"DriverMemory", kDriverBlock, false, -EFAULT},
    {"AnotherProgramsMemory", kOtherProgram, false, -EFAULT},
    {"WrappingEnd", 0xFFFFFF80, false, -EFAULT},
};

class PointerTest : public DoorTest, public ::testing::WithParamInterface<Pointer> {};

TEST_P(PointerTest, RecordCopiedOutOnlyToTheProgramsOwnMemory) {
  const Pointer& c = GetParam();
  // Since 7 is odd, the bytes repeat only after 256, so a copy that is shifted or cut short does
  // not compare equal.
  for (u32 i = 0; i < kRecord; i++) g_record[i] = static_cast<u8>(i * 7);
  sim::Vm& vm = tm_.machine().vm();
  uint32_t driver = 0;
  ASSERT_EQ(vm.alloc(VMDHA_FIXED, kPage, sim::kAnyPhys, &driver), 0);
  std::memset(reinterpret_cast<void*>(driver), 'D', kPage);
  // Allocated for process 4242, not for the program started below, so the address is real but
  // belongs to somebody else.
  uint32_t other = vm.low_allocate(0x10000, 4242);
  ASSERT_NE(other, 0u);
  std::memset(reinterpret_cast<void*>(other), 'O', kPage);
  u32 addr = c.addr == kDriverBlock ? driver : c.addr == kOtherProgram ? other : c.addr;
  ProbeRow row(kRow, entry_of(probe_uname));
  boot();
  // Taken after boot, so only locks of the program's run can make a difference.
  uint64_t locks_before = locks_open();
  // Neither of the two answers a case may want, so a program that did not get as far as the call
  // fails the test.
  long got = 1;
  std::vector<u8> own(kRecord);
  run_captured([&](sim::ProgramContext& ctx) {
    map_own(ctx, kTopPage);
    map_own(ctx, kBelowHole);
    std::memset(reinterpret_cast<void*>(kBelowHole), 'B', kPage);
    Door d(ctx);
    u8* buffer = static_cast<u8*>(ctx.alloc(kRecord));
    got = d.call(kRow, {c.in_data ? static_cast<u32>(reinterpret_cast<uintptr_t>(buffer)) : addr});
    if (c.in_data) std::memcpy(own.data(), buffer, kRecord);
    return 0;
  });
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(locks_open(), locks_before);
  if (c.in_data) {
    EXPECT_EQ(std::memcmp(own.data(), g_record, kRecord), 0);
  }
  // This record ends exactly at the limit: an end equal to kUserLimit is still good, one byte more
  // is not.
  if (c.addr == sim::kUserLimit - kRecord) {
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(addr), g_record, kRecord), 0);
  }
  // Nothing written where it was refused.
  EXPECT_EQ(reinterpret_cast<char*>(driver)[0], 'D');
  // The range refused in IntoAHole starts 3996 bytes into this page, so a copy begun before the
  // refusal would have put record byte 99 here, which is 99 * 7 mod 256 = 181 and not 'B'. A
  // refused copy must not write even its good part.
  EXPECT_EQ(reinterpret_cast<char*>(kBelowHole)[kPage - 1], 'B');
  EXPECT_EQ(reinterpret_cast<char*>(other)[0], 'O');
}

INSTANTIATE_TEST_SUITE_P(Pointers, PointerTest, ::testing::ValuesIn(kPointers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DoorTest, StringsEndAtHolesAndAtTheKernelHalf) {
  const u32 lone = kBelowHole - 2 * kPage;  // a page with a hole above it too
  ProbeRow row(kRow, entry_of(probe_string));
  boot();
  // A string is judged by the bytes up to its NUL, not by its count: in the first case 256 bytes
  // would cross the hole, but the NUL comes just before it and the answer is 3. With a count of 0
  // nothing is read, so even an unmapped address answers 0.
  struct Case {
    u32 addr;
    u32 count;
    long want;
  } const cases[] = {
      {kBelowHole + kPage - 4, 256, 3},
      {lone + kPage - 5, 256, -EFAULT},       // runs into the hole
      {sim::kUserLimit - 100, 256, -EFAULT},  // up to the kernel half without a NUL
      {kNeverMapped, 0, 0},
      {0xC0001000, 256, -EFAULT},
  };
  long got[5] = {};
  std::string first;
  run_captured([&](sim::ProgramContext& ctx) {
    map_own(ctx, kTopPage);
    map_own(ctx, kBelowHole);
    map_own(ctx, lone);
    std::memset(reinterpret_cast<void*>(kTopPage), 'T', kPage);
    std::memset(reinterpret_cast<void*>(kBelowHole), 'B', kPage);
    std::memset(reinterpret_cast<void*>(lone), 'L', kPage);
    std::memcpy(reinterpret_cast<void*>(kBelowHole + kPage - 4), "abc", 4);  // NUL on the last byte
    Door d(ctx);
    for (int i = 0; i < 5; i++) {
      got[i] = d.call(kRow, {cases[i].addr, cases[i].count});
      // The later calls use the same buffer, so the text is kept right after the first.
      if (i == 0) first = g_copied;
    }
    return 0;
  });
  for (int i = 0; i < 5; i++) EXPECT_EQ(got[i], cases[i].want) << std::hex << cases[i].addr;
  EXPECT_EQ(first, "abc");
}

TEST_F(DoorTest, SingleValuesAndRangeChecksUnderTheUserLimit) {
  ProbeRow get(kRow, entry_of(probe_get_user)), check(18, entry_of(probe_access_ok));
  boot();
  // Each variable starts at a value its check does not accept, so a call that was left out cannot
  // pass.
  long at_carry = 0, at_last = 1, past_last = 0, kernel = 1, unmapped = 1, mapped = 0;
  run_captured([&](sim::ProgramContext& ctx) {
    map_own(ctx, kTopPage);
    *reinterpret_cast<u32*>(sim::kUserLimit - 4) = 0x12345678;
    Door d(ctx);
    // The four bytes would run from 0xFFFFFFFE over the end of the address space to address 1, so
    // the sum carries and looks small.
    at_carry = d.call(kRow, {0xFFFFFFFE});
    // Only the fourth byte lies outside, exactly at kUserLimit; one address lower, in the next
    // call, the value fits and is read.
    past_last = d.call(kRow, {sim::kUserLimit - 3});
    at_last = d.call(kRow, {sim::kUserLimit - 4});
    kernel = d.call(18, {0xC1000000, 16});
    unmapped = d.call(18, {kNeverMapped, 16});
    mapped = d.call(18, {kTopPage, kPage});
    return 0;
  });
  EXPECT_EQ(at_carry, -EFAULT);
  EXPECT_EQ(past_last, -EFAULT);
  EXPECT_EQ(at_last, 0);
  EXPECT_EQ(g_value, 0x12345678u);
  EXPECT_EQ(kernel, 0);
  EXPECT_EQ(unmapped, 0);
  // A range that passes answers 2, not 1; a refused one answers 0.
  EXPECT_EQ(mapped, 2);
}

// A call that sleeps while another thread of its program frees the packet: nothing is written
// into the memory that went; with the packet kept, the call answers in it.
TEST_F(DoorTest, PacketFreedDuringASleepingCallIsLeftAlone) {
  ProbeRow row(kRow, entry_of(probe_sleep));
  boot();
  // What each run leaves behind, kept outside the program so that it can be checked once the
  // program has ended.
  struct Run {
    bool gone = false;  // the packet's memory after the call
    uint16_t status = 0;
    _QVIOCPA_SYS_CALL after{};
  } runs[2];  // the packet freed, the packet kept
  run_captured([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    for (int i = 0; i < 2; i++) {
      bool free_it = i == 0;
      g_sleeping = 0;
      g_release = 0;
      void* p = nullptr;
      // The packet gets an allocation of its own, so that it can be freed while nothing else of
      // the program goes with it.
      if (ctx.api->DosAllocMem(&p, kPage)) return 1;
      auto* pk = static_cast<_QVIOCPA_SYS_CALL*>(p);
      std::memset(pk, 0, sizeof *pk);
      pk->syscallnum = kRow;
      // A value the probe does not answer: 123 in its place shows that the door wrote the result.
      pk->result = 0x7EEEEEEE;
      // The order is what makes the test: wait until the call is inside the probe, free the
      // packet, then release the probe. Freed earlier, the request itself would be refused; freed
      // after the release, the call might already have answered.
      uint16_t tid = tm_.machine().threads().start_thread(ctx.pid, [&] {
        while (!g_sleeping) std::this_thread::sleep_for(1ms);
        if (free_it) ctx.api->DosFreeMem(p);
        g_release = 1;
      });
      // Sent as a bare request because the packet has to be the page that the other thread frees,
      // not one kept by the Door.
      runs[i].status = d.ioctl(QV_IOCTL_SYS, QV_SYS_CALL, pk, sizeof *pk);
      // The thread uses this round's variables by reference, so it must have ended before the
      // round does.
      tm_.machine().threads().join(ctx.pid, tid);
      runs[i].gone = !tm_.machine().vm().verify_access(reinterpret_cast<uint32_t>(p), 1, false);
      // Read only when it was kept: in the other run there is no memory left at this address.
      if (!free_it) runs[i].after = *pk;
    }
    return 0;
  });
  EXPECT_EQ(runs[0].status, STDON);
  EXPECT_TRUE(runs[0].gone);  // and the call came back without touching it
  EXPECT_EQ(runs[1].status, STDON);
  EXPECT_EQ(runs[1].after.result, 123);
  EXPECT_EQ(runs[1].after.retflags & QV_SYSCALL_RUNNING, 0u);
}

// A hostile program: random categories, functions, packet lengths and pointers, system calls
// with random numbers, argument counts and pointers. Nothing faults, no lock stays, and the
// door still answers afterwards.
TEST_F(DoorTest, RandomRequestsFaultNothingAndLeaveNoLock) {
  sim::Vm& vm = tm_.machine().vm();
  uint32_t driver = 0;
  ASSERT_EQ(vm.alloc(VMDHA_FIXED, kPage, sim::kAnyPhys, &driver), 0);
  ProbeRow uname(17, entry_of(probe_uname)), string(18, entry_of(probe_string)),
      get(19, entry_of(probe_get_user)), check(20, entry_of(probe_access_ok)),
      pid(21, entry_of(probe_getpid));
  boot();
  init_count_ = 0;  // start-up let go: initialisation finished answers at once
  uint64_t locks_before = locks_open();
  long after = 0;
  task_struct* task = nullptr;
  run_captured(
      [&](sim::ProgramContext& ctx) {
        map_own(ctx, kTopPage);
        // Mapped without write access, so records sent here have to be refused although the page
        // belongs to the program.
        map_own(ctx, kBelowHole, false);
        Door d(ctx);
        // The seed is fixed, so a failure comes back with the same choices on the next run.
        std::mt19937 rng(1306);
        auto* area = static_cast<u8*>(ctx.alloc(2048));
        const u32 own = static_cast<u32>(reinterpret_cast<uintptr_t>(area));
        // The list mixes good addresses with edges. From kTopPage + kPage - 3 three bytes are left
        // below the user limit, so even a single four-byte value crosses it.
        const u32 pointers[] = {0, own, own + 2000, kTopPage, kTopPage + kPage - 3, kBelowHole,
                                kNeverMapped, driver, 0xBFFFFFFF, 0xC0000000, 0xFFFFFFFF,
                                0xFFFFFF80, sim::kUserLimit - 1};
        auto pointer = [&] { return pointers[rng() % (sizeof pointers / sizeof pointers[0])]; };
        // Rows with probes, a number without a service, the refused fork numbers and numbers far
        // past the table.
        const u32 numbers[] = {17, 18, 19, 20, 21, 109, 2, 120, 190, 283, 0xFFFFFFFF, 0x80000000};
        for (int i = 0; i < 400; i++) {
          for (int j = 0; j < 2048; j++) area[j] = static_cast<u8>(rng());
          if (rng() % 2) {
            u32 nr = numbers[rng() % (sizeof numbers / sizeof numbers[0])];
            // One time in three the count is any 32-bit value; otherwise it is 0 to 6, where 6 is
            // the first that is refused.
            u32 argc = rng() % 3 == 0 ? rng() : rng() % 7;
            d.call_argc(
                nr, argc,
                {pointer(), rng() % 3 ? pointer() : rng() % 300, pointer(), rng(), rng(), rng()});
          } else {
            static const u8 categories[] = {0xA0, 0xA1, 0xA2, 0x00, 0xFF};
            u8 category = categories[rng() % 5];
            u8 function = static_cast<u8>(rng() % 7);
            uint32_t len = rng() % 600;
            uint32_t at = rng() % 2048;
            // Keeps the packet inside the area: at offset 2000 a length of 500 is cut to 48. What
            // is random is the packet's content and its length, not whether the memory is there.
            if (at + len > 2048) len = 2048 - at;
            bool with_data = rng() % 2;
            d.ioctl(category, function, len ? area + at : nullptr, len, with_data ? area : nullptr,
                    with_data ? 16 : 0);
          }
        }
        // Row 21 holds the getpid probe, so a right answer shows that the door still finds both
        // the row and the calling task.
        after = d.call(21, {});
        return 0;
      },
      &task);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(after, task->tgid);
  EXPECT_EQ(locks_open(), locks_before);
}

// A second thread closes the program's handle while a call of the first sleeps: the call
// still answers in its packet.
TEST_F(DoorTest, CloseDuringASleepingCallLetsTheCallAnswer) {
  ProbeRow row(kRow, entry_of(probe_sleep));
  boot();
  g_sleeping = 0;
  g_release = 0;
  long result = 0;
  uint16_t close_rc = 1;
  int exit_code = run_captured([&](sim::ProgramContext& ctx) {
    uint32_t h = 0, action = 0;
    // Opened by hand rather than through a Door, because the other thread needs the handle itself.
    // The program's exit code tells failures apart: 1 for the open, 2 for the status of the call.
    if (ctx.api->DosOpen("TAVROUT$", &h, &action, 0, 0, 1, 0x42)) return 1;
    auto* pk = static_cast<_QVIOCPA_SYS_CALL*>(ctx.alloc(sizeof(_QVIOCPA_SYS_CALL)));
    std::memset(pk, 0, sizeof *pk);
    pk->syscallnum = kRow;
    // The handle is closed between the probe's start and its release, so the close surely falls
    // into the sleeping call.
    uint16_t tid = tm_.machine().threads().start_thread(ctx.pid, [&] {
      while (!g_sleeping) std::this_thread::sleep_for(1ms);
      close_rc = ctx.api->DosClose(h);
      g_release = 1;
    });
    uint32_t plen = sizeof *pk, dlen = 0;
    uint16_t status = 0;
    ctx.api->DosDevIOCtl(h, QV_IOCTL_SYS, QV_SYS_CALL, pk, sizeof *pk, &plen, nullptr, 0, &dlen,
                         &status);
    // Until the thread has ended, close_rc may not have been written yet.
    tm_.machine().threads().join(ctx.pid, tid);
    result = pk->result;
    return status == STDON ? 0 : 2;
  });
  EXPECT_EQ(exit_code, 0);  // the call's status was 0x0100
  EXPECT_EQ(close_rc, 0);
  EXPECT_EQ(result, 123);
}

// ---- the utility functions and the request itself ----

TEST_F(DoorTest, StateQueryAndStateBit) {
  _QVIOCPA_UTL_QUERY_SYSTEM_STATE q{};
  uint16_t st_query = 0, st_bit = 0;
  u32 before = qv_sysstate;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* p = static_cast<_QVIOCPA_UTL_QUERY_SYSTEM_STATE*>(ctx.alloc(sizeof q));
    // A mark: the 0 expected below has to come from the driver.
    p->rc = 77;
    st_query = d.ioctl(QV_IOCTL_UTL, QV_UTL_QUERY_SYSTEM_STATE, p, sizeof *p);
    q = *p;
    // Sent after the query, whose answer is compared with the state as it was before the bit.
    st_bit = d.ioctl(QV_IOCTL_UTL, QV_UTL_SET_STATE_BIT, nullptr, 0);
    return 0;
  });
  EXPECT_EQ(st_query, STDON);
  EXPECT_EQ(q.rc, 0);
  EXPECT_EQ(q.sysstate, before);
  EXPECT_EQ(st_bit, STDON);
  EXPECT_EQ(qv_sysstate, before | QV_SYS_UTIL_BIT);
}

TEST_F(DoorTest, OtherCategoriesAndFunctions) {
  // The third row is answered as done and not refused, although it writes nothing; hence packet
  // and status are checked separately.
  struct Case {
    u8 category, function;
    u16 status;
    bool untouched;
  } const cases[] = {
      {0xA2, 1, RPERR_COMMAND, true},
      {0xA0, 5, RPERR_COMMAND, true},
      {0xA1, 2, STDON, true},  // packet left alone
      {0x10, 1, RPERR_COMMAND, true},
  };
  uint16_t status[4] = {};
  bool untouched[4] = {};
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* p = static_cast<u8*>(ctx.alloc(64));
    for (int i = 0; i < 4; i++) {
      std::memset(p, 0xAB, 64);
      status[i] = d.ioctl(cases[i].category, cases[i].function, p, 64);
      untouched[i] = true;
      for (int j = 0; j < 64; j++) untouched[i] = untouched[i] && p[j] == 0xAB;
    }
    return 0;
  });
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(status[i], cases[i].status) << i;
    EXPECT_EQ(untouched[i], cases[i].untouched) << i;
  }
}

TEST_F(DoorTest, DataPacketLockIsAskedOnlyWithALength) {
  sim::Machine& m = tm_.machine();
  // Readings of a running total, so what counts is the step from one to the next.
  uint64_t asked[3] = {};
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* p = static_cast<_QVIOCPA_UTL_QUERY_SYSTEM_STATE*>(
        ctx.alloc(sizeof(_QVIOCPA_UTL_QUERY_SYSTEM_STATE)));
    auto* data = static_cast<u8*>(ctx.alloc(16));
    asked[0] = m.segment_lock_requests();
    d.ioctl(QV_IOCTL_UTL, QV_UTL_QUERY_SYSTEM_STATE, p, sizeof *p);
    asked[1] = m.segment_lock_requests();
    d.ioctl(QV_IOCTL_UTL, QV_UTL_QUERY_SYSTEM_STATE, p, sizeof *p, data, 16);
    asked[2] = m.segment_lock_requests();
    return 0;
  });
  // The packet p was passed in this call too, so the counter moves for a data packet and not for
  // the parameter packet.
  EXPECT_EQ(asked[1], asked[0]);
  EXPECT_EQ(asked[2], asked[1] + 1);
  EXPECT_EQ(m.vm().locks_taken(), m.vm().locks_released());  // what was granted was given back
}

TEST_F(DoorTest, PacketShorterThanItsRecordIsRefused) {
  struct Case {
    u8 category, function;
    // The full size of what the function reads and writes; the test sends one byte less.
    u32 record;
  } const cases[] = {
      {QV_IOCTL_SYS, QV_SYS_CALL, sizeof(_QVIOCPA_SYS_CALL)},
      {QV_IOCTL_UTL, QV_UTL_QUERY_SYSTEM_STATE, sizeof(_QVIOCPA_UTL_QUERY_SYSTEM_STATE)},
      {QV_IOCTL_UTL, QV_UTL_INIT_FINISHED, sizeof(_QVIOCPA_UTL_INIT_FINISHED)},
      {QV_IOCTL_UTL, QV_UTL_OS2PATHTOQV, sizeof(_QVIOCPA_LFS_OS2PATHTOQV)},
  };
  uint16_t status[4] = {}, missing[4] = {};
  bool untouched[4] = {};
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* p = static_cast<u8*>(ctx.alloc(1024));
    for (int i = 0; i < 4; i++) {
      std::memset(p, 0xAB, 1024);
      status[i] = d.ioctl(cases[i].category, cases[i].function, p, cases[i].record - 1);
      // No packet at all must get the same answer as one that is too short, without a look at
      // address 0.
      missing[i] = d.ioctl(cases[i].category, cases[i].function, nullptr, 0);
      untouched[i] = true;
      for (int j = 0; j < 1024; j++) untouched[i] = untouched[i] && p[j] == 0xAB;
    }
    return 0;
  });
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(status[i], 0x8113) << i;
    EXPECT_EQ(missing[i], 0x8113) << i;
    EXPECT_TRUE(untouched[i]) << i;
  }
}

TEST_F(DoorTest, PathOutsideEveryDriveLeavesTheLinuxPathAlone) {
  _QVIOCPA_LFS_OS2PATHTOQV t{};
  uint16_t status = 0;
  run_program([&](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* p = static_cast<_QVIOCPA_LFS_OS2PATHTOQV*>(ctx.alloc(sizeof t));
    std::memset(p, 'x', sizeof *p);  // no NUL in the path either
    status = d.ioctl(QV_IOCTL_UTL, QV_UTL_OS2PATHTOQV, p, sizeof *p);
    t = *p;
    return 0;
  });
  EXPECT_EQ(status, STDON);
  EXPECT_EQ(t.rc, -2);
  // Both strings are built with their lengths, since the field holds no NUL to end it, and so each
  // of its bytes is compared.
  EXPECT_EQ(std::string(t.qvpath, sizeof t.qvpath), std::string(sizeof t.qvpath, 'x'));
}

// ---- initialisation finished ----

struct Finish {
  // 1 just before the first request, 2 once it has come back: a program parked in the driver stays
  // at 1. It is atomic because tests read it while the program runs; the two results are read
  // after the program has ended.
  std::atomic<int> stage{0};
  s32 rc = 1, again = 1;
};

// The main function of a program that reports itself finished twice. The first request parks it,
// unless another program was there before; the second must come back at once. The program writes
// through f, so f has to live longer than the program.
sim::ProgramMain init_program(Finish* f, u32 flags) {
  return [f, flags](sim::ProgramContext& ctx) {
    Door d(ctx);
    auto* p =
        static_cast<_QVIOCPA_UTL_INIT_FINISHED*>(ctx.alloc(sizeof(_QVIOCPA_UTL_INIT_FINISHED)));
    p->rc = 77;
    p->exit_flags = flags;
    f->stage = 1;
    d.ioctl(QV_IOCTL_UTL, QV_UTL_INIT_FINISHED, p, sizeof *p);
    f->rc = p->rc;
    f->stage = 2;
    // Set again, so that the second answer cannot be the first one left over.
    p->rc = 77;
    d.ioctl(QV_IOCTL_UTL, QV_UTL_INIT_FINISHED, p, sizeof *p);
    f->again = p->rc;
    return 0;
  };
}

TEST_F(DoorTest, InitFinishedLetsOs2GoOnAndParksTheProgramUntilShutdownEnds) {
  boot();
  // The counter runs on over the life of the process, so the test looks for one more and not for a
  // fixed value.
  u32 syncs = qv_do_sync_calls;
  // Static because a failed ASSERT leaves the test while the program may still be parked with this
  // pointer.
  static Finish f;
  uint16_t pid = start_program(
      init_program(&f, QV_INIT_FINISHED_SIZES | QV_INIT_FINISHED_MEMSTAT | QV_INIT_FINISHED_SYNC),
      true);
  ASSERT_TRUE(wait_until([this] { return init_count_ == 0; }));
  EXPECT_NE(qv_sysstate & QV_SYS_INIT_DONE, 0u);
  EXPECT_EQ(qv_do_sync_calls, syncs + 1);
  std::string text = qv_printk_text();
  EXPECT_EQ(count(text, "Bytes in Code32 Segment"), 1u);
  EXPECT_EQ(count(text, "Number of memory objects"), 1u);
  shutdown(0);
  // Time for a program that was wrongly let go to reach stage 2. At clock factor 10 these 50 ms of
  // the host are half a second for the machine.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.stage, 1);  // still parked after the first SHUTDOWN
  shutdown(1);
  wait_program(pid);
  EXPECT_EQ(f.rc, 0);
  // The second request comes after the shutdown has ended and still must not park: it is told that
  // initialisation was already reported.
  EXPECT_EQ(f.again, QV_INIT_FINISHED_AGAIN);
}

class SlowInit : public DoorTest {
 protected:
  // A hundred machine seconds pass in one of the host, which keeps the wait for stable memory
  // short.
  SlowInit() : DoorTest(100.0) {}
};

TEST_F(SlowInit, SecondCallWhileTheFirstWaitsAnswersAtOnceAndOnlyTheFirstParks) {
  boot();
  static Finish first, second;
  uint16_t pid = start_program(init_program(&first, QV_INIT_FINISHED_WAIT_STABLE), true);
  // The message proves that the first caller is inside its wait. Started sooner, the other program
  // could be the first itself and would then be the one to park.
  ASSERT_TRUE(wait_until([] {
    return std::string(qv_printk_text()).find("Waiting for stable memory") != std::string::npos;
  }));
  uint16_t other = start_program(
      init_program(&second, QV_INIT_FINISHED_SIZES | QV_INIT_FINISHED_MEMSTAT), false);
  wait_program(other);
  EXPECT_EQ(second.rc, QV_INIT_FINISHED_AGAIN);
  EXPECT_EQ(init_count_, 0xFF);  // the first still waits
  ASSERT_TRUE(wait_until([this] { return init_count_ == 0; }, 10000));
  // OS/2 has been let go, yet the first caller is not back: the end of its wait leads into the
  // parking and not out of the call.
  EXPECT_EQ(first.stage, 1);
  std::string text = qv_printk_text();
  EXPECT_EQ(count(text, "Waiting for stable memory"), 1u);
  // The second program asked for this text with its flags; a request answered with
  // QV_INIT_FINISHED_AGAIN does none of the work they name.
  EXPECT_EQ(count(text, "Bytes in Code32 Segment"), 0u);
  shutdown(0);
  shutdown(1);
  wait_program(pid);
  EXPECT_EQ(first.rc, 0);
}

TEST_F(SlowInit, ShutdownOverWhileTheCallerWaitsStillLetsItReturn) {
  boot();
  static Finish f;
  uint16_t pid = start_program(init_program(&f, QV_INIT_FINISHED_WAIT_STABLE), true);
  ASSERT_TRUE(wait_until([] {
    return std::string(qv_printk_text()).find("Waiting for stable memory") != std::string::npos;
  }));
  // Both shutdown steps come before the caller parks, so it has to find the shutdown already over;
  // waiting for a wake-up that has passed would hold it for good.
  shutdown(0);
  shutdown(1);
  wait_program(pid);
  EXPECT_EQ(f.rc, 0);
  EXPECT_EQ(init_count_, 0);
}

TEST_F(DoorTest, ProgramWithoutALinuxTaskPollsUntilShutdownEnds) {
  static Finish f;
  // There is no boot and the program is not captured, so no Linux task can be put to sleep on its
  // behalf. The outcome must still be that of a parked one: stage 1 until the second shutdown
  // step, then 0.
  uint16_t pid = start_program(init_program(&f, 0), false);
  ASSERT_TRUE(wait_until([this] { return init_count_ == 0; }));
  shutdown(0);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(f.stage, 1);
  shutdown(1);
  wait_program(pid);
  EXPECT_EQ(f.rc, 0);
  EXPECT_EQ(f.again, QV_INIT_FINISHED_AGAIN);
}

}  // namespace
