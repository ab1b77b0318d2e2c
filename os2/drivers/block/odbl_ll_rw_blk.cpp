// odbl_ll_rw_blk: request queues and the make-request path. A queue holds its scheduler's copy,
// a pool of requests counted per direction, the driver's callbacks and limits, the plug timer
// that defers to kblockd, and the congestion state memory management reads. Bios are checked,
// remapped from partitions, merged into queued requests or start new ones.
#include "asm/errno.h"
#include "asm/param.h"
#include "asm/uaccess.h"
#include "linux/bio.h"
#include "linux/blkdev.h"
#include "linux/completion.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/genhd.h"
#include "linux/init.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/mempool.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/smp.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/sysfs.h"
#include "linux/workqueue.h"
#include "linux/writeback.h"
#include "os2/cpu.h"
#include "os2/mm/om_slab.h"
#include "os2/qv_host_services.h"

#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavro {

namespace {

// A bio enters through generic_make_request, which checks it against the device and shifts it from
// partition to disk, and reaches __make_request, which merges it or gives it a request. The first
// bio on an empty queue plugs it, so that neighbours can gather; the threshold, a synchronous bio,
// the timer or a waiting task then unplugs it and runs the driver. Requests are counted per
// direction, and those counts drive the full bits that make tasks wait and the congestion bits
// others read. The queue lock guards counts, flags and the scheduler's lists, and the driver's
// request function is called with it held.
constexpr const char* kModule = "odbl_ll_rw_blk";

// Both are set up by blk_dev_init, which must run before the first queue is made.
kmem_cache_t* request_cachep;
workqueue_struct* kblockd_workqueue;
bool scheduler_named;

// At 128 requests a direction becomes congested at 113 and is relieved below 111, so that one
// request coming and going does not flip the state. At 4 requests the sum would be 5, out of
// reach, hence the cap.
u32 congestion_on(const request_queue* q) {
  u32 n = q->nr_requests - q->nr_requests / 8 + 1;
  return n > q->nr_requests ? q->nr_requests : n;
}
u32 congestion_off(const request_queue* q) {
  s32 n = (s32)q->nr_requests - (s32)(q->nr_requests / 8) - 1;
  return n < 1 ? 1u : (u32)n;
}

u32 full_bit(int rw) { return rw ? QUEUE_FLAG_WRITEFULL : QUEUE_FLAG_READFULL; }

void limit_message(const char* fn, int min) { printk("%s: set to minimum %d\n", fn, min); }

// The plug and unplug paths run with interrupts disabled; anything else is reported and goes on.
void check_irqs_off(const char* fn, int line) {
  if (!cpu_irqs_disabled()) {
    printk("Badness in %s at %s:%d\n", fn, kModule, line);
    dump_stack();
  }
}

// Unplugs at once: runs the driver when the queue was plugged and has work.
void unplug_now(request_queue* q) {
  // The caller holds the queue lock. A queue that was not plugged is left alone, since its driver
  // is already being run by other means.
  if (blk_queue_stopped(q)) return;
  if (!blk_remove_plug(q)) return;
  if (elv_next_request(q)) q->request_fn(q);
}

void blk_unplug_work(void* data) {
  request_queue* q = static_cast<request_queue*>(data);
  q->unplug_fn(q);
}

// Timers run at interrupt time, while generic_unplug_device enables interrupts when it unlocks;
// the work is therefore passed to a kblockd thread.
void blk_unplug_timeout(u32 data) {
  request_queue* q = reinterpret_cast<request_queue*>(data);
  kblockd_schedule_work(&q->unplug_work);
}

// ---- sysfs ----

struct queue_sysfs_entry {
  // This must stay the first member: the show and store callbacks cast the attribute's address to
  // the entry's.
  attribute attr;
  ssize_t (*show)(request_queue* q, char* page);
  ssize_t (*store)(request_queue* q, const char* page, size_t count);
};

request_queue* kobj_queue(kobject* kobj) {
  return reinterpret_cast<request_queue*>(reinterpret_cast<char*>(kobj) - __builtin_offsetof(request_queue, kobj));
}

ssize_t queue_requests_show(request_queue* q, char* page) { return sprintf(page, "%d\n", (int)q->nr_requests); }

ssize_t queue_requests_store(request_queue* q, const char* page, size_t count) {
  // Text that is not a number parses as 0 and so becomes the minimum of 4.
  u32 nr = (u32)simple_strtoul(page, nullptr, 10);
  unsigned long flags;
  spin_lock_irqsave(q->queue_lock, flags);
  q->nr_requests = nr < 4 ? 4 : nr;
  request_list* rl = &q->rq;
  // The thresholds moved with the limit, so both directions are judged again. A count between the
  // two thresholds keeps the state it had.
  for (int rw = 0; rw < 2; rw++) {
    if ((u32)rl->count[rw] >= congestion_on(q))
      set_queue_congested(q, rw);
    else if ((u32)rl->count[rw] < congestion_off(q))
      clear_queue_congested(q, rw);
  }
  for (int rw = 0; rw < 2; rw++) {
    if ((u32)rl->count[rw] >= q->nr_requests) {
      set_bit((int)full_bit(rw), &q->queue_flags);
    } else if ((u32)rl->count[rw] + 1 <= q->nr_requests) {
      // Raising the limit from 128 to 256 with 128 requests out makes room at once, so sleepers
      // are woken here rather than at the next free.
      clear_bit((int)full_bit(rw), &q->queue_flags);
      wake_up(&rl->wait[rw]);
    }
  }
  spin_unlock_irqrestore(q->queue_lock, flags);
  return (ssize_t)count;
}

queue_sysfs_entry queue_requests_entry = {
    {"nr_requests", nullptr, 0644},
    queue_requests_show,
    queue_requests_store,
};
// The null entry ends the list.
attribute* default_attrs[] = {&queue_requests_entry.attr, nullptr};

ssize_t queue_attr_show(kobject* kobj, attribute* attr, char* page) {
  auto* entry = reinterpret_cast<queue_sysfs_entry*>(attr);
  if (!entry->show) return 0;
  return entry->show(kobj_queue(kobj), page);
}

ssize_t queue_attr_store(kobject* kobj, attribute* attr, const char* page, size_t length) {
  auto* entry = reinterpret_cast<queue_sysfs_entry*>(attr);
  if (!entry->store) return -EINVAL;
  return entry->store(kobj_queue(kobj), page, length);
}

sysfs_ops queue_sysfs_ops = {queue_attr_show, queue_attr_store};
kobj_type queue_ktype = {nullptr, &queue_sysfs_ops, default_attrs};

// ---- requests ----

bool ioc_batching(io_context* ioc) {
  // A task that batches may take requests from a full queue. An untouched allowance does not
  // expire; once part of it is used, the rest lapses BLK_BATCH_TIME after last_waited.
  if (!ioc) return false;
  return ioc->nr_batch_requests == BLK_BATCH_REQ ||
         (ioc->nr_batch_requests > 0 && time_before(jiffies, (unsigned long)(ioc->last_waited + BLK_BATCH_TIME)));
}

void ioc_set_batching(io_context* ioc) {
  // A task already batching gets no fresh allowance, so it cannot prolong its privilege by asking
  // again.
  if (!ioc || ioc_batching(ioc)) return;
  ioc->nr_batch_requests = BLK_BATCH_REQ;
  ioc->last_waited = (u32)jiffies;
}

// Gives one slot back, with the queue lock held. It serves both a finished request and a slot
// reserved by get_request that could not be filled.
void freed_request(request_queue* q, int rw) {
  request_list* rl = &q->rq;
  rl->count[rw]--;
  if ((u32)rl->count[rw] < congestion_off(q)) clear_queue_congested(q, rw);
  if ((u32)rl->count[rw] + 1 <= q->nr_requests) {
    // A waiter woken here is waiting until it has its request (the wake takes it off the
    // queue): the full bit stays, so that a task that never waited cannot take it first.
    if (waitqueue_active(&rl->wait[rw]))
      wake_up(&rl->wait[rw]);
    else
      clear_bit((int)full_bit(rw), &q->queue_flags);
  }
}

request* get_request(request_queue* q, int rw, int gfp_mask) {
  request_list* rl = &q->rq;
  io_context* ioc = get_io_context(gfp_mask);
  request* rq = nullptr;
  spin_lock_irq(q->queue_lock);
  // With a limit of 128 and 127 taken, this caller gets the last slot: it marks the direction full
  // and becomes a batcher, so that it can finish its run of requests while others wait.
  if ((u32)rl->count[rw] + 1 >= q->nr_requests && !test_bit((int)full_bit(rw), &q->queue_flags)) {
    ioc_set_batching(ioc);
    set_bit((int)full_bit(rw), &q->queue_flags);
  }
  // Batchers and requests the scheduler insists on pass a full queue, so the count can exceed
  // nr_requests.
  if (test_bit((int)full_bit(rw), &q->queue_flags) && !ioc_batching(ioc) && !elv_may_queue(q, rw)) {
    spin_unlock_irq(q->queue_lock);
    goto out;
  }
  // The slot is counted before the lock is dropped, because the allocation below may sleep and
  // others must see it as taken.
  rl->count[rw]++;
  if ((u32)rl->count[rw] >= congestion_on(q)) set_queue_congested(q, rw);
  spin_unlock_irq(q->queue_lock);

  rq = static_cast<request*>(mempool_alloc(rl->rq_pool, gfp_mask));
  if (rq && elv_set_request(q, rq, gfp_mask)) {
    mempool_free(rq, rl->rq_pool);
    rq = nullptr;
  }
  if (!rq) {
    spin_lock_irq(q->queue_lock);
    // Undoing the reservation this way also wakes a waiter that could use the slot.
    freed_request(q, rw);
    spin_unlock_irq(q->queue_lock);
    goto out;
  }
  // The allowance is spent only now that the request is certain.
  if (ioc_batching(ioc)) ioc->nr_batch_requests--;
  INIT_LIST_HEAD(&rq->queuelist);
  // The flags start as the bare direction; callers add the kind of request afterwards.
  rq->flags = (u32)rw;
  rq->errors = 0;
  rq->rq_status = RQ_ACTIVE;
  rq->bio = rq->biotail = nullptr;
  rq->buffer = nullptr;
  // This one reference belongs to the caller and is dropped by __blk_put_request.
  rq->ref_count = 1;
  rq->q = q;
  rq->rl = rl;
  rq->waiting = nullptr;
  rq->special = nullptr;
  rq->data_len = 0;
  rq->data = nullptr;
  rq->sense = nullptr;
  rq->tag = -1;
// Success and failure both pass here, to return the reference taken on the context.
out:
  put_io_context(ioc);
  return rq;
}

// Waits exclusively and uninterruptibly; a task that had to wait comes back as a batcher.
request* get_request_wait(request_queue* q, int rw) {
  DEFINE_WAIT(wait);
  request* rq;
  // Requests held back by the plug would not finish while this task sleeps, so they are sent off
  // first.
  generic_unplug_device(q);
  do {
    request_list* rl = &q->rq;
    // The task joins the wait queue before it tries, so that a request freed between the failed
    // try and the sleep still wakes it.
    prepare_to_wait_exclusive(&rl->wait[rw], &wait, TASK_UNINTERRUPTIBLE);
    rq = get_request(q, rw, GFP_NOIO);
    if (!rq) {
      io_schedule();
      io_context* ioc = get_io_context(GFP_NOIO);
      // freed_request leaves the full bit set when it wakes someone; as a batcher this task can
      // pass it on the next try.
      ioc_set_batching(ioc);
      put_io_context(ioc);
    }
    finish_wait(&rl->wait[rw], &wait);
  } while (!rq);
  return rq;
}

void fill_from_bio(request* req, bio* bio) {
  // Segments before bi_idx are already done, so just the rest are counted.
  req->nr_cbio_segments = (u16)(bio->bi_vcnt - bio->bi_idx);
  req->nr_cbio_sectors = bio_sectors(bio);
  req->buffer = bio_data(bio);
}

int __make_request(request_queue* q, bio* bio) {
  // These values are taken before the bounce call, which receives the address of the bio pointer
  // and may replace it.
  u32 sector = bio->bi_sector;
  u32 nr_sectors = bio_sectors(bio);
  u32 cur_nr_sectors = bio_cur_sectors(bio);
  int rw = bio_data_dir(bio);
  blk_queue_bounce(q, &bio);
  bool barrier = bio_barrier(bio);
  bool ra = (bio->bi_rw & (1u << BIO_RW_AHEAD)) != 0;
  request* freereq = nullptr;
  request* req;
  int el_ret;

  spin_lock_irq(q->queue_lock);
again:
  // There is nothing to merge with, so the bio needs its own request, and the plug holds the
  // driver back for bios that may follow.
  if (elv_queue_empty(q)) {
    blk_plug_device(q);
    goto get_rq;
  }
  // Merging a barrier into an earlier request would lose its place in the order.
  if (barrier) goto get_rq;

  el_ret = elv_merge(q, &req, bio);
  switch (el_ret) {
    case ELEVATOR_BACK_MERGE:
      if (!rq_mergeable(req)) QV_BUG(kModule, __LINE__);
      // If the queue's limits forbid the merge, the bio falls through to a request of its own.
      if (!q->back_merge_fn(q, req, bio)) break;
      req->biotail->bi_next = bio;
      req->biotail = bio;
      req->nr_sectors = req->hard_nr_sectors += nr_sectors;
      drive_stat_acct(req, (int)nr_sectors, 0);
      {
        // The grown request may now touch the one behind it. The scheduler is told of the growth
        // only if the two were not joined.
        request* next = elv_latter_request(q, req);
        if (!next || !attempt_merge(q, req, next)) elv_merged_request(q, req);
      }
      goto out;
    case ELEVATOR_FRONT_MERGE:
      if (!rq_mergeable(req)) QV_BUG(kModule, __LINE__);
      if (!q->front_merge_fn(q, req, bio)) break;
      bio->bi_next = req->bio;
      // The new bio goes in front, so the request's start, first segment and buffer must all be
      // taken from it; a back merge leaves those alone.
      req->cbio = req->bio = bio;
      fill_from_bio(req, bio);
      req->current_nr_sectors = req->hard_cur_sectors = cur_nr_sectors;
      req->sector = req->hard_sector = sector;
      req->nr_sectors = req->hard_nr_sectors += nr_sectors;
      drive_stat_acct(req, (int)nr_sectors, 0);
      {
        request* prev = elv_former_request(q, req);
        // Here the earlier request would absorb this one, so req must not be used after a
        // successful join.
        if (!prev || !attempt_merge(q, prev, req)) elv_merged_request(q, req);
      }
      goto out;
    case ELEVATOR_NO_MERGE:
      break;
    default:
      printk("elevator returned crap (%d)\n", el_ret);
      QV_BUG(kModule, __LINE__);
      break;
  }

get_rq:
  if (freereq) {
    req = freereq;
    freereq = nullptr;
  } else {
    // get_request takes the queue lock itself and get_request_wait sleeps, so the lock is released
    // for both.
    spin_unlock_irq(q->queue_lock);
    freereq = get_request(q, rw, GFP_ATOMIC);
    if (!freereq) {
      // Read-ahead is optional, so it is ended with -EWOULDBLOCK rather than made to wait for a
      // request.
      if (ra) {
        bio_endio(bio, bio->bi_size, -EWOULDBLOCK);
        return 0;
      }
      freereq = get_request_wait(q, rw);
    }
    spin_lock_irq(q->queue_lock);
    // The queue may have changed while unlocked: a merge may be possible now, or the queue may
    // have emptied and need a plug. The second pass carries the request in freereq, so it need not
    // allocate again.
    goto again;
  }

  req->flags |= REQ_CMD;
  // Read-ahead is not worth retrying either, so it fails at the first error.
  if (ra || (bio->bi_rw & (1u << BIO_RW_FAILFAST))) req->flags |= REQ_FAILFAST;
  if (barrier) req->flags |= REQ_HARDBARRIER | REQ_NOMERGE;
  req->errors = 0;
  req->hard_sector = req->sector = sector;
  req->hard_nr_sectors = req->nr_sectors = nr_sectors;
  req->current_nr_sectors = req->hard_cur_sectors = cur_nr_sectors;
  req->nr_phys_segments = (u16)bio_phys_segments(q, bio);
  req->nr_hw_segments = (u16)bio_hw_segments(q, bio);
  fill_from_bio(req, bio);
  req->waiting = nullptr;
  req->cbio = req->bio = req->biotail = bio;
  req->rq_disk = bio->bi_bdev->bd_disk;
  req->start_time = (u32)jiffies;
  drive_stat_acct(req, (int)nr_sectors, 1);
  if (q->activity_fn) q->activity_fn(q->activity_data, rw);
  __elv_add_request(q, req, ELEVATOR_INSERT_SORT, 0);

out:
  // A merge on the second pass leaves the request unused. It goes back under the lock, which the
  // put requires.
  if (freereq) __blk_put_request(q, freereq);
  if (blk_queue_plugged(q)) {
    // This is what is allocated but not yet with the driver: 6 requests with 2 in flight make 4,
    // which meets the default threshold. A synchronous bio does not wait for that, as someone is
    // waiting for it.
    int nrq = q->rq.count[0] + q->rq.count[1] - (int)q->in_flight;
    if (nrq == q->unplug_thresh || bio_sync(bio)) unplug_now(q);
  }
  spin_unlock_irq(q->queue_lock);
  return 0;
}

void end_bio_io(bio* bio, int error) { bio_endio(bio, bio->bi_size, error); }

}  // namespace

// Index 0 is for reads and 1 for writes. The two queues are shared by all block devices.
wait_queue_head_t congestion_wqh[2] = {
    {SPIN_LOCK_UNLOCKED, LIST_HEAD_INIT(congestion_wqh[0].task_list)},
    {SPIN_LOCK_UNLOCKED, LIST_HEAD_INIT(congestion_wqh[1].task_list)},
};

u32 blk_max_low_pfn, blk_max_pfn;
EXPORT_SYMBOL(blk_max_low_pfn);
EXPORT_SYMBOL(blk_max_pfn);

// ---- queues ----

request_queue* bdev_get_queue(block_device* bdev) {
  return bdev && bdev->bd_disk ? bdev->bd_disk->queue : nullptr;
}

request_queue* blk_alloc_queue(int gfp_mask) {
  auto* q = static_cast<request_queue*>(kmalloc(sizeof(request_queue), gfp_mask));
  if (!q) return nullptr;
  // Zeroing matters later: blk_cleanup_queue and blk_backing_dev_unplug test for members that were
  // never set.
  memset(q, 0, sizeof(*q));
  init_timer(&q->unplug_timer);
  q->unplug_timer.magic = TIMER_MAGIC;
  atomic_set(&q->refcnt, 1);
  q->backing_dev_info.unplug_io_fn = blk_backing_dev_unplug;
  q->backing_dev_info.unplug_io_data = q;
  return q;
}
EXPORT_SYMBOL(blk_alloc_queue);

static int blk_init_free_list(request_queue* q) {
  request_list* rl = &q->rq;
  rl->count[0] = rl->count[1] = 0;
  init_waitqueue_head(&rl->wait[0]);
  init_waitqueue_head(&rl->wait[1]);
  // Four requests are kept in reserve, so that I/O can go on when memory is short, which may be
  // what frees memory.
  rl->rq_pool = mempool_create(4, mempool_alloc_slab, mempool_free_slab, request_cachep);
  return rl->rq_pool ? 0 : -ENOMEM;
}

// The lock belongs to the caller and must outlive the queue. Returns null on failure, with nothing
// left for the caller to free.
request_queue* blk_init_queue(request_fn_proc* rfn, spinlock_t* lock) {
  request_queue* q = blk_alloc_queue(GFP_KERNEL);
  if (!q) return nullptr;
  if (blk_init_free_list(q)) {
    kfree(q);
    return nullptr;
  }
  if (!scheduler_named) {
    scheduler_named = true;
    printk("Using %s io scheduler\n", chosen_elevator->elevator_name);
  }
  if (elevator_init(q, chosen_elevator)) {
    blk_cleanup_queue(q);
    return nullptr;
  }
  q->request_fn = rfn;
  q->back_merge_fn = ll_back_merge_fn;
  q->front_merge_fn = ll_front_merge_fn;
  q->merge_requests_fn = ll_merge_requests_fn;
  q->prep_rq_fn = nullptr;
  q->unplug_fn = generic_unplug_device;
  q->queue_flags = 1u << QUEUE_FLAG_CLUSTER;
  q->queue_lock = lock;
  blk_queue_segment_boundary(q, 0xFFFFFFFF);
  // This call writes default limits, so limits of one's own must be set after it, as on the next
  // lines.
  blk_queue_make_request(q, __make_request);
  blk_queue_max_segment_size(q, 65536);
  blk_queue_max_hw_segments(q, 128);
  blk_queue_max_phys_segments(q, 128);
  return q;
}
EXPORT_SYMBOL(blk_init_queue);

void blk_queue_make_request(request_queue* q, make_request_fn_t* mfn) {
  // A driver that makes its own requests calls this directly after blk_alloc_queue. Calling it
  // again resets the limits and clears the congestion state.
  q->nr_requests = 128;
  q->max_phys_segments = 128;
  q->max_hw_segments = 128;
  q->make_request_fn = mfn;
  q->backing_dev_info.ra_pages = 32;
  q->backing_dev_info.state = 0;
  q->backing_dev_info.memory_backed = 0;
  blk_queue_max_sectors(q, 255);
  blk_queue_hardsect_size(q, 512);
  blk_queue_dma_alignment(q, 511);
  q->unplug_thresh = 4;
  // Three milliseconds in ticks: at 1000 ticks a second this is 3, at 100 it truncates to 0 and is
  // raised to 1.
  q->unplug_delay = 3 * HZ / 1000;
  if (!q->unplug_delay) q->unplug_delay = 1;
  INIT_WORK(&q->unplug_work, blk_unplug_work, q);
  q->unplug_timer.function = blk_unplug_timeout;
  q->unplug_timer.data = reinterpret_cast<u32>(q);
  blk_queue_bounce_limit(q, (u64)blk_max_low_pfn << 12);
  blk_queue_activity_fn(q, nullptr, nullptr);
}
EXPORT_SYMBOL(blk_queue_make_request);

// Nothing is stored: no page lies out of a device's reach, and bounce_pfn stays 0.
void blk_queue_bounce_limit(request_queue*, u64) { QV_not_implemented("blk_queue_bounce_limit", kModule); }
EXPORT_SYMBOL(blk_queue_bounce_limit);

void blk_queue_max_sectors(request_queue* q, unsigned short max) {
  // A queue must accept at least one page: 7 sectors are 3584 bytes, so 8 is the least.
  if ((u32)max << 9 < 4096) {
    max = 8;
    limit_message("blk_queue_max_sectors", max);
  }
  q->max_sectors = max;
}
EXPORT_SYMBOL(blk_queue_max_sectors);

// A segment limit of 0 becomes 1.
static u16 at_least_one_segment(const char* fn, unsigned short max) {
  if (max) return max;
  limit_message(fn, 1);
  return 1;
}

void blk_queue_max_phys_segments(request_queue* q, unsigned short max) {
  q->max_phys_segments = at_least_one_segment("blk_queue_max_phys_segments", max);
}
EXPORT_SYMBOL(blk_queue_max_phys_segments);

void blk_queue_max_hw_segments(request_queue* q, unsigned short max) {
  q->max_hw_segments = at_least_one_segment("blk_queue_max_hw_segments", max);
}
EXPORT_SYMBOL(blk_queue_max_hw_segments);

void blk_queue_max_segment_size(request_queue* q, unsigned int max) {
  if (max < 4096) {
    max = 4096;
    limit_message("blk_queue_max_segment_size", (int)max);
  }
  q->max_segment_size = max;
}
EXPORT_SYMBOL(blk_queue_max_segment_size);

void blk_queue_segment_boundary(request_queue* q, unsigned long mask) {
  // The mask is the boundary less one: 4095 keeps a segment within a 4096-byte page, and
  // 0xFFFFFFFF lets it lie anywhere in 32 bits.
  if (mask < 4095) {
    mask = 4095;
    printk("%s: set to minimum %lx\n", "blk_queue_segment_boundary", mask);
  }
  q->seg_boundary_mask = (u32)mask;
}
EXPORT_SYMBOL(blk_queue_segment_boundary);

void blk_queue_hardsect_size(request_queue* q, unsigned short size) { q->hardsect_size = size; }
EXPORT_SYMBOL(blk_queue_hardsect_size);

// Takes a mask, not a size: 511 asks for 512-byte alignment.
void blk_queue_dma_alignment(request_queue* q, int mask) { q->dma_alignment = (u32)mask; }
EXPORT_SYMBOL(blk_queue_dma_alignment);

void blk_queue_stack_limits(request_queue* t, request_queue* b) {
  // For a queue t stacked on b, the stricter limit wins: 255 sectors over 64 become 64, while
  // sector sizes of 512 and 2048 become 2048. A max_sectors of 0 counts as not set.
  if (!t->max_sectors || (b->max_sectors && b->max_sectors < t->max_sectors)) t->max_sectors = b->max_sectors;
  if (b->max_phys_segments < t->max_phys_segments) t->max_phys_segments = b->max_phys_segments;
  if (b->max_hw_segments < t->max_hw_segments) t->max_hw_segments = b->max_hw_segments;
  if (b->max_segment_size < t->max_segment_size) t->max_segment_size = b->max_segment_size;
  if (b->hardsect_size > t->hardsect_size) t->hardsect_size = b->hardsect_size;
}
EXPORT_SYMBOL(blk_queue_stack_limits);

void blk_queue_prep_rq(request_queue* q, prep_rq_fn_t* pfn) { q->prep_rq_fn = pfn; }
EXPORT_SYMBOL(blk_queue_prep_rq);

void blk_queue_merge_bvec(request_queue* q, merge_bvec_fn_t* mbfn) { q->merge_bvec_fn = mbfn; }
EXPORT_SYMBOL(blk_queue_merge_bvec);

void blk_queue_activity_fn(request_queue* q, activity_fn_t* fn, void* data) {
  q->activity_fn = fn;
  q->activity_data = data;
}
EXPORT_SYMBOL(blk_queue_activity_fn);

backing_dev_info* blk_get_backing_dev_info(block_device* bdev) {
  request_queue* q = bdev_get_queue(bdev);
  return q ? &q->backing_dev_info : nullptr;
}

int bdev_hardsect_size(block_device* bdev) {
  request_queue* q = bdev_get_queue(bdev);
  return q && q->hardsect_size ? q->hardsect_size : 512;
}

int blk_get_queue(request_queue* q) {
  // Returns 0 on success and 1 for a dead queue, in which case no reference is taken and none may
  // be dropped.
  if (test_bit(QUEUE_FLAG_DEAD, &q->queue_flags)) return 1;
  atomic_inc(&q->refcnt);
  return 0;
}
EXPORT_SYMBOL(blk_get_queue);

void blk_cleanup_queue(request_queue* q) {
  if (!atomic_dec_and_test(&q->refcnt)) return;
  elevator_exit(q);
  // The timer goes first, since it can still queue work; the flush then waits for work that uses
  // the queue. Only after both may the pool and the queue be freed.
  del_timer_sync(&q->unplug_timer);
  kblockd_flush();
  if (q->rq.rq_pool) mempool_destroy(q->rq.rq_pool);
  if (blk_queue_tagged(q)) blk_queue_free_tags(q);
  kfree(q);
}
EXPORT_SYMBOL(blk_cleanup_queue);

int blk_dev_init(void) {
  kblockd_workqueue = __create_workqueue("kblockd", 0);
  if (!kblockd_workqueue) panic("Failed to create kblockd\n");
  request_cachep = kmem_cache_create("blkdev_requests", sizeof(request), 0, 0, nullptr, nullptr);
  if (!request_cachep) panic("Can't create request pool slab cache\n");
  return 0;
}

int kblockd_schedule_work(work_struct* work) { return queue_work(kblockd_workqueue, work); }
void kblockd_flush(void) { flush_workqueue(kblockd_workqueue); }

int blk_register_queue(gendisk* disk) {
  request_queue* q = disk->queue;
  // A queue without a request function has no requests to tune and gets no directory.
  if (!q || !q->request_fn) return -ENXIO;
  // The reference on the disk is dropped in blk_unregister_queue.
  q->kobj.parent = kobject_get(&disk->kobj);
  if (!q->kobj.parent) return -EBUSY;
  kobject_set_name(&q->kobj, "%s", "queue");
  q->kobj.ktype = &queue_ktype;
  int ret = kobject_register(&q->kobj);
  if (ret < 0) return ret;
  // The scheduler's entries hang below the queue's own, so they are added second and removed
  // first.
  ret = elv_register_queue(q);
  if (ret) {
    kobject_unregister(&q->kobj);
    return ret;
  }
  return 0;
}

void blk_unregister_queue(gendisk* disk) {
  request_queue* q = disk->queue;
  if (!q || !q->request_fn) return;
  elv_unregister_queue(q);
  kobject_unregister(&q->kobj);
  kobject_put(&disk->kobj);
}

void set_queue_congested(request_queue* q, int rw) {
  set_bit(rw == WRITE ? BDI_write_congested : BDI_read_congested, &q->backing_dev_info.state);
}

void clear_queue_congested(request_queue* q, int rw) {
  clear_bit(rw == WRITE ? BDI_write_congested : BDI_read_congested, &q->backing_dev_info.state);
  // Waiters are not tied to one queue: relief on any of them wakes those waiting in that
  // direction.
  wait_queue_head_t* wqh = &congestion_wqh[rw == WRITE ? 1 : 0];
  if (waitqueue_active(wqh)) wake_up(wqh);
}

long blk_congestion_wait(int rw, long timeout) {
  DEFINE_WAIT(wait);
  wait_queue_head_t* wqh = &congestion_wqh[rw == WRITE ? 1 : 0];
  // No condition is tested, so the caller sleeps until some queue is relieved or the time is up,
  // and must check for itself what changed. The ticks left are returned.
  prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
  long left = io_schedule_timeout(timeout);
  finish_wait(wqh, &wait);
  return left;
}
EXPORT_SYMBOL(blk_congestion_wait);

// ---- the make-request path ----

void generic_make_request(bio* bio) {
  block_device* bdev = bio->bi_bdev;
  u32 nr_sectors = bio_sectors(bio);
  // A size of 0 means it is not known, and the check is skipped.
  u64 max = (u64)bdev->bd_inode->i_size >> 9;
  char b[DISK_NAME_LEN];
  // Subtracting avoids an overflow in sector plus length: on 1000 sectors a bio of 8 may start at
  // 992, but not at 993.
  if (max && (max < nr_sectors || max - nr_sectors < bio->bi_sector)) {
    printk("<6>attempt to access beyond end of device\n");
    printk("<6>%s: rw=%ld, want=%Lu, limit=%Lu\n", bdevname(bdev, b), (long)bio->bi_rw,
           (unsigned long long)bio->bi_sector + nr_sectors, (unsigned long long)max);
    set_bit(BIO_EOF, &bio->bi_flags);
    end_bio_io(bio, -EIO);
    return;
  }
  int ret;
  do {
    // Read afresh on each pass: a stacked driver may point the bio at another device and return
    // nonzero to have it sent on.
    bdev = bio->bi_bdev;
    request_queue* q = bdev_get_queue(bdev);
    if (!q) {
      printk("<3>generic_make_request: Trying to access nonexistent block-device %s (%Lu)\n", bdevname(bdev, b),
             (unsigned long long)bio->bi_sector);
      end_bio_io(bio, -EIO);
      return;
    }
    if (bio_sectors(bio) > q->max_sectors) {
      printk("bio too big device %s (%u > %u)\n", bdevname(bdev, b), bio_sectors(bio), (u32)q->max_sectors);
      end_bio_io(bio, -EIO);
      return;
    }
    if (test_bit(QUEUE_FLAG_DEAD, &q->queue_flags)) {
      end_bio_io(bio, -EIO);
      return;
    }
    // Sector 10 of a partition that starts at 63 becomes sector 73 of the disk. The bio then names
    // the whole disk, so another pass does not shift it twice.
    if (bdev != bdev->bd_contains && bdev->bd_part) {
      hd_struct* p = bdev->bd_part;
      if (bio->bi_rw == READ) {
        p->read_sectors += bio_sectors(bio);
        p->reads++;
      } else if (bio->bi_rw == WRITE) {
        p->write_sectors += bio_sectors(bio);
        p->writes++;
      }
      bio->bi_sector += p->start_sect;
      bio->bi_bdev = bdev->bd_contains;
    }
    ret = q->make_request_fn(q, bio);
  } while (ret);
}
EXPORT_SYMBOL(generic_make_request);

// Hands the bio on; a disk without a queue (the root disk) ends it at once with -EIO.
void submit_bio(int rw, bio* bio) {
  bio->bi_rw |= (u32)rw;
  generic_make_request(bio);
}
EXPORT_SYMBOL(submit_bio);

request* blk_get_request(request_queue* q, int rw, int gfp_mask) {
  if (rw != READ && rw != WRITE) {
    QV_BUG(kModule, __LINE__);
    return nullptr;
  }
  // With __GFP_WAIT the result is not null, as the wait repeats until it has a request; otherwise
  // null means the queue is full or memory is short.
  if (gfp_mask & __GFP_WAIT) return get_request_wait(q, rw);
  return get_request(q, rw, gfp_mask);
}
EXPORT_SYMBOL(blk_get_request);

// Needs the queue lock; blk_put_request is the variant that takes it. Nothing but the count
// changes until the last reference goes.
void __blk_put_request(request_queue* q, request* req) {
  if (!q) return;
  if (--req->ref_count) return;
  request_list* rl = req->rl;
  req->rq_status = RQ_INACTIVE;
  req->q = nullptr;
  req->rl = nullptr;
  // A request that came from no pool has no list here and is not freed.
  if (rl) {
    // The direction is read while the request still exists; freed_request needs it after the free.
    int rw = rq_data_dir(req);
    elv_completed_request(q, req);
    if (!list_empty(&req->queuelist)) QV_BUG(kModule, __LINE__);
    elv_put_request(q, req);
    mempool_free(req, rl->rq_pool);
    freed_request(q, rw);
  }
}

void blk_put_request(request* req) {
  if (!req->rl) return;
  // The queue is saved first, because the put clears it in the request.
  request_queue* q = req->q;
  unsigned long flags;
  spin_lock_irqsave(q->queue_lock, flags);
  __blk_put_request(q, req);
  spin_unlock_irqrestore(q->queue_lock, flags);
}
EXPORT_SYMBOL(blk_put_request);

void blk_requeue_request(request_queue* q, request* rq) {
  // A tagged request is linked in the busy list, and must leave it before the scheduler can queue
  // it again.
  if (rq->flags & REQ_QUEUED) blk_queue_end_tag(q, rq);
  elv_requeue_request(q, rq);
}
EXPORT_SYMBOL(blk_requeue_request);

void blk_insert_request(request_queue* q, request* rq, int at_head, void* data, int reinsert) {
  unsigned long flags;
  rq->flags |= REQ_SPECIAL | REQ_SOFTBARRIER;
  rq->special = data;
  spin_lock_irqsave(q->queue_lock, flags);
  if (reinsert) {
    blk_requeue_request(q, rq);
  } else {
    if (rq->flags & REQ_QUEUED) blk_queue_end_tag(q, rq);
    drive_stat_acct(rq, (int)rq->nr_sectors, 1);
    __elv_add_request(q, rq, at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK, 0);
  }
  // The driver is run in either case, with the lock held; if the queue is plugged the plug is
  // removed first.
  if (blk_queue_plugged(q))
    unplug_now(q);
  else
    q->request_fn(q);
  spin_unlock_irqrestore(q->queue_lock, flags);
}
EXPORT_SYMBOL(blk_insert_request);

int blk_execute_rq(request_queue* q, gendisk* disk, request* rq) {
  u8 sense[96];
  completion wait;
  init_completion(&wait);
  rq->rq_disk = disk;
  // Completion drops one reference; this extra one keeps the request valid for reading its errors
  // below. The caller still owns its own and must put it.
  rq->ref_count++;
  if (!rq->sense) {
    memset(sense, 0, sizeof(sense));
    // A caller without a sense buffer is lent one from the stack, and it is taken out again below
    // before this frame ends.
    rq->sense = sense;
    rq->sense_len = 0;
  }
  rq->flags |= REQ_NOMERGE;
  rq->waiting = &wait;
  elv_add_request(q, rq, ELEVATOR_INSERT_BACK, 1);
  // The caller is about to sleep, so waiting for the plug timer would just add delay.
  generic_unplug_device(q);
  wait_for_completion(&wait);
  rq->waiting = nullptr;
  if (rq->sense == sense) rq->sense = nullptr;
  return rq->errors ? -EIO : 0;
}
EXPORT_SYMBOL(blk_execute_rq);

// The user's pages are mapped directly if possible; otherwise the data goes through a kernel
// buffer. Errors come back as error pointers, not null.
request* blk_rq_map_user(request_queue* q, int rw, void* ubuf, unsigned int len) {
  request* rq = blk_get_request(q, rw, __GFP_WAIT);
  if (!rq) return ERR_PTR<request>(-ENOMEM);
  void* buf = nullptr;
  bio* bio = bio_map_user(q, nullptr, reinterpret_cast<unsigned long>(ubuf), len, rw == READ);
  if (!bio) {
    // Rounded up to whole 512-byte sectors: 100 becomes 512, and 512 stays.
    u32 bytes = (len + 511) & ~511u;
    buf = kmalloc(bytes, q->bounce_gfp | GFP_USER);
    if (!buf) {
      blk_put_request(rq);
      return ERR_PTR<request>(-ENOMEM);
    }
    if (rw == WRITE) {
      if (copy_from_user(buf, ubuf, len)) {
        kfree(buf);
        blk_put_request(rq);
        return ERR_PTR<request>(-EFAULT);
      }
    } else {
      // A device may return less than asked, and old kernel memory must not reach the user with
      // the rest.
      memset(buf, 0, len);
    }
  }
  rq->bio = rq->biotail = bio;
  if (bio) blk_rq_bio_prep(q, rq, bio);
  // Null when the pages were mapped, which tells blk_rq_unmap_user that there is nothing to copy
  // or free.
  rq->buffer = static_cast<char*>(buf);
  rq->data = buf;
  rq->data_len = len;
  return rq;
}
EXPORT_SYMBOL(blk_rq_map_user);

int blk_rq_unmap_user(request* rq, void* ubuf, bio* bio, unsigned int ulen) {
  int ret = 0;
  // The caller passes the bio it saved, because completion moves rq->bio along to null.
  if (bio) bio_unmap_user(bio, rq_data_dir(rq) == READ);
  if (rq->buffer) {
    if (rq_data_dir(rq) == READ && copy_to_user(ubuf, rq->buffer, ulen)) ret = -EFAULT;
    kfree(rq->buffer);
  }
  blk_put_request(rq);
  return ret;
}
EXPORT_SYMBOL(blk_rq_unmap_user);

// ---- plugging ----

void blk_plug_device(request_queue* q) {
  check_irqs_off("blk_plug_device", __LINE__);
  if (blk_queue_stopped(q)) return;
  // The timer starts with the first plug only, so later bios cannot keep pushing the deadline
  // back.
  if (!test_and_set_bit(QUEUE_FLAG_PLUGGED, &q->queue_flags))
    mod_timer(&q->unplug_timer, jiffies + q->unplug_delay);
}
EXPORT_SYMBOL(blk_plug_device);

int blk_remove_plug(request_queue* q) {
  check_irqs_off("blk_remove_plug", __LINE__);
  if (!test_and_clear_bit(QUEUE_FLAG_PLUGGED, &q->queue_flags)) return 0;
  del_timer(&q->unplug_timer);
  return 1;
}
EXPORT_SYMBOL(blk_remove_plug);

void generic_unplug_device(request_queue* q) {
  // Unlocking enables interrupts, so this must not be called with the lock held or interrupts
  // disabled.
  spin_lock_irq(q->queue_lock);
  unplug_now(q);
  spin_unlock_irq(q->queue_lock);
}
EXPORT_SYMBOL(generic_unplug_device);

void blk_backing_dev_unplug(backing_dev_info* bdi) {
  request_queue* q = static_cast<request_queue*>(bdi->unplug_io_data);
  if (q->unplug_fn) q->unplug_fn(q);
}

void blk_stop_queue(request_queue* q) {
  // The plug and its timer go as well; until blk_start_queue clears the bit, blk_plug_device and
  // unplug_now do nothing.
  blk_remove_plug(q);
  set_bit(QUEUE_FLAG_STOPPED, &q->queue_flags);
}
EXPORT_SYMBOL(blk_stop_queue);

// Called from inside request_fn it does not recurse: the restart runs on kblockd, which the
// queue's cleanup flushes before the queue is freed.
void blk_start_queue(request_queue* q) {
  // Cleared first, because the driver is run next and blk_plug_device ignores a stopped queue.
  clear_bit(QUEUE_FLAG_STOPPED, &q->queue_flags);
  // A set bit means that the request function is already running from an outer call, so the
  // restart is deferred.
  if (!test_and_set_bit(QUEUE_FLAG_REENTER, &q->queue_flags)) {
    q->request_fn(q);
    clear_bit(QUEUE_FLAG_REENTER, &q->queue_flags);
  } else {
    blk_plug_device(q);
    kblockd_schedule_work(&q->unplug_work);
  }
}
EXPORT_SYMBOL(blk_start_queue);

void blk_run_queue(request_queue* q) {
  unsigned long flags;
  spin_lock_irqsave(q->queue_lock, flags);
  blk_remove_plug(q);
  // Runs the driver even if the queue was not plugged, unlike generic_unplug_device.
  q->request_fn(q);
  spin_unlock_irqrestore(q->queue_lock, flags);
}
EXPORT_SYMBOL(blk_run_queue);

}  // namespace tavro
