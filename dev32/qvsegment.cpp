// The pool of 64 GDT selectors allocated at the helper device's INIT, and segments of memory
// mapped through them. The pool has no lock: its users run at initialisation or under their
// own serialisation.
#include "dev32/qventry.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "os2/devhlp.h"
#include "os2/qvmemobj.h"

namespace tavro {

namespace {

constexpr u32 kSelectors = 64;
constexpr u32 kPieceMax = 65535;

u16* selectors;  // flat view of GDTSelectors, made on first use
u16 selectorsUsed[kSelectors];

u16* selector_table() {
  u32 linear;
  if (!selectors && DevHlp_VirtToLinear(GDTSelectors_PTR, &linear) == 0)
    selectors = reinterpret_cast<u16*>(linear);
  return selectors;
}

}  // namespace

u16 QV_allocGDTSelector(void) {
  u16* table = selector_table();
  if (!table) return 0;
  for (u32 i = 0; i < kSelectors; i++) {
    if (!selectorsUsed[i]) {
      selectorsUsed[i] = 1;
      return table[i];
    }
  }
  return 0;
}

int QV_freeGDTSelector(u16 sel) {
  u16* table = selector_table();
  if (!table || !sel) return 0;
  for (u32 i = 0; i < kSelectors; i++) {
    if (table[i] == sel) {
      selectorsUsed[i] = 0;
      return 1;
    }
  }
  return 0;
}

void QV_free_segment(qv_segment* seg) {
  if (!seg) return;
  if (seg->sels) {
    for (u32 i = 0; i < seg->numSels; i++)
      if (seg->sels[i]) QV_freeGDTSelector(seg->sels[i]);
    kfree(seg->sels);
  }
  if (seg->pVirtual) __QV_free(reinterpret_cast<void*>(seg->pVirtual));
  kfree(seg);
}

qv_segment* QV_alloc_segment(u32 type, u32 size) {
  auto* seg = static_cast<qv_segment*>(kmalloc(sizeof(qv_segment), GFP_KERNEL));
  if (!seg) return nullptr;
  memset(seg, 0, sizeof *seg);
  seg->type = type;
  seg->size = size;
  if (size == 0) return seg;
  // The selectors map a physical range: the block must be one run that never moves.
  seg->pVirtual = (u32)__QV_malloc(size, VMDHA_FIXED | VMDHA_CONTIG);
  if (seg->pVirtual) seg->pPhysical = QV__pa(reinterpret_cast<void*>(seg->pVirtual));
  if (!seg->pPhysical) {
    QV_free_segment(seg);
    return nullptr;
  }
  seg->numSels = (size + kPieceMax - 1) / kPieceMax;
  seg->sels = static_cast<u16*>(kmalloc(seg->numSels * sizeof(u16), GFP_KERNEL));
  if (!seg->sels) {
    QV_free_segment(seg);
    return nullptr;
  }
  memset(seg->sels, 0, seg->numSels * sizeof(u16));
  u32 phys = seg->pPhysical, left = size;
  for (u32 i = 0; i < seg->numSels; i++) {
    u32 piece = left < kPieceMax ? left : kPieceMax;
    u16 sel = QV_allocGDTSelector();
    seg->sels[i] = sel;
    u32 mapped = 0;
    if (!sel || DevHlp_PhysToGDTSelector(phys, piece, sel, type) ||
        (i == 0 && DevHlp_VirtToLinear(make_far16(sel, 0), &mapped))) {
      QV_free_segment(seg);
      return nullptr;
    }
    if (i == 0) seg->pMapped = mapped;
    phys += piece;
    left -= piece;
  }
  return seg;
}

}  // namespace tavro
