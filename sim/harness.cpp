/*
 * Runs test bodies inside a simulated machine and waits for each to end. Ring-0 bodies reach their
 * thread through globals guarded by g_lock, and the flat-stack runs are ring-0 bodies that switch
 * stacks before calling the test's function. Ring-3 bodies get a process of their own and are
 * joined. When a bound is set and a wait exceeds it, the process aborts with a report.
 */
#include "sim/harness.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "os2/devhlp.h"
#include "sim/driver_load.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/flat_stack.h"
#include "sim/cpu/interrupts.h"
#include "sim/cpu/stack_switch.h"
#include "sim/memory/vm.h"
#include "sim/os2/events.h"
#include "sim/os2/screen.h"
#include "sim/os2/threads.h"

namespace sim {
namespace {

// The one body a ring-0 thread of the harness runs; ring0() runs one at a time.
std::mutex g_lock;
std::condition_variable g_done_cv;
// Borrowed from the caller of ring0(), which must therefore not return before the body has ended.
const std::function<void()>* g_body = nullptr;
bool g_done = false;

// The thread is started with a plain function and no argument, so the body comes through g_body.
void ring0_trampoline() {
  const std::function<void()>* body;
  {
    std::lock_guard g(g_lock);
    body = g_body;
  }
  {
    MachineCode host_code;
    (*body)();
  }
  std::lock_guard g(g_lock);
  g_done = true;
  g_done_cv.notify_all();
}

}  // namespace

// as_loaded_ is declared before machine_, so this runs before the machine's constructor.
TestMachine::AsLoaded::AsLoaded() { driver_data_for_machine(); }

TestMachine::TestMachine(const MachineConfig& config) : machine_(config) {
  std::string error;
  if (!machine_.bind_linked_driver(&error)) {
    std::fprintf(stderr, "harness: %s\n", error.c_str());
    std::abort();
  }
  // What the INIT packet would hand the driver.
  tavro::DevHelpFnPtr = machine_.devhlp_entry();
}

TestMachine::~TestMachine() = default;

void TestMachine::ring0(const std::function<void()>& body) {
  static std::mutex one_at_a_time;
  // Held until the body ends, so a body must not itself call ring0() or a flat-stack run: it would
  // wait here for its own end.
  std::lock_guard serial(one_at_a_time);
  {
    std::lock_guard g(g_lock);
    g_body = &body;
    // Reset before the thread starts; a true left by the previous run would end the wait at once.
    g_done = false;
  }
  uint32_t tid = 0;
  if (!machine_.threads().create_ring0(&tid, ring0_trampoline)) {
    std::fprintf(stderr, "harness: no ring-0 thread\n");
    std::abort();
  }
  std::unique_lock lk(g_lock);
  if (bound_ms_ <= 0) {
    g_done_cv.wait(lk, [] { return g_done; });
    return;
  }
  if (!g_done_cv.wait_for(lk, std::chrono::milliseconds(bound_ms_), [] { return g_done; })) {
    // hang() calls the test's describe_, which should not run with this lock held.
    lk.unlock();
    hang("a body run at ring 0");
  }
}

void TestMachine::bound_waits(int ms, std::function<std::string()> describe) {
  bound_ms_ = ms;
  describe_ = std::move(describe);
}

std::string TestMachine::state(const std::function<std::string(uint32_t)>& name) {
  std::string s = machine_.cpu().describe() + "\n";
  s += machine_.events().describe(name);
  s += "threads alive: " + std::to_string(machine_.threads().live_threads()) + "\n";
  return s;
}

void TestMachine::hang(const std::string& what) {
  std::string report = "harness: " + what + " did not end within " + std::to_string(bound_ms_) +
                       " ms: the machine hangs\n";
  // A describe_ that is set supplies all the rest of the report; state() is used only without one,
  // so a describer that wants the machine's state calls state() itself.
  report += describe_ ? describe_() : state();
  std::fprintf(stderr, "%s", report.c_str());
  std::fflush(stderr);
  std::abort();
}

void TestMachine::ring3(const std::function<void()>& body) {
  Threads& threads = machine_.threads();
  uint16_t pid = threads.create_process();
  uint16_t tid = threads.start_thread(pid, body);
  if (!tid) {
    std::fprintf(stderr, "harness: no program thread\n");
    std::abort();
  }
  // -1 asks for no bound. A join that fails is reported as a hang.
  if (!threads.join(pid, tid, bound_ms_ > 0 ? bound_ms_ : -1)) hang("a body run at ring 3");
}

void TestMachine::on_flat_stack(void (*fn)(void*), void* arg, void* task) {
  ring0([&] {
    uint32_t block = 0;
    // Twice the stack size always contains one aligned stack, which a thread_info found by masking
    // the stack pointer needs. With 8 KB stacks, a block at 0x12345000 gives base 0x12346000 and
    // ends at 0x12349000.
    if (machine_.vm().alloc(tavro::VMDHA_FIXED, 2 * kFlatStackSize, kAnyPhys, &block) != 0) {
      std::fprintf(stderr, "harness: no memory for a flat stack\n");
      std::abort();
    }
    uint32_t base = (block + kFlatStackSize - 1) & ~(kFlatStackSize - 1);
    uint32_t top = prepare_flat_stack(reinterpret_cast<void*>(base), task);
    // As the kernel's stack-switch routine would: remember where the native stack is, so
    // that machine calls made from the flat stack run back on it.
    volatile char here = 0;
    *sim_stack_switch_slot() = (reinterpret_cast<uint32_t>(&here) - 4096) & ~15u;
    {
      DriverCode driver;
      run_on_stack(top, fn, arg);
    }
    *sim_stack_switch_slot() = 0;
    // Frees the address the allocation returned, not the aligned base.
    machine_.vm().free(block);
  });
}

void TestMachine::on_flat(const std::function<void()>& body, void* task) {
  // The body travels as a plain pointer; it stays valid because on_flat_stack() returns only after
  // the call.
  on_flat_stack([](void* b) { (*static_cast<const std::function<void()>*>(b))(); },
                const_cast<std::function<void()>*>(&body), task);
}

void TestMachine::raise_irq(int line) { machine_.interrupts().raise(line); }

std::string TestMachine::screen() { return machine_.screen().render(); }

}  // namespace sim
