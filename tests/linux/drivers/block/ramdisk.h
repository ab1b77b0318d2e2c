// The in-test RAM disk "tmrd": a block driver as a loadable module would write one, through
// exported entry points only. Its request function copies and completes, or holds, fails,
// requeues once or stops the queue, logging what it was handed; held requests complete from a
// task or from a handler on a test line. Requests fail by sector range on demand. It reaches a
// request's data only through page_address(bv_page) (any page descriptor with a kernel address
// serves: a pinned program page too). It keeps its sectors in kernel memory and stores nothing
// on a drive, unless it is backed by an image file there: then the image is read at setup and
// every served write is written through before its request ends, from the disk's own kernel
// thread. The calls without a disk work on `rd`; other records make other disks beside it.
// Driver code: call it from a task.
#pragma once
#include "linux/blkdev.h"
#include "linux/genhd.h"
#include "linux/module.h"

namespace tmrd {

using namespace tavro;

enum class Mode { Copy, Hold, Fail, RequeueOnce, Stop, RestartInside };

// What the request function was handed, one request each.
struct Entry {
  int dir;
  u32 flags;
  u32 sector, nr_sectors;
  int bios, segments, tag;
  u8 cmd[16];
  char thread[16];
  u32 cmd_len, timeout;
};

// Per-case limits; 0 keeps the queue's default.
struct Limits {
  u16 max_sectors;
  u16 hardsect_size;
  u16 max_phys_segments;
  int tags;  // depth of a tag map, 0 untagged
  prep_rq_fn_t* prep;
  merge_bvec_fn_t* merge_bvec;
  // The queue's scheduler, given as a loadable driver would before add_disk; null keeps noop.
  elevator_s* elevator;
  // A null disk: no data (up to 4 GB), one request at a time from the disk's thread. Each
  // takes null_fixed_ms plus a millisecond per null_sectors_per_ms sectors of head travel on
  // the disk's own clock (Motion::clock_us), not the machine's: the thread ends it once every
  // other task is idle or waiting, so that the pattern the disk sees is the same however
  // promptly the host runs the tasks.
  bool null_disk;
  u32 null_fixed_ms, null_sectors_per_ms;
};

// What a null disk did: head travel and turns between the requests it served.
struct Motion {
  u32 head;     // end sector of the last request
  int last_dir; // of the last move: 1 up, -1 down, 0 none yet
  u64 travel;   // sectors
  u32 turns;
  u32 requests, bios;
  // The disk's own clock: the modelled time of the requests served, in microseconds.
  u64 clock_us;
};

// File-system requests of direction dir (READ, WRITE) that touch sectors [first, first +
// count) of the disk fail: the whole request, or with `tail` only from `first` on (the sectors
// before it are served and completed first). count 0: nothing fails.
struct Failure {
  int dir;
  u32 first, count;
  bool tail;
};

struct RamDisk {
  spinlock_t lock;
  char disk_name[16];  // of the disk and its major
  int major;
  gendisk* disk;
  request_queue* q;
  u8* data;      // the sectors, in pages of the page allocator
  u32 capacity;  // sectors
  u32 order;     // of the pages
  Mode mode;
  Entry log[64];
  int logged;
  // Every request handed to the request function and its bios, counted past the log's end.
  u32 requests, request_bios;
  request* held[160];
  int nheld;
  bool requeued;
  u8 status;          // errors of a packet request
  u8 sense[18];       // sense data a packet request returns
  u32 sense_len;
  Failure failure;
  int unplugs;        // calls of the queue's unplug_fn (the plug timer's, and every unplug_io_fn kick)
  int irq;            // the line whose handler completes held requests, -1 none
  int irq_completed;  // requests the handler completed
  // File-backed: the image's system file number, the disk's own thread and what waits for it.
  bool backed;
  bool sfn_open;
  u32 sfn;
  task_struct* server;
  request* pending[160];
  int npending;
  bool stalled;       // requests were left queued for want of room in held or pending
  int served;         // requests the thread ended
  int write_errors;   // write-throughs the drive refused (their requests failed)
  char through_thread[16];  // the thread of the last write-through
  int through_irqs_off;     // write-throughs made with interrupts disabled (none)
  bool null_disk;
  u32 null_fixed_ms, null_sectors_per_ms;
  Motion motion;
};
extern RamDisk rd;
extern module owner;

// Registers the major, makes the queue and a disk of 16 minors with capacity sectors: 0 or the
// failing step's error. With an image (an OS/2 path, "C:\\TMRD.IMG"), the disk is backed by
// that existing file: its first capacity sectors are read now (a shorter file leaves the rest
// zeros), and its own kernel thread "tmrd" serves every request.
int setup(u32 capacity, const Limits& limits = {}, const char* image = nullptr);
void teardown();
// The same for another disk of its own record, named `name` (a major and a queue of its own):
// several disks at once.
int setup(RamDisk& d, const char* name, u32 capacity, const Limits& limits = {}, const char* image = nullptr);
void teardown(RamDisk& d);
// Completes every held request (uptodate, and then the failure range): how many. A backed disk
// hands them to its thread and returns once it has ended them.
int complete_held(int uptodate = 1);
int complete_held(RamDisk& d, int uptodate = 1);
// Registers the handler on an interrupt line: each interrupt completes every held request, as
// complete_held(1) would (a backed disk's thread ends them after). 0 or request_irq's error.
int use_irq(int line);
int use_irq(RamDisk& d, int line);

// A bio of one fresh page per vector (len bytes each) for sector of bdev; its pages are freed
// with free_bio.
bio* make_bio(block_device* bdev, u32 sector, int vectors, u32 len = 4096);
void free_bio(bio* bio);
// A bio's end: counts the calls and keeps the last error.
struct Ended {
  int calls;
  int error;
  bool uptodate;
  bool in_irq;  // the last call ran in an interrupt handler
};
int count_end(bio* bio, unsigned int bytes_done, int error);
// The bio's end counted into e; synchronous (it unplugs at once) when sync.
void watch(bio* bio, Ended* e, bool sync = true);
// Sleeps a tick at a time until e has counted `calls` ends (a backed disk's thread ends them
// after submit_bio returns), bounded far above any real wait: whether it did.
bool wait_ended(const Ended& e, int calls = 1);

}  // namespace tmrd
