// ll_rbtree: rebalancing, removal and iteration of the intrusive red-black tree. Absent
// children count as black; the root is black after every operation. Every case has a mirror
// image, so the code names a side (false left, true right) instead of spelling both out.
#include "linux/module.h"
#include "linux/rbtree.h"

namespace tavro {

namespace {

bool is_black(const rb_node* node) { return !node || node->rb_color == RB_BLACK; }

rb_node* child(const rb_node* node, bool right) { return right ? node->rb_right : node->rb_left; }

void set_child(rb_node* node, bool right, rb_node* c) {
  if (right)
    node->rb_right = c;
  else
    node->rb_left = c;
}

// Hangs replacement where old hung below parent (or at the root).
void change_child(rb_node* old, rb_node* replacement, rb_node* parent, rb_root* root) {
  if (!parent)
    root->rb_node = replacement;
  else
    set_child(parent, parent->rb_left != old, replacement);
}

// Node goes down to its child's side `side`; the child on the other side takes its place and
// hands node its inner subtree. rotate(n, false) is the left rotation.
void rotate(rb_node* node, bool side, rb_root* root) {
  rb_node* riser = child(node, !side);
  rb_node* inner = child(riser, side);
  set_child(node, !side, inner);
  if (inner) inner->rb_parent = node;
  set_child(riser, side, node);
  riser->rb_parent = node->rb_parent;
  change_child(node, riser, node->rb_parent, root);
  node->rb_parent = riser;
}

// One black node went missing on node's side of parent (node may be null).
void erase_fixup(rb_node* node, rb_node* parent, rb_root* root) {
  while (is_black(node) && node != root->rb_node) {
    bool side = parent->rb_left != node;
    rb_node* sibling = child(parent, !side);
    if (sibling->rb_color == RB_RED) {
      sibling->rb_color = RB_BLACK;
      parent->rb_color = RB_RED;
      rotate(parent, side, root);
      sibling = child(parent, !side);
    }
    if (is_black(sibling->rb_left) && is_black(sibling->rb_right)) {
      sibling->rb_color = RB_RED;
      node = parent;
      parent = node->rb_parent;
      continue;
    }
    if (is_black(child(sibling, !side))) {
      child(sibling, side)->rb_color = RB_BLACK;
      sibling->rb_color = RB_RED;
      rotate(sibling, !side, root);
      sibling = child(parent, !side);
    }
    sibling->rb_color = parent->rb_color;
    parent->rb_color = RB_BLACK;
    child(sibling, !side)->rb_color = RB_BLACK;
    rotate(parent, side, root);
    node = root->rb_node;
  }
  if (node) node->rb_color = RB_BLACK;
}

// The in-order neighbour towards `side` (true: the successor).
rb_node* neighbour(rb_node* node, bool side) {
  if (child(node, side)) {
    node = child(node, side);
    while (child(node, !side)) node = child(node, !side);
    return node;
  }
  while (node->rb_parent && node == child(node->rb_parent, side)) node = node->rb_parent;
  return node->rb_parent;
}

}  // namespace

void rb_insert_color(rb_node* node, rb_root* root) {
  rb_node* parent;
  // A red parent is never the root, so the grandparent exists.
  while ((parent = node->rb_parent) && parent->rb_color == RB_RED) {
    rb_node* gparent = parent->rb_parent;
    bool side = gparent->rb_right == parent;
    rb_node* uncle = child(gparent, !side);
    if (uncle && uncle->rb_color == RB_RED) {
      uncle->rb_color = RB_BLACK;
      parent->rb_color = RB_BLACK;
      gparent->rb_color = RB_RED;
      node = gparent;
      continue;
    }
    if (child(parent, !side) == node) {
      // The inner child: turn it to the outside first.
      rotate(parent, side, root);
      rb_node* tmp = parent;
      parent = node;
      node = tmp;
    }
    parent->rb_color = RB_BLACK;
    gparent->rb_color = RB_RED;
    rotate(gparent, !side, root);
  }
  root->rb_node->rb_color = RB_BLACK;
}
EXPORT_SYMBOL(rb_insert_color);

void rb_erase(rb_node* node, rb_root* root) {
  rb_node* child;
  rb_node* parent;
  s32 color;

  if (node->rb_left && node->rb_right) {
    // The successor moves into node's place; the rebalancing starts where it was taken out.
    rb_node* successor = node->rb_right;
    while (successor->rb_left) successor = successor->rb_left;
    child = successor->rb_right;
    color = successor->rb_color;
    if (successor == node->rb_right) {
      parent = successor;
    } else {
      parent = successor->rb_parent;
      parent->rb_left = child;
      if (child) child->rb_parent = parent;
      successor->rb_right = node->rb_right;
      node->rb_right->rb_parent = successor;
    }
    successor->rb_left = node->rb_left;
    node->rb_left->rb_parent = successor;
    successor->rb_parent = node->rb_parent;
    successor->rb_color = node->rb_color;
    change_child(node, successor, node->rb_parent, root);
  } else {
    child = node->rb_left ? node->rb_left : node->rb_right;
    parent = node->rb_parent;
    color = node->rb_color;
    if (child) child->rb_parent = parent;
    change_child(node, child, parent, root);
  }
  if (color == RB_BLACK) erase_fixup(child, parent, root);
}
EXPORT_SYMBOL(rb_erase);

rb_node* rb_first(rb_root* root) {
  rb_node* node = root->rb_node;
  if (!node) return nullptr;
  while (node->rb_left) node = node->rb_left;
  return node;
}
EXPORT_SYMBOL(rb_first);

rb_node* rb_next(rb_node* node) { return neighbour(node, true); }
EXPORT_SYMBOL(rb_next);
rb_node* rb_prev(rb_node* node) { return neighbour(node, false); }
EXPORT_SYMBOL(rb_prev);

void rb_replace_node(rb_node* victim, rb_node* replacement, rb_root* root) {
  change_child(victim, replacement, victim->rb_parent, root);
  if (victim->rb_left) victim->rb_left->rb_parent = replacement;
  if (victim->rb_right) victim->rb_right->rb_parent = replacement;
  *replacement = *victim;
}
EXPORT_SYMBOL(rb_replace_node);

}  // namespace tavro
