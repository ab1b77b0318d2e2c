// The red-black tree: the shapes the rules force, the ends of iteration, and a seeded storm of
// inserts and erases against std::set with every red-black property checked after each step.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "linux/rbtree.h"

// The walk to the insertion point takes the address of a child pointer inside a packed node;
// nodes lie word-aligned in these records.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace {

using namespace tavro;

// The tree is intrusive: its links point at the node member inside the item, and rb_entry steps
// back from that node to the item. An item must therefore stay at one address for as long as it is
// linked.
struct Item {
  int key;
  rb_node node;
};

// Precondition: n is a real node. Null would be turned into a bogus item address, so callers test
// for null first.
int key_of(const rb_node* n) { return rb_entry(n, Item, node)->key; }

// Links item where its key sorts (to the right of equal keys) and rebalances.
void insert(rb_root* root, Item* item) {
  rb_node** link = &root->rb_node;
  rb_node* parent = nullptr;
  // The loop ends with link at the empty child slot and parent at the node owning it. In an empty
  // tree it does not run, leaving link at the root pointer and parent null. The strict comparison
  // is what sends equal keys to the right.
  while (*link) {
    parent = *link;
    link = item->key < key_of(parent) ? &parent->rb_left : &parent->rb_right;
  }
  // Linking has to come before colouring: the first call hangs the node into the slot, the second
  // repairs the colours and may rotate, for which it needs the parent link.
  rb_link_node(&item->node, parent, link);
  rb_insert_color(&item->node, root);
}

// Black height of the subtree, or -1 after recording a broken rule.
int check_subtree(const rb_node* n, const rb_node* parent, std::vector<std::string>* faults) {
  // An empty subtree counts as one black leaf, so a lone black node has height 2.
  if (!n) return 1;
  // The top call passes null as parent, so this also checks that the root points to nothing above
  // it.
  if (n->rb_parent != parent) faults->push_back("parent link of " + std::to_string(key_of(n)));
  if (n->rb_color != RB_RED && n->rb_color != RB_BLACK) faults->push_back("colour value");
  if (n->rb_color == RB_RED)
    for (const rb_node* c : {n->rb_left, n->rb_right})
      if (c && c->rb_color == RB_RED) faults->push_back("red child of red " + std::to_string(key_of(n)));
  // Equal keys pass on either side, because a rotation can move an equal key from the right of a
  // node to its left.
  if (n->rb_left && key_of(n->rb_left) > key_of(n)) faults->push_back("order left");
  if (n->rb_right && key_of(n->rb_right) < key_of(n)) faults->push_back("order right");
  int left = check_subtree(n->rb_left, n, faults);
  int right = check_subtree(n->rb_right, n, faults);
  if (left != right) faults->push_back("black heights under " + std::to_string(key_of(n)));
  // A height mismatch is recorded above but does not stop the walk; the left height then stands
  // for both sides further up.
  return left + (n->rb_color == RB_BLACK);
}

std::vector<std::string> faults_of(rb_root* root) {
  std::vector<std::string> faults;
  // The recursive walk looks at parent and child pairs and would accept a red root, so that rule
  // is tested here.
  if (root->rb_node && root->rb_node->rb_color != RB_BLACK) faults.push_back("red root");
  check_subtree(root->rb_node, nullptr, &faults);
  return faults;
}

std::vector<int> forwards(rb_root* root) {
  std::vector<int> keys;
  for (rb_node* n = rb_first(root); n; n = rb_next(n)) keys.push_back(key_of(n));
  return keys;
}

std::vector<int> backwards(rb_root* root) {
  std::vector<int> keys;
  // The last node is reached by going right from the root. With an empty tree last stays null and
  // the result is empty.
  rb_node* last = root->rb_node;
  while (last && last->rb_right) last = last->rb_right;
  for (rb_node* n = last; n; n = rb_prev(n)) keys.push_back(key_of(n));
  return keys;
}

// Linked in order, 1, 2, 3 would form a chain to the right with red 3 below red 2. Rotating at 1
// lifts 2 to the top and makes it black, with 1 and 3 red below it.
TEST(LibRbtree, ThreeKeysInOrderGiveABlackMiddleWithRedChildren) {
  rb_root root = RB_ROOT;
  Item items[3] = {{1, {}}, {2, {}}, {3, {}}};
  for (Item& i : items) insert(&root, &i);
  ASSERT_EQ(root.rb_node, &items[1].node);
  EXPECT_EQ(items[1].node.rb_color, RB_BLACK);
  EXPECT_EQ(items[1].node.rb_left, &items[0].node);
  EXPECT_EQ(items[1].node.rb_right, &items[2].node);
  EXPECT_EQ(items[0].node.rb_color, RB_RED);
  EXPECT_EQ(items[2].node.rb_color, RB_RED);
  EXPECT_EQ(items[1].node.rb_parent, nullptr);
  EXPECT_EQ(items[0].node.rb_parent, &items[1].node);
}

TEST(LibRbtree, ErasingTheRootOfAOneNodeTreeEmptiesIt) {
  rb_root root = RB_ROOT;
  Item item = {7, {}};
  insert(&root, &item);
  // A new root must come out of the insertion black, even though it has no parent to conflict
  // with.
  EXPECT_EQ(root.rb_node->rb_color, RB_BLACK);
  rb_erase(&item.node, &root);
  EXPECT_EQ(root.rb_node, nullptr);
  EXPECT_EQ(rb_first(&root), nullptr);
}

TEST(LibRbtree, IterationEndsInNullAtBothEnds) {
  rb_root root = RB_ROOT;
  EXPECT_EQ(rb_first(&root), nullptr);
  Item items[5] = {{30, {}}, {10, {}}, {50, {}}, {20, {}}, {40, {}}};
  for (Item& i : items) insert(&root, &i);
  EXPECT_EQ(forwards(&root), (std::vector<int>{10, 20, 30, 40, 50}));
  EXPECT_EQ(rb_prev(rb_first(&root)), nullptr);
  // The third item holds 50, the largest key, so nothing follows it.
  EXPECT_EQ(rb_next(&items[2].node), nullptr);
}

TEST(LibRbtree, ErasingANodeWithTwoChildrenKeepsTheOrder) {
  rb_root root = RB_ROOT;
  std::vector<Item> items;
  // The vector is filled completely before anything is linked, since growing it could move items
  // that the tree already points to.
  for (int k = 1; k <= 15; k++) items.push_back({k, {}});
  for (Item& i : items) insert(&root, &i);
  // The root of a 15-node tree built in order has two children.
  Item* top = rb_entry(root.rb_node, Item, node);
  ASSERT_TRUE(top->node.rb_left && top->node.rb_right);
  // A node with two children cannot just be unhooked: a neighbour in key order has to take its
  // place. The erased item still lives in the vector, so its key can be read below.
  rb_erase(&top->node, &root);
  std::vector<int> want;
  for (int k = 1; k <= 15; k++)
    if (k != top->key) want.push_back(k);
  EXPECT_EQ(forwards(&root), want);
  EXPECT_TRUE(faults_of(&root).empty());
}

TEST(LibRbtree, SeededStormAgreesWithASetAndKeepsTheRules) {
  const uint32_t seed = 0x5EED0107;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr int kKeys = 600;
  // Sized once and never grown, so the addresses the tree holds stay good for the whole run.
  std::vector<Item> items(kKeys);
  std::vector<bool> linked(kKeys, false);
  std::set<int> reference;
  rb_root root = RB_ROOT;
  Item spare = {0, {}};

  for (int step = 0; step < 10000; step++) {
    int k = (int)(rng() % kKeys);
    if (!linked[k]) {
      items[k] = {k, {}};
      insert(&root, &items[k]);
      reference.insert(k);
    } else if (rng() % 8 == 0) {
      // The spare record takes the node's place; the old one is free again.
      spare.key = k;
      // The replacement runs there and back. After the first call the neighbours point at spare;
      // copying spare into the array takes over links and colour, but the neighbours follow only
      // with the second call. The key set does not change, so the reference is left alone.
      rb_replace_node(&items[k].node, &spare.node, &root);
      items[k] = spare;
      rb_replace_node(&spare.node, &items[k].node, &root);
    } else {
      rb_erase(&items[k].node, &root);
      reference.erase(k);
    }
    // Taken from the set, this becomes true after an insertion, false after an erase and stays
    // true after a replacement.
    linked[k] = reference.count(k) != 0;

    std::vector<std::string> faults = faults_of(&root);
    // The message is built only on failure, so front() is not called on an empty vector.
    ASSERT_TRUE(faults.empty()) << "step " << step << ": " << faults.front();
    std::vector<int> want(reference.begin(), reference.end());
    ASSERT_EQ(forwards(&root), want) << "step " << step;
    ASSERT_EQ(backwards(&root), std::vector<int>(want.rbegin(), want.rend())) << "step " << step;
  }
}

TEST(LibRbtree, ReplaceNodeKeepsShapeColourAndLinks) {
  rb_root root = RB_ROOT;
  Item items[7];
  for (int k = 0; k < 7; k++) {
    items[k] = {k * 10, {}};
    insert(&root, &items[k]);
  }
  Item* victim = rb_entry(root.rb_node, Item, node);
  // This copy keeps the links and colour from before the replacement. Its child pointers stay
  // usable afterwards because the children themselves do not move.
  rb_node before = victim->node;
  Item replacement = {victim->key, {}};
  rb_replace_node(&victim->node, &replacement.node, &root);
  EXPECT_EQ(replacement.node.rb_parent, before.rb_parent);
  EXPECT_EQ(replacement.node.rb_color, before.rb_color);
  EXPECT_EQ(replacement.node.rb_left, before.rb_left);
  EXPECT_EQ(replacement.node.rb_right, before.rb_right);
  EXPECT_EQ(root.rb_node, &replacement.node);
  // This must stop the test on failure, since the next two lines go through both child pointers.
  ASSERT_TRUE(before.rb_left && before.rb_right);
  EXPECT_EQ(before.rb_left->rb_parent, &replacement.node);
  EXPECT_EQ(before.rb_right->rb_parent, &replacement.node);
  EXPECT_TRUE(faults_of(&root).empty());
  EXPECT_EQ(forwards(&root), (std::vector<int>{0, 10, 20, 30, 40, 50, 60}));
}

}  // namespace
