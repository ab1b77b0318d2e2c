// The slow paths of the counting semaphores, entered from the fast paths (through the
// register entries) when the count showed contention.
//
// Until wait queues and the scheduler exist no task can sleep here, so no waiter is ever
// queued on a semaphore; the bodies below keep the count arithmetic exact under that rule.
#include "asm/semaphore.h"
#include "linux/kernel.h"
#include "linux/spinlock.h"

namespace tavro {
namespace {
constexpr const char* kModule = "ol_semaphore";
constexpr int kEINTR = 4;

void report_cannot_sleep(const char* function) {
  printk("In Function %s{%s}: Not Implemented!\n", function, kModule);
  dump_stack();
}
}  // namespace
}  // namespace tavro

using namespace tavro;

// Cannot wait yet: reports and returns as a holder. The unit stays taken, so when both
// holders have called up() the count is back where it started.
extern "C" void __down(semaphore* sem) {
  (void)sem;
  report_cannot_sleep("__down");
}

// Cannot wait yet: reports, gives the unit back and answers as if a signal had come.
extern "C" int __down_interruptible(semaphore* sem) {
  report_cannot_sleep("__down_interruptible");
  atomic_inc(&sem->count);
  return -kEINTR;
}

// Gives back this attempt's unit and any left over by sleepers. There is nobody to wake
// while no task can be queued, so the wake-up of a waiter is not made.
extern "C" int __down_trylock(semaphore* sem) {
  u32 flags;
  spin_lock_irqsave(&sem->wait.lock, flags);
  int sleepers = sem->sleepers + 1;
  sem->sleepers = 0;
  atomic_add_negative(sleepers, &sem->count);
  spin_unlock_irqrestore(&sem->wait.lock, flags);
  return 1;
}

// No waiter can be queued yet, so there is nobody to wake.
extern "C" void __up(semaphore* sem) { (void)sem; }
