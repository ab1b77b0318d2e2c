// The intrusive red-black tree: the node lives inside the user's record, the user walks the
// tree to find where a new node goes and links it there, and the library only recolours,
// rotates, unlinks and iterates. Nothing is allocated.
#pragma once
#include "linux/types.h"

namespace tavro {

constexpr int RB_RED = 0;
constexpr int RB_BLACK = 1;

struct rb_node {
  rb_node* rb_parent;
  s32 rb_color;
  rb_node* rb_right;
  rb_node* rb_left;
} __packed;
static_assert(sizeof(rb_node) == 16);
static_assert(__builtin_offsetof(rb_node, rb_color) == 4);
static_assert(__builtin_offsetof(rb_node, rb_right) == 8);
static_assert(__builtin_offsetof(rb_node, rb_left) == 12);

struct rb_root {
  struct rb_node* rb_node;  // null for an empty tree
} __packed;
static_assert(sizeof(rb_root) == 4);

#define RB_ROOT {nullptr}
#define rb_entry(ptr, type, member) \
  ((type*)((char*)(ptr) - __builtin_offsetof(type, member)))

// Links node as a red leaf at *link, the empty child pointer of parent (or the root pointer)
// that the caller's walk ended on; rb_insert_color then rebalances.
inline void rb_link_node(rb_node* node, rb_node* parent, rb_node** link) {
  node->rb_parent = parent;
  node->rb_color = RB_RED;
  node->rb_left = nullptr;
  node->rb_right = nullptr;
  *link = node;
}

// Restores the red-black properties after rb_link_node.
void rb_insert_color(rb_node* node, rb_root* root);
// Unlinks node and rebalances.
void rb_erase(rb_node* node, rb_root* root);
// The leftmost node, or null for an empty tree.
rb_node* rb_first(rb_root* root);
// The in-order successor and predecessor, or null at the ends.
rb_node* rb_next(rb_node* node);
rb_node* rb_prev(rb_node* node);
// Puts victim's replacement, which must sort in the same place, where victim was; no
// rebalancing.
void rb_replace_node(rb_node* victim, rb_node* replacement, rb_root* root);

}  // namespace tavro
