// ldb_deadline: the deadline scheduler. Requests are sorted by start sector per direction and
// served upward in batches; each also carries an expiry, and an expired oldest request of the
// chosen direction goes first. Reads are preferred until writes have waited writes_starved
// decisions.
#include "asm/errno.h"
#include "asm/param.h"
#include "linux/blkdev.h"
#include "linux/fs.h"
#include "linux/init.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/mempool.h"
#include "linux/module.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/drivers/block/ldb_iosched.h"
#include "os2/mm/om_slab.h"

#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavro {

// Keeps a sorted request in a tree by start sector, in an arrival list and, if it can take merges,
// in a hash by end sector, then moves it to one dispatch list when its turn comes.
// deadline_insert_request fills these structures, dispatch_round picks a candidate, and
// move_to_dispatch takes it out of them, after which it is no longer found for merging.
// deadline_next_request reads the head of the dispatch list and runs a round when that list is
// empty. The merge callbacks refile a request whose extent has changed. The functions share one
// dl_queue per queue and take no lock themselves.
kmem_cache_t* deadline_drq_cachep;

namespace {

constexpr const char* kModule = "ldb_deadline";
constexpr int kHashShift = 27;  // 32 buckets
// Derived from the shift because the hash helpers get the same shift: 32 - 27 leaves 5 index bits,
// so the table has 1 << 5 buckets. Changing one without the other would break the look-ups.
constexpr int kBuckets = 1 << (32 - kHashShift);

struct dl_request;

// At most one entry of next_in_order is set, since move_to_dispatch clears both before it stores a
// successor. A set entry therefore also tells which direction was served last.
struct dl_queue {
  rb_root sorted[2];  // READ, WRITE
  list_head arrivals[2];
  dl_request* next_in_order[2];
  // Borrowed: deadline_init points it at the queue's own queue_head, so a moved request is at once
  // visible to the generic layer.
  list_head* dispatch_list;
  list_head* merge_hash;
  // Requests served in the running batch; dispatch_round raises it to fifo_batch or beyond to end
  // a batch early.
  u32 batch_count;
  u32 head_sector;
  // Decisions that reads won while writes were waiting too; choosing writes sets it back to 0.
  u32 reads_preferred;
  // Both are in ticks and are added to jiffies at insertion, so a new value leaves the requests
  // already queued as they are.
  s32 read_expire, write_expire;
  s32 fifo_batch;
  s32 writes_starved;
  s32 front_merges;
  mempool_s* request_pool;
} __packed;
static_assert(sizeof(dl_queue) == 76);

struct dl_request {
  rb_node node;
  // Start sector the record is filed under; rekey compares it with the request's present sector to
  // notice a front merge.
  u32 key;
  struct request* request;
  list_head hash_link;
  u8 hashed;
  list_head fifo_link;
  u32 expires;
} __packed;
static_assert(sizeof(dl_request) == 45);

dl_request* drq_of(request* rq) { return static_cast<dl_request*>(rq->elevator_private); }
dl_queue* dd_of(request_queue* q) { return static_cast<dl_queue*>(q->elevator.elevator_data); }

void del_rb(dl_queue* dd, dl_request* drq) {
  int dir = rq_data_dir(drq->request);
  // The successor has to be read while the node is still linked, otherwise a running batch would
  // lose its place.
  if (dd->next_in_order[dir] == drq) dd->next_in_order[dir] = iosched::next(drq);
  if (iosched::on_tree(drq)) iosched::erase(&dd->sorted[dir], drq);
}

// Can run twice for one request: when it moves to dispatch and again when the driver dequeues it.
// list_del_init and the tree test let the second pass find nothing to unlink. Requests inserted at
// the back or front may have no record and are left alone.
void remove_request(request_queue* q, request* rq) {
  dl_request* drq = drq_of(rq);
  if (!drq) return;
  dl_queue* dd = dd_of(q);
  list_del_init(&drq->fifo_link);
  iosched::unhash(drq);
  if (q->last_merge == rq) q->last_merge = nullptr;
  if (iosched::on_tree(drq)) del_rb(dd, drq);
}

void move_to_dispatch(dl_queue* dd, dl_request* drq) {
  request* rq = drq->request;
  int dir = rq_data_dir(rq);
  dd->next_in_order[READ] = dd->next_in_order[WRITE] = nullptr;
  // Must come before remove_request, which takes the node off the tree. Since next_in_order no
  // longer names this request by then, del_rb leaves the stored successor alone.
  dd->next_in_order[dir] = iosched::next(drq);
  // Lets the next round tell whether its candidate is contiguous: after a request at sector 100 of
  // 8 sectors, a candidate must start at 108.
  dd->head_sector = iosched::end_sector(rq);
  remove_request(rq->q, rq);
  list_add_tail(&rq->queuelist, dd->dispatch_list);
}

// A request already holding the key goes to dispatch, so that the tree keeps one per sector.
void add_rb(dl_queue* dd, dl_request* drq) {
  rb_root* root = &dd->sorted[rq_data_dir(drq->request)];
  while (dl_request* alias = iosched::insert(root, drq)) move_to_dispatch(dd, alias);
}

// The oldest request of the direction has passed its expiry.
bool fifo_expired(dl_queue* dd, int dir) {
  if (list_empty(&dd->arrivals[dir])) return false;
  dl_request* drq = list_entry(dd->arrivals[dir].next, dl_request, fifo_link);
  return time_after(jiffies, drq->expires);
}

// Moves one chosen request to dispatch and returns 1, or returns 0 when neither direction has a
// request waiting.
int dispatch_round(dl_queue* dd) {
  bool reads = !list_empty(&dd->arrivals[READ]);
  bool writes = !list_empty(&dd->arrivals[WRITE]);
  dl_request* drq = dd->next_in_order[WRITE] ? dd->next_in_order[WRITE] : dd->next_in_order[READ];
  if (drq) {
    // A candidate that does not continue the sweep ends the batch.
    if (drq->request->sector != dd->head_sector) dd->batch_count += (u32)dd->fifo_batch;
    // With fifo_batch 16 and batch_count 3, a gap makes the count 19, so this test fails and the
    // direction is weighed again. A contiguous candidate goes out without looking at direction or
    // expiry.
    if (dd->batch_count < (u32)dd->fifo_batch) {
      dd->batch_count++;
      move_to_dispatch(dd, drq);
      return 1;
    }
  }
  int dir;
  // The counter moves only when both directions wait, thanks to the short circuit. With
  // writes_starved 2, counts 0 and 1 go to reads and count 2 goes to writes.
  if (reads && !(writes && dd->reads_preferred++ >= (u32)dd->writes_starved)) {
    // The arrival list and the tree hold the same requests, so a filled list with an empty tree
    // means the records are inconsistent.
    if (!dd->sorted[READ].rb_node) {
      QV_BUG(kModule, __LINE__);
      return 0;
    }
    dir = READ;
  } else if (writes) {
    if (!dd->sorted[WRITE].rb_node) {
      QV_BUG(kModule, __LINE__);
      return 0;
    }
    dd->reads_preferred = 0;
    dir = WRITE;
  } else {
    return 0;
  }
  // Serving the expired request also moves the sweep: move_to_dispatch stores the successor of
  // this request, and the new batch goes on from there.
  if (fifo_expired(dd, dir)) {
    dd->batch_count = 0;
    drq = list_entry(dd->arrivals[dir].next, dl_request, fifo_link);
  } else if (dd->next_in_order[dir]) {
    // batch_count is kept here, so once a batch has used up its share, the following rounds go on
    // weighing direction and expiry until one of the other branches resets it.
    drq = dd->next_in_order[dir];
  } else {
    // The direction changed or the sweep ran past its highest sector, so a new batch starts at the
    // lowest one.
    dd->batch_count = 0;
    drq = iosched::first<dl_request>(&dd->sorted[dir]);
  }
  dd->batch_count++;
  move_to_dispatch(dd, drq);
  return 1;
}

// Tries the cheapest candidate first: last_merge, then the hash for a back merge, then the tree
// for a front merge. The caller's req is written only when a merge is found.
int deadline_merge(request_queue* q, request** req, bio* bio) {
  dl_queue* dd = dd_of(q);
  request* rq;
  int ret = elv_try_last_merge(q, bio);
  if (ret != ELEVATOR_NO_MERGE) {
    rq = q->last_merge;
  } else {
    // Looks for a request that ends where the bio begins: one covering sectors 100 to 107 is found
    // by a bio at 108. The hash holds both directions, and elv_rq_merge_ok turns down a mismatch.
    dl_request* drq = iosched::find_hash<dl_request>(dd->merge_hash, kHashShift, bio->bi_sector);
    if (drq && elv_rq_merge_ok(drq->request, bio)) {
      ret = ELEVATOR_BACK_MERGE;
    } else if (dd->front_merges) {
      // A front merge needs a request that starts where the bio ends: a bio of 8 sectors at 92
      // looks for key 100.
      u32 key = bio->bi_sector + bio_sectors(bio);
      drq = iosched::find<dl_request>(&dd->sorted[bio_data_dir(bio)], key);
      if (drq && drq->key != key) {
        QV_BUG(kModule, __LINE__);
        return ELEVATOR_NO_MERGE;
      }
      if (drq && elv_rq_merge_ok(drq->request, bio)) ret = ELEVATOR_FRONT_MERGE;
    }
    if (ret == ELEVATOR_NO_MERGE) return ret;
    rq = drq->request;
    q->last_merge = rq;
  }
  dl_request* drq = drq_of(rq);
  if (drq && drq->hashed) iosched::hot(dd->merge_hash, kHashShift, drq);
  *req = rq;
  return ret;
}

// The request's keys follow its new extent: the hash by its end, the tree by its start.
void rekey(dl_queue* dd, dl_request* drq) {
  iosched::unhash(drq);
  if (!iosched::hash(dd->merge_hash, kHashShift, drq)) QV_BUG(kModule, __LINE__);
  // A back merge leaves the start alone, so only a front merge refiles the node. If the node was
  // next in order, del_rb moves the batch on to its successor.
  if (iosched::on_tree(drq) && drq->request->sector != drq->key) {
    del_rb(dd, drq);
    add_rb(dd, drq);
  }
}

void deadline_merged_request(request_queue* q, request* rq) {
  dl_request* drq = drq_of(rq);
  if (!drq) return;
  rekey(dd_of(q), drq);
  q->last_merge = rq;
}

void deadline_merged_requests(request_queue* q, request* rq, request* next) {
  dl_request* drq = drq_of(rq);
  dl_request* dnext = drq_of(next);
  if (!drq || !dnext) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  rekey(dd_of(q), drq);
  // The survivor keeps the earlier place in line and the earlier expiry.
  if (!list_empty(&drq->fifo_link) && !list_empty(&dnext->fifo_link) && time_before(dnext->expires, drq->expires)) {
    // Puts the survivor right behind the absorbed request, which remove_request unlinks below, so
    // the survivor ends up in exactly that place. Unlinking first would lose the position.
    list_move(&drq->fifo_link, &dnext->fifo_link);
    drq->expires = dnext->expires;
  }
  remove_request(q, next);
}

// Only peeks: the request stays at the head of the list, and is returned again, until it is
// dequeued.
request* deadline_next_request(request_queue* q) {
  dl_queue* dd = dd_of(q);
  if (list_empty(dd->dispatch_list) && !dispatch_round(dd)) return nullptr;
  return list_entry_rq(dd->dispatch_list->next);
}

void deadline_insert_request(request_queue* q, request* rq, int where) {
  dl_queue* dd = dd_of(q);
  // A barrier must not be sorted among other requests, so it takes the path that keeps the
  // queueing order.
  if ((rq->flags & (REQ_SOFTBARRIER | REQ_HARDBARRIER)) && where == ELEVATOR_INSERT_SORT) where = ELEVATOR_INSERT_BACK;
  switch (where) {
    case ELEVATOR_INSERT_BACK:
      // Drains both directions first, so that everything queued earlier is ahead of this request
      // in the dispatch list.
      while (dispatch_round(dd)) {
      }
      list_add_tail(&rq->queuelist, dd->dispatch_list);
      return;
    case ELEVATOR_INSERT_FRONT:
      list_add(&rq->queuelist, dd->dispatch_list);
      return;
    case ELEVATOR_INSERT_SORT: {
      dl_request* drq = drq_of(rq);
      if (!blk_fs_request(rq) || !drq) {
        QV_BUG(kModule, __LINE__);
        return;
      }
      int dir = rq_data_dir(rq);
      add_rb(dd, drq);
      drq->expires = jiffies + (u32)(dir == READ ? dd->read_expire : dd->write_expire);
      // Appending keeps arrival order, which is why fifo_expired looks at the head alone.
      list_add_tail(&drq->fifo_link, &dd->arrivals[dir]);
      if (rq_mergeable(rq)) {
        iosched::hash(dd->merge_hash, kHashShift, drq);
        if (!q->last_merge) q->last_merge = rq;
      }
      return;
    }
    default:
      printk("%s: bad insert point %d\n", "deadline_insert_request", where);
  }
}

// The trees need no test, since a request on a tree is on an arrival list too.
int deadline_queue_empty(request_queue* q) {
  dl_queue* dd = dd_of(q);
  return list_empty(&dd->arrivals[READ]) && list_empty(&dd->arrivals[WRITE]) && list_empty(dd->dispatch_list);
}

int deadline_set_request(request_queue* q, request* rq, int gfp_mask) {
  return iosched::new_record<dl_request>(dd_of(q)->request_pool, rq, gfp_mask) ? 0 : 1;
}

void deadline_put_request(request_queue* q, request* rq) {
  if (dl_request* drq = drq_of(rq)) mempool_free(drq, dd_of(q)->request_pool);
  rq->elevator_private = nullptr;
}

// The record e is the queue's own copy, so the data stored in it belongs to this queue alone.
// Expiries start at half a second for reads and five seconds for writes.
int deadline_init(request_queue* q, elevator_s* e) {
  auto* dd = iosched::alloc_data<dl_queue>(kBuckets, deadline_drq_cachep);
  if (!dd) return -ENOMEM;
  INIT_LIST_HEAD(&dd->arrivals[READ]);
  INIT_LIST_HEAD(&dd->arrivals[WRITE]);
  dd->sorted[READ] = RB_ROOT;
  dd->sorted[WRITE] = RB_ROOT;
  dd->dispatch_list = &q->queue_head;
  dd->read_expire = HZ / 2;
  dd->write_expire = 5 * HZ;
  dd->fifo_batch = 16;
  dd->writes_starved = 2;
  dd->front_merges = 1;
  e->elevator_data = dd;
  return 0;
}

// The arrival lists should have been drained before this, because requests still linked there
// would point into freed memory.
void deadline_exit(request_queue*, elevator_s* e) {
  auto* dd = static_cast<dl_queue*>(e->elevator_data);
  if (!list_empty(&dd->arrivals[READ])) QV_BUG(kModule, __LINE__);
  if (!list_empty(&dd->arrivals[WRITE])) QV_BUG(kModule, __LINE__);
  iosched::free_data(dd);
  e->elevator_data = nullptr;
}

// ---- tunables ----

ssize_t show_int(s32 v, char* page) { return sprintf(page, "%d\n", v); }
s32 clamp(s32 v, s32 lo, s32 hi) { return v < lo ? lo : v > hi ? hi : v; }

// Generates a show and store pair with its sysfs entry for one field. Stored values are clamped,
// not refused: 7 becomes 1 for front_merges, and -5 becomes 0 for read_expire. The expiries are
// read and written in ticks, without conversion.
#define DL_TUNABLE(name, field, lo, hi)                                                       \
  ssize_t name##_show(dl_queue* dd, char* page) { return show_int(dd->field, page); }       \
  ssize_t name##_store(dl_queue* dd, const char* page, size_t count) {                      \
    dd->field = clamp(iosched::parse(page), lo, hi);                                        \
    return (ssize_t)count;                                                                  \
  }                                                                                         \
  iosched::Entry<dl_queue> name##_entry = {{#name, nullptr, 0644}, name##_show, name##_store};

// The minimum is written as a difference because 2147483648 does not fit an s32 before the minus
// sign is applied.
constexpr s32 kMax = 0x7FFFFFFF, kMin = -kMax - 1;
DL_TUNABLE(read_expire, read_expire, 0, kMax)
DL_TUNABLE(write_expire, write_expire, 0, kMax)
DL_TUNABLE(writes_starved, writes_starved, kMin, kMax)
DL_TUNABLE(front_merges, front_merges, 0, 1)
DL_TUNABLE(fifo_batch, fifo_batch, 0, kMax)
#undef DL_TUNABLE

attribute* default_attrs[] = {&read_expire_entry.attr, &write_expire_entry.attr, &writes_starved_entry.attr,
                              &front_merges_entry.attr, &fifo_batch_entry.attr, nullptr};
sysfs_ops deadline_sysfs_ops = {iosched::attr_show<dl_queue>, iosched::attr_store<dl_queue>};
// There is no release function: the kobject sits inside the queue's elevator copy, and
// deadline_exit frees the data.
kobj_type deadline_ktype = {nullptr, &deadline_sysfs_ops, default_attrs};

// Has to run before the first deadline_init, which hands this cache to alloc_data.
int deadline_slab_setup(void) {
  deadline_drq_cachep = kmem_cache_create("deadline_drq", sizeof(dl_request), 0, 0, nullptr, nullptr);
  if (!deadline_drq_cachep) panic("deadline: can't init slab pool\n");
  return 0;
}

}  // namespace

subsys_initcall(deadline_slab_setup);

// The requeue slot stays empty, so elv_requeue_request puts a returned request at the front of the
// dispatch list.
elevator_s iosched_deadline = {
    .elevator_merge_fn = deadline_merge,
    .elevator_merged_fn = deadline_merged_request,
    .elevator_merge_req_fn = deadline_merged_requests,
    .elevator_next_req_fn = deadline_next_request,
    .elevator_add_req_fn = deadline_insert_request,
    .elevator_remove_req_fn = remove_request,
    .elevator_queue_empty_fn = deadline_queue_empty,
    .elevator_former_req_fn = iosched::former<dl_request>,
    .elevator_latter_req_fn = iosched::latter<dl_request>,
    .elevator_set_req_fn = deadline_set_request,
    .elevator_put_req_fn = deadline_put_request,
    .elevator_init_fn = deadline_init,
    .elevator_exit_fn = deadline_exit,
    .elevator_ktype = &deadline_ktype,
    .elevator_name = "deadline",
};
EXPORT_SYMBOL(iosched_deadline);

}  // namespace tavro
