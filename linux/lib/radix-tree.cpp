// ll_radix-tree: the radix tree of the page cache. Its users hold their own lock around every
// call; the per-CPU reserve lets an insert under a spin lock, whose mask cannot sleep, still
// find nodes when the cache has none to give.
//
// A node goes back to the cache all zero: the cache's constructor runs only when a slab is made.
#include "linux/radix-tree.h"

#include "asm/errno.h"
#include "linux/gfp.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/string.h"
#include "os2/cpu.h"
#include "os2/mm/om_slab.h"

namespace tavro {

DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

namespace {

constexpr const char kModule[] = "ll_radix-tree";

kmem_cache_t* radix_tree_node_cachep;
// The greatest index a tree of each height covers.
unsigned long height_to_maxindex[RADIX_TREE_MAX_PATH + 1];

void node_ctor(void* node, kmem_cache_t*, unsigned long) {
  memset(node, 0, sizeof(radix_tree_node));
}

radix_tree_node* node_alloc(radix_tree_root* root) {
  auto* node = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, root->gfp_mask));
  if (!node && !(root->gfp_mask & __GFP_WAIT)) {
    struct radix_tree_preload* rtp = &per_cpu(radix_tree_preloads, smp_processor_id());
    if (rtp->nr) {
      node = rtp->nodes[--rtp->nr];
      rtp->nodes[rtp->nr] = nullptr;
    }
  }
  return node;
}

void node_free(radix_tree_node* node) {
  memset(node, 0, sizeof *node);
  kmem_cache_free(radix_tree_node_cachep, node);
}

bool tag_get(const radix_tree_node* node, int tag, u32 offset) {
  return (node->tags[tag][offset / 32] >> (offset % 32)) & 1;
}
void tag_set(radix_tree_node* node, int tag, u32 offset) {
  node->tags[tag][offset / 32] |= 1u << (offset % 32);
}
void tag_clear(radix_tree_node* node, int tag, u32 offset) {
  node->tags[tag][offset / 32] &= ~(1u << (offset % 32));
}
bool any_tag_set(const radix_tree_node* node, int tag) {
  return node->tags[tag][0] | node->tags[tag][1];
}

u32 offset_at(unsigned long index, int shift) { return (index >> shift) & RADIX_TREE_MAP_MASK; }

// Index bits below the top level's digit.
int top_shift(const radix_tree_root* root) { return ((int)root->height - 1) * RADIX_TREE_MAP_SHIFT; }

struct path_step {
  radix_tree_node* node;
  u32 offset;  // the slot taken in node
};

// Walks from the top towards index's slot: the levels whose node exists, top first. All of
// them (the height) when the path to the slot is complete.
u32 walk(radix_tree_root* root, unsigned long index, path_step* path) {
  radix_tree_node* node = root->rnode;
  int shift = top_shift(root);
  u32 level = 0;
  while (level < root->height && node) {
    u32 offset = offset_at(index, shift);
    path[level++] = {node, offset};
    node = static_cast<radix_tree_node*>(node->slots[offset]);
    shift -= RADIX_TREE_MAP_SHIFT;
  }
  return level;
}

// The item at the end of a complete path.
void* item_at(const path_step* path, u32 height) {
  const path_step& bottom = path[height - 1];
  return bottom.node->slots[bottom.offset];
}

// Clears the tag of the walked slot from the bottom up, as far as no other entry below a
// node still carries it.
void clear_tag_upwards(path_step* path, u32 height, int tag) {
  for (u32 level = height; level-- > 0;) {
    tag_clear(path[level].node, tag, path[level].offset);
    if (any_tag_set(path[level].node, tag)) return;
  }
}

// Raises the tree until it covers index. Each new top holds the old one in slot 0 and carries
// in bit 0 every tag set anywhere below.
int extend(radix_tree_root* root, unsigned long index) {
  u32 height = root->height + 1;
  while (index > height_to_maxindex[height]) height++;
  if (!root->rnode) {
    root->height = height;
    return 0;
  }
  do {
    radix_tree_node* node = node_alloc(root);
    if (!node) return -ENOMEM;
    node->slots[0] = root->rnode;
    for (int tag = 0; tag < RADIX_TREE_TAGS; tag++)
      if (any_tag_set(root->rnode, tag)) tag_set(node, tag, 0);
    node->count = 1;
    root->rnode = node;
    root->height++;
  } while (height > root->height);
  return 0;
}

bool wanted(const radix_tree_node* node, u32 offset, int tag) {
  return tag < 0 ? node->slots[offset] != nullptr : tag_get(node, tag, offset);
}

// One descent of a gang lookup (tag < 0: every item) from index: down to the first wanted
// slot at or after it on each level, skipping whole subtrees, then the wanted items of one
// bottom node. *next: where to go on, 0 once the index space is done.
unsigned int lookup_once(radix_tree_root* root, void** results, unsigned long index,
                         unsigned int max_items, unsigned long* next, int tag) {
  unsigned int found = 0;
  radix_tree_node* node = root->rnode;
  int shift = top_shift(root);
  for (u32 height = root->height; height > 1; height--) {
    u32 i = offset_at(index, shift);
    for (; i < RADIX_TREE_MAP_SIZE && !wanted(node, i, tag); i++) {
      index = (index & ~((1UL << shift) - 1)) + (1UL << shift);
      if (index == 0) {
        *next = 0;
        return 0;
      }
    }
    if (i == RADIX_TREE_MAP_SIZE) {
      *next = index;
      return 0;
    }
    if (!node->slots[i]) {
      QV_BUG(kModule, __LINE__);  // a tag on an empty slot
      *next = 0;
      return 0;
    }
    node = static_cast<radix_tree_node*>(node->slots[i]);
    shift -= RADIX_TREE_MAP_SHIFT;
  }
  for (u32 i = offset_at(index, 0); i < RADIX_TREE_MAP_SIZE; i++) {
    index++;
    if (!wanted(node, i, tag)) continue;
    if (!node->slots[i]) {
      QV_BUG(kModule, __LINE__);
      *next = 0;
      return found;
    }
    results[found++] = node->slots[i];
    if (found == max_items) break;
  }
  *next = index;
  return found;
}

unsigned int gang_lookup(radix_tree_root* root, void** results, unsigned long first_index,
                         unsigned int max_items, int tag) {
  if (!root->rnode) return 0;
  unsigned long max_index = height_to_maxindex[root->height];
  unsigned long cur = first_index;
  unsigned int ret = 0;
  while (ret < max_items && cur <= max_index) {
    unsigned long next;
    ret += lookup_once(root, results + ret, cur, max_items - ret, &next, tag);
    if (next == 0) break;  // wrapped past 0xFFFFFFFF
    cur = next;
  }
  return ret;
}

}  // namespace

void radix_tree_init(void) {
  radix_tree_node_cachep =
      kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0, 0, node_ctor, nullptr);
  if (!radix_tree_node_cachep) panic("Failed to create radix_tree_node cache\n");
  for (int height = 0; height <= RADIX_TREE_MAX_PATH; height++) {
    int bits = height * RADIX_TREE_MAP_SHIFT;
    height_to_maxindex[height] = bits >= RADIX_TREE_INDEX_BITS ? ~0UL : (1UL << bits) - 1;
  }
}

int radix_tree_preload(int gfp_mask) {
  struct radix_tree_preload* rtp = &per_cpu(radix_tree_preloads, smp_processor_id());
  while (rtp->nr < RADIX_TREE_PRELOAD_SIZE) {
    auto* node = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
    if (!node) return -ENOMEM;
    // An insert at interrupt time may have taken from the reserve while this one slept.
    u32 flags = cpu_save_flags();
    cpu_cli();
    if (rtp->nr < RADIX_TREE_PRELOAD_SIZE) {
      rtp->nodes[rtp->nr++] = node;
      node = nullptr;
    }
    cpu_restore_flags(flags);
    if (node) kmem_cache_free(radix_tree_node_cachep, node);
  }
  return 0;
}

int radix_tree_insert(radix_tree_root* root, unsigned long index, void* item) {
  if (root->height == 0 || index > height_to_maxindex[root->height]) {
    int error = extend(root, index);
    if (error) return error;
  }

  // The nodes this insert links in, so that running out of memory half-way leaves none behind.
  radix_tree_node* fresh[RADIX_TREE_MAX_PATH];
  u32 fresh_count = 0;
  radix_tree_node* fresh_parent = nullptr;
  u32 fresh_offset = 0;

  radix_tree_node* parent = nullptr;
  u32 offset = 0;
  int shift = top_shift(root);
  for (u32 height = root->height; height > 0; height--) {
    auto* node = static_cast<radix_tree_node*>(parent ? parent->slots[offset] : root->rnode);
    if (!node) {
      node = node_alloc(root);
      if (!node) {
        if (fresh_count) {
          if (fresh_parent) {
            fresh_parent->slots[fresh_offset] = nullptr;
            fresh_parent->count--;
          } else {
            root->rnode = nullptr;
          }
          while (fresh_count) node_free(fresh[--fresh_count]);
        }
        if (!root->rnode) root->height = 0;
        return -ENOMEM;
      }
      if (!fresh_count) {
        fresh_parent = parent;
        fresh_offset = offset;
      }
      fresh[fresh_count++] = node;
      if (parent) {
        parent->slots[offset] = node;
        parent->count++;
      } else {
        root->rnode = node;
      }
    }
    parent = node;
    offset = offset_at(index, shift);
    shift -= RADIX_TREE_MAP_SHIFT;
  }

  if (parent->slots[offset]) return -EEXIST;
  parent->slots[offset] = item;
  parent->count++;
  for (int tag = 0; tag < RADIX_TREE_TAGS; tag++)
    if (tag_get(parent, tag, offset)) QV_BUG(kModule, __LINE__);
  return 0;
}
EXPORT_SYMBOL(radix_tree_insert);

void* radix_tree_lookup(radix_tree_root* root, unsigned long index) {
  path_step path[RADIX_TREE_MAX_PATH];
  if (!root->height || index > height_to_maxindex[root->height]) return nullptr;
  if (walk(root, index, path) < root->height) return nullptr;
  return item_at(path, root->height);
}
EXPORT_SYMBOL(radix_tree_lookup);

void* radix_tree_tag_set(radix_tree_root* root, unsigned long index, int tag) {
  path_step path[RADIX_TREE_MAX_PATH];
  if (!root->height || index > height_to_maxindex[root->height]) return nullptr;
  // The whole path is checked before any tag is set: a tag never marks a subtree in vain.
  if (walk(root, index, path) < root->height) {
    QV_BUG(kModule, __LINE__);
    return nullptr;
  }
  void* item = item_at(path, root->height);
  if (!item) return nullptr;
  for (u32 level = 0; level < root->height; level++) tag_set(path[level].node, tag, path[level].offset);
  return item;
}
EXPORT_SYMBOL(radix_tree_tag_set);

void* radix_tree_tag_clear(radix_tree_root* root, unsigned long index, int tag) {
  path_step path[RADIX_TREE_MAX_PATH];
  if (!root->height || index > height_to_maxindex[root->height]) return nullptr;
  if (walk(root, index, path) < root->height) return nullptr;
  void* item = item_at(path, root->height);
  if (!item) return nullptr;
  clear_tag_upwards(path, root->height, tag);
  return item;
}
EXPORT_SYMBOL(radix_tree_tag_clear);

void* radix_tree_delete(radix_tree_root* root, unsigned long index) {
  path_step path[RADIX_TREE_MAX_PATH];
  u32 height = root->height;
  if (!height || index > height_to_maxindex[height]) return nullptr;
  if (walk(root, index, path) < height) return nullptr;
  void* item = item_at(path, height);
  if (!item) return nullptr;

  for (int tag = 0; tag < RADIX_TREE_TAGS; tag++) clear_tag_upwards(path, height, tag);
  path[height - 1].node->slots[path[height - 1].offset] = nullptr;
  for (u32 level = height; level-- > 0;) {
    radix_tree_node* node = path[level].node;
    if (--node->count) break;
    if (level > 0) {
      path_step& up = path[level - 1];
      if (!up.node->slots[up.offset]) {
        QV_BUG(kModule, __LINE__);
        break;
      }
      up.node->slots[up.offset] = nullptr;
    } else {
      root->rnode = nullptr;
      root->height = 0;
    }
    node_free(node);
  }
  return item;
}
EXPORT_SYMBOL(radix_tree_delete);

int radix_tree_tagged(radix_tree_root* root, int tag) {
  return root->rnode && any_tag_set(root->rnode, tag);
}
EXPORT_SYMBOL(radix_tree_tagged);

unsigned int radix_tree_gang_lookup(radix_tree_root* root, void** results,
                                    unsigned long first_index, unsigned int max_items) {
  return gang_lookup(root, results, first_index, max_items, -1);
}
EXPORT_SYMBOL(radix_tree_gang_lookup);

unsigned int radix_tree_gang_lookup_tag(radix_tree_root* root, void** results,
                                        unsigned long first_index, unsigned int max_items,
                                        int tag) {
  return gang_lookup(root, results, first_index, max_items, tag);
}
EXPORT_SYMBOL(radix_tree_gang_lookup_tag);

}  // namespace tavro
