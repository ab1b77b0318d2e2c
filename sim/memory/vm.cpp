/*
 * Manages the machine's linear address space as blocks, each a mapped range with the physical runs
 * behind it. Making a block means taking frames, getting addresses from an arena, mapping the runs
 * and entering it in blocks_; drop_block undoes this. Owned frames are held through shared pins,
 * which locks and aliases copy, and go back with the last pin. Freed kernel blocks may wait in
 * reusable_ for a matching request. lock_ guards this state; phys_.allocate is called before
 * taking it, since the reclaimer takes it too.
 */
#include "sim/memory/vm.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "os2/devhlp.h"

namespace sim {
namespace {

using namespace tavro;

constexpr uint32_t kPageMask = kPageSize - 1;
constexpr uint32_t kLockMagic = 0x4B4C4D56;  // "VMLK"
constexpr uint32_t kProgramAlign = 0x10000;

uint32_t page_down(uint32_t v) { return v & ~kPageMask; }
uint64_t page_up(uint64_t v) { return (v + kPageMask) & ~uint64_t(kPageMask); }

// The page-aligned span that [linear, linear + size) touches; false when it wraps.
bool span(uint32_t linear, uint32_t size, uint32_t* start, uint32_t* length) {
  // The sum is 64-bit so that a wrap shows up as an end above 4 GB. With 4 KB pages, 2 bytes at
  // 0x1FFF touch two pages, giving start 0x1000 and length 0x2000.
  uint64_t end = page_up(uint64_t(linear) + size);
  if (size == 0 || end > 0x100000000ull) return false;
  *start = page_down(linear);
  *length = static_cast<uint32_t>(end - *start);
  return true;
}

bool in_low_arena(uint32_t start) { return start >= kLowBase && start < kLowLimit; }

void append_run(std::vector<PhysRun>* out, uint32_t phys, uint32_t size) {
  if (!out->empty() && uint64_t(out->back().phys) + out->back().size == phys)
    out->back().size += size;
  else
    out->push_back({phys, size});
}

}  // namespace

// Frames that go back to physical memory when the last block or lock holding them is gone, so
// that memory freed while locked or aliased stays valid for the lock holder or the alias.
struct Vm::Backing {
  PhysicalMemory& phys;
  std::vector<PhysRun> runs;
  Backing(PhysicalMemory& p, std::vector<PhysRun> r) : phys(p), runs(std::move(r)) {}
  ~Backing() { phys.free(runs); }
};

// The blocks kept for reuse may hold an eighth of physical memory, at most 32 MB: 128 MB of memory
// allows 16 MB. The reclaimer captures this object, so the destructor has to take it out again.
Vm::Vm(PhysicalMemory& phys)
    : phys_(phys), reusable_limit_(std::min<uint32_t>(32u << 20, phys.size() / 8)) {
  phys_.set_reclaimer([this] {
    std::lock_guard g(lock_);
    give_back_reusable_locked();
  });
}

Vm::~Vm() {
  // Taken out first, so that later allocations no longer call into a Vm being destroyed.
  phys_.set_reclaimer(nullptr);
  std::lock_guard g(lock_);
  give_back_reusable_locked();
  // Ranges are unmapped before their pins go, so that no address still shows frames that were
  // given back. The pins return frames through phys_, which must therefore outlive the Vm.
  for (auto& [start, b] : blocks_) unmap_to_reserved(b.start, b.size);
  last_found_ = nullptr;
  blocks_.clear();
  locks_.clear();
  phys_blocks_.clear();
}

void Vm::set_misalign_every_other(bool on) {
  std::lock_guard g(lock_);
  misalign_ = on;
  fresh_count_ = 0;
}

// Writes last_found_ although it is const, so plain lookups need lock_ too. The map search picks
// the last block starting at or before linear, which still has to reach that far.
const Vm::Block* Vm::find(uint32_t linear) const {
  // Copies lock and check the same buffer over and over: the last block found is tried first.
  if (const Block* b = last_found_; b && linear >= b->start && linear - b->start < b->size)
    return b;
  auto it = blocks_.upper_bound(linear);
  if (it == blocks_.begin()) return nullptr;
  --it;
  const Block& b = it->second;
  if (uint64_t(linear) >= uint64_t(b.start) + b.size) return nullptr;
  last_found_ = &b;
  return &b;
}

// Has to run before a block leaves blocks_, or find would go on answering with a freed block.
void Vm::forget_found(const Block& b) {
  if (last_found_ == &b) last_found_ = nullptr;
}

std::vector<const Vm::Block*> Vm::cover(uint32_t linear, uint32_t size) const {
  std::vector<const Block*> out;
  cover(linear, size, &out);
  return out;
}

bool Vm::cover(uint32_t linear, uint32_t size, std::vector<const Block*>* out) const {
  out->clear();
  uint64_t at = linear, end = uint64_t(linear) + size;
  if (size == 0 || end > 0x100000000ull) return false;
  // Walks from block to block: each step starts where the last block ended, so neighbouring blocks
  // may cover the range together, while a single gap empties the result.
  while (at < end) {
    const Block* b = find(static_cast<uint32_t>(at));
    if (!b) {
      out->clear();
      return false;
    }
    out->push_back(b);
    at = uint64_t(b->start) + b->size;
  }
  return true;
}

bool Vm::runs_of(uint32_t linear, uint32_t size, std::vector<PhysRun>* out) const {
  std::vector<const Block*> blocks = cover(linear, size);
  if (blocks.empty()) return false;
  out->clear();
  uint64_t at = linear, end = uint64_t(linear) + size;
  for (const Block* b : blocks) {
    // offset counts how far into the block the wanted bytes start. With runs 0x5000-0x6000 and
    // 0x9000-0xB000, 0x1000 bytes from offset 0x1800 skip the first run, start 0x800 into the
    // second and yield 0x9800-0xA800. Later blocks are entered at their start, so offset is 0
    // there.
    uint32_t offset = static_cast<uint32_t>(at - b->start);
    for (const PhysRun& r : b->runs) {
      if (at >= end) break;
      if (offset >= r.size) {
        offset -= r.size;
        continue;
      }
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(r.size - offset, end - at));
      append_run(out, r.phys + offset, n);
      at += n;
      offset = 0;
    }
  }
  return true;
}

// Fresh kernel requests alternate while misalign_ is on: the first after set_misalign_every_other
// is not skewed, the second is, and so on. With it off the count stands still.
bool Vm::next_fresh_skewed_locked() { return misalign_ && (fresh_count_++ & 1); }

// A range of the kernel arena; when none is left, the blocks kept for reuse give theirs back.
uint32_t Vm::place_kernel(uint32_t size, bool fresh, bool skew) {
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      if (!reusable_bytes_) break;
      give_back_reusable_locked();
    }
    if (!fresh) {
      if (uint32_t at = kernel_.allocate(size)) return at;
    } else if (!skew) {
      if (uint32_t at = kernel_.allocate(size, 2 * kPageSize)) return at;
    } else if (uint32_t at = kernel_.allocate(size + kPageSize, 2 * kPageSize)) {
      // For a skewed block one page too many is taken at a two-page boundary and the first page
      // released, so the block starts on an odd page. keep_for_reuse_locked later reads the skew
      // back from the kPageSize bit of the start.
      kernel_.release(at, kPageSize);
      return at + kPageSize;
    }
  }
  return 0;
}

// A freed block the next VMAlloc of its size and flags can take back: zeroed now, so that it
// is fresh memory then, and inaccessible meanwhile. Blocks whose frames a lock or an alias
// still holds, and large ones, go back for real.
bool Vm::keep_for_reuse_locked(BlockMap::iterator it) {
  Block& b = it->second;
  // A use count of 1 means that no lock or alias shares the frames; zeroing them under another
  // holder would destroy its data.
  if (b.kind != Kind::Fresh || in_low_arena(b.start) || b.size > kReuseBlockMax ||
      reusable_bytes_ + b.size > reusable_limit_ || b.pins.size() != 1 ||
      b.pins[0].use_count() != 1)
    return false;
  std::memset(reinterpret_cast<void*>(b.start), 0, b.size);
  if (mprotect(reinterpret_cast<void*>(b.start), b.size, PROT_NONE) != 0) std::abort();
  ReuseKey key{b.size, b.flags, (b.start & kPageSize) != 0};
  reusable_bytes_ += b.size;
  phys_.count_reusable(b.size);
  forget_found(b);
  // Moves the map node itself, so the block keeps its runs and its pin, and with them its frames
  // and addresses.
  reusable_[key].push_back(blocks_.extract(it));
  return true;
}

bool Vm::reuse_locked(const ReuseKey& key, uint32_t* linear) {
  auto it = reusable_.find(key);
  if (it == reusable_.end() || it->second.empty()) return false;
  // The block kept last is taken. Equal flags mean that its frames were allocated under the same
  // placement and contiguity request, so nothing is allocated or mapped anew; only access is
  // restored.
  BlockMap::node_type node = std::move(it->second.back());
  it->second.pop_back();
  Block& b = node.mapped();
  if (mprotect(reinterpret_cast<void*>(b.start), b.size, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
    std::abort();
  reusable_bytes_ -= b.size;
  phys_.count_reusable(-int64_t(b.size));
  *linear = b.start;
  blocks_.insert(std::move(node));
  return true;
}

void Vm::give_back_reusable_locked() {
  for (auto& [key, nodes] : reusable_) {
    for (BlockMap::node_type& node : nodes) {
      Block& b = node.mapped();
      unmap_to_reserved(b.start, b.size);
      kernel_.release(b.start, b.size);
      // The count kept in phys_ drops here, and clearing the nodes below adds the same bytes to
      // its free list, so free_bytes ends where it was.
      phys_.count_reusable(-int64_t(b.size));
    }
    nodes.clear();  // the frames go back with their last pin
  }
  reusable_bytes_ = 0;
}

uint32_t Vm::reusable_bytes() const {
  std::lock_guard g(lock_);
  return reusable_bytes_;
}

// Turns scattered runs into one unbroken linear range. PhysicalMemory::map grants write access to
// whatever it maps, so a read-only block loses it afterwards.
void Vm::map_block(Block& b) {
  uint32_t at = b.start;
  for (const PhysRun& r : b.runs) {
    phys_.map(at, r.phys, r.size);
    at += r.size;
  }
  if (!b.writable && mprotect(reinterpret_cast<void*>(b.start), b.size, PROT_READ | PROT_EXEC) != 0)
    std::abort();
}

// Arenas are told apart by address alone, so a block need not record which allocator its range
// came from. What lies in none of the first three belongs to fixed_.
RangeAllocator& Vm::arena_of(uint32_t start) {
  if (in_low_arena(start)) return low_;
  if (start >= kUserTopBase && start < kUserLimit) return top_;
  if (start >= kLinearBase && start < kLinearLimit) return kernel_;
  return fixed_;
}

void Vm::drop_block(BlockMap::iterator it) {
  Block& b = it->second;
  // The mapping goes first and the entry last: erasing drops the pins, which may free the frames
  // at once, and b refers into the entry.
  unmap_to_reserved(b.start, b.size);
  arena_of(b.start).release(b.start, b.size);
  forget_found(b);
  blocks_.erase(it);
}

uint16_t Vm::alloc(uint32_t flags, uint32_t size, uint32_t phys, uint32_t* linear,
                   uint16_t owner) {
  // A physical mapping is a kernel address whether or not VMDHA_PROCESS comes with it: the
  // driver keeps such mappings (0x30, 0x31) as kernel addresses of physical pages.
  if (flags & VMDHA_PHYS) return place_physical(phys, size, true, linear);
  return place_fresh(flags, size, true, owner, linear);
}

uint16_t Vm::place_fresh(uint32_t flags, uint32_t size, bool freeable, uint16_t owner,
                         uint32_t* linear) {
  // Without either placement flag OS/2 serves fixed memory from below 16 MB while it lasts;
  // VMDHA_USEHIGHMEM is the opt-in to memory above. Programs' memory comes from above.
  bool program = flags & VMDHA_PROCESS;
  Placement where = (flags & VMDHA_16M)                     ? Placement::Below16M
                    : (flags & VMDHA_USEHIGHMEM) || program ? Placement::HighFirst
                                                            : Placement::LowFirst;
  uint32_t length = static_cast<uint32_t>(page_up(size));
  // A size within the last page below 4 GB rounds up to 4 GB, which the cast above turns into 0.
  if (size == 0 || length == 0) return ERROR_INVALID_PARAMETER;
  bool skew = false;
  if (!program) {
    std::lock_guard g(lock_);
    skew = next_fresh_skewed_locked();
    // Reuse is tried before any frames are taken. Program memory skips it, since its blocks are
    // never kept.
    if (reuse_locked({length, flags, skew}, linear)) return 0;
  }
  std::vector<PhysRun> runs;
  if (!phys_.allocate(length, where, flags & VMDHA_CONTIG, &runs)) return ERROR_NOT_ENOUGH_MEMORY;
  // From here on backing owns the frames: when no addresses are left, the early return below gives
  // them back by destroying it.
  auto backing = std::make_shared<Backing>(phys_, runs);

  std::lock_guard g(lock_);
  uint32_t start = program ? low_.allocate(length, kProgramAlign) : place_kernel(length, true, skew);
  if (start == 0) return ERROR_NOT_ENOUGH_MEMORY;
  Block b;
  b.start = b.answer = start;
  b.size = length;
  b.kind = program ? Kind::Program : Kind::Fresh;
  b.flags = flags;
  b.freeable = freeable;
  b.owner = program ? owner : 0;
  b.runs = std::move(runs);
  b.pins.push_back(std::move(backing));
  map_block(b);
  blocks_.emplace(start, std::move(b));
  *linear = start;
  return 0;
}

uint16_t Vm::map_physical(uint32_t phys, uint32_t size, uint32_t* linear) {
  return place_physical(phys, size, false, linear);
}

// Maps whole pages but answers with the exact byte: with 4 KB pages, phys 0x12345 and size 0x10
// map the page at 0x12000 and answer start + 0x345. The block has no pins, so it does not own the
// frames. freeable decides whether free or unmap_physical may take it away.
uint16_t Vm::place_physical(uint32_t phys, uint32_t size, bool freeable, uint32_t* linear) {
  if (phys == kAnyPhys || size == 0 || !phys_.contains(phys, size)) return ERROR_INVALID_PARAMETER;
  uint32_t first, length;
  if (!span(phys, size, &first, &length)) return ERROR_INVALID_PARAMETER;
  std::lock_guard g(lock_);
  uint32_t start = place_kernel(length, false);
  if (start == 0) return ERROR_NOT_ENOUGH_MEMORY;
  Block b;
  b.start = start;
  b.size = length;
  b.answer = start + (phys & kPageMask);
  b.kind = Kind::PhysMap;
  b.flags = VMDHA_PHYS;
  b.freeable = freeable;
  b.runs = {{first, length}};
  map_block(b);
  blocks_.emplace(start, std::move(b));
  *linear = start + (phys & kPageMask);
  return 0;
}

void Vm::unmap_physical(uint32_t linear) {
  std::lock_guard g(lock_);
  auto it = blocks_.find(page_down(linear));
  if (it != blocks_.end() && it->second.kind == Kind::PhysMap && !it->second.freeable)
    drop_block(it);
}

uint16_t Vm::free(uint32_t linear) {
  std::lock_guard g(lock_);
  auto it = blocks_.find(page_down(linear));
  // Physical mappings and aliases may answer in the middle of a page, so the block is looked up by
  // page and the address must then equal the answer handed out.
  if (it == blocks_.end() || !it->second.freeable || it->second.answer != linear)
    return ERROR_INVALID_ADDRESS;
  if (!keep_for_reuse_locked(it)) drop_block(it);
  return 0;
}

uint16_t Vm::lock(uint32_t flags, uint32_t linear, uint32_t size, LockHandle* handle,
                  std::vector<PhysRun>* pages) {
  // Nothing here is ever paged out, so every lock kind pins the same way.
  std::lock_guard g(lock_);
  if (pages) pages->clear();
  std::vector<const Block*>& blocks = cover_scratch_;
  // A size of 0 gives a valid handle that pins nothing.
  if (size != 0) {
    if (!cover(linear, size, &blocks)) return ERROR_INVALID_ADDRESS;
    if (flags & VMDHL_WRITE)
      for (const Block* b : blocks)
        if (!b->writable) return ERROR_INVALID_ACCESS;
  }
  // Most locks are of one copy's range and go again at once: their records are used again, and
  // the page list is made only when asked for.
  LockMap::node_type node;
  if (!spare_locks_.empty()) {
    node = std::move(spare_locks_.back());
    spare_locks_.pop_back();
  } else {
    node = LockMap{{0, Lock{}}}.extract(0);
  }
  if (size != 0) {
    for (const Block* b : blocks)
      node.mapped().pins.insert(node.mapped().pins.end(), b->pins.begin(), b->pins.end());
    if (pages) runs_of(linear, size, pages);
  }
  locks_taken_++;
  uint32_t id = next_lock_id_++;
  if (next_lock_id_ == 0) next_lock_id_ = 1;
  node.key() = id;
  locks_.insert(std::move(node));
  // The handle carries an id instead of a pointer, so unlock can look it up and refuse a lock that
  // was already released.
  uint32_t words[3] = {kLockMagic, id, linear};
  std::memcpy(handle->bytes, words, sizeof words);
  return 0;
}

uint16_t Vm::unlock(const LockHandle& handle) {
  uint32_t words[3];
  std::memcpy(words, handle.bytes, sizeof words);
  std::lock_guard g(lock_);
  if (words[0] != kLockMagic) return ERROR_INVALID_HANDLE;
  auto it = locks_.find(words[1]);
  if (it == locks_.end()) return ERROR_INVALID_HANDLE;
  LockMap::node_type node = locks_.extract(it);
  node.mapped().pins.clear();  // the frames may go now
  // Clearing a vector keeps its capacity, so a later lock that takes this node can often pin
  // without allocating.
  if (spare_locks_.size() < kSpareLocks) spare_locks_.push_back(std::move(node));
  locks_released_++;
  return 0;
}

uint64_t Vm::locks_taken() const {
  std::lock_guard g(lock_);
  return locks_taken_;
}

uint64_t Vm::locks_released() const {
  std::lock_guard g(lock_);
  return locks_released_;
}

bool Vm::verify_access(uint32_t linear, uint32_t size, bool write) const {
  return accessible(linear, size, write, 0);
}

bool Vm::accessible(uint32_t linear, uint32_t size, bool write, uint16_t pid) const {
  std::lock_guard g(lock_);
  // This scratch list is shared with lock, so it may be used only under lock_ and not beyond the
  // next cover that fills it.
  std::vector<const Block*>& blocks = cover_scratch_;
  if (!cover(linear, size, &blocks)) return false;
  for (const Block* b : blocks) {
    if (write && !b->writable) return false;
    // Blocks at or above kUserLimit pass whatever pid is, so Gdt::verify_access bounds the range
    // itself for a program's pointer.
    if (pid && b->start < kUserLimit && b->owner != pid) return false;  // the user half
  }
  return true;
}

uint16_t Vm::lin_to_page_list(uint32_t linear, uint32_t size, uint32_t room,
                              std::vector<PhysRun>* out) const {
  std::lock_guard g(lock_);
  std::vector<PhysRun> runs;
  if (!runs_of(linear, size, &runs)) return ERROR_INVALID_ADDRESS;
  // room counts merged runs, not pages, and out stays untouched on failure.
  if (runs.size() > room) return ERROR_INVALID_PARAMETER;
  *out = std::move(runs);
  return 0;
}

uint16_t Vm::alloc_phys(uint32_t size, uint32_t type, uint32_t* phys) {
  // OS/2's memory types: 0 above 1 MB, 1 below 1 MB. Above 16 MB is tried first so that
  // memory below 16 MB stays for those who need it.
  if (size == 0 || type > 1) return ERROR_INVALID_PARAMETER;
  std::vector<PhysRun> runs;
  bool ok = type == 1 ? phys_.allocate(size, Placement::Below1M, true, &runs)
                      : phys_.allocate(size, Placement::Above1M, true, &runs);
  if (!ok) return ERROR_NOT_ENOUGH_MEMORY;
  // Read before runs is moved from. The request was contiguous, so this one run is the whole
  // allocation, and its start is the key that free_phys needs.
  uint32_t at = runs[0].phys;
  std::lock_guard g(lock_);
  phys_blocks_.emplace(at, std::make_shared<Backing>(phys_, std::move(runs)));
  *phys = at;
  return 0;
}

uint16_t Vm::free_phys(uint32_t phys) {
  std::lock_guard g(lock_);
  if (phys_blocks_.erase(phys) == 0) return ERROR_INVALID_PARAMETER;
  return 0;
}

uint16_t Vm::alias(uint32_t linear, uint32_t size, bool to_low, uint16_t owner,
                   uint32_t* answer) {
  uint32_t first, length;
  if (!span(linear, size, &first, &length)) return ERROR_INVALID_PARAMETER;
  std::lock_guard g(lock_);
  std::vector<const Block*> src = cover(first, length);
  if (src.empty()) return ERROR_INVALID_ADDRESS;
  Block b;
  for (const Block* s : src) {
    // An alias must cross over: a low one needs all its source blocks outside the low arena, a
    // kernel one all of them inside.
    if (in_low_arena(s->start) == to_low) return ERROR_INVALID_ADDRESS;
    // A single read-only source block makes the whole alias read-only.
    b.writable = b.writable && s->writable;
  }
  runs_of(first, length, &b.runs);
  for (const Block* s : src) b.pins.insert(b.pins.end(), s->pins.begin(), s->pins.end());
  uint32_t start = to_low ? low_.allocate(length, kProgramAlign) : place_kernel(length, false);
  if (start == 0) return ERROR_NOT_ENOUGH_MEMORY;
  b.start = start;
  b.size = length;
  b.answer = start + (linear & kPageMask);
  b.kind = Kind::Alias;
  b.freeable = true;
  b.owner = to_low ? owner : 0;
  map_block(b);
  blocks_.emplace(start, std::move(b));
  *answer = start + (linear & kPageMask);
  return 0;
}

uint16_t Vm::process_to_global(uint32_t flags, uint32_t linear, uint32_t size,
                               uint32_t* global) {
  (void)flags;  // read/write and selector-mapping requests: an alias is as writable as its source
  return alias(linear, size, false, 0, global);
}

uint16_t Vm::global_to_process(uint32_t flags, uint32_t linear, uint32_t size,
                               uint32_t* process, uint16_t owner) {
  (void)flags;
  return alias(linear, size, true, owner, process);
}

uint32_t Vm::low_allocate(uint32_t size, uint16_t owner) {
  uint32_t linear = 0;
  // Not freeable, so free refuses this memory while low_free and set_writable accept it. Failure
  // shows as address 0.
  return place_fresh(VMDHA_PROCESS, size, false, owner, &linear) == 0 ? linear : 0;
}

bool Vm::set_writable(uint32_t linear, bool writable) {
  std::lock_guard g(lock_);
  auto it = blocks_.find(linear);
  if (it == blocks_.end() || it->second.kind != Kind::Program || it->second.freeable) return false;
  Block& b = it->second;
  int prot = PROT_READ | PROT_EXEC | (writable ? PROT_WRITE : 0);
  // Only this mapping changes; an alias made earlier keeps the access it was mapped with.
  if (mprotect(reinterpret_cast<void*>(b.start), b.size, prot) != 0) return false;
  b.writable = writable;
  return true;
}

bool Vm::low_free(uint32_t linear) {
  std::lock_guard g(lock_);
  auto it = blocks_.find(linear);
  if (it == blocks_.end() || it->second.kind != Kind::Program || it->second.freeable) return false;
  drop_block(it);
  return true;
}

bool Vm::low_handed_out(uint32_t linear, uint32_t size) const {
  if (linear < kLowBase || uint64_t(linear) + size > kLowLimit) return false;
  std::lock_guard g(lock_);
  // cover refuses a size of 0, so an empty range counts as not handed out.
  return !cover(linear, size).empty();
}

bool Vm::map_program(uint32_t linear, uint32_t size, bool writable, uint16_t owner) {
  uint32_t first, length;
  if ((linear & kPageMask) || !span(linear, size, &first, &length)) return false;
  // The range must lie wholly in one of the two arenas, as a single allocator has to claim all of
  // it.
  bool low = linear >= kLowBase && uint64_t(linear) + length <= kLowLimit;
  bool top = linear >= kUserTopBase && uint64_t(linear) + length <= kUserLimit;
  if (!low && !top) return false;
  std::vector<PhysRun> runs;
  if (!phys_.allocate(length, Placement::HighFirst, false, &runs)) return false;
  auto backing = std::make_shared<Backing>(phys_, runs);
  std::lock_guard g(lock_);
  if (!(low ? low_ : top_).claim(linear, length)) return false;
  Block b;
  b.start = b.answer = linear;
  b.size = length;
  b.kind = Kind::Program;
  b.writable = writable;
  b.owner = owner;
  b.runs = std::move(runs);
  b.pins.push_back(std::move(backing));
  map_block(b);
  blocks_.emplace(linear, std::move(b));
  return true;
}

bool Vm::map_fixed(uint32_t linear, uint32_t size) {
  uint32_t first, length;
  if ((linear & kPageMask) || !span(linear, size, &first, &length)) return false;
  if (linear < kSystemBase || uint64_t(linear) + length > kImageLimit) return false;
  std::vector<PhysRun> runs;
  // As in map_program, frames are taken before lock_, and backing gives them back if the claim
  // fails.
  if (!phys_.allocate(length, Placement::LowFirst, false, &runs)) return false;
  auto backing = std::make_shared<Backing>(phys_, runs);
  std::lock_guard g(lock_);
  if (!fixed_.claim(linear, length)) return false;
  Block b;
  b.start = b.answer = linear;
  b.size = length;
  b.kind = Kind::Fixed;
  b.runs = std::move(runs);
  b.pins.push_back(std::move(backing));
  map_block(b);
  blocks_.emplace(linear, std::move(b));
  return true;
}

bool Vm::unmap_fixed(uint32_t linear) {
  std::lock_guard g(lock_);
  auto it = blocks_.find(linear);
  // Blocks of other kinds are refused even when the address matches.
  if (it == blocks_.end() || it->second.kind != Kind::Fixed) return false;
  drop_block(it);
  return true;
}

bool Vm::read(uint32_t linear, void* dst, uint32_t size) const {
  std::lock_guard g(lock_);
  if (size == 0) return true;
  if (cover(linear, size).empty()) return false;
  // Linear addresses are used directly as host pointers, so this is a plain copy. lock_ stays held
  // so that no block can be unmapped under it.
  std::memcpy(dst, reinterpret_cast<const void*>(linear), size);
  return true;
}

bool Vm::write(uint32_t linear, const void* src, uint32_t size) {
  std::lock_guard g(lock_);
  if (size == 0) return true;
  std::vector<const Block*> blocks = cover(linear, size);
  if (blocks.empty()) return false;
  // Checked before any byte is copied: a read-only block is mapped without write access, and
  // memcpy would fault in it.
  for (const Block* b : blocks)
    if (!b->writable) return false;
  std::memcpy(reinterpret_cast<void*>(linear), src, size);
  return true;
}

Vm::Counts Vm::counts() const {
  std::lock_guard g(lock_);
  // Blocks kept for reuse and spare lock records are outside these maps and so are not counted.
  return {blocks_.size(), locks_.size(), phys_blocks_.size()};
}

bool Vm::translate(uint32_t linear, uint32_t* phys) const {
  std::lock_guard g(lock_);
  std::vector<PhysRun> runs;
  if (!runs_of(linear, 1, &runs)) return false;
  *phys = runs[0].phys;
  return true;
}

bool Vm::flags_of(uint32_t linear, uint32_t* flags) const {
  std::lock_guard g(lock_);
  const Block* b = find(linear);
  if (!b) return false;
  *flags = b->flags;
  return true;
}

}  // namespace sim
