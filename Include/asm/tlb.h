// The batch of a page-table tear-down. No page table exists, so nothing is ever gathered or
// unmapped; the finish still settles the descriptor's counts and its TLB.
#pragma once
#include "asm/tlbflush.h"
#include "linux/mm.h"
#include "linux/percpu.h"
#include "linux/sched.h"
#include "linux/smp.h"
#include "linux/swap.h"

namespace tavro {

inline mmu_gather* tlb_gather_mmu(mm_struct* mm, u32 full_mm_flush) {
  mmu_gather* tlb = &per_cpu(mmu_gathers, smp_processor_id());
  tlb->mm = mm;
  tlb->nr = num_online_cpus() > 1 ? 0u : ~0u;
  tlb->need_flush = 0;
  tlb->fullmm = full_mm_flush;
  tlb->freed = 0;
  return tlb;
}

inline bool tlb_fast_mode(const mmu_gather* tlb) { return tlb->nr == ~0u; }

// rss loses the pages unmapped, the descriptor's TLB is flushed and gathered pages go.
inline void tlb_finish_mmu(mmu_gather* tlb, unsigned long, unsigned long) {
  mm_struct* mm = tlb->mm;
  mm->rss -= tlb->freed < mm->rss ? tlb->freed : mm->rss;
  tlb->need_flush = 0;
  flush_tlb_mm(mm);
  if (!tlb_fast_mode(tlb) && tlb->nr) {
    // The per-CPU record is word-aligned, so its array is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
    release_pages(tlb->pages, (int)tlb->nr, 0);
#pragma GCC diagnostic pop
    tlb->nr = 0;
  }
}

}  // namespace tavro
