// The id allocator: first ids and generations, growth with the full bit, removal down to an
// empty tree, the consistency failure of an empty free list, 5-layer trees with the generation
// byte, unbound ids, the last id; and a seeded storm over the whole range against std::map.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/linux/lib/kernel_fixture.h"

#include "linux/idr.h"

namespace {

using namespace tavro;
using kernel_fixture::KernelLib;

// Checks an allocator that binds pointers to small integers. A returned id has the id proper in
// its low 24 bits and a generation in its top byte, and look-up and removal go by the low part.
// The tests allocate, find and remove through helpers that enter kernel context, store results in
// locals and leave the checking to the test body. The pointers from ptr_of are distinct made-up
// values that are compared but not dereferenced. The last test plans random operations on a map,
// runs them in batches and replays the map to judge the results.
void* ptr_of(uint32_t n) { return reinterpret_cast<void*>(uintptr_t{0xD0000000u + n * 4}); }
// One generation step: id 1 in generation 2 is 1 + 2 * kGen, or 0x2000001.
constexpr uint32_t kGen = 1u << 24;

class Idr : public KernelLib {
 protected:
  // The result of the first refill is kept in a member, so that the assertion runs after the
  // kernel body has returned.
  Idr() {
    run([this] {
      idr_init(&idp_);
      pre_get_ok_ = idr_pre_get(&idp_, GFP_KERNEL);
    });
    EXPECT_EQ(pre_get_ok_, 1);
  }

  // Refills the free list before each allocation, because new tree layers are taken from it and an
  // allocation that finds it empty fails. The result is the full id with its generation, or -1.
  int get_new_above(void* ptr, int start) {
    int id = 0;
    run([&] {
      idr_pre_get(&idp_, GFP_KERNEL);
      id = idr_get_new_above(&idp_, ptr, start);
    });
    return id;
  }
  void* find(int id) {
    void* p = nullptr;
    run([&] { p = idr_find(&idp_, id); });
    return p;
  }
  void remove(int id) {
    run([&] { idr_remove(&idp_, id); });
  }
  int free_layers() const { return idp_.id_free_cnt; }

  idr idp_ = {};
  int pre_get_ok_ = 0;
};

TEST_F(Idr, FirstIdsCarryTheGenerationInTheirTopByte) {
  EXPECT_EQ(free_layers(), IDR_FREE_MAX);
  ASSERT_NE(cache_named("idr_layer_cache"), nullptr);
  int first = get_new_above(ptr_of(1), 0);
  int second = get_new_above(ptr_of(2), 0);
  EXPECT_EQ(first, 0x1000000);
  EXPECT_EQ(second, 1 + 2 * 0x1000000);
  EXPECT_EQ(find(first), ptr_of(1));
  EXPECT_EQ(find(second), ptr_of(2));
  // The id was handed out as 0x2000001, but the bare 1 must find the same pointer.
  EXPECT_EQ(find(1), ptr_of(2));  // the generation plays no part in finding
  EXPECT_EQ(find(2), nullptr);
  EXPECT_EQ(idp_.layers, 1);
}

TEST_F(Idr, AStartAbove31MakesATreeOfHeightTwo) {
  EXPECT_EQ(get_new_above(ptr_of(40), 40), 40 + (int)kGen);
  EXPECT_EQ(idp_.layers, 2);
  EXPECT_EQ(find(40), ptr_of(40));
  // 40 is taken, so the search goes on to 41. The generation counts allocations on the whole tree,
  // not per id, hence 2.
  EXPECT_EQ(get_new_above(ptr_of(41), 40), 41 + 2 * (int)kGen);
}

TEST_F(Idr, The33rdIdGrowsTheTreeWithTheFullBitSet) {
  // The i-th id comes with generation i + 1; the last of the 32 is 31 + 32 * kGen, or 0x2000001F.
  for (uint32_t i = 0; i < 32; i++) ASSERT_EQ(get_new_above(ptr_of(i), 0), (int)(i + (i + 1) * kGen));
  ASSERT_EQ(idp_.layers, 1);
  idr_layer* leaf = idp_.top;
  EXPECT_EQ(leaf->bitmap, IDR_FULL);
  EXPECT_EQ(get_new_above(ptr_of(32), 0), (int)(32 + 33 * kGen));
  ASSERT_EQ(idp_.layers, 2);
  // Growth puts a new layer on top and hangs the old one in slot 0, so the old leaf must be the
  // same object.
  EXPECT_EQ(idp_.top->ary[0], leaf);
  // Bit 0 marks the subtree in slot 0 as full. Without it a later search would descend into a leaf
  // with no free slot.
  EXPECT_EQ(idp_.top->bitmap, 1u);
  // Two children: the old leaf with ids 0 to 31 and the new one that holds id 32.
  EXPECT_EQ(idp_.top->count, 2);
  for (uint32_t i = 0; i <= 32; i++) EXPECT_EQ(find((int)i), ptr_of(i)) << i;
}

TEST_F(Idr, RemovingTheOnlyIdLeavesAnEmptyTreeAndTheLayersFree) {
  kmem_cache_t* cache = cache_named("idr_layer_cache");
  // Two layers of 32 slots cover ids 0 to 1023, so 1000 needs a height of two.
  int id = get_new_above(ptr_of(7), 1000);
  ASSERT_EQ(idp_.layers, 2);
  remove(id);
  EXPECT_EQ(idp_.top, nullptr);
  EXPECT_EQ(idp_.layers, 0);
  EXPECT_EQ(find(id), nullptr);
  EXPECT_GE(free_layers(), IDR_FREE_MAX - 1);
  // With the tree empty, each layer object still held from the cache must be on the free list; a
  // higher figure would mean a lost layer.
  EXPECT_EQ(objects_in_use(cache), (u32)free_layers());
}

TEST_F(Idr, AnEmptyFreeListIsAConsistencyFailure) {
  idr empty = {};
  int id = 0;
  run([&] {
    idr_init(&empty);
    // No refill comes before this call, so the allocator has no layer to build the tree from.
    id = idr_get_new(&empty, ptr_of(1));
  });
  EXPECT_EQ(id, -1);
  std::string log = qv_printk_text();
  EXPECT_NE(log.find("kernel BUG at ll_idr:"), std::string::npos) << log;
  EXPECT_EQ(empty.top, nullptr);
  // A failed allocation must not use up a generation.
  EXPECT_EQ(empty.count, 0);
}

TEST_F(Idr, FiveLayerTreesIgnoreTheGenerationByte) {
  // Ids from 2^20 on need the fifth layer, whose digit is bits 20 to 24 of an unmasked id.
  std::vector<int> ids;
  // The allocations get generations 1 to 8 in turn. Each start is still free, so it becomes the id
  // proper and ptr_of(start) identifies it later.
  for (uint32_t start : {0u, 1u, 2u, 3u, 1u << 20, 0x7FFFFFu, 0xFFFFF0u, 0xFFFFF1u})
    ids.push_back(get_new_above(ptr_of(start), (int)start));
  ASSERT_EQ(idp_.layers, 5);
  for (size_t i = 0; i < ids.size(); i++) {
    uint32_t proper = (uint32_t)ids[i] & 0xFFFFFF;
    // Odd generations set bit 24, which would change the fifth digit if the top byte were not
    // masked off; even ones leave that bit clear.
    for (uint32_t gen : {0u, 1u, 2u, 0x7Fu, 0xFEu})
      EXPECT_EQ(find((int)(proper + gen * kGen)), ptr_of(proper)) << std::hex << proper << " gen " << gen;
  }
  // Removing with an odd generation removes that id and only that one.
  remove((int)(3 + 1 * kGen));
  remove((int)(0xFFFFF0 + 3 * kGen));
  for (uint32_t proper : {0u, 1u, 2u, 1u << 20, 0x7FFFFFu, 0xFFFFF1u})
    EXPECT_EQ(find((int)proper), ptr_of(proper)) << std::hex << proper;
  EXPECT_EQ(find(3), nullptr);
  EXPECT_EQ(find(0xFFFFF0), nullptr);
}

TEST_F(Idr, TheLastIdCanBeHadAndTheNextIsMinusOne) {
  int last = get_new_above(ptr_of(1), 0xFFFFFF);
  EXPECT_EQ((uint32_t)last & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ((uint32_t)last >> 24, 1u);
  // The last id is taken and the search only goes upwards, so free ids below the start do not
  // help.
  EXPECT_EQ(get_new_above(ptr_of(2), 0xFFFFFF), -1);
  EXPECT_EQ(get_new_above(ptr_of(2), 0x1000000), -1);
  EXPECT_EQ(find(last), ptr_of(1));
}

TEST_F(Idr, AnUnboundIdChangesNothing) {
  for (uint32_t i = 0; i < 3; i++) get_new_above(ptr_of(i), 0);
  idr_layer* leaf = idp_.top;
  remove(5);   // a free slot of the same leaf
  // 37 is 32 + 5, so its low five bits name slot 5 in a one-layer tree.
  remove(37);  // beyond the tree's height: not an alias of 5
  EXPECT_EQ(leaf->count, 3);
  remove(0);
  remove(1);
  EXPECT_EQ(idp_.top, leaf);
  EXPECT_EQ(find(2), ptr_of(2));
  EXPECT_EQ(find(37 - 32 + 2 * 32), nullptr);
  // Id 0 is free again and is the smallest, while the generation goes on to 4: three allocations
  // came before and removals do not count.
  EXPECT_EQ(get_new_above(ptr_of(9), 0), (int)(0 + 4 * kGen));
}

TEST_F(Idr, AGenerationSummingToMinusOneIsSteppedOver) {
  idp_.count = 0xFE;  // the next allocation is generation 0xFF
  // Generation 0xFF with id 0xFFFFFF would give 0xFFFFFFFF, which is -1 and reads as a failure.
  // One more step wraps the top byte to 0, giving 0x00FFFFFF.
  EXPECT_EQ(get_new_above(ptr_of(1), 0xFFFFFF), -1 + (int)kGen);
  EXPECT_EQ(find(-1 + (int)kGen), ptr_of(1));
}

// ---- the storm ----

struct Op {
  enum Kind : int { Alloc, Remove, Find } kind;
  // The lowest id wanted for Alloc; for Remove and Find an id with a random generation in its top
  // byte.
  int arg;
  void* ptr;
  int result;
  void* found;
};

TEST_F(Idr, SeededStormAgreesWithAMapOverTheWholeRange) {
  const uint32_t seed = 0x5EED0105;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  kmem_cache_t* cache = cache_named("idr_layer_cache");
  std::map<uint32_t, void*> ref;
  // Counts successful allocations. Only its low byte matters, since multiplying by kGen in 32 bits
  // drops the rest: 257 gives the same top byte as 1.
  uint32_t generation = 0;

  // Mixes crowded low ids, a middle range, the last 64 ids, where allocation can run out, and the
  // full 24 bits.
  auto random_id = [&]() -> uint32_t {
    switch (rng() % 4) {
      case 0: return rng() % 64;
      case 1: return rng() % 5000;
      case 2: return 0xFFFFFF - rng() % 64;
      default: return rng() & 0xFFFFFF;
    }
  };
  // The signed 64-bit result keeps -1 apart from every possible id.
  auto smallest_free = [&](uint32_t start) -> int64_t {
    for (uint32_t id = start; id <= 0xFFFFFF; id++)
      if (!ref.count(id)) return id;
    return -1;
  };

  for (int round = 0; round < 150; round++) {
    // The planning below changes ref at once, so the state at the start of the round is kept for
    // the replay.
    const std::map<uint32_t, void*> before = ref;
    std::vector<Op> ops;
    std::vector<int64_t> want;  // expected id proper, or -1
    for (int i = 0; i < 60; i++) {
      int dice = (int)(rng() % 10);
      if (dice < 5 || ref.empty()) {
        uint32_t start = random_id();
        void* ptr = ptr_of((uint32_t)(round * 100 + i));
        ops.push_back({Op::Alloc, (int)start, ptr, 0, nullptr});
        int64_t id = smallest_free(start);
        want.push_back(id);
        if (id >= 0) ref[(uint32_t)id] = ptr;
      } else if (dice < 8) {
        uint32_t id;
        if (rng() % 4 == 0) {
          id = random_id();  // bound or not
        } else {
          auto it = ref.begin();
          std::advance(it, rng() % ref.size());
          id = it->first;
        }
        ops.push_back({Op::Remove, (int)(id + (rng() & 0xFF) * kGen), nullptr, 0, nullptr});
        want.push_back(-1);
        ref.erase(id);
      } else {
        uint32_t id = ref.empty() || rng() % 3 == 0 ? random_id() : ref.begin()->first;
        ops.push_back({Op::Find, (int)(id + (rng() & 0xFF) * kGen), nullptr, 0, nullptr});
        // A filler, so that want and ops keep the same indices.
        want.push_back(-1);
      }
    }
    run([&] {
      for (Op& op : ops) {
        if (op.kind == Op::Alloc) {
          idr_pre_get(&idp_, GFP_KERNEL);
          op.result = idr_get_new_above(&idp_, op.ptr, op.arg);
        } else if (op.kind == Op::Remove) {
          idr_remove(&idp_, op.arg);
        } else {
          op.found = idr_find(&idp_, op.arg);
        }
      }
    });
    // Finds see the reference as it was at their step: replay the round.
    std::map<uint32_t, void*> at = before;
    for (size_t i = 0; i < ops.size(); i++) {
      const Op& op = ops[i];
      if (op.kind == Op::Alloc) {
        if (want[i] < 0) {
          ASSERT_EQ(op.result, -1) << "round " << round << " op " << i;
          // A failed allocation leaves both the map and the generation as they were.
          continue;
        }
        generation++;
        uint32_t v = (uint32_t)want[i] + generation * kGen;
        // The step changes only this id, not the running generation, so the next allocation is
        // still counted from the same number.
        if (v == 0xFFFFFFFF) v += kGen;
        ASSERT_EQ((uint32_t)op.result, v) << "round " << round << " op " << i << " start " << op.arg;
        at[(uint32_t)want[i]] = op.ptr;
      } else if (op.kind == Op::Remove) {
        at.erase((uint32_t)op.arg & 0xFFFFFF);
      } else {
        auto it = at.find((uint32_t)op.arg & 0xFFFFFF);
        ASSERT_EQ(op.found, it == at.end() ? nullptr : it->second)
            << "round " << round << " op " << i << " id " << std::hex << op.arg;
      }
    }
    // The replay must end where the planning ended, or the expectations themselves would be
    // inconsistent.
    ASSERT_EQ(at, ref) << "round " << round;
  }
  std::vector<uint32_t> left;
  for (auto& kv : ref) left.push_back(kv.first);
  std::vector<void*> found(left.size());
  run([&] {
    for (size_t i = 0; i < left.size(); i++) found[i] = idr_find(&idp_, (int)left[i]);
    // Removing what is left must give back the whole tree, which the three checks at the end
    // confirm.
    for (uint32_t id : left) idr_remove(&idp_, (int)id);
  });
  for (size_t i = 0; i < left.size(); i++) ASSERT_EQ(found[i], ref[left[i]]) << std::hex << left[i];
  EXPECT_EQ(idp_.top, nullptr);
  EXPECT_EQ(idp_.layers, 0);
  EXPECT_EQ(objects_in_use(cache), (u32)free_layers());
}

}  // namespace
