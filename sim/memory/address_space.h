// The simulated machine's address space inside the host's 32-bit process.
//
// Everything the driver owns lies in the kernel half, at or above 0xC0000000: the machine's
// system pages, the driver image, every block VMAlloc hands out, and the native stacks of
// ring-0 threads. Simulated ring-3 programs own only memory below it: the low arena, and the
// top pages of the user half that tests place programs' pages in. These ranges are reserved
// when the process starts, before the host libraries can map anything there; the machine maps
// into them with MAP_FIXED.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sim {

constexpr uint32_t kSystemBase = 0xC0000000;  // GDT, information segments, DOS tables
constexpr uint32_t kSystemSize = 0x00100000;
constexpr uint32_t kImageBase = 0xC0100000;   // the driver image (its link address)
constexpr uint32_t kImageLimit = 0xC1000000;
constexpr uint32_t kLinearBase = 0xC1000000;  // VMAlloc arena
constexpr uint32_t kLinearLimit = 0xE8000000;
constexpr uint32_t kStackBase = 0xE8000000;   // native stacks of ring-0 threads
constexpr uint32_t kStackLimit = 0xF0000000;

constexpr uint32_t kLowBase = 0x10000000;     // ring-3 programs' memory
constexpr uint32_t kLowLimit = 0x20000000;
// The last program pages below the kernel half, placed only on request: the edge of every
// user range check lies here.
constexpr uint32_t kUserTopBase = 0xBFF00000;
constexpr uint32_t kUserLimit = 0xC0000000;

constexpr uint32_t kPageSize = 4096;

// True once the ranges are reserved (done by a start-up constructor of this library).
bool address_space_reserved();

// Maps fresh zeroed private pages at [addr, addr + size) inside a reserved range.
void map_anonymous(uint32_t addr, uint32_t size);
// Gives [addr, addr + size) back to the reservation (inaccessible again).
void unmap_to_reserved(uint32_t addr, uint32_t size);

// A first-fit allocator of page-aligned ranges within [base, limit). Thread-safe.
class RangeAllocator {
 public:
  RangeAllocator(uint32_t base, uint32_t limit);
  ~RangeAllocator();
  RangeAllocator(const RangeAllocator&) = delete;
  RangeAllocator& operator=(const RangeAllocator&) = delete;
  // Returns 0 when no range of the size (rounded up to pages) is free.
  uint32_t allocate(uint32_t size, uint32_t align = kPageSize);
  // Reserves exactly [addr, addr + size); false when any of it is taken.
  bool claim(uint32_t addr, uint32_t size);
  void release(uint32_t addr, uint32_t size);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace sim
