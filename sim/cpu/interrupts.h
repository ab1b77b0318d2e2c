// The interrupt controller and the timer of the machine, and the interrupt thread that
// delivers them.
//
// Lines 1-15 carry device interrupts: a handler is a 16:16 stub address registered with
// SetIRQ (shared or not); on a shared line the handlers are offered an interrupt in the order
// they registered until one claims it. Line 0 is OS/2's periodic timer: every Clock::kTickMs
// of machine time the information segment is refreshed and the SetTimer stubs run. Stubs run
// on the interrupt thread with IF clear while the interrupted thread stays parked
// (Cpu::run_interrupt); running one is the caller's business, through the two callbacks.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

class Clock;
class Cpu;
struct ThreadContext;

// Runs the 16-bit stub of an interrupt line; answers whether it claimed the interrupt.
using IrqStubCall = std::function<bool(uint32_t far16, int line)>;
// Runs a 16-bit timer stub.
using TimerStubCall = std::function<void(uint32_t far16)>;

class Interrupts {
 public:
  static constexpr int kLines = 16;

  Interrupts(Cpu& cpu, Clock& clock, IrqStubCall irq, TimerStubCall timer);
  ~Interrupts();  // stops the interrupt thread
  // Ends the interrupt thread; the lines stay, for threads that still register handlers.
  void stop();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // SetIRQ: false for a line outside 1-15, a stub already registered on the line, or a line
  // that cannot be shared (either side asks for it alone). `owner` tells drivers apart.
  bool set_irq(int line, uint32_t stub, bool shared, uint32_t owner = 0);
  // UnSetIRQ: drops the handler of `owner` on the line; false when it has none.
  bool unset_irq(int line, uint32_t owner = 0);
  // SetTimer: false when the stub is already registered.
  bool set_timer(uint32_t stub);

  // End of interrupt, counted per line.
  void eoi(int line);
  uint32_t eoi_count(int line) const;

  // Raises a line (0: the timer, at once). The interrupt is taken as soon as the processor
  // allows it. A line raised again before it was taken is taken once.
  void raise(int line);
  // Interrupts of the line taken so far (handlers offered it).
  uint64_t taken(int line) const;
  // Timer ticks so far.
  uint64_t ticks() const { return ticks_.load(); }

 private:
  struct Handler {
    uint32_t stub;
    bool shared;
    uint32_t owner;
  };

  void run();
  void tick();
  void deliver();

  Cpu& cpu_;
  Clock& clock_;
  IrqStubCall irq_;
  TimerStubCall timer_;

  mutable std::mutex lock_;
  std::vector<Handler> lines_[kLines];
  std::vector<uint32_t> timers_;
  std::atomic<uint32_t> eoi_[kLines] = {};
  std::atomic<uint64_t> taken_[kLines] = {};
  std::atomic<uint32_t> pending_{0};  // bit per line; bit 0: a timer tick
  std::atomic<uint64_t> ticks_{0};
  // From the making of the lines, so that a hand on the clock before the thread runs counts.
  uint64_t first_tick_ms_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<ThreadContext> context_;
  std::thread thread_;
};

}  // namespace sim
