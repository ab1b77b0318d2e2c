// OS/2 memory objects of the host allocator: every block the driver holds comes from VMAlloc
// and is recorded here, with its physical address once asked for. Also page locking, the
// memory statistics, the pool of GDT selectors and the segments mapped through them.
#pragma once
#include "asm/spinlock.h"
#include "linux/list.h"
#include "linux/types.h"

namespace tavro {

// One record per memory object; each record is itself a VMAlloc block of its own.
struct qv_memobj {
  list_head list;
  u32 virtAddr;       // handed to the caller; 8 KB-aligned for blocks of 4096 bytes and more
  u32 physAddr;       // 0 until asked for
  u32 unalignedAddr;  // what VMAlloc answered, and what VMFree gets back
  u32 size;           // asked for
  u32 realsize;       // allocated: size, or size + 4096 when no aligned block was found
  u16 memflags;       // VMAlloc flags used
  u16 type;           // QV_MEMOBJ_*
  u16 tid;            // OS/2 thread and process of the allocating thread
  u16 pid;
} __packed;
static_assert(sizeof(qv_memobj) == 36);
static_assert(__builtin_offsetof(qv_memobj, virtAddr) == 8);
static_assert(__builtin_offsetof(qv_memobj, physAddr) == 12);
static_assert(__builtin_offsetof(qv_memobj, unalignedAddr) == 16);
static_assert(__builtin_offsetof(qv_memobj, size) == 20);
static_assert(__builtin_offsetof(qv_memobj, realsize) == 24);
static_assert(__builtin_offsetof(qv_memobj, memflags) == 28);
static_assert(__builtin_offsetof(qv_memobj, type) == 30);
static_assert(__builtin_offsetof(qv_memobj, tid) == 32);
static_assert(__builtin_offsetof(qv_memobj, pid) == 34);

enum : u16 {
  QV_MEMOBJ_HOST = 1,      // a block of __QV_malloc
  QV_MEMOBJ_PHYSMAP = 2,   // a mapping of a physical page made by QV__va
  QV_MEMOBJ_FOREIGN = 3,   // QV__pa's record of an address the allocator did not hand out
};

// Unlinked records point here, so that a stale walk faults instead of wandering.
constexpr u32 QV_MEMOBJ_POISON1 = 0x100100;
constexpr u32 QV_MEMOBJ_POISON2 = 0x200200;

// Every record, newest first. Changed and searched only under memlist_lock with interrupts
// disabled.
extern list_head memobjs;
extern spinlock_t memlist_lock;

struct qv_memstat {
  u32 total_obj;        // records
  u32 total_sz;         // 36 per record plus the realsize of every host block
  u32 total_obj_sz;     // 36 per record
  u32 total_sz_wasted;  // realsize of the host blocks whose realsize is not their size
} __packed;
static_assert(sizeof(qv_memstat) == 16);

// A segment mapped through GDT selectors, one per 65535 bytes.
struct qv_segment {
  u32 type;       // descriptor access type of DevHlp PhysToGDTSel
  u32 size;
  u32 pVirtual;   // the memory block
  u32 pPhysical;
  u32 pMapped;    // linear address of the first selector's mapping
  u32 numSels;
  u16* sels;
} __packed;
static_assert(sizeof(qv_segment) == 28);
static_assert(__builtin_offsetof(qv_segment, sels) == 24);

// The 12 bytes VMLock fills in and VMUnlock takes back.
struct qv_lock_handle {
  u8 bytes[12];
} __packed;
static_assert(sizeof(qv_lock_handle) == 12);

// Largest piece QV_lock_mem locks with one VMLock: fifteen pages.
constexpr u32 QV_LOCK_CHUNK = 0xF000;

// A host block of size bytes with these VMAlloc flags; null when OS/2 has no memory.
void* __QV_malloc(u32 size, u32 flags);
// The Linux allocators' entry: VMAlloc flags from the GFP flags (__GFP_DMA: below 16 MB,
// fixed, contiguous); retried once for __GFP_REPEAT, and for __GFP_NOFAIL until it succeeds,
// blocking 10 ms between attempts (so this may block). Null on failure.
void* __QV_malloc_gfp(u32 size, int gfp);
// Gives a block back to OS/2. An address without a host or mapping record goes to VMFree as
// it is. Translation records of addresses inside what goes back are dropped with it.
void __QV_free(const void* address);

// A zeroed record with the calling thread's ids, not linked; null when OS/2 has no memory.
qv_memobj* QV_alloc_memobj(void);
// The first record whose physAddr (by_phys; records not yet translated never match) or
// virtAddr is address; null when none. The caller holds memlist_lock.
qv_memobj* QV_find_memobj(u32 address, int by_phys);

// Physical address of a kernel address; 0 when OS/2 cannot translate it. Only exact start
// addresses of records are found: any other address gets a record of its own.
u32 QV__pa(const void* address);
// Kernel address of a physical address, mapped when not yet recorded; null on failure.
void* QV__va(u32 phys);

// Locks [address, address + size), widened to whole pages, in chunks of QV_LOCK_CHUNK bytes,
// one handle each; *count says how many were locked, also on failure. 0 or the DevHlp error
// of the chunk that failed (the earlier chunks stay locked).
int QV_lock_mem(u32 address, u32 size, u32 flags, qv_lock_handle* handles, u32* count);
// Unlocks count handles in turn; errors are ignored.
void QV_unlock_mem(qv_lock_handle* handles, u32 count);

struct page;
// Pins npages pages of the calling program's memory from the page holding address, for the
// device to write into them when write is set (else only to read them): the range must be the
// caller's own mapped memory with that access, and one long-term VMLock holds the frames,
// past DosFreeMem and the program's end. pages[i] gets a descriptor for page i, kept with the
// pin's record: count 1, PG_pinned, page_address a kernel mapping of its frame. Answers
// npages, or -EFAULT or -ENOMEM with nothing pinned. Needs a Linux current; may sleep.
int QV_pin_program_pages(u32 address, int npages, int write, page** pages);
// Gives back a pinned page whose last reference went: its mapping first, then, with the last
// page of its pin, the lock. From interrupt code or with interrupts disabled the release is
// left to a work item.
void QV_release_pinned_page(page* page);

void QV_get_memstat(qv_memstat* stat);
// 1: the code and data sizes of the driver; otherwise the four statistics.
void QV_print_memstat(int which);

// QV_wait_for_stable_memstat flags.
enum : int {
  QV_MEMSTAT_ANNOUNCE = 0x01,
  QV_MEMSTAT_PROGRESS = 0x02,
  QV_MEMSTAT_NEWLINE = 0x04,
  QV_MEMSTAT_PRINT = 0x08,
  QV_MEMSTAT_SIZES = 0x20,
};
// Lets the shrinkers work until the bytes held stay the same for six rounds of 1000 ticks
// (at most 30 rounds). 1 when the last two readings agreed, else 0; 0 at once for the sizes
// alone. Blocks; needs a Linux current.
int QV_wait_for_stable_memstat(int flags);

// One kmalloc of count * size bytes; the i-th of the count trailing void** arguments gets
// the address of object i. 0, or -ENOMEM with nothing stored (also when count * size does
// not fit in 32 bits). The block is freed through the first pointer. No objects: 0, and
// nothing allocated.
int QV_alloc_objects(int count, size_t size, int gfp, ...);

// OS/2's INIT COMPLETE: allocations no longer ask for memory above 16 MB, the interrupt
// stack pool is rebuilt and every record moves into memory allocated from now on.
void QV_InitComplete_Memory(void);

// The 64 selectors of the helper device's INIT. A free one (marked used), or 0 when all are
// handed out or the table cannot be reached.
u16 QV_allocGDTSelector(void);
// 1 when sel is one of the 64 and is now free again; else 0.
int QV_freeGDTSelector(u16 sel);

// A zeroed segment of size bytes mapped through GDT selectors of access type `type`; a size
// of 0 gives the bare record. Null on any failure, with everything taken given back.
qv_segment* QV_alloc_segment(u32 type, u32 size);
// Null is ignored.
void QV_free_segment(qv_segment* seg);

}  // namespace tavro
