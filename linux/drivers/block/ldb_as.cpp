// ldb_as: the anticipatory scheduler. Requests are synchronous (reads, and writes of a task that
// marks its writes synchronous) or asynchronous; the two classes are served in alternating
// batches bounded by time, each swept upward by sector with short backward seeks allowed, and
// an expired oldest request goes first. After a task's synchronous request completes the disk
// may idle briefly, expecting that task's next nearby request; per-task think-time and seek
// statistics decide whether waiting is worth it.
#include "asm/errno.h"
#include "asm/param.h"
#include "linux/blkdev.h"
#include "linux/fs.h"
#include "linux/init.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/mempool.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/timer.h"
#include "linux/workqueue.h"
#include "linux/drivers/block/ldb_iosched.h"
#include "os2/mm/om_slab.h"

#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavro {

// Queues the requests of one disk and decides which goes to the driver next, or whether the disk
// should sit idle a moment. as_insert_request files a request in the sector tree, arrival list and
// merge hash of its class; as_next_request runs dispatch_step, which picks one and has
// move_to_dispatch put it on the queue's dispatch list. Completions feed back:
// as_completed_request starts batch clocks, adapts the write quota and starts the wait for the
// anticipated task. A wait ends by a timer or a fitting request, and both schedule antic_work to
// run the queue again. The shared state in as_queue relies on the queue lock.
kmem_cache_t* as_arq_cachep;

namespace {

constexpr const char* kModule = "ldb_as";
constexpr int kHashShift = 26;  // 64 buckets
constexpr int kBuckets = 1 << (32 - kHashShift);
constexpr int ASYNC = 0, SYNC = 1;
constexpr u32 kMaxBackSeek = 1048576;  // sectors a sweep may step back (at twice the cost)
constexpr u32 kMaxThinkTime = 5;       // ticks
// Sample counts and totals are scaled by 256 so that the seven-eighths averaging keeps fractions.
// It is also the full scale of exit_probability, where 128 means one half.
constexpr u32 kFixed = 256;

// A wait starts in ANTIC_WAIT_REQ while the anticipated task's last request is unfinished, or in
// ANTIC_WAIT_NEXT, with the timer armed, once it has completed. ANTIC_FINISHED bars a second wait
// until move_to_dispatch sets ANTIC_OFF again.
enum : s32 { ANTIC_OFF, ANTIC_WAIT_REQ, ANTIC_WAIT_NEXT, ANTIC_FINISHED };
// A sorted request passes through PRESCHED, NEW, QUEUED, DISPATCHED, REMOVED and POSTSCHED. One
// inserted at the front or back of the dispatch list goes from NEW straight to REMOVED, one merged
// into another goes from QUEUED to MERGED, and a requeue turns REMOVED back into DISPATCHED.
enum : s32 { RQ_NEW, RQ_QUEUED, RQ_DISPATCHED, RQ_PRESCHED, RQ_REMOVED, RQ_MERGED, RQ_POSTSCHED };

struct as_request;

// The per-queue state. Two-element arrays are indexed by class, ASYNC or SYNC, and times are in
// ticks.
struct as_queue {
  request_queue* owner_queue;
  rb_root sorted[2];  // ASYNC, SYNC
  list_head arrivals[2];
  // The cached next step of each class's sweep. The entry must be on that class's tree, so it has
  // to be moved on before its request is erased.
  as_request* next_in_order[2];
  u32 head_sector[2];
  list_head* dispatch_list;
  list_head* merge_hash;
  // Out of 256: how likely a task without think-time samples is to send nothing more. Fruitless
  // waits raise it, and a second synchronous request from a new task lowers it.
  u32 exit_probability;
  u32 new_think_total, new_think_mean;
  u64 new_seek_total;
  u32 new_seek_mean;
  u32 batch_deadline;
  u32 fifo_check_time[2];
  // Set when batch_class has already switched but requests of the old batch are still with the
  // driver. Nothing is dispatched until they have completed.
  s32 batch_changing;
  // Set for a synchronous batch whose clock is not yet running; its first completed request starts
  // the clock.
  s32 batch_starting;
  s32 batch_class;
  s32 write_batch_limit;
  s32 writes_left;
  // Set when the write batch had no more to do and no reads were waiting, so its measured length
  // includes idle time and must not shrink the quota.
  s32 write_batch_idle;
  mempool_s* request_pool;
  s32 antic_state;
  u32 antic_started;
  timer_list antic_timer;
  work_struct antic_work;
  io_context* antic_context;
  s32 antic_context_done;
  // Requests from their move to the dispatch list until completion. It outlasts a task's
  // nr_dispatched, which already falls when the driver removes the request.
  s32 dispatched_count;
  u32 write_expire, read_expire;
  u32 write_batch_expire, read_batch_expire;
  u32 antic_expire;
} __packed;
static_assert(sizeof(as_queue) == 244);

// The scheduler's record of a request, reached through elevator_private. A request whose start
// sector is already in the tree becomes an alias: it is on no tree, arrival list or hash, and
// hangs on the queuelist of the request that holds the sector.
struct as_request {
  rb_node node;
  u32 key;
  struct request* request;
  io_context* context;
  list_head hash_link;
  u32 hashed;
  list_head fifo_link;
  u32 expires;
  s32 sync;
  s32 state;
} __packed;
static_assert(sizeof(as_request) == 60);

as_request* arq_of(request* rq) { return static_cast<as_request*>(rq->elevator_private); }
as_queue* ad_of(request_queue* q) { return static_cast<as_queue*>(q->elevator.elevator_data); }
as_io_context* aic_of(io_context* ioc) { return ioc ? ioc->aic : nullptr; }
u32 fifo_expire(as_queue* ad, int c) { return c == SYNC ? ad->read_expire : ad->write_expire; }

void bad_state(const char* fmt, s32 state, const char* function, int line) {
  printk(fmt, state);
  QV_WARN(function, kModule, line);
}

// ---- the task's statistics ----

void free_as_io_context(as_io_context* aic) { kfree(aic); }

void exit_as_io_context(as_io_context* aic) {
  if (!(aic->state & AS_TASK_RUNNING)) QV_WARN("exit_as_io_context", kModule, __LINE__);
  aic->state &= ~AS_TASK_RUNNING;
}

as_io_context* alloc_as_io_context() {
  auto* aic = static_cast<as_io_context*>(kmalloc(sizeof(as_io_context), GFP_ATOMIC));
  if (!aic) return nullptr;
  // The zeroed sample counts mark the task as new; after its first sample a count is at least 32
  // and never returns to zero.
  memset(aic, 0, sizeof *aic);
  spin_lock_init(&aic->lock);
  aic->dtor = free_as_io_context;
  aic->exit = exit_as_io_context;
  aic->state = AS_TASK_RUNNING;
  return aic;
}

// The submitting task's context with its statistics, referenced; null when either cannot be made.
io_context* as_get_io_context() {
  // The reference taken here stays with the request and is dropped in as_completed_request.
  io_context* ioc = get_io_context(GFP_ATOMIC);
  if (ioc && !ioc->aic) {
    ioc->aic = alloc_as_io_context();
    if (!ioc->aic) {
      put_io_context(ioc);
      ioc = nullptr;
    }
  }
  return ioc;
}

void update_thinktime(as_queue* ad, as_io_context* aic, u32 ttime) {
  // A task's first sample also feeds the queue-wide averages, which stand in for tasks without a
  // history. Its coming back at all is evidence against early exit, so the exit probability drops
  // by an eighth.
  if (aic->ttime_samples == 0) {
    ad->new_think_total = (7 * ad->new_think_total + kFixed * ttime) / 8;
    ad->new_think_mean = ad->new_think_total / kFixed;
    ad->exit_probability = 7 * ad->exit_probability / 8;
  }
  // The count climbs towards 256 as 32, 60, 84 and so on, so the mean divides by the weight
  // gathered so far and the divisor is never zero.
  aic->ttime_samples = (7 * aic->ttime_samples + kFixed) / 8;
  aic->ttime_total = (7 * aic->ttime_total + kFixed * ttime) / 8;
  aic->ttime_mean = (aic->ttime_total + 128) / aic->ttime_samples;
}

void update_seekdist(as_queue* ad, as_io_context* aic, u32 sdist) {
  if (aic->seek_samples == 0) {
    ad->new_seek_total = (7 * ad->new_seek_total + (u64)kFixed * sdist) / 8;
    ad->new_seek_mean = (u32)(ad->new_seek_total / kFixed);
  }
  // A far seek counts only partly, the less so once the mean has settled.
  u64 cap = 4ull * aic->seek_mean + (aic->seek_samples <= 60 ? 2097152u : 131072u);
  // With seek_samples running 0, 32, 60, 84, a task's first three samples get the wide allowance
  // of 2097152 sectors and later ones 131072, each on top of four times the mean.
  if (sdist > cap) sdist = (u32)cap;
  aic->seek_samples = (7 * aic->seek_samples + kFixed) / 8;
  aic->seek_total = (7 * aic->seek_total + (u64)kFixed * sdist) / 8;
  aic->seek_mean = (u32)((aic->seek_total + aic->seek_samples / 2) / aic->seek_samples);
}

void update_history(as_queue* ad, as_io_context* aic, request* rq) {
  spin_lock(&aic->lock);
  // A task's very first request has nothing to be measured against; it only leaves its position
  // and the started bit for the next one.
  if (aic->state & (AS_TASK_IOSTARTED | AS_TASK_IORUNNING)) {
    u32 ttime = 0;
    // Think time counts only if the task had nothing outstanding; otherwise it did not wait for
    // the disk and the sample is 0. This is why add_request calls here before it raises nr_queued,
    // or the request would count as its own predecessor.
    if ((aic->state & AS_TASK_IORUNNING) && !atomic_read(&aic->nr_queued) && !atomic_read(&aic->nr_dispatched)) {
      ttime = (u32)jiffies - aic->last_end_request;
      if (ttime > kMaxThinkTime) ttime = kMaxThinkTime;
    }
    update_thinktime(ad, aic, ttime);
    u32 pos = aic->last_request_pos;
    update_seekdist(ad, aic, pos > rq->sector ? pos - rq->sector : rq->sector - pos);
  }
  aic->last_request_pos = iosched::end_sector(rq);
  aic->state |= AS_TASK_IOSTARTED;
  spin_unlock(&aic->lock);
}

// ---- choosing ----

// The better of two requests of one class for a sweep from the class's head.
as_request* choose(as_queue* ad, as_request* a, as_request* b) {
  if (!a || a == b) return b;
  if (!b) return a;
  // Both requests must be of one class, as the head position is taken from a alone. With the head
  // at 1000, a request at 900 costs 200 and one at 1150 costs 150, so the one at 1150 wins.
  u32 h = ad->head_sector[a->sync];
  u32 s1 = a->request->sector, s2 = b->request->sector;
  u32 d1 = 0, d2 = 0;
  bool behind1 = false, behind2 = false;
  if (s1 >= h)
    d1 = s1 - h;
  else if (h - s1 <= kMaxBackSeek)
    d1 = (h - s1) * 2;
  else
    behind1 = true;
  if (s2 >= h)
    d2 = s2 - h;
  else if (h - s2 <= kMaxBackSeek)
    d2 = (h - s2) * 2;
  else
    behind2 = true;
  if (behind1 != behind2) return behind1 ? b : a;
  // Both lie too far back, so the sweep starts again from the lower sector.
  if (behind1) return s1 <= s2 ? a : b;
  if (d1 != d2) return d1 < d2 ? a : b;
  // At equal cost the higher sector wins, which keeps the sweep moving upward: with the head at
  // 1000, 1200 is preferred to 900.
  return s1 >= s2 ? a : b;
}

as_request* first_in_tree(as_queue* ad, int c) { return iosched::first<as_request>(&ad->sorted[c]); }

as_request* find_next(as_queue* ad, as_request* last) {
  // The neighbours are found through last's own node, so callers must ask before they erase it.
  if (!iosched::on_tree(last)) {
    QV_BUG(kModule, __LINE__);
    return nullptr;
  }
  as_request* after = iosched::next(last);
  if (!after) {
    // Past the highest sector the sweep wraps to the lowest. If last is alone in its tree, both
    // candidates are null and so is the result.
    after = first_in_tree(ad, last->sync);
    if (after == last) after = nullptr;
  }
  return choose(ad, after, iosched::prev(last));
}

// ---- anticipation ----

void antic_stop(as_queue* ad) {
  if (ad->antic_state != ANTIC_WAIT_REQ && ad->antic_state != ANTIC_WAIT_NEXT) return;
  if (ad->antic_state == ANTIC_WAIT_NEXT) del_timer(&ad->antic_timer);
  ad->antic_state = ANTIC_FINISHED;
  // The work item calls as_next_request under the queue lock; without it a queue left idle by the
  // wait might not be run again.
  kblockd_schedule_work(&ad->antic_work);
}

void antic_waitnext(as_queue* ad) {
  if (ad->antic_state != ANTIC_OFF && ad->antic_state != ANTIC_WAIT_REQ) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  // The time allowed runs from the completion that set antic_started, not from now, so a wait that
  // begins late is shorter.
  mod_timer(&ad->antic_timer, ad->antic_started + ad->antic_expire);
  ad->antic_state = ANTIC_WAIT_NEXT;
}

void antic_waitreq(as_queue* ad) {
  if (ad->antic_state == ANTIC_FINISHED) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  if (ad->antic_state != ANTIC_OFF) return;
  // While the task's request is still in flight it cannot be expected to send another, so no timer
  // is armed; as_completed_request moves the state on to ANTIC_WAIT_NEXT.
  if (!ad->antic_context || ad->antic_context_done)
    antic_waitnext(ad);
  else
    ad->antic_state = ANTIC_WAIT_REQ;
}

void raise_exit_probability(as_queue* ad) { ad->exit_probability = (7 * ad->exit_probability + kFixed) / 8; }

void as_antic_timer_fn(u32 data) {
  auto* q = reinterpret_cast<request_queue*>(data);
  unsigned long flags;
  spin_lock_irqsave(q->queue_lock, flags);
  as_queue* ad = ad_of(q);
  // The wait may have been ended while this handler was held up at the lock, so the state is
  // tested again here.
  if (ad->antic_state == ANTIC_WAIT_REQ || ad->antic_state == ANTIC_WAIT_NEXT) {
    ad->antic_state = ANTIC_FINISHED;
    kblockd_schedule_work(&ad->antic_work);
    // The task never came back: perhaps it had gone.
    as_io_context* aic = aic_of(ad->antic_context);
    if (aic && aic->ttime_samples == 0) raise_exit_probability(ad);
  }
  spin_unlock_irqrestore(q->queue_lock, flags);
}

// The unsigned difference stays right when jiffies wraps.
bool antic_expired(as_queue* ad) { return (u32)jiffies - ad->antic_started >= ad->antic_expire; }

// A sync request near enough to the head to be worth what an anticipated request would be.
bool close_request(as_queue* ad, as_request* arq) {
  // Milliseconds since the awaited task's request completed; zero while that request is still in
  // flight.
  u32 d = 0;
  if ((ad->antic_state == ANTIC_WAIT_REQ || ad->antic_state == ANTIC_WAIT_NEXT) && ad->antic_context_done)
    d = ((u32)jiffies - ad->antic_started) * 1000 / HZ;
  s64 window;
  if (d <= 1)
    window = 64;
  else if (d <= 20 && d <= ad->antic_expire)
    window = (s64)64 << (d - 1);
  else
    return true;
  // The window widens as the wait drags on: a d of 3 gives 64 << 2 = 256 sectors, which accepts
  // from 128 sectors behind the head to 256 beyond it. Signed 64-bit values keep the lower bound
  // right near sector 0.
  s64 h = ad->head_sector[ad->batch_class], s = arq->request->sector;
  return h - window / 2 <= s && s <= h + window;
}

// Whether waiting for the anticipated task is no longer worth it, given arq (or nothing).
bool can_break_anticipation(as_queue* ad, as_request* arq) {
  if (!ad->antic_context) {
    QV_BUG(kModule, __LINE__);
    return true;
  }
  // The awaited task itself has come back, which is what the wait was for.
  if (arq && arq->context == ad->antic_context) return true;
  if (ad->antic_context_done && antic_expired(ad)) return true;
  as_io_context* aic = ad->antic_context->aic;
  if (!aic) return false;
  // The task has exited and will send nothing more. If it never gave a think-time sample, it also
  // counts towards the exit probability of new tasks.
  if (!(aic->state & AS_TASK_RUNNING)) {
    if (aic->ttime_samples == 0) raise_exit_probability(ad);
    return true;
  }
  // The task already has other work here, so idling for it gains nothing. nr_dispatched falls when
  // the driver removes a request, so a wait can still begin before that request completes.
  if (atomic_read(&aic->nr_queued) > 0 || atomic_read(&aic->nr_dispatched) > 0) return true;
  if (arq && arq->sync && close_request(ad, arq)) {
    spin_lock(&aic->lock);
    // The disk is given to another request, so the awaited task's next think time is counted from
    // this moment.
    aic->last_end_request = (u32)jiffies;
    spin_unlock(&aic->lock);
    return true;
  }
  // Without samples the averages of new tasks decide: no waiting if they usually think longer than
  // the wait lasts, or if more than half are expected to exit.
  if (aic->ttime_samples == 0) {
    if (ad->new_think_mean > ad->antic_expire || ad->exit_probability > 128) return true;
  } else if (aic->ttime_mean > ad->antic_expire) {
    return true;
  }
  // With no candidate there is nothing to compare, so waiting goes on. Otherwise arq wins if it is
  // nearer to the head than the awaited task's requests usually fall.
  if (!arq) return false;
  u32 s = arq->request->sector, h = ad->head_sector[SYNC];
  u32 dist = s > h ? s - h : h - s;
  return dist < (aic->seek_samples ? aic->seek_mean : ad->new_seek_mean);
}

bool can_anticipate(as_queue* ad, as_request* arq) {
  if (!ad->antic_context || ad->antic_state == ANTIC_FINISHED) return false;
  return !can_break_anticipation(ad, arq);
}

bool anticipating(as_queue* ad) { return ad->antic_state == ANTIC_WAIT_REQ || ad->antic_state == ANTIC_WAIT_NEXT; }

// ---- the lists ----

void del_rb(as_queue* ad, as_request* arq) {
  if (!iosched::on_tree(arq)) {
    QV_WARN("as_del_arq_rb", kModule, __LINE__);
    return;
  }
  iosched::erase(&ad->sorted[arq->sync], arq);
}

void remove_queued(request_queue* q, request* rq) {
  as_queue* ad = ad_of(q);
  as_request* arq = arq_of(rq);
  if (arq->state != RQ_QUEUED) QV_WARN("as_remove_queued_request", kModule, __LINE__);
  if (as_io_context* aic = aic_of(arq->context)) {
    if (!atomic_read(&aic->nr_queued)) QV_BUG(kModule, __LINE__);
    else atomic_dec(&aic->nr_queued);
  }
  // find_next needs the request still on its tree, so this comes before del_rb. Coming from
  // move_to_dispatch the entry has already moved on and the test fails.
  if (ad->next_in_order[arq->sync] == arq) ad->next_in_order[arq->sync] = find_next(ad, arq);
  list_del_init(&arq->fifo_link);
  iosched::unhash(arq);
  if (q->last_merge == rq) q->last_merge = nullptr;
  del_rb(ad, arq);
}

void remove_dispatched(request* rq) {
  as_request* arq = arq_of(rq);
  if (!arq) {
    QV_WARN("as_remove_dispatched_request", kModule, __LINE__);
    return;
  }
  if (arq->state != RQ_DISPATCHED) QV_WARN("as_remove_dispatched_request", kModule, __LINE__);
  if (iosched::on_tree(arq)) QV_WARN("as_remove_dispatched_request", kModule, __LINE__);
  if (as_io_context* aic = aic_of(arq->context)) {
    if (!atomic_read(&aic->nr_dispatched)) QV_WARN("as_remove_dispatched_request", kModule, __LINE__);
    // Only the task's own count falls; the queue's dispatched_count waits for completion.
    atomic_dec(&aic->nr_dispatched);
  }
}

// The request and its own aliases queue behind alias, which holds their start sector: they
// leave the arrival list and the hash, and take no more bios.
void add_aliased(request_queue* q, as_request* arq, as_request* alias) {
  request* rq = arq->request;
  // A queued request's queuelist is the head of its alias list, but an alias's queuelist is a
  // link. The request's own aliases are therefore lifted off first, and then put back behind it,
  // which leaves one flat list under alias.
  LIST_HEAD(own);
  list_splice(&rq->queuelist, &own);
  INIT_LIST_HEAD(&rq->queuelist);
  list_add_tail(&rq->queuelist, &alias->request->queuelist);
  list_splice(&own, alias->request->queuelist.prev);
  list_del_init(&arq->fifo_link);
  iosched::unhash(arq);
  rq->flags |= REQ_NOMERGE;
  if (q->last_merge == rq) q->last_merge = nullptr;
}

void count_dispatched(as_queue* ad, as_request* arq) {
  if (as_io_context* aic = aic_of(arq->context)) atomic_inc(&aic->nr_dispatched);
  arq->state = RQ_DISPATCHED;
  ad->dispatched_count++;
}

void move_to_dispatch(as_queue* ad, as_request* arq) {
  if (!iosched::on_tree(arq)) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  request* rq = arq->request;
  // antic_stop cancels a pending timer and leaves ANTIC_FINISHED; the next line then allows a new
  // wait after this request.
  antic_stop(ad);
  ad->antic_state = ANTIC_OFF;
  // The head moves before find_next runs below, so the next request is weighed from where this one
  // ends.
  ad->head_sector[arq->sync] = iosched::end_sector(rq);
  if (arq->sync) {
    // The task of the latest synchronous request becomes the one to wait for. An asynchronous
    // request clears it and uses up one of the batch's writes; its aliases go along without being
    // charged.
    copy_io_context(&ad->antic_context, &arq->context);
  } else {
    put_io_context(ad->antic_context);
    ad->antic_context = nullptr;
    if (ad->writes_left) ad->writes_left--;
  }
  ad->antic_context_done = 0;
  ad->next_in_order[arq->sync] = find_next(ad, arq);
  // Remembers the old tail so that the request lands ahead of its aliases: with X on the list, a
  // request R with aliases A and B gives X, R, A, B. The loop must empty R's queuelist first,
  // since R is then linked by that same field.
  list_head* before = ad->dispatch_list->prev;
  while (!list_empty(&rq->queuelist)) {
    request* alias = list_entry_rq(rq->queuelist.next);
    as_request* aarq = arq_of(alias);
    list_move_tail(&alias->queuelist, ad->dispatch_list);
    if (aarq->state != RQ_QUEUED) QV_WARN("as_move_to_dispatch", kModule, __LINE__);
    // An alias leaves the queued count too, or its task would look busy for ever.
    if (as_io_context* aic = aic_of(aarq->context))
      if (atomic_read(&aic->nr_queued)) atomic_dec(&aic->nr_queued);
    count_dispatched(ad, aarq);
  }
  // Must come before count_dispatched, because remove_queued expects the state to be RQ_QUEUED
  // still.
  remove_queued(rq->q, rq);
  list_add(&rq->queuelist, before);
  count_dispatched(ad, arq);
}

// The class is due for an expiry check and its oldest request has expired.
bool fifo_expired(as_queue* ad, int c) {
  s32 delta = (s32)((u32)jiffies - ad->fifo_check_time[c]);
  if (delta < 0) delta = -delta;
  if ((u32)delta < fifo_expire(ad, c)) return false;
  // Asking restarts the interval even when the answer is no, so the oldest request of a class is
  // looked at no more than once per expiry period. Between looks the sweep runs undisturbed.
  ad->fifo_check_time[c] = (u32)jiffies;
  if (list_empty(&ad->arrivals[c])) return false;
  as_request* arq = list_entry(ad->arrivals[c].next, as_request, fifo_link);
  return time_after(jiffies, arq->expires);
}

bool batch_expired(as_queue* ad) {
  // The deadline still belongs to the previous batch, so it says nothing about this one yet.
  if (ad->batch_changing || ad->batch_starting) return false;
  if (ad->batch_class == SYNC) return time_after(jiffies, ad->batch_deadline);
  return time_after(jiffies, ad->batch_deadline) || ad->writes_left == 0;
}

as_request* oldest(as_queue* ad, int c) {
  if (list_empty(&ad->arrivals[c])) return nullptr;
  return list_entry(ad->arrivals[c].next, as_request, fifo_link);
}

// Moves at most one request, with its aliases, to the dispatch list and returns 1, or returns 0
// when nothing waits, the disk idles on purpose or the old batch is still draining. The present
// batch goes on unless it has expired with both classes waiting, or has nothing left to send.
int dispatch_step(as_queue* ad) {
  bool reads = !list_empty(&ad->arrivals[SYNC]);
  bool writes = !list_empty(&ad->arrivals[ASYNC]);
  if (ad->batch_class == ASYNC && !reads && (ad->writes_left == 0 || !writes)) ad->write_batch_idle = 1;
  if (!(reads || writes) || anticipating(ad) || ad->batch_changing) return 0;
  as_request* arq = nullptr;
  if (!(reads && writes && batch_expired(ad))) {
    arq = ad->next_in_order[ad->batch_class];
    // An antic_expire of 0 switches anticipation off. An expired oldest read is tested first, so
    // waiting for a task cannot hold it back.
    if (ad->batch_class == SYNC && ad->antic_expire) {
      if (fifo_expired(ad, SYNC)) goto expired;
      if (can_anticipate(ad, arq)) {
        antic_waitreq(ad);
        return 0;
      }
    }
    if (arq) {
      // While only reads wait, each one pushes the deadline forward, so time in which no write
      // wanted the disk is not held against the batch.
      if (reads && !writes) ad->batch_deadline = (u32)jiffies + ad->read_batch_expire;
      goto chosen;
    }
  }
  // With both classes waiting the batches alternate: an asynchronous batch gives way to reads, a
  // synchronous one to writes.
  if (reads && !(writes && ad->batch_class == SYNC)) {
    if (!ad->sorted[SYNC].rb_node) {
      QV_BUG(kModule, __LINE__);
      return 0;
    }
    if (ad->batch_class == ASYNC) {
      if (ad->batch_starting) QV_WARN("as_dispatch_request", kModule, __LINE__);
      ad->batch_changing = 1;
    }
    ad->batch_class = SYNC;
    // A read batch opens with the longest-waiting read, while a write batch below resumes its
    // sweep at next_in_order.
    arq = oldest(ad, SYNC);
    ad->fifo_check_time[SYNC] = (u32)jiffies;
  } else if (writes) {
    if (!ad->sorted[ASYNC].rb_node) {
      QV_BUG(kModule, __LINE__);
      return 0;
    }
    if (ad->batch_class == SYNC) {
      ad->batch_changing = 1;
      // Reads may have run out before the first one completed; the start still pending is dropped
      // with the batch.
      ad->batch_starting = 0;
    }
    ad->batch_class = ASYNC;
    ad->writes_left = ad->write_batch_limit;
    ad->write_batch_idle = 0;
    arq = ad->next_in_order[ASYNC];
  } else {
    QV_BUG(kModule, __LINE__);
    return 0;
  }
chosen:
  if (fifo_expired(ad, ad->batch_class)) {
  expired:
    arq = oldest(ad, ad->batch_class);
  }
  if (!arq) arq = first_in_tree(ad, ad->batch_class);
  if (!arq) {
    QV_BUG(kModule, __LINE__);
    return 0;
  }
  if (ad->batch_changing) {
    if (ad->batch_starting) QV_WARN("as_dispatch_request", kModule, __LINE__);
    // The class has switched, but the old batch must finish first so that its requests do not eat
    // into the new one's time. The completion of its last request ends the change and schedules
    // the next attempt.
    if (ad->dispatched_count) return 0;
    // A write batch is timed from its first dispatch, a read batch only from its first completion,
    // through batch_starting.
    if (ad->batch_class == ASYNC)
      ad->batch_deadline = (u32)jiffies + ad->write_batch_expire;
    else
      ad->batch_starting = 1;
    ad->batch_changing = 0;
  }
  move_to_dispatch(ad, arq);
  return 1;
}

request* as_next_request(request_queue* q) {
  as_queue* ad = ad_of(q);
  if (list_empty(ad->dispatch_list) && !dispatch_step(ad)) return nullptr;
  // The request stays on the list, so repeated calls return the same one until it is removed.
  return list_entry_rq(ad->dispatch_list->next);
}

void as_antic_work_fn(void* data) {
  auto* q = static_cast<request_queue*>(data);
  unsigned long flags;
  spin_lock_irqsave(q->queue_lock, flags);
  // A stopped queue is run again by whoever starts it.
  if (as_next_request(q) && !blk_queue_stopped(q)) q->request_fn(q);
  spin_unlock_irqrestore(q->queue_lock, flags);
}

// ---- the slots ----

void add_request(request_queue* q, as_queue* ad, as_request* arq) {
  request* rq = arq->request;
  // The class is fixed here from the submitting task's flags and later picks the tree, the arrival
  // list and the head position.
  arq->sync = rq_data_dir(rq) == READ || (current->flags & PF_SYNCWRITE) ? SYNC : ASYNC;
  arq->context = as_get_io_context();
  if (as_io_context* aic = aic_of(arq->context)) {
    if (arq->sync) update_history(ad, aic, rq);
    atomic_inc(&aic->nr_queued);
  }
  // insert returns the request that already holds this start sector. An alias gets no expiry and
  // does not compete for next_in_order, as it travels with its holder.
  if (as_request* alias = iosched::insert(&ad->sorted[arq->sync], arq)) {
    add_aliased(q, arq, alias);
  } else {
    arq->expires = (u32)jiffies + fifo_expire(ad, arq->sync);
    list_add_tail(&arq->fifo_link, &ad->arrivals[arq->sync]);
    if (rq_mergeable(rq)) {
      iosched::hash(ad->merge_hash, kHashShift, arq);
      if (!q->last_merge) q->last_merge = rq;
    }
    ad->next_in_order[arq->sync] = choose(ad, arq, ad->next_in_order[arq->sync]);
  }
  if (anticipating(ad) && can_break_anticipation(ad, arq)) antic_stop(ad);
  arq->state = RQ_QUEUED;
}

void as_insert_request(request_queue* q, request* rq, int where) {
  as_queue* ad = ad_of(q);
  as_request* arq = arq_of(rq);
  if (arq) {
    if (arq->state != RQ_PRESCHED) bad_state("arq->state: %d\n", arq->state, "as_insert_request", __LINE__);
    arq->state = RQ_NEW;
  }
  if ((rq->flags & (REQ_SOFTBARRIER | REQ_HARDBARRIER)) && where == ELEVATOR_INSERT_SORT) {
    QV_WARN("as_insert_request", kModule, __LINE__);
    where = ELEVATOR_INSERT_BACK;
  }
  switch (where) {
    case ELEVATOR_INSERT_BACK:
      // A request for the back must follow everything queued so far, so both classes are emptied
      // onto the dispatch list first, synchronous requests ahead.
      for (int c = SYNC; c >= ASYNC; c--)
        while (ad->next_in_order[c]) move_to_dispatch(ad, ad->next_in_order[c]);
      list_add_tail(&rq->queuelist, ad->dispatch_list);
      break;
    case ELEVATOR_INSERT_FRONT:
      list_add(&rq->queuelist, ad->dispatch_list);
      break;
    case ELEVATOR_INSERT_SORT:
      if (!blk_fs_request(rq) || !arq) {
        QV_BUG(kModule, __LINE__);
        return;
      }
      add_request(q, ad, arq);
      return;
    default:
      QV_BUG(kModule, __LINE__);
      return;
  }
  // Handed straight to the driver: counted like a dispatched one, since its completion is.
  if (arq && blk_fs_request(rq)) ad->dispatched_count++;
  // New work is on the dispatch list, so an idle wait ends and the queue is run.
  antic_stop(ad);
}

int as_merge(request_queue* q, request** req, bio* bio) {
  as_queue* ad = ad_of(q);
  request* rq;
  int ret = elv_try_last_merge(q, bio);
  if (ret != ELEVATOR_NO_MERGE) {
    rq = q->last_merge;
  } else {
    // The hash is keyed by end sector and the tree by start sector. A bio of 8 sectors at 100 can
    // join the back of a request ending at 100, or the front of one starting at 108.
    as_request* arq = iosched::find_hash<as_request>(ad->merge_hash, kHashShift, bio->bi_sector);
    if (arq && elv_rq_merge_ok(arq->request, bio)) {
      ret = ELEVATOR_BACK_MERGE;
    } else {
      // The tree of the class the bio's request would have.
      int c = bio_data_dir(bio) == READ || (current->flags & PF_SYNCWRITE) ? SYNC : ASYNC;
      u32 key = bio->bi_sector + bio_sectors(bio);
      arq = iosched::find<as_request>(&ad->sorted[c], key);
      if (arq && arq->key != key) {
        QV_BUG(kModule, __LINE__);
        return ELEVATOR_NO_MERGE;
      }
      if (arq && elv_rq_merge_ok(arq->request, bio)) ret = ELEVATOR_FRONT_MERGE;
    }
    if (ret == ELEVATOR_NO_MERGE) return ret;
    rq = arq->request;
    if (rq_mergeable(rq)) q->last_merge = rq;
  }
  if (as_request* arq = arq_of(rq)) {
    if (!arq->hashed)
      QV_WARN("as_hot_arq_hash", kModule, __LINE__);
    else
      iosched::hot(ad->merge_hash, kHashShift, arq);
  }
  *req = rq;
  return ret;
}

// The request's keys follow its new extent: the hash by its end, the tree by its start, where
// another request with that start makes it an alias.
void rekey(request_queue* q, as_queue* ad, as_request* arq) {
  iosched::unhash(arq);
  iosched::hash(ad->merge_hash, kHashShift, arq);
  // After a back merge the start is unchanged and the tree position still holds; an alias has
  // none.
  if (!iosched::on_tree(arq) || arq->request->sector == arq->key) return;
  as_request* replacement = nullptr;
  // The successor is looked up while the request is still on the tree, but used only if the
  // request turns into an alias. Otherwise it stays next under its new key.
  if (ad->next_in_order[arq->sync] == arq) replacement = find_next(ad, arq);
  del_rb(ad, arq);
  if (as_request* alias = iosched::insert(&ad->sorted[arq->sync], arq)) {
    add_aliased(q, arq, alias);
    if (replacement) ad->next_in_order[arq->sync] = replacement;
  }
}

void as_merged_request(request_queue* q, request* rq) {
  as_request* arq = arq_of(rq);
  if (!arq) return;
  rekey(q, ad_of(q), arq);
  // A request that has just become an alias is off the hash and may not be offered for merging.
  if (arq->hashed) q->last_merge = rq;
}

void as_merged_requests(request_queue* q, request* rq, request* next) {
  as_queue* ad = ad_of(q);
  as_request* arq = arq_of(rq);
  as_request* anext = arq_of(next);
  if (!arq || !anext) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  rekey(q, ad, arq);
  // The surviving request takes over the earlier expiry and the place in the arrival list that
  // goes with it. The contexts are swapped too, and remove_queued below then lowers the count of
  // whichever context next ends up holding.
  if (!list_empty(&arq->fifo_link) && !list_empty(&anext->fifo_link) && time_before(anext->expires, arq->expires)) {
    list_move(&arq->fifo_link, &anext->fifo_link);
    arq->expires = anext->expires;
    swap_io_context(&arq->context, &anext->context);
  }
  // The aliases of next would be lost with it, so they move to the surviving request.
  while (!list_empty(&next->queuelist)) {
    request* alias = list_entry_rq(next->queuelist.next);
    if (arq_of(alias)->state != RQ_QUEUED) QV_WARN("as_merged_requests", kModule, __LINE__);
    list_move_tail(&alias->queuelist, &rq->queuelist);
  }
  remove_queued(q, next);
  anext->state = RQ_MERGED;
}

void as_remove_request(request_queue* q, request* rq) {
  as_request* arq = arq_of(rq);
  if (!arq) return;
  // RQ_NEW here means the request went directly to the dispatch list and was never in its task's
  // queued or dispatched count.
  if (arq->state != RQ_NEW) {
    if (iosched::on_tree(arq)) {
      if (arq->state != RQ_QUEUED) bad_state("arq->state %d\n", arq->state, "as_remove_request", __LINE__);
      if (!list_empty(&rq->queuelist)) QV_WARN("as_remove_request", kModule, __LINE__);
      remove_queued(q, rq);
    } else {
      if (arq->state != RQ_DISPATCHED) bad_state("arq->state %d\n", arq->state, "as_remove_request", __LINE__);
      remove_dispatched(rq);
    }
  }
  arq->state = RQ_REMOVED;
}

void as_requeue_request(request_queue* q, request* rq) {
  as_queue* ad = ad_of(q);
  if (as_request* arq = arq_of(rq)) {
    if (arq->state != RQ_REMOVED) bad_state("arq->state %d\n", arq->state, "as_requeue_request", __LINE__);
    // Undoes as_remove_request. dispatched_count is left alone, since it falls only at completion.
    arq->state = RQ_DISPATCHED;
    if (as_io_context* aic = aic_of(arq->context)) atomic_inc(&aic->nr_dispatched);
  } else if (blk_fs_request(rq) && !(rq->flags & (REQ_SOFTBARRIER | REQ_HARDBARRIER))) {
    QV_WARN("as_requeue_request", kModule, __LINE__);
  }
  list_add(&rq->queuelist, ad->dispatch_list);
  antic_stop(ad);
}

int as_queue_empty(request_queue* q) {
  as_queue* ad = ad_of(q);
  return list_empty(&ad->arrivals[ASYNC]) && list_empty(&ad->arrivals[SYNC]) && list_empty(ad->dispatch_list);
}

// How long the last asynchronous batch took against its time decides the next one's size.
void update_write_batch(as_queue* ad) {
  // Ticks since the write batch began, because batch_deadline is still that batch's. With
  // write_batch_expire at 60, a batch of 200 halves the quota and one of 100 lowers it by one; if
  // the quota was used up, 15 doubles it and 40 adds one.
  s32 w = (s32)((u32)jiffies - ad->batch_deadline + ad->write_batch_expire);
  s32 b = (s32)ad->write_batch_expire;
  if (w < 0) w = 0;
  if (w > b && !ad->write_batch_idle) {
    if (w > 3 * b)
      ad->write_batch_limit /= 2;
    else
      ad->write_batch_limit--;
  } else if (w < b && ad->writes_left == 0) {
    if (b > 3 * w)
      ad->write_batch_limit *= 2;
    else
      ad->write_batch_limit++;
  }
  // Halving 1 gives 0, which would leave a batch without any writes.
  if (ad->write_batch_limit < 1) ad->write_batch_limit = 1;
}

void as_completed_request(request_queue* q, request* rq) {
  as_queue* ad = ad_of(q);
  as_request* arq = arq_of(rq);
  if (!list_empty(&rq->queuelist)) QV_WARN("as_completed_request", kModule, __LINE__);
  if (!arq) return;
  if (arq->state == RQ_PRESCHED) {
    if (arq->context) QV_WARN("as_completed_request", kModule, __LINE__);
    arq->state = RQ_POSTSCHED;
    return;
  }
  // A merged request was never dispatched by itself, so it skips the batch accounting and only
  // drops its context.
  if (arq->state != RQ_MERGED) {
    if (arq->state != RQ_REMOVED) {
      bad_state("arq->state %d\n", arq->state, "as_completed_request", __LINE__);
      arq->state = RQ_POSTSCHED;
      return;
    }
    // Requests that are not file system ones were not added to dispatched_count, so they must not
    // lower it.
    if (!blk_fs_request(rq)) {
      arq->state = RQ_POSTSCHED;
      return;
    }
    // A count of 1 is this request itself, the last of the old batch.
    if (ad->batch_changing && ad->dispatched_count == 1) {
      kblockd_schedule_work(&ad->antic_work);
      ad->batch_changing = 0;
      // The new batch starts here, as when the dispatch ends the change: an asynchronous one
      // left with the old batch's time would have expired before its first write, and writes
      // would wait for ever while a task keeps a read in flight.
      if (ad->batch_class == SYNC)
        ad->batch_starting = 1;
      else
        ad->batch_deadline = (u32)jiffies + ad->write_batch_expire;
    }
    if (ad->dispatched_count == 0) QV_WARN("as_completed_request", kModule, __LINE__);
    ad->dispatched_count--;
    if (ad->batch_starting && arq->sync == ad->batch_class) {
      // Must come first, as it reads the write batch's deadline that the next line replaces.
      update_write_batch(ad);
      ad->batch_deadline = (u32)jiffies + ad->read_batch_expire;
      ad->batch_starting = 0;
    }
    // The awaited task now has its data, so its time to send the next request starts here.
    if (ad->antic_context && ad->antic_context == arq->context) {
      ad->antic_started = (u32)jiffies;
      ad->antic_context_done = 1;
      if (ad->antic_state == ANTIC_WAIT_REQ) antic_waitnext(ad);
    }
  }
  if (arq->context) {
    as_io_context* aic = arq->context->aic;
    if (arq->sync && aic) {
      spin_lock(&aic->lock);
      // From now on update_history can measure think time, starting at last_end_request.
      aic->state |= AS_TASK_IORUNNING;
      aic->last_end_request = (u32)jiffies;
      spin_unlock(&aic->lock);
    }
    put_io_context(arq->context);
    arq->context = nullptr;
  }
  arq->state = RQ_POSTSCHED;
}

int as_set_request(request_queue* q, request* rq, int gfp_mask) {
  as_request* arq = iosched::new_record<as_request>(ad_of(q)->request_pool, rq, gfp_mask);
  if (!arq) return 1;
  arq->state = RQ_PRESCHED;
  return 0;
}

void as_put_request(request_queue* q, request* rq) {
  as_request* arq = arq_of(rq);
  if (!arq) {
    QV_WARN("as_put_request", kModule, __LINE__);
    return;
  }
  if (arq->state != RQ_POSTSCHED && arq->state != RQ_PRESCHED)
    bad_state("arq->state %d\n", arq->state, "as_put_request", __LINE__);
  mempool_free(arq, ad_of(q)->request_pool);
  rq->elevator_private = nullptr;
}

int as_may_queue(request_queue* q, int) {
  as_queue* ad = ad_of(q);
  // Nonzero lets the block layer favour the awaited task when requests are short; making it sleep
  // for one would waste the idle time spent on it.
  return anticipating(ad) && ad->antic_context && ad->antic_context == current->io_context;
}

int as_init(request_queue* q, elevator_s* e) {
  auto* ad = iosched::alloc_data<as_queue>(kBuckets, as_arq_cachep);
  if (!ad) return -ENOMEM;
  ad->owner_queue = q;
  init_timer(&ad->antic_timer);
  ad->antic_timer.function = as_antic_timer_fn;
  ad->antic_timer.data = reinterpret_cast<u32>(q);
  INIT_WORK(&ad->antic_work, as_antic_work_fn, q);
  for (int c = ASYNC; c <= SYNC; c++) {
    INIT_LIST_HEAD(&ad->arrivals[c]);
    ad->sorted[c] = RB_ROOT;
  }
  // The dispatch list is the queue's own list, so a dispatched request needs no further handover
  // to the driver.
  ad->dispatch_list = &q->queue_head;
  ad->write_expire = HZ / 4;
  ad->read_expire = HZ / 8;
  ad->write_batch_expire = HZ / 16;
  ad->read_batch_expire = HZ / 4;
  // With HZ at 1000 this is 6 ticks; an HZ below 150 gives 0 and so no anticipation.
  ad->antic_expire = HZ / 150;
  ad->write_batch_limit = 2;
  ad->batch_deadline = (u32)jiffies + ad->read_batch_expire;
  e->elevator_data = ad;
  return 0;
}

void as_exit(request_queue*, elevator_s* e) {
  auto* ad = static_cast<as_queue*>(e->elevator_data);
  // The timer handler can schedule the work, so the timer goes first, then the work is flushed,
  // and only then is the data both use freed.
  del_timer_sync(&ad->antic_timer);
  kblockd_flush();
  if (!list_empty(&ad->arrivals[SYNC])) QV_BUG(kModule, __LINE__);
  if (!list_empty(&ad->arrivals[ASYNC])) QV_BUG(kModule, __LINE__);
  put_io_context(ad->antic_context);
  iosched::free_data(ad);
  e->elevator_data = nullptr;
}

// ---- tunables: milliseconds shown, ticks stored ----

ssize_t show_ms(u32 ticks, char* page) { return sprintf(page, "%d\n", (int)(ticks * 1000 / HZ)); }

u32 store_ms(const char* page) {
  u32 n = (u32)simple_strtoul(page, nullptr, 10);
  u32 ticks = n * HZ / 1000;
  // A nonzero time never becomes 0, which for antic_expire would mean off: at an HZ of 100,
  // writing 5 stores 1 tick and reads back as 10.
  if (n && !ticks) ticks = 1;
  if ((s32)ticks < 0) ticks = 0x7FFFFFFF;
  return ticks;
}

// Generates the show and store functions and the sysfs entry for one as_queue field; the field's
// name is also the file name.
#define AS_TUNABLE(name)                                                                  \
  ssize_t name##_show(as_queue* ad, char* page) { return show_ms(ad->name, page); }     \
  ssize_t name##_store(as_queue* ad, const char* page, size_t count) {                  \
    ad->name = store_ms(page);                                                          \
    return (ssize_t)count;                                                              \
  }                                                                                     \
  iosched::Entry<as_queue> name##_entry = {{#name, nullptr, 0644}, name##_show, name##_store};

AS_TUNABLE(read_expire)
AS_TUNABLE(write_expire)
AS_TUNABLE(antic_expire)
AS_TUNABLE(read_batch_expire)
AS_TUNABLE(write_batch_expire)
#undef AS_TUNABLE

ssize_t est_time_show(as_queue* ad, char* page) {
  // Scaled from 256 to percent, so 128 shows as 50.
  int n = sprintf(page, "%lu %% exit probability\n", (unsigned long)(ad->exit_probability * 100 / 256));
  n += sprintf(page + n, "%lu ms new thinktime\n", (unsigned long)ad->new_think_mean);
  n += sprintf(page + n, "%llu sectors new seek distance\n", (unsigned long long)ad->new_seek_mean);
  return n;
}
iosched::Entry<as_queue> est_time_entry = {{"est_time", nullptr, 0444}, est_time_show, nullptr};

attribute* default_attrs[] = {&est_time_entry.attr,          &read_expire_entry.attr,
                              &write_expire_entry.attr,      &antic_expire_entry.attr,
                              &read_batch_expire_entry.attr, &write_batch_expire_entry.attr,
                              nullptr};
sysfs_ops as_sysfs_ops = {iosched::attr_show<as_queue>, iosched::attr_store<as_queue>};
kobj_type as_ktype = {nullptr, &as_sysfs_ops, default_attrs};

int as_slab_setup(void) {
  as_arq_cachep = kmem_cache_create("as_arq", sizeof(as_request), 0, 0, nullptr, nullptr);
  if (!as_arq_cachep) panic("as: can't init slab pool\n");
  return 0;
}

}  // namespace

// Subsystem initcalls run before device ones, so the cache exists when a driver's queue reaches
// as_init.
subsys_initcall(as_slab_setup);

// For one request the block layer calls set, add, next, remove, completed and put in that order,
// with the merge hooks in between while it is queued.
elevator_s iosched_as = {
    .elevator_merge_fn = as_merge,
    .elevator_merged_fn = as_merged_request,
    .elevator_merge_req_fn = as_merged_requests,
    .elevator_next_req_fn = as_next_request,
    .elevator_add_req_fn = as_insert_request,
    .elevator_remove_req_fn = as_remove_request,
    .elevator_requeue_req_fn = as_requeue_request,
    .elevator_queue_empty_fn = as_queue_empty,
    .elevator_completed_req_fn = as_completed_request,
    .elevator_former_req_fn = iosched::former<as_request>,
    .elevator_latter_req_fn = iosched::latter<as_request>,
    .elevator_set_req_fn = as_set_request,
    .elevator_put_req_fn = as_put_request,
    .elevator_may_queue_fn = as_may_queue,
    .elevator_init_fn = as_init,
    .elevator_exit_fn = as_exit,
    .elevator_ktype = &as_ktype,
    .elevator_name = "anticipatory",
};
EXPORT_SYMBOL(iosched_as);

}  // namespace tavro
