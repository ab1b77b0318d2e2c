// The machine's clock. Machine time starts at `uptime_ms` (0 unless a test has OS/2 up for a
// while already) when the clock is made and runs `factor` times faster than the host's, so
// that long waits of a test pass in a fraction of the time; a test can also move it forward by
// hand.
// The global information segment follows it: the millisecond counter, and a time of day that
// starts from the host's wall clock (UTC) and then advances with machine time only, so that
// both always agree. OS/2 brings it up to date at every tick and whenever a thread comes to the
// processor, so that what ring-0 code reads there is never older than its own arrival.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "os2/infoseg.h"

namespace sim {

class Clock {
 public:
  static constexpr uint32_t kTickMs = 32;  // OS/2's timer tick, in machine time

  // `gis` may be null (no information segment to keep).
  explicit Clock(double factor = 1.0, tavro::os2_gis* gis = nullptr, uint64_t uptime_ms = 0);
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  double factor() const { return factor_; }
  // Machine milliseconds since the start.
  uint64_t now_ms() const;
  // Machine nanoseconds since the start: the time-stamp counter's value.
  uint64_t now_ns() const;
  // Milliseconds since 1970-01-01 UTC, by the machine's time of day.
  int64_t wall_ms() const { return wall_of(now_ms()); }
  // The host monotonic time (ns) at which `machine_ms` of machine time from now have passed.
  int64_t host_deadline_ns(uint64_t machine_ms) const;
  // The host monotonic time (ns) at which machine time reaches `machine_ms`, unless moved by
  // hand before.
  int64_t host_time_of(uint64_t machine_ms) const;
  // Host nanoseconds that `machine_ms` of machine time take.
  int64_t host_ns(uint64_t machine_ms) const;
  // Moves machine time forward by `ms` at once; it runs on at its factor from there. Host
  // deadlines already taken end later in machine time, never earlier. Machine::advance_clock
  // also lets the timer see it.
  void advance(uint64_t ms) { advanced_ms_.fetch_add(ms, std::memory_order_acq_rel); }

  // Brings the information segment up to now. Thread-safe; never moves it backwards; cheap
  // when the millisecond has not changed.
  void refresh_gis();

 private:
  int64_t wall_of(uint64_t ms) const {
    return wall_start_ms_ + static_cast<int64_t>(ms - uptime_ms_);
  }

  double factor_;
  tavro::os2_gis* gis_;
  uint64_t uptime_ms_;
  int64_t start_ns_;
  int64_t wall_start_ms_;
  std::atomic<uint64_t> advanced_ms_{0};
  std::mutex lock_;
  static constexpr uint64_t kNotShown = ~0ull;
  std::atomic<uint64_t> last_ms_;  // the count the segment shows
};

}  // namespace sim
