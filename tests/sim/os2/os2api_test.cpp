// Memory objects of programs: owned by the process that allocated them, and freed only while
// no ring-0 code runs, as OS/2 frees memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "os2/devhlp.h"
#include "sim/cpu/cpu.h"
#include "sim/harness.h"
#include "sim/memory/vm.h"
#include "sim/os2/os2api.h"
#include "sim/os2/threads.h"

namespace {

using namespace std::chrono_literals;

// Two Os2Api objects with different process ids act on one allocation from the same thread.
// Results are collected in ring 3 and checked after it ends.
TEST(MemoryObjects, OnlyTheOwnerFreesAndOnlyOnce) {
  sim::TestMachine tm;
  sim::Os2 os2(tm.machine());
  sim::Vm& vm = tm.machine().vm();
  uint32_t at = 0;
  uint16_t rc[6] = {};
  bool mapped = false, gone = false;
  tm.ring3([&] {
    uint16_t pid = sim::current_thread()->pid;
    sim::Os2Api owner(os2, pid), other(os2, pid + 1);
    void* base = nullptr;
    rc[0] = owner.DosAllocMem(&base, 0x1800);
    // Saved here because base is passed again to the zero-size request below.
    at = reinterpret_cast<uint32_t>(base);
    mapped = vm.low_handed_out(at, 0x1800);
    rc[1] = owner.DosAllocMem(&base, 0);
    rc[2] = other.DosFreeMem(reinterpret_cast<void*>(at));
    // Only the exact start address frees an object; one inside it is refused, even for the owner.
    rc[3] = owner.DosFreeMem(reinterpret_cast<void*>(at + 16));
    rc[4] = owner.DosFreeMem(reinterpret_cast<void*>(at));
    gone = !vm.low_handed_out(at, 1);
    rc[5] = owner.DosFreeMem(reinterpret_cast<void*>(at));
  });
  EXPECT_EQ(rc[0], 0);
  EXPECT_EQ(at % 0x10000, 0u);
  EXPECT_TRUE(mapped);
  EXPECT_EQ(rc[1], sim::os2::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(rc[2], sim::os2::ERROR_INVALID_ADDRESS);
  EXPECT_EQ(rc[3], sim::os2::ERROR_INVALID_ADDRESS);
  EXPECT_EQ(rc[4], 0);
  EXPECT_TRUE(gone);
  EXPECT_EQ(rc[5], sim::os2::ERROR_INVALID_ADDRESS);
}

// The program thread asks to free its page while this ring-0 code runs, and the page must stay
// mapped until the code blocks.
TEST(MemoryObjects, FreeWaitsUntilRingZeroCodeBlocks) {
  sim::TestMachine tm;
  sim::Os2 os2(tm.machine());
  sim::Machine& m = tm.machine();
  uint16_t pid = m.threads().create_process();
  std::atomic<uint32_t> base{0};
  std::atomic<bool> freed{false};
  // Both start at the value that fails, so a check that never ran can't pass.
  bool mapped_while_running = false, mapped_after_block = true;
  tm.ring0([&] {
    uint16_t tid = m.threads().start_thread(pid, [&] {
      sim::Os2Api api(os2, pid);
      void* p = nullptr;
      api.DosAllocMem(&p, 0x1000);
      base = reinterpret_cast<uint32_t>(p);
      api.DosFreeMem(p);
      freed = true;
    });
    while (!base) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // the program asks to free meanwhile
    mapped_while_running = !freed && m.vm().verify_access(base, 1, false);
    // Blocks for 10 ms on an id that nobody runs; giving up the processor here is what lets the
    // pending free finish.
    tavro::devhlp_regs r = {};
    r.fn = tavro::DevHlp_ProcBlock;
    r.ebx = 0x1234;
    r.edi = 10;
    m.devhlp(&r);
    while (!freed) std::this_thread::yield();
    mapped_after_block = m.vm().verify_access(base, 1, false);
    // The thread's function captures locals by reference, so it must end before they go away.
    m.threads().join(pid, tid);
  });
  EXPECT_TRUE(mapped_while_running);
  EXPECT_FALSE(mapped_after_block);
}

}  // namespace
