// Notifier chains: the order of registration by priority, unregistering, and the walk that a
// result with the stop bit ends.
#include <gtest/gtest.h>

#include <string>

#include "asm/errno.h"
#include "linux/notifier.h"

namespace {

using namespace tavro;

// Holds the letters of the called blocks in call order. It outlives a test, so each checked walk
// clears it first.
std::string g_calls;

// Each block's call notes its letter and answers what its `answer` says.
struct Block {
  // Must stay the first member: `note` gets only the notifier_block and casts its address back to
  // the Block around it.
  notifier_block nb;
  char name;
  int answer;
};

int note(notifier_block* self, unsigned long, void*) {
  Block* b = reinterpret_cast<Block*>(self);
  g_calls += b->name;
  return b->answer;
}

TEST(Notifier, HigherPrioritiesFirstAndEqualOnesInTheirOrder) {
  Block a = {{note, nullptr, 5}, 'a', NOTIFY_OK};
  Block b = {{note, nullptr, 5}, 'b', NOTIFY_OK};
  Block c = {{note, nullptr, 9}, 'c', NOTIFY_OK};
  Block d = {{note, nullptr, 1}, 'd', NOTIFY_DONE};
  Block e = {{note, nullptr, 5}, 'e', NOTIFY_OK};
  notifier_block* chain = nullptr;
  // With priorities 5, 5, 9, 1, 5, c goes to the front, d to the end, and e behind its equals a
  // and b but before d: "cabed".
  for (Block* x : {&a, &b, &c, &d, &e}) EXPECT_EQ(notifier_chain_register(&chain, &x->nb), 0);
  g_calls.clear();
  EXPECT_EQ(notifier_call_chain(&chain, 1, nullptr), NOTIFY_DONE);  // the last answer
  EXPECT_EQ(g_calls, "cabed");

  EXPECT_EQ(notifier_chain_unregister(&chain, &b.nb), 0);
  // The block has just left the chain, so a second removal finds nothing and says so.
  EXPECT_EQ(notifier_chain_unregister(&chain, &b.nb), -ENOENT);
  EXPECT_EQ(notifier_chain_unregister(&chain, &c.nb), 0);  // the first
  g_calls.clear();
  notifier_call_chain(&chain, 1, nullptr);
  EXPECT_EQ(g_calls, "aed");
}

TEST(Notifier, AStopBitEndsTheWalk) {
  Block a = {{note, nullptr, 3}, 'a', NOTIFY_OK};
  Block b = {{note, nullptr, 2}, 'b', NOTIFY_BAD};
  Block c = {{note, nullptr, 1}, 'c', NOTIFY_OK};
  notifier_block* chain = nullptr;
  // Registered from lowest to highest priority, so the order a, b, c can come only from the
  // priorities.
  for (Block* x : {&c, &b, &a}) notifier_chain_register(&chain, &x->nb);
  g_calls.clear();
  EXPECT_EQ(notifier_call_chain(&chain, 7, nullptr), NOTIFY_BAD);
  EXPECT_EQ(g_calls, "ab");
  // The bare stop bit ends the walk as well and comes back unchanged. The chain links the blocks
  // themselves, so a new answer counts without registering again.
  b.answer = NOTIFY_STOP_MASK;
  g_calls.clear();
  EXPECT_EQ(notifier_call_chain(&chain, 7, nullptr), NOTIFY_STOP_MASK);
  EXPECT_EQ(g_calls, "ab");
  b.answer = NOTIFY_OK;
  g_calls.clear();
  EXPECT_EQ(notifier_call_chain(&chain, 7, nullptr), NOTIFY_OK);
  EXPECT_EQ(g_calls, "abc");
  notifier_block* empty = nullptr;
  EXPECT_EQ(notifier_call_chain(&empty, 7, nullptr), NOTIFY_DONE);
}

}  // namespace
