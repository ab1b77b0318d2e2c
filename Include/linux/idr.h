// The id allocator: small integer ids bound to pointers, in a radix tree of 32-slot layers
// whose interior layers also record which subtrees are full. Layers come from a per-allocator
// free list that callers fill beforehand (idr_pre_get), so that allocating an id can run under
// a spin lock. Every id handed out carries a generation in its top byte.
#pragma once
#include "asm/spinlock.h"
#include "linux/types.h"

namespace tavro {

constexpr int IDR_BITS = 5;
constexpr int IDR_SIZE = 1 << IDR_BITS;
constexpr int IDR_MASK = IDR_SIZE - 1;
constexpr u32 IDR_FULL = 0xFFFFFFFF;
// The id proper has 24 bits; the byte above it is the generation.
constexpr int MAX_ID_SHIFT = 24;
constexpr int MAX_ID_BIT = 1 << MAX_ID_SHIFT;
constexpr int MAX_ID_MASK = MAX_ID_BIT - 1;
constexpr int MAX_LEVEL = (MAX_ID_SHIFT + IDR_BITS - 1) / IDR_BITS;
// Layers kept on the free list: enough for two allocations that each grow a whole path.
constexpr int IDR_FREE_MAX = MAX_LEVEL * 2;

struct idr_layer {
  u32 bitmap;             // leaf: slot n in use; interior: the subtree under slot n is full
  idr_layer* ary[IDR_SIZE];  // child layers, or the users' pointers in a leaf
  s32 count;              // slots in use
} __packed;
static_assert(sizeof(idr_layer) == 136);

struct idr {
  idr_layer* top;
  idr_layer* id_free;  // linked through ary[0]
  s32 count;           // ids handed out so far: the generation
  s32 layers;          // height of the tree
  s32 id_free_cnt;
  spinlock_t lock;     // guards the free list
} __packed;
static_assert(sizeof(idr) == 24);
static_assert(__builtin_offsetof(idr, lock) == 20);

// Makes the allocator empty; the first call also creates the layer cache.
void idr_init(idr* idp);
// Tops the free list up to IDR_FREE_MAX layers; may sleep with a sleeping mask. 1, or 0 when a
// layer cannot be had.
int idr_pre_get(idr* idp, int gfp_mask);
// Binds ptr to the smallest free id (not below starting_id): the id plus the generation times
// 2^24, or -1 when the ids are used up. An empty free list is a consistency failure.
int idr_get_new(idr* idp, void* ptr);
int idr_get_new_above(idr* idp, void* ptr, int starting_id);
// The pointer bound to id (generation ignored), or null.
void* idr_find(idr* idp, int id);
// Unbinds id (generation ignored); an id that is not bound changes nothing.
void idr_remove(idr* idp, int id);

}  // namespace tavro
