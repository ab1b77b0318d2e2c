// The pdflush threads: a pool of two to eight kernel threads that run write-back functions
// handed to them. An idle thread waits on pdflush_list, the one that went idle last at the
// head. The pool grows when work finds every thread busy for more than a second, and shrinks
// when a thread has been idle for more than a second.
#include "linux/writeback.h"

#include "asm/param.h"
#include "linux/init.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/kthread.h"
#include "linux/list.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "os2/qv_host_services.h"

namespace tavro {

int nr_pdflush_threads;

namespace {

constexpr const char* kModule = "lm_pdflush";
constexpr int kMinPdflushThreads = 2;
constexpr int kMaxPdflushThreads = 8;

// One per thread, on the thread's own stack.
struct pdflush_work {
  task_struct* who;
  void (*fn)(unsigned long);
  unsigned long arg0;
  list_head list;                      // on pdflush_list while idle
  unsigned long when_i_went_to_sleep;
} __packed;
static_assert(sizeof(pdflush_work) == 24);

// The idle threads, the thread count and last_empty_jifs; taken with interrupts disabled,
// since the timer functions hand work from the timer softirq.
spinlock_t pdflush_lock = SPIN_LOCK_UNLOCKED;
LIST_HEAD(pdflush_list);
// When the idle list last became empty.
unsigned long last_empty_jifs;

int pdflush(void* dummy);

void start_one_pdflush_thread(void) {
  task_struct* k = kthread_create(pdflush, nullptr, "pdflush");
  // A thread that cannot be made is done without: the pool keeps what it has.
  if (!IS_ERR(k)) wake_up_process(k);
}

int __pdflush(pdflush_work* my_work) {
  current->flags |= PF_FLUSHER;
  my_work->fn = nullptr;
  my_work->who = current;
  INIT_LIST_HEAD(&my_work->list);
  spin_lock_irq(&pdflush_lock);
  nr_pdflush_threads++;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    list_del(&my_work->list);
    list_add(&my_work->list, &pdflush_list);
    my_work->when_i_went_to_sleep = jiffies;
    spin_unlock_irq(&pdflush_lock);
    schedule();
    if (current->flags & PF_FREEZE) {
      refrigerator(PF_FREEZE);
      spin_lock_irq(&pdflush_lock);
      continue;
    }
    spin_lock_irq(&pdflush_lock);
    if (!list_empty(&my_work->list)) {
      // Woken, but nobody took the thread off the idle list to give it work.
      printk("pdflush: bogus wakeup!\n");
      my_work->fn = nullptr;
      continue;
    }
    if (!my_work->fn) {
      printk("pdflush: NULL work function\n");
      continue;
    }
    spin_unlock_irq(&pdflush_lock);
    my_work->fn(my_work->arg0);

    // Work that found nobody idle for more than a second wants one more thread. Read without
    // the lock: a wrong guess costs one thread more or less for a while.
    if ((long)(jiffies - last_empty_jifs) > (long)HZ && list_empty(&pdflush_list) &&
        nr_pdflush_threads < kMaxPdflushThreads)
      start_one_pdflush_thread();

    spin_lock_irq(&pdflush_lock);
    my_work->fn = nullptr;
    if (list_empty(&pdflush_list) || nr_pdflush_threads <= kMinPdflushThreads) continue;
    pdflush_work* longest_idle = list_entry(pdflush_list.prev, pdflush_work, list);
    if ((long)(jiffies - longest_idle->when_i_went_to_sleep) > (long)HZ) {
      // One thread leaves per second at most.
      longest_idle->when_i_went_to_sleep = jiffies;
      break;
    }
  }
  nr_pdflush_threads--;
  spin_unlock_irq(&pdflush_lock);
  return 0;
}

// Write-back runs at an ordinary priority, not at the priority of whoever made the thread.
int pdflush(void*) {
  pdflush_work my_work;
  set_user_nice(current, 0);
  return __pdflush(&my_work);
}

int pdflush_init(void) {
  for (int i = 0; i < kMinPdflushThreads; i++) start_one_pdflush_thread();
  return 0;
}

}  // namespace

__initcall(pdflush_init);

int pdflush_operation(void (*fn)(unsigned long), unsigned long arg0) {
  if (!fn) {
    QV_BUG(kModule, __LINE__);
    return -1;
  }
  u32 flags;
  spin_lock_irqsave(&pdflush_lock, flags);
  if (list_empty(&pdflush_list)) {
    spin_unlock_irqrestore(&pdflush_lock, flags);
    return -1;
  }
  pdflush_work* pdf = list_entry(pdflush_list.next, pdflush_work, list);
  list_del_init(&pdf->list);
  if (list_empty(&pdflush_list)) last_empty_jifs = jiffies;
  pdf->fn = fn;
  pdf->arg0 = arg0;
  wake_up_process(pdf->who);
  spin_unlock_irqrestore(&pdflush_lock, flags);
  return 0;
}

}  // namespace tavro
