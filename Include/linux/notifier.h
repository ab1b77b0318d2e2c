// Notifier chains: callbacks called in turn for an event, ordered by descending priority.
#pragma once
#include "linux/types.h"

namespace tavro {

struct notifier_block {
  int (*notifier_call)(notifier_block* self, unsigned long action, void* data);
  notifier_block* next;
  int priority;
} __packed;
static_assert(sizeof(notifier_block) == 12);

constexpr int NOTIFY_DONE = 0x0000;
constexpr int NOTIFY_OK = 0x0001;
constexpr int NOTIFY_STOP_MASK = 0x8000;  // a result with this bit ends the walk
constexpr int NOTIFY_BAD = 0x8002;

// Links n in before the first block of lower priority, behind the equal ones. 0.
int notifier_chain_register(notifier_block** list, notifier_block* n);
// 0, or -ENOENT when n is not on the chain.
int notifier_chain_unregister(notifier_block** list, notifier_block* n);
// Calls each block in order until one answers with the stop bit; the last answer, 0 for an
// empty chain. The walk takes no lock; each block's link is read before its call, so a callback
// may unregister its own block.
int notifier_call_chain(notifier_block** list, unsigned long val, void* v);

}  // namespace tavro
