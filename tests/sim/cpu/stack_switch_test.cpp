/*
 * Switches from the native stack to a separately mapped one and back, and compares the stack
 * pointers that the external helpers record with what on_flat saw in between. Addresses are
 * handled as 32-bit values throughout.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include "sim/cpu/stack_switch.h"
#include "tests/sim/cpu/rig.h"

extern "C" {
uint32_t stack_round_trip(uint32_t flat_top, void (*on_flat)());
uint32_t stack_plain_return();
extern uint32_t rt_native_before, rt_native_after, rt_flat_esp;
}

namespace sim::test {
namespace {

// Starts true, so the later check fails if on_flat never ran.
bool g_native_on_flat = true;
uintptr_t g_flat_local = 0;
uint32_t g_slot_on_flat = 0;

// Runs on the flat stack: no host library here.
void on_flat() {
  // Volatile keeps the variable in stack memory, so its address tells which stack is in use.
  volatile int local = 0;
  g_flat_local = reinterpret_cast<uintptr_t>(&local);
  g_native_on_flat = on_native_stack();
  g_slot_on_flat = *sim_stack_switch_slot();
}

TEST(SimStackSwitch, RoundTripReturnsOnTheNewStackAndBackWithRegistersKept) {
  Rig rig;
  constexpr uint32_t kFlatSize = 64 * 1024;
  void* flat = mmap(nullptr, kFlatSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                    -1, 0);
  ASSERT_NE(flat, MAP_FAILED);
  // The stack grows downward, so it starts one past the mapping's last byte.
  uint32_t top = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(flat)) + kFlatSize;

  EXPECT_TRUE(on_native_stack());
  EXPECT_EQ(stack_round_trip(top, on_flat), 1u);
  EXPECT_EQ(rt_flat_esp, top);
  EXPECT_EQ(rt_native_after, rt_native_before);
  EXPECT_GE(g_flat_local, top - kFlatSize);
  EXPECT_LT(g_flat_local, top);
  EXPECT_FALSE(g_native_on_flat);
  // Saved as the native stack pointer after the return, argument popped.
  EXPECT_EQ(g_slot_on_flat, rt_native_before);
  // A zero slot means nothing is saved, the state the plain-return test needs.
  EXPECT_EQ(*sim_stack_switch_slot(), 0u);
  munmap(flat, kFlatSize);
}

TEST(SimStackSwitch, SwitchBackWithNothingSavedIsAPlainReturn) {
  EXPECT_EQ(stack_plain_return(), 0u);
}

}  // namespace
}  // namespace sim::test
