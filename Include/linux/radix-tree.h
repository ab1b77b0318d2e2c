// The radix tree: a map from a 32-bit index to a pointer, 64 slots a node, with two tags per
// entry summarised up the tree so that tagged entries are found without visiting the rest (the
// page cache: tag 0 dirty, tag 1 under write-back). The tree has no lock of its own.
#pragma once
#include "linux/percpu.h"
#include "linux/types.h"
#include "linux/hardirq.h"
#include "linux/notifier.h"
#include "linux/sched.h"
#include "linux/smp.h"

namespace tavro {

constexpr int RADIX_TREE_MAP_SHIFT = 6;
constexpr int RADIX_TREE_MAP_SIZE = 1 << RADIX_TREE_MAP_SHIFT;
constexpr u32 RADIX_TREE_MAP_MASK = RADIX_TREE_MAP_SIZE - 1;
constexpr int RADIX_TREE_TAGS = 2;
constexpr int RADIX_TREE_TAG_LONGS = RADIX_TREE_MAP_SIZE / 32;
constexpr int RADIX_TREE_INDEX_BITS = 32;
// The greatest height: 6 levels of 6 bits cover 32 bits.
constexpr int RADIX_TREE_MAX_PATH = (RADIX_TREE_INDEX_BITS + RADIX_TREE_MAP_SHIFT - 1) /
                                    RADIX_TREE_MAP_SHIFT;
// Nodes each CPU keeps in reserve.
constexpr int RADIX_TREE_PRELOAD_SIZE = 7;

struct radix_tree_node {
  u32 count;  // slots in use
  void* slots[RADIX_TREE_MAP_SIZE];
  u32 tags[RADIX_TREE_TAGS][RADIX_TREE_TAG_LONGS];  // bit n for slot n
} __packed;
static_assert(sizeof(radix_tree_node) == 276);
static_assert(__builtin_offsetof(radix_tree_node, tags) == 260);

struct radix_tree_root {
  u32 height;
  s32 gfp_mask;  // for node allocation
  radix_tree_node* rnode;
} __packed;
static_assert(sizeof(radix_tree_root) == 12);

#define RADIX_TREE_INIT(mask) {0, (mask), nullptr}
inline void INIT_RADIX_TREE(radix_tree_root* root, int mask) {
  root->height = 0;
  root->gfp_mask = mask;
  root->rnode = nullptr;
}

// The per-CPU reserve for inserts that cannot sleep.
struct radix_tree_preload {
  s32 nr;
  radix_tree_node* nodes[RADIX_TREE_PRELOAD_SIZE];
} __packed;
static_assert(sizeof(radix_tree_preload) == 32);
DECLARE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

// Start-up: the node cache (a panic without it) and the height table.
void radix_tree_init(void);
// Tops this CPU's reserve up to its 7 nodes: 0, or -ENOMEM.
int radix_tree_preload(int gfp_mask);
// 0, -ENOMEM, or -EEXIST when the index is taken (the old item stays).
int radix_tree_insert(radix_tree_root* root, unsigned long index, void* item);
void* radix_tree_lookup(radix_tree_root* root, unsigned long index);
// The item removed, or null.
void* radix_tree_delete(radix_tree_root* root, unsigned long index);
// Tags an existing entry: the item, or null when there is none.
void* radix_tree_tag_set(radix_tree_root* root, unsigned long index, int tag);
// The item, or null when the entry does not exist.
void* radix_tree_tag_clear(radix_tree_root* root, unsigned long index, int tag);
// 1 if any entry carries the tag.
int radix_tree_tagged(radix_tree_root* root, int tag);
// Up to max_items items (tagged ones) from first_index upwards, in index order: their number.
unsigned int radix_tree_gang_lookup(radix_tree_root* root, void** results,
                                    unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(radix_tree_root* root, void** results,
                                        unsigned long first_index, unsigned int max_items,
                                        int tag);

}  // namespace tavro
