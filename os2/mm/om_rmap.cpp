// Reverse mapping of pages to the page-table entries that map them. The mechanism is whole,
// but since no page-table entry is ever made here, no page carries a mapping in practice.
//
// Removing an entry from a chain list fills its slot with the first used entry of the first
// chain, so only the first chain is ever partly used and every chain behind it is full.
#include "linux/rmap.h"

#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "os2/mm/om_slab.h"

namespace tavro {

kmem_cache_t* pte_chain_cache;
DEFINE_PER_CPU(pte_chain*, local_pte_chain);

namespace {

constexpr const char* kModule = "om_rmap";


pte_t* entry_at(pte_addr_t pa) { return reinterpret_cast<pte_t*>(pa); }

void pte_chain_ctor(void* p, kmem_cache_t*, unsigned long) { memset(p, 0, sizeof(pte_chain)); }

// The accessed bit of the entry, now clear.
bool test_and_clear_young(pte_addr_t pa) {
  return test_and_clear_bit(5, &entry_at(pa)->pte_low);  // _PAGE_ACCESSED
}

// After the last mapping went: the anonymous mark and the mapped count.
void unmapped(page* p) {
  if (PageAnon(p)) {
    if (p->mapping) {
      QV_BUG(kModule, __LINE__);
      return;
    }
    clear_bit(PG_anon, p);
  }
  dec_page_state(nr_mapped);
}

// Empties slot i of pc: the first used entry of the first chain moves into it (when that is
// the slot itself, it is just cleared), and the first chain goes once it is empty. Answers
// whether pc itself went.
bool release_slot(page* p, pte_chain* pc, u32 i) {
  pte_chain* start = p->pte.chain;
  u32 first = pte_chain_idx(start);
  pc->ptes[i] = start->ptes[first];
  start->ptes[first] = 0;
  if (first < NRPTE - 1) {
    start->next_and_idx++;
    return false;
  }
  p->pte.chain = pte_chain_next(start);
  __pte_chain_free(start);
  return start == pc;
}

// One entry of try_to_unmap.
int try_to_unmap_one(page* p, pte_addr_t pa) {
  pte_t* ptep = entry_at(pa);
  // The page-table page names its address space and the address it starts to cover.
  page* table = QV_virt_to_page(ptep);
  if (!table) return SWAP_FAIL;
  auto* mm = reinterpret_cast<mm_struct*>(table->mapping);
  u32 address = table->index + (pa & ~PAGE_MASK) * (PAGE_SIZE / sizeof(pte_t));
  if (!spin_trylock(&mm->page_table_lock)) return SWAP_AGAIN;
  int ret = SWAP_SUCCESS;
  vm_area_struct* vma = find_vma(mm, address);
  if (!vma || (vma->vm_flags & VM_LOCKED)) {
    ret = SWAP_FAIL;
  } else if (PageAnon(p)) {
    // There is no swap to move an anonymous page to.
    QV_BUG(kModule, __LINE__);
    ret = SWAP_FAIL;
  } else {
    u32 old = __atomic_exchange_n(&ptep->pte_low, 0u, __ATOMIC_SEQ_CST);
    flush_tlb_page(vma, address);
    u32 position = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
    if (p->index != position) ptep->pte_low = pgoff_to_pte(p->index).pte_low;
    if (old & _PAGE_DIRTY) set_page_dirty(p);
    mm->rss--;
    atomic_dec(&p->count);
  }
  spin_unlock(&mm->page_table_lock);
  return ret;
}

}  // namespace

void pte_chain_init(void) {
  pte_chain_cache = kmem_cache_create("pte_chain", sizeof(pte_chain), sizeof(pte_chain), 0,
                                      pte_chain_ctor, nullptr);
  if (!pte_chain_cache) panic("failed to create pte_chain cache!\n");
}

pte_chain* pte_chain_alloc(int gfp) {
  pte_chain* pc = per_cpu__local_pte_chain;
  if (pc) {
    per_cpu__local_pte_chain = nullptr;
    return pc;
  }
  return static_cast<pte_chain*>(kmem_cache_alloc(pte_chain_cache, gfp));
}

void __pte_chain_free(pte_chain* pc) {
  pc->next_and_idx = 0;
  if (per_cpu__local_pte_chain) kmem_cache_free(pte_chain_cache, per_cpu__local_pte_chain);
  per_cpu__local_pte_chain = pc;
}

void pte_chain_lock(page* p) {
  while (test_and_set_bit(PG_chainlock, p)) asm volatile("pause");
}

void pte_chain_unlock(page* p) {
  if (!test_and_clear_bit(PG_chainlock, p)) QV_BUG(kModule, __LINE__);
}

pte_chain* page_add_rmap(page* p, pte_t* ptep, pte_chain* pc) {
  pte_addr_t pa = reinterpret_cast<pte_addr_t>(ptep);
  if (PageReserved(p)) return pc;
  pte_chain_lock(p);
  if (!page_mapped(p)) {
    p->pte.direct = pa;
    set_bit(PG_direct, p);
    if (!p->mapping) set_bit(PG_anon, p);
    inc_page_state(nr_mapped);
  } else if (PageDirect(p)) {
    clear_bit(PG_direct, p);
    pc->ptes[NRPTE - 1] = p->pte.direct;
    pc->ptes[NRPTE - 2] = pa;
    pc->next_and_idx = pte_chain_encode(nullptr, NRPTE - 2);
    p->pte.chain = pc;
    pc = nullptr;
  } else {
    pte_chain* first = p->pte.chain;
    if (first->ptes[0]) {
      pc->ptes[NRPTE - 1] = pa;
      pc->next_and_idx = pte_chain_encode(first, NRPTE - 1);
      p->pte.chain = pc;
      pc = nullptr;
    } else {
      first->ptes[pte_chain_idx(first) - 1] = pa;
      first->next_and_idx--;
    }
  }
  pte_chain_unlock(p);
  return pc;
}

void page_remove_rmap(page* p, pte_t* ptep) {
  // mem_map is null and max_mapnr 0 here: no descriptor passes this check.
  u32 pfn = (u32)(reinterpret_cast<u8*>(p) - reinterpret_cast<u8*>(mem_map)) / sizeof(page);
  if (pfn >= max_mapnr || PageReserved(p)) return;
  pte_addr_t pa = reinterpret_cast<pte_addr_t>(ptep);
  pte_chain_lock(p);
  if (!page_mapped(p)) {
    pte_chain_unlock(p);
    return;
  }
  if (PageDirect(p)) {
    if (p->pte.direct == pa) {
      p->pte.direct = 0;
      clear_bit(PG_direct, p);
    }
  } else {
    for (pte_chain* pc = p->pte.chain; pc; pc = pte_chain_next(pc)) {
      u32 i = pte_chain_idx(pc);
      while (i < NRPTE && pc->ptes[i] != pa) i++;
      if (i == NRPTE) continue;
      release_slot(p, pc, i);
      break;
    }
  }
  if (!page_mapped(p)) unmapped(p);
  pte_chain_unlock(p);
}

int page_referenced(page* p) {
  int referenced = test_and_clear_bit(PG_referenced, p);
  if (!page_mapped(p)) return referenced;
  if (PageDirect(p)) return referenced + test_and_clear_young(p->pte.direct);
  pte_chain* first = p->pte.chain;
  for (pte_chain* pc = first; pc; pc = pte_chain_next(pc))
    for (u32 i = pte_chain_idx(pc); i < NRPTE; i++) referenced += test_and_clear_young(pc->ptes[i]);
  // One entry left in one chain: back to a direct mapping.
  if (!pte_chain_next(first) && pte_chain_idx(first) == NRPTE - 1) {
    p->pte.direct = first->ptes[NRPTE - 1];
    set_bit(PG_direct, p);
    first->ptes[NRPTE - 1] = 0;
    __pte_chain_free(first);
  }
  return referenced;
}

int try_to_unmap(page* p) {
  if (PageReserved(p) || !PageLocked(p)) {
    QV_BUG(kModule, __LINE__);
    return SWAP_FAIL;
  }
  int ret = SWAP_SUCCESS;
  if (PageDirect(p)) {
    ret = try_to_unmap_one(p, p->pte.direct);
    if (ret == SWAP_SUCCESS) {
      p->pte.direct = 0;
      clear_bit(PG_direct, p);
    }
  } else if (page_mapped(p)) {
    // Entries moved into an emptied slot come from the first chain's used part, which the walk
    // has already been over; a chain freed meanwhile is never walked again.
    for (pte_chain* pc = p->pte.chain; pc && ret != SWAP_FAIL;) {
      pte_chain* next = pte_chain_next(pc);
      for (u32 i = pte_chain_idx(pc); i < NRPTE && ret != SWAP_FAIL; i++) {
        int one = try_to_unmap_one(p, pc->ptes[i]);
        if (one == SWAP_AGAIN) {
          ret = SWAP_AGAIN;
        } else if (one == SWAP_FAIL) {
          ret = SWAP_FAIL;
        } else if (release_slot(p, pc, i)) {
          break;
        }
      }
      pc = next;
    }
  }
  if (!page_mapped(p)) unmapped(p);
  return ret;
}

}  // namespace tavro
