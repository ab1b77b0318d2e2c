// The machine's I/O port space, reached through the driver's in/out instructions.
//
// The CRT controller answers at 0x3D4 (index) and 0x3D5 (data of the indexed register);
// registers 14 and 15 are the high and low byte of the cursor offset row * 80 + column. The
// delay port 0x80 takes writes and counts them; the timer's 0x40 and 0x43 take writes and
// read as 0. Every other port keeps the last byte written (0xFF before). Wider accesses are
// byte accesses of consecutive ports, low byte first. Thread-safe.
#pragma once
#include <cstdint>
#include <mutex>

namespace sim {

class Ports {
 public:
  static constexpr uint16_t kCrtIndex = 0x3D4;
  static constexpr uint16_t kCrtData = 0x3D5;
  static constexpr uint16_t kDelay = 0x80;
  static constexpr uint16_t kTimerCounter0 = 0x40;
  static constexpr uint16_t kTimerControl = 0x43;

  Ports();
  Ports(const Ports&) = delete;
  Ports& operator=(const Ports&) = delete;

  // `size` 1, 2 or 4 bytes; ports are 16-bit (higher bits ignored).
  uint32_t in(uint32_t port, int size);
  void out(uint32_t port, uint32_t value, int size);

  // The cursor offset (row * 80 + column) the CRT controller holds.
  uint16_t cursor() const;
  void set_cursor(uint16_t offset);
  uint8_t crt_register(uint8_t index) const;
  uint64_t delay_writes() const;

 private:
  uint8_t in8_locked(uint16_t port);
  void out8_locked(uint16_t port, uint8_t value);

  mutable std::mutex lock_;
  uint8_t crt_index_ = 0;
  uint8_t crt_[256] = {};
  uint64_t delay_writes_ = 0;
  uint8_t store_[65536];
};

}  // namespace sim
