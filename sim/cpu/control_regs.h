// The processor's control registers as the driver's privileged instructions reach them (the
// pseudo module "CPU"). OS/2 owns them: they start as a protected-mode, paging OS/2 leaves
// them, and every read answers the last value written. The TLB is OS/2's too, so INVLPG only
// counts; CLTS clears the task-switched bit of CR0. Writes, CLTS and INVLPG are counted so
// that tests can see what a path did to the processor. Thread-safe.
#pragma once
#include <cstdint>
#include <mutex>

namespace sim {

class ControlRegisters {
 public:
  static constexpr uint32_t kRegisters = 5;  // CR0 to CR4; CR1 does not exist and reads as 0
  static constexpr uint32_t kCr0TaskSwitched = 0x8;

  ControlRegisters();
  ControlRegisters(const ControlRegisters&) = delete;
  ControlRegisters& operator=(const ControlRegisters&) = delete;

  uint32_t read(uint32_t n) const;
  void write(uint32_t n, uint32_t value);
  void clts();
  void invlpg(uint32_t linear);
  // For tests: sets a register as OS/2 would have, without counting a write.
  void preset(uint32_t n, uint32_t value);

  struct Counts {
    uint64_t writes[kRegisters] = {};
    uint64_t clts = 0;
    uint64_t invlpg = 0;
    uint32_t last_invlpg = 0;  // linear address of the latest INVLPG
  };
  Counts counts() const;

 private:
  mutable std::mutex lock_;
  uint32_t cr_[kRegisters];
  Counts counts_;
};

}  // namespace sim
