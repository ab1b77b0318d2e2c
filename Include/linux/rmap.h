// Reverse mapping: which page-table entries map a page. A page holds one entry address
// directly, or a list of chains of up to 31 each. No page-table entry is ever made in this
// system, so pages carry no reverse mappings in practice.
#pragma once
#include "asm/bitops.h"
#include "linux/mm.h"
#include "linux/types.h"

namespace tavro {

struct kmem_cache_s;

// The address of a page-table entry.
typedef u32 pte_addr_t;

constexpr u32 NRPTE = 31;

// Slots fill from the top (NRPTE - 1) down; next_and_idx holds the next chain's address with
// the first used slot's index in its low 5 bits (chains are 128-byte aligned).
struct pte_chain {
  u32 next_and_idx;
  pte_addr_t ptes[NRPTE];
} __packed;
static_assert(sizeof(pte_chain) == 128);

inline pte_chain* pte_chain_next(const pte_chain* pc) {
  return reinterpret_cast<pte_chain*>(pc->next_and_idx & ~31u);
}
inline u32 pte_chain_idx(const pte_chain* pc) { return pc->next_and_idx & 31u; }
inline u32 pte_chain_encode(const pte_chain* next, u32 idx) {
  return reinterpret_cast<u32>(next) | idx;
}

// The slab cache "pte_chain", and each processor's spare chain.
extern kmem_cache_s* pte_chain_cache;
DECLARE_PER_CPU(pte_chain*, local_pte_chain);

// Creates the cache at start-up; panics when it cannot.
void pte_chain_init(void);
// The spare chain (which is taken), else a fresh zeroed one; null when none can be had.
pte_chain* pte_chain_alloc(int gfp);
// The chain becomes the spare; the old spare goes back to the cache.
void __pte_chain_free(pte_chain* pc);
inline void pte_chain_free(pte_chain* pc) {
  if (pc) __pte_chain_free(pc);
}

// The chain lock: a bit of the page's flags, spun on. Releasing it unheld is a consistency
// failure.
void pte_chain_lock(page* page);
void pte_chain_unlock(page* page);

// Records that ptep maps the page, under the chain lock. Answers the spare chain when it was
// not needed, else null.
pte_chain* page_add_rmap(page* page, pte_t* ptep, pte_chain* pc);
// Forgets that ptep maps the page. No descriptor here has a frame number below max_mapnr, so
// this leaves every page as it is.
void page_remove_rmap(page* page, pte_t* ptep);

// The caller holds the chain lock of the page for these two.
// Reference hints found (the referenced flag and accessed bits), all cleared.
int page_referenced(page* page);
// Unmaps the page everywhere; the page must be locked and not reserved.
constexpr int SWAP_SUCCESS = 0;
constexpr int SWAP_AGAIN = 1;
constexpr int SWAP_FAIL = 2;
int try_to_unmap(page* page);

}  // namespace tavro
