// The machine's linear memory: every block OS/2 hands the driver or a program, what physical
// pages back it, and the services that look at it (VMAlloc, VMFree, VMLock, VMUnlock,
// VerifyAccess, LinToPageList, AllocPhys, FreePhys, VMProcessToGlobal, VMGlobalToProcess).
//
// Validity is always decided from these records, never by touching memory: whatever address a
// program or the driver passes, a service answers an error rather than faulting the host.
// The services never wait: one mutex, held for the length of a call.
//
// Memory of the user half belongs to one process (its owner), as a process's private arena
// does on OS/2: another process's memory is not there in its context. The kernel half is the
// system arena, the same in every context. Program memory can be read-only; the host then
// maps it so, and a write through it faults as on OS/2.
//
// Blocks the driver frees are kept for reuse, as OS/2 keeps its arena and page tables rather
// than going to the host for every object: a freed kernel block of up to kReuseBlockMax bytes
// is zeroed and made inaccessible (a use after free still faults), and a later VMAlloc of the
// same size and flags takes it back with one protection change. Kept blocks count as free
// memory and are given back before any allocation would fail.
//
// Services answer 0 or an OS/2 error code (the ERROR_ values of os2/devhlp.h).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/memory/address_space.h"
#include "sim/memory/physmem.h"

namespace sim {

constexpr uint32_t kAnyPhys = 0xFFFFFFFF;

// The 12 bytes a VMLock fills in and VMUnlock takes back.
struct LockHandle {
  uint8_t bytes[12];
};

class Vm {
 public:
  explicit Vm(PhysicalMemory& phys);
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // Test switch: every other fresh block in the kernel half starts 4 KB past an 8 KB
  // boundary; otherwise every such block starts on 8 KB.
  void set_misalign_every_other(bool on);

  // VMAlloc. phys is kAnyPhys, or with VMDHA_PHYS the physical address to map. A block
  // placed in the low arena (VMDHA_PROCESS) belongs to `owner`.
  uint16_t alloc(uint32_t flags, uint32_t size, uint32_t phys, uint32_t* linear,
                 uint16_t owner = 0);
  // VMFree of an address VMAlloc, VMProcessToGlobal or VMGlobalToProcess answered.
  uint16_t free(uint32_t linear);

  // VMLock. pages (may be null) receives the physical runs of the range. VMDHL_WRITE
  // refuses read-only memory.
  uint16_t lock(uint32_t flags, uint32_t linear, uint32_t size, LockHandle* handle,
                std::vector<PhysRun>* pages);
  uint16_t unlock(const LockHandle& handle);
  // Locks taken and given back so far (VMLock and the DevHlp segment Lock), for tests that
  // check that a path takes none, or gives back each it takes.
  uint64_t locks_taken() const;
  uint64_t locks_released() const;

  // VerifyAccess on linear addresses: the whole range is memory the machine handed out (and
  // writable, for a write).
  bool verify_access(uint32_t linear, uint32_t size, bool write) const;
  // The same, in the context of process `pid` (0: the system's, where every process's
  // memory is reachable): memory of the user half must be that process's own.
  bool accessible(uint32_t linear, uint32_t size, bool write, uint16_t pid) const;

  // LinToPageList: the physical runs of the range; fails when they need more than room.
  uint16_t lin_to_page_list(uint32_t linear, uint32_t size, uint32_t room,
                            std::vector<PhysRun>* out) const;

  // AllocPhys (type 0 above 1 MB, 1 below 1 MB) and FreePhys.
  uint16_t alloc_phys(uint32_t size, uint32_t type, uint32_t* phys);
  uint16_t free_phys(uint32_t phys);

  // The same pages at a second address: low arena -> kernel half, and the reverse.
  uint16_t process_to_global(uint32_t flags, uint32_t linear, uint32_t size, uint32_t* global);
  // The process alias belongs to `owner`. An alias is writable only where its source is.
  uint16_t global_to_process(uint32_t flags, uint32_t linear, uint32_t size, uint32_t* process,
                             uint16_t owner = 0);

  // A kernel-half mapping of a physical range that the driver cannot VMFree (selectors).
  uint16_t map_physical(uint32_t phys, uint32_t size, uint32_t* linear);
  void unmap_physical(uint32_t linear);

  // Memory of ring-3 programs in the low arena, on 64 KB boundaries as OS/2 places objects,
  // belonging to process `owner`. low_free gives back any program block by its start
  // (map_program's too). Whoever frees memory a driver call may be using holds the processor
  // meanwhile (Os2Api::DosFreeMem), as OS/2 frees memory only while no ring-0 code runs.
  uint32_t low_allocate(uint32_t size, uint16_t owner = 0);  // 0 when there is no room
  bool low_free(uint32_t linear);
  // Makes a block low_allocate handed out read-only or writable again.
  bool set_writable(uint32_t linear, bool writable);
  // True when the whole range lies in low-arena memory that is handed out.
  bool low_handed_out(uint32_t linear, uint32_t size) const;
  // Program pages at exactly [linear, linear + size) (page-aligned) in the low arena or the
  // top pages of the user half, read-only unless writable, belonging to `owner`: tests place
  // them with holes between, or at the last page below 0xC0000000.
  bool map_program(uint32_t linear, uint32_t size, bool writable = true, uint16_t owner = 0);

  // Fresh pages at exactly [linear, linear + size) for the machine's system pages and the
  // driver image (kSystemBase..kImageLimit), and their release.
  bool map_fixed(uint32_t linear, uint32_t size);
  bool unmap_fixed(uint32_t linear);

  // Copies from and to linear memory, refused when the range is not all handed out (or, for
  // a write, not all writable).
  bool read(uint32_t linear, void* dst, uint32_t size) const;
  bool write(uint32_t linear, const void* src, uint32_t size);
  // Physical address of one byte.
  bool translate(uint32_t linear, uint32_t* phys) const;
  // The VMAlloc flag word of the block that holds linear.
  bool flags_of(uint32_t linear, uint32_t* flags) const;

  // What is handed out, for tests that check that nothing was left behind.
  struct Counts {
    size_t blocks = 0, locks = 0, phys_blocks = 0;
    bool operator==(const Counts&) const = default;
  };
  Counts counts() const;

  static constexpr uint32_t kReuseBlockMax = 64 * 1024;
  // Bytes of freed blocks kept for reuse.
  uint32_t reusable_bytes() const;

 private:
  struct Backing;
  enum class Kind { Fresh, PhysMap, Alias, Program, Fixed };
  struct Block {
    uint32_t start = 0, size = 0;  // whole pages
    uint32_t answer = 0;           // the address the caller was given
    uint32_t flags = 0;            // of the VMAlloc that made it
    Kind kind = Kind::Fresh;
    bool freeable = false;         // by VMFree
    bool writable = true;
    uint16_t owner = 0;            // the process of a low-arena block
    std::vector<PhysRun> runs;     // in linear order, covering size
    std::vector<std::shared_ptr<Backing>> pins;  // frames kept alive by this block
  };
  struct Lock {
    std::vector<std::shared_ptr<Backing>> pins;
  };

  using BlockMap = std::map<uint32_t, Block>;
  // Blocks kept for reuse, by what a request must match to take one.
  struct ReuseKey {
    uint32_t size, flags;
    bool skewed;  // starts 4 KB past an 8 KB boundary
    auto operator<=>(const ReuseKey&) const = default;
  };

  const Block* find(uint32_t linear) const;
  // Every block leaving blocks_ goes through here first.
  void forget_found(const Block& b);
  // Blocks covering [linear, linear + size) without a gap, or empty.
  std::vector<const Block*> cover(uint32_t linear, uint32_t size) const;
  // The same into *out; false when there is a gap.
  bool cover(uint32_t linear, uint32_t size, std::vector<const Block*>* out) const;
  bool runs_of(uint32_t linear, uint32_t size, std::vector<PhysRun>* out) const;
  uint16_t alias(uint32_t linear, uint32_t size, bool to_low, uint16_t owner, uint32_t* answer);
  uint16_t place_fresh(uint32_t flags, uint32_t size, bool freeable, uint16_t owner,
                       uint32_t* linear);
  uint16_t place_physical(uint32_t phys, uint32_t size, bool freeable, uint32_t* linear);
  uint32_t place_kernel(uint32_t size, bool fresh, bool skew = false);
  bool next_fresh_skewed_locked();
  void map_block(Block& b);
  void drop_block(BlockMap::iterator it);
  bool keep_for_reuse_locked(BlockMap::iterator it);
  bool reuse_locked(const ReuseKey& key, uint32_t* linear);
  void give_back_reusable_locked();
  RangeAllocator& arena_of(uint32_t start);

  PhysicalMemory& phys_;
  mutable std::mutex lock_;
  RangeAllocator kernel_{kLinearBase, kLinearLimit};
  RangeAllocator low_{kLowBase, kLowLimit};
  RangeAllocator top_{kUserTopBase, kUserLimit};
  RangeAllocator fixed_{kSystemBase, kImageLimit};
  BlockMap blocks_;  // by start
  mutable const Block* last_found_ = nullptr;  // of find, in blocks_; under lock_
  std::map<ReuseKey, std::vector<BlockMap::node_type>> reusable_;
  uint32_t reusable_bytes_ = 0;
  uint32_t reusable_limit_ = 0;
  std::map<uint32_t, std::shared_ptr<Backing>> phys_blocks_;  // AllocPhys, by address
  using LockMap = std::map<uint32_t, Lock>;
  LockMap locks_;  // by lock id
  // Records of released locks, without their pins, for the next locks to take.
  static constexpr size_t kSpareLocks = 16;
  std::vector<LockMap::node_type> spare_locks_;
  // The blocks of the range being locked or checked, under lock_.
  mutable std::vector<const Block*> cover_scratch_;
  uint32_t next_lock_id_ = 1;
  uint64_t locks_taken_ = 0, locks_released_ = 0;
  bool misalign_ = false;
  uint32_t fresh_count_ = 0;
};

}  // namespace sim
