// Page descriptors and the page allocator. There is no buddy allocator, zone or mem_map: every
// request is a block of two OS/2 memory objects, a header with the block's descriptors and the
// pages themselves, and every lookup walks the list of blocks.
#pragma once
#include "asm/atomic.h"
#include "asm/page.h"
#include "asm/pgtable.h"
#include "asm/spinlock.h"
#include "linux/gfp.h"
#include "linux/kernel.h"
#include "linux/list.h"
#include "linux/page-flags.h"
#include "linux/percpu.h"
#include "linux/rbtree.h"
#include "linux/types.h"

namespace tavro {

struct address_space;
struct file;
struct inode;
struct pte_chain;
struct mm_struct;
struct task_struct;
struct vm_area_struct;

// One 4096-byte page. `private` and `virtual` are C++ words; the members carry a trailing
// underscore and keep their places.
struct page {
  u32 flags;                // PG_* bits; 0 when allocated
  atomic_t count;           // uses; 1 when allocated, the block goes when all pages reach 0
  address_space* mapping;   // page-cache owner, else null
  u32 index;                // page offset within mapping
  list_head lru;            // LRU or private link; self-linked when allocated
  union {
    pte_chain* chain;
    u32 direct;
  } pte;
  u32 private_;             // the owner's word
  void* virtual_;           // kernel address of the page
} __packed;
static_assert(sizeof(page) == 36);
static_assert(__builtin_offsetof(page, count) == 4);
static_assert(__builtin_offsetof(page, mapping) == 8);
static_assert(__builtin_offsetof(page, index) == 12);
static_assert(__builtin_offsetof(page, lru) == 16);
static_assert(__builtin_offsetof(page, pte) == 24);
static_assert(__builtin_offsetof(page, private_) == 28);
static_assert(__builtin_offsetof(page, virtual_) == 32);

// The header of one page block; its descriptors follow it in the same memory object.
struct qv_pg_entry {
  list_head list;     // on qv_pages
  u32 num_pages;
  u32 gfp_mask;       // of the request; recorded only
  u32 start;          // first page (the second memory object)
  page* pages;        // right behind this header
} __packed;
static_assert(sizeof(qv_pg_entry) == 24);
static_assert(__builtin_offsetof(qv_pg_entry, start) == 16);
static_assert(__builtin_offsetof(qv_pg_entry, pages) == 20);

// Page counts are changed by locked instructions. The header object starts on a page and the
// header and every descriptor are whole words long, so each count stays word-aligned and
// never straddles a cache line.
static_assert(sizeof(qv_pg_entry) % 4 == 0 && sizeof(page) % 4 == 0 &&
              __builtin_offsetof(page, count) % 4 == 0);

// Every block, newest first, under qv_pages_lock taken with interrupts disabled.
extern list_head qv_pages;
extern spinlock_t qv_pages_lock;

// Always 0 in this system: no high memory exists.
extern void* high_memory;
// There is no array of all page descriptors: mem_map is null and max_mapnr 0, so no
// descriptor has a frame number below max_mapnr.
extern page* mem_map;
extern u32 max_mapnr;

inline void get_page(page* p) { atomic_inc(&p->count); }
inline int page_count(const page* p) { return atomic_read(&p->count); }
inline void* page_address(const page* p) { return p->virtual_; }
// Mapped into a process: some page-table entry names the page.
inline bool page_mapped(const page* p) { return p->pte.direct != 0; }

// Frees a page whose last reference went: off its LRU list, then back to the allocator.
void __page_cache_release(page* page);

// Drops a reference; the last one releases the page. Reserved pages are never released, and a
// page without references has none to drop.
inline void put_page(page* p) {
  if (PageReserved(p)) return;
  if (page_count(p) == 0) {
    QV_BUG("mm", __LINE__);
    return;
  }
  if (atomic_dec_and_test(&p->count)) __page_cache_release(p);
}

// A block of n pages: its first descriptor, or null.
page* QV_alloc_num_pages(unsigned int gfp, u32 n);

// Gives a page whose count already reached 0 back to its block, without counting it down
// again; the block goes back to OS/2 once every page in it is at 0. A page that still carries
// state (locked, on an LRU list, under write-back, with buffers, in a mapping) is a
// consistency failure and stays allocated; so is one that is still counted.
void QV_free_released_page(page* p);

// The block holding the descriptor (or the kernel address) and its index there, or null. The
// caller holds qv_pages_lock.
qv_pg_entry* QV_get_qpe_from_page(const page* p, u32* index);
qv_pg_entry* QV_get_qpe_from_addr(u32 addr, u32* index);

// The descriptor of the page holding addr, or null for memory the page allocator does not own.
page* QV_virt_to_page(const void* addr);
int QV_virt_addr_valid(const void* addr);
#define virt_to_page(addr) ::tavro::QV_virt_to_page((const void*)(addr))
#define virt_addr_valid(addr) ::tavro::QV_virt_addr_valid((const void*)(addr))

// Counters of the page allocator: fixed at initialisation from what OS/2 reports.
unsigned int nr_free_pages(void);
unsigned int nr_free_buffer_pages(void);
unsigned int nr_free_pagecache_pages(void);
unsigned int nr_used_zone_pages(void);

// The per-CPU page-state counters, in their order.
struct page_state {
  u32 nr_dirty, nr_writeback, nr_unstable, nr_page_table_pages, nr_mapped, nr_slab;
  u32 pgpgin, pgpgout, pswpin, pswpout;
  u32 pgalloc_high, pgalloc_normal, pgalloc_dma;
  u32 pgfree, pgactivate, pgdeactivate, pgfault, pgmajfault;
  u32 pgrefill_high, pgrefill_normal, pgrefill_dma;
  u32 pgsteal_high, pgsteal_normal, pgsteal_dma;
  u32 pgscan_kswapd_high, pgscan_kswapd_normal, pgscan_kswapd_dma;
  u32 pgscan_direct_high, pgscan_direct_normal, pgscan_direct_dma;
  u32 pginodesteal, slabs_scanned, kswapd_steal, kswapd_inodesteal;
  u32 pageoutrun, allocstall, pgrotated;
} __packed;
static_assert(sizeof(page_state) == 37 * 4);
static_assert(__builtin_offsetof(page_state, nr_slab) == 5 * 4);

// One processor: the per-CPU record is the only one.
DECLARE_PER_CPU(page_state, page_states);

void __get_page_state(page_state* ps, int nr);
void get_page_state(page_state* ps);       // the first six counters
void get_full_page_state(page_state* ps);  // all of them

// Changes a counter of the running CPU with interrupts disabled, so that interrupt-time
// callers do not lose an update.
void __mod_page_state(u32 offset, long delta);
#define mod_page_state(member, delta) \
  ::tavro::__mod_page_state(__builtin_offsetof(::tavro::page_state, member), (delta))
#define add_page_state(member, delta) mod_page_state(member, (long)(delta))
#define sub_page_state(member, delta) mod_page_state(member, -(long)(delta))
#define inc_page_state(member) mod_page_state(member, 1L)
#define dec_page_state(member) mod_page_state(member, -1L)

// What sysinfo reports about memory.
struct sysinfo {
  s32 uptime;
  u32 loads[3];
  u32 totalram, freeram, sharedram, bufferram, totalswap, freeswap;
  u16 procs;
  u16 pad;
  u32 totalhigh, freehigh;
  u32 mem_unit;
  char _f[8];
} __packed;
static_assert(sizeof(sysinfo) == 64);

void si_meminfo(sysinfo* info);
// Prints the free areas and the page counts of the memory nodes (there are none).
void show_mem(void);
// Would release the init code and data; they stay.
void free_initmem(void);
// No zones: reports itself as not implemented and answers zeros.
void get_zone_counts(unsigned long* active, unsigned long* inactive, unsigned long* free);
void show_free_areas(void);

// ---- Memory areas of an address space ----

struct vm_operations_struct {
  void (*open)(vm_area_struct* area);
  void (*close)(vm_area_struct* area);
  page* (*nopage)(vm_area_struct* area, unsigned long address, int* type);
  int (*populate)(vm_area_struct* area, unsigned long address, unsigned long len,
                  pgprot_t prot, unsigned long pgoff, int nonblock);
} __packed;
static_assert(sizeof(vm_operations_struct) == 16);

// What a fault routine reports through its kind: the page was there, or had to be read.
constexpr int VM_FAULT_OOM = -1;
constexpr int VM_FAULT_SIGBUS = 0;
constexpr int VM_FAULT_MINOR = 1;
constexpr int VM_FAULT_MAJOR = 2;
// The page answer of a fault routine that ran out of memory; null is a bus error.
#define NOPAGE_SIGBUS ((::tavro::page*)nullptr)
#define NOPAGE_OOM ((::tavro::page*)(-1))

// One range of an address space: [vm_start, vm_end), both on pages.
struct vm_area_struct {
  mm_struct* vm_mm;
  u32 vm_start;
  u32 vm_end;
  vm_area_struct* vm_next;    // by address
  pgprot_t vm_page_prot;
  u32 vm_flags;
  rb_node vm_rb;
  list_head shared;           // on the file mapping's i_mmap or i_mmap_shared
  vm_operations_struct* vm_ops;
  u32 vm_pgoff;               // file offset in pages
  file* vm_file;
  void* vm_private_data;
} __packed;
static_assert(sizeof(vm_area_struct) == 64);
static_assert(__builtin_offsetof(vm_area_struct, vm_flags) == 20);
static_assert(__builtin_offsetof(vm_area_struct, vm_rb) == 24);
static_assert(__builtin_offsetof(vm_area_struct, shared) == 40);
static_assert(__builtin_offsetof(vm_area_struct, vm_pgoff) == 52);

// vm_flags.
constexpr u32 VM_READ = 0x1;
constexpr u32 VM_WRITE = 0x2;
constexpr u32 VM_EXEC = 0x4;
constexpr u32 VM_SHARED = 0x8;
constexpr u32 VM_MAYREAD = 0x10;
constexpr u32 VM_MAYWRITE = 0x20;
constexpr u32 VM_MAYEXEC = 0x40;
constexpr u32 VM_MAYSHARE = 0x80;
constexpr u32 VM_GROWSDOWN = 0x100;
constexpr u32 VM_GROWSUP = 0x200;
constexpr u32 VM_DENYWRITE = 0x800;
constexpr u32 VM_EXECUTABLE = 0x1000;
constexpr u32 VM_LOCKED = 0x2000;
constexpr u32 VM_IO = 0x4000;
constexpr u32 VM_SEQ_READ = 0x8000;
constexpr u32 VM_RAND_READ = 0x10000;
constexpr u32 VM_DONTCOPY = 0x20000;
constexpr u32 VM_DONTEXPAND = 0x40000;
constexpr u32 VM_RESERVED = 0x80000;
constexpr u32 VM_ACCOUNT = 0x100000;
constexpr u32 VM_NONLINEAR = 0x800000;  // pages at any file offset: never a linear range

// The first area of mm that ends above addr, or null.
vm_area_struct* find_vma(mm_struct* mm, unsigned long addr);
// Links an area into mm's tree at the place a search found; the caller holds page_table_lock.
void __vma_link_rb(mm_struct* mm, vm_area_struct* vma, rb_node** rb_link, rb_node* rb_parent);
// The file part of an area a fork copies: the file reference, the write count of a deny-write
// area and the place on the file mapping's list, right after `orig`.
void vma_copy_file_part(vm_area_struct* orig, vm_area_struct* copy);
// Releases every area of an address space whose last user went.
void exit_mmap(mm_struct* mm);

// The record of the gate page (0xFFFFE000): filled once and never read, since get_gate_vma
// answers null.
extern vm_area_struct gate_vma;
int gate_vma_init(void);

// ---- The areas of an address space (bookkeeping only: OS/2 owns program memory) ----
//
// Callers hold mmap_sem for writing for every change; page_table_lock guards the list, the
// tree and the counters while they change; a file mapping's i_shared_sem comes before it.

struct kmem_cache_s;
// The slab cache of areas, made at start-up with the other caches of tasks.
extern kmem_cache_s* vm_area_cachep;

constexpr u32 TASK_SIZE = PAGE_OFFSET;
// Where the search for a free range starts again.
constexpr u32 TASK_UNMAPPED_BASE = 0x40000000;
constexpr s32 DEFAULT_MAX_MAP_COUNT = 65536;

// Page protection of an area by its low four flags (read, write, execute, shared).
extern pgprot_t protection_map[16];
extern int sysctl_max_map_count;
// The commit policy: 0 heuristic, 1 always, 2 strictly sysctl_overcommit_ratio percent.
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;

// The first area ending above addr, through the tree, and the area before it (null for a
// null descriptor).
vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long addr, vm_area_struct** pprev);
// The first area ending above addr; where a new area starting at addr would go in the list
// (after *pprev) and in the tree (at *rb_link under *rb_parent).
vm_area_struct* find_vma_prepare(mm_struct* mm, unsigned long addr, vm_area_struct** pprev,
                                 rb_node*** rb_link, rb_node** rb_parent);
// The first area meeting [start, end), or null.
inline vm_area_struct* find_vma_intersection(mm_struct* mm, unsigned long start,
                                             unsigned long end) {
  vm_area_struct* vma = find_vma(mm, start);
  return vma && end > vma->vm_start ? vma : nullptr;
}
// Links a free-standing area at its place in list, tree and file mapping; map_count + 1. An
// overlap with the area after it is a consistency failure. The first form wants
// page_table_lock (and i_shared_sem for a file area) held.
void __insert_vm_struct(mm_struct* mm, vm_area_struct* vma);
void insert_vm_struct(mm_struct* mm, vm_area_struct* vma);
// Takes a file area off its mapping's list, giving a denied write back.
void remove_shared_vm_struct(vm_area_struct* vma);

// A range for a mapping: addr when fixed, else a free one from the hint or a search; an
// address, or -ENOMEM / -EINVAL.
unsigned long get_unmapped_area(file* file, unsigned long addr, unsigned long len,
                                unsigned long pgoff, unsigned long flags);
// Maps len bytes of file (or anonymous memory) at pgoff: the address, or -errno.
unsigned long do_mmap_pgoff(file* file, unsigned long addr, unsigned long len,
                            unsigned long prot, unsigned long flags, unsigned long pgoff);
// Anonymous memory at addr for the break: addr, or -errno.
unsigned long do_brk(unsigned long addr, unsigned long len);
// Removes [start, start + len) from mm: 0, or -EINVAL / -ENOMEM.
int do_munmap(mm_struct* mm, unsigned long start, size_t len);
// Cuts vma at addr; new_below: the new area is the lower part. 0 or -ENOMEM.
int split_vma(mm_struct* mm, vm_area_struct* vma, unsigned long addr, int new_below);
// Grows a grows-down area to the page of address: 0 or -ENOMEM.
int expand_stack(vm_area_struct* vma, unsigned long address);
// The area holding addr, a grows-down area below it grown to it, or null.
vm_area_struct* find_extend_vma(mm_struct* mm, unsigned long addr);
// A copy of *vmap at [addr, addr + len) and pgoff, merged with a neighbour when it can be;
// *vmap follows the source when that merged into the copy. Null without memory.
vm_area_struct* copy_vma(vm_area_struct** vmap, unsigned long addr, unsigned long len,
                         unsigned long pgoff);

// ---- Memory management over files ----

// Takes the pages of [holebegin, holebegin + holelen) out of every area that maps the file;
// a length of 0 runs to the end. even_cows: private copies too.
void unmap_mapping_range(address_space* mapping, loff_t holebegin, loff_t holelen,
                         int even_cows);
// Sets a new file size: 0, or -EFBIG above the task's file-size limit (with SIGXFSZ) or the
// file system's largest file. Needs a current.
int vmtruncate(inode* inode, loff_t offset);
// ---- Truncation and invalidation of cached pages ----

// Removes every cached page from the byte offset on and zeroes the tail of the partial page;
// waits for pages locked or under write-back elsewhere.
void truncate_inode_pages(address_space* mapping, loff_t lstart);
// Removes the clean, unlocked, unmapped pages of [start, end] not under write-back; answers
// how many went.
unsigned long invalidate_mapping_pages(address_space* mapping, u32 start, u32 end);
unsigned long invalidate_inode_pages(address_space* mapping);
// Removes every page, waiting for locks and write-back; a mapped page only loses its dirty
// state.
void invalidate_inode_pages2(address_space* mapping);
// The mapping's invalidatepage, else block_invalidatepage, for a locked page with buffers.
int do_invalidatepage(page* page, unsigned long offset);

// ---- Read-ahead ----

struct file_ra_state;
// Clears the state; the window's limit comes from the mapping's backing device.
void file_ra_state_init(file_ra_state* ra, address_space* mapping);
// A reader touched page offset: moves the windows and starts reads.
void page_cache_readahead(address_space* mapping, file_ra_state* ra, file* filp, u32 offset);
// A reader missed page offset in the cache.
void handle_ra_miss(address_space* mapping, file_ra_state* ra, u32 offset);
// Starts reads of up to nr_to_read absent pages from offset: the pages started (0 when the
// device is read-congested).
int do_page_cache_readahead(address_space* mapping, file* filp, u32 offset, u32 nr_to_read);
// The same in chunks of 512 pages whatever the congestion; -EINVAL without read operations.
int force_page_cache_readahead(address_space* mapping, file* filp, u32 offset, u32 nr_to_read);
// Inserts each page of the list (chained by lru, carrying its index) and fills it: the first
// non-zero filler answer, which releases the pages still listed, or 0.
int read_cache_pages(address_space* mapping, list_head* pages,
                     int (*filler)(void* data, page* page), void* data);
// The bound of a forced read-ahead: half the inactive and free pages, which is 0 here.
unsigned long max_sane_readahead(unsigned long nr);
// Marks a page dirty through its mapping's set_page_dirty slot, __set_page_dirty_buffers when
// the slot is empty, or only its bit without a mapping.
int set_page_dirty(page* page);
// The same with the page locked meanwhile.
int set_page_dirty_lock(page* page);

// ---- Page tables: OS/2 owns paging, so these report that nothing is there ----

// What zap_page_range is to spare: areas of another mapping, or file pages outside
// [first_index, last_index].
struct zap_details {
  vm_area_struct* nonlinear_vma;
  address_space* check_mapping;  // null: every page, private copies too
  u32 first_index;
  u32 last_index;
} __packed;
static_assert(sizeof(zap_details) == 16);

struct swp_entry_t {
  u32 val;
} __packed;

// A batch of pages gathered while page tables are torn down, one per processor
// (asm/tlb.h). With one CPU online it runs in fast mode (nr all ones): a page would be freed
// at once instead of gathered.
constexpr u32 FREE_PTE_NR = 506;
struct mmu_gather {
  mm_struct* mm;
  u32 nr;          // pages gathered, or ~0 in fast mode
  u32 need_flush;  // some entry was really cleared
  u32 fullmm;      // the whole address space goes
  u32 freed;       // pages unmapped, taken off rss at the finish
  page* pages[FREE_PTE_NR];
} __packed;
static_assert(sizeof(mmu_gather) == 2044);
DECLARE_PER_CPU(mmu_gather, mmu_gathers);

// Each answers at once, silently: no table, nothing copied, mapped or done. unmap_vmas only
// counts: the areas from vma on that meet [start_addr, end_addr) and, in nr_accounted, the
// pages of that range in accounted areas.
void clear_page_tables(mmu_gather* tlb, unsigned long first, int nr);
pte_t* pte_alloc_map(mm_struct* mm, pmd_t* pmd, unsigned long address);
pte_t* pte_alloc_kernel(mm_struct* mm, pmd_t* pmd, unsigned long address);
pmd_t* __pmd_alloc(mm_struct* mm, pgd_t* pgd, unsigned long address);
int copy_page_range(mm_struct* dst, mm_struct* src, vm_area_struct* vma);
int unmap_vmas(mmu_gather** tlbp, mm_struct* mm, vm_area_struct* vma, unsigned long start_addr,
               unsigned long end_addr, unsigned long* nr_accounted, zap_details* details);
void zap_page_range(vm_area_struct* vma, unsigned long address, unsigned long size,
                    zap_details* details);
page* follow_page(mm_struct* mm, unsigned long address, int write);
int get_user_pages(task_struct* tsk, mm_struct* mm, unsigned long start, int len, int write,
                   int force, page** pages, vm_area_struct** vmas);
int zeromap_page_range(vm_area_struct* vma, unsigned long address, unsigned long size,
                       pgprot_t prot);
// With a null area (the host's user mappings of kernel memory): QV_remap_page_range of the
// kernel range `to`, of size bytes, under the key `from`, and its answer.
int remap_page_range(vm_area_struct* vma, unsigned long from, unsigned long to,
                     unsigned long size, pgprot_t prot);
void swapin_readahead(swp_entry_t entry, unsigned long addr, vm_area_struct* vma);
int handle_mm_fault(mm_struct* mm, vm_area_struct* vma, unsigned long address, int write_access);
int make_pages_present(unsigned long addr, unsigned long end);
page* vmalloc_to_page(void* addr);
vm_area_struct* get_gate_vma(task_struct* tsk);
int in_gate_area(task_struct* task, unsigned long addr);

// Tests pin pages of their own through this; null otherwise.
extern int (*qv_get_user_pages_hook)(task_struct* tsk, mm_struct* mm, unsigned long start, int len,
                                     int write, int force, page** pages, vm_area_struct** vmas);
// Tests watch the zap_page_range stub through this; null otherwise.
extern void (*qv_zap_page_range_hook)(vm_area_struct* vma, unsigned long address,
                                      unsigned long size, zap_details* details);

}  // namespace tavro

// The level-6 initcall of the gate area record.
extern "C" int QVRX_INITCALL_6gate_vma_init(void);
