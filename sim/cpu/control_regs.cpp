/*
 * Keeps register values and instruction counts under one mutex, so that an instruction's effect
 * and its count change together.
 */
#include "sim/cpu/control_regs.h"

namespace sim {

namespace {
// PG, ET and PE in CR0; PSE in CR4. CR3 names OS/2's directory, which no driver path reads.
constexpr uint32_t kInitial[ControlRegisters::kRegisters] = {0x80000011, 0, 0, 0, 0x00000010};
}  // namespace

ControlRegisters::ControlRegisters() {
  for (uint32_t n = 0; n < kRegisters; n++) cr_[n] = kInitial[n];
}

uint32_t ControlRegisters::read(uint32_t n) const {
  std::lock_guard<std::mutex> g(lock_);
  return n < kRegisters && n != 1 ? cr_[n] : 0;
}

void ControlRegisters::write(uint32_t n, uint32_t value) {
  std::lock_guard<std::mutex> g(lock_);
  // Rejected before the count: CR1 or a number above 4 changes nothing, and writes[1] stays 0.
  if (n >= kRegisters || n == 1) return;
  cr_[n] = value;
  counts_.writes[n]++;
}

void ControlRegisters::clts() {
  std::lock_guard<std::mutex> g(lock_);
  // Changes cr_[0] directly, so CR0's write count stays put: 0x80000019 becomes 0x80000011.
  cr_[0] &= ~kCr0TaskSwitched;
  counts_.clts++;
}

void ControlRegisters::invlpg(uint32_t linear) {
  std::lock_guard<std::mutex> g(lock_);
  counts_.invlpg++;
  counts_.last_invlpg = linear;
}

void ControlRegisters::preset(uint32_t n, uint32_t value) {
  std::lock_guard<std::mutex> g(lock_);
  if (n < kRegisters && n != 1) cr_[n] = value;
}

ControlRegisters::Counts ControlRegisters::counts() const {
  std::lock_guard<std::mutex> g(lock_);
  // The copy is made before the guard unlocks, so the counts belong to one moment.
  return counts_;
}

}  // namespace sim
