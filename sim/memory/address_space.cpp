/*
 * Keeps the machine's address ranges occupied with inaccessible pages from process start, swaps
 * usable pages in and out of them, and hands out addresses within them. RangeAllocator does only
 * the bookkeeping: it neither maps nor unmaps, so a range it grants stays inaccessible until
 * map_anonymous covers it.
 */
#include "sim/memory/address_space.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace sim {
namespace {

// Constant-initialised, so no later start-up code resets what the early constructor stores here.
bool g_reserved = false;

bool reserve(uint32_t base, uint32_t limit) {
  void* want = reinterpret_cast<void*>(base);
  void* got = mmap(want, limit - base, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == want) return true;
  // A kernel that doesn't know MAP_FIXED_NOREPLACE takes the address as a hint and may map
  // elsewhere; that mapping is dropped.
  if (got != MAP_FAILED) munmap(got, limit - base);
  std::fprintf(stderr, "sim: cannot reserve %#x-%#x: %s\n", base, limit, std::strerror(errno));
  return false;
}

// Runs before any other constructor, so that no host allocation lands in the machine's ranges.
__attribute__((constructor(101))) void reserve_ranges() {
  g_reserved = reserve(kSystemBase, kStackLimit) && reserve(kLowBase, kLowLimit) &&
               reserve(kUserTopBase, kUserLimit);
}

}  // namespace

bool address_space_reserved() { return g_reserved; }

void map_anonymous(uint32_t addr, uint32_t size) {
  void* want = reinterpret_cast<void*>(addr);
  void* got = mmap(want, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (got != want) {
    std::fprintf(stderr, "sim: mapping %#x+%#x failed\n", addr, size);
    std::abort();
  }
}

void unmap_to_reserved(uint32_t addr, uint32_t size) {
  void* want = reinterpret_cast<void*>(addr);
  // Mapping over the pages, rather than calling munmap, discards their contents without leaving a
  // hole that a host mmap could land in.
  void* got = mmap(want, size, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (got != want) std::abort();
}

struct RangeAllocator::Impl {
  std::mutex lock;
  std::map<uint32_t, uint32_t> free;  // start -> size
};

RangeAllocator::RangeAllocator(uint32_t base, uint32_t limit) : impl_(new Impl) {
  impl_->free[base] = limit - base;
}

RangeAllocator::~RangeAllocator() { delete impl_; }

// `a` must be a power of two: with 4096, 4097 becomes 8192.
static uint32_t round_up(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }

uint32_t RangeAllocator::allocate(uint32_t size, uint32_t align) {
  if (size == 0) return 0;
  size = round_up(size, kPageSize);
  std::lock_guard g(impl_->lock);
  for (auto it = impl_->free.begin(); it != impl_->free.end(); ++it) {
    uint64_t start = it->first, len = it->second;
    uint64_t at = round_up(static_cast<uint32_t>(start), align);
    // `at < start` catches an address that wrapped past 4 GB when rounded up.
    if (at < start || at + size > start + len) continue;
    impl_->free.erase(it);
    // Alignment padding stays free: a range at 0xC1001000 with align 0x10000 yields 0xC1010000 and
    // keeps 0xF000 bytes in front.
    if (at > start) impl_->free[static_cast<uint32_t>(start)] = static_cast<uint32_t>(at - start);
    if (at + size < start + len)
      impl_->free[static_cast<uint32_t>(at + size)] = static_cast<uint32_t>(start + len - at - size);
    return static_cast<uint32_t>(at);
  }
  return 0;
}

bool RangeAllocator::claim(uint32_t addr, uint32_t size) {
  size = round_up(size, kPageSize);
  std::lock_guard g(impl_->lock);
  // The last free range starting at or below addr is the only one that can contain it.
  auto it = impl_->free.upper_bound(addr);
  if (it == impl_->free.begin()) return false;
  --it;
  uint64_t start = it->first, len = it->second;
  if (uint64_t(addr) + size > start + len) return false;
  impl_->free.erase(it);
  if (addr > start) impl_->free[static_cast<uint32_t>(start)] = static_cast<uint32_t>(addr - start);
  if (uint64_t(addr) + size < start + len)
    impl_->free[addr + size] = static_cast<uint32_t>(start + len - addr - size);
  return true;
}

void RangeAllocator::release(uint32_t addr, uint32_t size) {
  size = round_up(size, kPageSize);
  std::lock_guard g(impl_->lock);
  auto [it, inserted] = impl_->free.emplace(addr, size);
  if (!inserted) return;
  // Merging the following range first lets the preceding one absorb both, so a released gap
  // between two free ranges leaves a single entry.
  auto next = std::next(it);
  if (next != impl_->free.end() && it->first + it->second == next->first) {
    it->second += next->second;
    impl_->free.erase(next);
  }
  if (it != impl_->free.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second == it->first) {
      prev->second += it->second;
      impl_->free.erase(it);
    }
  }
}

}  // namespace sim
