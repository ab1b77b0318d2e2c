// The in-test RAM disk "tmrd": a block driver as a loadable module would write one, through
// exported entry points only. Its request function copies and completes, or holds, fails,
// requeues once or stops the queue, logging what it was handed. It keeps its sectors in kernel
// memory and stores nothing on a drive. Driver code: call it from a task.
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
};

// Per-case limits; 0 keeps the queue's default.
struct Limits {
  u16 max_sectors;
  u16 hardsect_size;
  u16 max_phys_segments;
  int tags;  // depth of a tag map, 0 untagged
  prep_rq_fn_t* prep;
  merge_bvec_fn_t* merge_bvec;
};

struct RamDisk {
  spinlock_t lock;
  int major;
  gendisk* disk;
  request_queue* q;
  u8* data;
  u32 capacity;  // sectors
  Mode mode;
  Entry log[64];
  int logged;
  request* held[160];
  int nheld;
  bool requeued;
  u8 status;          // errors of a packet request
  u8 sense[18];       // sense data a packet request returns
  u32 sense_len;
};
extern RamDisk rd;
extern module owner;

// Registers the major, makes the queue and a disk of 16 minors with capacity sectors: 0 or the
// failing step's error.
int setup(u32 capacity, const Limits& limits = {});
void teardown();
// Completes every held request (uptodate): how many.
int complete_held(int uptodate = 1);

// A bio of one fresh page per vector (len bytes each) for sector of bdev; its pages are freed
// with free_bio.
bio* make_bio(block_device* bdev, u32 sector, int vectors, u32 len = 4096);
void free_bio(bio* bio);
// A bio's end: counts the calls and keeps the last error.
struct Ended {
  int calls;
  int error;
  bool uptodate;
};
int count_end(bio* bio, unsigned int bytes_done, int error);
// The bio's end counted into e; synchronous (it unplugs at once) when sync.
void watch(bio* bio, Ended* e, bool sync = true);

}  // namespace tmrd
