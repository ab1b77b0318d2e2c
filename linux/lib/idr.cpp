// ll_idr: the id allocator. Allocation, look-up and removal are serialised by the caller; only
// the free list of layers has a lock, since idr_pre_get fills it outside the caller's lock.
//
// Invariant: a layer is all zero whenever it is on the free list (but for the link in ary[0])
// or back in the cache, whose constructor runs only when a slab is made.
#include "linux/idr.h"

#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "os2/mm/om_slab.h"

namespace tavro {

namespace {

constexpr const char kModule[] = "ll_idr";

kmem_cache_t* idr_layer_cache;

void idr_cache_ctor(void* layer, kmem_cache_t*, unsigned long) {
  memset(layer, 0, sizeof(idr_layer));
}

// Ids a tree of this many layers covers (5 layers: 2^25, more than the 24-bit ids).
u32 span(int layers) { return 1u << (IDR_BITS * layers); }

u32 digit(u32 id, int level) { return (id >> (IDR_BITS * level)) & IDR_MASK; }

// The first clear bit at or above from, or IDR_SIZE.
int next_clear_bit(u32 bitmap, u32 from) {
  u32 clear = ~bitmap & (~0u << from);
  return clear ? __builtin_ctz(clear) : IDR_SIZE;
}

idr_layer* alloc_layer(idr* idp) {
  spin_lock(&idp->lock);
  idr_layer* p = idp->id_free;
  if (p) {
    idp->id_free = p->ary[0];
    idp->id_free_cnt--;
    p->ary[0] = nullptr;
  }
  spin_unlock(&idp->lock);
  return p;
}

void free_layer(idr* idp, idr_layer* p) {
  spin_lock(&idp->lock);
  p->ary[0] = idp->id_free;
  idp->id_free = p;
  idp->id_free_cnt++;
  spin_unlock(&idp->lock);
}

// A layer for an allocation in progress. Callers fill the free list first: an empty one is
// their fault, and the allocation gives up.
idr_layer* take_layer(idr* idp, int line) {
  idr_layer* p = alloc_layer(idp);
  if (!p) QV_BUG(kModule, line);
  return p;
}

// Raises the tree until it covers id. False when no layer could be had.
bool grow(idr* idp, u32 id) {
  if (!idp->top) {
    idr_layer* p = take_layer(idp, __LINE__);
    if (!p) return false;
    idp->top = p;
    idp->layers = 1;
  }
  while (id >= span(idp->layers)) {
    // An empty top just serves one level higher.
    if (idp->top->count) {
      idr_layer* p = take_layer(idp, __LINE__);
      if (!p) return false;
      p->ary[0] = idp->top;
      p->count = 1;
      if (idp->top->bitmap == IDR_FULL) p->bitmap = 1;
      idp->top = p;
    }
    idp->layers++;
  }
  return true;
}

enum class Placed { Bound, Moved, Failed };

// Binds ptr to the first free id at or above *id within the tree. Moved: nothing is free
// from *id to the end of some subtree, and *id is now the start of the next one (possibly
// beyond the tree, which then grows). Layers missing on the way down are taken.
Placed sub_alloc(idr* idp, void* ptr, u32* idp_id) {
  idr_layer* path[MAX_LEVEL];
  u32 id = *idp_id;
  int level = idp->layers - 1;
  idr_layer* p = idp->top;
  int slot;
  for (;;) {
    u32 n = digit(id, level);
    slot = next_clear_bit(p->bitmap, n);
    if (slot == IDR_SIZE) {
      *idp_id = (id | (span(level + 1) - 1)) + 1;
      return Placed::Moved;
    }
    if ((u32)slot != n) {
      id = (id & ~(span(level + 1) - 1)) | ((u32)slot << (IDR_BITS * level));
      if (id > (u32)MAX_ID_MASK) {
        *idp_id = id;
        return Placed::Moved;
      }
    }
    path[level] = p;
    if (level == 0) break;
    if (!p->ary[slot]) {
      idr_layer* child = take_layer(idp, __LINE__);
      if (!child) return Placed::Failed;
      p->ary[slot] = child;
      p->count++;
    }
    p = p->ary[slot];
    level--;
  }

  p->ary[slot] = static_cast<idr_layer*>(ptr);
  p->bitmap |= 1u << slot;
  p->count++;
  for (level = 0; level < idp->layers - 1 && path[level]->bitmap == IDR_FULL; level++)
    path[level + 1]->bitmap |= 1u << digit(id, level + 1);
  *idp_id = id;
  return Placed::Bound;
}

}  // namespace

void idr_init(idr* idp) {
  if (!idr_layer_cache)
    idr_layer_cache =
        kmem_cache_create("idr_layer_cache", sizeof(idr_layer), 0, 0, idr_cache_ctor, nullptr);
  memset(idp, 0, sizeof *idp);
  spin_lock_init(&idp->lock);
}
EXPORT_SYMBOL(idr_init);

int idr_pre_get(idr* idp, int gfp_mask) {
  while (idp->id_free_cnt < IDR_FREE_MAX) {
    idr_layer* p = idr_layer_cache
                       ? static_cast<idr_layer*>(kmem_cache_alloc(idr_layer_cache, gfp_mask))
                       : nullptr;
    if (!p) return 0;
    free_layer(idp, p);
  }
  return 1;
}
EXPORT_SYMBOL(idr_pre_get);

int idr_get_new_above(idr* idp, void* ptr, int starting_id) {
  u32 id = starting_id > 0 ? (u32)starting_id : 0;
  for (;;) {
    if (id > (u32)MAX_ID_MASK) return -1;
    if (!grow(idp, id)) return -1;
    Placed placed = sub_alloc(idp, ptr, &id);
    if (placed == Placed::Bound) break;
    if (placed == Placed::Failed) return -1;
  }
  idp->count++;
  u32 v = id + ((u32)idp->count << MAX_ID_SHIFT);
  if (v == 0xFFFFFFFF) v += MAX_ID_BIT;
  return (int)v;
}
EXPORT_SYMBOL(idr_get_new_above);

int idr_get_new(idr* idp, void* ptr) { return idr_get_new_above(idp, ptr, 0); }
EXPORT_SYMBOL(idr_get_new);

// The walks read exactly the 24 bits of the id proper: the generation byte never picks a
// slot, and an id beyond the tree's height is not in it.
void* idr_find(idr* idp, int id) {
  u32 v = (u32)id & MAX_ID_MASK;
  idr_layer* p = idp->top;
  if (!p || v >= span(idp->layers)) return nullptr;
  for (int level = idp->layers - 1; level > 0; level--) {
    p = p->ary[digit(v, level)];
    if (!p) return nullptr;
  }
  return p->ary[digit(v, 0)];
}
EXPORT_SYMBOL(idr_find);

void idr_remove(idr* idp, int id) {
  u32 v = (u32)id & MAX_ID_MASK;
  idr_layer* path[MAX_LEVEL];
  idr_layer* p = idp->top;
  if (!p || v >= span(idp->layers)) return;
  int top = idp->layers - 1;
  path[top] = p;
  for (int level = top; level > 0; level--) {
    p = p->ary[digit(v, level)];
    if (!p) return;
    path[level - 1] = p;
  }
  // Only a bound id is removed: a free slot beside bound ones must not lower the counts.
  u32 bit = 1u << digit(v, 0);
  if (!(p->bitmap & bit)) return;

  for (int level = 1; level <= top; level++) path[level]->bitmap &= ~(1u << digit(v, level));
  p->bitmap &= ~bit;
  p->ary[digit(v, 0)] = nullptr;
  for (int level = 0; level <= top; level++) {
    if (--path[level]->count) break;
    if (level < top) {
      path[level + 1]->ary[digit(v, level + 1)] = nullptr;
    } else {
      idp->top = nullptr;
      idp->layers = 0;
    }
    free_layer(idp, path[level]);
  }

  idr_layer* t = idp->top;
  if (t && idp->layers > 1 && t->count == 1 && t->ary[0]) {
    idp->top = t->ary[0];
    idp->layers--;
    t->ary[0] = nullptr;
    t->bitmap = 0;
    t->count = 0;
    free_layer(idp, t);
  }

  if (idp->id_free_cnt >= IDR_FREE_MAX) kmem_cache_free(idr_layer_cache, alloc_layer(idp));
}
EXPORT_SYMBOL(idr_remove);

}  // namespace tavro
