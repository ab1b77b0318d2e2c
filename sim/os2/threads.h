// OS/2 processes and threads of the machine.
//
// Ring-0 threads are what the virtual device helper services create for the driver: each
// starts at its routine on a native stack of its own in the machine's stack range, belongs to
// the system process, and takes the processor token like any other thread at ring 0. Ending
// one (service 151) jumps back to the thread's start frame, so no driver frame is unwound.
// Program threads run a host function at ring 3 (no token) and enter ring 0 for a call.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "sim/cpu/cpu.h"
#include "sim/memory/address_space.h"

namespace sim {

class Events;

class Threads {
 public:
  static constexpr uint16_t kSystemPid = 1;        // the process of every ring-0 thread
  static constexpr uint32_t kStackSize = 256 * 1024;

  Threads(Cpu& cpu, Events& events);
  ~Threads();  // stop_all
  // Stops the machine's threads: those waiting for the token or blocked leave through their
  // start frame; then all are joined. Until they have left they may still call in: a thread
  // asked for meanwhile is refused.
  void stop_all();
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  // Service 150: a ring-0 thread that runs `routine` (a driver routine without arguments).
  // Stores the new thread id and answers non-zero; answers 0 when no thread can be made.
  uint32_t create_ring0(uint32_t* tid_out, void (*routine)());
  // Service 151: ends the calling thread; never returns.
  [[noreturn]] void exit_current();

  // A new program process (pid > kSystemPid); `parent` 0 for none.
  uint16_t create_process(uint16_t parent = 0);
  // A thread of process `pid` running `body` at ring 3. Answers its tid, 0 for an unknown
  // process or when no thread can be made.
  uint16_t start_thread(uint16_t pid, std::function<void()> body);
  // Waits until thread `tid` of `pid` has ended; with `within_ms` (host time) at most that
  // long, false when it still runs then.
  bool join(uint16_t pid, uint16_t tid, int within_ms = -1);
  // Adopts the calling host thread (a test, the harness) as a ring-3 thread of `pid`
  // (created when unknown). Answers its context; detach_current undoes it.
  ThreadContext* attach_current(uint16_t pid);
  void detach_current();

  // Threads of the machine not yet ended (joined or not).
  size_t live_threads();

 private:
  struct Record;
  static void* thread_main(void* arg);
  static void leave_on_stop(ThreadContext* t);
  uint16_t next_tid_locked(uint16_t pid);
  Record* launch(uint16_t pid, bool ring0, void (*routine)(), std::function<void()> body);
  void reap(bool all);

  Cpu& cpu_;
  Events& events_;
  RangeAllocator stacks_{kStackBase, kStackLimit};
  std::mutex lock_;
  std::map<uint16_t, uint16_t> next_tid_;   // pid -> next thread id
  std::map<uint16_t, uint16_t> parent_;
  uint16_t next_pid_ = kSystemPid + 1;
  std::list<std::unique_ptr<Record>> records_;
  std::list<std::unique_ptr<ThreadContext>> adopted_;
};

// Joins a host thread if it ends within `ms` milliseconds of host time; false while it runs.
bool join_within(pthread_t host, int ms);

}  // namespace sim
