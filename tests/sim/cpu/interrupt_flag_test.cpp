// The interrupt flag as the driver changes it (leaf routines over one word): interrupts raised
// at random while driver code on a flat stack toggles the flag every way it can.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "os2/cpu.h"
#include "os2/devhlp.h"
#include "os2/stub16.h"
#include "sim/cpu/interrupts.h"
#include "sim/harness.h"

namespace {

using namespace tavro;

constexpr int kLines[] = {3, 5, 7};
constexpr int kRaisesPerLine = 300;

// Set by the driver loop only while it holds IF clear (after its cli, before its sti).
volatile int g_if_clear = 0;
std::atomic<bool> g_stop{false};
std::atomic<uint32_t> g_rounds{0};
std::atomic<int> g_wrong_flags{0};       // save_flags disagreed with what the loop did
std::atomic<int> g_taken_with_if_clear{0};
std::atomic<int> g_handler_with_if_set{0};
std::atomic<int> g_handled[16];

void spin(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) asm volatile("" ::: "memory");
}

void hold_clear(uint32_t n) {
  g_if_clear = 1;
  if (!cpu_irqs_disabled()) g_wrong_flags.fetch_add(1);
  spin(n);
  g_if_clear = 0;
}

// Driver code: every form of the flag change, with machine calls on both sides of it.
void toggle_until_stopped(void*) {
  for (uint32_t i = 0; !g_stop.load(std::memory_order_relaxed); ++i) {
    uint32_t n = (i * 37) % 200;
    switch (i % 5) {
      case 0:
        cpu_cli();
        hold_clear(n);
        cpu_sti();
        break;
      case 1: {
        u32 flags = cpu_save_flags();
        cpu_cli();
        hold_clear(n);
        cpu_restore_flags(flags);
        break;
      }
      case 2: {  // nested save and restore: the inner restore keeps IF clear
        cpu_cli();
        g_if_clear = 1;
        u32 inner = cpu_save_flags();
        cpu_cli();
        spin(n);
        cpu_restore_flags(inner);
        hold_clear(n);
        cpu_sti();
        break;
      }
      case 3:  // a machine call with IF clear, the stop deferred across it
        cpu_cli();
        g_if_clear = 1;
        inb(0x61);
        hold_clear(n);
        cpu_sti();
        break;
      default:  // a machine call with IF set
        inb(0x61);
        spin(n);
        if (cpu_irqs_disabled()) g_wrong_flags.fetch_add(1);
        break;
    }
    g_rounds.fetch_add(1, std::memory_order_relaxed);
  }
}

void irq_stub(stub16_regs* r) {
  int line = static_cast<int>(r->eax);
  if (g_if_clear) g_taken_with_if_clear.fetch_add(1);
  if (!cpu_irqs_disabled()) g_handler_with_if_set.fetch_add(1);
  g_handled[line].fetch_add(1);
  DevHlp_EndOfInterrupt(line);
  r->flags &= ~X86_EFLAGS_CF;
}

// Raises the line at random gaps, each time waiting until its handler has run.
int raise_and_count_lost(sim::TestMachine& tm, int line, unsigned seed) {
  std::mt19937 random(seed);
  int lost = 0;
  for (int i = 1; i <= kRaisesPerLine; ++i) {
    timespec gap{0, static_cast<long>(random() % 200) * 1000};
    nanosleep(&gap, nullptr);
    tm.raise_irq(line);
    timespec poll{0, 20 * 1000};
    for (int wait = 0; wait < 100000 && g_handled[line].load() < i; ++wait) nanosleep(&poll, nullptr);
    if (g_handled[line].load() < i) {
      ++lost;
      break;
    }
  }
  return lost;
}

TEST(InterruptFlag, RandomInterruptsWhileDriverCodeTogglesTheFlagAreTakenOnceEachWithIfSet) {
  sim::TestMachine tm;
  u32 stub = tm.machine().far16_of_code(reinterpret_cast<u32>(&irq_stub));
  tm.ring0([&] {
    for (int line : kLines) {
      devhlp_regs r = {};
      r.fn = DevHlp_SetIRQ;
      r.ebx = line;
      r.eax = stub;
      ASSERT_EQ(DevHlp(&r), 0);
    }
  });
  std::thread driver([&] { tm.on_flat_stack(toggle_until_stopped, nullptr); });
  std::vector<int> lost(std::size(kLines));
  std::vector<std::thread> raisers;
  for (size_t i = 0; i < std::size(kLines); ++i)
    raisers.emplace_back([&, i] { lost[i] = raise_and_count_lost(tm, kLines[i], 1000 + i); });
  for (std::thread& t : raisers) t.join();
  g_stop = true;
  driver.join();
  // A line counts as taken once its handlers have returned.
  auto& irqs = tm.machine().interrupts();
  for (int wait = 0; wait < 5000; ++wait) {
    bool all = true;
    for (int line : kLines) all = all && irqs.taken(line) >= uint64_t(kRaisesPerLine);
    if (all) break;
    usleep(1000);
  }

  for (size_t i = 0; i < std::size(kLines); ++i) {
    int line = kLines[i];
    SCOPED_TRACE(line);
    EXPECT_EQ(lost[i], 0);
    EXPECT_EQ(g_handled[line].load(), kRaisesPerLine);
    EXPECT_EQ(irqs.taken(line), uint64_t(kRaisesPerLine));
    EXPECT_EQ(irqs.eoi_count(line), uint32_t(kRaisesPerLine));
  }
  EXPECT_EQ(g_taken_with_if_clear.load(), 0);
  EXPECT_EQ(g_handler_with_if_set.load(), 0);
  EXPECT_EQ(g_wrong_flags.load(), 0);
  EXPECT_GT(g_rounds.load(), 0u);
}

}  // namespace
