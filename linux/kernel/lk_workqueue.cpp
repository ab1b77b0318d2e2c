// Work queues. Each part's list and sequence counts change under the part's lock with
// interrupts disabled, so that interrupt handlers may queue work; the functions themselves run
// on the part's thread with interrupts enabled and no lock held, and may sleep.
#include "linux/workqueue.h"

#include "asm/bitops.h"
#include "linux/gfp.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/kthread.h"
#include "linux/module.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/timer.h"

namespace tavro {

LIST_HEAD(workqueues);
spinlock_t workqueue_lock = SPIN_LOCK_UNLOCKED;

namespace {

constexpr const char* kModule = "lk_workqueue";
// Where the consistency failures name their source line.
constexpr int kQueueLinkedLine = 116;
constexpr int kDelayedTimerPendingLine = 143;
constexpr int kDelayedLinkedLine = 144;
constexpr int kForeignPartLine = 182;
constexpr int kLongNameLine = 319;
constexpr int kNoKeventdLine = 425;
constexpr int kNoEventsLine = 505;

constexpr size_t kMaxNameLength = 10;
constexpr int kWorkerNice = -10;

workqueue_struct* keventd_wq;

bool is_single_threaded(const workqueue_struct* wq) { return wq->list.next == &wq->list; }

// The part an item of the queue goes to from this CPU.
cpu_workqueue_struct* part_for(workqueue_struct* wq) {
  return wq->cpu_wq + (is_single_threaded(wq) ? 0 : smp_processor_id());
}

void __queue_work(cpu_workqueue_struct* cwq, work_struct* work) {
  u32 flags;
  spin_lock_irqsave(&cwq->lock, flags);
  work->wq_data = cwq;
  list_add_tail(&work->entry, &cwq->worklist);
  cwq->insert_sequence++;
  __wake_up(&cwq->more_work, 3, 1);
  spin_unlock_irqrestore(&cwq->lock, flags);
}

// In the timer softirq: wq_data still names the queue.
void delayed_work_timer_fn(u32 data) {
  auto* work = reinterpret_cast<work_struct*>(data);
  __queue_work(part_for(static_cast<workqueue_struct*>(work->wq_data)), work);
}

// The worker, or a flush on the part's own thread. The pending bit is cleared before the
// function runs, so the item may be queued again (also by itself) while it runs.
void run_workqueue(cpu_workqueue_struct* cwq) {
  u32 flags;
  spin_lock_irqsave(&cwq->lock, flags);
  cwq->run_depth++;
  if (cwq->run_depth > 3) {
    printk("%s: recursion depth exceeded: %d\n", "run_workqueue", cwq->run_depth);
    dump_stack();
  }
  while (!list_empty(&cwq->worklist)) {
    work_struct* work = list_entry(cwq->worklist.next, work_struct, entry);
    void (*func)(void*) = work->func;
    void* data = work->data;
    list_del_init(&work->entry);
    spin_unlock_irqrestore(&cwq->lock, flags);
    if (work->wq_data != cwq) {
      // Not this part's item: its function is not run, but it counts as done so that no
      // flush waits for it for ever.
      QV_BUG(kModule, kForeignPartLine);
    } else {
      clear_bit(0, &work->pending);
      func(data);
    }
    spin_lock_irqsave(&cwq->lock, flags);
    cwq->remove_sequence++;
    __wake_up(&cwq->work_done, 3, 1);
  }
  cwq->run_depth--;
  spin_unlock_irqrestore(&cwq->lock, flags);
}

int worker_thread(void* data) {
  auto* cwq = static_cast<cpu_workqueue_struct*>(data);
  task_struct* me = current;
  me->flags |= PF_NOFREEZE;
  set_user_nice(me, kWorkerNice);
  sigset_t blocked;
  sigfillset(&blocked);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  flush_signals(me);
  // Children of a parent that ignores SIGCHLD reap themselves: the threads events/0 makes.
  k_sigaction sa = {};
  sa.sa_handler_ = SIG_IGN;
  sigaddset(&sa.sa_mask, SIGCHLD);
  do_sigaction(SIGCHLD, &sa, nullptr);

  DECLARE_WAITQUEUE(wait, me);
  set_current_state(TASK_INTERRUPTIBLE);
  while (!kthread_should_stop()) {
    add_wait_queue(&cwq->more_work, &wait);
    if (list_empty(&cwq->worklist))
      schedule();
    else
      __set_current_state(TASK_RUNNING);
    remove_wait_queue(&cwq->more_work, &wait);
    if (!list_empty(&cwq->worklist)) run_workqueue(cwq);
    set_current_state(TASK_INTERRUPTIBLE);
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

// Waits for the items queued on the part before the call; the items queued meanwhile have
// later sequence numbers and do not hold it up.
void flush_cpu_workqueue(cpu_workqueue_struct* cwq) {
  if (cwq->thread == current) {
    run_workqueue(cwq);
    return;
  }
  DEFINE_WAIT(wait);
  spin_lock_irq(&cwq->lock);
  s32 sequence_needed = cwq->insert_sequence;
  while ((s32)((u32)sequence_needed - (u32)cwq->remove_sequence) > 0) {
    prepare_to_wait(&cwq->work_done, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock_irq(&cwq->lock);
    schedule();
    spin_lock_irq(&cwq->lock);
  }
  finish_wait(&cwq->work_done, &wait);
  spin_unlock_irq(&cwq->lock);
}

// The thread of the queue's part for cpu, made but not yet started; null when none could be
// made.
task_struct* create_workqueue_thread(workqueue_struct* wq, int cpu) {
  cpu_workqueue_struct* cwq = wq->cpu_wq + cpu;
  spin_lock_init(&cwq->lock);
  cwq->wq = wq;
  cwq->thread = nullptr;
  cwq->insert_sequence = 0;
  cwq->remove_sequence = 0;
  INIT_LIST_HEAD(&cwq->worklist);
  init_waitqueue_head(&cwq->more_work);
  init_waitqueue_head(&cwq->work_done);
  task_struct* p = is_single_threaded(wq)
                       ? kthread_create(worker_thread, cwq, "%s", wq->name)
                       : kthread_create(worker_thread, cwq, "%s/%d", wq->name, cpu);
  if (IS_ERR(p)) return nullptr;
  cwq->thread = p;
  return p;
}

// A part whose thread was never made has none to stop.
void cleanup_workqueue_thread(workqueue_struct* wq, int cpu) {
  cpu_workqueue_struct* cwq = wq->cpu_wq + cpu;
  u32 flags;
  spin_lock_irqsave(&cwq->lock, flags);
  task_struct* p = cwq->thread;
  cwq->thread = nullptr;
  spin_unlock_irqrestore(&cwq->lock, flags);
  if (p) kthread_stop(p);
}

}  // namespace

workqueue_struct* __create_workqueue(const char* name, int singlethread) {
  if (strlen(name) > kMaxNameLength) {
    QV_BUG(kModule, kLongNameLine);
    return nullptr;
  }
  auto* wq = static_cast<workqueue_struct*>(kmalloc(sizeof(workqueue_struct), GFP_KERNEL));
  if (!wq) return nullptr;
  memset(wq, 0, sizeof *wq);
  wq->name = name;

  // Only a thread that was made is bound and woken; a queue with a missing thread is taken
  // apart again and the caller gets NULL.
  bool failed = false;
  if (singlethread) {
    INIT_LIST_HEAD(&wq->list);
    if (task_struct* p = create_workqueue_thread(wq, 0))
      wake_up_process(p);
    else
      failed = true;
  } else {
    spin_lock(&workqueue_lock);
    list_add(&wq->list, &workqueues);
    spin_unlock(&workqueue_lock);
    for (u32 cpu = 0; cpu < NR_CPUS; cpu++) {
      if (!cpu_online(cpu)) continue;
      if (task_struct* p = create_workqueue_thread(wq, (int)cpu)) {
        kthread_bind(p, cpu);
        wake_up_process(p);
      } else {
        failed = true;
      }
    }
  }
  if (failed) {
    destroy_workqueue(wq);
    return nullptr;
  }
  return wq;
}
EXPORT_SYMBOL(__create_workqueue);

void destroy_workqueue(workqueue_struct* wq) {
  flush_workqueue(wq);
  if (is_single_threaded(wq)) {
    cleanup_workqueue_thread(wq, 0);
  } else {
    for (u32 cpu = 0; cpu < NR_CPUS; cpu++)
      if (cpu_online(cpu)) cleanup_workqueue_thread(wq, (int)cpu);
    spin_lock(&workqueue_lock);
    list_del(&wq->list);
    spin_unlock(&workqueue_lock);
  }
  kfree(wq);
}
EXPORT_SYMBOL(destroy_workqueue);

int queue_work(workqueue_struct* wq, work_struct* work) {
  if (test_and_set_bit(0, &work->pending)) return 0;
  if (!list_empty(&work->entry)) {
    QV_BUG(kModule, kQueueLinkedLine);
    return 0;
  }
  __queue_work(part_for(wq), work);
  return 1;
}
EXPORT_SYMBOL(queue_work);

int queue_delayed_work(workqueue_struct* wq, work_struct* work, unsigned long delay) {
  if (test_and_set_bit(0, &work->pending)) return 0;
  timer_list* timer = &work->timer;
  if (timer_pending(timer)) {
    QV_BUG(kModule, kDelayedTimerPendingLine);
    return 0;
  }
  if (!list_empty(&work->entry)) {
    QV_BUG(kModule, kDelayedLinkedLine);
    return 0;
  }
  work->wq_data = wq;
  timer->data = reinterpret_cast<u32>(work);
  timer->function = delayed_work_timer_fn;
  mod_timer(timer, qv_jiffies_now() + delay);
  return 1;
}
EXPORT_SYMBOL(queue_delayed_work);

void flush_workqueue(workqueue_struct* wq) {
  if (is_single_threaded(wq)) {
    flush_cpu_workqueue(wq->cpu_wq + 0);
    return;
  }
  for (u32 cpu = 0; cpu < NR_CPUS; cpu++)
    if (cpu_online(cpu)) flush_cpu_workqueue(wq->cpu_wq + cpu);
}
EXPORT_SYMBOL(flush_workqueue);

int schedule_work(work_struct* work) { return queue_work(keventd_wq, work); }
EXPORT_SYMBOL(schedule_work);

int schedule_delayed_work(work_struct* work, unsigned long delay) {
  return queue_delayed_work(keventd_wq, work, delay);
}
EXPORT_SYMBOL(schedule_delayed_work);

void flush_scheduled_work(void) { flush_workqueue(keventd_wq); }
EXPORT_SYMBOL(flush_scheduled_work);

int keventd_up(void) { return keventd_wq != nullptr; }

int current_is_keventd(void) {
  if (!keventd_wq) {
    QV_BUG(kModule, kNoKeventdLine);
    return 0;
  }
  return current == keventd_wq->cpu_wq[smp_processor_id()].thread;
}

void init_workqueues(void) {
  keventd_wq = __create_workqueue("events", 0);
  if (!keventd_wq) QV_BUG(kModule, kNoEventsLine);
}

}  // namespace tavro
