// The radix tree: growth and heights, occupied slots, deletion down to an empty tree, gang
// look-ups, tags, the preload reserve with allocations failing, the consistency failures; and a
// seeded storm against std::map and two std::sets with the tree's own rules checked throughout.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/linux/lib/kernel_fixture.h"

#include "asm/errno.h"
#include "linux/gfp.h"
#include "linux/radix-tree.h"

namespace {

using namespace tavro;
using kernel_fixture::KernelLib;

void* item_of(uint32_t n) { return reinterpret_cast<void*>(uintptr_t{0xD0000000u + (n & 0xFFFFFF) * 4}); }

// Calls into the tree go through run(), and the results are brought out through captured locals,
// so most expectations are checked outside it.
class RadixTree : public KernelLib {
 protected:
  RadixTree() {
    // This creates the node cache, so it must come before the search by name on the next line.
    run([] { radix_tree_init(); });
    cache_ = cache_named("radix_tree_node");
    EXPECT_NE(cache_, nullptr);
  }

  int insert(radix_tree_root* root, unsigned long index, void* item) {
    int ret = 0;
    run([&] { ret = radix_tree_insert(root, index, item); });
    return ret;
  }
  void* lookup(radix_tree_root* root, unsigned long index) {
    void* item = nullptr;
    run([&] { item = radix_tree_lookup(root, index); });
    return item;
  }
  void* remove(radix_tree_root* root, unsigned long index) {
    void* item = nullptr;
    run([&] { item = radix_tree_delete(root, index); });
    return item;
  }
  // A negative tag asks for the plain look-up, 0 or 1 for the tagged one.
  std::vector<void*> gang(radix_tree_root* root, unsigned long first, unsigned max, int tag = -1) {
    std::vector<void*> out(max + 1, nullptr);
    unsigned n = 0;
    run([&] {
      n = tag < 0 ? radix_tree_gang_lookup(root, out.data(), first, max)
                  : radix_tree_gang_lookup_tag(root, out.data(), first, max, tag);
    });
    // Cut to the number reported, so that a comparison checks the count, the order and the items
    // at once.
    out.resize(n);
    return out;
  }
  // Nodes the trees hold: in use from the cache, less the reserve.
  u32 nodes_in_trees() const {
    // Nodes waiting in the preload reserve also count as in use in the cache, although no tree
    // holds them.
    return objects_in_use(cache_) - (u32)per_cpu__radix_tree_preloads.nr;
  }

  kmem_cache_t* cache_ = nullptr;
  radix_tree_root root_ = RADIX_TREE_INIT(GFP_KERNEL);
};

// A node has 64 slots, so each level takes 6 bits of the index. Index 64 needs a second level, and
// a full 32-bit index needs six. Growing puts a new top above the old one, which keeps its
// contents and becomes slot 0.
TEST_F(RadixTree, HeightsGrowAndTheOldTopBecomesSlotZero) {
  ASSERT_EQ(insert(&root_, 0, item_of(0)), 0);
  EXPECT_EQ(root_.height, 1u);
  radix_tree_node* first_top = root_.rnode;
  ASSERT_EQ(insert(&root_, 64, item_of(64)), 0);
  EXPECT_EQ(root_.height, 2u);
  EXPECT_EQ(root_.rnode->slots[0], first_top);
  EXPECT_EQ(lookup(&root_, 0), item_of(0));
  EXPECT_EQ(lookup(&root_, 64), item_of(64));
  // 4096 lies beyond what height 2 covers (0 to 4095) and must be refused. With its upper bits
  // dropped it would find the item at 0.
  EXPECT_EQ(lookup(&root_, 4096), nullptr);
  ASSERT_EQ(insert(&root_, 0xFFFFFFFF, item_of(1)), 0);
  EXPECT_EQ(root_.height, 6u);
  EXPECT_EQ(lookup(&root_, 0xFFFFFFFF), item_of(1));
  EXPECT_EQ(lookup(&root_, 0), item_of(0));
}

TEST_F(RadixTree, EachHeightCoversItsMaximumIndex) {
  // Height h covers indices up to 64^h - 1: 63, 4095, 262143 and so on, with height 6 cut off at
  // 32 bits. Entry 0 only fills the place of a height that is not tested.
  const unsigned long max_of[] = {0, 63, 4095, 262143, 16777215, 1073741823, 0xFFFFFFFF};
  for (u32 h = 1; h <= 6; h++) {
    radix_tree_root root = RADIX_TREE_INIT(GFP_KERNEL);
    ASSERT_EQ(insert(&root, max_of[h], item_of(h)), 0);
    EXPECT_EQ(root.height, h) << max_of[h];
    if (h < 6) {
      // One index past the maximum must add exactly one level.
      ASSERT_EQ(insert(&root, max_of[h] + 1, item_of(h + 1)), 0);
      EXPECT_EQ(root.height, h + 1) << max_of[h] + 1;
    }
  }
}

TEST_F(RadixTree, AnOccupiedIndexKeepsItsItem) {
  ASSERT_EQ(insert(&root_, 300, item_of(1)), 0);
  EXPECT_EQ(insert(&root_, 300, item_of(2)), -EEXIST);
  EXPECT_EQ(lookup(&root_, 300), item_of(1));
}

TEST_F(RadixTree, DeletingTheOnlyItemFreesEveryNode) {
  ASSERT_EQ(insert(&root_, 5000, item_of(5)), 0);
  EXPECT_EQ(root_.height, 3u);
  // 5000 lies between 4096 and 262143, so the tree has three levels, and a single item needs one
  // node on each.
  EXPECT_EQ(nodes_in_trees(), 3u);
  // 4999 falls into the same bottom node as 5000, slot 7 next to slot 8. The walk gets all the way
  // down and must notice the empty slot without freeing anything.
  EXPECT_EQ(remove(&root_, 4999), nullptr);
  EXPECT_EQ(remove(&root_, 5000), item_of(5));
  EXPECT_EQ(root_.height, 0u);
  EXPECT_EQ(root_.rnode, nullptr);
  EXPECT_EQ(nodes_in_trees(), 0u);
  EXPECT_EQ(remove(&root_, 5000), nullptr);
}

TEST_F(RadixTree, GangLookupStartsAtTheIndexAndStopsAtMax) {
  for (uint32_t i : {1u, 7u, 300u, 5000u}) ASSERT_EQ(insert(&root_, i, item_of(i)), 0);
  EXPECT_EQ(gang(&root_, 5, 3), (std::vector<void*>{item_of(7), item_of(300), item_of(5000)}));
  EXPECT_EQ(gang(&root_, 0, 2), (std::vector<void*>{item_of(1), item_of(7)}));
  EXPECT_EQ(gang(&root_, 5001, 10), std::vector<void*>{});
  // The last possible index lies beyond the height-3 tree. The search must come back empty and not
  // wrap round to the low indices.
  EXPECT_EQ(gang(&root_, 0xFFFFFFFF, 10), std::vector<void*>{});
}

TEST_F(RadixTree, TheLastTagGoneLeavesTheTreeUntagged) {
  for (uint32_t i : {3u, 70u, 9000u}) ASSERT_EQ(insert(&root_, i, item_of(i)), 0);
  void* tagged = nullptr;
  void* empty_slot = item_of(1);
  // other and after_empty start at the opposite of what is expected, as does empty_slot above, so
  // a call that did nothing would show.
  int before = 0, after = 0, other = 1, after_empty = 1;
  run([&] {
    // An index without an entry, in a node that exists: nothing to tag.
    empty_slot = radix_tree_tag_set(&root_, 4, 0);
    after_empty = radix_tree_tagged(&root_, 0);
    tagged = radix_tree_tag_set(&root_, 70, 0);
    before = radix_tree_tagged(&root_, 0);
    other = radix_tree_tagged(&root_, 1);
    // Clearing has to go up as well: 70 is slot 6 of the second bottom node, and once no tag is
    // left there the bits above it must go too, or the tree would still answer as tagged.
    radix_tree_tag_clear(&root_, 70, 0);
    after = radix_tree_tagged(&root_, 0);
  });
  EXPECT_EQ(empty_slot, nullptr);
  EXPECT_EQ(after_empty, 0);
  EXPECT_EQ(tagged, item_of(70));
  EXPECT_EQ(before, 1);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(after, 0);
}

TEST_F(RadixTree, GrowthCarriesEveryTagIntoTheNewTop) {
  ASSERT_EQ(insert(&root_, 10, item_of(10)), 0);
  run([&] { radix_tree_tag_set(&root_, 10, 1); });
  // Going from height 1 to 3 adds two tops, and each must take over the tag in its slot 0, or a
  // tagged search would no longer reach index 10.
  ASSERT_EQ(insert(&root_, 100000, item_of(1)), 0);
  EXPECT_EQ(root_.height, 3u);
  // Exactly bit 0 is set. The new item lies under slot 24 of the top (100000 / 4096) and has no
  // tag.
  EXPECT_EQ(root_.rnode->tags[1][0], 1u);
  EXPECT_EQ(root_.rnode->tags[0][0], 0u);
  EXPECT_EQ(gang(&root_, 0, 10, 1), std::vector<void*>{item_of(10)});
}

TEST_F(RadixTree, ThePreloadServesOnlyInsertsThatCannotSleep) {
  int preload = -1, atomic_ret = -1, sleeping_ret = -1;
  radix_tree_root atomic_root = RADIX_TREE_INIT(GFP_ATOMIC);
  run([&] {
    // The reserve has to be filled before the cache is made to fail, since its nodes come from
    // that same cache.
    preload = radix_tree_preload(GFP_KERNEL);
    qv_slab_fail_cache = cache_;
    qv_slab_fail_after = 0;
    atomic_ret = radix_tree_insert(&atomic_root, 5000, item_of(1));
    sleeping_ret = radix_tree_insert(&root_, 5000, item_of(2));
    qv_slab_fail_cache = nullptr;
  });
  EXPECT_EQ(preload, 0);
  EXPECT_EQ(atomic_ret, 0);
  EXPECT_EQ(lookup(&atomic_root, 5000), item_of(1));
  // Read after both inserts: the atomic one took three nodes for index 5000, and the exact count
  // shows that the sleeping one took none.
  EXPECT_EQ(per_cpu__radix_tree_preloads.nr, RADIX_TREE_PRELOAD_SIZE - 3);
  EXPECT_EQ(sleeping_ret, -ENOMEM);
  EXPECT_EQ(root_.rnode, nullptr);
  EXPECT_EQ(root_.height, 0u);
}

TEST_F(RadixTree, RunningOutOfNodesHalfWayLeavesNoneBehind) {
  ASSERT_EQ(insert(&root_, 1, item_of(1)), 0);
  u32 nodes = nodes_in_trees();
  int ret = 0;
  radix_tree_root empty = RADIX_TREE_INIT(GFP_KERNEL);
  int empty_ret = 0;
  run([&] {
    qv_slab_fail_cache = cache_;
    // Index 4095 of a height-2 tree needs a new bottom node below the existing top; the
    // empty tree needs three nodes for 5000.
    qv_slab_fail_after = 1;  // the new top comes, the bottom node does not
    ret = radix_tree_insert(&root_, 4095, item_of(2));
    // The allowance is set anew: two of the three nodes for 5000 come and the third does not, so
    // both must be given back.
    qv_slab_fail_after = 2;
    empty_ret = radix_tree_insert(&empty, 5000, item_of(3));
    qv_slab_fail_cache = nullptr;
  });
  EXPECT_EQ(ret, -ENOMEM);
  // The grown top stays (a taller tree is still a tree); the half-made path does not.
  EXPECT_EQ(root_.height, 2u);
  EXPECT_EQ(root_.rnode->count, 1u);
  EXPECT_EQ(lookup(&root_, 1), item_of(1));
  EXPECT_EQ(empty_ret, -ENOMEM);
  EXPECT_EQ(empty.rnode, nullptr);
  EXPECT_EQ(empty.height, 0u);
  // The one extra node is the grown top of root_; the failed insert into the empty tree adds
  // nothing.
  EXPECT_EQ(nodes_in_trees(), nodes + 1);
}

TEST_F(RadixTree, BrokenTreesAreConsistencyFailures) {
  ASSERT_EQ(insert(&root_, 0, item_of(0)), 0);
  ASSERT_EQ(insert(&root_, 64, item_of(64)), 0);
  void* through_missing = item_of(9);
  // 200 belongs under slot 3 of the top, where no node exists. The call must report the failure
  // and return null.
  run([&] { through_missing = radix_tree_tag_set(&root_, 200, 0); });
  EXPECT_EQ(through_missing, nullptr);
  EXPECT_EQ(root_.rnode->tags[0][0], 0u) << "no tag is set on the way to a missing node";
  std::string log = qv_printk_text();
  EXPECT_NE(log.find("kernel BUG at ll_radix-tree:"), std::string::npos) << log;

  // Emptied before each step, so that the message found next belongs to that step.
  qv_printk_clear();
  // A stale tag on an empty slot of the bottom node holding 64.
  radix_tree_node* bottom = static_cast<radix_tree_node*>(root_.rnode->slots[1]);
  // Slot 5 of the node that covers 64 to 127, which is index 69. The summary bit set in the top
  // below makes the tagged search go down to it.
  bottom->tags[0][0] |= 1u << 5;
  root_.rnode->tags[0][0] |= 1u << 1;
  std::vector<void*> tagged = gang(&root_, 0, 10, 0);
  EXPECT_TRUE(tagged.empty());
  log = qv_printk_text();
  EXPECT_NE(log.find("kernel BUG at ll_radix-tree:"), std::string::npos) << "gang: " << log;

  qv_printk_clear();
  // The slot itself is free, so the insert succeeds; the stale tag found on it is what gets
  // reported.
  EXPECT_EQ(insert(&root_, 69, item_of(69)), 0);
  log = qv_printk_text();
  EXPECT_NE(log.find("kernel BUG at ll_radix-tree:"), std::string::npos) << "insert: " << log;
}

// ---- the storm ----

struct Op {
  enum Kind : int { Insert, Delete, Lookup, TagSet, TagClear, Gang, GangTag, Tagged } kind;
  unsigned long index;
  int tag;
  unsigned max;
  void* item;
  int ret;
  void* got;
  std::vector<void*> results;
};

// The tree's own rules: counts, tags summarised upwards, no tag on an empty slot.
void check_node(const radix_tree_node* node, u32 height, bool tags_below[2],
                std::vector<std::string>* faults) {
  u32 used = 0;
  tags_below[0] = tags_below[1] = false;
  for (u32 i = 0; i < 64; i++) {
    // Stays false for an empty slot and at the bottom level, where the slots hold items and there
    // is nothing below to summarise.
    bool child_tags[2] = {false, false};
    if (node->slots[i]) {
      used++;
      if (height > 1)
        check_node(static_cast<const radix_tree_node*>(node->slots[i]), height - 1, child_tags, faults);
    }
    for (int t = 0; t < 2; t++) {
      // The tag bits are spread over 32-bit words: slot 37, for example, is bit 5 of word 1.
      bool bit = (node->tags[t][i / 32] >> (i % 32)) & 1;
      if (bit && !node->slots[i]) faults->push_back("tag on an empty slot");
      // The summary must hold both ways: a bit without a tag below it is as wrong as a tag below
      // that no bit announces.
      if (height > 1 && node->slots[i] && bit != child_tags[t]) faults->push_back("tag summary");
      tags_below[t] |= bit;
    }
  }
  if (used != node->count) faults->push_back("count " + std::to_string(node->count) + " of " + std::to_string(used));
  // Deletion frees a node when its last slot empties, so a node without entries must not be found
  // in a tree.
  if (!used) faults->push_back("empty node");
}

TEST_F(RadixTree, SeededStormAgreesWithAMapAndTwoSets) {
  const uint32_t seed = 0x5EED0106;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::map<unsigned long, void*> ref;
  std::set<unsigned long> tags[2];
  // Pairs on both sides of the points where the tree gains a level, and the two highest indices.
  const std::vector<unsigned long> edges = {0, 1, 62, 63, 64, 65, 4095, 4096, 262143, 262144,
                                            1u << 24, (1u << 24) - 1, 0xFFFFFFFE, 0xFFFFFFFF};
  auto random_index = [&]() -> unsigned long {
    switch (rng() % 5) {
      case 0: return edges[rng() % edges.size()];
      case 1: return rng() % 200;
      case 2: return rng() % 20000;
      case 3: return 0xFFFFFFFF - rng() % 300;
      default: return rng();
    }
  };
  auto some_index = [&]() -> unsigned long {
    // Three times out of four an index that is present is picked. Random 32-bit indices alone
    // would hardly ever hit an entry, and deletes and tags would find nothing to do.
    if (ref.empty() || rng() % 4 == 0) return random_index();
    auto it = ref.begin();
    std::advance(it, rng() % ref.size());
    return it->first;
  };

  for (int round = 0; round < 120; round++) {
    std::vector<Op> ops;
    for (int i = 0; i < 50; i++) {
      Op op = {};
      // Out of 20: 7 inserts, 3 deletes, 2 each of look-up, tag set, tag clear and gang look-up,
      // and 1 each of the last two kinds. More inserts than deletes lets the tree fill up.
      int dice = (int)(rng() % 20);
      op.kind = dice < 7 ? Op::Insert : dice < 10 ? Op::Delete : dice < 12 ? Op::Lookup
              : dice < 14 ? Op::TagSet : dice < 16 ? Op::TagClear : dice < 18 ? Op::Gang
              : dice < 19 ? Op::GangTag : Op::Tagged;
      op.index = op.kind == Op::Insert ? random_index() : some_index();
      op.tag = (int)(rng() % 2);
      op.max = 1 + rng() % 40;
      op.item = item_of(rng());
      // The room for the results is made here, so the vectors do not have to grow inside run().
      if (op.kind == Op::Gang || op.kind == Op::GangTag) op.results.resize(op.max);
      ops.push_back(std::move(op));
    }
    run([&] {
      for (Op& op : ops) {
        switch (op.kind) {
          case Op::Insert: op.ret = radix_tree_insert(&root_, op.index, op.item); break;
          case Op::Delete: op.got = radix_tree_delete(&root_, op.index); break;
          case Op::Lookup: op.got = radix_tree_lookup(&root_, op.index); break;
          // For a missing index got stays null, which is what the comparison below expects.
          case Op::TagSet:
            // Tagging needs an existing entry: only entries the tree has are tagged.
            if (radix_tree_lookup(&root_, op.index)) op.got = radix_tree_tag_set(&root_, op.index, op.tag);
            break;
          case Op::TagClear: op.got = radix_tree_tag_clear(&root_, op.index, op.tag); break;
          case Op::Gang:
            op.ret = (int)radix_tree_gang_lookup(&root_, op.results.data(), op.index, op.max);
            break;
          case Op::GangTag:
            op.ret = (int)radix_tree_gang_lookup_tag(&root_, op.results.data(), op.index, op.max, op.tag);
            break;
          case Op::Tagged: op.ret = radix_tree_tagged(&root_, op.tag); break;
        }
      }
    });

    // The reference is brought up to date here, in the order the tree saw the operations. Each
    // answer must be compared before its own change is applied.
    for (size_t i = 0; i < ops.size(); i++) {
      const Op& op = ops[i];
      std::string where = "round " + std::to_string(round) + " op " + std::to_string(i) +
                          " index " + std::to_string(op.index);
      auto it = ref.find(op.index);
      void* present = it == ref.end() ? nullptr : it->second;
      switch (op.kind) {
        case Op::Insert:
          ASSERT_EQ(op.ret, present ? -EEXIST : 0) << where;
          if (!present) ref[op.index] = op.item;
          break;
        case Op::Delete:
          ASSERT_EQ(op.got, present) << where;
          ref.erase(op.index);
          // Deleting an entry takes its tags with it, so a later insert at the same index starts
          // without any.
          tags[0].erase(op.index);
          tags[1].erase(op.index);
          break;
        case Op::Lookup: ASSERT_EQ(op.got, present) << where; break;
        case Op::TagSet:
          ASSERT_EQ(op.got, present) << where;
          if (present) tags[op.tag].insert(op.index);
          break;
        case Op::TagClear:
          ASSERT_EQ(op.got, present) << where;
          tags[op.tag].erase(op.index);
          break;
        case Op::Gang:
        case Op::GangTag: {
          std::vector<void*> want;
          // The start index itself is included, and the map's order gives the ascending order the
          // tree must deliver.
          for (auto at = ref.lower_bound(op.index); at != ref.end() && want.size() < op.max; ++at)
            if (op.kind == Op::Gang || tags[op.tag].count(at->first)) want.push_back(at->second);
          // ret is the number of items found; the entries after it were not filled.
          std::vector<void*> got(op.results.begin(), op.results.begin() + op.ret);
          ASSERT_EQ(got, want) << where << " max " << op.max;
          break;
        }
        case Op::Tagged: ASSERT_EQ(op.ret, tags[op.tag].empty() ? 0 : 1) << where; break;
      }
    }

    std::vector<std::string> faults;
    if (root_.rnode) {
      bool below[2];
      check_node(root_.rnode, root_.height, below, &faults);
    } else if (root_.height) {
      faults.push_back("height without a node");
    }
    // The message is put together only when the check fails, so front() is not called on an empty
    // list.
    ASSERT_TRUE(faults.empty()) << "round " << round << ": " << faults.front();
  }

  std::vector<unsigned long> left;
  for (auto& kv : ref) left.push_back(kv.first);
  std::vector<void*> got(left.size());
  // Emptying the tree at the end shows that every entry the reference still has can be removed and
  // that no node stays allocated afterwards.
  run([&] {
    for (size_t i = 0; i < left.size(); i++) got[i] = radix_tree_delete(&root_, left[i]);
  });
  for (size_t i = 0; i < left.size(); i++) ASSERT_EQ(got[i], ref[left[i]]) << left[i];
  EXPECT_EQ(root_.rnode, nullptr);
  EXPECT_EQ(root_.height, 0u);
  EXPECT_EQ(nodes_in_trees(), 0u);
}

}  // namespace
