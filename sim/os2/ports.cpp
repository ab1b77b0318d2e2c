/*
 * Splits each port access into bytes and gives each byte to the CRT controller, the timer, the
 * delay counter or plain storage. The public methods take the lock once for the whole access; the
 * *_locked helpers expect it to be held.
 */
#include "sim/os2/ports.h"

#include <cstring>

namespace sim {

Ports::Ports() { std::memset(store_, 0xFF, sizeof store_); }

uint8_t Ports::in8_locked(uint16_t port) {
  switch (port) {
    case kCrtIndex:
      return crt_index_;
    case kCrtData:
      return crt_[crt_index_];
    case kTimerCounter0:
    case kTimerControl:
      return 0;
    default:
      return store_[port];
  }
}

void Ports::out8_locked(uint16_t port, uint8_t value) {
  switch (port) {
    case kCrtIndex:
      crt_index_ = value;
      break;
    case kCrtData:
      crt_[crt_index_] = value;
      break;
    case kDelay:
      ++delay_writes_;
      store_[port] = value;
      break;
    case kTimerCounter0:
    case kTimerControl:
      break;
    default:
      store_[port] = value;
  }
}

uint32_t Ports::in(uint32_t port, int size) {
  std::lock_guard g(lock_);
  uint32_t value = 0;
  // The cast wraps the port number, so the byte after port 0xFFFF is port 0.
  for (int i = 0; i < size && i < 4; ++i)
    value |= static_cast<uint32_t>(in8_locked(static_cast<uint16_t>(port + i))) << (8 * i);
  return value;
}

// Low byte first lets one word write select and set a register: 0x070E to 0x3D4 selects register
// 14, then stores 7 in it.
void Ports::out(uint32_t port, uint32_t value, int size) {
  std::lock_guard g(lock_);
  for (int i = 0; i < size && i < 4; ++i)
    out8_locked(static_cast<uint16_t>(port + i), static_cast<uint8_t>(value >> (8 * i)));
}

uint16_t Ports::cursor() const {
  std::lock_guard g(lock_);
  return static_cast<uint16_t>(crt_[14] << 8 | crt_[15]);
}

void Ports::set_cursor(uint16_t offset) {
  std::lock_guard g(lock_);
  crt_[14] = static_cast<uint8_t>(offset >> 8);
  crt_[15] = static_cast<uint8_t>(offset);
}

uint8_t Ports::crt_register(uint8_t index) const {
  std::lock_guard g(lock_);
  return crt_[index];
}

uint64_t Ports::delay_writes() const {
  std::lock_guard g(lock_);
  return delay_writes_;
}

}  // namespace sim
