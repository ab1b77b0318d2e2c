// OS/2's ProcBlock and ProcRun: threads at ring 0 block on a 32-bit event id (in practice an
// address) and are made ready by a ProcRun of the same id. A ProcRun wakes every thread
// blocked on the id at that moment; with none blocked it is lost. Blocking gives up the
// processor token and takes it back before returning; ProcRun never blocks and never gives
// up the token, so interrupt handlers may call it.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace sim {

class Clock;
class Cpu;
struct ThreadContext;

enum class BlockResult {
  woken,      // by a ProcRun of the id
  timed_out,
  refused,    // the caller does not hold the processor, or is an interrupt handler
};

class Events {
 public:
  static constexpr uint32_t kForever = 0xFFFFFFFF;

  Events(Cpu& cpu, Clock& clock);
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Blocks the calling token holder on `id` for up to `timeout_ms` of machine time
  // (kForever: no time-out). `interruptible` is accepted and has no effect: nothing here
  // interrupts a block.
  BlockResult proc_block(uint32_t id, uint32_t timeout_ms, bool interruptible);
  // Makes every thread blocked on `id` ready, in the order they blocked; answers how many.
  uint32_t proc_run(uint32_t id);

  // Threads blocked on `id` now (for tests and traces).
  uint32_t blocked_on(uint32_t id);
  // Every blocked thread with its id, one line each; `name` may name an id (empty: not).
  std::string describe(const std::function<std::string(uint32_t)>& name = {});
  // Drops a thread that leaves while blocked.
  void forget(ThreadContext* t);

 private:
  struct Waiter;
  void unlink_locked(Waiter* w);

  Cpu& cpu_;
  Clock& clock_;
  std::mutex lock_;  // taken before the processor's own lock
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace sim
