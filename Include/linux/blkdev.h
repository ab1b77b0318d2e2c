// The block layer: request queues with their scheduler, requests built from bios, plugging,
// tags, I/O contexts, completion and the segment rules; the services the memory layer calls.
#pragma once
#include "linux/backing-dev.h"
#include "linux/bio.h"
#include "linux/kobject.h"
#include "linux/list.h"
#include "linux/sched.h"
#include "linux/timer.h"
#include "linux/types.h"
#include "linux/wait.h"
#include "linux/work_struct.h"

namespace tavro {

struct block_device;
struct completion;
struct file;
struct gendisk;
struct inode;
struct kobj_type;
struct mempool_s;
struct request;
struct request_queue;
struct elevator_s;
struct as_io_context;

// ---- the scheduler record ----

typedef int(elevator_merge_fn_t)(request_queue*, request**, bio*);
typedef void(elevator_merged_fn_t)(request_queue*, request*);
typedef void(elevator_merge_req_fn_t)(request_queue*, request*, request*);
typedef request*(elevator_next_req_fn_t)(request_queue*);
// The int is one of the ELEVATOR_INSERT_ positions, as elv_add_request's where.
typedef void(elevator_add_req_fn_t)(request_queue*, request*, int);
typedef void(elevator_remove_req_fn_t)(request_queue*, request*);
typedef void(elevator_requeue_req_fn_t)(request_queue*, request*);
typedef int(elevator_queue_empty_fn_t)(request_queue*);
typedef void(elevator_completed_req_fn_t)(request_queue*, request*);
typedef request*(elevator_request_list_fn_t)(request_queue*, request*);
// The int is a gfp mask, as in elv_set_request, so the hook must respect whether its caller may
// sleep.
typedef int(elevator_set_req_fn_t)(request_queue*, request*, int);
typedef void(elevator_put_req_fn_t)(request_queue*, request*);
typedef int(elevator_may_queue_fn_t)(request_queue*, int);
typedef int(elevator_init_fn_t)(request_queue*, elevator_s*);
typedef void(elevator_exit_fn_t)(request_queue*, elevator_s*);

// A scheduler type is a static instance; each queue holds a copy.
struct elevator_s {
  elevator_merge_fn_t* elevator_merge_fn;
  elevator_merged_fn_t* elevator_merged_fn;
  elevator_merge_req_fn_t* elevator_merge_req_fn;
  elevator_next_req_fn_t* elevator_next_req_fn;
  elevator_add_req_fn_t* elevator_add_req_fn;
  elevator_remove_req_fn_t* elevator_remove_req_fn;
  elevator_requeue_req_fn_t* elevator_requeue_req_fn;
  elevator_queue_empty_fn_t* elevator_queue_empty_fn;
  elevator_completed_req_fn_t* elevator_completed_req_fn;
  // This hook and the next share one signature, so the compiler does not notice when an
  // initializer swaps them: former is the neighbour at lower sectors, latter the one at higher
  // sectors.
  elevator_request_list_fn_t* elevator_former_req_fn;
  elevator_request_list_fn_t* elevator_latter_req_fn;
  elevator_set_req_fn_t* elevator_set_req_fn;
  elevator_put_req_fn_t* elevator_put_req_fn;
  elevator_may_queue_fn_t* elevator_may_queue_fn;
  elevator_init_fn_t* elevator_init_fn;
  elevator_exit_fn_t* elevator_exit_fn;
  // Private state of the scheduler. Since a queue embeds its elevator_s by value, the pointer
  // belongs in the queue's copy; stored in the static instance it would be shared by the queues
  // using that type.
  void* elevator_data;
  kobject kobj;  // "iosched"
  kobj_type* elevator_ktype;
  const char* elevator_name;
} __packed;
// The 16 hooks above are pointers of 4 bytes, 16 * 4 = 64. A hook added or dropped moves
// elevator_data and everything behind the elevator in request_queue as well.
static_assert(__builtin_offsetof(elevator_s, elevator_data) == 64);
static_assert(__builtin_offsetof(elevator_s, elevator_ktype) == 120);
static_assert(sizeof(elevator_s) == 128);

// Merge results and add positions.
enum : int { ELEVATOR_NO_MERGE = 0, ELEVATOR_FRONT_MERGE = 1, ELEVATOR_BACK_MERGE = 2 };
// The positions start at 1, so a zeroed argument names none of them.
enum : int { ELEVATOR_INSERT_FRONT = 1, ELEVATOR_INSERT_BACK = 2, ELEVATOR_INSERT_SORT = 3 };
// prep_rq_fn answers.
enum : int { BLKPREP_OK = 0, BLKPREP_KILL = 1, BLKPREP_DEFER = 2 };

extern elevator_s elevator_noop;
extern elevator_s* chosen_elevator;
// The sorting schedulers a loadable driver may give its queue with elevator_init.
extern elevator_s iosched_deadline;
extern elevator_s iosched_as;
// Their per-request record caches, made at start-up; a queue's init fails without its cache.
extern struct kmem_cache_s* deadline_drq_cachep;
extern struct kmem_cache_s* as_arq_cachep;

// ---- requests ----

struct request_list {
  s32 count[2];
  mempool_s* rq_pool;
  wait_queue_head_t wait[2];
} __packed;
// 8 bytes of counts, 4 of pool pointer and two wait queue heads of 12 bytes each.
static_assert(sizeof(request_list) == 36);

// One unit of work for a driver, linked into a queue by queuelist and carrying a chain of bios
// from bio to biotail. The record is packed: the u16 at offset 36 puts the following fields at
// addresses that are not multiples of 4 (cbio is at 42), so the order and width of the fields are
// part of the layout that the assertions fix.
struct request {
  list_head queuelist;
  u32 flags;
  u32 sector;
  u32 nr_sectors;
  u32 current_nr_sectors;
  // The block layer's own account of what is left to do. A driver may move sector, nr_sectors and
  // current_nr_sectors ahead while it sets up a transfer; completion counts from these three.
  u32 hard_sector, hard_nr_sectors, hard_cur_sectors;
  u16 nr_cbio_segments;
  u32 nr_cbio_sectors;
  // The submission position, which may run ahead of bio, the completion position, when a driver
  // issues a request in several pieces.
  struct bio* cbio;
  struct bio* bio;
  // The last bio of the chain, so a back merge appends without walking it; whoever changes the end
  // of the chain must keep it current.
  struct bio* biotail;
  void* elevator_private;
  s32 rq_status;  // RQ_ACTIVE, RQ_INACTIVE
  gendisk* rq_disk;
  s32 errors;
  u32 start_time;
  u16 nr_phys_segments;
  u16 nr_hw_segments;
  s32 tag;
  char* buffer;
  s32 ref_count;
  request_queue* q;
  request_list* rl;
  completion* waiting;
  void* special;
  u32 cmd_len;
  u8 cmd[16];
  u32 data_len;
  void* data;
  u32 sense_len;
  void* sense;
  u32 timeout;
  void* pm;
} __packed;
static_assert(__builtin_offsetof(request, nr_cbio_segments) == 36);
static_assert(__builtin_offsetof(request, cbio) == 42);
static_assert(__builtin_offsetof(request, nr_phys_segments) == 74);
static_assert(__builtin_offsetof(request, cmd) == 110);
static_assert(__builtin_offsetof(request, pm) == 146);
static_assert(sizeof(request) == 150);

// Zero is neither state, so a cleared record reads as neither active nor inactive.
constexpr s32 RQ_INACTIVE = -1;
constexpr s32 RQ_ACTIVE = 1;

// request.flags bits.
enum : u32 {
  // These are bit numbers, not masks. Their order is the layout of request.flags: a name inserted
  // in the middle renumbers those after it, and __REQ_RW has to stay 0 because rq_data_dir tests
  // flags & 1. There are 22 bits, 0 to 21, which leaves room in the u32.
  __REQ_RW, __REQ_FAILFAST, __REQ_SOFTBARRIER, __REQ_HARDBARRIER, __REQ_CMD, __REQ_NOMERGE,
  __REQ_STARTED, __REQ_DONTPREP, __REQ_QUEUED, __REQ_PC, __REQ_BLOCK_PC, __REQ_SENSE,
  __REQ_FAILED, __REQ_QUIET, __REQ_SPECIAL, __REQ_DRIVE_CMD, __REQ_DRIVE_TASK,
  __REQ_DRIVE_TASKFILE, __REQ_PREEMPT, __REQ_PM_SUSPEND, __REQ_PM_RESUME, __REQ_PM_SHUTDOWN,
  __REQ_NR_BITS,
};
constexpr u32 REQ_RW = 1u << __REQ_RW;
constexpr u32 REQ_FAILFAST = 1u << __REQ_FAILFAST;
constexpr u32 REQ_SOFTBARRIER = 1u << __REQ_SOFTBARRIER;
constexpr u32 REQ_HARDBARRIER = 1u << __REQ_HARDBARRIER;
constexpr u32 REQ_CMD = 1u << __REQ_CMD;
constexpr u32 REQ_NOMERGE = 1u << __REQ_NOMERGE;
constexpr u32 REQ_STARTED = 1u << __REQ_STARTED;
constexpr u32 REQ_DONTPREP = 1u << __REQ_DONTPREP;
constexpr u32 REQ_QUEUED = 1u << __REQ_QUEUED;
constexpr u32 REQ_PC = 1u << __REQ_PC;
constexpr u32 REQ_BLOCK_PC = 1u << __REQ_BLOCK_PC;
constexpr u32 REQ_SENSE = 1u << __REQ_SENSE;
constexpr u32 REQ_FAILED = 1u << __REQ_FAILED;
constexpr u32 REQ_QUIET = 1u << __REQ_QUIET;
constexpr u32 REQ_SPECIAL = 1u << __REQ_SPECIAL;
// Any one of the four bits is enough to keep a request out of merging: 0x20 | 0x40 | 0x08 | 0x04 =
// 0x6c.
constexpr u32 REQ_NOMERGE_FLAGS = REQ_NOMERGE | REQ_STARTED | REQ_HARDBARRIER | REQ_SOFTBARRIER;

// The answer is 0 or 1, so it can index the two-element arrays kept per direction, such as
// request_list.count.
inline int rq_data_dir(const request* rq) { return (int)(rq->flags & 1); }
inline bool blk_fs_request(const request* rq) { return (rq->flags & REQ_CMD) != 0; }
inline bool blk_pc_request(const request* rq) { return (rq->flags & REQ_BLOCK_PC) != 0; }
inline bool blk_barrier_rq(const request* rq) { return (rq->flags & REQ_HARDBARRIER) != 0; }
// Flags 0x11 (a file system write) have no bit of 0x6c and do have REQ_CMD, so the request may
// merge; once REQ_STARTED is set they are 0x51, and 0x51 & 0x6c is 0x40, so it may not. Packet
// commands without REQ_CMD fail the second test.
inline bool rq_mergeable(const request* rq) {
  return !(rq->flags & REQ_NOMERGE_FLAGS) && blk_fs_request(rq);
}
// The list node must belong to a request. Given the queue's own queue_head, as from an empty list,
// it would return a pointer into the request_queue, so test for the empty list first.
inline request* list_entry_rq(list_head* l) { return list_entry(l, request, queuelist); }

// ---- tags and I/O contexts ----

struct blk_queue_tag {
  // Indexed by tag number; the same number is the tag's bit in tag_map and the value in
  // request.tag.
  request** tag_index;
  u32* tag_map;
  list_head busy_list;
  s32 busy;
  // The depth in use, which can be smaller than the map: a depth of 40 needs two 32-bit words, so
  // real_max_depth is 64 and tags 40 to 63 must not be handed out.
  s32 max_depth;
  s32 real_max_depth;  // bits of the map: whole words
  atomic_t refcnt;
} __packed;
static_assert(sizeof(blk_queue_tag) == 32);

// The anticipatory scheduler's statistics of a task (fixed point, 256 = 1).
struct as_io_context {
  spinlock_t lock;
  void (*dtor)(as_io_context* aic);  // frees it
  void (*exit)(as_io_context* aic);  // marks the task gone
  u32 state;                         // AS_TASK_ bits
  atomic_t nr_queued;
  atomic_t nr_dispatched;
  u32 last_end_request;  // tick
  u32 ttime_total;
  u32 ttime_samples;
  u32 ttime_mean;
  u32 seek_samples;
  u32 last_request_pos;  // sector
  // 64 bits wide because the sum is scaled by 256: one distance of 16777216 sectors is already
  // 2^32, past a u32.
  u64 seek_total;
  u32 seek_mean;
} __packed;
static_assert(sizeof(as_io_context) == 60);
// as_io_context.state bits.
constexpr u32 AS_TASK_RUNNING = 1u << 0;
constexpr u32 AS_TASK_IOSTARTED = 1u << 1;
constexpr u32 AS_TASK_IORUNNING = 1u << 2;

// Counted by reference: each get_io_context needs its put_io_context. The attached aic brings its
// own dtor, so the code that drops the context need not know how the scheduler allocated it.
struct io_context {
  atomic_t refcount;
  s32 pid;
  u32 last_waited;       // jiffies of the last wait for a request
  s32 nr_batch_requests;  // left in the batch
  as_io_context* aic;
} __packed;
static_assert(sizeof(io_context) == 20);
constexpr int BLK_BATCH_REQ = 32;
constexpr u32 BLK_BATCH_TIME = 6;

// ---- the queue ----

typedef void(request_fn_proc)(request_queue* q);
typedef int(merge_request_fn_t)(request_queue*, request*, bio*);
typedef int(merge_requests_fn_t)(request_queue*, request*, request*);
typedef int(make_request_fn_t)(request_queue* q, bio* bio);
// Answers one of the BLKPREP_ values.
typedef int(prep_rq_fn_t)(request_queue*, request*);
typedef void(unplug_fn_t)(request_queue*);
typedef int(merge_bvec_fn_t)(request_queue*, bio*, bio_vec*);
typedef void(activity_fn_t)(void* data, int rw);

// The per-device state that the functions below share. The scheduler, the request pool, the timer,
// the work item and the kobject are embedded, not pointed to, so the queue must outlive a pending
// timer or work item and the references to its kobject. The hooks from request_fn to activity_fn
// are called through the queue, which lets a driver replace one step and keep the others.
struct request_queue {
  list_head queue_head;
  // The request that elv_try_last_merge tries first. It is a bare pointer beside the list, so it
  // must not be left pointing at a request that is freed.
  request* last_merge;
  elevator_s elevator;
  request_list rq;
  request_fn_proc* request_fn;
  merge_request_fn_t* back_merge_fn;
  merge_request_fn_t* front_merge_fn;
  merge_requests_fn_t* merge_requests_fn;
  make_request_fn_t* make_request_fn;
  prep_rq_fn_t* prep_rq_fn;
  unplug_fn_t* unplug_fn;
  merge_bvec_fn_t* merge_bvec_fn;
  activity_fn_t* activity_fn;
  // The timer bounds how long a plugged queue holds its requests back, and unplug_work carries the
  // unplugging from the timer to the kblockd thread, since a timer handler may not sleep.
  timer_list unplug_timer;
  s32 unplug_thresh;
  u32 unplug_delay;
  work_struct unplug_work;
  struct backing_dev_info backing_dev_info;
  void* queuedata;
  void* activity_data;
  // A page frame number, while blk_queue_bounce_limit takes a byte address: with 4096-byte pages
  // the limit 0xffffff becomes frame 0xfff.
  u32 bounce_pfn;
  s32 bounce_gfp;
  u32 queue_flags;
  // A pointer, so several queues can share their driver's lock. Code that holds it for one queue
  // must not take it again for another that shares it, and the lock must outlive the queue.
  spinlock_t* queue_lock;
  kobject kobj;  // "queue"
  u32 nr_requests;
  // 16 bits allow at most 65535 sectors, just under 32 MiB at 512 bytes a sector.
  u16 max_sectors;
  u16 max_phys_segments;
  u16 max_hw_segments;
  u16 hardsect_size;
  u32 max_segment_size;
  // A segment may not cross a multiple of mask + 1. With 0xffff, the addresses 0xfff0 and 0x10010
  // differ above the mask, so one segment cannot hold both.
  u32 seg_boundary_mask;
  // Also a mask, not a size: 511 asks for multiples of 512 bytes.
  u32 dma_alignment;
  // blk_queue_tagged looks at QUEUE_FLAG_QUEUED and not at this pointer, so the two have to change
  // together.
  blk_queue_tag* queue_tags;
  atomic_t refcnt;
  u32 in_flight;
  u32 sg_timeout;
  u32 sg_reserved_size;
} __packed;
static_assert(__builtin_offsetof(request_queue, elevator) == 12);
static_assert(__builtin_offsetof(request_queue, rq) == 140);
static_assert(__builtin_offsetof(request_queue, unplug_timer) == 212);
static_assert(__builtin_offsetof(request_queue, unplug_work) == 252);
static_assert(__builtin_offsetof(request_queue, backing_dev_info) == 308);
static_assert(__builtin_offsetof(request_queue, kobj) == 360);
static_assert(__builtin_offsetof(request_queue, max_sectors) == 416);
static_assert(__builtin_offsetof(request_queue, queue_tags) == 436);
static_assert(sizeof(request_queue) == 456);

// queue_flags bits.
enum : u32 {
  // Bit numbers, unlike the AS_TASK_ masks. The two full flags are adjacent in the order of the
  // directions, so QUEUE_FLAG_READFULL + rw is the flag of rw.
  QUEUE_FLAG_CLUSTER = 0,
  QUEUE_FLAG_QUEUED = 1,
  QUEUE_FLAG_STOPPED = 2,
  QUEUE_FLAG_READFULL = 3,
  QUEUE_FLAG_WRITEFULL = 4,
  QUEUE_FLAG_DEAD = 5,
  QUEUE_FLAG_REENTER = 6,
  QUEUE_FLAG_PLUGGED = 7,
};
// Shifting before masking gives a plain 0 or 1: flags 0x84 are plugged and stopped but not tagged.
// These are ordinary reads, so the answer can be out of date unless the caller holds the queue
// lock.
inline bool blk_queue_plugged(const request_queue* q) { return (q->queue_flags >> QUEUE_FLAG_PLUGGED) & 1; }
inline bool blk_queue_stopped(const request_queue* q) { return (q->queue_flags >> QUEUE_FLAG_STOPPED) & 1; }
inline bool blk_queue_tagged(const request_queue* q) { return (q->queue_flags >> QUEUE_FLAG_QUEUED) & 1; }

struct scatterlist {
  struct page* page;
  u32 offset;
  u32 dma_address;
  u32 length;
} __packed;
static_assert(sizeof(scatterlist) == 16);

extern u32 blk_max_low_pfn, blk_max_pfn;
// Tasks waiting for a queue of a direction (READ, WRITE) to leave congestion.
extern wait_queue_head_t congestion_wqh[2];

// ---- queues ----

request_queue* blk_alloc_queue(int gfp_mask);
request_queue* blk_init_queue(request_fn_proc* rfn, spinlock_t* lock);
void blk_cleanup_queue(request_queue* q);
// 1 for a dead queue (no reference taken), else 0 with a reference.
int blk_get_queue(request_queue* q);
void blk_queue_make_request(request_queue* q, make_request_fn_t* mfn);
void blk_queue_bounce_limit(request_queue* q, u64 dma_addr);
void blk_queue_max_sectors(request_queue* q, unsigned short max);
void blk_queue_max_phys_segments(request_queue* q, unsigned short max);
void blk_queue_max_hw_segments(request_queue* q, unsigned short max);
void blk_queue_max_segment_size(request_queue* q, unsigned int max);
void blk_queue_segment_boundary(request_queue* q, unsigned long mask);
void blk_queue_hardsect_size(request_queue* q, unsigned short size);
void blk_queue_dma_alignment(request_queue* q, int mask);
// Requests accepted by the stacked queue t end up on b, so t takes the stricter limit of both: 255
// sectors over 128 gives 128. Sector size goes the other way, to the larger.
void blk_queue_stack_limits(request_queue* t, request_queue* b);
// Here pfn is a function pointer, not a page frame number as in bounce_pfn.
void blk_queue_prep_rq(request_queue* q, prep_rq_fn_t* pfn);
void blk_queue_merge_bvec(request_queue* q, merge_bvec_fn_t* mbfn);
void blk_queue_activity_fn(request_queue* q, activity_fn_t* fn, void* data);
// Answers 0 when the work was already pending; it then runs once for both calls.
int kblockd_schedule_work(work_struct* work);
void kblockd_flush(void);
void set_queue_congested(request_queue* q, int rw);
// The counterpart of set_queue_congested; the sleepers of blk_congestion_wait for the same rw
// depend on it to wake before their timeout.
void clear_queue_congested(request_queue* q, int rw);
// The disk's queue of the device, or null.
request_queue* bdev_get_queue(block_device* bdev);

// Non-zero when the device (or the disk of a partition) is read-only; 0 for null.
int bdev_read_only(block_device* bdev);
// Sleeps uninterruptibly until a queue of that direction (READ, WRITE) leaves congestion, at
// most timeout ticks: the ticks left.
long blk_congestion_wait(int rw, long timeout);

// Command lengths by SCSI opcode group (opcode >> 5).
extern const u8 scsi_command_size[8];

// Start-up of the request queues: 0.
int blk_dev_init(void);
// The disk's queue directory in sysfs: 0, or -ENXIO for a disk without a queue.
int blk_register_queue(gendisk* disk);
void blk_unregister_queue(gendisk* disk);
// The backing device of the device's queue; null without a queue.
backing_dev_info* blk_get_backing_dev_info(block_device* bdev);
// The bytes of the device's hardware sector: 512 without a queue.
int bdev_hardsect_size(block_device* bdev);
// The block-device ioctls of an open device's inode: the answer, -ENOTTY for a code nobody serves.
int blkdev_ioctl(inode* inode, file* file, unsigned int cmd, unsigned long arg);
// The SCSI generic and CD-ROM packet ioctls through the disk's queue.
int scsi_cmd_ioctl(gendisk* disk, unsigned int cmd, unsigned long arg);

// ---- the make-request path, requests and plugging ----

void submit_bio(int rw, bio* bio);
void generic_make_request(bio* bio);
request* blk_get_request(request_queue* q, int rw, int gfp_mask);
void blk_put_request(request* rq);
// For callers that already hold the queue lock; blk_put_request takes it itself, so calling that
// one under the lock would deadlock.
void __blk_put_request(request_queue* q, request* rq);
void blk_requeue_request(request_queue* q, request* rq);
void blk_insert_request(request_queue* q, request* rq, int at_head, void* data, int reinsert);
int blk_execute_rq(request_queue* q, gendisk* disk, request* rq);
request* blk_rq_map_user(request_queue* q, int rw, void* ubuf, unsigned int len);
// Takes the bio apart from the request because completion moves rq->bio along the chain; save the
// pointer after blk_rq_map_user and pass it here.
int blk_rq_unmap_user(request* rq, void* ubuf, bio* bio, unsigned int ulen);
void blk_plug_device(request_queue* q);
// Non-zero when the queue was plugged, which tells the caller that there is held-back work to
// start.
int blk_remove_plug(request_queue* q);
void generic_unplug_device(request_queue* q);
void blk_start_queue(request_queue* q);
void blk_stop_queue(request_queue* q);
void blk_run_queue(request_queue* q);
void blk_backing_dev_unplug(backing_dev_info* bdi);

// ---- tags, I/O contexts, completion ----

int blk_queue_init_tags(request_queue* q, int depth, blk_queue_tag* tags);
int blk_queue_resize_tags(request_queue* q, int depth);
void blk_queue_free_tags(request_queue* q);
request* blk_queue_find_tag(request_queue* q, int tag);
// Answers 0 when the request got a tag and non-zero when none was free, in which case the driver
// leaves it queued and tries later.
int blk_queue_start_tag(request_queue* q, request* rq);
// Call it before end_that_request_last, which may free the request while tag_index and busy_list
// still refer to it.
void blk_queue_end_tag(request_queue* q, request* rq);
void blk_queue_invalidate_tags(request_queue* q);

io_context* get_io_context(int gfp_flags);
void put_io_context(io_context* ioc);
void copy_io_context(io_context** pdst, io_context** psrc);
void swap_io_context(io_context** ioc1, io_context** ioc2);

// Non-zero while part of the request is still outstanding. At 0 the driver takes it off the queue
// and calls end_that_request_last.
int end_that_request_first(request* req, int uptodate, int nr_sectors);
// The same step counted in bytes: 8 sectors are 4096.
int end_that_request_chunk(request* req, int uptodate, int nr_bytes);
void end_that_request_last(request* req);
void end_request(request* req, int uptodate);
void drive_stat_acct(request* rq, int nr_sectors, int new_io);

// ---- segments and merges ----

void blk_recount_segments(request_queue* q, bio* bio);
int blk_phys_contig_segment(request_queue* q, bio* bio, struct bio* nxt);
int blk_hw_contig_segment(request_queue* q, bio* bio, struct bio* nxt);
// Answers non-zero when the bio may join. A request of 120 sectors and a bio of 16 make 136, which
// a max_sectors of 128 refuses.
int ll_back_merge_fn(request_queue* q, request* req, bio* bio);
int ll_front_merge_fn(request_queue* q, request* req, bio* bio);
int ll_merge_requests_fn(request_queue* q, request* req, request* next);
// On success next is absorbed into req and must not be used again. The two have to touch: with req
// at sector 100 and 8 sectors long, next starts at 108.
int attempt_merge(request_queue* q, request* req, request* next);
int blk_attempt_remerge(request_queue* q, request* rq);
int __blk_attempt_remerge(request_queue* q, request* rq);
// Fills sg and answers the entries used; the caller's table must have room for all segments of the
// request, as no length is passed.
int blk_rq_map_sg(request_queue* q, request* rq, scatterlist* sg);
void blk_rq_bio_prep(request_queue* q, request* rq, bio* bio);
void blk_rq_prep_restart(request* rq);
int process_that_request_first(request* req, unsigned int nr_sectors);
void blk_recalc_rq_segments(request* rq);
void blk_recalc_rq_sectors(request* rq, int nsect);
void blk_dump_rq_flags(request* rq, const char* msg);

// ---- the scheduler dispatchers ----

int elevator_init(request_queue* q, elevator_s* e);
void elevator_exit(request_queue* q);
// Answers an ELEVATOR_ merge result; *req is the request to merge with when that is not
// ELEVATOR_NO_MERGE.
int elv_merge(request_queue* q, request** req, bio* bio);
void elv_merged_request(request_queue* q, request* rq);
void elv_merge_requests(request_queue* q, request* rq, request* next);
void elv_requeue_request(request_queue* q, request* rq);
// Needs the queue lock held; elv_add_request takes the lock around the same work.
void __elv_add_request(request_queue* q, request* rq, int where, int plug);
void elv_add_request(request_queue* q, request* rq, int where, int plug);
// Hands out the next request without taking it off the queue, so a driver that does not dequeue it
// gets the same one again.
request* elv_next_request(request_queue* q);
void elv_remove_request(request_queue* q, request* rq);
int elv_queue_empty(request_queue* q);
request* elv_former_request(request_queue* q, request* rq);
request* elv_latter_request(request_queue* q, request* rq);
int elv_set_request(request_queue* q, request* rq, int gfp_mask);
// Undoes elv_set_request, which attaches the scheduler's record to elevator_private; without this
// call that record leaks.
void elv_put_request(request_queue* q, request* rq);
int elv_may_queue(request_queue* q, int rw);
void elv_completed_request(request_queue* q, request* rq);
int elv_rq_merge_ok(request* rq, bio* bio);
// Compares sectors: for a request at 100 with 8 sectors, a bio at 108 is a back merge and a bio of
// 8 sectors at 92 is a front merge, since 92 + 8 = 100.
int elv_try_merge(request* rq, bio* bio);
int elv_try_last_merge(request_queue* q, bio* bio);
int elv_register_queue(request_queue* q);
void elv_unregister_queue(request_queue* q);

// Takes the request off its queue list; it must be on one.
void blkdev_dequeue_request(request* rq);

}  // namespace tavro
