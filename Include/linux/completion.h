// Completions: a count of events not yet consumed and the queue of those waiting for one.
#pragma once
#include "linux/wait.h"

namespace tavro {

struct completion {
  u32 done;
  wait_queue_head_t wait;
} __packed;
static_assert(sizeof(completion) == 16);

#define COMPLETION_INITIALIZER(work) {0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) ::tavro::completion work = COMPLETION_INITIALIZER(work)

inline void init_completion(completion* x) {
  x->done = 0;
  init_waitqueue_head(&x->wait);
}

// Counts one event and wakes one waiter.
void complete(completion* x);
// Counts as many events as any number of waiters can consume, and wakes them all.
void complete_all(completion* x);
// Consumes one event, sleeping uninterruptibly until there is one.
void wait_for_completion(completion* x);

}  // namespace tavro
