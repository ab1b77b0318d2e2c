// A batch of up to 16 pages, so that LRU changes, releases and look-ups take their locks once
// per batch instead of once per page.
#pragma once
#include "linux/types.h"

namespace tavro {

struct address_space;
struct page;

constexpr u32 PAGEVEC_SIZE = 16;

struct pagevec {
  u32 nr;
  u32 cold;     // free the pages as cold ones
  page* pages[PAGEVEC_SIZE];
} __packed;
static_assert(sizeof(pagevec) == 72);

// The pages as an array for the routines that take one (i386 reads a pointer at any address, so
// the packed record's array serves as it is).
inline page** pagevec_pages(pagevec* pvec) {
  return reinterpret_cast<page**>(reinterpret_cast<u8*>(pvec) + __builtin_offsetof(pagevec, pages));
}

inline void pagevec_init(pagevec* pvec, int cold) {
  pvec->nr = 0;
  pvec->cold = (u32)cold;
}
inline void pagevec_reinit(pagevec* pvec) { pvec->nr = 0; }
inline u32 pagevec_count(const pagevec* pvec) { return pvec->nr; }
inline u32 pagevec_space(const pagevec* pvec) { return PAGEVEC_SIZE - pvec->nr; }

// Adds the page: the slots left, 0 when the vector is full and must be processed now. The
// caller hands over one reference of the page.
inline u32 pagevec_add(pagevec* pvec, page* page) {
  pvec->pages[pvec->nr++] = page;
  return pagevec_space(pvec);
}

// Drains this CPU's LRU add vectors, then drops one reference of each page.
void __pagevec_release(pagevec* pvec);
// The same for pages that are on no LRU list (one that is, is a consistency failure).
void __pagevec_release_nonlru(pagevec* pvec);
// Gives the pages, whose counts reached 0, back to the page allocator.
void __pagevec_free(pagevec* pvec);
// The pages join the inactive (active) lists; their references are dropped.
void __pagevec_lru_add(pagevec* pvec);
void __pagevec_lru_add_active(pagevec* pvec);
// Releases the buffers of each page that has some and is not locked.
void pagevec_strip(pagevec* pvec);
// Up to nr_pages cached pages from start (tagged ones from *index, which moves past the last
// one found), each with a reference: how many.
u32 pagevec_lookup(pagevec* pvec, address_space* mapping, u32 start, u32 nr_pages);
u32 pagevec_lookup_tag(pagevec* pvec, address_space* mapping, u32* index, int tag,
                       u32 nr_pages);

inline void pagevec_release(pagevec* pvec) {
  if (pagevec_count(pvec)) __pagevec_release(pvec);
}
inline void pagevec_release_nonlru(pagevec* pvec) {
  if (pagevec_count(pvec)) __pagevec_release_nonlru(pvec);
}
inline void pagevec_free(pagevec* pvec) {
  if (pagevec_count(pvec)) __pagevec_free(pvec);
}
inline void pagevec_lru_add(pagevec* pvec) {
  if (pagevec_count(pvec)) __pagevec_lru_add(pvec);
}

}  // namespace tavro
