// Hands out page frames of a sparse memory file and maps them at linear addresses. free_ lists the
// free runs by start address; allocation cuts pieces out of it, and give_back puts them in again
// and joins neighbours, which the search for a single run depends on. allocate tries the list,
// then lets the reclaimer return kept frames and tries once more. lock_ guards free_ and
// reclaimer_; once the object is built, take_contiguous, take_runs and give_back expect it held.
#define _FILE_OFFSET_BITS 64  // memory sizes beyond 2 GB are file offsets beyond 2 GB

#include "sim/memory/physmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/memory/address_space.h"

namespace sim {
namespace {

constexpr uint32_t kMinSize = 2u << 20;
constexpr uint32_t k1MB = 0x00100000;

uint32_t page_up(uint64_t v) { return static_cast<uint32_t>((v + kPageSize - 1) & ~uint64_t(kPageSize - 1)); }

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "sim: physical memory: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

PhysicalMemory::PhysicalMemory(uint32_t size) {
  // The 2 MB minimum guarantees that the second run given back below, from 1 MB to the end, is not
  // empty.
  size_ = std::max(size & ~(kPageSize - 1), kMinSize);
  fd_ = memfd_create("os2-physical-memory", MFD_CLOEXEC);
  if (fd_ < 0) fail("memfd_create");
  // The file stays sparse: host memory is used only for pages that were written.
  if (ftruncate(fd_, size_) != 0) fail("ftruncate");
  give_back(kPageSize, kHoleBase - kPageSize);
  give_back(kHoleLimit, size_ - kHoleLimit);
}

PhysicalMemory::~PhysicalMemory() {
  if (fd_ >= 0) close(fd_);
}

uint32_t PhysicalMemory::free_bytes() const {
  std::lock_guard g(lock_);
  uint64_t n = reusable_.load(std::memory_order_relaxed);
  for (auto& [start, len] : free_) n += len;
  return static_cast<uint32_t>(n);
}

void PhysicalMemory::set_reclaimer(std::function<void()> reclaimer) {
  std::lock_guard g(lock_);
  reclaimer_ = std::move(reclaimer);
}

bool PhysicalMemory::allocate(uint32_t size, Placement where, bool contiguous,
                              std::vector<PhysRun>* runs) {
  if (try_allocate(size, where, contiguous, runs)) return true;
  std::function<void()> reclaim;
  {
    std::lock_guard g(lock_);
    if (!reclaimer_ || reusable_.load(std::memory_order_relaxed) == 0) return false;
    reclaim = reclaimer_;
  }
  // Called without lock_, because the reclaimer hands frames back through free, which takes it.
  reclaim();
  return try_allocate(size, where, contiguous, runs);
}

bool PhysicalMemory::try_allocate(uint32_t size, Placement where, bool contiguous,
                                  std::vector<PhysRun>* runs) {
  // Checking before rounding keeps page_up from overflowing: size_ is page-aligned, so a size
  // within it still fits once rounded.
  if (size == 0 || size > size_) return false;
  size = page_up(size);
  struct Window { uint32_t lo, hi; };
  Window low{0, std::min(k16MB, size_)}, high{std::min(k16MB, size_), size_};
  std::vector<Window> order;
  switch (where) {
    case Placement::Below16M: order = {low}; break;
    case Placement::LowFirst: order = {low, high}; break;
    case Placement::HighFirst: order = {high, low}; break;
    case Placement::Above1M: order = {high, {k1MB, low.hi}}; break;
    case Placement::Below1M: order = {{0, k1MB}}; break;
  }
  std::lock_guard g(lock_);
  // A single run is tried everywhere first: it keeps blocks cheap to map and to list.
  for (const Window& w : order) {
    uint32_t at;
    if (take_contiguous(size, w.lo, w.hi, &at)) {
      runs->assign(1, PhysRun{at, size});
      return true;
    }
  }
  if (contiguous) return false;
  // One window must supply the whole size: frames from both sides of 16 MB are never mixed in one
  // allocation.
  for (const Window& w : order)
    if (take_runs(size, w.lo, w.hi, runs)) return true;
  return false;
}

bool PhysicalMemory::take_contiguous(uint32_t size, uint32_t lo, uint32_t hi, uint32_t* at) {
  for (auto& [start, len] : free_) {
    uint64_t s = std::max<uint64_t>(start, lo), e = std::min<uint64_t>(uint64_t(start) + len, hi);
    if (s >= hi) break;
    if (e > s && e - s >= size) {
      // Copied first, as start and len refer into the entry erased next. What lies before and
      // after the piece is listed again: taking 0x10000 bytes at 0x1000000 out of a run
      // 0x100000-0x2000000 leaves 0x100000-0x1000000 and 0x1010000-0x2000000.
      uint32_t run_start = start, run_len = len;
      free_.erase(run_start);
      if (s > run_start) free_[run_start] = static_cast<uint32_t>(s - run_start);
      if (s + size < uint64_t(run_start) + run_len)
        free_[static_cast<uint32_t>(s + size)] = static_cast<uint32_t>(run_start + run_len - s - size);
      *at = static_cast<uint32_t>(s);
      return true;
    }
  }
  return false;
}

// Gathers the pieces first and cuts them out only when they add up to size, so a failure leaves
// free_ as it was.
bool PhysicalMemory::take_runs(uint32_t size, uint32_t lo, uint32_t hi,
                               std::vector<PhysRun>* runs) {
  std::vector<PhysRun> pieces;
  uint64_t got = 0;
  for (auto& [start, len] : free_) {
    if (got >= size) break;
    uint64_t s = std::max<uint64_t>(start, lo), e = std::min<uint64_t>(uint64_t(start) + len, hi);
    if (s >= hi) break;
    if (e <= s) continue;
    uint64_t take = std::min<uint64_t>(e - s, size - got);
    pieces.push_back({static_cast<uint32_t>(s), static_cast<uint32_t>(take)});
    got += take;
  }
  if (got < size) return false;
  for (const PhysRun& p : pieces) {
    // The piece lies inside the last run that starts at or before it. Pieces come from different
    // runs, so cutting one does not disturb the others.
    auto it = std::prev(free_.upper_bound(p.phys));
    uint32_t run_start = it->first, run_len = it->second;
    free_.erase(it);
    if (p.phys > run_start) free_[run_start] = p.phys - run_start;
    if (uint64_t(p.phys) + p.size < uint64_t(run_start) + run_len)
      free_[p.phys + p.size] = run_start + run_len - p.phys - p.size;
  }
  *runs = std::move(pieces);
  return true;
}

void PhysicalMemory::free(const PhysRun& run) {
  // fallocate refuses a length of 0, which would end in fail.
  if (run.size == 0) return;
  // Punching the hole both zeroes the frames for their next owner and returns host memory.
  if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, run.phys, run.size) != 0)
    fail("fallocate");
  // Listed only after the hole is punched: otherwise a new owner could take the frames and then
  // have its data wiped.
  std::lock_guard g(lock_);
  give_back(run.phys, run.size);
}

void PhysicalMemory::free(const std::vector<PhysRun>& runs) {
  for (const PhysRun& r : runs) free(r);
}

void PhysicalMemory::give_back(uint32_t phys, uint32_t size) {
  auto [it, inserted] = free_.emplace(phys, size);
  if (!inserted) return;
  auto next = std::next(it);
  // Joins the run after it, then the run before: with 0x1000-0x2000 and 0x3000-0x4000 free, giving
  // back 0x2000-0x3000 leaves the single entry 0x1000-0x4000.
  if (next != free_.end() && uint64_t(it->first) + it->second == next->first) {
    it->second += next->second;
    free_.erase(next);
  }
  if (it != free_.begin()) {
    auto prev = std::prev(it);
    if (uint64_t(prev->first) + prev->second == it->first) {
      prev->second += it->second;
      free_.erase(it);
    }
  }
}

bool PhysicalMemory::contains(uint32_t phys, uint32_t size) const {
  // The sum is 64-bit, so a range that runs past 4 GB fails instead of wrapping to a low address.
  return uint64_t(phys) + size <= size_;
}

void PhysicalMemory::map(uint32_t linear, uint32_t phys, uint32_t size) const {
  void* want = reinterpret_cast<void*>(linear);
  // OS/2 on i386 has no no-execute bit: whatever the driver owns can hold code (its image,
  // modules it loads).
  void* got = mmap(want, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_SHARED | MAP_FIXED, fd_, phys);
  if (got != want) fail("mmap");
}

bool PhysicalMemory::read(uint32_t phys, void* dst, uint32_t size) const {
  if (!contains(phys, size)) return false;
  return pread(fd_, dst, size, phys) == static_cast<ssize_t>(size);
}

bool PhysicalMemory::write(uint32_t phys, const void* src, uint32_t size) {
  if (!contains(phys, size)) return false;
  return pwrite(fd_, src, size, phys) == static_cast<ssize_t>(size);
}

}  // namespace sim
