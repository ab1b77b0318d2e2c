/*
 * Blocks ring-0 threads on event ids and wakes them, with one linked list of waiters in the order
 * they blocked. A waiter lives on the stack of its blocked thread, so it must be off the list
 * before the block returns: the waker unlinks it, or the thread does so itself after a time-out.
 * The list's lock settles which of the two came first.
 */
#include "sim/os2/events.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "sim/cpu/clock.h"
#include "sim/cpu/cpu.h"

namespace sim {

struct Events::Waiter {
  uint32_t id;
  ThreadContext* thread;
  bool woken = false;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

Events::Events(Cpu& cpu, Clock& clock) : cpu_(cpu), clock_(clock) {}

// The caller holds lock_. A waiter without a neighbour on one side moves head_ or tail_ instead.
void Events::unlink_locked(Waiter* w) {
  (w->prev ? w->prev->next : head_) = w->next;
  (w->next ? w->next->prev : tail_) = w->prev;
  w->prev = w->next = nullptr;
}

BlockResult Events::proc_block(uint32_t id, uint32_t timeout_ms, bool /*interruptible*/) {
  MachineCode machine;
  ThreadContext* self = current_thread();
  if (!self || self->ring == Ring::interrupt || !cpu_.holds_token()) return BlockResult::refused;

  Waiter w{id, self};
  {
    std::lock_guard g(lock_);
    // Clears an old grant before the waiter can be found, so it cannot end this block early.
    self->grant.store(0, std::memory_order_relaxed);
    w.prev = tail_;
    (tail_ ? tail_->next : head_) = &w;
    tail_ = &w;
  }
  // Registered before the token goes: a ProcRun from whoever runs next cannot be missed.
  cpu_.release_token();

  int64_t deadline = timeout_ms == kForever ? -1 : clock_.host_deadline_ns(timeout_ms);
  if (cpu_.wait_for_grant(self, deadline)) return BlockResult::woken;

  bool woken;
  {
    std::lock_guard g(lock_);
    // A ProcRun may have picked this waiter just as the time ran out; it then counts as woken.
    woken = w.woken;
    if (!woken) unlink_locked(&w);
  }
  if (woken) {
    // The waker has already made this thread ready, so it waits for that grant without a deadline.
    cpu_.wait_for_grant(self);
    return BlockResult::woken;
  }
  cpu_.take_token();
  return BlockResult::timed_out;
}

uint32_t Events::proc_run(uint32_t id) {
  MachineCode machine;
  uint32_t count = 0;
  std::lock_guard g(lock_);
  for (Waiter* w = head_; w;) {
    // Read first, because unlinking clears it and the waiter may vanish once its thread runs.
    Waiter* next = w->next;
    if (w->id == id) {
      unlink_locked(w);
      w->woken = true;
      cpu_.make_ready(w->thread);
      ++count;
    }
    w = next;
  }
  return count;
}

uint32_t Events::blocked_on(uint32_t id) {
  std::lock_guard g(lock_);
  uint32_t count = 0;
  for (Waiter* w = head_; w; w = w->next) count += w->id == id;
  return count;
}

std::string Events::describe(const std::function<std::string(uint32_t)>& name) {
  std::vector<std::pair<std::string, uint32_t>> blocked;
  {
    // Only the list is copied under the lock; the name callback runs after it is released.
    std::lock_guard g(lock_);
    for (Waiter* w = head_; w; w = w->next) blocked.emplace_back(describe_thread(w->thread), w->id);
  }
  std::string s;
  char id[16];
  for (auto& [thread, event] : blocked) {
    std::snprintf(id, sizeof id, "0x%08x", event);
    std::string what = name ? name(event) : std::string();
    s += "  " + thread + " blocked on " + id + (what.empty() ? "" : " (" + what + ")") + "\n";
  }
  return s.empty() ? "  no thread blocked\n" : s;
}

void Events::forget(ThreadContext* t) {
  std::lock_guard g(lock_);
  for (Waiter* w = head_; w;) {
    Waiter* next = w->next;
    if (w->thread == t) unlink_locked(w);
    w = next;
  }
}

}  // namespace sim
