// A machine ready for the host's threads (host_threads_prep.h), and helpers to run driver code
// on flat stacks and on ring-0 threads of its own.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "asm/thread_info.h"
#include "tests/dev32/host_threads_prep.h"
#include "dev32/qventry.h"
#include "os2/qvvars.h"
#include "sim/harness.h"
#include "sim/os2/threads.h"
#include "sim/memory/vm.h"

namespace host_threads {

using namespace tavro;

inline uint32_t here_base() {
  return reinterpret_cast<uint32_t>(__builtin_frame_address(0)) & ~8191u;
}

// Far above any real wait of a test: a wait for the machine that lasts this long is a hang,
// reported with the machine's state.
constexpr int kWaitBoundMs = 10000;

class HostThreads : public ::testing::Test {
 protected:
  explicit HostThreads(double clock_factor = 1.0) : HostThreads(config(clock_factor)) {}
  explicit HostThreads(const sim::MachineConfig& config) : tm_(config) {
    prepare_host_threads(tm_);
    tm_.bound_waits(kWaitBoundMs);
  }

  static sim::MachineConfig config(double factor) {
    sim::MachineConfig c;
    c.clock_factor = factor;
    return c;
  }

  // body as driver code on a flat stack whose thread_info names `task`; it must not call the
  // C library.
  void on_flat(const std::function<void()>& body, void* task = nullptr) {
    tm_.on_flat(body, task);
  }

  // A ring-0 thread of the machine running `routine` (driver code, native stack).
  uint32_t start_thread(void (*routine)()) {
    uint32_t tid = 0;
    EXPECT_NE(tm_.machine().threads().create_ring0(&tid, routine), 0u);
    return tid;
  }

  // An 8 KB-aligned stack block in fixed memory.
  thread_info* new_stack() {
    uint32_t block = 0;
    EXPECT_EQ(tm_.machine().vm().alloc(VMDHA_FIXED, 16384, 0xFFFFFFFF, &block), 0);
    auto* ti = reinterpret_cast<thread_info*>(ZAV_AlignMemory(block));
    *ti = {};
    return ti;
  }

  static bool wait_until(const std::function<bool()>& done, int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  sim::TestMachine tm_;
};

}  // namespace host_threads
