/*
 * Starts threads on a simulated machine and checks their identity, their stacks and the ways they
 * end. Thread routines are plain functions without arguments, so a test stores its Rig in g_rig
 * before it creates a thread that needs it, and results come back through globals. Because the
 * threads run on their own, the tests wait with eventually or join before they read those results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "tests/sim/cpu/rig.h"

namespace sim::test {
namespace {

Rig* g_rig;

// What one thread saw of itself. The fields are plain except done, which is stored last: a reader
// that has seen done as true may read the others.
struct Seen {
  uint16_t pid = 0, tid = 0, lis_pid = 0, lis_tid = 0;
  uintptr_t stack = 0;
  bool native = false;
  std::atomic<bool> done{false};
};
Seen g_seen[6];
// Each thread takes the next index, so the six threads fill slots 0 to 5 without sharing one.
std::atomic<int> g_next{0};

void look_around() {
  Seen& s = g_seen[g_next.fetch_add(1)];
  ThreadContext* me = current_thread();
  s.pid = me->pid;
  s.tid = me->tid;
  s.lis_pid = g_rig->lis.LIS_CurProcID;
  s.lis_tid = g_rig->lis.LIS_CurThrdID;
  // The address of a local tells which stack the thread runs on; volatile keeps the variable in
  // memory.
  volatile int local = 0;
  s.stack = reinterpret_cast<uintptr_t>(&local);
  s.native = on_native_stack();
  s.done = true;
}

TEST(SimThreads, RingZeroThreadsRunInTheSystemProcessWithUniqueIdsOnTheirOwnStacks) {
  Rig rig;
  g_rig = &rig;
  std::set<uint32_t> ids;
  for (int i = 0; i < 6; ++i) {
    uint32_t tid = 0;
    ASSERT_NE(rig.threads.create_ring0(&tid, look_around), 0u);
    EXPECT_NE(tid, 0u);
    ids.insert(tid);
  }
  EXPECT_EQ(ids.size(), 6u);
  std::set<uint32_t> seen_ids;
  for (Seen& s : g_seen) {
    ASSERT_TRUE(eventually([&] { return s.done.load(); }));
    EXPECT_EQ(s.pid, Threads::kSystemPid);
    EXPECT_EQ(s.lis_pid, s.pid);
    EXPECT_EQ(s.lis_tid, s.tid);
    EXPECT_GE(s.stack, kStackBase);
    EXPECT_LT(s.stack, kStackLimit);
    EXPECT_TRUE(s.native);
    seen_ids.insert(s.tid);
  }
  EXPECT_EQ(seen_ids, ids);
  ASSERT_TRUE(eventually([&] { return rig.threads.live_threads() == 0; }));
}

// Service 151 from nested frames goes straight back to the start: no frame is unwound.
std::atomic<int> g_destructors{0};
std::atomic<bool> g_after_exit{false};
struct Frame {
  ~Frame() { g_destructors.fetch_add(1); }
};

// nest(5) builds six Frames, for depths 5 down to 0, before the innermost call ends the thread.
// Had exit_current returned or unwound, destructors would have been counted.
void nest(int depth) {
  Frame f;
  if (depth == 0) g_rig->threads.exit_current();
  if (depth > 0) nest(depth - 1);
}

void end_from_deep_inside() {
  nest(5);
  g_after_exit = true;
}

void just_return() {}

TEST(SimThreads, ThreadEndFromNestedFramesReturnsToItsStart) {
  Rig rig;
  g_rig = &rig;
  ASSERT_NE(rig.threads.create_ring0(nullptr, end_from_deep_inside), 0u);
  ASSERT_TRUE(eventually([&] { return rig.threads.live_threads() == 0; }));
  EXPECT_FALSE(g_after_exit.load());
  EXPECT_EQ(g_destructors.load(), 0);
  // The token went on with the ended thread: another thread still gets it.
  KernelEntry ring0(rig.cpu);
  EXPECT_TRUE(rig.cpu.holds_token());
}

TEST(SimThreads, RoutineThatReturnsEndsItsThread) {
  Rig rig;
  ASSERT_NE(rig.threads.create_ring0(nullptr, just_return), 0u);
  ASSERT_TRUE(eventually([&] { return rig.threads.live_threads() == 0; }));
  // A null routine is refused with 0, the same value the other tests treat as failure.
  EXPECT_EQ(rig.threads.create_ring0(nullptr, nullptr), 0u);
}

TEST(SimThreads, LisShowsTheThreadThatHoldsTheToken) {
  Rig rig;
  g_rig = &rig;
  uint16_t child = rig.threads.create_process(rig.program);
  tavro::os2_lis inside{};
  ThreadContext* program_thread = nullptr;
  uint16_t tid = rig.threads.start_thread(child, [&] {
    program_thread = current_thread();
    // The LIS follows the token, so the thread must enter the kernel before copying it and copy
    // while it still holds the token.
    KernelEntry ring0(rig.cpu);
    inside = rig.lis;
  });
  ASSERT_NE(tid, 0);
  // The thread writes to inside by reference, so it has to finish before the checks read it.
  rig.threads.join(child, tid);
  EXPECT_EQ(inside.LIS_CurProcID, child);
  EXPECT_EQ(inside.LIS_ParProcID, rig.program);
  EXPECT_EQ(inside.LIS_CurThrdID, tid);
  EXPECT_NE(child, Threads::kSystemPid);

  KernelEntry ring0(rig.cpu);
  EXPECT_EQ(rig.lis.LIS_CurProcID, rig.program);
  EXPECT_EQ(rig.lis.LIS_CurThrdID, rig.self->tid);
}

TEST(SimThreads, ProgramThreadsOfAnUnknownProcessAreRefused) {
  Rig rig;
  EXPECT_EQ(rig.threads.start_thread(999, [] {}), 0);
  EXPECT_EQ(rig.threads.start_thread(Threads::kSystemPid, [] {}), 0);
}

// The machine stops threads blocked for good, through their start frame.
void block_forever() {
  g_rig->events.proc_block(0x9000, Events::kForever, false);
  g_after_exit = true;
}

// The Rig is on the heap so that the test can destroy it midway and still check afterwards that
// the blocked routine never went on.
TEST(SimThreads, MachineStopEndsThreadsBlockedForGood) {
  auto rig = std::make_unique<Rig>();
  g_rig = rig.get();
  ASSERT_NE(rig->threads.create_ring0(nullptr, block_forever), 0u);
  // Stopping the machine earlier could catch the thread before it blocks, which would not test the
  // same thing.
  ASSERT_TRUE(eventually([&] { return rig->events.blocked_on(0x9000) == 1; }));
  rig.reset();
  EXPECT_FALSE(g_after_exit.load());
}

}  // namespace
}  // namespace sim::test
