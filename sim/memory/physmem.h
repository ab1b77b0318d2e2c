// The machine's physical memory: one memory file whose offsets are physical addresses, so that
// any physical page can be mapped at several linear addresses and always shows the same bytes.
// Page frames are handed out from two zones, below and above 16 MB; page 0 and the legacy
// video/ROM hole 0xA0000-0xFFFFF are never handed out but can be mapped by address.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace sim {

constexpr uint32_t k16MB = 0x01000000;
constexpr uint32_t kHoleBase = 0x000A0000;
constexpr uint32_t kHoleLimit = 0x00100000;
constexpr uint32_t kTextScreenPhys = 0x000B8000;
constexpr uint32_t kDefaultMemorySize = 512u << 20;

// A run of physically contiguous bytes.
struct PhysRun {
  uint32_t phys;
  uint32_t size;
  bool operator==(const PhysRun&) const = default;
};

// Where frames may come from, in the order they are tried.
enum class Placement {
  Below16M,      // only below 16 MB
  LowFirst,      // below 16 MB while there is any, then above
  HighFirst,     // above 16 MB while there is any, then below
  Above1M,       // above 16 MB while there is any, then between 1 and 16 MB
  Below1M,       // only below 1 MB
};

class PhysicalMemory {
 public:
  // size: bytes of memory (rounded down to pages, at least 2 MB).
  explicit PhysicalMemory(uint32_t size = kDefaultMemorySize);
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory&) = delete;
  PhysicalMemory& operator=(const PhysicalMemory&) = delete;

  uint32_t size() const { return size_; }
  // Free frames, counting those a user keeps for reuse (see set_reclaimer).
  uint32_t free_bytes() const;

  // Zeroed frames for size bytes (rounded up to pages), in ascending runs. With contiguous,
  // exactly one run. False (nothing taken) when the placement cannot supply them, even after
  // the reclaimer gave back what it keeps.
  bool allocate(uint32_t size, Placement where, bool contiguous, std::vector<PhysRun>* runs);

  // A user that keeps freed frames for reuse counts them here, and gives them all back when
  // the reclaimer is called (with no lock of this memory held). Null: nobody keeps any.
  void set_reclaimer(std::function<void()> reclaimer);
  void count_reusable(int64_t bytes) { reusable_.fetch_add(bytes, std::memory_order_relaxed); }
  // Gives frames back; their contents read as zero from now on.
  void free(const PhysRun& run);
  void free(const std::vector<PhysRun>& runs);

  // True when [phys, phys + size) lies inside the memory.
  bool contains(uint32_t phys, uint32_t size) const;
  // Maps the page-aligned physical range at the page-aligned linear address (shared, fixed).
  void map(uint32_t linear, uint32_t phys, uint32_t size) const;

  // Copies through the memory file: never faults, whatever is mapped where.
  bool read(uint32_t phys, void* dst, uint32_t size) const;
  bool write(uint32_t phys, const void* src, uint32_t size);

 private:
  bool try_allocate(uint32_t size, Placement where, bool contiguous, std::vector<PhysRun>* runs);
  bool take_contiguous(uint32_t size, uint32_t lo, uint32_t hi, uint32_t* at);
  bool take_runs(uint32_t size, uint32_t lo, uint32_t hi, std::vector<PhysRun>* runs);
  void give_back(uint32_t phys, uint32_t size);

  int fd_ = -1;
  uint32_t size_ = 0;
  mutable std::mutex lock_;
  std::map<uint32_t, uint32_t> free_;  // start -> length of every free frame run
  std::function<void()> reclaimer_;
  std::atomic<int64_t> reusable_{0};
};

}  // namespace sim
