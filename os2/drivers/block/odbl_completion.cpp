// odbl_completion: tag maps of tagged queues, the per-task I/O contexts that carry request
// batching, request completion piece by piece, and the disks' statistics.
#include "asm/errno.h"
#include "asm/bitops.h"
#include "linux/bio.h"
#include "linux/fs.h"
#include "linux/percpu.h"
#include "linux/blkdev.h"
#include "linux/completion.h"
#include "linux/genhd.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/random.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/smp.h"
#include "linux/string.h"
#include "linux/writeback.h"
#include "os2/cpu.h"
#include "os2/mm/om_slab.h"

#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

namespace {

// A tagged queue keeps three records that must agree: a bitmap of taken tag numbers, an index from
// tag to request, and a list of the requests that hold tags. Starting, ending, resizing and
// invalidating tags update them without taking a lock, so callers must exclude each other.
// Completion has two stages: bytes are retired bio by bio, and once no bio is left the final step
// charges the statistics, drops a reference and wakes the waiter. The I/O context functions count
// references on a record that a task gets on first use.
constexpr const char* kModule = "odbl_completion";

// The counters are split per processor, so the caller must stay on this one while it uses the
// pointer.
disk_stats* stats_of(gendisk* disk) { return static_cast<disk_stats*>(per_cpu_ptr(disk->dkstats, smp_processor_id())); }

// A multiple of 32 gets one word more than it fills: 31 gives 1 word, 32 gives 2, and 0 still
// gives 1.
u32 map_words(int depth) { return (u32)depth / 32 + 1; }

// A tag below the depth is busy exactly when a request holds it; every bit above is busy, so
// that no tag at or past the depth is handed out.
void mark_bits(blk_queue_tag* tags) {
  // With a depth of 40 the map has 64 bits: 40 to 63 are set outright, and 0 to 39 follow the
  // index.
  for (int bit = 0; bit < tags->real_max_depth; bit++) {
    if (bit >= tags->max_depth || tags->tag_index[bit])
      set_bit(bit % 32, &tags->tag_map[bit / 32]);
    else
      clear_bit(bit % 32, &tags->tag_map[bit / 32]);
  }
}

// Twice the queue's request count is the ceiling: 128 requests allow at most 256 tags.
int clamp_depth(request_queue* q, int depth) {
  if (depth > (int)q->nr_requests * 2) {
    depth = (int)q->nr_requests * 2;
    printk("<3>%s: adjusted depth to %d\n", "init_tag_map", depth);
  }
  return depth;
}

// The index has a slot for every bit of the map, so that a resize within the map's words never
// reaches past it.
bool alloc_map(int depth, request*** index, u32** map) {
  u32 words = map_words(depth);
  *index = static_cast<request**>(kmalloc(words * 32 * sizeof(request*), GFP_ATOMIC));
  *map = static_cast<u32*>(kmalloc(words * 4, GFP_ATOMIC));
  // Both arrays go if either is lacking; on false the caller owns nothing and must not use the
  // pointers it got back.
  if (!*index || !*map) {
    kfree(*index);
    kfree(*map);
    return false;
  }
  memset(*index, 0, words * 32 * sizeof(request*));
  memset(*map, 0, words * 4);
  return true;
}

int init_tag_map(request_queue* q, blk_queue_tag* tags, int depth) {
  depth = clamp_depth(q, depth);
  request** index;
  u32* map;
  if (!alloc_map(depth, &index, &map)) return -ENOMEM;
  tags->tag_index = index;
  tags->tag_map = map;
  tags->max_depth = depth;
  // This is the size of the map in bits, not the depth asked for: 40 becomes 64. It must be set
  // before mark_bits, which runs up to it.
  tags->real_max_depth = (int)map_words(depth) * 32;
  mark_bits(tags);
  INIT_LIST_HEAD(&tags->busy_list);
  tags->busy = 0;
  atomic_set(&tags->refcnt, 1);
  return 0;
}

}  // namespace

// ---- tags ----

int blk_queue_init_tags(request_queue* q, int depth, blk_queue_tag* tags) {
  // A map passed in is shared with the queues already using it: it gains a reference and the depth
  // argument is ignored.
  if (tags) {
    atomic_inc(&tags->refcnt);
  } else {
    tags = static_cast<blk_queue_tag*>(kmalloc(sizeof(blk_queue_tag), GFP_ATOMIC));
    if (!tags) return -ENOMEM;
    if (init_tag_map(q, tags, depth)) {
      kfree(tags);
      return -ENOMEM;
    }
  }
  q->queue_tags = tags;
  q->queue_flags |= 1u << QUEUE_FLAG_QUEUED;
  return 0;
}
EXPORT_SYMBOL(blk_queue_init_tags);

// Tags held keep their requests; the busy list, busy and refcnt carry over: after a resize a
// tag below the new depth is marked exactly when a request holds it.
int blk_queue_resize_tags(request_queue* q, int depth) {
  blk_queue_tag* bqt = q->queue_tags;
  if (!bqt) return -ENXIO;
  depth = clamp_depth(q, depth);
  // Growing from 40 to 64 stays within the two words already there and allocates nothing; 65 needs
  // new arrays.
  if (depth > bqt->real_max_depth) {
    request** index;
    u32* map;
    if (!alloc_map(depth, &index, &map)) return -ENOMEM;
    // Copying the index lets held tags keep their numbers. The old arrays are freed only
    // afterwards, so a failed allocation leaves the queue as it was.
    memcpy(index, bqt->tag_index, (size_t)bqt->real_max_depth * sizeof(request*));
    kfree(bqt->tag_index);
    kfree(bqt->tag_map);
    bqt->tag_index = index;
    bqt->tag_map = map;
    bqt->real_max_depth = (int)map_words(depth) * 32;
  }
  // Shrinking takes no tag away: at a new depth of 16 a request holding tag 30 keeps it until it
  // ends, while new tags come from below 16.
  bqt->max_depth = depth;
  mark_bits(bqt);
  return 0;
}

void blk_queue_free_tags(request_queue* q) {
  blk_queue_tag* bqt = q->queue_tags;
  // With a shared map, only the last queue to let go frees it; the others just lose their pointer
  // and flag below.
  if (bqt && atomic_dec_and_test(&bqt->refcnt)) {
    if (bqt->busy) QV_BUG(kModule, __LINE__);
    if (!list_empty(&bqt->busy_list)) QV_BUG(kModule, __LINE__);
    kfree(bqt->tag_index);
    kfree(bqt->tag_map);
    kfree(bqt);
  }
  q->queue_tags = nullptr;
  q->queue_flags &= ~(1u << QUEUE_FLAG_QUEUED);
}
EXPORT_SYMBOL(blk_queue_free_tags);

request* blk_queue_find_tag(request_queue* q, int tag) {
  blk_queue_tag* bqt = q->queue_tags;
  // The bound is the map's size, not the current depth, so that a tag still held above a reduced
  // depth is found. A free tag yields null.
  if (!bqt || tag < 0 || tag >= bqt->real_max_depth) return nullptr;
  return bqt->tag_index[tag];
}
EXPORT_SYMBOL(blk_queue_find_tag);

// Returns 0 once the request has a tag and 1 when it gets none. The queue must already have a tag
// map.
int blk_queue_start_tag(request_queue* q, request* rq) {
  blk_queue_tag* bqt = q->queue_tags;
  if (rq->flags & REQ_QUEUED) {
    printk("<3>request %p for device [%s] already tagged %d", (void*)rq, rq->rq_disk ? rq->rq_disk->disk_name : "?",
           rq->tag);
    QV_BUG(kModule, __LINE__);
    return 1;
  }
  int tag = find_next_zero_bit(bqt->tag_map, bqt->max_depth, 0);
  if (tag >= bqt->max_depth) return 1;
  set_bit(tag % 32, &bqt->tag_map[tag / 32]);
  rq->flags |= REQ_QUEUED;
  rq->tag = tag;
  bqt->tag_index[tag] = rq;
  // The request has a single list link, so it must leave the scheduler's queue before it can join
  // the busy list.
  blkdev_dequeue_request(rq);
  list_add(&rq->queuelist, &bqt->busy_list);
  bqt->busy++;
  return 0;
}
EXPORT_SYMBOL(blk_queue_start_tag);

void blk_queue_end_tag(request_queue* q, request* rq) {
  blk_queue_tag* bqt = q->queue_tags;
  int tag = rq->tag;
  if (tag < 0) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  if (tag >= bqt->real_max_depth) return;
  // Testing the bit first means that ending a tag twice leaves the list, the index and the busy
  // count alone.
  if (!test_and_clear_bit(tag % 32, &bqt->tag_map[tag / 32])) {
    printk("attempt to clear non-busy tag (%d)\n", tag);
    return;
  }
  // The link is left pointing at itself, which __blk_put_request later checks for.
  list_del_init(&rq->queuelist);
  rq->flags &= ~REQ_QUEUED;
  rq->tag = -1;
  if (!bqt->tag_index[tag]) printk("tag %d is missing\n", tag);
  bqt->tag_index[tag] = nullptr;
  bqt->busy--;
}
EXPORT_SYMBOL(blk_queue_end_tag);

void blk_queue_invalidate_tags(request_queue* q) {
  blk_queue_tag* bqt = q->queue_tags;
  list_head* tmp = bqt->busy_list.next;
  while (tmp != &bqt->busy_list) {
    request* rq = list_entry_rq(tmp);
    // The next entry is read before the request is unlinked and its link reused by the scheduler.
    tmp = tmp->next;
    // blk_queue_end_tag refuses a negative tag, so such a request is unlinked here by hand.
    if (rq->tag == -1) {
      printk("bad tag found on list\n");
      list_del_init(&rq->queuelist);
      rq->flags &= ~REQ_QUEUED;
    } else {
      blk_queue_end_tag(q, rq);
    }
    rq->flags &= ~REQ_STARTED;
    __elv_add_request(q, rq, ELEVATOR_INSERT_BACK, 0);
  }
}
EXPORT_SYMBOL(blk_queue_invalidate_tags);

// ---- I/O contexts ----

io_context* get_io_context(int) {
  task_struct* tsk = current;
  u32 flags = cpu_save_flags();
  cpu_cli();
  io_context* ret = tsk->io_context;
  if (!ret) {
    // Interrupts are disabled, so the allocation must not sleep.
    ret = static_cast<io_context*>(kmalloc(sizeof(io_context), GFP_ATOMIC));
    if (ret) {
      atomic_set(&ret->refcount, 1);
      ret->pid = tsk->pid;
      ret->last_waited = (u32)jiffies;
      ret->nr_batch_requests = 0;
      ret->aic = nullptr;
      tsk->io_context = ret;
    }
  }
  // A new context thus leaves with a count of 2: one for the task, dropped in exit_io_context, and
  // one for the caller, dropped with put_io_context. The result is null if memory ran out.
  if (ret) atomic_inc(&ret->refcount);
  cpu_restore_flags(flags);
  return ret;
}

void put_io_context(io_context* ioc) {
  if (!ioc) return;
  if (!atomic_read(&ioc->refcount)) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  if (atomic_dec_and_test(&ioc->refcount)) {
    if (ioc->aic && ioc->aic->dtor) ioc->aic->dtor(ioc->aic);
    kfree(ioc);
  }
}

void exit_io_context(void) {
  task_struct* tsk = current;
  u32 flags = cpu_save_flags();
  cpu_cli();
  io_context* ioc = tsk->io_context;
  if (!ioc) {
    printk("Badness in %s at %s:%d\n", "exit_io_context", kModule, __LINE__);
    dump_stack();
    cpu_restore_flags(flags);
    return;
  }
  // The hook runs before the put, which may free the context.
  if (ioc->aic && ioc->aic->exit) ioc->aic->exit(ioc->aic);
  put_io_context(ioc);
  tsk->io_context = nullptr;
  cpu_restore_flags(flags);
}

void copy_io_context(io_context** pdst, io_context** psrc) {
  io_context* src = *psrc;
  if (!src) return;
  if (!atomic_read(&src->refcount)) QV_BUG(kModule, __LINE__);
  // Taking the new reference before dropping the old one keeps the context alive when both
  // pointers name the same one: 1, 2, then 1 again.
  atomic_inc(&src->refcount);
  put_io_context(*pdst);
  *pdst = src;
}

// No count changes, since each reference merely gets a new holder.
void swap_io_context(io_context** ioc1, io_context** ioc2) {
  io_context* temp = *ioc1;
  *ioc1 = *ioc2;
  *ioc2 = temp;
}

// ---- completion ----

static int __end_that_request_first(request* req, int uptodate, int nr_bytes) {
  // Returns 0 when the whole request is done, 1 when some is left. Take 6144 bytes against a bio
  // of 4096 and one with two 4096-byte segments: the first bio ends whole, then 2048 bytes end
  // inside the second, whose first segment moves on by 2048 and shrinks to 2048.
  int total_bytes = 0, bio_nbytes = 0, error = 0;
  if (!blk_pc_request(req)) req->errors = 0;
  if (!uptodate) {
    error = -EIO;
    if (blk_fs_request(req) && !(req->flags & REQ_QUIET))
      printk("end_request: I/O error, dev %s, sector %llu\n", req->rq_disk ? req->rq_disk->disk_name : "?",
             (unsigned long long)req->sector);
  }
  int next_idx = 0;
  bio* b;
  while ((b = req->bio)) {
    int nbytes;
    if (nr_bytes >= (int)b->bi_size) {
      // The request moves to the next bio before this one is ended, because its owner may free it
      // then.
      req->bio = b->bi_next;
      nbytes = (int)b->bi_size;
      bio_endio(b, (u32)nbytes, error);
      next_idx = 0;
      bio_nbytes = 0;
    } else {
      int idx = b->bi_idx + next_idx;
      if (idx >= b->bi_vcnt) {
        blk_dump_rq_flags(req, "__end_that");
        printk("%s: bio idx %d >= vcnt %d\n", "__end_that_request_first", b->bi_idx, b->bi_vcnt);
        break;
      }
      nbytes = (int)bio_iovec_idx(b, idx)->bv_len;
      if (nbytes > (int)b->bi_size) QV_BUG(kModule, __LINE__);
      if (nbytes > nr_bytes) {
        bio_nbytes += nr_bytes;
        total_bytes += nr_bytes;
        break;
      }
      next_idx++;
      bio_nbytes += nbytes;
    }
    total_bytes += nbytes;
    nr_bytes -= nbytes;
    if ((b = req->bio)) {
      if (nr_bytes <= 0) break;
    }
  }
  if (!req->bio) return 0;
  // Progress inside a bio is reported in one call. After a whole segment nr_bytes is 0, so the two
  // adjustments below change nothing; at a bio boundary this block is skipped.
  if (bio_nbytes) {
    bio_endio(b, (u32)bio_nbytes, error);
    b->bi_idx = (u16)(b->bi_idx + next_idx);
    bio_iovec(b)->bv_offset += (u32)nr_bytes;
    bio_iovec(b)->bv_len -= (u32)nr_bytes;
  }
  blk_recalc_rq_sectors(req, total_bytes >> 9);
  blk_recalc_rq_segments(req);
  return 1;
}

int end_that_request_first(request* req, int uptodate, int nr_sectors) {
  return __end_that_request_first(req, uptodate, nr_sectors << 9);
}
EXPORT_SYMBOL(end_that_request_first);

int end_that_request_chunk(request* req, int uptodate, int nr_bytes) {
  return __end_that_request_first(req, uptodate, nr_bytes);
}
EXPORT_SYMBOL(end_that_request_chunk);

void end_that_request_last(request* req) {
  gendisk* disk = req->rq_disk;
  completion* waiting = req->waiting;  // read first: the put may free the request
  if (laptop_mode && blk_fs_request(req)) laptop_io_completion();
  if (disk && blk_fs_request(req)) {
    // Unsigned subtraction survives a wrap of the tick counter: from 0xFFFFFFFE to 3 is 5 ticks.
    u32 duration = (u32)jiffies - req->start_time;
    disk_stats* st = stats_of(disk);
    if (rq_data_dir(req) == WRITE) {
      st->writes++;
      st->write_ticks += duration;
    } else {
      st->reads++;
      st->read_ticks += duration;
    }
    // The statistics are brought up to date while this request still counts as in flight;
    // drive_stat_acct keeps the same order when it adds one.
    disk_round_stats(disk);
    disk->in_flight--;
  }
  __blk_put_request(req->q, req);
  // The wake comes last: blk_execute_rq keeps the completion on its stack, which is gone once it
  // returns.
  if (waiting) complete(waiting);
}
EXPORT_SYMBOL(end_that_request_last);

void end_request(request* req, int uptodate) {
  // Only the current segment is ended, so a driver calls this once per segment. The request must
  // leave the queue before the final step, which expects it to be on no list.
  if (!end_that_request_first(req, uptodate, (int)req->hard_cur_sectors)) {
    add_disk_randomness(req->rq_disk);
    blkdev_dequeue_request(req);
    end_that_request_last(req);
  }
}
EXPORT_SYMBOL(end_request);

// new_io is 1 for a request entering the queue and 0 for a bio merged into one; sectors count
// either way, but in_flight rises only for the former.
void drive_stat_acct(request* rq, int nr_sectors, int new_io) {
  gendisk* disk = rq->rq_disk;
  if (!blk_fs_request(rq) || !disk) return;
  disk_stats* st = stats_of(disk);
  if (rq_data_dir(rq) == READ) {
    st->read_sectors += (u32)nr_sectors;
    if (!new_io) st->read_merges++;
  } else {
    st->write_sectors += (u32)nr_sectors;
    if (!new_io) st->write_merges++;
  }
  if (new_io) {
    disk_round_stats(disk);
    disk->in_flight++;
  }
}

}  // namespace tavro
