#include "sim/cpu/interrupts.h"

#include <algorithm>
#include <future>

#include "sim/cpu/clock.h"
#include "sim/cpu/cpu.h"

namespace sim {

Interrupts::Interrupts(Cpu& cpu, Clock& clock, IrqStubCall irq, TimerStubCall timer)
    : cpu_(cpu), clock_(clock), irq_(std::move(irq)), timer_(std::move(timer)),
      first_tick_ms_(clock.now_ms() + Clock::kTickMs), context_(std::make_unique<ThreadContext>()) {
  // The machine exists once its interrupt thread does: a line raised before that, with nobody
  // to stop the processor's holder, would be taken only at some later interrupt.
  std::promise<void> up;
  std::future<void> running = up.get_future();
  thread_ = std::thread([this, &up] {
    cpu_.become_interrupt_thread(context_.get());
    up.set_value();
    run();
  });
  running.wait();
}

Interrupts::~Interrupts() { stop(); }

void Interrupts::stop() {
  stop_.store(true);
  cpu_.notify_work();
  if (thread_.joinable()) thread_.join();
}

bool Interrupts::set_irq(int line, uint32_t stub, bool shared, uint32_t owner) {
  if (line < 1 || line >= kLines) return false;
  std::lock_guard g(lock_);
  std::vector<Handler>& hs = lines_[line];
  for (const Handler& h : hs)
    if (h.owner == owner || !h.shared || !shared) return false;
  hs.push_back({stub, shared, owner});
  return true;
}

bool Interrupts::unset_irq(int line, uint32_t owner) {
  if (line < 1 || line >= kLines) return false;
  std::lock_guard g(lock_);
  std::vector<Handler>& hs = lines_[line];
  for (auto it = hs.begin(); it != hs.end(); ++it) {
    if (it->owner == owner) {
      hs.erase(it);
      return true;
    }
  }
  return false;
}

bool Interrupts::set_timer(uint32_t stub) {
  std::lock_guard g(lock_);
  for (uint32_t t : timers_)
    if (t == stub) return false;
  timers_.push_back(stub);
  return true;
}

void Interrupts::eoi(int line) {
  if (line >= 0 && line < kLines) eoi_[line].fetch_add(1);
}

uint32_t Interrupts::eoi_count(int line) const {
  return line >= 0 && line < kLines ? eoi_[line].load() : 0;
}

uint64_t Interrupts::taken(int line) const {
  return line >= 0 && line < kLines ? taken_[line].load() : 0;
}

void Interrupts::raise(int line) {
  MachineCode machine;
  if (line < 0 || line >= kLines) return;
  pending_.fetch_or(1u << line);
  cpu_.post_interrupt();
}

void Interrupts::tick() {
  clock_.refresh_gis();
  ticks_.fetch_add(1);
  bool timers;
  {
    std::lock_guard g(lock_);
    timers = !timers_.empty();
  }
  // Without timer stubs a tick only needs the processor to end a HLT.
  if (timers) {
    pending_.fetch_or(1u);
    cpu_.post_interrupt();
  } else if (cpu_.holder_halted()) {
    cpu_.post_interrupt();
  }
}

void Interrupts::deliver() {
  uint32_t lines = pending_.exchange(0);
  if (lines & 1) {
    std::vector<uint32_t> timers;
    {
      std::lock_guard g(lock_);
      timers = timers_;
    }
    for (uint32_t stub : timers) timer_(stub);
    taken_[0].fetch_add(1);
  }
  for (int line = 1; line < kLines; ++line) {
    if (!(lines & (1u << line))) continue;
    std::vector<Handler> handlers;
    {
      std::lock_guard g(lock_);
      handlers = lines_[line];
    }
    for (const Handler& h : handlers)
      if (irq_(h.stub, line)) break;
    taken_[line].fetch_add(1);
  }
}

void Interrupts::run() {
  const int64_t period = clock_.host_ns(Clock::kTickMs);
  // Counted in machine time, so that a hand on the clock (Machine::advance_clock) brings the
  // tick it passes.
  constexpr uint64_t kTick = Clock::kTickMs;
  uint64_t next_tick = first_tick_ms_;
  while (!stop_.load()) {
    uint32_t generation = cpu_.work_generation();
    uint64_t now = clock_.now_ms();
    if (now >= next_tick) {
      tick();
      // Ticks missed while the host was busy are lost, as on a loaded machine.
      next_tick += kTick;
      if (next_tick <= now) next_tick = now + kTick;
      // A tick that came late is not followed at once by the next: two ticks never fall in
      // the same machine millisecond.
      next_tick = std::max(next_tick, now + kTick / 2);
      continue;
    }
    if (cpu_.interrupt_pending()) {
      cpu_.run_interrupt([this] { deliver(); }, [this] { clock_.refresh_gis(); }, period, stop_);
      continue;
    }
    cpu_.wait_for_work(generation, clock_.host_time_of(next_tick));
  }
  cpu_.end_interrupt_thread();
}

}  // namespace sim
