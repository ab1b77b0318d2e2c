// A machine for tests: boots the simulated OS/2 machine in this process, binds the driver
// library linked into the test to it, and runs test code where the driver would run: at
// ring 0 on a ring-0 thread, at ring 3 in a program, or on a flat 8 KB stack with a prepared
// thread_info (for code that needs a Linux `current`). One at a time in a process, each over
// the driver's data as it was loaded.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "sim/machine.h"

namespace sim {

class TestMachine {
 public:
  explicit TestMachine(const MachineConfig& config = {});
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  Machine& machine() { return machine_; }

  // Runs `body` on a new ring-0 thread (it holds the processor) and waits for it to end.
  // The body is host code: it may use the C library and cannot be parked by an interrupt.
  void ring0(const std::function<void()>& body);
  // Runs `body` as the first thread of a new program process (ring 3) and waits for it.
  void ring3(const std::function<void()>& body);
  // Runs fn(arg) as driver code at ring 0 on a flat 8 KB stack whose thread_info names
  // `task`. fn must not call the C library: it records results for the test to check after
  // (the test programs' stack guard, tests/stack_guard.cpp, stops a test whose body does).
  void on_flat_stack(void (*fn)(void*), void* arg, void* task = nullptr);
  // The same for a body with captures; the same rule holds for it.
  void on_flat(const std::function<void()>& body, void* task = nullptr);
  // Bounds every wait of ring0(), ring3() and the runs on flat stacks to `ms` of host time
  // (0, the default: no bound). A body still running then is taken for a hang: it is reported
  // with the machine's state and what `describe` adds (the test's own account of its tasks),
  // and the process ends.
  void bound_waits(int ms, std::function<std::string()> describe = {});
  int wait_bound_ms() const { return bound_ms_; }
  // The processor's holder and queue and the blocked threads, as lines; `name` may name the
  // ids threads block on.
  std::string state(const std::function<std::string(uint32_t)>& name = {});
  // Reports that `what` did not end within the bound, as above, and ends the process.
  [[noreturn]] void hang(const std::string& what);
  // Raises an interrupt line; it is taken as soon as the processor allows it.
  void raise_irq(int line);
  // The text screen as 25 lines.
  std::string screen();

 private:
  // Before the machine: it starts from the driver as loaded (sim/driver_load.h).
  struct AsLoaded {
    AsLoaded();
  } as_loaded_;
  Machine machine_;
  int bound_ms_ = 0;
  std::function<std::string()> describe_;
};

}  // namespace sim
