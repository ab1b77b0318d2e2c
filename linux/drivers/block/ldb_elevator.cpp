// ldb_elevator: the scheduler layer. Each queue holds a copy of its scheduler's record; the elv_
// dispatchers call its slots and say what an empty slot means. The noop scheduler keeps one
// first-in first-out list, the queue's queue_head.
#include "asm/errno.h"
#include "linux/blkdev.h"
#include "linux/fs.h"
#include "linux/genhd.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/string.h"

#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavro {

namespace {

// Routes each step of a request's life, from merging and insertion through hand-over to
// completion, to the scheduler copied into the queue, with a fallback for most empty slots. A
// driver calls elv_next_request to peek at and prepare a request, blkdev_dequeue_request to take
// it, and later the request is completed or requeued. Taking a started filesystem request raises
// in_flight, and completion or requeueing lowers it, so these calls must pair up. last_merge
// caches a merge candidate and is cleared whenever that request is started, removed or absorbed.
int elevator_noop_merge(request_queue* q, request** req, bio* bio) {
  int ret = elv_try_last_merge(q, bio);
  if (ret != ELEVATOR_NO_MERGE) {
    *req = q->last_merge;
    return ret;
  }
  // Walks from the newest request back, since a sequential bio most likely continues what was
  // queued last.
  for (list_head* entry = q->queue_head.prev; entry != &q->queue_head; entry = entry->prev) {
    request* rq = list_entry_rq(entry);
    // Stops the walk instead of skipping: merging into anything older would carry the bio across a
    // barrier, and a started request may already be with the driver.
    if (rq->flags & (REQ_SOFTBARRIER | REQ_HARDBARRIER | REQ_STARTED)) break;
    if (!blk_fs_request(rq)) continue;
    ret = elv_try_merge(rq, bio);
    if (ret != ELEVATOR_NO_MERGE) {
      *req = rq;
      q->last_merge = rq;
      return ret;
    }
  }
  return ELEVATOR_NO_MERGE;
}

// Unlinks the absorbed request; the survivor keeps its own place in the list.
void elevator_noop_merge_requests(request_queue*, request*, request* next) { list_del_init(&next->queuelist); }

// A request put back or inserted at the head goes first: a driver's retry and a requeued
// barrier are not overtaken by what was queued since.
void elevator_noop_add_request(request_queue* q, request* rq, int where) {
  if (where == ELEVATOR_INSERT_FRONT)
    list_add(&rq->queuelist, &q->queue_head);
  else
    list_add_tail(&rq->queuelist, &q->queue_head);
  // A cached candidate from before the barrier would let a later bio slip ahead of it, so the
  // cache is emptied.
  if (rq->flags & REQ_HARDBARRIER)
    q->last_merge = nullptr;
  else if (!q->last_merge)
    q->last_merge = rq;
}

request* elevator_noop_next_request(request_queue* q) {
  if (list_empty(&q->queue_head)) return nullptr;
  return list_entry_rq(q->queue_head.next);
}

int elevator_global_init(void) { return 0; }

// Other names leave the choice unchanged; returning 1 marks the boot option as handled.
int elevator_setup(char* str) {
  if (!strcmp(str, "noop")) chosen_elevator = &elevator_noop;
  return 1;
}

}  // namespace

elevator_s elevator_noop = {
    .elevator_merge_fn = elevator_noop_merge,
    .elevator_merge_req_fn = elevator_noop_merge_requests,
    .elevator_next_req_fn = elevator_noop_next_request,
    .elevator_add_req_fn = elevator_noop_add_request,
    .elevator_name = "noop",
};
EXPORT_SYMBOL(elevator_noop);

// Initialised statically, so a queue set up before or without the boot option still gets a
// scheduler.
elevator_s* chosen_elevator = &elevator_noop;

__initcall(elevator_global_init);
__setup("elevator=", elevator_setup);

// Copies the record by value, so elevator_data and the kobject are separate for each queue. The
// list and last_merge are set up before the scheduler's init runs, because deadline_init adopts
// queue_head as its dispatch list. Its error code is passed on.
int elevator_init(request_queue* q, elevator_s* e) {
  q->elevator = *e;
  INIT_LIST_HEAD(&q->queue_head);
  q->last_merge = nullptr;
  if (q->elevator.elevator_init_fn) return q->elevator.elevator_init_fn(q, &q->elevator);
  return 0;
}
EXPORT_SYMBOL(elevator_init);

void elevator_exit(request_queue* q) {
  if (q->elevator.elevator_exit_fn) q->elevator.elevator_exit_fn(q, &q->elevator);
}
EXPORT_SYMBOL(elevator_exit);

// Tests only whether the two may be joined at all: same direction, same disk, and no waiter or
// special data on the request. Adjacency is left to the caller.
int elv_rq_merge_ok(request* rq, bio* bio) {
  if (!rq_mergeable(rq)) return 0;
  if (rq_data_dir(rq) != bio_data_dir(bio)) return 0;
  if (!bio->bi_bdev || rq->rq_disk != bio->bi_bdev->bd_disk) return 0;
  return !rq->waiting && !rq->special;
}

int elv_try_merge(request* rq, bio* bio) {
  if (!elv_rq_merge_ok(rq, bio)) return ELEVATOR_NO_MERGE;
  // For a request at sector 100 with 8 sectors, a bio at 108 is a back merge, and a bio of 8
  // sectors at 92 is a front merge because 100 - 8 = 92.
  if (rq->sector + rq->nr_sectors == bio->bi_sector) return ELEVATOR_BACK_MERGE;
  if (rq->sector - bio_sectors(bio) == bio->bi_sector) return ELEVATOR_FRONT_MERGE;
  return ELEVATOR_NO_MERGE;
}

int elv_try_last_merge(request_queue* q, bio* bio) {
  return q->last_merge ? elv_try_merge(q->last_merge, bio) : ELEVATOR_NO_MERGE;
}

int elv_merge(request_queue* q, request** req, bio* bio) {
  if (q->elevator.elevator_merge_fn) return q->elevator.elevator_merge_fn(q, req, bio);
  return ELEVATOR_NO_MERGE;
}

void elv_merged_request(request_queue* q, request* rq) {
  if (q->elevator.elevator_merged_fn) q->elevator.elevator_merged_fn(q, rq);
}

void elv_merge_requests(request_queue* q, request* rq, request* next) {
  // The absorbed request is about to go away, so the cache must not keep pointing at it, whichever
  // scheduler is in use.
  if (q->last_merge == next) q->last_merge = nullptr;
  if (q->elevator.elevator_merge_req_fn) q->elevator.elevator_merge_req_fn(q, rq, next);
}

// The one test behind in_flight: raising and lowering use the same condition, otherwise the count
// would drift.
static bool started_cmd(const request* rq) { return blk_fs_request(rq) && (rq->flags & REQ_STARTED); }

// Undoes the in_flight count from the dequeue. Without a requeue slot the request goes to the
// front, ahead of requests queued meanwhile.
void elv_requeue_request(request_queue* q, request* rq) {
  if (started_cmd(rq)) q->in_flight--;
  if (q->elevator.elevator_requeue_req_fn)
    q->elevator.elevator_requeue_req_fn(q, rq);
  else
    __elv_add_request(q, rq, ELEVATOR_INSERT_FRONT, 0);
}
EXPORT_SYMBOL(elv_requeue_request);

// Expects the queue lock to be held, as elv_add_request does. The add slot is called without a
// null test, so a scheduler has to fill it.
void __elv_add_request(request_queue* q, request* rq, int where, int plug) {
  if (plug) blk_plug_device(q);
  // Set before the scheduler sees the request, since the deadline scheduler finds its queue
  // through rq->q when it moves a request to dispatch.
  rq->q = q;
  q->elevator.elevator_add_req_fn(q, rq, where);
}
EXPORT_SYMBOL(__elv_add_request);

void elv_add_request(request_queue* q, request* rq, int where, int plug) {
  unsigned long flags;
  spin_lock_irqsave(q->queue_lock, flags);
  __elv_add_request(q, rq, where, plug);
  spin_unlock_irqrestore(q->queue_lock, flags);
}
EXPORT_SYMBOL(elv_add_request);

// Returns the head request without unlinking it, so repeated calls give the same one until it is
// dequeued. The loop repeats only after a request was killed, to offer the following one.
request* elv_next_request(request_queue* q) {
  for (;;) {
    request* rq = q->elevator.elevator_next_req_fn ? q->elevator.elevator_next_req_fn(q) : nullptr;
    if (!rq) return nullptr;
    rq->flags |= REQ_STARTED;
    // A started request may already be set up for the hardware, so no more bios may be merged into
    // it through the cache.
    if (rq == q->last_merge) q->last_merge = nullptr;
    if ((rq->flags & REQ_DONTPREP) || !q->prep_rq_fn) return rq;
    int ret = q->prep_rq_fn(q, rq);
    if (ret == BLKPREP_OK) return rq;
    // The request stays queued, and a later call offers it to the prep function again.
    if (ret == BLKPREP_DEFER) return nullptr;
    if (ret != BLKPREP_KILL) {
      printk("%s: bad return=%d\n", "elv_next_request", ret);
      return rq;
    }
    // A killed request is unlinked first and then ended as failed in full. With 8 sectors that is
    // 8 << 9 = 4096 bytes; a request without sectors uses its data_len.
    blkdev_dequeue_request(rq);
    rq->flags |= REQ_QUIET;
    int nr_bytes = rq->hard_nr_sectors ? (int)(rq->hard_nr_sectors << 9) : (int)rq->data_len;
    while (end_that_request_chunk(rq, 0, nr_bytes)) {
    }
    end_that_request_last(rq);
  }
}
EXPORT_SYMBOL(elv_next_request);

void blkdev_dequeue_request(request* rq) {
  if (list_empty(&rq->queuelist)) {
    QV_BUG("ldb_elevator", __LINE__);
    return;
  }
  list_del_init(&rq->queuelist);
  // A request without an rl is unlinked only: neither in_flight nor the scheduler hears of it.
  if (rq->rl) elv_remove_request(rq->q, rq);
}

void elv_remove_request(request_queue* q, request* rq) {
  // A request the driver takes counts as in flight until it completes or comes back.
  if (started_cmd(rq)) q->in_flight++;
  if (rq == q->last_merge) q->last_merge = nullptr;
  if (q->elevator.elevator_remove_req_fn) q->elevator.elevator_remove_req_fn(q, rq);
}
EXPORT_SYMBOL(elv_remove_request);

int elv_queue_empty(request_queue* q) {
  if (q->elevator.elevator_queue_empty_fn) return q->elevator.elevator_queue_empty_fn(q);
  return list_empty(&q->queue_head);
}
EXPORT_SYMBOL(elv_queue_empty);

static request* neighbour(request_queue* q, request* rq, bool later) {
  list_head* link = later ? rq->queuelist.next : rq->queuelist.prev;
  // The head means there is no neighbour on that side; a link to itself means the request is not
  // queued.
  if (link == &q->queue_head || link == &rq->queuelist) return nullptr;
  return list_entry_rq(link);
}

request* elv_latter_request(request_queue* q, request* rq) {
  if (q->elevator.elevator_latter_req_fn) return q->elevator.elevator_latter_req_fn(q, rq);
  return neighbour(q, rq, true);
}

request* elv_former_request(request_queue* q, request* rq) {
  if (q->elevator.elevator_former_req_fn) return q->elevator.elevator_former_req_fn(q, rq);
  return neighbour(q, rq, false);
}

int elv_set_request(request_queue* q, request* rq, int gfp_mask) {
  if (q->elevator.elevator_set_req_fn) return q->elevator.elevator_set_req_fn(q, rq, gfp_mask);
  // Clears what an earlier use of the request may have left, so that no scheduler takes it for its
  // own record.
  rq->elevator_private = nullptr;
  return 0;
}

void elv_put_request(request_queue* q, request* rq) {
  if (q->elevator.elevator_put_req_fn) q->elevator.elevator_put_req_fn(q, rq);
}

int elv_may_queue(request_queue* q, int rw) {
  if (q->elevator.elevator_may_queue_fn) return q->elevator.elevator_may_queue_fn(q, rw);
  return 0;
}

void elv_completed_request(request_queue* q, request* rq) {
  if (started_cmd(rq)) q->in_flight--;
  if (q->elevator.elevator_completed_req_fn) q->elevator.elevator_completed_req_fn(q, rq);
}
EXPORT_SYMBOL(elv_completed_request);

int elv_register_queue(request_queue* q) {
  elevator_s* e = &q->elevator;
  // Pins the queue's kobject for as long as the scheduler's directory hangs beneath it;
  // elv_unregister_queue gives this reference back.
  e->kobj.parent = kobject_get(&q->kobj);
  if (!e->kobj.parent) return -EBUSY;
  kobject_set_name(&e->kobj, "%s", "iosched");
  e->kobj.ktype = e->elevator_ktype;
  return kobject_register(&e->kobj);
}

void elv_unregister_queue(request_queue* q) {
  if (!q) return;
  // The child goes first, and only then is the reference on its parent dropped.
  kobject_unregister(&q->elevator.kobj);
  kobject_put(&q->kobj);
}

}  // namespace tavro
