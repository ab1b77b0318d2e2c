/*
 * Checks that one thread at a time runs in ring 0 and that waiting threads get the token in the
 * order they queued. Kernel threads first gather on one event, then compete with program threads
 * that enter ring 0 repeatedly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "tests/sim/cpu/rig.h"

namespace sim::test {
namespace {

constexpr int kRingZero = 8;
constexpr int kPrograms = 4;
constexpr int kRounds = 200;
constexpr uint32_t kGate = 0x1000;
constexpr uint32_t kYield = 0x2000;

Rig* g_rig;
std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_next_index{0};
std::mutex g_order_lock;  // taken only by machine-side test code, never while parkable
std::vector<int> g_blocked_order, g_run_order;

void inside_ring0() {
  // fetch_add gives the earlier value, so anything but 0 means another thread was already inside.
  if (g_inside.fetch_add(1) != 0) g_overlaps.fetch_add(1);
  // The empty asm keeps the compiler from dropping the loop, which widens the window for an
  // overlap.
  for (int spin = 0; spin < 200; ++spin) asm volatile("" ::: "memory");
  g_inside.fetch_sub(1);
}

void contender() {
  int index = g_next_index.fetch_add(1);
  {
    MachineCode machine;
    std::lock_guard g(g_order_lock);
    g_blocked_order.push_back(index);
  }
  g_rig->events.proc_block(kGate, Events::kForever, false);
  {
    MachineCode machine;
    std::lock_guard g(g_order_lock);
    g_run_order.push_back(index);
  }
  for (int round = 0; round < kRounds; ++round) {
    inside_ring0();
    // Nothing runs kYield, so the zero timeout ends the block and the call serves only to give
    // others a turn.
    g_rig->events.proc_block(kYield, 0, false);
  }
}

TEST(SimToken, RingZeroIsExclusiveAndReadyThreadsGetItInOrder) {
  Rig rig;
  g_rig = &rig;
  for (int i = 0; i < kRingZero; ++i) ASSERT_NE(rig.threads.create_ring0(nullptr, contender), 0u);
  // All eight must be blocked first, or proc_run would wake fewer and some would sleep forever.
  ASSERT_TRUE(eventually([&] { return rig.events.blocked_on(kGate) == kRingZero; }));

  std::vector<uint16_t> programs;
  for (int i = 0; i < kPrograms; ++i) {
    programs.push_back(rig.threads.start_thread(rig.program, [&rig] {
      for (int round = 0; round < kRounds; ++round) {
        KernelEntry ring0(rig.cpu);
        DriverCode driver;
        inside_ring0();
      }
    }));
  }
  {
    KernelEntry ring0(rig.cpu);
    EXPECT_EQ(rig.events.proc_run(kGate), static_cast<uint32_t>(kRingZero));
  }
  for (uint16_t tid : programs) rig.threads.join(rig.program, tid);
  ASSERT_TRUE(eventually([&] { return rig.threads.live_threads() == 0; }));

  EXPECT_EQ(g_overlaps.load(), 0);
  EXPECT_EQ(g_run_order, g_blocked_order);
}

TEST(SimToken, ReleasingHandsTheTokenToTheFirstThreadWaiting) {
  Rig rig;
  std::vector<int> order;
  std::vector<uint16_t> tids;
  {
    // While the test holds the token the new threads can only queue; leaving this scope starts the
    // handover, so the joins come after it.
    KernelEntry ring0(rig.cpu);
    // Each program thread queues for the token before the next one starts.
    for (int i = 0; i < 5; ++i) {
      tids.push_back(rig.threads.start_thread(rig.program, [&, i] {
        KernelEntry mine(rig.cpu);
        // Needs no lock, because the token lets in one thread at a time.
        order.push_back(i);
      }));
      // Waiting for i + 1 ready threads fixes the queue order before the next thread starts.
      ASSERT_TRUE(eventually([&] { return rig.cpu.ready_count() == size_t(i + 1); }));
    }
  }
  for (uint16_t tid : tids) rig.threads.join(rig.program, tid);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace sim::test
