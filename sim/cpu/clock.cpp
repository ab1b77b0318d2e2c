#include "sim/cpu/clock.h"

#include <atomic>
#include <ctime>

#include "sim/cpu/cpu.h"

namespace sim {

Clock::Clock(double factor, tavro::os2_gis* gis, uint64_t uptime_ms)
    : factor_(factor > 0 ? factor : 1.0), gis_(gis), uptime_ms_(uptime_ms), start_ns_(monotonic_ns()),
      last_ms_(kNotShown) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  wall_start_ms_ = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  refresh_gis();
}

uint64_t Clock::now_ms() const {
  int64_t elapsed = monotonic_ns() - start_ns_;
  return uptime_ms_ + advanced_ms_.load(std::memory_order_acquire) +
         static_cast<uint64_t>(static_cast<double>(elapsed) * factor_ / 1e6);
}

uint64_t Clock::now_ns() const {
  int64_t elapsed = monotonic_ns() - start_ns_;
  return (uptime_ms_ + advanced_ms_.load(std::memory_order_acquire)) * 1000000ull +
         static_cast<uint64_t>(static_cast<double>(elapsed) * factor_);
}

int64_t Clock::host_time_of(uint64_t machine_ms) const {
  uint64_t base = uptime_ms_ + advanced_ms_.load(std::memory_order_acquire);
  if (machine_ms <= base) return start_ns_;
  // One nanosecond on, so that the count read then has surely reached it.
  return start_ns_ + host_ns(machine_ms - base) + 1;
}

int64_t Clock::host_ns(uint64_t machine_ms) const {
  return static_cast<int64_t>(static_cast<double>(machine_ms) * 1e6 / factor_);
}

int64_t Clock::host_deadline_ns(uint64_t machine_ms) const {
  return monotonic_ns() + host_ns(machine_ms);
}

void Clock::refresh_gis() {
  if (!gis_) return;
  // Called at every hand-over of the processor: within the same millisecond nothing changes.
  auto shown = [this](uint64_t ms) {
    uint64_t last = last_ms_.load(std::memory_order_acquire);
    return last != kNotShown && ms <= last;
  };
  if (shown(now_ms())) return;
  std::lock_guard g(lock_);
  uint64_t ms = now_ms();
  if (shown(ms)) return;
  int64_t wall = wall_of(ms);
  time_t seconds = static_cast<time_t>(wall / 1000);
  tm t{};
  gmtime_r(&seconds, &t);
  gis_->SIS_BigTime = static_cast<uint32_t>(seconds);
  gis_->SIS_HrsTime = static_cast<uint8_t>(t.tm_hour);
  gis_->SIS_MinTime = static_cast<uint8_t>(t.tm_min);
  gis_->SIS_SecTime = static_cast<uint8_t>(t.tm_sec);
  gis_->SIS_HunTime = static_cast<uint8_t>(wall % 1000 / 10);
  gis_->SIS_TimeZone = 0;
  gis_->SIS_ClkIntrvl = kTickMs * 10;
  gis_->SIS_DayDate = static_cast<uint8_t>(t.tm_mday);
  gis_->SIS_MonDate = static_cast<uint8_t>(t.tm_mon + 1);
  gis_->SIS_YrsDate = static_cast<uint16_t>(t.tm_year + 1900);
  gis_->SIS_DOWDate = static_cast<uint8_t>(t.tm_wday);
  // Last, so that a reader that sees the new count also sees the new time of day.
  std::atomic_thread_fence(std::memory_order_release);
  gis_->SIS_MsCount = static_cast<uint32_t>(ms);
  // Only now: a thread that finds the count shown must find it in the segment.
  last_ms_.store(ms, std::memory_order_release);
}

}  // namespace sim
