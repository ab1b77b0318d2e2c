// Allocation flags beyond the base ones that kmalloc's header carries.
#pragma once
#include "linux/slab.h"

namespace tavro {

// Plain constants, not an enumeration, so that they combine with the base flags freely.
constexpr int __GFP_HIGHMEM = 0x02;   // no high memory exists: passes through, except get_zeroed_page
constexpr int __GFP_COLD = 0x100;
constexpr int __GFP_NOWARN = 0x200;
constexpr int __GFP_NORETRY = 0x1000;
constexpr int __GFP_NO_GROW = 0x2000; // a slab cache must not take new pages for this request
constexpr int __GFP_COMP = 0x4000;

constexpr int GFP_NOIO = __GFP_WAIT;
constexpr int GFP_NOFS = __GFP_WAIT | __GFP_IO;
constexpr int GFP_USER = __GFP_WAIT | __GFP_IO | __GFP_FS;
constexpr int GFP_HIGHUSER = GFP_USER | __GFP_HIGHMEM;
constexpr int GFP_DMA = __GFP_DMA;

struct page;
struct zonelist;

// A block of 1 << order pages; the zone list is ignored. Null on failure.
struct page* __alloc_pages(unsigned int gfp, unsigned int order, struct zonelist* zonelist);
inline struct page* alloc_pages(unsigned int gfp, unsigned int order) {
  return __alloc_pages(gfp, order, nullptr);
}
inline struct page* alloc_page(unsigned int gfp) { return __alloc_pages(gfp, 0, nullptr); }

// The kernel address of a new block of 1 << order pages, or 0.
unsigned long __get_free_pages(unsigned int gfp, unsigned int order);
inline unsigned long __get_free_page(unsigned int gfp) { return __get_free_pages(gfp, 0); }
// One zeroed page, or 0. High memory cannot be asked for.
unsigned long get_zeroed_page(unsigned int gfp);

// Drops one use of each of the 1 << order pages from page on.
void __free_pages(struct page* page, unsigned int order);
inline void __free_page(struct page* page) { __free_pages(page, 0); }
// A page whose last reference went (its count is 0 already), back to its block.
void free_hot_page(struct page* page);
void free_cold_page(struct page* page);
// The same by kernel address; 0 is ignored, an address not from the page allocator is a bug.
void free_pages(unsigned long addr, unsigned int order);
inline void free_page(unsigned long addr) { free_pages(addr, 0); }

}  // namespace tavro
