// The bits of a page descriptor's flags word. Every change is a locked bit instruction, so that
// a bit changed at interrupt time (the end of write-back) never loses a neighbour's change;
// the lock bit is taken by test-and-set and given back by test-and-clear. Bits 29 to 31 would
// name the page's zone; every page has the one zone here, so they stay 0.
#pragma once
#include "asm/bitops.h"
#include "linux/types.h"

namespace tavro {

struct page;

enum : u32 {
  PG_locked = 0,        // held by one task while it is read in or truncated
  PG_error = 1,         // the last I/O on the page failed
  PG_referenced = 2,
  PG_uptodate = 3,      // the contents are valid
  PG_dirty = 4,
  PG_lru = 5,           // on its zone's active or inactive list
  PG_active = 6,        // on the active list
  PG_slab = 7,
  PG_reserved = 11,     // never released
  PG_private = 12,      // `private` holds the file system's buffers
  PG_writeback = 13,    // being written back
  PG_chainlock = 15,    // the reverse-mapping chain lock, spun on
  PG_direct = 16,       // pte holds one entry address, not a chain
  PG_mappedtodisk = 17, // every block of the page is on the disk
  PG_reclaim = 18,      // rotate to the inactive tail when its write-back ends
  PG_compound = 19,
  PG_anon = 20,         // anonymous: its mapping field is not an address_space
  PG_pinned = 21,       // a pinned page of a program's memory: its last reference unpins it
};

namespace page_flags {
inline volatile u32* word(page* p) { return reinterpret_cast<volatile u32*>(p); }
inline const volatile u32* word(const page* p) { return reinterpret_cast<const volatile u32*>(p); }
}  // namespace page_flags

#define QV_PAGE_FLAG_TEST(name, bit) \
  inline bool Page##name(const page* p) { return test_bit(bit, page_flags::word(p)); }
#define QV_PAGE_FLAG_SET(name, bit) \
  inline void SetPage##name(page* p) { set_bit(bit, page_flags::word(p)); }
#define QV_PAGE_FLAG_CLEAR(name, bit) \
  inline void ClearPage##name(page* p) { clear_bit(bit, page_flags::word(p)); }
#define QV_PAGE_FLAG_TESTSET(name, bit) \
  inline int TestSetPage##name(page* p) { return test_and_set_bit(bit, page_flags::word(p)); }
#define QV_PAGE_FLAG_TESTCLEAR(name, bit) \
  inline int TestClearPage##name(page* p) { return test_and_clear_bit(bit, page_flags::word(p)); }
#define QV_PAGE_FLAG(name, bit) \
  QV_PAGE_FLAG_TEST(name, bit)  \
  QV_PAGE_FLAG_SET(name, bit)   \
  QV_PAGE_FLAG_CLEAR(name, bit) \
  QV_PAGE_FLAG_TESTSET(name, bit) \
  QV_PAGE_FLAG_TESTCLEAR(name, bit)

QV_PAGE_FLAG(Locked, PG_locked)
QV_PAGE_FLAG(Error, PG_error)
QV_PAGE_FLAG(Referenced, PG_referenced)
QV_PAGE_FLAG(Uptodate, PG_uptodate)
QV_PAGE_FLAG(Dirty, PG_dirty)
QV_PAGE_FLAG(LRU, PG_lru)
QV_PAGE_FLAG(Active, PG_active)
QV_PAGE_FLAG(Slab, PG_slab)
QV_PAGE_FLAG(Reserved, PG_reserved)
QV_PAGE_FLAG(Private, PG_private)
QV_PAGE_FLAG(Writeback, PG_writeback)
QV_PAGE_FLAG(MappedToDisk, PG_mappedtodisk)
QV_PAGE_FLAG(Reclaim, PG_reclaim)
QV_PAGE_FLAG(Compound, PG_compound)
QV_PAGE_FLAG(Anon, PG_anon)
QV_PAGE_FLAG(Direct, PG_direct)
QV_PAGE_FLAG(Pinned, PG_pinned)

#undef QV_PAGE_FLAG
#undef QV_PAGE_FLAG_TEST
#undef QV_PAGE_FLAG_SET
#undef QV_PAGE_FLAG_CLEAR
#undef QV_PAGE_FLAG_TESTSET
#undef QV_PAGE_FLAG_TESTCLEAR

}  // namespace tavro
